#pragma once
// One accepted HTTP/1.1 connection: requests one after another (keep-alive),
// until the peer closes, an error, an upgrade to /ws, or a stop.

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>

#include "net/signal/http_router.h"

namespace torvex::net::signal {

// Every member runs on the connection's strand, the executor of `stream`.
class HttpConnection {
 public:
  HttpConnection(boost::beast::tcp_stream stream, std::shared_ptr<const RouterState> state);

  boost::asio::awaitable<void> run();

  // Graceful stop: an idle connection closes at once; a busy one finishes
  // the exchange in progress, answers with "connection: close" when it can
  // and closes. A connection handed to /ws is left alone.
  void stop();

  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  // False when the connection can not go on (write failed, file cut short).
  boost::asio::awaitable<bool> write_reply(Reply& reply, bool head, bool keep_alive);
  // Reads and drops what the peer still sends, for a short while.
  boost::asio::awaitable<void> drain_input();

  boost::beast::tcp_stream stream_;
  boost::asio::any_io_executor executor_;  // kept: the stream may be handed away
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const RouterState> state_;
  bool idle_ = false;
  bool stopping_ = false;
  bool handed_over_ = false;
};

}  // namespace torvex::net::signal
