// The settings of the running host, built once at start-up and shared
// read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvex::host {

struct HostConfig {
  std::string pin;
  std::string name;
  std::shared_ptr<const std::vector<std::string>> ice_servers = std::make_shared<const std::vector<std::string>>();
  std::uint32_t monitor = 0;
  std::uint16_t port = 47990;
  bool serve_test_page = true;
  bool mdns = true;
};

}  // namespace torvex::host
