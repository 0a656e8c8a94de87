// The real capture thread on the stand-in: simulated desktop in, H.264 out.
#include <windows.h>
#include <combaseapi.h>
#include <dxgi1_2.h>
#include <mfapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "h264_decoder.h"
#include "testkit/wait.h"
#include "video/win/capture_thread.h"
#include "video/win/encoder.h"
#include "winshim/sim.h"

namespace torvex::video::win {
namespace {

using namespace std::chrono;
using log::Level;
using Options = winshim::sim::media::Options;
using winshim::sim::media::Transform;

constexpr UINT kW = 640, kH = 360;

// BT.709 studio-range luma of a full-range RGB colour.
double luma_of(int r, int g, int b) { return 16 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0; }

bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(dir);
  return found;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_stand_in(); }
  // One kW x kH display, everything else as after start-up.
  static void reset_stand_in() {
    winshim::sim::reset();
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", RECT{0, 0, LONG(kW), LONG(kH)}}});
  }
  void TearDown() override {
    stop();
    winshim::sim::reset();
  }

  static void configure(const std::function<void(Options&)>& change) {
    Options o;
    change(o);
    winshim::sim::media::configure(o);
  }

  void start(VideoParams params = {kW, kH, 30, 4000, 1000}) {
    flags_ = PipelineFlags::create(params.bitrate_kbps);
    auto [tx, rx] = channel<EncodedFrame>(kFrameQueueCapacity);
    rx_.emplace(std::move(rx));
    auto thread = start_pipeline(params, 0, std::move(tx), flags_);
    ASSERT_TRUE(thread) << thread.error().chain();
    handle_.emplace(flags_, std::move(*thread));
  }

  // Up to `n` frames, as they come (a closed queue ends early).
  std::vector<EncodedFrame> take(std::size_t n) {
    std::vector<EncodedFrame> frames;
    while (frames.size() < n) {
      auto f = rx_->recv_blocking(seconds(30));
      if (!f) break;
      frames.push_back(std::move(*f));
    }
    return frames;
  }

  // Waits (bounded) until the thread has ended by itself, then joins it.
  bool wait_for_end() {
    const bool ended = torvex::testkit::eventually([&] { return flags_.stop->load(); });
    stop();
    return ended;
  }

  // wait_for_end, after which an encoder that sends nothing more is released
  // by a drain-complete event so that the thread can be joined.
  bool wait_for_end_or_release() {
    const bool ended = torvex::testkit::eventually([&] { return flags_.stop->load(); });
    if (!ended) winshim::sim::media::queue_event(METransformDrainComplete);
    stop();
    return ended;
  }

  // The session's close path: raise stop, take the thread and wait for it.
  void stop() {
    if (!handle_) return;
    handle_->flags.stop->store(true);
    if (handle_->thread && handle_->thread->joinable()) {
      std::thread t = std::move(*handle_->thread);
      handle_->thread.reset();
      t.join();
    }
    handle_.reset();
  }

  // What is left in the queue after the thread has ended, then the end.
  std::size_t drain_closed_queue() {
    std::size_t n = 0;
    while (rx_->recv_blocking(seconds(5))) ++n;
    return n;
  }

  void expect_clean_end() {
    auto rec = winshim::sim::media::record();
    EXPECT_EQ(rec.co_inits, rec.co_uninits);
    EXPECT_EQ(rec.mf_startups, rec.mf_shutdowns);
    EXPECT_EQ(rec.live_transforms, 0);
    EXPECT_EQ(rec.live_samples, 0);
    // The thread reverts its MMCSS registration before it ends, as the
    // AvSetMmThreadCharacteristicsW page asks.
    EXPECT_EQ(rec.mmcss_left_registered, 0);
    EXPECT_EQ(winshim::sim::live_graphics_objects(), 0);
    EXPECT_TRUE(flags_.stop->load());
  }

  log::Capture logs_;
  PipelineFlags flags_ = PipelineFlags::create(0);
  std::optional<FrameReceiver> rx_;
  std::optional<PipelineHandle> handle_;
};

// ---- the stream end to end ----

struct Mode {
  const char* name;
  std::function<void(Options&)> options;
  bool event_mode;
};

class PipelineModes : public PipelineTest, public testing::WithParamInterface<Mode> {};

