// Runs the real torvex_stream_host: exit statuses, streams, banner, final error.

#include "child_process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

namespace torvex::host {
namespace {

using testkit::ChildProcess;
using testkit::run_to_end;
using Env = std::map<std::string, std::string>;

const std::string kProgram = TORVEX_STREAM_HOST;

// A fresh working folder without a web folder.
class HostBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/torvex-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    cwd_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(cwd_); }

  testkit::RunResult run(const std::vector<std::string>& args, const Env& env = {{"NO_COLOR", "1"}}) {
    return run_to_end(kProgram, args, env, cwd_);
  }

  std::string cwd_;
};

// A listening socket on 0.0.0.0 that keeps its port taken.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "could not take a port";
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages of the lines of target torvex_stream_host (plain form).
std::vector<std::string> banner_messages(const std::string& out) {
  static const std::regex line(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO torvex_stream_host: (.*)$)");
  std::vector<std::string> messages;
  for (const auto& l : lines_of(out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) messages.push_back(m[1]);
  }
  return messages;
}

TEST_F(HostBinary, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: torvex_stream_host [OPTIONS]\n\nOptions:\n")) << r.out;
    EXPECT_NE(r.out.find("--port <PORT>"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"--version", "-V"}) {
    const auto r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "torvex-stream-host 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(HostBinary, UsageErrorsGoToStandardErrorWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--no-mdns", "--no-mdns"},
      {"--port", "1", "--port", "2"},
      {"--serve-test-page=false"},
      {"--bogus"},
      {"stray"},
      {"--pin", "\xC3("},
  };
  for (const auto& args : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "") << "no banner, no log: " << r.out;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find("\nUsage: torvex_stream_host [OPTIONS]\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("try '--help'.\n")) << r.err;
  }
}

TEST_F(HostBinary, PortTakenEndsWithTheErrorReport) {
  TakenPort taken;
  const auto r = run({"--port", taken.port(), "--no-mdns", "--pin", "4711"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening on"), std::string::npos) << r.out;
  EXPECT_EQ(banner_messages(r.out), (std::vector<std::string>{
                                        "TorvexTV stream host",
                                        "  name    : PC",
                                        "  signal  : ws://<this-pc>:" + taken.port() + "/ws",
                                        "  test page: http://localhost:" + taken.port() + "/",
                                        "  mDNS    : off",
                                        "  PAIRING PIN: 4711",
                                    }));
}

TEST_F(HostBinary, BannerFollowsEnvironmentAndArguments) {
  TakenPort taken;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    Env env;
    std::string name_line;
    std::string pin_line;  // a regex
  };
  const Case cases[] = {
      {"COMPUTERNAME first",
       {},
       {{"COMPUTERNAME", "DESK"}, {"HOSTNAME", "box"}},
       "  name    : DESK",
       R"(  PAIRING PIN: \d{6})"},
      {"empty COMPUTERNAME", {}, {{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, "  name    : ", ".*"},
      {"COMPUTERNAME not Unicode", {}, {{"COMPUTERNAME", "\xFF"}, {"HOSTNAME", "box"}}, "  name    : box", ".*"},
      {"COMPUTERNAME not Unicode, no HOSTNAME", {}, {{"COMPUTERNAME", "\xFF"}}, "  name    : PC", ".*"},
      {"empty --name", {"--name", ""}, {{"COMPUTERNAME", "DESK"}}, "  name    : ", ".*"},
      {"empty --pin", {"--pin="}, {}, "  name    : PC", "  PAIRING PIN: "},
      {"long --pin", {"--pin", "letters-and-more"}, {}, "  name    : PC", "  PAIRING PIN: letters-and-more"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--port", taken.port(), "--no-mdns"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = c.env;
    env["NO_COLOR"] = "1";
    const auto r = run(args, env);
    EXPECT_EQ(r.status, 1) << c.what;
    const auto banner = banner_messages(r.out);
    ASSERT_EQ(banner.size(), 6u) << c.what << "\n" << r.out;
    EXPECT_EQ(banner[1], c.name_line) << c.what;
    EXPECT_TRUE(std::regex_match(banner[5], std::regex(c.pin_line))) << c.what << ": " << banner[5];
  }
}

TEST_F(HostBinary, LogFilterAndColourFromEnvironment) {
  TakenPort taken;
  const std::vector<std::string> args = {"--port", taken.port(), "--no-mdns", "--pin", "1"};
  // An empty filter writes no log line at all.
  auto r = run(args, {{"SPDLOG_LEVEL", ""}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // One malformed directive: the defaults apply and the banner shows.
  r = run(args, {{"SPDLOG_LEVEL", "torvex_stream_host=error,bad="}, {"NO_COLOR", "1"}});
  EXPECT_EQ(banner_messages(r.out).size(), 6u) << r.out;
  // A valid filter hides the banner.
  r = run(args, {{"SPDLOG_LEVEL", "torvex_stream_host=warn"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(banner_messages(r.out).size(), 0u) << r.out;
  // Colours are on, also into a pipe, unless NO_COLOR is non-empty.
  for (const Env& env : {Env{}, Env{{"NO_COLOR", ""}}}) {
    r = run(args, env);
    EXPECT_NE(r.out.find("\x1b[32m INFO\x1b[0m \x1b[2mtorvex_stream_host:\x1b[0m TorvexTV stream host\n"),
              std::string::npos)
        << r.out;
  }
  r = run(args, {{"NO_COLOR", "x"}});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(banner_messages(r.out).size(), 6u) << r.out;
}

// A port that was free a moment ago.
std::string free_port() {
  const TakenPort probe;
  return probe.port();
}

// One /health exchange over loopback; the answer means the server is serving.
std::string get_health(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buffer[1024];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    }
  }
  close(fd);
  return answer;
}

TEST_F(HostBinary, CtrlCEndsWithStatus0) {
  const std::string port = free_port();
  ChildProcess child(kProgram, {"--port", port, "--no-mdns", "--pin", "1"}, {{"NO_COLOR", "1"}}, cwd_);
  ASSERT_TRUE(child.wait_for_output("listening on 0.0.0.0:" + port + "\n")) << child.out() << child.err();
  // Ctrl-C is watched once the server answers.
  ASSERT_NE(get_health(port).find("\"app\":\"torvextv-stream-host\""), std::string::npos);
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_NE(child.out().find("shutting down"), std::string::npos) << child.out();
  EXPECT_EQ(child.err(), "");
}

}  // namespace
}  // namespace torvex::host
