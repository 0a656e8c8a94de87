// start_session, the session's handlers and close_session against the
// in-memory stack.
#include "net/session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <windows.h>

#include "common/log.h"
#include "fake_stack.h"
#include "winshim/sim.h"

namespace torvex::net::session {
namespace {

using namespace std::chrono_literals;
using protocol::ServerMsg;
using testkit::eventually;
using testkit::FakeCapture;
using testkit::FakeStack;

constexpr VideoParams kSmall{320, 240, 60, 4000, 10};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winshim::sim::reset();
    winshim::sim::input::configure_bus({.present = false});
    capture.log = stack.log;
  }

  Result<Session> start(Sender<ServerMsg> queue, VideoParams params = kSmall, std::uint32_t monitor = 0) {
    return rt.run(start_session(stack, std::move(queue), config, params, monitor, capture.starter()));
  }
  void close(Session session) { rt.run(close_session(std::move(session))); }

  std::shared_ptr<testkit::FakePeer> peer() { return stack.peer.lock(); }

  // The calls since the set-up began, leaving out the tasks' own.
  std::vector<std::string> calls() { return stack.log->snapshot(); }

  log::Capture log;
  testkit::Runtime rt;
  FakeStack stack;
  FakeCapture capture;
  std::shared_ptr<host::HostConfig> config = std::make_shared<host::HostConfig>();
};

TEST_F(SessionTest, SetUpRunsInOrderAndQueuesTheOffer) {
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(tx);
  ASSERT_TRUE(session) << session.error().chain();
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"create_peer_connection", "create_video_track", "add_track", "start_pipeline",
                                      "create_data_channel", "set_on_ice_candidate", "set_on_connection_state_change",
                                      "create_offer", "set_local_description"}));
  EXPECT_EQ(rx.try_recv(), ServerMsg{ServerMsg::Offer{"v=0 fake offer"}});
  EXPECT_TRUE(stack.config->ice_servers.empty());

  auto track = stack.track.lock();
  ASSERT_TRUE(track);
  const auto& t = track->settings();
  EXPECT_EQ(t.mime_type, "video/H264");
  EXPECT_EQ(t.clock_rate, 90000u);
  EXPECT_EQ(t.channels, 0u);
  EXPECT_EQ(t.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(t.track_id, "video");
  EXPECT_EQ(t.stream_id, "torvextv");

  auto p = peer();
  EXPECT_EQ(p->channel_label, "torvex-input");
  EXPECT_FALSE(p->channel_options.ordered);
  EXPECT_EQ(p->channel_options.max_retransmits, std::optional<std::uint16_t>(0));
  EXPECT_FALSE(p->channel_options.max_packet_life_time_ms);
  EXPECT_EQ(p->channel_options.protocol, "");
  EXPECT_FALSE(p->channel_options.negotiated_id);
  auto channel = stack.channel.lock();
  EXPECT_TRUE(channel->on_open && channel->on_message);
  ASSERT_TRUE(p->local);
  EXPECT_EQ(p->local->sdp, "v=0 fake offer");

  // Flags as the capture thread got them: the first frame is a keyframe.
  const auto& flags = *capture.flags;
  EXPECT_FALSE(flags.stop->load());
  EXPECT_TRUE(flags.keyframe->load());
  EXPECT_EQ(flags.bitrate_kbps->load(), 4000u);
  EXPECT_EQ(flags.stop, session->pipeline.flags.stop);

  // A picture-loss indication reaches the same keyframe flag.
  flags.keyframe->store(false);
  stack.sender.lock()->feed({webrtc::RtcpPacket{206, 1, 1, 2}});
  EXPECT_TRUE(eventually([&] { return flags.keyframe->load(); }));

  p.reset();
  track.reset();
  channel.reset();
  close(std::move(*session));
  // Joined before the connection closed.
  auto after = calls();
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"capture ended", "close"}));
  EXPECT_TRUE(flags.stop->load());
  EXPECT_TRUE(capture.ended->load());
  EXPECT_FALSE(peer());  // released
}

