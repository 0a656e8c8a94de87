// The listener, the advertisement and the graceful shutdown on Ctrl-C.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "server_fixture.h"
#include "ws_client.h"

namespace torvex::net::signal::testkit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "torvex_stream_host::net::signal";

std::vector<std::string> messages(const log::Capture& capture) {
  std::vector<std::string> out;
  for (auto& r : capture.records()) {
    if (r.target == kTarget) out.push_back(r.message);
  }
  return out;
}

// Stands in for the mDNS advertiser: records its start and its withdrawal.
struct FakeAdvertiser {
  std::atomic<int> starts{0};
  std::atomic<bool> withdrawn{false};
  std::string name;
  std::uint16_t port = 1;
  std::optional<Error> failure;

  ServerHooks hooks() {
    ServerHooks h;
    h.start_advertiser = [this](const std::string& n, std::uint16_t p) -> Result<std::shared_ptr<void>> {
      ++starts;
      name = n;
      port = p;
      if (failure) return fail(*failure);
      return std::shared_ptr<void>(nullptr, [this](void*) { withdrawn = true; });
    };
    return h;
  }
};

TEST(Listener, LogsTheRequestedAddressAndAdvertisesTheConfiguredPort) {
  ScratchDir scratch;
  log::Capture capture;
  FakeAdvertiser advertiser;
  auto config = local_config("Desk");
  config.mdns = true;
  RunningServer server(config, advertiser.hooks());
  ASSERT_TRUE(server.serving());
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(advertiser.starts, 1);
  EXPECT_EQ(advertiser.name, "Desk");
  EXPECT_EQ(advertiser.port, 0);  // the configured port, not the one the system chose
  EXPECT_FALSE(advertiser.withdrawn);

  server.interrupt();
  ASSERT_TRUE(server.wait());
  EXPECT_TRUE(advertiser.withdrawn);
  const std::vector<std::string> expected_tail = {"listening on 0.0.0.0:0", "shutting down"};
  auto lines = messages(capture);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("no ./web directory found")) << lines[0];  // search comes first
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), expected_tail);
}

TEST(Listener, AdvertisementFailureIsAWarningWithItsCauses) {
  ScratchDir scratch;
  log::Capture capture;
  FakeAdvertiser advertiser;
  advertiser.failure = Error("starting mDNS responder", Error("no interface"));
  auto config = local_config();
  config.mdns = true;
  RunningServer server(config, advertiser.hooks());
  ASSERT_TRUE(server.serving());
  EXPECT_EQ(fetch(server.port(), http::verb::get, "/health").result(), http::status::ok);
  EXPECT_EQ(capture.count(log::Level::Warn,
                          "mDNS advertising unavailable (starting mDNS responder: no interface); clients will need "
                          "the IP typed in manually"),
            1u);
}

TEST(Listener, NoAdvertisementWhenSwitchedOff) {
  ScratchDir scratch;
  log::Capture capture;
  FakeAdvertiser advertiser;
  RunningServer server(local_config(), advertiser.hooks());
  ASSERT_TRUE(server.serving());
  server.interrupt();
  ASSERT_TRUE(server.wait());
  EXPECT_EQ(advertiser.starts, 0);
  EXPECT_TRUE(capture.find("mDNS").empty());
}

TEST(Listener, PortInUseIsTheSystemErrorAlone) {
  ScratchDir scratch;
  asio::io_context ioc;
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::address_v4::any(), 0});
  log::Capture capture;
  FakeAdvertiser advertiser;
  auto config = local_config();
  config.port = taken.local_endpoint().port();
  config.mdns = true;
  RunningServer server(config, advertiser.hooks());
  EXPECT_FALSE(server.serving());
  auto result = server.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Address already in use (os error 98)");
  EXPECT_EQ(result.error().cause(), nullptr);
  EXPECT_TRUE(capture.find("listening on").empty());
  EXPECT_EQ(advertiser.starts, 0);
}

TEST(Shutdown, WithoutConnectionsReturnsSuccess) {
  ScratchDir scratch;
  log::Capture capture;
  RunningServer server(local_config());
  ASSERT_TRUE(server.serving());
  server.interrupt();
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(capture.count(log::Level::Info, "shutting down"), 1u);
}

TEST(Shutdown, FinishesTheExchangeInProgressAndClosesIdleConnections) {
  constexpr std::size_t kSize = 32u << 20;  // far more than the socket buffers hold
  ScratchDir scratch;
  scratch.write("web/index.html", "x");
  scratch.write("web/big.bin", pattern_bytes(kSize));
  log::Capture capture;
  FakeAdvertiser advertiser;
  auto config = local_config();
  config.mdns = true;
  auto hooks = advertiser.hooks();
  hooks.limits.drain = 60s;  // the stalled download below is read in full
  RunningServer server(config, hooks);
  ASSERT_TRUE(server.serving());

  Client idle(server.port());
  ASSERT_EQ(idle.send(http::verb::get, "/health").result(), http::status::ok);

  // A download stalled by its reader: the server is inside the exchange.
  Client busy(server.port());
  busy.write_raw("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  auto& header = busy.read_header();
  ASSERT_EQ(header.get().result(), http::status::ok);

  server.interrupt();
  ASSERT_GE(wait_for_log(capture, "shutting down"), 1u);
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(server.finished());
  EXPECT_FALSE(advertiser.withdrawn);

  // New connections are no longer accepted.
  {
    asio::io_context ioc;
    asio::ip::tcp::socket probe(ioc);
    boost::system::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), server.port()}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
  }

  busy.read_rest();
  EXPECT_EQ(header.get().body().size(), kSize);
  EXPECT_TRUE(header.get().body() == pattern_bytes(kSize));
  EXPECT_TRUE(busy.closed_by_peer());

  EXPECT_TRUE(server.wait());
  EXPECT_TRUE(advertiser.withdrawn);
}

// Upgraded connections are not drained: each is sent a close frame at
// once, and the server returns once their loops have ended.
TEST(Shutdown, TellsEveryWebSocketTheHostIsGoingAway) {
  namespace websocket = boost::beast::websocket;
  ScratchDir scratch;
  log::Capture capture;
  RecordingControl control;
  RunningServer server(local_config(), control.hooks());
  ASSERT_TRUE(server.serving());

  WsClient unpaired(server.port());
  unpaired.send("x");
  EXPECT_NE(unpaired.recv()->find("bad_json"), std::string::npos);
  WsClient paired(server.port());
  paired.send(R"({"t":"hello","pin":"123456"})");
  EXPECT_EQ(paired.recv_json()["t"], "welcome");
  paired.send(R"({"t":"start"})");
  EXPECT_EQ(paired.recv(), R"({"t":"offer","sdp":"v=0"})");

  server.interrupt();
  for (auto* client : {&unpaired, &paired}) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    client->stream().read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(client->stream().reason().code, websocket::close_code::going_away);
    EXPECT_EQ(std::string(client->stream().reason().reason.c_str()), "host shutting down");
  }
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(capture.count(log::Level::Info, "shutting down"), 1u);
  // Each loop has ended its own control once, the unpaired one's included.
  EXPECT_EQ(control.record().snapshot(), (std::vector<std::string>{"start", "end", "end"}));
}

}  // namespace
}  // namespace torvex::net::signal::testkit
