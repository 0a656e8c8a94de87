// Configured ICE server URLs in the forms webrtcbin takes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/session/webrtc.h"

namespace torvex::net::session::webrtc {

struct StackIceServers {
  std::optional<std::string> stun;   // "stun://host:port"; the stack takes only one
  std::vector<std::string> turn;     // "turn://user:pass@host:port?transport=...", "turns://..."
  std::vector<std::string> skipped;  // further STUN URLs the stack has no room for
};

// Fails for a URL that is not stun:, turn: or turns: with a host.
Result<StackIceServers> map_ice_servers(const std::vector<IceServer>& servers);

}  // namespace torvex::net::session::webrtc
