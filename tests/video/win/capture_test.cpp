#include "video/win/capture.h"

#include "common/log.h"
#include "graphics_fixture.h"
#include "probes.h"

namespace torvex::video::win {
namespace {

using testkit::Bgra;
using winshim::sim::PointerShape;

constexpr UINT kW = 64, kH = 48;

// A 64x48 manual desktop, the capturer, a same-size converter and an overlay.
class CaptureTest : public testkit::GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, LONG(kW), LONG(kH)}}});
    winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
    winshim::sim::set_pointer(10, 10);
    winshim::sim::set_pointer_shape(solid_shape(4, 4, {0, 255, 0, 255}));
    winshim::sim::present_solid(0, 0, 255);  // red
    auto started = start();
    ASSERT_TRUE(started) << started.error().chain();
    capturer = std::move(started->capturer);
    EXPECT_EQ(started->desktop, (Size{kW, kH}));
    auto conv = Nv12Converter::create(device, started->desktop, kW, kH, 60);
    ASSERT_TRUE(conv);
    converter.emplace(std::move(*conv));
    auto o = CursorOverlay::create(device);
    ASSERT_TRUE(o);
    overlay = std::move(*o);
  }
  void TearDown() override {
    last = {};
    overlay.reset();
    converter.reset();
    capturer.reset();
    GfxTest::TearDown();
  }

  Result<CaptureStart> start(std::uint32_t monitor = 0) {
    auto adapter = device_adapter(device.device.get());
    if (!adapter) return fail(adapter.error());
    return DesktopCapturer::create(device, monitor, std::move(*adapter));
  }

  static PointerShape solid_shape(UINT w, UINT h, Bgra c) {
    PointerShape s{DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, w, h, w * 4, {0, 0}, {}};
    for (UINT i = 0; i < w * h; ++i) s.bytes.insert(s.bytes.end(), {c.b, c.g, c.r, c.a});
    return s;
  }

  Result<std::optional<ComPtr<ID3D11Texture2D>>> next(CursorOverlay* with = nullptr, std::uint32_t wait = 1) {
    return capturer->next_frame(*converter, with, last, wait, stop, keyframe);
  }
  ComPtr<ID3D11Texture2D> next_picture(CursorOverlay* with = nullptr) {
    auto r = next(with);
    EXPECT_TRUE(r) << r.error().chain();
    if (!r || !*r) return {};
    return **r;
  }

  std::unique_ptr<DesktopCapturer> capturer;
  std::optional<Nv12Converter> converter;
  std::unique_ptr<CursorOverlay> overlay;
  ComPtr<ID3D11Texture2D> last;
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe{false};
};

constexpr int kRedY = 63, kGreenY = 173, kBlueY = 32;

TEST_F(CaptureTest, FirstPictureCarriesDesktopAndPointer) {
  auto nv12 = next_picture(overlay.get());
  ASSERT_TRUE(nv12);
  EXPECT_EQ(nv12.get(), last.get());
  EXPECT_NEAR(yuv_at(nv12.get(), 0, 0).y, kRedY, 1);
  EXPECT_NEAR(yuv_at(nv12.get(), 11, 11).y, kGreenY, 1);  // the 4x4 green pointer at (10, 10)
  EXPECT_NEAR(yuv_at(nv12.get(), 14, 11).y, kRedY, 1);
  EXPECT_EQ(testkit::CapturerProbe::pointer(*capturer).x, 10);
  EXPECT_TRUE(testkit::CapturerProbe::pointer(*capturer).visible);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).generation, 1u);
  EXPECT_FALSE(testkit::CapturerProbe::frame_held(*capturer));
}

TEST_F(CaptureTest, NothingNewRepeatsTheVeryTextureAndAMouseMoveRedraws) {
  auto first = next_picture(overlay.get());
  auto* copy = testkit::CapturerProbe::desktop_copy(*capturer);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_picture(overlay.get()).get(), first.get());

  winshim::sim::set_pointer(30, 20);
  auto moved = next_picture(overlay.get());
  ASSERT_TRUE(moved);
  EXPECT_NE(moved.get(), first.get());
  EXPECT_EQ(testkit::CapturerProbe::desktop_copy(*capturer), copy);
  EXPECT_NEAR(yuv_at(moved.get(), 11, 11).y, kRedY, 1);
  EXPECT_NEAR(yuv_at(moved.get(), 31, 21).y, kGreenY, 1);

  winshim::sim::present_solid(255, 0, 0);  // blue
  auto blue = next_picture(overlay.get());
  EXPECT_NEAR(yuv_at(blue.get(), 0, 0).y, kBlueY, 1);
  EXPECT_EQ(testkit::CapturerProbe::desktop_copy(*capturer), copy);
}

