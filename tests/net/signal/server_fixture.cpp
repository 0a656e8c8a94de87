#include "server_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace torvex::net::signal::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

constexpr auto kPatience = 60s;

host::HostConfig local_config(std::string name) {
  host::HostConfig config;
  config.pin = "123456";
  config.name = std::move(name);
  config.port = 0;
  config.serve_test_page = true;
  config.mdns = false;
  return config;
}

RunningServer::RunningServer(host::HostConfig config, ServerHooks hooks) {
  result_ = result_promise_.get_future().share();
  // A second in-process Ctrl-C must not end the test program.
  if (!hooks.on_second_interrupt) hooks.on_second_interrupt = [] {};
  auto serving = std::make_shared<std::promise<std::uint16_t>>();
  auto serving_port = serving->get_future();
  hooks.on_serving = [serving, user = std::move(hooks.on_serving)](const asio::ip::tcp::endpoint& endpoint) {
    if (user) user(endpoint);
    serving->set_value(endpoint.port());
  };
  asio::co_spawn(ioc_, run_server(std::move(config), std::move(hooks)),
                 [this, serving](std::exception_ptr failure, Result<void> result) {
                   if (failure) result = fail("run_server threw");
                   result_promise_.set_value(std::move(result));
                   try {
                     serving->set_value(0);
                   } catch (const std::future_error&) {
                     // already serving
                   }
                 });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  if (serving_port.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "server did not start";
    return;
  }
  port_ = serving_port.get();
}

RunningServer::~RunningServer() {
  if (serving() && !finished()) {
    interrupt();
    result_.wait_for(kPatience);
  }
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

void RunningServer::interrupt() { std::raise(SIGINT); }

bool RunningServer::finished() const { return result_.wait_for(0s) == std::future_status::ready; }

Result<void> RunningServer::wait() {
  if (result_.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "run_server did not return";
    return fail("run_server did not return");
  }
  return result_.get();
}

Client::Client(std::uint16_t port) : stream_(ioc_) {
  stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  timeval timeout{static_cast<time_t>(kPatience.count()), 0};
  setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

Response Client::send(http::verb method, const std::string& target, const std::map<http::field, std::string>& headers) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [field, value] : headers) req.set(field, value);
  http::write(stream_, req);
  return read(method == http::verb::head);
}

void Client::write_raw(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }

Response Client::read(bool head_request) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{256} << 20);
  parser.skip(head_request);
  http::read(stream_, buffer_, parser);
  return parser.release();
}

http::response_parser<http::string_body>& Client::read_header() {
  parser_.emplace();
  parser_->body_limit(std::uint64_t{256} << 20);
  http::read_header(stream_, buffer_, *parser_);
  return *parser_;
}

void Client::read_rest() { http::read(stream_, buffer_, *parser_); }

bool Client::closed_by_peer() {
  if (buffer_.size() != 0) return false;
  char c;
  beast::error_code ec;
  stream_.socket().read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof;
}

Response fetch(std::uint16_t port, http::verb method, const std::string& target,
               const std::map<http::field, std::string>& headers) {
  Client client(port);
  return client.send(method, target, headers);
}

std::vector<std::string> cors_header_names(const Response& res) {
  std::vector<std::string> names;
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.starts_with("access-control-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "torvex-server-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  previous_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_cwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::filesystem::path& relative, const std::string& content) const {
  const auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
}

std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace torvex::net::signal::testkit
