// The WebRTC stack on GStreamer's webrtcbin. Every GStreamer callback only
// hands its event to the connection's strand; the handlers run there.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "common/log.h"
#include "net/session/annexb.h"
#include "net/session/gst_ref.h"
#include "net/session/ice_urls.h"
#include "net/session/sdp.h"
#include "net/session/webrtc.h"

namespace torvex::net::session::webrtc {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using gst::Ref;

constexpr std::string_view kTarget = log::target::kWebrtc;
constexpr int kPayloadType = 96;
constexpr std::size_t kMaxRtcpBatches = 64;

// ---- the stack's log in ours ----

log::Level level_of(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return log::Level::Error;
    case GST_LEVEL_WARNING: return log::Level::Warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO: return log::Level::Info;
    case GST_LEVEL_DEBUG:
    case GST_LEVEL_LOG: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

// Warnings webrtcbin gives in every normal session, from inside its own
// bins, that no setting of our pipeline reaches. Each is matched by category,
// the start of the message and, where the category is shared, the element.
struct Expected {
  std::string_view category;
  std::string_view text;
  std::string_view element;  // factory of the pad's element, empty for any
};
constexpr Expected kExpected[] = {
    // The transport's send bin handles latency itself (async handling, it
    // ignores the pipeline's latency event) and first does so while its
    // encoder is still starting; it configures it again when its network
    // sink posts a new latency, as the transport comes up.
    {"webrtctransportsendbin", "did not really configure latency of ", ""},
    // RTP sent before that second configuration: the RTP session does not
    // know the packet's send time for its sender reports, nothing else.
    {"rtpsession", "Can't determine running time for this packet without knowing configured latency", ""},
    // The transport's network source pushes its first events while its
    // receive bin's decoder is still starting.
    {"GST_PADS", "could not send sticky events", "nicesrc"},
    // The viewer closing its peer connection aborts the data channel's
    // association: what was not yet acknowledged fails and the association
    // is lost. The connection reports a loss it outlives (on its bus).
    {"sctpassociation", "Event: SCTP_SEND_FAILED_EVENT", ""},
    {"sctpassociation", "SCTP event SCTP_COMM_LOST received", ""},
    {"sctpenc", "error: SCTP association went into error state", ""},
};

// The factory of the element a pad belongs to, read without taking locks.
std::string_view pad_element(GObject* object) {
  if (!object || !GST_IS_PAD(object)) return {};
  GstObject* parent = GST_OBJECT_PARENT(object);
  if (!parent || !GST_IS_ELEMENT(parent)) return {};
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(parent));
  return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
}

// The level a line of the stack goes to our log at.
log::Level stack_log_level(GstDebugLevel level, std::string_view category, std::string_view text, GObject* object) {
  auto lvl = level_of(level);
  if (lvl != log::Level::Warn && lvl != log::Level::Error) return lvl;
  for (const auto& e : kExpected)
    if (category == e.category && text.starts_with(e.text) && (e.element.empty() || pad_element(object) == e.element))
      return log::Level::Debug;
  return lvl;
}

void log_bridge(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject* object,
                GstDebugMessage* message, gpointer) {
  const gchar* name = gst_debug_category_get_name(category);
  auto target = fmt::format("{}::{}", kTarget, name);
  if (!log::enabled(level_of(level), target)) return;
  const gchar* text = gst_debug_message_get(message);
  if (!text) return;
  auto lvl = stack_log_level(level, name, text, object);
  if (!log::enabled(lvl, target)) return;
  // The caller may hold the object's lock: read the name without taking it.
  if (object && GST_IS_OBJECT(object)) {
    const gchar* name = GST_OBJECT_NAME(object);
    log::write(lvl, target, fmt::format("<{}> {}", name ? name : "", text));
  } else {
    log::write(lvl, target, text);
  }
}

// The most detailed level our filter lets through for "webrtc".
GstDebugLevel threshold_from_filter() {
  if (log::enabled(log::Level::Trace, kTarget)) return GST_LEVEL_MEMDUMP;
  if (log::enabled(log::Level::Debug, kTarget)) return GST_LEVEL_LOG;
  if (log::enabled(log::Level::Info, kTarget)) return GST_LEVEL_INFO;
  if (log::enabled(log::Level::Warn, kTarget)) return GST_LEVEL_WARNING;
  if (log::enabled(log::Level::Error, kTarget)) return GST_LEVEL_ERROR;
  return GST_LEVEL_NONE;
}

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(log_bridge, nullptr, nullptr);
    gst_debug_set_colored(FALSE);
    gst_debug_set_default_threshold(threshold_from_filter());
  });
}

