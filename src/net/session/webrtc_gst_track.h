// The video track and its branch into webrtcbin: appsrc ! rtph264pay !
// capsfilter ! a sink pad whose transceiver carries the codec preferences.
// Private to the stack wrapper.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <mutex>
#include <vector>

#include "net/session/annexb.h"
#include "net/session/webrtc.h"
#include "net/session/webrtc_gst_async.h"

namespace torvex::net::session::webrtc::gst {

class GstVideoTrack final : public VideoTrack {
 public:
  explicit GstVideoTrack(TrackSettings settings) : settings_(std::move(settings)) {}

  const TrackSettings& settings() const override { return settings_; }
  boost::asio::awaitable<Result<>> write_sample(Sample sample) override;
  void set_on_keyframe_needed(std::function<void()> handler) override;

  // Attaches the track to a connection's source element (once).
  bool attach(Ref<GstElement> appsrc);
  void detach();

 private:
  enum class Pushed { Queued, Dropped, DroppedAskKeyframe };
  Result<Pushed> push(Sample sample);

  const TrackSettings settings_;
  std::mutex mu_;
  Ref<GstElement> appsrc_;
  bool detached_ = false;
  KeyframeGate gate_;
  std::function<void()> on_keyframe_needed_;
};

// A track's elements in the connection's bin and its sink pad of webrtcbin.
struct TrackBranch {
  Ref<GstPad> pad;
  std::vector<Ref<GstElement>> elements;  // appsrc, payloader, capsfilter

  // Takes the elements out of `pipeline` and gives the pad back (a branch
  // whose connection closed while it was built).
  void remove(GstElement* pipeline, GstElement* webrtc);
};

// Builds, links and starts the branch for `settings` inside `pipeline`.
Result<TrackBranch> build_track_branch(GstElement* pipeline, GstElement* webrtc, const TrackSettings& settings);

}  // namespace torvex::net::session::webrtc::gst
