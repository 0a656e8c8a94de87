// From GLib callbacks to the connection's strand: awaiting a completion that
// a stack thread calls, and the user data that hands a signal's event over.
// Private to the stack wrapper.
#pragma once

#include <gst/gst.h>

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/session/gst_ref.h"

namespace torvex::net::session::webrtc::gst {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

template <class T>
using Completion = std::move_only_function<void(Result<T>)>;

// Suspends until `start`'s completion is called (from any thread); resumes on
// the awaiting coroutine's executor, never before `start` has returned.
template <class T, class Start>
boost::asio::awaitable<Result<T>> suspend(Start start) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Gate {
          std::mutex mu;
          std::optional<Handler> handler;
          std::optional<Result<T>> result;
          bool started = false;
          void resume() {
            auto ex = asio::get_associated_executor(*handler);
            asio::post(ex, [h = std::move(*handler), r = std::move(*result)]() mutable { std::move(h)(std::move(r)); });
          }
        };
        auto gate = std::make_shared<Gate>();
        gate->handler.emplace(std::move(handler));
        start(Completion<T>([gate](Result<T> r) {
          std::lock_guard lock(gate->mu);
          gate->result.emplace(std::move(r));
          if (gate->started) gate->resume();
        }));
        std::lock_guard lock(gate->mu);
        gate->started = true;
        if (gate->result) gate->resume();
      },
      asio::use_awaitable);
}

// User data of a signal handler: where to hand the event, and to whom.
template <class T>
struct Link {
  std::weak_ptr<T> self;
  Strand strand;

  // Runs f(*self) on the strand if the object still lives then.
  template <class F>
  void post(F f) const {
    boost::asio::post(strand, [w = self, f = std::move(f)]() mutable {
      if (auto s = w.lock()) f(*s);
    });
  }
};

// Connects `callback` with `data` as its user data, freed with the
// connection.
template <class Data>
Connection connect_with(gpointer instance, const char* signal, GCallback callback, Data* data) {
  auto id = g_signal_connect_data(
      instance, signal, callback, data, [](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags(0));
  return Connection(instance, id);
}

// Connects `callback` with a Link to `self` as its user data.
template <class T>
Connection connect(gpointer instance, const char* signal, GCallback callback, std::weak_ptr<T> self,
                   const Strand& strand) {
  return connect_with(instance, signal, callback, new Link<T>{std::move(self), strand});
}

inline std::string error_text(const GError* err, std::string_view fallback) {
  return err && err->message ? std::string(err->message) : std::string(fallback);
}

inline Error closed_error() { return Error("peer connection closed"); }

// A new element as a plain (not floating) reference of ours.
inline Ref<GstElement> owned(GstElement* e) {
  return Ref<GstElement>::attach(e ? GST_ELEMENT(gst_object_ref_sink(e)) : nullptr);
}

// The name of the factory that made `element`, empty when none.
inline std::string_view factory_name(GstElement* element) {
  GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
  return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

}  // namespace torvex::net::session::webrtc::gst
