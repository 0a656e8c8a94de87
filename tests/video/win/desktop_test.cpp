// The simulated desktop as the capture path sees it by default.
#include "video/win/capture.h"

#include "graphics_fixture.h"
#include "probes.h"

namespace torvex::video::win {
namespace {

using testkit::GfxTest;

std::function<int(UINT, UINT)> luma_of(ID3D11Texture2D* nv12) {
  return [nv12](UINT x, UINT y) { return GfxTest::yuv_at(nv12, x, y).y; };
}

TEST_F(GfxTest, AnimatedDesktopPresentsNumberedTimedFramesWithThePointer) {
  auto adapter = device_adapter(device.device.get());
  ASSERT_TRUE(adapter);
  auto started = DesktopCapturer::create(device, 0, std::move(*adapter));
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->desktop, (Size{1920, 1080}));
  auto conv = Nv12Converter::create(device, started->desktop, 1920, 1080, 60);
  auto overlay = CursorOverlay::create(device);
  ASSERT_TRUE(conv && overlay);
  ComPtr<ID3D11Texture2D> last;
  std::atomic<bool> stop{false}, keyframe{false};

  std::vector<winshim::sim::StripeValue> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = started->capturer->next_frame(*conv, overlay->get(), last, 100, stop, keyframe);
    ASSERT_TRUE(r && *r);
    seen.push_back(winshim::sim::read_time_stripe(luma_of((**r).get()), 1920, 1080));
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].frame, seen[i - 1].frame);
    // Presents come on the 60 Hz grid: time steps are whole refresh periods.
    std::uint64_t step = seen[i].time_us - seen[i - 1].time_us;
    std::uint64_t frames = seen[i].frame - seen[i - 1].frame;
    EXPECT_NEAR(double(step), double(frames) * 1e6 / 60, 2.0);
  }
  EXPECT_LE(seen.back().time_us, winshim::sim::desktop_clock_us());

  // The default pointer: a colour arrow at the centre, white inside.
  EXPECT_TRUE(testkit::CapturerProbe::pointer(*started->capturer).visible);
  EXPECT_EQ(testkit::CapturerProbe::pointer(*started->capturer).x, 960);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*started->capturer).width, 32u);
  EXPECT_NEAR(yuv_at(last.get(), 962, 550).y, 235, 1);
  started->capturer.reset();
}

TEST_F(GfxTest, TimeStripeSurvivesScaling) {
  auto source = solid(1920, 1080, {0, 0, 0, 255});
  auto image = winshim::sim::texture_image(source.get()).value();
  winshim::sim::render_test_picture(123456, 0xABCDEF0123ull, image.planes[0].data, image.planes[0].pitch, 1920, 1080);
  for (auto [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}, {640u, 360u}}) {
    auto conv = Nv12Converter::create(device, {1920, 1080}, w, h, 60);
    ASSERT_TRUE(conv);
    auto out = conv->convert(source.get());
    ASSERT_TRUE(out);
    auto v = winshim::sim::read_time_stripe(luma_of(out->get()), w, h);
    EXPECT_EQ(v.frame, 123456u) << w;
    EXPECT_EQ(v.time_us, 0xABCDEF0123ull) << w;
  }
}

}  // namespace
}  // namespace torvex::video::win
