#include "net/discovery/mdns.h"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "net/discovery/service.h"

namespace torvex::net::discovery {

namespace {

constexpr std::string_view kTarget = log::target::kDiscovery;
constexpr auto kGoodbyeWait = std::chrono::milliseconds(500);
constexpr std::string_view kInstanceSuffix = "-stream";

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Splits UTF-8 into characters; a byte that starts no well-formed sequence counts as one character.
std::vector<char32_t> characters(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const Utf8Sequence c = decode_utf8(s);
    out.push_back(c.length != 0 ? c.code_point : 0xFFFD);
    s.remove_prefix(c.length != 0 ? c.length : 1);
  }
  return out;
}

// The record of the host's service, published with the addresses of each interface.
Result<ServiceRecord> service_record(const std::string& host_name, std::uint16_t port) {
  const std::string label = mdns_label(host_name);
  // An instance name is one DNS label of at most 63 bytes: a long label is cut to keep "-stream".
  const std::string instance = label.substr(0, 63 - kInstanceSuffix.size()) + std::string(kInstanceSuffix);
  const std::string host = label + ".local.";
  const std::string id = fmt::format("{:016x}", mdns_id(host_name));
  auto record = ServiceRecord::build(kServiceType, instance, host, {}, port,
                                     {{"name", host_name}, {"app", "stream"}, {"stream", "1"}, {"v", "1"}, {"id", id}});
  if (record) record->auto_addresses = true;
  return record;
}

}  // namespace

std::string mdns_label(std::string_view host_name) {
  std::string mapped;
  for (char32_t c : characters(host_name)) mapped.push_back(ascii_alnum(c) ? static_cast<char>(c) : '-');
  const auto first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "torvextv";
  const auto last = mapped.find_last_not_of('-');
  return mapped.substr(first, last - first + 1).substr(0, 63);
}

std::uint64_t mdns_id(std::string_view host_name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : host_name) {
    h ^= b;
    h *= 0x1000000001B3ULL;
  }
  return h;
}

struct MdnsAdvertiser::Impl {
  std::string fullname;
  std::optional<Responder> responder;

  // Withdraws the service: the goodbyes are waited for at most kGoodbyeWait,
  // so a stuck responder cannot hold up the host's exit; then the responder
  // is told to stop, and releasing it waits only a while for its thread.
  ~Impl() {
    if (!responder) return;
    if (auto done = responder->unregister(fullname)) done->recv_blocking(kGoodbyeWait);
    (void)responder->shutdown();
    TLOG_DEBUG(kTarget, "mDNS: unregistered");
    responder.reset();
  }
};

Result<MdnsAdvertiser> MdnsAdvertiser::start(const std::string& host_name, std::uint16_t port) {
  return start(host_name, port, Responder::Options{});
}

Result<MdnsAdvertiser> MdnsAdvertiser::start(const std::string& host_name, std::uint16_t port,
                                             Responder::Options options) {
  auto responder = Responder::create(std::move(options));
  if (!responder) return fail(responder.error().context("starting mDNS responder"));

  auto record = service_record(host_name, port);
  if (!record) return fail(record.error().context("building mDNS service record"));
  const std::string fullname = record->fullname();

  if (auto r = responder->register_service(std::move(*record)); !r)
    return fail(r.error().context("registering mDNS service"));
  TLOG_INFO(kTarget, "mDNS: advertising {} on port {}", fullname, port);

  auto impl = std::make_unique<Impl>();
  impl->fullname = fullname;
  impl->responder.emplace(std::move(*responder));
  return MdnsAdvertiser(std::move(impl));
}

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsAdvertiser::MdnsAdvertiser(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser& MdnsAdvertiser::operator=(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser::~MdnsAdvertiser() = default;

const std::string& MdnsAdvertiser::fullname() const { return impl_->fullname; }

}  // namespace torvex::net::discovery
