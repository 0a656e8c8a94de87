#include "net/signal/ws_writer.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"

namespace torvex::net::signal {

namespace {
constexpr std::string_view kTarget = log::target::kSignal;
}

boost::asio::awaitable<void> ws_writer_task(Receiver<ServerMsg> queue, WsStream& ws) {
  for (;;) {
    auto msg = co_await queue.recv();
    if (!msg) co_return;
    auto text = msg->to_json();
    if (!text) {
      TLOG_ERROR(kTarget, "encode signaling msg: {}", text.error());
      continue;
    }
    boost::beast::error_code ec;
    ws.text(true);
    co_await ws.async_write(boost::asio::buffer(*text), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace torvex::net::signal
