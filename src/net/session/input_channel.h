#pragma once
// The input data channel: packet format, per-kind counting, dispatch to the
// session's input sink, and the echo reply.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/log_limiter.h"
#include "input/input_sink.h"

namespace torvex::net::session {

// The way back to the client on the input channel.
class InputReplyChannel {
 public:
  virtual ~InputReplyChannel() = default;
  // Sends one binary message; returns once the send has finished.
  virtual Result<> send_binary(std::span<const std::uint8_t> bytes) = 0;
};

// Packets per kind name, ordered by the names' bytes; only grows.
struct InputCounts {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> by_kind;
};

// When the last totals line was written (initially: when the session began).
struct LastTotalsAt {
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit LastTotalsAt(Now now = &Clock::now) : now(std::move(now)), at(this->now()) {}

  std::mutex mutex;
  Now now;
  Clock::time_point at;
};

// The warnings for packets that fail to decode: the first at once, then at
// most one line per interval with the number left out. What is still left
// out when the session's handler goes is written then.
class BadPacketLog {
 public:
  using Clock = LastTotalsAt::Clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(10);

  explicit BadPacketLog(LastTotalsAt::Now now = &Clock::now, Clock::duration interval = kInterval)
      : now_(std::move(now)), limiter_(interval) {}
  BadPacketLog(const BadPacketLog&) = delete;
  BadPacketLog& operator=(const BadPacketLog&) = delete;
  ~BadPacketLog();

  // One packet that failed with `error`.
  void note(std::string_view error);

 private:
  LastTotalsAt::Now now_;
  log::LogLimiter limiter_;
};

inline constexpr std::uint8_t kOpGamepad = 0x01;
inline constexpr std::uint8_t kOpMouseMove = 0x02;
inline constexpr std::uint8_t kOpMouseAbs = 0x03;
inline constexpr std::uint8_t kOpMouseButton = 0x04;
inline constexpr std::uint8_t kOpWheel = 0x05;
inline constexpr std::uint8_t kOpKey = 0x06;
inline constexpr std::uint8_t kOpPing = 0x10;
inline constexpr std::uint8_t kOpPong = 0x11;

struct MouseMove {
  std::int16_t dx, dy;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseAbs {
  std::uint16_t x, y;
  friend bool operator==(const MouseAbs&, const MouseAbs&) = default;
};
struct MouseButton {
  std::uint8_t button;
  bool down;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct Wheel {
  std::int16_t vertical, horizontal;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Key {
  std::uint16_t code;
  bool down;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Ping {
  std::array<std::uint8_t, 8> payload;
  friend bool operator==(const Ping&, const Ping&) = default;
};

using InputPacket = std::variant<input::GamepadState, MouseMove, MouseAbs, MouseButton, Wheel, Key, Ping>;

// The kind name counted for an opcode; none for the echo request and unknown opcodes.
std::optional<std::string_view> input_kind_name(std::uint8_t opcode);

// Decodes one message. The error's message is the decode error's text.
Result<InputPacket> decode_input_packet(std::span<const std::uint8_t> message);

// The 9-byte answer to an echo request.
std::array<std::uint8_t, 9> pong(const Ping& ping);

// One run of the message handler: count, decode, dispatch or reply.
void input_channel_on_message(std::span<const std::uint8_t> message, input::InputSink& sink, InputReplyChannel& channel,
                              InputCounts& counts, LastTotalsAt& last_totals_at, BadPacketLog& bad_packets);

// The channel's open handler: logs that the channel opened.
std::function<void()> on_open_closure();

// The channel's message handler; it holds its own references to the four shared
// things and its own BadPacketLog (on the clock of `last_totals_at`). Text and
// binary messages are decoded alike.
using InputMessageHandler = std::function<void(std::span<const std::uint8_t> message, bool is_text)>;
InputMessageHandler on_message_closure(std::shared_ptr<input::InputSink> sink,
                                       std::shared_ptr<InputReplyChannel> channel, std::shared_ptr<InputCounts> counts,
                                       std::shared_ptr<LastTotalsAt> last_totals_at);

}  // namespace torvex::net::session
