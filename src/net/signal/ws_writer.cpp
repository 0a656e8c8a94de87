#include "net/signal/ws_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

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

WsWriter::WsWriter(Receiver<ServerMsg> queue, WsStream& ws) : done_(std::make_shared<Done>(ws.get_executor())) {
  // The completion runs on the strand the task was spawned on.
  boost::asio::co_spawn(ws.get_executor(), ws_writer_task(std::move(queue), ws),
                        [done = done_](const std::exception_ptr&) {
                          done->ended = true;
                          done->wake.cancel();
                        });
}

boost::asio::awaitable<void> WsWriter::finished() {
  while (!done_->ended) {
    boost::beast::error_code ec;
    co_await done_->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace torvex::net::signal