TEST_P(PipelineModes, StreamsTheSimulatedDesktopWithThePointer) {
  if (GetParam().options) configure(GetParam().options);
  winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
  winshim::sim::present_solid(40, 160, 200);  // B, G, R
  winshim::sim::PointerShape white;
  white.type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR;
  white.width = white.height = 16;
  white.pitch = 64;
  white.hot_spot = {0, 0};
  white.bytes.assign(16 * 64, 0xFF);
  winshim::sim::set_pointer_shape(white);
  winshim::sim::set_pointer(100, 80);
  start();
  auto first = take(20);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_TRUE(thread_named("torvex-capture"));
  winshim::sim::set_pointer(400, 200);  // a pure pointer move, the desktop stays
  flags_.keyframe->store(true);
  auto later = take(20);
  ASSERT_EQ(later.size(), 20u);
  stop();
  drain_closed_queue();

  std::vector<EncodedFrame> frames = first;
  frames.insert(frames.end(), later.begin(), later.end());
  // The first frame is a keyframe; the raised request yields the next one.
  EXPECT_TRUE(frames[0].keyframe);
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_FALSE(frames[i].keyframe) << i;
  std::size_t next_key = 0;
  for (std::size_t i = first.size(); i < frames.size() && !next_key; ++i)
    if (frames[i].keyframe) next_key = i;
  EXPECT_GT(next_key, 0u);
  EXPECT_LE(next_key, first.size() + 5);

  testkit::H264Decoder decoder;
  std::optional<testkit::DecodedPicture> pic;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(f.duration.count(), 33333333);
    // Keyframes carry their sequence parameter set in front, as the rule says.
    if (f.keyframe) {
      EXPECT_TRUE(encoder::begins_with_sps(*f.data)) << i;
    }
    auto decoded = decoder.decode(*f.data);
    ASSERT_TRUE(decoded) << "frame " << i;
    ASSERT_EQ(decoded->width, int(kW));
    ASSERT_EQ(decoded->height, int(kH));
    if (i == first.size() - 1 || i == frames.size() - 1) {
      const bool moved = i == frames.size() - 1;
      const int px = moved ? 400 : 100, py = moved ? 200 : 80;
      EXPECT_NEAR(decoded->luma(px + 8, py + 8), 235, 6) << "pointer, frame " << i;
      const int ox = moved ? 100 : 400, oy = moved ? 80 : 200;
      EXPECT_NEAR(decoded->luma(ox + 8, oy + 8), luma_of(200, 160, 40), 6) << "desktop, frame " << i;
      EXPECT_NEAR(decoded->luma(600, 340), luma_of(200, 160, 40), 6);
    }
  }
  EXPECT_EQ(decoder.errors(), 0);

  EXPECT_EQ(logs_.count(Level::Info, "capture pipeline exiting"), 1u);
  EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
  auto rec = winshim::sim::media::record();
  EXPECT_EQ(rec.mmcss_task, L"Games");
  EXPECT_EQ(rec.co_flags, DWORD{COINIT_MULTITHREADED});
  EXPECT_EQ(rec.mf_version, ULONG{MF_VERSION});
  EXPECT_EQ(rec.mf_flags, DWORD{MFSTARTUP_LITE});
  EXPECT_EQ(logs_.count(Level::Debug, "MMCSS 'Games' characteristics applied"), 1u);
  EXPECT_EQ(rec.forced_keyframes, 2);  // the start request and the raised one
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(Encoders, PipelineModes,
                         testing::Values(Mode{"HardwareEvents", nullptr, true},
                                         Mode{"AsyncWithoutEventGenerator",
                                              [](Options& o) { o.event_generator = false; }, false},
                                         Mode{"Software", [](Options& o) { o.hardware = Transform::Absent; }, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, AnimatedDesktopDecodesToTheTestPicture) {
  start();
  auto frames = take(60);  // two seconds at 30 fps
  stop();
  ASSERT_EQ(frames.size(), 60u);
  testkit::H264Decoder decoder;
  std::vector<std::uint8_t> bgra(std::size_t{kW} * kH * 4);
  std::uint32_t last_frame_number = 0;
  int checked = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto pic = decoder.decode(*frames[i].data);
    ASSERT_TRUE(pic) << i;
    auto stripe =
        winshim::sim::read_time_stripe([&](UINT x, UINT y) { return int(pic->luma(int(x), int(y))); }, kW, kH);
    if (i > 0) {
      EXPECT_GE(stripe.frame, last_frame_number) << i;
    }
    last_frame_number = stripe.frame;
    if (i % 10 != 9) continue;
    winshim::sim::render_test_picture(stripe.frame, stripe.time_us, bgra.data(), kW * 4, kW, kH);
    double diff = 0;
    long n = 0;
    for (UINT y = 0; y < kH; ++y)
      for (UINT x = 0; x < kW; ++x) {
        if (x > 280 && x < 380 && y > 140 && y < 240) continue;  // the pointer at the centre
        const std::uint8_t* p = &bgra[(std::size_t{y} * kW + x) * 4];
        diff += std::abs(pic->luma(int(x), int(y)) - luma_of(p[2], p[1], p[0]));
        ++n;
      }
    EXPECT_LT(diff / double(n), 4.0) << "frame " << i;
    ++checked;
  }
  EXPECT_EQ(checked, 6);
  EXPECT_GT(last_frame_number, 0u);
}

// NV12 has no odd sizes (DXGI_FORMAT page, DXGI_FORMAT_NV12: "Width and
// height must be even"), and encoders refuse an odd NV12 type. An odd request
// streams at the next even size, the same for the NV12 textures, the
// processor's output and both media types, so that no row is copied at
// another width than the type's: a vertical edge stays vertical, on the GPU
// path and on the system-memory path of an encoder without Direct3D.
TEST_F(PipelineTest, OddStreamSizeStreamsEvenWithoutShearing) {
  for (bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "GPU input" : "system-memory input");
    reset_stand_in();
    logs_.clear();
    if (!gpu) configure([](Options& o) { o.hardware = Transform::Absent; });
    // Left half black, right half white.
    winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
    winshim::sim::set_pointer(-100, -100, false);
    std::vector<std::uint8_t> desktop(std::size_t{kW} * kH * 4, 0);
    for (UINT y = 0; y < kH; ++y)
      for (UINT x = kW / 2; x < kW; ++x)
        for (int c = 0; c < 4; ++c) desktop[(std::size_t{y} * kW + x) * 4 + c] = 0xFF;
    winshim::sim::present_desktop(desktop);
    start({641, 361, 30, 2000, 10});
    auto frames = take(3);
    stop();
    drain_closed_queue();
    ASSERT_EQ(frames.size(), 3u) << (logs_.find("capture pipeline stopped").empty()
                                         ? std::string()
                                         : logs_.find("capture pipeline stopped")[0].message);
    const UINT64 even = (UINT64{642} << 32) | 362;
    EXPECT_EQ(winshim::sim::media::record().out_frame_size, even);
    testkit::H264Decoder decoder;
    std::optional<testkit::DecodedPicture> pic;
    for (auto& f : frames) pic = decoder.decode(*f.data);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 642);
    EXPECT_EQ(pic->height, 362);
    // The edge sits at 321 in every row.
    for (int y = 0; y < pic->height; y += 19) {
      EXPECT_LT(pic->luma(316, y), 60) << "row " << y;
      EXPECT_GT(pic->luma(326, y), 200) << "row " << y;
    }
    EXPECT_EQ(winshim::sim::media::record().out_gop, 300u);
    EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
  }
}

