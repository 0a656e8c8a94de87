#include "net/signal/loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/random.h"
#include "net/signal/displays.h"
#include "net/signal/pairing_guard.h"
#include "net/signal/ws_writer.h"

namespace torvex::net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kTarget = log::target::kSignal;

std::mutex g_id_source_mutex;
RandomBytes g_id_source = system_random_bytes;

// The connections that have not paired yet, oldest first, each with its
// client address and a way to end it on its own strand.
class Unpaired {
 public:
  using Ender = std::function<void()>;

  std::uint64_t add(Ender end, const std::string& address, const LoopLimits& limits) {
    Ender victim;
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      auto room = make_room(address, limits);
      if (room != entries_.end()) {
        victim = std::move(room->end);
        forget(room);
      }
      id = next_id_++;
      entries_.push_back({id, address, std::move(end)});
      ++per_address_[address];
    }
    if (victim) victim();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it != entries_.end()) forget(it);
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::string address;
    Ender end;
  };

  // The entry that makes room for a new one from `address`, if one must:
  // at the address's share its own oldest; at the bound the oldest of the
  // address that holds the most, the new one counted, so an address with
  // few keeps them however many others open.
  std::list<Entry>::iterator make_room(const std::string& address, const LoopLimits& limits) {
    const auto oldest_of = [this](auto holds) {
      return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return holds(e.address); });
    };
    const auto own_entry = per_address_.find(address);
    const std::size_t own = own_entry == per_address_.end() ? 0 : own_entry->second;
    const auto from_own = [&](const std::string& a) { return a == address; };
    const auto per_address = limits.max_unpaired_per_address;
    if (per_address > 0 && own >= per_address) return oldest_of(from_own);
    if (limits.max_unpaired == 0 || entries_.size() < limits.max_unpaired) return entries_.end();
    std::size_t most = 0;
    for (const auto& [a, n] : per_address_) {
      if (a != address) most = std::max(most, n);
    }
    if (own > 0 && own + 1 >= most) return oldest_of(from_own);
    // Of the addresses that hold the most, the one whose oldest is oldest.
    return oldest_of([&](const std::string& a) { return a != address && per_address_.at(a) == most; });
  }

  void forget(std::list<Entry>::iterator it) {
    if (auto n = per_address_.find(it->address); n != per_address_.end() && --n->second == 0) per_address_.erase(n);
    entries_.erase(it);
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
  std::map<std::string, std::size_t> per_address_;
  std::uint64_t next_id_ = 0;
};

Unpaired& unpaired_connections() {
  static Unpaired registry;
  return registry;
}

// How the loop was left.
enum class Ending { Quiet, Refused };

// None, or Some("text") with the text in its debug form.
std::string debug_option(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_quoted(*text) + ")" : "None";
}

// The generator that also draws the pairing PIN.
Result<std::uint32_t> secure_random_u32() {
  RandomBytes source;
  {
    std::lock_guard lock(g_id_source_mutex);
    source = g_id_source;
  }
  return random_u32(source);
}

// One connection's state while its loop runs.
class Connection {
 public:
  Connection(std::shared_ptr<const host::HostConfig> config, Sender<ServerMsg> queue,
             std::unique_ptr<SessionControl> control, std::string address)
      : config_(std::move(config)),
        queue_(std::move(queue)),
        control_(std::move(control)),
        address_(std::move(address)) {}

  bool paired() const { return paired_; }
  // Set when the loop ends after a refusal it has queued.
  Ending ending() const { return ending_; }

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
      ending_ = Ending::Refused;
      co_return false;
    }
    if (auto* start = std::get_if<ClientMsg::Start>(&msg->value)) {
      const bool started = co_await control_->start(*queue_, std::move(start->video));
      if (!started) ending_ = Ending::Refused;  // "start_failed" is queued
      co_return started;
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
    // While locked out the PIN is not compared: the answer is the same
    // whatever the PIN. A paired connection has shown that it knows the PIN
    // and is not limited.
    auto& guard = shared_pairing_guard();
    if (const auto locked = paired_ ? std::nullopt : guard.locked_for(address_)) {
      guard.refused(address_, *locked);
      co_await put(ErrorCode::BadPin, lockout_message(*locked));
      ending_ = Ending::Refused;
      co_return false;
    }
    const bool matches = pin_matches(hello.pin, config_->pin);
    if (!paired_) guard.record(address_, matches);
    if (!matches) {
      TLOG_WARN(kTarget, "rejected client {}: bad PIN", debug_option(hello.client));
      co_await put(ErrorCode::BadPin, "pairing PIN did not match");
      ending_ = Ending::Refused;
      co_return false;
    }
    auto id = secure_random_u32();
    if (!id) {
      // Without a session id there is no welcome to send.
      TLOG_ERROR(kTarget, "client {} not paired: {}", debug_option(hello.client), id.error());
      co_return false;
    }
    paired_ = true;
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
  std::string address_;
  bool paired_ = false;
  Ending ending_ = Ending::Quiet;
};

std::string peer_address(WsStream& ws) {
  beast::error_code ec;
  auto endpoint = ws.next_layer().next_layer().socket().remote_endpoint(ec);
  return ec ? std::string("unknown") : endpoint.address().to_string();
}

