#include "net/session/input_channel.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "input_test_doubles.h"

namespace torvex::net::session {
namespace {

using testkit::RecordingChannel;
using testkit::RecordingSink;
using Bytes = std::vector<std::uint8_t>;
using Clock = LastTotalsAt::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kTarget = "torvex_stream_host::net::session";

Bytes packet(std::uint8_t op, std::size_t payload_size, std::uint8_t fill = 0) {
  Bytes b(payload_size + 1, fill);
  b[0] = op;
  return b;
}

std::vector<std::string> lines(const log::Capture& cap, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.level == level && r.target == kTarget) out.push_back(r.message);
  return out;
}

// A session's shared state with a clock the test moves by hand.
struct Session {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<InputCounts> counts = std::make_shared<InputCounts>();
  std::shared_ptr<LastTotalsAt> at = std::make_shared<LastTotalsAt>([this] { return now; });
  std::unique_ptr<BadPacketLog> bad = std::make_unique<BadPacketLog>([this] { return now; });

  void receive(const Bytes& message) { input_channel_on_message(message, *sink, *channel, *counts, *at, *bad); }
  std::uint64_t count(std::string_view kind) {
    auto it = counts->by_kind.find(kind);
    return it == counts->by_kind.end() ? 0 : it->second;
  }
};

// ---- the decoder ----

struct DecodeCase {
  const char* name;
  Bytes message;
  std::optional<InputPacket> packet;  // or the error below
  const char* error = "";
};

TEST(InputPacketDecode, EveryOpcodeAtBelowAndAboveItsMinimum) {
  const Bytes pad = {0x01, 0x34, 0x12, 0xFF, 0x7F, 0x00, 0x80, 0xFE, 0xFF, 0x02, 0x00, 0xFF, 0x00};
  const input::GamepadState pad_state{0x1234, 32767, -32768, -2, 2, 0xFF, 0x00};
  Bytes pad_long = pad;
  pad_long.insert(pad_long.end(), {9, 9, 9});

  const std::vector<DecodeCase> cases = {
      {"gamepad at minimum", pad, pad_state},
      {"gamepad above minimum", pad_long, pad_state},
      {"gamepad below minimum", packet(0x01, 11), {}, "op 0x01: need 12 payload bytes, got 11"},
      {"gamepad with 5 bytes", packet(0x01, 5), {}, "op 0x01: need 12 payload bytes, got 5"},
      {"mouse-move", {0x02, 0xFB, 0xFF, 0x03, 0x00}, MouseMove{-5, 3}},
      {"mouse-move above minimum", {0x02, 0xFB, 0xFF, 0x03, 0x00, 0x44, 0x44}, MouseMove{-5, 3}},
      {"mouse-move below minimum", packet(0x02, 3), {}, "op 0x02: need 4 payload bytes, got 3"},
      {"mouse-abs", {0x03, 0xFF, 0xFF, 0x00, 0x80}, MouseAbs{65535, 32768}},
      {"mouse-abs above minimum", {0x03, 0x01, 0x00, 0x02, 0x00, 0x00}, MouseAbs{1, 2}},
      {"mouse-abs below minimum", packet(0x03, 0), {}, "op 0x03: need 4 payload bytes, got 0"},
      {"mouse-button", {0x04, 0x04, 0x01}, MouseButton{4, true}},
      {"mouse-button released", {0x04, 0x00, 0x00, 0x07}, MouseButton{0, false}},
      {"mouse-button pressed by any non-zero byte", {0x04, 0x02, 0x80}, MouseButton{2, true}},
      {"mouse-button unknown button", {0x04, 0x05, 0x01}, {}, "unknown mouse button 5"},
      {"mouse-button 255", {0x04, 0xFF, 0x01}, {}, "unknown mouse button 255"},
      {"mouse-button length tested first", {0x04, 0x05}, {}, "op 0x04: need 2 payload bytes, got 1"},
      {"wheel", {0x05, 0x78, 0x00, 0x88, 0xFF}, Wheel{120, -120}},
      {"wheel above minimum", {0x05, 0x78, 0x00, 0x88, 0xFF, 0x01}, Wheel{120, -120}},
      {"wheel below minimum", packet(0x05, 2), {}, "op 0x05: need 4 payload bytes, got 2"},
      {"key", {0x06, 0xA3, 0x00, 0x02}, Key{0xA3, true}},
      {"key released", {0x06, 0x41, 0x00, 0x00}, Key{0x41, false}},
      {"key above minimum", {0x06, 0x34, 0x12, 0x00, 0x01}, Key{0x1234, false}},
      {"key below minimum", packet(0x06, 2), {}, "op 0x06: need 3 payload bytes, got 2"},
      {"echo request", {0x10, 1, 2, 3, 4, 5, 6, 7, 8}, Ping{{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"echo request above minimum", {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, Ping{{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"echo request below minimum", packet(0x10, 7), {}, "op 0x10: need 8 payload bytes, got 7"},
      {"empty", {}, {}, "empty packet"},
      {"opcode 0x00", packet(0x00, 12), {}, "unknown opcode 0x00"},
      {"opcode 0x07", packet(0x07, 12), {}, "unknown opcode 0x07"},
      {"opcode 0x0f", packet(0x0F, 0), {}, "unknown opcode 0x0f"},
      {"opcode 0x11", packet(0x11, 8), {}, "unknown opcode 0x11"},
      {"opcode 0xff", packet(0xFF, 1), {}, "unknown opcode 0xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_input_packet(c.message);
    if (c.packet) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(*decoded, *c.packet);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), c.error);
      EXPECT_EQ(decoded.error().cause(), nullptr);
    }
  }
}

TEST(InputPacketDecode, KindNamesFollowTheOpcodes) {
  const std::vector<std::pair<std::uint8_t, std::optional<std::string_view>>> cases = {
      {0x00, std::nullopt},   {0x01, "gamepad"},    {0x02, "mouse-move"}, {0x03, "mouse-abs"},
      {0x04, "mouse-button"}, {0x05, "wheel"},      {0x06, "key"},        {0x07, std::nullopt},
      {0x10, std::nullopt},   {0x11, std::nullopt}, {0xFF, std::nullopt},
  };
  for (const auto& [op, name] : cases) EXPECT_EQ(input_kind_name(op), name) << int(op);
}

// ---- the handler ----

struct HandlerCase {
  const char* name;
  Bytes message;
  std::vector<InputPacket> calls;
  const char* warning;     // null: none
  const char* counted_as;  // null: not counted
};

TEST(InputChannelHandler, DispatchesCountsAndWarnsPerPacket) {
  const std::vector<HandlerCase> cases = {
      {"gamepad",
       {0x01, 0x01, 0x00, 1, 0, 2, 0, 3, 0, 4, 0, 0xFF, 0x00},
       {input::GamepadState{1, 1, 2, 3, 4, 0xFF, 0}},
       nullptr,
       "gamepad"},
      {"short gamepad is counted, then refused",
       packet(0x01, 5),
       {},
       "bad input packet: op 0x01: need 12 payload bytes, got 5",
       "gamepad"},
      {"key with down byte 2", {0x06, 0x41, 0x00, 0x02}, {Key{0x41, true}}, nullptr, "key"},
      {"mouse-move with 6 payload bytes calls once",
       {0x02, 1, 0, 2, 0, 9, 9},
       {MouseMove{1, 2}},
       nullptr,
       "mouse-move"},
      {"mouse-abs", {0x03, 0, 0, 0, 0}, {MouseAbs{0, 0}}, nullptr, "mouse-abs"},
      {"mouse-button", {0x04, 0x03, 0x01}, {MouseButton{3, true}}, nullptr, "mouse-button"},
      {"unknown mouse button is counted",
       {0x04, 0x05, 0x01},
       {},
       "bad input packet: unknown mouse button 5",
       "mouse-button"},
      {"wheel", {0x05, 0, 0, 0x78, 0}, {Wheel{0, 120}}, nullptr, "wheel"},
      {"empty", {}, {}, "bad input packet: empty packet", nullptr},
      {"opcode 0x00", packet(0x00, 4), {}, "bad input packet: unknown opcode 0x00", nullptr},
      {"opcode 0x07", packet(0x07, 4), {}, "bad input packet: unknown opcode 0x07", nullptr},
      {"opcode 0x11", packet(0x11, 8), {}, "bad input packet: unknown opcode 0x11", nullptr},
      {"opcode 0xff", packet(0xFF, 4), {}, "bad input packet: unknown opcode 0xff", nullptr},
      {"short echo request", packet(0x10, 7), {}, "bad input packet: op 0x10: need 8 payload bytes, got 7", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    log::Capture cap;
    s.receive(c.message);

    EXPECT_EQ(s.sink->calls(), c.calls);
    const auto warnings = lines(cap, log::Level::Warn);
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    if (c.counted_as) {
      EXPECT_EQ(s.counts->by_kind.size(), 1u);
      EXPECT_EQ(s.count(c.counted_as), 1u);
      EXPECT_EQ(lines(cap, log::Level::Info),
                std::vector<std::string>{fmt::format("input: first {} packet received", c.counted_as)});
    } else {
      EXPECT_TRUE(s.counts->by_kind.empty());
      EXPECT_TRUE(lines(cap, log::Level::Info).empty());
    }
    EXPECT_TRUE(s.channel->sent().empty());
  }
}

TEST(InputChannelHandler, FirstPacketLineOncePerKindAndCountsKeepGrowing) {
  Session s;
  log::Capture cap;
  for (int i = 0; i < 3; ++i) s.receive(packet(0x02, 4));
  s.receive(packet(0x02, 1));  // refused, still counted
  s.receive(packet(0x06, 3));
  EXPECT_EQ(s.count("mouse-move"), 4u);
  EXPECT_EQ(s.count("key"), 1u);
  EXPECT_EQ(lines(cap, log::Level::Info),
            (std::vector<std::string>{"input: first mouse-move packet received", "input: first key packet received"}));
}

TEST(InputChannelHandler, EchoRequestIsAnsweredWithEightBytesAndNotCounted) {
  Session s;
  log::Capture cap;
  s.receive({0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  s.receive({0x10, 0xAA, 0, 0, 0, 0, 0, 0, 0xBB});
  EXPECT_EQ(s.channel->sent(),
            (std::vector<Bytes>{{0x11, 1, 2, 3, 4, 5, 6, 7, 8}, {0x11, 0xAA, 0, 0, 0, 0, 0, 0, 0xBB}}));
  EXPECT_TRUE(s.counts->by_kind.empty());
  EXPECT_TRUE(s.sink->calls().empty());

  // A failed send leaves no trace.
  s.channel->refuse = true;
  s.receive(packet(0x10, 8));
  EXPECT_EQ(s.channel->sent().size(), 3u);
  EXPECT_TRUE(cap.records().empty());
}

// ---- the totals line ----

// A flood of bad packets: the first warning at once, then one line per
// interval naming how many were left out; good packets in between change
// nothing, and what is left out at the end is written when the log goes.
TEST(InputChannelHandler, AFloodOfBadPacketsWritesTheFirstThenACountPerInterval) {
  struct Arrival {
    milliseconds after;  // since the previous arrival
    Bytes message;
    std::vector<std::string> new_warnings;
  };
  const std::string first = "bad input packet: unknown opcode 0x07";
  std::vector<Arrival> arrivals = {{milliseconds(0), packet(0x07, 4), {first}}};
  for (int i = 0; i < 999; ++i) {  // 9.99 s of bad packets, with a good one every tenth
    arrivals.push_back({milliseconds(10), i % 10 == 0 ? packet(0x02, 4) : packet(0x01, 5), {}});
  }
  const auto total = [&] {
    std::size_t bad = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i) bad += arrivals[i].message[0] != 0x02;
    return bad;
  }();
  arrivals.push_back({milliseconds(10),
                      packet(0xFF, 1),
                      {fmt::format("bad input packet: unknown opcode 0xff (and {} more since the last such line)",
                                   total)}});  // 10 s after the first line
  arrivals.push_back({milliseconds(20), {}, {}});
  arrivals.push_back({milliseconds(20), {}, {}});
  arrivals.push_back({seconds(30),
                      packet(0x04, 2, 9),
                      {"bad input packet: unknown mouse button 9 (and 2 more since the last such line)"}});
  arrivals.push_back({seconds(30), packet(0x10, 3), {"bad input packet: op 0x10: need 8 payload bytes, got 3"}});
  arrivals.push_back({milliseconds(1), packet(0x00, 0), {}});

  Session s;
  log::Capture cap;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(i);
    s.now += arrivals[i].after;
    s.receive(arrivals[i].message);
    const auto warnings = lines(cap, log::Level::Warn);
    EXPECT_EQ(std::vector<std::string>(warnings.begin() + static_cast<std::ptrdiff_t>(std::min(seen, warnings.size())),
                                       warnings.end()),
              arrivals[i].new_warnings);
    seen = warnings.size();
  }
  EXPECT_EQ(s.count("gamepad"), 899u);  // counted whether or not their warning was written
  EXPECT_EQ(s.count("mouse-move"), 100u);
  s.bad.reset();  // the session's handler goes
  EXPECT_EQ(lines(cap, log::Level::Warn).back(), "bad input packets left out since the last such line: 1");
  EXPECT_EQ(lines(cap, log::Level::Warn).size(), seen + 1);
}

TEST(InputChannelTotals, AtMostEveryTwoSecondsAndOnlyOnCountedPackets) {
  Session s;
  log::Capture cap;
  auto totals = [&] {
    std::vector<std::string> out;
    for (auto& m : lines(cap, log::Level::Info))
      if (m.starts_with("input totals: ")) out.push_back(m);
    return out;
  };

  // No counted packets: no totals line, however long the session runs.
  s.now += seconds(30);
  s.receive(packet(0x10, 8));
  s.receive(packet(0x00, 4));
  s.receive({});
  EXPECT_TRUE(totals().empty());

  // The first counted packet more than 2 s after the start writes it at once.
  s.receive(packet(0x02, 4));
  EXPECT_EQ(totals(), std::vector<std::string>{"input totals: mouse-move=1"});

  // Packets 1 s apart: a line at most every other packet.
  for (int i = 0; i < 4; ++i) {
    s.now += seconds(1);
    s.receive(packet(0x02, 4));
  }
  EXPECT_EQ(totals(), (std::vector<std::string>{"input totals: mouse-move=1", "input totals: mouse-move=3",
                                                "input totals: mouse-move=5"}));

  // 1.999 s is not yet two whole seconds; a clock that went back counts as no time.
  s.now += milliseconds(1999);
  s.receive(packet(0x02, 4));
  s.now -= seconds(10);
  s.receive(packet(0x02, 4));
  EXPECT_EQ(totals().size(), 3u);
}

TEST(InputChannelTotals, StoresAFreshReadingTakenAfterTheTest) {
  // The clock advances by 600 ms between the reading that is tested and the one
  // that is stored; the next line is measured from the stored one.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  std::vector<Clock::time_point> script = {t0, t0 + milliseconds(2000), t0 + milliseconds(2600),
                                           t0 + milliseconds(4100), t0 + milliseconds(4700)};
  std::size_t next = 0;
  auto sink = std::make_shared<RecordingSink>();
  RecordingChannel channel;
  InputCounts counts;
  LastTotalsAt at([&] { return script.at(std::min(next++, script.size() - 1)); });

  BadPacketLog bad;
  log::Capture cap;
  input_channel_on_message(packet(0x06, 3), *sink, channel, counts, at, bad);  // 2.0 s: line, stores 2.6 s
  input_channel_on_message(packet(0x06, 3), *sink, channel, counts, at, bad);  // 4.1 s: 1.5 s after 2.6 s
  EXPECT_EQ(cap.count(log::Level::Info, "input totals: "), 1u);
  EXPECT_EQ(at.at, t0 + milliseconds(2600));
}

TEST(InputChannelTotals, ListsEveryKindInByteOrderOfNames) {
  Session s;
  log::Capture cap;
  const std::vector<Bytes> arrivals = {packet(0x05, 4), packet(0x02, 4), packet(0x06, 3),
                                       packet(0x04, 2), packet(0x02, 4), packet(0x01, 12),
                                       packet(0x03, 4), packet(0x02, 1), packet(0x01, 3)};
  for (const auto& p : arrivals) s.receive(p);
  s.now += seconds(2);
  s.receive(packet(0x06, 3));
  EXPECT_EQ(cap.find("input totals: ").at(0).message,
            "input totals: gamepad=2 key=2 mouse-abs=1 mouse-button=1 mouse-move=3 wheel=1");
}

// ---- locks and the closures ----

// True when another thread can take `m` now. The probe runs on a thread of
// its own: trying a mutex that the calling thread may hold is undefined.
// try_lock may fail spuriously, so a free mutex gets a few tries.
bool free_for_another_thread(std::mutex& m) {
  return std::async(std::launch::async,
                    [&m] {
                      for (int i = 0; i < 100; ++i) {
                        if (m.try_lock()) {
                          m.unlock();
                          return true;
                        }
                        std::this_thread::yield();
                      }
                      return false;
                    })
      .get();
}

// A sink and channel that fail the test if called while either lock is held.
class LockProbe : public RecordingSink, public InputReplyChannel {
 public:
  LockProbe(InputCounts& c, LastTotalsAt& a) : counts(c), at(a) {}
  InputCounts& counts;
  LastTotalsAt& at;
  int probes = 0;

  void check() {
    ++probes;
    EXPECT_TRUE(free_for_another_thread(counts.mutex)) << "called under the counts lock";
    EXPECT_TRUE(free_for_another_thread(at.mutex)) << "called under the totals time lock";
  }
  void add(InputPacket) override { check(); }
  Result<> send_binary(std::span<const std::uint8_t>) override {
    check();
    return {};
  }
};

TEST(InputChannelHandler, SinkAndReplyRunOutsideBothLocks) {
  Clock::time_point now = Clock::now();
  InputCounts counts;
  LastTotalsAt at([&] { return now; });
  LockProbe probe(counts, at);
  BadPacketLog bad;
  for (const auto& p : {packet(0x01, 12), packet(0x02, 4), packet(0x03, 4), packet(0x04, 2), packet(0x05, 4, 1),
                        packet(0x06, 3), packet(0x10, 8)}) {
    now += seconds(3);  // every counted packet also writes the totals line
    input_channel_on_message(p, probe, probe, counts, at, bad);
  }
  EXPECT_EQ(probe.probes, 7);
}

TEST(InputChannelClosures, OpenLogsOnceAndTextMessagesDecodeLikeBinary) {
  log::Capture cap;
  on_open_closure()();
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, log::Level::Info);
  EXPECT_EQ(cap.records()[0].target, kTarget);
  EXPECT_EQ(cap.records()[0].message, "input channel open");

  auto sink = std::make_shared<RecordingSink>();
  auto channel = std::make_shared<RecordingChannel>();
  auto handler = on_message_closure(sink, channel, std::make_shared<InputCounts>(), std::make_shared<LastTotalsAt>());
  const Bytes key = {0x06, 0x41, 0x00, 0x01};
  const Bytes ping = {0x10, 1, 2, 3, 4, 5, 6, 7, 8};
  handler(key, /*is_text=*/true);
  handler(key, /*is_text=*/false);
  handler(ping, /*is_text=*/true);
  EXPECT_EQ(sink->calls(), (std::vector<InputPacket>{Key{0x41, true}, Key{0x41, true}}));
  EXPECT_EQ(channel->sent(), (std::vector<Bytes>{{0x11, 1, 2, 3, 4, 5, 6, 7, 8}}));
}

}  // namespace
}  // namespace torvex::net::session
