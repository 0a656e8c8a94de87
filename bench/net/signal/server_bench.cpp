// Throughput of the HTTP server over loopback: small answers on one
// keep-alive connection, and a large test-page file.
//
//   build/bench/net/signal/signal_server_bench
#include <utility>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/signal/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 16u << 20;

// The server on two threads, serving a scratch folder with web/big.bin.
class BenchServer {
 public:
  BenchServer() {
    std::string templ = (fs::temp_directory_path() / "torvex-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web/index.html") << "x";
    std::ofstream(dir_ / "web/big.bin", std::ios::binary) << std::string(kFileSize, 'b');
    previous_ = fs::current_path();
    fs::current_path(dir_);

    torvex::host::HostConfig config;
    config.name = "bench";
    config.port = 0;
    config.mdns = false;
    std::promise<std::uint16_t> serving;
    auto port = serving.get_future();
    torvex::net::signal::ServerHooks hooks;
    hooks.on_serving = [&serving](const asio::ip::tcp::endpoint& e) { serving.set_value(e.port()); };
    asio::co_spawn(ioc_, torvex::net::signal::run_server(config, std::move(hooks)),
                   [this](std::exception_ptr, torvex::Result<void>) { done_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    port_ = port.get();
  }

  ~BenchServer() {
    std::raise(SIGINT);
    done_.get_future().wait();
    for (auto& t : threads_) t.join();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  std::uint16_t port() const { return port_; }

 private:
  asio::io_context ioc_;
  std::vector<std::thread> threads_;
  std::promise<void> done_;
  std::uint16_t port_ = 0;
  fs::path dir_, previous_;
};

void fetch_repeatedly(benchmark::State& state, const char* target) {
  BenchServer server;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::write(stream, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kFileSize * 2);
    http::read(stream, buffer, parser);
    bytes += parser.get().body().size();
    benchmark::DoNotOptimize(parser.get().body().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Health(benchmark::State& state) { fetch_repeatedly(state, "/health"); }
void BM_LargeFile(benchmark::State& state) { fetch_repeatedly(state, "/big.bin"); }

BENCHMARK(BM_Health)->UseRealTime();
BENCHMARK(BM_LargeFile)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
