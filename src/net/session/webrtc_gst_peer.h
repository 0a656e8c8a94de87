// The peer connection on webrtcbin: its tracks and channels, negotiation
// (webrtc_gst_negotiation.cpp), the bus and the teardown.
// Private to the stack wrapper.
#pragma once

#include <gst/gst.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "net/session/webrtc.h"
#include "net/session/webrtc_gst_async.h"
#include "net/session/webrtc_gst_channel.h"
#include "net/session/webrtc_gst_sender.h"
#include "net/session/webrtc_gst_track.h"

namespace torvex::net::session::webrtc::gst {

namespace asio = boost::asio;

constexpr std::string_view kTarget = log::target::kWebrtc;

class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  GstPeerConnection(Strand strand, Ref<GstElement> pipeline, Ref<GstElement> webrtc);
  ~GstPeerConnection() override { teardown(); }

  // Connects the signals and the bus, then starts the pipeline.
  Result<> start();

  Result<std::shared_ptr<VideoTrack>> create_video_track(const TrackSettings& settings) override;
  boost::asio::awaitable<Result<std::shared_ptr<RtpSender>>> add_track(std::shared_ptr<VideoTrack> track) override;
  boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      const std::string& label, const DataChannelOptions& options) override;
  void set_on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) override;
  void set_on_connection_state_change(std::function<void(PeerConnectionState)> handler) override;
  void set_on_failure(std::function<void(Error)> handler) override;
  boost::asio::awaitable<Result<SessionDescription>> create_offer() override;
  boost::asio::awaitable<Result<>> set_local_description(SessionDescription description) override;
  Result<SessionDescription> parse_answer(const std::string& sdp) override;
  boost::asio::awaitable<Result<>> set_remote_description(SessionDescription description) override;
  boost::asio::awaitable<Result<>> add_ice_candidate(IceCandidateInit candidate) override;
  void begin_close() override;
  boost::asio::awaitable<Result<>> close() override {
    teardown();
    co_return Result<>{};
  }
  bool is_closed() const override;

  // Completes the promise `id` (on the strand).
  void finish(std::uint64_t id, Result<std::string> result);

 private:
  // Emits a signal taking a promise and waits for its reply; the result is
  // the reply's `field` description as SDP text (or empty).
  boost::asio::awaitable<Result<std::string>> run_promise(const char* field,
                                                          std::function<void(GstElement*, GstPromise*)> emit);
  boost::asio::awaitable<Result<>> set_description(const char* signal, SessionDescription description);
  void watch_rtcp();
  void teardown();
  void watch_association_loss(std::string text);
  // The stack failed by itself (on the strand): reported once, unless the
  // connection is closing.
  void failed(Error cause);

  static void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void on_gathering_cb(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_connection_state_cb(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_rtcp_cb(GObject*, GstBuffer* buffer, gpointer data);
  static void on_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer);
  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data);

  // The state handler's user data: the phase changes on the stack's thread,
  // before the lines that follow the change.
  struct StateLink {
    Link<GstPeerConnection> link;
    GstElement* phase_key;
  };

  struct Track {
    std::shared_ptr<GstVideoTrack> track;
    TrackBranch branch;
  };

  const Strand strand_;
  // Where the stack's log lines of this connection are matched to its phase.
  GstElement* const phase_key_;

  mutable std::mutex mu_;
  Ref<GstElement> pipeline_;
  Ref<GstElement> webrtc_;
  bool closed_ = false;
  bool closing_ = false;
  std::vector<Connection> connections_;
  std::function<void(std::optional<IceCandidateInit>)> on_ice_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(Error)> on_failure_;
  std::optional<Error> failure_;
  bool failure_reported_ = false;
  bool gathering_done_ = false;
  std::string local_sdp_;
  std::string remote_sdp_;
  bool remote_set_ = false;
  bool rtcp_watched_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Completion<std::string>> pending_;
  std::vector<Track> tracks_;
  std::vector<std::shared_ptr<GstRtpSender>> senders_;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::shared_ptr<boost::asio::steady_timer> loss_timer_;  // waits and is cancelled on the strand
};

}  // namespace torvex::net::session::webrtc::gst
