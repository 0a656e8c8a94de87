#include "video/win/overlay.h"

#include <fmt/format.h>

#include "graphics_fixture.h"
#include "probes.h"

namespace torvex::video::win {
namespace {

using testkit::Bgra;

class OverlayTest : public testkit::GfxTest {
 protected:
  std::unique_ptr<CursorOverlay> make() {
    auto o = CursorOverlay::create(device);
    EXPECT_TRUE(o) << o.error().chain();
    return o ? std::move(*o) : nullptr;
  }

  // A cursor texture as the capturer makes it.
  CursorState cursor(UINT w, UINT h, std::uint32_t mode, Bgra colour, std::uint64_t generation = 1) {
    std::vector<std::uint8_t> bytes(w * h * 4);
    for (UINT i = 0; i < w * h; ++i) {
      bytes[i * 4] = colour.b, bytes[i * 4 + 1] = colour.g, bytes[i * 4 + 2] = colour.r, bytes[i * 4 + 3] = colour.a;
    }
    D3D11_TEXTURE2D_DESC desc{
        w, h, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE, 0, 0};
    D3D11_SUBRESOURCE_DATA init{bytes.data(), w * 4, 0};
    CursorState c;
    EXPECT_EQ(device.device->CreateTexture2D(&desc, &init, c.texture.put()), S_OK);
    c.width = w;
    c.height = h;
    c.mode = mode;
    c.generation = generation;
    return c;
  }

