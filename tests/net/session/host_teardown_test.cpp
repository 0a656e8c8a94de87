// Ctrl-C while a client streams: the runtime goes down with the session
// held, and the host waits for the capture thread before it exits. Runs
// inside a network namespace (see tests/netns_run.sh).
#include <gtest/gtest.h>

#include <csignal>

#include "../../host/child_process.h"
#include "../signal/ws_client.h"

namespace torvex::net::session {
namespace {

using host::testkit::ChildProcess;

TEST(HostTeardown, CtrlCWithAStreamingClientEndsTheCaptureThreadBeforeExit) {
  ChildProcess child(TORVEX_STREAM_HOST, {"--port", "47990", "--no-mdns", "--pin", "123456"}, {{"NO_COLOR", "1"}}, ".");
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
  EXPECT_EQ(child.err(), "");
}

}  // namespace
}  // namespace torvex::net::session
