#include "video/win/encoder.h"

#include <windows.h>
#include <codecapi.h>
#include <mferror.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "common/log.h"
#include "media_fixture.h"
#include "h264_decoder.h"
#include "winshim/sim.h"

namespace torvex::video::win::encoder {
namespace {

using log::Level;
using testkit::MediaTest;
using Options = winshim::sim::media::Options;
using winshim::sim::media::Transform;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kFail = "Unspecified error (0x80004005)";

// ---- arithmetic ----

TEST(EncoderArithmetic, BitrateSaturatesAt32Bits) {
  EXPECT_EQ(bitrate_bps(20000), 20000000u);
  EXPECT_EQ(bitrate_bps(4294967), 4294967000u);
  EXPECT_EQ(bitrate_bps(4294968), 4294967295u);
  EXPECT_EQ(bitrate_bps(0xFFFFFFFFu), 4294967295u);
}

TEST(EncoderArithmetic, DurationsPerFrameRate) {
  struct Case {
    std::uint32_t fps;
    LONGLONG sample_100ns;
    std::int64_t frame_ns;
  };
  for (const Case& c : {Case{60, 166666, 16666666}, Case{30, 333333, 33333333}, Case{144, 69444, 6944444},
                        Case{0, 10000000, 1000000000}, Case{1, 10000000, 1000000000}, Case{2, 5000000, 500000000}}) {
    EXPECT_EQ(sample_duration_100ns(c.fps), c.sample_100ns) << c.fps;
    EXPECT_EQ(frame_duration(c.fps).count(), c.frame_ns) << c.fps;
  }
}

TEST(EncoderArithmetic, SampleTimeIn100NanosecondUnits) {
  using namespace std::chrono;
  EXPECT_EQ(sample_time_100ns(milliseconds(1500)), 15000000);
  EXPECT_EQ(sample_time_100ns(nanoseconds(199)), 1);
  EXPECT_EQ(sample_time_100ns(hours(24 * 365 * 100)), 31536000000000000);
}

// ---- sequence header rule ----

TEST(SequenceHeaderRule, KeyframesWithoutLeadingSpsGetTheHeader) {
  const Bytes header{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB};
  struct Case {
    Bytes output;
    bool keyframe;
    bool header_in_front;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2}, true, false},                   // starts with an SPS
      {{0, 0, 1, 0x67, 1, 2}, true, false},                      // 3-byte start code, SPS
      {{0, 0, 0, 1, 0x27, 1}, true, false},                      // SPS with nal_ref_idc 1
      {{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67}, true, true},  // another unit first
      {{0, 0, 0, 1, 0x65, 1, 2}, true, true},                    // IDR slice
      {{0, 0, 0, 1}, true, true},                                // start code alone
      {{0, 0, 1}, true, true},                                   // 3 bytes
      {{}, true, true},                                          // empty
      {{0, 0, 0, 1, 0x41, 1}, false, false},                     // not a keyframe
  };
  for (const Case& c : cases) {
    Bytes expected = c.output;
    if (c.header_in_front) expected.insert(expected.begin(), header.begin(), header.end());
    EXPECT_EQ(frame_data(c.output, c.keyframe, header), expected) << testing::PrintToString(c.output);
  }
  // Without a stored header every output goes out as produced.
  const Bytes idr{0, 0, 0, 1, 0x65, 1};
  EXPECT_EQ(frame_data(idr, true, {}), idr);
}

// ---- set-up ----

class EncoderSetup : public MediaTest {
 protected:
  Result<H264Encoder> make(std::uint32_t width = 320, std::uint32_t height = 240, std::uint32_t fps = 60,
                           std::uint32_t kbps = 5000, std::uint32_t gop = 600) {
    return H264Encoder::create(devices_.device.get(), width, height, fps, kbps, gop);
  }
  log::Capture logs_;
};

