#pragma once
// A real server in-process on a two-thread io_context, a blocking Beast
// client over loopback, and scratch folders.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "host/config.h"
#include "net/signal/server.h"

namespace torvex::net::signal::testkit {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// A config that never starts the real mDNS responder.
host::HostConfig local_config(std::string name = "PC");

class RunningServer {
 public:
  explicit RunningServer(host::HostConfig config, ServerHooks hooks = {});
  ~RunningServer();

  // False when run_server ended before serving (e.g. the port was taken).
  bool serving() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // Ctrl-C, delivered in-process.
  void interrupt();
  bool finished() const;
  // run_server's result; fails the test if it does not come within a minute.
  Result<void> wait();

 private:
  boost::asio::io_context ioc_;
  std::vector<std::thread> threads_;
  std::promise<Result<void>> result_promise_;
  std::shared_future<Result<void>> result_;
  std::uint16_t port_ = 0;
};

// One keep-alive connection to 127.0.0.1:port; reads give up after a minute.
class Client {
 public:
  explicit Client(std::uint16_t port);

  Response send(http::verb method, const std::string& target, const std::map<http::field, std::string>& headers = {});
  void write_raw(const std::string& bytes);
  Response read(bool head_request = false);
  // Reads the header of a response and leaves its body unread.
  http::response_parser<http::string_body>& read_header();
  void read_rest();
  // True when the server closed the connection (EOF on read).
  bool closed_by_peer();

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

// GET-style request on a fresh connection.
Response fetch(std::uint16_t port, http::verb method, const std::string& target,
               const std::map<http::field, std::string>& headers = {});

// The response's header names beginning with "access-control-", sorted.
std::vector<std::string> cors_header_names(const Response& res);

// A fresh folder that is removed afterwards; while it lives it is the
// working directory.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_cwd_;
};

// Deterministic content of `size` bytes.
std::string pattern_bytes(std::size_t size);

}  // namespace torvex::net::signal::testkit
