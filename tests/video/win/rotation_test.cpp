// A rotated monitor. "Rotating the desktop image" (Desktop Duplication API):
// in a rotated mode the surface from AcquireNextFrame "is always in the
// un-rotated orientation, and the desktop image is rotated within the
// surface"; the client "must rotate the desktop image appropriately". The
// pointer position is where the shape's top-left corner goes on the desktop
// image (DXGI_OUTDUPL_POINTER_POSITION: relative to the top-left of the
// output), and the desktop's DesktopCoordinates are already rotated.
#include <fmt/format.h>

#include "video/win/capture.h"
#include "video/win/rotation.h"
#include "graphics_fixture.h"
#include "probes.h"

namespace torvex::video::win {
namespace {

using testkit::Bgra;
using winshim::sim::PointerShape;

constexpr int kRedY = 63, kGreenY = 173, kBlueY = 32, kWhiteY = 235;

// A 24x16 panel; a portrait mode makes the desktop 16x24.
constexpr LONG kPanelW = 24, kPanelH = 16;

struct Rotation {
  const char* name;
  DXGI_MODE_ROTATION rotation;
};
const Rotation kRotations[] = {{"identity", DXGI_MODE_ROTATION_IDENTITY},
                               {"90", DXGI_MODE_ROTATION_ROTATE90},
                               {"180", DXGI_MODE_ROTATION_ROTATE180},
                               {"270", DXGI_MODE_ROTATION_ROTATE270}};

bool sideways(DXGI_MODE_ROTATION r) { return quarter_turns(r) % 2 == 1; }

// The desktop as its user sees it: red, a blue 3x2 marker at (2, 1).
bool in_marker(LONG x, LONG y) { return x >= 2 && x < 5 && y >= 1 && y < 3; }

std::vector<std::uint8_t> desktop_picture(LONG w, LONG h) {
  std::vector<std::uint8_t> bgra;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      const Bgra p = in_marker(x, y) ? Bgra{255, 0, 0, 255} : Bgra{0, 0, 255, 255};
      bgra.insert(bgra.end(), {p.b, p.g, p.r, p.a});
    }
  return bgra;
}

// A 4x3 green shape with a white top-left pixel: upright only one way.
PointerShape marked_shape() {
  PointerShape s{DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 4, 3, 16, {0, 0}, {}};
  for (int i = 0; i < 12; ++i) s.bytes.insert(s.bytes.end(), {0, 255, 0, 255});
  s.bytes[0] = s.bytes[1] = s.bytes[2] = 255;
  return s;
}

class RotationTest : public testkit::GfxTest {
 protected:
  struct Stream {
    CaptureStart start;
    std::optional<Nv12Converter> converter;
    std::unique_ptr<CursorOverlay> overlay;
    ComPtr<ID3D11Texture2D> last;
    std::atomic<bool> stop{false}, keyframe{false};

    ComPtr<ID3D11Texture2D> next() {
      auto r = start.capturer->next_frame(*converter, overlay.get(), last, 100, stop, keyframe);
      EXPECT_TRUE(r && *r) << (r ? "stopped" : r.error().chain());
      return r && *r ? **r : ComPtr<ID3D11Texture2D>{};
    }
    ~Stream() {
      last = {};
      overlay.reset();
      converter.reset();
      start.capturer.reset();
    }
  };

  // Streams monitor 0 at its desktop size, as the pipeline sets it up.
  std::unique_ptr<Stream> open() {
    auto s = std::make_unique<Stream>();
    auto adapter = device_adapter(device.device.get());
    EXPECT_TRUE(adapter);
    auto started = DesktopCapturer::create(device, 0, std::move(*adapter));
    EXPECT_TRUE(started) << started.error().chain();
    if (!started) return nullptr;
    s->start = std::move(*started);
    const Size d = s->start.desktop;
    auto conv = Nv12Converter::create(device, d, d.width, d.height, 60, s->start.rotation);
    EXPECT_TRUE(conv) << conv.error().chain();
    if (!conv) return nullptr;
    s->converter.emplace(std::move(*conv));
    auto overlay = CursorOverlay::create(device);
    EXPECT_TRUE(overlay);
    s->overlay = std::move(*overlay);
    return s;
  }

  // Every luma sample of `nv12` (w x h) against the desktop with the shape
  // at (px, py); the mismatches, the first few described.
  static std::vector<std::string> mismatches(ID3D11Texture2D* nv12, LONG w, LONG h, LONG px, LONG py) {
    std::vector<std::string> out;
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x) {
        int want = in_marker(x, y) ? kBlueY : kRedY;
        if (x >= px && x < px + 4 && y >= py && y < py + 3) want = x == px && y == py ? kWhiteY : kGreenY;
        const int got = yuv_at(nv12, UINT(x), UINT(y)).y;
        if (std::abs(got - want) > 1 && out.size() < 6)
          out.push_back(fmt::format("({},{}): luma {} not {}", x, y, got, want));
      }
    return out;
  }
};

