// A rotated monitor streamed end to end: what the viewer decodes is upright
// at the monitor's desktop size, the pointer is drawn where it is, and a
// click at a point of the picture lands on that point of the desktop.
//
// Desktop Duplication API, "Rotating the desktop image": the surface from
// AcquireNextFrame "is always in the un-rotated orientation", and the client
// "must rotate the desktop image appropriately"; DXGI_OUTDUPL_DESC::Rotation
// says how. VideoProcessorSetStreamRotation turns the input stream; it is
// "an optional state" to use only if D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION
// is reported in D3D11_VIDEO_PROCESSOR_CAPS::FeatureCaps.
#include <windows.h>
#include <dxgi1_2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "h264_decoder.h"
#include "input/windows_sink.h"
#include "video/win/capture_thread.h"
#include "video/win/rotation.h"
#include "winshim/sim.h"

namespace torvex::video::win {
namespace {

using namespace std::chrono;

// A 320x192 panel; its portrait modes make the desktop 192x320.
constexpr LONG kPanelW = 320, kPanelH = 192;
constexpr int kBlueY = 32, kGreenY = 173, kWhiteY = 235, kBlackY = 16;

// The desktop: blue, a green 24x16 marker at (16, 16).
constexpr LONG kMarkX = 16, kMarkY = 16, kMarkW = 24, kMarkH = 16;
// The pointer: 16x16, its top-left quarter white, the rest black.
constexpr LONG kPointerX = 96, kPointerY = 112;

bool sideways(DXGI_MODE_ROTATION r) { return quarter_turns(r) % 2 == 1; }

std::vector<std::uint8_t> desktop_picture(LONG w, LONG h) {
  std::vector<std::uint8_t> bgra;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      const bool mark = x >= kMarkX && x < kMarkX + kMarkW && y >= kMarkY && y < kMarkY + kMarkH;
      bgra.insert(bgra.end(), {std::uint8_t(mark ? 0 : 255), std::uint8_t(mark ? 255 : 0), 0, 255});
    }
  return bgra;
}

winshim::sim::PointerShape quartered_shape() {
  winshim::sim::PointerShape s{DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 16, 16, 64, {0, 0}, {}};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const std::uint8_t v = x < 8 && y < 8 ? 255 : 0;
      s.bytes.insert(s.bytes.end(), {v, v, v, 255});
    }
  return s;
}

class RotatedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  void TearDown() override {
    stop();
    winshim::sim::reset();
  }

  // A monitor of the panel turned by `rotation`, showing the desktop picture
  // with the pointer at (kPointerX, kPointerY); its desktop size.
  static std::pair<LONG, LONG> show(DXGI_MODE_ROTATION rotation) {
    const LONG w = sideways(rotation) ? kPanelH : kPanelW, h = sideways(rotation) ? kPanelW : kPanelH;
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, w, h}, rotation}});
    winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
    winshim::sim::present_desktop(desktop_picture(w, h));
    winshim::sim::set_pointer_shape(quartered_shape());
    winshim::sim::set_pointer(kPointerX, kPointerY);
    return {w, h};
  }

  void start(UINT w, UINT h) {
    flags_ = PipelineFlags::create(4000);
    auto [tx, rx] = channel<EncodedFrame>(kFrameQueueCapacity);
    rx_.emplace(std::move(rx));
    auto thread = start_pipeline({w, h, 30, 4000, 1000}, 0, std::move(tx), flags_);
    ASSERT_TRUE(thread) << thread.error().chain();
    handle_.emplace(flags_, std::move(*thread));
    decoder_.emplace();
  }

  // Releasing the handle raises stop; the thread then ends by itself.
  void stop() {
    handle_.reset();
    EXPECT_TRUE(wait_for_capture_threads(seconds(30)));
  }

  // The next decoded picture for which `done` holds, within `frames` frames;
  // the last one decoded otherwise.
  std::optional<testkit::DecodedPicture> picture_where(const std::function<bool(const testkit::DecodedPicture&)>& done,
                                                       int frames = 60) {
    std::optional<testkit::DecodedPicture> last;
    for (int i = 0; i < frames; ++i) {
      auto f = rx_->recv_blocking(seconds(30));
      if (!f) break;
      if (auto pic = decoder_->decode(*f->data)) {
        last = std::move(pic);
        if (done(*last)) break;
      }
    }
    return last;
  }

  // The pointer drawn with its top-left corner at (x, y): white above left,
  // black in the other three quarters.
  static void expect_pointer_at(const testkit::DecodedPicture& p, int x, int y) {
    EXPECT_NEAR(p.luma(x + 4, y + 4), kWhiteY, 12) << "pointer's white quarter at " << x << "," << y;
    EXPECT_NEAR(p.luma(x + 12, y + 4), kBlackY, 12) << "pointer's top right quarter";
    EXPECT_NEAR(p.luma(x + 4, y + 12), kBlackY, 12) << "pointer's bottom left quarter";
    EXPECT_NEAR(p.luma(x + 12, y + 12), kBlackY, 12) << "pointer's bottom right quarter";
  }

  log::Capture logs_;
  PipelineFlags flags_ = PipelineFlags::create(0);
  std::optional<FrameReceiver> rx_;
  std::optional<PipelineHandle> handle_;
  std::optional<testkit::H264Decoder> decoder_;  // one for each stream
};

