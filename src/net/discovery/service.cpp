#include "net/discovery/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.h"

namespace torvex::net::discovery {

namespace {

Result<std::vector<std::string>> txt_strings(const std::vector<TxtProperty>& properties) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& p : properties) {
    if (p.key.empty()) return fail("TXT property with an empty key");
    for (unsigned char c : p.key) {
      if (c < 0x20 || c > 0x7E) return fail(fmt::format("TXT property key '{}' is not printable ASCII", p.key));
      if (c == '=') return fail(fmt::format("TXT property key '{}' contains '='", p.key));
    }
    const std::size_t len = p.key.size() + p.value.size() + 1;
    if (len > 255)
      return fail(fmt::format("TXT property '{}' has length {} bytes, exceeding the 255-byte limit", p.key, len));
    std::string key = ascii_lower(p.key);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(p.key + "=" + p.value);
  }
  return out;
}

}  // namespace

Result<ServiceRecord> ServiceRecord::build(std::string_view service_type, std::string instance, std::string_view host,
                                           std::vector<boost::asio::ip::address> addresses, uint16_t port,
                                           const std::vector<TxtProperty>& properties) {
  ServiceRecord r;
  auto type = dns::Name::parse(service_type);
  if (!type) return fail(type.error().context(fmt::format("bad service type '{}'", service_type)));
  if (type->labels().size() < 3) return fail(fmt::format("bad service type '{}'", service_type));
  r.service_type = std::move(*type);
  if (instance.empty() || instance.size() > dns::kMaxLabel)
    return fail(fmt::format("instance name '{}' must be 1 to 63 bytes long", instance));
  r.instance = std::move(instance);
  if (r.instance_name().wire_size() > dns::kMaxNameWire)
    return fail(fmt::format("service name '{}' is longer than 255 bytes", r.fullname()));
  auto h = dns::Name::parse(host);
  if (!h) return fail(h.error().context(fmt::format("bad host name '{}'", host)));
  if (h->labels().empty()) return fail(fmt::format("bad host name '{}'", host));
  r.host = std::move(*h);
  r.port = port;
  r.addresses = std::move(addresses);
  auto txt = txt_strings(properties);
  if (!txt) return std::unexpected(txt.error());
  r.txt = std::move(*txt);
  return r;
}

}  // namespace torvex::net::discovery
