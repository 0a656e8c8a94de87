#include "tray/text.h"

#include <cstdint>

#ifndef _WIN32
#include "common/hresult.h"
#include "common/utf8.h"
#endif

namespace torvex::tray {

namespace {

constexpr bool is_high_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Length in units of the valid character at the start of text, or 0 when the
// first unit is an unpaired surrogate.
std::size_t valid_char_length(std::wstring_view text) {
  const auto u = static_cast<std::uint32_t>(text[0]);
  if (is_low_surrogate(u)) return 0;
  if (!is_high_surrogate(u)) return 1;
  return text.size() > 1 && is_low_surrogate(static_cast<std::uint32_t>(text[1])) ? 2 : 0;
}

}  // namespace

bool is_valid_unicode(std::wstring_view text) {
  while (!text.empty()) {
    const std::size_t n = valid_char_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::wstring replace_invalid_unicode(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = valid_char_length(text);
    if (n == 0) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// Windows paths are wide already; elsewhere they are UTF-8 bytes.
std::filesystem::path path_from_wide(const std::wstring& text) {
#ifdef _WIN32
  return std::filesystem::path(text);
#else
  return std::filesystem::path(utf16_to_utf8(text));
#endif
}

std::wstring wide_from_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  return utf8_to_utf16(path.string());
#endif
}

}  // namespace torvex::tray