  Bgra draw_one(Bgra desktop, const CursorState& c) {
    auto overlay = make();
    auto source = solid(8, 8, desktop);
    auto out = overlay->draw(source.get(), {2, 2, true}, c);
    EXPECT_TRUE(out) << out.error().chain();
    return pixel_at(out->get(), 3, 3);
  }
};

TEST_F(OverlayTest, ConstantsForATopLeftPointer) {
  CursorState c;
  c.width = c.height = 32;
  c.mode = 2;
  CursorParams p = cursor_params({0, 0, true}, c, 1920, 1080);
  EXPECT_FLOAT_EQ(p.r[0], -1.0f);
  EXPECT_FLOAT_EQ(p.r[1], 1.0f);
  EXPECT_FLOAT_EQ(p.r[2], 64.0f / 1920 - 1);
  EXPECT_FLOAT_EQ(p.r[3], 1 - 64.0f / 1080);
  EXPECT_EQ((std::vector<float>(p.p, p.p + 4)), (std::vector<float>{2, 1920, 1080, 0}));
}

TEST_F(OverlayTest, ShaderSourceAndStates) {
  EXPECT_EQ(kCursorShaderSource.size(), 1708u);
  auto overlay = make();
  ASSERT_TRUE(overlay);
  D3D11_BLEND_DESC b{};
  testkit::OverlayProbe::blend_state(*overlay)->GetDesc(&b);
  EXPECT_FALSE(b.AlphaToCoverageEnable);
  EXPECT_FALSE(b.IndependentBlendEnable);
  const auto& rt = b.RenderTarget[0];
  EXPECT_TRUE(rt.BlendEnable);
  EXPECT_EQ(rt.SrcBlend, D3D11_BLEND_SRC_ALPHA);
  EXPECT_EQ(rt.DestBlend, D3D11_BLEND_INV_SRC_ALPHA);
  EXPECT_EQ(rt.BlendOp, D3D11_BLEND_OP_ADD);
  EXPECT_EQ(rt.SrcBlendAlpha, D3D11_BLEND_ONE);
  EXPECT_EQ(rt.DestBlendAlpha, D3D11_BLEND_ZERO);
  EXPECT_EQ(rt.BlendOpAlpha, D3D11_BLEND_OP_ADD);
  EXPECT_EQ(rt.RenderTargetWriteMask, 0xF);
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(b.RenderTarget[i].BlendEnable) << i;
  D3D11_RASTERIZER_DESC r{};
  testkit::OverlayProbe::rasterizer_state(*overlay)->GetDesc(&r);
  EXPECT_EQ(r.FillMode, D3D11_FILL_SOLID);
  EXPECT_EQ(r.CullMode, D3D11_CULL_NONE);
  EXPECT_TRUE(r.DepthClipEnable);
  EXPECT_FALSE(r.ScissorEnable);
  D3D11_SAMPLER_DESC s{};
  testkit::OverlayProbe::sampler(*overlay)->GetDesc(&s);
  EXPECT_EQ(s.Filter, D3D11_FILTER_MIN_MAG_MIP_POINT);
  EXPECT_EQ(s.AddressU, D3D11_TEXTURE_ADDRESS_CLAMP);
  EXPECT_EQ(s.AddressV, D3D11_TEXTURE_ADDRESS_CLAMP);
  EXPECT_EQ(s.AddressW, D3D11_TEXTURE_ADDRESS_CLAMP);
  EXPECT_EQ(s.ComparisonFunc, D3D11_COMPARISON_ALWAYS);
  EXPECT_EQ(s.MaxLOD, 3.402823466e+38f);
  D3D11_BUFFER_DESC cb{};
  testkit::OverlayProbe::constant_buffer(*overlay)->GetDesc(&cb);
  EXPECT_EQ(cb.ByteWidth, 32u);
  EXPECT_EQ(cb.BindFlags, static_cast<UINT>(D3D11_BIND_CONSTANT_BUFFER));
  EXPECT_EQ(cb.Usage, D3D11_USAGE_DEFAULT);
}

TEST_F(OverlayTest, PixelResultsPerMode) {
  const Bgra white{255, 255, 255, 255}, desk{30, 20, 10, 255};  // desk: R 10, G 20, B 30
  struct Case {
    const char* name;
    Bgra desktop;
    std::uint32_t mode;
    Bgra cursor;
    Bgra expected;
  };
  const Case cases[] = {
      // Monochrome: B = AND, G = XOR.
      {"and 1 xor 1 over white", white, 1, {255, 255, 0, 255}, {0, 0, 0, 255}},
      {"and 1 xor 0 keeps the screen", desk, 1, {255, 0, 0, 255}, desk},
      {"and 0 xor 0 is black", desk, 1, {0, 0, 0, 255}, {0, 0, 0, 255}},
      {"and 0 xor 1 is white", desk, 1, {0, 255, 0, 255}, white},
      {"and 1 xor 1 inverts", desk, 1, {255, 255, 0, 255}, {225, 235, 245, 255}},
      // Masked colour.
      {"masked, flag set, XOR", desk, 2, {255, 255, 255, 255}, {225, 235, 245, 255}},
      {"masked, flag clear, own colour", desk, 2, {1, 2, 3, 0}, {1, 2, 3, 255}},
      // Colour with straight alpha.
      {"colour alpha 0 keeps the screen", desk, 0, {200, 100, 50, 0}, {30, 20, 10, 0}},
      {"colour opaque", desk, 0, {200, 100, 50, 255}, {200, 100, 50, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draw_one(c.desktop, cursor(4, 4, c.mode, c.cursor)), c.expected);
  }
  Bgra half = draw_one(white, cursor(4, 4, 0, {0, 0, 0, 128}));
  EXPECT_NEAR(half.r, 127, 1);
  EXPECT_NEAR(half.g, 127, 1);
  EXPECT_NEAR(half.b, 127, 1);
}

TEST_F(OverlayTest, OnlyThePointerRectangleChangesAndEdgesClip) {
  auto overlay = make();
  auto source = bgra_texture(40, 30, [](UINT x, UINT y) { return Bgra{std::uint8_t(x), std::uint8_t(y), 7, 255}; });
  const Bgra red{0, 0, 255, 255};
  // The position is the shape's top-left corner; the hot spot does not move it.
  struct Case {
    PointerState at;
    std::int32_t hot_x, hot_y;
    long x0, y0, x1, y1;  // expected red rectangle, clipped
  };
  for (auto c : {Case{{10, 5, true}, 0, 0, 10, 5, 18, 11}, Case{{10, 5, true}, 4, 3, 10, 5, 18, 11},
                 Case{{-2, -2, true}, 4, 3, 0, 0, 6, 4}, Case{{37, 27, true}, 0, 0, 37, 27, 40, 30}}) {
    SCOPED_TRACE(::testing::Message() << c.at.x << "," << c.at.y);
    CursorState cur = cursor(8, 6, 0, red);
    cur.hot_x = c.hot_x;
    cur.hot_y = c.hot_y;
    auto out = overlay->draw(source.get(), c.at, cur);
    ASSERT_TRUE(out) << out.error().chain();
    for (long y = 0; y < 30; ++y)
      for (long x = 0; x < 40; ++x) {
        bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        Bgra want = inside ? red : pixel_at(source.get(), x, y);
        ASSERT_EQ(pixel_at(out->get(), x, y), want) << "at " << x << "," << y;
      }
  }
}

TEST_F(OverlayTest, ViewsAreMadeOncePerCursorGenerationAndSource) {
  auto overlay = make();
  auto source = solid(16, 16, {0, 0, 0, 255});
  CursorState a = cursor(4, 4, 0, {255, 0, 0, 255}, 7);
  ASSERT_TRUE(overlay->draw(source.get(), {1, 1, true}, a));
  auto* composite = testkit::OverlayProbe::composite(*overlay);
  auto* cursor_view = testkit::OverlayProbe::cursor_view(*overlay);
  auto* desktop_view = testkit::OverlayProbe::desktop_view(*overlay);
  int views = winshim::sim::call_count("ID3D11Device::CreateShaderResourceView");
  ASSERT_TRUE(overlay->draw(source.get(), {2, 2, true}, a));
  EXPECT_EQ(winshim::sim::call_count("ID3D11Device::CreateShaderResourceView"), views);
  EXPECT_EQ(testkit::OverlayProbe::cursor_view(*overlay), cursor_view);
  EXPECT_EQ(testkit::OverlayProbe::desktop_view(*overlay), desktop_view);
  EXPECT_EQ(testkit::OverlayProbe::composite(*overlay), composite);

  CursorState b = cursor(4, 4, 0, {0, 255, 0, 255}, 8);
  auto out = overlay->draw(source.get(), {2, 2, true}, b);
  ASSERT_TRUE(out);
  EXPECT_EQ(winshim::sim::call_count("ID3D11Device::CreateShaderResourceView"), views + 1);
  EXPECT_EQ(pixel_at(out->get(), 3, 3), (Bgra{0, 255, 0, 255}));
}

TEST_F(OverlayTest, SetUpFailuresAreReleasedAndNamed) {
  struct Case {
    const char* call;
    bool omit;
    std::string chain;
  };
  const std::string e_fail = ": Unspecified error (0x80004005)";
  const Case cases[] = {
      {"D3DCompile", false,
       "D3DCompile failed (Unspecified error (0x80004005)): cursor.hlsl: error X3000: compilation "
       "refused"},
      {"D3DCompile", true, "D3DCompile returned no bytecode"},
      {"ID3D11Device::CreateVertexShader", false, "CreateVertexShader" + e_fail},
      {"ID3D11Device::CreatePixelShader", false, "CreatePixelShader" + e_fail},
      {"ID3D11Device::CreateBlendState", false, "CreateBlendState" + e_fail},
      {"ID3D11Device::CreateRasterizerState", false, "CreateRasterizerState" + e_fail},
      {"ID3D11Device::CreateSamplerState", false, "CreateSamplerState" + e_fail},
      {"ID3D11Device::CreateBuffer", false, "CreateBuffer (cursor params)" + e_fail},
      {"ID3D11Device::CreateVertexShader", true, "null vertex shader"},
      {"ID3D11Device::CreatePixelShader", true, "null pixel shader"},
      {"ID3D11Device::CreateBlendState", true, "null blend state"},
      {"ID3D11Device::CreateRasterizerState", true, "null rasterizer state"},
      {"ID3D11Device::CreateSamplerState", true, "null sampler"},
      {"ID3D11Device::CreateBuffer", true, "null constant buffer"},
  };
  long baseline = winshim::sim::live_graphics_objects();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    testkit::arm(c.call, c.omit ? S_OK : E_FAIL);
    auto o = CursorOverlay::create(device);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().chain(), c.chain);
    EXPECT_EQ(winshim::sim::live_graphics_objects(), baseline);
  }
}

TEST_F(OverlayTest, CompilerMessagesAreReadAsLossyUtf8) {
  auto blob = compile_shader("vs_main", "ps_4_0");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message(),
            "D3DCompile failed (Unspecified error (0x80004005)): cursor.hlsl: error X3502: "
            "'vs_main' cannot be compiled for ps_4_0");
  auto bad = compile_shader("ps_\xff\xe2\x82", "ps_4_0");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("'ps_\xEF\xBF\xBD\xEF\xBF\xBD'"), std::string::npos) << bad.error().message();
}

