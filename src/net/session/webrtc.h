// The WebRTC stack as the session sees it: a peer connection with one video
// track and one data channel. Nothing of the stack's own API shows here; the
// real stack lives in one source file, tests put fakes behind these classes.
//
// Threads: every handler set here is called on the executor given to
// create_peer_connection (a strand of it, so one connection's calls keep
// their order and never overlap), never on a thread of the stack.
#pragma once

#include <utility>  // before asio's awaitable header with GCC 12

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace torvex::net::session::webrtc {

// ---- values ----

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// Everything not here keeps the stack's default.
struct Configuration {
  std::vector<IceServer> ice_servers;
};

// The initialisation form of an ICE candidate.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." as in the SDP attribute
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed", "Unspecified".
std::string_view state_text(PeerConnectionState state);

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

// The sample track's fixed codec values.
struct TrackSettings {
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;       // the format line the offer must carry
  std::string track_id;   // the offer's track id (msid's second part)
  std::string stream_id;  // the offer's stream id (msid's first part)
};

// The data-channel options of the WebRTC standard.
struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;
  std::optional<std::uint16_t> max_packet_life_time_ms;
  std::string protocol;
  std::optional<std::uint16_t> negotiated_id;  // none: announced in band
};

// One encoded access unit for the track.
struct Sample {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::chrono::system_clock::time_point timestamp;
  std::chrono::microseconds duration{0};
  std::uint32_t packet_timestamp = 0;
  std::uint16_t prev_dropped_packets = 0;
  std::uint16_t prev_padding_packets = 0;
};

// One parsed RTCP packet from the receiver.
struct RtcpPacket {
  std::uint8_t packet_type = 0;  // 200 SR, 201 RR, 205 RTPFB, 206 PSFB, ...
  std::uint8_t format = 0;       // the count or feedback-message-type field
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;

  // Payload-specific feedback, picture loss indication (RFC 4585 6.3.1).
  bool is_picture_loss() const { return packet_type == 206 && format == 1; }
};

// ---- the two small interfaces the video pump and the picture-loss reader need ----

// Where encoded frames go.
class SampleWriter {
 public:
  virtual ~SampleWriter() = default;
  // Completes once the stack has taken the sample.
  virtual boost::asio::awaitable<Result<>> write_sample(Sample sample) = 0;
};

// Where the receiver's control packets come from.
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  // The next batch of packets for this sender. `buffer` is scratch space for
  // the raw packets. Fails once the sender has been stopped (the peer
  // connection closed) or reading fails.
  virtual boost::asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp(std::span<std::uint8_t> buffer) = 0;
};

// ---- the stack's objects ----

// A local track that takes encoded H.264 access units.
class VideoTrack : public SampleWriter {
 public:
  virtual const TrackSettings& settings() const = 0;
  // Called from write_sample when the track drops a sample (its queue is
  // full), at once: it then drops every sample until a keyframe comes, as
  // the picture would break otherwise.
  virtual void set_on_keyframe_needed(std::function<void()> handler) = 0;
};

// The sender of an added track.
class RtpSender : public RtcpReader {};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  // Sends one binary message; fails when the channel is not open.
  virtual Result<> send_binary(std::span<const std::uint8_t> bytes) = 0;
  // Called once when the channel opens.
  virtual void set_on_open(std::function<void()> handler) = 0;
  // Called once per received message, text or binary.
  virtual void set_on_message(std::function<void(std::span<const std::uint8_t> bytes, bool is_text)> handler) = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual Result<std::shared_ptr<VideoTrack>> create_video_track(const TrackSettings& settings) = 0;
  // A new send-and-receive transceiver carrying the track.
  virtual boost::asio::awaitable<Result<std::shared_ptr<RtpSender>>> add_track(std::shared_ptr<VideoTrack> track) = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      const std::string& label, const DataChannelOptions& options) = 0;

  // One call per gathered local candidate, then one with none when
  // gathering has ended.
  virtual void set_on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler) = 0;
  virtual void set_on_connection_state_change(std::function<void(PeerConnectionState)> handler) = 0;
  // Called once when the stack fails by itself while the connection is
  // open and its close has not begun: an error of its pipeline, or the data
  // channel's association lost while the connection stays up. A failure
  // before the handler is set is handed to it when it is set.
  virtual void set_on_failure(std::function<void(Error)> handler) = 0;

  // Needs no sample on the track: the offer carries the track's ssrc and
  // msid lines from the start.
  virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual boost::asio::awaitable<Result<>> set_local_description(SessionDescription description) = 0;
  // A parse error for text that is not SDP.
  virtual Result<SessionDescription> parse_answer(const std::string& sdp) = 0;
  virtual boost::asio::awaitable<Result<>> set_remote_description(SessionDescription description) = 0;
  // Fails before any remote description; an empty candidate text ends the
  // remote candidates.
  virtual boost::asio::awaitable<Result<>> add_ice_candidate(IceCandidateInit candidate) = 0;

  // The session's close has begun, the viewer is gone: what the stack says
  // of its going (the data channel's association lost, say) is expected
  // from here on. close() follows.
  virtual void begin_close() = 0;
  // Stops the sender and the transports, drops every handler and releases
  // the stack's resources. An operation still waiting on the stack
  // (create_offer, set_local_description, set_remote_description) completes
  // at once with "peer connection closed". A second close does nothing.
  virtual boost::asio::awaitable<Result<>> close() = 0;
  virtual bool is_closed() const = 0;
};

// Makes peer connections. The real one is `gstreamer_stack()`.
class Stack {
 public:
  virtual ~Stack() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& config,
                                                                         boost::asio::any_io_executor executor) = 0;
};

// The GStreamer webrtcbin stack, set up on first use (its log bridged into
// ours under targets beginning with "webrtc").
Stack& gstreamer_stack();

}  // namespace torvex::net::session::webrtc
