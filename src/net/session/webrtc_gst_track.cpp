#include "net/session/webrtc_gst_track.h"

#include <gst/app/gstappsrc.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include "net/session/sdp.h"

namespace torvex::net::session::webrtc::gst {
namespace {

constexpr int kPayloadType = 96;

// Samples the track's source holds at most.
constexpr guint64 kQueuedSamples = 8;

}  // namespace

boost::asio::awaitable<Result<>> GstVideoTrack::write_sample(Sample sample) {
  auto pushed = push(std::move(sample));
  if (!pushed) co_return fail(std::move(pushed.error()));
  if (*pushed == Pushed::DroppedAskKeyframe) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu_);
      handler = on_keyframe_needed_;
    }
    // Called without the track's lock: the handler may write to the track.
    if (handler) handler();
  }
  co_return Result<>{};
}

void GstVideoTrack::set_on_keyframe_needed(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_keyframe_needed_ = std::move(handler);
}

bool GstVideoTrack::attach(Ref<GstElement> appsrc) {
  std::lock_guard lock(mu_);
  if (appsrc_ || detached_) return false;
  appsrc_ = std::move(appsrc);
  return true;
}

void GstVideoTrack::detach() {
  std::lock_guard lock(mu_);
  appsrc_.reset();
  detached_ = true;
}

Result<GstVideoTrack::Pushed> GstVideoTrack::push(Sample sample) {
  std::lock_guard lock(mu_);
  if (detached_) return fail(closed_error());
  if (!appsrc_) return fail("the track has not been added to a peer connection");
  if (!sample.data || sample.data->empty()) return Pushed::Queued;
  const bool keyframe = has_idr_slice(*sample.data);
  // A full queue (the connection is not up yet, or the network stalls)
  // drops samples.
  const bool full = gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_.get())) >= kQueuedSamples;
  switch (gate_.admit(full, keyframe)) {
    case KeyframeGate::Verdict::Queue: break;
    case KeyframeGate::Verdict::DropAndAskKeyframe: return Pushed::DroppedAskKeyframe;
    case KeyframeGate::Verdict::Drop: return Pushed::Dropped;
  }
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
  auto* holder = new Bytes(sample.data);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>((*holder)->data()), (*holder)->size(), 0, (*holder)->size(),
      holder, [](gpointer p) { delete static_cast<Bytes*>(p); });
  if (sample.duration.count() > 0) GST_BUFFER_DURATION(buffer) = sample.duration.count() * GST_USECOND;
  if (!keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
  if (flow != GST_FLOW_OK) return fail(fmt::format("the stack refused the sample ({})", gst_flow_get_name(flow)));
  return Pushed::Queued;
}

void TrackBranch::remove(GstElement* pipeline, GstElement* webrtc) {
  if (pad) gst_element_release_request_pad(webrtc, pad.get());
  pad.reset();
  for (auto& e : elements) {
    gst_element_set_state(e.get(), GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline), e.get());
  }
  elements.clear();
}

namespace {

// The source, payloader and filter, set up and linked inside `pipeline`.
// The track's RTP stream as the payloader sends it.
Ref<GstCaps> rtp_caps(const TrackSettings& s) {
  return Ref<GstCaps>::attach(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                                  G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, gint(s.clock_rate),
                                                  "payload", G_TYPE_INT, kPayloadType, nullptr));
}

Result<std::vector<Ref<GstElement>>> make_elements(GstElement* pipeline, const TrackSettings& s) {
  auto make = [](const char* factory) { return owned(gst_element_factory_make(factory, nullptr)); };
  std::vector<Ref<GstElement>> elements{make("appsrc"), make("rtph264pay"), make("capsfilter")};
  for (auto& e : elements)
    if (!e) return fail("add_track: GStreamer elements appsrc, rtph264pay or capsfilter are missing");
  auto* src = elements[0].get();
  auto* pay = elements[1].get();
  auto* filter = elements[2].get();

  Ref<GstCaps> src_caps = Ref<GstCaps>::attach(gst_caps_from_string(
      "video/x-h264, stream-format=byte-stream, alignment=au, profile=constrained-baseline, level=(string)3.1"));
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps.get(),
               "max-buffers", guint64{kQueuedSamples}, nullptr);
  g_object_set(pay, "config-interval", -1, "pt", guint{kPayloadType}, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  g_object_set(filter, "caps", rtp_caps(s).get(), nullptr);

  for (auto& e : elements) gst_bin_add(GST_BIN(pipeline), e.get());
  if (!gst_element_link_many(src, pay, filter, nullptr)) {
    for (auto& e : elements) gst_bin_remove(GST_BIN(pipeline), e.get());
    return fail("add_track: cannot link appsrc ! rtph264pay");
  }
  return elements;
}

// The transceiver's codec preferences and direction. With the ssrc in the
// preferences, the offer carries its ssrc and msid lines before any sample
// has brought caps to webrtcbin's sink pad; the payloader sends with it.
// do-nack: the offer carries plain "nack" and an RTX format, and packets the
// viewer reports lost are sent again from the RTX sender's history.
void set_codec_preferences(GObject* transceiver, GstElement* payloader, const TrackSettings& s) {
  const guint ssrc = g_random_int();
  g_object_set(payloader, "ssrc", ssrc, nullptr);
  Ref<GstCaps> prefs = rtp_caps(s);
  gst_caps_set_simple(prefs.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  for (auto& [k, v] : sdp::parse_fmtp(s.fmtp))
    gst_caps_set_simple(prefs.get(), k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
               prefs.get(), "do-nack", TRUE, nullptr);
}

}  // namespace

Result<TrackBranch> build_track_branch(GstElement* pipeline, GstElement* webrtc, const TrackSettings& s) {
  auto elements = make_elements(pipeline, s);
  if (!elements) return fail(std::move(elements.error()));
  TrackBranch branch{nullptr, std::move(*elements)};
  branch.pad = Ref<GstPad>::attach(gst_element_request_pad_simple(webrtc, "sink_%u"));
  if (!branch.pad) {
    branch.remove(pipeline, webrtc);
    return fail("add_track: webrtcbin gave no sink pad");
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(branch.pad.get(), "transceiver", &trans, nullptr);
  Ref<GObject> transceiver = Ref<GObject>::attach(G_OBJECT(trans));
  if (!transceiver) {
    branch.remove(pipeline, webrtc);
    return fail("add_track: the sink pad has no transceiver");
  }
  set_codec_preferences(transceiver.get(), branch.elements[1].get(), s);
  if (!s.stream_id.empty()) g_object_set(branch.pad.get(), "msid", s.stream_id.c_str(), nullptr);

  Ref<GstPad> filter_src = Ref<GstPad>::attach(gst_element_get_static_pad(branch.elements[2].get(), "src"));
  if (gst_pad_link(filter_src.get(), branch.pad.get()) != GST_PAD_LINK_OK) {
    branch.remove(pipeline, webrtc);
    return fail("add_track: cannot link the track to webrtcbin");
  }
  for (auto it = branch.elements.rbegin(); it != branch.elements.rend(); ++it)
    gst_element_sync_state_with_parent(it->get());
  return branch;
}

}  // namespace torvex::net::session::webrtc::gst
