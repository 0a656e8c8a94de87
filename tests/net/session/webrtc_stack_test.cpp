// The GStreamer stack against a plain webrtcbin answerer, inside a private
// network namespace (run through tests/netns_run.sh).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "net/session/webrtc.h"
#include "testkit/wait.h"

namespace torvex::net::session::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kFmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

TrackSettings video_settings() { return {"video/H264", 90000, 0, kFmtp, "video", "torvextv"}; }
DataChannelOptions input_options() {
  DataChannelOptions o;
  o.ordered = false;
  o.max_retransmits = 0;
  return o;
}

using torvex::testkit::eventually;

// The leaks tracer that main() starts follows the elements and pads each
// connection makes; its activity checkpoints list (by address, taking no
// reference) what was made and what was freed since the previous one.
constexpr const char* kTracers =
    "leaks(filters=\"GstPipeline,GstWebRTCBin,GstAppSrc,GstRtpH264Pay,GstCapsFilter,GstPad\")";

GstTracer* leaks_tracer() {
  GstTracer* found = nullptr;
  GList* tracers = gst_tracing_get_active_tracers();
  for (GList* l = tracers; l; l = l->next)
    if (std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GstLeaksTracer") found = GST_TRACER(l->data);
  if (found) gst_object_ref(found);
  g_list_free_full(tracers, gst_object_unref);
  return found;
}

// Objects made and objects freed since the previous checkpoint.
std::optional<std::pair<std::size_t, std::size_t>> checkpoint(GstTracer* tracer) {
  GstStructure* info = nullptr;
  g_signal_emit_by_name(tracer, "activity-get-checkpoint", &info);
  if (!info) return std::nullopt;
  auto size = [&](const char* field) {
    const GValue* list = gst_structure_get_value(info, field);
    return list ? gst_value_list_get_size(list) : 0u;
  };
  std::pair<std::size_t, std::size_t> out{size("objects-created-list"), size("objects-removed-list")};
  gst_structure_free(info);
  return out;
}

std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path)) ++n;
  return n;
}

