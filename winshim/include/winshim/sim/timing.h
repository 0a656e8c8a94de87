// Test view of the stand-in's timers. As on Windows, a waitable timer made
// without CREATE_WAITABLE_TIMER_HIGH_RESOLUTION fires on the system timer's
// tick: every 15.625 ms, or every N ms while timeBeginPeriod(N) is in force.
#pragma once

#include <windows.h>

namespace winshim::sim::timing {

struct TimerStats {
  int high_resolution_waits = 0;  // waits on high-resolution timers
  int tick_waits = 0;             // waits on other timers, rounded up to the tick
  int open_timers = 0;            // timer handles not closed yet
  UINT period_ms = 0;             // the finest period asked for now; 0: the default 15.625 ms
};
TimerStats timer_stats();

}  // namespace winshim::sim::timing