TEST_F(PipelineTest, TinyStreamAsksTheEncoderFor2x2) {
  start({1, 0, 30, 2000, 10});
  EXPECT_TRUE(wait_for_end());
  // The stand-in's encoders stop at 16x16; what matters here is the size
  // asked for, of the hardware and then of the software encoder.
  const UINT64 two_by_two = (UINT64{2} << 32) | 2;
  EXPECT_EQ(winshim::sim::media::record().requested_sizes, (std::vector<UINT64>{two_by_two, two_by_two}));
  EXPECT_EQ(logs_.count(Level::Error, "capture pipeline stopped: SetOutputType(H264): "), 1u);
  expect_clean_end();
}

TEST_F(PipelineTest, LostDuplicationForcesAKeyframe) {
  configure([](Options&) {});
  start();
  auto before = take(10);
  ASSERT_EQ(before.size(), 10u);
  winshim::sim::lose_access();
  auto after = take(15);
  stop();
  ASSERT_EQ(after.size(), 15u);
  EXPECT_EQ(logs_.count(Level::Warn, "duplication lost (mode change or secure desktop); rebuilding"), 1u);
  bool keyframe_after = false;
  for (auto& f : after) keyframe_after = keyframe_after || f.keyframe;
  EXPECT_TRUE(keyframe_after);
  expect_clean_end();
}

