// IMFAttributes for every stand-in object that derives from it.
#pragma once

#include <windows.h>
#include <combaseapi.h>
#include <mferror.h>
#include <mfobjects.h>

#include <cwchar>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mf_internal.h"
#include "winshim/com.h"

namespace winshim::mf {

// An IUnknown reference kept in an attribute.
using UnknownRef = Ref<IUnknown>;

using AttrValue = std::variant<UINT32, UINT64, double, GUID, std::wstring, std::vector<UINT8>, UnknownRef>;

inline MF_ATTRIBUTE_TYPE attr_type(const AttrValue& v) {
  switch (v.index()) {
    case 0: return MF_ATTRIBUTE_UINT32;
    case 1: return MF_ATTRIBUTE_UINT64;
    case 2: return MF_ATTRIBUTE_DOUBLE;
    case 3: return MF_ATTRIBUTE_GUID;
    case 4: return MF_ATTRIBUTE_STRING;
    case 5: return MF_ATTRIBUTE_BLOB;
    default: return MF_ATTRIBUTE_IUNKNOWN;
  }
}

HRESULT to_propvariant(const AttrValue& v, PROPVARIANT* out);
HRESULT from_propvariant(const PROPVARIANT& pv, AttrValue* out);

// Implements every IMFAttributes method of `Iface` (IMFAttributes or an
// interface derived from it). Failure injection names: "IMFAttributes::<Method>".
template <class Derived, class Iface, class... More>
class Attributes : public ComObject<Derived, Iface, More...> {
 public:
  HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* value) override {
    std::lock_guard lock(mutex_);
    const AttrValue* v = find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    return value ? to_propvariant(*v, value) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
    if (!type) return E_POINTER;
    std::lock_guard lock(mutex_);
    const AttrValue* v = find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    *type = attr_type(*v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override {
    if (!result) return E_POINTER;
    AttrValue other{UINT32{0}};
    if (HRESULT hr = from_propvariant(value, &other); FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    const AttrValue* v = find(key);
    *result = v && *v == other;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) override {
    if (!theirs || !result) return E_POINTER;
    if (type != MF_ATTRIBUTES_MATCH_OUR_ITEMS) return E_NOTIMPL;
    std::vector<std::pair<GUID, AttrValue>> ours;
    {
      std::lock_guard lock(mutex_);
      ours = items_;
    }
    *result = TRUE;
    for (auto& [key, v] : ours) {
      PROPVARIANT pv;
      PropVariantInit(&pv);
      if (FAILED(to_propvariant(v, &pv))) return E_FAIL;
      BOOL same = FALSE;
      HRESULT hr = theirs->CompareItem(key, pv, &same);
      PropVariantClear(&pv);
      if (FAILED(hr)) return hr;
      if (!same) {
        *result = FALSE;
        break;
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* value) override { return get_as(key, value); }
  HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* value) override { return get_as(key, value); }
  HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* value) override { return get_as(key, value); }
  HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* value) override { return get_as(key, value); }
  HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* length) override {
    std::wstring s;
    if (HRESULT hr = get_as(key, &s); FAILED(hr)) return hr;
    if (length) *length = static_cast<UINT32>(s.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length) override {
    std::wstring s;
    if (HRESULT hr = get_as(key, &s); FAILED(hr)) return hr;
    if (!buffer) return E_POINTER;
    if (size < s.size() + 1) return MF_E_BUFFERTOOSMALL;
    std::wmemcpy(buffer, s.c_str(), s.size() + 1);
    if (length) *length = static_cast<UINT32>(s.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* out, UINT32* length) override {
    std::wstring s;
    if (HRESULT hr = get_as(key, &s); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (!p) return E_OUTOFMEMORY;
    std::wmemcpy(p, s.c_str(), s.size() + 1);
    *out = p;
    if (length) *length = static_cast<UINT32>(s.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* size) override {
    if (HRESULT hr = injected("IMFAttributes::GetBlobSize"); FAILED(hr)) return hr;
    std::vector<UINT8> blob;
    if (HRESULT hr = get_as(key, &blob); FAILED(hr)) return hr;
    if (!size) return E_POINTER;
    *size = static_cast<UINT32>(blob.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) override {
    if (HRESULT hr = injected("IMFAttributes::GetBlob"); FAILED(hr)) return hr;
    std::vector<UINT8> blob;
    if (HRESULT hr = get_as(key, &blob); FAILED(hr)) return hr;
    if (!buffer && !blob.empty()) return E_POINTER;
    if (size < blob.size()) return E_NOT_SUFFICIENT_BUFFER_HR();
    if (!blob.empty()) std::memcpy(buffer, blob.data(), blob.size());
    if (blob_size) *blob_size = static_cast<UINT32>(blob.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** out, UINT32* size) override {
    std::vector<UINT8> blob;
    if (HRESULT hr = get_as(key, &blob); FAILED(hr)) return hr;
    if (!out || !size) return E_POINTER;
    auto* p = static_cast<UINT8*>(CoTaskMemAlloc(blob.empty() ? 1 : blob.size()));
    if (!p) return E_OUTOFMEMORY;
    if (!blob.empty()) std::memcpy(p, blob.data(), blob.size());
    *out = p;
    *size = static_cast<UINT32>(blob.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID riid, LPVOID* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard lock(mutex_);
    const AttrValue* v = find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    const auto* u = std::get_if<UnknownRef>(v);
    if (!u) return MF_E_INVALIDTYPE;
    return u->get() ? u->get()->QueryInterface(riid, out) : E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) override {
    if (HRESULT hr = injected("IMFAttributes::SetItem"); FAILED(hr)) return hr;
    AttrValue v{UINT32{0}};
    if (HRESULT hr = from_propvariant(value, &v); FAILED(hr)) return hr;
    return store(key, std::move(v));
  }
  HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) override {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == key) {
        items_.erase(it);
        break;
      }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteAllItems() override {
    std::lock_guard lock(mutex_);
    items_.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 value) override {
    if (HRESULT hr = injected("IMFAttributes::SetUINT32"); FAILED(hr)) return hr;
    return store(key, AttrValue{value});
  }
  HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 value) override {
    if (HRESULT hr = injected("IMFAttributes::SetUINT64"); FAILED(hr)) return hr;
    return store(key, AttrValue{value});
  }
  HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double value) override { return store(key, AttrValue{value}); }
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID value) override {
    if (HRESULT hr = injected("IMFAttributes::SetGUID"); FAILED(hr)) return hr;
    return store(key, AttrValue{value});
  }
  HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) override {
    if (!value) return E_POINTER;
    return store(key, AttrValue{std::wstring(value)});
  }
  HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
    if (!buffer && size) return E_POINTER;
    return store(key, AttrValue{std::vector<UINT8>(buffer, buffer + size)});
  }
  HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* value) override {
    return store(key, AttrValue{UnknownRef(value)});
  }
  HRESULT STDMETHODCALLTYPE LockStore() override {
    mutex_.lock();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnlockStore() override {
    mutex_.unlock();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override {
    std::lock_guard lock(mutex_);
    if (index >= items_.size()) return E_INVALIDARG;
    if (key) *key = items_[index].first;
    return value ? to_propvariant(items_[index].second, value) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* dest) override {
    if (!dest) return E_POINTER;
    std::vector<std::pair<GUID, AttrValue>> copy;
    {
      std::lock_guard lock(mutex_);
      copy = items_;
    }
    dest->DeleteAllItems();
    for (auto& [key, v] : copy) {
      PROPVARIANT pv;
      PropVariantInit(&pv);
      if (HRESULT hr = to_propvariant(v, &pv); FAILED(hr)) return hr;
      HRESULT hr = dest->SetItem(key, pv);
      PropVariantClear(&pv);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Direct access for the stand-in's own code.
  std::vector<std::pair<GUID, AttrValue>> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 protected:
  static HRESULT E_NOT_SUFFICIENT_BUFFER_HR() { return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER); }

  const AttrValue* find(REFGUID key) const {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  HRESULT store(REFGUID key, AttrValue v) {
    std::lock_guard lock(mutex_);
    for (auto& [k, old] : items_)
      if (k == key) {
        old = std::move(v);
        return S_OK;
      }
    items_.emplace_back(key, std::move(v));
    return S_OK;
  }
  template <class T>
  HRESULT get_as(REFGUID key, T* out) {
    std::lock_guard lock(mutex_);
    const AttrValue* v = find(key);
    if (!v) return MF_E_ATTRIBUTENOTFOUND;
    const T* t = std::get_if<T>(v);
    if (!t) return MF_E_INVALIDTYPE;
    if (!out) return E_POINTER;
    *out = *t;
    return S_OK;
  }

  mutable std::recursive_mutex mutex_;
  std::vector<std::pair<GUID, AttrValue>> items_;
};

}  // namespace winshim::mf
