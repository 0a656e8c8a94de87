// The test page's static-file service over real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "net/signal/http_date.h"
#include "server_fixture.h"

namespace torvex::net::signal::testkit {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargeSize = 3 * 65536 + 123;

class TestPage : public ::testing::Test {
 protected:
  TestPage() {
    scratch_.write("web/index.html", "<h1>home</h1>");
    scratch_.write("web/app.js", "console.log(1);");
    scratch_.write("web/style.css", "body{}");
    scratch_.write("web/a b.txt", "spaced");
    scratch_.write("web/data.xyz", "raw");
    scratch_.write("web/sub/index.html", "<h1>sub</h1>");
    scratch_.write("web/sub/page.html", "page");
    scratch_.write("web/large.bin", pattern_bytes(kLargeSize));
    scratch_.write("web/digits.txt", "0123456789");
    fs::create_directories(scratch_.path() / "web/noindex");
    scratch_.write("secret.txt", "outside the folder");
    server_.emplace(local_config());
  }

  std::string last_modified(const char* file) {
    auto written = fs::last_write_time(scratch_.path() / "web" / file);
    return format_http_date(std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written)));
  }

  Response get(const std::string& target, const std::map<http::field, std::string>& headers = {}) {
    return fetch(server_->port(), http::verb::get, target, headers);
  }

  ScratchDir scratch_;
  std::optional<RunningServer> server_;
};

