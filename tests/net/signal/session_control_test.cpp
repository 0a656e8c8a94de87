// Session control through the real loop over WebSockets, with sessions on
// the in-memory stack.
#include "net/signal/session_control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "../session/fake_stack.h"
#include "server_fixture.h"
#include "common/log.h"
#include "winshim/sim.h"
#include "ws_client.h"

namespace torvex::net::signal {
namespace {

using nlohmann::json;
using session::testkit::FakeCapture;
using session::testkit::FakeStack;
using testkit::RunningServer;
using testkit::WsClient;

constexpr const char* kHello = R"({"t":"hello","pin":"123456"})";
constexpr const char* kOffer = R"({"t":"offer","sdp":"v=0 fake offer"})";
constexpr const char* kBadJson = R"({"t":"error","code":"bad_json","message":"expected value at line 1 column 1"})";
constexpr std::string_view kTarget = "torvex_stream_host::net::signal";

std::string text(const VideoParams& p) { return fmt::format("{:?}", p); }

using Field = std::optional<std::uint32_t>;
VideoRequest request(Field width, Field height, Field fps, Field bitrate_kbps, Field monitor) {
  return VideoRequest{width, height, fps, bitrate_kbps, monitor};
}

TEST(ResolveVideoParams, DefaultsThenTheRequestsFieldsClamped) {
  struct Case {
    const char* name;
    std::optional<VideoRequest> request;
    VideoParams params;
    std::uint32_t monitor;
  };
  const Case cases[] = {
      {"no video", std::nullopt, {1920, 1080, 60, 20000, 10}, 2},
      {"empty video", VideoRequest{}, {1920, 1080, 60, 20000, 10}, 2},
      {"monitor only", request({}, {}, {}, {}, 1), {1920, 1080, 60, 20000, 10}, 1},
      {"low", request({}, {}, 10, 500, {}), {1920, 1080, 24, 1000, 10}, 2},
      {"zero", request({}, {}, 0, 0, {}), {1920, 1080, 24, 1000, 10}, 2},
      {"high", request({}, {}, 500, 200000, {}), {1920, 1080, 144, 150000, 10}, 2},
      {"lower bounds", request({}, {}, 24, 1000, {}), {1920, 1080, 24, 1000, 10}, 2},
      {"upper bounds", request({}, {}, 144, 150000, {}), {1920, 1080, 144, 150000, 10}, 2},
      {"size and monitor unchecked", request(0, 100000, {}, {}, 99), {0, 100000, 60, 20000, 10}, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_video_params(c.request, 2);
    EXPECT_EQ(got.params, c.params);
    EXPECT_EQ(got.monitor, c.monitor);
  }
  EXPECT_EQ(text(VideoParams{}),
            "VideoParams { width: 1920, height: 1080, fps: 60, bitrate_kbps: 20000, idr_interval_secs: 10 }");
}

class SessionControlLoop : public ::testing::Test {
 protected:
  SessionControlLoop() {
    winshim::sim::reset();
    winshim::sim::input::configure_bus({.present = false});
    fake.log = stack.log;
  }

  ServerHooks hooks() {
    ServerHooks h;
    h.session_control =
        stream_session_control([this](Sender<ServerMsg> queue, std::shared_ptr<const host::HostConfig> config,
                                      VideoParams params, std::uint32_t monitor) {
          {
            std::lock_guard lock(mutex);
            started.emplace_back(params, monitor);
          }
          return session::start_session(
              stack, std::move(queue), std::move(config), params, monitor,
              real_capture ? session::PipelineStarter(video::win::start_pipeline) : fake.starter());
        });
    return h;
  }

  // A paired client.
  std::unique_ptr<WsClient> paired() {
    auto client = std::make_unique<WsClient>(server.port());
    client->send(kHello);
    EXPECT_EQ(client->recv_json()["t"], "welcome");
    return client;
  }

  // Reads until the host's close frame (bounded: no close frame fails the
  // test, it does not hang) and checks it is 1011 with `reason`.
  static void expect_internal_error_close(WsClient& client, const std::string& reason) {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    client.stream().next_layer().expires_after(std::chrono::seconds(30));
    client.stream().read(buffer, ec);
    EXPECT_EQ(ec, boost::beast::websocket::error::closed) << ec.message();
    const auto& got = client.stream().reason();
    EXPECT_EQ(got.code, boost::beast::websocket::close_code::internal_error);
    EXPECT_EQ(std::string(got.reason.data(), got.reason.size()), reason);
  }

  // The next reply is the one to a bad frame: nothing was queued before it.
  static void expect_nothing_queued(WsClient& client) {
    client.send("x");
    EXPECT_EQ(client.recv(), kBadJson);
  }

  std::vector<std::pair<VideoParams, std::uint32_t>> starts() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::size_t lines(log::Level level, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : capture.find(text)) n += r.target == kTarget && r.level == level;
    return n;
  }

  log::Capture capture;
  FakeStack stack;
  FakeCapture fake;
  // Sessions run the real capture thread on the stand-in in place of `fake`.
  std::atomic<bool> real_capture{false};
  std::mutex mutex;
  std::vector<std::pair<VideoParams, std::uint32_t>> started;
  RunningServer server{testkit::local_config(), hooks()};
};

TEST_F(SessionControlLoop, StartWithDefaultsOffersOnceAndASecondStartIsIgnored) {
  auto client = paired();
  client->send(R"({"t":"start"})");
  EXPECT_EQ(client->recv(), kOffer);
  EXPECT_EQ(lines(log::Level::Info,
                  "starting session: VideoParams { width: 1920, height: 1080, fps: 60, "
                  "bitrate_kbps: 20000, idr_interval_secs: 10 } on monitor 0"),
            1u);
  client->send(R"({"t":"start","video":{"fps":30,"monitor":1}})");
  expect_nothing_queued(*client);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(capture.find("starting session: ").size(), 1u);
  EXPECT_EQ(starts()[0].first, VideoParams{});
}

TEST_F(SessionControlLoop, RequestReachesTheSessionClamped) {
  auto client = paired();
  client->send(R"({"t":"start","video":{"width":640,"height":360,"fps":500,"bitrateKbps":500,"monitor":3}})");
  EXPECT_EQ(client->recv(), kOffer);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].first, (VideoParams{640, 360, 144, 1000, 10}));
  EXPECT_EQ(starts()[0].second, 3u);
  EXPECT_EQ(capture.find("starting session: " + text({640, 360, 144, 1000, 10}) + " on monitor 3").size(), 1u);
}