// Real H.264 access units: a test picture through openh264enc.
std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> encode_frames(int count) {
  auto desc = fmt::format(
      "videotestsrc num-buffers={} ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
      "openh264enc gop-size=10 ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
      count);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
  EXPECT_TRUE(pipeline) << (err ? err->message : "");
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
  if (!pipeline) return frames;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    gst_buffer_map(buf, &map, GST_MAP_READ);
    frames.push_back(std::make_shared<const std::vector<std::uint8_t>>(map.data, map.data + map.size));
    gst_buffer_unmap(buf, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

// The payload type of the offer's "rtx/90000" format.
std::optional<int> rtx_payload(const std::string& sdp) {
  auto at = sdp.find(" rtx/90000\r\n");
  if (at == std::string::npos) return std::nullopt;
  auto start = sdp.rfind("a=rtpmap:", at);
  if (start == std::string::npos) return std::nullopt;
  return std::atoi(sdp.c_str() + start + 9);
}

// Waits in the test thread (never a stack thread) for a promise's reply.
const GstStructure* wait_reply(GstPromise* promise) {
  EXPECT_EQ(gst_promise_wait(promise), GST_PROMISE_RESULT_REPLIED);
  return gst_promise_get_reply(promise);
}

// A plain webrtcbin that answers the offer, decodes the video and echoes
// nothing: it records what arrived. A quiet one expects the video and drops
// it undecoded, so that the stack's log holds only what the connection says.
class Answerer {
 public:
  explicit Answerer(bool quiet = false) : quiet_(quiet) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    if (quiet_) {
      GstCaps* caps = gst_caps_from_string(
          "application/x-rtp, media=video, encoding-name=H264, payload=96, clock-rate=90000, "
          "packetization-mode=(string)1, "
          "profile-level-id=(string)42e01f, level-asymmetry-allowed=(string)1");
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
      gst_caps_unref(caps);
      if (trans) gst_object_unref(trans);
    }
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&on_candidate), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&on_data_channel), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&on_pad_added), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Answerer() {
    close();
    if (channel_) g_object_unref(channel_);
    if (depay_) gst_object_unref(depay_);
    gst_object_unref(pipeline_);
  }

  // Sets the offer and returns the answer's text.
  std::string answer(const std::string& offer) {
    GstSDPMessage* msg = nullptr;
    EXPECT_EQ(gst_sdp_message_new_from_text(offer.c_str(), &msg), GST_SDP_OK);
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    wait_reply(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);

    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    GstWebRTCSessionDescription* answer = nullptr;
    if (const GstStructure* reply = wait_reply(p))
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    EXPECT_TRUE(answer);
    if (!answer) return {};
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
    wait_reply(p);
    gst_promise_unref(p);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    if (lose_every_) watch_received_rtp();
    return out;
  }

  // The names of every element inside this side's pipeline (unique in the process).
  std::set<std::string> element_names() {
    std::set<std::string> names;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      gchar* name = gst_object_get_name(GST_OBJECT(g_value_get_object(&item)));
      names.insert(name);
      g_free(name);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return names;
  }

  // Asks for what it lost (do-nack on the transceiver the offer makes) and,
  // from the answer on, loses every `every`-th media packet once; `rtx` is
  // the payload type resends come in. Call before answer().
  void lose_packets(int every, int rtx) {
    lose_every_ = every;
    rtx_pt_ = rtx;
    g_signal_connect(webrtc_, "on-new-transceiver", G_CALLBACK(&on_new_transceiver), this);
  }
  int lost() const { return lost_.load(); }
  int resent() const { return resent_.load(); }

  // Ends this side, as a page that closes its peer connection.
  void close() { gst_element_set_state(pipeline_, GST_STATE_NULL); }

  void add_candidate(const IceCandidateInit& c) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(c.sdp_mline_index.value_or(0)), c.candidate.c_str());
  }

  std::vector<std::pair<guint, std::string>> candidates() {
    std::lock_guard lock(mu_);
    return candidates_;
  }
  GstWebRTCDataChannel* channel() {
    std::lock_guard lock(mu_);
    return channel_;
  }
  std::vector<std::vector<std::uint8_t>> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int decoded() const { return decoded_.load(); }
  // RTP packets of the video that reached a quiet side.
  int received() const { return received_.load(); }
  // The ssrc of the received video stream, 0 before it came.
  guint ssrc() const { return ssrc_.load(); }
  // Asks upstream for a key unit: the RTP session turns it into a PLI (a FIR
  // when all headers are asked for).
  void request_keyframe() {
    GstElement* depay = nullptr;
    {
      std::lock_guard lock(mu_);
      if (depay_) depay = GST_ELEMENT(gst_object_ref(depay_));
    }
    if (!depay) return;
    GstPad* sink = gst_element_get_static_pad(depay, "sink");
    GstStructure* s = gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME, GST_CLOCK_TIME_NONE,
                                        "all-headers", G_TYPE_BOOLEAN, FALSE, "count", G_TYPE_UINT, 0u, nullptr);
    gst_pad_push_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(sink);
    gst_object_unref(depay);
  }

 private:
  static void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer) {
    g_object_set(trans, "do-nack", TRUE, nullptr);
  }

  // The decrypted RTP of the bundle, as it enters the RTP session.
  void watch_received_rtp() {
    GstElement* rtpbin = nullptr;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      auto* factory = gst_element_get_factory(e);
      if (factory && g_str_equal(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpbin"))
        rtpbin = GST_ELEMENT(gst_object_ref(e));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    ASSERT_TRUE(rtpbin);
    GstPad* in = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
    gst_object_unref(rtpbin);
    ASSERT_TRUE(in) << "no RTP input on the far end's rtpbin";
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, &on_rtp, this, nullptr);
    gst_object_unref(in);
  }
  static GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* a = static_cast<Answerer*>(self);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    const int pt = gst_rtp_buffer_get_payload_type(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    if (pt == a->rtx_pt_) {
      a->resent_++;
    } else if (pt == 96 && ++a->media_ > 30 && a->media_ % a->lose_every_ == 0) {
      a->lost_++;
      return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
  }

  static void on_candidate(GstElement*, guint mline, gchar* text, gpointer self) {
    auto* a = static_cast<Answerer*>(self);
    std::lock_guard lock(a->mu_);
    a->candidates_.emplace_back(mline, text);
  }
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
    auto* a = static_cast<Answerer*>(self);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(&on_message), self);
    std::lock_guard lock(a->mu_);
    a->channel_ = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
  }
  static void on_message(GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
    auto* a = static_cast<Answerer*>(self);
    gsize n = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
    std::lock_guard lock(a->mu_);
    a->messages_.emplace_back(p, p + n);
  }
  static void count_buffers(GstPad* pad, std::atomic<int>& counter) {
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer n) {
          ++*static_cast<std::atomic<int>*>(n);
          return GST_PAD_PROBE_OK;
        },
        &counter, nullptr);
  }
  static void on_pad_added(GstElement*, GstPad* pad, gpointer self) {
    auto* a = static_cast<Answerer*>(self);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      guint ssrc = 0;
      if (gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc)) a->ssrc_ = ssrc;
      gst_caps_unref(caps);
    }
    if (a->quiet_) {
      GstElement* drop = gst_element_factory_make("fakesink", nullptr);
      gst_bin_add(GST_BIN(a->pipeline_), drop);
      gst_element_sync_state_with_parent(drop);
      GstPad* in = gst_element_get_static_pad(drop, "sink");
      count_buffers(in, a->received_);
      gst_pad_link(pad, in);
      gst_object_unref(in);
      return;
    }
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* dec = gst_element_factory_make("openh264dec", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(a->pipeline_), depay, parse, dec, sink, nullptr);
    gst_element_link_many(depay, parse, dec, sink, nullptr);
    GstPad* out = gst_element_get_static_pad(dec, "src");
    count_buffers(out, a->decoded_);
    gst_object_unref(out);
    for (auto* e : {sink, dec, parse, depay}) gst_element_sync_state_with_parent(e);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    std::lock_guard lock(a->mu_);
    a->depay_ = GST_ELEMENT(gst_object_ref(depay));
  }

  const bool quiet_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<guint, std::string>> candidates_;
  GstWebRTCDataChannel* channel_ = nullptr;
  GstElement* depay_ = nullptr;
  std::vector<std::vector<std::uint8_t>> messages_;
  std::atomic<int> decoded_{0};
  std::atomic<int> received_{0};
  std::atomic<guint> ssrc_{0};
  int lose_every_ = 0;
  int rtx_pt_ = -1;
  int media_ = 0;  // the streaming thread's only
  std::atomic<int> lost_{0};
  std::atomic<int> resent_{0};
};

