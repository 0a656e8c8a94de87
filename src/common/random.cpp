#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

namespace torvex {

bool system_random_bytes(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Result<std::uint32_t> random_u32(const RandomBytes& source) {
  std::array<std::uint8_t, 4> bytes{};
  if (!source(bytes)) {
    std::array<char, 256> text{};
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text.data(), text.size());
    return fail(Error("secure random generator failed", Error(text[0] ? text.data() : "no random bytes")));
  }
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace torvex
