// tray_main end to end with the fake desktop program: single instance, the
// start of the program, the port wait, the icon, the menu and the quit.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "common/hresult.h"
#include "tray/client.h"
#include "tray/menu.h"
#include "tray/program.h"
#include "tray_fixture.h"
#include "winshim/sim.h"

namespace torvex::tray {
namespace {

using namespace testkit;
using namespace std::chrono_literals;
namespace ui = winshim::sim::ui;
namespace simp = winshim::sim::process;

std::wstring wide(const fs::path& p) { return utf8_to_utf16(p.string()); }
std::wstring dashboard(std::uint16_t port) { return L"http://127.0.0.1:" + std::to_wstring(port) + L"/"; }

std::vector<std::wstring> opened() {
  std::vector<std::wstring> urls;
  for (const auto& c : ui::shell_execute_calls()) urls.push_back(c.file.value_or(L"<null>"));
  return urls;
}

std::vector<DWORD> icon_messages() {
  std::vector<DWORD> out;
  for (const auto& c : ui::notify_icon_calls()) out.push_back(c.message);
  return out;
}

class TrayMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winshim::sim::reset();
    SERVER_PORT = 0;
    fs::create_directories(bin_dir);
    simp::set_module_file_name(wide(bin_dir / "torvex_tray.exe"));
  }

  void TearDown() override {
    finish();
    for (const auto& p : simp::started()) {
      if (process_alive(p.pid)) ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, WNOHANG);
    }
    SERVER_PORT = 0;
  }

  void install(const std::vector<std::string>& options) { install_fake(bin_dir, files, options); }
  void write_runtime(std::uint16_t port) {
    write_file(appdata_dir / "TorvexTVDesktop" / "runtime.json", "{\"port\":" + std::to_string(port) + "}");
  }

  void start_tray() {
    tray_ = std::thread([] { tray_main(); });
  }
  // The tray's window, once its icon is shown.
  HWND wait_icon() {
    hwnd_ = ui::wait_for_icon(60s);
    return hwnd_;
  }
  void post(UINT msg, WPARAM wparam, LPARAM lparam) { PostMessageW(hwnd_, msg, wparam, lparam); }
  void click(LPARAM mouse) { post(kTrayCallbackMessage, 1, mouse); }
  // Quits the tray (when its loop runs) and waits for tray_main to return.
  void finish() {
    if (!tray_.joinable()) return;
    if (hwnd_ != nullptr) post(WM_COMMAND, kCmdQuit, 0);
    tray_.join();
  }
  // Waits for tray_main to return by itself.
  void join() { tray_.join(); }

  int child_pid() {
    const auto s = simp::started();
    return s.size() == 1 ? s[0].pid : -1;
  }

  ScratchDir scratch;
  fs::path appdata_dir = scratch.path() / "appdata";
  fs::path bin_dir = scratch.path() / "bin";
  EnvVar appdata{"APPDATA", appdata_dir.string()};
  EnvVar objects{"WINSHIM_OBJECT_DIR", (scratch.path() / "objects").string()};
  FakeFiles files{scratch.path() / "report.json", scratch.path() / "requests.log"};
  std::thread tray_;
  HWND hwnd_ = nullptr;
};

TEST_F(TrayMainTest, SecondInstanceOpensDashboardAndEndsWithoutIcon) {
  HANDLE other = CreateMutexW(nullptr, TRUE, L"Global\\TorvexTVDesktopTray");  // the running tray
  ASSERT_NE(other, nullptr);
  install({});

  tray_main();  // no port yet: ends silently
  EXPECT_TRUE(opened().empty());

  write_runtime(4567);
  tray_main();
  EXPECT_EQ(opened(), std::vector<std::wstring>{dashboard(4567)});
  EXPECT_TRUE(ui::notify_icon_calls().empty());
  EXPECT_TRUE(simp::started().empty());
  EXPECT_TRUE(ui::message_box_calls().empty());
  CloseHandle(other);
}