// What the facade's handlers saw, with the thread they ran on.
struct Seen {
  std::mutex mu;
  std::vector<std::optional<IceCandidateInit>> candidates;
  std::vector<PeerConnectionState> states;
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<std::string> failures;
  bool opened = false;
  bool off_runtime = false;  // a handler ran on a thread that is not the runtime's

  bool connected() const {
    return std::find(states.begin(), states.end(), PeerConnectionState::Connected) != states.end();
  }

  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f(*this);
  }
};

std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& frames();

class WebRtcStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TORVEX_IN_TEST_NETNS")) GTEST_SKIP() << "runs only inside its network namespace";
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        runtime_ids_mu_.lock();
        runtime_ids_.push_back(std::this_thread::get_id());
        runtime_ids_mu_.unlock();
        io_.run();
      });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }

  bool on_runtime() {
    std::lock_guard lock(runtime_ids_mu_);
    return std::find(runtime_ids_.begin(), runtime_ids_.end(), std::this_thread::get_id()) != runtime_ids_.end();
  }

  struct Peer {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<VideoTrack> track;
    std::shared_ptr<RtpSender> sender;
    std::shared_ptr<DataChannel> channel;
  };

  // Connection, track, data channel and handlers, as the session builds them.
  // The handlers share `seen`: one may still be running when the test ends.
  // `executor` runs the connection's handlers (the runtime's by default).
  Peer make_peer(std::shared_ptr<Seen> seen, std::optional<asio::any_io_executor> executor = std::nullopt) {
    Peer p;
    auto pc = gstreamer_stack().create_peer_connection({}, executor.value_or(io_.get_executor()));
    EXPECT_TRUE(pc) << pc.error().chain();
    p.pc = *pc;
    auto track = p.pc->create_video_track(video_settings());
    EXPECT_TRUE(track);
    p.track = *track;
    auto sender = run(p.pc->add_track(p.track));
    EXPECT_TRUE(sender) << sender.error().chain();
    p.sender = *sender;
    auto channel = run(p.pc->create_data_channel("torvex-input", input_options()));
    EXPECT_TRUE(channel) << channel.error().chain();
    p.channel = *channel;
    p.channel->set_on_open([this, seen] {
      bool off = !on_runtime();
      seen->with([&](Seen& s) { s.opened = true, s.off_runtime |= off; });
    });
    p.channel->set_on_message([this, seen](std::span<const std::uint8_t> bytes, bool) {
      bool off = !on_runtime();
      seen->with([&](Seen& s) { s.messages.emplace_back(bytes.begin(), bytes.end()), s.off_runtime |= off; });
    });
    p.pc->set_on_ice_candidate([this, seen](std::optional<IceCandidateInit> c) {
      bool off = !on_runtime();
      seen->with([&](Seen& s) { s.candidates.push_back(std::move(c)), s.off_runtime |= off; });
    });
    p.pc->set_on_connection_state_change([this, seen](PeerConnectionState st) {
      bool off = !on_runtime();
      seen->with([&](Seen& s) { s.states.push_back(st), s.off_runtime |= off; });
    });
    p.pc->set_on_failure([this, seen](Error cause) {
      bool off = !on_runtime();
      seen->with([&](Seen& s) { s.failures.push_back(cause.chain()), s.off_runtime |= off; });
    });
    return p;
  }

  // Writes samples at about 30 per second, as the video pump does.
  void write(Peer& p, const std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& frames, std::size_t from,
             std::size_t count) {
    for (std::size_t i = from; i < from + count && i < frames.size(); ++i) {
      if (i > from) std::this_thread::sleep_for(33ms);
      Sample s{frames[i], std::chrono::system_clock::now(), 33333us};
      auto r = run(p.track->write_sample(s));
      EXPECT_TRUE(r) << r.error().chain();
    }
  }

  // Writes the test frames round and round at about 30 per second, as the
  // video pump does, until stopped.
  class Pump {
   public:
    Pump(WebRtcStackTest& test, Peer& p)
        : thread_([this, &test, &p] {
            for (std::size_t i = 0; writing_; ++i) {
              const auto& f = frames()[i % frames().size()];
              auto r = test.run(p.track->write_sample(Sample{f, std::chrono::system_clock::now(), 33333us}));
              EXPECT_TRUE(r) << r.error().chain();
              std::this_thread::sleep_for(33ms);
            }
          }) {}
    ~Pump() { stop(); }
    void stop() {
      writing_ = false;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> writing_{true};
    std::thread thread_;
  };

  // Reads the sender's RTCP, handing every packet to `each`, until a read
  // fails (the connection closed); the future holds that failed read.
  std::future<Result<std::vector<RtcpPacket>>> read_rtcp(Peer& p, std::function<void(const RtcpPacket&)> each) {
    return asio::co_spawn(
        io_,
        [sender = p.sender, each = std::move(each)]() -> asio::awaitable<Result<std::vector<RtcpPacket>>> {
          std::vector<std::uint8_t> buffer(1500);
          for (;;) {
            auto batch = co_await sender->read_rtcp(buffer);
            if (!batch) co_return batch;
            for (const auto& pkt : *batch) each(pkt);
          }
        },
        asio::use_future);
  }

  // Hands the candidates gathered so far to the other side, each one once.
  std::function<void()> candidate_exchange(Peer& p, Answerer& answerer, Seen& seen) {
    return [this, &p, &answerer, &seen, given_host = std::size_t{0}, given_answerer = std::size_t{0}]() mutable {
      auto mine = seen.with([](Seen& s) { return s.candidates; });
      for (; given_host < mine.size(); ++given_host)
        if (mine[given_host]) answerer.add_candidate(*mine[given_host]);
      auto theirs = answerer.candidates();
      for (; given_answerer < theirs.size(); ++given_answerer) {
        auto r = run(
            p.pc->add_ice_candidate({theirs[given_answerer].second, {}, std::uint16_t(theirs[given_answerer].first)}));
        EXPECT_TRUE(r) << r.error().chain();
      }
    };
  }

  // The offer is made before any sample, as the session makes it.
  SessionDescription offer(Peer& p) {
    auto offer = run(p.pc->create_offer());
    EXPECT_TRUE(offer) << offer.error().chain();
    auto set = run(p.pc->set_local_description(*offer));
    EXPECT_TRUE(set) << set.error().chain();
    return *offer;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::mutex runtime_ids_mu_;
  std::vector<std::thread::id> runtime_ids_;
};

std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& frames() {
  static auto f = encode_frames(150);
  return f;
}

TEST_F(WebRtcStackTest, OfferCarriesTheTrackAndChannelAndAnswersAreChecked) {
  auto seen = std::make_shared<Seen>();
  auto p = make_peer(seen);
  ASSERT_FALSE(frames().empty());

  auto early = run(p.pc->add_ice_candidate({"candidate:1 1 udp 2122260223 10.231.0.2 40000 typ host", {}, 0}));
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().message().find("no remote description"), std::string::npos) << early.error().message();

  auto empty = run(p.pc->set_local_description({SdpType::Offer, ""}));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("SDP parse error"), std::string::npos) << empty.error().message();
  auto o = offer(p);
  EXPECT_EQ(o.type, SdpType::Offer);
  EXPECT_NE(o.sdp.find("a=msid:torvextv video\r\n"), std::string::npos) << o.sdp;
  // Made before any sample, the offer still carries the track's ssrc lines.
  EXPECT_NE(o.sdp.find(" msid:torvextv video\r\na=ssrc:"), std::string::npos) << o.sdp;
  EXPECT_NE(o.sdp.find(" cname:"), std::string::npos) << o.sdp;
  EXPECT_EQ(o.sdp.find("webrtctransceiver"), std::string::npos) << o.sdp;
  EXPECT_NE(o.sdp.find(fmt::format("a=fmtp:96 {}\r\n", kFmtp)), std::string::npos) << o.sdp;
  EXPECT_EQ(o.sdp.find("sprop-parameter-sets"), std::string::npos) << o.sdp;
  EXPECT_NE(o.sdp.find("\r\nm=application "), std::string::npos) << o.sdp;
  EXPECT_NE(o.sdp.find("a=sendrecv"), std::string::npos) << o.sdp;
  // Lost packets are asked for again (plain nack) and resent in an RTX format.
  EXPECT_NE(o.sdp.find("a=rtcp-fb:96 nack\r\n"), std::string::npos) << o.sdp;
  EXPECT_NE(o.sdp.find("a=rtcp-fb:96 nack pli\r\n"), std::string::npos) << o.sdp;
  const auto rtx = rtx_payload(o.sdp);
  ASSERT_TRUE(rtx) << o.sdp;
  EXPECT_NE(o.sdp.find(fmt::format("a=fmtp:{} apt=96\r\n", *rtx)), std::string::npos) << o.sdp;
  EXPECT_NE(o.sdp.find("a=ssrc-group:FID "), std::string::npos) << o.sdp;

  auto bad = p.pc->parse_answer("hello world");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("SDP parse error"), std::string::npos) << bad.error().message();

  Answerer answerer;
  auto good = p.pc->parse_answer(answerer.answer(o.sdp));
  ASSERT_TRUE(good) << good.error().chain();
  auto applied = run(p.pc->set_remote_description(*good));
  EXPECT_TRUE(applied) << applied.error().chain();

  auto malformed = run(p.pc->add_ice_candidate({"candidate:1 1 udp nonsense", {}, 0}));
  EXPECT_FALSE(malformed);
  auto outside = run(p.pc->add_ice_candidate({"candidate:1 1 udp 2122260223 10.231.0.2 40000 typ host", {}, 7}));
  EXPECT_FALSE(outside);
  EXPECT_TRUE(run(p.pc->add_ice_candidate({"", {}, 0}))) << "an empty candidate ends the remote candidates";

  EXPECT_TRUE(run(p.pc->close()));
  EXPECT_TRUE(p.pc->is_closed());
  EXPECT_TRUE(run(p.pc->close()));
  EXPECT_FALSE(run(p.track->write_sample(Sample{frames()[1], std::chrono::system_clock::now(), 33333us})));
  EXPECT_FALSE(run(p.pc->create_offer()));
}

