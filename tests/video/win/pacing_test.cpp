// The capture thread's pacing waits: fine enough for 60 and 144 fps, with
// nothing left behind when the thread ends.
#include <gtest/gtest.h>

#include <thread>

#include "video/win/pipeline.h"
#include "winshim/sim.h"
#include "winshim/sim/timing.h"

namespace torvex::video::win {
namespace {

namespace timing = winshim::sim::timing;

class PacingTest : public ::testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  void TearDown() override { winshim::sim::reset(); }
};

TEST_F(PacingTest, WaitsDoNotRideTheDefaultTimerTick) {
  for (std::uint32_t fps : {60u, 144u}) {
    SCOPED_TRACE(fps);
    winshim::sim::reset();
    timing::TimerStats during;
    std::thread capture([&] {
      auto deadline = std::chrono::steady_clock::now();
      for (int i = 0; i < 5; ++i) pace_frame(deadline, frame_interval(fps));
      during = timing::timer_stats();
    });
    capture.join();
    // Each wait ran on a high-resolution timer, or on a tick raised to 1 ms.
    const bool fine = during.high_resolution_waits >= 4 || (during.period_ms == 1 && during.tick_waits >= 4);
    EXPECT_TRUE(fine) << "high-resolution waits " << during.high_resolution_waits << ", tick waits "
                      << during.tick_waits << " at period " << during.period_ms;
    const auto after = timing::timer_stats();
    EXPECT_EQ(after.open_timers, 0);
    EXPECT_EQ(after.period_ms, 0u);
  }
}

TEST_F(PacingTest, WithoutHighResolutionTimersThePeriodIsRaisedForTheThreadsLife) {
  timing::TimerStats during;
  std::thread capture([&] {
    winshim::sim::fail_call("CreateWaitableTimerExW", E_INVALIDARG);
    auto deadline = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) pace_frame(deadline, frame_interval(144));
    during = timing::timer_stats();
  });
  capture.join();
  EXPECT_EQ(during.period_ms, 1u);
  EXPECT_EQ(during.high_resolution_waits, 0);
  EXPECT_GE(during.tick_waits, 2);
  EXPECT_EQ(timing::timer_stats().period_ms, 0u);
  EXPECT_EQ(timing::timer_stats().open_timers, 0);
}

}  // namespace
}  // namespace torvex::video::win
