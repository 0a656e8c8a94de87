#pragma once
// Remote input played into Windows: keyboard and mouse through SendInput, the
// gamepad through a virtual wired Xbox 360 pad on ViGEmBus when the driver is there.

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "input/input_sink.h"
#include "input/vigem_client.h"

namespace torvex::input {

namespace testkit {
struct WindowsSinkProbe;
}

// Where absolute moves go: the streamed monitor and the virtual screen that
// MOUSEEVENTF_VIRTUALDESK coordinates span, both in desktop pixels.
struct AbsoluteArea {
  RECT monitor;
  RECT virtual_screen;
};

// The streamed monitor: its device name, the handle it was last found under
// and the rectangle it had then.
struct StreamedMonitor {
  std::wstring device;
  HMONITOR handle;
  RECT desktop;
};

class WindowsSink final : public InputSink {
 public:
  // Never fails: without a pad the sink still does keyboard and mouse.
  // Absolute moves land on monitor `monitor`, the one the session streams.
  static std::shared_ptr<WindowsSink> create(std::uint32_t monitor = 0);
  static std::shared_ptr<WindowsSink> create(std::shared_ptr<vigem::Transport> bus, std::uint32_t monitor = 0);

  void gamepad(const GamepadState& state) override;
  void mouse_move(std::int16_t dx, std::int16_t dy) override;
  void mouse_abs(std::uint16_t x, std::uint16_t y) override;
  void mouse_button(std::uint8_t button, bool down) override;
  void wheel(std::int16_t vertical, std::int16_t horizontal) override;
  void key(std::uint16_t virtual_key, bool down) override;

  // Releases every key and mouse button the client left pressed: a lost
  // key-up must not leave the host with a key or button held down.
  ~WindowsSink() override;

 private:
  friend struct testkit::WindowsSinkProbe;

  WindowsSink(std::shared_ptr<vigem::Xbox360Wired> pad, std::optional<StreamedMonitor> monitor)
      : pad_(std::move(pad)), monitor_(std::move(monitor)) {}

  // Where an absolute move goes now; none without the monitor.
  std::optional<AbsoluteArea> absolute_area();

  // Guards the slot only; bus requests run outside it. A report in flight
  // holds its own reference, so the pad is unplugged after the last one.
  mutable std::mutex mutex_;
  std::shared_ptr<vigem::Xbox360Wired> pad_;

  // Found at creation; without it absolute positions span the whole virtual
  // screen. A mode change or a rotation moves its rectangle, so that is read
  // again for every absolute move.
  std::mutex monitor_mutex_;
  std::optional<StreamedMonitor> monitor_;

  // Pressed through this sink and not yet released.
  std::mutex held_mutex_;
  std::set<std::uint16_t> held_keys_;
  std::set<std::uint8_t> held_buttons_;
};

// Submits one record; a refusal is explained in the log (once per process) and
// otherwise dropped.
void send_input(const INPUT& record);

// The report the pad receives for one gamepad packet.
vigem::XusbReport xusb_report(const GamepadState& state);

}  // namespace torvex::input