TEST_F(SessionControlLoop, AnswerAndIceBeforeStartAreDroppedSilently) {
  auto client = paired();
  client->send(R"({"t":"answer","sdp":"v=0 early"})");
  client->send(R"({"t":"ice","candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0"})");
  expect_nothing_queued(*client);
  EXPECT_TRUE(stack.log->snapshot().empty());
  EXPECT_TRUE(capture.find("set remote description").empty());
  EXPECT_TRUE(capture.find("add ice candidate").empty());
}

TEST_F(SessionControlLoop, NegotiationErrorsAreLoggedAndTheConnectionStays) {
  auto client = paired();
  client->send(R"({"t":"start"})");
  EXPECT_EQ(client->recv(), kOffer);
  client->send(R"({"t":"ice","candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0","sdpMlineIndex":0})");
  client->send(R"({"t":"answer","sdp":"hello"})");
  client->send(R"({"t":"answer","sdp":"v=0 good"})");
  client->send(R"({"t":"ice","candidate":"candidate:2 1 udp 1 10.0.0.2 9 typ host","sdpMid":"0","sdpMlineIndex":0})");
  expect_nothing_queued(*client);
  EXPECT_EQ(lines(log::Level::Debug, "add ice candidate: InvalidStateError: remote description is not set"), 1u);
  EXPECT_EQ(lines(log::Level::Error, "set remote description: SdpInvalidSyntax: hello"), 1u);
  auto peer = stack.peer.lock();
  ASSERT_TRUE(peer && peer->remote);
  EXPECT_EQ(peer->remote->sdp, "v=0 good");
  ASSERT_EQ(peer->remote_candidates.size(), 1u);
  EXPECT_EQ(peer->remote_candidates[0].candidate, "candidate:2 1 udp 1 10.0.0.2 9 typ host");
}

