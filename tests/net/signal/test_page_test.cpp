// The search for the test-page folder and the program path it starts from.
#include <gtest/gtest.h>

#include <windows.h>
#include <libloaderapi.h>

#include <filesystem>

#include "common/log.h"
#include "net/signal/http_test_page.h"
#include "server_fixture.h"
#include "winshim/sim.h"

namespace torvex::net::signal::testkit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoFolderWarning =
    "no ./web directory found - the browser test page will 404. Run from the stream-host folder, or use `";

class TestPageSearch : public ::testing::Test {
 protected:
  TestPageSearch() { place_program(); }
  void place_program() const { scratch_.write(exe().lexically_relative(scratch_.path()), "program"); }

  // A program at <scratch>/app/build/bin/host.exe.
  fs::path exe() const { return scratch_.path() / "app" / "build" / "bin" / "host.exe"; }

  std::vector<log::Record> signal_lines() const {
    std::vector<log::Record> out;
    for (auto& r : capture_.records()) {
      if (r.target == "torvex_stream_host::net::signal") out.push_back(r);
    }
    return out;
  }

  ScratchDir scratch_;
  log::Capture capture_;
};

TEST_F(TestPageSearch, TakesTheFirstCandidateWithAnIndexFile) {
  struct Case {
    std::vector<const char*> index_files;  // relative to the scratch folder
    fs::path expected;                     // relative to the scratch folder's layout
  };
  const fs::path exe_dir = exe().parent_path();
  const Case cases[] = {
      {{"web/index.html", "app/build/bin/web/index.html"}, "web"},
      {{"app/build/bin/web/index.html", "app/web/index.html"}, exe_dir / "web"},
      {{"web/other.html", "app/build/bin/web/index.html"}, exe_dir / "web"},
      {{"web/index.html/x", "app/build/bin/web/index.html"}, exe_dir / "web"},  // a folder named index.html
      {{"web/index.html/x", "app/web/index.html"}, exe_dir / ".." / ".." / "web"},
  };
  for (const auto& c : cases) {
    fs::remove_all(scratch_.path() / "web");
    fs::remove_all(scratch_.path() / "app");
    place_program();
    for (const char* f : c.index_files) scratch_.write(f, "x");
    capture_.clear();
    const auto found = find_test_page_dir(exe());
    ASSERT_TRUE(found) << c.expected;
    EXPECT_EQ(*found, c.expected);
    auto lines = signal_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].message, "serving test page from " + c.expected.string());
  }
}

TEST_F(TestPageSearch, NothingFoundIsAWarning) {
  scratch_.write("web/readme.txt", "no index");
  fs::create_directories(scratch_.path() / "app/build/bin/web/index.html");
  EXPECT_EQ(find_test_page_dir(exe()), std::nullopt);
  auto lines = signal_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_TRUE(lines[0].message.starts_with(kNoFolderWarning)) << lines[0].message;
  EXPECT_TRUE(lines[0].message.ends_with("`.")) << lines[0].message;
}

TEST_F(TestPageSearch, WithoutAProgramPathOnlyWebIsTried) {
  scratch_.write("app/web/index.html", "the ../../web of a program in app/build/bin");
  EXPECT_TRUE(find_test_page_dir(exe()));
  EXPECT_EQ(find_test_page_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(find_test_page_dir(fs::path("host.exe")), std::nullopt);  // no parent folder
  scratch_.write("web/index.html", "x");
  EXPECT_EQ(find_test_page_dir(std::nullopt), fs::path("web"));
}

TEST_F(TestPageSearch, LinksAreFollowed) {
  scratch_.write("real.html", "x");
  fs::create_directories(scratch_.path() / "web");
  fs::create_symlink(scratch_.path() / "missing.html", scratch_.path() / "web/index.html");
  EXPECT_EQ(find_test_page_dir(std::nullopt), std::nullopt);
  fs::remove(scratch_.path() / "web/index.html");
  fs::create_symlink(scratch_.path() / "real.html", scratch_.path() / "web/index.html");
  EXPECT_EQ(find_test_page_dir(std::nullopt), fs::path("web"));
}

TEST(ProgramPath, ComesFromTheSystem) {
  winshim::sim::reset();
  auto path = current_exe_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "signal_server_test");
  EXPECT_TRUE(fs::equivalent(*path, fs::read_symlink("/proc/self/exe")));

  winshim::sim::fail_call("GetModuleFileNameW", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(current_exe_path(), std::nullopt);
}

TEST(ProgramPath, ShortBufferIsCutAndReported) {
  winshim::sim::reset();
  wchar_t small[4];
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  const std::string real = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(std::wstring(small), std::wstring(real.begin(), real.begin() + 3));
  EXPECT_EQ(small[3], L'\0');
}

TEST(ServerTestPage, SwitchedOffMeansNoSearchAndNoLine) {
  ScratchDir scratch;
  scratch.write("web/index.html", "x");
  log::Capture capture;
  auto config = local_config();
  config.serve_test_page = false;
  RunningServer server(config);
  ASSERT_TRUE(server.serving());
  auto res = fetch(server.port(), http::verb::get, "/index.html");
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_TRUE(capture.find("test page").empty());
}

}  // namespace
}  // namespace torvex::net::signal::testkit
