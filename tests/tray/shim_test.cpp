// The process stand-in the tray runs on: named mutexes shared between real
// processes, and processes started, waited for and ended through handles.
#include <windows.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tray_fixture.h"
#include "winshim/sim.h"

namespace {

using namespace torvex::tray::testkit;
namespace simp = winshim::sim::process;

class ShimTest : public ::testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  ScratchDir scratch;
  EnvVar objects{"WINSHIM_OBJECT_DIR", (scratch.path() / "objects").string()};
};

// GetLastError after CreateMutexW(name) in a forked process.
DWORD error_in_other_process(const wchar_t* name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    HANDLE h = CreateMutexW(nullptr, TRUE, name);
    ::_exit(h == nullptr ? 255 : GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
}

TEST_F(ShimTest, NamedMutexIsSeenByOtherProcessesWhileHeld) {
  const wchar_t* name = L"Global\\TorvexTVDesktopTray";
  EXPECT_EQ(error_in_other_process(name), static_cast<DWORD>(ERROR_SUCCESS));  // its mutex went with it

  HANDLE mine = CreateMutexW(nullptr, TRUE, name);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(error_in_other_process(name), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(error_in_other_process(L"Local\\TorvexTVDesktopTray"), static_cast<DWORD>(ERROR_SUCCESS));

  ASSERT_TRUE(CloseHandle(mine));
  EXPECT_EQ(error_in_other_process(name), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(ShimTest, CommandLineIsSplitAsTheCRuntimeDoes) {
  struct Case {
    std::wstring line;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {L"\"/bin/true\"", {"/bin/true"}},
      {L"/bin/true one  two", {"/bin/true", "one", "two"}},
      {L"\"/bin/true\" \"a b\" c\\d \"e\\\"f\"", {"/bin/true", "a b", "c\\d", "e\"f"}},
      {L"/bin/true a\\\\\"b c\"", {"/bin/true", "a\\b c"}},
      {L"/bin/true \"\" \"x\"\"y\"", {"/bin/true", "", "x\"y"}},
  };
  for (const auto& c : cases) {
    std::wstring line = c.line;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(L"/bin/true", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(simp::started().back().argv, c.argv);
  }
}

TEST_F(ShimTest, ProcessHandlesReportEndAndExitCode) {
  auto start = [](std::wstring line, PROCESS_INFORMATION& pi) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(L"/bin/sh", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi);
  };
  PROCESS_INFORMATION quick{};
  ASSERT_TRUE(start(L"sh -c \"exit 7\"", quick));
  EXPECT_EQ(WaitForSingleObject(quick.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(quick.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(TerminateProcess(quick.hProcess, 1));  // it has ended
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  PROCESS_INFORMATION slow{};
  ASSERT_TRUE(start(L"sh -c \"sleep 60\"", slow));
  EXPECT_EQ(WaitForSingleObject(slow.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(GetExitCodeProcess(slow.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  ASSERT_TRUE(TerminateProcess(slow.hProcess, 5));
  EXPECT_EQ(WaitForSingleObject(slow.hThread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(slow.hProcess, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_FALSE(process_alive(static_cast<int>(slow.dwProcessId)));

  for (HANDLE h : {quick.hThread, quick.hProcess, slow.hThread, slow.hProcess}) EXPECT_TRUE(CloseHandle(h));
}

TEST_F(ShimTest, MissingProgramFailsToStart) {
  std::wstring line = L"\"/nonexistent/TorvexTV-Desktop.exe\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessW(L"/nonexistent/TorvexTV-Desktop.exe", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(simp::started().empty());
}

}  // namespace
