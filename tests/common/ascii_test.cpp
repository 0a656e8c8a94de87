#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace torvex {
namespace {

TEST(Ascii, HexDigitValues) {
  const std::pair<char, int> cases[] = {
      {'0', 0},   {'9', 9},  {'a', 10},    {'f', 15},    {'A', 10},    {'F', 15}, {'c', 12},
      {'/', -1},  {':', -1}, {'@', -1},    {'G', -1},    {'`', -1},    {'g', -1}, {' ', -1},
      {'\0', -1}, {'x', -1}, {'\xB0', -1}, {'\xC1', -1}, {'\xE1', -1},  // 0x30, 0x41, 0x61 with the top bit set
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << testing::PrintToString(c);
}

TEST(Ascii, CaseFoldsOnlyLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Connection", "connection", true},
      {"PROXY-Connection", "proxy-connection", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"[\\]^_", "{|}~\x7F", false},  // differ by 0x20, but are no letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: no folding beyond ASCII
      {"\xC1", "\xE1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ascii_lower("MiXeD-09[]@`\xC3\x89Z"), "mixed-09[]@`\xC3\x89z");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC9'), '\xC9');
}

TEST(Ascii, StartsWithIgnoringCase) {
  struct Case {
    std::string_view text, prefix;
    bool starts;
  };
  const Case cases[] = {
      {"HTTP://host/", "http://", true}, {"http://", "http://", true}, {"Https://", "http://", false},
      {"http:/", "http://", false},      {"anything", "", true},       {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_with_ignoring_case(c.text, c.prefix), c.starts) << c.text;
}

TEST(Ascii, TrimsTheGivenCharacters) {
  struct Case {
    std::string_view text, set, both, end;
  };
  const Case cases[] = {
      {" \ta b\t ", kHttpWhitespace, "a b", " \ta b"},
      {"", kHttpWhitespace, "", ""},
      {" \t \t", kHttpWhitespace, "", ""},
      {"\r\nvalue\r\n", kHttpWhitespace, "\r\nvalue\r\n", "\r\nvalue\r\n"},  // line ends are no OWS
      {"\r\nvalue\r\n ", " \r\n", "value", "\r\nvalue"},
      {"x", kHttpWhitespace, "x", "x"},
      {"--a-b--", "-", "a-b", "--a-b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.set), c.both) << testing::PrintToString(c.text);
    EXPECT_EQ(trim_end(c.text, c.set), c.end) << testing::PrintToString(c.text);
  }
  // What is left is a view into the text itself, where callers take offsets from.
  constexpr std::string_view line = "name:  v  ";
  EXPECT_EQ(trim(line.substr(5), kHttpWhitespace).data(), line.data() + 7);
  EXPECT_EQ(trim(line.substr(5, 2), kHttpWhitespace).data(), line.data() + 7);
}

}  // namespace
}  // namespace torvex
