// The /ws endpoint.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>

#include "host/config.h"
#include "net/signal/loop.h"
#include "net/signal/session_control.h"

namespace torvex::net::signal {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// GET (and HEAD) /ws. Returns the answer to write when the request is refused
// (405, 400 or 426 with a plain-text body); returns nullopt after taking over
// `stream` (and what `buffer` holds) for the WebSocket, whose task
// (ws_upgrade_task) then runs on its own and sends the 101 answer.
boost::asio::awaitable<std::optional<HttpResponse>> ws_handler(const HttpRequest& req, boost::beast::tcp_stream& stream,
                                                               boost::beast::flat_buffer& buffer,
                                                               std::shared_ptr<const host::HostConfig> config,
                                                               SessionControlFactory make_control,
                                                               const LoopLimits& limits);

// One accepted WebSocket: answers the handshake with 101 and the accept
// value for the client's key, then runs the signaling loop until the
// connection ends. `already_read` holds bytes the HTTP server read past the
// request.
boost::asio::awaitable<void> ws_upgrade_task(boost::beast::tcp_stream stream, std::string already_read,
                                             std::string accept, std::shared_ptr<const host::HostConfig> config,
                                             SessionControlFactory make_control, LoopLimits limits);

}  // namespace torvex::net::signal
