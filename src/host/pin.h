#pragma once
// The pairing PIN drawn when none is given.

#include "common/error.h"
#include "common/random.h"

#include <cstdint>
#include <string>

namespace torvex::host {

// A number drawn uniformly from 0 .. bound-1 (bound > 0) by rejection
// sampling over 32-bit draws.
Result<std::uint32_t> uniform_below(std::uint32_t bound, const RandomBytes& random);

// Six decimal digits, uniform over 000000 .. 999999.
Result<std::string> draw_pin(const RandomBytes& random = system_random_bytes);

}  // namespace torvex::host
