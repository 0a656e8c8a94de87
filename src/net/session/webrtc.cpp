#include "net/session/webrtc.h"

namespace torvex::net::session::webrtc {

std::string_view state_text(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
    case PeerConnectionState::Unspecified: break;
  }
  return "Unspecified";
}

}  // namespace torvex::net::session::webrtc