// ---- awaiting callbacks ----

template <class T>
using Completion = std::move_only_function<void(Result<T>)>;

// Suspends until `start`'s completion is called (from any thread); resumes on
// the awaiting coroutine's executor, never before `start` has returned.
template <class T, class Start>
asio::awaitable<Result<T>> suspend(Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        struct Gate {
          std::mutex mu;
          std::optional<Handler> handler;
          std::optional<Result<T>> result;
          bool started = false;
          void resume() {
            auto ex = asio::get_associated_executor(*handler);
            asio::post(ex, [h = std::move(*handler), r = std::move(*result)]() mutable { std::move(h)(std::move(r)); });
          }
        };
        auto gate = std::make_shared<Gate>();
        gate->handler.emplace(std::move(handler));
        start(Completion<T>([gate](Result<T> r) {
          std::lock_guard lock(gate->mu);
          gate->result.emplace(std::move(r));
          if (gate->started) gate->resume();
        }));
        std::lock_guard lock(gate->mu);
        gate->started = true;
        if (gate->result) gate->resume();
      },
      asio::use_awaitable);
}

// User data of a signal handler: where to hand the event, and to whom.
template <class T>
struct Link {
  std::weak_ptr<T> self;
  Strand strand;

  // Runs f(*self) on the strand if the object still lives then.
  template <class F>
  void post(F f) const {
    asio::post(strand, [w = self, f = std::move(f)]() mutable {
      if (auto s = w.lock()) f(*s);
    });
  }
};

template <class T>
gst::Connection connect(gpointer instance, const char* signal, GCallback callback, std::weak_ptr<T> self,
                        const Strand& strand) {
  auto* link = new Link<T>{std::move(self), strand};
  auto id = g_signal_connect_data(
      instance, signal, callback, link, [](gpointer data, GClosure*) { delete static_cast<Link<T>*>(data); },
      GConnectFlags(0));
  return gst::Connection(instance, id);
}

std::string error_text(const GError* err, std::string_view fallback) {
  return err && err->message ? std::string(err->message) : std::string(fallback);
}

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

Error closed_error() { return Error("peer connection closed"); }

// How long a connection whose data channel's association was lost may stay
// open before the loss is reported: a viewer's own close ends it sooner.
constexpr auto kAssociationLossGrace = std::chrono::seconds(5);

// The error the data channel's encoder posts once its association is lost.
bool is_association_loss(GstMessage* message, const GError* err, const gchar* debug) {
  auto* src = GST_MESSAGE_SRC(message);
  if (!src || !GST_IS_ELEMENT(src) || !g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(src));
  return factory && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "sctpenc" && debug &&
         std::string_view(debug).find("SCTP association went into error state") != std::string_view::npos;
}

// What the RTX sender keeps for resends: one second of packets, which
// outlasts a short cut of the link plus the viewer's round trip and its
// retries, and at the highest bitrate a start may ask (150 Mbit/s in packets
// of about 1200 bytes) the packet bound is still above that second.
constexpr guint kRtxHistoryMs = 1000;
constexpr guint kRtxHistoryPackets = 150'000'000 / 8 / 1200;

// Samples the track's source holds at most.
constexpr guint64 kQueuedSamples = 8;

// A new element as a plain (not floating) reference of ours.
Ref<GstElement> owned(GstElement* e) {
  return Ref<GstElement>::attach(e ? GST_ELEMENT(gst_object_ref_sink(e)) : nullptr);
}

