#include "tray_text.h"

namespace winshim::tray {

std::wstring from_utf8_lossless(std::string_view s) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    unsigned cp = 0;
    std::size_t extra = 0;
    unsigned min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) cp = c & 0x1F, extra = 1, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) cp = c & 0x0F, extra = 2, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) cp = c & 0x07, extra = 3, min = 0x10000;
    bool ok = extra != 0;
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xDC00 + c));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

}  // namespace winshim::tray