// An unpaired connection's place among the unpaired ones, given up however
// the loop is left.
class UnpairedPlace {
 public:
  UnpairedPlace(WsStream& ws, const LoopLimits& limits) : alive_(std::make_shared<bool>(true)) {
    auto& tcp = ws.next_layer().next_layer();
    id_ = unpaired_connections().add(
        [ex = ws.get_executor(), &tcp, alive = alive_] {
          asio::post(ex, [&tcp, alive] {
            if (*alive) tcp.cancel();
          });
        },
        peer_address(ws), limits);
  }
  UnpairedPlace(const UnpairedPlace&) = delete;
  UnpairedPlace& operator=(const UnpairedPlace&) = delete;
  ~UnpairedPlace() {
    give_up();
    *alive_ = false;
  }

  void give_up() {
    if (id_) unpaired_connections().remove(*id_);
    id_.reset();
  }

 private:
  std::shared_ptr<bool> alive_;
  std::optional<std::uint64_t> id_;
};

// A silent paired client is pinged, and ended when not even a pong comes.
// The close after a refusal keeps its own deadline on the TCP stream.
beast::websocket::stream_base::timeout paired_timeouts(const LoopLimits& limits) {
  beast::websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = beast::websocket::stream_base::none();
  timeouts.idle_timeout = limits.idle_timeout;
  timeouts.keep_alive_pings = true;
  return timeouts;
}

// Reads and handles frames until the connection must end. Until it pairs, a
// connection has a deadline, may send only small messages, and may be ended
// to make room for a newer one.
asio::awaitable<void> read_loop(WsStream& ws, Connection& connection, const LoopLimits& limits) {
  auto& tcp = ws.next_layer().next_layer();
  ws.read_message_max(limits.unpaired_message_max);
  tcp.expires_after(limits.hello_wait);
  UnpairedPlace place(ws, limits);
  beast::flat_buffer buffer;
  for (bool go_on = true; go_on;) {
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A close frame ends the loop quietly; anything else is a read failure.
      if (ec != beast::websocket::error::closed) TLOG_DEBUG(kTarget, "ws recv: {}", ec.message());
      co_return;
    }
    if (ws.got_text()) {
      const bool was_paired = connection.paired();
      const auto data = buffer.cdata();
      go_on = co_await connection.on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (!was_paired && connection.paired()) {
        place.give_up();
        tcp.expires_never();
        ws.set_option(paired_timeouts(limits));
        ws.read_message_max(kMaxMessageBytes);
      }
    }
    // A large message's memory goes with it.
    if (buffer.capacity() > kWsBufferBytes) {
      buffer = beast::flat_buffer();
    } else {
      buffer.clear();
    }
  }
}

}  // namespace

std::string lockout_message(std::chrono::seconds left) {
  return fmt::format("pairing locked after repeated wrong PINs; try again in {} s", left.count());
}

bool pin_matches(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

std::string session_id_text(std::uint32_t id) { return fmt::format("{:08x}", id); }

void install_session_id_source(RandomBytes source) {
  std::lock_guard lock(g_id_source_mutex);
  g_id_source = source ? std::move(source) : RandomBytes(system_random_bytes);
}

asio::awaitable<void> handle_socket(WsStream& ws, std::shared_ptr<const host::HostConfig> config,
                                    const SessionControlFactory& make_control, const LoopLimits& limits) {
  auto& tcp = ws.next_layer().next_layer();
  auto [queue_tx, queue_rx] = channel<ServerMsg>(kQueueCapacity);
  WsWriter writer(std::move(queue_rx), ws);

  // Whatever ends the loop, an exception included, the end steps run and the
  // writer has finished with `ws` before this returns.
  std::exception_ptr failure;
  std::optional<Sender<ServerMsg>> queue(std::move(queue_tx));
  bool refused = false;
  // The session control may end the connection by itself: a close frame
  // with its reason, sent on the connection's strand while the loop runs.
  auto looping = std::make_shared<bool>(true);
  try {
    auto control = make_control(config);
    control->set_closer([ex = ws.get_executor(), &ws, &tcp, looping, wait = limits.close_wait](std::string reason) {
      asio::post(ex, [&ws, &tcp, looping, wait, reason = std::move(reason)] {
        if (!*looping || !ws.is_open()) return;
        tcp.expires_after(wait);
        ws.async_close(beast::websocket::close_reason(beast::websocket::close_code::internal_error, reason),
                       [looping](beast::error_code) {});
      });
    });
    Connection connection(config, std::move(*queue), std::move(control), peer_address(ws));
    try {
      co_await read_loop(ws, connection, limits);
    } catch (...) {
      failure = std::current_exception();
    }
    *looping = false;
    co_await connection.end();
    refused = connection.ending() == Ending::Refused;
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  queue.reset();               // still here when the connection could not be made
  co_await writer.finished();  // the writer has written what was queued, or failed
  if (refused && !failure && ws.is_open()) {
    // Close in order so the refusal is read before the connection goes.
    // What the client still sends is read and dropped, whatever its size.
    beast::error_code ec;
    ws.read_message_max(kMaxMessageBytes);
    tcp.expires_after(limits.close_wait);
    co_await ws.async_close(beast::websocket::close_code::policy_error, asio::redirect_error(asio::use_awaitable, ec));
  }
  tcp.expires_never();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace torvex::net::signal
