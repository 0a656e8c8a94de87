#include "net/signal/session_control.h"

#include <algorithm>

#include "common/log.h"

namespace torvex::net::signal {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = log::target::kSignal;

// At most one session, from a successful "start" until the end step.
class StreamSessions final : public SessionControl {
 public:
  StreamSessions(std::shared_ptr<const host::HostConfig> config, SessionStarter start)
      : config_(std::move(config)), start_(std::move(start)) {}

  asio::awaitable<bool> start(const Sender<ServerMsg>& queue, std::optional<VideoRequest> video) override {
    if (session_) co_return true;
    const StreamRequest request = resolve_video_params(video, config_->monitor);
    TLOG_INFO(kTarget, "starting session: {:?} on monitor {}", request.params, request.monitor);
    Sender<ServerMsg> session_queue = queue;
    auto starting = start_(std::move(session_queue), config_, request.params, request.monitor);
    auto started = co_await std::move(starting);
    if (started) {
      session_.emplace(std::move(*started));
      close_on_unasked_end(*session_);
      co_return true;
    }
    TLOG_ERROR(kTarget, "session start failed: {:#}", started.error());
    ServerMsg reply = ServerMsg::error(ErrorCode::StartFailed, started.error().chain());
    Sender<ServerMsg> reply_queue = queue;
    co_await reply_queue.send(std::move(reply));
    co_return false;
  }

  asio::awaitable<void> answer(std::string sdp) override {
    if (!session_) co_return;
    // Each operation is made before it is awaited: GCC 12 mishandles
    // arguments built inside a co_await expression.
    auto applying = session::apply_answer(*session_, std::move(sdp));
    auto applied = co_await std::move(applying);
    if (!applied) TLOG_ERROR(kTarget, "set remote description: {:#}", applied.error());
  }

  asio::awaitable<void> ice(IceCandidate candidate) override {
    if (!session_) co_return;
    auto adding = session::add_remote_candidate(*session_, std::move(candidate.candidate), std::move(candidate.sdp_mid),
                                                candidate.sdp_mline_index);
    auto added = co_await std::move(adding);
    if (!added) TLOG_DEBUG(kTarget, "add ice candidate: {:#}", added.error());
  }

  void set_closer(std::function<void(std::string)> closer) override {
    closer_ = std::make_shared<std::function<void(std::string)>>(std::move(closer));
  }

  asio::awaitable<void> end() override {
    if (!session_) co_return;
    session::Session held = std::move(*session_);
    session_.reset();
    auto closing = session::close_session(std::move(held));
    co_await std::move(closing);
  }

 private:
  // A session that ends by itself (its capture thread ended unasked, or the
  // stack failed) ends the connection with its cause.
  void close_on_unasked_end(const session::Session& held) {
    if (!closer_) return;
    session::watch_unasked_end(held, [closer = closer_](const Error& cause) {
      TLOG_INFO(kTarget, "ending the connection: {:#}", cause);
      (*closer)(close_reason_text(cause.chain()));
    });
  }

  std::shared_ptr<const host::HostConfig> config_;
  SessionStarter start_;
  std::optional<session::Session> session_;
  std::shared_ptr<std::function<void(std::string)>> closer_;
};

}  // namespace

std::string close_reason_text(std::string text) {
  if (text.size() <= kCloseReasonMax) return text;
  std::size_t end = kCloseReasonMax;
  // Back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

StreamRequest resolve_video_params(const std::optional<VideoRequest>& request, std::uint32_t configured_monitor) {
  StreamRequest out{VideoParams{}, configured_monitor};
  if (!request) return out;
  if (request->width) out.params.width = *request->width;
  if (request->height) out.params.height = *request->height;
  if (request->fps) out.params.fps = std::clamp<std::uint32_t>(*request->fps, 24, 144);
  if (request->bitrate_kbps) out.params.bitrate_kbps = std::clamp<std::uint32_t>(*request->bitrate_kbps, 1000, 150000);
  if (request->monitor) out.monitor = *request->monitor;
  return out;
}

SessionControlFactory stream_session_control() {
  return stream_session_control([](Sender<ServerMsg> queue, std::shared_ptr<const host::HostConfig> config,
                                   VideoParams params, std::uint32_t monitor) {
    return session::start_session(std::move(queue), std::move(config), params, monitor);
  });
}

SessionControlFactory stream_session_control(SessionStarter start) {
  return [start = std::move(start)](std::shared_ptr<const host::HostConfig> config) {
    return std::make_unique<StreamSessions>(std::move(config), start);
  };
}

}  // namespace torvex::net::signal
