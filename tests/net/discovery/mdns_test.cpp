// The advertisement's names, id and service record (no network).
#include "net/discovery/mdns.h"

#include <gtest/gtest.h>

#include <string>

#include "net/discovery/service.h"

namespace discovery = torvex::net::discovery;

namespace {

TEST(MdnsLabel, MapsTheHostNameToOneLabel) {
  const std::string seventy(70, 'a');
  const std::string sixty_two(62, 'b');
  struct Case {
    std::string name;
    std::string label;
  };
  const Case cases[] = {
      {"Living Room PC", "Living-Room-PC"},
      {"PC", "PC"},
      {"M\xC3\xBCller", "M-ller"},      // one two-byte letter, one "-"
      {"PC\xF0\x9F\x98\x80x", "PC-x"},  // a four-byte character
      {"a\xFF"
       "b",
       "a-b"},  // a byte that is no UTF-8
      {"a\xC1\x81"
       "b",
       "a--b"},  // an overlong 'A' is no letter: two bytes of no UTF-8
      {"\xED\xA0\x80"
       "x",
       "x"},  // nor is an encoded surrogate a character
      {"a.b_c", "a-b-c"},
      {"..a..b..", "a--b"},  // runs are kept inside, trimmed at the ends
      {"  PC  ", "PC"},
      {"", "torvextv"},
      {"---", "torvextv"},
      {"   ", "torvextv"},
      {"!@#.", "torvextv"},
      {"\xC3\xBC", "torvextv"},
      {seventy, std::string(63, 'a')},
      {sixty_two + " more", sixty_two + "-"},  // cut after trimming: may end in "-"
      {"-" + seventy, std::string(63, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::mdns_label(c.name), c.label) << c.name;
}

TEST(MdnsId, IsFnv1aWithTheFormatsMultiplier) {
  struct Case {
    std::string name;
    std::uint64_t id;
  };
  const Case cases[] = {
      {"abc", 0x1922bb190541574bULL},
      {"", 0xcbf29ce484222325ULL},
      {"PC", 0x4cb87a07b5d1fae4ULL},
      {"Living Room PC", 0x04e3169188ee6780ULL},
      {"M\xC3\xBCller", 0x93304983f7b17fdcULL},  // UTF-8 bytes, not characters
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::mdns_id(c.name), c.id) << c.name;
  EXPECT_EQ(fmt::format("{:016x}", discovery::mdns_id("Living Room PC")), "04e3169188ee6780");
}

using Props = std::vector<discovery::TxtProperty>;

torvex::Result<discovery::ServiceRecord> build(const Props& props, std::string instance = "PC-stream") {
  return discovery::ServiceRecord::build("_torvextv._tcp.local.", std::move(instance), "PC.local.", {}, 47990, props);
}

TEST(ServiceRecord, TxtPropertyOf255BytesIsTheLimit) {
  auto ok = build({{"name", std::string(250, 'x')}});
  ASSERT_TRUE(ok.has_value()) << ok.error().chain();
  EXPECT_EQ(ok->txt.front().size(), 255u);

  auto too_long = build({{"app", "stream"}, {"name", std::string(251, 'x')}});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().chain(), "TXT property 'name' has length 256 bytes, exceeding the 255-byte limit");
}

TEST(ServiceRecord, RefusesBadKeysInOrder) {
  struct Case {
    Props props;
    std::string error;
  };
  const Case cases[] = {
      {{{"a=b", "1"}}, "TXT property key 'a=b' contains '='"},
      {{{"n\xC3\xA4me", "1"}}, "TXT property key 'n\xC3\xA4me' is not printable ASCII"},
      {{{"", "1"}}, "TXT property with an empty key"},
      // The first failing property decides.
      {{{"ok", "1"}, {"x=", std::string(300, 'v')}, {"y", std::string(300, 'v')}},
       "TXT property key 'x=' contains '='"},
  };
  for (const auto& c : cases) {
    auto r = build(c.props);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

TEST(ServiceRecord, KeepsPropertyOrderAndTheFirstOfKeysEqualIgnoringCase) {
  auto r = build({{"name", "PC"}, {"app", "stream"}, {"Name", "other"}, {"v", "1"}, {"flag", ""}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->txt, (std::vector<std::string>{"name=PC", "app=stream", "v=1", "flag="}));
}

TEST(ServiceRecord, FullNameEscapesDotAndBackslashInTheInstance) {
  auto r = build({}, "a.b\\c");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fullname(), "a\\.b\\\\c._torvextv._tcp.local.");
  EXPECT_EQ(r->instance_name().labels().front(), "a.b\\c");
}

TEST(ServiceRecord, RefusesNamesDnsCannotCarry) {
  EXPECT_FALSE(build({}, std::string(64, 'a')).has_value());
  EXPECT_FALSE(build({}, "").has_value());
  EXPECT_FALSE(discovery::ServiceRecord::build("local.", "x", "PC.local.", {}, 1, {}).has_value());
  EXPECT_FALSE(discovery::ServiceRecord::build("_x._tcp.local.", "x", "a..local.", {}, 1, {}).has_value());
}

}  // namespace