// The stand-in takes CODECAPI_AVLowLatencyMode only as a VT_BOOL, as the
// property's page in the codec API reference gives its type (VARIANT_BOOL),
// and the other knobs only as VT_UI4; a knob refused shows as a WARN line.
TEST_F(EncoderSetup, HardwareAsyncEncoderFirstWithEveryKnob) {
  auto enc = make(1280, 720, 60, 20000, 600);
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_NE(enc->events(), nullptr);
  EXPECT_NE(enc->codec_api(), nullptr);
  EXPECT_FALSE(enc->sequence_header().empty());
  EXPECT_EQ(logs_.count(Level::Info, "using hardware H.264 MFT"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "H.264 encoder ready: 1280x720@60 20000kbps, async=true"), 1u);
  EXPECT_EQ(logs_.count(Level::Debug, "MFT exposed no sequence header"), 0u);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);

  auto rec = winshim::sim::media::record();
  EXPECT_EQ(rec.enum_flags, (std::vector<UINT32>{0x44}));
  const std::vector<std::pair<GUID, std::uint32_t>> knobs = {{CODECAPI_AVLowLatencyMode, 1},
                                                             {CODECAPI_AVEncCommonRateControlMode, 0},
                                                             {CODECAPI_AVEncCommonMeanBitRate, 20000000},
                                                             {CODECAPI_AVEncMPVGOPSize, 600},
                                                             {CODECAPI_AVEncCommonQualityVsSpeed, 20},
                                                             {CODECAPI_AVEncNumWorkerThreads, 1}};
  ASSERT_EQ(rec.codec_values.size(), knobs.size());
  for (size_t i = 0; i < knobs.size(); ++i) {
    EXPECT_EQ(guid_text(rec.codec_values[i].api), guid_text(knobs[i].first)) << i;
    EXPECT_EQ(rec.codec_values[i].value, knobs[i].second) << i;
  }
  EXPECT_EQ(rec.messages, (std::vector<std::uint32_t>{MFT_MESSAGE_SET_D3D_MANAGER, MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
                                                      MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
  EXPECT_EQ(rec.out_bitrate, 20000000u);
  EXPECT_EQ(rec.out_gop, 600u);
  EXPECT_EQ(rec.out_profile, 256u);
  EXPECT_EQ(rec.out_frame_size, (UINT64{1280} << 32) | 720);
  EXPECT_EQ(rec.out_frame_rate, (UINT64{60} << 32) | 1);
  EXPECT_TRUE(rec.low_latency);
}

TEST_F(EncoderSetup, SoftwareEncoderWhenNoHardware) {
  configure([](Options& o) { o.hardware = Transform::Absent; });
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_EQ(enc->events(), nullptr);
  EXPECT_TRUE(enc->sequence_header().empty());
  auto hw = logs_.find("no hw H.264 MFT");
  ASSERT_EQ(hw.size(), 1u);
  EXPECT_EQ(hw[0].level, Level::Debug);
  EXPECT_EQ(hw[0].message, "no hw H.264 MFT: MFTEnum2 returned no encoders");
  EXPECT_EQ(hw[0].target, "torvex_stream_host::video::win::encoder");
  EXPECT_EQ(logs_.count(Level::Info, "using software H.264 MFT"), 1u);
  EXPECT_EQ(logs_.count(Level::Debug, "MFT exposed no sequence header; relying on inline SPS/PPS"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "async=false"), 1u);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
  auto rec = winshim::sim::media::record();
  EXPECT_EQ(rec.enum_flags, (std::vector<UINT32>{0x44, 0x41}));
  // Without MF_SA_D3D11_AWARE a transform answers MFT_MESSAGE_SET_D3D_MANAGER
  // with E_NOTIMPL (the message's page in the Media Foundation reference):
  // it is not sent, and the pictures go in system memory.
  EXPECT_EQ(rec.messages,
            (std::vector<std::uint32_t>{MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
}

TEST_F(EncoderSetup, NoEncoderAtAll) {
  configure([](Options& o) {
    o.hardware = Transform::Absent;
    o.software = Transform::Absent;
  });
  auto enc = make();
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "no H.264 encoder MFT available (update your GPU driver?)");
  EXPECT_EQ(enc.error().cause(), nullptr);
  EXPECT_EQ(logs_.count(Level::Debug, "no hw H.264 MFT: MFTEnum2 returned no encoders"), 1u);
  EXPECT_EQ(logs_.count(Level::Debug, "no sw H.264 MFT: MFTEnumEx returned no encoders"), 1u);
}

TEST_F(EncoderSetup, AsyncEncoderWithoutEventGeneratorStillReportsAsync) {
  configure([](Options& o) { o.event_generator = false; });
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_EQ(enc->events(), nullptr);
  EXPECT_EQ(logs_.count(Level::Info, "async=true"), 1u);
}

TEST_F(EncoderSetup, WithoutCodecApiConfiguredByMediaTypesAlone) {
  configure([](Options& o) { o.codec_api = false; });
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_EQ(enc->codec_api(), nullptr);
  auto rec = winshim::sim::media::record();
  EXPECT_TRUE(rec.codec_values.empty());
  EXPECT_EQ(rec.out_bitrate, 5000000u);
}

// The set-up knobs are what low latency and the rate rely on: a refusal is
// a WARN line, and the stream still starts. A refused forced keyframe later
// is only a DEBUG line.
TEST_F(EncoderSetup, RefusedCodecKnobsAreWarnedAboutAndTheStreamStarts) {
  winshim::sim::fail_call("ICodecAPI::SetValue", E_FAIL, -1);
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_EQ(logs_.count(Level::Warn, "not settable"), 6u);
  EXPECT_EQ(
      logs_.count(Level::Warn, std::string("codec knob 9C27891A-ED7A-40E1-88E8-B22727A024EE not settable: ") + kFail),
      1u);
  set_codec_knob(enc->codec_api(), CODECAPI_AVEncVideoForceKeyFrame, 1);
  EXPECT_EQ(logs_.count(Level::Debug, "codec knob 398C1B98-8353-475A-9EF2-8F265D260345 not settable"), 1u);
  EXPECT_EQ(logs_.count(Level::Warn, "not settable"), 6u);
}

struct SetupFailure {
  const char* name;
  const char* call;
  std::function<void(Options&)> options;
  const char* chain;  // the error's {:#} form, or the hardware encoder's refusal when it falls back
  bool falls_back;    // to the software encoder
};

class EncoderSetupFailure : public EncoderSetup, public testing::WithParamInterface<SetupFailure> {};

// A failure before an encoder is chosen ends the set-up; a hardware encoder
// that cannot be set up is named in a WARN line and the next one is tried.
TEST_P(EncoderSetupFailure, EndsWithItsErrorOrFallsBack) {
  const SetupFailure& f = GetParam();
  if (f.options) configure(f.options);
  if (f.call) winshim::sim::fail_call(f.call, E_FAIL, 1);
  {
    auto enc = make();
    if (f.falls_back) {
      ASSERT_TRUE(enc) << enc.error().chain();
      auto warn = logs_.find("unusable");
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].level, Level::Warn);
      EXPECT_EQ(warn[0].message,
                std::string("hardware H.264 MFT \"Stand-in Hardware H.264 Encoder\" unusable: ") + f.chain);
      EXPECT_EQ(logs_.count(Level::Debug, std::string("no hw H.264 MFT: ") + f.chain), 1u);
      EXPECT_EQ(logs_.count(Level::Info, "using software H.264 MFT"), 1u);
    } else {
      ASSERT_FALSE(enc);
      EXPECT_EQ(enc.error().chain(), f.chain);
      EXPECT_EQ(logs_.count(Level::Info, "H.264 encoder ready"), 0u);
    }
  }
  // Nothing a failed set-up made is left behind.
  EXPECT_EQ(winshim::sim::media::record().live_transforms, 0);
}

const std::string kAll = "no H.264 encoder MFT available (update your GPU driver?)";
const std::string kE = kFail;

INSTANTIATE_TEST_SUITE_P(
    Table, EncoderSetupFailure,
    testing::Values(
        SetupFailure{"DeviceManager", "MFCreateDXGIDeviceManager", nullptr,
                     "MFCreateDXGIDeviceManager: Unspecified error (0x80004005)", false},
        SetupFailure{"ResetDevice", "IMFDXGIDeviceManager::ResetDevice", nullptr,
                     "IMFDXGIDeviceManager::ResetDevice: Unspecified error (0x80004005)", false},
        SetupFailure{"NullActivate", nullptr, [](Options& o) { o.null_first_activate = true; },
                     "no H.264 encoder MFT available (update your GPU driver?)", false},
        SetupFailure{"AsyncUnlock", "IMFAttributes::SetUINT32", nullptr,
                     "MF_TRANSFORM_ASYNC_UNLOCK: Unspecified error (0x80004005)", true},
        // Without its attribute store the asynchronous encoder is never unlocked.
        SetupFailure{"NoAttributes", "IMFTransform::GetAttributes", nullptr,
                     "SetOutputType(H264): The calling application has not unlocked the asynchronous "
                     "transform. (0xC00D6D77)",
                     true},
        SetupFailure{"SetD3DManager", "IMFTransform::ProcessMessage", nullptr,
                     "MFT_MESSAGE_SET_D3D_MANAGER: Unspecified error (0x80004005)", true},
        SetupFailure{"OutputMediaType", "MFCreateMediaType", nullptr,
                     "MFCreateMediaType(out): Unspecified error (0x80004005)", true},
        SetupFailure{"MajorType", "IMFAttributes::SetGUID", nullptr, "Unspecified error (0x80004005)", true},
        SetupFailure{"FrameSize", "IMFAttributes::SetUINT64", nullptr,
                     "SetUINT64 for 1652C33D-D6B2-4012-B834-72030849A37D: Unspecified error (0x80004005)", true},
        SetupFailure{"OutputType", "IMFTransform::SetOutputType", nullptr,
                     "SetOutputType(H264): Unspecified error (0x80004005)", true},
        SetupFailure{"InputType", "IMFTransform::SetInputType", nullptr,
                     "SetInputType(NV12): Unspecified error (0x80004005)", true},
        SetupFailure{"BeginStreaming", "IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)", nullptr,
                     "Unspecified error (0x80004005)", true},
        SetupFailure{"StartOfStream", "IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM)", nullptr,
                     "Unspecified error (0x80004005)", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderSetup, HardwareFeedWithoutASurfaceBufferFails) {
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  auto texture = nv12_texture(320, 240, 0);
  winshim::sim::fail_call("MFCreateDXGISurfaceBuffer", E_FAIL, 1);
  auto fed = feed_encoder(*enc, texture.get(), {});
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().chain(), std::string("MFCreateDXGISurfaceBuffer: ") + kFail);
}

TEST_F(EncoderSetup, FailedHardwarePassFallsBackToSoftware) {
  winshim::sim::fail_call("IMFActivate::ActivateObject", E_FAIL, 1);
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_EQ(logs_.count(Level::Debug, std::string("no hw H.264 MFT: IMFActivate::ActivateObject: ") + kFail), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "using software H.264 MFT"), 1u);
}

TEST_F(EncoderSetup, EnumerationFailingInBothPasses) {
  winshim::sim::fail_call("MFTEnum2", E_FAIL, -1);
  winshim::sim::fail_call("MFTEnumEx", E_FAIL, -1);
  auto enc = make();
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().chain(), kAll);
  EXPECT_EQ(logs_.count(Level::Debug, std::string("no hw H.264 MFT: MFTEnum2: ") + kFail), 1u);
  EXPECT_EQ(logs_.count(Level::Debug, std::string("no sw H.264 MFT: MFTEnumEx: ") + kFail), 1u);
}

// Every encoder refuses the stream: each refusal is a WARN line and the last
// one is the error.
TEST_F(EncoderSetup, TooSmallForTheEncoderIsRefusedByItsOutputType) {
  auto enc = make(2, 2);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "SetOutputType(H264)");
  EXPECT_EQ(logs_.count(Level::Warn, "hardware H.264 MFT \"Stand-in Hardware H.264 Encoder\" unusable: SetOutputType"),
            1u);
  EXPECT_EQ(logs_.count(Level::Warn, "software H.264 MFT \"Stand-in Software H.264 Encoder\" unusable: SetOutputType"),
            1u);
  EXPECT_EQ(winshim::sim::media::record().live_transforms, 0);
}

