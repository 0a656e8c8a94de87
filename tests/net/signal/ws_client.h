#pragma once
// A blocking WebSocket client over loopback for the /ws tests, a session
// control that records what the loop hands it, and JSON helpers.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "net/signal/server.h"
#include "net/signal/session_control.h"
#include "testkit/call_log.h"

namespace torvex::net::signal::testkit {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WsClient {
 public:
  struct Options {
    // Receive buffer of the client's socket, set before connecting (0: default).
    int receive_buffer = 0;
    // Extra handshake headers.
    std::function<void(websocket::request_type&)> decorate;
    // Loopback address the client connects from (empty: the system's choice).
    std::string source_address;
  };

  explicit WsClient(std::uint16_t port) : WsClient(port, Options{}) {}
  WsClient(std::uint16_t port, Options options);

  const websocket::response_type& handshake_response() const { return response_; }

  void send(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping() { ws_.ping({}); }
  // One frame of a message; `fin` ends the message.
  void send_frame(const std::string& payload, bool fin);
  // The next text message; fails the test and returns nullopt on an error.
  std::optional<std::string> recv();
  nlohmann::json recv_json();
  // True when the next read fails because the host ended the connection.
  bool ended_by_host();

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }
  // Runs the client's asynchronous operations.
  boost::asio::io_context& context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
};

// How many events hold `text`, once at least `at_least` do (or a minute
// has passed): the host may log after the client has seen the effect.
std::size_t wait_for_log(const log::Capture& capture, std::string_view text, std::size_t at_least = 1);

// What the loop handed to the recording session control, in order.
struct ControlRecord : torvex::testkit::CallLog {
  // What start does: queue an "offer" through a sending end it keeps until
  // end(), then succeed, or queue "start_failed" and end the connection.
  bool start_succeeds = true;
  // answer throws instead of returning.
  bool answer_throws = false;
};

// A recording session control for every connection of a server made with
// its hooks().
class RecordingControl {
 public:
  ControlRecord& record() { return *record_; }
  SessionControlFactory factory() const;
  ServerHooks hooks() const {
    ServerHooks h;
    h.session_control = factory();
    return h;
  }

 private:
  std::shared_ptr<ControlRecord> record_ = std::make_shared<ControlRecord>();
};

}  // namespace torvex::net::signal::testkit
