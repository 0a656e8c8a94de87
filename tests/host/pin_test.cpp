#include "host/pin.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>

namespace torvex::host {
namespace {

// Hands out the given 32-bit little-endian draws in order.
RandomBytes scripted(std::deque<std::uint32_t> draws, int* calls = nullptr) {
  return [draws, calls](std::span<std::uint8_t> out) mutable {
    if (calls) ++*calls;
    if (draws.empty() || out.size() != 4) return false;
    const std::uint32_t v = draws.front();
    draws.pop_front();
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return true;
  };
}

TEST(Pin, SixDigitsWithLeadingZeros) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "000000"}, {7, "000007"}, {99999, "099999"}, {999999, "999999"}, {1'000'000, "000000"},
  };
  for (const auto& [draw, pin] : cases) EXPECT_EQ(draw_pin(scripted({draw})).value(), pin) << draw;
}

TEST(Pin, DrawsInTheBiasedTailAreRejected) {
  // 2^32 = 4294 * 10^6 + 967296: draws from 4294000000 up would favour 0..967295.
  int calls = 0;
  EXPECT_EQ(draw_pin(scripted({4294967295u, 4294000000u, 4293999999u}, &calls)).value(), "999999");
  EXPECT_EQ(calls, 3);
}

TEST(Pin, GeneratorFailureIsAnError) {
  const auto pin = draw_pin([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(pin.has_value());
  EXPECT_TRUE(pin.error().chain().starts_with("drawing the pairing PIN: secure random generator failed"))
      << pin.error().chain();
}

TEST(Pin, UniformBelowSmallBound) {
  // The bound 3 rejects only 4294967295 (2^32 mod 3 = 1).
  EXPECT_EQ(uniform_below(3, scripted({4294967295u, 4294967294u})).value(), 4294967294u % 3);
  EXPECT_EQ(uniform_below(1, scripted({12345})).value(), 0u);
}

TEST(Pin, SystemGeneratorLooksUniform) {
  // Chi-square over the leading digit and the last digit of many real PINs;
  // with 9 degrees of freedom, 40 is exceeded with probability below 1e-5.
  constexpr int kDraws = 100'000;
  std::array<int, 10> first{}, last{};
  for (int i = 0; i < kDraws; ++i) {
    const std::string pin = draw_pin().value();
    ASSERT_EQ(pin.size(), 6u);
    ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
    ++first[pin.front() - '0'];
    ++last[pin.back() - '0'];
  }
  const auto chi_square = [](const std::array<int, 10>& counts) {
    double sum = 0;
    for (int c : counts) sum += std::pow(c - kDraws / 10.0, 2) / (kDraws / 10.0);
    return sum;
  };
  EXPECT_LT(chi_square(first), 40.0);
  EXPECT_LT(chi_square(last), 40.0);
}

}  // namespace
}  // namespace torvex::host
