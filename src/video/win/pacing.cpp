#include "video/win/pacing.h"

#include <timeapi.h>

#include <thread>

namespace torvex::video::win {

PaceTimer::PaceTimer() {
  timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (timer_) return;
  // Before Windows 10 1803 the flag is refused: a plain timer on a 1 ms tick.
  period_raised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
  timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

PaceTimer::~PaceTimer() {
  if (timer_) CloseHandle(timer_);
  if (period_raised_) timeEndPeriod(1);
}

void PaceTimer::sleep(std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return;
  if (timer_) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>((span.count() + 99) / 100);  // relative, in 100 ns units
    if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(timer_, INFINITE) == WAIT_OBJECT_0)
      return;
  }
  std::this_thread::sleep_for(span);
}

void pace_sleep(std::chrono::nanoseconds span) {
  thread_local PaceTimer timer;
  timer.sleep(span);
}

}  // namespace torvex::video::win