// A new shape is a mouse update of its own (DXGI_OUTDUPL_FRAME_INFO: a zero
// LastMouseUpdateTime means neither position nor shape changed).
TEST_F(CaptureTest, ANewShapeAloneIsDrawnAtOnce) {
  auto first = next_picture(overlay.get());
  winshim::sim::set_pointer_shape(solid_shape(4, 4, {255, 0, 0, 255}));  // blue
  auto reshaped = next_picture(overlay.get());
  ASSERT_TRUE(reshaped);
  EXPECT_NE(reshaped.get(), first.get());
  EXPECT_NEAR(yuv_at(reshaped.get(), 11, 11).y, kBlueY, 1);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).generation, 2u);
  EXPECT_FALSE(testkit::CapturerProbe::frame_held(*capturer));
}

TEST_F(CaptureTest, PointerMovedBySendInputIsReportedAndDrawn) {
  auto first = next_picture(overlay.get());
  ASSERT_EQ(testkit::send_relative_move(20, 15), 1u);
  auto moved = next_picture(overlay.get());
  EXPECT_NE(moved.get(), first.get());
  EXPECT_EQ(testkit::CapturerProbe::pointer(*capturer).x, 30);
  EXPECT_EQ(testkit::CapturerProbe::pointer(*capturer).y, 25);
  EXPECT_NEAR(yuv_at(moved.get(), 31, 26).y, kGreenY, 1);
  EXPECT_NEAR(yuv_at(moved.get(), 11, 11).y, kRedY, 1);
}

TEST_F(CaptureTest, WaitsWaitAfterWaitUntilTheFirstPictureUnlessStopped) {
  winshim::sim::fail_call("IDXGIOutputDuplication::AcquireNextFrame", DXGI_ERROR_WAIT_TIMEOUT, 3);
  auto nv12 = next_picture();
  EXPECT_TRUE(nv12);
  EXPECT_EQ(winshim::sim::call_count("IDXGIOutputDuplication::AcquireNextFrame"), 4);

  // A fresh capturer that never got a picture returns nothing once stop is raised.
  last = {};
  capturer.reset();
  capturer = std::move(start()->capturer);
  winshim::sim::fail_call("IDXGIOutputDuplication::AcquireNextFrame", DXGI_ERROR_WAIT_TIMEOUT, -1);
  winshim::sim::on_acquire([this](int call) {
    if (call >= 6) stop = true;
  });
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  winshim::sim::clear_failure("IDXGIOutputDuplication::AcquireNextFrame");
  EXPECT_FALSE(*next()) << "a set stop flag returns nothing at once";
}

TEST_F(CaptureTest, PointerShapes) {
  log::Capture logs;
  ASSERT_TRUE(next_picture());
  std::uint64_t gen = testkit::CapturerProbe::cursor(*capturer).generation;

  PointerShape mono{DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 32, 64, 4, {3, 5},
                    std::vector<std::uint8_t>(4 * 64, 0)};
  winshim::sim::set_pointer_shape(mono);
  next_picture();
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).mode, 1u);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).width, 32u);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).height, 32u);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).hot_x, 3);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).generation, gen + 1);
  EXPECT_EQ(logs.count(log::Level::Info, "cursor shape: mode 1 (32x32) hotspot (3,5)"), 1u);

  winshim::sim::set_pointer_shape({3, 4, 4, 16, {0, 0}, std::vector<std::uint8_t>(64, 1)});
  next_picture();
  EXPECT_EQ(logs.count(log::Level::Debug, "cursor shape: unknown pointer shape type 3"), 1u);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).mode, 1u);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).generation, gen + 1);

  winshim::sim::fail_call("IDXGIOutputDuplication::GetFramePointerShape", E_FAIL);
  winshim::sim::set_pointer_shape(solid_shape(2, 2, {1, 1, 1, 255}));
  next_picture();
  EXPECT_EQ(logs.count(log::Level::Debug, "cursor shape: GetFramePointerShape: Unspecified error (0x80004005)"), 1u);
  winshim::sim::fail_call("ID3D11Device::CreateTexture2D", E_OUTOFMEMORY);
  winshim::sim::set_pointer_shape(solid_shape(2, 2, {1, 1, 1, 255}));
  next_picture();
  EXPECT_EQ(logs.find("cursor shape: CreateTexture2D (cursor): ").size(), 1u);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).width, 32u) << "the old cursor stays whole";
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).generation, gen + 1);
  winshim::sim::omit_result("ID3D11Device::CreateTexture2D");
  winshim::sim::set_pointer_shape(solid_shape(2, 2, {1, 1, 1, 255}));
  next_picture();
  EXPECT_EQ(logs.count(log::Level::Debug, "cursor shape: null cursor texture"), 1u);
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).width, 32u) << "the old cursor stays whole";
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).generation, gen + 1);
}

