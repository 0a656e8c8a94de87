#include "net/session/webrtc_stack_log.h"

namespace torvex::net::session::webrtc {
namespace {

// Warnings webrtcbin gives from inside its own bins that no setting of our
// pipeline reaches, each in the phase that gives it. Matched by category,
// the start of the message and, where the category is shared, the element.
struct Expected {
  std::string_view category;
  std::string_view text;
  std::string_view element;  // empty for any
  StackPhase phase;
};
constexpr Expected kExpected[] = {
    // The transport's send bin handles latency itself (async handling, it
    // ignores the pipeline's latency event) and first does so while its
    // encoder is still starting; it configures it again when its network
    // sink posts a new latency, as the transport comes up.
    {"webrtctransportsendbin", "did not really configure latency of ", "", StackPhase::Starting},
    // RTP sent before that second configuration: the RTP session does not
    // know the packet's send time for its sender reports, nothing else.
    {"rtpsession", "Can't determine running time for this packet without knowing configured latency", "",
     StackPhase::Starting},
    // The transport's network source pushes its first events while its
    // receive bin's decoder is still starting.
    {"GST_PADS", "could not send sticky events", "nicesrc", StackPhase::Starting},
    // The viewer closing its peer connection aborts the data channel's
    // association: what was not yet acknowledged fails and the association
    // is lost.
    {"sctpassociation", "Event: SCTP_SEND_FAILED_EVENT", "", StackPhase::Gone},
    {"sctpassociation", "SCTP event SCTP_COMM_LOST received", "", StackPhase::Gone},
    {"sctpenc", "error: SCTP association went into error state", "", StackPhase::Gone},
};

}  // namespace

log::Level stack_line_level(const StackLine& line, StackPhases phases) {
  if (line.level != log::Level::Warn && line.level != log::Level::Error) return line.level;
  for (const auto& e : kExpected)
    if (line.category == e.category && line.text.starts_with(e.text) &&
        (e.element.empty() || line.element == e.element) && (phases & phase_set(e.phase)) != 0)
      return log::Level::Debug;
  return line.level;
}

}  // namespace torvex::net::session::webrtc
