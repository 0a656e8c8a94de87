// Waitable timers, the system timer period and thread descriptions.
#include <windows.h>
#include <timeapi.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>

#include "winshim/sim/core.h"
#include "winshim/sim/timing.h"
#include "win32_failure.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDefaultTick = std::chrono::microseconds(15625);

struct Timing {
  std::mutex mutex;
  std::multiset<UINT> periods;
  winshim::sim::timing::TimerStats stats;
  const Clock::time_point epoch = Clock::now();

  Clock::duration tick() const {
    if (periods.empty()) return kDefaultTick;
    return std::chrono::milliseconds(*periods.begin());
  }
};

Timing& timer_state() {
  static Timing* t = [] {
    auto* state = new Timing;
    winshim::sim::on_reset([state] {
      std::lock_guard lock(state->mutex);
      const int open = state->stats.open_timers;
      state->stats = {};
      state->stats.open_timers = open;
      state->stats.period_ms = state->periods.empty() ? 0 : *state->periods.begin();
    });
    return state;
  }();
  return *t;
}

struct Timer final : winshim::HandleObject {
  Timer(bool manual, bool high_resolution) : manual_reset(manual), high_resolution(high_resolution) {
    std::lock_guard lock(timer_state().mutex);
    ++timer_state().stats.open_timers;
  }
  ~Timer() override {
    std::lock_guard lock(timer_state().mutex);
    --timer_state().stats.open_timers;
  }

  void set(Clock::time_point when) {
    std::lock_guard lock(mutex);
    due = when;
    signaled = false;
    cv.notify_all();
  }

  // The moment the timer fires: its due time, or the next system tick after it.
  Clock::time_point fire_time(Clock::time_point when) {
    auto& t = timer_state();
    std::lock_guard lock(t.mutex);
    if (high_resolution) {
      ++t.stats.high_resolution_waits;
      return when;
    }
    ++t.stats.tick_waits;
    const auto tick = t.tick();
    const auto ticks = (when - t.epoch + tick - Clock::duration(1)) / tick;
    return t.epoch + ticks * tick;
  }

  DWORD wait(DWORD milliseconds) override {
    std::unique_lock lock(mutex);
    const auto limit =
        milliseconds == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!signaled && due) {
      const auto fire = fire_time(*due);
      lock.unlock();
      std::this_thread::sleep_until(std::min(fire, limit));
      lock.lock();
      if (Clock::now() >= fire && due) {
        signaled = true;
        due.reset();
      }
    }
    if (!signaled) {
      if (!due && milliseconds == INFINITE) cv.wait(lock, [this] { return signaled || due.has_value(); });
      if (!signaled) return WAIT_TIMEOUT;
    }
    if (!manual_reset) signaled = false;
    return WAIT_OBJECT_0;
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool manual_reset;
  bool high_resolution;
  bool signaled = false;
  std::optional<Clock::time_point> due;
};

// The pseudo handle of the calling thread.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

}  // namespace

namespace winshim::sim::timing {

TimerStats timer_stats() {
  auto& t = timer_state();
  std::lock_guard lock(t.mutex);
  return t.stats;
}

}  // namespace winshim::sim::timing

extern "C" {

HANDLE WINAPI GetCurrentThread() { return kCurrentThread; }

HRESULT WINAPI SetThreadDescription(HANDLE hThread, LPCWSTR lpThreadDescription) {
  if (hThread != kCurrentThread || !lpThreadDescription) return E_INVALIDARG;
  // Linux keeps 15 bytes of a thread name.
  std::string name;
  for (const wchar_t* p = lpThreadDescription; *p && name.size() < 15; ++p)
    name.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  return pthread_setname_np(pthread_self(), name.c_str()) == 0 ? S_OK : E_FAIL;
}

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpTimerName, DWORD dwFlags,
                                     DWORD /*dwDesiredAccess*/) {
  constexpr DWORD known = CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;
  if (lpTimerName || (dwFlags & ~known)) {  // named timers are not simulated
    SetLastError(lpTimerName ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (winshim::injected_win32_failure("CreateWaitableTimerExW")) return nullptr;
  return winshim::register_handle(new Timer((dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0,
                                            (dwFlags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) != 0));
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod, PTIMERAPCROUTINE routine,
                             LPVOID, BOOL) {
  auto* timer = dynamic_cast<Timer*>(winshim::lookup_handle(hTimer));
  if (!timer || !lpDueTime) {
    SetLastError(timer ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lPeriod != 0 || routine || lpDueTime->QuadPart > 0) {  // only one-shot relative times are simulated
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Relative: 100 ns units before now.
  timer->set(Clock::now() + std::chrono::nanoseconds(-lpDueTime->QuadPart * 100));
  return TRUE;
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
  if (uPeriod == 0) return TIMERR_NOCANDO;
  auto& t = timer_state();
  std::lock_guard lock(t.mutex);
  t.periods.insert(uPeriod);
  t.stats.period_ms = *t.periods.begin();
  return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
  auto& t = timer_state();
  std::lock_guard lock(t.mutex);
  auto it = t.periods.find(uPeriod);
  if (it == t.periods.end()) return TIMERR_NOCANDO;
  t.periods.erase(it);
  t.stats.period_ms = t.periods.empty() ? 0 : *t.periods.begin();
  return TIMERR_NOERROR;
}

}  // extern "C"
