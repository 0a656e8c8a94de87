#include "common/error.h"

#include <gtest/gtest.h>

namespace torvex {
namespace {

TEST(Error, ChainAndFormats) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "middle");
  EXPECT_EQ(e.chain(), "outer: middle: inner");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: inner");
  EXPECT_EQ(fmt::format("{:#}", Error("alone")), "alone");
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail("bad input");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "bad input");
}

struct ReportCase {
  const char* name;
  Error error;
  const char* expected;
};

TEST(Error, ReportLayout) {
  const ReportCase cases[] = {
      {"no cause", Error("listen failed"), "Error: listen failed\n"},
      {"one cause", Error("bind 0.0.0.0:1", Error("Address in use")),
       "Error: bind 0.0.0.0:1\n\nCaused by:\n    Address in use\n"},
      {"one multi-line cause", Error("top", Error("line one\nline two")),
       "Error: top\n\nCaused by:\n    line one\n    line two\n"},
      {"numbered causes", Error("a", Error("b", Error("c"))), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {"numbered multi-line", Error("a", Error("b\nb2", Error("c"))),
       "Error: a\n\nCaused by:\n    0: b\n       b2\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected) << c.name;
}

TEST(Error, ReportNumbersPastNineStayAligned) {
  Error e("last");
  for (int i = 10; i >= 0; --i) e = Error("m" + std::to_string(i), e);
  const std::string r = Error("top", e).report();
  EXPECT_NE(r.find("\n    9: m9\n   10: m10\n   11: last\n"), std::string::npos) << r;
}

}  // namespace
}  // namespace torvex
