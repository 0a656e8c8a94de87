// What the responder says on the wire for its services: the records of a
// service on one interface, probes, announcements, goodbyes, answers to
// queries and the detection of name conflicts (RFC 6762, RFC 6763). No I/O.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "net/discovery/dns.h"
#include "net/discovery/interfaces.h"
#include "net/discovery/service.h"

namespace torvex::net::discovery {

// The records of one service as published on one interface, with their TTLs
// (or all at `ttl` when given): PTR, SRV, TXT, then the address records.
struct ServiceRecords {
  dns::Record ptr;
  dns::Record srv;
  dns::Record txt;
  std::vector<dns::Record> addresses;
};
ServiceRecords records_for(const ServiceRecord& service, const NetInterface& iface,
                           std::optional<uint32_t> ttl = std::nullopt);

// The DNS-SD service-type enumeration name of the service's domain (_services._dns-sd._udp.<domain>).
dns::Name enumeration_name(const ServiceRecord& service);

// A probe for the instance and host names with the proposed records as authority.
dns::Message probe(const ServiceRecord& service, const NetInterface& iface, bool unicast_response);
// An unsolicited response with every record of the service.
dns::Message announcement(const ServiceRecord& service, const NetInterface& iface);
// Every record of the service with TTL 0; address records only when `with_addresses`.
dns::Message goodbye(const ServiceRecord& service, const NetInterface& iface, bool with_addresses);

struct Reply {
  dns::Message message;
  bool unicast = false;  // to the querier, not to the group
  bool shared = false;   // answers hold shared records (PTR): a multicast reply waits 20-120 ms
};
// The answer to `query` received on `iface` from the services in `services`
// (already announced ones only), or nothing when no question concerns them.
// `legacy` is a query from a port other than 5353 (RFC 6762 section 6.7).
std::optional<Reply> answer(const dns::Message& query, bool legacy, std::span<const ServiceRecord* const> services,
                            const NetInterface& iface);

enum ConflictFlags : unsigned { kNoConflict = 0, kInstanceConflict = 1, kHostConflict = 2 };

// Records in a response that claim the instance or host name of `service`
// with data that it does not publish on any of `ifaces`. While probing
// (`probing`) any record type on those names counts; afterwards only a
// record of a type the service publishes under that name.
unsigned response_conflicts(const dns::Message& response, const ServiceRecord& service,
                            std::span<const NetInterface> ifaces, bool probing);

// Simultaneous probe tie-break (RFC 6762 section 8.2): the names of `service`
// for which another host's probe in `query` wins over ours on `iface`. A probe
// holding exactly what we propose on some interface is our own.
unsigned lost_tiebreak(const dns::Message& query, const ServiceRecord& service, const NetInterface& iface,
                       std::span<const NetInterface> ifaces);

}  // namespace torvex::net::discovery