// Two GPUs: the hardware encoders of each adapter take only a device of
// their own adapter (MF_E_UNSUPPORTED_D3D_TYPE otherwise). MFTEnum2 with
// MFT_ENUM_ADAPTER_LUID lists the encoders of one adapter (MFTEnum2 and
// MFT_ENUM_ADAPTER_LUID pages of the Media Foundation reference).
class TwoAdapters : public EncoderSetup {
 protected:
  void SetUp() override {
    EncoderSetup::SetUp();
    winshim::sim::set_adapters({{L"Integrated", LUID{0x100, 0}}, {L"Discrete", LUID{0x200, 0}}});
  }
  static void encoders(std::vector<winshim::sim::media::HardwareEncoder> list) {
    configure([&](Options& o) { o.hardware_encoders = list; });
  }
};

TEST_F(TwoAdapters, TakesTheEncoderOfTheDevicesAdapter) {
  encoders({{L"Discrete H.264 Encoder", 1}, {L"Integrated H.264 Encoder", 0}});
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_EQ(logs_.count(Level::Info, "using hardware H.264 MFT"), 1u);
  EXPECT_EQ(logs_.count(Level::Warn, ""), 0u);
  EXPECT_NE(enc->events(), nullptr);
}

TEST_F(TwoAdapters, NoEncoderOnTheDevicesAdapterMeansSoftware) {
  encoders({{L"Discrete H.264 Encoder", 1}});
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  EXPECT_EQ(logs_.count(Level::Debug, "no hw H.264 MFT: MFTEnum2 returned no encoders"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "using software H.264 MFT"), 1u);
}

