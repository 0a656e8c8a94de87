// One WebRTC session per paired client: the peer connection with its H.264
// track and input data channel, fed by a capture thread.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/channel.h"
#include "common/error.h"
#include "common/video_params.h"
#include "host/config.h"
#include "net/session/webrtc.h"
#include "net/protocol/messages.h"
#include "video/win/capture_thread.h"

namespace torvex::net::session {

// What the signaling reader keeps for a started client.
struct Session {
  std::shared_ptr<webrtc::PeerConnection> peer_connection;
  video::win::PipelineHandle pipeline;

  Session(std::shared_ptr<webrtc::PeerConnection> pc, video::win::PipelineHandle handle)
      : peer_connection(std::move(pc)), pipeline(std::move(handle)) {}
  Session(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// How the capture thread is started (video::win::start_pipeline unless a
// test says otherwise).
using PipelineStarter = std::function<Result<std::thread>(VideoParams, std::uint32_t, video::win::FrameSender,
                                                          const video::win::PipelineFlags&)>;

// Calls `ended` once, from any thread, with the cause when the session ends
// by itself: its capture thread ended unasked ("capture pipeline stopped"
// over the thread's own error) or the stack failed ("WebRTC stack stopped"
// over the stack's error). Never once the session's close has begun.
void watch_unasked_end(const Session& session, std::function<void(const Error&)> ended);

// How long a start waits for its monitor while the session holding it closes.
inline constexpr std::chrono::milliseconds kMonitorReleaseWait{3000};

// Builds the session on the real stack; `queue` is released before return.
boost::asio::awaitable<Result<Session>> start_session(Sender<protocol::ServerMsg> queue,
                                                      std::shared_ptr<const host::HostConfig> config,
                                                      VideoParams params, std::uint32_t monitor);
// The same on a given stack (tests).
boost::asio::awaitable<Result<Session>> start_session(webrtc::Stack& stack, Sender<protocol::ServerMsg> queue,
                                                      std::shared_ptr<const host::HostConfig> config,
                                                      VideoParams params, std::uint32_t monitor,
                                                      PipelineStarter start_capture = video::win::start_pipeline);

// No ICE server without URLs, else one entry holding every URL in order.
webrtc::Configuration peer_connection_config(const host::HostConfig& config);

// The peer connection's ICE-candidate handler: every gathered candidate goes
// out as "ice" (sdpMid "", sdpMlineIndex 0), in the order gathered, waiting
// on `executor` while the queue is full; the end of gathering sends nothing.
std::function<void(std::optional<webrtc::IceCandidateInit>)> send_local_candidate(
    Sender<protocol::ServerMsg> queue, boost::asio::any_io_executor executor);

// "peer connection: {}" at INFO; nothing else.
void log_peer_connection_state(webrtc::PeerConnectionState state);

boost::asio::awaitable<Result<>> apply_answer(const Session& session, std::string sdp);
boost::asio::awaitable<Result<>> add_remote_candidate(const Session& session, std::string candidate,
                                                      std::optional<std::string> sdp_mid,
                                                      std::optional<std::uint16_t> sdp_mline_index);
// Stop flag, wait for the capture thread, close the peer connection, give
// the freed memory back. Never fails.
boost::asio::awaitable<void> close_session(Session session);

// At most two allocator arenas for a host that runs session after session
// (called once at start, before any other thread); close_session gives what
// a closed session freed back to the system.
void cap_allocator_arenas();

}  // namespace torvex::net::session
