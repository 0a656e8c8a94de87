// The pure pieces of the HTTP server: dates, ranges, request paths, types.
#include <gtest/gtest.h>

#include <chrono>

#include "net/signal/http_date.h"
#include "net/signal/http_range.h"
#include "net/signal/http_target.h"
#include "net/signal/static_files.h"

namespace torvex::net::signal {
namespace {

using std::chrono::sys_seconds;
constexpr sys_seconds kRfcExample{std::chrono::seconds{784111777}};  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, WritesImfFixdate) {
  EXPECT_EQ(format_http_date(kRfcExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(sys_seconds{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(sys_seconds{std::chrono::seconds{951782400}}), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpDate, ReadsTheThreeForms) {
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parse_http_date(text), kRfcExample) << text;
  }
  EXPECT_EQ(parse_http_date(format_http_date(sys_seconds{std::chrono::seconds{1700000000}})),
            sys_seconds{std::chrono::seconds{1700000000}});
}

TEST(HttpDate, RejectsMalformedOrImpossibleDates) {
  for (const char* text :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 30 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z", "yesterday"}) {
    EXPECT_EQ(parse_http_date(text), std::nullopt) << text;
  }
}

struct RangeCase {
  const char* header;
  uint64_t size;
  RangeDecision expected;
};

TEST(HttpRange, EvaluatesAgainstTheFileSize) {
  using K = RangeDecision::Kind;
  const RangeDecision full{};
  const RangeDecision unsatisfiable{K::Unsatisfiable, {}};
  const RangeCase cases[] = {
      {"bytes=0-9", 100, {K::Partial, {0, 9}}},
      {"bytes=90-", 100, {K::Partial, {90, 99}}},
      {"bytes=-10", 100, {K::Partial, {90, 99}}},
      {"bytes=-500", 100, {K::Partial, {0, 99}}},
      {"bytes=50-5000", 100, {K::Partial, {50, 99}}},
      {"bytes=99-99", 100, {K::Partial, {99, 99}}},
      {" Bytes = 1-2 ", 100, {K::Partial, {1, 2}}},
      {"bytes=1-2,", 100, {K::Partial, {1, 2}}},
      {"bytes=100-", 100, unsatisfiable},
      {"bytes=100-200", 100, unsatisfiable},
      {"bytes=-0", 100, unsatisfiable},
      {"bytes=0-0", 0, unsatisfiable},
      {"bytes=-5", 0, unsatisfiable},
      {"bytes=200-300,400-", 100, unsatisfiable},
      {"bytes=0-1,5-6", 100, full},  // several ranges: whole file
      {"bytes=5-2", 100, full},      // last before first: invalid, ignored
      {"bytes=a-b", 100, full},
      {"bytes=1", 100, full},
      {"bytes=", 100, full},
      {"items=0-1", 100, full},
      {"bytes=0-99999999999999999999999", 100, full},
      {"", 100, full},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_range(c.header, c.size), c.expected) << c.header << " size " << c.size;
  }
}

TEST(HttpTarget, SplitsPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/health", "/health", ""},
      {"/health?x=1&y", "/health", "x=1&y"},
      {"/", "/", ""},
      {"http://host:1/a/b?q", "/a/b", "q"},
      {"HTTP://host", "/", ""},
      {"*", "", ""},
      {"health", "", ""},
  };
  for (const auto& c : cases) {
    auto t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

TEST(StaticFilePath, DecodesPlainSegments) {
  struct Case {
    const char* raw;
    std::vector<std::string> segments;
    bool trailing_slash;
  };
  const Case cases[] = {
      {"/", {}, true},
      {"/index.html", {"index.html"}, false},
      {"/a%20b.txt", {"a b.txt"}, false},
      {"/sub/", {"sub"}, true},
      {"//sub//./x.js", {"sub", "x.js"}, false},
      {"/sub%2Fx.js", {"sub", "x.js"}, false},
      {"/%zz%4", {"%zz%4"}, false},
      {"/%C3%A9t%C3%A9.txt", {"\xC3\xA9t\xC3\xA9.txt"}, false},
      {"/..a/b..", {"..a", "b.."}, false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_file_path(c.raw);
    ASSERT_TRUE(decoded) << c.raw;
    EXPECT_EQ(decoded->segments, c.segments) << c.raw;
    EXPECT_EQ(decoded->trailing_slash, c.trailing_slash) << c.raw;
  }
}

TEST(StaticFilePath, RefusesWhatCouldLeaveTheFolder) {
  for (const char* raw :
       {"/..", "/../x", "/a/../../x", "/%2e%2e/x", "/a/..%2Fx", "/..%2f..%2fetc/passwd", "/a%5C..%5Cx", "/a\\b",
        "/C:/x", "/c%3A%5Cx", "/index.html:stream", "/a%00.html", "/%FF.html", "/%C0%AF", "", "index.html"}) {
    EXPECT_EQ(decode_file_path(raw), std::nullopt) << raw;
  }
}

TEST(StaticFileType, GuessesByExtension) {
  struct Case {
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"index.html", "text/html"},
      {"INDEX.HTM", "text/html"},
      {"app.js", "text/javascript"},
      {"style.css", "text/css"},
      {"a.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"p.png", "image/png"},
      {"readme", "application/octet-stream"},
      {"data.xyz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace torvex::net::signal
