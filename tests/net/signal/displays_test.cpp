// The welcome's display list, built from the stand-in's outputs.
#include "net/signal/displays.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <windows.h>
#include <dxgi.h>

#include "winshim/sim.h"

namespace torvex::net::signal {
namespace {

using winshim::sim::Display;

class DisplaysTest : public testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  // Every device, adapter and output is released again.
  void TearDown() override { EXPECT_EQ(winshim::sim::live_graphics_objects(), 0); }
};

TEST_F(DisplaysTest, DefaultIsOneFullHdOutput) {
  EXPECT_EQ(list_displays(), (std::vector<DisplayInfo>{{0, "\\\\.\\DISPLAY1", 1920, 1080}}));
}

TEST_F(DisplaysTest, TwoOutputsWithTheirDesktopSizes) {
  winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, 2560, 1440}}, {L"\\\\.\\DISPLAY2", {-1280, -200, 0, 824}}});
  EXPECT_EQ(list_displays(),
            (std::vector<DisplayInfo>{{0, "\\\\.\\DISPLAY1", 2560, 1440}, {1, "\\\\.\\DISPLAY2", 1280, 1024}}));
  // Each call creates a device of its own.
  list_displays();
  EXPECT_EQ(winshim::sim::create_device_calls().size(), 2u);
}

TEST_F(DisplaysTest, OutputWhoseDescriptionFailsIsLeftOut) {
  winshim::sim::set_displays({{L"A", {0, 0, 800, 600}}, {L"B", {800, 0, 1824, 768}}});
  winshim::sim::fail_call("IDXGIOutput::GetDesc", E_FAIL);
  EXPECT_EQ(list_displays(), (std::vector<DisplayInfo>{{1, "B", 1024, 768}}));
}

TEST_F(DisplaysTest, AtMostSixteenOutputsAreAskedFor) {
  std::vector<Display> many;
  for (int i = 0; i < 20; ++i) many.push_back({L"D" + std::to_wstring(i), {0, 0, 640, 480}});
  winshim::sim::set_displays(many);
  auto displays = list_displays();
  ASSERT_EQ(displays.size(), 16u);
  EXPECT_EQ(displays.back().index, 15u);
  EXPECT_EQ(displays.back().name, "D15");
  EXPECT_EQ(winshim::sim::call_count("IDXGIAdapter::EnumOutputs"), 16);
}

TEST_F(DisplaysTest, EnumerationStopsAtAFailureOrAMissingOutput) {
  winshim::sim::set_displays({{L"A", {0, 0, 1, 1}}, {L"B", {0, 0, 1, 1}}});
  winshim::sim::fail_call("IDXGIAdapter::EnumOutputs", DXGI_ERROR_NOT_FOUND);
  EXPECT_TRUE(list_displays().empty());
  EXPECT_EQ(winshim::sim::call_count("IDXGIAdapter::EnumOutputs"), 1);

  // A call that reports success without an output ends the list too.
  winshim::sim::omit_result("IDXGIAdapter::EnumOutputs");
  EXPECT_TRUE(list_displays().empty());
}

TEST_F(DisplaysTest, NoDeviceOrNoAdapterGivesAnEmptyList) {
  winshim::sim::fail_call("D3D11CreateDevice", DXGI_ERROR_UNSUPPORTED);
  EXPECT_TRUE(list_displays().empty());
  winshim::sim::fail_call("QueryInterface IDXGIDevice", E_NOINTERFACE);
  EXPECT_TRUE(list_displays().empty());
  winshim::sim::fail_call("IDXGIDevice::GetAdapter", E_FAIL);
  EXPECT_TRUE(list_displays().empty());
  // Nothing armed any more: the output is back.
  EXPECT_EQ(list_displays().size(), 1u);
}

TEST_F(DisplaysTest, UnpairedSurrogateInANameBecomesReplacementCharacter) {
  std::wstring name = L"X";
  name.push_back(static_cast<wchar_t>(0xD800));
  name += L"Y";
  winshim::sim::set_displays({{name, {0, 0, 10, 10}}});
  auto displays = list_displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "X\xEF\xBF\xBDY");
}

}  // namespace
}  // namespace torvex::net::signal

namespace torvex::net::signal {
namespace {

// The product never resets the stand-in: in a fresh process, as many
// welcomes as it likes leave no record behind.
TEST(DisplaysWithoutTest, ListingKeepsNoRecordOfTheDeviceCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh
  EXPECT_EXIT(
      {
        for (int i = 0; i < 1000; ++i) list_displays();
        std::exit(winshim::sim::create_device_calls().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvex::net::signal
