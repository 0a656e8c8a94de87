#include "video/win/overlay.h"

#include <d3dcompiler.h>

#include <fmt/format.h>

#include <cfloat>

#include "common/hresult.h"
#include "common/utf8.h"
#include "video/win/rotation.h"

namespace torvex::video::win {

const std::string_view kCursorShaderSource =
    R"hlsl(// Pointer overlay: blends the cursor image over the desktop picture.

cbuffer Params : register(b0)
{
    float4 r; // pointer rectangle in clip space: left, top, right, bottom
    float4 p; // x: cursor mode, y: target width, z: target height, w: quarter turns to the desktop
};

Texture2D<float4> cursor_tex : register(t0);
Texture2D<float4> desktop_tex : register(t1);
SamplerState point_sampler : register(s0);

struct VsOut
{
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};

VsOut vs_main(uint id : SV_VertexID)
{
    float2 t = float2(id & 1, (id >> 1) & 1);
    VsOut o;
    o.pos = float4(r.x + (r.z - r.x) * t.x, r.y + (r.w - r.y) * t.y, 0.0, 1.0);
    // Upright on the desktop, the shape lies turned back with it in the image.
    uint turns = (uint)(p.w + 0.5);
    o.uv = turns == 1 ? float2(1.0 - t.y, t.x) : turns == 2 ? 1.0 - t : turns == 3 ? float2(t.y, 1.0 - t.x) : t;
    return o;
}

float4 ps_main(VsOut i) : SV_Target
{
    float4 c = cursor_tex.Sample(point_sampler, i.uv);
    float3 d = desktop_tex.Sample(point_sampler, i.pos.xy / p.yz).rgb;
    uint mode = (uint)(p.x + 0.5);
    if (mode == 1)
    {
        // Monochrome: blue is the AND mask, green the XOR mask.
        float3 base = c.b > 0.5 ? d : float3(0.0, 0.0, 0.0);
        return float4(c.g > 0.5 ? 1.0 - base : base, 1.0);
    }
    if (mode == 2)
    {
        // Masked colour: alpha set means XOR with the screen.
        if (c.a > 0.5)
        {
            uint3 di = (uint3)(d * 255.0 + 0.5);
            uint3 ci = (uint3)(c.rgb * 255.0 + 0.5);
            return float4((float3)(di ^ ci) / 255.0, 1.0);
        }
        return float4(c.rgb, 1.0);
    }
    // Colour: with alpha.
    return c;
}
)hlsl";

std::vector<std::uint8_t> blob_to_bytes(ID3DBlob* blob) {
  if (!blob) return {};
  auto* p = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
  return std::vector<std::uint8_t>(p, p + blob->GetBufferSize());
}

namespace {

template <class T>
Result<ComPtr<T>> present_or(ComPtr<T> p, const char* message) {
  if (!p) return fail(message);
  return p;
}

}  // namespace

Result<ComPtr<ID3DBlob>> compile_shader(const char* entry, const char* target) {
  ComPtr<ID3DBlob> code;
  ComPtr<ID3DBlob> errors;
  HRESULT hr = D3DCompile(kCursorShaderSource.data(), kCursorShaderSource.size(), "cursor.hlsl", nullptr, nullptr,
                          entry, target, 0, 0, code.put(), errors.put());
  // `errors` is released on every path.
  if (FAILED(hr)) {
    const std::vector<std::uint8_t> message = blob_to_bytes(errors.get());
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    return fail(fmt::format("D3DCompile failed ({}): {}", hresult_error(hr).message(),
                            lossy_utf8(text, Substitution::PerSequence)));
  }
  if (!code) return fail("D3DCompile returned no bytecode");
  return code;
}

