#include "video/win/encoder.h"

#include <windows.h>
#include <codecapi.h>
#include <combaseapi.h>
#include <mferror.h>
#include <oleauto.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "common/hresult.h"
#include "common/log.h"

namespace torvex::video::win::encoder {
namespace {

constexpr std::string_view kTarget = "torvex_stream_host::video::win::encoder";
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

struct EnumPass {
  UINT32 flags;
  const char* word;        // for the INFO line
  const char* short_word;  // for the DEBUG line
};
constexpr EnumPass kPasses[] = {
    {MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, "hardware", "hw"},
    {MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER, "software", "sw"},
};

// A success without an object counts as a failure of the call.
HRESULT or_pointer_error(HRESULT hr, const void* object) { return FAILED(hr) ? hr : (object ? hr : E_POINTER); }

Result<ComPtr<IMFTransform>> activate_first_encoder(UINT32 flags) {
  const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &activates, &count);
  if (FAILED(hr)) return fail(hr_error("MFTEnumEx", hr));
  if (count == 0 || !activates) {
    if (activates) CoTaskMemFree(activates);
    return fail("MFTEnumEx returned no encoders");
  }
  auto first = ComPtr<IMFActivate>::share(activates[0]);
  for (UINT32 i = 0; i < count; ++i)
    if (activates[i]) activates[i]->Release();
  CoTaskMemFree(activates);
  if (!first) return fail("null IMFActivate");

  ComPtr<IMFTransform> transform;
  hr = first->ActivateObject(__uuidof(IMFTransform), transform.put_void());
  first.reset();
  if (FAILED(hr = or_pointer_error(hr, transform.get()))) return fail(hr_error("IMFActivate::ActivateObject", hr));
  return transform;
}

Result<ComPtr<IMFTransform>> choose_encoder() {
  for (const EnumPass& pass : kPasses) {
    auto transform = activate_first_encoder(pass.flags);
    if (transform) {
      TLOG_INFO(kTarget, "using {} H.264 MFT", pass.word);
      return transform;
    }
    TLOG_DEBUG(kTarget, "no {} H.264 MFT: {:#}", pass.short_word, transform.error());
  }
  return fail("no H.264 encoder MFT available (update your GPU driver?)");
}

Result<ComPtr<IMFMediaType>> new_media_type(const char* context) {
  ComPtr<IMFMediaType> type;
  HRESULT hr = MFCreateMediaType(type.put());
  if (FAILED(hr = or_pointer_error(hr, type.get()))) return fail(hr_error(context, hr));
  return type;
}

// A failed attribute write: the system error, without context.
Result<> check(HRESULT hr) {
  if (FAILED(hr)) return fail(hresult_error(hr));
  return {};
}

// Frame size, frame rate and square pixels.
Result<> set_video_format(IMFMediaType* type, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  if (auto r = set_attr_pair(type, MF_MT_FRAME_SIZE, width, height); !r) return r;
  if (auto r = set_attr_pair(type, MF_MT_FRAME_RATE, fps, 1); !r) return r;
  return set_attr_pair(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
}

}  // namespace

std::uint32_t bitrate_bps(std::uint32_t bitrate_kbps) {
  const std::uint64_t bps = std::uint64_t{bitrate_kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
}

std::chrono::nanoseconds frame_duration(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::nanoseconds(kNanosPerSecond / fps);
}

LONGLONG sample_duration_100ns(std::uint32_t fps) {
  return static_cast<LONGLONG>((kNanosPerSecond / std::max<std::uint32_t>(fps, 1)) / 100);
}

LONGLONG sample_time_100ns(std::chrono::nanoseconds elapsed) {
  return static_cast<LONGLONG>(elapsed.count() / 100);
}

bool begins_with_sps(std::span<const std::uint8_t> out) {
  if (out.size() >= 5 && out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 1) return (out[4] & 0x1f) == 7;
  if (out.size() >= 4 && out[0] == 0 && out[1] == 0 && out[2] == 1) return (out[3] & 0x1f) == 7;
  return false;
}

std::vector<std::uint8_t> frame_data(std::vector<std::uint8_t> output, bool keyframe,
                                      const std::vector<std::uint8_t>& sequence_header) {
  if (!keyframe || sequence_header.empty() || begins_with_sps(output)) return output;
  std::vector<std::uint8_t> data;
  data.reserve(sequence_header.size() + output.size());
  data.insert(data.end(), sequence_header.begin(), sequence_header.end());
  data.insert(data.end(), output.begin(), output.end());
  return data;
}

Result<> set_attr_pair(IMFAttributes* attributes, const GUID& key, std::uint32_t high, std::uint32_t low) {
  const UINT64 value = (UINT64{high} << 32) | low;
  if (HRESULT hr = attributes->SetUINT64(key, value); FAILED(hr))
    return fail(hr_error(fmt::format("SetUINT64 for {}", guid_text(key)), hr));
  return {};
}

void set_codec_knob(ICodecAPI* codec, const GUID& property, std::uint32_t value) {
  VARIANT var;
  VariantInit(&var);
  V_VT(&var) = VT_UI4;
  V_UI4(&var) = value;
  if (HRESULT hr = codec->SetValue(&property, &var); FAILED(hr))
    TLOG_DEBUG(kTarget, "codec knob {} not settable: {}", guid_text(property), hresult_error(hr));
  (void)VariantClear(&var);
}

std::optional<std::vector<std::uint8_t>> read_sequence_header(IMFTransform* transform) {
  ComPtr<IMFMediaType> type;
  if (FAILED(transform->GetOutputCurrentType(0, type.put())) || !type) return std::nullopt;
  UINT32 size = 0;
  if (FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) return std::nullopt;
  std::vector<std::uint8_t> header(size, 0);
  if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr))) return std::nullopt;
  return header;
}