TEST_F(TrayMainTest, StartsTheDesktopProgramWithItsEnvironmentAndFolder) {
  EnvVar no_browser{"TORVEX_NO_BROWSER", "0"};  // replaced, not kept twice
  EnvVar marker{"TRAY_TEST_MARKER", "kept"};
  install({"--media"});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);

  const auto started = simp::started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, (bin_dir / "TorvexTV-Desktop.exe").string());
  EXPECT_EQ(started[0].argv, std::vector<std::string>{(bin_dir / "TorvexTV-Desktop.exe").string()});
  EXPECT_EQ(started[0].creation_flags & CREATE_NO_WINDOW, static_cast<DWORD>(CREATE_NO_WINDOW));
  EXPECT_EQ(started[0].directory, bin_dir.string());

  // What the program itself saw.
  const auto report = nlohmann::json::parse(wait_report(files.report));
  EXPECT_EQ(report["cwd"], bin_dir.string());
  EXPECT_EQ(report["env"]["TORVEX_NO_BROWSER"], "1");
  EXPECT_EQ(report["env"]["TRAY_TEST_MARKER"], "kept");
  EXPECT_EQ(report["env"]["APPDATA"], appdata_dir.string());
  const auto argv = report["argv"].get<std::vector<std::string>>();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.back(), "--media");  // nothing after the wrapper's own options
  int no_browser_entries = 0;
  for (const auto& e : started[0].env) no_browser_entries += e.rfind("TORVEX_NO_BROWSER=", 0) == 0;
  EXPECT_EQ(no_browser_entries, 1);

  const auto port = wait_runtime_port(appdata_dir);
  ASSERT_TRUE(port);
  EXPECT_EQ(SERVER_PORT, *port);
  EXPECT_EQ(opened(), std::vector<std::wstring>{dashboard(*port)});
}

TEST_F(TrayMainTest, IconDataAndItsRemovalAtQuit) {
  install({});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  finish();

  const auto calls = ui::notify_icon_calls();
  ASSERT_EQ(icon_messages(), (std::vector<DWORD>{NIM_ADD, NIM_DELETE}));
  const NOTIFYICONDATAW& d = calls[0].data;
  EXPECT_EQ(d.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(d.hWnd, hwnd_);
  EXPECT_EQ(d.uID, 1u);
  EXPECT_EQ(d.uFlags, 7u);
  EXPECT_EQ(d.uCallbackMessage, 0x8001u);
  EXPECT_EQ(std::wstring(d.szTip), L"TorvexTV Desktop");
  EXPECT_EQ(d.hIcon, ui::stock_application_icon());  // no icon.ico beside the tray
  EXPECT_EQ(d.dwState, 0u);
  EXPECT_EQ(d.uVersion, 0u);
  EXPECT_EQ(std::memcmp(&calls[1].data, &d, sizeof d), 0);  // removed with the same data
}

TEST_F(TrayMainTest, IconFileBesideTheTray) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // icon.ico content
    bool loaded;
  };
  const std::string ico("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\0\0\0\0\x16\0\0\0", 22);
  const Case cases[] = {{"valid", ico, true}, {"broken", std::string("not an icon"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine of its own: the earlier tray still holds its mutex.
    EnvVar machine{"WINSHIM_OBJECT_DIR", (scratch.path() / "objects" / c.name).string()};
    winshim::sim::reset();
    ui::set_small_icon_size(20, 20);  // e.g. at 125 % scaling
    simp::set_module_file_name(wide(bin_dir / "torvex_tray.exe"));
    write_file(bin_dir / "icon.ico", *c.file);
    write_runtime(unused_port());
    start_tray();
    ASSERT_NE(wait_icon(), nullptr);
    finish();
    const auto loads = ui::load_image_calls();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].name, wide(bin_dir / "icon.ico"));
    EXPECT_EQ(loads[0].type, static_cast<UINT>(IMAGE_ICON));
    EXPECT_TRUE(loads[0].flags & LR_LOADFROMFILE);
    const HICON shown = ui::notify_icon_calls().at(0).data.hIcon;
    EXPECT_EQ(shown, c.loaded ? static_cast<HICON>(loads[0].result) : ui::stock_application_icon());
    EXPECT_NE(shown, nullptr);
    if (c.loaded) {
      // The notification area shows small icons (SM_CXSMICON x SM_CYSMICON;
      // LR_DEFAULTSIZE would give the large size, the file's own is 16 x 16).
      const auto size = ui::icon_size(shown);
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(size->cx, 20);
      EXPECT_EQ(size->cy, 20);
    }
    hwnd_ = nullptr;
  }
}

