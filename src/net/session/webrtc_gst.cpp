// The WebRTC stack on GStreamer's webrtcbin. Every GStreamer callback only
// hands its event to the connection's strand; the handlers run there.
#include "net/session/ice_urls.h"
#include "net/session/webrtc.h"
#include "net/session/webrtc_gst_log.h"
#include "net/session/webrtc_gst_peer.h"
#include "common/log.h"

namespace torvex::net::session::webrtc {
namespace {

namespace asio = boost::asio;
using gst::Ref;

constexpr std::string_view kTarget = log::target::kWebrtc;

class GstStack final : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& config,
                                                                 asio::any_io_executor executor) override {
    gst::init_gstreamer();
    auto servers = map_ice_servers(config.ice_servers);
    if (!servers) return fail(servers.error());
    for (const auto& url : servers->skipped)
      TLOG_WARN(kTarget, "the stack takes one STUN server: \"{}\" is not used", url);

    Ref<GstElement> pipeline = gst::owned(gst_pipeline_new(nullptr));
    Ref<GstElement> webrtc = gst::owned(gst_element_factory_make("webrtcbin", nullptr));
    if (!pipeline || !webrtc)
      return fail("GStreamer webrtcbin is not available (gstreamer1.0-plugins-bad, gstreamer1.0-nice)");
    gst_util_set_object_arg(G_OBJECT(webrtc.get()), "bundle-policy", "max-bundle");
    if (servers->stun) g_object_set(webrtc.get(), "stun-server", servers->stun->c_str(), nullptr);
    for (const auto& turn : servers->turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc.get(), "add-turn-server", turn.c_str(), &added);
      if (!added) return fail("the stack refused a TURN server URL");
    }
    gst_bin_add(GST_BIN(pipeline.get()), webrtc.get());

    auto pc =
        std::make_shared<gst::GstPeerConnection>(asio::make_strand(executor), std::move(pipeline), std::move(webrtc));
    if (auto ok = pc->start(); !ok) return fail(ok.error());
    return std::shared_ptr<PeerConnection>(pc);
  }
};

}  // namespace

Stack& gstreamer_stack() {
  static GstStack stack;
  return stack;
}

}  // namespace torvex::net::session::webrtc
