#include "common/hresult.h"

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"

namespace torvex {

std::wstring utf8_to_utf16(const std::string& text) {
  if (text.empty()) return {};
  const int n = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
  return out;
}

std::string system_message(HRESULT hr) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
      static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0 || !buffer) return {};
  const std::string text = utf16_to_utf8(std::wstring_view(buffer, length));
  LocalFree(buffer);
  return std::string(trim_end(text, "\r\n "));
}

Error hresult_error(HRESULT hr) {
  const std::string code = fmt::format("(0x{:08X})", static_cast<std::uint32_t>(hr));
  std::string text = system_message(hr);
  return Error(text.empty() ? code : text + " " + code);
}

std::string guid_text(const GUID& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

}  // namespace torvex
