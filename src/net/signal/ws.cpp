#include "net/signal/ws.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace torvex::net::signal {

namespace http = boost::beast::http;

// Interim endpoint: WebSocket signaling is not served yet.
boost::asio::awaitable<std::optional<HttpResponse>> ws_handler(const HttpRequest& req, boost::beast::tcp_stream&,
                                                               boost::beast::flat_buffer&,
                                                               std::shared_ptr<const host::HostConfig>) {
  HttpResponse res{http::status::service_unavailable, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "WebSocket signaling is not available";
  res.prepare_payload();
  co_return res;
}

}  // namespace torvex::net::signal