// ---- track, sender, data channel ----

class GstVideoTrack final : public VideoTrack {
 public:
  explicit GstVideoTrack(TrackSettings settings) : settings_(std::move(settings)) {}

  const TrackSettings& settings() const override { return settings_; }

  asio::awaitable<Result<>> write_sample(Sample sample) override { co_return push(std::move(sample)); }

  void set_on_keyframe_needed(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    on_keyframe_needed_ = std::move(handler);
  }

  // Attaches the track to a connection's source element (once).
  bool attach(Ref<GstElement> appsrc) {
    std::lock_guard lock(mu_);
    if (appsrc_ || detached_) return false;
    appsrc_ = std::move(appsrc);
    return true;
  }
  void detach() {
    std::lock_guard lock(mu_);
    appsrc_.reset();
    detached_ = true;
  }

 private:
  Result<> push(Sample sample) {
    std::lock_guard lock(mu_);
    if (detached_) return fail(closed_error());
    if (!appsrc_) return fail("the track has not been added to a peer connection");
    if (!sample.data || sample.data->empty()) return {};
    const bool keyframe = has_idr_slice(*sample.data);
    if (!admit(keyframe)) return {};
    auto* holder = new std::shared_ptr<const std::vector<std::uint8_t>>(sample.data);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>((*holder)->data()), (*holder)->size(), 0, (*holder)->size(),
        holder, [](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p); });
    if (sample.duration.count() > 0) GST_BUFFER_DURATION(buffer) = sample.duration.count() * GST_USECOND;
    if (!keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
    if (flow != GST_FLOW_OK) return fail(fmt::format("the stack refused the sample ({})", gst_flow_get_name(flow)));
    return {};
  }

  // Whether a sample goes to the queue. A full queue (the connection is not
  // up yet, or the network stalls) drops samples.
  bool admit(bool keyframe) {
    const bool full = gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_.get())) >= kQueuedSamples;
    switch (gate_.admit(full, keyframe)) {
      case KeyframeGate::Verdict::Queue: return true;
      case KeyframeGate::Verdict::DropAndAskKeyframe:
        if (on_keyframe_needed_) on_keyframe_needed_();
        return false;
      case KeyframeGate::Verdict::Drop: return false;
    }
    return false;
  }

  const TrackSettings settings_;
  std::mutex mu_;
  Ref<GstElement> appsrc_;
  bool detached_ = false;
  KeyframeGate gate_;
  std::function<void()> on_keyframe_needed_;
};

class GstRtpSender final : public RtpSender {
 public:
  struct Batch {
    std::vector<RtcpPacket> packets;
    std::vector<std::uint8_t> raw;
  };

  asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp(std::span<std::uint8_t> buffer) override {
    co_return co_await suspend<std::vector<RtcpPacket>>([this, buffer](Completion<std::vector<RtcpPacket>> done) {
      std::unique_lock lock(mu_);
      if (!batches_.empty()) {
        auto batch = std::move(batches_.front());
        batches_.pop_front();
        lock.unlock();
        done(take(std::move(batch), buffer));
      } else if (stopped_) {
        lock.unlock();
        done(fail("RTP sender stopped: peer connection closed"));
      } else if (reader_) {
        lock.unlock();
        done(fail("read_rtcp is already waiting on this sender"));
      } else {
        reader_ = std::move(done);
        scratch_ = buffer;
      }
    });
  }

  void deliver(Batch batch) {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    if (reader_) {
      auto done = std::move(reader_);
      reader_ = nullptr;
      auto scratch = scratch_;
      lock.unlock();
      done(take(std::move(batch), scratch));
      return;
    }
    if (batches_.size() == kMaxRtcpBatches) batches_.pop_front();
    batches_.push_back(std::move(batch));
  }

