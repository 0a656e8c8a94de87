// The machine's network interfaces that can carry multicast DNS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "common/error.h"

namespace torvex::net::discovery {

struct Ipv4Net {
  boost::asio::ip::address_v4 address;
  unsigned prefix = 32;
  bool contains(const boost::asio::ip::address_v4& a) const;
};

struct Ipv6Net {
  boost::asio::ip::address_v6 address;  // link-local ones carry the interface as scope
  unsigned prefix = 128;
  bool contains(const boost::asio::ip::address_v6& a) const;
};

struct NetInterface {
  std::string name;
  uint32_t index = 0;
  std::vector<Ipv4Net> v4;
  std::vector<Ipv6Net> v6;
};

// Whether a packet from `source` that arrived on `iface` comes from its link:
// an address in one of its subnets, or an IPv6 link-local address whose scope
// is this interface.
bool on_link(const NetInterface& iface, const boost::asio::ip::address& source);

// Interfaces that are up and multicast-capable (loopback only when it is
// marked multicast-capable), each with its addresses.
Result<std::vector<NetInterface>> list_interfaces();

}  // namespace torvex::net::discovery
