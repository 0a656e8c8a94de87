// The process-wide DPI guard is never reset, so this binary holds one test.

#include "host/dpi.h"

#include "common/log.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winshim/sim.h>

#include <thread>
#include <vector>

namespace torvex::host {
namespace {

TEST(DpiAwareness, FirstCallOnlyAndItsFailureIsDropped) {
  winshim::sim::reset();
  winshim::sim::fail_call("SetProcessDpiAwarenessContext", E_ACCESSDENIED);
  log::Capture cap;

  set_dpi_awareness_once();
  EXPECT_EQ(winshim::sim::dpi_awareness_calls(), 1);
  EXPECT_EQ(winshim::sim::last_dpi_awareness_context(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(winshim::sim::last_dpi_awareness_context()), -4);

  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back(set_dpi_awareness_once);
  for (auto& t : callers) t.join();
  set_dpi_awareness_once();
  EXPECT_EQ(winshim::sim::dpi_awareness_calls(), 1) << "a later call reached the system";
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace torvex::host
