#pragma once
// The host's HTTP server: /ws, /health, the test page, the listener and the
// graceful shutdown on Ctrl-C.

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "host/config.h"
#include "net/signal/http_connection.h"
#include "net/signal/loop.h"
#include "net/signal/session_control.h"

namespace torvex::net::signal {

// What the server lets its HTTP connections hold.
struct ServerLimits {
  ConnectionLimits connection;
  // Open HTTP connections at most. At the bound a new connection takes the
  // place of another that is not answering (see evicted_before).
  std::size_t max_connections = 512;
  // After Ctrl-C, how long exchanges in progress may take before the
  // connections are closed.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(3);
  // What each /ws connection may do before it has paired.
  LoopLimits loop;
};

// Observation and replacement points for tests; the defaults are the
// product's behaviour.
struct ServerHooks {
  ServerLimits limits;
  // A second Ctrl-C during the shutdown. Default: the process ends at once,
  // the way an interrupt ends it when nobody handles it.
  std::function<void()> on_second_interrupt;
  // Called once the listener is open and Ctrl-C is watched, with the bound
  // address (the system's port when the configured one is 0).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_serving;
  // Starts the advertisement; what it returns is held until serving has
  // ended. Default: net::discovery::MdnsAdvertiser::start.
  std::function<Result<std::shared_ptr<void>>(const std::string& name, std::uint16_t port)> start_advertiser;
  // What each /ws connection hands its stream messages to. Default: sessions
  // on the host's WebRTC stack.
  SessionControlFactory session_control;
};

// Serves until Ctrl-C and the graceful shutdown; fails with the listener's
// error when the port cannot be opened.
boost::asio::awaitable<Result<void>> run_server(host::HostConfig config);
boost::asio::awaitable<Result<void>> run_server(host::HostConfig config, ServerHooks hooks);

}  // namespace torvex::net::signal