  void stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    batches_.clear();
    auto done = std::move(reader_);
    reader_ = nullptr;
    lock.unlock();
    if (done) done(fail("RTP sender stopped: peer connection closed"));
  }

 private:
  static std::vector<RtcpPacket> take(Batch batch, std::span<std::uint8_t> scratch) {
    std::copy_n(batch.raw.begin(), std::min(batch.raw.size(), scratch.size()), scratch.begin());
    return std::move(batch.packets);
  }

  std::mutex mu_;
  std::deque<Batch> batches_;
  Completion<std::vector<RtcpPacket>> reader_;
  std::span<std::uint8_t> scratch_;
  bool stopped_ = false;
};

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  GstDataChannel(Ref<GObject> channel, std::string label, Strand strand)
      : channel_(std::move(channel)), label_(std::move(label)), strand_(std::move(strand)) {}

  void start() {
    std::weak_ptr<GstDataChannel> self = weak_from_this();
    std::lock_guard lock(mu_);
    connections_.push_back(connect(channel_.get(), "on-open", G_CALLBACK(&on_open_cb), self, strand_));
    connections_.push_back(connect(channel_.get(), "on-message-data", G_CALLBACK(&on_data_cb), self, strand_));
    connections_.push_back(connect(channel_.get(), "on-message-string", G_CALLBACK(&on_string_cb), self, strand_));
  }

  std::string label() const override { return label_; }

  Result<> send_binary(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (!channel_) return fail("data channel closed");
    auto* ch = GST_WEBRTC_DATA_CHANNEL(channel_.get());
    GstWebRTCDataChannelState state{};
    g_object_get(ch, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return fail("data channel is not open");
    Ref<GBytes> data = Ref<GBytes>::attach(g_bytes_new(bytes.data(), bytes.size()));
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(ch, data.get(), &err)) {
      Ref<GError> e = Ref<GError>::attach(err);
      return fail(fmt::format("data channel send failed: {}", error_text(err, "unknown error")));
    }
    return {};
  }

  void set_on_open(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    if (channel_) on_open_ = std::move(handler);
  }
  void set_on_message(std::function<void(std::span<const std::uint8_t>, bool)> handler) override {
    std::lock_guard lock(mu_);
    if (channel_) on_message_ = std::move(handler);
  }

  // Closes the channel and drops the handlers (and what they hold).
  void shutdown() {
    std::unique_lock lock(mu_);
    auto connections = std::move(connections_);
    auto channel = std::move(channel_);
    auto on_open = std::move(on_open_);
    auto on_message = std::move(on_message_);
    on_open_ = nullptr;
    on_message_ = nullptr;
    lock.unlock();
    connections.clear();
    if (channel) gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(channel.get()));
  }

 private:
  static void on_open_cb(GstWebRTCDataChannel*, gpointer data) {
    static_cast<Link<GstDataChannel>*>(data)->post([](GstDataChannel& self) {
      std::unique_lock lock(self.mu_);
      if (self.opened_) return;
      self.opened_ = true;
      auto handler = self.on_open_;
      lock.unlock();
      if (handler) handler();
    });
  }
  static void on_data_cb(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::vector<std::uint8_t> copy(p, p + size);
    static_cast<Link<GstDataChannel>*>(data)->post(
        [copy = std::move(copy)](GstDataChannel& self) { self.message(copy, false); });
  }
  static void on_string_cb(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    std::string s = text ? text : "";
    std::vector<std::uint8_t> copy(s.begin(), s.end());
    static_cast<Link<GstDataChannel>*>(data)->post(
        [copy = std::move(copy)](GstDataChannel& self) { self.message(copy, true); });
  }
  void message(std::span<const std::uint8_t> bytes, bool is_text) {
    std::unique_lock lock(mu_);
    auto handler = on_message_;
    lock.unlock();
    if (handler) handler(bytes, is_text);
  }

  mutable std::mutex mu_;
  Ref<GObject> channel_;
  const std::string label_;
  Strand strand_;
  std::vector<gst::Connection> connections_;
  std::function<void()> on_open_;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message_;
  bool opened_ = false;
};

// ---- the peer connection ----

// User data of one promise: the connection, the awaited operation, and the
// description field of the reply to return as text.
struct PromiseLink;

