// The signaling loop of one /ws connection: pairing, the welcome, and the
// hand-over of stream messages to the session control.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/config.h"
#include "net/signal/session_control.h"
#include "net/signal/ws_stream.h"

namespace torvex::net::signal {

// Messages waiting for the writer at most; a put waits while it is full.
inline constexpr std::size_t kQueueCapacity = 32;

// Runs until the connection ends. Every reply queued before the end is
// written (unless a send fails first) before this returns.
boost::asio::awaitable<void> handle_socket(WsStream& ws, std::shared_ptr<const host::HostConfig> config,
                                           const SessionControlFactory& make_control);

// Equal texts; for equal lengths every byte is visited, whatever differs.
bool pin_matches(std::string_view given, std::string_view expected);

// Eight lower-case hexadecimal digits.
std::string session_id_text(std::uint32_t id);

}  // namespace torvex::net::signal
