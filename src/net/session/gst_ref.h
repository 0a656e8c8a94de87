// Owning holders for GStreamer and GLib references, and signal connections.
// Private to the stack wrapper.
#pragma once

#include <gst/gst.h>

#include <utility>

namespace torvex::net::session::webrtc::gst {

template <class T>
struct Unref;
template <>
struct Unref<GstElement> {
  static void release(GstElement* p) { gst_object_unref(p); }
  static void add(GstElement* p) { gst_object_ref(p); }
};
template <>
struct Unref<GstPad> {
  static void release(GstPad* p) { gst_object_unref(p); }
  static void add(GstPad* p) { gst_object_ref(p); }
};
template <>
struct Unref<GstBus> {
  static void release(GstBus* p) { gst_object_unref(p); }
  static void add(GstBus* p) { gst_object_ref(p); }
};
template <>
struct Unref<GObject> {
  static void release(GObject* p) { g_object_unref(p); }
  static void add(GObject* p) { g_object_ref(p); }
};
template <>
struct Unref<GstCaps> {
  static void release(GstCaps* p) { gst_caps_unref(p); }
  static void add(GstCaps* p) { gst_caps_ref(p); }
};
template <>
struct Unref<GstPromise> {
  static void release(GstPromise* p) { gst_promise_unref(p); }
  static void add(GstPromise* p) { gst_promise_ref(p); }
};
template <>
struct Unref<GstStructure> {
  static void release(GstStructure* p) { gst_structure_free(p); }
};
template <>
struct Unref<GBytes> {
  static void release(GBytes* p) { g_bytes_unref(p); }
  static void add(GBytes* p) { g_bytes_ref(p); }
};
template <>
struct Unref<GError> {
  static void release(GError* p) { g_error_free(p); }
};
template <>
struct Unref<gchar> {
  static void release(gchar* p) { g_free(p); }
};

// Holds one reference (like ComPtr): `attach` takes one over, `share` adds one.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  static Ref attach(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref share(T* p) {
    if (p) Unref<T>::add(p);
    return attach(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) Unref<T>::add(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and returns the slot for an out-parameter.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) Unref<T>::release(p);
  }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// One signal-handler connection; disconnects when released. Holds the
// instance so that the disconnect never touches a freed object.
class Connection {
 public:
  Connection() = default;
  Connection(gpointer instance, gulong id) : instance_(G_OBJECT(g_object_ref(instance))), id_(id) {}
  Connection(Connection&& o) noexcept : instance_(std::exchange(o.instance_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = std::exchange(o.instance_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { disconnect(); }

  void disconnect() {
    if (instance_) {
      if (id_ && g_signal_handler_is_connected(instance_, id_)) g_signal_handler_disconnect(instance_, id_);
      g_object_unref(instance_);
    }
    instance_ = nullptr;
    id_ = 0;
  }

 private:
  GObject* instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace torvex::net::session::webrtc::gst
