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

#include "host/config.h"

namespace torvex::net::signal {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// GET (and HEAD) /ws. Returns the answer to write when the request is refused;
// returns nullopt after taking over `stream` (and what `buffer` holds) for
// the WebSocket, whose task then runs on its own.
boost::asio::awaitable<std::optional<HttpResponse>> ws_handler(const HttpRequest& req,
                                                               boost::beast::tcp_stream& stream,
                                                               boost::beast::flat_buffer& buffer,
                                                               std::shared_ptr<const host::HostConfig> config);

}  // namespace torvex::net::signal
