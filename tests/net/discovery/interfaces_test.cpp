#include "net/discovery/interfaces.h"

#include <gtest/gtest.h>

namespace discovery = torvex::net::discovery;
namespace ip = boost::asio::ip;

namespace {

TEST(OnLink, SourcesFromTheInterfacesSubnetsOrItsOwnLinkLocalScope) {
  discovery::NetInterface eth;
  eth.name = "eth0";
  eth.index = 2;
  eth.v4.push_back({ip::make_address_v4("10.0.0.5"), 24});
  eth.v6.push_back({ip::make_address_v6("fe80::5%2"), 64});
  eth.v6.push_back({ip::make_address_v6("2001:db8::5"), 64});

  struct Case {
    const char* source;
    bool on_link;
  };
  const Case cases[] = {
      {"10.0.0.9", true},         {"10.0.1.9", false}, {"2001:db8::9", true},
      {"2001:db8:1::9", false},   {"fe80::9%2", true}, {"fe80::9%3", false},  // link-local on another interface
      {"fe80::9", false},                                                     // no scope at all
      {"::ffff:10.0.0.9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery::on_link(eth, ip::make_address(c.source)), c.on_link) << c.source;
  }
}

}  // namespace
