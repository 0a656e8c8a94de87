#include "net/discovery/pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace discovery = torvex::net::discovery;
using discovery::Clock;
using std::chrono::milliseconds;

namespace {

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

milliseconds at(discovery::ConflictPacer& p, int ms) { return p.on_conflict(t0 + milliseconds(ms)); }

TEST(ConflictPacer, FifteenConflictsWithinTenSecondsSlowProbingToOnceInFiveSeconds) {
  discovery::ConflictPacer p;
  // A peer that claims the name at once each time: a conflict every 600 ms.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(at(p, i * 600), milliseconds(0)) << "conflict " << i + 1;
  EXPECT_EQ(at(p, 14 * 600), milliseconds(5000)) << "conflict 15";
  // While the peer keeps on, every attempt waits.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(at(p, 14 * 600 + (i + 1) * 5750), milliseconds(5000));
  // After ten quiet seconds the next conflict is answered at once again.
  EXPECT_EQ(at(p, 14 * 600 + 10 * 5750 + 10000), milliseconds(0));
}

TEST(ConflictPacer, ConflictsSpreadOverMoreThanTenSecondsNeverWait) {
  discovery::ConflictPacer p;
  // 15 conflicts 750 ms apart span 10.5 s.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(at(p, i * 750), milliseconds(0)) << "conflict " << i + 1;
}

TEST(ConflictPacer, OnlyConflictsOfTheLastTenSecondsCount) {
  discovery::ConflictPacer p;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(at(p, i * 100), milliseconds(0));
  // From 10.9 s on the first ten are out of the window: 14 more do not yet slow probing.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(at(p, 10900 + i * 100), milliseconds(0)) << i;
  EXPECT_EQ(at(p, 10900 + 14 * 100), milliseconds(5000));
}

TEST(UnicastLimiter, BurstThenOneAnswerPerRefillPerSource) {
  discovery::UnicastLimiter l;
  const auto a = boost::asio::ip::make_address("10.0.0.7");
  const auto b = boost::asio::ip::make_address("fe80::7");
  for (unsigned i = 0; i < discovery::UnicastLimiter::kBurst; ++i) EXPECT_TRUE(l.allow(a, t0)) << i;
  EXPECT_FALSE(l.allow(a, t0));
  EXPECT_TRUE(l.allow(b, t0)) << "another source has its own allowance";
  EXPECT_FALSE(l.allow(a, t0 + milliseconds(199)));
  EXPECT_TRUE(l.allow(a, t0 + milliseconds(200)));
  EXPECT_FALSE(l.allow(a, t0 + milliseconds(399)));
  EXPECT_TRUE(l.allow(a, t0 + milliseconds(400)));
  // A flood of 1,000 queries within one second gets the burst and one more per 200 ms after its start.
  unsigned answered = 0;
  for (int i = 0; i < 1000; ++i) answered += l.allow(b, t0 + milliseconds(1000 + i)) ? 1 : 0;
  EXPECT_EQ(answered, discovery::UnicastLimiter::kBurst + 4);
  // A long pause brings back the burst, not more.
  for (unsigned i = 0; i < discovery::UnicastLimiter::kBurst; ++i)
    EXPECT_TRUE(l.allow(a, t0 + std::chrono::hours(1))) << i;
  EXPECT_FALSE(l.allow(a, t0 + std::chrono::hours(1)));
}

TEST(UnicastLimiter, TracksABoundedNumberOfSources) {
  discovery::UnicastLimiter l;
  auto source = [](unsigned i) { return boost::asio::ip::address(boost::asio::ip::address_v4(0x0A000000u + i)); };
  for (unsigned i = 0; i < discovery::UnicastLimiter::kMaxSources; ++i) ASSERT_TRUE(l.allow(source(i), t0));
  // Every tracked source is still busy: a new one waits.
  EXPECT_FALSE(l.allow(source(100000), t0 + milliseconds(100)));
  // Once their bursts are back, the old ones are forgotten and new ones are served.
  EXPECT_TRUE(l.allow(source(100000), t0 + milliseconds(200)));
  EXPECT_TRUE(l.allow(source(100001), t0 + milliseconds(200)));
}

}  // namespace
