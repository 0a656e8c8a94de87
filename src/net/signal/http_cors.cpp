#include "net/signal/http_cors.h"

namespace torvex::net::signal {

namespace http = boost::beast::http;

http::response<http::string_body> cors_preflight(unsigned version) {
  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "*");
  res.set(http::field::access_control_allow_headers, "*");
  res.content_length(0);
  return res;
}

void add_cors_headers(http::response_header<>& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_expose_headers, "*");
}

}  // namespace torvex::net::signal
