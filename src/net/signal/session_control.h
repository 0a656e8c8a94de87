// What a paired connection's "start", "answer" and "ice" messages, and the
// connection's end, are handed to.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "host/config.h"
#include "net/signal/messages.h"

namespace torvex::net::signal {

// One per connection; the loop calls it one message at a time.
class SessionControl {
 public:
  virtual ~SessionControl() = default;

  // "start". `queue` is the connection's queue: a session takes its own
  // sending ends from it. Returns false when the connection must end.
  virtual boost::asio::awaitable<bool> start(const Sender<ServerMsg>& queue, std::optional<VideoRequest> video) = 0;
  virtual boost::asio::awaitable<void> answer(std::string sdp) = 0;
  virtual boost::asio::awaitable<void> ice(IceCandidate candidate) = 0;
  // The first of the connection's end steps, on every way out of the loop:
  // a held session is closed and released.
  virtual boost::asio::awaitable<void> end() = 0;
};

using SessionControlFactory = std::function<std::unique_ptr<SessionControl>(std::shared_ptr<const host::HostConfig>)>;

// The session control every /ws connection gets from now on; installed once
// at start-up, before serving.
void install_session_control(SessionControlFactory factory);

// The installed one. Without one, every "start" fails with "start_failed"
// and ends the connection; "answer" and "ice" are dropped.
SessionControlFactory installed_session_control();

}  // namespace torvex::net::signal
