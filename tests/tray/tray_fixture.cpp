#include "tray_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char** environ;

namespace torvex::tray::testkit {

using namespace std::chrono_literals;

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvVar::~EnvVar() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScratchDir::ScratchDir() {
  std::string tmpl = "/tmp/torvex-tray-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> fake_argv(const FakeFiles& files, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/usr/bin/python3", TORVEX_FAKE_DESKTOP, "--report", files.report.string(), "--log",
                                   files.log.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

std::string fake_command(const FakeFiles& files, const std::vector<std::string>& options) {
  std::string cmd;
  for (const auto& a : fake_argv(files, options)) cmd += (cmd.empty() ? "" : " ") + shell_quote(a);
  return cmd;
}

void install_fake(const fs::path& dir, const FakeFiles& files, const std::vector<std::string>& options) {
  const fs::path exe = dir / "TorvexTV-Desktop.exe";
  write_file(exe, "#!/bin/sh\nexec " + fake_command(files, options) + " \"$@\"\n");
  fs::permissions(exe, fs::perms::owner_all);
}

std::vector<LoggedRequest> read_log(const fs::path& log) {
  std::vector<LoggedRequest> out;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    const auto& h = j.at("headers");
    out.push_back(LoggedRequest{j.at("method"), j.at("path"), j.at("body"), h.value("content-type", ""),
                                h.value("content-length", "")});
  }
  return out;
}

FakeDesktop::FakeDesktop(const FakeFiles& files, const std::vector<std::string>& options) {
  auto args = fake_argv(files, options);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

FakeDesktop::~FakeDesktop() { kill(); }

void FakeDesktop::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::uint16_t> wait_runtime_port(const fs::path& appdata) {
  const fs::path file = appdata / "TorvexTVDesktop" / "runtime.json";
  std::optional<std::uint16_t> port;
  eventually([&] {
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    const auto j = nlohmann::json::parse(read_file(file), nullptr, false);
    if (j.is_object() && j.contains("port")) port = j["port"].get<std::uint16_t>();
    return port.has_value();
  });
  return port;
}

std::uint16_t FakeDesktop::wait_port(const fs::path& appdata) const {
  const auto port = wait_runtime_port(appdata);
  EXPECT_TRUE(port.has_value()) << "the fake desktop program wrote no port";
  return port.value_or(0);
}

std::string wait_report(const fs::path& report) {
  std::string text;
  eventually([&] {
    std::error_code ec;
    if (!fs::exists(report, ec)) return false;
    text = read_file(report);
    return !text.empty();
  });
  return text;
}

bool process_alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  stat >> pid_text >> comm >> state;
  return state != "Z";
}

RawServer::RawServer(std::string answer, bool keep_open)
    : answer_(std::move(answer)), keep_open_(keep_open), request_future_(request_.get_future()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] {
    std::string request;
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 60'000) > 0 && (fds[0].revents & POLLIN)) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      // The headers, then as many body bytes as Content-Length says.
      char buf[4096];
      std::size_t want = std::string::npos;
      while (request.size() < want) {
        pollfd in[2] = {{conn, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(in, 2, 30'000) <= 0 || !(in[0].revents & (POLLIN | POLLHUP))) break;
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::size_t length = 0;
          const auto at = request.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
          want = end + 4 + length;
        }
      }
      request_.set_value(request);
      ::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (keep_open_) {
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        ::poll(&stop, 1, 60'000);
      }
      ::close(conn);
    } else {
      request_.set_value(request);
    }
  });
}

RawServer::~RawServer() {
  const char b = 1;
  (void)!::write(stop_pipe_[1], &b, 1);
  thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(listener_);
}

std::string RawServer::request() {
  if (request_future_.wait_for(60s) != std::future_status::ready) return {};
  return request_future_.get();
}

}  // namespace torvex::tray::testkit
