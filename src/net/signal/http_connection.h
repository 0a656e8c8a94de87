#pragma once
// One accepted HTTP/1.1 connection: requests one after another (keep-alive),
// until the peer closes, an error, an upgrade to /ws, or a stop.

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/signal/eviction.h"
#include "net/signal/http_router.h"

namespace torvex::net::signal {

// How long a connection may keep the server waiting.
struct ConnectionLimits {
  // For the first byte of a request: the first one and each keep-alive one.
  std::chrono::steady_clock::duration request_wait = std::chrono::seconds(15);
  // From the first byte of a request to its last header byte, and to the
  // last byte of its body.
  std::chrono::steady_clock::duration request_read = std::chrono::seconds(30);
};

// In the complete request header at the start of `buffer`: when a Connection
// value is not a plain token list (which the parser refuses), blanks every
// Connection value in place and appends their texts, in order, to `values`;
// a malformed Proxy-Connection value is blanked too. Returns whether any
// Connection value was blanked.
bool set_aside_connection_values(boost::beast::flat_buffer& buffer, std::vector<std::string>& values);

// Every member runs on the connection's strand, the executor of `stream`.
class HttpConnection {
 public:
  HttpConnection(boost::beast::tcp_stream stream, std::shared_ptr<const RouterState> state,
                 ConnectionLimits limits = {});

  boost::asio::awaitable<void> run();

  // Graceful stop: an idle connection closes at once; a busy one finishes
  // the exchange in progress, answers with "connection: close" when it can
  // and closes. A connection handed to /ws is left alone.
  void stop();
  // Closes the connection now, whatever it is doing (not once handed to /ws).
  void close_now();
  // Closes the connection unless it is answering a request; used to make
  // room when the server is full.
  void evict();

  // Thread-safe view for the server: what the connection is doing and since
  // when; nullopt while it answers a request.
  std::optional<EvictionCandidate> eviction_view() const;

  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  // False when the connection can not go on (write failed, file cut short).
  boost::asio::awaitable<bool> write_reply(Reply& reply, bool head, bool keep_alive);
  // Answers `answer`, then reads and drops what the peer still sends, for a
  // short while, and closes.
  boost::asio::awaitable<void> refuse(HttpResponse answer);
  // Reads and drops what the peer still sends, for a short while.
  boost::asio::awaitable<void> drain_input();

  enum class Phase { Waiting, Header, Dropping, Answering };
  void enter(Phase phase);

  boost::beast::tcp_stream stream_;
  boost::asio::any_io_executor executor_;  // kept: the stream may be handed away
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const RouterState> state_;
  ConnectionLimits limits_;
  std::atomic<Phase> phase_{Phase::Waiting};
  std::atomic<std::chrono::steady_clock::rep> since_{0};
  bool stopping_ = false;
  bool handed_over_ = false;
};

}  // namespace torvex::net::signal
