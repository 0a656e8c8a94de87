// GStreamer's log in ours, under targets "webrtc::<category>", with the
// warnings of a normal session demoted in their phase (webrtc_stack_log.h).
// Private to the stack wrapper.
#pragma once

#include <gst/gst.h>

#include "net/session/webrtc_stack_log.h"

namespace torvex::net::session::webrtc::gst {

// Starts GStreamer with the bridge as its only log function (once).
void init_gstreamer();

// The phase of the connection whose top-level bin is `pipeline`: its lines
// are matched to it from here on. `forget_phase` when the bin is gone.
void set_phase(GstElement* pipeline, StackPhase phase);
// Moves on from `from` only (the first connection makes a starting one up).
void advance_phase(GstElement* pipeline, StackPhase from, StackPhase to);
void forget_phase(GstElement* pipeline);

}  // namespace torvex::net::session::webrtc::gst
