// What slow, silent and surplus connections may hold: the wait for a
// request, the bound on connections, bodies no route reads, the bounded
// drain on Ctrl-C.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

#include "common/log.h"
#include "net/signal/eviction.h"
#include "server_fixture.h"

namespace torvex::net::signal::testkit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A raw connection for clients that misbehave; reads give up after a minute.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(ioc_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval timeout{60, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // One response header (a 100 Continue, say), up to its empty line.
  std::string read_header() {
    asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n");
    const auto end = pending_.find("\r\n\r\n") + 4;
    std::string header = pending_.substr(0, end);
    pending_.erase(0, end);
    return header;
  }
  // Everything until the server closes; nullopt when the read failed otherwise
  // (reset or the minute ran out).
  std::optional<std::string> read_to_close() {
    std::string out = std::move(pending_);
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    if (ec == asio::error::eof) return out;
    return std::nullopt;
  }
  // Whether the server closes the connection within `wait` (end of stream or
  // a reset) without sending anything.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char byte;
    return ::recv(socket_.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;  // read past the last header taken
};

// How many responses `bytes` holds, by their status lines.
std::size_t responses_in(const std::string& bytes) {
  std::size_t count = 0;
  for (auto at = bytes.find("HTTP/1."); at != std::string::npos; at = bytes.find("HTTP/1.", at + 1)) ++count;
  return count;
}

ServerHooks short_waits() {
  ServerHooks hooks;
  hooks.limits.connection.request_wait = 300ms;
  hooks.limits.connection.request_read = 300ms;
  return hooks;
}

ServerHooks at_most(std::size_t connections) {
  ServerHooks hooks;
  hooks.limits.max_connections = connections;
  return hooks;
}

TEST(ConnectionLimits, SilentAndStalledConnectionsAreClosed) {
  ScratchDir scratch;
  RunningServer server(local_config(), short_waits());
  ASSERT_TRUE(server.serving());
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"never a byte", ""},
      {"silent after a keep-alive answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a header that never ends", "GET /health HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    if (!c.sent.empty()) client.write(c.sent);
    auto got = client.read_to_close();
    ASSERT_TRUE(got);
    // Only the complete request was answered; the stalled header gets nothing.
    EXPECT_EQ(got->starts_with("HTTP/1.1 200 OK"), c.sent.ends_with("\r\n\r\n")) << *got;
  }
  // A request sent in good time on a kept-alive connection is answered.
  Client kept(server.port());
  EXPECT_EQ(kept.send(http::verb::get, "/health").result(), http::status::ok);
  EXPECT_EQ(kept.send(http::verb::get, "/health").result(), http::status::ok);
}

TEST(ConnectionLimits, ABodyAnnouncedWithExpectIsAskedForAtOnce) {
  ScratchDir scratch;
  RunningServer server(local_config());
  ASSERT_TRUE(server.serving());
  const std::string header = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n";
  Client client(server.port());
  client.write_raw(header);
  // Without the 100 the client would wait, and the server with it, until
  // the limit for reading a request.
  EXPECT_EQ(client.read().result(), http::status::continue_);
  client.write_raw("hello");
  EXPECT_NE(client.read().result(), http::status::continue_);
  EXPECT_EQ(client.send(http::verb::get, "/health").result(), http::status::ok);

  // No 100 where no body waits for it, nor to HTTP/1.0, which has none.
  for (const std::string request : {
           "POST /health HTTP/1.0\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
           "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    Client other(server.port());
    other.write_raw(request);
    EXPECT_NE(other.read().result(), http::status::continue_);
  }
}

TEST(ConnectionLimits, ABodyNoRouteReadsIsDroppedAndTheConnectionGoesOn) {
  ScratchDir scratch;
  RunningServer server(local_config());
  ASSERT_TRUE(server.serving());
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string chunked_body;
  for (int i = 0; i < 64; ++i) chunked_body += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  chunked_body += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string header, body;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"the largest body taken, sent in pieces", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n",
       std::string(1048576, 'b'), "HTTP/1.1 405"},
      {"a chunked body", "PUT /ws HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked_body,
       "HTTP/1.1 405"},
      {"a body on a route that serves GET", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n",
       std::string(70000, 'g'), "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.write(c.header);
    for (std::size_t at = 0; at < c.body.size(); at += 50000) client.write(c.body.substr(at, 50000));
    // The body is not taken for a request: the next one is answered after it.
    client.write(next);
    auto got = client.read_to_close();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(c.status)) << got->substr(0, 200);
    EXPECT_EQ(responses_in(*got), 2u) << *got;
    EXPECT_NE(got->find("\r\n\r\n{\"app\":"), std::string::npos) << *got;
  }
  // One byte more than the bound is refused before it is read.
  RawClient large(server.port());
  large.write("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
  auto refused = large.read_to_close();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 413")) << *refused;
}

TEST(ConnectionLimits, AClientFeedingABodyMakesRoomBeforeOneWaitingToSendItsRequest) {
  ScratchDir scratch;
  RunningServer server(local_config(), at_most(4));
  ASSERT_TRUE(server.serving());

  // The bound is filled by clients that feed bodies no route reads; the 100
  // shows that each one's header has been read.
  std::vector<std::unique_ptr<RawClient>> feeders;
  for (int i = 0; i < 4; ++i) {
    feeders.push_back(std::make_unique<RawClient>(server.port()));
    feeders.back()->write(
        "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(feeders.back()->read_header().starts_with("HTTP/1.1 100")) << i;
    feeders.back()->write(std::string(1000, 'b'));
  }
  // A browser that has connected and sends its request a round trip later,
  // while another client comes.
  RawClient waiting(server.port());
  Client other(server.port());
  EXPECT_EQ(other.send(http::verb::get, "/health").result(), http::status::ok);
  waiting.write("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = waiting.read_to_close();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;

  // The two that have fed longest made room; the others still feed.
  EXPECT_TRUE(feeders[0]->closed_within(10s));
  EXPECT_TRUE(feeders[1]->closed_within(10s));
  EXPECT_FALSE(feeders[2]->closed_within(0ms));
  EXPECT_FALSE(feeders[3]->closed_within(0ms));
}

TEST(ConnectionLimits, AtTheBoundEachNewClientIsServed) {
  ScratchDir scratch;
  RunningServer server(local_config(), at_most(4));
  ASSERT_TRUE(server.serving());

  // The bound is filled by connections that never send a byte.
  std::vector<std::unique_ptr<RawClient>> squatters;
  for (int i = 0; i < 4; ++i) {
    squatters.push_back(std::make_unique<RawClient>(server.port()));
  }
  // Each new client is answered: a silent connection makes room for it,
  // never a kept-alive client that was answered after it.
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<Client>(server.port()));
    EXPECT_EQ(kept.back()->send(http::verb::get, "/health").result(), http::status::ok) << i;
  }
  int closed = 0;
  for (auto& squatter : squatters) closed += squatter->closed_within(2s);
  EXPECT_EQ(closed, 3);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->send(http::verb::get, "/health").result(), http::status::ok) << i;
  }
}

