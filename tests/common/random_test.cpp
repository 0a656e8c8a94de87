#include "common/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace torvex {
namespace {

TEST(Random, FourBytesLittleEndian) {
  std::size_t asked = 0;
  const auto got = random_u32([&](std::span<std::uint8_t> out) {
    asked = out.size();
    const std::array<std::uint8_t, 4> bytes{0x01, 0x02, 0x03, 0xF4};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
  });
  EXPECT_EQ(asked, 4u);
  EXPECT_EQ(got.value(), 0xF4030201u);
}

TEST(Random, GeneratorFailureIsAnError) {
  const auto got = random_u32([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(), "secure random generator failed: no random bytes");
}

TEST(Random, SystemSourceGivesDifferentNumbers) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(random_u32().value());
  EXPECT_GT(seen.size(), 8u);  // 16 draws from 2^32 values all but never repeat
}

}  // namespace
}  // namespace torvex
