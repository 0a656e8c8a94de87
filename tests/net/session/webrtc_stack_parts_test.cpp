// Pure parts of the stack wrapper: which stack warnings a normal session
// gives in which phase, and the receiver's RTCP read out of a datagram.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/session/sdp.h"
#include "net/session/webrtc_rtcp.h"
#include "net/session/webrtc_stack_log.h"

namespace torvex::net::session::webrtc {
namespace {

using log::Level;

constexpr StackPhases kStarting = phase_set(StackPhase::Starting);
constexpr StackPhases kUp = phase_set(StackPhase::Up);
constexpr StackPhases kGone = phase_set(StackPhase::Gone);

// Each line a normal session gives, in the phase that gives it and in the
// others, where it keeps its level: a demotion for every phase fails here.
TEST(StackLogLevel, ExpectedLinesAreDemotedOnlyInTheirPhase) {
  struct Case {
    const char* name;
    StackLine line;
    StackPhases phase;  // the phase that gives it
  };
  const Case cases[] = {
      {"latency not configured at start",
       {Level::Warn, "webrtctransportsendbin", "did not really configure latency of 0:00:00.000000000", ""},
       kStarting},
      {"RTP before the latency is known",
       {Level::Warn, "rtpsession", "Can't determine running time for this packet without knowing configured latency",
        ""},
       kStarting},
      {"network source's first events",
       {Level::Warn, "GST_PADS", "could not send sticky events", "nicesrc"},
       kStarting},
      {"unacknowledged messages at the viewer's close",
       {Level::Warn, "sctpassociation", "Event: SCTP_SEND_FAILED_EVENT", ""},
       kGone},
      {"association lost at the viewer's close",
       {Level::Warn, "sctpassociation", "SCTP event SCTP_COMM_LOST received", ""},
       kGone},
      {"encoder's error at the viewer's close",
       {Level::Error, "sctpenc", "error: SCTP association went into error state", ""},
       kGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (StackPhases phase : {kStarting, kUp, kGone}) {
      SCOPED_TRACE(int(phase));
      const Level expected = phase == c.phase ? Level::Debug : c.line.level;
      EXPECT_EQ(stack_line_level(c.line, phase), expected);
    }
    // A line no single connection is named for: demoted while any
    // connection is in its phase.
    EXPECT_EQ(stack_line_level(c.line, kStarting | kUp | kGone), Level::Debug);
    EXPECT_EQ(stack_line_level(c.line, phase_set(StackPhase::Up) | (kStarting + kGone - c.phase)), c.line.level);
  }
}

TEST(StackLogLevel, OtherLinesOfTheSameCategoriesKeepTheirLevel) {
  const StackLine lines[] = {
      {Level::Warn, "rtpsession", "some other warning", ""},
      {Level::Error, "webrtctransportsendbin", "failed to link", ""},
      {Level::Warn, "sctpassociation", "Event: SCTP_PEER_ADDR_CHANGE", ""},
      // the right text from an element it is not expected of
      {Level::Warn, "GST_PADS", "could not send sticky events", "rtph264pay"},
      // the right text under another category
      {Level::Warn, "webrtcbin", "did not really configure latency of 0", ""},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(std::string(line.category) + ": " + std::string(line.text));
    for (StackPhases phase : {kStarting, kUp, kGone}) EXPECT_EQ(stack_line_level(line, phase), line.level);
  }
  // Below a warning nothing changes.
  const StackLine info{Level::Info, "rtpsession",
                       "Can't determine running time for this packet without knowing configured latency", ""};
  EXPECT_EQ(stack_line_level(info, kStarting), Level::Info);
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A receiver report (one block), a picture loss indication and a generic NACK.
const std::vector<std::uint8_t> kReceiverReport = {
    0x81, 201,  0x00, 0x07, 0x11, 0x22, 0x33, 0x44,  // V=2 RC=1, length 7, sender
    0xaa, 0xbb, 0xcc, 0xdd, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> kPli = {0x81, 206, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};
const std::vector<std::uint8_t> kNack = {0x81, 205,  0x00, 0x03, 0x11, 0x22, 0x33, 0x44,
                                         0xaa, 0xbb, 0xcc, 0xdd, 0x01, 0x02, 0x00, 0x00};

TEST(ParseRtcp, ReadsEveryPacketOfCompoundAndReducedSizeDatagrams) {
  auto packets = parse_rtcp(concat({kReceiverReport, kPli, kNack}));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].packet_type, 201);
  EXPECT_EQ(packets[0].format, 1);
  EXPECT_EQ(packets[0].sender_ssrc, 0x11223344u);
  EXPECT_FALSE(packets[0].is_picture_loss());
  EXPECT_TRUE(packets[1].is_picture_loss());
  EXPECT_EQ(packets[1].media_ssrc, 0xaabbccddu);
  EXPECT_EQ(packets[2].packet_type, 205);
  EXPECT_EQ(packets[2].format, 1);
  EXPECT_FALSE(packets[2].is_picture_loss());

  // Reduced size: the feedback alone.
  auto alone = parse_rtcp(kPli);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(alone[0].is_picture_loss());
}

TEST(ParseRtcp, StopsAtWhatIsNotRtcp) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::size_t packets;
  };
  auto overrun = kNack;
  overrun[3] = 0x09;  // says 40 bytes, holds 16
  auto version1 = kPli;
  version1[0] = 0x41;
  const Case cases[] = {
      {"empty", {}, 0},
      {"shorter than a header and sender", {0x81, 206, 0x00}, 0},
      {"length beyond the datagram", overrun, 0},
      {"a bad packet after a good one", concat({kPli, version1}), 1},
      {"a truncated tail", concat({kPli, {0x81, 201, 0x00, 0x07, 1, 2, 3, 4}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_rtcp(c.datagram).size(), c.packets);
  }
}

// The fmtp rewrite touches the H264 format only, not its RTX format.
TEST(SetH264Fmtp, LeavesTheRtxFormatAlone) {
  const std::string offer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAH9kA,aM4OyA==\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
  const auto out = sdp::set_h264_fmtp(offer, "packetization-mode=1;profile-level-id=42e01f");
  EXPECT_NE(out.find("a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=fmtp:97 apt=96\r\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace torvex::net::session::webrtc