Result<H264Encoder> H264Encoder::create(ID3D11Device* device, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fps, std::uint32_t bitrate_kbps, std::uint32_t gop) {
  // 1-2. The device manager that hands our device to the encoder.
  UINT token = 0;
  ComPtr<IMFDXGIDeviceManager> manager;
  if (HRESULT hr = MFCreateDXGIDeviceManager(&token, manager.put()); FAILED(hr))
    return fail(hr_error("MFCreateDXGIDeviceManager", hr));
  if (!manager) return fail("null IMFDXGIDeviceManager");
  if (HRESULT hr = manager->ResetDevice(device, token); FAILED(hr))
    return fail(hr_error("IMFDXGIDeviceManager::ResetDevice", hr));

  // 3. Hardware encoders first, then software ones.
  auto chosen = choose_encoder();
  if (!chosen) return fail(std::move(chosen.error()));
  ComPtr<IMFTransform> transform = std::move(*chosen);

  // 4. Attributes: asynchronous encoders must be unlocked.
  bool async = false;
  ComPtr<IMFAttributes> attributes;
  if (SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes) {
    UINT32 value = 0;
    async = SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &value)) && value == 1;
    if (async) {
      if (HRESULT hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1); FAILED(hr))
        return fail(hr_error("MF_TRANSFORM_ASYNC_UNLOCK", hr));
    }
    (void)attributes->SetUINT32(MF_LOW_LATENCY, 1);
  }

  // 5.
  if (HRESULT hr =
          transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager.get()));
      FAILED(hr))
    return fail(hr_error("MFT_MESSAGE_SET_D3D_MANAGER", hr));

  // 6. Output type, before the input type.
  const std::uint32_t bps = bitrate_bps(bitrate_kbps);
  auto out_type = new_media_type("MFCreateMediaType(out)");
  if (!out_type) return fail(std::move(out_type.error()));
  IMFMediaType* out = out_type->get();
  if (auto r = check(out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)); !r) return fail(std::move(r.error()));
  if (auto r = check(out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264)); !r) return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_AVG_BITRATE, bps)); !r) return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)); !r)
    return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_ConstrainedBase)); !r)
    return fail(std::move(r.error()));
  if (auto r = check(out->SetUINT32(MF_MT_MAX_KEYFRAME_SPACING, gop)); !r) return fail(std::move(r.error()));
  if (auto r = set_video_format(out, width, height, fps); !r) return fail(std::move(r.error()));
  if (HRESULT hr = transform->SetOutputType(0, out, 0); FAILED(hr)) return fail(hr_error("SetOutputType(H264)", hr));

  // 7. Input type.
  auto in_type = new_media_type("MFCreateMediaType(in)");
  if (!in_type) return fail(std::move(in_type.error()));
  IMFMediaType* in = in_type->get();
  if (auto r = check(in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)); !r) return fail(std::move(r.error()));
  if (auto r = check(in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12)); !r) return fail(std::move(r.error()));
  if (auto r = check(in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)); !r)
    return fail(std::move(r.error()));
  if (auto r = set_video_format(in, width, height, fps); !r) return fail(std::move(r.error()));
  if (HRESULT hr = transform->SetInputType(0, in, 0); FAILED(hr)) return fail(hr_error("SetInputType(NV12)", hr));

  // 8. Codec settings, when the encoder has them.
  ComPtr<ICodecAPI> codec;
  if (FAILED(transform.query(codec))) codec.reset();
  if (codec) {
    set_codec_knob(codec.get(), CODECAPI_AVLowLatencyMode, 1);
    set_codec_knob(codec.get(), CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR);
    set_codec_knob(codec.get(), CODECAPI_AVEncCommonMeanBitRate, bps);
    set_codec_knob(codec.get(), CODECAPI_AVEncMPVGOPSize, gop);
    set_codec_knob(codec.get(), CODECAPI_AVEncCommonQualityVsSpeed, 20);
    set_codec_knob(codec.get(), CODECAPI_AVEncNumWorkerThreads, 1);
  }

  // 9. Events, for an asynchronous encoder that offers them.
  ComPtr<IMFMediaEventGenerator> events;
  if (async && FAILED(transform.query(events))) events.reset();

  // 10.
  if (HRESULT hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr))
    return fail(hresult_error(hr));
  if (HRESULT hr = transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0); FAILED(hr))
    return fail(hresult_error(hr));

  // 11.
  std::vector<std::uint8_t> header = read_sequence_header(transform.get()).value_or(std::vector<std::uint8_t>{});
  if (header.empty()) TLOG_DEBUG(kTarget, "MFT exposed no sequence header; relying on inline SPS/PPS");

  TLOG_INFO(kTarget, "H.264 encoder ready: {}x{}@{} {}kbps, async={}", width, height, fps, bitrate_kbps, async);

  H264Encoder encoder;
  encoder.transform_ = std::move(transform);
  encoder.device_manager_ = std::move(manager);
  encoder.codec_api_ = std::move(codec);
  encoder.events_ = std::move(events);
  encoder.sequence_header_ = std::move(header);
  encoder.fps_ = fps;
  return encoder;
}