class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  GstPeerConnection(Strand strand, Ref<GstElement> pipeline, Ref<GstElement> webrtc)
      : strand_(std::move(strand)), pipeline_(std::move(pipeline)), webrtc_(std::move(webrtc)) {}
  ~GstPeerConnection() override { teardown(); }

  Result<> start();

  Result<std::shared_ptr<VideoTrack>> create_video_track(const TrackSettings& settings) override;
  asio::awaitable<Result<std::shared_ptr<RtpSender>>> add_track(std::shared_ptr<VideoTrack> track) override;
  asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(const std::string& label,
                                                                            const DataChannelOptions& options) override;
  void set_on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) override {
    std::lock_guard lock(mu_);
    if (!closed_) on_ice_ = std::move(handler);
  }
  void set_on_connection_state_change(std::function<void(PeerConnectionState)> handler) override {
    std::lock_guard lock(mu_);
    if (!closed_) on_state_ = std::move(handler);
  }
  asio::awaitable<Result<SessionDescription>> create_offer() override;
  asio::awaitable<Result<>> set_local_description(SessionDescription description) override;
  Result<SessionDescription> parse_answer(const std::string& sdp) override;
  asio::awaitable<Result<>> set_remote_description(SessionDescription description) override;
  asio::awaitable<Result<>> add_ice_candidate(IceCandidateInit candidate) override;
  asio::awaitable<Result<>> close() override {
    teardown();
    co_return Result<>{};
  }
  bool is_closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void finish(std::uint64_t id, Result<std::string> result) {
    std::unique_lock lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto done = std::move(it->second);
    pending_.erase(it);
    lock.unlock();
    done(std::move(result));
  }

 private:
  struct TrackPad {
    std::shared_ptr<GstVideoTrack> track;
    Ref<GstPad> pad;
    std::vector<Ref<GstElement>> elements;
  };

  // Emits a signal taking a promise and waits for its reply; the result is
  // the reply's `field` description as SDP text (or empty).
  asio::awaitable<Result<std::string>> run_promise(const char* field, std::function<void(GstPromise*)> emit);
  asio::awaitable<Result<>> set_description(const char* signal, SessionDescription description);
  void watch_rtcp();
  void teardown();

  static void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void on_gathering_cb(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_connection_state_cb(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_rtcp_cb(GObject*, GstBuffer* buffer, gpointer data);
  static void on_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer);
  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer);
  void watch_association_loss(std::string text);

  Strand strand_;
  Ref<GstElement> pipeline_;
  Ref<GstElement> webrtc_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<gst::Connection> connections_;
  std::function<void(std::optional<IceCandidateInit>)> on_ice_;
  std::function<void(PeerConnectionState)> on_state_;
  bool gathering_done_ = false;
  std::string local_sdp_;
  std::string remote_sdp_;
  bool remote_set_ = false;
  bool rtcp_watched_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Completion<std::string>> pending_;
  std::vector<TrackPad> tracks_;
  std::vector<std::shared_ptr<GstRtpSender>> senders_;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::shared_ptr<asio::steady_timer> loss_timer_;  // waits and is cancelled on the strand
};

struct PromiseLink {
  std::weak_ptr<GstPeerConnection> pc;
  Strand strand;
  std::uint64_t id;
  const char* field;
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* link = static_cast<PromiseLink*>(data);
  Result<std::string> result = std::string();
  // Called once the promise has changed: the wait returns at once.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    result = fail("the stack did not answer (interrupted)");
  } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
    if (gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      result = fail(error_text(err, "the stack reported an error"));
      if (err) g_error_free(err);
    } else if (link->field) {
      GstWebRTCSessionDescription* desc = nullptr;
      gst_structure_get(reply, link->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
      if (!desc) {
        result = fail(fmt::format("the stack's reply holds no {}", link->field));
      } else {
        Ref<gchar> text = Ref<gchar>::attach(gst_sdp_message_as_text(desc->sdp));
        result = std::string(text.get());
        gst_webrtc_session_description_free(desc);
      }
    }
  } else if (link->field) {
    result = fail(fmt::format("the stack's reply holds no {}", link->field));
  }
  asio::post(link->strand, [w = link->pc, id = link->id, r = std::move(result)]() mutable {
    if (auto pc = w.lock()) pc->finish(id, std::move(r));
  });
}

