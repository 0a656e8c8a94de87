#pragma once
// The interface that decoded remote input goes through to the operating system.

#include <cstdint>

namespace torvex::input {

// The gamepad payload as it arrives on the wire (12 bytes, little-endian).
struct GamepadState {
  std::uint16_t buttons = 0;
  std::int16_t left_stick_x = 0;
  std::int16_t left_stick_y = 0;
  std::int16_t right_stick_x = 0;
  std::int16_t right_stick_y = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;

  friend bool operator==(const GamepadState&, const GamepadState&) = default;
};

// One per session, shared between the input channel's handler runs, and
// called from any thread: implementations must be safe to call concurrently.
// No operation reports failure; a sink handles and logs its own.
class InputSink {
 public:
  virtual ~InputSink() = default;

  virtual void gamepad(const GamepadState& state) = 0;
  virtual void mouse_move(std::int16_t dx, std::int16_t dy) = 0;
  virtual void mouse_abs(std::uint16_t x, std::uint16_t y) = 0;
  // button: 0 left, 1 right, 2 middle, 3 and 4 the extra buttons.
  virtual void mouse_button(std::uint8_t button, bool down) = 0;
  virtual void wheel(std::int16_t vertical, std::int16_t horizontal) = 0;
  virtual void key(std::uint16_t virtual_key, bool down) = 0;
};

}  // namespace torvex::input
