#include "input/windows_sink.h"

#include <dxgi.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/com_ptr.h"
#include "common/error.h"
#include "common/hresult.h"
#include "common/log.h"
#include "host/dpi.h"
#include "video/win/device.h"

namespace torvex::input {
namespace {

constexpr std::string_view kTarget = log::target::kInput;

Result<vigem::Xbox360Wired> attach_pad(std::shared_ptr<vigem::Transport> transport) {
  auto bus = vigem::Connection::connect(std::move(transport));
  if (!bus) return fail(Error("connect to ViGEmBus", Error(bus.error().text())));
  auto pad = vigem::Xbox360Wired::create(std::move(*bus));
  if (!pad) return fail(Error("create virtual pad", Error(pad.error().text())));
  // A failure from here on unplugs (if plugged) and closes both handles as `pad` goes.
  if (auto plugged = pad->plugin(); !plugged) return fail(Error("plug in virtual pad", Error(plugged.error().text())));
  if (auto ready = pad->wait_ready(); !ready)
    return fail(Error("virtual pad never became ready", Error(ready.error().text())));
  return std::move(*pad);
}

INPUT mouse_record(LONG dx, LONG dy, DWORD mouse_data, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = mouse_data;
  in.mi.dwFlags = flags;
  return in;
}

struct ButtonFlags {
  DWORD down, up, data;
};
constexpr ButtonFlags kButtons[] = {
    {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0},     {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0},
    {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0}, {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1},
    {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2},
};

INPUT button_record(std::uint8_t button, bool down) {
  const ButtonFlags& f = kButtons[button];
  return mouse_record(0, 0, f.data, down ? f.down : f.up);
}

INPUT key_record(std::uint16_t virtual_key, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  const UINT scan = MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC_EX);
  // KEYEVENTF_EXTENDEDKEY can only say 0xE0: a scan code under the 0xE1 prefix
  // (Pause) would arrive as another key (0x1D extended is Right Ctrl), so such a
  // key goes by its virtual-key code.
  const bool e1_prefix = (scan & 0xFF00) == 0xE100;
  if (scan != 0 && !e1_prefix) {
    in.ki.wVk = 0;
    in.ki.wScan = static_cast<WORD>(scan & 0xFF);
    in.ki.dwFlags = KEYEVENTF_SCANCODE;
    if ((scan & 0xE000) == 0xE000) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  } else {
    in.ki.wVk = virtual_key;
    in.ki.wScan = 0;
    in.ki.dwFlags = 0;
  }
  if (!down) in.ki.dwFlags |= KEYEVENTF_KEYUP;
  return in;
}

// One axis: 0..65535 over [low, high) of the monitor to the normalised
// coordinate of that pixel's centre over [screen_low, screen_high).
LONG virtual_desk_axis(std::uint16_t v, LONG low, LONG high, LONG screen_low, LONG screen_high) {
  const std::int64_t extent = std::int64_t{high} - low;
  const std::int64_t screen = std::int64_t{screen_high} - screen_low;
  if (extent <= 0 || screen <= 0) return v;
  const std::int64_t pixel = std::int64_t{low} - screen_low + ((std::int64_t{v} * extent) >> 16);
  return static_cast<LONG>(std::clamp<std::int64_t>(((2 * pixel + 1) << 16) / (2 * screen), 0, 65535));
}

// The monitor `monitor` of the capture adapter, as the capture finds it.
Result<StreamedMonitor> streamed_monitor(std::uint32_t monitor) {
  // The adapter and output index the capture uses for this monitor.
  auto device = video::win::create_d3d_device();
  if (!device) return fail(std::move(device.error()));
  auto adapter = video::win::device_adapter(device->device.get());
  if (!adapter) return fail(std::move(adapter.error()));
  ComPtr<IDXGIOutput> output;
  HRESULT hr = (*adapter)->EnumOutputs(monitor, output.put());
  if (auto r = hr_check(fmt::format("no monitor at index {}", monitor), hr, output.get()); !r)
    return fail(std::move(r.error()));
  DXGI_OUTPUT_DESC desc{};
  hr = output->GetDesc(&desc);
  if (FAILED(hr)) return fail(hr_error("IDXGIOutput::GetDesc", hr));
  return StreamedMonitor{video::win::output_name(desc), desc.Monitor, desc.DesktopCoordinates};
}

bool names(const MONITORINFOEXW& info, const std::wstring& device) { return device == info.szDevice; }

struct MonitorSearch {
  const std::wstring* device;
  HMONITOR found = nullptr;
  RECT desktop{};
};

BOOL CALLBACK match_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
  auto& search = *reinterpret_cast<MonitorSearch*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info) || !names(info, *search.device)) return TRUE;
  search.found = handle;
  search.desktop = info.rcMonitor;
  return FALSE;
}

