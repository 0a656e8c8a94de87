// IMFMediaBuffer for the stand-in's buffers: `Derived` supplies bytes() and
// length(); the base keeps the length in use.
#pragma once

#include <windows.h>
#include <mfobjects.h>

#include "mf_internal.h"
#include "winshim/com.h"

namespace winshim::mf {

template <class Derived, class... More>
class MediaBuffer : public ComObject<Derived, IMFMediaBuffer, More...> {
 public:
  HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max, DWORD* current) override {
    if (HRESULT hr = injected("IMFMediaBuffer::Lock"); FAILED(hr)) return hr;
    if (!data) return E_POINTER;
    *data = self().bytes();
    if (max) *max = self().length();
    if (current) *current = current_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* current) override {
    if (!current) return E_POINTER;
    *current = current_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max) override {
    if (!max) return E_POINTER;
    *max = self().length();
    return S_OK;
  }

 protected:
  // SetCurrentLength after the buffer's own checks.
  HRESULT set_current_length(DWORD current) {
    if (current > self().length()) return E_INVALIDARG;
    current_ = current;
    return S_OK;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  DWORD current_ = 0;
};

}  // namespace winshim::mf
