// Test control of the process stand-in: the module file name, started and
// terminated processes, and where named objects live.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace winshim::sim::process {

// The path GetModuleFileNameW(NULL, ...) reports; empty restores the real
// executable's path.
void set_module_file_name(const std::wstring& path);

// Named kernel objects (mutexes) are shared by every process that uses the
// same folder: WINSHIM_OBJECT_DIR, else /tmp/winshim-objects-<uid>.
std::string object_dir();

// One CreateProcessW call that started a process.
struct Started {
  int pid;
  std::string program;            // the file executed
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries
  std::string directory;          // empty: the caller's
  DWORD creation_flags;
  BOOL inherit_handles;
};
std::vector<Started> started();

// One TerminateProcess call on a process that was still running.
struct Terminated {
  int pid;
  UINT exit_code;
};
std::vector<Terminated> terminated();

}  // namespace winshim::sim::process
