#include "net/session/webrtc_gst_peer.h"

#include "net/session/sdp.h"
#include "net/session/webrtc_gst_log.h"
#include "net/session/webrtc_rtcp.h"

namespace torvex::net::session::webrtc::gst {
namespace {

// How long a connection whose data channel's association was lost may stay
// open before the loss is reported: a viewer's own close ends it sooner.
constexpr auto kAssociationLossGrace = std::chrono::seconds(5);

// What the RTX sender keeps for resends: one second of packets, which
// outlasts a short cut of the link plus the viewer's round trip and its
// retries; at the highest bitrate a start may ask (150 Mbit/s in packets of
// about 1200 bytes) the packet bound still holds that second.
constexpr guint kRtxHistoryMs = 1000;
constexpr guint kRtxHistoryPackets = 150'000'000 / 8 / 1200;

PeerConnectionState state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

// The error the data channel's encoder posts once its association is lost.
bool is_association_loss(GstMessage* message, const GError* err, const gchar* debug) {
  auto* src = GST_MESSAGE_SRC(message);
  if (!src || !GST_IS_ELEMENT(src) || !g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE)) return false;
  return factory_name(GST_ELEMENT(src)) == "sctpenc" && debug &&
         std::string_view(debug).find("SCTP association went into error state") != std::string_view::npos;
}

}  // namespace

GstPeerConnection::GstPeerConnection(Strand strand, Ref<GstElement> pipeline, Ref<GstElement> webrtc)
    : strand_(std::move(strand)),
      phase_key_(pipeline.get()),
      pipeline_(std::move(pipeline)),
      webrtc_(std::move(webrtc)) {
  set_phase(phase_key_, StackPhase::Starting);
}

Result<> GstPeerConnection::start() {
  std::weak_ptr<GstPeerConnection> self = weak_from_this();
  {
    std::lock_guard lock(mu_);
    auto* w = webrtc_.get();
    connections_.push_back(connect(w, "on-ice-candidate", G_CALLBACK(&on_ice_candidate_cb), self, strand_));
    connections_.push_back(connect(w, "notify::ice-gathering-state", G_CALLBACK(&on_gathering_cb), self, strand_));
    connections_.push_back(connect_with(w, "notify::connection-state", G_CALLBACK(&on_connection_state_cb),
                                        new StateLink{{self, strand_}, phase_key_}));
    connections_.emplace_back(pipeline_.get(), g_signal_connect(pipeline_.get(), "deep-element-added",
                                                                G_CALLBACK(&on_element_added_cb), nullptr));
  }
  Ref<GstBus> bus = Ref<GstBus>::attach(gst_element_get_bus(pipeline_.get()));
  gst_bus_set_sync_handler(bus.get(), &on_bus_message, new Link<GstPeerConnection>{self, strand_},
                           [](gpointer p) { delete static_cast<Link<GstPeerConnection>*>(p); });
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail("webrtcbin pipeline would not start");
  return {};
}

GstBusSyncReply GstPeerConnection::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  auto* link = static_cast<Link<GstPeerConnection>*>(data);
  // A source added while playing changes the latency: recompute it off this thread.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    link->post([](GstPeerConnection& self) {
      std::lock_guard lock(self.mu_);
      if (!self.closed_) gst_bin_recalculate_latency(GST_BIN(self.pipeline_.get()));
    });
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (error)
      gst_message_parse_error(message, &err, &debug);
    else
      gst_message_parse_warning(message, &err, &debug);
    auto text = fmt::format("{}: {} ({})", GST_MESSAGE_SRC_NAME(message), error_text(err, "?"), debug ? debug : "");
    if (error && is_association_loss(message, err, debug)) {
      // A viewer that closes its side ends the association first; its
      // session ends right after. Only a loss the connection outlives is one.
      TLOG_DEBUG(kTarget, "{}", text);
      link->post(
          [text = std::move(text)](GstPeerConnection& self) mutable { self.watch_association_loss(std::move(text)); });
    } else if (error) {
      TLOG_ERROR(kTarget, "{}", text);
      link->post([text](GstPeerConnection& self) { self.failed(Error(text)); });
    } else {
      TLOG_WARN(kTarget, "{}", text);
    }
    if (err) g_error_free(err);
    g_free(debug);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void GstPeerConnection::watch_association_loss(std::string text) {
  std::lock_guard lock(mu_);
  if (closed_ || closing_ || loss_timer_) return;
  loss_timer_ = std::make_shared<asio::steady_timer>(strand_, kAssociationLossGrace);
  loss_timer_->async_wait([w = weak_from_this(), text = std::move(text)](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self) return;
    {
      // A close begun during the grace ends the association as well.
      std::lock_guard lock(self->mu_);
      if (self->closed_ || self->closing_) return;
    }
    TLOG_WARN(kTarget, "the data channel's association was lost and the connection stays open: {}", text);
    self->failed(Error("the input data channel was lost while the connection stays open", Error(text)));
  });
}

