// GetMonitorInfoW and EnumDisplayMonitors over the simulated displays
// (winshim::sim::set_displays): a monitor's handle is the one
// IDXGIOutput::GetDesc hands out for its output, the output's index plus one,
// and its rectangle and name are the display's as they are now, so a mode
// change or a rotation shows at once.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "d3d_internal.h"
#include "winshim/sim/graphics.h"

namespace {

std::optional<winshim::sim::Display> display_of(HMONITOR monitor) {
  const auto all = winshim::sim::displays();
  const auto index = winshim::gfx::monitor_index(monitor);
  if (!index || *index >= all.size()) return std::nullopt;
  return all[*index];
}

}  // namespace

extern "C" {

BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
  if (!lpmi || (lpmi->cbSize != sizeof(MONITORINFO) && lpmi->cbSize != sizeof(MONITORINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto display = display_of(hMonitor);
  if (!display) {
    SetLastError(ERROR_INVALID_MONITOR_HANDLE);
    return FALSE;
  }
  const RECT& r = display->desktop;
  lpmi->rcMonitor = r;
  lpmi->rcWork = r;  // no taskbar on the simulated desktop
  lpmi->dwFlags = (r.left == 0 && r.top == 0) ? MONITORINFOF_PRIMARY : 0;
  if (lpmi->cbSize == sizeof(MONITORINFOEXW)) {
    auto* ex = static_cast<MONITORINFOEXW*>(lpmi);
    const std::size_t n = std::min<std::size_t>(display->name.size(), CCHDEVICENAME - 1);
    std::copy_n(display->name.begin(), n, ex->szDevice);
    ex->szDevice[n] = L'\0';
  }
  return TRUE;
}

BOOL WINAPI EnumDisplayMonitors(HDC hdc, LPCRECT lprcClip, MONITORENUMPROC lpfnEnum, LPARAM dwData) {
  if (hdc || !lpfnEnum) {  // device contexts are not simulated
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto all = winshim::sim::displays();
  for (std::size_t i = 0; i < all.size(); ++i) {
    RECT r = all[i].desktop;
    if (lprcClip) {
      r = {std::max(r.left, lprcClip->left), std::max(r.top, lprcClip->top), std::min(r.right, lprcClip->right),
           std::min(r.bottom, lprcClip->bottom)};
      if (r.left >= r.right || r.top >= r.bottom) continue;
    }
    if (!lpfnEnum(winshim::gfx::monitor_handle(i), nullptr, &r, dwData)) break;
  }
  return TRUE;
}

}  // extern "C"
