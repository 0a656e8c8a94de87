#include "fake_stack.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <set>

namespace torvex::net::session::testkit {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Result<>> FakeTrack::write_sample(webrtc::Sample sample) {
  std::lock_guard lock(mutex_);
  samples_.push_back(std::move(sample));
  co_return Result<>{};
}

std::vector<webrtc::Sample> FakeTrack::samples() {
  std::lock_guard lock(mutex_);
  return samples_;
}

FakeSender::FakeSender() : FakeSender(channel<std::vector<webrtc::RtcpPacket>>(16)) {}

asio::awaitable<Result<std::vector<webrtc::RtcpPacket>>> FakeSender::read_rtcp(std::span<std::uint8_t>) {
  auto batch = co_await batches_rx_.recv();
  if (!batch) co_return fail("RTPSender has been stopped");
  co_return std::move(*batch);
}

Result<> FakeChannel::send_binary(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex);
  sent.emplace_back(bytes.begin(), bytes.end());
  return {};
}

Result<std::shared_ptr<webrtc::PeerConnection>> FakeStack::create_peer_connection(const webrtc::Configuration& c,
                                                                                  asio::any_io_executor) {
  log->add("create_peer_connection");
  config = c;
  if (fails("create_peer_connection")) return fail("peer connection refused");
  auto p = std::make_shared<FakePeer>(*this);
  peer = p;
  return p;
}

Result<std::shared_ptr<webrtc::VideoTrack>> FakePeer::create_video_track(const webrtc::TrackSettings& settings) {
  log_->add("create_video_track");
  if (stack_.fails("create_video_track")) return fail("track refused");
  auto t = std::make_shared<FakeTrack>(settings);
  stack_.track = t;
  return t;
}

asio::awaitable<Result<std::shared_ptr<webrtc::RtpSender>>> FakePeer::add_track(std::shared_ptr<webrtc::VideoTrack>) {
  log_->add("add_track");
  if (stack_.fails("add_track")) co_return fail("add track refused");
  sender_ = std::make_shared<FakeSender>();
  stack_.sender = sender_;
  co_return std::shared_ptr<webrtc::RtpSender>(sender_);
}

asio::awaitable<Result<std::shared_ptr<webrtc::DataChannel>>> FakePeer::create_data_channel(
    const std::string& label, const webrtc::DataChannelOptions& options) {
  log_->add("create_data_channel");
  channel_label = label;
  channel_options = options;
  if (stack_.fails("create_data_channel")) co_return fail("data channel refused");
  channel_ = std::make_shared<FakeChannel>();
  stack_.channel = channel_;
  co_return std::shared_ptr<webrtc::DataChannel>(channel_);
}

void FakePeer::set_on_ice_candidate(std::function<void(std::optional<webrtc::IceCandidateInit>)> handler) {
  log_->add("set_on_ice_candidate");
  on_ice_ = std::move(handler);
}

void FakePeer::set_on_connection_state_change(std::function<void(webrtc::PeerConnectionState)> handler) {
  log_->add("set_on_connection_state_change");
  on_state_ = std::move(handler);
}

void FakePeer::set_on_failure(std::function<void(Error)> handler) {
  std::optional<Error> failure;
  {
    std::lock_guard lock(failure_mutex_);
    on_failure_ = handler;
    failure = failure_;
  }
  if (failure && handler) handler(*failure);
}

void FakePeer::fail_by_itself(Error cause) {
  std::function<void(Error)> handler;
  {
    std::lock_guard lock(failure_mutex_);
    if (closed_ || close_begun || failure_) return;
    failure_ = cause;
    handler = on_failure_;
  }
  if (handler) handler(std::move(cause));
}

asio::awaitable<Result<webrtc::SessionDescription>> FakePeer::create_offer() {
  log_->add("create_offer");
  if (stack_.fails("create_offer")) co_return fail("offer refused");
  if (stack_.offer_waits_for_sample) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto has_sample = [track = stack_.track] {
      auto t = track.lock();
      return t && !t->samples().empty();
    };
    while (!has_sample() && !closed_) {
      if (std::chrono::steady_clock::now() > deadline)
        co_return fail("create_offer: no sample reached the video track within 10 s");
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (closed_) co_return fail("create_offer: peer connection closed");
  }
  co_return webrtc::SessionDescription{webrtc::SdpType::Offer, "v=0 fake offer"};
}

