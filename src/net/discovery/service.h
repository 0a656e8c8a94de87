// A DNS-SD service instance as the responder publishes it (RFC 6763).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "net/discovery/dns.h"

namespace torvex::net::discovery {

struct TxtProperty {
  std::string key;
  std::string value;
};

struct ServiceRecord {
  dns::Name service_type;  // e.g. _torvextv._tcp.local.
  std::string instance;    // one label, may hold any byte
  dns::Name host;          // e.g. PC.local.
  uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings in wire order
  std::vector<boost::asio::ip::address> addresses;
  bool auto_addresses = false;  // publish the serving interface's own addresses for `host`
  uint32_t host_ttl = 120;      // SRV and address records
  uint32_t other_ttl = 4500;    // PTR and TXT records
  uint16_t priority = 0;
  uint16_t weight = 0;

  dns::Name instance_name() const { return service_type.child(instance); }
  // The instance's full name in presentation form ("." and "\" in the instance escaped).
  std::string fullname() const { return instance_name().text(); }

  // Checks the names and the TXT properties (in order; a later duplicate key,
  // compared without case, is dropped).
  static Result<ServiceRecord> build(std::string_view service_type, std::string instance, std::string_view host,
                                     std::vector<boost::asio::ip::address> addresses, uint16_t port,
                                     const std::vector<TxtProperty>& properties);
};

}  // namespace torvex::net::discovery
