// Input packets decoded and dispatched per second through the channel handler
// into a sink that only counts. Goal: at least 5 million per second on one core.
//
//   build/bench/input/input_channel_bench
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "net/session/input_channel.h"

namespace {

using namespace torvex;

struct CountingSink final : input::InputSink {
  std::array<std::uint64_t, 6> calls{};
  void gamepad(const input::GamepadState&) override { ++calls[0]; }
  void mouse_move(std::int16_t, std::int16_t) override { ++calls[1]; }
  void mouse_abs(std::uint16_t, std::uint16_t) override { ++calls[2]; }
  void mouse_button(std::uint8_t, bool) override { ++calls[3]; }
  void wheel(std::int16_t, std::int16_t) override { ++calls[4]; }
  void key(std::uint16_t, bool) override { ++calls[5]; }
};

struct NullChannel final : net::session::InputReplyChannel {
  Result<> send_binary(std::span<const std::uint8_t>) override { return {}; }
};

// A plausible mix: mostly pointer moves, then gamepad, keys, buttons, wheel, echo.
const std::vector<std::vector<std::uint8_t>> kMix = {
    {0x02, 3, 0, 0xFE, 0xFF},
    {0x02, 1, 0, 1, 0},
    {0x03, 0, 0x80, 0, 0x40},
    {0x02, 0xFB, 0xFF, 2, 0},
    {0x01, 0x01, 0x10, 0, 0x40, 0, 0xC0, 0, 0, 0, 0, 0xFF, 0},
    {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {0x06, 0x41, 0, 1},
    {0x06, 0x41, 0, 0},
    {0x04, 0, 1},
    {0x04, 0, 0},
    {0x05, 120, 0, 0, 0},
    {0x10, 1, 2, 3, 4, 5, 6, 7, 8},
};

void BM_InputChannelOnMessage(benchmark::State& state) {
  CountingSink sink;
  NullChannel channel;
  net::session::InputCounts counts;
  net::session::LastTotalsAt last_totals_at;
  net::session::BadPacketLog bad_packets;
  std::size_t i = 0;
  for (auto _ : state) {
    net::session::input_channel_on_message(kMix[i], sink, channel, counts, last_totals_at, bad_packets);
    if (++i == kMix.size()) i = 0;
  }
  benchmark::DoNotOptimize(sink.calls);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputChannelOnMessage);

}  // namespace

BENCHMARK_MAIN();
