#pragma once
// Shared set-up for the WindowsSink tests: a fresh stand-in, and INPUT records
// written out as text so that mismatches read well.

#include <gtest/gtest.h>
#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "input/windows_sink.h"
#include "winshim/sim.h"

namespace torvex::input::testkit {

inline std::string describe(const INPUT& in) {
  if (in.type == INPUT_MOUSE)
    return fmt::format("mouse dx={} dy={} data={:#x} flags={:#06x} time={} extra={}", in.mi.dx, in.mi.dy,
                       in.mi.mouseData, in.mi.dwFlags, in.mi.time, in.mi.dwExtraInfo);
  if (in.type == INPUT_KEYBOARD)
    return fmt::format("key vk={:#04x} scan={:#04x} flags={:#06x} time={} extra={}", in.ki.wVk, in.ki.wScan,
                       in.ki.dwFlags, in.ki.time, in.ki.dwExtraInfo);
  return fmt::format("type {}", in.type);
}

inline std::vector<std::string> sent_records() {
  std::vector<std::string> out;
  for (const auto& in : winshim::sim::input::sent()) out.push_back(describe(in));
  return out;
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  void TearDown() override { winshim::sim::reset(); }
};

// What the tests read of a sink's state.
struct WindowsSinkProbe {
  static bool has_pad(const WindowsSink& sink) {
    std::lock_guard lock(sink.mutex_);
    return sink.pad_ != nullptr;
  }
};

inline bool has_pad(const WindowsSink& sink) { return WindowsSinkProbe::has_pad(sink); }

}  // namespace torvex::input::testkit
