// mDNS / DNS-SD advertisement of the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/discovery/responder.h"

namespace torvex::net::discovery {

inline constexpr std::string_view kServiceType = "_torvextv._tcp.local.";

// The running advertisement; destroying it withdraws the service (goodbyes
// with TTL 0, waited for only a while) and stops the responder.
class MdnsAdvertiser {
 public:
  static Result<MdnsAdvertiser> start(const std::string& host_name, std::uint16_t port);
  // The same with chosen responder options (interfaces, test hooks).
  static Result<MdnsAdvertiser> start(const std::string& host_name, std::uint16_t port, Responder::Options options);

  MdnsAdvertiser(MdnsAdvertiser&&) noexcept;
  MdnsAdvertiser& operator=(MdnsAdvertiser&&) noexcept;
  ~MdnsAdvertiser();

  // Full name of the registered service instance.
  const std::string& fullname() const;

  struct Impl;

 private:
  explicit MdnsAdvertiser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The host name as one DNS label: ASCII letters and digits kept, every other
// character one "-", "-" trimmed at both ends, at most 63 characters,
// "torvextv" when nothing is left.
std::string mdns_label(std::string_view host_name);

// The host's id in the TXT record: FNV-1a over the UTF-8 bytes with the
// multiplier 0x1000000001B3.
std::uint64_t mdns_id(std::string_view host_name);

}  // namespace torvex::net::discovery
