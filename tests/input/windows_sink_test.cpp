#include "input/windows_sink.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/log.h"
#include "sink_fixture.h"

namespace torvex::input {
namespace {

namespace sim = winshim::sim::input;
using testkit::sent_records;

constexpr std::string_view kTarget = "torvex_stream_host::input::windows_sink";

std::vector<std::string> lines(const log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.target == kTarget) out.push_back(fmt::format("{} {}", log::level_name(r.level), r.message));
  return out;
}

std::string mouse(LONG dx, LONG dy, DWORD data, DWORD flags) {
  return fmt::format("mouse dx={} dy={} data={:#x} flags={:#06x} time=0 extra=0", dx, dy, data, flags);
}
std::string keyboard(WORD vk, WORD scan, DWORD flags) {
  return fmt::format("key vk={:#04x} scan={:#04x} flags={:#06x} time=0 extra=0", vk, scan, flags);
}

const std::string kNoPadHint =
    ". The gamepad driver is an optional tick-box in the TorvexTV Desktop installer; keyboard and mouse still work "
    "without it.";

class WindowsSinkTest : public testkit::StandIn {};

// ---- keyboard and mouse ----

struct RecordCase {
  const char* name;
  std::function<void(WindowsSink&)> call;
  std::vector<std::string> records;
};

TEST_F(WindowsSinkTest, EachOperationSendsExactlyItsRecords) {
  const std::vector<RecordCase> cases = {
      {"zero move sends nothing", [](auto& s) { s.mouse_move(0, 0); }, {}},
      {"relative move", [](auto& s) { s.mouse_move(-5, 3); }, {mouse(-5, 3, 0, 0x0001)}},
      {"relative move, one axis", [](auto& s) { s.mouse_move(0, -32768); }, {mouse(0, -32768, 0, 0x0001)}},
      // Over the one 1920x1080 monitor, aimed at the centre of pixel (0, 0), and of (1919, 659).
      {"absolute move to the corner", [](auto& s) { s.mouse_abs(0, 0); }, {mouse(17, 30, 0, 0xC001)}},
      {"absolute move, far side", [](auto& s) { s.mouse_abs(65535, 40000); }, {mouse(65518, 40019, 0, 0xC001)}},
      {"both wheels, vertical first",
       [](auto& s) { s.wheel(120, -120); },
       {mouse(0, 0, 120, 0x0800), mouse(0, 0, 0xFFFFFF88, 0x1000)}},
      {"no wheel", [](auto& s) { s.wheel(0, 0); }, {}},
      {"horizontal wheel alone", [](auto& s) { s.wheel(0, 240); }, {mouse(0, 0, 240, 0x1000)}},
      {"left button",
       [](auto& s) { s.mouse_button(0, true), s.mouse_button(0, false); },
       {mouse(0, 0, 0, 0x0002), mouse(0, 0, 0, 0x0004)}},
      {"right button",
       [](auto& s) { s.mouse_button(1, true), s.mouse_button(1, false); },
       {mouse(0, 0, 0, 0x0008), mouse(0, 0, 0, 0x0010)}},
      {"middle button",
       [](auto& s) { s.mouse_button(2, true), s.mouse_button(2, false); },
       {mouse(0, 0, 0, 0x0020), mouse(0, 0, 0, 0x0040)}},
      {"first extra button",
       [](auto& s) { s.mouse_button(3, true), s.mouse_button(3, false); },
       {mouse(0, 0, 1, 0x0080), mouse(0, 0, 1, 0x0100)}},
      {"second extra button",
       [](auto& s) { s.mouse_button(4, true), s.mouse_button(4, false); },
       {mouse(0, 0, 2, 0x0080), mouse(0, 0, 2, 0x0100)}},
      {"right Ctrl is extended",
       [](auto& s) { s.key(VK_RCONTROL, true), s.key(VK_RCONTROL, false); },
       {keyboard(0, 0x1D, 0x0009), keyboard(0, 0x1D, 0x000B)}},
      {"left Ctrl is not", [](auto& s) { s.key(VK_LCONTROL, true); }, {keyboard(0, 0x1D, 0x0008)}},
      {"letter by scan code",
       [](auto& s) { s.key('A', true), s.key('A', false); },
       {keyboard(0, 0x1E, 0x0008), keyboard(0, 0x1E, 0x000A)}},
      {"arrow key is extended", [](auto& s) { s.key(VK_LEFT, true); }, {keyboard(0, 0x4B, 0x0009)}},
      {"Pause (0xE1 prefix) goes by virtual key",
       [](auto& s) { s.key(VK_PAUSE, true), s.key(VK_PAUSE, false); },
       {keyboard(VK_PAUSE, 0, 0x0000), keyboard(VK_PAUSE, 0, 0x0002)}},
      {"key without scan code goes by virtual key",
       [](auto& s) { s.key(0x07, true), s.key(0x07, false); },
       {keyboard(0x07, 0, 0x0000), keyboard(0x07, 0, 0x0002)}},
  };
  sim::configure_bus({.present = false});
  auto sink = WindowsSink::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::clear_sent();
    c.call(*sink);
    EXPECT_EQ(sent_records(), c.records);
  }
}

