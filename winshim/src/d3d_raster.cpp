// Draw of the stand-in: the vertex and pixel stages of the pointer shader in
// C++, a triangle rasteriser with the top-left fill rule, texture sampling
// and the output merger's blend.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "d3d_internal.h"

namespace winshim::gfx {
namespace {

using Float4 = std::array<float, 4>;

struct VertexOut {
  Float4 pos;  // clip space
  float uv[2];
};

// Params (b0): r = pointer rectangle, p = (mode, width, height, quarter turns).
struct CursorConstants {
  Float4 r;
  Float4 p;
};

CursorConstants read_constants(const Ref<Buffer>& b) {
  CursorConstants c{};
  if (b && b->data().size() >= sizeof c) std::memcpy(&c, b->data().data(), sizeof c);
  return c;
}

VertexOut cursor_vertex(std::uint32_t id, const CursorConstants& k) {
  float tx = float(id & 1u), ty = float((id >> 1) & 1u);
  VertexOut o{{k.r[0] + (k.r[2] - k.r[0]) * tx, k.r[1] + (k.r[3] - k.r[1]) * ty, 0.0f, 1.0f}, {tx, ty}};
  // The shape turned as the picture is (p.w quarter turns).
  switch (static_cast<std::uint32_t>(k.p[3] + 0.5f)) {
    case 1: o.uv[0] = 1.0f - ty, o.uv[1] = tx; break;
    case 2: o.uv[0] = 1.0f - tx, o.uv[1] = 1.0f - ty; break;
    case 3: o.uv[0] = ty, o.uv[1] = 1.0f - tx; break;
    default: break;
  }
  return o;
}

// Texel fetch as float RGBA.
Float4 texel(const Texture& t, long x, long y) {
  const std::uint8_t* p = t.plane(0) + std::size_t(y) * t.pitch() + std::size_t(x) * 4;
  bool rgba = t.desc().Format == DXGI_FORMAT_R8G8B8A8_UNORM;
  float a = t.desc().Format == DXGI_FORMAT_B8G8R8X8_UNORM ? 1.0f : p[3] / 255.0f;
  return {p[rgba ? 0 : 2] / 255.0f, p[1] / 255.0f, p[rgba ? 2 : 0] / 255.0f, a};
}

long address(long i, long n, D3D11_TEXTURE_ADDRESS_MODE mode) {
  if (mode == D3D11_TEXTURE_ADDRESS_WRAP) return ((i % n) + n) % n;
  return std::clamp(i, 0L, n - 1);  // clamp (and the modes the host never uses)
}

Float4 sample(const ShaderResourceView* view, const SamplerState* sampler, float u, float v) {
  if (!view || !sampler) return {0, 0, 0, 0};
  const Texture& t = *view->texture();
  const auto& s = sampler->desc();
  long w = long(t.desc().Width), h = long(t.desc().Height);
  float fx = u * float(w), fy = v * float(h);
  if (s.Filter == D3D11_FILTER_MIN_MAG_MIP_POINT) {
    return texel(t, address(long(std::floor(fx)), w, s.AddressU), address(long(std::floor(fy)), h, s.AddressV));
  }
  // Bilinear between the four nearest texel centres.
  float gx = fx - 0.5f, gy = fy - 0.5f;
  long x0 = long(std::floor(gx)), y0 = long(std::floor(gy));
  float ax = gx - float(x0), ay = gy - float(y0);
  Float4 out{};
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      Float4 c = texel(t, address(x0 + i, w, s.AddressU), address(y0 + j, h, s.AddressV));
      float weight = (i ? ax : 1 - ax) * (j ? ay : 1 - ay);
      for (int k = 0; k < 4; ++k) out[k] += c[k] * weight;
    }
  return out;
}

struct PixelInput {
  float uv[2];
  float x, y;  // SV_Position: the pixel centre
};

Float4 cursor_pixel(const PixelInput& in, const CursorConstants& k, const Context::State& s) {
  Float4 c = sample(s.ps_srv[0].get(), s.ps_sampler[0].get(), in.uv[0], in.uv[1]);
  Float4 d = sample(s.ps_srv[1].get(), s.ps_sampler[0].get(), in.x / k.p[1], in.y / k.p[2]);
  auto mode = static_cast<std::uint32_t>(k.p[0] + 0.5f);
  if (mode == 1) {
    Float4 out{0, 0, 0, 1};
    for (int i = 0; i < 3; ++i) {
      float base = c[2] > 0.5f ? d[i] : 0.0f;
      out[i] = c[1] > 0.5f ? 1.0f - base : base;
    }
    return out;
  }
  if (mode == 2) {
    if (c[3] > 0.5f) {
      Float4 out{0, 0, 0, 1};
      for (int i = 0; i < 3; ++i) {
        auto di = static_cast<std::uint32_t>(d[i] * 255.0f + 0.5f);
        auto ci = static_cast<std::uint32_t>(c[i] * 255.0f + 0.5f);
        out[i] = float(di ^ ci) / 255.0f;
      }
      return out;
    }
    return {c[0], c[1], c[2], 1.0f};
  }
  return c;
}

float factor(D3D11_BLEND f, const Float4& src, const Float4& dst, int channel) {
  switch (f) {
    case D3D11_BLEND_ZERO: return 0.0f;
    case D3D11_BLEND_ONE: return 1.0f;
    case D3D11_BLEND_SRC_COLOR: return src[channel];
    case D3D11_BLEND_INV_SRC_COLOR: return 1.0f - src[channel];
    case D3D11_BLEND_SRC_ALPHA: return src[3];
    case D3D11_BLEND_INV_SRC_ALPHA: return 1.0f - src[3];
    case D3D11_BLEND_DEST_ALPHA: return dst[3];
    case D3D11_BLEND_INV_DEST_ALPHA: return 1.0f - dst[3];
    case D3D11_BLEND_DEST_COLOR: return dst[channel];
    case D3D11_BLEND_INV_DEST_COLOR: return 1.0f - dst[channel];
    case D3D11_BLEND_SRC_ALPHA_SAT: return channel == 3 ? 1.0f : std::min(src[3], 1.0f - dst[3]);
    default: return 1.0f;
  }
}

float combine(D3D11_BLEND_OP op, float s, float d) {
  switch (op) {
    case D3D11_BLEND_OP_SUBTRACT: return s - d;
    case D3D11_BLEND_OP_REV_SUBTRACT: return d - s;
    case D3D11_BLEND_OP_MIN: return std::min(s, d);
    case D3D11_BLEND_OP_MAX: return std::max(s, d);
    default: return s + d;
  }
}

std::uint8_t to_unorm8(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);  // round to nearest
}

