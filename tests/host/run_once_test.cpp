#include "host/run_once.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace torvex::host {
namespace {

TEST(RunOnce, LaterCallsDoNotRunTheAction) {
  RunOnce once;
  int runs = 0;
  for (int i = 0; i < 3; ++i) once.run([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// The scheduler state of thread `tid` of this process: 'R' running, 'S'
// asleep, ...; '?' once it has gone.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // "tid (name) state ...": the name may itself hold spaces and parentheses.
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

TEST(RunOnce, CallerArrivingDuringTheFirstWaitsForIt) {
  RunOnce once;
  std::promise<void> release;
  std::promise<void> first_started;
  std::thread first([&] {
    once.run([&] {
      first_started.set_value();
      release.get_future().wait();
    });
  });
  first_started.get_future().wait();

  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> second_ran{false};
  std::atomic<bool> second_returned{false};
  std::thread second([&] {
    second_tid = gettid();
    once.run([&] { second_ran = true; });
    second_returned = true;
  });
  // Nothing on the second caller's way blocks but a wait inside run(): it
  // either comes back or falls asleep there while the first action is held.
  while (second_tid.load() == 0) std::this_thread::yield();
  while (!second_returned.load() && thread_state(second_tid.load()) != 'S') std::this_thread::yield();
  EXPECT_FALSE(second_returned.load());

  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(second_returned.load());
  EXPECT_FALSE(second_ran.load());
}

TEST(RunOnce, ManyConcurrentCallersRunItOnce) {
  RunOnce once;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once.run([&] { ++runs; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace torvex::host
