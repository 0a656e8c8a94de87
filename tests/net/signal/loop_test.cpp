// The signaling loop against the running server over real WebSockets:
// pairing, the welcome, replies and their order, the hand-over to the
// session control, back-pressure.
#include "net/signal/loop.h"
#include "net/signal/pairing_guard.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <dxgi.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "server_fixture.h"
#include "common/log.h"
#include "winshim/sim.h"
#include "testkit/wait.h"
#include "ws_client.h"

namespace torvex::net::signal {
namespace {

namespace beast = boost::beast;
using nlohmann::json;
using testkit::RunningServer;
using testkit::WsClient;

constexpr const char* kHello = R"({"t":"hello","pin":"123456"})";
constexpr const char* kBadPin = R"({"t":"error","code":"bad_pin","message":"pairing PIN did not match"})";

bool is_session_id(const json& id) {
  return id.is_string() && std::regex_match(id.get<std::string>(), std::regex("[0-9a-f]{8}"));
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winshim::sim::reset();
    shared_pairing_guard().reset();  // wrong PINs of earlier tests do not lock this one out
  }
  log::Capture capture;
  RunningServer server{testkit::local_config()};
};

TEST_F(LoopTest, BadJsonIsAnsweredAndAGoodHelloThenPairs) {
  WsClient client(server.port());
  client.send("hello");
  EXPECT_EQ(client.recv(), R"({"t":"error","code":"bad_json","message":"expected value at line 1 column 1"})");
  client.send(kHello);
  auto text = client.recv();
  ASSERT_TRUE(text);
  auto welcome = json::parse(*text);
  EXPECT_TRUE(is_session_id(welcome["sessionId"])) << *text;
  // Members in their order, the displays from the stand-in's one output.
  auto id = welcome["sessionId"].get<std::string>();
  EXPECT_EQ(
      *text,
      R"({"t":"welcome","hostName":"PC","sessionId":")" + id +
          R"(","v":1,"iceServers":[],"displays":[{"index":0,"name":"\\\\.\\DISPLAY1","width":1920,"height":1080}]})");
  EXPECT_EQ(capture.count(log::Level::Info, "client None paired, session " + id), 1u);
}

TEST_F(LoopTest, OnlyWhitespaceMayFollowAMessage) {
  WsClient client(server.port());
  client.send(std::string(kHello) + " \t\r\n");
  EXPECT_EQ(client.recv_json()["t"], "welcome");
  client.send(std::string(kHello) + " x");
  auto reply = client.recv_json();
  EXPECT_EQ(reply["code"], "bad_json");
  EXPECT_EQ(reply["message"], "trailing characters at line 1 column 30");
}

TEST_F(LoopTest, AnyOtherMessageBeforeHelloIsUnauthorizedAndEndsTheConnection) {
  for (const char* msg :
       {R"({"t":"start"})", R"({"t":"answer","sdp":"v=0"})", R"({"t":"ice","candidate":"c"})", R"({"t":"bye"})"}) {
    SCOPED_TRACE(msg);
    WsClient client(server.port());
    client.send(msg);
    EXPECT_EQ(client.recv(), R"({"t":"error","code":"unauthorized","message":"send hello first"})");
    EXPECT_TRUE(client.ended_by_host());
  }
}

TEST_F(LoopTest, WrongPinIsRefusedAndEndsTheConnection) {
  struct Case {
    std::string hello;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {R"({"t":"hello","pin":"12345"})", "rejected client None: bad PIN"},
      {R"({"t":"hello","pin":"123457","client":"web \"1\""})", R"(rejected client Some("web \"1\""): bad PIN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    WsClient client(server.port());
    client.send(c.hello);
    EXPECT_EQ(client.recv(), kBadPin);
    EXPECT_TRUE(client.ended_by_host());
    EXPECT_EQ(capture.count(log::Level::Warn, c.logged), 1u);
  }
  // The PIN that was sent is not logged.
  EXPECT_TRUE(capture.find("12345").empty());
}