TEST_F(TwoAdapters, AnEncoderThatCannotBeActivatedIsNamedAndTheNextOneTried) {
  encoders({{L"First H.264 Encoder", 0}, {L"Second H.264 Encoder", 0}});
  winshim::sim::fail_call("IMFActivate::ActivateObject", E_FAIL, 1);
  auto enc = make();
  ASSERT_TRUE(enc) << enc.error().chain();
  auto warn = logs_.find("unusable");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, Level::Warn);
  EXPECT_EQ(warn[0].message,
            std::string("hardware H.264 MFT \"First H.264 Encoder\" unusable: IMFActivate::ActivateObject: ") + kFail);
  EXPECT_EQ(logs_.count(Level::Info, "using hardware H.264 MFT"), 1u);
}

TEST_F(EncoderSetup, DropEndsTheStreamAndReleasesEverything) {
  {
    auto enc = make();
    ASSERT_TRUE(enc) << enc.error().chain();
    EXPECT_EQ(winshim::sim::media::record().live_transforms, 1);
  }  // the encoder's destructor
  auto rec = winshim::sim::media::record();
  ASSERT_GE(rec.messages.size(), 2u);
  EXPECT_EQ(rec.messages[rec.messages.size() - 2], MFT_MESSAGE_NOTIFY_END_OF_STREAM);
  EXPECT_EQ(rec.messages.back(), MFT_MESSAGE_NOTIFY_END_STREAMING);
  EXPECT_EQ(rec.live_transforms, 0);
  EXPECT_EQ(rec.shutdowns, 1);  // the asynchronous transform, before its release
}

