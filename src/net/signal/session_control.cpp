#include "net/signal/session_control.h"

#include <mutex>

#include "common/log.h"

namespace torvex::net::signal {

namespace {

constexpr std::string_view kTarget = "torvex_stream_host::net::signal";

// A host built without stream sessions: no session is ever held.
class NoSessions final : public SessionControl {
 public:
  boost::asio::awaitable<bool> start(const Sender<ServerMsg>& queue, std::optional<VideoRequest>) override {
    Error error("streaming sessions are not available in this build");
    TLOG_ERROR(kTarget, "session start failed: {:#}", error);
    auto reply_queue = queue;
    ServerMsg reply = ServerMsg::error(ErrorCode::StartFailed, error.chain());
    co_await reply_queue.send(std::move(reply));
    co_return false;
  }
  boost::asio::awaitable<void> answer(std::string) override { co_return; }
  boost::asio::awaitable<void> ice(IceCandidate) override { co_return; }
  boost::asio::awaitable<void> end() override { co_return; }
};

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}

SessionControlFactory& factory_slot() {
  static SessionControlFactory f;
  return f;
}

}  // namespace

void install_session_control(SessionControlFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

SessionControlFactory installed_session_control() {
  std::lock_guard lock(factory_mutex());
  if (factory_slot()) return factory_slot();
  return [](std::shared_ptr<const host::HostConfig>) { return std::make_unique<NoSessions>(); };
}

}  // namespace torvex::net::signal