// The stand-in against the page's table: a 1024x768 panel in portrait is a
// 768x1024 desktop at 90 degrees, and AcquireNextFrame hands out 1024x768.
// Within the surface the desktop lies as the Desktop Duplication Sample
// turns it back for ROTATE90: surface (x, y) is desktop (width - 1 - y, x).
TEST_F(RotationTest, TheDuplicationHandsOutTheDesktopUnrotated) {
  struct Case {
    DXGI_MODE_ROTATION rotation;
    LONG desktop_w, desktop_h;
    // Where desktop pixel (dx, dy) of a desktop_w x desktop_h desktop lies in the surface.
    POINT (*in_surface)(LONG dx, LONG dy, LONG w, LONG h);
  };
  const Case cases[] = {
      {DXGI_MODE_ROTATION_IDENTITY, 1024, 768,
       [](LONG x, LONG y, LONG, LONG) {
         return POINT{x, y};
       }},
      {DXGI_MODE_ROTATION_ROTATE90, 768, 1024,
       [](LONG x, LONG y, LONG w, LONG) {
         return POINT{y, w - 1 - x};
       }},
      {DXGI_MODE_ROTATION_ROTATE180, 1024, 768,
       [](LONG x, LONG y, LONG w, LONG h) {
         return POINT{w - 1 - x, h - 1 - y};
       }},
      {DXGI_MODE_ROTATION_ROTATE270, 768, 1024,
       [](LONG x, LONG y, LONG, LONG h) {
         return POINT{h - 1 - y, x};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DXGI_MODE_ROTATION " << int(c.rotation));
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, c.desktop_w, c.desktop_h}, c.rotation}});
    winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
    std::vector<std::uint8_t> picture(std::size_t(c.desktop_w) * c.desktop_h * 4, 0);
    const LONG mark_x = 5, mark_y = 2;
    picture[(std::size_t(mark_y) * c.desktop_w + mark_x) * 4] = 0xEE;
    winshim::sim::present_desktop(std::move(picture));

    auto adapter = device_adapter(device.device.get());
    ASSERT_TRUE(adapter);
    ComPtr<IDXGIOutput> output;
    ASSERT_EQ((*adapter)->EnumOutputs(0, output.put()), S_OK);
    DXGI_OUTPUT_DESC od{};
    output->GetDesc(&od);
    EXPECT_EQ(od.Rotation, c.rotation);
    EXPECT_EQ(od.DesktopCoordinates.right, c.desktop_w);
    ComPtr<IDXGIOutput1> output1;
    ASSERT_EQ(output.query(output1), S_OK);
    ComPtr<IDXGIOutputDuplication> dup;
    ASSERT_EQ(output1->DuplicateOutput(device.device.get(), dup.put()), S_OK);
    DXGI_OUTDUPL_DESC dd{};
    dup->GetDesc(&dd);
    EXPECT_EQ(dd.Rotation, c.rotation);
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    ASSERT_EQ(dup->AcquireNextFrame(100, &info, resource.put()), S_OK);
    ComPtr<ID3D11Texture2D> image;
    ASSERT_EQ(resource.query(image), S_OK);
    D3D11_TEXTURE2D_DESC d{};
    image->GetDesc(&d);
    EXPECT_EQ((Size{d.Width, d.Height}), (Size{1024, 768}));
    const POINT at = c.in_surface(mark_x, mark_y, c.desktop_w, c.desktop_h);
    EXPECT_EQ(pixel_at(image.get(), UINT(at.x), UINT(at.y)).b, 0xEE) << at.x << "," << at.y;
    EXPECT_EQ(dup->ReleaseFrame(), S_OK);
  }
}

TEST_F(RotationTest, PictureAndPointerComeUprightAtTheDesktopSize) {
  for (const auto& r : kRotations) {
    SCOPED_TRACE(r.name);
    const LONG w = sideways(r.rotation) ? kPanelH : kPanelW, h = sideways(r.rotation) ? kPanelW : kPanelH;
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, w, h}, r.rotation}});
    winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
    winshim::sim::present_desktop(desktop_picture(w, h));
    winshim::sim::set_pointer_shape(marked_shape());
    winshim::sim::set_pointer(9, 10);

    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->start.desktop, (Size{UINT(w), UINT(h)}));
    EXPECT_EQ(s->start.rotation, r.rotation);
    auto picture = s->next();
    ASSERT_TRUE(picture);
    D3D11_TEXTURE2D_DESC d{};
    picture->GetDesc(&d);
    EXPECT_EQ((Size{d.Width, d.Height}), (Size{UINT(w), UINT(h)}));
    EXPECT_EQ(mismatches(picture.get(), w, h, 9, 10), std::vector<std::string>{});

    // Near the far corner the shape is cut at the picture's edge.
    winshim::sim::set_pointer(w - 2, h - 1);
    picture = s->next();
    ASSERT_TRUE(picture);
    EXPECT_EQ(mismatches(picture.get(), w, h, w - 2, h - 1), std::vector<std::string>{});
  }
}