TEST(ConnectionLimits, WhoMakesRoomFirst) {
  using Clock = std::chrono::steady_clock;
  using S = ConnectionStage;
  const Clock::time_point t0{};
  const EvictionCandidate dropping_old{S::DroppingInput, t0}, dropping_new{S::DroppingInput, t0 + 1s};
  const EvictionCandidate waiting_old{S::WaitingForRequest, t0}, waiting_new{S::WaitingForRequest, t0 + 1s};
  const EvictionCandidate header_old{S::ReadingHeader, t0}, header_new{S::ReadingHeader, t0 + 1s};
  struct Case {
    const char* name;
    EvictionCandidate a, b;
    bool a_first;
  };
  const Case cases[] = {
      {"a body being dropped before a waiting connection, however old", dropping_new, waiting_old, true},
      {"a waiting connection after a body being dropped", waiting_old, dropping_new, false},
      {"a body being dropped before a header being read", dropping_new, header_old, true},
      {"the longer dropping of two", dropping_old, dropping_new, true},
      {"the longer waiting of two waiting", waiting_old, waiting_new, true},
      {"not the newer of two waiting", waiting_new, waiting_old, false},
      {"waiting before reading a header, however old the reader", waiting_new, header_old, true},
      {"reading a header after waiting", header_old, waiting_new, false},
      {"the longer reading of two reading", header_old, header_new, true},
      {"not itself", waiting_old, waiting_old, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evicted_before(c.a, c.b), c.a_first) << c.name;
  }
}