TEST_F(SessionTest, FramesWithoutDurationGetASecondOverTheFrameRate) {
  const std::pair<std::uint32_t, std::chrono::microseconds> cases[] = {
      {60, 16'666us}, {144, 6'944us}, {1, 1s}, {0, 1s}};
  capture.frames = 1;
  capture.bytes = 10;
  for (auto [fps, expected] : cases) {
    SCOPED_TRACE(fps);
    auto [tx, rx] = channel<ServerMsg>(32);
    VideoParams params = kSmall;
    params.fps = fps;
    auto session = start(tx, params);
    ASSERT_TRUE(session);
    auto track = stack.track.lock();
    ASSERT_TRUE(eventually([&] { return track->samples().size() == 1; }));
    EXPECT_EQ(track->samples()[0].duration, expected);
    EXPECT_EQ(track->samples()[0].data->size(), 10u);
    close(std::move(*session));
  }
}

TEST_F(SessionTest, IceServersFromTheConfiguredUrls) {
  struct Case {
    std::vector<std::string> urls;
    std::size_t entries;
  };
  for (const auto& c : {Case{{}, 0}, Case{{"stun:a:3478", "turn:b:3478"}, 1}}) {
    config->ice_servers = std::make_shared<const std::vector<std::string>>(c.urls);
    auto [tx, rx] = channel<ServerMsg>(32);
    auto session = start(tx);
    ASSERT_TRUE(session);
    ASSERT_EQ(stack.config->ice_servers.size(), c.entries);
    if (c.entries) {
      const auto& server = stack.config->ice_servers[0];
      EXPECT_EQ(server.urls, c.urls);
      EXPECT_EQ(server.username, "");
      EXPECT_EQ(server.credential, "");
    }
    close(std::move(*session));
  }
}

struct FailureCase {
  const char* step;
  const char* error;
  bool capture_started;
};

TEST_F(SessionTest, EachFailingStepReleasesWhatItBuilt) {
  const FailureCase cases[] = {
      {"create_peer_connection", "peer connection refused", false},
      {"create_video_track", "track refused", false},
      {"add_track", "add track refused", false},
      {"start_pipeline", "starting capture/encode pipeline: Resource temporarily unavailable", false},
      {"create_data_channel", "data channel refused", true},
      {"create_offer", "offer refused", true},
      {"set_local_description", "local description refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    stack.log->clear();
    stack.fail_at = c.step;
    capture = FakeCapture{};
    capture.fail_start = std::string_view(c.step) == "start_pipeline";
    capture.log = stack.log;
    auto [tx, rx] = channel<ServerMsg>(32);
    auto session = start(tx);
    { auto gone = std::move(tx); }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().chain(), c.error);
    // Nothing after the failing step; the connection is released, not closed.
    auto made = calls();
    std::erase(made, "capture ended");
    EXPECT_EQ(made.back(), c.step);
    EXPECT_FALSE(peer());
    if (c.capture_started) {
      // Released at once with its stop flag up: the thread ends by itself,
      // the pump after it, the reader once its reads fail.
      ASSERT_TRUE(capture.flags);
      EXPECT_TRUE(capture.flags->stop->load());
      EXPECT_TRUE(eventually([&] { return capture.ended->load(); }));
    } else {
      EXPECT_FALSE(capture.flags);
    }
    EXPECT_TRUE(eventually([&] { return stack.track.expired() && stack.sender.expired(); }));
    EXPECT_TRUE(stack.channel.expired());
    // No offer, and no sending end of the queue left behind.
    EXPECT_TRUE(eventually([&] { return rx.is_finished(); }));
    EXPECT_EQ(rx.size(), 0u);
    for (const auto& call : calls()) EXPECT_NE(call, "close");
  }
  // Nor is the monitor left claimed: it streams again.
  stack.fail_at.clear();
  capture = FakeCapture{};
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(tx);
  ASSERT_TRUE(session) << session.error().chain();
  close(std::move(*session));
}

