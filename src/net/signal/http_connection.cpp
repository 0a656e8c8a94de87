#include "net/signal/http_connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <chrono>

#include "common/ascii.h"
#include "common/asio_frame_warning.h"
#include "net/signal/http_date.h"

namespace torvex::net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The first read of a request takes at most this much.
constexpr std::size_t kFirstRead = 1024;
// The parser's own default: a longer header is answered 431.
constexpr std::size_t kHeaderLimit = 8192;
// Each write (one header or one chunk) must be taken by the peer within this time.
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// No route reads a body: one of at most this size is read and dropped.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// What the connection's read buffer may hold: a whole header, or one piece
// of a body on its way to being dropped.
constexpr std::size_t kBufferLimit = 16 * 1024;
// After refusing an unreadable request: how long, and how much, to read and
// drop before closing, so the peer is not reset before it has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 1024 * 1024;

std::string http_date_now() {
  return format_http_date(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// An empty answer after which the connection closes.
HttpResponse refusal(http::status status) {
  HttpResponse res{status, 11};
  res.content_length(0);
  res.keep_alive(false);
  return res;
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
  return refusal(status);
}

std::size_t header_end(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n");
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c) && c < 0x80) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Comma-separated tokens with optional spaces and tabs; empty elements allowed.
bool plain_token_list(std::string_view value) {
  for (unsigned char c : value) {
    if (!is_tchar(c) && c != ',' && c != ' ' && c != '\t') return false;
  }
  // A space or tab inside an element ("a b") is not a token list either.
  bool in_token = false, after_gap = false;
  for (unsigned char c : value) {
    if (c == ',') {
      in_token = after_gap = false;
    } else if (c == ' ' || c == '\t') {
      after_gap = in_token;
    } else {
      if (after_gap) return false;
      in_token = true;
    }
  }
  return true;
}

// A request body that is counted and dropped as it arrives, so that only
// the read buffer ever holds any of it.
struct DroppedBody {
  using value_type = std::uint64_t;  // bytes dropped

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& dropped) : dropped_(dropped) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      dropped_ += n;
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& dropped_;
  };
};

// Whether the end of the request's body can be told from its transfer
// codings: there are none, or chunked alone on HTTP/1.1. Beast's parser takes
// a body whose chunked is not the last coding, or whose coding it does not
// know, for no body at all, and would read that body as the next request.
bool transfer_codings_understood(const http::request_header<>& header) {
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  std::size_t chunked = 0, others = 0;
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (true) {
      const auto comma = rest.find(',');
      const auto coding = trim(rest.substr(0, comma), kHttpWhitespace);
      if (equals_ignoring_case(coding, "chunked")) {
        ++chunked;
      } else if (!coding.empty()) {
        ++others;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // HTTP/1.0 has no transfer codings: its framing is faulty.
  return header.version() >= 11 && chunked == 1 && others == 0;
}

// "Expect: 100-continue" of an HTTP/1.1 request; HTTP/1.0 knows no 100.
bool expects_continue(const http::request_header<>& req) {
  if (req.version() < 11) return false;
  auto it = req.find(http::field::expect);
  return it != req.end() &&
         equals_ignoring_case(std::string_view(it->value().data(), it->value().size()), "100-continue");
}

}  // namespace

bool set_aside_connection_values(beast::flat_buffer& buffer, std::vector<std::string>& values) {
  const auto data = buffer.data();
  std::string_view all(static_cast<const char*>(data.data()), data.size());
  const auto end = all.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  char* base = static_cast<char*>(data.data());

  struct Line {
    std::size_t start, size;  // of the value, trimmed
    bool connection;
  };
  std::vector<Line> lines;
  bool malformed_connection = false;
  std::size_t pos = all.find("\r\n");  // past the request line
  while (pos != std::string_view::npos && pos < end) {
    const std::size_t begin = pos + 2;
    const std::size_t stop = all.find("\r\n", begin);
    std::string_view line = all.substr(begin, stop - begin);
    pos = stop;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    const bool connection = equals_ignoring_case(name, "connection");
    if (!connection && !equals_ignoring_case(name, "proxy-connection")) continue;
    const std::string_view value = trim(line.substr(colon + 1), kHttpWhitespace);
    const std::size_t first = static_cast<std::size_t>(value.data() - line.data());
    const bool plain = plain_token_list(value);
    if (connection) {
      lines.push_back({begin + first, value.size(), true});
      malformed_connection |= !plain;
    } else if (!plain) {
      std::fill_n(base + begin + first, value.size(), ' ');
    }
  }
  if (!malformed_connection) return false;
  for (const auto& line : lines) {
    values.emplace_back(base + line.start, line.size);
    std::fill_n(base + line.start, line.size, ' ');
  }
  return true;
}

HttpConnection::HttpConnection(beast::tcp_stream stream, std::shared_ptr<const RouterState> state,
                               ConnectionLimits limits)
    : stream_(std::move(stream)),
      executor_(stream_.get_executor()),
      buffer_(kBufferLimit),
      state_(std::move(state)),
      limits_(limits) {
  enter(Phase::Waiting);
}

std::optional<EvictionCandidate> HttpConnection::eviction_view() const {
  const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since_.load()));
  switch (phase_.load()) {
    case Phase::Dropping: return EvictionCandidate{ConnectionStage::DroppingInput, since};
    case Phase::Waiting: return EvictionCandidate{ConnectionStage::WaitingForRequest, since};
    case Phase::Header: return EvictionCandidate{ConnectionStage::ReadingHeader, since};
    case Phase::Answering: break;
  }
  return std::nullopt;
}