Result<> GstPeerConnection::start() {
  std::weak_ptr<GstPeerConnection> self = weak_from_this();
  {
    std::lock_guard lock(mu_);
    auto* w = webrtc_.get();
    connections_.push_back(connect(w, "on-ice-candidate", G_CALLBACK(&on_ice_candidate_cb), self, strand_));
    connections_.push_back(connect(w, "notify::ice-gathering-state", G_CALLBACK(&on_gathering_cb), self, strand_));
    connections_.push_back(connect(w, "notify::connection-state", G_CALLBACK(&on_connection_state_cb), self, strand_));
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
  // A source added while playing changes the latency: recompute it off this thread.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    static_cast<Link<GstPeerConnection>*>(data)->post([](GstPeerConnection& self) {
      std::lock_guard lock(self.mu_);
      if (!self.closed_) gst_bin_recalculate_latency(GST_BIN(self.pipeline_.get()));
    });
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (error)
      gst_message_parse_error(message, &err, &debug);
    else
      gst_message_parse_warning(message, &err, &debug);
    auto lvl = error ? log::Level::Error : log::Level::Warn;
    auto text = fmt::format("{}: {} ({})", GST_MESSAGE_SRC_NAME(message), error_text(err, "?"), debug ? debug : "");
    if (error && is_association_loss(message, err, debug)) {
      // A viewer that closes its side ends the association first; its
      // session ends right after. Only a loss the connection outlives is one.
      TLOG_DEBUG(kTarget, "{}", text);
      static_cast<Link<GstPeerConnection>*>(data)->post(
          [text = std::move(text)](GstPeerConnection& self) mutable { self.watch_association_loss(std::move(text)); });
    } else {
      TLOG_AT(lvl, kTarget, "{}", text);
    }
    if (err) g_error_free(err);
    g_free(debug);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void GstPeerConnection::watch_association_loss(std::string text) {
  std::lock_guard lock(mu_);
  if (closed_ || loss_timer_) return;
  loss_timer_ = std::make_shared<asio::steady_timer>(strand_, kAssociationLossGrace);
  loss_timer_->async_wait([w = weak_from_this(), text = std::move(text)](const boost::system::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->is_closed()) return;
    TLOG_WARN(kTarget, "the data channel's association was lost and the connection stays open: {}", text);
  });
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
  GstWebRTCPeerConnectionState state{};
  g_object_get(webrtc, "connection-state", &state, nullptr);
  static_cast<Link<GstPeerConnection>*>(data)->post([s = state_of(state)](GstPeerConnection& self) {
    std::unique_lock lock(self.mu_);
    auto handler = self.on_state_;
    lock.unlock();
    if (handler) handler(s);
  });
}

void GstPeerConnection::on_rtcp_cb(GObject*, GstBuffer* buffer, gpointer data) {
  GstRtpSender::Batch batch;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!buffer || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  GstRTCPPacket packet;
  for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    RtcpPacket p;
    auto type = gst_rtcp_packet_get_type(&packet);
    p.packet_type = static_cast<std::uint8_t>(type);
    switch (type) {
      case GST_RTCP_TYPE_SR: {
        guint32 ssrc = 0;
        gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, nullptr, nullptr, nullptr, nullptr);
        p.sender_ssrc = ssrc;
        p.format = gst_rtcp_packet_get_count(&packet);
        break;
      }
      case GST_RTCP_TYPE_RR:
        p.sender_ssrc = gst_rtcp_packet_rr_get_ssrc(&packet);
        p.format = gst_rtcp_packet_get_count(&packet);
        break;
      case GST_RTCP_TYPE_RTPFB:
      case GST_RTCP_TYPE_PSFB:
        p.format = static_cast<std::uint8_t>(gst_rtcp_packet_fb_get_type(&packet));
        p.sender_ssrc = gst_rtcp_packet_fb_get_sender_ssrc(&packet);
        p.media_ssrc = gst_rtcp_packet_fb_get_media_ssrc(&packet);
        break;
      default: p.format = gst_rtcp_packet_get_count(&packet); break;
    }
    batch.packets.push_back(p);
  }
  gst_rtcp_buffer_unmap(&rtcp);
  if (batch.packets.empty()) return;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    batch.raw.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  static_cast<Link<GstPeerConnection>*>(data)->post([batch = std::move(batch)](GstPeerConnection& self) mutable {
    std::unique_lock lock(self.mu_);
    auto senders = self.senders_;
    lock.unlock();
    for (auto& s : senders) s->deliver(batch);
  });
}