TEST_F(EncoderSetup, RefusedEndMessagesAreIgnored) {
  {
    auto enc = make();
    ASSERT_TRUE(enc) << enc.error().chain();
    winshim::sim::fail_call("IMFTransform::ProcessMessage", E_FAIL, 2);
  }
  EXPECT_EQ(winshim::sim::media::record().live_transforms, 0);
}

// ---- feeding and draining ----

struct Mode {
  const char* name;
  std::function<void(Options&)> options;
  bool header_stored;
};

class EncoderStream : public EncoderSetup, public testing::WithParamInterface<Mode> {
 protected:
  static constexpr UINT kW = 320, kH = 240;

  void SetUp() override {
    EncoderSetup::SetUp();
    if (GetParam().options) configure(GetParam().options);
    auto enc = make(kW, kH, 60, 8000, 600);
    ASSERT_TRUE(enc) << enc.error().chain();
    enc_.emplace(std::move(*enc));
  }
  void TearDown() override {
    enc_.reset();
    EncoderSetup::TearDown();
  }

  // Feeds pictures first..first+count-1 and collects every output, in event
  // mode or direct mode as the encoder asks for.
  std::vector<EncodedFrame> encode(int first, int count, const std::function<void(int)>& before_feed = {}) {
    std::vector<EncodedFrame> out;
    auto feed = [&](int i) {
      if (before_feed) before_feed(i);
      auto tex = nv12_texture(kW, kH, i);
      auto fed = feed_encoder(*enc_, tex.get(), std::chrono::milliseconds(i * 1000 / 60));
      EXPECT_TRUE(fed) << fed.error().chain();
    };
    auto drain_one = [&]() -> bool {
      auto frame = drain_encoder(*enc_);
      EXPECT_TRUE(frame) << frame.error().chain();
      if (!frame || !*frame) return false;
      out.push_back(std::move(**frame));
      return true;
    };
    int fed = 0;
    if (IMFMediaEventGenerator* events = enc_->events()) {
      // Each fed picture ends with a need-input event; a bounded number of
      // events covers them all.
      for (int guard = 0; guard < 4 * count + 4; ++guard) {
        ComPtr<IMFMediaEvent> event;
        EXPECT_EQ(events->GetEvent(0, event.put()), S_OK);
        MediaEventType type = 0;
        event->GetType(&type);
        if (type == METransformNeedInput) {
          if (fed == count) break;
          feed(first + fed++);
        } else if (type == METransformHaveOutput) {
          drain_one();
        }
      }
    } else {
      for (; fed < count; ++fed) {
        feed(first + fed);
        while (drain_one()) {
        }
      }
    }
    return out;
  }