void GstPeerConnection::failed(Error cause) {
  std::unique_lock lock(mu_);
  if (closed_ || closing_ || failure_) return;
  failure_ = cause;
  auto handler = on_failure_;
  failure_reported_ = static_cast<bool>(handler);
  lock.unlock();
  if (handler) handler(std::move(cause));
}

void GstPeerConnection::set_on_failure(std::function<void(Error)> handler) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  on_failure_ = handler;
  if (!failure_ || failure_reported_ || !handler) return;
  failure_reported_ = true;
  asio::post(strand_, [handler = std::move(handler), cause = *failure_] { handler(cause); });
}

void GstPeerConnection::on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data) {
  std::string text = candidate ? candidate : "";
  static_cast<Link<GstPeerConnection>*>(data)->post([mline, text = std::move(text)](GstPeerConnection& self) {
    std::unique_lock lock(self.mu_);
    auto handler = self.on_ice_;
    IceCandidateInit init{text, sdp::mid_of(self.local_sdp_, mline), static_cast<std::uint16_t>(mline)};
    lock.unlock();
    if (handler) handler(std::move(init));
  });
}

void GstPeerConnection::on_gathering_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state{};
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  static_cast<Link<GstPeerConnection>*>(data)->post([](GstPeerConnection& self) {
    std::unique_lock lock(self.mu_);
    if (self.gathering_done_) return;
    self.gathering_done_ = true;
    auto handler = self.on_ice_;
    lock.unlock();
    if (handler) handler(std::nullopt);
  });
}

void GstPeerConnection::on_connection_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* link = static_cast<StateLink*>(data);
  GstWebRTCPeerConnectionState state{};
  g_object_get(webrtc, "connection-state", &state, nullptr);
  const auto s = state_of(state);
  if (s == PeerConnectionState::Connected) advance_phase(link->phase_key, StackPhase::Starting, StackPhase::Up);
  link->link.post([s](GstPeerConnection& self) {
    std::unique_lock lock(self.mu_);
    auto handler = self.on_state_;
    lock.unlock();
    if (handler) handler(s);
  });
}

void GstPeerConnection::on_rtcp_cb(GObject*, GstBuffer* buffer, gpointer data) {
  GstRtpSender::Batch batch;
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  batch.raw.assign(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  batch.packets = parse_rtcp(batch.raw);
  if (batch.packets.empty()) return;
  static_cast<Link<GstPeerConnection>*>(data)->post([batch = std::move(batch)](GstPeerConnection& self) mutable {
    std::unique_lock lock(self.mu_);
    auto senders = self.senders_;
    lock.unlock();
    for (auto& s : senders) s->deliver(batch);
  });
}

// The RTX sender's history, set as webrtcbin builds it (before any packet).
void GstPeerConnection::on_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (factory_name(element) != "rtprtxsend") return;
  g_object_set(element, "max-size-time", guint{kRtxHistoryMs}, "max-size-packets", guint{kRtxHistoryPackets}, nullptr);
}

void GstPeerConnection::set_on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) {
  std::lock_guard lock(mu_);
  if (!closed_) on_ice_ = std::move(handler);
}

void GstPeerConnection::set_on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard lock(mu_);
  if (!closed_) on_state_ = std::move(handler);
}

bool GstPeerConnection::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::shared_ptr<VideoTrack>> GstPeerConnection::create_video_track(const TrackSettings& settings) {
  if (is_closed()) return fail(closed_error());
  if (g_ascii_strcasecmp(settings.mime_type.c_str(), "video/H264") != 0)
    return fail(fmt::format("unsupported track codec \"{}\" (the stack sends video/H264)", settings.mime_type));
  if (settings.clock_rate != 90000)
    return fail(fmt::format("unsupported H264 clock rate {} (90000)", settings.clock_rate));
  return std::make_shared<GstVideoTrack>(settings);
}