// The RTX sender's history, set as webrtcbin builds it (before any packet).
void GstPeerConnection::on_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "rtprtxsend") return;
  g_object_set(element, "max-size-time", guint{kRtxHistoryMs}, "max-size-packets", guint{kRtxHistoryPackets}, nullptr);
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
  std::unique_lock lock(mu_);
  if (closed_) co_return fail(closed_error());
  const auto& s = video->settings();

  auto make = [](const char* factory) { return owned(gst_element_factory_make(factory, nullptr)); };
  TrackPad tp{video, nullptr, {make("appsrc"), make("rtph264pay"), make("capsfilter")}};
  for (auto& e : tp.elements)
    if (!e) co_return fail("add_track: GStreamer elements appsrc, rtph264pay or capsfilter are missing");
  auto* src = tp.elements[0].get();
  auto* pay = tp.elements[1].get();
  auto* filter = tp.elements[2].get();

  Ref<GstCaps> src_caps = Ref<GstCaps>::attach(gst_caps_from_string(
      "video/x-h264, stream-format=byte-stream, alignment=au, profile=constrained-baseline, level=(string)3.1"));
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps.get(),
               "max-buffers", guint64{kQueuedSamples}, nullptr);
  g_object_set(pay, "config-interval", -1, "pt", guint{kPayloadType}, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  Ref<GstCaps> rtp_caps = Ref<GstCaps>::attach(
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
                          "clock-rate", G_TYPE_INT, gint(s.clock_rate), "payload", G_TYPE_INT, kPayloadType, nullptr));
  g_object_set(filter, "caps", rtp_caps.get(), nullptr);

  for (auto& e : tp.elements) gst_bin_add(GST_BIN(pipeline_.get()), e.get());
  if (!gst_element_link_many(src, pay, filter, nullptr)) co_return fail("add_track: cannot link appsrc ! rtph264pay");

  tp.pad = Ref<GstPad>::attach(gst_element_request_pad_simple(webrtc_.get(), "sink_%u"));
  if (!tp.pad) co_return fail("add_track: webrtcbin gave no sink pad");
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(tp.pad.get(), "transceiver", &trans, nullptr);
  Ref<GObject> transceiver = Ref<GObject>::attach(G_OBJECT(trans));
  if (!transceiver) co_return fail("add_track: the sink pad has no transceiver");
  // With the ssrc in the codec preferences, the offer carries its ssrc and
  // msid lines before any sample has brought caps to webrtcbin's sink pad;
  // the payloader sends with that ssrc.
  const guint ssrc = g_random_int();
  g_object_set(pay, "ssrc", ssrc, nullptr);
  Ref<GstCaps> prefs = Ref<GstCaps>::attach(gst_caps_copy(rtp_caps.get()));
  gst_caps_set_simple(prefs.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  for (auto& [k, v] : sdp::parse_fmtp(s.fmtp))
    gst_caps_set_simple(prefs.get(), k.c_str(), G_TYPE_STRING, v.c_str(), nullptr);
  // do-nack: the offer carries plain "nack" and an RTX format, and packets the
  // viewer reports lost are sent again from the RTX sender's history.
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
               prefs.get(), "do-nack", TRUE, nullptr);
  if (!s.stream_id.empty()) g_object_set(tp.pad.get(), "msid", s.stream_id.c_str(), nullptr);

  Ref<GstPad> filter_src = Ref<GstPad>::attach(gst_element_get_static_pad(filter, "src"));
  if (gst_pad_link(filter_src.get(), tp.pad.get()) != GST_PAD_LINK_OK)
    co_return fail("add_track: cannot link the track to webrtcbin");
  for (auto it = tp.elements.rbegin(); it != tp.elements.rend(); ++it) gst_element_sync_state_with_parent(it->get());
  if (!video->attach(tp.elements[0])) co_return fail("add_track: the track is already added");

  auto sender = std::make_shared<GstRtpSender>();
  tracks_.push_back(std::move(tp));
  senders_.push_back(sender);
  co_return std::shared_ptr<RtpSender>(sender);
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