TEST_F(TestPage, MapsPathsOntoTheFolder) {
  struct Case {
    const char* target;
    http::status status;
    const char* body;
    const char* type;
  };
  const auto ok = http::status::ok;
  const auto nf = http::status::not_found;
  const Case cases[] = {
      {"/", ok, "<h1>home</h1>", "text/html"},
      {"/index.html", ok, "<h1>home</h1>", "text/html"},
      {"/?cache=1", ok, "<h1>home</h1>", "text/html"},
      {"/app.js", ok, "console.log(1);", "text/javascript"},
      {"/style.css", ok, "body{}", "text/css"},
      {"/a%20b.txt", ok, "spaced", "text/plain"},
      {"/data.xyz", ok, "raw", "application/octet-stream"},
      {"/sub/", ok, "<h1>sub</h1>", "text/html"},
      {"/sub/page.html", ok, "page", "text/html"},
      {"/sub%2Fpage.html", ok, "page", "text/html"},
      {"//sub/./page.html", ok, "page", "text/html"},
      {"/noindex/", nf, "", nullptr},
      {"/index.html/", nf, "", nullptr},
      {"/missing.html", nf, "", nullptr},
      {"/../secret.txt", nf, "", nullptr},
      {"/sub/../../secret.txt", nf, "", nullptr},
      {"/%2e%2e/secret.txt", nf, "", nullptr},
      {"/sub/..%2F..%2Fsecret.txt", nf, "", nullptr},
      {"/..%5Csecret.txt", nf, "", nullptr},
      {"/%2Ftmp", nf, "", nullptr},
      {"/C:/secret.txt", nf, "", nullptr},
      {"/index.html%00.js", nf, "", nullptr},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    EXPECT_EQ(res.result(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    if (c.type) {
      EXPECT_EQ(res[http::field::content_type], c.type) << c.target;
    }
    // The test page is served outside the cross-origin layer.
    EXPECT_EQ(cors_header_names(res), std::vector<std::string>{}) << c.target;
  }
}

TEST_F(TestPage, FolderWithoutSlashRedirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  // Leading slashes collapse: "//sub/" would name another host.
  for (const Case& c : {Case{"/sub", "/sub/"}, Case{"/sub?x=1", "/sub/?x=1"}, Case{"/noindex", "/noindex/"},
                        Case{"//sub", "/sub/"}, Case{"///sub?x=1", "/sub/?x=1"}}) {
    auto res = get(c.target);
    EXPECT_EQ(res.result(), http::status::temporary_redirect) << c.target;
    EXPECT_EQ(res[http::field::location], c.location) << c.target;
    EXPECT_EQ(res.body(), "");
  }
}

TEST_F(TestPage, LinksAreServedOnlyWhenTheyResolveInsideTheFolder) {
  const fs::path web = scratch_.path() / "web";
  fs::create_symlink(scratch_.path() / "secret.txt", web / "out.txt");
  fs::create_symlink("/etc/passwd", web / "passwd");
  fs::create_directory_symlink(scratch_.path(), web / "up");
  fs::create_symlink(web / "app.js", web / "in.js");
  fs::create_directory_symlink(web / "sub", web / "insub");
  scratch_.write("outside/index.html", "outside index");
  fs::create_directory_symlink(scratch_.path() / "outside", web / "elsewhere");
  for (const char* target : {"/out.txt", "/passwd", "/up/secret.txt", "/elsewhere/", "/elsewhere"}) {
    auto res = get(target);
    EXPECT_EQ(res.result(), http::status::not_found) << target;
    EXPECT_EQ(res.body(), "") << target;
  }
  EXPECT_EQ(get("/in.js").body(), "console.log(1);");
  EXPECT_EQ(get("/up/web/app.js").body(), "console.log(1);");  // leaves and comes back
  EXPECT_EQ(get("/insub/page.html").body(), "page");
  EXPECT_EQ(get("/insub/").body(), "<h1>sub</h1>");
}

TEST_F(TestPage, OnlyGetAndHeadAreServed) {
  for (auto method : {http::verb::options, http::verb::post, http::verb::put, http::verb::delete_}) {
    auto res = fetch(server_->port(), method, "/");
    EXPECT_EQ(res.result(), http::status::method_not_allowed) << method;
    EXPECT_EQ(res[http::field::allow], "GET,HEAD");
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(cors_header_names(res), std::vector<std::string>{});
  }
  // The routes keep their own answers and cross-origin headers.
  auto health = get("/health");
  EXPECT_EQ(health.result(), http::status::ok);
  EXPECT_EQ(health[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(fetch(server_->port(), http::verb::options, "/health").result(), http::status::ok);
}

TEST_F(TestPage, HeadSendsTheHeadersOnly) {
  auto res = fetch(server_->port(), http::verb::head, "/app.js");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_length], "15");
  EXPECT_EQ(res[http::field::content_type], "text/javascript");
  EXPECT_EQ(res.body(), "");
  // The connection stays usable after a HEAD answer.
  Client client(server_->port());
  EXPECT_EQ(client.send(http::verb::head, "/large.bin")[http::field::content_length], std::to_string(kLargeSize));
  EXPECT_EQ(client.send(http::verb::get, "/digits.txt").body(), "0123456789");
}

TEST_F(TestPage, LargeFileArrivesWhole) {
  auto res = get("/large.bin");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_length], std::to_string(kLargeSize));
  EXPECT_EQ(res[http::field::accept_ranges], "bytes");
  EXPECT_TRUE(res.body() == pattern_bytes(kLargeSize));
}

TEST_F(TestPage, ServesByteRanges) {
  struct Case {
    const char* range;
    http::status status;
    const char* content_range;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=0-3", http::status::partial_content, "bytes 0-3/10", "0123"},
      {"bytes=7-", http::status::partial_content, "bytes 7-9/10", "789"},
      {"bytes=-2", http::status::partial_content, "bytes 8-9/10", "89"},
      {"bytes=5-100", http::status::partial_content, "bytes 5-9/10", "56789"},
      {"bytes=10-", http::status::range_not_satisfiable, "bytes */10", ""},
      {"bytes=-0", http::status::range_not_satisfiable, "bytes */10", ""},
      {"bytes=3-1", http::status::ok, nullptr, "0123456789"},
      {"bytes=0-1,3-4", http::status::ok, nullptr, "0123456789"},
      {"lines=1-2", http::status::ok, nullptr, "0123456789"},
  };
  for (const auto& c : cases) {
    auto res = get("/digits.txt", {{http::field::range, c.range}});
    EXPECT_EQ(res.result(), c.status) << c.range;
    EXPECT_EQ(res.body(), c.body) << c.range;
    if (c.content_range) {
      EXPECT_EQ(res[http::field::content_range], c.content_range) << c.range;
    } else {
      EXPECT_EQ(res.count(http::field::content_range), 0u) << c.range;
    }
  }
}

