// Failure injection for Win32 calls, which report failure through the
// thread's last error.
#pragma once

#include <windows.h>

#include <string_view>

#include "winshim/sim/core.h"

namespace winshim {

// True when a failure is armed for `name`; the last error is then the code of
// the armed HRESULT.
inline bool injected_win32_failure(std::string_view name) {
  auto hr = sim::injected_failure(name);
  if (hr) SetLastError(static_cast<DWORD>(HRESULT_CODE(*hr)));
  return hr.has_value();
}

}  // namespace winshim