void HttpConnection::enter(Phase phase) {
  since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  phase_.store(phase);
}

void HttpConnection::stop() {
  stopping_ = true;
  if (phase_.load() == Phase::Waiting && !handed_over_) stream_.cancel();
}

void HttpConnection::close_now() {
  stopping_ = true;
  if (handed_over_) return;
  beast::error_code ec;
  stream_.socket().close(ec);
}

void HttpConnection::evict() {
  if (phase_.load() != Phase::Answering) close_now();
}

TORVEX_ASIO_FRAME_WARNING_OFF
asio::awaitable<void> HttpConnection::run() {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (!stopping_) {
    // Waiting for the first byte of the next request: an idle connection.
    if (buffer_.size() == 0) {
      enter(Phase::Waiting);
      stream_.expires_after(limits_.request_wait);
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), token);
      buffer_.commit(n);
      if (ec || stopping_) break;
    }
    enter(Phase::Header);
    stream_.expires_after(limits_.request_read);

    // The whole header first, so that Connection values the parser would
    // refuse can be set aside and checked by the route instead.
    while (!ec && header_end(buffer_) == std::string::npos && buffer_.size() < kHeaderLimit) {
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), token);
      buffer_.commit(n);
    }
    std::vector<std::string> connection_values;
    bool rewritten = false;
    if (!ec) rewritten = set_aside_connection_values(buffer_, connection_values);

    http::request_parser<DroppedBody> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
    if (!ec) co_await http::async_read_header(stream_, buffer_, parser, token);
    if (!ec && !transfer_codings_understood(parser.get())) {
      stream_.expires_never();
      co_await refuse(refusal(http::status::bad_request));
      co_return;
    }
    if (!ec && !parser.is_done()) {
      // No route reads a body: it is dropped as it comes.
      enter(Phase::Dropping);
      if (expects_continue(parser.get())) {
        // The client sends its body only once it is asked to.
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        stream_.expires_after(kWriteTimeout);
        co_await http::async_write(stream_, go_on, token);
        stream_.expires_after(limits_.request_read);
      }
    }
    if (!ec && !parser.is_done()) co_await http::async_read(stream_, buffer_, parser, token);
    stream_.expires_never();
    if (ec) {
      if (auto answer = parse_failure_answer(ec)) {
        co_await refuse(std::move(*answer));
        co_return;
      }
      break;
    }
    enter(Phase::Answering);

    HttpRequest req(std::move(parser.release().base()));
    const bool wants_keep_alive = req.keep_alive();
    if (rewritten) {
      req.erase(http::field::connection);
      for (auto& value : connection_values) req.insert(http::field::connection, value);
    }
    auto reply = co_await route_request(req, stream_, buffer_, *state_);
    if (!reply) {
      handed_over_ = true;  // the WebSocket owns the stream now
      co_return;
    }
    const bool keep_alive = wants_keep_alive && !stopping_;
    if (!co_await write_reply(*reply, req.method() == http::verb::head, keep_alive)) co_return;
    if (!keep_alive) break;
  }
  if (!handed_over_) stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
}
TORVEX_ASIO_FRAME_WARNING_ON

asio::awaitable<void> HttpConnection::refuse(HttpResponse answer) {
  enter(Phase::Answering);
  Reply reply{std::move(answer)};
  if (co_await write_reply(reply, false, false)) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_await drain_input();
  }
}

asio::awaitable<void> HttpConnection::drain_input() {
  enter(Phase::Dropping);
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