// A removed device (a driver update, a TDR, the GPU gone) or an unplugged
// monitor never comes back, so the rebuild after the lost duplication would
// fail on every try. The DXGI_ERROR page on DXGI_ERROR_DEVICE_REMOVED: "The
// video card has been physically removed from the system, or a driver upgrade
// for the video card has occurred. The application should destroy and
// recreate the device." The run ends by itself with an error naming
// ID3D11Device::GetDeviceRemovedReason's code, or the monitor, which closes
// the viewer's connection with that cause (close 1011) so that it can start
// again on a new device.
TEST_F(PipelineTest, GoneDeviceOrMonitorEndsTheRunWithItsCause) {
  struct Case {
    const char* name;
    std::function<void()> take_away;
    std::string error;
  };
  const Case cases[] = {
      {"TDR: the duplication is lost, the device reset", [] { winshim::sim::remove_device(DXGI_ERROR_DEVICE_RESET); },
       "graphics device removed: The GPU will not respond to more commands, most likely because some other "
       "application submitted invalid commands. The calling application should re-create the device and "
       "continue. (0x887A0007)"},
      {"driver update: AcquireNextFrame says removed",
       [] { winshim::sim::remove_device(DXGI_ERROR_DEVICE_REMOVED, DXGI_ERROR_DEVICE_REMOVED); },
       "graphics device removed: The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
       "determine the appropriate action. (0x887A0005)"},
      {"driver fault: the duplication goes on, the conversion fails",
       [] { winshim::sim::remove_device(DXGI_ERROR_DRIVER_INTERNAL_ERROR, S_OK); },
       "graphics device removed: An internal issue prevented the driver from carrying out the specified "
       "operation. The driver's state is probably suspect, and the application should not continue. "
       "(0x887A0020)"},
      {"hung device: AcquireNextFrame says hung",
       [] { winshim::sim::remove_device(DXGI_ERROR_DEVICE_HUNG, DXGI_ERROR_DEVICE_HUNG); },
       "graphics device removed: The GPU will not respond to more commands, most likely because of an invalid "
       "command passed by the calling application. (0x887A0006)"},
      // Another monitor takes index 0: the streamed one is gone all the same.
      {"monitor unplugged",
       [] {
         winshim::sim::set_displays({{L"\\\\.\\DISPLAY2", RECT{0, 0, LONG(kW), LONG(kH)}}});
       },
       "monitor 0 (\\\\.\\DISPLAY1) was disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stand_in();
    logs_.clear();
    start();
    auto ended = std::make_shared<std::promise<CaptureOutcome>>();
    flags_.progress->on_end([ended](const CaptureOutcome& outcome) { ended->set_value(outcome); });
    auto outcome = ended->get_future();
    ASSERT_EQ(take(5).size(), 5u);
    c.take_away();
    // Keep reading so that the thread never waits on a full queue.
    std::thread reader([rx = &*rx_] {
      while (rx->recv_blocking(seconds(30))) {
      }
    });
    const bool ended_by_itself = outcome.wait_for(seconds(20)) == std::future_status::ready;
    stop();
    reader.join();
    ASSERT_TRUE(ended_by_itself) << "the capture went on with a frozen picture";
    const CaptureOutcome got = outcome.get();
    EXPECT_FALSE(got.asked);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->chain(), c.error);
    EXPECT_EQ(logs_.count(Level::Error, "capture pipeline stopped: " + c.error), 1u);
    EXPECT_TRUE(logs_.find("rebuild failed").empty());
    expect_clean_end();
  }
}

