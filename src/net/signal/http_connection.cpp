#include "net/signal/http_connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>

#include "net/signal/http_date.h"

namespace torvex::net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Once a request has begun to arrive, it must be complete within this time.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Each write (one header or one chunk) must be taken by the peer within this time.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// No route reads a body; this only bounds what is buffered.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// After refusing an unreadable request: how long, and how much, to read and
// drop before closing, so the peer is not reset before it has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 1024 * 1024;

std::string http_date_now() {
  return format_http_date(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The answer to a request that could not be parsed; nullopt when there is
// nothing to answer (peer gone, time-out, socket error).
std::optional<HttpResponse> parse_failure_answer(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  auto status = http::status::bad_request;
  if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) status = http::status::payload_too_large;
  HttpResponse res{status, 11};
  res.content_length(0);
  res.keep_alive(false);
  return res;
}

}  // namespace

HttpConnection::HttpConnection(beast::tcp_stream stream, std::shared_ptr<const RouterState> state)
    : stream_(std::move(stream)), executor_(stream_.get_executor()), state_(std::move(state)) {}

void HttpConnection::stop() {
  stopping_ = true;
  if (idle_ && !handed_over_) {
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }
}

asio::awaitable<void> HttpConnection::run() {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (!stopping_) {
    // Between requests the connection is idle until the next one begins.
    if (buffer_.size() == 0) {
      idle_ = true;
      co_await stream_.socket().async_wait(tcp::socket::wait_read, token);
      idle_ = false;
      if (ec || stopping_) break;
    }

    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    stream_.expires_after(kRequestTimeout);
    co_await http::async_read(stream_, buffer_, parser, token);
    stream_.expires_never();
    if (ec) {
      if (auto answer = parse_failure_answer(ec)) {
        Reply reply{std::move(*answer)};
        if (co_await write_reply(reply, false, false)) {
          stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
          co_await drain_input();
        }
        co_return;
      }
      break;
    }

    HttpRequest req = parser.release();
    auto reply = co_await route_request(req, stream_, buffer_, *state_);
    if (!reply) {
      handed_over_ = true;  // the WebSocket owns the stream now
      co_return;
    }
    const bool keep_alive = req.keep_alive() && !stopping_;
    if (!co_await write_reply(*reply, req.method() == http::verb::head, keep_alive)) co_return;
    if (!keep_alive) break;
  }
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> HttpConnection::drain_input() {
  beast::error_code ec;
  std::vector<char> sink(4096);
  stream_.expires_after(kLingerTime);
  for (std::size_t total = 0; total < kLingerLimit && !ec;) {
    total += co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  stream_.expires_never();
}

asio::awaitable<bool> HttpConnection::write_reply(Reply& reply, bool head, bool keep_alive) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  stream_.expires_after(kWriteTimeout);

  if (auto* res = std::get_if<HttpResponse>(&reply)) {
    res->keep_alive(keep_alive);
    res->set(http::field::date, http_date_now());
    if (head) {
      // Same header as for GET, without the body.
      if (!res->has_content_length() && !res->body().empty()) res->content_length(res->body().size());
      res->body().clear();
    }
    co_await http::async_write(stream_, *res, token);
  } else {
    auto& file = std::get<FileReply>(reply);
    file.header.keep_alive(keep_alive);
    file.header.set(http::field::date, http_date_now());
    http::response_serializer<http::empty_body> serializer{file.header};
    co_await http::async_write_header(stream_, serializer, token);
    if (!ec && !head && file.length > 0) {
      std::vector<char> chunk(kFileChunkSize);
      file.file.seekg(static_cast<std::streamoff>(file.offset));
      for (std::uint64_t left = file.length; left > 0 && !ec;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
        file.file.read(chunk.data(), want);
        if (file.file.gcount() != want) {
          // The file shrank after its length was sent: the answer cannot be completed.
          stream_.expires_never();
          co_return false;
        }
        stream_.expires_after(kWriteTimeout);
        co_await asio::async_write(stream_, asio::buffer(chunk.data(), static_cast<std::size_t>(want)), token);
        left -= static_cast<std::uint64_t>(want);
      }
    }
  }
  stream_.expires_never();
  co_return !ec;
}

}  // namespace torvex::net::signal