  std::optional<H264Encoder> enc_;
};

TEST_P(EncoderStream, DecodesBackToTheFedPictures) {
  auto frames = encode(0, 5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(begins_with_sps(*frames[0].data));
  if (GetParam().header_stored) {
    const auto& header = enc_->sequence_header();
    ASSERT_FALSE(header.empty());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), frames[0].data->begin()));
    EXPECT_EQ(testkit::nal_types(header), (std::vector<int>{7, 8}));
  }
  testkit::H264Decoder decoder;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].keyframe, i == 0) << i;
    EXPECT_EQ(frames[i].duration.count(), 16666666);
    auto pic = decoder.decode(*frames[i].data);
    ASSERT_TRUE(pic) << "frame " << i;
    ASSERT_EQ(pic->width, int(kW));
    ASSERT_EQ(pic->height, int(kH));
    long diff = 0;
    for (int y = 0; y < int(kH); ++y)
      for (int x = 0; x < int(kW); ++x) diff += std::abs(pic->luma(x, y) - testkit::pattern_luma(x, y, int(i)));
    EXPECT_LT(diff / long(kW * kH), 3) << "frame " << i;
    EXPECT_NEAR(pic->cb(kW / 2, kH / 2), 110, 3);
    EXPECT_NEAR(pic->cr(kW / 2, kH / 2), 150, 3);
  }
  EXPECT_EQ(decoder.errors(), 0);
  // The hardware encoder reads the textures; the software one, which takes no
  // Direct3D device, gets copies in system memory.
  auto rec = winshim::sim::media::record();
  EXPECT_EQ(rec.gpu_inputs, std::string(GetParam().name) == "Software" ? 0 : rec.inputs);
}

