// Kernel basics of the stand-in: last error, handles, system messages, DPI,
// time, text conversion, and the failure injection every area uses.
#include <windows.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "winshim/sim/core.h"
#include "utf8_decode.h"

namespace {

thread_local DWORD t_last_error = 0;

// The handle table is never destroyed: as on Windows, a thread may still
// close a handle while the process exits (a thread_local's destructor).
std::mutex& handle_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<HANDLE>& handles() {
  static auto* h = new std::set<HANDLE>;
  return *h;
}

std::mutex& message_mutex() {
  static std::mutex m;
  return m;
}

// The system message table, worded as Windows words it.
std::map<DWORD, std::wstring>& messages() {
  static std::map<DWORD, std::wstring> table = [] {
    std::map<DWORD, std::wstring> t;
    auto both = [&t](DWORD win32, const wchar_t* text) {
      t[win32] = text;
      t[static_cast<DWORD>(HRESULT_FROM_WIN32(win32))] = text;
    };
    t[0] = L"The operation completed successfully.";
    both(ERROR_INVALID_FUNCTION, L"Incorrect function.");
    both(ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.");
    both(ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified.");
    both(ERROR_ACCESS_DENIED, L"Access is denied.");
    both(ERROR_INVALID_HANDLE, L"The handle is invalid.");
    both(ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.");
    both(14, L"Not enough memory resources are available to complete this operation.");
    both(ERROR_GEN_FAILURE, L"A device attached to the system is not functioning.");
    both(ERROR_NOT_SUPPORTED, L"The request is not supported.");
    both(ERROR_INVALID_PARAMETER, L"The parameter is incorrect.");
    both(ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.");
    both(ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists.");
    both(ERROR_NO_MORE_ITEMS, L"No more data is available.");
    both(ERROR_IO_PENDING, L"Overlapped I/O operation is in progress.");
    both(ERROR_DEVICE_NOT_CONNECTED, L"The device is not connected.");
    both(ERROR_NOT_FOUND, L"Element not found.");
    t[static_cast<DWORD>(E_UNEXPECTED)] = L"Catastrophic failure";
    t[static_cast<DWORD>(E_NOTIMPL)] = L"Not implemented";
    t[static_cast<DWORD>(E_NOINTERFACE)] = L"No such interface supported";
    t[static_cast<DWORD>(E_POINTER)] = L"Invalid pointer";
    t[static_cast<DWORD>(E_ABORT)] = L"Operation aborted";
    t[static_cast<DWORD>(E_FAIL)] = L"Unspecified error";
    return t;
  }();
  return table;
}

struct Injection {
  HRESULT hr;
  int remaining;  // < 0: forever
};

struct SimCore {
  std::mutex mutex;
  std::unordered_map<std::string, Injection> failures;
  std::unordered_map<std::string, int> counts;
  std::vector<std::function<void()>> reset_hooks;
  int dpi_calls = 0;
  DPI_AWARENESS_CONTEXT dpi_last = nullptr;
  bool was_reset = false;
};

SimCore& core() {
  static SimCore c;
  return c;
}

}  // namespace

namespace winshim {

HANDLE register_handle(HandleObject* object) {
  std::lock_guard lock(handle_mutex());
  handles().insert(object);
  return object;
}

HandleObject* lookup_handle(HANDLE handle) {
  std::lock_guard lock(handle_mutex());
  return handles().count(handle) ? static_cast<HandleObject*>(handle) : nullptr;
}

void add_system_message(DWORD id, const wchar_t* text) {
  std::lock_guard lock(message_mutex());
  messages()[id] = text;
}

}  // namespace winshim

namespace winshim::sim {

void fail_call(std::string_view name, HRESULT hr, int times) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  if (times == 0) {
    c.failures.erase(std::string(name));
    return;
  }
  c.failures[std::string(name)] = Injection{hr, times};
}

void clear_failure(std::string_view name) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  c.failures.erase(std::string(name));
}

std::optional<HRESULT> injected_failure(std::string_view name) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  std::string key(name);
  ++c.counts[key];
  auto it = c.failures.find(key);
  if (it == c.failures.end()) return std::nullopt;
  HRESULT hr = it->second.hr;
  if (it->second.remaining > 0 && --it->second.remaining == 0) c.failures.erase(it);
  return hr;
}

int call_count(std::string_view name) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  auto it = c.counts.find(std::string(name));
  return it == c.counts.end() ? 0 : it->second;
}

void on_reset(std::function<void()> hook) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  c.reset_hooks.push_back(std::move(hook));
}

void reset() {
  std::vector<std::function<void()>> hooks;
  {
    auto& c = core();
    std::lock_guard lock(c.mutex);
    c.failures.clear();
    c.counts.clear();
    c.dpi_calls = 0;
    c.dpi_last = nullptr;
    c.was_reset = true;
    hooks = c.reset_hooks;
  }
  for (auto& h : hooks) h();
  t_last_error = 0;
}

bool test_in_charge() {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  return c.was_reset;
}

int dpi_awareness_calls() {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  return c.dpi_calls;
}

DPI_AWARENESS_CONTEXT last_dpi_awareness_context() {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  return c.dpi_last;
}

}  // namespace winshim::sim

