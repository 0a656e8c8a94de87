// The receiver's RTCP packets read out of one datagram: a pure function on
// the bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/session/webrtc.h"

namespace torvex::net::session::webrtc {

// Every packet of a compound (or reduced-size) RTCP datagram, in order, up
// to the first one that is not RTCP version 2 or overruns the datagram.
std::vector<RtcpPacket> parse_rtcp(std::span<const std::uint8_t> datagram);

}  // namespace torvex::net::session::webrtc