H264Encoder::~H264Encoder() {
  if (transform_) {
    // No drain: output still inside the encoder is discarded.
    (void)transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    (void)transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  }
  transform_.reset();
  codec_api_.reset();
  events_.reset();
  device_manager_.reset();
  sequence_header_.clear();
  sequence_header_.shrink_to_fit();
}

void encoder_drop(H264Encoder encoder) { (void)encoder; }

Result<> feed_encoder(H264Encoder& encoder, ID3D11Texture2D* texture, std::chrono::nanoseconds elapsed) {
  ComPtr<IMFMediaBuffer> buffer;
  HRESULT hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture, 0, FALSE, buffer.put());
  if (FAILED(hr = or_pointer_error(hr, buffer.get()))) return fail(hr_error("MFCreateDXGISurfaceBuffer", hr));

  ComPtr<IMF2DBuffer2> two_d;
  DWORD length = 0;
  if (SUCCEEDED(buffer.query(two_d)) && two_d && SUCCEEDED(two_d->GetContiguousLength(&length))) {
    if (hr = buffer->SetCurrentLength(length); FAILED(hr)) return fail(hresult_error(hr));
  }

  ComPtr<IMFSample> sample;
  hr = MFCreateSample(sample.put());
  if (FAILED(hr = or_pointer_error(hr, sample.get()))) return fail(hr_error("MFCreateSample", hr));
  if (hr = sample->AddBuffer(buffer.get()); FAILED(hr)) return fail(hresult_error(hr));
  if (hr = sample->SetSampleTime(sample_time_100ns(elapsed)); FAILED(hr)) return fail(hresult_error(hr));
  if (hr = sample->SetSampleDuration(sample_duration_100ns(encoder.fps_)); FAILED(hr)) return fail(hresult_error(hr));
  if (hr = encoder.transform_->ProcessInput(0, sample.get(), 0); FAILED(hr)) return fail(hr_error("ProcessInput", hr));
  return {};
}

Result<std::optional<EncodedFrame>> drain_encoder(H264Encoder& encoder) {
  MFT_OUTPUT_DATA_BUFFER output{};
  output.dwStreamID = 0;
  DWORD status = 0;
  HRESULT hr = encoder.transform_->ProcessOutput(0, 1, &output, &status);
  auto sample = ComPtr<IMFSample>::attach(output.pSample);
  auto events = ComPtr<IMFCollection>::attach(output.pEvents);
  events.reset();
  if (FAILED(hr)) {
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::nullopt;
    return fail(fmt::format("ProcessOutput: {}", hresult_error(hr).message()));
  }
  if (!sample) return std::nullopt;

  UINT32 clean_point = 0;
  const bool keyframe = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point == 1;

  ComPtr<IMFMediaBuffer> buffer;
  hr = sample->ConvertToContiguousBuffer(buffer.put());
  if (FAILED(hr = or_pointer_error(hr, buffer.get())))
    return fail(hr_error("IMFSample::ConvertToContiguousBuffer", hr));
  BYTE* bytes = nullptr;
  DWORD length = 0;
  if (hr = buffer->Lock(&bytes, nullptr, &length); FAILED(hr)) return fail(hr_error("IMFMediaBuffer::Lock", hr));
  std::vector<std::uint8_t> out(bytes, bytes + length);
  (void)buffer->Unlock();
  buffer.reset();

  EncodedFrame frame;
  frame.duration = frame_duration(encoder.fps_);
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(frame_data(std::move(out), keyframe,
                                                                            encoder.sequence_header_));
  frame.keyframe = keyframe;
  sample.reset();
  return frame;
}

}  // namespace torvex::video::win::encoder
