// Wrong-PIN limiting, and what an unpaired connection may hold: the wait
// for a hello, the size of its messages, the orderly close after a refusal.
#include "net/signal/pairing_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "server_fixture.h"
#include "common/log.h"
#include "net/signal/loop.h"
#include "winshim/sim.h"
#include "ws_client.h"

namespace torvex::net::signal {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testkit::RunningServer;
using testkit::WsClient;

constexpr const char* kHello = R"({"t":"hello","pin":"123456"})";
constexpr const char* kWrongHello = R"({"t":"hello","pin":"000000"})";
constexpr const char* kBadPin = R"({"t":"error","code":"bad_pin","message":"pairing PIN did not match"})";

struct FakeClock {
  PairingGuard::Clock::time_point now{};
  std::function<PairingGuard::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

PairingGuard::Limits small_limits() {
  PairingGuard::Limits limits;
  limits.address_tries = 3;
  limits.address_refill = 60s;
  limits.total_tries = 5;
  limits.total_refill = 30s;
  return limits;
}

TEST(PairingGuard, AMistypeStillPairsAndRepeatedMistakesLockTheAddressOut) {
  FakeClock clock;
  log::Capture capture;
  PairingGuard guard(small_limits(), clock.fn());
  ASSERT_TRUE(guard.may_try("10.0.0.1"));
  guard.record("10.0.0.1", false);
  EXPECT_TRUE(guard.may_try("10.0.0.1"));  // one mistype: the right PIN is compared at once
  guard.record("10.0.0.1", true);          // and a success forgets the mistakes
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(guard.may_try("10.0.0.1")) << i;
    guard.record("10.0.0.1", false);
  }
  EXPECT_FALSE(guard.may_try("10.0.0.1"));
  EXPECT_TRUE(guard.may_try("10.0.0.2"));  // another address is not affected
  EXPECT_EQ(capture.find("pairing locked for 10.0.0.1 for 60s").size(), 1u);

  clock.now += 59s;
  EXPECT_FALSE(guard.may_try("10.0.0.1"));
  clock.now += 1s;  // one try back per refill period
  ASSERT_TRUE(guard.may_try("10.0.0.1"));
  guard.record("10.0.0.1", false);
  EXPECT_FALSE(guard.may_try("10.0.0.1"));
}

TEST(PairingGuard, ManyAddressesTogetherLockEveryoneOutForAWhile) {
  FakeClock clock;
  log::Capture capture;
  PairingGuard guard(small_limits(), clock.fn());
  for (int i = 0; i < 5; ++i) {
    const std::string address = "10.0.1." + std::to_string(i);
    ASSERT_TRUE(guard.may_try(address));
    guard.record(address, false);
  }
  EXPECT_FALSE(guard.may_try("10.0.2.1"));
  EXPECT_EQ(capture.find("pairing locked for everyone").size(), 1u);
  clock.now += 30s;
  EXPECT_TRUE(guard.may_try("10.0.2.1"));
}

TEST(PairingGuard, ALockOutKnowsWhenItEnds) {
  FakeClock clock;
  log::Capture capture;
  PairingGuard guard(small_limits(), clock.fn());
  struct Step {
    std::chrono::milliseconds advance;
    const char* wrong_from;  // three wrong PINs from this address first, if any
    const char* address;
    std::optional<std::chrono::seconds> locked_for;
  };
  using std::chrono::milliseconds;
  const Step steps[] = {
      {0ms, nullptr, "10.0.0.1", std::nullopt},
      {0ms, "10.0.0.1", "10.0.0.1", 60s},
      {0ms, nullptr, "10.0.0.2", std::nullopt},
      {30000ms, nullptr, "10.0.0.1", 30s},  // half a try back
      {20500ms, nullptr, "10.0.0.1", 10s},  // 9.5 s, rounded up
      // Six more wrong PINs empty the total: everyone waits for it, an
      // address locked for longer still longer.
      {0ms, "10.0.0.2", "10.0.0.3", 10s},
      {0ms, "10.0.0.4", "10.0.0.3", 30s},
      {0ms, nullptr, "10.0.0.2", 60s},
      {29500ms, nullptr, "10.0.0.3", 1s},
      {500ms, nullptr, "10.0.0.3", std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.address) + " after " + std::to_string(step.advance.count()) + " ms");
    clock.now += step.advance;
    if (step.wrong_from) {
      for (int i = 0; i < 3; ++i) guard.record(step.wrong_from, false);
    }
    EXPECT_EQ(guard.locked_for(step.address), step.locked_for);
    EXPECT_EQ(guard.may_try(step.address), !step.locked_for);
  }
}