asio::awaitable<Result<std::string>> GstPeerConnection::run_promise(const char* field,
                                                                    std::function<void(GstPromise*)> emit) {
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
    lock.unlock();
    emit(promise.get());
  });
}

asio::awaitable<Result<SessionDescription>> GstPeerConnection::create_offer() {
  auto text = co_await run_promise(
      "offer", [this](GstPromise* p) { g_signal_emit_by_name(webrtc_.get(), "create-offer", nullptr, p); });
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
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(description.sdp.c_str(), &msg);
  if (!msg) co_return fail("SDP parse error: the stack could not read the description");
  auto type = description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
  // The stack copies the description.
  auto done = co_await run_promise(nullptr, [this, signal, desc](GstPromise* p) {
    g_signal_emit_by_name(webrtc_.get(), signal, desc, p);
    gst_webrtc_session_description_free(desc);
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
  std::string offer;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail(closed_error());
    offer = local_sdp_;
  }
  if (offer.empty()) co_return fail("no local offer to answer");
  if (auto ok = sdp::validate_answer(description.sdp, offer); !ok) co_return fail(ok.error());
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
    auto* factory = gst_element_get_factory(e);
    if (factory && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpbin"))
      rtpbin = Ref<GstElement>::share(e);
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
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return fail(closed_error());
    if (!remote_set_) co_return fail("cannot add an ICE candidate: no remote description has been set");
    remote = remote_sdp_;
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
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", guint(*mline), text->c_str());
  co_return Result<>{};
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
  auto on_ice = std::move(on_ice_);
  auto on_state = std::move(on_state_);
  auto loss_timer = std::move(loss_timer_);
  on_ice_ = nullptr;
  on_state_ = nullptr;
  lock.unlock();

  connections.clear();
  for (auto& c : channels) c->shutdown();
  for (auto& s : senders) s->stop();
  for (auto& t : tracks) t.track->detach();
  {
    Ref<GstBus> bus = Ref<GstBus>::attach(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  for (auto& t : tracks)
    if (t.pad) gst_element_release_request_pad(webrtc_.get(), t.pad.get());
  tracks.clear();
  channels.clear();
  webrtc_.reset();
  pipeline_.reset();
  for (auto& [id, done] : pending) done(fail(closed_error()));
  if (loss_timer) asio::post(strand_, [loss_timer] { loss_timer->cancel(); });
  // webrtcbin reports no state once it is down: the close is the last change.
  if (on_state) asio::post(strand_, [handler = std::move(on_state)] { handler(PeerConnectionState::Closed); });
}

// ---- the stack ----

class GstStack final : public Stack {
 public:
  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& config,
                                                                 asio::any_io_executor executor) override {
    init_gstreamer();
    auto servers = map_ice_servers(config.ice_servers);
    if (!servers) return fail(servers.error());
    for (const auto& url : servers->skipped)
      TLOG_WARN(kTarget, "the stack takes one STUN server: \"{}\" is not used", url);

    Ref<GstElement> pipeline = owned(gst_pipeline_new(nullptr));
    Ref<GstElement> webrtc = owned(gst_element_factory_make("webrtcbin", nullptr));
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

    auto pc = std::make_shared<GstPeerConnection>(asio::make_strand(executor), std::move(pipeline), std::move(webrtc));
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
