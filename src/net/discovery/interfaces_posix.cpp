// Interface list from getifaddrs (Linux and other POSIX systems).
#include "net/discovery/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace torvex::net::discovery {

namespace {

unsigned prefix_of(const sockaddr* mask, std::size_t bytes) {
  if (mask == nullptr) return static_cast<unsigned>(bytes * 8);
  const unsigned char* p =
      mask->sa_family == AF_INET
          ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
          : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  unsigned n = 0;
  for (std::size_t i = 0; i < bytes; ++i) n += static_cast<unsigned>(__builtin_popcount(p[i]));
  return n;
}

}  // namespace

Result<std::vector<NetInterface>> list_interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return fail(fmt::format("getifaddrs failed: {}", std::strerror(errno)));
  std::vector<NetInterface> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST)) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const uint32_t index = if_nametoindex(it->ifa_name);
    if (index == 0) continue;
    auto found = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.index == index; });
    if (found == out.end()) {
      out.push_back(NetInterface{it->ifa_name, index, {}, {}});
      found = out.end() - 1;
    }
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      found->v4.push_back(Ipv4Net{boost::asio::ip::address_v4(b), prefix_of(it->ifa_netmask, 4)});
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      boost::asio::ip::address_v6 a(b, sin6->sin6_scope_id);
      found->v6.push_back(Ipv6Net{a, prefix_of(it->ifa_netmask, 16)});
    }
  }
  freeifaddrs(head);
  return out;
}

}  // namespace torvex::net::discovery
