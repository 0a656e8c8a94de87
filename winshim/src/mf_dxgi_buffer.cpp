// Media buffers over stand-in Direct3D 11 textures (MFCreateDXGISurfaceBuffer).
// Stand-in textures live in CPU memory: locking hands out their planes, one
// after the other as a contiguous NV12 picture (pitch = the row length).
#include <windows.h>
#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfobjects.h>

#include <cstring>
#include <vector>

#include "mf_internal.h"
#include "mf_media_buffer.h"
#include "winshim/sim/texture_access.h"

namespace winshim::mf {
namespace {

class DxgiSurfaceBuffer final : public MediaBuffer<DxgiSurfaceBuffer, IMF2DBuffer2, IMFDXGIBuffer> {
 public:
  DxgiSurfaceBuffer(ID3D11Texture2D* texture, const sim::TextureImage& image) : texture_(texture), image_(image) {
    media_object_created();
  }
  ~DxgiSurfaceBuffer() override { media_object_destroyed(); }

  // ---- IMFMediaBuffer ----
  HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD current) override {
    if (HRESULT hr = injected("IMFMediaBuffer::SetCurrentLength"); FAILED(hr)) return hr;
    return set_current_length(current);
  }

  // ---- IMF2DBuffer ----
  HRESULT STDMETHODCALLTYPE Lock2D(BYTE** scanline0, LONG* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    *scanline0 = bytes();
    *pitch = static_cast<LONG>(image_.planes[0].row_bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unlock2D() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override {
    return Lock2D(scanline0, pitch);
  }
  HRESULT STDMETHODCALLTYPE IsContiguousFormat(BOOL* contiguous) override {
    if (!contiguous) return E_POINTER;
    *contiguous = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContiguousLength(DWORD* out) override {
    if (HRESULT hr = injected("IMF2DBuffer::GetContiguousLength"); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    *out = length();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContiguousCopyTo(BYTE* dest, DWORD size) override {
    if (!dest) return E_POINTER;
    if (size < length()) return MF_E_BUFFERTOOSMALL;
    std::memcpy(dest, bytes(), length());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContiguousCopyFrom(const BYTE* src, DWORD size) override {
    if (!src) return E_POINTER;
    if (size < length()) return MF_E_BUFFERTOOSMALL;
    for (int i = 0; i < image_.plane_count; ++i) {
      const auto& p = image_.planes[i];
      for (std::uint32_t r = 0; r < p.rows; ++r, src += p.row_bytes)
        std::memcpy(p.data + std::size_t{r} * p.pitch, src, p.row_bytes);
    }
    return S_OK;
  }

  // ---- IMF2DBuffer2 ----
  HRESULT STDMETHODCALLTYPE Lock2DSize(MF2DBuffer_LockFlags, BYTE** scanline0, LONG* pitch, BYTE** start,
                                       DWORD* size) override {
    if (!start || !size) return E_POINTER;
    if (HRESULT hr = Lock2D(scanline0, pitch); FAILED(hr)) return hr;
    *start = bytes();
    *size = length();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Copy2DTo(IMF2DBuffer2* dest) override {
    if (!dest) return E_POINTER;
    return dest->ContiguousCopyFrom(bytes(), length());
  }

  // ---- IMFDXGIBuffer ----
  HRESULT STDMETHODCALLTYPE GetResource(REFIID riid, LPVOID* out) override {
    return texture_->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE GetSubresourceIndex(UINT* index) override {
    if (!index) return E_POINTER;
    *index = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUnknown(REFIID, REFIID, LPVOID* out) override {
    if (out) *out = nullptr;
    return MF_E_NOT_FOUND_HR();
  }
  HRESULT STDMETHODCALLTYPE SetUnknown(REFIID, IUnknown*) override { return E_NOTIMPL; }

 private:
  friend MediaBuffer;
  static HRESULT MF_E_NOT_FOUND_HR() { return HRESULT_FROM_WIN32(ERROR_NOT_FOUND); }
  DWORD length() const {
    std::size_t n = 0;
    for (int i = 0; i < image_.plane_count; ++i) n += std::size_t{image_.planes[i].row_bytes} * image_.planes[i].rows;
    return static_cast<DWORD>(n);
  }

  // The planes packed one after the other, rows without gaps: the texture's
  // own memory when it is laid out so, else a copy.
  BYTE* bytes() {
    bool packed = true;
    const BYTE* end = image_.planes[0].data;
    for (int i = 0; i < image_.plane_count; ++i) {
      const auto& p = image_.planes[i];
      packed = packed && p.data == end && p.pitch == p.row_bytes;
      end = p.data + std::size_t{p.pitch} * p.rows;
    }
    if (packed) return image_.planes[0].data;
    copy_.resize(length());
    BYTE* out = copy_.data();
    for (int i = 0; i < image_.plane_count; ++i) {
      const auto& p = image_.planes[i];
      for (std::uint32_t r = 0; r < p.rows; ++r, out += p.row_bytes)
        std::memcpy(out, p.data + std::size_t{r} * p.pitch, p.row_bytes);
    }
    return copy_.data();
  }

  Ref<ID3D11Texture2D> texture_;
  sim::TextureImage image_;
  std::vector<BYTE> copy_;
};

}  // namespace
}  // namespace winshim::mf

HRESULT WINAPI MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown* surface, UINT subresource, BOOL, IMFMediaBuffer** out) {
  if (HRESULT hr = winshim::mf::injected("MFCreateDXGISurfaceBuffer"); FAILED(hr)) return hr;
  if (!surface || !out) return E_POINTER;
  *out = nullptr;
  if (!(riid == __uuidof(ID3D11Texture2D)) || subresource != 0) return E_INVALIDARG;
  auto texture = winshim::query<ID3D11Texture2D>(surface);
  if (!texture) return E_INVALIDARG;
  // Only the stand-in's own textures have memory to hand out.
  auto image = winshim::sim::texture_image(texture.get());
  if (!image) return E_INVALIDARG;
  *out = winshim::make_com<winshim::mf::DxgiSurfaceBuffer>(texture.get(), *image);
  return S_OK;
}
