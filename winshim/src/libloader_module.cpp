// GetModuleFileNameW over /proc/self/exe.
#include <libloaderapi.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "winshim/sim.h"

#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126L
#endif

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size) {
  if (auto hr = winshim::sim::injected_failure("GetModuleFileNameW")) {
    SetLastError(static_cast<DWORD>(HRESULT_CODE(*hr)));
    return 0;
  }
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::vector<char> target(4096);
  ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) {
    SetLastError(n < 0 ? ERROR_FILE_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const int wide_len = MultiByteToWideChar(CP_UTF8, 0, target.data(), static_cast<int>(n), nullptr, 0);
  std::wstring wide(static_cast<size_t>(wide_len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, target.data(), static_cast<int>(n), wide.data(), wide_len);
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() >= size) {
    wide.copy(filename, size - 1);
    filename[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wide.copy(filename, wide.size());
  filename[wide.size()] = L'\0';
  SetLastError(0);
  return static_cast<DWORD>(wide.size());
}