TEST_P(EncoderStream, ForcedKeyframeMakesTheNextPictureAKeyframe) {
  auto frames = encode(0, 6, [&](int i) {
    if (i == 3) set_codec_knob(enc_->codec_api(), CODECAPI_AVEncVideoForceKeyFrame, 1);
  });
  ASSERT_EQ(frames.size(), 6u);
  std::vector<bool> keys;
  for (auto& f : frames) keys.push_back(f.keyframe);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false}));
  EXPECT_TRUE(begins_with_sps(*frames[3].data));
  EXPECT_EQ(winshim::sim::media::record().forced_keyframes, 1);
  testkit::H264Decoder decoder;
  for (auto& f : frames) EXPECT_TRUE(decoder.decode(*f.data));
}

TEST_P(EncoderStream, SampleTimesAndDurations) {
  encode(0, 3);
  auto rec = winshim::sim::media::record();
  EXPECT_EQ(rec.input_times, (std::vector<LONGLONG>{0, 160000, 330000}));
  EXPECT_EQ(rec.input_durations, (std::vector<LONGLONG>{166666, 166666, 166666}));
}

// An asynchronous transform allows one ProcessOutput per METransformHaveOutput
// and answers any other call E_UNEXPECTED; after a stream change the output
// comes with the next METransformHaveOutput (Media Foundation documentation,
// "Asynchronous MFTs"). A synchronous one is simply asked again.
TEST_P(EncoderStream, StreamChangeTakesTheOfferedTypeAndGoesOn) {
  auto frames = encode(0, 5, [](int i) {
    if (i == 2) winshim::sim::media::change_output_type();
  });
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(winshim::sim::media::record().output_type_changes, 1);
  testkit::H264Decoder decoder;
  for (auto& f : frames) EXPECT_TRUE(decoder.decode(*f.data));
  EXPECT_EQ(decoder.errors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, EncoderStream,
                         testing::Values(Mode{"HardwareEvents", nullptr, true},
                                         Mode{"HardwareInlineSps", [](Options& o) { o.sequence_header = false; },
                                              false},
                                         Mode{"HardwareDirect", [](Options& o) { o.event_generator = false; }, true},
                                         Mode{"Software", [](Options& o) { o.hardware = Transform::Absent; }, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class SoftwareStream : public EncoderSetup {
 protected:
  void SetUp() override {
    EncoderSetup::SetUp();
    configure([](Options& o) { o.hardware = Transform::Absent; });
    auto enc = make();
    ASSERT_TRUE(enc) << enc.error().chain();
    enc_.emplace(std::move(*enc));
    texture_ = nv12_texture(320, 240, 0);
  }
  void TearDown() override {
    texture_.reset();
    enc_.reset();
    EncoderSetup::TearDown();
  }
  std::optional<H264Encoder> enc_;
  ComPtr<ID3D11Texture2D> texture_;
};

TEST_F(SoftwareStream, NothingToDrainIsNoError) {
  auto frame = drain_encoder(*enc_);
  ASSERT_TRUE(frame) << frame.error().chain();
  EXPECT_FALSE(*frame);
}

TEST_F(SoftwareStream, FeedFailures) {
  struct Case {
    const char* call;
    const char* chain;
  };
  // The software encoder is fed copies in system memory.
  for (const Case& c : {Case{"ID3D11DeviceContext::Map", "ID3D11DeviceContext::Map: Unspecified error (0x80004005)"},
                        Case{"MFCreateMemoryBuffer", "MFCreateMemoryBuffer: Unspecified error (0x80004005)"},
                        Case{"MFCreateSample", "MFCreateSample: Unspecified error (0x80004005)"},
                        Case{"IMFMediaBuffer::Lock", "IMFMediaBuffer::Lock: Unspecified error (0x80004005)"},
                        Case{"IMFSample::AddBuffer", "Unspecified error (0x80004005)"},
                        Case{"IMFSample::SetSampleTime", "Unspecified error (0x80004005)"},
                        Case{"IMFSample::SetSampleDuration", "Unspecified error (0x80004005)"},
                        Case{"IMFTransform::ProcessInput", "ProcessInput: Unspecified error (0x80004005)"}}) {
    winshim::sim::fail_call(c.call, E_FAIL, 1);
    auto fed = feed_encoder(*enc_, texture_.get(), {});
    ASSERT_FALSE(fed) << c.call;
    EXPECT_EQ(fed.error().chain(), c.chain);
  }
  EXPECT_EQ(winshim::sim::media::record().inputs, 0);
  EXPECT_EQ(winshim::sim::media::record().live_samples, 0);
}

TEST_F(SoftwareStream, UnsettledStreamChangeEndsWithAClearError) {
  struct Case {
    const char* call;
    const char* chain;
  };
  for (const Case& c :
       {Case{"IMFTransform::GetOutputAvailableType",
             "ProcessOutput: stream change: GetOutputAvailableType: Unspecified error (0x80004005)"},
        Case{"IMFTransform::SetOutputType",
             "ProcessOutput: stream change: SetOutputType: Unspecified error (0x80004005)"},
        Case{"IMFTransform::GetOutputStreamInfo",
             "ProcessOutput: stream change: IMFTransform::GetOutputStreamInfo: Unspecified error (0x80004005)"}}) {
    ASSERT_TRUE(feed_encoder(*enc_, texture_.get(), {}));
    winshim::sim::media::change_output_type();
    winshim::sim::fail_call(c.call, E_FAIL, 1);
    auto frame = drain_encoder(*enc_);
    ASSERT_FALSE(frame) << c.call;
    EXPECT_EQ(frame.error().chain(), c.chain);
    // Settled by the next drain, which gets the output.
    auto rest = drain_encoder(*enc_);
    ASSERT_TRUE(rest) << rest.error().chain();
    EXPECT_TRUE(*rest) << c.call;
  }
}

TEST_F(SoftwareStream, UnknownContiguousLengthLeavesTheLengthAlone) {
  winshim::sim::fail_call("IMF2DBuffer::GetContiguousLength", E_FAIL, 1);
  auto fed = feed_encoder(*enc_, texture_.get(), {});
  ASSERT_TRUE(fed) << fed.error().chain();
  EXPECT_EQ(winshim::sim::media::record().inputs, 1);
}

TEST_F(SoftwareStream, DrainFailures) {
  struct Case {
    const char* call;
    const char* chain;
    bool has_cause;
  };
  for (const Case& c : {Case{"IMFTransform::ProcessOutput", "ProcessOutput: Unspecified error (0x80004005)", false},
                        Case{"IMFSample::ConvertToContiguousBuffer",
                             "IMFSample::ConvertToContiguousBuffer: Unspecified error (0x80004005)", true},
                        Case{"IMFMediaBuffer::Lock", "IMFMediaBuffer::Lock: Unspecified error (0x80004005)", true}}) {
    ASSERT_TRUE(feed_encoder(*enc_, texture_.get(), {}));
    winshim::sim::fail_call(c.call, E_FAIL, 1);
    auto frame = drain_encoder(*enc_);
    ASSERT_FALSE(frame) << c.call;
    EXPECT_EQ(frame.error().chain(), c.chain);
    EXPECT_EQ(frame.error().cause() != nullptr, c.has_cause);
    while (true) {  // empty the encoder for the next case
      auto rest = drain_encoder(*enc_);
      if (!rest || !*rest) break;
    }
  }
  enc_.reset();  // with its own output buffer
  EXPECT_EQ(winshim::sim::media::record().live_samples, 0);
}

}  // namespace
}  // namespace torvex::video::win::encoder
