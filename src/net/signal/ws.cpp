#include "net/signal/ws.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/ascii.h"
#include "common/utf8.h"
#include "net/signal/http_cors.h"
#include "net/signal/loop.h"
#include "net/signal/ws_stream.h"

namespace torvex::net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

HttpResponse refusal(http::status status, std::string_view body, unsigned version) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(body);
  res.prepare_payload();
  return res;
}

// The first `field` header, if any.
std::optional<std::string_view> first_header(const HttpRequest& req, http::field field) {
  auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool first_header_contains(const HttpRequest& req, http::field field, std::string_view token) {
  auto value = first_header(req, field);
  return value && is_valid_utf8(*value) && ascii_lower(*value).find(token) != std::string::npos;
}

bool first_header_equals(const HttpRequest& req, http::field field, std::string_view expected) {
  auto value = first_header(req, field);
  return value && equals_ignoring_case(*value, expected);
}

// RFC 6455: base64 of the SHA-1 of the key and the protocol's GUID.
std::string accept_value(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> text{};
  int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

// The handshake the WebSocket layer answers. The endpoint's checks have
// passed already; the layer's own are stricter (it refuses a request without
// Host, a Connection header in which "upgrade" is not a token of its own, and
// a key longer than 24 characters), so it is handed a request that it takes,
// and its answer carries the accept value of the client's own key.
HttpRequest handshake_request() {
  HttpRequest req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "torvex");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

// A socket's entry among the open ones, given up however the task ends.
// Everything here runs on the socket's strand.
class OpenSocketEntry {
 public:
  OpenSocketEntry(WsStream& ws, std::shared_ptr<OpenSockets> open)
      : open_(std::move(open)), alive_(std::make_shared<bool>(true)) {
    if (!open_) return;
    id_ = open_->add([ex = ws.get_executor(), &ws, alive = alive_] {
      asio::post(ex, [&ws, alive] {
        // A close already under way (a refusal's) is left to finish. The
        // layer lets the close wait for a write in progress and ends the
        // loop's pending read when the client's close frame comes back.
        if (*alive && ws.is_open()) {
          ws.async_close(beast::websocket::close_reason(beast::websocket::close_code::going_away, kShutdownReason),
                         [](beast::error_code) {});
        }
      });
    });
  }
  OpenSocketEntry(const OpenSocketEntry&) = delete;
  OpenSocketEntry& operator=(const OpenSocketEntry&) = delete;
  ~OpenSocketEntry() {
    *alive_ = false;
    if (open_) open_->remove(id_);
  }

 private:
  std::shared_ptr<OpenSockets> open_;
  std::shared_ptr<bool> alive_;
  std::uint64_t id_ = 0;
};

}  // namespace

std::uint64_t OpenSockets::add(GoAway go_away) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  ++open_;
  if (closing_) {
    lock.unlock();
    go_away();
    return id;
  }
  sockets_.emplace(id, std::move(go_away));
  return id;
}

void OpenSockets::remove(std::uint64_t id) {
  std::function<void()> all_closed;
  {
    std::lock_guard lock(mutex_);
    sockets_.erase(id);
    if (--open_ == 0) all_closed = std::move(all_closed_);
  }
  if (all_closed) all_closed();
}

void OpenSockets::close_all(std::function<void()> all_closed) {
  std::map<std::uint64_t, GoAway> sockets;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    sockets.swap(sockets_);
    if (open_ > 0) all_closed_ = std::exchange(all_closed, nullptr);
  }
  for (auto& [id, go_away] : sockets) go_away();
  if (all_closed) all_closed();
}

asio::awaitable<void> ws_upgrade_task(beast::tcp_stream stream, std::string already_read, std::string accept,
                                      std::shared_ptr<const host::HostConfig> config,
                                      SessionControlFactory make_control, LoopLimits limits,
                                      std::shared_ptr<OpenSockets> open_sockets) {
  WsStream ws(std::move(stream), std::move(already_read));
  apply_ws_settings(ws);
  ws.set_option(
      beast::websocket::stream_base::decorator([accept = std::move(accept)](beast::websocket::response_type& res) {
        res.set(http::field::sec_websocket_accept, accept);
        add_cors_headers(res);
      }));
  beast::error_code ec;
  co_await ws.async_accept(handshake_request(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the 101 answer could not be sent: nothing more happens
  OpenSocketEntry entry(ws, std::move(open_sockets));
  co_await handle_socket(ws, std::move(config), make_control, limits);
}

asio::awaitable<std::optional<HttpResponse>> ws_handler(const HttpRequest& req, beast::tcp_stream& stream,
                                                        beast::flat_buffer& buffer,
                                                        std::shared_ptr<const host::HostConfig> config,
                                                        SessionControlFactory make_control, const LoopLimits& limits,
                                                        std::shared_ptr<OpenSockets> open_sockets) {
  const unsigned v = req.version();
  if (req.method() != http::verb::get)
    co_return refusal(http::status::method_not_allowed, "Request method must be `GET`", v);
  if (!first_header_contains(req, http::field::connection, "upgrade")) {
    co_return refusal(http::status::bad_request, "Connection header did not include 'upgrade'", v);
  }
  if (!first_header_equals(req, http::field::upgrade, "websocket")) {
    co_return refusal(http::status::bad_request, "`Upgrade` header did not include 'websocket'", v);
  }
  auto key = first_header(req, http::field::sec_websocket_key);
  if (!key) co_return refusal(http::status::bad_request, "`Sec-WebSocket-Key` header missing", v);
  if (!first_header_equals(req, http::field::sec_websocket_version, "13")) {
    co_return refusal(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'", v);
  }
  // Only an HTTP/1.1 connection can be switched to another protocol.
  if (v != 11) {
    co_return refusal(http::status::upgrade_required,
                      "WebSocket request couldn't be upgraded since no upgrade state was present", v);
  }

  const auto pending = buffer.cdata();
  std::string already_read(static_cast<const char*>(pending.data()), pending.size());
  buffer.consume(buffer.size());
  auto ex = stream.get_executor();
  asio::co_spawn(ex,
                 ws_upgrade_task(std::move(stream), std::move(already_read), accept_value(*key), std::move(config),
                                 std::move(make_control), limits, std::move(open_sockets)),
                 asio::detached);
  co_return std::nullopt;
}

}  // namespace torvex::net::signal