TEST_F(OverlayTest, DrawFailuresEndTheDraw) {
  struct Case {
    const char* call;
    bool omit;
    bool after_first_draw;
    const char* chain;
  };
  const Case cases[] = {
      {"ID3D11Device::CreateTexture2D", false, false,
       "CreateTexture2D (cursor composite): Unspecified error (0x80004005)"},
      {"ID3D11Device::CreateTexture2D", true, false, "null composite texture"},
      {"ID3D11Device::CreateRenderTargetView", false, false,
       "CreateRenderTargetView (cursor composite): Unspecified error (0x80004005)"},
      {"ID3D11Device::CreateRenderTargetView", true, false, "no render target"},
      {"ID3D11Device::CreateShaderResourceView", false, false,
       "CreateShaderResourceView (cursor): Unspecified error (0x80004005)"},
      {"ID3D11Device::CreateShaderResourceView", false, true,
       "CreateShaderResourceView (desktop): Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    auto overlay = make();
    CursorState cur = cursor(4, 4, 0, {1, 1, 1, 255});
    auto first = solid(16, 16, {0, 0, 0, 255});
    if (c.after_first_draw) {
      ASSERT_TRUE(overlay->draw(first.get(), {0, 0, true}, cur));
    }
    auto source = solid(16, 16, {0, 0, 0, 255});  // another texture: a new desktop view
    testkit::arm(c.call, c.omit ? S_OK : E_FAIL);
    auto out = overlay->draw(source.get(), {0, 0, true}, cur);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain(), c.chain);
  }
}

}  // namespace
}  // namespace torvex::video::win