TEST_F(LoopTest, TwoHellosGiveTwoWelcomesWithDifferentSessionIds) {
  WsClient client(server.port());
  client.send(R"({"t":"hello","pin":"123456","client":"a"})");
  auto first = client.recv_json();
  client.send(R"(["hello","123456","a",1])");
  auto second = client.recv_json();
  ASSERT_TRUE(is_session_id(first["sessionId"]));
  ASSERT_TRUE(is_session_id(second["sessionId"]));
  EXPECT_NE(first["sessionId"], second["sessionId"]);
  for (const auto& w : {first, second}) {
    EXPECT_EQ(
        capture.count(log::Level::Info, "client Some(\"a\") paired, session " + w["sessionId"].get<std::string>()), 1u);
  }
}

TEST_F(LoopTest, RepliesQueuedBeforeTheEndArriveInOrderBeforeTheSocketGoes) {
  WsClient client(server.port());
  client.send(kHello);
  client.send(R"({"t":"hello","pin":"654321"})");
  client.send(kHello);  // never read: the loop has ended
  EXPECT_EQ(client.recv_json()["t"], "welcome");
  EXPECT_EQ(client.recv(), kBadPin);
  EXPECT_TRUE(client.ended_by_host());
  EXPECT_EQ(winshim::sim::create_device_calls().size(), 1u);
}

TEST_F(LoopTest, WelcomeListsTheDisplaysThatCanBeDescribed) {
  winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, 2560, 1440}}, {L"\\\\.\\DISPLAY2", {2560, 0, 4480, 1200}}});
  winshim::sim::fail_call("IDXGIOutput::GetDesc", E_FAIL);
  WsClient client(server.port());
  client.send(kHello);
  EXPECT_EQ(client.recv_json()["displays"],
            json::parse(R"([{"index":1,"name":"\\\\.\\DISPLAY2","width":1920,"height":1200}])"));

  // Without a hardware device the welcome still comes, with no displays.
  winshim::sim::fail_call("D3D11CreateDevice", DXGI_ERROR_UNSUPPORTED);
  client.send(kHello);
  auto welcome = client.recv_json();
  EXPECT_EQ(welcome["t"], "welcome");
  EXPECT_EQ(welcome["displays"], json::array());
}

TEST(LoopConfig, EmptyPinPairsOnlyAnEmptyPinAndIceServersAreCopied) {
  winshim::sim::reset();
  auto config = testkit::local_config("Den");
  config.pin = "";
  config.ice_servers = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"stun:a:3478"});
  RunningServer server(config);
  {
    WsClient client(server.port());
    client.send(R"({"t":"hello","pin":""})");
    auto welcome = client.recv_json();
    EXPECT_EQ(welcome["hostName"], "Den");
    EXPECT_EQ(welcome["iceServers"], json::array({"stun:a:3478"}));
  }
  WsClient client(server.port());
  client.send(R"({"t":"hello","pin":"0"})");
  EXPECT_EQ(client.recv(), kBadPin);
}

// --- the hand-over to the session control ---

class SessionControlTest : public ::testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  log::Capture capture;
  testkit::RecordingControl control;
  RunningServer server{testkit::local_config(), control.hooks()};

  std::vector<std::string> calls_once_ended(std::size_t expected) {
    // The end step runs on the host after the client has seen the end.
    torvex::testkit::eventually([&] { return control.record().size() >= expected; }, std::chrono::seconds(60));
    return control.record().snapshot();
  }
};

TEST_F(SessionControlTest, PairedStreamMessagesAreHandedOverInOrder) {
  WsClient client(server.port());
  // Before pairing nothing reaches the control.
  client.send(kHello);
  client.recv();
  client.send(R"({"t":"start","video":{"fps":30}})");
  EXPECT_EQ(client.recv(), R"({"t":"offer","sdp":"v=0"})");
  client.send(R"({"t":"answer","sdp":"v=0 answer"})");
  client.send(R"({"t":"ice","candidate":"cand","sdpMid":"0","sdpMlineIndex":1})");
  client.send(R"({"t":"bye"})");
  // The session's last message, queued by the end step through the
  // session's own sending end, still arrives before the socket goes: the
  // writer is awaited only after the end step.
  EXPECT_EQ(client.recv(), R"({"t":"ice","candidate":"last","sdpMid":null,"sdpMlineIndex":null})");
  EXPECT_TRUE(client.ended_by_host());
  EXPECT_EQ(calls_once_ended(4), (std::vector<std::string>{"start 30", "answer v=0 answer", "ice cand 0 1", "end"}));
}