TEST(PairingGuard, RefusedHellosAreLoggedFirstThenAsACountPerInterval) {
  FakeClock clock;
  log::Capture capture;
  PairingGuard guard(small_limits(), clock.fn());
  guard.refused("10.0.0.1", 60s);
  for (int i = 0; i < 50; ++i) {
    clock.now += 100ms;
    guard.refused("10.0.0." + std::to_string(i % 7), 55s);
  }
  clock.now += 5s;
  guard.refused("10.0.0.9", 50s);
  const auto lines = capture.find("refused: pairing locked");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "hello from 10.0.0.1 refused: pairing locked for 60s");
  EXPECT_EQ(lines[1].message,
            "hello from 10.0.0.9 refused: pairing locked for 50s (and 50 more refused since the last such line)");
  EXPECT_EQ(lines[1].level, log::Level::Warn);
}

TEST(PairingGuard, ASixDigitPinTakesMonthsToFindWithTheDefaults) {
  // An attacker with a fresh address for every try, trying whenever allowed.
  FakeClock clock;
  log::Capture capture;  // keeps the lock-out lines out of the test output
  PairingGuard guard(PairingGuard::Limits{}, clock.fn());
  std::size_t accepted = 0;
  const auto end = clock.now + std::chrono::hours(24 * 30);
  for (std::uint32_t n = 0; clock.now < end; ++n) {
    const std::string address = std::to_string(n);
    if (guard.may_try(address)) {
      guard.record(address, false);
      ++accepted;
    }
    clock.now += 1s;
  }
  // Half of the million PINs are tried, on average, before the right one.
  const double months_to_half = 500000.0 / static_cast<double>(accepted);
  EXPECT_GT(months_to_half, 3.0) << accepted << " tries in 30 days";
}

// A server whose connections take the default loop limits.
class Unpaired : public ::testing::Test {
 protected:
  void SetUp() override {
    winshim::sim::reset();
    shared_pairing_guard().reset();
  }
  void TearDown() override {
    install_session_id_source(nullptr);
    shared_pairing_guard().reset();
  }
  log::Capture capture;
  RunningServer server{testkit::local_config()};
};

ServerHooks with_loop_limits(const LoopLimits& limits) {
  ServerHooks hooks;
  hooks.limits.loop = limits;
  return hooks;
}

// The host closed with a close frame: the read ends cleanly with its code.
void expect_orderly_close(WsClient& client) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  client.stream().read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.stream().reason().code, websocket::close_code::policy_error);
}

TEST_F(Unpaired, DuringALockOutEvenTheRightPinGetsBadPinSayingSo) {
  WsClient paired(server.port());
  paired.send(kHello);
  EXPECT_EQ(paired.recv_json()["t"], "welcome");
  const int tries = static_cast<int>(PairingGuard::Limits{}.address_tries);
  for (int i = 0; i < tries; ++i) {
    WsClient client(server.port());
    client.send(kWrongHello);
    EXPECT_EQ(client.recv(), kBadPin);
  }
  for (const char* hello : {kHello, kWrongHello, kHello}) {
    SCOPED_TRACE(hello);
    WsClient client(server.port());
    client.send(hello);
    auto reply = client.recv_json();
    EXPECT_EQ(reply["code"], "bad_pin");
    // About a minute until this address may try again.
    EXPECT_TRUE(std::regex_match(reply["message"].get<std::string>(),
                                 std::regex("pairing locked after repeated wrong PINs; try again in (60|5[0-9]) s")))
        << reply;
    expect_orderly_close(client);
  }
  // One WARN per compared try, one for the lock-out, and one for the three
  // refused hellos together.
  EXPECT_EQ(testkit::wait_for_log(capture, "rejected client None: bad PIN", tries), std::size_t(tries));
  EXPECT_EQ(capture.find("pairing locked for 127.0.0.1").size(), 1u);
  EXPECT_EQ(testkit::wait_for_log(capture, "hello from 127.0.0.1 refused: pairing locked for "), 1u);
  // A connection paired before the lock-out renews its welcome as before.
  paired.send(kHello);
  EXPECT_EQ(paired.recv_json()["t"], "welcome");
}

