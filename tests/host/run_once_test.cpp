#include "host/run_once.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace torvex::host {
namespace {

TEST(RunOnce, LaterCallsDoNotRunTheAction) {
    RunOnce once;
    int runs = 0;
    for (int i = 0; i < 3; ++i) once.run([&] { ++runs; });
    EXPECT_EQ(runs, 1);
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

    std::atomic<bool> second_ran{false};
    std::atomic<bool> second_returned{false};
    std::thread second([&] {
        once.run([&] { second_ran = true; });
        second_returned = true;
    });
    // However long the second caller is given, it must not come back yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { once.run([&] { ++runs; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace torvex::host
