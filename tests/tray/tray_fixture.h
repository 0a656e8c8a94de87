// Helpers of the tray tests: a scratch folder with APPDATA and the
// object folder pointed into it, the fake desktop program, its request log,
// and a one-shot raw HTTP server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/wait.h"

namespace torvex::tray::testkit {

namespace fs = std::filesystem;
using torvex::testkit::eventually;

// Sets or clears an environment variable; restores the old value when done.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder under /tmp, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

// A port nothing listens on (bound once, then released).
std::uint16_t unused_port();

// One request the fake desktop program answered.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  std::string content_length;
};

// Where one fake desktop program keeps its records.
struct FakeFiles {
  fs::path report;  // start record: pid, argv, cwd, env
  fs::path log;     // one JSON line per request
};

// The command running the fake with `options` (shell words).
std::string fake_command(const FakeFiles& files, const std::vector<std::string>& options);

// Writes an executable TorvexTV-Desktop.exe into `dir` that runs the fake
// with `options`.
void install_fake(const fs::path& dir, const FakeFiles& files, const std::vector<std::string>& options);

std::vector<LoggedRequest> read_log(const fs::path& log);

// The fake desktop program started by a test (not by the tray); killed at the end.
class FakeDesktop {
 public:
  FakeDesktop(const FakeFiles& files, const std::vector<std::string>& options);
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;
  ~FakeDesktop();
  // The port it wrote into runtime.json under APPDATA (waits for the file).
  std::uint16_t wait_port(const fs::path& appdata) const;
  void kill();

 private:
  int pid_ = -1;
};

// The port in runtime.json under `appdata`, waiting up to 30 s for it.
std::optional<std::uint16_t> wait_runtime_port(const fs::path& appdata);

// Waits (bounded) for the start record of a fake and returns its text.
std::string wait_report(const fs::path& report);

bool process_alive(int pid);

// Accepts one connection on 127.0.0.1, records the request (headers and a
// Content-Length body), sends `answer` and closes, unless keep_open.
class RawServer {
 public:
  explicit RawServer(std::string answer, bool keep_open = false);
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer();
  std::uint16_t port() const { return port_; }
  // The request received (waits for the exchange to finish).
  std::string request();

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string answer_;
  bool keep_open_;
  std::promise<std::string> request_;
  std::future<std::string> request_future_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace torvex::tray::testkit