TEST_F(Unpaired, OneMistypeThenTheRightPinPairsAtOnce) {
  WsClient wrong(server.port());
  wrong.send(kWrongHello);
  EXPECT_EQ(wrong.recv(), kBadPin);
  WsClient right(server.port());
  right.send(kHello);
  EXPECT_EQ(right.recv_json()["t"], "welcome");
}

TEST_F(Unpaired, RefusalsAreFollowedByACloseFrame) {
  for (const char* msg : {kWrongHello, R"({"t":"start"})"}) {
    SCOPED_TRACE(msg);
    shared_pairing_guard().reset();
    WsClient client(server.port());
    client.send(msg);
    client.send(std::string(64 * 1024, ' '));  // unread data on the host's side
    EXPECT_TRUE(client.recv());
    expect_orderly_close(client);
  }
}

TEST_F(Unpaired, AConnectionThatNeverSaysHelloIsClosedButAPairedOneStays) {
  LoopLimits limits;
  limits.hello_wait = 300ms;
  RunningServer limited(testkit::local_config(), with_loop_limits(limits));
  WsClient silent(limited.port());
  EXPECT_TRUE(silent.ended_by_host());

  WsClient paired(limited.port());
  paired.send(kHello);
  EXPECT_EQ(paired.recv_json()["t"], "welcome");
  std::this_thread::sleep_for(600ms);  // past the wait for a hello
  paired.send(kHello);
  EXPECT_EQ(paired.recv_json()["t"], "welcome");
}

// A connection whose loop runs (it has answered a frame).
std::unique_ptr<WsClient> running_client(std::uint16_t port, std::string source_address = {}) {
  auto client = std::make_unique<WsClient>(
      port, WsClient::Options{.receive_buffer = 0, .decorate = {}, .source_address = std::move(source_address)});
  client->send("x");
  EXPECT_EQ(client->recv_json()["code"], "bad_json");
  return client;
}

TEST_F(Unpaired, AtTheBoundTheOldestUnpairedConnectionMakesRoom) {
  LoopLimits limits;
  limits.max_unpaired = 2;
  RunningServer limited(testkit::local_config(), with_loop_limits(limits));
  auto oldest = running_client(limited.port());
  auto second = running_client(limited.port());
  auto paired = running_client(limited.port());
  EXPECT_TRUE(oldest->ended_by_host());
  paired->send(kHello);  // a paired connection no longer counts
  EXPECT_EQ(paired->recv_json()["t"], "welcome");
  auto third = running_client(limited.port());
  auto fourth = running_client(limited.port());
  EXPECT_TRUE(second->ended_by_host());
  for (auto* client : {third.get(), fourth.get(), paired.get()}) {
    client->send(kHello);
    EXPECT_EQ(client->recv_json()["t"], "welcome");
  }
}