TEST_F(SessionTest, WriterGoneBeforeTheOfferStillGivesASession) {
  auto [tx, rx] = channel<ServerMsg>(32);
  { auto gone = std::move(rx); }
  auto session = start(tx);
  ASSERT_TRUE(session);
  close(std::move(*session));
}

TEST_F(SessionTest, HostCandidatesGoOutInOrderWithEmptyMidAndIndexZero) {
  // Room for the offer only: every candidate has to wait.
  auto [tx, rx] = channel<ServerMsg>(1);
  auto session = start(std::move(tx));
  ASSERT_TRUE(session);
  auto p = peer();
  for (int i = 0; i < 8; ++i) {
    p->gather(webrtc::IceCandidateInit{fmt::format("candidate:{} 1 udp 2122260223 10.9.0.{} 5000{} typ host", i, i, i),
                                       "video" + std::to_string(i), static_cast<std::uint16_t>(i + 3)});
  }
  p->gather(std::nullopt);  // end of gathering
  auto first = rx.recv_blocking(60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ServerMsg::Offer>(first->value));
  for (int i = 0; i < 8; ++i) {
    auto msg = rx.recv_blocking(60s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, (ServerMsg{protocol::IceCandidate{
                        fmt::format("candidate:{} 1 udp 2122260223 10.9.0.{} 5000{} typ host", i, i, i), "", 0}}));
  }
  p.reset();
  close(std::move(*session));
  // The handler went with the connection's close; nothing else was queued
  // and no other sending end is left.
  EXPECT_EQ(rx.recv_blocking(60s), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST_F(SessionTest, CandidatesGatheredBeforeTheOfferIsQueuedFollowIt) {
  for (int i = 0; i < 3; ++i) {
    stack.gathered_on_local_description.push_back(
        webrtc::IceCandidateInit{fmt::format("candidate:{} 1 udp 2122260223 10.9.0.1 5000 typ host", i), "0", 0});
  }
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(std::move(tx));
  ASSERT_TRUE(session);
  auto first = rx.recv_blocking(60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ServerMsg::Offer>(first->value));
  for (int i = 0; i < 3; ++i) {
    auto msg = rx.recv_blocking(60s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, (ServerMsg{protocol::IceCandidate{
                        fmt::format("candidate:{} 1 udp 2122260223 10.9.0.1 5000 typ host", i), "", 0}}));
  }
  close(std::move(*session));
}

TEST_F(SessionTest, ConnectionStatesAreOnlyLogged) {
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(tx);
  ASSERT_TRUE(session);
  using S = webrtc::PeerConnectionState;
  const std::pair<S, const char*> states[] = {{S::New, "new"},
                                              {S::Connecting, "connecting"},
                                              {S::Connected, "connected"},
                                              {S::Disconnected, "disconnected"},
                                              {S::Failed, "failed"},
                                              {S::Closed, "closed"},
                                              {S::Unspecified, "Unspecified"}};
  for (auto [state, text] : states) {
    peer()->change_state(state);
    EXPECT_EQ(log.count(log::Level::Info, fmt::format("peer connection: {}", text)), 1u) << text;
  }
  EXPECT_FALSE(capture.flags->stop->load());
  EXPECT_EQ(peer()->close_calls, 0);
  EXPECT_FALSE(capture.ended->load());
  close(std::move(*session));
}

TEST_F(SessionTest, AnswerAndRemoteCandidatesReportTheStacksErrors) {
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(tx);
  ASSERT_TRUE(session);
  auto early = rt.run(add_remote_candidate(*session, "candidate:1 1 udp 1 10.0.0.1 9 typ host", "0", 0));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().chain(), "InvalidStateError: remote description is not set");
  auto bad = rt.run(apply_answer(*session, "hello"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "SdpInvalidSyntax: hello");
  EXPECT_FALSE(peer()->remote);
  EXPECT_TRUE(rt.run(apply_answer(*session, "v=0 answer")));
  EXPECT_EQ(peer()->remote->sdp, "v=0 answer");
  EXPECT_TRUE(rt.run(add_remote_candidate(*session, "candidate:1 1 udp 1 10.0.0.1 9 typ host", std::nullopt, 1)));
  ASSERT_EQ(peer()->remote_candidates.size(), 1u);
  EXPECT_EQ(peer()->remote_candidates[0].sdp_mline_index, std::optional<std::uint16_t>(1));
  EXPECT_FALSE(peer()->remote_candidates[0].sdp_mid);
  close(std::move(*session));
}

TEST_F(SessionTest, CloseOfAClosedConnectionStillStopsAndWaitsButDoesNotCloseAgain) {
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(tx);
  ASSERT_TRUE(session);
  auto p = peer();
  ASSERT_TRUE(rt.run(p->close()));
  close(std::move(*session));
  EXPECT_TRUE(capture.ended->load());  // waited for
  EXPECT_EQ(p->close_calls, 1);
}

// The first of the session's own ends is its cause, whichever it is; the
// close tells the stack first that the viewer is gone.
TEST_F(SessionTest, ASessionEndingByItselfReportsItsFirstCauseOnce) {
  capture.frames = 1;
  capture.fail_with = "duplication lost";
  capture.fail_now = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(tx);
  ASSERT_TRUE(session);
  std::mutex mutex;
  std::vector<std::string> causes;
  watch_unasked_end(*session, [&](const Error& cause) {
    std::lock_guard lock(mutex);
    causes.push_back(cause.chain());
  });
  peer()->fail_by_itself(Error("sctpenc0: association lost"));
  capture.fail_now->store(true);
  ASSERT_TRUE(eventually([&] { return capture.ended->load(); }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(causes, std::vector<std::string>{"WebRTC stack stopped: sctpenc0: association lost"});
  }
  auto p = peer();
  close(std::move(*session));
  EXPECT_TRUE(p->close_begun);
}

TEST_F(SessionTest, InputChannelInjectsAndItsReleaseLetsGoOfHeldKeysAndButtons) {
  namespace sim = winshim::sim::input;
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = start(tx);
  ASSERT_TRUE(session);
  auto channel = stack.channel.lock();
  const std::vector<std::uint8_t> ctrl_down = {0x06, VK_LCONTROL, 0x00, 0x01};
  const std::vector<std::uint8_t> left_down = {0x04, 0x00, 0x01};
  const std::vector<std::uint8_t> ping = {0x10, 1, 2, 3, 4, 5, 6, 7, 8};
  channel->on_message(ctrl_down, false);
  channel->on_message(left_down, false);
  channel->on_message(ping, false);
  EXPECT_TRUE(sim::scan_code_down(0x1D));
  EXPECT_EQ(sim::buttons_down(), 1u);
  // The echo goes back on the same channel.
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(channel->sent[0], (std::vector<std::uint8_t>{0x11, 1, 2, 3, 4, 5, 6, 7, 8}));

  // The key-up and button-up were lost on the way; closing releases the
  // channel, its handler and the sink with it.
  channel.reset();
  close(std::move(*session));
  EXPECT_TRUE(stack.channel.expired());
  EXPECT_FALSE(sim::scan_code_down(0x1D));
  EXPECT_EQ(sim::buttons_down(), 0u);
}

TEST_F(SessionTest, RealCaptureThreadFeedsTheTrackAndEndsWithTheSession) {
  ASSERT_TRUE(video::win::wait_for_capture_threads(60s));
  auto [tx, rx] = channel<ServerMsg>(32);
  auto session = rt.run(start_session(stack, tx, config, kSmall, 0));
  ASSERT_TRUE(session) << session.error().chain();
  EXPECT_EQ(video::win::running_capture_threads(), 1u);
  auto track = stack.track.lock();
  ASSERT_TRUE(eventually([&] { return track->samples().size() >= 3; }));
  EXPECT_GT(track->samples()[0].data->size(), 0u);
  close(std::move(*session));
  EXPECT_EQ(video::win::running_capture_threads(), 0u);  // joined

  // A session released without close (the runtime went down) raises the
  // stop flag and leaves the connection as it is; the thread ends by itself.
  auto dropped = rt.run(start_session(stack, tx, config, kSmall, 0));
  ASSERT_TRUE(dropped);
  auto stop = dropped->pipeline.flags.stop;
  stack.log->clear();
  { auto gone = std::move(*dropped); }
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(video::win::wait_for_capture_threads(60s));
  EXPECT_TRUE(stack.log->snapshot().empty());  // not closed

  // A failed offer leaves the thread to end by itself.
  stack.fail_at = "create_offer";
  auto failed = rt.run(start_session(stack, tx, config, kSmall, 0));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(video::win::wait_for_capture_threads(60s));
}

// A capture whose set-up fails fails the start with its error, and no offer
// goes out: whether the offer is ready long before, or waits for a first frame
// that never comes.
TEST_F(SessionTest, CaptureSetUpFailingFailsTheStartWithItsError) {
  struct Case {
    const char* name;
    bool offer_waits_for_sample;
    std::chrono::milliseconds set_up_time;
  };
  for (const Case& c : {Case{"offer ready first", false, 100ms}, Case{"offer waits for a frame", true, 0ms}}) {
    SCOPED_TRACE(c.name);
    stack.offer_waits_for_sample = c.offer_waits_for_sample;
    capture.fail_set_up = "no monitor at index 7: DXGI_ERROR_NOT_FOUND";
    capture.set_up_time = c.set_up_time;
    auto [tx, rx] = channel<ServerMsg>(32);
    auto session = start(tx, kSmall, 7);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().chain(), "capture pipeline stopped: no monitor at index 7: DXGI_ERROR_NOT_FOUND");
    EXPECT_FALSE(rx.try_recv());                                    // no offer
    ASSERT_TRUE(eventually([&] { return stack.peer.expired(); }));  // closed and released
  }
}

TEST_F(SessionTest, MonitorOfALiveSessionIsRefusedAtOnce) {
  capture.frames = 1;
  auto [tx, rx] = channel<ServerMsg>(32);
  auto first = start(tx, kSmall, 1);
  ASSERT_TRUE(first) << first.error().chain();
  auto peers_made = [&] { return std::ranges::count(stack.log->snapshot(), std::string("create_peer_connection")); };
  const auto peers_before = peers_made();
  auto second = start(tx, kSmall, 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "monitor 1 is streamed by another session");
  EXPECT_EQ(peers_made(), peers_before);  // refused before any peer connection is built
  // Another monitor is free.
  auto third = start(tx, kSmall, 2);
  ASSERT_TRUE(third) << third.error().chain();
  close(std::move(*third));
  close(std::move(*first));
}

// A viewer that comes back at once: its old session is still closing and
// its capture thread still holds the monitor.
TEST_F(SessionTest, StartWaitsForTheMonitorOfAClosingSession) {
  stack.offer_waits_for_sample = true;
  capture.frames = 1;
  capture.teardown = 300ms;
  auto [tx, rx] = channel<ServerMsg>(32);
  auto old = start(tx);
  ASSERT_TRUE(old) << old.error().chain();
  auto old_stop = old->pipeline.flags.stop;
  auto closing = std::async(std::launch::async, [&] { close(std::move(*old)); });
  ASSERT_TRUE(eventually([&] { return old_stop->load(); }));

  auto next = start(tx);
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_TRUE(eventually([&] { return !stack.track.lock()->samples().empty(); }));  // the new one streams
  closing.get();
  close(std::move(*next));
}

}  // namespace
}  // namespace torvex::net::session