TEST_F(WebRtcStackTest, ConnectsStreamsVideoCarriesMessagesAndReportsPictureLoss) {
  auto seen = std::make_shared<Seen>();
  auto p = make_peer(seen);
  ASSERT_FALSE(frames().empty());
  auto t0 = std::chrono::steady_clock::now();
  auto o = offer(p);
  auto t_offer = std::chrono::steady_clock::now();

  Answerer answerer;
  auto answer = p.pc->parse_answer(answerer.answer(o.sdp));
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(run(p.pc->set_remote_description(*answer)));

  auto exchange = candidate_exchange(p, answerer, *seen);
  bool connected = eventually([&] {
    exchange();
    return seen->with([](Seen& s) { return s.connected(); });
  });
  auto t_connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(connected);
  fmt::print("set-up: create to offer {} ms, offer to connected {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(t_offer - t0).count(),
             std::chrono::duration_cast<std::chrono::milliseconds>(t_connected - t_offer).count());

  // One end-of-gathering call, after every candidate.
  ASSERT_TRUE(eventually([&] {
    exchange();
    return seen->with([](Seen& s) { return !s.candidates.empty() && !s.candidates.back(); });
  }));
  seen->with([](Seen& s) {
    EXPECT_GT(s.candidates.size(), 1u);
    EXPECT_EQ(std::count(s.candidates.begin(), s.candidates.end(), std::nullopt), 1);
    for (auto& c : s.candidates) {
      if (!c) continue;
      EXPECT_TRUE(c->candidate.starts_with("candidate:")) << c->candidate;
      EXPECT_EQ(c->sdp_mline_index, 0) << "one bundled transport";
      EXPECT_EQ(c->sdp_mid, "video0");
    }
    return 0;
  });
  EXPECT_FALSE(answerer.candidates().empty());

  // The data channel, as the far end sees it.
  ASSERT_TRUE(eventually([&] { return answerer.channel() != nullptr; }));
  gchar* label = nullptr;
  gboolean ordered = TRUE;
  gint max_retransmits = -1;
  g_object_get(answerer.channel(), "label", &label, "ordered", &ordered, "max-retransmits", &max_retransmits, nullptr);
  EXPECT_STREQ(label, "torvex-input");
  g_free(label);
  EXPECT_FALSE(ordered);
  EXPECT_EQ(max_retransmits, 0);
  ASSERT_TRUE(eventually([&] { return seen->with([](Seen& s) { return s.opened; }); }));

  const std::vector<std::uint8_t> ping{0x10, 0x00, 0xff, 0x7f};
  ASSERT_TRUE(p.channel->send_binary(ping));
  EXPECT_TRUE(eventually([&] {
    auto m = answerer.messages();
    return !m.empty() && m.front() == ping;
  }));
  const std::vector<std::uint8_t> pong{0x11, 0x01, 0x02};
  GBytes* bytes = g_bytes_new(pong.data(), pong.size());
  gst_webrtc_data_channel_send_data(answerer.channel(), bytes);
  g_bytes_unref(bytes);
  EXPECT_TRUE(eventually(
      [&] { return seen->with([&](Seen& s) { return !s.messages.empty() && s.messages.front() == pong; }); }));

  // Video reaches the answerer's decoder, with the ssrc the offer announced.
  write(p, frames(), 0, 40);
  EXPECT_TRUE(eventually([&] { return answerer.decoded() > 0; })) << "no frame decoded of " << frames().size();
  EXPECT_NE(o.sdp.find(fmt::format("a=ssrc:{} msid:torvextv video\r\n", answerer.ssrc())), std::string::npos)
      << answerer.ssrc() << " not in\n"
      << o.sdp;

  // A picture-loss indication from the far end comes out of read_rtcp.
  std::atomic<bool> pli{false};
  auto reader = read_rtcp(p, [&](const RtcpPacket& pkt) { pli = pli || pkt.is_picture_loss(); });
  EXPECT_TRUE(eventually(
      [&] {
        answerer.request_keyframe();
        write(p, frames(), 61, 1);
        std::this_thread::sleep_for(100ms);
        return pli.load();
      },
      20s));

  EXPECT_TRUE(run(p.pc->close()));
  EXPECT_FALSE(reader.get()) << "read_rtcp must fail once the connection is closed";
  EXPECT_FALSE(p.channel->send_binary(ping));
  EXPECT_FALSE(seen->with([](Seen& s) { return s.off_runtime; })) << "a handler ran on a stack thread";
  EXPECT_TRUE(seen->with([](Seen& s) { return s.failures.empty(); })) << "the stack reported a failure";
}