extern "C" {

DWORD WINAPI GetLastError() { return t_last_error; }
void WINAPI SetLastError(DWORD code) { t_last_error = code; }

BOOL WINAPI CloseHandle(HANDLE handle) {
  winshim::HandleObject* object = nullptr;
  {
    std::lock_guard lock(handle_mutex());
    auto it = handles().find(handle);
    if (it != handles().end()) {
      object = static_cast<winshim::HandleObject*>(handle);
      handles().erase(it);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete object;
  return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

ULONGLONG WINAPI GetTickCount64() {
  return static_cast<ULONGLONG>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  count->QuadPart =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count() /
      100;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 10'000'000;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }
DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HLOCAL WINAPI LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPWSTR buffer, DWORD size, va_list*) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring text;
  {
    std::lock_guard lock(message_mutex());
    auto it = messages().find(message_id);
    if (it == messages().end()) {
      SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
      return 0;
    }
    text = it->second;
  }
  if (!(flags & FORMAT_MESSAGE_MAX_WIDTH_MASK)) text += L"\r\n";
  const DWORD length = static_cast<DWORD>(text.size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto* out = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (!out) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::wmemcpy(out, text.c_str(), length + 1);
    *reinterpret_cast<wchar_t**>(buffer) = out;
    return length;
  }
  if (size < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(buffer, text.c_str(), length + 1);
  return length;
}

// UTF-8 <-> UTF-16 code units held in wchar_t (the stand-in keeps WCHAR
// values within 16 bits, as on Windows).
int WINAPI MultiByteToWideChar(UINT, DWORD flags, LPCSTR src, int src_len, LPWSTR dst, int dst_len) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t n = src_len < 0 ? std::strlen(src) + 1 : static_cast<std::size_t>(src_len);
  std::vector<wchar_t> out;
  auto bad = [&]() -> bool {
    if (flags & MB_ERR_INVALID_CHARS) return true;
    out.push_back(0xFFFD);
    return false;
  };
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  for (std::size_t i = 0; i < n;) {
    if (auto cp = winshim::utf8_code_point(s, n, i)) {
      winshim::append_utf16(out, cp->value);
      i += cp->length;
      continue;
    }
    if (bad()) {
      SetLastError(1113);  // ERROR_NO_UNICODE_TRANSLATION
      return 0;
    }
    ++i;
  }
  if (dst_len == 0) return static_cast<int>(out.size());
  if (!dst || static_cast<std::size_t>(dst_len) < out.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(out.begin(), out.end(), dst);
  return static_cast<int>(out.size());
}

int WINAPI WideCharToMultiByte(UINT, DWORD flags, LPCWSTR src, int src_len, LPSTR dst, int dst_len, LPCSTR,
                               LPBOOL used_default) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (used_default) *used_default = FALSE;
  const std::size_t n = src_len < 0 ? std::wcslen(src) + 1 : static_cast<std::size_t>(src_len);
  std::string out;
  auto put = [&out](unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    unsigned u = static_cast<unsigned>(src[i]) & 0xFFFF;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      unsigned lo = static_cast<unsigned>(src[i + 1]) & 0xFFFF;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(1113);
        return 0;
      }
      u = 0xFFFD;
    }
    put(u);
  }
  if (dst_len == 0) return static_cast<int>(out.size());
  if (!dst || static_cast<std::size_t>(dst_len) < out.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}

BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value) {
  auto& c = core();
  bool second;
  {
    std::lock_guard lock(c.mutex);
    second = c.dpi_calls > 0;
    ++c.dpi_calls;
    c.dpi_last = value;
  }
  if (auto hr = winshim::sim::injected_failure("SetProcessDpiAwarenessContext")) {
    SetLastError(static_cast<DWORD>(*hr) & 0xFFFF);
    return FALSE;
  }
  if (second) {
    SetLastError(ERROR_ACCESS_DENIED);  // already set for this process
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
