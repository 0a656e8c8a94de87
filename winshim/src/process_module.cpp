// The module file name and handle, the environment and the standard handles.
#include <windows.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tray_text.h"
#include "winshim/sim/core.h"
#include "winshim/sim/process.h"
#include "win32_failure.h"

extern char** environ;

namespace {

const HMODULE kThisModule = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x400000));
constexpr DWORD kModNotFound = 126;  // ERROR_MOD_NOT_FOUND

struct ModuleState {
  std::mutex mutex;
  std::wstring file_name;  // empty: the real executable
};

ModuleState& state() {
  static ModuleState s;
  return s;
}

const bool registered = [] {
  winshim::sim::on_reset([] {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file_name.clear();
  });
  return true;
}();

std::wstring executable_path() {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.file_name.empty()) return s.file_name;
  }
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<std::size_t>(n));
  return winshim::tray::from_utf8_lossless(path);
}

// Copies text and a NUL into buffer the way the kernel32 string calls do.
DWORD copy_out(const std::wstring& text, LPWSTR buffer, DWORD size) {
  if (text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return static_cast<DWORD>(text.size());
}

}  // namespace

namespace winshim::sim::process {

void set_module_file_name(const std::wstring& path) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.file_name = path;
}

}  // namespace winshim::sim::process

extern "C" {

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  if (winshim::injected_win32_failure("GetModuleFileNameW")) return 0;
  if (module != nullptr && module != kThisModule) {
    SetLastError(kModNotFound);
    return 0;
  }
  const std::wstring path = executable_path();
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (size == 0 || file_name == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > size) {  // truncated to size units, NUL included
    std::memcpy(file_name, path.data(), (size - 1) * sizeof(wchar_t));
    file_name[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  SetLastError(ERROR_SUCCESS);
  return copy_out(path, file_name, size);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name) {
  if (winshim::injected_win32_failure("GetModuleHandleW")) return nullptr;
  if (module_name != nullptr) {
    SetLastError(kModNotFound);
    return nullptr;
  }
  return kThisModule;
}

// Values that are not valid UTF-8 come back with unpaired surrogates, as
// Windows text that is not valid Unicode.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = std::getenv(winshim::tray::to_utf8(name).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::wstring wide = winshim::tray::from_utf8_lossless(value);
  if (buffer == nullptr) return static_cast<DWORD>(wide.size() + 1);
  return copy_out(wide, buffer, size);
}

LPWCH WINAPI GetEnvironmentStringsW() {
  std::wstring block;
  for (char** e = environ; *e != nullptr; ++e) {
    block += winshim::tray::from_utf8_lossless(*e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  auto* out = new wchar_t[block.size()];
  std::memcpy(out, block.data(), block.size() * sizeof(wchar_t));
  return out;
}

BOOL WINAPI FreeEnvironmentStringsW(LPWCH block) {
  delete[] block;
  return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD which) {
  // Pseudo handles: children started by CreateProcessW keep descriptors 0-2.
  if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x100 + (static_cast<DWORD>(-10) - which)));
}

}  // extern "C"
