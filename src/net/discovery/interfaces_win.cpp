// Interface list from GetAdaptersAddresses (Windows).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "net/discovery/interfaces.h"

namespace torvex::net::discovery {

Result<std::vector<NetInterface>> list_interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return fail(fmt::format("GetAdaptersAddresses failed ({})", rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || (a->Flags & IP_ADAPTER_NO_MULTICAST) ||
        a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
      continue;
    NetInterface ni;
    ni.name = a->AdapterName;
    ni.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        ni.v4.push_back(Ipv4Net{boost::asio::ip::address_v4(b), u->OnLinkPrefixLength});
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        ni.v6.push_back(Ipv6Net{boost::asio::ip::address_v6(b, sin6->sin6_scope_id), u->OnLinkPrefixLength});
      }
    }
    if (!ni.v4.empty() || !ni.v6.empty()) out.push_back(std::move(ni));
  }
  return out;
}

}  // namespace torvex::net::discovery
