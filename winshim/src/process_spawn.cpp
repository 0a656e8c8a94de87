// CreateProcessW over posix_spawn, and the process handles it gives out.
#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray_text.h"
#include "winshim/sim/core.h"
#include "winshim/sim/process.h"
#include "win32_failure.h"

extern char** environ;

namespace {

using winshim::tray::to_utf8;
namespace simp = winshim::sim::process;

struct Records {
  std::mutex mutex;
  std::vector<simp::Started> started;
  std::vector<simp::Terminated> terminated;
};

Records& records() {
  static Records r;
  return r;
}

const bool registered = [] {
  winshim::sim::on_reset([] {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.started.clear();
    r.terminated.clear();
  });
  return true;
}();

// One started process; shared by its process and thread handles.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { ended(); }  // reaps it if it has ended; a running one is left alone

  pid_t pid() const { return pid_; }

  // True once the process has ended; reaps it then.
  bool ended(bool block = false) {
    std::lock_guard lock(mutex_);
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == 0) return false;
    reaped_ = true;
    if (r < 0) {
      exit_code_ = 0;  // reaped elsewhere: the code is lost
    } else if (WIFEXITED(status)) {
      exit_code_ = static_cast<DWORD>(WEXITSTATUS(status));
    } else {
      exit_code_ = termination_code_ ? *termination_code_ : 128u + static_cast<DWORD>(WTERMSIG(status));
    }
    return true;
  }

  DWORD exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  // Kills the running process; its exit code becomes `code`.
  bool terminate(UINT code) {
    if (ended()) return false;
    {
      std::lock_guard lock(mutex_);
      termination_code_ = code;
    }
    ::kill(pid_, SIGKILL);
    ended(/*block=*/true);
    return true;
  }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  std::optional<DWORD> termination_code_;
};

class ProcessHandle final : public winshim::HandleObject {
 public:
  explicit ProcessHandle(std::shared_ptr<Child> child) : child_(std::move(child)) {}
  Child& child() { return *child_; }

  DWORD wait(DWORD milliseconds) override {
    if (milliseconds == INFINITE) {
      child_->ended(/*block=*/true);
      return WAIT_OBJECT_0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      if (child_->ended()) return WAIT_OBJECT_0;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return WAIT_TIMEOUT;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    }
  }

 private:
  std::shared_ptr<Child> child_;
};

ProcessHandle* process_of(HANDLE h) {
  auto* p = dynamic_cast<ProcessHandle*>(winshim::lookup_handle(h));
  if (p == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

// The arguments of a Windows command line, split as the C runtime splits them.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  // The program name: quoted or up to white space, no escapes.
  std::wstring first;
  if (i < line.size() && line[i] == L'"') {
    for (++i; i < line.size() && line[i] != L'"'; ++i) first.push_back(line[i]);
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && line[i] != L' ' && line[i] != L'\t'; ++i) first.push_back(line[i]);
  }
  args.push_back(first);
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == L'\\') ++slashes, ++i;
      if (i < line.size() && line[i] == L'"') {
        arg.append(slashes / 2, L'\\');
        if (slashes % 2 == 1) {
          arg.push_back(L'"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.push_back(L'"');  // "" inside quotes
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, L'\\');
        if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::vector<std::string> environment_entries(LPVOID block, DWORD flags) {
  std::vector<std::string> env;
  if (block == nullptr) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  } else if (flags & CREATE_UNICODE_ENVIRONMENT) {
    for (auto* p = static_cast<const wchar_t*>(block); *p != L'\0'; p += std::wcslen(p) + 1) env.push_back(to_utf8(p));
  } else {
    for (auto* p = static_cast<const char*>(block); *p != '\0'; p += std::strlen(p) + 1) env.emplace_back(p);
  }
  return env;
}

DWORD spawn_error(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace winshim::sim::process {

std::vector<Started> started() {
  auto& r = records();
  std::lock_guard lock(r.mutex);
  return r.started;
}

std::vector<Terminated> terminated() {
  auto& r = records();
  std::lock_guard lock(r.mutex);
  return r.terminated;
}

}  // namespace winshim::sim::process

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL inherit_handles, DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                           LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information) {
  if (winshim::injected_win32_failure("CreateProcessW")) return FALSE;
  if ((application_name == nullptr && command_line == nullptr) || startup_info == nullptr ||
      process_information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::wstring> wide_args =
      command_line ? split_command_line(command_line) : std::vector<std::wstring>{application_name};
  simp::Started record;
  record.program = to_utf8(application_name ? std::wstring_view(application_name) : wide_args[0]);
  for (const auto& a : wide_args) record.argv.push_back(to_utf8(a));
  record.env = environment_entries(environment, creation_flags);
  record.directory = current_directory ? to_utf8(current_directory) : std::string();
  record.creation_flags = creation_flags;
  record.inherit_handles = inherit_handles;

  // Standard handles: the child keeps this process's descriptors 0-2.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!record.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, record.directory.c_str());
  std::vector<std::string> argv_texts = record.argv;
  std::vector<std::string> env_texts = record.env;
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, record.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    SetLastError(spawn_error(err));
    return FALSE;
  }

  record.pid = pid;
  {
    auto& r = records();
    std::lock_guard lock(r.mutex);
    r.started.push_back(record);
  }
  auto child = std::make_shared<Child>(pid);
  process_information->hProcess = winshim::register_handle(new ProcessHandle(child));
  process_information->hThread = winshim::register_handle(new ProcessHandle(child));
  process_information->dwProcessId = static_cast<DWORD>(pid);
  process_information->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (winshim::injected_win32_failure("GetExitCodeProcess")) return FALSE;
  ProcessHandle* p = process_of(process);
  if (p == nullptr || exit_code == nullptr) return FALSE;
  *exit_code = p->child().ended() ? p->child().exit_code() : STILL_ACTIVE;
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code) {
  if (winshim::injected_win32_failure("TerminateProcess")) return FALSE;
  ProcessHandle* p = process_of(process);
  if (p == nullptr) return FALSE;
  if (!p->child().terminate(exit_code)) {
    SetLastError(ERROR_ACCESS_DENIED);  // it has ended already
    return FALSE;
  }
  auto& r = records();
  std::lock_guard lock(r.mutex);
  r.terminated.push_back(simp::Terminated{p->child().pid(), exit_code});
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (winshim::injected_win32_failure("WaitForSingleObject")) return WAIT_FAILED;
  winshim::HandleObject* object = winshim::lookup_handle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait(milliseconds);
}

}  // extern "C"
