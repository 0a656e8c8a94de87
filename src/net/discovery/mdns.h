// mDNS / DNS-SD advertisement of the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace torvex::net::discovery {

// The running advertisement; destroying it withdraws the service.
class MdnsAdvertiser {
 public:
  static Result<MdnsAdvertiser> start(const std::string& host_name, std::uint16_t port);

  MdnsAdvertiser(MdnsAdvertiser&&) noexcept;
  MdnsAdvertiser& operator=(MdnsAdvertiser&&) noexcept;
  ~MdnsAdvertiser();

  struct Impl;

 private:
  explicit MdnsAdvertiser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvex::net::discovery
