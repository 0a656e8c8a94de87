// The sending half of a /ws connection.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/awaitable.hpp>

#include "common/channel.h"
#include "net/signal/messages.h"
#include "net/signal/ws_stream.h"

namespace torvex::net::signal {

// Writes every queued message as one text frame, each on its own, until the
// queue is closed and drained or a send fails. Never closes the socket.
boost::asio::awaitable<void> ws_writer_task(Receiver<ServerMsg> queue, WsStream& ws);

}  // namespace torvex::net::signal
