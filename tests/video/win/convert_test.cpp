#include "video/win/convert.h"

#include "graphics_fixture.h"
#include "probes.h"

namespace torvex::video::win {
namespace {

using testkit::Bgra;
using testkit::Yuv;

class ConvertTest : public testkit::GfxTest {
 protected:
  Nv12Converter make(Size desktop, UINT w, UINT h, UINT fps = 60) {
    auto c = Nv12Converter::create(device, desktop, w, h, fps);
    EXPECT_TRUE(c) << c.error().chain();
    return std::move(*c);
  }
};

// NV12 has no odd sizes (DXGI_FORMAT page: "Width and height must be even").
TEST(StreamSize, AtLeastTwoAndEven) {
  struct Case {
    std::uint32_t w, h;
    Size size;
  };
  for (const Case& c : {Case{0, 1, {2, 2}}, Case{3, 2, {4, 2}}, Case{1919, 1079, {1920, 1080}},
                        Case{1920, 1080, {1920, 1080}}, Case{0xFFFFFFFFu, 0xFFFFFFFEu, {0xFFFFFFFEu, 0xFFFFFFFEu}}})
    EXPECT_EQ(stream_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

TEST_F(ConvertTest, OutputSizesAndProcessorDescription) {
  struct Case {
    UINT w, h;
    Size content, texture;
  };
  const Case cases[] = {
      {1, 1, {2, 2}, {2, 2}},
      {0, 2, {2, 2}, {2, 2}},
      {1281, 721, {1282, 722}, {1282, 722}},  // NV12 sizes are even: all of them rounded up
      {1920, 1080, {1920, 1080}, {1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto conv = make({2560, 1440}, c.w, c.h, 30);
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    ASSERT_EQ(testkit::ConverterProbe::enumerator(conv)->GetVideoProcessorContentDesc(&content), S_OK);
    EXPECT_EQ(content.InputFrameFormat, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    EXPECT_EQ((Size{content.InputWidth, content.InputHeight}), (Size{2560, 1440}));
    EXPECT_EQ((Size{content.OutputWidth, content.OutputHeight}), c.content);
    EXPECT_EQ(conv.output(), c.texture);
    EXPECT_EQ(content.InputFrameRate.Numerator, 30u);
    EXPECT_EQ(content.InputFrameRate.Denominator, 1u);
    EXPECT_EQ(content.OutputFrameRate.Numerator, 30u);
    EXPECT_EQ(content.Usage, D3D11_VIDEO_USAGE_PLAYBACK_NORMAL);
    for (std::size_t i = 0; i < 3; ++i) {
      D3D11_TEXTURE2D_DESC d{};
      testkit::ConverterProbe::texture(conv, i)->GetDesc(&d);
      EXPECT_EQ((Size{d.Width, d.Height}), c.texture);
      EXPECT_EQ(d.Format, DXGI_FORMAT_NV12);
      EXPECT_EQ(d.BindFlags, static_cast<UINT>(D3D11_BIND_RENDER_TARGET));
      EXPECT_EQ(d.Usage, D3D11_USAGE_DEFAULT);
    }
    auto settings = winshim::sim::video_processor_settings(testkit::ConverterProbe::processor(conv)).value();
    EXPECT_EQ(settings.stream_space, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    EXPECT_EQ(settings.output_space, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    EXPECT_EQ(settings.frame_format, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  }
}

TEST_F(ConvertTest, TexturesAreUsedInTurn) {
  auto conv = make({64, 64}, 64, 64);
  auto source = solid(64, 64, {0, 0, 0, 255});
  std::vector<ID3D11Texture2D*> got;
  for (int i = 0; i < 5; ++i) {
    auto t = conv.convert(source.get());
    ASSERT_TRUE(t) << t.error().chain();
    got.push_back(t->get());
  }
  const auto texture = [&](std::size_t i) { return testkit::ConverterProbe::texture(conv, i); };
  EXPECT_EQ(got, (std::vector<ID3D11Texture2D*>{texture(0), texture(1), texture(2), texture(0), texture(1)}));
  EXPECT_NE(got[0], got[1]);
}

// BT.709, studio range, from full-range RGB.
TEST_F(ConvertTest, KnownColoursSameSizeAndScaled) {
  struct Case {
    const char* name;
    Bgra colour;
    Yuv expected;
  };
  const Case colours[] = {
      {"white", {255, 255, 255, 255}, {235, 128, 128}}, {"black", {0, 0, 0, 255}, {16, 128, 128}},
      {"red", {0, 0, 255, 255}, {63, 102, 240}},        {"green", {0, 255, 0, 255}, {173, 42, 26}},
      {"blue", {255, 0, 0, 255}, {32, 240, 118}},       {"grey", {128, 128, 128, 255}, {126, 128, 128}},
  };
  struct Path {
    Size desktop;
    UINT w, h;
  };
  for (auto path : {Path{{64, 48}, 64, 48}, Path{{1920, 1080}, 1281, 721}, Path{{33, 17}, 64, 48}}) {
    auto conv = make(path.desktop, path.w, path.h);
    for (const auto& c : colours) {
      SCOPED_TRACE(::testing::Message() << c.name << " from " << path.desktop.width << "x" << path.desktop.height
                                        << " to " << path.w << "x" << path.h);
      auto source = solid(path.desktop.width, path.desktop.height, c.colour);
      auto out = conv.convert(source.get());
      ASSERT_TRUE(out) << out.error().chain();
      D3D11_TEXTURE2D_DESC d{};
      out->get()->GetDesc(&d);
      for (auto [x, y] : {std::pair{0u, 0u}, {d.Width / 2, d.Height / 2}, {d.Width - 1, d.Height - 1}}) {
        Yuv got = yuv_at(out->get(), x, y);
        EXPECT_NEAR(got.y, c.expected.y, 1) << "at " << x << "," << y;
        EXPECT_NEAR(got.cb, c.expected.cb, 1) << "at " << x << "," << y;
        EXPECT_NEAR(got.cr, c.expected.cr, 1) << "at " << x << "," << y;
      }
    }
  }
}

TEST_F(ConvertTest, OtherInputSizeIsScaledToFillTheWholeTexture) {
  // Left half red, right half blue; the 1282x722 texture is filled edge to edge.
  auto conv = make({1920, 1080}, 1281, 721);
  auto source = bgra_texture(1920, 1080, [](UINT x, UINT) {
    return x < 960 ? Bgra{0, 0, 255, 255} : Bgra{255, 0, 0, 255};
  });
  auto out = conv.convert(source.get());
  ASSERT_TRUE(out);
  for (UINT y : {0u, 361u, 721u}) {
    EXPECT_NEAR(yuv_at(out->get(), 0, y).y, 63, 1);
    EXPECT_NEAR(yuv_at(out->get(), 600, y).y, 63, 1);
    EXPECT_NEAR(yuv_at(out->get(), 700, y).y, 32, 1);
    EXPECT_NEAR(yuv_at(out->get(), 1281, y).y, 32, 1);
    EXPECT_NEAR(yuv_at(out->get(), 1281, y).cb, 240, 1);
  }
}

TEST_F(ConvertTest, SetUpFailures) {
  struct Case {
    const char* call;
    bool omit;
    const char* chain;
  };
  const Case cases[] = {
      {"QueryInterface ID3D11VideoDevice", false,
       "ID3D11Device -> ID3D11VideoDevice: No such interface supported (0x80004002)"},
      {"QueryInterface ID3D11VideoDevice", true, "ID3D11Device -> ID3D11VideoDevice: Invalid pointer (0x80004003)"},
      {"QueryInterface ID3D11VideoContext1", false,
       "ID3D11DeviceContext -> ID3D11VideoContext1: No such interface supported (0x80004002)"},
      {"QueryInterface ID3D11VideoContext1", true,
       "ID3D11DeviceContext -> ID3D11VideoContext1: Invalid pointer (0x80004003)"},
      {"ID3D11VideoDevice::CreateVideoProcessorEnumerator", false,
       "CreateVideoProcessorEnumerator: No such interface supported (0x80004002)"},
      {"ID3D11VideoDevice::CreateVideoProcessorEnumerator", true,
       "CreateVideoProcessorEnumerator: Invalid pointer (0x80004003)"},
      {"ID3D11VideoDevice::CreateVideoProcessor", false,
       "CreateVideoProcessor: No such interface supported (0x80004002)"},
      {"ID3D11VideoDevice::CreateVideoProcessor", true, "CreateVideoProcessor: Invalid pointer (0x80004003)"},
      {"ID3D11Device::CreateTexture2D", false, "CreateTexture2D (NV12): No such interface supported (0x80004002)"},
      {"ID3D11Device::CreateTexture2D", true, "null NV12 texture"},
      {"ID3D11VideoDevice::CreateVideoProcessorOutputView", false,
       "CreateVideoProcessorOutputView: No such interface supported (0x80004002)"},
      {"ID3D11VideoDevice::CreateVideoProcessorOutputView", true, "null output view"},
  };
  long baseline = winshim::sim::live_graphics_objects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    testkit::arm(c.call, c.omit ? S_OK : E_NOINTERFACE);
    auto conv = Nv12Converter::create(device, {64, 64}, 64, 64, 60);
    ASSERT_FALSE(conv);
    EXPECT_EQ(conv.error().chain(), c.chain);
    EXPECT_EQ(winshim::sim::live_graphics_objects(), baseline);
  }
}

// A rotated monitor's images come un-rotated, so the processor's input is the
// desktop size turned back. Stream rotation is "an optional state" to use
// only if D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION is reported in
// D3D11_VIDEO_PROCESSOR_CAPS::FeatureCaps (VideoProcessorSetStreamRotation):
// without it a rotated monitor cannot be streamed upright, an upright one
// needs nothing of it.
TEST_F(ConvertTest, RotationIsSetOnlyWhereNeededAndOnlyWithTheCapability) {
  struct Case {
    const char* name;
    DXGI_MODE_ROTATION rotation;
    bool capability;
    const char* failing_call;                           // fails with E_FAIL
    Size input;                                         // processor input for a 1080x1920 desktop
    std::optional<D3D11_VIDEO_PROCESSOR_ROTATION> set;  // the stream rotation, if set
    const char* chain;                                  // the error, if any
  };
  const Case cases[] = {
      {"upright", DXGI_MODE_ROTATION_IDENTITY, true, nullptr, {1080, 1920}, std::nullopt, nullptr},
      {"unspecified", DXGI_MODE_ROTATION_UNSPECIFIED, true, nullptr, {1080, 1920}, std::nullopt, nullptr},
      {"upright without the capability",
       DXGI_MODE_ROTATION_IDENTITY,
       false,
       nullptr,
       {1080, 1920},
       std::nullopt,
       nullptr},
      {"upright, caps unreadable",
       DXGI_MODE_ROTATION_IDENTITY,
       true,
       "ID3D11VideoProcessorEnumerator::GetVideoProcessorCaps",
       {1080, 1920},
       std::nullopt,
       nullptr},
      {"90", DXGI_MODE_ROTATION_ROTATE90, true, nullptr, {1920, 1080}, D3D11_VIDEO_PROCESSOR_ROTATION_90, nullptr},
      {"180", DXGI_MODE_ROTATION_ROTATE180, true, nullptr, {1080, 1920}, D3D11_VIDEO_PROCESSOR_ROTATION_180, nullptr},
      {"270", DXGI_MODE_ROTATION_ROTATE270, true, nullptr, {1920, 1080}, D3D11_VIDEO_PROCESSOR_ROTATION_270, nullptr},
      {"270 without the capability",
       DXGI_MODE_ROTATION_ROTATE270,
       false,
       nullptr,
       {},
       std::nullopt,
       "the monitor is rotated 270 degrees and the video processor cannot rotate (no "
       "D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION)"},
      {"90, caps unreadable",
       DXGI_MODE_ROTATION_ROTATE90,
       true,
       "ID3D11VideoProcessorEnumerator::GetVideoProcessorCaps",
       {},
       std::nullopt,
       "ID3D11VideoProcessorEnumerator::GetVideoProcessorCaps: Unspecified error (0x80004005)"},
  };
  const long baseline = winshim::sim::live_graphics_objects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winshim::sim::set_video_processor_rotation(c.capability);
    if (c.failing_call) winshim::sim::fail_call(c.failing_call, E_FAIL);
    {
      auto conv = Nv12Converter::create(device, {1080, 1920}, 1080, 1920, 60, c.rotation);
      if (c.chain) {
        ASSERT_FALSE(conv);
        EXPECT_EQ(conv.error().chain(), c.chain);
      } else {
        ASSERT_TRUE(conv) << conv.error().chain();
        D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
        testkit::ConverterProbe::enumerator(*conv)->GetVideoProcessorContentDesc(&content);
        EXPECT_EQ((Size{content.InputWidth, content.InputHeight}), c.input);
        EXPECT_EQ((Size{content.OutputWidth, content.OutputHeight}), (Size{1080, 1920}));
        auto settings = winshim::sim::video_processor_settings(testkit::ConverterProbe::processor(*conv)).value();
        EXPECT_EQ(settings.rotation_enabled, c.set.has_value());
        EXPECT_EQ(settings.rotation, c.set.value_or(D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY));
      }
    }
    if (c.failing_call) winshim::sim::clear_failure(c.failing_call);
    EXPECT_EQ(winshim::sim::live_graphics_objects(), baseline);
  }
}

TEST_F(ConvertTest, PerPictureFailures) {
  struct Case {
    const char* call;
    bool omit;
    const char* chain;
  };
  const Case cases[] = {
      {"ID3D11VideoDevice::CreateVideoProcessorInputView", false,
       "CreateVideoProcessorInputView: Unspecified error (0x80004005)"},
      {"ID3D11VideoDevice::CreateVideoProcessorInputView", true, "null input view"},
      {"ID3D11VideoContext::VideoProcessorBlt", false,
       "VideoProcessorBlt (BGRA->NV12): Unspecified error (0x80004005)"},
  };
  auto conv = make({64, 64}, 64, 64);
  auto source = solid(64, 64, {1, 2, 3, 255});
  long baseline = winshim::sim::live_graphics_objects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    testkit::arm(c.call, c.omit ? S_OK : E_FAIL);
    auto out = conv.convert(source.get());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain(), c.chain);
    EXPECT_EQ(winshim::sim::live_graphics_objects(), baseline) << "input view not released";
  }
}

}  // namespace
}  // namespace torvex::video::win