TEST_F(TestPage, RangeAcrossChunkBoundaries) {
  auto res = get("/large.bin", {{http::field::range, "bytes=65530-131080"}});
  EXPECT_EQ(res.result(), http::status::partial_content);
  EXPECT_EQ(res[http::field::content_range], "bytes 65530-131080/" + std::to_string(kLargeSize));
  EXPECT_TRUE(res.body() == pattern_bytes(kLargeSize).substr(65530, 131080 - 65530 + 1));
}

TEST_F(TestPage, IfRangeWithAnotherDateSendsTheWholeFile) {
  auto stale =
      get("/digits.txt", {{http::field::range, "bytes=0-1"}, {http::field::if_range, "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(stale.result(), http::status::ok);
  EXPECT_EQ(stale.body(), "0123456789");
  auto current =
      get("/digits.txt", {{http::field::range, "bytes=0-1"}, {http::field::if_range, last_modified("digits.txt")}});
  EXPECT_EQ(current.result(), http::status::partial_content);
  EXPECT_EQ(current.body(), "01");
}

TEST_F(TestPage, ConditionalOnModificationTime) {
  const std::string modified = last_modified("app.js");
  auto first = get("/app.js");
  EXPECT_EQ(first[http::field::last_modified], modified);

  auto same = get("/app.js", {{http::field::if_modified_since, modified}});
  EXPECT_EQ(same.result(), http::status::not_modified);
  EXPECT_EQ(same.body(), "");

  struct Case {
    std::map<http::field, std::string> headers;
    http::status status;
  };
  const Case cases[] = {
      {{{http::field::if_modified_since, "Fri, 01 Jan 2100 00:00:00 GMT"}}, http::status::not_modified},
      {{{http::field::if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT"}}, http::status::ok},
      {{{http::field::if_modified_since, "not a date"}}, http::status::ok},
      {{{http::field::if_modified_since, modified}, {http::field::if_none_match, "\"x\""}}, http::status::ok},
  };
  for (const auto& c : cases) EXPECT_EQ(get("/app.js", c.headers).result(), c.status);
}

TEST_F(TestPage, FilesAreReadAtEachRequest) {
  EXPECT_EQ(get("/digits.txt").body(), "0123456789");
  scratch_.write("web/digits.txt", "changed");
  scratch_.write("web/new.txt", "new");
  EXPECT_EQ(get("/digits.txt").body(), "changed");
  EXPECT_EQ(get("/new.txt").body(), "new");
}

// The page that ships in web/, served from the source tree's root.
TEST(ShippedTestPage, IsServedWithItsScript) {
  const auto previous = fs::current_path();
  fs::current_path(TORVEX_SOURCE_DIR);
  {
    RunningServer server(local_config());
    ASSERT_TRUE(server.serving());
    auto page = fetch(server.port(), http::verb::get, "/");
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_EQ(page[http::field::content_type], "text/html");
    EXPECT_NE(page.body().find("<script src=\"app.js\"></script>"), std::string::npos);
    auto script = fetch(server.port(), http::verb::get, "/app.js");
    EXPECT_EQ(script.result(), http::status::ok);
    EXPECT_EQ(script[http::field::content_type], "text/javascript");
    EXPECT_NE(script.body().find("t: \"hello\""), std::string::npos);
  }
  fs::current_path(previous);
}

}  // namespace
}  // namespace torvex::net::signal::testkit
