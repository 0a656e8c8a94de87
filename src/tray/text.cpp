#include "tray/text.h"

#include <cstdint>

#ifndef _WIN32
#include "common/hresult.h"
#endif

namespace torvex::tray {

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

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