TEST_F(RotatedStreamTest, PicturePointerAndClicksLineUpForEveryRotation) {
  winshim::sim::input::configure_bus({.present = false});
  const DXGI_MODE_ROTATION rotations[] = {DXGI_MODE_ROTATION_IDENTITY, DXGI_MODE_ROTATION_ROTATE90,
                                          DXGI_MODE_ROTATION_ROTATE180, DXGI_MODE_ROTATION_ROTATE270};
  for (DXGI_MODE_ROTATION rotation : rotations) {
    SCOPED_TRACE(::testing::Message() << "DXGI_MODE_ROTATION " << int(rotation));
    const auto [w, h] = show(rotation);
    start(UINT(w), UINT(h));
    auto pic = picture_where([](const auto&) { return true; });
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, w);
    EXPECT_EQ(pic->height, h);

    // The marker where the desktop has it, nothing at the point opposite.
    const int mark_x = kMarkX + kMarkW / 2, mark_y = kMarkY + kMarkH / 2;
    EXPECT_NEAR(pic->luma(mark_x, mark_y), kGreenY, 12) << "marker";
    EXPECT_NEAR(pic->luma(w - 1 - mark_x, h - 1 - mark_y), kBlueY, 12) << "opposite the marker";
    expect_pointer_at(*pic, kPointerX, kPointerY);

    // The viewer clicks the marker's centre: floor((c + 0.5) * 65536 / size).
    auto sink = input::WindowsSink::create(0);
    sink->mouse_abs(std::uint16_t(((2 * mark_x + 1) << 16) / (2 * w)),
                    std::uint16_t(((2 * mark_y + 1) << 16) / (2 * h)));
    sink->mouse_button(0, true);
    sink->mouse_button(0, false);
    EXPECT_EQ(winshim::sim::pointer().x, mark_x);
    EXPECT_EQ(winshim::sim::pointer().y, mark_y);
    // And the pointer is drawn there.
    pic = picture_where([&](const auto& p) { return p.luma(mark_x + 4, mark_y + 4) > 200; });
    ASSERT_TRUE(pic);
    expect_pointer_at(*pic, mark_x, mark_y);
    EXPECT_NEAR(pic->luma(kPointerX + 4, kPointerY + 4), kBlueY, 12) << "the pointer left its old place";

    sink.reset();
    stop();
    EXPECT_EQ(decoder_->errors(), 0);
    EXPECT_EQ(logs_.count(log::Level::Error, ""), 0u);
  }
}

// Without the capability the processor would leave the picture sideways:
// the stream ends at once, saying why.
TEST_F(RotatedStreamTest, AProcessorThatCannotRotateEndsTheStreamOfARotatedMonitor) {
  winshim::sim::set_video_processor_rotation(false);
  const auto [w, h] = show(DXGI_MODE_ROTATION_ROTATE90);
  start(UINT(w), UINT(h));
  EXPECT_FALSE(rx_->recv_blocking(seconds(30))) << "a frame was streamed";
  stop();
  EXPECT_EQ(logs_.count(log::Level::Error,
                        "capture pipeline stopped: the monitor is rotated 90 degrees and the video processor cannot "
                        "rotate (no D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION)"),
            1u);

  // An upright monitor needs no rotation and streams as before.
  winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, kPanelW, kPanelH}}});
  start(UINT(kPanelW), UINT(kPanelH));
  EXPECT_TRUE(picture_where([](const auto&) { return true; }));
}

}  // namespace
}  // namespace torvex::video::win