// Reads the monitor's rectangle now: through its handle while that still
// names it, else found again by name (a display change may hand out other
// handles). A monitor that is gone keeps its last rectangle.
void refresh(StreamedMonitor& monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor.handle, &info) && names(info, monitor.device)) {
    monitor.desktop = info.rcMonitor;
    return;
  }
  MonitorSearch search{&monitor.device};
  EnumDisplayMonitors(nullptr, nullptr, &match_monitor, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return;
  monitor.handle = search.found;
  monitor.desktop = search.desktop;
}

// The virtual screen now, the bounding box of all monitors; it may start
// left of or above the primary monitor's origin.
RECT virtual_screen() {
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  return RECT{left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN), top + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// A position of 0..65535 on each axis over the monitor's picture, as
// MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK coordinates: pixel
// floor(x * width / 65536) of the monitor, aimed at its centre.
POINT virtual_desk_position(const AbsoluteArea& area, std::uint16_t x, std::uint16_t y) {
  const RECT& m = area.monitor;
  const RECT& v = area.virtual_screen;
  return POINT{virtual_desk_axis(x, m.left, m.right, v.left, v.right),
               virtual_desk_axis(y, m.top, m.bottom, v.top, v.bottom)};
}

template <class T>
void note_held(std::set<T>& held, T value, bool down) {
  if (down) {
    held.insert(value);
  } else {
    held.erase(value);
  }
}

}  // namespace

WindowsSink::~WindowsSink() {
  std::lock_guard lock(held_mutex_);
  for (std::uint8_t button : held_buttons_) send_input(button_record(button, false));
  for (std::uint16_t key : held_keys_) send_input(key_record(key, false));
}

std::shared_ptr<WindowsSink> WindowsSink::create(std::uint32_t monitor) {
  return create(vigem::system_transport(), monitor);
}

std::shared_ptr<WindowsSink> WindowsSink::create(std::shared_ptr<vigem::Transport> bus, std::uint32_t monitor) {
  // Before the monitor is looked up: its rectangle is then in physical pixels.
  host::set_dpi_awareness_once();
  std::optional<StreamedMonitor> streamed;
  if (auto found = streamed_monitor(monitor)) {
    streamed = std::move(*found);
  } else {
    TLOG_WARN(kTarget, "absolute mouse positions span the whole virtual screen: monitor {}: {:#}", monitor,
              found.error());
  }
  auto pad = attach_pad(std::move(bus));
  if (!pad) {
    TLOG_WARN(kTarget, "gamepad-status: unavailable");
    TLOG_WARN(kTarget,
              "no virtual gamepad ({:#}). The gamepad driver is an optional tick-box in the TorvexTV Desktop "
              "installer; keyboard and mouse still work without it.",
              pad.error());
    return std::shared_ptr<WindowsSink>(new WindowsSink(nullptr, std::move(streamed)));
  }
  TLOG_INFO(kTarget, "gamepad-status: attached");
  TLOG_INFO(kTarget, "virtual Xbox 360 pad attached");
  return std::shared_ptr<WindowsSink>(
      new WindowsSink(std::make_shared<vigem::Xbox360Wired>(std::move(*pad)), std::move(streamed)));
}

