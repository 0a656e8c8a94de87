// Decoding UTF-8 into UTF-16 code units, for the stand-in's text conversions.
#pragma once

#include <cstddef>
#include <optional>

namespace winshim {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 sequence
};

// The code point whose UTF-8 sequence starts at s[i]; nothing when the bytes
// there are not one (stray or cut-short sequence, overlong form, surrogate,
// beyond U+10FFFF).
inline std::optional<CodePoint> utf8_code_point(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned c = s[i];
  if (c < 0x80) return CodePoint{c, 1};
  char32_t cp = 0;
  std::size_t extra = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF)
    cp = c & 0x1F, extra = 1, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    cp = c & 0x0F, extra = 2, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    cp = c & 0x07, extra = 3, min = 0x10000;
  else
    return std::nullopt;
  if (i + extra >= n) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, extra + 1};
}

// Appends `cp` as one or two UTF-16 code units.
template <class Out>
void append_utf16(Out& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(cp));
  }
}

}  // namespace winshim
