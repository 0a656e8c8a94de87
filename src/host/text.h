#pragma once
// Unicode checks for texts that come from outside (arguments, environment).

#include <string>
#include <string_view>

namespace torvex::host {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, for showing it.
std::string lossy_utf8(std::string_view bytes);

#ifdef _WIN32
// UTF-16 from the system as UTF-8; an unpaired surrogate is kept as its
// three-byte form, which is_valid_utf8 then rejects.
std::string utf8_from_wide(std::wstring_view wide);
#endif

}  // namespace torvex::host
