#include "net/session/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "common/asio_frame_warning.h"
#include "common/log.h"
#include "input/windows_sink.h"
#include "net/session/input_channel.h"
#include "net/session/video_pump.h"

namespace torvex::net::session {

namespace asio = boost::asio;
using protocol::ServerMsg;

namespace {

constexpr std::string_view kTarget = log::target::kSession;

webrtc::TrackSettings video_track_settings() {
  return webrtc::TrackSettings{
      .mime_type = "video/H264",
      .clock_rate = 90000,
      .channels = 0,
      .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      .track_id = "video",
      .stream_id = "torvextv",
  };
}

webrtc::DataChannelOptions input_channel_options() {
  webrtc::DataChannelOptions options;
  options.ordered = false;
  options.max_retransmits = 0;
  return options;
}

// The input channel's way back to the client. Weak: the channel holds the
// message handler that holds this.
class ChannelReply final : public InputReplyChannel {
 public:
  explicit ChannelReply(std::weak_ptr<webrtc::DataChannel> channel) : channel_(std::move(channel)) {}
  Result<> send_binary(std::span<const std::uint8_t> bytes) override {
    auto channel = channel_.lock();
    if (!channel) return fail("data channel closed");
    return channel->send_binary(bytes);
  }

 private:
  std::weak_ptr<webrtc::DataChannel> channel_;
};

// The host's candidates in gathering order; one drainer at a time awaits
// room in the queue. A held forwarder keeps them until `release`, so none
// reaches the client before the offer it belongs to.
class CandidateForwarder : public std::enable_shared_from_this<CandidateForwarder> {
 public:
  CandidateForwarder(Sender<ServerMsg> queue, asio::any_io_executor executor, bool held)
      : queue_(std::move(queue)), executor_(std::move(executor)), held_(held) {}

  void push(ServerMsg msg) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(msg));
    start_draining();
  }

  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    if (!pending_.empty()) start_draining();
  }

 private:
  void start_draining() {
    if (held_ || draining_) return;
    draining_ = true;
    asio::co_spawn(executor_, drain(shared_from_this(), queue_), asio::detached);
  }

  // `queue` is this run's own copy of the sending end.
  static asio::awaitable<void> drain(std::shared_ptr<CandidateForwarder> self, Sender<ServerMsg> queue) {
    for (;;) {
      std::optional<ServerMsg> next;
      {
        std::lock_guard lock(self->mutex_);
        if (self->pending_.empty()) {
          self->draining_ = false;
          co_return;
        }
        next.emplace(std::move(self->pending_.front()));
        self->pending_.pop_front();
      }
      // A closed queue drops the message.
      co_await queue.send(std::move(*next));
    }
  }

  Sender<ServerMsg> queue_;
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::deque<ServerMsg> pending_;
  bool held_;
  bool draining_ = false;
};

std::function<void(std::optional<webrtc::IceCandidateInit>)> forward_candidates(
    std::shared_ptr<CandidateForwarder> forwarder) {
  return [forwarder = std::move(forwarder)](std::optional<webrtc::IceCandidateInit> candidate) {
    // End of gathering: the client is not told.
    if (!candidate) return;
    std::string text = std::move(candidate->candidate);
    if (text.empty()) return;  // nothing to convert
    if (!text.starts_with("candidate:")) text = "candidate:" + text;
    forwarder->push(ServerMsg{protocol::IceCandidate{std::move(text), std::string(), std::uint16_t{0}}});
  };
}

// The monitors that capture threads of sessions hold, from the start of a
// thread until it has ended.
class MonitorClaims {
 public:
  enum class Holder { None, Live, Closing };
  struct Tried {
    Holder holder;
    std::shared_ptr<video::win::CaptureProgress> holder_end;  // of a holder
  };

  // Claims `monitor` for the thread behind `flags` when nobody holds it.
  Tried try_claim(std::uint32_t monitor, const video::win::PipelineFlags& flags) {
    std::lock_guard lock(mutex_);
    std::erase_if(claims_, [](const Claim& c) { return c.progress->outcome().has_value(); });
    auto it = std::find_if(claims_.begin(), claims_.end(), [monitor](const Claim& c) { return c.monitor == monitor; });
    if (it != claims_.end()) return {it->stop->load() ? Holder::Closing : Holder::Live, it->progress};
    claims_.push_back(Claim{monitor, flags.stop, flags.progress});
    return {Holder::None, nullptr};
  }

