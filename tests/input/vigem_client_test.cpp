// The requests the bus client sends, byte for byte, checked against the
// driver's published interface (codes and record layouts written out here).
#include "input/vigem_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include "common/log.h"

#include "input/windows_sink.h"
#include "sink_fixture.h"

namespace torvex::input::vigem {
namespace {

namespace sim = winshim::sim::input;
using Bytes = std::vector<std::uint8_t>;

struct Request {
  DWORD ioctl;
  Bytes in;
  DWORD result;
  friend bool operator==(const Request&, const Request&) = default;
};

// Passes everything to the system transport and keeps each request.
class RecordingTransport : public Transport {
 public:
  RecordingTransport() = default;
  explicit RecordingTransport(std::chrono::milliseconds request_timeout) : inner_(system_transport(request_timeout)) {}

  std::vector<Request> requests;
  int closes = 0;

  std::expected<std::vector<std::wstring>, DWORD> bus_paths() override { return inner_->bus_paths(); }
  std::expected<HANDLE, DWORD> open(const std::wstring& path) override { return inner_->open(path); }
  std::expected<HANDLE, DWORD> create_event() override { return inner_->create_event(); }
  DWORD request(HANDLE bus, HANDLE event, DWORD ioctl, const void* in, DWORD in_size) override {
    const DWORD result = inner_->request(bus, event, ioctl, in, in_size);
    const auto* p = static_cast<const std::uint8_t*>(in);
    requests.push_back({ioctl, Bytes(p, p + in_size), result});
    return result;
  }
  void close(HANDLE handle) override {
    ++closes;
    inner_->close(handle);
  }

  // The serial numbers of the requests with this code, in order.
  std::vector<std::uint32_t> serials(DWORD ioctl) const {
    std::vector<std::uint32_t> out;
    for (const auto& r : requests) {
      if (r.ioctl != ioctl) continue;
      std::uint32_t serial;
      std::memcpy(&serial, r.in.data() + 4, sizeof serial);
      out.push_back(serial);
    }
    return out;
  }

