#include "tray_text.h"

#include "utf8_decode.h"

namespace winshim::tray {

std::wstring from_utf8_lossless(std::string_view s) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    if (auto cp = utf8_code_point(p, s.size(), i)) {
      append_utf16(out, cp->value);
      i += cp->length;
    } else {
      out.push_back(static_cast<wchar_t>(0xDC00 + p[i]));
      ++i;
    }
  }
  return out;
}

}  // namespace winshim::tray