  // Gives up a claim whose thread never started.
  void drop(const video::win::PipelineFlags& flags) {
    std::lock_guard lock(mutex_);
    std::erase_if(claims_, [&](const Claim& c) { return c.progress == flags.progress; });
  }

 private:
  struct Claim {
    std::uint32_t monitor;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<video::win::CaptureProgress> progress;
  };
  std::mutex mutex_;
  std::vector<Claim> claims_;
};

MonitorClaims& monitor_claims() {
  static MonitorClaims claims;
  return claims;
}

// Claims the monitor, waiting while a closing session still holds it: the
// end of its capture thread wakes the wait.
asio::awaitable<Result<>> claim_monitor(std::uint32_t monitor, const video::win::PipelineFlags& flags) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kMonitorReleaseWait;
  for (;;) {
    auto tried = monitor_claims().try_claim(monitor, flags);
    switch (tried.holder) {
      case MonitorClaims::Holder::None: co_return Result<>{};
      case MonitorClaims::Holder::Live:
        co_return fail(fmt::format("monitor {} is streamed by another session", monitor));
      case MonitorClaims::Holder::Closing: break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return fail(fmt::format("monitor {} is still held by a session that is closing", monitor));
    auto [wake, woken] = channel<bool>(2);
    tried.holder_end->on_end([wake](const video::win::CaptureOutcome&) mutable { (void)wake.try_send(true); });
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([wake](boost::system::error_code ec) mutable {
      if (!ec) (void)wake.try_send(false);
    });
    co_await woken.recv();
  }
}

// Gives up a claim on every way out until a capture thread holds it.
class PendingClaim {
 public:
  explicit PendingClaim(const video::win::PipelineFlags& flags) : flags_(&flags) {}
  PendingClaim(const PendingClaim&) = delete;
  PendingClaim& operator=(const PendingClaim&) = delete;
  ~PendingClaim() {
    if (flags_) monitor_claims().drop(*flags_);
  }
  void taken() { flags_ = nullptr; }

 private:
  const video::win::PipelineFlags* flags_;
};

// How long the offer waits for the capture thread's set-up; a slower one
// lets the offer go, and its failure then ends the connection.
constexpr auto kCaptureSetUpWait = std::chrono::seconds(10);

using Offer = Result<webrtc::SessionDescription>;

// The capture thread ended before the offer could go: its error, not an
// offer, answers the start.
struct CaptureEndedFirst {};

// The offer (or its failure), made while the capture thread sets up, once
// that set-up is done or its wait is over.
using OfferOrCaptureEnd = std::variant<Offer, CaptureEndedFirst>;

asio::awaitable<OfferOrCaptureEnd> offer_once_capture_runs(std::shared_ptr<webrtc::PeerConnection> peer,
                                                           video::win::CaptureProgress& capture) {
  struct Event {
    enum class Kind { Offer, CaptureReady, SetUpWaitOver } kind;
    std::optional<Offer> offer;  // of an Offer event
  };
  auto [tx, rx] = channel<Event>(4);
  capture.on_started_or_end([tx]() mutable { (void)tx.try_send(Event{Event::Kind::CaptureReady, std::nullopt}); });
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer set_up_wait(executor, kCaptureSetUpWait);
  set_up_wait.async_wait([tx](boost::system::error_code ec) mutable {
    if (!ec) (void)tx.try_send(Event{Event::Kind::SetUpWaitOver, std::nullopt});
  });
  asio::co_spawn(
      executor,
      [](std::shared_ptr<webrtc::PeerConnection> pc, Sender<Event> out) -> asio::awaitable<void> {
        auto offer = co_await pc->create_offer();
        (void)out.try_send(Event{Event::Kind::Offer, std::move(offer)});
      }(std::move(peer), std::move(tx)),
      asio::detached);
  std::optional<Offer> offer;
  bool capture_waited = false;  // its set-up is done, or no longer waited for
  while (!offer || !capture_waited) {
    auto event = co_await rx.recv();
    if (!event) break;
    switch (event->kind) {
      case Event::Kind::Offer: offer = std::move(event->offer); break;
      case Event::Kind::CaptureReady:
      case Event::Kind::SetUpWaitOver:
        if (capture.outcome()) co_return CaptureEndedFirst{};
        capture_waited = true;
        break;
    }
    if (offer && !*offer) break;
  }
  set_up_wait.cancel();
  if (!offer) co_return Offer(fail("create_offer: the stack gave no offer"));
  co_return std::move(*offer);
}