// A new resolution (a user's choice, a dock, a full-screen game) is a mode
// change: the duplication is lost, and the rebuilt one delivers images of the
// new desktop size (the AcquireNextFrame page: DXGI_ERROR_ACCESS_LOST on a
// "Mode change"; the application "must release the IDXGIOutputDuplication
// interface and create a new IDXGIOutputDuplication for the new content").
// The stream keeps the session's size, shows the whole new desktop, and a
// keyframe follows.
TEST_F(PipelineTest, ModeChangeKeepsStreamingAtTheSessionSize) {
  for (const RECT& mode : {RECT{0, 0, 1024, 768}, RECT{0, 0, 320, 240}}) {
    SCOPED_TRACE(mode.right);
    reset_stand_in();
    logs_.clear();
    winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
    winshim::sim::set_pointer(-100, -100, false);
    winshim::sim::present_solid(0, 0, 255);  // red
    start();
    auto before = take(5);
    ASSERT_EQ(before.size(), 5u);
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", mode}});
    winshim::sim::present_solid(255, 0, 0);  // blue, at the new size
    auto after = take(20);
    stop();
    drain_closed_queue();
    ASSERT_EQ(after.size(), 20u) << "the stream ended";
    EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
    EXPECT_EQ(logs_.count(Level::Warn, "duplication lost (mode change or secure desktop); rebuilding"), 1u);
    bool keyframe_after = false;
    for (auto& f : after) keyframe_after = keyframe_after || f.keyframe;
    EXPECT_TRUE(keyframe_after);

    testkit::H264Decoder decoder;
    std::optional<testkit::DecodedPicture> pic;
    for (auto* frames : {&before, &after})
      for (auto& f : *frames) {
        pic = decoder.decode(*f.data);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->width, int(kW));
        EXPECT_EQ(pic->height, int(kH));
      }
    // The new desktop fills the whole picture: no edge of the old one is left.
    for (auto [x, y] : {std::pair{2, 2}, std::pair{int(kW) - 3, int(kH) - 3}, std::pair{int(kW) / 2, int(kH) / 2}})
      EXPECT_NEAR(pic->luma(x, y), luma_of(0, 0, 255), 6) << x << "," << y;
    EXPECT_EQ(decoder.errors(), 0);
    expect_clean_end();
  }
}

TEST_F(PipelineTest, WithoutCodecApiKeyframeRequestsAreConsumed) {
  configure([](Options& o) { o.codec_api = false; });
  start();
  auto first = take(5);
  flags_.keyframe->store(true);
  auto later = take(10);
  stop();
  ASSERT_EQ(first.size() + later.size(), 15u);
  EXPECT_TRUE(first[0].keyframe);  // the encoder's own first keyframe
  for (auto& f : later) EXPECT_FALSE(f.keyframe);
  EXPECT_FALSE(flags_.keyframe->load());
  EXPECT_EQ(winshim::sim::media::record().forced_keyframes, 0);
}

// ---- ends of a run ----

TEST_F(PipelineTest, FullQueueDropsFramesAndGoesOn) {
  start();
  // Nobody reads: after three frames every further one is dropped.
  torvex::testkit::eventually([&] { return logs_.count(Level::Debug, "send queue full") >= 3; });
  stop();
  auto drops = logs_.find("send queue full");
  ASSERT_GE(drops.size(), 3u);
  for (auto& d : drops) {
    EXPECT_EQ(d.level, Level::Debug);
    EXPECT_TRUE(d.message.starts_with("dropping ")) << d.message;
    EXPECT_TRUE(d.message.ends_with(" byte frame: send queue full")) << d.message;
  }
  EXPECT_EQ(drain_closed_queue(), 3u);
  EXPECT_EQ(logs_.count(Level::Info, "capture pipeline exiting"), 1u);
}

// The receiving end gone: the run ends with success, with the INFO line in
// event mode and without it in direct mode.
TEST_F(PipelineTest, ReceiverGoneEndsTheRun) {
  for (const bool event_mode : {true, false}) {
    SCOPED_TRACE(event_mode ? "event mode" : "direct mode");
    reset_stand_in();
    logs_.clear();
    if (!event_mode) configure([](Options& o) { o.hardware = Transform::Absent; });
    start();
    ASSERT_EQ(take(2).size(), 2u);
    rx_.reset();
    EXPECT_TRUE(wait_for_end());
    EXPECT_EQ(logs_.count(Level::Info, "capture pipeline exiting"), event_mode ? 1u : 0u);
    EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
    expect_clean_end();
  }
}

