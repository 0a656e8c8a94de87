// Frame pacing waits of the capture thread. Windows' default timer ticks every
// 15.6 ms, too coarse for 60 or 144 fps: waits use a high-resolution waitable
// timer, or, where Windows has none, a plain one with the system timer period
// raised to 1 ms while the thread lives.
#pragma once

#include <windows.h>

#include <chrono>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace torvex::video::win {

class PaceTimer {
 public:
  PaceTimer();
  PaceTimer(const PaceTimer&) = delete;
  PaceTimer& operator=(const PaceTimer&) = delete;
  ~PaceTimer();

  void sleep(std::chrono::nanoseconds span);

 private:
  HANDLE timer_ = nullptr;
  bool period_raised_ = false;
};

// Sleeps with the calling thread's own timer, made at its first wait and
// released when the thread ends.
void pace_sleep(std::chrono::nanoseconds span);

}  // namespace torvex::video::win
