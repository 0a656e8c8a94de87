#include "net/session/webrtc_rtcp.h"

namespace torvex::net::session::webrtc {
namespace {

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

constexpr std::uint8_t kRtpfb = 205;
constexpr std::uint8_t kPsfb = 206;

}  // namespace

std::vector<RtcpPacket> parse_rtcp(std::span<const std::uint8_t> datagram) {
  std::vector<RtcpPacket> out;
  std::size_t at = 0;
  // Header (RFC 3550 6.4): version, padding, count or format, type, length
  // in 32-bit words less one; then the sender's SSRC.
  while (at + 8 <= datagram.size()) {
    const auto packet = datagram.subspan(at);
    if ((packet[0] >> 6) != 2) break;
    const std::size_t size = (std::size_t(packet[2]) << 8 | packet[3]) * 4 + 4;
    if (size > packet.size()) break;
    RtcpPacket p;
    p.format = packet[0] & 0x1f;
    p.packet_type = packet[1];
    p.sender_ssrc = be32(packet, 4);
    // Feedback (RFC 4585 6.1) names the media source next.
    if ((p.packet_type == kRtpfb || p.packet_type == kPsfb) && size >= 12) p.media_ssrc = be32(packet, 8);
    out.push_back(p);
    at += size;
  }
  return out;
}

}  // namespace torvex::net::session::webrtc
