#include "host/pin.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <limits>

namespace torvex::host {

bool system_random_bytes(std::span<std::uint8_t> out) {
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Result<std::uint32_t> uniform_below(std::uint32_t bound, const RandomBytes& random) {
    // Draws at or above the largest multiple of bound would favour small values.
    constexpr std::uint64_t kRange = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    const std::uint64_t limit = kRange - kRange % bound;
    while (true) {
        std::array<std::uint8_t, 4> bytes{};
        if (!random(bytes)) {
            std::array<char, 256> text{};
            if (const unsigned long code = ERR_get_error(); code != 0)
                ERR_error_string_n(code, text.data(), text.size());
            return fail(Error("secure random generator failed", Error(text[0] ? text.data() : "no random bytes")));
        }
        const std::uint32_t draw = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                   std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
        if (draw < limit) return static_cast<std::uint32_t>(draw % bound);
    }
}

Result<std::string> draw_pin(const RandomBytes& random) {
    auto value = uniform_below(1'000'000, random);
    if (!value) return fail(std::move(value.error()).context("drawing the pairing PIN"));
    return fmt::format("{:06}", *value);
}

}  // namespace torvex::host
