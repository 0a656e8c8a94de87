#pragma once
// A WebRTC stack in memory for the session tests: it records every call in
// order, can fail any of them, and lets a test play the stack's part (gathered
// candidates, state changes, messages on the data channel, RTCP batches).
// Also a capture thread stand-in that delivers a few frames and waits for its
// stop flag.

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "net/session/session.h"
#include "net/session/webrtc.h"
#include "testkit/call_log.h"
#include "testkit/wait.h"

namespace torvex::net::session::testkit {

// The calls, in order, as short names.
using torvex::testkit::CallLog;
using torvex::testkit::eventually;

class FakePeer;

class FakeTrack final : public webrtc::VideoTrack {
 public:
  explicit FakeTrack(webrtc::TrackSettings s) : settings_(std::move(s)) {}
  const webrtc::TrackSettings& settings() const override { return settings_; }
  boost::asio::awaitable<Result<>> write_sample(webrtc::Sample sample) override;
  void set_on_keyframe_needed(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    on_keyframe_needed_ = std::move(handler);
  }
  std::vector<webrtc::Sample> samples();
  // What the real track does when its queue overflows.
  void ask_for_keyframe() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_keyframe_needed_;
    }
    if (handler) handler();
  }

 private:
  webrtc::TrackSettings settings_;
  std::mutex mutex_;
  std::vector<webrtc::Sample> samples_;
  std::function<void()> on_keyframe_needed_;
};

// Reads the batches a test feeds it; fails once the connection is closed.
class FakeSender final : public webrtc::RtpSender {
 public:
  FakeSender();
  boost::asio::awaitable<Result<std::vector<webrtc::RtcpPacket>>> read_rtcp(std::span<std::uint8_t> buffer) override;
  void feed(std::vector<webrtc::RtcpPacket> batch) { (void)batches_tx_->try_send(std::move(batch)); }
  void stop() { batches_tx_.reset(); }

 private:
  using Ends = std::pair<Sender<std::vector<webrtc::RtcpPacket>>, Receiver<std::vector<webrtc::RtcpPacket>>>;
  explicit FakeSender(Ends ends) : batches_tx_(std::move(ends.first)), batches_rx_(std::move(ends.second)) {}

  std::optional<Sender<std::vector<webrtc::RtcpPacket>>> batches_tx_;
  Receiver<std::vector<webrtc::RtcpPacket>> batches_rx_;
};

class FakeChannel final : public webrtc::DataChannel {
 public:
  std::string label() const override { return "torvex-input"; }
  Result<> send_binary(std::span<const std::uint8_t> bytes) override;
  void set_on_open(std::function<void()> handler) override { on_open = std::move(handler); }
  void set_on_message(std::function<void(std::span<const std::uint8_t>, bool)> handler) override {
    on_message = std::move(handler);
  }

  std::function<void()> on_open;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> sent;
};

// Step names a test can make fail: "create_peer_connection",
// "create_video_track", "add_track", "create_data_channel", "create_offer",
// "set_local_description", "parse_answer", "set_remote_description",
// "add_ice_candidate".
class FakeStack final : public webrtc::Stack {
 public:
  Result<std::shared_ptr<webrtc::PeerConnection>> create_peer_connection(
      const webrtc::Configuration& config, boost::asio::any_io_executor executor) override;

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::string fail_at;
  // Gathered inside set_local_description, which then yields to the
  // executor before it completes, the way the real stack can.
  std::vector<webrtc::IceCandidateInit> gathered_on_local_description;
  std::optional<webrtc::Configuration> config;
  // create_offer waits, like the real stack, until a sample reached the
  // track (or 10 s); a close meanwhile makes it fail at once.
  bool offer_waits_for_sample = false;
  // What the last set-up made; weak, so tests see what was released.
  std::weak_ptr<FakePeer> peer;
  std::weak_ptr<FakeTrack> track;
  std::weak_ptr<FakeSender> sender;
  std::weak_ptr<FakeChannel> channel;

  bool fails(std::string_view step) const { return fail_at == step; }
};

class FakePeer final : public webrtc::PeerConnection {
 public:
  explicit FakePeer(FakeStack& stack) : stack_(stack), log_(stack.log) {}
  ~FakePeer() override;

