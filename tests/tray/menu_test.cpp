// The tray window procedure: the icon's callback, the popup menu and its
// commands, driven directly on the test thread.
#include <windows.h>

#include <gtest/gtest.h>

#include "tray/client.h"
#include "tray/menu.h"
#include "tray_fixture.h"
#include "winshim/sim.h"

namespace torvex::tray {
namespace {

using namespace testkit;
namespace ui = winshim::sim::ui;

const HWND kWindow = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x5000));

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winshim::sim::reset();
    SERVER_PORT = 0;
  }
  void TearDown() override { SERVER_PORT = 0; }

  // Starts the fake desktop program and points the client at it.
  FakeDesktop& start_fake(const std::vector<std::string>& options) {
    fake_.emplace(files, options);
    SERVER_PORT = fake_->wait_port(appdata_dir);
    return *fake_;
  }
  LRESULT icon(LPARAM mouse) { return tray_window_proc(kWindow, kTrayCallbackMessage, 1, mouse); }

  ScratchDir scratch;
  fs::path appdata_dir = scratch.path() / "appdata";
  EnvVar appdata{"APPDATA", appdata_dir.string()};
  FakeFiles files{scratch.path() / "report.json", scratch.path() / "requests.log"};
  std::optional<FakeDesktop> fake_;
};

struct MenuCase {
  const char* name;
  std::vector<std::string> options;  // empty name list and reachable=false: no program
  bool reachable;
  UINT media_flags;
  UINT stream_flags;
  friend void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }
};

class MenuStateTest : public MenuTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuStateTest, RightClickShowsSixEntriesAndDismissingSendsNothingMore) {
  if (GetParam().reachable) {
    start_fake(GetParam().options);
  } else {
    SERVER_PORT = unused_port();
  }
  ui::set_cursor_pos(POINT{1500, 1060});
  EXPECT_EQ(icon(WM_RBUTTONUP), 0);