// A far end that loses packets asks for them (NACK), and they come again
// in the RTX format both sides negotiated.
TEST_F(WebRtcStackTest, PacketsTheViewerLostAreSentAgain) {
  auto seen = std::make_shared<Seen>();
  auto p = make_peer(seen);
  ASSERT_FALSE(frames().empty());
  auto o = offer(p);
  const auto rtx = rtx_payload(o.sdp);
  ASSERT_TRUE(rtx) << o.sdp;

  Answerer answerer;
  answerer.lose_packets(20, *rtx);
  const auto answer_text = answerer.answer(o.sdp);
  EXPECT_NE(answer_text.find(fmt::format("a=fmtp:{} apt=96", *rtx)), std::string::npos) << answer_text;
  auto answer = p.pc->parse_answer(answer_text);
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(run(p.pc->set_remote_description(*answer)));
  auto exchange = candidate_exchange(p, answerer, *seen);
  ASSERT_TRUE(eventually([&] {
    exchange();
    return seen->with([](Seen& s) { return s.connected(); });
  }));

  std::atomic<int> nacks{0};
  auto reader = read_rtcp(p, [&](const RtcpPacket& pkt) { nacks += pkt.packet_type == 205 && pkt.format == 1; });
  Pump pump(*this, p);
  EXPECT_TRUE(eventually([&] { return answerer.resent() > 0; }, 20s))
      << answerer.lost() << " packets lost, " << nacks << " NACKs read, none resent";
  pump.stop();
  fmt::print("retransmission: {} packets lost, {} NACKs read, {} packets resent\n", answerer.lost(), nacks.load(),
             answerer.resent());
  EXPECT_GT(nacks, 0);
  EXPECT_TRUE(run(p.pc->close()));
  reader.get();
}

