#include "net/session/input_channel.h"

#include <fmt/format.h>

#include "common/log.h"

namespace torvex::net::session {
namespace {

constexpr std::string_view kTarget = log::target::kSession;

constexpr std::array<std::string_view, 6> kKindNames = {
    "gamepad", "mouse-move", "mouse-abs", "mouse-button", "wheel", "key",
};

std::uint16_t u16_at(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

std::int16_t i16_at(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::int16_t>(u16_at(p, at));
}

std::size_t minimum_payload(std::uint8_t op) {
  switch (op) {
    case kOpGamepad: return 12;
    case kOpMouseMove:
    case kOpMouseAbs:
    case kOpWheel: return 4;
    case kOpMouseButton: return 2;
    case kOpKey: return 3;
    case kOpPing: return 8;
    default: return 0;
  }
}

void count_packet(std::string_view kind, InputCounts& counts, LastTotalsAt& last_totals_at) {
  {
    std::lock_guard lock(counts.mutex);
    auto it = counts.by_kind.find(kind);
    if (it == counts.by_kind.end()) it = counts.by_kind.emplace(std::string(kind), 0).first;
    if (it->second++ == 0) TLOG_INFO(kTarget, "input: first {} packet received", kind);
  }

  std::lock_guard at_lock(last_totals_at.mutex);
  const auto now = last_totals_at.now();
  const auto elapsed = now > last_totals_at.at ? now - last_totals_at.at : LastTotalsAt::Clock::duration::zero();
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 2) return;
  last_totals_at.at = last_totals_at.now();

  std::lock_guard counts_lock(counts.mutex);
  std::string totals;
  for (const auto& [name, count] : counts.by_kind) {
    if (!totals.empty()) totals += ' ';
    fmt::format_to(std::back_inserter(totals), "{}={}", name, count);
  }
  TLOG_INFO(kTarget, "input totals: {}", totals);
}

struct Dispatch {
  input::InputSink& sink;
  InputReplyChannel& channel;

  void operator()(const input::GamepadState& s) const { sink.gamepad(s); }
  void operator()(const MouseMove& m) const { sink.mouse_move(m.dx, m.dy); }
  void operator()(const MouseAbs& m) const { sink.mouse_abs(m.x, m.y); }
  void operator()(const MouseButton& b) const { sink.mouse_button(b.button, b.down); }
  void operator()(const Wheel& w) const { sink.wheel(w.vertical, w.horizontal); }
  void operator()(const Key& k) const { sink.key(k.code, k.down); }
  void operator()(const Ping& p) const {
    const auto reply = pong(p);
    // A closed channel or a failed send is not reported.
    (void)channel.send_binary(reply);
  }
};

}  // namespace

BadPacketLog::~BadPacketLog() {
  if (const auto left_out = limiter_.take_unwritten(); left_out > 0) {
    TLOG_WARN(kTarget, "bad input packets left out since the last such line: {}", left_out);
  }
}

void BadPacketLog::note(std::string_view error) {
  const auto left_out = limiter_.admit(now_());
  if (!left_out) return;
  if (*left_out == 0) {
    TLOG_WARN(kTarget, "bad input packet: {}", error);
  } else {
    TLOG_WARN(kTarget, "bad input packet: {} (and {} more since the last such line)", error, *left_out);
  }
}

std::optional<std::string_view> input_kind_name(std::uint8_t opcode) {
  if (opcode < kOpGamepad || opcode > kOpKey) return std::nullopt;
  return kKindNames[opcode - kOpGamepad];
}

Result<InputPacket> decode_input_packet(std::span<const std::uint8_t> message) {
  if (message.empty()) return fail("empty packet");
  const std::uint8_t op = message[0];
  const auto p = message.subspan(1);
  const std::size_t need = minimum_payload(op);
  if (need == 0) return fail(fmt::format("unknown opcode {:#04x}", op));
  if (p.size() < need) return fail(fmt::format("op {:#04x}: need {} payload bytes, got {}", op, need, p.size()));

  switch (op) {
    case kOpGamepad:
      return input::GamepadState{
          .buttons = u16_at(p, 0),
          .left_stick_x = i16_at(p, 2),
          .left_stick_y = i16_at(p, 4),
          .right_stick_x = i16_at(p, 6),
          .right_stick_y = i16_at(p, 8),
          .left_trigger = p[10],
          .right_trigger = p[11],
      };
    case kOpMouseMove: return MouseMove{i16_at(p, 0), i16_at(p, 2)};
    case kOpMouseAbs: return MouseAbs{u16_at(p, 0), u16_at(p, 2)};
    case kOpMouseButton:
      if (p[0] > 4) return fail(fmt::format("unknown mouse button {}", p[0]));
      return MouseButton{p[0], p[1] != 0};
    case kOpWheel: return Wheel{i16_at(p, 0), i16_at(p, 2)};
    case kOpKey: return Key{u16_at(p, 0), p[2] != 0};
    default: {
      Ping ping{};
      std::copy_n(p.begin(), ping.payload.size(), ping.payload.begin());
      return ping;
    }
  }
}

std::array<std::uint8_t, 9> pong(const Ping& ping) {
  std::array<std::uint8_t, 9> reply{};
  reply[0] = kOpPong;
  std::copy(ping.payload.begin(), ping.payload.end(), reply.begin() + 1);
  return reply;
}

void input_channel_on_message(std::span<const std::uint8_t> message, input::InputSink& sink, InputReplyChannel& channel,
                              InputCounts& counts, LastTotalsAt& last_totals_at, BadPacketLog& bad_packets) {
  if (!message.empty()) {
    if (auto kind = input_kind_name(message[0])) count_packet(*kind, counts, last_totals_at);
  }
  auto packet = decode_input_packet(message);
  if (!packet) {
    bad_packets.note(packet.error().message());
    return;
  }
  std::visit(Dispatch{sink, channel}, *packet);
}

std::function<void()> on_open_closure() {
  return [] { TLOG_INFO(kTarget, "input channel open"); };
}

InputMessageHandler on_message_closure(std::shared_ptr<input::InputSink> sink,
                                       std::shared_ptr<InputReplyChannel> channel, std::shared_ptr<InputCounts> counts,
                                       std::shared_ptr<LastTotalsAt> last_totals_at) {
  auto bad_packets = std::make_shared<BadPacketLog>(last_totals_at->now);
  return [sink = std::move(sink), channel = std::move(channel), counts = std::move(counts),
          last_totals_at = std::move(last_totals_at),
          bad_packets = std::move(bad_packets)](std::span<const std::uint8_t> message, bool /*is_text*/) {
    // The run keeps its own references, so releasing the handler meanwhile is safe.
    auto run_sink = sink;
    auto run_channel = channel;
    auto run_counts = counts;
    auto run_at = last_totals_at;
    auto run_bad = bad_packets;
    input_channel_on_message(message, *run_sink, *run_channel, *run_counts, *run_at, *run_bad);
  };
}

}  // namespace torvex::net::session