// Far longer than any real one, an answer's SDP or a candidate is refused
// before the session sees it; the offer stays open for a later answer.
TEST_F(SessionControlLoop, OverlongAnswerAndCandidateAreRefusedAndTheOfferStaysOpen) {
  auto client = paired();
  client->send(R"({"t":"start"})");
  EXPECT_EQ(client->recv(), kOffer);
  struct Case {
    const char* name;
    std::string message;
    std::string refusal;
  };
  const std::string candidate_head = "candidate:1 1 udp 1 10.0.0.1 9 typ host ";
  const Case cases[] = {
      {"answer", R"({"t":"answer","sdp":"v=0 )" + std::string(65536 - 4 + 1, 'a') + R"("})",
       "field `sdp` longer than 65536 bytes"},
      {"candidate",
       R"({"t":"ice","candidate":")" + candidate_head + std::string(4096 - candidate_head.size() + 1, 'x') +
           R"(","sdpMid":"0","sdpMlineIndex":0})",
       "field `candidate` longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->send(c.message);
    client->send("x");  // answered in any case: no wait for a reply that does not come
    ASSERT_EQ(client->recv_json(), (json{{"t", "error"}, {"code", "bad_json"}, {"message", c.refusal}}));
    EXPECT_EQ(client->recv(), kBadJson);
  }
  auto peer = stack.peer.lock();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->remote);
  EXPECT_TRUE(capture.find("set remote description").empty());
  EXPECT_TRUE(capture.find("add ice candidate").empty());

  client->send(R"({"t":"answer","sdp":"v=0 good"})");
  client->send(R"({"t":"ice","candidate":")" + candidate_head + std::string(4096 - candidate_head.size(), 'x') +
               R"(","sdpMid":"0","sdpMlineIndex":0})");
  expect_nothing_queued(*client);
  ASSERT_TRUE(peer->remote);
  EXPECT_EQ(peer->remote->sdp, "v=0 good");
  EXPECT_EQ(peer->remote_candidates.size(), 1u);
}