TEST_F(CaptureTest, EmptyShapeRecordsZeroSizeAndDrawsNoPointer) {
  ASSERT_TRUE(next_picture(overlay.get()));
  // Monochrome of height 1: no rows once halved.
  winshim::sim::set_pointer_shape({DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 8, 1, 1, {0, 0}, {0xFF}});
  winshim::sim::set_pointer(12, 12);
  auto nv12 = next_picture(overlay.get());
  EXPECT_EQ(testkit::CapturerProbe::cursor(*capturer).height, 0u);
  EXPECT_NEAR(yuv_at(nv12.get(), 13, 13).y, kRedY, 1);
}

TEST_F(CaptureTest, InvisiblePointerIsNotDrawn) {
  winshim::sim::set_pointer(10, 10, false);
  auto nv12 = next_picture(overlay.get());
  EXPECT_FALSE(testkit::CapturerProbe::pointer(*capturer).visible);
  EXPECT_NEAR(yuv_at(nv12.get(), 11, 11).y, kRedY, 1);
}

TEST_F(CaptureTest, AccessLostRebuildsFailingThenSucceedingAndRaisesKeyframe) {
  log::Capture logs;
  ASSERT_TRUE(next_picture());
  const int made = winshim::sim::call_count("IDXGIOutput1::DuplicateOutput");
  winshim::sim::lose_access();
  winshim::sim::fail_call("IDXGIOutput1::DuplicateOutput", E_ACCESSDENIED);
  winshim::sim::present_solid(255, 0, 0);
  auto nv12 = next_picture();
  ASSERT_TRUE(nv12);
  EXPECT_TRUE(keyframe.load());
  EXPECT_EQ(winshim::sim::call_count("IDXGIOutput1::DuplicateOutput"), made + 2);
  EXPECT_NE(testkit::CapturerProbe::duplication(*capturer), nullptr);
  EXPECT_NEAR(yuv_at(nv12.get(), 0, 0).y, kBlueY, 1);
  EXPECT_EQ(logs.count(log::Level::Warn, "duplication lost (mode change or secure desktop); rebuilding"), 2u);
  EXPECT_EQ(logs.count(log::Level::Warn, "rebuild failed: re-DuplicateOutput: Access is denied. (0x80070005)"), 1u);
  for (const auto& r : logs.find("rebuild")) EXPECT_EQ(r.target, "torvex_stream_host::video::win");
}

TEST_F(CaptureTest, RebuildLetsTheLostDuplicationGoFirst) {
  log::Capture logs;
  ASSERT_TRUE(next_picture());
  winshim::sim::lose_access();
  winshim::sim::present_solid(255, 0, 0);
  // A rebuild that keeps failing would loop until stopped.
  winshim::sim::on_acquire([this](int call) {
    if (call > 8) stop = true;
  });
  auto nv12 = next_picture();
  ASSERT_TRUE(nv12);
  EXPECT_NEAR(yuv_at(nv12.get(), 0, 0).y, kBlueY, 1);
  EXPECT_EQ(logs.count(log::Level::Warn, "duplication lost (mode change or secure desktop); rebuilding"), 1u);
  EXPECT_TRUE(logs.find("rebuild failed").empty());
}

TEST_F(CaptureTest, OneLiveDuplicationPerOutputAndItsFrameOnlyUntilReleased) {
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(),
            "DuplicateOutput (another app may hold exclusive duplication): The parameter is incorrect. (0x80070057)");

  // The acquired texture holds the desktop until ReleaseFrame, and something else after it.
  IDXGIOutputDuplication* dup = testkit::CapturerProbe::duplication(*capturer);
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  ASSERT_EQ(dup->AcquireNextFrame(10, &info, resource.put()), S_OK);
  ComPtr<ID3D11Texture2D> frame;
  ASSERT_EQ(resource.query(frame), S_OK);
  EXPECT_EQ(pixel_at(frame.get(), 0, 0), (Bgra{0, 0, 255, 255}));
  ASSERT_EQ(dup->ReleaseFrame(), S_OK);
  const std::uint8_t r = winshim::sim::kReleasedFrameByte;
  EXPECT_EQ(pixel_at(frame.get(), 0, 0), (Bgra{r, r, r, r}));
  frame = {};
  resource = {};

  // The capturer copies before it releases: its pictures show the desktop.
  winshim::sim::present_solid(0, 0, 255);
  auto nv12 = next_picture();
  ASSERT_TRUE(nv12);
  EXPECT_NEAR(yuv_at(nv12.get(), 0, 0).y, kRedY, 1);

  capturer.reset();
  auto again = start();
  ASSERT_TRUE(again) << again.error().chain();
}