TEST_F(SessionControlTest, BinaryAndPingFramesChangeNothing) {
  WsClient client(server.port());
  client.send(kHello);
  EXPECT_EQ(client.recv_json()["t"], "welcome");
  // Paired, a hello read as text would be answered and a bye would end the
  // connection.
  client.send_binary(kHello);
  client.send_binary(R"({"t":"bye"})");
  client.ping();
  client.send(R"({"t":"start"})");
  // The first reply is to the text frame: nothing was queued before it, and
  // the connection is still open.
  EXPECT_EQ(client.recv(), R"({"t":"offer","sdp":"v=0"})");
  EXPECT_EQ(control.record().snapshot(), std::vector<std::string>{"start"});
}

TEST_F(SessionControlTest, FailedStartEndsTheConnectionAfterItsReply) {
  control.record().start_succeeds = false;
  WsClient client(server.port());
  client.send(kHello);
  client.recv();
  client.send(R"({"t":"start"})");
  EXPECT_EQ(client.recv(), R"({"t":"error","code":"start_failed","message":"session: no encoder"})");
  EXPECT_TRUE(client.ended_by_host());
  EXPECT_EQ(calls_once_ended(2), (std::vector<std::string>{"start", "end"}));
}

TEST_F(SessionControlTest, AnExceptionStillRunsTheEndStepsAndLetsTheWriterFinish) {
  control.record().answer_throws = true;
  WsClient client(server.port());
  client.send(kHello);
  client.recv();
  client.send(R"({"t":"start"})");
  EXPECT_EQ(client.recv(), R"({"t":"offer","sdp":"v=0"})");
  client.send(R"({"t":"answer","sdp":"v=0 answer"})");
  // Queued by the end step, written before the connection goes.
  EXPECT_EQ(client.recv(), R"({"t":"ice","candidate":"last","sdpMid":null,"sdpMlineIndex":null})");
  EXPECT_TRUE(client.ended_by_host());
  EXPECT_EQ(calls_once_ended(3), (std::vector<std::string>{"start", "answer v=0 answer", "end"}));
}

TEST(LoopSetUp, AControlThatCannotBeMadeEndsTheConnectionInsteadOfHangingIt) {
  winshim::sim::reset();
  ServerHooks hooks;
  hooks.session_control = [](std::shared_ptr<const host::HostConfig>) -> std::unique_ptr<SessionControl> {
    throw std::runtime_error("no control");
  };
  RunningServer server(testkit::local_config(), hooks);
  WsClient client(server.port());
  EXPECT_TRUE(client.ended_by_host());
}

TEST_F(SessionControlTest, EveryOtherEndRunsTheEndStep) {
  {
    WsClient closing(server.port());
    closing.send(kHello);
    closing.recv();
    closing.stream().close(boost::beast::websocket::close_code::normal);
  }
  EXPECT_EQ(calls_once_ended(1), (std::vector<std::string>{"end"}));
  {
    WsClient dropping(server.port());
    dropping.send(kHello);
    dropping.recv();
  }  // the TCP connection goes without a close frame
  EXPECT_EQ(calls_once_ended(2), (std::vector<std::string>{"end", "end"}));
  EXPECT_EQ(testkit::wait_for_log(capture, "ws recv: "), 1u);  // only the dropped one is a read failure
}

// --- a paired client that goes silent ---