std::string without_lines(std::string sdp, std::string_view prefix) {
  for (auto at = sdp.find(prefix); at != std::string::npos; at = sdp.find(prefix, at)) {
    if (at != 0 && sdp[at - 1] != '\n') {
      ++at;
      continue;
    }
    sdp.erase(at, sdp.find('\n', at) + 1 - at);
  }
  return sdp;
}

// Refused answers, whether refused by our checks or by webrtcbin, leave the
// offer open: the valid answer after them connects and streams.
TEST_F(WebRtcStackTest, RefusedAnswersLeaveTheOfferOpen) {
  auto seen = std::make_shared<Seen>();
  auto p = make_peer(seen);
  ASSERT_FALSE(frames().empty());
  auto o = offer(p);
  Answerer answerer;
  const auto good = answerer.answer(o.sdp);
  ASSERT_NE(good.find("m=video"), std::string::npos);

  std::string audio = good;
  audio.replace(audio.find("m=video"), 7, "m=audio");
  struct Case {
    const char* name;
    SessionDescription description;
    bool refused_by_parse;  // else only by set_remote_description
  } refused[] = {
      {"the host's own offer", {SdpType::Answer, o.sdp}, true},
      {"audio in place of the video", {SdpType::Answer, audio}, true},
      {"an answer given as an offer", {SdpType::Offer, good}, false},
      {"no DTLS fingerprint (refused by webrtcbin)", {SdpType::Answer, without_lines(good, "a=fingerprint:")}, false},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(p.pc->parse_answer(c.description.sdp).has_value(), !c.refused_by_parse) << c.name;
    auto set = run(p.pc->set_remote_description(c.description));
    EXPECT_FALSE(set) << c.name;
  }

  auto answer = p.pc->parse_answer(good);
  ASSERT_TRUE(answer) << answer.error().chain();
  auto set = run(p.pc->set_remote_description(*answer));
  ASSERT_TRUE(set) << set.error().chain();
  auto exchange = candidate_exchange(p, answerer, *seen);
  ASSERT_TRUE(eventually([&] {
    exchange();
    return seen->with([](Seen& s) { return s.connected(); });
  }));
  write(p, frames(), 0, 40);
  EXPECT_TRUE(eventually([&] { return answerer.decoded() > 0; })) << "no frame decoded";
  EXPECT_TRUE(run(p.pc->close()));
}