TEST_F(CaptureTest, StopDuringRebuildReturnsNothingWithKeyframeRaised) {
  ASSERT_TRUE(next_picture());
  winshim::sim::lose_access();
  winshim::sim::on_acquire([this](int) { stop = true; });
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(keyframe.load());
}

TEST_F(CaptureTest, FrameFailures) {
  struct Case {
    const char* call;
    HRESULT hr;  // 0: omit the result
    int times;
    std::string message;
  };
  const Case cases[] = {
      {"IDXGIOutputDuplication::AcquireNextFrame", DXGI_ERROR_DEVICE_REMOVED, 1,
       "AcquireNextFrame: The GPU device instance has been suspended. Use GetDeviceRemovedReason "
       "to determine the appropriate action. (0x887A0005)"},
      {"IDXGIOutputDuplication::AcquireNextFrame", 0, 1, "AcquireNextFrame gave no resource"},
      {"QueryInterface ID3D11Texture2D", E_NOINTERFACE, 1,
       "resource -> ID3D11Texture2D: No such interface supported (0x80004002)"},
      {"QueryInterface ID3D11Texture2D", 0, 1, "resource -> ID3D11Texture2D: Invalid pointer (0x80004003)"},
      // The shape's texture comes first and fails too (logged, dropped).
      {"ID3D11Device::CreateTexture2D", E_OUTOFMEMORY, 2,
       "CreateTexture2D (desktop copy): Not enough memory resources are available to complete "
       "this operation. (0x8007000E)"},
      {"ID3D11VideoContext::VideoProcessorBlt", E_FAIL, 1,
       "VideoProcessorBlt (BGRA->NV12): Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    last = {};
    capturer.reset();
    capturer = std::move(start()->capturer);
    if (c.hr) {
      winshim::sim::fail_call(c.call, c.hr, c.times);
    } else {
      winshim::sim::omit_result(c.call, c.times);
    }
    auto r = next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.message);
  }
}

TEST_F(CaptureTest, OverlayFailureEndsTheFrame) {
  ASSERT_TRUE(next_picture());
  winshim::sim::fail_call("ID3D11Device::CreateTexture2D", E_FAIL);
  winshim::sim::set_pointer(20, 20);
  auto r = next(overlay.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "CreateTexture2D (cursor composite): Unspecified error (0x80004005)");
}

// After a mode change the rebuilt duplication delivers images of the new
// size; CopyResource needs equal sizes, so the desktop copy and the
// converter's input follow the desktop while the pictures keep their size.
TEST_F(CaptureTest, ResizedDesktopAfterRebuildIsFollowed) {
  ASSERT_TRUE(next_picture(overlay.get()));
  for (auto [w, h] : {std::pair{32u, 24u}, std::pair{100u, 80u}}) {
    SCOPED_TRACE(w);
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, LONG(w), LONG(h)}}});
    winshim::sim::present_solid(255, 0, 0);  // blue
    keyframe = false;
    winshim::sim::set_pointer(5, 5);
    auto nv12 = next_picture(overlay.get());
    ASSERT_TRUE(nv12);
    EXPECT_TRUE(keyframe.load());
    D3D11_TEXTURE2D_DESC copy{}, picture{};
    testkit::CapturerProbe::desktop_copy(*capturer)->GetDesc(&copy);
    nv12->GetDesc(&picture);
    EXPECT_EQ(copy.Width, w);
    EXPECT_EQ(copy.Height, h);
    EXPECT_EQ(picture.Width, kW);
    EXPECT_EQ(picture.Height, kH);
    // The whole new desktop, scaled: its far corner too.
    EXPECT_NEAR(yuv_at(nv12.get(), kW - 1, kH - 1).y, kBlueY, 1);
    EXPECT_NEAR(yuv_at(nv12.get(), 0, 0).y, kBlueY, 1);
    // A pointer move afterwards reuses the new copy.
    winshim::sim::set_pointer(6, 6);
    auto moved = next_picture(overlay.get());
    ASSERT_TRUE(moved);
    EXPECT_NEAR(yuv_at(moved.get(), kW - 1, kH - 1).y, kBlueY, 1);
  }
}

