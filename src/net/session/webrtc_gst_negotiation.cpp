// Negotiation of the peer connection: offer, descriptions, candidates, and
// the receiver's RTCP once the answer is set.
#include <gst/sdp/sdp.h>

#include "net/session/sdp.h"
#include "net/session/webrtc_gst_peer.h"

namespace torvex::net::session::webrtc::gst {
namespace {

// User data of one promise: the connection, the awaited operation, and the
// description field of the reply to return as text.
struct PromiseLink {
  std::weak_ptr<GstPeerConnection> pc;
  Strand strand;
  std::uint64_t id;
  const char* field;
};

// The reply of a promise that has changed, as SDP text of its `field`.
Result<std::string> reply_of(GstPromise* promise, const char* field) {
  // Called once the promise has changed: the wait returns at once.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return fail("the stack did not answer (interrupted)");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    Ref<GError> held = Ref<GError>::attach(err);
    return fail(error_text(err, "the stack reported an error"));
  }
  if (!field) return std::string();
  GstWebRTCSessionDescription* desc = nullptr;
  if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (!desc) return fail(fmt::format("the stack's reply holds no {}", field));
  Ref<gchar> text = Ref<gchar>::attach(gst_sdp_message_as_text(desc->sdp));
  gst_webrtc_session_description_free(desc);
  return std::string(text.get());
}

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* link = static_cast<PromiseLink*>(data);
  asio::post(link->strand, [w = link->pc, id = link->id, r = reply_of(promise, link->field)]() mutable {
    if (auto pc = w.lock()) pc->finish(id, std::move(r));
  });
  TLOG_DEBUG(kTarget, "the stack replied ({})", link->field ? link->field : "description set");
}

}  // namespace

void GstPeerConnection::finish(std::uint64_t id, Result<std::string> result) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  auto done = std::move(it->second);
  pending_.erase(it);
  lock.unlock();
  done(std::move(result));
}

asio::awaitable<Result<std::string>> GstPeerConnection::run_promise(
    const char* field, std::function<void(GstElement*, GstPromise*)> emit) {
  co_return co_await suspend<std::string>([&](Completion<std::string> done) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      done(fail(closed_error()));
      return;
    }
    auto id = next_id_++;
    pending_.emplace(id, std::move(done));
    auto* link = new PromiseLink{weak_from_this(), strand_, id, field};
    Ref<GstPromise> promise = Ref<GstPromise>::attach(gst_promise_new_with_change_func(
        &on_promise_changed, link, [](gpointer p) { delete static_cast<PromiseLink*>(p); }));
    Ref<GstElement> webrtc = webrtc_;
    lock.unlock();
    emit(webrtc.get(), promise.get());
  });
}

asio::awaitable<Result<SessionDescription>> GstPeerConnection::create_offer() {
  auto text = co_await run_promise(
      "offer", [](GstElement* webrtc, GstPromise* p) { g_signal_emit_by_name(webrtc, "create-offer", nullptr, p); });
  if (!text) co_return fail(text.error());
  std::string sdp = std::move(*text);
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tracks_) {
      const auto& s = t.track->settings();
      sdp = sdp::set_video_msid(sdp, s.stream_id, s.track_id);
      if (!s.fmtp.empty()) sdp = sdp::set_h264_fmtp(sdp, s.fmtp);
    }
  }
  co_return SessionDescription{SdpType::Offer, std::move(sdp)};
}

asio::awaitable<Result<>> GstPeerConnection::set_description(const char* signal, SessionDescription description) {
  // The parser takes no empty text; it makes the message whether or not
  // the text parses.
  if (description.sdp.empty()) co_return fail("SDP parse error: the description is empty");
  GstSDPMessage* msg = nullptr;
  const GstSDPResult parsed = gst_sdp_message_new_from_text(description.sdp.c_str(), &msg);
  if (parsed != GST_SDP_OK) {
    if (msg) gst_sdp_message_free(msg);
    co_return fail("SDP parse error: the stack could not read the description");
  }
  auto type = description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  // Ours until the end, sent or not (the stack copies it).
  std::unique_ptr<GstWebRTCSessionDescription, void (*)(GstWebRTCSessionDescription*)> desc(
      gst_webrtc_session_description_new(type, msg), &gst_webrtc_session_description_free);
  auto done = co_await run_promise(nullptr, [signal, d = desc.get()](GstElement* webrtc, GstPromise* p) {
    g_signal_emit_by_name(webrtc, signal, d, p);
  });
  if (!done) co_return fail(done.error());
  co_return Result<>{};
}