TEST_F(TrayMainTest, QuitLeavesAProgramThatEndsByItself) {
  install({});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  const int pid = child_pid();
  post(WM_COMMAND, kCmdQuit, 0);
  join();

  const auto log = read_log(files.log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/quit");
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_TRUE(simp::terminated().empty());
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(TrayMainTest, QuitTerminatesAProgramStillRunningWithExitCode1) {
  install({"--refuse-quit"});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  const int pid = child_pid();
  post(WM_CLOSE, 0, 0);  // the window's destruction ends the loop as well
  join();

  ASSERT_EQ(read_log(files.log).size(), 1u);
  const auto terminated = simp::terminated();
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0].pid, pid);
  EXPECT_EQ(terminated[0].exit_code, 1u);
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(TrayMainTest, ProgramStartedOtherwiseIsOnlyAskedToQuit) {
  fs::create_directories(bin_dir / "TorvexTV-Desktop.exe");  // a folder is no program
  FakeDesktop fake(files, {});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  const std::uint16_t port = fake.wait_port(appdata_dir);
  EXPECT_EQ(opened(), std::vector<std::wstring>{dashboard(port)});
  finish();

  EXPECT_TRUE(simp::started().empty());
  EXPECT_TRUE(simp::terminated().empty());
  const auto log = read_log(files.log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/quit");
}

TEST_F(TrayMainTest, FailedMutexAndFailedStartAreIgnored) {
  winshim::sim::fail_call("CreateMutexW", E_ACCESSDENIED);        // counts as the first instance
  write_file(bin_dir / "TorvexTV-Desktop.exe", "not a program");  // not executable: the start fails
  FakeDesktop fake(files, {});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  EXPECT_EQ(winshim::sim::call_count("CreateProcessW"), 1);
  EXPECT_TRUE(simp::started().empty());
  finish();
  EXPECT_EQ(winshim::sim::call_count("TerminateProcess"), 0);
  EXPECT_EQ(read_log(files.log).size(), 1u);  // the quit request
}

TEST_F(TrayMainTest, FailedInquiryAtQuitLeadsToTermination) {
  install({});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  winshim::sim::fail_call("GetExitCodeProcess", E_FAIL);
  finish();
  EXPECT_EQ(read_log(files.log).size(), 1u);  // asked to quit, and it did
  EXPECT_EQ(winshim::sim::call_count("TerminateProcess"), 1);
  EXPECT_TRUE(simp::terminated().empty());  // it had ended: nothing left to kill
}

// A runtime.json left by an earlier run is taken at once, before the new
// program has written its own port; the port is never read again.
TEST_F(TrayMainTest, StaleRuntimeFileIsTakenAtTheFirstRead) {
  const std::uint16_t stale = unused_port();
  write_runtime(stale);
  install({"--port-delay", "1"});
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  EXPECT_EQ(SERVER_PORT, stale);
  EXPECT_EQ(opened(), std::vector<std::wstring>{dashboard(stale)});
  // The program writes its own port a second later; the tray keeps the stale one.
  std::optional<std::uint16_t> now;
  ASSERT_TRUE(eventually([&] { return (now = wait_runtime_port(appdata_dir)) != stale; }));
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(*now, stale);

  const int pid = child_pid();
  finish();
  EXPECT_EQ(SERVER_PORT, stale);
  EXPECT_TRUE(read_log(files.log).empty());  // the quit request went to the stale port
  ASSERT_EQ(simp::terminated().size(), 1u);
  EXPECT_EQ(simp::terminated()[0].pid, pid);
}

TEST_F(TrayMainTest, NoPortWithin20SecondsShowsMessageAndLeavesProgramRunning) {
  install({"--no-port"});
  start_tray();
  join();

  const auto boxes = ui::message_box_calls();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].caption, L"TorvexTV Desktop");
  EXPECT_EQ(boxes[0].type, 0x10010u);
  EXPECT_EQ(boxes[0].text,
            L"TorvexTV Desktop could not start its library server.\n\nTry running the installer again. If it "
            L"keeps happening, there will be a torvextv-desktop-error.log in the install folder saying why.");
  EXPECT_TRUE(ui::notify_icon_calls().empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(SERVER_PORT, 0);
  EXPECT_TRUE(simp::terminated().empty());
  EXPECT_TRUE(process_alive(child_pid()));
}

TEST_F(TrayMainTest, MenuOfTheRunningTray) {
  install({"--media", "--stream", "--running"});
  // Dismiss, switch media, switch stream, open the dashboard, quit.
  std::vector<UINT_PTR> choices = {0, kCmdSwitchMedia, kCmdSwitchStream, kCmdOpenDashboard, kCmdQuit};
  std::size_t next = 0;
  ui::set_menu_chooser([&](const ui::PopupMenu&) { return next < choices.size() ? choices[next++] : 0; });
  start_tray();
  ASSERT_NE(wait_icon(), nullptr);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    click(WM_RBUTTONUP);
    if (i == 0) {
      click(WM_LBUTTONUP);
      click(WM_RBUTTONDOWN);
      click(WM_LBUTTONDBLCLK);
    }
  }
  join();  // the last choice quits

  const auto menus = ui::shown_menus();
  ASSERT_EQ(menus.size(), 5u);
  EXPECT_EQ(menus[0].items[2].flags, static_cast<UINT>(MF_CHECKED));
  EXPECT_EQ(menus[0].items[3].flags, static_cast<UINT>(MF_CHECKED));
  EXPECT_EQ(menus[3].items[2].flags, static_cast<UINT>(MF_STRING));  // both switched off by then
  EXPECT_EQ(menus[3].items[3].flags, static_cast<UINT>(MF_STRING));
  for (const auto& m : menus) {
    EXPECT_EQ(m.owner, hwnd_);
    // A menu whose owner is not the foreground window stays open when the
    // user clicks elsewhere (TrackPopupMenu's remarks); a message-only
    // window can never be the foreground window.
    EXPECT_TRUE(m.owner_foreground);
  }

  std::vector<std::string> seen;
  for (const auto& r : read_log(files.log)) seen.push_back(r.method + " " + r.path + " " + r.body);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/features ",                     // dismissed
                      "GET /api/features ",                     // menu
                      "GET /api/features ",                     // fresh query
                      "POST /api/features {\"media\":false}",   //
                      "GET /api/features ",                     // menu
                      "GET /api/features ",                     // fresh query
                      "POST /api/features {\"stream\":false}",  //
                      "GET /api/features ",                     // menu, then dashboard
                      "GET /api/features ",                     // menu, then quit
                      "POST /api/quit {}",
                  }));
  const std::wstring url = dashboard(SERVER_PORT);
  EXPECT_EQ(opened(), (std::vector<std::wstring>{url, url, url}));  // start, double-click, menu
  EXPECT_EQ(ui::live_menus(), 0);
}

