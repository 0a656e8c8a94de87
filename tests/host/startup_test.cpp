#include "host/startup.h"

#include "common/log.h"

#include <gtest/gtest.h>

namespace torvex::host {
namespace {

std::vector<std::string> banner_of(const HostConfig& config) {
  log::Capture cap;
  log_banner(config);
  std::vector<std::string> lines;
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.level, log::Level::Info);
    EXPECT_EQ(r.target, "torvex_stream_host");
    lines.push_back(r.message);
  }
  return lines;
}

TEST(Startup, ConfigFromArgs) {
  Args args;
  args.port = 0;
  args.monitor = 2;
  args.no_mdns = true;
  const HostConfig config = build_config(args, "0042", "Desk");
  EXPECT_EQ(config.pin, "0042");
  EXPECT_EQ(config.name, "Desk");
  ASSERT_NE(config.ice_servers, nullptr);
  EXPECT_TRUE(config.ice_servers->empty());
  EXPECT_EQ(config.monitor, 2u);
  EXPECT_EQ(config.port, 0);
  EXPECT_TRUE(config.serve_test_page);
  EXPECT_FALSE(config.mdns);
  EXPECT_TRUE(build_config(Args{}, "", "").mdns);
}

TEST(Startup, BannerLines) {
  HostConfig config = build_config(Args{}, "012345", "Büro");
  EXPECT_EQ(banner_of(config), (std::vector<std::string>{
                                   "TorvexTV stream host",
                                   "  name    : Büro",
                                   "  signal  : ws://<this-pc>:47990/ws",
                                   "  test page: http://localhost:47990/",
                                   "  mDNS    : _torvextv._tcp.local.",
                                   "  PAIRING PIN: 012345",
                               }));
  config.port = 0;
  config.mdns = false;
  config.pin = "";
  config.name = "";
  EXPECT_EQ(banner_of(config), (std::vector<std::string>{
                                   "TorvexTV stream host",
                                   "  name    : ",
                                   "  signal  : ws://<this-pc>:0/ws",
                                   "  test page: http://localhost:0/",
                                   "  mDNS    : off",
                                   "  PAIRING PIN: ",
                               }));
}

}  // namespace
}  // namespace torvex::host
