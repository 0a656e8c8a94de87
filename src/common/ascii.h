// ASCII text helpers for protocol fields: hex digits, case folding, trimming.
// Only A-Z and a-z fold, whatever the process's locale; other bytes stay.
#pragma once

#include <string>
#include <string_view>

namespace torvex {

// The value of a hex digit (either case), -1 for any other character.
int hex_digit_value(char c);

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// `text` without the characters of `set` at its start and end.
std::string_view trim(std::string_view text, std::string_view set);
// `text` without the characters of `set` at its end.
std::string_view trim_end(std::string_view text, std::string_view set);

// Spaces and tabs, the optional whitespace around HTTP field values.
inline constexpr std::string_view kHttpWhitespace = " \t";

}  // namespace torvex
