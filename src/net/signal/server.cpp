#include "net/signal/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>
#include <map>
#include <set>

#include "common/asio_frame_warning.h"
#include "common/log.h"
#include "net/discovery/mdns.h"
#include "net/signal/eviction.h"
#include "net/signal/http_connection.h"
#include "net/signal/http_test_page.h"

namespace torvex::net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = log::target::kSignal;
constexpr int kBacklog = 128;
// Pause before accepting again after the system ran out of descriptors or memory.
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);
// Connections beyond the bound whose evicted predecessors are still closing.
constexpr std::size_t kOverflowAllowance = 64;

Error os_error(const boost::system::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// Accept failures that concern one connection or a passing shortage; the
// listener itself is fine.
bool transient_accept_error(const boost::system::error_code& ec, bool& pause) {
  namespace err = asio::error;
  pause = ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
          ec == boost::system::errc::too_many_files_open_in_system;
  return pause || ec == err::connection_aborted || ec == err::connection_reset || ec == err::interrupted ||
         ec == err::try_again || ec == err::would_block;
}

// The listener, its connections and the shutdown. Every member runs on
// `strand_`; connections run on strands of their own.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::strand<asio::any_io_executor> strand, asio::any_io_executor pool, ServerLimits limits,
         std::function<void()> on_second_interrupt, std::shared_ptr<OpenSockets> open_sockets)
      : strand_(strand),
        pool_(std::move(pool)),
        limits_(limits),
        open_sockets_(std::move(open_sockets)),
        on_second_interrupt_(std::move(on_second_interrupt)),
        acceptor_(strand),
        signals_(strand),
        drained_(strand),
        retry_(strand) {}

  Result<void> listen(std::uint16_t port) {
    const tcp::endpoint endpoint{asio::ip::address_v4::any(), port};
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
    // Lets a restarted host bind while old connections linger in TIME_WAIT.
    // On Windows the same option would let two listeners share the port.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(kBacklog, ec);
    if (ec) return fail(os_error(ec));
    return {};
  }

  tcp::endpoint local_endpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }

  // Arms the Ctrl-C watcher; if that is impossible the shutdown begins now.
  void watch_ctrl_c() {
    boost::system::error_code ec;
    signals_.add(SIGINT, ec);
    if (ec) {
      TLOG_INFO(kTarget, "shutting down");
      shutdown();
      return;
    }
    asio::co_spawn(strand_, wait_for_ctrl_c(shared_from_this()), asio::detached);
  }

  // Accepts until the shutdown, then waits for every HTTP connection to end.
  asio::awaitable<Result<void>> serve(std::shared_ptr<const RouterState> state) {
    Result<void> result;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (!stopping_) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::any_io_executor(asio::make_strand(pool_)), token);
      if (stopping_) break;
      if (ec) {
        bool pause = false;
        if (!transient_accept_error(ec, pause)) {
          result = fail(os_error(ec).context("accepting connections"));
          break;
        }
        TLOG_DEBUG(kTarget, "accept failed: {}", ec.message());
        if (pause) {
          retry_.expires_after(kAcceptRetryPause);
          co_await retry_.async_wait(token);
        }
        continue;
      }
      start_connection(std::move(socket), state);
    }
    shutdown();
    // Exchanges in progress, and the WebSockets' closing handshakes, get a
    // bounded time; then the HTTP connections close.
    const auto deadline = asio::steady_timer::clock_type::now() + limits_.drain;
    while ((!connections_.empty() || !sockets_closed_) && asio::steady_timer::clock_type::now() < deadline) {
      drained_.expires_at(deadline);
      co_await drained_.async_wait(token);
    }
    for (auto& [id, connection] : connections_) {
      asio::post(connection->executor(), [connection = connection] { connection->close_now(); });
    }
    while (!connections_.empty()) {
      drained_.expires_at(asio::steady_timer::time_point::max());
      co_await drained_.async_wait(token);
    }
    signals_.cancel(ec);
    co_return result;
  }

  // Stops accepting and asks every connection to finish and close.
  void shutdown() {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    // WebSockets are not drained; they are told that the host goes away,
    // and their close frames go out before the server returns.
    open_sockets_->close_all([self = shared_from_this()] {
      asio::post(self->strand_, [self] {
        self->sockets_closed_ = true;
        self->drained_.cancel();
      });
    });
    for (auto& [id, connection] : connections_) {
      asio::post(connection->executor(), [connection = connection] { connection->stop(); });
    }
  }

 private:
  static asio::awaitable<void> wait_for_ctrl_c(std::shared_ptr<Server> self) {
    boost::system::error_code ec;
    co_await self->signals_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || self->stopping_) co_return;  // serving ended by itself
    TLOG_INFO(kTarget, "shutting down");
    self->shutdown();
    co_await self->signals_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the drain has ended
    if (self->on_second_interrupt_) {
      self->on_second_interrupt_();
    } else {
      end_process_now();
    }
  }

  static void end_process_now() {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    std::_Exit(130);
  }

  // At the bound: a connection that only feeds input to be dropped makes
  // room first, then the one that has waited longest for its request, then
  // the one that has been reading a header longest (evicted_before).
  void make_room() {
    std::shared_ptr<HttpConnection> oldest;
    std::uint64_t oldest_id = 0;
    EvictionCandidate oldest_view{};
    for (auto& [id, connection] : connections_) {
      if (evicting_.contains(id)) continue;
      const auto view = connection->eviction_view();
      if (!view) continue;
      if (!oldest || evicted_before(*view, oldest_view)) {
        oldest = connection;
        oldest_id = id;
        oldest_view = *view;
      }
    }
    if (!oldest) return;
    evicting_.insert(oldest_id);
    asio::post(oldest->executor(), [oldest] { oldest->evict(); });
  }

  void start_connection(tcp::socket socket, std::shared_ptr<const RouterState> state) {
    if (connections_.size() - evicting_.size() >= limits_.max_connections) {
      make_room();
      if (connections_.size() >= limits_.max_connections + kOverflowAllowance) {
        TLOG_DEBUG(kTarget, "connection refused: {} connections open", connections_.size());
        return;  // the socket closes here
      }
    }
    auto connection =
        std::make_shared<HttpConnection>(beast::tcp_stream(std::move(socket)), std::move(state), limits_.connection);
    const std::uint64_t id = next_id_++;
    connections_.emplace(id, connection);
    asio::co_spawn(connection->executor(), connection->run(),
                   [self = shared_from_this(), id](std::exception_ptr failure) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         TLOG_DEBUG(kTarget, "connection ended by an exception: {}", e.what());
                       } catch (...) {
                         TLOG_DEBUG(kTarget, "connection ended by an exception");
                       }
                     }
                     asio::post(self->strand_, [self, id] { self->connection_ended(id); });
                   });
  }

  void connection_ended(std::uint64_t id) {
    connections_.erase(id);
    evicting_.erase(id);
    if (stopping_ && connections_.empty()) drained_.cancel();
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::any_io_executor pool_;
  ServerLimits limits_;
  std::shared_ptr<OpenSockets> open_sockets_;
  std::function<void()> on_second_interrupt_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer drained_;
  bool sockets_closed_ = false;  // every WebSocket has ended since the shutdown
  asio::steady_timer retry_;
  std::map<std::uint64_t, std::shared_ptr<HttpConnection>> connections_;
  std::set<std::uint64_t> evicting_;  // asked to close to make room
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
};

