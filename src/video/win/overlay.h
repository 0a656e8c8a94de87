// Draws the mouse pointer into a copy of each desktop picture with a small
// vertex and pixel shader pair compiled at run time.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <d3dcommon.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/com_ptr.h"
#include "common/error.h"
#include "video/win/cursor.h"
#include "video/win/device.h"

namespace torvex::video::win {

// The built-in shader source, compiled as "cursor.hlsl".
extern const std::string_view kCursorShaderSource;

// Compiles `entry` of the built-in source for `target` ("vs_4_0", "ps_4_0").
Result<ComPtr<ID3DBlob>> compile_shader(const char* entry, const char* target);

// The bytes of a blob.
std::vector<std::uint8_t> blob_to_bytes(ID3DBlob* blob);

// Turn an absent object into its "null ..." error.
Result<ComPtr<ID3D11VertexShader>> null_vertex_shader_error(ComPtr<ID3D11VertexShader> p);
Result<ComPtr<ID3D11PixelShader>> null_pixel_shader_error(ComPtr<ID3D11PixelShader> p);
Result<ComPtr<ID3D11BlendState>> null_blend_state_error(ComPtr<ID3D11BlendState> p);
Result<ComPtr<ID3D11RasterizerState>> null_rasterizer_state_error(ComPtr<ID3D11RasterizerState> p);
Result<ComPtr<ID3D11SamplerState>> null_sampler_error(ComPtr<ID3D11SamplerState> p);
Result<ComPtr<ID3D11Buffer>> null_constant_buffer_error(ComPtr<ID3D11Buffer> p);

// The constant buffer `Params` (b0).
struct CursorParams {
  float r[4];  // pointer rectangle in normalized device coordinates: left, top, right, bottom
  float p[4];  // mode, target width, target height, clockwise quarter turns from target to desktop
};
static_assert(sizeof(CursorParams) == 32);

// The constants for drawing `cursor` at `pointer` (desktop pixels) over a
// W x H target: a duplicated image of a monitor rotated by `rotation`, in
// which the desktop, and with it the upright pointer, lies turned back.
CursorParams cursor_params(const PointerState& pointer, const CursorState& cursor, std::uint32_t width,
                           std::uint32_t height, DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY);

namespace testkit {
struct OverlayProbe;
}

class CursorOverlay {
 public:
  static Result<std::unique_ptr<CursorOverlay>> create(const DevicePair& device);

  // Blends the cursor over `source` (an image of a monitor rotated by
  // `rotation`) into the composite and returns it.
  Result<ComPtr<ID3D11Texture2D>> draw(ID3D11Texture2D* source, const PointerState& pointer, const CursorState& cursor,
                                       DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY);

 private:
  friend struct testkit::OverlayProbe;

  CursorOverlay() = default;

  // Whether every object of the set-up exists, checked in the order they are made.
  Result<> check_objects() const;
  // The steps of draw, in its order.
  Result<> ensure_composite(const D3D11_TEXTURE2D_DESC& source);
  Result<> ensure_cursor_view(const CursorState& cursor);
  Result<> ensure_desktop_view(ID3D11Texture2D* source);
  void render(std::uint32_t width, std::uint32_t height);
  void unbind();

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11VertexShader> vertex_shader_;
  ComPtr<ID3D11PixelShader> pixel_shader_;
  ComPtr<ID3D11BlendState> blend_;
  ComPtr<ID3D11RasterizerState> rasterizer_;
  ComPtr<ID3D11SamplerState> sampler_;
  ComPtr<ID3D11Buffer> constants_;
  ComPtr<ID3D11Texture2D> composite_;
  ComPtr<ID3D11RenderTargetView> composite_view_;
  std::uint32_t composite_width_ = 0;
  std::uint32_t composite_height_ = 0;
  ComPtr<ID3D11ShaderResourceView> cursor_view_;
  std::uint64_t cursor_generation_ = ~std::uint64_t{0};
  ComPtr<ID3D11ShaderResourceView> desktop_view_;
  const void* desktop_view_source_ = nullptr;  // identity of the texture it was made for
};

}  // namespace torvex::video::win
