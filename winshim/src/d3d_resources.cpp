// Resources, views, states and shaders of the stand-in device, the immediate
// context's state setters and copies, and CPU access to texture memory.
#include <algorithm>
#include <cstring>

#include "d3d_internal.h"
#include "winshim/sim/texture_access.h"

namespace winshim::gfx {

Texture::Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc) : Child(device), desc_(desc) {
  std::size_t size = std::size_t{pitch()} * desc.Height;
  if (desc.Format == DXGI_FORMAT_NV12) size += std::size_t{pitch()} * plane_rows(1);
  data_.assign(size, 0);
}

namespace {

// Runs the shared prologue of a creation call: argument check, injected
// failure, omission. Returns the HRESULT to end with, or nullopt to go on.
template <class T>
std::optional<HRESULT> begin_create(std::string_view name, T** out, bool* omit) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  return check_call(name, omit);
}

bool valid_texture_desc(const D3D11_TEXTURE2D_DESC& d, const D3D11_SUBRESOURCE_DATA* init) {
  if (d.Width == 0 || d.Height == 0 || d.Width > 16384 || d.Height > 16384) return false;
  if (d.MipLevels != 1 || d.ArraySize != 1) return false;
  if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) return false;
  if (!Texture::supported(d.Format)) return false;
  if (d.Format == DXGI_FORMAT_NV12 && (d.Width % 2 || d.Height % 2)) return false;
  if (d.Usage == D3D11_USAGE_IMMUTABLE && !init) return false;
  if (d.Usage == D3D11_USAGE_STAGING && d.BindFlags != 0) return false;
  return true;
}

void copy_rows(std::uint8_t* dst, UINT dst_pitch, const std::uint8_t* src, UINT src_pitch, UINT row_bytes, UINT rows) {
  if (dst_pitch == src_pitch && src_pitch == row_bytes) {
    std::memcpy(dst, src, std::size_t{row_bytes} * rows);
    return;
  }
  for (UINT y = 0; y < rows; ++y)
    std::memcpy(dst + std::size_t{y} * dst_pitch, src + std::size_t{y} * src_pitch, row_bytes);
}

// Writes the rows of `box` (whole texture when null) from client memory.
void upload(Texture* t, const D3D11_BOX* box, const void* data, UINT row_pitch) {
  const auto& d = t->desc();
  if (d.Format == DXGI_FORMAT_NV12) {
    // Both planes, laid out in the client memory as in the texture.
    if (box) return;
    auto* src = static_cast<const std::uint8_t*>(data);
    copy_rows(t->plane(0), t->pitch(), src, row_pitch, t->pitch(), d.Height);
    copy_rows(t->plane(1), t->pitch(), src + std::size_t{row_pitch} * d.Height, row_pitch, t->pitch(),
              t->plane_rows(1));
    return;
  }
  UINT left = box ? box->left : 0, top = box ? box->top : 0;
  UINT right = box ? std::min(box->right, d.Width) : d.Width;
  UINT bottom = box ? std::min(box->bottom, d.Height) : d.Height;
  if (left >= right || top >= bottom) return;
  copy_rows(t->plane(0) + std::size_t{top} * t->pitch() + left * 4u, t->pitch(), static_cast<const std::uint8_t*>(data),
            row_pitch, (right - left) * 4, bottom - top);
}

}  // namespace

HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* init,
                                ID3D11Texture2D** out) {
  bool omit = false;
  if (!desc) return E_INVALIDARG;
  if (auto hr = begin_create("ID3D11Device::CreateTexture2D", out, &omit)) return *hr;
  // A removed device makes nothing more (the DXGI_ERROR page: "destroy and recreate the device").
  if (FAILED(GetDeviceRemovedReason())) return DXGI_ERROR_DEVICE_REMOVED;
  if (!valid_texture_desc(*desc, init)) return E_INVALIDARG;
  if (omit) return S_OK;
  auto* t = new Texture(this, *desc);
  if (init && init->pSysMem) upload(t, nullptr, init->pSysMem, init->SysMemPitch);
  *out = t;
  return S_OK;
}

HRESULT Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* init, ID3D11Buffer** out) {
  bool omit = false;
  if (!desc) return E_INVALIDARG;
  if (auto hr = begin_create("ID3D11Device::CreateBuffer", out, &omit)) return *hr;
  if (desc->ByteWidth == 0) return E_INVALIDARG;
  // Constant buffers come in whole 16-byte registers.
  if ((desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && desc->ByteWidth % 16 != 0) return E_INVALIDARG;
  if (omit) return S_OK;
  auto* b = new Buffer(this, *desc);
  if (init && init->pSysMem) std::memcpy(b->data().data(), init->pSysMem, desc->ByteWidth);
  *out = b;
  return S_OK;
}

HRESULT Device::CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                         ID3D11ShaderResourceView** out) {
  bool omit = false;
  if (auto hr = begin_create("ID3D11Device::CreateShaderResourceView", out, &omit)) return *hr;
  auto* t = impl<Texture>(resource);
  if (!t || desc || !(t->desc().BindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new ShaderResourceView(this, t);
  return S_OK;
}

HRESULT Device::CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                       ID3D11RenderTargetView** out) {
  bool omit = false;
  if (auto hr = begin_create("ID3D11Device::CreateRenderTargetView", out, &omit)) return *hr;
  auto* t = impl<Texture>(resource);
  if (!t || desc || !(t->desc().BindFlags & D3D11_BIND_RENDER_TARGET) || t->desc().Format == DXGI_FORMAT_NV12)
    return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new RenderTargetView(this, t);
  return S_OK;
}

HRESULT Device::CreateVertexShader(const void* code, SIZE_T length, ID3D11ClassLinkage*, ID3D11VertexShader** out) {
  bool omit = false;
  if (auto hr = begin_create("ID3D11Device::CreateVertexShader", out, &omit)) return *hr;
  auto program = program_of(code, length, true);
  if (!program) return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new VertexShader(this, *program);
  return S_OK;
}

HRESULT Device::CreatePixelShader(const void* code, SIZE_T length, ID3D11ClassLinkage*, ID3D11PixelShader** out) {
  bool omit = false;
  if (auto hr = begin_create("ID3D11Device::CreatePixelShader", out, &omit)) return *hr;
  auto program = program_of(code, length, false);
  if (!program) return E_INVALIDARG;
  if (omit) return S_OK;
  *out = new PixelShader(this, *program);
  return S_OK;
}

HRESULT Device::CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) {
  bool omit = false;
  if (!desc) return E_INVALIDARG;
  if (auto hr = begin_create("ID3D11Device::CreateBlendState", out, &omit)) return *hr;
  if (omit) return S_OK;
  *out = new BlendState(this, *desc);
  return S_OK;
}

