// The signaling loop of one /ws connection: pairing, the welcome, and the
// hand-over of stream messages to the session control.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/config.h"
#include "common/random.h"
#include "net/signal/session_control.h"
#include "net/signal/ws_stream.h"

namespace torvex::net::signal {

// Messages waiting for the writer at most; a put waits while it is full.
inline constexpr std::size_t kQueueCapacity = 32;

// What a connection may do before it has paired, and how it is closed.
struct LoopLimits {
  // From the upgrade to a matching "hello".
  std::chrono::steady_clock::duration hello_wait = std::chrono::seconds(20);
  // Largest message before pairing: room for a hello with a long client name.
  std::size_t unpaired_message_max = 16 * 1024;
  // Unpaired connections open at once at most; at the bound a new one takes
  // the place of the oldest of the address that holds the most.
  std::size_t max_unpaired = 128;
  // Of those, from one client address at most; at its share a new one takes
  // the place of that address's own oldest.
  std::size_t max_unpaired_per_address = 16;
  // After a refusal: how long the close handshake may take.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(2);
  // A paired connection from which nothing has arrived for this long is
  // ended like one whose read failed; a ping goes out at half of it, so a
  // client that answers pings stays however quiet it is.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(20);
};

// Where session ids are drawn from (default: the system's secure source);
// tests replace it.
void install_session_id_source(RandomBytes source);

// Runs until the connection ends. Every reply queued before the end is
// written (unless a send fails first) before this returns.
boost::asio::awaitable<void> handle_socket(WsStream& ws, std::shared_ptr<const host::HostConfig> config,
                                           const SessionControlFactory& make_control, const LoopLimits& limits);

// Equal texts; for equal lengths every byte is visited, whatever differs.
bool pin_matches(std::string_view given, std::string_view expected);

// The "bad_pin" message during a lock-out that ends in `left`.
std::string lockout_message(std::chrono::seconds left);

// Eight lower-case hexadecimal digits.
std::string session_id_text(std::uint32_t id);

}  // namespace torvex::net::signal