TEST_F(WebRtcStackTest, IceServerUrlsAreTakenOrRefused) {
  Configuration config;
  config.ice_servers.push_back(
      {{"stun:10.231.0.9:3478", "turn:10.231.0.9:3478?transport=udp", "turns:10.231.0.9:5349"}, "", ""});
  auto pc = gstreamer_stack().create_peer_connection(config, io_.get_executor());
  ASSERT_TRUE(pc) << pc.error().chain();
  EXPECT_TRUE(run((*pc)->close()));

  config.ice_servers = {{{"http://10.231.0.9"}, "", ""}};
  auto bad = gstreamer_stack().create_peer_connection(config, io_.get_executor());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unsupported scheme"), std::string::npos) << bad.error().message();
}

TEST_F(WebRtcStackTest, CloseCompletesAPendingOfferAtOnce) {
  // The stack's replies reach the connection only through `held`, which
  // does not run: the offer stays pending until the close.
  asio::io_context held;
  auto seen = std::make_shared<Seen>();
  auto p = make_peer(seen, held.get_executor());
  log::Capture capture;
  auto pending = asio::co_spawn(io_, p.pc->create_offer(), asio::use_future);
  // The reply is handed to `held` before this line.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !capture.find("the stack replied (offer)").empty(); }));
  fmt::print("offer reply after {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the offer did not wait for its reply";
  EXPECT_TRUE(run(p.pc->close()));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "create_offer still waits after the close";
  auto offer = pending.get();
  ASSERT_FALSE(offer) << "an offer of a closed connection";
  EXPECT_EQ(offer.error().message(), "peer connection closed");
  held.poll();  // the late reply finds nothing to complete
}

TEST_F(WebRtcStackTest, StackLogArrivesUnderItsCategoryTargets) {
  log::Capture capture;
  auto seen = std::make_shared<Seen>();
  auto p = make_peer(seen);
  gst_debug_set_threshold_for_name("webrtcbin", GST_LEVEL_WARNING);
  auto o = offer(p);
  // Well-formed for our check, but the stack refuses it (no fingerprint, no ICE credentials).
  auto answer = p.pc->parse_answer(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:video0\r\na=recvonly\r\na=rtpmap:96 H264/90000\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:application1\r\n");
  ASSERT_TRUE(answer) << answer.error().message();
  auto set = run(p.pc->set_remote_description(*answer));
  EXPECT_FALSE(set) << "the stack took an answer without ICE credentials";
  gst_debug_set_threshold_for_name("webrtcbin", GST_LEVEL_NONE);
  EXPECT_TRUE(run(p.pc->close()));

  auto records = capture.records();
  auto from_webrtcbin = std::count_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.target == "webrtc::webrtcbin" && (r.level == log::Level::Warn || r.level == log::Level::Error);
  });
  EXPECT_GT(from_webrtcbin, 0) << records.size() << " records";
}

// The stack's warnings and errors of one connection, GStreamer's own at
// WARNING and above included while the capture lives.
class StackWarnings {
 public:
  StackWarnings() : before_(gst_debug_get_default_threshold()) { gst_debug_set_default_threshold(GST_LEVEL_WARNING); }
  ~StackWarnings() { gst_debug_set_default_threshold(before_); }

  // Lines of elements not in `others` (the far end's, in this process too).
  std::vector<std::string> lines(const std::set<std::string>& others) const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (!r.target.starts_with(log::target::kWebrtc) || (r.level != log::Level::Warn && r.level != log::Level::Error))
        continue;
      if (r.message.starts_with('<') && others.contains(r.message.substr(1, r.message.find('>') - 1))) continue;
      out.push_back(fmt::format("{} {}: {}", log::level_name(r.level), r.target, r.message));
    }
    return out;
  }

 private:
  GstDebugLevel before_;
  log::Capture capture_;
};

// A session as the host runs it: samples from the moment the track is added,
// the offer before any of them, a connection, messages both ways, then the
// viewer closes its side while a reply is on its way and the host closes.
TEST_F(WebRtcStackTest, NormalSessionLogsNoWarningOrError) {
  ASSERT_FALSE(frames().empty());
  auto seen = std::make_shared<Seen>();
  auto p = make_peer(seen);  // starts GStreamer, whose threshold the capture then sets
  StackWarnings warnings;
  Pump pump(*this, p);
  auto o = offer(p);
  Answerer answerer(true);
  auto answer = p.pc->parse_answer(answerer.answer(o.sdp));
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(run(p.pc->set_remote_description(*answer)));
  auto exchange = candidate_exchange(p, answerer, *seen);
  EXPECT_TRUE(eventually([&] {
    exchange();
    return seen->with([](Seen& s) { return s.connected() && s.opened; });
  }));
  ASSERT_TRUE(eventually([&] { return answerer.channel() != nullptr; }));
  const std::vector<std::uint8_t> ping{0x10, 0x00, 0xff, 0x7f};
  GBytes* bytes = g_bytes_new(ping.data(), ping.size());
  gst_webrtc_data_channel_send_data(answerer.channel(), bytes);
  g_bytes_unref(bytes);
  EXPECT_TRUE(eventually([&] { return seen->with([](Seen& s) { return !s.messages.empty(); }); }));
  // A second of video streamed while the connection is up.
  const int before = answerer.received();
  EXPECT_TRUE(eventually([&] { return answerer.received() >= before + 30; }));

  // The viewer says "bye" (the session's close begins), a reply to it is
  // on its way, and the viewer closes its side.
  // (A webrtcbin far end that stops sends the host nothing: no wait stands
  // for its close to arrive.)
  p.pc->begin_close();
  EXPECT_TRUE(p.channel->send_binary(ping));
  answerer.close();
  pump.stop();
  EXPECT_TRUE(run(p.pc->close()));

  auto lines = warnings.lines(answerer.element_names());
  EXPECT_TRUE(lines.empty()) << fmt::format("{}", fmt::join(lines, "\n"));
  auto failures = seen->with([](Seen& s) { return s.failures; });
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
}

