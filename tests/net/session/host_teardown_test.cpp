// The host program with real sessions: Ctrl-C while a client streams, and
// the memory of sessions that have ended. Runs inside a network namespace
// (see tests/netns_run.sh).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "../../host/child_process.h"
#include "../signal/ws_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TORVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TORVEX_TEST_SANITIZED 1
#endif
#endif

namespace torvex::net::session {
namespace {

using host::testkit::ChildProcess;
using namespace std::chrono_literals;

// The host's environment: no colours, and the sanitizer settings of the
// test run so that a sanitized host reports the same way; without leak
// settings, the suppressions of GLib's process-lifetime allocations.
std::map<std::string, std::string> host_env() {
  std::map<std::string, std::string> env{
      {"NO_COLOR", "1"},
      {"LSAN_OPTIONS", "suppressions=" TORVEX_LSAN_SUPPRESSIONS ":print_suppressions=0:fast_unwind_on_malloc=0"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
  return env;
}

// Resident memory of a process in MB, from /proc/<pid>/status.
double rss_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  ADD_FAILURE() << "no VmRSS for " << pid;
  return 0;
}

TEST(HostTeardown, CtrlCWithAStreamingClientEndsTheCaptureThreadBeforeExit) {
  ChildProcess child(TORVEX_STREAM_HOST, {"--port", "47990", "--no-mdns", "--pin", "123456"}, host_env(), ".");
  ASSERT_TRUE(child.wait_for_output("listening on 0.0.0.0:47990\n")) << child.out() << child.err();
  signal::testkit::WsClient client(47990);
  client.send(R"({"t":"hello","pin":"123456"})");
  EXPECT_EQ(client.recv_json()["t"], "welcome");
  client.send(R"({"t":"start","video":{"width":320,"height":240,"fps":30}})");
  auto offer = client.recv_json();
  ASSERT_EQ(offer["t"], "offer") << offer.dump();
  ASSERT_TRUE(child.wait_for_output("torvex_stream_host::net::signal: starting session: VideoParams { width: 320"))
      << child.out();

  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.err();
  // The capture thread saw its stop flag and ended normally before the
  // process went.
  EXPECT_NE(child.out().find("capture pipeline exiting"), std::string::npos) << child.out();
  // Nothing on standard error: no sanitizer report either.
  EXPECT_EQ(child.err(), "");
}

// Twelve sessions of a few seconds, one after another, at the default size:
// each leaves the capture, encoder and stack threads' memory behind unless
// the host gives it back, which shows as resident memory that grows with
// every session.
TEST(HostMemory, SessionsThatEndedGiveTheirMemoryBack) {
#ifdef TORVEX_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory decide the resident size";
#endif
  ChildProcess child(TORVEX_STREAM_HOST, {"--port", "47991", "--no-mdns", "--pin", "123456"}, host_env(), ".");
  ASSERT_TRUE(child.wait_for_output("listening on 0.0.0.0:47991\n")) << child.out() << child.err();

  double after_3 = 0, after_12 = 0;
  for (std::size_t i = 1; i <= 12; ++i) {
    {
      signal::testkit::WsClient client(47991);
      client.send(R"({"t":"hello","pin":"123456"})");
      ASSERT_EQ(client.recv_json()["t"], "welcome") << "session " << i;
      client.send(R"({"t":"start"})");
      auto offer = client.recv_json();
      ASSERT_EQ(offer["t"], "offer") << "session " << i << ": " << offer.dump();
      // Frames are captured and encoded while the session is held.
      std::this_thread::sleep_for(3s);
      client.send(R"({"t":"bye"})");
      ASSERT_TRUE(child.wait_for_output("capture pipeline exiting", i)) << "session " << i << child.out();
      ASSERT_TRUE(child.wait_for_output("peer connection: closed", i)) << "session " << i << child.out();
      // The host ends the connection once the session is closed and its
      // memory given back.
      boost::beast::error_code ended;
      for (boost::beast::flat_buffer rest; !ended; rest.clear()) client.stream().read(rest, ended);  // late "ice"
      ASSERT_TRUE(ended == boost::beast::websocket::error::closed || ended == boost::asio::error::eof)
          << "session " << i << ": " << ended.message();
    }
    if (i == 3) after_3 = rss_mb(child.pid());
    if (i == 12) after_12 = rss_mb(child.pid());
  }
  std::printf("RSS after 3 sessions: %.0f MB, after 12: %.0f MB\n", after_3, after_12);
  EXPECT_LE(after_12, 200.0) << "after 3 sessions: " << after_3 << " MB";
  // Kept memory was some 40 MB a session; the allocator's own ups and downs
  // stay well within 30 MB over nine sessions.
  EXPECT_LE(after_12 - after_3, 30.0) << "after 3 sessions: " << after_3 << " MB, after 12: " << after_12 << " MB";

  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace
}  // namespace torvex::net::session