// The error a start, or a held session, reports for a capture thread that
// ended by itself.
Error capture_end_error(const video::win::CaptureOutcome& outcome) {
  if (outcome.error) return Error("capture pipeline stopped", *outcome.error);
  return Error("capture pipeline stopped");
}

// The error a held session reports for a stack that failed by itself.
Error stack_end_error(const Error& cause) { return Error("WebRTC stack stopped", cause); }

void give_back_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void watch_unasked_end(const Session& session, std::function<void(const Error&)> ended) {
  auto once = std::make_shared<std::once_flag>();
  auto end = [once, ended = std::move(ended)](const Error& cause) { std::call_once(*once, ended, cause); };
  if (const auto& capture = session.pipeline.flags.progress) {
    capture->on_end([end](const video::win::CaptureOutcome& outcome) {
      if (!outcome.asked) end(capture_end_error(outcome));
    });
  }
  if (session.peer_connection)
    session.peer_connection->set_on_failure([end](Error cause) { end(stack_end_error(cause)); });
}

webrtc::Configuration peer_connection_config(const host::HostConfig& config) {
  webrtc::Configuration out;
  if (config.ice_servers && !config.ice_servers->empty()) {
    out.ice_servers.push_back(webrtc::IceServer{*config.ice_servers, "", ""});
  }
  return out;
}

std::function<void(std::optional<webrtc::IceCandidateInit>)> send_local_candidate(Sender<ServerMsg> queue,
                                                                                  asio::any_io_executor executor) {
  return forward_candidates(std::make_shared<CandidateForwarder>(std::move(queue), std::move(executor), false));
}

void log_peer_connection_state(webrtc::PeerConnectionState state) {
  TLOG_INFO(kTarget, "peer connection: {}", webrtc::state_text(state));
}

asio::awaitable<Result<Session>> start_session(Sender<ServerMsg> queue, std::shared_ptr<const host::HostConfig> config,
                                               VideoParams params, std::uint32_t monitor) {
  PipelineStarter start_capture = video::win::start_pipeline;
  co_return co_await start_session(webrtc::gstreamer_stack(), std::move(queue), std::move(config), params, monitor,
                                   std::move(start_capture));
}

