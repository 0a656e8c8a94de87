// Helpers for implementing reference-counted COM objects in the stand-in, and
// the owning pointer it keeps its own references in.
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

// Owning pointer for the stand-in's own references.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p, bool add_ref = true) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }
  // Hands out a new reference.
  T* share() const {
    if (p_) p_->AddRef();
    return p_;
  }
  // Drops the reference held and gives the slot to an out-parameter.
  T** put() {
    if (p_) std::exchange(p_, nullptr)->Release();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
Ref<T> adopt(T* p) {
  return Ref<T>(p, false);
}

// Stores a new reference to `p` (or null) into an out-parameter.
template <class I, class T>
void hand_out(I** out, const Ref<T>& p) {
  *out = p ? static_cast<I*>(p.share()) : nullptr;
}

// The object's `I` interface, or null when it has none.
template <class I, class T>
Ref<I> query(T* p) {
  Ref<I> out;
  if (p) p->QueryInterface(__uuidof(I), reinterpret_cast<void**>(out.put()));
  return out;
}

}  // namespace winshim