void write_pixel(Texture& t, long x, long y, const Float4& src, const BlendState* blend) {
  std::uint8_t* p = t.plane(0) + std::size_t(y) * t.pitch() + std::size_t(x) * 4;
  bool rgba = t.desc().Format == DXGI_FORMAT_R8G8B8A8_UNORM;
  Float4 dst = texel(t, x, y);
  Float4 out = src;
  UINT8 mask = D3D11_COLOR_WRITE_ENABLE_ALL;
  if (blend) {
    const auto& rt = blend->desc().RenderTarget[0];
    mask = rt.RenderTargetWriteMask;
    if (rt.BlendEnable) {
      for (int i = 0; i < 3; ++i)
        out[i] =
            combine(rt.BlendOp, src[i] * factor(rt.SrcBlend, src, dst, i), dst[i] * factor(rt.DestBlend, src, dst, i));
      out[3] = combine(rt.BlendOpAlpha, src[3] * factor(rt.SrcBlendAlpha, src, dst, 3),
                       dst[3] * factor(rt.DestBlendAlpha, src, dst, 3));
    }
  }
  const int index[4] = {rgba ? 0 : 2, 1, rgba ? 2 : 0, 3};
  for (int i = 0; i < 4; ++i)
    if (mask & (1 << i)) p[index[i]] = to_unorm8(out[i]);
}

struct ScreenVertex {
  float x, y;
  float uv[2];
};

