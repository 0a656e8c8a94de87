// libFuzzer target: any bytes through the mDNS packet parser and what the
// responder does with a parsed packet.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/check.h"
#include "net/discovery/dns.h"
#include "net/discovery/records.h"

namespace discovery = torvex::net::discovery;
namespace dns = discovery::dns;
using torvex::fuzz::check;

namespace {

const discovery::ServiceRecord& fuzz_service() {
  static const discovery::ServiceRecord s = [] {
    auto r = discovery::ServiceRecord::build("_torvextv._tcp.local.", "PC-stream", "PC.local.", {}, 47990,
                                             {{"name", "PC"}, {"app", "stream"}});
    if (!r) std::abort();
    r->auto_addresses = true;
    return *r;
  }();
  return s;
}

const discovery::NetInterface& link_iface() {
  static const discovery::NetInterface i = [] {
    discovery::NetInterface n;
    n.name = "eth0";
    n.index = 2;
    n.v4.push_back({boost::asio::ip::make_address_v4("10.0.0.5"), 24});
    n.v6.push_back({boost::asio::ip::make_address_v6("fe80::5"), 64});
    return n;
  }();
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = dns::parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;

  // What was read must write back and read again to the same message.
  auto again = dns::parse(dns::encode(*m));
  check(again.has_value());
  check(again->questions == m->questions && again->answers == m->answers && again->authorities == m->authorities &&
        again->additionals == m->additionals);

  // Presentation text of every name reads back to the same labels.
  for (const auto& q : m->questions) {
    auto n = dns::Name::parse(q.name.text());
    check(n.has_value() && n->labels() == q.name.labels());
  }

  const discovery::ServiceRecord* services[] = {&fuzz_service()};
  const discovery::NetInterface ifaces[] = {link_iface()};
  if (auto reply = discovery::answer(*m, size % 2 == 0, services, link_iface()))
    check(dns::parse(dns::encode(reply->message)).has_value());
  (void)discovery::response_conflicts(*m, fuzz_service(), ifaces, true);
  (void)discovery::lost_tiebreak(*m, fuzz_service(), link_iface(), ifaces);
  return 0;
}
