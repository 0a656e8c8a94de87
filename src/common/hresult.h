// Errors from failed HRESULT calls and GUID text.
#pragma once

#include <windows.h>

#include <string>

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

// 8-4-4-4-12 upper-case hex digits without braces.
std::string guid_text(const GUID& g);

// UTF-8 to UTF-16 code units; invalid sequences become U+FFFD.
std::wstring utf8_to_utf16(const std::string& text);

}  // namespace torvex
