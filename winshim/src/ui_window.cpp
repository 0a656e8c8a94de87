// Window classes, windows and per-thread message queues. Every window is
// invisible; a window's messages go to the queue of the thread that created it.
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winshim/sim/core.h"
#include "winshim/sim/ui.h"
#include "win32_failure.h"

namespace {

struct Window {
  WNDPROC proc;
  std::thread::id owner;
};

struct Queue {
  std::deque<MSG> messages;
  bool quit = false;
  int quit_code = 0;
};

struct UiState {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::wstring, WNDCLASSW> classes;
  std::map<HWND, Window> windows;
  std::map<std::thread::id, Queue> queues;
  std::vector<MSG> posted;
  ULONG_PTR next_window = 0x1000;
};

UiState& state() {
  static UiState s;
  return s;
}

const bool registered = [] {
  winshim::sim::on_reset([] {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.classes.clear();
    s.windows.clear();
    s.queues.clear();
    s.posted.clear();
  });
  return true;
}();

// The window procedure of hwnd, or null; without the lock held.
WNDPROC proc_of(HWND hwnd) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? nullptr : it->second.proc;
}

bool matches(const MSG& m, HWND hwnd, UINT min, UINT max) {
  if (hwnd != nullptr && m.hwnd != hwnd) return false;
  if (min == 0 && max == 0) return true;
  return m.message >= min && m.message <= max;
}

}  // namespace

namespace winshim::sim::ui {

std::optional<int> take_quit() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  Queue& q = s.queues[std::this_thread::get_id()];
  if (!q.quit) return std::nullopt;
  q.quit = false;
  return q.quit_code;
}

std::vector<MSG> posted_messages() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.posted;
}

}  // namespace winshim::sim::ui

extern "C" {

ATOM WINAPI RegisterClassW(const WNDCLASSW* wc) {
  if (winshim::injected_win32_failure("RegisterClassW")) return 0;
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto [it, added] = s.classes.emplace(wc->lpszClassName, *wc);
  if (!added) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return static_cast<ATOM>(0xC000 + s.classes.size());
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR class_name, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                            LPVOID) {
  if (winshim::injected_win32_failure("CreateWindowExW")) return nullptr;
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto cls = class_name ? s.classes.find(class_name) : s.classes.end();
  if (cls == s.classes.end()) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  auto hwnd = reinterpret_cast<HWND>(s.next_window);
  s.next_window += 0x10;
  s.windows[hwnd] = Window{cls->second.lpfnWndProc, std::this_thread::get_id()};
  return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hwnd) {
  WNDPROC proc = proc_of(hwnd);
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  proc(hwnd, WM_DESTROY, 0, 0);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.windows.erase(hwnd);
  return TRUE;
}

BOOL WINAPI GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (msg == nullptr || (hwnd != nullptr && !s.windows.count(hwnd))) {
    SetLastError(msg == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  Queue& q = s.queues[std::this_thread::get_id()];
  for (;;) {
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
      if (matches(*it, hwnd, filter_min, filter_max)) {
        *msg = *it;
        q.messages.erase(it);
        return TRUE;
      }
    }
    // WM_QUIT comes once nothing else is waiting.
    if (q.quit) {
      q.quit = false;
      *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, 0, {0, 0}};
      return FALSE;
    }
    s.changed.wait(lock);
  }
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }  // no keyboard here

LRESULT WINAPI DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  WNDPROC proc = proc_of(msg->hwnd);
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

BOOL WINAPI PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  const MSG m{hwnd, message, wparam, lparam, static_cast<DWORD>(GetTickCount64()), {0, 0}};
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.posted.push_back(m);
  }
  if (winshim::injected_win32_failure("PostMessageW")) return FALSE;
  std::lock_guard lock(s.mutex);
  std::thread::id target = std::this_thread::get_id();
  if (hwnd != nullptr) {
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    target = it->second.owner;
  }
  s.queues[target].messages.push_back(m);
  s.changed.notify_all();
  return TRUE;
}

void WINAPI PostQuitMessage(int exit_code) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  Queue& q = s.queues[std::this_thread::get_id()];
  q.quit = true;
  q.quit_code = exit_code;
  s.changed.notify_all();
}

LRESULT WINAPI DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

}  // extern "C"
