#pragma once
// Test doubles for the input channel: a sink that records every call as the
// packet it came from, and a reply channel that keeps what was sent.

#include <mutex>
#include <vector>

#include "net/session/input_channel.h"

namespace torvex::net::session::testkit {

class RecordingSink : public input::InputSink {
 public:
  void gamepad(const input::GamepadState& s) override { add(s); }
  void mouse_move(std::int16_t dx, std::int16_t dy) override { add(MouseMove{dx, dy}); }
  void mouse_abs(std::uint16_t x, std::uint16_t y) override { add(MouseAbs{x, y}); }
  void mouse_button(std::uint8_t button, bool down) override { add(MouseButton{button, down}); }
  void wheel(std::int16_t v, std::int16_t h) override { add(Wheel{v, h}); }
  void key(std::uint16_t code, bool down) override { add(Key{code, down}); }

  std::vector<InputPacket> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  virtual void add(InputPacket p) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(p));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InputPacket> calls_;
};

class RecordingChannel : public InputReplyChannel {
 public:
  bool refuse = false;

  Result<> send_binary(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(bytes.begin(), bytes.end());
    if (refuse) return fail("channel closed");
    return {};
  }

  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

}  // namespace torvex::net::session::testkit
