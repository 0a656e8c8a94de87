// The requests the bus client sends, byte for byte, checked against the
// driver's published interface (codes and record layouts written out here).
#include "input/vigem_client.h"

#include <gtest/gtest.h>

#include <cstring>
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

TEST_F(VigemClientTest, PlugInStopsAtTheFirstRefusalThatIsNotATakenSerial) {
  const std::pair<DWORD, const char*> cases[] = {
      {ERROR_ACCESS_DENIED, "plug in virtual pad: win error: 5"},
      {ERROR_INVALID_PARAMETER, "plug in virtual pad: win error: 87"},
  };
  for (auto [error, chain] : cases) {
    SCOPED_TRACE(chain);
    winshim::sim::reset();
    sim::configure_bus({.plugin_error = error});
    log::Capture cap;
    auto sink = WindowsSink::create();
    EXPECT_FALSE(testkit::has_pad(*sink));
    EXPECT_EQ(cap.count(log::Level::Warn, fmt::format("no virtual gamepad ({}). The gamepad driver is an optional "
                                                      "tick-box in the TorvexTV Desktop installer; keyboard and mouse "
                                                      "still work without it.",
                                                      chain)),
              1u);
    // The version check and one plug-in.
    EXPECT_EQ(sim::bus_stats().requests, 2);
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