 private:
  std::shared_ptr<Transport> inner_ = system_transport();
};

class VigemClientTest : public testkit::StandIn {};

TEST_F(VigemClientTest, RequestsFollowThePublishedLayout) {
  auto transport = std::make_shared<RecordingTransport>();
  auto sink = WindowsSink::create(transport);
  ASSERT_TRUE(testkit::has_pad(*sink));
  sink->gamepad({.buttons = 0x0201, .left_stick_x = -1, .left_trigger = 0x7F, .right_trigger = 0x80});
  sink.reset();

  const std::vector<Request> expected = {
      // check version: size 8, version 1
      {0x002AA00C, {8, 0, 0, 0, 1, 0, 0, 0}, ERROR_SUCCESS},
      // plug in: size 16, serial 1, type 0 (wired Xbox 360), vendor 0x045E, product 0x028E
      {0x002AA004, {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}, ERROR_SUCCESS},
      // wait until ready: size 8, serial 1
      {0x002AA010, {8, 0, 0, 0, 1, 0, 0, 0}, ERROR_SUCCESS},
      // XUSB report: size 20, serial 1, buttons, LT, RT, LX, LY, RX, RY
      {0x002AA808, {20, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x02, 0x7F, 0x80, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, ERROR_SUCCESS},
      // unplug: size 8, serial 1
      {0x002AA008, {8, 0, 0, 0, 1, 0, 0, 0}, ERROR_SUCCESS},
  };
  EXPECT_EQ(transport->requests, expected);
  // The version check's event, then the bus connection and the target's event.
  EXPECT_EQ(transport->closes, 3);
  EXPECT_EQ(sim::bus_stats().open_handles, 0);
}

TEST_F(VigemClientTest, PlugInTriesEverySerialFromOneTo65534) {
  sim::configure_bus({.free_slots = 0});
  auto transport = std::make_shared<RecordingTransport>();
  auto bus = Connection::connect(transport);
  ASSERT_TRUE(bus.has_value());
  auto pad = Xbox360Wired::create(std::move(*bus));
  ASSERT_TRUE(pad.has_value());
  transport->requests.clear();

  auto plugged = pad->plugin();
  ASSERT_FALSE(plugged.has_value());
  EXPECT_EQ(plugged.error().text(), "no free slot");
  ASSERT_EQ(transport->requests.size(), 65534u);
  for (std::size_t i = 0; i < transport->requests.size(); ++i) {
    std::uint32_t serial;
    std::memcpy(&serial, transport->requests[i].in.data() + 4, sizeof serial);
    ASSERT_EQ(serial, i + 1);
  }
  EXPECT_EQ(pad->serial(), 0u);

  // Unplugging a target that never got a serial sends nothing.
  transport->requests.clear();
  pad->unplug();
  EXPECT_TRUE(transport->requests.empty());
}

std::string no_pad_line(std::string_view chain) {
  return fmt::format(
      "no virtual gamepad ({}). The gamepad driver is an optional tick-box in the TorvexTV Desktop installer; "
      "keyboard and mouse still work without it.",
      chain);
}

// A serial number another program's pad holds is refused, and not always with
// ERROR_ALREADY_EXISTS; the bus's own client moves on to the next serial
// number whatever the refusal says.
TEST_F(VigemClientTest, ATakenSerialMovesOnToTheNextWhateverTheRefusal) {
  struct Case {
    DWORD taken_error;
    bool warned;  // a taken serial's own code needs no warning
  };
  for (const Case c :
       {Case{ERROR_ALREADY_EXISTS, false}, Case{ERROR_INVALID_PARAMETER, true}, Case{ERROR_GEN_FAILURE, true}}) {
    SCOPED_TRACE(c.taken_error);
    winshim::sim::reset();
    sim::configure_bus({.taken_serials = {1, 2}, .taken_serial_error = c.taken_error});
    log::Capture cap;
    auto transport = std::make_shared<RecordingTransport>();
    auto sink = WindowsSink::create(transport);
    ASSERT_TRUE(testkit::has_pad(*sink));
    EXPECT_EQ(transport->serials(kIoctlPluginTarget), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(sim::bus_stats().plugged, std::vector<ULONG>{3});
    std::vector<std::string> warned;
    for (const auto& r : cap.records())
      if (r.level == log::Level::Warn) warned.push_back(r.message);
    if (c.warned) {
      EXPECT_EQ(
          warned,
          (std::vector<std::string>{
              fmt::format("virtual pad plug-in under serial 1 refused (win error: {}); trying serial 2", c.taken_error),
              fmt::format("virtual pad plug-in under serial 2 refused (win error: {}); trying serial 3",
                          c.taken_error)}));
    } else {
      EXPECT_TRUE(warned.empty());
    }
    // The second session's pad skips the first one's serial too.
    auto second = WindowsSink::create(transport);
    ASSERT_TRUE(testkit::has_pad(*second));
    EXPECT_EQ(sim::bus_stats().plugged, (std::vector<ULONG>{3, 4}));
  }
}

// A bus that refuses every plug-in is not asked 65534 times: after a bounded
// number of refusals (each but the last one a WARN with its code) the sink
// goes on without a pad. A plug-in the bus never answers ends the search at
// once: every further serial would wait as long.
TEST_F(VigemClientTest, PlugInGivesUpAfterABoundedNumberOfRefusals) {
  struct Case {
    sim::BusConfig bus;
    const char* chain;
    int plugins;  // plug-in requests sent
  };
  const Case cases[] = {
      {{.plugin_error = ERROR_ACCESS_DENIED}, "plug in virtual pad: win error: 5", kPluginRefusals},
      {{.plugin_error = ERROR_INVALID_PARAMETER}, "plug in virtual pad: win error: 87", kPluginRefusals},
      {{.stalled_ioctl = kIoctlPluginTarget}, "plug in virtual pad: win error: 1460", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    winshim::sim::reset();
    sim::configure_bus(c.bus);
    log::Capture cap;
    auto transport = std::make_shared<RecordingTransport>(std::chrono::milliseconds(50));
    auto sink = WindowsSink::create(transport);
    EXPECT_FALSE(testkit::has_pad(*sink));
    EXPECT_EQ(cap.count(log::Level::Warn, no_pad_line(c.chain)), 1u);
    std::vector<std::uint32_t> serials(c.plugins);
    std::iota(serials.begin(), serials.end(), 1u);
    EXPECT_EQ(transport->serials(kIoctlPluginTarget), serials);
    EXPECT_EQ(cap.find("virtual pad plug-in under serial").size(), static_cast<std::size_t>(c.plugins - 1));
    EXPECT_EQ(sim::bus_stats().open_handles, 0);
  }
}

// After a resume the bus may answer the wait until ready with
// ERROR_DEVICE_HARDWARE_ERROR: it timed out looking for the pad's XUSB LED
// packet. The wait is asked again, each time with a WARN, a bounded number of
// times; then the sink goes on without a pad, the target unplugged again.
TEST_F(VigemClientTest, HardwareErrorAnswersToTheWaitAreAskedAgainABoundedNumberOfTimes) {
  struct Case {
    int hardware_errors;
    bool attached;
  };
  const Case cases[] = {
      {1, true}, {3, true}, {kWaitReadyAttempts - 1, true}, {kWaitReadyAttempts, false}, {-1, false},  // every answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardware_errors);
    winshim::sim::reset();
    sim::configure_bus({.wait_ready_hardware_errors = c.hardware_errors});
    log::Capture cap;
    auto transport = std::make_shared<RecordingTransport>();
    auto sink = WindowsSink::create(transport);
    EXPECT_EQ(testkit::has_pad(*sink), c.attached);
    const int waits = c.attached ? c.hardware_errors + 1 : kWaitReadyAttempts;
    EXPECT_EQ(transport->serials(kIoctlWaitDeviceReady), std::vector<std::uint32_t>(waits, 1u));
    std::vector<std::string> lines;
    for (const auto& r : cap.records()) lines.push_back(fmt::format("{} {}", log::level_name(r.level), r.message));
    std::vector<std::string> expected;
    for (int attempt = 2; attempt <= waits; ++attempt)
      expected.push_back(fmt::format(
          "WARN virtual pad not ready yet (win error: 483: the bus timed out waiting for the pad's XUSB LED "
          "packet); asking again, try {} of {}",
          attempt, kWaitReadyAttempts));
    if (c.attached) {
      expected.insert(expected.end(), {"INFO gamepad-status: attached", "INFO virtual Xbox 360 pad attached"});
      EXPECT_EQ(sim::bus_stats().plugged, std::vector<ULONG>{1});
      sink->gamepad({.buttons = 1});
      EXPECT_EQ(sim::bus_stats().reports.size(), 1u);
    } else {
      expected.insert(expected.end(), {"WARN gamepad-status: unavailable",
                                       "WARN " + no_pad_line("virtual pad never became ready: win error: 483")});
      const auto stats = sim::bus_stats();
      EXPECT_TRUE(stats.plugged.empty());
      EXPECT_EQ(stats.unplugs, 1);
      EXPECT_EQ(stats.open_handles, 0);
    }
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(VigemClientTest, ARequestTheBusNeverEndsIsCancelledAfterTheTimeOut) {
  sim::configure_bus({.stalled_ioctl = kIoctlWaitDeviceReady});
  log::Capture cap;
  auto sink = WindowsSink::create(system_transport(std::chrono::milliseconds(50)));
  EXPECT_FALSE(testkit::has_pad(*sink));
  EXPECT_EQ(cap.find("no virtual gamepad (virtual pad never became ready: win error: 1460)").size(), 1u);
  auto stats = sim::bus_stats();
  EXPECT_EQ(stats.cancelled, 1);
  EXPECT_EQ(stats.pending, 0);
  EXPECT_TRUE(stats.plugged.empty());
  EXPECT_EQ(stats.open_handles, 0);
}

TEST_F(VigemClientTest, AStalledReportHoldsNoLockAndDetachesWhenItTimesOut) {
  auto sink = WindowsSink::create(system_transport(std::chrono::seconds(3)));
  ASSERT_TRUE(testkit::has_pad(*sink));
  sim::configure_bus({.stalled_ioctl = kIoctlXusbSubmitReport});
  log::Capture cap;
  std::thread reporter([&] { sink->gamepad({.buttons = 1}); });
  while (sim::bus_stats().pending == 0) std::this_thread::yield();
  // The sink answers while the report is still pending.
  EXPECT_TRUE(testkit::has_pad(*sink));
  EXPECT_EQ(sim::bus_stats().pending, 1);
  reporter.join();

  EXPECT_EQ(cap.count(log::Level::Warn, "virtual pad update failed, detaching: win error: 1460"), 1u);
  EXPECT_FALSE(testkit::has_pad(*sink));
  const auto stats = sim::bus_stats();
  EXPECT_EQ(stats.cancelled, 1);
  EXPECT_TRUE(stats.plugged.empty());
  EXPECT_EQ(stats.open_handles, 0);
}

}  // namespace
}  // namespace torvex::input::vigem
