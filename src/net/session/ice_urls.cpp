#include "net/session/ice_urls.h"

#include <cctype>
#include <string_view>

namespace torvex::net::session::webrtc {
namespace {

// Percent-encodes everything but the unreserved characters (user info of a URI).
std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Result<StackIceServers> map_ice_servers(const std::vector<IceServer>& servers) {
  StackIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto colon = url.find(':');
      auto scheme = std::string_view(url).substr(0, colon);
      auto rest = colon == std::string::npos ? std::string_view() : std::string_view(url).substr(colon + 1);
      if (rest.starts_with("//")) rest.remove_prefix(2);
      auto host_end = rest.find_first_of(":?");
      if (rest.empty() || host_end == 0) return fail(fmt::format("ICE server URL \"{}\" has no host", url));
      if (scheme == "stun") {
        if (rest.find('?') != std::string_view::npos)
          return fail(fmt::format("ICE server URL \"{}\": a STUN URL takes no query", url));
        auto uri = fmt::format("stun://{}", rest);
        if (out.stun)
          out.skipped.push_back(url);
        else
          out.stun = uri;
      } else if (scheme == "turn" || scheme == "turns") {
        out.turn.push_back(
            fmt::format("{}://{}:{}@{}", scheme, encode(server.username), encode(server.credential), rest));
      } else {
        return fail(fmt::format("ICE server URL \"{}\": unsupported scheme (stun:, turn: or turns:)", url));
      }
    }
  }
  return out;
}

}  // namespace torvex::net::session::webrtc
