// The /ws endpoint against the running server: handshake checks, the 101
// answer, the incoming size limits; and the frame scanner below them.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>

#include <map>
#include <memory>
#include <string>

#include "server_fixture.h"
#include "common/log.h"
#include "net/signal/ws_stream.h"
#include "winshim/sim.h"
#include "ws_client.h"

namespace torvex::net::signal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using testkit::RunningServer;

class WsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  // The message and frame limits below are those of a paired connection.
  std::unique_ptr<testkit::WsClient> paired_client() {
    auto client = std::make_unique<testkit::WsClient>(server.port());
    client->send(R"({"t":"hello","pin":"123456"})");
    EXPECT_EQ(client->recv_json()["t"], "welcome");
    return client;
  }
  RunningServer server{testkit::local_config()};
};

std::map<http::field, std::string> upgrade_headers() {
  return {{http::field::connection, "Upgrade"},
          {http::field::upgrade, "websocket"},
          {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
          {http::field::sec_websocket_version, "13"}};
}

struct Refusal {
  std::string name;
  http::verb method;
  std::map<http::field, std::string> changes;  // an empty value removes the header
  unsigned status;
  std::string body;
};

TEST_F(WsEndpoint, RefusesFailedChecksInOrderWithPlainTextBodies) {
  const std::vector<Refusal> cases = {
      {"head", http::verb::head, {}, 405, "Request method must be `GET`"},
      {"no upgrade headers",
       http::verb::get,
       {{http::field::connection, ""},
        {http::field::upgrade, ""},
        {http::field::sec_websocket_key, ""},
        {http::field::sec_websocket_version, ""}},
       400,
       "Connection header did not include 'upgrade'"},
      {"connection close",
       http::verb::get,
       {{http::field::connection, "close"}},
       400,
       "Connection header did not include 'upgrade'"},
      {"upgrade h2c",
       http::verb::get,
       {{http::field::upgrade, "h2c"}},
       400,
       "`Upgrade` header did not include 'websocket'"},
      {"upgrade list",
       http::verb::get,
       {{http::field::upgrade, "websocket, h2c"}},
       400,
       "`Upgrade` header did not include 'websocket'"},
      {"no key, wrong version",
       http::verb::get,
       {{http::field::sec_websocket_key, ""}, {http::field::sec_websocket_version, "8"}},
       400,
       "`Sec-WebSocket-Key` header missing"},
      {"version 8",
       http::verb::get,
       {{http::field::sec_websocket_version, "8"}},
       400,
       "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = upgrade_headers();
    for (const auto& [field, value] : c.changes) {
      if (value.empty()) {
        headers.erase(field);
      } else {
        headers[field] = value;
      }
    }
    auto res = testkit::fetch(server.port(), c.method, "/ws", headers);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    if (c.method == http::verb::head) {
      EXPECT_EQ(res[http::field::content_length], std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(res.body(), c.body);
    }
  }
}

TEST_F(WsEndpoint, HttpTenRequestCannotBeUpgraded) {
  testkit::Client client(server.port());
  client.write_raw(
      "GET /ws HTTP/1.0\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto res = client.read();
  EXPECT_EQ(res.result_int(), 426);
  EXPECT_EQ(res.body(), "WebSocket request couldn't be upgraded since no upgrade state was present");
}

TEST_F(WsEndpoint, SwitchesProtocolsWithTheKeysAcceptValueAndNoSubprotocol) {
  auto headers = upgrade_headers();
  headers[http::field::connection] = "keep-alive, Upgrade";
  headers[http::field::upgrade] = "WebSocket";
  headers[http::field::sec_websocket_protocol] = "chat, superchat";
  auto res = testkit::fetch(server.port(), http::verb::get, "/ws", headers);
  EXPECT_EQ(res.result_int(), 101);
  // The example key of RFC 6455 section 1.3.
  EXPECT_EQ(res[http::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(res[http::field::upgrade], "websocket");
  EXPECT_EQ(res[http::field::connection], "upgrade");
  EXPECT_EQ(res.count(http::field::sec_websocket_protocol), 0u);
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
}

TEST_F(WsEndpoint, UpgradesThatPassTheChecksAreAccepted) {
  // Each passes the endpoint's checks but not a stricter handshake: the key
  // is not checked, "upgrade" need only be contained in Connection, and Host
  // is not required.
  struct Case {
    const char* name;
    std::string request;
    const char* accept;
  };
  const auto request = [](const std::string& connection, const std::string& key, bool host) {
    return "GET /ws HTTP/1.1\r\n" + std::string(host ? "Host: 127.0.0.1\r\n" : "") + "Connection: " + connection +
           "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  };
  const Case cases[] = {
      {"a key that is no 16-byte nonce", request("Upgrade", "not-a-sixteen-byte-nonce-at-all", true),
       "65rfEC0bLqMQaRCsM9Fc+NTm7pc="},
      {"upgrade inside a longer token", request("xupgradex", "dGhlIHNhbXBsZSBub25jZQ==", true),
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"no Host header", request("Upgrade", "dGhlIHNhbXBsZSBub25jZQ==", false), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Client client(server.port());
    client.write_raw(c.request);
    auto res = client.read(false);
    EXPECT_EQ(res.result_int(), 101);
    EXPECT_EQ(res[http::field::sec_websocket_accept], c.accept);
  }
}

TEST_F(WsEndpoint, FramesAndMessagesWithinTheLimitsAreRead) {
  auto paired = paired_client();
  auto& client = *paired;
  // One frame of exactly 16 MiB, then a 20 MiB message in two frames: both
  // are read (and are not JSON).
  client.send(std::string(kMaxFrameBytes, 'x'));
  EXPECT_EQ(client.recv_json()["message"], "expected value at line 1 column 1");
  client.send_frame(std::string(10 << 20, 'y'), false);
  client.send_frame(std::string(10 << 20, 'y'), true);
  EXPECT_EQ(client.recv_json()["message"], "expected value at line 1 column 1");
}

TEST_F(WsEndpoint, OverLongFrameEndsTheConnection) {
  log::Capture capture;
  auto paired = paired_client();  // so the loop is known to run
  auto& client = *paired;
  beast::error_code ec;
  client.stream().text(true);
  client.stream().write(boost::asio::buffer(std::string(kMaxFrameBytes + 1, 'x')), ec);
  EXPECT_TRUE(client.ended_by_host());
  EXPECT_EQ(testkit::wait_for_log(capture, "ws recv: "), 1u);
}

TEST_F(WsEndpoint, OverLongMessageEndsTheConnection) {
  log::Capture capture;
  auto paired = paired_client();
  auto& client = *paired;
  beast::error_code ec;
  const std::string frame(kMaxFrameBytes, 'x');
  for (int i = 0; i < 4 && !ec; ++i) client.stream().write_some(false, boost::asio::buffer(frame), ec);
  if (!ec) client.stream().write_some(true, boost::asio::buffer(std::string(1, 'x')), ec);
  EXPECT_TRUE(client.ended_by_host());
  EXPECT_EQ(testkit::wait_for_log(capture, "ws recv: "), 1u);
}

TEST_F(WsEndpoint, UnmaskedClientFrameEndsTheConnection) {
  log::Capture capture;
  {
    // A raw upgrade, then a text frame without a mask.
    testkit::Client raw(server.port());
    auto res = raw.send(http::verb::get, "/ws", upgrade_headers());
    ASSERT_EQ(res.result_int(), 101);
    raw.write_raw(std::string("\x81\x02{}", 4));
    // The host may say goodbye with a close frame (a few bytes) before the end.
    bool closed = false;
    for (int i = 0; i < 16 && !closed; ++i) closed = raw.closed_by_peer();
    EXPECT_TRUE(closed);
  }
  // The host's read fails once its teardown has seen this side close.
  EXPECT_EQ(testkit::wait_for_log(capture, "ws recv: "), 1u);
}

// --- the frame scanner ---

std::string frame_header(std::uint64_t length, bool masked) {
  std::string h(1, '\x81');
  const char mask = masked ? '\x80' : '\0';
  if (length < 126) {
    h.push_back(static_cast<char>(mask | static_cast<char>(length)));
  } else if (length <= 0xFFFF) {
    h.push_back(static_cast<char>(mask | 126));
    for (int i = 1; i >= 0; --i) h.push_back(static_cast<char>(length >> (8 * i)));
  } else {
    h.push_back(static_cast<char>(mask | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(length >> (8 * i)));
  }
  if (masked) h += "MASK";
  return h;
}

std::string frame(std::uint64_t length, bool masked = true) {
  return frame_header(length, masked) + std::string(length, 'p');
}

bool feed_in_pieces(const std::string& bytes, std::uint64_t limit, std::size_t piece) {
  FrameScanner scanner(limit);
  bool ok = true;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    auto n = std::min(piece, bytes.size() - i);
    ok = scanner.feed(reinterpret_cast<const unsigned char*>(bytes.data() + i), n);
  }
  return ok;
}

TEST(FrameScanner, FollowsHeadersOfEveryLengthFormInAnySplit) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const std::uint64_t limit = 70000;
  const std::vector<Case> cases = {
      {frame(0) + frame(125) + frame(126) + frame(65535), true},
      {frame(70000), true},
      {frame(70001), false},
      {frame(125) + frame(70001), false},
      {frame(10, false) + frame(200, false) + frame(70001, false), false},
      {frame(65536) + frame(3), true},
      // A header whose 64-bit length is huge is refused before any payload.
      {frame_header(std::uint64_t{1} << 40, true), false},
  };
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(feed_in_pieces(cases[i].bytes, limit, piece), cases[i].ok) << "case " << i << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace torvex::net::signal