  const auto menus = ui::shown_menus();
  ASSERT_EQ(menus.size(), 1u);
  const std::vector<ui::MenuItem> expected = {
      {MF_STRING, 1, L"Open dashboard"},
      {MF_SEPARATOR, 0, L""},
      {GetParam().media_flags, 2, L"Share movies, shows && music"},
      {GetParam().stream_flags, 3, L"Stream this PC"},
      {MF_SEPARATOR, 0, L""},
      {MF_STRING, 4, L"Quit TorvexTV Desktop"},
  };
  ASSERT_EQ(menus[0].items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(menus[0].items[i].flags, expected[i].flags) << i;
    EXPECT_EQ(menus[0].items[i].id, expected[i].id) << i;
    EXPECT_EQ(menus[0].items[i].text, expected[i].text) << i;
  }
  EXPECT_EQ(menus[0].flags, 0x122u);
  EXPECT_EQ(menus[0].x, 1500);
  EXPECT_EQ(menus[0].y, 1060);
  EXPECT_EQ(menus[0].owner, kWindow);
  EXPECT_EQ(ui::foreground_windows(), std::vector<HWND>{kWindow});
  const auto posted = ui::posted_messages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].hwnd, kWindow);
  EXPECT_EQ(posted[0].message, static_cast<UINT>(WM_NULL));
  EXPECT_EQ(ui::live_menus(), 0);

  if (GetParam().reachable) {
    const auto log = read_log(files.log);
    ASSERT_EQ(log.size(), 1u);  // the query only
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/api/features");
  }
  EXPECT_TRUE(ui::shell_execute_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    States, MenuStateTest,
    ::testing::Values(MenuCase{"all_on", {"--media", "--stream", "--running"}, true, MF_CHECKED, MF_CHECKED},
                      MenuCase{"media_only", {"--media"}, true, MF_CHECKED, MF_STRING},
                      MenuCase{"stream_not_running", {"--stream"}, true, MF_STRING, MF_STRING},
                      MenuCase{"running_stream", {"--stream", "--running"}, true, MF_STRING, MF_CHECKED},
                      MenuCase{"unreachable", {}, false, MF_STRING, MF_STRING}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MenuTest, UnreachableProgramStillOpensTheDashboardFromTheMenu) {
  SERVER_PORT = unused_port();
  ui::set_menu_chooser([](const ui::PopupMenu&) { return UINT_PTR{1}; });
  icon(WM_RBUTTONUP);
  ASSERT_EQ(ui::shell_execute_calls().size(), 1u);
  EXPECT_EQ(ui::shell_execute_calls()[0].file, L"http://127.0.0.1:" + std::to_wstring(SERVER_PORT) + L"/");
}

struct SwitchCase {
  const char* name;
  std::vector<std::string> options;
  UINT command;
  std::string body;
  std::string body_back;  // the second switch undoes the first
  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
};

class SwitchTest : public MenuTest, public ::testing::WithParamInterface<SwitchCase> {};

// A switch asks the program again and sends the opposite of that answer,
// whether chosen in the menu or sent as WM_COMMAND.
TEST_P(SwitchTest, SendsTheOppositeOfAFreshQuery) {
  start_fake(GetParam().options);
  EXPECT_EQ(tray_window_proc(kWindow, WM_COMMAND, GetParam().command, 0), 0);
  ui::set_menu_chooser([](const ui::PopupMenu&) { return UINT_PTR{GetParam().command}; });
  icon(WM_RBUTTONUP);

  const auto log = read_log(files.log);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].path, "/api/features");
  EXPECT_EQ(log[1].body, GetParam().body);
  EXPECT_EQ(log[1].content_length, std::to_string(GetParam().body.size()));
  EXPECT_EQ(log[1].content_type, "application/json");
  EXPECT_EQ(log[2].method, "GET");  // the menu's query
  EXPECT_EQ(log[3].method, "GET");  // the fresh query of the choice
  EXPECT_EQ(log[4].method, "POST");
  EXPECT_EQ(log[4].body, GetParam().body_back);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchTest,
    ::testing::Values(
        SwitchCase{"media_on", {"--media"}, kCmdSwitchMedia, R"({"media":false})", R"({"media":true})"},
        SwitchCase{"media_off", {"--stream", "--running"}, kCmdSwitchMedia, R"({"media":true})", R"({"media":false})"},
        SwitchCase{
            "stream_running", {"--stream", "--running"}, kCmdSwitchStream, R"({"stream":false})", R"({"stream":true})"},
        SwitchCase{"stream_not_running", {"--stream"}, kCmdSwitchStream, R"({"stream":true})", R"({"stream":false})"},
        SwitchCase{"stream_off", {"--media"}, kCmdSwitchStream, R"({"stream":true})", R"({"stream":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MouseCase {
  const char* name;
  LPARAM lparam;
  bool opens_dashboard;
  bool shows_menu;
  friend void PrintTo(const MouseCase& c, std::ostream* os) { *os << c.name; }
};

class MouseTest : public MenuTest, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(MouseTest, OnlyDoubleClickAndRightButtonUpAct) {
  SERVER_PORT = unused_port();
  EXPECT_EQ(icon(GetParam().lparam), 0);
  EXPECT_EQ(ui::shell_execute_calls().size(), GetParam().opens_dashboard ? 1u : 0u);
  EXPECT_EQ(ui::shown_menus().size(), GetParam().shows_menu ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Mouse, MouseTest,
                         ::testing::Values(MouseCase{"double_click", WM_LBUTTONDBLCLK, true, false},
                                           MouseCase{"right_up", WM_RBUTTONUP, false, true},
                                           MouseCase{"high_bits_ignored", (LPARAM{1} << 32) | WM_LBUTTONDBLCLK, true,
                                                     false},
                                           MouseCase{"left_up", WM_LBUTTONUP, false, false},
                                           MouseCase{"left_down", WM_LBUTTONDOWN, false, false},
                                           MouseCase{"right_down", WM_RBUTTONDOWN, false, false},
                                           MouseCase{"right_double_click", WM_RBUTTONDBLCLK, false, false},
                                           MouseCase{"move", WM_MOUSEMOVE, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MenuTest, QuitCommandAndDestroyEndTheLoop) {
  struct Case {
    UINT msg;
    WPARAM wparam;
    std::optional<int> quit;
  };
  const Case cases[] = {
      {WM_COMMAND, kCmdQuit, 0},
      {WM_COMMAND, (WPARAM{1} << 16) | kCmdQuit, 0},  // only the low 16 bits name the command
      {WM_DESTROY, 0, 0},
      {WM_COMMAND, 0, std::nullopt},
      {WM_COMMAND, 9, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_window_proc(kWindow, c.msg, c.wparam, 0), 0);
    EXPECT_EQ(ui::take_quit(), c.quit) << c.msg << " " << c.wparam;
  }
  EXPECT_TRUE(ui::shell_execute_calls().empty());
}

TEST_F(MenuTest, MenuThatCannotBeCreatedIsNotShown) {
  SERVER_PORT = unused_port();
  winshim::sim::fail_call("CreatePopupMenu", E_OUTOFMEMORY);
  EXPECT_EQ(icon(WM_RBUTTONUP), 0);
  EXPECT_TRUE(ui::shown_menus().empty());
}

TEST_F(MenuTest, FailingMenuCallsAreIgnored) {
  SERVER_PORT = unused_port();
  winshim::sim::fail_call("AppendMenuW", E_FAIL);  // the first entry is lost
  winshim::sim::fail_call("GetCursorPos", E_FAIL);
  winshim::sim::fail_call("PostMessageW", E_FAIL);
  ui::set_cursor_pos(POINT{300, 400});
  ui::set_menu_chooser([](const ui::PopupMenu&) { return UINT_PTR{1}; });
  icon(WM_RBUTTONUP);
  const auto menus = ui::shown_menus();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].items.size(), 5u);
  EXPECT_EQ(menus[0].x, 0);
  EXPECT_EQ(menus[0].y, 0);
  EXPECT_EQ(ui::live_menus(), 0);
  EXPECT_TRUE(ui::shell_execute_calls().empty());  // "Open dashboard" was not there to choose
}

}  // namespace
}  // namespace torvex::tray