Result<ComPtr<ID3D11VertexShader>> null_vertex_shader_error(ComPtr<ID3D11VertexShader> p) {
  return present_or(std::move(p), "null vertex shader");
}
Result<ComPtr<ID3D11PixelShader>> null_pixel_shader_error(ComPtr<ID3D11PixelShader> p) {
  return present_or(std::move(p), "null pixel shader");
}
Result<ComPtr<ID3D11BlendState>> null_blend_state_error(ComPtr<ID3D11BlendState> p) {
  return present_or(std::move(p), "null blend state");
}
Result<ComPtr<ID3D11RasterizerState>> null_rasterizer_state_error(ComPtr<ID3D11RasterizerState> p) {
  return present_or(std::move(p), "null rasterizer state");
}
Result<ComPtr<ID3D11SamplerState>> null_sampler_error(ComPtr<ID3D11SamplerState> p) {
  return present_or(std::move(p), "null sampler");
}
Result<ComPtr<ID3D11Buffer>> null_constant_buffer_error(ComPtr<ID3D11Buffer> p) {
  return present_or(std::move(p), "null constant buffer");
}

CursorParams cursor_params(const PointerState& pointer, const CursorState& cursor, std::uint32_t width,
                           std::uint32_t height, DXGI_MODE_ROTATION rotation) {
  // Duplication reports where the shape's top-left corner goes; the hot spot
  // plays no part in placing it.
  std::int32_t x0 = pointer.x;
  std::int32_t y0 = pointer.y;
  std::int32_t x1 = x0 + static_cast<std::int32_t>(cursor.width);
  std::int32_t y1 = y0 + static_cast<std::int32_t>(cursor.height);
  // That rectangle of the dw x dh desktop, turned back into the image as the
  // desktop is.
  const std::uint32_t turns = quarter_turns(rotation);
  const auto dw = static_cast<std::int32_t>(turns % 2 ? height : width);
  const auto dh = static_cast<std::int32_t>(turns % 2 ? width : height);
  std::int32_t left = x0, top = y0, right = x1, bottom = y1;
  if (turns == 1) left = y0, top = dw - x1, right = y1, bottom = dw - x0;
  if (turns == 2) left = dw - x1, top = dh - y1, right = dw - x0, bottom = dh - y0;
  if (turns == 3) left = dh - y1, top = x0, right = dh - y0, bottom = x1;
  float w = static_cast<float>(width), h = static_cast<float>(height);
  float fx0 = static_cast<float>(left), fy0 = static_cast<float>(top);
  float fx1 = static_cast<float>(right), fy1 = static_cast<float>(bottom);
  return CursorParams{{2.0f * fx0 / w - 1.0f, 1.0f - 2.0f * fy0 / h, 2.0f * fx1 / w - 1.0f, 1.0f - 2.0f * fy1 / h},
                      {static_cast<float>(cursor.mode), w, h, static_cast<float>(turns)}};
}

namespace {

// The set-up steps of CursorOverlay::create. Each makes one object into
// `out`; whether it exists is checked once all are made.

Result<> create_vertex_shader(ID3D11Device* d, ID3DBlob* code, ComPtr<ID3D11VertexShader>& out) {
  if (HRESULT hr = d->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, out.put());
      FAILED(hr))
    return fail(hr_error("CreateVertexShader", hr));
  return {};
}

Result<> create_pixel_shader(ID3D11Device* d, ID3DBlob* code, ComPtr<ID3D11PixelShader>& out) {
  if (HRESULT hr = d->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, out.put());
      FAILED(hr))
    return fail(hr_error("CreatePixelShader", hr));
  return {};
}

// Straight alpha over the target.
Result<> create_blend_state(ID3D11Device* d, ComPtr<ID3D11BlendState>& out) {
  D3D11_BLEND_DESC blend{};
  blend.AlphaToCoverageEnable = FALSE;
  blend.IndependentBlendEnable = FALSE;
  blend.RenderTarget[0].BlendEnable = TRUE;
  blend.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
  blend.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
  blend.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
  blend.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
  blend.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
  blend.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
  blend.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
  if (HRESULT hr = d->CreateBlendState(&blend, out.put()); FAILED(hr)) return fail(hr_error("CreateBlendState", hr));
  return {};
}