int successful_adds() {
  int n = 0;
  for (const auto& c : ui::notify_icon_calls()) n += c.message == NIM_ADD && c.result;
  return n;
}

enum class Taskbar { missing_at_start, busy_at_start, restarted };
struct TaskbarCase {
  const char* name;
  Taskbar taskbar;
  friend void PrintTo(const TaskbarCase& c, std::ostream* os) { *os << c.name; }
};

class TaskbarTest : public TrayMainTest, public ::testing::WithParamInterface<TaskbarCase> {};

// The icon lives in the taskbar. One that is not there yet (a tray started at
// logon) or too busy refuses NIM_ADD, and Shell_NotifyIcon's result says so;
// when Explorer restarts, the new taskbar has no icons and announces itself
// with the registered message "TaskbarCreated", sent to top-level windows
// only (the notification-area guide and the message-only window notes: such
// windows get no broadcasts). The icon must come back each time, unchanged,
// and go at quit.
TEST_P(TaskbarTest, IconComesBack) {
  write_runtime(unused_port());
  const Taskbar taskbar = GetParam().taskbar;
  if (taskbar == Taskbar::missing_at_start) ui::set_taskbar_running(false);
  if (taskbar == Taskbar::busy_at_start) winshim::sim::fail_call("Shell_NotifyIconW", E_FAIL, 3);
  start_tray();
  // The window from the first add, shown or not, so that the quit reaches it.
  ASSERT_TRUE(eventually([] { return !ui::notify_icon_calls().empty(); }));
  hwnd_ = ui::notify_icon_calls()[0].data.hWnd;

  if (taskbar == Taskbar::missing_at_start) {
    EXPECT_TRUE(ui::current_icons().empty());
    ui::restart_taskbar();
  } else if (taskbar == Taskbar::restarted) {
    ASSERT_NE(wait_icon(), nullptr);
    ui::restart_taskbar();
  }
  ASSERT_NE(ui::wait_for_icon(30s), nullptr) << "no icon after the taskbar came";
  ASSERT_TRUE(eventually([&] { return successful_adds() == (taskbar == Taskbar::restarted ? 2 : 1); }));

  const auto icons = ui::current_icons();
  ASSERT_EQ(icons.size(), 1u);
  // The same icon every time.
  const NOTIFYICONDATAW first = ui::notify_icon_calls().at(0).data;
  EXPECT_EQ(icons[0].hWnd, first.hWnd);
  EXPECT_EQ(icons[0].uID, 1u);
  EXPECT_EQ(icons[0].uFlags, first.uFlags);
  EXPECT_EQ(icons[0].uCallbackMessage, 0x8001u);
  EXPECT_EQ(icons[0].hIcon, first.hIcon);
  EXPECT_EQ(std::wstring(icons[0].szTip), L"TorvexTV Desktop");
  finish();
  EXPECT_TRUE(ui::current_icons().empty());
  EXPECT_EQ(successful_adds(), taskbar == Taskbar::restarted ? 2 : 1);  // no retry after the icon was shown
}

