// The secure random source: the generator for secrets (PINs, session ids).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/error.h"

namespace torvex {

// Fills the buffer with secure random bytes; false when the generator fails.
using RandomBytes = std::function<bool(std::span<std::uint8_t>)>;

// OpenSSL's RAND_bytes.
bool system_random_bytes(std::span<std::uint8_t> out);

// Four bytes of `source`, little-endian. A failure is "secure random generator
// failed", caused by OpenSSL's queued error text, or "no random bytes" when
// there is none.
Result<std::uint32_t> random_u32(const RandomBytes& source = system_random_bytes);

}  // namespace torvex
