// A data channel of webrtcbin; its events reach the handlers on the strand.
// Private to the stack wrapper.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/session/webrtc.h"
#include "net/session/webrtc_gst_async.h"

namespace torvex::net::session::webrtc::gst {

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(Ref<GObject> channel, std::string label, Strand strand)
      : channel_(std::move(channel)), label_(std::move(label)), strand_(std::move(strand)) {}

  // Connects the channel's signals (once the object is shared).
  void start();

  std::string label() const override { return label_; }
  Result<> send_binary(std::span<const std::uint8_t> bytes) override;
  void set_on_open(std::function<void()> handler) override;
  void set_on_message(std::function<void(std::span<const std::uint8_t>, bool)> handler) override;

  // Closes the channel and drops the handlers (and what they hold).
  void shutdown();

 private:
  static void on_open_cb(GstWebRTCDataChannel*, gpointer data);
  static void on_data_cb(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
  static void on_string_cb(GstWebRTCDataChannel*, gchar* text, gpointer data);
  void opened();
  void message(std::span<const std::uint8_t> bytes, bool is_text);

  mutable std::mutex mu_;
  Ref<GObject> channel_;
  const std::string label_;
  Strand strand_;
  std::vector<Connection> connections_;
  std::function<void()> on_open_;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message_;
  bool opened_ = false;
};

}  // namespace torvex::net::session::webrtc::gst