TEST(LoopIdle, AClientThatAnswersNoPingIsEndedAndOneThatAnswersStays) {
  winshim::sim::reset();
  testkit::RecordingControl control;
  ServerHooks hooks = control.hooks();
  hooks.limits.loop.idle_timeout = std::chrono::milliseconds(400);
  RunningServer server(testkit::local_config(), hooks);

  // Paired with a session held, then never read again: the host's pings
  // go unanswered, and its session is closed by the end step.
  WsClient silent(server.port());
  silent.send(kHello);
  EXPECT_EQ(silent.recv_json()["t"], "welcome");
  silent.send(R"({"t":"start"})");
  EXPECT_EQ(silent.recv(), R"({"t":"offer","sdp":"v=0"})");
  EXPECT_TRUE(torvex::testkit::eventually([&] { return control.record().size() >= 2; }));
  EXPECT_EQ(control.record().snapshot(), (std::vector<std::string>{"start", "end"}));

  // A quiet client whose pending read answers pings stays well past the
  // idle time and is still served.
  WsClient answering(server.port());
  answering.send(kHello);
  EXPECT_EQ(answering.recv_json()["t"], "welcome");
  int pings = 0;
  answering.stream().control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::ping) ++pings;
  });
  beast::flat_buffer reply;
  beast::error_code read_ec = boost::asio::error::would_block;
  answering.stream().async_read(reply, [&](beast::error_code ec, std::size_t) { read_ec = ec; });
  answering.context().run_for(std::chrono::seconds(2));
  EXPECT_GE(pings, 3);
  ASSERT_EQ(read_ec, boost::asio::error::would_block) << read_ec.message();
  const std::string hello = kHello;
  answering.stream().async_write(boost::asio::buffer(hello), [](beast::error_code, std::size_t) {});
  answering.context().restart();
  answering.context().run_for(std::chrono::seconds(30));
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_NE(beast::buffers_to_string(reply.data()).find("welcome"), std::string::npos);
  EXPECT_EQ(control.record().snapshot().size(), 2u);  // no end for the answering one
}

// --- back-pressure ---

TEST(LoopBackPressure, AClientThatStopsReadingStopsTheLoopAtAFullQueue) {
  winshim::sim::reset();
  // Welcomes of 2 MiB each: a few fill every socket buffer on the way, the
  // rest wait in the queue.
  RunningServer server(testkit::local_config(std::string(2 << 20, 'n')));
  WsClient client(server.port(), {.receive_buffer = 4096, .decorate = {}, .source_address = {}});
  constexpr std::size_t kHellos = 80;
  for (std::size_t i = 0; i < kHellos; ++i) client.send(kHello);

  // Each hello the loop handles builds a display list (one device).
  auto handled = [] { return winshim::sim::create_device_calls().size(); };
  // 32 welcomes queued, one more waiting to be put.
  const std::size_t kHeld = kQueueCapacity + 1;
  EXPECT_TRUE(torvex::testkit::eventually([&] { return handled() >= kHeld; }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // room to run on, if it would
  const auto stalled = handled();
  EXPECT_GE(stalled, kHeld);
  // Beyond the queue only what the socket buffers hold (at most 4 MiB on the
  // host's side here) plus the welcome being written.
  EXPECT_LE(stalled, kHeld + 4);

  // Reading again lets everything through, in order and complete.
  beast::get_lowest_layer(client.stream()).socket().set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
  for (std::size_t i = 0; i < kHellos; ++i) {
    auto welcome = client.recv_json();
    ASSERT_EQ(welcome["t"], "welcome") << i;
  }
  EXPECT_EQ(handled(), kHellos);
}

// --- helpers of the loop ---

TEST(PinMatches, EqualTextsOnly) {
  struct Case {
    std::string given, expected;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"123456", "123456", true},
                                         {"", "", true},
                                         {"123457", "123456", false},
                                         {"023456", "123456", false},
                                         {"12345", "123456", false},
                                         {"1234567", "123456", false},
                                         {"", "123456", false},
                                         {std::string("12\0"
                                                      "456",
                                                      6),
                                          "123456", false}}) {
    EXPECT_EQ(pin_matches(c.given, c.expected), c.match) << c.given << " vs " << c.expected;
  }
}

TEST(SessionIdText, EightLowerCaseHexDigits) {
  EXPECT_EQ(session_id_text(0), "00000000");
  EXPECT_EQ(session_id_text(0xAB), "000000ab");
  EXPECT_EQ(session_id_text(0xDEADBEEF), "deadbeef");
}

}  // namespace
}  // namespace torvex::net::signal