vigem::XusbReport xusb_report(const GamepadState& state) {
  return vigem::XusbReport{
      .buttons = state.buttons,
      .left_trigger = state.left_trigger,
      .right_trigger = state.right_trigger,
      .thumb_lx = state.left_stick_x,
      .thumb_ly = state.left_stick_y,
      .thumb_rx = state.right_stick_x,
      .thumb_ry = state.right_stick_y,
  };
}

void WindowsSink::gamepad(const GamepadState& state) {
  std::shared_ptr<vigem::Xbox360Wired> pad;
  {
    std::lock_guard lock(mutex_);
    pad = pad_;
  }
  if (!pad) return;
  auto sent = pad->update(xusb_report(state));
  if (sent) return;
  {
    std::lock_guard lock(mutex_);
    if (pad_ != pad) return;  // another report failed first and detached it
    pad_.reset();
  }
  TLOG_WARN(kTarget, "virtual pad update failed, detaching: {}", sent.error().text());
  // The last reference unplugs the pad and closes its handles, outside the lock.
}

void WindowsSink::mouse_move(std::int16_t dx, std::int16_t dy) {
  if (dx == 0 && dy == 0) return;
  send_input(mouse_record(dx, dy, 0, MOUSEEVENTF_MOVE));
}

std::optional<AbsoluteArea> WindowsSink::absolute_area() {
  std::lock_guard lock(monitor_mutex_);
  if (!monitor_) return std::nullopt;
  // Both reads are cheap user32 calls, so there is no display-change signal to wait for.
  refresh(*monitor_);
  return AbsoluteArea{monitor_->desktop, virtual_screen()};
}

void WindowsSink::mouse_abs(std::uint16_t x, std::uint16_t y) {
  const auto area = absolute_area();
  const POINT at = area ? virtual_desk_position(*area, x, y) : POINT{x, y};
  send_input(mouse_record(at.x, at.y, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE));
}

void WindowsSink::mouse_button(std::uint8_t button, bool down) {
  if (button >= std::size(kButtons)) return;  // the input channel passes 0 to 4 only
  // Held across the injection so that the record of what is pressed follows
  // the order of the events.
  std::lock_guard lock(held_mutex_);
  note_held(held_buttons_, button, down);
  send_input(button_record(button, down));
}

void WindowsSink::wheel(std::int16_t vertical, std::int16_t horizontal) {
  // mouseData is a DWORD carrying a signed count (120 per notch).
  if (vertical != 0) send_input(mouse_record(0, 0, static_cast<DWORD>(LONG{vertical}), MOUSEEVENTF_WHEEL));
  if (horizontal != 0) send_input(mouse_record(0, 0, static_cast<DWORD>(LONG{horizontal}), MOUSEEVENTF_HWHEEL));
}

void WindowsSink::key(std::uint16_t virtual_key, bool down) {
  std::lock_guard lock(held_mutex_);
  note_held(held_keys_, virtual_key, down);
  send_input(key_record(virtual_key, down));
}

void send_input(const INPUT& record) {
  INPUT copy = record;
  const UINT accepted = SendInput(1, &copy, sizeof(INPUT));
  if (accepted == 1) return;
  const DWORD err = GetLastError();

  static std::once_flag explained;
  std::call_once(explained, [&] {
    TLOG_ERROR(kTarget, "SendInput was BLOCKED ({}/{} events accepted, GetLastError=WIN32_ERROR({})).", accepted, 1,
               err);
    // A refusal means the input was already blocked by another thread; UIPI
    // blocking shows neither in the count nor in the last error.
    TLOG_ERROR(kTarget,
               "SendInput refuses input that another thread has blocked. UIPI is not the cause: input to an "
               "elevated window is dropped without an error, so if an elevated window ignores the remote keyboard "
               "and mouse, run the stream host as Administrator.");
  });
  TLOG_DEBUG(kTarget, "SendInput accepted {}/{} events", accepted, 1);
}

}  // namespace torvex::input