INSTANTIATE_TEST_SUITE_P(Taskbars, TaskbarTest,
                         ::testing::Values(TaskbarCase{"missing_at_start", Taskbar::missing_at_start},
                                           TaskbarCase{"busy_at_start", Taskbar::busy_at_start},
                                           TaskbarCase{"restarted", Taskbar::restarted}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayMainTest, WindowThatCannotBeCreatedStopsWithAFailureStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write_runtime(unused_port());
  EXPECT_EXIT(
      {
        winshim::sim::fail_call("CreateWindowExW", HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
        tray_main();
      },
      ::testing::ExitedWithCode(1),
      "create message window: Not enough memory resources are available to process this command\\. "
      "\\(0x80070008\\)");
}

struct ExeCase {
  const char* name;
  std::wstring module;  // empty: GetModuleFileNameW fails
  fs::path dir;
};

TEST(ExeDir, ParentOfTheModuleFileName) {
  const std::wstring deep = L"/" + std::wstring(600, L'd') + L"/torvex_tray.exe";  // longer than MAX_PATH
  const ExeCase cases[] = {
      {"absolute", L"/opt/torvex/torvex_tray.exe", "/opt/torvex"},
      {"long", deep, fs::path("/" + std::string(600, 'd'))},
      {"bare_name", L"torvex_tray.exe", ""},
      {"root", L"/", "."},
      {"failure", L"", "."},
  };
  for (const auto& c : cases) {
    winshim::sim::reset();
    if (c.module.empty()) {
      winshim::sim::fail_call("GetModuleFileNameW", HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    } else {
      simp::set_module_file_name(c.module);
    }
    EXPECT_EQ(exe_dir(), c.dir) << c.name;
  }
  winshim::sim::reset();
}

}  // namespace
}  // namespace torvex::tray