TEST_F(PipelineTest, ReleasedHandleDetachesAThreadThatEndsByItself) {
  start();
  ASSERT_EQ(take(2).size(), 2u);
  auto stop_flag = flags_.stop;
  handle_.reset();  // a failed session start: nobody waits for the thread
  EXPECT_TRUE(stop_flag->load());
  // The thread sees stop, releases everything and closes the queue last.
  std::size_t rest = 0;
  while (rx_->recv_blocking(seconds(30))) ++rest;
  EXPECT_LE(rest, kFrameQueueCapacity + 1);
  EXPECT_EQ(logs_.count(Level::Info, "capture pipeline exiting"), 1u);
  EXPECT_EQ(winshim::sim::media::record().live_transforms, 0);
}

TEST_F(PipelineTest, StopDuringSetUpRunsNoIteration) {
  flags_ = PipelineFlags::create(4000);
  flags_.stop->store(true);
  auto [tx, rx] = channel<EncodedFrame>(kFrameQueueCapacity);
  rx_.emplace(std::move(rx));
  auto thread = start_pipeline({kW, kH, 30, 4000, 10}, 0, std::move(tx), flags_);
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(logs_.count(Level::Info, "H.264 encoder ready"), 1u);
  EXPECT_EQ(logs_.count(Level::Info, "capture pipeline exiting"), 1u);
  EXPECT_EQ(drain_closed_queue(), 0u);
  EXPECT_EQ(winshim::sim::media::record().inputs, 0);
  expect_clean_end();
}

TEST_F(PipelineTest, DrainCompleteEventEndsTheRun) {
  start();
  ASSERT_EQ(take(2).size(), 2u);
  winshim::sim::media::queue_event(METransformDrainComplete);
  // Keep reading so that the thread never waits on a full queue.
  while (rx_->recv_blocking(seconds(30))) {
  }
  EXPECT_TRUE(wait_for_end());
  EXPECT_EQ(logs_.count(Level::Info, "capture pipeline exiting"), 1u);
  EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
}

TEST_F(PipelineTest, OtherEventsAreSkipped) {
  start();
  ASSERT_EQ(take(2).size(), 2u);
  winshim::sim::media::queue_event(METransformMarker);
  EXPECT_EQ(take(3).size(), 3u);
  stop();
  EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
}

// Some hardware encoders change their output type with their first output.
// An asynchronous transform takes one ProcessOutput per METransformHaveOutput
// (E_UNEXPECTED otherwise) and, after a stream change, hands the output over
// with the next one (Media Foundation documentation, "Asynchronous MFTs":
// ProcessOutput and format changes).
TEST_F(PipelineTest, StreamChangeOnTheFirstOutputKeepsStreaming) {
  for (bool hardware : {true, false}) {
    SCOPED_TRACE(hardware ? "hardware" : "software");
    logs_.clear();
    configure([&](Options& o) {
      o.stream_change_at_start = true;
      if (!hardware) o.hardware = Transform::Absent;
    });
    start();
    auto frames = take(4);
    stop();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].keyframe);
    testkit::H264Decoder decoder;
    for (auto& f : frames) EXPECT_TRUE(decoder.decode(*f.data));
    EXPECT_EQ(winshim::sim::media::record().output_type_changes, 1);
    EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
    expect_clean_end();
    reset_stand_in();
  }
}

// A failed encoder sends nothing more; the stream must end with its error
// rather than wait for another event.
TEST_F(PipelineTest, FailedEncoderEventsEndTheStreamNamingTheEvent) {
  struct Case {
    DWORD type;
    HRESULT status;
    const char* error_line;
  };
  for (const Case& c :
       {Case{MEError, E_FAIL, "capture pipeline stopped: encoder event MEError: Unspecified error (0x80004005)"},
        Case{METransformHaveOutput, E_FAIL,
             "capture pipeline stopped: encoder event METransformHaveOutput: Unspecified error (0x80004005)"},
        Case{METransformMarker, E_FAIL,
             "capture pipeline stopped: encoder event media event 604: Unspecified error (0x80004005)"}}) {
    logs_.clear();
    start();
    ASSERT_EQ(take(2).size(), 2u);
    winshim::sim::media::queue_event(c.type, c.status);
    while (rx_->recv_blocking(seconds(30))) {
    }
    const bool ended = wait_for_end_or_release();
    EXPECT_TRUE(ended) << c.error_line;
    auto errors = logs_.find("capture pipeline stopped");
    ASSERT_EQ(errors.size(), 1u) << c.error_line;
    EXPECT_EQ(errors[0].message, c.error_line);
    expect_clean_end();
  }
}

