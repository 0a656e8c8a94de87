#include "net/discovery/records.h"

#include <algorithm>
#include <tuple>

namespace torvex::net::discovery {

namespace {

dns::Record make(dns::Name name, uint16_t type, uint32_t ttl, bool flush, dns::RData data) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.rrclass = dns::kClassIn;
  r.cache_flush = flush;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

bool same_data(const dns::Record& a, const dns::Record& b) {
  return a.name == b.name && a.type == b.type && a.rrclass == b.rrclass && dns::rdata_bytes(a) == dns::rdata_bytes(b);
}

bool contains(const std::vector<dns::Record>& list, const dns::Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const dns::Record& x) { return same_data(x, r); });
}

void add_unique(std::vector<dns::Record>& list, const dns::Record& r) {
  if (!contains(list, r)) list.push_back(r);
}

bool type_matches(uint16_t asked, uint16_t type) { return asked == type || asked == dns::kAny; }

std::vector<dns::Record> all_records(const ServiceRecords& s) {
  std::vector<dns::Record> out{s.ptr, s.srv, s.txt};
  out.insert(out.end(), s.addresses.begin(), s.addresses.end());
  return out;
}

// The records we would publish under `name` on `iface` (unique records only).
std::vector<dns::Record> unique_records_named(const ServiceRecords& s, const dns::Name& name) {
  std::vector<dns::Record> out;
  for (const auto& r : all_records(s))
    if (r.cache_flush && r.name == name) out.push_back(r);
  return out;
}

// Our unique records on every interface.
std::vector<dns::Record> unique_records_everywhere(const ServiceRecord& service, std::span<const NetInterface> ifaces) {
  std::vector<dns::Record> out;
  for (const auto& iface : ifaces)
    for (const auto& r : all_records(records_for(service, iface)))
      if (r.cache_flush) add_unique(out, r);
  if (ifaces.empty())
    for (const auto& r : all_records(records_for(service, NetInterface{})))
      if (r.cache_flush) add_unique(out, r);
  return out;
}

using SortKey = std::tuple<uint16_t, uint16_t, std::vector<uint8_t>>;