  Result<std::shared_ptr<webrtc::VideoTrack>> create_video_track(const webrtc::TrackSettings& settings) override;
  boost::asio::awaitable<Result<std::shared_ptr<webrtc::RtpSender>>> add_track(
      std::shared_ptr<webrtc::VideoTrack> track) override;
  boost::asio::awaitable<Result<std::shared_ptr<webrtc::DataChannel>>> create_data_channel(
      const std::string& label, const webrtc::DataChannelOptions& options) override;
  void set_on_ice_candidate(std::function<void(std::optional<webrtc::IceCandidateInit>)> handler) override;
  void set_on_connection_state_change(std::function<void(webrtc::PeerConnectionState)> handler) override;
  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_offer() override;
  boost::asio::awaitable<Result<>> set_local_description(webrtc::SessionDescription description) override;
  Result<webrtc::SessionDescription> parse_answer(const std::string& sdp) override;
  boost::asio::awaitable<Result<>> set_remote_description(webrtc::SessionDescription description) override;
  boost::asio::awaitable<Result<>> add_ice_candidate(webrtc::IceCandidateInit candidate) override;
  void set_on_failure(std::function<void(Error)> handler) override;
  void begin_close() override { close_begun = true; }
  boost::asio::awaitable<Result<>> close() override;
  bool is_closed() const override { return closed_.load(); }

  // The stack's side.
  void gather(std::optional<webrtc::IceCandidateInit> candidate) { on_ice_(std::move(candidate)); }
  void change_state(webrtc::PeerConnectionState state) { on_state_(state); }
  // The stack failing by itself (a pipeline error, a lost data channel).
  void fail_by_itself(Error cause);
  // Called inside close(), before the handlers go.
  std::function<void()> on_close;

  webrtc::DataChannelOptions channel_options;
  std::string channel_label;
  std::optional<webrtc::SessionDescription> local, remote;
  std::vector<webrtc::IceCandidateInit> remote_candidates;
  int close_calls = 0;
  std::atomic<bool> close_begun = false;

 private:
  FakeStack& stack_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeSender> sender_;
  std::shared_ptr<FakeChannel> channel_;
  std::function<void(std::optional<webrtc::IceCandidateInit>)> on_ice_;
  std::function<void(webrtc::PeerConnectionState)> on_state_;
  std::mutex failure_mutex_;
  std::function<void(Error)> on_failure_;
  std::optional<Error> failure_;
  std::atomic<bool> closed_ = false;
};

// A capture thread stand-in: sends `frames` frames of `bytes` bytes with
// duration `frame_duration`, then waits for the stop flag. Like a desktop
// duplication, it holds its monitor while it runs: a second one on a held
// monitor ends at once with an error.
struct FakeCapture {
  int frames = 0;
  std::size_t bytes = 0;
  std::chrono::nanoseconds frame_duration{0};
  bool fail_start = false;  // thread creation fails
  // Ends by itself with this error after its frames, once `fail_now` is
  // up (at once without it).
  std::optional<std::string> fail_with;
  std::shared_ptr<std::atomic<bool>> fail_now;
  // How long the teardown takes after stop is seen.
  std::chrono::milliseconds teardown{0};
  // Set-up fails with this error after `set_up_time`, before any frame.
  std::optional<std::string> fail_set_up;
  std::chrono::milliseconds set_up_time{0};

  std::shared_ptr<CallLog> log;
  std::optional<video::win::PipelineFlags> flags;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  PipelineStarter starter();
};

// A two-thread io_context for the session operations (close_session blocks
// its worker while it waits for the capture thread).
class Runtime {
 public:
  Runtime();
  ~Runtime();
  boost::asio::io_context& io() { return io_; }
  // Runs `op` to completion on the runtime.
  template <class T>
  T run(boost::asio::awaitable<T> op);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace torvex::net::session::testkit

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

template <class T>
T torvex::net::session::testkit::Runtime::run(boost::asio::awaitable<T> op) {
  std::promise<T> promise;
  auto result = promise.get_future();
  boost::asio::co_spawn(
      io_,
      [op = std::move(op), &promise]() mutable -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            promise.set_value();
          } else {
            promise.set_value(co_await std::move(op));
          }
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return result.get();
}