TEST_F(SessionControlLoop, FailedStartIsLoggedAnsweredAndEndsTheConnection) {
  struct Case {
    const char* fail_at;
    const char* chain;
  };
  const Case cases[] = {{"create_offer", "offer refused"},
                        {"start_pipeline", "starting capture/encode pipeline: Resource temporarily unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    capture.clear();
    stack.fail_at = c.fail_at;
    fake.fail_start = std::string_view(c.fail_at) == "start_pipeline";
    auto client = paired();
    client->send(R"({"t":"start"})");
    auto reply = client->recv_json();
    EXPECT_EQ(reply, (json{{"t", "error"}, {"code", "start_failed"}, {"message", c.chain}}));
    EXPECT_TRUE(client->ended_by_host());
    EXPECT_EQ(lines(log::Level::Error, std::string("session start failed: ") + c.chain), 1u);
  }
}

TEST_F(SessionControlLoop, EveryEndClosesTheSessionBeforeTheQueueGoes) {
  enum class End { Bye, CloseFrame, Drop };
  for (End end : {End::Bye, End::CloseFrame, End::Drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    stack.log->clear();
    fake.ended = std::make_shared<std::atomic<bool>>(false);
    auto client = paired();
    client->send(R"({"t":"start"})");
    EXPECT_EQ(client->recv(), kOffer);
    // A candidate gathered while the connection closes still finds the
    // queue and its writer.
    auto peer = stack.peer.lock();
    peer->on_close = [p = peer.get()] {
      p->gather(session::webrtc::IceCandidateInit{"candidate:9 1 udp 1 10.0.0.9 9 typ host", "0", 0});
    };
    peer.reset();
    switch (end) {
      case End::Bye:
        client->send(R"({"t":"bye"})");
        EXPECT_EQ(client->recv(),
                  R"({"t":"ice","candidate":"candidate:9 1 udp 1 10.0.0.9 9 typ host","sdpMid":"","sdpMlineIndex":0})");
        EXPECT_TRUE(client->ended_by_host());
        break;
      case End::CloseFrame: client->stream().close(boost::beast::websocket::close_code::normal); break;
      case End::Drop: client.reset(); break;
    }
    ASSERT_TRUE(session::testkit::eventually([&] { return stack.peer.expired(); }));
    auto calls = stack.log->snapshot();
    auto closed = std::find(calls.begin(), calls.end(), "close");
    ASSERT_NE(closed, calls.end());
    EXPECT_NE(std::find(calls.begin(), closed, "capture ended"), closed);  // joined first
    EXPECT_TRUE(fake.ended->load());
  }
}

TEST(CloseReasonText, CutsToTheFrameLimitOnACharacterBoundary) {
  const std::string a122(122, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"short", "capture pipeline stopped", "capture pipeline stopped"},
      {"exactly the limit", std::string(123, 'a'), std::string(123, 'a')},
      {"ascii over", std::string(200, 'a'), std::string(123, 'a')},
      // a two-byte character at bytes 122-123 would be split
      {"two-byte at the edge", a122 + "\xC3\xA9tail", a122},
      // a three-byte character that fits ends exactly at the limit
      {"three-byte fits", std::string(120, 'a') + "\xE2\x82\xAC" + "tail", std::string(120, 'a') + "\xE2\x82\xAC"},
      {"four-byte split", a122 + "\xF0\x9F\x98\x80", a122},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(close_reason_text(c.text), c.reason);
  }
}

// A session that ends by itself while it streams (its capture thread fails,
// or the stack does: a pipeline error, a lost data channel) ends the
// connection with a close frame naming the cause; the session is closed.
struct UnaskedEnd {
  const char* name;
  bool capture;  // else the stack
  const char* context;
};

class SessionEndingByItself : public SessionControlLoop, public testing::WithParamInterface<UnaskedEnd> {};

TEST_P(SessionEndingByItself, ClosesTheConnectionWithItsCause) {
  const std::string cause = "next_frame: DXGI_ERROR_ACCESS_LOST \xE2\x80\x94 " + std::string(150, 'x');
  fake.frames = 1;
  if (GetParam().capture) {
    fake.fail_with = cause;
    fake.fail_now = std::make_shared<std::atomic<bool>>(false);
  }
  auto client = paired();
  client->send(R"({"t":"start"})");
  EXPECT_EQ(client->recv(), kOffer);
  if (GetParam().capture) {
    fake.fail_now->store(true);
  } else {
    auto peer = stack.peer.lock();
    ASSERT_TRUE(peer);
    peer->fail_by_itself(Error(cause));
  }

  expect_internal_error_close(*client, close_reason_text(std::string(GetParam().context) + ": " + cause));
  EXPECT_TRUE(session::testkit::eventually([&] { return stack.peer.expired(); }));
}

// A removed graphics device (a driver update, a TDR) never comes back
// (DXGI_ERROR page, DXGI_ERROR_DEVICE_REMOVED: "The application should
// destroy and recreate the device"): the real capture thread ends, and the
// viewer is told with close 1011 naming GetDeviceRemovedReason's code, so
// that it can start again.
TEST_F(SessionControlLoop, RemovedGraphicsDeviceClosesTheConnectionWithItsCause) {
  real_capture = true;
  auto client = paired();
  client->send(R"({"t":"start","video":{"width":320,"height":240}})");
  EXPECT_EQ(client->recv(), kOffer);
  winshim::sim::remove_device(DXGI_ERROR_DEVICE_RESET);

  expect_internal_error_close(
      *client, close_reason_text("capture pipeline stopped: graphics device removed: The GPU will not respond to more "
                                 "commands, most likely because some other application submitted invalid commands. The "
                                 "calling application should re-create the device and continue. (0x887A0007)"));
  EXPECT_TRUE(session::testkit::eventually([&] { return stack.peer.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Causes, SessionEndingByItself,
                         testing::Values(UnaskedEnd{"CaptureThread", true, "capture pipeline stopped"},
                                         UnaskedEnd{"Stack", false, "WebRTC stack stopped"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torvex::net::signal
