#pragma once
// The cross-origin layer: any origin, any method, any header, nothing that
// varies with the request.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace torvex::net::signal {

// The layer's own answer to OPTIONS: 200, empty, allow-origin, allow-methods
// and allow-headers "*".
boost::beast::http::response<boost::beast::http::string_body> cors_preflight(unsigned version);

// Adds allow-origin and expose-headers "*" to an answer to any other method.
void add_cors_headers(boost::beast::http::response_header<>& res);

}  // namespace torvex::net::signal
