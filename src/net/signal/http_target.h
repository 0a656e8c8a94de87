#pragma once
// The parts of a request target that routing and the file service read.

#include <string_view>

#include <boost/utility/string_view.hpp>

namespace torvex::net::signal {

struct RequestTarget {
  std::string_view path;   // still percent-encoded; "" when the target has none
  std::string_view query;  // without "?"; "" when absent
};

// Splits an origin-form target ("/a/b?x") or takes the path of an
// absolute-form one ("http://host/a/b?x"); any other form has an empty path.
RequestTarget split_target(std::string_view target);

// Beast (Boost 1.74) speaks boost::string_view.
inline std::string_view to_std(boost::string_view s) { return {s.data(), s.size()}; }
inline boost::string_view to_boost(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace torvex::net::signal