TEST_F(Unpaired, AtTheBoundTheAddressHoldingTheMostMakesRoomFromItsOldest) {
  LoopLimits limits;
  limits.max_unpaired = 4;
  RunningServer limited(testkit::local_config(), with_loop_limits(limits));
  struct Open {
    const char* address;
    int evicts;  // the index of the connection that makes room, or -1
  };
  const Open opens[] = {
      {"127.0.0.2", -1},  // 0
      {"127.0.0.3", -1},  // 1
      {"127.0.0.3", -1},  // 2
      {"127.0.0.4", -1},  // 3: the bound is reached
      {"127.0.0.5", 1},   // .3 holds the most: its oldest goes, not the oldest of all
      {"127.0.0.4", 3},   // as many as any other, the new one counted: its own oldest
      {"127.0.0.6", 0},   // all hold one: the oldest of all
  };

  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<bool> evicted;
  for (const auto& open : opens) {
    SCOPED_TRACE(open.address);
    clients.push_back(running_client(limited.port(), open.address));
    evicted.push_back(false);
    if (open.evicts >= 0) {
      EXPECT_TRUE(clients[static_cast<std::size_t>(open.evicts)]->ended_by_host());
      evicted[static_cast<std::size_t>(open.evicts)] = true;
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (evicted[i]) continue;
    SCOPED_TRACE(i);
    clients[i]->send(kHello);
    EXPECT_EQ(clients[i]->recv_json()["t"], "welcome");
  }
}

TEST_F(Unpaired, OneConnectionFromAnAddressOfItsOwnSurvivesChurnFromManyAddresses) {
  LoopLimits limits;
  limits.max_unpaired = 6;
  RunningServer limited(testkit::local_config(), with_loop_limits(limits));
  auto owner = running_client(limited.port(), "127.0.0.2");
  std::vector<std::unique_ptr<WsClient>> churn;
  for (int i = 0; i < 40; ++i) {
    churn.push_back(running_client(limited.port(), "127.0.0." + std::to_string(3 + i % 5)));
    if (churn.size() > 8) churn.erase(churn.begin());  // the churn's oldest are gone by now
  }
  owner->send(kHello);
  EXPECT_EQ(owner->recv_json()["t"], "welcome");
}

TEST_F(Unpaired, ChurnFromOneAddressEvictsOnlyItsOwnConnections) {
  LoopLimits limits;
  limits.max_unpaired = 4;
  limits.max_unpaired_per_address = 2;
  RunningServer limited(testkit::local_config(), with_loop_limits(limits));
  auto owner = running_client(limited.port(), "127.0.0.2");
  std::vector<std::unique_ptr<WsClient>> churn;
  for (int i = 0; i < 8; ++i) churn.push_back(running_client(limited.port(), "127.0.0.1"));
  // At its share each new one took the place of the address's own oldest.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(churn[i]->ended_by_host()) << i;
  for (auto* client : {owner.get(), churn[6].get(), churn[7].get()}) {
    client->send(kHello);
    EXPECT_EQ(client->recv_json()["t"], "welcome");
  }
}

TEST_F(Unpaired, OnlyAPairedConnectionMaySendLargeMessages) {
  LoopLimits limits;
  limits.unpaired_message_max = 1024;
  RunningServer limited(testkit::local_config(), with_loop_limits(limits));
  const std::string large = R"({"t":"hello","pin":"1","client":")" + std::string(2000, 'a') + R"("})";

  WsClient unpaired(limited.port());
  unpaired.send(large);
  EXPECT_TRUE(unpaired.ended_by_host());

  WsClient paired(limited.port());
  paired.send(kHello);
  EXPECT_EQ(paired.recv_json()["t"], "welcome");
  paired.send(large);
  EXPECT_EQ(paired.recv(), kBadPin);  // read and answered: the PIN is wrong
}

TEST_F(Unpaired, AFailedSessionIdDrawDoesNotPair) {
  install_session_id_source([](std::span<std::uint8_t>) { return false; });
  WsClient client(server.port());
  client.send(kHello);
  EXPECT_TRUE(client.ended_by_host());
  EXPECT_EQ(testkit::wait_for_log(capture, "client None not paired: secure random generator failed"), 1u);
  EXPECT_TRUE(capture.find("paired, session").empty());
}

}  // namespace
}  // namespace torvex::net::signal
