#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace torvex {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, Validation) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"nul\0inside"sv, true},
      {"B\xC3\xBCro", true},                       // ü
      {"\xE2\x82\xAC", true},                      // €
      {"\xF0\x9F\x98\x80", true},                  // U+1F600
      {"\x7F\xC2\x80\xDF\xBF", true},              // the ends of the one- and two-byte ranges
      {"\xE0\xA0\x80\xEF\xBF\xBF", true},          // U+0800 and U+FFFF
      {"\xED\x9F\xBF\xEE\x80\x80", true},          // either side of the surrogates
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},  // U+10000 and U+10FFFF
      {"\xFF", false},
      {"\xFE", false},
      {"\x80", false},  // stray continuation byte
      {"a\xBF"
       "b",
       false},
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2\x82"
       "a",
       false},                  // cut short by an ASCII byte
      {"\xC3\xC3\xBC", false},  // a lead where a continuation belongs
      {"\xC0\xAF", false},      // overlong '/'
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xA0\x80", false},      // surrogates (lone ones from UTF-16)
      {"\xED\xBF\xBF", false},
      {"\xED\xA0\xBD\xED\xB8\x80", false},  // a surrogate pair encoded one by one
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, DecodesTheLeadingSequence) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"Ab", U'A', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC\xE2", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xE2\x82", 0, 0},
      {"\xC1\x81", 0, 0},  // an overlong 'A' is no 'A'
      {"\xED\xA0\x80", 0, 0},
      {"\x9F", 0, 0},
  };
  for (const auto& c : cases) {
    const Utf8Sequence got = decode_utf8(c.bytes);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8, LossyReplacesPerByteOrPerSequence) {
  struct Case {
    std::string_view bytes;
    std::string_view per_byte;
    std::string_view per_sequence;
  };
  const Case cases[] = {
      {"", "", ""},
      {"B\xC3\xBCro", "B\xC3\xBCro", "B\xC3\xBCro"},
      {"a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      // cut short: the lead and the continuations it announced
      {"x\xE2\x82"
       "y",
       "x\xEF\xBF\xBD\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // overlong, surrogate, above U+10FFFF: well-formed in shape, ill-formed in value
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80"
       "z",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", "\xEF\xBF\xBDz"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // a sequence takes no more continuations than its lead announces
      {"\xC3\xBC\xBC", "\xC3\xBC\xEF\xBF\xBD", "\xC3\xBC\xEF\xBF\xBD"},
      {"\xC0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // a valid sequence after a broken lead survives
      {"\xE2\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.per_byte) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes, Substitution::PerSequence), c.per_sequence) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes, Substitution::PerSequence)));
  }
}

TEST(Utf8, EncodesCodePointsAtTheRangeEnds) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {0, "\0"sv},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},  // the form is_valid_utf8 rejects
  };
  for (const auto& [code_point, bytes] : cases) {
    std::string out = "<";
    append_utf8(out, code_point);
    EXPECT_EQ(out, "<" + std::string(bytes)) << std::hex << static_cast<std::uint32_t>(code_point);
    EXPECT_EQ(decode_utf8(bytes).length, code_point == 0xD800 ? 0 : bytes.size());
  }
}

TEST(Utf16ToUtf8, PairsAndLoneSurrogates) {
  struct Case {
    std::u16string units;
    std::string_view replaced;
    std::string_view kept;
  };
  const Case cases[] = {
      {u"", "", ""},
      {u"a\u00e9\u20ac", "a\xC3\xA9\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {{u'a', 0xD800, u'b'},
       "a\xEF\xBF\xBD"
       "b",
       "a\xED\xA0\x80"
       "b"},
      {{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xB0\x80\xED\xA0\x80"},  // a pair the wrong way round
      {{u'x', 0xDBFF}, "x\xEF\xBF\xBD", "x\xED\xAF\xBF"},                          // cut off after the high half
      {{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {{0xDFFF, u'z'}, "\xEF\xBF\xBDz", "\xED\xBF\xBFz"},
      {{u'n', 0, u'l'}, "n\0l"sv, "n\0l"sv},
  };
  for (const auto& c : cases) {
    const std::wstring wide(c.units.begin(), c.units.end());
    const std::string where = testing::PrintToString(c.replaced);
    EXPECT_EQ(utf16_to_utf8(c.units), c.replaced) << where;
    EXPECT_EQ(utf16_to_utf8(c.units, LoneSurrogate::Keep), c.kept) << where;
    EXPECT_EQ(utf16_to_utf8(wide), c.replaced) << where;
    EXPECT_EQ(utf16_to_utf8(wide, LoneSurrogate::Keep), c.kept) << where;
    EXPECT_TRUE(is_valid_utf8(utf16_to_utf8(c.units)));
    EXPECT_EQ(is_valid_utf8(utf16_to_utf8(c.units, LoneSurrogate::Keep)), c.replaced == c.kept) << where;
  }
}

TEST(Utf16ToUtf8, WideUnitsCountOnlyTheirLow16Bits) {
  if constexpr (sizeof(wchar_t) > 2) {
    // As the system's conversion reads them: 0x1F600 is the unit 0xF600.
    const std::wstring wide(1, static_cast<wchar_t>(0x1F600));
    EXPECT_EQ(utf16_to_utf8(wide), "\xEF\x98\x80");
    const std::wstring lone(1, static_cast<wchar_t>(0x1D800));
    EXPECT_EQ(utf16_to_utf8(lone), "\xEF\xBF\xBD");
  } else {
    GTEST_SKIP() << "wchar_t holds 16 bits";
  }
}

}  // namespace
}  // namespace torvex
