#include "net/session/webrtc_gst_channel.h"

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

namespace torvex::net::session::webrtc::gst {

void GstDataChannel::start() {
  std::weak_ptr<GstDataChannel> self = weak_from_this();
  std::lock_guard lock(mu_);
  connections_.push_back(connect(channel_.get(), "on-open", G_CALLBACK(&on_open_cb), self, strand_));
  connections_.push_back(connect(channel_.get(), "on-message-data", G_CALLBACK(&on_data_cb), self, strand_));
  connections_.push_back(connect(channel_.get(), "on-message-string", G_CALLBACK(&on_string_cb), self, strand_));
}

Result<> GstDataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (!channel_) return fail("data channel closed");
  auto* ch = GST_WEBRTC_DATA_CHANNEL(channel_.get());
  GstWebRTCDataChannelState state{};
  g_object_get(ch, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return fail("data channel is not open");
  Ref<GBytes> data = Ref<GBytes>::attach(g_bytes_new(bytes.data(), bytes.size()));
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_data_full(ch, data.get(), &err)) {
    Ref<GError> e = Ref<GError>::attach(err);
    return fail(fmt::format("data channel send failed: {}", error_text(err, "unknown error")));
  }
  return {};
}

void GstDataChannel::set_on_open(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  if (channel_) on_open_ = std::move(handler);
}

void GstDataChannel::set_on_message(std::function<void(std::span<const std::uint8_t>, bool)> handler) {
  std::lock_guard lock(mu_);
  if (channel_) on_message_ = std::move(handler);
}

void GstDataChannel::shutdown() {
  std::unique_lock lock(mu_);
  auto connections = std::move(connections_);
  auto channel = std::move(channel_);
  auto on_open = std::exchange(on_open_, nullptr);
  auto on_message = std::exchange(on_message_, nullptr);
  lock.unlock();
  connections.clear();
  if (channel) gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(channel.get()));
}

void GstDataChannel::on_open_cb(GstWebRTCDataChannel*, gpointer data) {
  static_cast<Link<GstDataChannel>*>(data)->post([](GstDataChannel& self) { self.opened(); });
}

void GstDataChannel::on_data_cb(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  std::vector<std::uint8_t> copy(p, p + size);
  static_cast<Link<GstDataChannel>*>(data)->post(
      [copy = std::move(copy)](GstDataChannel& self) { self.message(copy, false); });
}

void GstDataChannel::on_string_cb(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  const std::string_view s = text ? text : "";
  std::vector<std::uint8_t> copy(s.begin(), s.end());
  static_cast<Link<GstDataChannel>*>(data)->post(
      [copy = std::move(copy)](GstDataChannel& self) { self.message(copy, true); });
}

void GstDataChannel::opened() {
  std::unique_lock lock(mu_);
  if (opened_) return;
  opened_ = true;
  auto handler = on_open_;
  lock.unlock();
  if (handler) handler();
}

void GstDataChannel::message(std::span<const std::uint8_t> bytes, bool is_text) {
  std::unique_lock lock(mu_);
  auto handler = on_message_;
  lock.unlock();
  if (handler) handler(bytes, is_text);
}

}  // namespace torvex::net::session::webrtc::gst