TORVEX_ASIO_FRAME_WARNING_OFF
asio::awaitable<Result<Session>> start_session(webrtc::Stack& stack, Sender<ServerMsg> queue,
                                               std::shared_ptr<const host::HostConfig> config, VideoParams params,
                                               std::uint32_t monitor, PipelineStarter start_capture) {
  // A local, so it goes when the body ends, before the caller resumes.
  Sender<ServerMsg> own_queue = std::move(queue);
  auto executor = co_await asio::this_coro::executor;

  // The monitor first: a start refused for it builds no peer connection.
  auto flags = video::win::PipelineFlags::create(params.bitrate_kbps);
  auto claimed = co_await claim_monitor(monitor, flags);
  if (!claimed) co_return fail(std::move(claimed.error()));
  PendingClaim claim(flags);

  auto pc = stack.create_peer_connection(peer_connection_config(*config), executor);
  if (!pc) co_return fail(std::move(pc.error()));
  std::shared_ptr<webrtc::PeerConnection> peer = std::move(*pc);

  auto track = peer->create_video_track(video_track_settings());
  if (!track) co_return fail(std::move(track.error()));
  std::shared_ptr<webrtc::VideoTrack> video = std::move(*track);
  auto rtp_sender = co_await peer->add_track(video);
  if (!rtp_sender) co_return fail(std::move(rtp_sender.error()));

  std::optional<video::win::PipelineHandle> pipeline;
  {
    auto [frames_tx, frames_rx] = channel<video::win::EncodedFrame>(video::win::kFrameQueueCapacity);
    auto thread = start_capture(params, monitor, std::move(frames_tx), flags);
    if (!thread) co_return fail(Error("starting capture/encode pipeline", std::move(thread.error())));
    claim.taken();
    pipeline.emplace(flags, std::move(*thread));
    video->set_on_keyframe_needed([keyframe = flags.keyframe] { keyframe->store(true); });

    std::shared_ptr<webrtc::SampleWriter> writer = video;
    asio::co_spawn(executor,
                   video_pump_task(std::move(frames_rx), std::move(writer), default_sample_duration(params.fps),
                                   PumpClock{}, flags.stop),
                   asio::detached);
    std::shared_ptr<webrtc::RtcpReader> reader = std::move(*rtp_sender);
    asio::co_spawn(executor, rtcp_reader_task(std::move(reader), flags.keyframe), asio::detached);
  }

  // From here a failure releases the PipelineHandle: stop raised, thread
  // detached; it ends by itself.
  const std::string label = "torvex-input";
  const webrtc::DataChannelOptions options = input_channel_options();
  auto data_channel = co_await peer->create_data_channel(label, options);
  if (!data_channel) co_return fail(std::move(data_channel.error()));
  std::shared_ptr<webrtc::DataChannel> input = std::move(*data_channel);

  std::shared_ptr<input::InputSink> sink = input::WindowsSink::create(monitor);
  input->set_on_open(on_open_closure());
  auto counts = std::make_shared<InputCounts>();
  auto last_totals_at = std::make_shared<LastTotalsAt>();
  input->set_on_message(on_message_closure(std::move(sink), std::make_shared<ChannelReply>(input), std::move(counts),
                                           std::move(last_totals_at)));

  auto candidates = std::make_shared<CandidateForwarder>(own_queue, executor, true);
  peer->set_on_ice_candidate(forward_candidates(candidates));
  peer->set_on_connection_state_change(&log_peer_connection_state);

  video::win::CaptureProgress& capture = *pipeline->flags.progress;
  auto raced = co_await offer_once_capture_runs(peer, capture);
  if (std::holds_alternative<CaptureEndedFirst>(raced)) {
    // The pending offer completes at the close; nobody waits for it.
    (void)co_await peer->close();
    co_return fail(capture_end_error(*capture.outcome()));
  }
  auto offer = std::get<Offer>(std::move(raced));
  if (!offer) co_return fail(std::move(offer.error()));
  webrtc::SessionDescription local_description = *offer;
  auto local = co_await peer->set_local_description(std::move(local_description));
  if (!local) co_return fail(std::move(local.error()));

  ServerMsg offer_msg{ServerMsg::Offer{std::move(offer->sdp)}};
  // A closed queue (the writer is gone) drops it; the start still succeeds.
  co_await own_queue.send(std::move(offer_msg));
  candidates->release();

  co_return Session(std::move(peer), std::move(*pipeline));
}
TORVEX_ASIO_FRAME_WARNING_ON

asio::awaitable<Result<>> apply_answer(const Session& session, std::string sdp) {
  auto answer = session.peer_connection->parse_answer(sdp);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return co_await session.peer_connection->set_remote_description(std::move(*answer));
}

asio::awaitable<Result<>> add_remote_candidate(const Session& session, std::string candidate,
                                               std::optional<std::string> sdp_mid,
                                               std::optional<std::uint16_t> sdp_mline_index) {
  // Built outside the co_await: GCC 12 destroys such temporaries twice.
  webrtc::IceCandidateInit init{std::move(candidate), std::move(sdp_mid), sdp_mline_index};
  co_return co_await session.peer_connection->add_ice_candidate(std::move(init));
}

asio::awaitable<void> close_session(Session taken) {
  Session session = std::move(taken);
  if (session.peer_connection) session.peer_connection->begin_close();
  auto& flags = session.pipeline.flags;
  if (flags.stop) flags.stop->store(true);
  if (auto thread = std::exchange(session.pipeline.thread, std::nullopt)) {
    // Blocks this worker until the capture thread has released everything.
    if (thread->joinable()) thread->join();
  }
  if (session.peer_connection && !session.peer_connection->is_closed()) {
    (void)co_await session.peer_connection->close();
  }
  session.peer_connection.reset();
  give_back_freed_memory();
}

void cap_allocator_arenas() {
#if defined(__GLIBC__)
  // glibc gives every thread that allocates an arena of its own and keeps
  // them; the capture, encoder and stack threads of each session would
  // leave theirs behind.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace torvex::net::session
