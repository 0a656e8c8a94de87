// Which of the WebRTC stack's warnings are part of a normal session: pure
// functions on one line of its log, no stack involved.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/log.h"

namespace torvex::net::session::webrtc {

// Where a connection is in its life, as a bit of a set.
enum class StackPhase : std::uint8_t {
  Starting = 1,  // from its creation until it is first connected
  Up = 2,        // connected, the viewer still there
  Gone = 4,      // the viewer has gone or the connection is closing
};
using StackPhases = std::uint8_t;
constexpr StackPhases phase_set(StackPhase phase) { return static_cast<StackPhases>(phase); }

// One line of the stack's log.
struct StackLine {
  log::Level level = log::Level::Info;
  std::string_view category;  // the stack's debug category
  std::string_view text;
  std::string_view element;  // factory of the element whose pad speaks, else empty
};

// The level the line goes to our log at. A warning the stack gives in every
// normal session goes to DEBUG while the connection it may come from is in
// the phase that gives it (`phases`: the phases of those connections); every
// other line keeps its level.
log::Level stack_line_level(const StackLine& line, StackPhases phases);

}  // namespace torvex::net::session::webrtc
