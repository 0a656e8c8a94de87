#include "host/pin.h"

#include <fmt/format.h>

#include <limits>

namespace torvex::host {

Result<std::uint32_t> uniform_below(std::uint32_t bound, const RandomBytes& random) {
  // Draws at or above the largest multiple of bound would favour small values.
  constexpr std::uint64_t kRange = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  const std::uint64_t limit = kRange - kRange % bound;
  while (true) {
    const auto draw = random_u32(random);
    if (!draw) return fail(draw.error());
    if (*draw < limit) return static_cast<std::uint32_t>(*draw % bound);
  }
}

Result<std::string> draw_pin(const RandomBytes& random) {
  auto value = uniform_below(1'000'000, random);
  if (!value) return fail(std::move(value.error()).context("drawing the pairing PIN"));
  return fmt::format("{:06}", *value);
}

}  // namespace torvex::host
