// The server-side WebSocket of one /ws connection and its settings.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torvex::net::signal {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;  // largest incoming message
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;    // largest incoming frame
inline constexpr std::size_t kWsBufferBytes = 128 * 1024;          // read and write buffers

// Follows the frame headers in the bytes a client sends and notices a frame
// whose payload is longer than the limit as soon as its header is complete.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // False from the first over-long frame on.
  bool feed(const unsigned char* data, std::size_t size);

 private:
  std::uint64_t max_payload_;
  unsigned char header_[14] = {};
  std::size_t have_ = 0;  // header bytes collected
  std::size_t need_ = 2;  // header length, known once two bytes are in
  std::uint64_t payload_left_ = 0;
  bool refused_ = false;
};

// The connection below the WebSocket: the TCP stream, first handing out
// what the HTTP server had read past the upgrade request, with every
// incoming frame checked against the frame limit. An over-long frame fails
// the read with errc::message_size.
class FrameLimitedStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  FrameLimitedStream(boost::beast::tcp_stream stream, std::string already_read)
      : next_(std::move(stream)), already_read_(std::move(already_read)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) { start_read(std::move(h), b); }, handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Handler, class MutableBuffers>
  void start_read(Handler h, const MutableBuffers& b) {
    auto ex = boost::asio::get_associated_executor(h, get_executor());
    if (!already_read_.empty()) {
      std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(already_read_));
      already_read_.erase(0, n);
      auto ec = check(b, n);
      boost::asio::post(ex, [h = std::move(h), ec, n]() mutable { h(ec, ec ? 0 : n); });
      return;
    }
    next_.async_read_some(b, boost::asio::bind_executor(
                                 ex, [this, b, h = std::move(h)](boost::beast::error_code ec, std::size_t n) mutable {
                                   if (!ec) ec = check(b, n);
                                   h(ec, ec ? 0 : n);
                                 }));
  }

  template <class MutableBuffers>
  boost::beast::error_code check(const MutableBuffers& b, std::size_t n) {
    bool ok = true;
    for (auto buf : boost::beast::buffers_range_ref(b)) {
      if (n == 0) break;
      std::size_t k = std::min(n, buf.size());
      ok = scanner_.feed(static_cast<const unsigned char*>(buf.data()), k);
      n -= k;
    }
    if (ok) return {};
    return boost::system::errc::make_error_code(boost::system::errc::message_size);
  }

  boost::beast::tcp_stream next_;
  std::string already_read_;
  FrameScanner scanner_{kMaxFrameBytes};
};

// Teardown of the WebSocket's connection, found by argument-dependent lookup.
void teardown(boost::beast::role_type role, FrameLimitedStream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedStream& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = boost::beast::websocket::stream<FrameLimitedStream>;

// Largest message 64 MiB, frame 16 MiB (FrameLimitedStream), 128 KiB write
// buffer, each message sent as one frame, text frames.
void apply_ws_settings(WsStream& ws);

}  // namespace torvex::net::signal
