#include "net/discovery/interfaces.h"

#include <algorithm>

namespace torvex::net::discovery {

namespace {

template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

bool Ipv4Net::contains(const boost::asio::ip::address_v4& a) const {
  return same_prefix(address.to_bytes(), a.to_bytes(), prefix);
}

bool Ipv6Net::contains(const boost::asio::ip::address_v6& a) const {
  return same_prefix(address.to_bytes(), a.to_bytes(), prefix);
}

bool on_link(const NetInterface& iface, const boost::asio::ip::address& source) {
  if (source.is_v4()) {
    const auto a = source.to_v4();
    return std::any_of(iface.v4.begin(), iface.v4.end(), [&](const Ipv4Net& n) { return n.contains(a); });
  }
  const auto v6 = source.to_v6();
  if (v6.is_link_local()) return v6.scope_id() == iface.index;
  return std::any_of(iface.v6.begin(), iface.v6.end(), [&](const Ipv6Net& n) { return n.contains(v6); });
}

}  // namespace torvex::net::discovery