// The text is kept from the start: candidates may come before the reply.
asio::awaitable<Result<>> GstPeerConnection::set_local_description(SessionDescription description) {
  std::string previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(local_sdp_, description.sdp);
  }
  auto done = co_await set_description("set-local-description", std::move(description));
  if (!done) {
    std::lock_guard lock(mu_);
    local_sdp_ = std::move(previous);
    co_return fail(done.error());
  }
  co_return Result<>{};
}

Result<SessionDescription> GstPeerConnection::parse_answer(const std::string& text) {
  std::string offer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(closed_error());
    offer = local_sdp_;
  }
  if (offer.empty()) return fail("no local offer to answer");
  if (auto ok = sdp::validate_answer(text, offer); !ok) return fail(ok.error());
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  auto parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), text.size(), msg);
  gst_sdp_message_free(msg);
  if (parsed != GST_SDP_OK) return fail("SDP parse error: the stack could not read the answer");
  return SessionDescription{SdpType::Answer, text};
}

// The host always offers: a remote description must answer its offer. What
// is refused here never reaches webrtcbin, which would take it and leave
// the negotiation without a way back.
asio::awaitable<Result<>> GstPeerConnection::set_remote_description(SessionDescription description) {
  if (description.type != SdpType::Answer)
    co_return fail("the remote description is an offer: the host makes the offer and takes only an answer");
  if (auto checked = parse_answer(description.sdp); !checked) co_return fail(checked.error());
  auto text = description.sdp;
  auto done = co_await set_description("set-remote-description", std::move(description));
  if (!done) co_return fail(done.error());
  {
    std::lock_guard lock(mu_);
    remote_sdp_ = std::move(text);
    remote_set_ = true;
  }
  watch_rtcp();
  co_return Result<>{};
}

// The receiver's RTCP comes out of the bundle's RTP session inside webrtcbin.
void GstPeerConnection::watch_rtcp() {
  std::lock_guard lock(mu_);
  if (closed_ || rtcp_watched_) return;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc_.get()));
  GValue item = G_VALUE_INIT;
  Ref<GstElement> rtpbin;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    if (factory_name(e) == "rtpbin") rtpbin = Ref<GstElement>::share(e);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (!rtpbin) {
    TLOG_WARN(kTarget, "no rtpbin inside webrtcbin: picture-loss indications will not be read");
    return;
  }
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session);
  if (!session) {
    TLOG_WARN(kTarget, "no RTP session 0 inside webrtcbin: picture-loss indications will not be read");
    return;
  }
  Ref<GObject> held = Ref<GObject>::attach(session);
  connections_.push_back(connect(session, "on-receiving-rtcp", G_CALLBACK(&on_rtcp_cb), weak_from_this(), strand_));
  rtcp_watched_ = true;
}

asio::awaitable<Result<>> GstPeerConnection::add_ice_candidate(IceCandidateInit candidate) {
  std::string remote;
  Ref<GstElement> webrtc;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail(closed_error());
    if (!remote_set_) co_return fail("cannot add an ICE candidate: no remote description has been set");
    remote = remote_sdp_;
    webrtc = webrtc_;
  }
  auto text = sdp::normalize_candidate(candidate.candidate);
  if (!text) co_return fail(text.error());
  std::optional<std::size_t> mline;
  if (candidate.sdp_mline_index)
    mline = *candidate.sdp_mline_index;
  else if (candidate.sdp_mid)
    mline = sdp::index_of_mid(remote, *candidate.sdp_mid);
  if (!mline) co_return fail("ICE candidate names no media section of the remote description (sdpMid, sdpMLineIndex)");
  if (*mline >= sdp::media_count(remote))
    co_return fail(fmt::format("ICE candidate for media section {}, the remote description has {}", *mline,
                               sdp::media_count(remote)));
  g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", guint(*mline), text->c_str());
  co_return Result<>{};
}

}  // namespace torvex::net::session::webrtc::gst