// A session closed after its connection had already closed (the stack's
// own end first) must not count as a gone connection for the other ones:
// a close-time line no connection is named for keeps its level while the
// only live connection is starting.
TEST_F(WebRtcStackTest, AClosedConnectionsLateCloseLeavesNoPhaseBehind) {
  auto seen = std::make_shared<Seen>();
  {
    auto first = make_peer(seen);
    EXPECT_TRUE(run(first.pc->close()));
    first.pc->begin_close();
  }
  auto second = make_peer(seen);
  GstDebugCategory* category = _gst_debug_category_new("sctpassociation", 0, nullptr);
  const GstDebugLevel before = gst_debug_category_get_threshold(category);
  gst_debug_category_set_threshold(category, GST_LEVEL_WARNING);
  log::Capture capture;
  GST_CAT_WARNING(category, "Event: SCTP_SEND_FAILED_EVENT");
  gst_debug_category_set_threshold(category, before);
  auto records = capture.records();
  auto line = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message.find("SCTP_SEND_FAILED_EVENT") != std::string::npos;
  });
  ASSERT_NE(line, records.end()) << records.size() << " records";
  EXPECT_EQ(line->level, log::Level::Warn);
  EXPECT_TRUE(run(second.pc->close()));
}

TEST_F(WebRtcStackTest, RepeatedSetUpAndCloseLeavesNothingBehind) {
  ASSERT_FALSE(frames().empty());
  GstTracer* tracer = leaks_tracer();
  ASSERT_TRUE(tracer) << "the leaks tracer is not running";
  g_signal_emit_by_name(tracer, "activity-start-tracking");
  std::optional<std::pair<std::size_t, std::size_t>> during;
  int cycles = 0;
  // Every other connection is only released: its destructor tears it down.
  auto cycle = [&] {
    auto seen = std::make_shared<Seen>();
    auto p = make_peer(seen);
    offer(p);
    if (!during) during = checkpoint(tracer);
    if (cycles++ % 2 == 0) {
      EXPECT_TRUE(run(p.pc->close()));
    }
  };
  cycle();  // the stack's process-wide threads and caches start here
  ASSERT_TRUE(during);
  EXPECT_GE(during->first, 5u) << "the tracer does not see the connection's elements";
  std::this_thread::sleep_for(500ms);
  auto threads = count_dir("/proc/self/task");
  auto fds = count_dir("/proc/self/fd");
  ASSERT_TRUE(checkpoint(tracer));

  for (int i = 0; i < 100; ++i) cycle();
  // Threads of a closed connection may take a moment to exit.
  EXPECT_TRUE(eventually([&] { return count_dir("/proc/self/task") <= threads; }, 10s))
      << count_dir("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return count_dir("/proc/self/fd") <= fds; }, 10s))
      << count_dir("/proc/self/fd") << " descriptors, " << fds << " before";
  auto left = checkpoint(tracer);
  ASSERT_TRUE(left);
  EXPECT_GE(left->first, 100 * during->first) << "the cycles made fewer objects than the first";
  EXPECT_EQ(left->second, left->first) << "elements or pads of the 100 connections still alive";
  g_signal_emit_by_name(tracer, "activity-stop-tracking");
  gst_object_unref(tracer);
}

}  // namespace
}  // namespace torvex::net::session::webrtc

// TORVEX_TEST_LOG=1 prints our log (the stack's included) to stderr.
class StderrLog final : public torvex::log::Backend {
 public:
  bool enabled(torvex::log::Level, std::string_view) const override { return true; }
  void write(torvex::log::Level level, std::string_view target, std::string_view message) override {
    fmt::print(stderr, "{} {}: {}\n", torvex::log::level_name(level), target, message);
  }
};

int main(int argc, char** argv) {
  setenv("GST_TRACERS", torvex::net::session::webrtc::kTracers, 1);  // before GStreamer starts
  if (std::getenv("TORVEX_TEST_LOG")) torvex::log::set_backend(std::make_unique<StderrLog>());
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