TEST(ConnectionLimits, DrainIsBoundedAndASecondCtrlCEndsAtOnce) {
  ScratchDir scratch;
  std::atomic<int> second{0};
  ServerHooks hooks;
  hooks.limits.drain = 300ms;
  hooks.on_second_interrupt = [&] { ++second; };
  log::Capture capture;
  RunningServer server(local_config(), hooks);
  ASSERT_TRUE(server.serving());

  // Slow-header clients: each has begun a request and holds it open.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    slow.back()->write("GET /health HTTP/1.1\r\nHost: x\r\n");
  }
  Client idle(server.port());
  ASSERT_EQ(idle.send(http::verb::get, "/health").result(), http::status::ok);

  server.interrupt();
  EXPECT_TRUE(idle.closed_by_peer());
  server.interrupt();
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(second.load(), 1);
  for (auto& client : slow) EXPECT_TRUE(client->read_to_close());
  EXPECT_EQ(capture.count(log::Level::Info, "shutting down"), 1u);
}

TEST(TransferCoding, OneWhoseBodyEndCannotBeToldIsRefusedAndTheRestIsNotRead) {
  ScratchDir scratch;
  RunningServer server(local_config());
  ASSERT_TRUE(server.serving());
  // A chunked body, then a request: if the body were taken for none, both
  // would be answered as requests.
  const std::string rest = "5\r\nhello\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    unsigned version;
  };
  const std::vector<Case> refused = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", 11},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", 11},
      {"identity alone", "Transfer-Encoding: identity\r\n", 11},
      {"an unknown coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 11},
      {"the unknown coding in a field of its own", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 11},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 11},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", 11},
      {"an empty value", "Transfer-Encoding: \r\n", 11},
      {"with a length too", "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n", 11},
      {"on HTTP/1.0, which has no codings", "Transfer-Encoding: chunked\r\n", 10},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.write("POST /health HTTP/1." + std::to_string(c.version % 10) + "\r\nHost: x\r\n" + c.fields + "\r\n" +
                 rest);
    auto got = client.read_to_close();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *got;
    EXPECT_NE(got->find("\r\nConnection: close\r\n"), std::string::npos) << *got;
    EXPECT_EQ(responses_in(*got), 1u) << *got;
  }
  // Chunked alone, in any case and with empty list elements, frames the body.
  for (const std::string value : {"chunked", "Chunked", " chunked ,", ", CHUNKED"}) {
    SCOPED_TRACE(value);
    RawClient client(server.port());
    client.write("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + value + "\r\n\r\n" + rest +
                 "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto got = client.read_to_close();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 405")) << *got;
    EXPECT_EQ(responses_in(*got), 3u) << *got;
  }
}

TEST(ConnectionHeader, ValuesThatAreNotTokenListsReachTheUpgradeCheck) {
  ScratchDir scratch;
  RunningServer server(local_config());
  ASSERT_TRUE(server.serving());
  const std::string upgrade_rest =
      "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    http::status status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, \xff\r\n" + upgrade_rest,
       http::status::bad_request, "Connection header did not include 'upgrade'"},
      {"no upgrade token", "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep alive\r\n" + upgrade_rest,
       http::status::bad_request, "Connection header did not include 'upgrade'"},
      {"UTF-8 holding upgrade", "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, \xc3\xa9\r\n" + upgrade_rest,
       http::status::switching_protocols, ""},
      {"a later Connection header malformed",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nConnection: \xff\r\n" + upgrade_rest,
       http::status::switching_protocols, ""},
      {"another route", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: a b\r\n\r\n", http::status::ok, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.write_raw(c.request);
    auto res = client.read(false);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    if (c.body) {
      EXPECT_EQ(res.body(), c.body);
    }
  }
}

}  // namespace
}  // namespace torvex::net::signal::testkit