asio::awaitable<Result<std::shared_ptr<RtpSender>>> GstPeerConnection::add_track(std::shared_ptr<VideoTrack> track) {
  auto video = std::dynamic_pointer_cast<GstVideoTrack>(track);
  if (!video) co_return fail("add_track: the track was not made by this stack");
  Ref<GstElement> pipeline, webrtc;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail(closed_error());
    pipeline = pipeline_;
    webrtc = webrtc_;
  }
  // Built outside the lock; a close meanwhile takes the branch out again.
  auto branch = build_track_branch(pipeline.get(), webrtc.get(), video->settings());
  if (!branch) co_return fail(std::move(branch.error()));
  if (!video->attach(branch->elements[0])) {
    branch->remove(pipeline.get(), webrtc.get());
    co_return fail("add_track: the track is already added");
  }
  auto sender = std::make_shared<GstRtpSender>();
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      tracks_.push_back(Track{video, std::move(*branch)});
      senders_.push_back(sender);
      co_return std::shared_ptr<RtpSender>(sender);
    }
  }
  video->detach();
  branch->remove(pipeline.get(), webrtc.get());
  co_return fail(closed_error());
}

asio::awaitable<Result<std::shared_ptr<DataChannel>>> GstPeerConnection::create_data_channel(
    const std::string& label, const DataChannelOptions& options) {
  std::unique_lock lock(mu_);
  if (closed_) co_return fail(closed_error());
  Ref<GstStructure> init = Ref<GstStructure>::attach(gst_structure_new_empty("application/data-channel"));
  gst_structure_set(init.get(), "ordered", G_TYPE_BOOLEAN, gboolean(options.ordered), nullptr);
  if (options.max_retransmits)
    gst_structure_set(init.get(), "max-retransmits", G_TYPE_INT, gint(*options.max_retransmits), nullptr);
  if (options.max_packet_life_time_ms)
    gst_structure_set(init.get(), "max-packet-lifetime", G_TYPE_INT, gint(*options.max_packet_life_time_ms), nullptr);
  if (!options.protocol.empty())
    gst_structure_set(init.get(), "protocol", G_TYPE_STRING, options.protocol.c_str(), nullptr);
  if (options.negotiated_id)
    gst_structure_set(init.get(), "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, gint(*options.negotiated_id),
                      nullptr);
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), init.get(), &raw);
  if (!raw) co_return fail(fmt::format("the stack could not create data channel \"{}\"", label));
  auto channel = std::make_shared<GstDataChannel>(Ref<GObject>::attach(G_OBJECT(raw)), label, strand_);
  channel->start();
  channels_.push_back(channel);
  co_return std::shared_ptr<DataChannel>(channel);
}

void GstPeerConnection::begin_close() {
  std::lock_guard lock(mu_);
  // A torn-down connection's phase is forgotten: setting it again would
  // leave a gone connection in the map for good.
  if (closed_) return;
  closing_ = true;
  set_phase(phase_key_, StackPhase::Gone);
}

void GstPeerConnection::teardown() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  auto connections = std::move(connections_);
  auto pending = std::move(pending_);
  auto tracks = std::move(tracks_);
  auto senders = std::move(senders_);
  auto channels = std::move(channels_);
  auto on_ice = std::exchange(on_ice_, nullptr);
  auto on_state = std::exchange(on_state_, nullptr);
  auto on_failure = std::exchange(on_failure_, nullptr);
  auto loss_timer = std::move(loss_timer_);
  auto pipeline = std::move(pipeline_);
  auto webrtc = std::move(webrtc_);
  lock.unlock();
  set_phase(phase_key_, StackPhase::Gone);

  // Handlers first, then the tracks detached before the pipeline stops.
  connections.clear();
  for (auto& c : channels) c->shutdown();
  for (auto& s : senders) s->stop();
  for (auto& t : tracks) t.track->detach();
  {
    Ref<GstBus> bus = Ref<GstBus>::attach(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  for (auto& t : tracks)
    if (t.branch.pad) gst_element_release_request_pad(webrtc.get(), t.branch.pad.get());
  tracks.clear();
  channels.clear();
  // Before the bin goes: its address may be the next connection's key.
  forget_phase(phase_key_);
  webrtc.reset();
  pipeline.reset();
  // Pending operations fail, and the close is the last state change:
  // webrtcbin reports none once it is down.
  for (auto& [id, done] : pending) done(fail(closed_error()));
  if (loss_timer) asio::post(strand_, [loss_timer] { loss_timer->cancel(); });
  if (on_state) asio::post(strand_, [handler = std::move(on_state)] { handler(PeerConnectionState::Closed); });
}

}  // namespace torvex::net::session::webrtc::gst