Result<std::shared_ptr<void>> start_mdns(const std::string& name, std::uint16_t port) {
  auto advertiser = discovery::MdnsAdvertiser::start(name, port);
  if (!advertiser) return fail(std::move(advertiser.error()));
  return std::make_shared<discovery::MdnsAdvertiser>(std::move(*advertiser));
}

// run_server's steps, on the server's strand.
asio::awaitable<Result<void>> serve_host(host::HostConfig config, ServerHooks hooks,
                                         asio::strand<asio::any_io_executor> strand, asio::any_io_executor pool) {
  auto state = std::make_shared<RouterState>();
  state->config = std::make_shared<const host::HostConfig>(std::move(config));
  state->session_control = hooks.session_control ? std::move(hooks.session_control) : stream_session_control();
  state->loop_limits = hooks.limits.loop;
  state->open_sockets = std::make_shared<OpenSockets>();
  const host::HostConfig& cfg = *state->config;
  if (cfg.serve_test_page) {
    if (auto dir = find_test_page_dir(current_exe_path())) state->test_page_root = std::filesystem::path(".") / *dir;
  }

  auto server = std::make_shared<Server>(strand, pool, hooks.limits, hooks.on_second_interrupt, state->open_sockets);
  if (auto listening = server->listen(cfg.port); !listening) co_return fail(std::move(listening.error()));
  TLOG_INFO(kTarget, "listening on 0.0.0.0:{}", cfg.port);

  std::shared_ptr<void> advertisement;
  if (cfg.mdns) {
    auto start = hooks.start_advertiser ? hooks.start_advertiser : start_mdns;
    if (auto started = start(cfg.name, cfg.port)) {
      advertisement = std::move(*started);
    } else {
      TLOG_WARN(kTarget, "mDNS advertising unavailable ({:#}); clients will need the IP typed in manually",
                started.error());
    }
  }

  server->watch_ctrl_c();
  if (hooks.on_serving) hooks.on_serving(server->local_endpoint());
  Result<void> result = co_await server->serve(state);

  server.reset();
  advertisement.reset();
  state.reset();
  co_return result;
}

}  // namespace

asio::awaitable<Result<void>> run_server(host::HostConfig config) {
  co_return co_await run_server(std::move(config), ServerHooks{});
}

TORVEX_ASIO_FRAME_WARNING_OFF
asio::awaitable<Result<void>> run_server(host::HostConfig config, ServerHooks hooks) {
  auto pool = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(pool);
  try {
    co_return co_await asio::co_spawn(strand, serve_host(std::move(config), std::move(hooks), strand, pool),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail(Error(fmt::format("HTTP server failed: {}", e.what())));
  }
}
TORVEX_ASIO_FRAME_WARNING_ON

}  // namespace torvex::net::signal