std::vector<SortKey> sorted_keys(const std::vector<dns::Record>& records) {
  std::vector<SortKey> keys;
  for (const auto& r : records) keys.emplace_back(r.rrclass, r.type, dns::rdata_bytes(r));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// What the questions of one query have found so far: the answers, and the
// records a querier will likely ask for next.
struct Found {
  std::vector<dns::Record> answers;
  std::vector<dns::Record> additionals;
};

void add_all(std::vector<dns::Record>& to, const std::vector<dns::Record>& from) {
  for (const auto& r : from) add_unique(to, r);
}

std::vector<dns::Record> addresses_of(const ServiceRecords& s, uint16_t type) {
  std::vector<dns::Record> out;
  for (const auto& a : s.addresses)
    if (a.type == type) out.push_back(a);
  return out;
}

// DNS-SD service type enumeration: the service's type.
void answer_enumeration(const dns::Question& q, const ServiceRecord& service, Found& found) {
  const dns::Name name = enumeration_name(service);
  if (q.name != name || !type_matches(q.type, dns::kPtr)) return;
  add_unique(found.answers, make(name, dns::kPtr, service.other_ttl, false, dns::PtrData{service.service_type}));
}

// Browsing the service type: the instance, with what resolving it takes.
void answer_service_type(const dns::Question& q, const ServiceRecord& service, const ServiceRecords& s, Found& found) {
  if (q.name != service.service_type || !type_matches(q.type, dns::kPtr)) return;
  add_unique(found.answers, s.ptr);
  add_unique(found.additionals, s.srv);
  add_unique(found.additionals, s.txt);
  add_all(found.additionals, s.addresses);
}

// Resolving the instance: its SRV with the host's addresses, and its TXT.
void answer_instance(const dns::Question& q, const ServiceRecords& s, Found& found) {
  if (q.name != s.srv.name) return;
  if (type_matches(q.type, dns::kSrv)) {
    add_unique(found.answers, s.srv);
    add_all(found.additionals, s.addresses);
  }
  if (type_matches(q.type, dns::kTxt)) add_unique(found.answers, s.txt);
}

// The host's addresses of the family asked for; those of the other family go along.
void answer_host(const dns::Question& q, const ServiceRecord& service, const ServiceRecords& s, Found& found) {
  if (q.name != service.host) return;
  const bool a = type_matches(q.type, dns::kA);
  const bool aaaa = type_matches(q.type, dns::kAaaa);
  if (a) add_all(found.answers, addresses_of(s, dns::kA));
  if (aaaa) add_all(found.answers, addresses_of(s, dns::kAaaa));
  if (a && !aaaa) add_all(found.additionals, addresses_of(s, dns::kAaaa));
  if (aaaa && !a) add_all(found.additionals, addresses_of(s, dns::kA));
}

void answer_question(const dns::Question& q, const ServiceRecord& service, const ServiceRecords& s, Found& found) {
  answer_enumeration(q, service, found);
  answer_service_type(q, service, s, found);
  answer_instance(q, s, found);
  answer_host(q, service, s, found);
}

// Known-answer suppression: the querier already holds it with at least half its lifetime left.
void suppress_known_answers(const dns::Message& query, std::vector<dns::Record>& answers) {
  std::erase_if(answers, [&](const dns::Record& r) {
    return std::any_of(query.answers.begin(), query.answers.end(),
                       [&](const dns::Record& k) { return same_data(k, r) && k.ttl >= r.ttl / 2; });
  });
}

// A one-shot resolver: echo id and questions, no cache-flush bits, short lifetimes.
void adapt_to_legacy_resolver(const dns::Message& query, dns::Message& reply) {
  reply.id = query.id;
  reply.questions = query.questions;
  for (auto& q : reply.questions) q.unicast_response = false;
  for (auto* section : {&reply.answers, &reply.additionals})
    for (auto& r : *section) {
      r.cache_flush = false;
      r.ttl = std::min<uint32_t>(r.ttl, 10);
    }
}

Reply make_reply(const dns::Message& query, bool legacy, bool all_unicast, Found found) {
  Reply reply;
  reply.shared =
      std::any_of(found.answers.begin(), found.answers.end(), [](const dns::Record& r) { return !r.cache_flush; });
  reply.message.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  reply.message.answers = std::move(found.answers);
  reply.message.additionals = std::move(found.additionals);
  if (legacy) adapt_to_legacy_resolver(query, reply.message);
  reply.unicast = legacy || all_unicast;
  return reply;
}

}  // namespace

ServiceRecords records_for(const ServiceRecord& service, const NetInterface& iface, std::optional<uint32_t> ttl) {
  const uint32_t host_ttl = ttl.value_or(service.host_ttl);
  const uint32_t other_ttl = ttl.value_or(service.other_ttl);
  const dns::Name instance = service.instance_name();
  ServiceRecords s{
      make(service.service_type, dns::kPtr, other_ttl, false, dns::PtrData{instance}),
      make(instance, dns::kSrv, host_ttl, true,
           dns::SrvData{service.priority, service.weight, service.port, service.host}),
      make(instance, dns::kTxt, other_ttl, true, dns::TxtData{service.txt}),
      {},
  };
  auto add_address = [&](const boost::asio::ip::address& a) {
    if (a.is_v4()) {
      add_unique(s.addresses, make(service.host, dns::kA, host_ttl, true, dns::AData{a.to_v4().to_bytes()}));
    } else {
      add_unique(s.addresses, make(service.host, dns::kAaaa, host_ttl, true, dns::AaaaData{a.to_v6().to_bytes()}));
    }
  };
  if (service.auto_addresses) {
    for (const auto& n : iface.v4) add_address(n.address);
    for (const auto& n : iface.v6) add_address(n.address);
  }
  for (const auto& a : service.addresses) add_address(a);
  return s;
}

dns::Name enumeration_name(const ServiceRecord& service) {
  const auto& labels = service.service_type.labels();
  std::vector<std::string> out{"_services", "_dns-sd", "_udp"};
  // The service type is _name._proto.<domain>.
  if (labels.size() > 2) out.insert(out.end(), labels.begin() + 2, labels.end());
  return dns::Name(std::move(out));
}