// A hardware encoder that holds several inputs at once: no texture may be
// rewritten before its picture is encoded.
TEST_F(PipelineTest, TexturesHeldByTheEncoderAreNotRewritten) {
  configure([](Options& o) {
    o.async_inputs = 5;
    o.async_hold = true;
  });
  start();
  auto frames = take(12);
  ASSERT_EQ(frames.size(), 12u);
  stop();
  auto rec = winshim::sim::media::record();
  EXPECT_GE(rec.inputs, 16);
  EXPECT_EQ(rec.rewritten_inputs, 0);
  EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
  testkit::H264Decoder decoder;
  for (auto& f : frames) EXPECT_TRUE(decoder.decode(*f.data));
  EXPECT_EQ(decoder.errors(), 0);
  expect_clean_end();
}

struct RunFailure {
  const char* name;
  const char* call;
  std::function<void(Options&)> options;
  const char* error_line;
};

class PipelineFailure : public PipelineTest, public testing::WithParamInterface<RunFailure> {};

TEST_P(PipelineFailure, EndsWithTheErrorLine) {
  const RunFailure& f = GetParam();
  if (f.options) configure(f.options);
  winshim::sim::fail_call(f.call, E_FAIL, 1);
  start();
  EXPECT_TRUE(wait_for_end());
  EXPECT_EQ(drain_closed_queue(), 0u);
  auto errors = logs_.find("capture pipeline stopped");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Level::Error);
  EXPECT_EQ(errors[0].target, "torvex_stream_host::video::win");
  EXPECT_EQ(errors[0].message, f.error_line);
  EXPECT_EQ(logs_.count(Level::Info, "capture pipeline exiting"), 0u);
  expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipelineFailure,
    testing::Values(
        RunFailure{"CoInitializeEx", "CoInitializeEx", nullptr,
                   "capture pipeline stopped: CoInitializeEx: Unspecified error (0x80004005)"},
        RunFailure{"MFStartup", "MFStartup", nullptr,
                   "capture pipeline stopped: MFStartup: Unspecified error (0x80004005)"},
        RunFailure{"Device", "D3D11CreateDevice", nullptr,
                   "capture pipeline stopped: D3D11CreateDevice (hardware): Unspecified error (0x80004005)"},
        RunFailure{"Duplication", "IDXGIOutput1::DuplicateOutput", nullptr,
                   "capture pipeline stopped: DuplicateOutput (another app may hold exclusive duplication): "
                   "Unspecified error (0x80004005)"},
        RunFailure{"Encoder", "MFCreateDXGIDeviceManager", nullptr,
                   "capture pipeline stopped: MFCreateDXGIDeviceManager: Unspecified error (0x80004005)"},
        RunFailure{"GetEvent", "IMFMediaEventGenerator::GetEvent", nullptr,
                   "capture pipeline stopped: IMFMediaEventGenerator::GetEvent: Unspecified error (0x80004005)"},
        RunFailure{"GetType", "IMFMediaEvent::GetType", nullptr,
                   "capture pipeline stopped: IMFMediaEvent::GetType: Unspecified error (0x80004005)"},
        RunFailure{"Feed", "IMFTransform::ProcessInput", nullptr,
                   "capture pipeline stopped: ProcessInput: Unspecified error (0x80004005)"},
        RunFailure{"DirectDrain", "IMFTransform::ProcessOutput", [](Options& o) { o.hardware = Transform::Absent; },
                   "capture pipeline stopped: ProcessOutput: Unspecified error (0x80004005)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, MmcssAndOverlayFailuresDoNotEndTheStream) {
  winshim::sim::fail_call("AvSetMmThreadCharacteristicsW", E_FAIL, 1);
  winshim::sim::fail_call("D3DCompile", E_FAIL, 1);
  start();
  EXPECT_EQ(take(3).size(), 3u);
  stop();
  EXPECT_EQ(logs_.count(Level::Debug, "MMCSS unavailable: The specified task name is invalid. (0x80070610)"), 1u)
      << logs_.find("MMCSS").size();
  auto warn = logs_.find("cursor overlay unavailable, streaming without a pointer: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, Level::Warn);
  EXPECT_EQ(logs_.count(Level::Error, ""), 0u);
}

}  // namespace
}  // namespace torvex::video::win
