#pragma once
// HTTP dates (RFC 9110 section 5.6.7): written as IMF-fixdate, read in all
// three forms a recipient must accept.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace torvex::net::signal {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::sys_seconds time);

// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT")
// and the asctime form ("Sun Nov  6 08:49:37 1994"). nullopt for anything
// else, including impossible dates.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace torvex::net::signal