// The first frame of a rebuilt duplication may bring only the pointer: its
// image is still the new desktop, never the copy made before the loss.
TEST_F(CaptureTest, PointerOnlyFirstFrameAfterRebuildShowsTheNewDesktop) {
  struct Case {
    const char* name;
    winshim::sim::Display display;
  };
  const Case cases[] = {
      {"same mode", {L"\\\\.\\DISPLAY1", {0, 0, LONG(kW), LONG(kH)}}},
      {"new size", {L"\\\\.\\DISPLAY1", {0, 0, LONG(kW / 2), LONG(kH / 2)}}},
      {"turned", {L"\\\\.\\DISPLAY1", {0, 0, LONG(kW), LONG(kH)}, DXGI_MODE_ROTATION_ROTATE180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winshim::sim::set_first_frame_presents(true);
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, LONG(kW), LONG(kH)}}});
    winshim::sim::present_solid(0, 0, 255);  // red
    last = {};
    capturer.reset();
    capturer = std::move(start()->capturer);
    auto red = next_picture(overlay.get());
    ASSERT_TRUE(red);
    ASSERT_NEAR(yuv_at(red.get(), 0, 0).y, kRedY, 1);

    winshim::sim::set_first_frame_presents(false);
    winshim::sim::set_displays({c.display});
    winshim::sim::present_solid(255, 0, 0);  // blue, before the rebuilt duplication is made
    auto nv12 = next_picture(overlay.get());
    ASSERT_TRUE(nv12);
    const RECT& r = c.display.desktop;
    D3D11_TEXTURE2D_DESC copy{};
    testkit::CapturerProbe::desktop_copy(*capturer)->GetDesc(&copy);
    EXPECT_EQ((Size{copy.Width, copy.Height}), (Size{UINT(r.right), UINT(r.bottom)}));
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{kW - 1, kH - 1}})
      EXPECT_NEAR(yuv_at(nv12.get(), x, y).y, kBlueY, 1) << x << "," << y;
  }
}

TEST_F(CaptureTest, DropReleasesAHeldFrameFirst) {
  // A frame that could not be used is still held when the capturer goes.
  winshim::sim::omit_result("IDXGIOutputDuplication::AcquireNextFrame");
  ASSERT_FALSE(next());
  EXPECT_TRUE(testkit::CapturerProbe::frame_held(*capturer));
  int releases = winshim::sim::call_count("IDXGIOutputDuplication::ReleaseFrame");
  capturer.reset();
  EXPECT_EQ(winshim::sim::call_count("IDXGIOutputDuplication::ReleaseFrame"), releases + 1);
}

TEST_F(CaptureTest, StartFailures) {
  struct Case {
    const char* call;
    HRESULT hr;
    std::uint32_t monitor;
    std::string chain;
  };
  const Case cases[] = {
      {"", 0, 3,
       "no monitor at index 3: The object was not found. If calling IDXGIFactory::EnumAdaptes, "
       "there is no adapter with the specified ordinal. (0x887A0002)"},
      {"IDXGIAdapter::EnumOutputs", 0, 0, "no monitor at index 0: Invalid pointer (0x80004003)"},
      {"QueryInterface IDXGIOutput1", E_NOINTERFACE, 0,
       "IDXGIOutput -> IDXGIOutput1: No such interface supported (0x80004002)"},
      {"QueryInterface IDXGIOutput1", 0, 0, "IDXGIOutput -> IDXGIOutput1: Invalid pointer (0x80004003)"},
      {"IDXGIOutput::GetDesc", E_FAIL, 0, "IDXGIOutput::GetDesc: Unspecified error (0x80004005)"},
      {"IDXGIOutput1::DuplicateOutput", DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, 0,
       "DuplicateOutput (another app may hold exclusive duplication): The requested functionality "
       "is not currently available. (0x887A0022)"},
      {"IDXGIOutput1::DuplicateOutput", 0, 0,
       "DuplicateOutput (another app may hold exclusive duplication): Invalid pointer (0x80004003)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    if (*c.call) testkit::arm(c.call, c.hr);
    long baseline = winshim::sim::live_graphics_objects();
    auto r = start(c.monitor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
    EXPECT_EQ(winshim::sim::live_graphics_objects(), baseline);
  }
}

}  // namespace
}  // namespace torvex::video::win