asio::awaitable<Result<>> FakePeer::set_local_description(webrtc::SessionDescription description) {
  log_->add("set_local_description");
  if (stack_.fails("set_local_description")) co_return fail("local description refused");
  local = std::move(description);
  if (!stack_.gathered_on_local_description.empty()) {
    for (auto& candidate : stack_.gathered_on_local_description) on_ice_(candidate);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return Result<>{};
}

Result<webrtc::SessionDescription> FakePeer::parse_answer(const std::string& sdp) {
  log_->add("parse_answer");
  if (stack_.fails("parse_answer") || !sdp.starts_with("v=0")) return fail("SdpInvalidSyntax: " + sdp);
  return webrtc::SessionDescription{webrtc::SdpType::Answer, sdp};
}

asio::awaitable<Result<>> FakePeer::set_remote_description(webrtc::SessionDescription description) {
  log_->add("set_remote_description " + description.sdp);
  if (stack_.fails("set_remote_description")) co_return fail("remote description refused");
  remote = std::move(description);
  co_return Result<>{};
}

asio::awaitable<Result<>> FakePeer::add_ice_candidate(webrtc::IceCandidateInit candidate) {
  log_->add("add_ice_candidate " + candidate.candidate);
  if (!remote) co_return fail("InvalidStateError: remote description is not set");
  if (stack_.fails("add_ice_candidate")) co_return fail("candidate refused");
  remote_candidates.push_back(std::move(candidate));
  co_return Result<>{};
}

asio::awaitable<Result<>> FakePeer::close() {
  log_->add("close");
  ++close_calls;
  if (closed_) co_return Result<>{};
  closed_ = true;
  if (on_close) on_close();
  // The stack lets go of everything: handlers, sender, channel.
  on_ice_ = nullptr;
  on_state_ = nullptr;
  {
    std::lock_guard lock(failure_mutex_);
    on_failure_ = nullptr;
  }
  if (sender_) sender_->stop();
  sender_.reset();
  channel_.reset();
  co_return Result<>{};
}

FakePeer::~FakePeer() {
  if (sender_) sender_->stop();
}

namespace {

// The monitors that fake captures hold, across all of them.
struct HeldMonitors {
  std::mutex mutex;
  std::set<std::uint32_t> held;

  bool take(std::uint32_t monitor) {
    std::lock_guard lock(mutex);
    return held.insert(monitor).second;
  }
  void give_back(std::uint32_t monitor) {
    std::lock_guard lock(mutex);
    held.erase(monitor);
  }
};

// Never destroyed: a detached capture thread may give its monitor back after
// the test's statics are gone.
HeldMonitors& held_monitors() {
  static HeldMonitors& h = *new HeldMonitors;
  return h;
}

}  // namespace

PipelineStarter FakeCapture::starter() {
  return [this](VideoParams, std::uint32_t monitor, video::win::FrameSender tx,
                const video::win::PipelineFlags& f) -> Result<std::thread> {
    if (log) log->add("start_pipeline");
    if (fail_start) return torvex::fail("Resource temporarily unavailable");
    flags = f;
    return std::thread([tx = std::move(tx), f, monitor, n = frames, size = bytes, d = frame_duration, done = ended,
                        log = log, fail_with = fail_with, fail_now = fail_now, teardown = teardown,
                        fail_set_up = fail_set_up, set_up_time = set_up_time]() mutable {
      auto end = [&](std::optional<Error> error) {
        const bool asked = f.stop->load();
        f.progress->finish(video::win::CaptureOutcome{std::move(error), asked});
        f.stop->store(true);
        if (log) log->add("capture ended");
        done->store(true);
      };
      if (!held_monitors().take(monitor)) {
        end(Error("DuplicateOutput", Error("E_ACCESSDENIED: the monitor is duplicated elsewhere")));
        return;
      }
      std::this_thread::sleep_for(set_up_time);
      if (fail_set_up) {
        held_monitors().give_back(monitor);
        end(Error(*fail_set_up));
        return;
      }
      f.progress->mark_started();
      for (int i = 0; i < n && !f.stop->load(); ++i) {
        video::win::EncodedFrame frame{d, std::make_shared<const std::vector<std::uint8_t>>(size, 0x17), i == 0};
        while (tx.try_send(frame) == TrySend::Full && !f.stop->load()) std::this_thread::sleep_for(1ms);
      }
      if (fail_with && fail_now) {
        while (!fail_now->load() && !f.stop->load()) std::this_thread::sleep_for(1ms);
      }
      if (!fail_with) {
        while (!f.stop->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(teardown);
      }
      held_monitors().give_back(monitor);
      end(fail_with ? std::optional<Error>(Error(*fail_with)) : std::nullopt);
    });
  };
}

Runtime::Runtime() {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace torvex::net::session::testkit