dns::Message probe(const ServiceRecord& service, const NetInterface& iface, bool unicast_response) {
  const ServiceRecords s = records_for(service, iface);
  dns::Message m;
  m.questions.push_back(dns::Question{service.instance_name(), dns::kAny, dns::kClassIn, unicast_response});
  m.questions.push_back(dns::Question{service.host, dns::kAny, dns::kClassIn, unicast_response});
  m.authorities.push_back(s.srv);
  m.authorities.push_back(s.txt);
  m.authorities.insert(m.authorities.end(), s.addresses.begin(), s.addresses.end());
  for (auto& r : m.authorities) r.cache_flush = false;  // the bit has no meaning in a query
  return m;
}

dns::Message announcement(const ServiceRecord& service, const NetInterface& iface) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = all_records(records_for(service, iface));
  return m;
}

dns::Message goodbye(const ServiceRecord& service, const NetInterface& iface, bool with_addresses) {
  ServiceRecords s = records_for(service, iface, 0);
  if (!with_addresses) s.addresses.clear();
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = all_records(s);
  for (auto& r : m.answers) r.cache_flush = false;
  return m;
}

std::optional<Reply> answer(const dns::Message& query, bool legacy, std::span<const ServiceRecord* const> services,
                            const NetInterface& iface) {
  Found found;
  bool all_unicast = true;
  for (const auto& q : query.questions) {
    if (q.qclass != dns::kClassIn && q.qclass != dns::kAny) continue;
    const std::size_t before = found.answers.size();
    for (const ServiceRecord* service : services) answer_question(q, *service, records_for(*service, iface), found);
    if (found.answers.size() > before && !q.unicast_response) all_unicast = false;
  }
  suppress_known_answers(query, found.answers);
  if (found.answers.empty()) return std::nullopt;
  std::erase_if(found.additionals, [&](const dns::Record& r) { return contains(found.answers, r); });
  return make_reply(query, legacy, all_unicast, std::move(found));
}

unsigned response_conflicts(const dns::Message& response, const ServiceRecord& service,
                            std::span<const NetInterface> ifaces, bool probing) {
  const std::vector<dns::Record> ours = unique_records_everywhere(service, ifaces);
  const dns::Name instance = service.instance_name();
  unsigned flags = kNoConflict;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& r : *section) {
      if (r.ttl == 0 || r.rrclass != dns::kClassIn) continue;
      const bool on_instance = r.name == instance;
      const bool on_host = r.name == service.host;
      if (!on_instance && !on_host) continue;
      if (contains(ours, r)) continue;
      if (!probing) {
        const bool we_publish_type = std::any_of(
            ours.begin(), ours.end(), [&](const dns::Record& o) { return o.name == r.name && o.type == r.type; });
        if (!we_publish_type) continue;
      }
      flags |= on_instance ? kInstanceConflict : kHostConflict;
    }
  }
  return flags;
}

unsigned lost_tiebreak(const dns::Message& query, const ServiceRecord& service, const NetInterface& iface,
                       std::span<const NetInterface> ifaces) {
  unsigned flags = kNoConflict;
  const dns::Name instance = service.instance_name();
  for (const auto& [name, flag] : {std::pair{instance, kInstanceConflict}, std::pair{service.host, kHostConflict}}) {
    std::vector<dns::Record> theirs;
    for (const auto& r : query.authorities)
      if (r.name == name && r.rrclass == dns::kClassIn) theirs.push_back(r);
    if (theirs.empty()) continue;
    const auto their_keys = sorted_keys(theirs);
    bool own = false;
    for (const auto& other : ifaces)
      if (sorted_keys(unique_records_named(records_for(service, other), name)) == their_keys) own = true;
    if (own) continue;
    const auto our_keys = sorted_keys(unique_records_named(records_for(service, iface), name));
    if (std::lexicographical_compare(our_keys.begin(), our_keys.end(), their_keys.begin(), their_keys.end()))
      flags |= flag;
  }
  return flags;
}

}  // namespace torvex::net::discovery
