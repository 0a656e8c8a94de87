// The /ws endpoint.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/config.h"
#include "net/signal/loop.h"
#include "net/signal/session_control.h"

namespace torvex::net::signal {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The reason in the close frame (going away) that a shutdown sends.
inline constexpr const char* kShutdownReason = "host shutting down";

// The WebSockets open on one server, so that a shutdown can tell each of
// them that the host is going away. Thread-safe.
class OpenSockets {
 public:
  using GoAway = std::function<void()>;

  // After close_all, `go_away` is called at once instead.
  std::uint64_t add(GoAway go_away);
  void remove(std::uint64_t id);
  // Calls each registered `go_away` once. `all_closed` is called once no
  // socket is open any more: at once, or by the last remove.
  void close_all(std::function<void()> all_closed = {});

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, GoAway> sockets_;
  std::size_t open_ = 0;  // added and not yet removed, told to go or not
  std::function<void()> all_closed_;
  std::uint64_t next_id_ = 0;
  bool closing_ = false;
};

// GET (and HEAD) /ws. Returns the answer to write when the request is refused
// (405, 400 or 426 with a plain-text body); returns nullopt after taking over
// `stream` (and what `buffer` holds) for the WebSocket, whose task
// (ws_upgrade_task) then runs on its own and sends the 101 answer.
boost::asio::awaitable<std::optional<HttpResponse>> ws_handler(const HttpRequest& req, boost::beast::tcp_stream& stream,
                                                               boost::beast::flat_buffer& buffer,
                                                               std::shared_ptr<const host::HostConfig> config,
                                                               SessionControlFactory make_control,
                                                               const LoopLimits& limits,
                                                               std::shared_ptr<OpenSockets> open_sockets);

// One accepted WebSocket: answers the handshake with 101 and the accept
// value for the client's key, then runs the signaling loop until the
// connection ends. `already_read` holds bytes the HTTP server read past the
// request. While it is open the socket is listed in `open_sockets` (if any),
// whose close_all sends it a close frame with the code going_away and the
// reason kShutdownReason.
boost::asio::awaitable<void> ws_upgrade_task(boost::beast::tcp_stream stream, std::string already_read,
                                             std::string accept, std::shared_ptr<const host::HostConfig> config,
                                             SessionControlFactory make_control, LoopLimits limits,
                                             std::shared_ptr<OpenSockets> open_sockets);

}  // namespace torvex::net::signal
