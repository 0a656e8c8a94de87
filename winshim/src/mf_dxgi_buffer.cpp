// Media buffers over stand-in Direct3D 11 textures (MFCreateDXGISurfaceBuffer).
// Stand-in textures live in CPU memory, so locking hands out their bytes.
#include <windows.h>
#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfobjects.h>

#include "d3d_internal.h"
#include "mf_internal.h"

namespace winshim::mf {
namespace {

class DxgiSurfaceBuffer final : public ComObject<DxgiSurfaceBuffer, IMFMediaBuffer, IMF2DBuffer2, IMFDXGIBuffer> {
 public:
  DxgiSurfaceBuffer(ID3D11Texture2D* texture, gfx::Texture* memory) : texture_(texture), memory_(memory) {
    texture_->AddRef();
    media_object_created();
  }
  ~DxgiSurfaceBuffer() override {
    texture_->Release();
    media_object_destroyed();
  }

  // ---- IMFMediaBuffer ----
  HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max, DWORD* current) override {
    if (HRESULT hr = injected("IMFMediaBuffer::Lock"); FAILED(hr)) return hr;
    if (!data) return E_POINTER;
    *data = memory_->bytes();
    if (max) *max = length();
    if (current) *current = current_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* current) override {
    if (!current) return E_POINTER;
    *current = current_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD current) override {
    if (HRESULT hr = injected("IMFMediaBuffer::SetCurrentLength"); FAILED(hr)) return hr;
    if (current > length()) return E_INVALIDARG;
    current_ = current;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max) override {
    if (!max) return E_POINTER;
    *max = length();
    return S_OK;
  }

  // ---- IMF2DBuffer ----
  HRESULT STDMETHODCALLTYPE Lock2D(BYTE** scanline0, LONG* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    *scanline0 = memory_->bytes();
    *pitch = static_cast<LONG>(memory_->pitch());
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
    std::memcpy(dest, memory_->bytes(), length());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContiguousCopyFrom(const BYTE* src, DWORD size) override {
    if (!src) return E_POINTER;
    if (size < length()) return MF_E_BUFFERTOOSMALL;
    std::memcpy(memory_->bytes(), src, length());
    return S_OK;
  }

  // ---- IMF2DBuffer2 ----
  HRESULT STDMETHODCALLTYPE Lock2DSize(MF2DBuffer_LockFlags, BYTE** scanline0, LONG* pitch, BYTE** start,
                                       DWORD* size) override {
    if (!start || !size) return E_POINTER;
    if (HRESULT hr = Lock2D(scanline0, pitch); FAILED(hr)) return hr;
    *start = memory_->bytes();
    *size = length();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Copy2DTo(IMF2DBuffer2* dest) override {
    if (!dest) return E_POINTER;
    return dest->ContiguousCopyFrom(memory_->bytes(), length());
  }

  // ---- IMFDXGIBuffer ----
  HRESULT STDMETHODCALLTYPE GetResource(REFIID riid, LPVOID* out) override { return texture_->QueryInterface(riid, out); }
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
  static HRESULT MF_E_NOT_FOUND_HR() { return HRESULT_FROM_WIN32(ERROR_NOT_FOUND); }
  DWORD length() const { return static_cast<DWORD>(memory_->size()); }

  ID3D11Texture2D* texture_;
  gfx::Texture* memory_;
  DWORD current_ = 0;
};

}  // namespace
}  // namespace winshim::mf

HRESULT WINAPI MFCreateDXGISurfaceBuffer(REFIID riid, IUnknown* surface, UINT subresource, BOOL,
                                         IMFMediaBuffer** out) {
  if (HRESULT hr = winshim::mf::injected("MFCreateDXGISurfaceBuffer"); FAILED(hr)) return hr;
  if (!surface || !out) return E_POINTER;
  *out = nullptr;
  if (!(riid == __uuidof(ID3D11Texture2D)) || subresource != 0) return E_INVALIDARG;
  // Only the stand-in's own textures have memory to hand out.
  auto* memory = winshim::gfx::impl<winshim::gfx::Texture>(surface);
  if (!memory) return E_INVALIDARG;
  *out = winshim::make_com<winshim::mf::DxgiSurfaceBuffer>(static_cast<ID3D11Texture2D*>(memory), memory);
  return S_OK;
}
