// A build without a WebRTC stack: every peer connection fails to start.
#include "net/session/webrtc.h"

namespace torvex::net::session::webrtc {
namespace {

class NoStack final : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration&,
                                                                 boost::asio::any_io_executor) override {
    return fail("no WebRTC stack in this build");
  }
};

}  // namespace

Stack& gstreamer_stack() {
  static NoStack stack;
  return stack;
}

}  // namespace torvex::net::session::webrtc