HRESULT Device::CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** out) {
  bool omit = false;
  if (!desc) return E_INVALIDARG;
  if (auto hr = begin_create("ID3D11Device::CreateRasterizerState", out, &omit)) return *hr;
  if (omit) return S_OK;
  *out = new RasterizerState(this, *desc);
  return S_OK;
}

HRESULT Device::CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) {
  bool omit = false;
  if (!desc) return E_INVALIDARG;
  if (auto hr = begin_create("ID3D11Device::CreateSamplerState", out, &omit)) return *hr;
  if (omit) return S_OK;
  *out = new SamplerState(this, *desc);
  return S_OK;
}

// ---- immediate context: state ----

namespace {

template <class T, class I>
void bind_slots(Ref<T>* slots, UINT start, UINT count, I* const* items) {
  for (UINT i = 0; i < count && start + i < Context::kSlots; ++i)
    slots[start + i] = Ref<T>(items ? impl<T>(items[i]) : nullptr);
}

}  // namespace

void Context::VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
  bind_slots(state_.vs_cb, start, count, buffers);
}
void Context::PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
  bind_slots(state_.ps_cb, start, count, buffers);
}
void Context::PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) {
  bind_slots(state_.ps_srv, start, count, views);
}
void Context::PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) {
  bind_slots(state_.ps_sampler, start, count, samplers);
}
void Context::PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) {
  state_.ps = Ref<PixelShader>(impl<PixelShader>(shader));
}
void Context::VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) {
  state_.vs = Ref<VertexShader>(impl<VertexShader>(shader));
}
void Context::IASetInputLayout(ID3D11InputLayout* layout) { state_.input_layout = layout != nullptr; }
void Context::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) { state_.topology = topology; }
void Context::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView*) {
  state_.rtv = Ref<RenderTargetView>(count > 0 && views ? impl<RenderTargetView>(views[0]) : nullptr);
}
void Context::OMSetBlendState(ID3D11BlendState* state, const FLOAT*, UINT sample_mask) {
  state_.blend = Ref<BlendState>(impl<BlendState>(state));
  state_.sample_mask = sample_mask;
}
void Context::RSSetState(ID3D11RasterizerState* state) {
  state_.rasterizer = Ref<RasterizerState>(impl<RasterizerState>(state));
}
void Context::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
  if (count > 0 && viewports) {
    state_.viewport = viewports[0];
  } else {
    state_.viewport.reset();
  }
}

// ---- immediate context: copies ----

void Context::CopyResource(ID3D11Resource* dst, ID3D11Resource* src) {
  if (auto* dt = impl<Texture>(dst)) {
    auto* st = impl<Texture>(src);
    // Both textures must match in size and format; otherwise nothing happens.
    if (!st || st == dt || st->desc().Width != dt->desc().Width || st->desc().Height != dt->desc().Height ||
        st->desc().Format != dt->desc().Format || dt->desc().Usage == D3D11_USAGE_IMMUTABLE)
      return;
    // In pieces small enough for cached stores: the next stage reads the
    // copy while it is still in the cache.
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < dt->size(); at += kPiece)
      std::memcpy(dt->bytes() + at, st->bytes() + at, std::min(kPiece, dt->size() - at));
    return;
  }
  if (auto* db = impl<Buffer>(dst)) {
    auto* sb = impl<Buffer>(src);
    if (sb && sb != db && sb->data().size() == db->data().size())
      std::memcpy(db->data().data(), sb->data().data(), db->data().size());
  }
}

void Context::UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* data,
                                UINT row_pitch, UINT) {
  if (!data || subresource != 0) return;
  if (auto* b = impl<Buffer>(dst)) {
    auto& bytes = b->data();
    if (box) {
      if (box->left < box->right && box->right <= bytes.size())
        std::memcpy(bytes.data() + box->left, data, box->right - box->left);
    } else {
      std::memcpy(bytes.data(), data, bytes.size());
    }
    return;
  }
  if (auto* t = impl<Texture>(dst)) {
    if (t->desc().Usage == D3D11_USAGE_IMMUTABLE) return;
    upload(t, box, data, row_pitch);
  }
}

}  // namespace winshim::gfx

namespace winshim::sim {

std::optional<TextureImage> texture_image(ID3D11Texture2D* texture) {
  auto* t = gfx::impl<gfx::Texture>(texture);
  if (!t) return std::nullopt;
  const auto& d = t->desc();
  TextureImage image{d.Format, d.Width, d.Height, t->plane_count(), {}};
  for (int i = 0; i < image.plane_count; ++i) image.planes[i] = {t->plane(i), t->pitch(), t->pitch(), t->plane_rows(i)};
  return image;
}

}  // namespace winshim::sim