// The desktop with its top-left quarter blue, the rest red: upright only one
// way, and still told apart once scaled.
std::vector<std::uint8_t> quarter_picture(LONG w, LONG h) {
  std::vector<std::uint8_t> bgra;
  for (LONG y = 0; y < h; ++y)
    for (LONG x = 0; x < w; ++x) {
      const Bgra p = x < w / 2 && y < h / 2 ? Bgra{255, 0, 0, 255} : Bgra{0, 0, 255, 255};
      bgra.insert(bgra.end(), {p.b, p.g, p.r, p.a});
    }
  return bgra;
}

// Turning a tablet over, or a new mode on a rotated monitor, is a mode
// change: the rebuilt duplication reports the new rotation, its images may
// have a new size, and the processor made for them must turn them too. The
// pictures after it are upright at the stream's size, the new desktop
// scaled into it, and a keyframe follows.
TEST_F(RotationTest, ARotationOrModeChangeMidStreamIsFollowed) {
  struct Mode {
    LONG w, h;  // the desktop
    DXGI_MODE_ROTATION rotation;
  };
  struct Case {
    const char* name;
    Mode before, after;
  };
  constexpr auto kUpright = DXGI_MODE_ROTATION_IDENTITY, k90 = DXGI_MODE_ROTATION_ROTATE90;
  const Case cases[] = {
      {"upright to 180", {kPanelW, kPanelH, kUpright}, {kPanelW, kPanelH, DXGI_MODE_ROTATION_ROTATE180}},
      // The desktop turns, the images keep the panel's size.
      {"upright to 90, a portrait desktop", {kPanelW, kPanelH, kUpright}, {kPanelH, kPanelW, k90}},
      // The desktop keeps its size, the images turn: a new desktop copy and processor.
      {"upright to 90, sideways images", {kPanelW, kPanelH, kUpright}, {kPanelW, kPanelH, k90}},
      {"a new mode at 90", {kPanelH, kPanelW, k90}, {kPanelH / 2, kPanelW / 2, k90}},
      {"270 to upright", {kPanelH, kPanelW, DXGI_MODE_ROTATION_ROTATE270}, {kPanelW, kPanelH, kUpright}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, c.before.w, c.before.h}, c.before.rotation}});
    winshim::sim::set_desktop_mode(winshim::sim::DesktopMode::Manual);
    const LONG w = c.before.w, h = c.before.h;
    winshim::sim::present_desktop(desktop_picture(w, h));
    winshim::sim::set_pointer_shape(marked_shape());
    winshim::sim::set_pointer(9, 10);
    auto s = open();
    ASSERT_TRUE(s);
    auto picture = s->next();
    ASSERT_TRUE(picture);
    EXPECT_EQ(mismatches(picture.get(), w, h, 9, 10), std::vector<std::string>{});

    winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, c.after.w, c.after.h}, c.after.rotation}});
    const LONG aw = c.after.w, ah = c.after.h;
    winshim::sim::set_pointer(-100, -100, false);
    winshim::sim::present_desktop(quarter_picture(aw, ah));
    picture = s->next();
    ASSERT_TRUE(picture);
    EXPECT_TRUE(s->keyframe.load());
    EXPECT_EQ(s->converter->rotation(), c.after.rotation);
    D3D11_TEXTURE2D_DESC d{};
    picture->GetDesc(&d);
    EXPECT_EQ((Size{d.Width, d.Height}), (Size{UINT(w), UINT(h)}));
    // The middle of each quarter, and the corners: the whole desktop, upright.
    for (LONG qy = 0; qy < 2; ++qy)
      for (LONG qx = 0; qx < 2; ++qx) {
        const int want = qx == 0 && qy == 0 ? kBlueY : kRedY;
        for (auto [x, y] : {std::pair{w / 4 + qx * w / 2, h / 4 + qy * h / 2}, std::pair{qx * (w - 1), qy * (h - 1)}})
          EXPECT_NEAR(yuv_at(picture.get(), UINT(x), UINT(y)).y, want, 1) << x << "," << y;
      }

    // At the stream's own size, the pointer too lies where it is.
    if (aw == w && ah == h) {
      winshim::sim::present_desktop(desktop_picture(aw, ah));
      winshim::sim::set_pointer(9, 10);
      picture = s->next();
      ASSERT_TRUE(picture);
      EXPECT_EQ(mismatches(picture.get(), w, h, 9, 10), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace torvex::video::win