TEST_F(WindowsSinkTest, MovesAndClicksTheSimulatedPointer) {
  // Two 1920x1080 screens side by side, the second one left of the first;
  // the first one is streamed.
  winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}}, {L"\\\\.\\DISPLAY2", {-1920, 0, 0, 1080}}});
  EXPECT_EQ(sim::pointer().x, 960);
  auto sink = WindowsSink::create();
  sink->mouse_abs(0, 0);
  EXPECT_EQ(sim::pointer().x, 0);
  EXPECT_EQ(sim::pointer().y, 0);
  sink->mouse_abs(32768, 32768);
  EXPECT_EQ(sim::pointer().x, 960);
  EXPECT_EQ(sim::pointer().y, 540);
  sink->mouse_move(-5, 3);
  EXPECT_EQ(sim::pointer().x, 955);
  EXPECT_EQ(sim::pointer().y, 543);

  sink->mouse_button(1, true);
  sink->mouse_button(4, true);
  EXPECT_EQ(sim::buttons_down(), 0b10010u);
  sink->mouse_button(1, false);
  EXPECT_EQ(sim::buttons_down(), 0b10000u);

  sink->key(VK_RCONTROL, true);
  sink->key(0x07, true);
  EXPECT_TRUE(sim::scan_code_down(0xE01D));
  EXPECT_FALSE(sim::scan_code_down(0x1D));
  EXPECT_TRUE(sim::virtual_key_down(0x07));
  sink->key(VK_RCONTROL, false);
  EXPECT_FALSE(sim::scan_code_down(0xE01D));
}

TEST_F(WindowsSinkTest, ReleasingTheSinkLetsGoOfWhatTheClientStillHeld) {
  sim::configure_bus({.present = false});
  auto sink = WindowsSink::create();
  sink->key(VK_LCONTROL, true);
  sink->key('A', true);
  sink->key(VK_RCONTROL, true);
  sink->key('A', false);
  sink->mouse_button(0, true);
  sink->mouse_button(4, true);
  sink->mouse_button(1, true);
  sink->mouse_button(1, false);
  sink->key(VK_LCONTROL, true);  // a repeat is still one key to release
  EXPECT_TRUE(sim::scan_code_down(0x1D));
  EXPECT_EQ(sim::buttons_down(), 0b10001u);

  sim::clear_sent();
  sink.reset();
  // Buttons, then keys: one release each, through the normal injection path.
  EXPECT_EQ(sent_records(), (std::vector<std::string>{mouse(0, 0, 0, 0x0004), mouse(0, 0, 2, 0x0100),
                                                      keyboard(0, 0x1D, 0x000A), keyboard(0, 0x1D, 0x000B)}));
  EXPECT_FALSE(sim::scan_code_down(0x1D));
  EXPECT_FALSE(sim::scan_code_down(0xE01D));
  EXPECT_EQ(sim::buttons_down(), 0u);

  // Nothing held: nothing sent.
  auto idle = WindowsSink::create();
  idle->key('B', true);
  idle->key('B', false);
  sim::clear_sent();
  idle.reset();
  EXPECT_TRUE(sent_records().empty());
}

TEST_F(WindowsSinkTest, WindowsReadsEachKeyAsTheKeyMeant) {
  // (virtual key sent, keys Windows must not read as held meanwhile)
  const std::vector<std::pair<WORD, std::vector<WORD>>> cases = {
      {VK_PAUSE, {VK_RCONTROL, VK_LCONTROL}},
      {VK_RCONTROL, {VK_LCONTROL}},
      {VK_LCONTROL, {VK_RCONTROL}},
      {VK_LEFT, {VK_NUMPAD4}},
      {VK_DIVIDE, {VK_OEM_2}},
      {'A', {}},
  };
  auto sink = WindowsSink::create();
  for (const auto& [vk, others] : cases) {
    SCOPED_TRACE(vk);
    sink->key(vk, true);
    EXPECT_TRUE(sim::virtual_key_down(vk));
    for (WORD other : others) EXPECT_FALSE(sim::virtual_key_down(other)) << other;
    sink->key(vk, false);
    EXPECT_FALSE(sim::virtual_key_down(vk));
  }
}

// MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK coordinates span the virtual
// screen, the bounding box of every monitor: 0 is its left (top) edge, 65535
// its right (bottom) one (MOUSEINPUT). Its origin, SM_XVIRTUALSCREEN and
// SM_YVIRTUALSCREEN, is negative when a monitor lies left of or above the
// primary one; SM_CXVIRTUALSCREEN and SM_CYVIRTUALSCREEN give its size
// (GetSystemMetrics). The page's 0..65535 span the streamed monitor's picture
// only, so a position must land on that monitor, wherever it lies.
struct Layout {
  const char* name;
  std::vector<winshim::sim::Display> displays;
  std::uint32_t monitor;
};

const winshim::sim::Display kPrimary{L"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}};
const Layout kSideBySide{"second of two side by side", {kPrimary, {L"\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}}}, 1};
const Layout kLeftAbove{
    "second left of and above the primary", {kPrimary, {L"\\\\.\\DISPLAY2", {-1280, -200, 0, 520}}}, 1};
const Layout kPrimaryRightOfOther{
    "primary right of the second", {kPrimary, {L"\\\\.\\DISPLAY2", {-1920, 0, 0, 1080}}}, 0};
const Layout kThree{"second of three of other sizes",
                    {kPrimary, {L"\\\\.\\DISPLAY2", {1920, 0, 3200, 1024}}, {L"\\\\.\\DISPLAY3", {0, -1080, 1920, 0}}},
                    1};

TEST_F(WindowsSinkTest, AbsolutePositionsLandOnTheStreamedMonitor) {
  struct Case {
    const Layout& layout;
    std::uint16_t x, y;
    LONG want_x, want_y;
  };
  const Case cases[] = {
      {kSideBySide, 32768, 32768, 2880, 540},  // the picture's centre: the centre of monitor 2
      {kSideBySide, 0, 0, 1920, 0},
      {kSideBySide, 65535, 65535, 3839, 1079},
      {kLeftAbove, 32768, 32768, -640, 160},
      {kLeftAbove, 0, 0, -1280, -200},
      {kLeftAbove, 65535, 65535, -1, 519},
      {kPrimaryRightOfOther, 0, 0, 0, 0},
      {kPrimaryRightOfOther, 65535, 32768, 1919, 540},
      {kThree, 49152, 16384, 2880, 256},
  };
  sim::configure_bus({.present = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layout.name << ": " << c.x << "," << c.y);
    winshim::sim::set_displays(c.layout.displays);
    auto sink = WindowsSink::create(c.layout.monitor);
    sink->mouse_abs(c.x, c.y);
    EXPECT_EQ(sim::pointer().x, c.want_x);
    EXPECT_EQ(sim::pointer().y, c.want_y);
  }
}

// For a point a quarter, half or three quarters into column c the page sends
// floor((c + f) * 65536 / width); every column and row of the streamed
// monitor must be reached exactly, the last ones included.
TEST_F(WindowsSinkTest, EveryPixelOfTheStreamedMonitorIsReached) {
  sim::configure_bus({.present = false});
  for (const Layout* layout : {&kSideBySide, &kLeftAbove, &kThree}) {
    SCOPED_TRACE(layout->name);
    winshim::sim::set_displays(layout->displays);
    const RECT m = layout->displays[layout->monitor].desktop;
    auto sink = WindowsSink::create(layout->monitor);
    const LONG w = m.right - m.left, h = m.bottom - m.top;
    auto value = [](LONG c, LONG extent, int quarter) {
      return static_cast<std::uint16_t>(((4 * std::int64_t{c} + quarter) << 16) / (4 * extent));
    };
    int misses = 0;
    for (int quarter : {1, 2, 3}) {
      for (LONG c = 0; c < std::max(w, h); ++c) {
        sink->mouse_abs(value(std::min(c, w - 1), w, quarter), value(std::min(c, h - 1), h, quarter));
        const POINT p = sim::pointer();
        if (p.x != m.left + std::min(c, w - 1) || p.y != m.top + std::min(c, h - 1)) {
          if (++misses <= 5)
            ADD_FAILURE() << "pixel " << c << " (quarter " << quarter << ") went to " << p.x << "," << p.y;
        }
      }
    }
    EXPECT_EQ(misses, 0);
  }
}

// A new mode or a rotation gives the monitor another desktop rectangle: a
// rotated output's DesktopCoordinates "reflect the rotation" (DXGI_OUTPUT_DESC),
// and GetMonitorInfo's rcMonitor, in virtual-screen coordinates, is always
// the rectangle now (MONITORINFO). A sink made before the change must aim
// at the rectangle as it is when the viewer clicks.
TEST_F(WindowsSinkTest, AClickLandsOnTheMonitorsRectangleAsItIsNow) {
  const winshim::sim::Display kSecond{L"\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}};
  struct Case {
    const char* name;
    std::vector<winshim::sim::Display> after;
    RECT now;  // the streamed monitor's rectangle after the change
  };
  const Case cases[] = {
      {"new size", {kPrimary, {kSecond.name, {1920, 0, 3200, 720}}}, {1920, 0, 3200, 720}},
      {"moved origin", {kPrimary, {kSecond.name, {-1920, -200, 0, 880}}}, {-1920, -200, 0, 880}},
      {"rotated 90 degrees", {kPrimary, {kSecond.name, {1920, 0, 3000, 1920}}}, {1920, 0, 3000, 1920}},
      // The streamed monitor is now the primary one and listed first.
      {"new size, and now the first monitor",
       {{kSecond.name, {0, 0, 2560, 1440}}, {kPrimary.name, {2560, 0, 4480, 1080}}},
       {0, 0, 2560, 1440}},
  };
  sim::configure_bus({.present = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winshim::sim::set_displays({kPrimary, kSecond});
    auto sink = WindowsSink::create(1);
    sink->mouse_abs(32768, 32768);
    ASSERT_EQ(sim::pointer().x, 2880);

    winshim::sim::set_displays(c.after);
    const LONG w = c.now.right - c.now.left, h = c.now.bottom - c.now.top;
    struct Point {
      std::uint16_t x, y;
      LONG want_x, want_y;
    };
    for (const Point p :
         {Point{0, 0, c.now.left, c.now.top}, Point{32768, 32768, c.now.left + w / 2, c.now.top + h / 2},
          Point{65535, 65535, c.now.right - 1, c.now.bottom - 1}}) {
      SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
      sink->mouse_abs(p.x, p.y);
      sink->mouse_button(0, true);
      EXPECT_EQ(sim::pointer().x, p.want_x);
      EXPECT_EQ(sim::pointer().y, p.want_y);
      EXPECT_EQ(sim::buttons_down(), 1u);
      sink->mouse_button(0, false);
    }
  }
}

TEST_F(WindowsSinkTest, WithoutTheMonitorAbsolutePositionsSpanTheVirtualScreen) {
  sim::configure_bus({.present = false});
  winshim::sim::set_displays(kSideBySide.displays);
  log::Capture cap;
  auto sink = WindowsSink::create(5);
  const auto got = lines(cap);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(
      got[0].starts_with("WARN absolute mouse positions span the whole virtual screen: monitor 5: no monitor at "
                         "index 5: "))
      << got[0];
  sink->mouse_abs(32768, 0);
  EXPECT_EQ(sim::pointer().x, 1920);
}

// ---- the virtual pad ----

struct AttachCase {
  const char* name;
  sim::BusConfig bus;
  const char* chain;  // null: attached
};

TEST_F(WindowsSinkTest, AttachesThePadOrSaysWhyNot) {
  const std::vector<AttachCase> cases = {
      {"bus present", {}, nullptr},
      {"old bus without wait-ready request", {.wait_ready_error = ERROR_INVALID_PARAMETER}, nullptr},
      {"driver not installed", {.present = false}, "connect to ViGEmBus: bus not found"},
      {"bus not accessible", {.open_error = ERROR_ACCESS_DENIED}, "connect to ViGEmBus: bus access failed: 5"},
      {"bus of another version", {.refuse_version = true}, "connect to ViGEmBus: bus version mismatch"},
      {"no free slot", {.free_slots = 0}, "plug in virtual pad: no free slot"},
      {"pad never ready",
       {.wait_ready_error = ERROR_DEVICE_NOT_CONNECTED},
       "virtual pad never became ready: win error: 1167"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    winshim::sim::reset();
    sim::configure_bus(c.bus);
    log::Capture cap;
    auto sink = WindowsSink::create();
    EXPECT_EQ(testkit::has_pad(*sink), c.chain == nullptr);
    const auto stats = sim::bus_stats();
    if (c.chain) {
      EXPECT_EQ(lines(cap),
                (std::vector<std::string>{"WARN gamepad-status: unavailable",
                                          fmt::format("WARN no virtual gamepad ({}){}", c.chain, kNoPadHint)}));
      // A target that was plugged in is removed again and every handle is closed.
      EXPECT_TRUE(stats.plugged.empty());
      EXPECT_EQ(stats.unplugs, stats.plugins);
      EXPECT_EQ(stats.open_handles, 0);
    } else {
      EXPECT_EQ(lines(cap),
                (std::vector<std::string>{"INFO gamepad-status: attached", "INFO virtual Xbox 360 pad attached"}));
      EXPECT_EQ(stats.plugged, std::vector<ULONG>{1});
      EXPECT_EQ(stats.open_handles, 2);  // the bus connection and the target's event
    }
  }
}

TEST_F(WindowsSinkTest, WithoutTheBusGamepadIsSilentWhileKeysAndMouseWork) {
  sim::configure_bus({.present = false});
  auto sink = WindowsSink::create();
  log::Capture cap;
  sink->gamepad({.buttons = 0x1000, .left_trigger = 0xFF});
  sink->key('A', true);
  sink->mouse_move(1, 1);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(sim::bus_stats().requests, 0);
  EXPECT_EQ(sent_records().size(), 2u);
}

TEST_F(WindowsSinkTest, ReportCarriesTriggersRightAfterTheButtons) {
  auto sink = WindowsSink::create();
  ASSERT_TRUE(testkit::has_pad(*sink));
  sink->gamepad({.buttons = 0xF00F,
                 .left_stick_x = -32768,
                 .left_stick_y = 32767,
                 .right_stick_x = -2,
                 .right_stick_y = 0x0102,
                 .left_trigger = 0xFF,
                 .right_trigger = 0x00});
  const auto reports = sim::bus_stats().reports;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].serial, 1u);
  const std::array<BYTE, 12> expected = {0x0F, 0xF0, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0xFE, 0xFF, 0x02, 0x01};
  EXPECT_EQ(reports[0].report, expected);
}

TEST_F(WindowsSinkTest, RefusedReportDetachesOnceAndForAll) {
  for (auto [error, text] : {std::pair<DWORD, const char*>{ERROR_DEV_NOT_EXIST, "target not ready"},
                             std::pair<DWORD, const char*>{ERROR_GEN_FAILURE, "win error: 31"}}) {
    SCOPED_TRACE(text);
    winshim::sim::reset();
    sim::configure_bus({.reports_before_refusal = 1, .report_error = error});
    auto sink = WindowsSink::create();
    log::Capture cap;
    sink->gamepad({});
    sink->gamepad({});
    EXPECT_EQ(lines(cap), std::vector<std::string>{fmt::format("WARN virtual pad update failed, detaching: {}", text)});
    EXPECT_FALSE(testkit::has_pad(*sink));
    auto stats = sim::bus_stats();
    EXPECT_TRUE(stats.plugged.empty());
    EXPECT_EQ(stats.open_handles, 0);

    // From now on: no bus request and no log line, even once the bus would accept again.
    const int requests = stats.requests;
    sim::configure_bus({});
    for (int i = 0; i < 3; ++i) sink->gamepad({});
    EXPECT_EQ(sim::bus_stats().requests, requests);
    EXPECT_EQ(lines(cap).size(), 1u);
  }
}

TEST_F(WindowsSinkTest, ReleasingTheSinkUnplugsThePadAndEachSessionHasItsOwn) {
  auto first = WindowsSink::create();
  auto second = WindowsSink::create();
  EXPECT_EQ(sim::bus_stats().plugged, (std::vector<ULONG>{1, 2}));
  second->gamepad({.buttons = 1});
  EXPECT_EQ(sim::bus_stats().reports.at(0).serial, 2u);

  first.reset();
  auto stats = sim::bus_stats();
  EXPECT_EQ(stats.plugged, std::vector<ULONG>{2});
  EXPECT_EQ(stats.unplugs, 1);
  EXPECT_EQ(stats.open_handles, 2);
  second.reset();
  stats = sim::bus_stats();
  EXPECT_TRUE(stats.plugged.empty());
  EXPECT_EQ(stats.unplugs, 2);
  EXPECT_EQ(stats.open_handles, 0);
}

}  // namespace
}  // namespace torvex::input
