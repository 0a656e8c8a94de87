// Text conversions of the process and shell stand-ins. Wide text holds UTF-16
// code units, as on Windows.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace winshim::tray {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
inline std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// UTF-8 to UTF-16. Each byte that is not part of valid UTF-8 becomes the
// unpaired surrogate U+DC00 + byte, as Windows text that is not valid Unicode.
std::wstring from_utf8_lossless(std::string_view s);

}  // namespace winshim::tray
