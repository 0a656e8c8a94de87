// Helper for implementing reference-counted COM objects in the stand-in.
#pragma once

#include <windows.h>

#include <atomic>
#include <utility>

namespace winshim {

namespace detail {
// Walks Iface -> its parent -> ... -> IUnknown looking for riid.
template <class Iface, class Self>
bool query_chain(Self* self, REFIID riid, void** out) {
  if constexpr (std::is_void_v<Iface>) {
    return false;
  } else {
    if (uuid_traits<Iface>::value == riid) {
      *out = static_cast<Iface*>(self);
      return true;
    }
    return query_chain<typename uuid_traits<Iface>::parent>(self, riid, out);
  }
}
}  // namespace detail

// class Texture : public winshim::ComObject<Texture, ID3D11Texture2D> { ... };
// QueryInterface answers every listed interface and the interfaces they derive
// from. Objects start with one reference.
template <class Derived, class... Ifaces>
class ComObject : public Ifaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    bool found = (detail::query_chain<Ifaces>(static_cast<Ifaces*>(this), riid, out) || ...);
    if (!found) {
      found = query_extra(riid, out);
      if (!found) return E_NOINTERFACE;
      return S_OK;  // query_extra took its own reference
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }
  ULONG ref_count() const { return refs_.load(); }

  // Hook for objects that hand out other objects (aggregates) from
  // QueryInterface; returns true after storing an AddRef'd pointer.
  virtual bool query_extra(REFIID, void**) { return false; }

  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

template <class T, class... Args>
T* make_com(Args&&... args) {
  return new T(std::forward<Args>(args)...);
}

}  // namespace winshim