// Edge function of (a, b) at p; its sign tells the side.
float edge(const ScreenVertex& a, const ScreenVertex& b, float px, float py) {
  return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// Top-left rule for an edge of a triangle of positive area (clockwise on
// screen with y down): a top edge is horizontal with the third vertex below,
// a left edge goes up.
bool top_left(const ScreenVertex& a, const ScreenVertex& b) {
  float dy = b.y - a.y, dx = b.x - a.x;
  return (dy == 0.0f && dx > 0.0f) || dy < 0.0f;
}

template <class Shade>
void rasterise(ScreenVertex v0, ScreenVertex v1, ScreenVertex v2, long x_min, long y_min, long x_max, long y_max,
               const Shade& shade) {
  float area = edge(v0, v1, v2.x, v2.y);
  if (area == 0.0f) return;
  if (area < 0.0f) {  // culling is off: draw either winding
    std::swap(v1, v2);
    area = -area;
  }
  long bx0 = std::max(x_min, long(std::floor(std::min({v0.x, v1.x, v2.x}))));
  long by0 = std::max(y_min, long(std::floor(std::min({v0.y, v1.y, v2.y}))));
  long bx1 = std::min(x_max, long(std::ceil(std::max({v0.x, v1.x, v2.x}))));
  long by1 = std::min(y_max, long(std::ceil(std::max({v0.y, v1.y, v2.y}))));
  const bool tl0 = top_left(v1, v2), tl1 = top_left(v2, v0), tl2 = top_left(v0, v1);
  for (long y = by0; y < by1; ++y) {
    float py = float(y) + 0.5f;
    for (long x = bx0; x < bx1; ++x) {
      float px = float(x) + 0.5f;
      float w0 = edge(v1, v2, px, py), w1 = edge(v2, v0, px, py), w2 = edge(v0, v1, px, py);
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      if ((w0 == 0 && !tl0) || (w1 == 0 && !tl1) || (w2 == 0 && !tl2)) continue;
      w0 /= area, w1 /= area, w2 /= area;
      PixelInput in{
          {w0 * v0.uv[0] + w1 * v1.uv[0] + w2 * v2.uv[0], w0 * v0.uv[1] + w1 * v1.uv[1] + w2 * v2.uv[1]}, px, py};
      shade(x, y, in);
    }
  }
}

}  // namespace

void Context::Draw(UINT vertex_count, UINT start_vertex) {
  const State& s = state_;
  // An incomplete pipeline draws nothing, as on hardware.
  if (!s.vs || !s.ps || !s.rtv || !s.viewport || s.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP ||
      s.vs->program() != Program::CursorVertex || s.ps->program() != Program::CursorPixel || vertex_count < 3)
    return;
  Texture& target = *s.rtv->texture();
  const D3D11_VIEWPORT& vp = *s.viewport;
  const CursorConstants vk = read_constants(s.vs_cb[0]);
  const CursorConstants pk = read_constants(s.ps_cb[0]);

  std::vector<ScreenVertex> verts;
  for (UINT i = 0; i < vertex_count; ++i) {
    VertexOut v = cursor_vertex(start_vertex + i, vk);
    float nx = v.pos[0] / v.pos[3], ny = v.pos[1] / v.pos[3];
    verts.push_back({(nx + 1.0f) * 0.5f * vp.Width + vp.TopLeftX,
                     (1.0f - ny) * 0.5f * vp.Height + vp.TopLeftY,
                     {v.uv[0], v.uv[1]}});
  }
  long x_min = std::max(0L, long(std::floor(vp.TopLeftX)));
  long y_min = std::max(0L, long(std::floor(vp.TopLeftY)));
  long x_max = std::min(long(target.desc().Width), long(std::ceil(vp.TopLeftX + vp.Width)));
  long y_max = std::min(long(target.desc().Height), long(std::ceil(vp.TopLeftY + vp.Height)));
  auto shade = [&](long x, long y, const PixelInput& in) {
    write_pixel(target, x, y, cursor_pixel(in, pk, s), s.blend.get());
  };
  for (std::size_t i = 0; i + 2 < verts.size(); ++i)
    rasterise(verts[i], verts[i + 1], verts[i + 2], x_min, y_min, x_max, y_max, shade);
}

}  // namespace winshim::gfx
