#include "net/discovery/mdns.h"

namespace torvex::net::discovery {

// Interim: no responder yet, so every start fails and the host runs without
// the advertisement.
struct MdnsAdvertiser::Impl {};

Result<MdnsAdvertiser> MdnsAdvertiser::start(const std::string&, std::uint16_t) {
  return fail(Error("starting mDNS responder", Error("no mDNS responder in this build")));
}

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MdnsAdvertiser::MdnsAdvertiser(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser& MdnsAdvertiser::operator=(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser::~MdnsAdvertiser() = default;

}  // namespace torvex::net::discovery
