#include "net/signal/loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <exception>
#include <optional>

#include "common/log.h"
#include "host/pin.h"
#include "net/signal/displays.h"
#include "net/signal/json_reader.h"
#include "net/signal/ws_writer.h"

namespace torvex::net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kTarget = "torvex_stream_host::net::signal";

// None, or Some("text") with the text in its debug form.
std::string debug_option(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_quoted(*text) + ")" : "None";
}

// The generator that also draws the pairing PIN.
Result<std::uint32_t> secure_random_u32() {
  std::array<std::uint8_t, 4> bytes{};
  if (!host::system_random_bytes(bytes)) return fail("secure random generator failed");
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// The writer runs as a task of its own; `done` goes with it, so the
// receiving end of `done` sees the close once the writer has ended, however
// it ended.
asio::awaitable<void> run_writer(Receiver<ServerMsg> queue, WsStream& ws, Sender<bool> done) {
  (void)done;
  co_await ws_writer_task(std::move(queue), ws);
}

// One connection's state while its loop runs.
class Connection {
 public:
  Connection(std::shared_ptr<const host::HostConfig> config, Sender<ServerMsg> queue,
             std::unique_ptr<SessionControl> control)
      : config_(std::move(config)), queue_(std::move(queue)), control_(std::move(control)) {}

  // Handles one text frame; false when the connection must end.
  asio::awaitable<bool> on_text(std::string_view text) {
    auto msg = ClientMsg::deserialize(text);
    if (!msg) {
      co_await put(ErrorCode::BadJson, msg.error().message());
      co_return true;
    }
    if (auto* hello = std::get_if<ClientMsg::Hello>(&msg->value)) co_return co_await on_hello(*hello);
    if (!paired_) {
      co_await put(ErrorCode::Unauthorized, "send hello first");
      co_return false;
    }
    if (auto* start = std::get_if<ClientMsg::Start>(&msg->value)) {
      co_return co_await control_->start(*queue_, std::move(start->video));
    }
    if (auto* answer = std::get_if<ClientMsg::Answer>(&msg->value)) {
      co_await control_->answer(std::move(answer->sdp));
      co_return true;
    }
    if (auto* ice = std::get_if<ClientMsg::Ice>(&msg->value)) {
      co_await control_->ice(std::move(*ice));
      co_return true;
    }
    co_return false;  // bye
  }

  // The end steps that concern the connection's state: the session
  // control's, then the loop's own sending end. Destroying the connection
  // releases both as well, however the loop was left.
  asio::awaitable<void> end() {
    co_await control_->end();
    control_.reset();
    queue_.reset();
  }

 private:
  asio::awaitable<bool> on_hello(ClientMsg::Hello& hello) {
    if (!pin_matches(hello.pin, config_->pin)) {
      TLOG_WARN(kTarget, "rejected client {}: bad PIN", debug_option(hello.client));
      co_await put(ErrorCode::BadPin, "pairing PIN did not match");
      co_return false;
    }
    paired_ = true;
    auto id = secure_random_u32();
    if (!id) {
      // Without a session id there is no welcome to send.
      TLOG_ERROR(kTarget, "client {} not paired: {:#}", debug_option(hello.client), id.error());
      co_return false;
    }
    auto session_id = session_id_text(*id);
    TLOG_INFO(kTarget, "client {} paired, session {}", debug_option(hello.client), session_id);
    ServerMsg::Welcome welcome;
    welcome.host_name = config_->name;
    welcome.session_id = std::move(session_id);
    welcome.v = 1;
    if (config_->ice_servers) welcome.ice_servers = *config_->ice_servers;
    welcome.displays = list_displays();
    ServerMsg reply{std::move(welcome)};
    co_await put(reply);
    co_return true;
  }

  // Waits for room; a closed queue (writer gone) drops the message. The
  // message is passed by reference and moved in only here: GCC 12 destroys
  // some temporaries of a co_await expression twice.
  asio::awaitable<void> put(ServerMsg& msg) { co_await queue_->send(std::move(msg)); }
  asio::awaitable<void> put(ErrorCode code, std::string message) {
    ServerMsg reply = ServerMsg::error(code, std::move(message));
    co_await put(reply);
  }

  std::shared_ptr<const host::HostConfig> config_;
  std::optional<Sender<ServerMsg>> queue_;
  std::unique_ptr<SessionControl> control_;
  bool paired_ = false;
};

// Reads and handles frames until the connection must end.
asio::awaitable<void> read_loop(WsStream& ws, Connection& connection) {
  beast::flat_buffer buffer;
  for (bool go_on = true; go_on;) {
    buffer.clear();
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A close frame ends the loop quietly; anything else is a read failure.
      if (ec != beast::websocket::error::closed) TLOG_DEBUG(kTarget, "ws recv: {}", ec.message());
      co_return;
    }
    if (!ws.got_text()) continue;
    const auto data = buffer.cdata();
    go_on = co_await connection.on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
}

}  // namespace

bool pin_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

std::string session_id_text(std::uint32_t id) { return fmt::format("{:08x}", id); }

asio::awaitable<void> handle_socket(WsStream& ws, std::shared_ptr<const host::HostConfig> config,
                                    const SessionControlFactory& make_control) {
  auto [queue_tx, queue_rx] = channel<ServerMsg>(kQueueCapacity);
  auto [done_tx, done_rx] = channel<bool>(1);
  asio::co_spawn(ws.get_executor(), run_writer(std::move(queue_rx), ws, std::move(done_tx)), asio::detached);

  // Whatever ends the loop, an exception included, the end steps run and the
  // writer has finished with `ws` before this returns.
  std::exception_ptr failure;
  std::optional<Sender<ServerMsg>> queue(std::move(queue_tx));
  try {
    Connection connection(config, std::move(*queue), make_control(config));
    try {
      co_await read_loop(ws, connection);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await connection.end();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  queue.reset();  // still here when the connection could not be made
  co_await done_rx.recv();  // the writer has written what was queued, or failed
  if (failure) std::rethrow_exception(failure);
}

}  // namespace torvex::net::signal
