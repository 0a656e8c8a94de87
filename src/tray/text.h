// Checks and repairs of text on its way between the tray and the system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::tray {

// Wide text holds UTF-16 code units, as the system hands it out.

// True when every surrogate of the wide text is paired.
bool is_valid_unicode(std::wstring_view text);

// The wide text with every unit that is not valid Unicode replaced by U+FFFD.
std::wstring replace_invalid_unicode(std::wstring_view text);

// A path from the system's wide text, and back.
std::filesystem::path path_from_wide(const std::wstring& text);
std::wstring wide_from_path(const std::filesystem::path& path);

}  // namespace torvex::tray