// Solid, no culling, depth clip on.
Result<> create_rasterizer_state(ID3D11Device* d, ComPtr<ID3D11RasterizerState>& out) {
  D3D11_RASTERIZER_DESC raster{};
  raster.FillMode = D3D11_FILL_SOLID;
  raster.CullMode = D3D11_CULL_NONE;
  raster.FrontCounterClockwise = FALSE;
  raster.DepthBias = 0;
  raster.DepthBiasClamp = 0.0f;
  raster.SlopeScaledDepthBias = 0.0f;
  raster.DepthClipEnable = TRUE;
  raster.ScissorEnable = FALSE;
  raster.MultisampleEnable = FALSE;
  raster.AntialiasedLineEnable = FALSE;
  if (HRESULT hr = d->CreateRasterizerState(&raster, out.put()); FAILED(hr))
    return fail(hr_error("CreateRasterizerState", hr));
  return {};
}

// Nearest point, clamped.
Result<> create_sampler(ID3D11Device* d, ComPtr<ID3D11SamplerState>& out) {
  D3D11_SAMPLER_DESC sampler{};
  sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
  sampler.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler.MipLODBias = 0.0f;
  sampler.MaxAnisotropy = 0;
  sampler.ComparisonFunc = D3D11_COMPARISON_ALWAYS;
  sampler.MinLOD = 0.0f;
  sampler.MaxLOD = FLT_MAX;
  if (HRESULT hr = d->CreateSamplerState(&sampler, out.put()); FAILED(hr))
    return fail(hr_error("CreateSamplerState", hr));
  return {};
}

// Room for one CursorParams.
Result<> create_constant_buffer(ID3D11Device* d, ComPtr<ID3D11Buffer>& out) {
  D3D11_BUFFER_DESC cb{};
  cb.ByteWidth = sizeof(CursorParams);
  cb.Usage = D3D11_USAGE_DEFAULT;
  cb.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  if (HRESULT hr = d->CreateBuffer(&cb, nullptr, out.put()); FAILED(hr))
    return fail(hr_error("CreateBuffer (cursor params)", hr));
  return {};
}

}  // namespace

Result<std::unique_ptr<CursorOverlay>> CursorOverlay::create(const DevicePair& device) {
  auto vs_code = compile_shader("vs_main", "vs_4_0");
  if (!vs_code) return fail(std::move(vs_code.error()));
  auto ps_code = compile_shader("ps_main", "ps_4_0");
  if (!ps_code) return fail(std::move(ps_code.error()));

  auto o = std::unique_ptr<CursorOverlay>(new CursorOverlay());
  ID3D11Device* d = device.device.get();
  if (auto r = create_vertex_shader(d, vs_code->get(), o->vertex_shader_); !r) return fail(std::move(r.error()));
  if (auto r = create_pixel_shader(d, ps_code->get(), o->pixel_shader_); !r) return fail(std::move(r.error()));
  if (auto r = create_blend_state(d, o->blend_); !r) return fail(std::move(r.error()));
  if (auto r = create_rasterizer_state(d, o->rasterizer_); !r) return fail(std::move(r.error()));
  if (auto r = create_sampler(d, o->sampler_); !r) return fail(std::move(r.error()));
  if (auto r = create_constant_buffer(d, o->constants_); !r) return fail(std::move(r.error()));

  o->device_ = device.device;
  o->context_ = device.context;

  if (auto r = o->check_objects(); !r) return fail(std::move(r.error()));
  return o;  // the byte-code blobs go with vs_code and ps_code
}

Result<> CursorOverlay::check_objects() const {
  if (auto r = null_vertex_shader_error(vertex_shader_); !r) return fail(std::move(r.error()));
  if (auto r = null_pixel_shader_error(pixel_shader_); !r) return fail(std::move(r.error()));
  if (auto r = null_blend_state_error(blend_); !r) return fail(std::move(r.error()));
  if (auto r = null_rasterizer_state_error(rasterizer_); !r) return fail(std::move(r.error()));
  if (auto r = null_sampler_error(sampler_); !r) return fail(std::move(r.error()));
  if (auto r = null_constant_buffer_error(constants_); !r) return fail(std::move(r.error()));
  return {};
}

