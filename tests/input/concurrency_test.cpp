// Several threads drive one session's input at once, as the WebRTC stack's
// worker threads do. Built with ThreadSanitizer by scripts/ci.d/input_tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "input/windows_sink.h"
#include "net/session/input_channel.h"
#include "sink_fixture.h"

namespace torvex::input {
namespace {

namespace sim = winshim::sim::input;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRounds = 300;

class InputConcurrency : public testkit::StandIn {};

template <class Fn>
void run_threads(int n, Fn fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) threads.emplace_back(fn, t);
  for (auto& th : threads) th.join();
}

TEST_F(InputConcurrency, GamepadAndMouseTogetherWhileThePadIsDetached) {
  sim::configure_bus({.reports_before_refusal = kRounds / 2});
  auto sink = WindowsSink::create();
  ASSERT_TRUE(testkit::has_pad(*sink));
  log::Capture cap;

  run_threads(4, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if (t % 2 == 0) {
        sink->gamepad({.buttons = static_cast<std::uint16_t>(i), .left_trigger = static_cast<std::uint8_t>(t)});
      } else {
        sink->mouse_move(1, -1);
        sink->key('A', i % 2 == 0);
      }
    }
  });

  const auto stats = sim::bus_stats();
  EXPECT_EQ(stats.misdirected_reports, 0);
  EXPECT_EQ(static_cast<int>(stats.reports.size()), kRounds / 2);
  EXPECT_TRUE(stats.plugged.empty());
  EXPECT_EQ(stats.open_handles, 0);
  EXPECT_EQ(cap.count(log::Level::Warn, "virtual pad update failed, detaching: target not ready"), 1u);
  EXPECT_EQ(sim::sent().size(), static_cast<std::size_t>(2 * 2 * kRounds));
}

TEST_F(InputConcurrency, ChannelHandlerCountsEveryPacketAcrossThreads) {
  // A clock that moves 1 s per reading keeps the totals step busy under contention.
  std::atomic<int> ticks{0};
  auto start = std::chrono::steady_clock::now();
  auto at =
      std::make_shared<net::session::LastTotalsAt>([&] { return start + std::chrono::seconds(ticks.fetch_add(1)); });
  auto counts = std::make_shared<net::session::InputCounts>();
  struct NullChannel : net::session::InputReplyChannel {
    std::atomic<int> replies{0};
    Result<> send_binary(std::span<const std::uint8_t>) override {
      ++replies;
      return {};
    }
  };
  auto channel = std::make_shared<NullChannel>();
  auto handler = net::session::on_message_closure(WindowsSink::create(), channel, counts, at);
  log::Capture cap;

  const std::vector<Bytes> packets = {
      {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0},
      {0x02, 1, 0, 1, 0},
      {0x03, 0, 1, 0, 1},
      {0x04, 0, 1},
      {0x05, 120, 0, 0, 0},
      {0x06, 0x41, 0, 1},
      {0x10, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x06, 0x41},
  };
  run_threads(4, [&](int) {
    for (int i = 0; i < kRounds; ++i)
      for (const auto& p : packets) handler(p, i % 2 == 0);
  });

  const std::uint64_t per_kind = 4 * kRounds;
  EXPECT_EQ(counts->by_kind, (std::map<std::string, std::uint64_t, std::less<>>{{"gamepad", per_kind},
                                                                                {"key", 2 * per_kind},
                                                                                {"mouse-abs", per_kind},
                                                                                {"mouse-button", per_kind},
                                                                                {"mouse-move", per_kind},
                                                                                {"wheel", per_kind}}));
  EXPECT_EQ(channel->replies.load(), static_cast<int>(per_kind));
  EXPECT_EQ(sim::bus_stats().reports.size(), per_kind);
  EXPECT_EQ(sim::bus_stats().misdirected_reports, 0);
  // Every bad packet is accounted for: a warning names it, or the count of
  // the next one, or the last count written when the handler goes.
  handler = nullptr;
  std::uint64_t warned = 0;
  const std::regex count(R"(\(and (\d+) more since the last such line\)$|: (\d+)$)");
  for (const auto& r : cap.records()) {
    if (r.level != log::Level::Warn || r.message.find("bad input packet") == std::string::npos) continue;
    std::smatch m;
    const bool first = r.message.rfind("bad input packet: op 0x06: need 3 payload bytes, got 1", 0) == 0;
    if (std::regex_search(r.message, m, count)) warned += std::stoull(m[1].matched ? m[1].str() : m[2].str());
    warned += first ? 1 : 0;
  }
  EXPECT_EQ(warned, per_kind);
  EXPECT_GT(cap.count(log::Level::Info, "input totals: "), 0u);
}

}  // namespace
}  // namespace torvex::input
