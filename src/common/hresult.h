// Errors from failed HRESULT calls and GUID text.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace torvex {

// The system's text for `hr`, without its trailing line end; empty if the
// system has none.
std::string system_message(HRESULT hr);

// The cause form of a failed call: the system text, a space and "(0x%08X)";
// the code alone when the system has no text.
Error hresult_error(HRESULT hr);

// Error(context) caused by hresult_error(hr).
inline Error hr_error(std::string context, HRESULT hr) { return Error(std::move(context), hresult_error(hr)); }

// The check of a call that hands back an object. A failed `hr` gives
// hr_error(context, hr); a success without the object gives
// hr_error(context, E_POINTER), or the plain Error(null_message) when one is
// given.
inline Result<> hr_check(std::string_view context, HRESULT hr, const void* object, std::string_view null_message = {}) {
  if (FAILED(hr)) return fail(hr_error(std::string(context), hr));
  if (object) return {};
  if (!null_message.empty()) return fail(std::string(null_message));
  return fail(hr_error(std::string(context), E_POINTER));
}

// 8-4-4-4-12 upper-case hex digits without braces.
std::string guid_text(const GUID& g);

// UTF-8 to UTF-16 code units; invalid sequences become U+FFFD.
std::wstring utf8_to_utf16(const std::string& text);

}  // namespace torvex