Result<ComPtr<ID3D11Texture2D>> CursorOverlay::draw(ID3D11Texture2D* source, const PointerState& pointer,
                                                    const CursorState& cursor, DXGI_MODE_ROTATION rotation) {
  D3D11_TEXTURE2D_DESC src{};
  source->GetDesc(&src);
  const std::uint32_t w = src.Width, h = src.Height;

  if (auto r = ensure_composite(src); !r) return fail(std::move(r.error()));
  context_->CopyResource(composite_.get(), source);
  if (auto r = ensure_cursor_view(cursor); !r) return fail(std::move(r.error()));
  if (auto r = ensure_desktop_view(source); !r) return fail(std::move(r.error()));

  CursorParams params = cursor_params(pointer, cursor, w, h, rotation);
  context_->UpdateSubresource(constants_.get(), 0, nullptr, &params, 0, 0);

  render(w, h);
  unbind();
  return composite_;
}

Result<> CursorOverlay::ensure_composite(const D3D11_TEXTURE2D_DESC& src) {
  if (!composite_ || composite_width_ != src.Width || composite_height_ != src.Height) {
    D3D11_TEXTURE2D_DESC desc = src;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    desc.CPUAccessFlags = 0;
    desc.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = device_->CreateTexture2D(&desc, nullptr, texture.put());
    if (auto r = hr_check("CreateTexture2D (cursor composite)", hr, texture.get(), "null composite texture"); !r)
      return fail(std::move(r.error()));
    ComPtr<ID3D11RenderTargetView> view;
    hr = device_->CreateRenderTargetView(texture.get(), nullptr, view.put());
    if (FAILED(hr)) return fail(hr_error("CreateRenderTargetView (cursor composite)", hr));
    composite_ = std::move(texture);
    composite_view_ = std::move(view);
    composite_width_ = src.Width;
    composite_height_ = src.Height;
  }
  if (!composite_view_) return fail("no render target");
  return {};
}

Result<> CursorOverlay::ensure_cursor_view(const CursorState& cursor) {
  if (cursor_view_ && cursor_generation_ == cursor.generation) return {};
  ComPtr<ID3D11ShaderResourceView> view;
  HRESULT hr = device_->CreateShaderResourceView(cursor.texture.get(), nullptr, view.put());
  if (FAILED(hr)) return fail(hr_error("CreateShaderResourceView (cursor)", hr));
  cursor_view_ = std::move(view);
  cursor_generation_ = cursor.generation;
  return {};
}

Result<> CursorOverlay::ensure_desktop_view(ID3D11Texture2D* source) {
  if (desktop_view_ && desktop_view_source_ == source) return {};
  ComPtr<ID3D11ShaderResourceView> view;
  HRESULT hr = device_->CreateShaderResourceView(source, nullptr, view.put());
  if (FAILED(hr)) return fail(hr_error("CreateShaderResourceView (desktop)", hr));
  desktop_view_ = std::move(view);
  desktop_view_source_ = source;
  return {};
}

void CursorOverlay::render(std::uint32_t w, std::uint32_t h) {
  ID3D11RenderTargetView* targets[] = {composite_view_.get()};
  context_->OMSetRenderTargets(1, targets, nullptr);
  D3D11_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), 0.0f, 1.0f};
  context_->RSSetViewports(1, &viewport);
  context_->RSSetState(rasterizer_.get());
  context_->OMSetBlendState(blend_.get(), nullptr, 0xFFFFFFFFu);
  context_->IASetInputLayout(nullptr);
  context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  context_->VSSetShader(vertex_shader_.get(), nullptr, 0);
  ID3D11Buffer* buffers[] = {constants_.get()};
  context_->VSSetConstantBuffers(0, 1, buffers);
  context_->PSSetShader(pixel_shader_.get(), nullptr, 0);
  context_->PSSetConstantBuffers(0, 1, buffers);
  ID3D11ShaderResourceView* views[] = {cursor_view_.get(), desktop_view_.get()};
  context_->PSSetShaderResources(0, 2, views);
  ID3D11SamplerState* samplers[] = {sampler_.get()};
  context_->PSSetSamplers(0, 1, samplers);
  context_->Draw(4, 0);
}

void CursorOverlay::unbind() {
  ID3D11ShaderResourceView* no_views[] = {nullptr, nullptr};
  context_->PSSetShaderResources(0, 2, no_views);
  ID3D11RenderTargetView* no_targets[] = {nullptr};
  context_->OMSetRenderTargets(1, no_targets, nullptr);
}

}  // namespace torvex::video::win
