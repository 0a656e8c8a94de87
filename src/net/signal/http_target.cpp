#include "net/signal/http_target.h"

#include "common/ascii.h"

namespace torvex::net::signal {

RequestTarget split_target(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(target, scheme)) {
      auto slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) return {"/", ""};
      target.remove_prefix(slash);
      if (target.front() == '?') return {"/", target.substr(1)};
      break;
    }
  }
  if (target.empty() || target.front() != '/') return {};
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, ""};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace torvex::net::signal
