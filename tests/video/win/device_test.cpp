#include "video/win/device.h"

#include <gtest/gtest.h>

#include "common/hresult.h"
#include "graphics_fixture.h"
#include "winshim/sim.h"

namespace torvex::video::win {
namespace {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { winshim::sim::reset(); }
  void TearDown() override { EXPECT_EQ(winshim::sim::live_graphics_objects(), 0); }
};

ULONG ref_count(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST_F(DeviceTest, CreatesHardwareDeviceWithTheFixedArguments) {
  auto pair = create_d3d_device();
  ASSERT_TRUE(pair) << pair.error().chain();
  EXPECT_TRUE(pair->device);
  EXPECT_TRUE(pair->context);
  EXPECT_TRUE(winshim::sim::multithread_protected(pair->device.get()));

  auto calls = winshim::sim::create_device_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].adapter_given);
  EXPECT_EQ(calls[0].driver_type, D3D_DRIVER_TYPE_HARDWARE);
  EXPECT_FALSE(calls[0].software_given);
  EXPECT_EQ(calls[0].flags, 0x820u);
  EXPECT_EQ(calls[0].levels, (std::vector<D3D_FEATURE_LEVEL>{D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0}));
  EXPECT_EQ(calls[0].sdk_version, 7u);
}

TEST_F(DeviceTest, RefusedHardwareDeviceFailsWithoutFallBack) {
  winshim::sim::fail_call("D3D11CreateDevice", DXGI_ERROR_UNSUPPORTED);
  auto pair = create_d3d_device();
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(), "D3D11CreateDevice (hardware)");
  ASSERT_NE(pair.error().cause(), nullptr);
  EXPECT_NE(pair.error().cause()->message().find("(0x887A0004)"), std::string::npos);
  EXPECT_EQ(winshim::sim::create_device_calls().size(), 1u);
}

TEST_F(DeviceTest, MissingHalfOfThePairIsAPlainErrorAndTheOtherHalfIsReleased) {
  struct Case {
    const char* omitted;
    const char* message;
  };
  for (auto c : {Case{"D3D11CreateDevice device", "D3D11CreateDevice returned no device"},
                 Case{"D3D11CreateDevice context", "D3D11CreateDevice returned no context"}}) {
    SCOPED_TRACE(c.omitted);
    winshim::sim::omit_result(c.omitted);
    auto pair = create_d3d_device();
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message(), c.message);
    EXPECT_EQ(pair.error().cause(), nullptr);
    EXPECT_EQ(winshim::sim::live_graphics_objects(), 0);
  }
}

TEST_F(DeviceTest, DeviceWithoutMultithreadInterfaceIsStillReturnedAndUsable) {
  winshim::sim::fail_call("QueryInterface ID3D10Multithread", E_NOINTERFACE);
  auto pair = create_d3d_device();
  ASSERT_TRUE(pair) << pair.error().chain();
  EXPECT_FALSE(winshim::sim::multithread_protected(pair->device.get()));
  D3D11_TEXTURE2D_DESC desc{
      16, 16, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 0};
  ComPtr<ID3D11Texture2D> texture;
  EXPECT_EQ(pair->device->CreateTexture2D(&desc, nullptr, texture.put()), S_OK);
  EXPECT_TRUE(device_adapter(pair->device.get()));
}

TEST_F(DeviceTest, EveryCallMakesANewDevice) {
  auto a = create_d3d_device();
  auto b = create_d3d_device();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->device.get(), b->device.get());
  EXPECT_NE(a->context.get(), b->context.get());
}

TEST_F(DeviceTest, AdapterLeavesTheDeviceReferenceCountUnchanged) {
  auto pair = create_d3d_device();
  ASSERT_TRUE(pair);
  ULONG before = ref_count(pair->device.get());
  {
    auto adapter = device_adapter(pair->device.get());
    ASSERT_TRUE(adapter) << adapter.error().chain();
    EXPECT_TRUE(*adapter);
  }
  EXPECT_EQ(ref_count(pair->device.get()), before);
}

TEST_F(DeviceTest, AdapterFailures) {
  struct Case {
    const char* call;
    HRESULT hr;  // S_OK: success without an object
    const char* chain;
  };
  const Case cases[] = {
      {"QueryInterface IDXGIDevice", E_NOINTERFACE,
       "ID3D11Device -> IDXGIDevice: No such interface supported (0x80004002)"},
      {"QueryInterface IDXGIDevice", S_OK, "ID3D11Device -> IDXGIDevice: Invalid pointer (0x80004003)"},
      {"IDXGIDevice::GetAdapter", E_FAIL, "IDXGIDevice::GetAdapter: Unspecified error (0x80004005)"},
      {"IDXGIDevice::GetAdapter", S_OK, "IDXGIDevice::GetAdapter: Invalid pointer (0x80004003)"},
  };
  auto pair = create_d3d_device();
  ASSERT_TRUE(pair);
  ULONG before = ref_count(pair->device.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    testkit::arm(c.call, c.hr);
    auto adapter = device_adapter(pair->device.get());
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().chain(), c.chain);
    EXPECT_EQ(ref_count(pair->device.get()), before);
  }
}

// The LUID that names the device's adapter to Media Foundation: the default
// adapter's, with the failures of the calls on the way as their errors.
TEST_F(DeviceTest, AdapterLuidIsTheDefaultAdaptersOne) {
  winshim::sim::set_adapters({{L"Integrated", LUID{0x100, 7}}, {L"Discrete", LUID{0x200, 0}}});
  auto pair = create_d3d_device();
  ASSERT_TRUE(pair);
  auto luid = adapter_luid(pair->device.get());
  ASSERT_TRUE(luid) << luid.error().chain();
  EXPECT_EQ(luid->LowPart, 0x100u);
  EXPECT_EQ(luid->HighPart, 7);
  for (const auto& [call, chain] :
       {std::pair{"IDXGIAdapter::GetDesc", "IDXGIAdapter::GetDesc: Unspecified error (0x80004005)"},
        std::pair{"IDXGIDevice::GetAdapter", "IDXGIDevice::GetAdapter: Unspecified error (0x80004005)"}}) {
    testkit::arm(call, E_FAIL);
    auto failed = adapter_luid(pair->device.get());
    ASSERT_FALSE(failed) << call;
    EXPECT_EQ(failed.error().chain(), chain);
  }
}

// The outputs as the display list reads them.
struct OutputInfo {
  UINT index;
  std::wstring name;
  LONG width;
  LONG height;
  bool operator==(const OutputInfo&) const = default;
};

std::vector<OutputInfo> list_outputs(IDXGIAdapter* adapter) {
  std::vector<OutputInfo> found;
  for (UINT i = 0; i < 16; ++i) {
    ComPtr<IDXGIOutput> output;
    if (FAILED(adapter->EnumOutputs(i, output.put())) || !output) break;
    DXGI_OUTPUT_DESC desc{};
    if (FAILED(output->GetDesc(&desc))) continue;
    const RECT& r = desc.DesktopCoordinates;
    found.push_back({i, desc.DeviceName, r.right - r.left, r.bottom - r.top});
  }
  return found;
}

TEST_F(DeviceTest, DisplaySetDrivesTheAdapterOutputs) {
  auto pair = create_d3d_device();
  ASSERT_TRUE(pair);
  auto adapter = device_adapter(pair->device.get());
  ASSERT_TRUE(adapter);
  EXPECT_EQ(list_outputs(adapter->get()), (std::vector<OutputInfo>{{0, L"\\\\.\\DISPLAY1", 1920, 1080}}));

  winshim::sim::set_displays({{L"\\\\.\\DISPLAY1", {0, 0, 2560, 1440}}, {L"\\\\.\\DISPLAY2", {2560, 0, 3840, 720}}});
  EXPECT_EQ(list_outputs(adapter->get()),
            (std::vector<OutputInfo>{{0, L"\\\\.\\DISPLAY1", 2560, 1440}, {1, L"\\\\.\\DISPLAY2", 1280, 720}}));

  winshim::sim::fail_call("IDXGIOutput::GetDesc", E_FAIL);
  EXPECT_EQ(list_outputs(adapter->get()), (std::vector<OutputInfo>{{1, L"\\\\.\\DISPLAY2", 1280, 720}}));

  ComPtr<IDXGIOutput> none;
  EXPECT_EQ(adapter.value()->EnumOutputs(2, none.put()), DXGI_ERROR_NOT_FOUND);
  winshim::sim::fail_call("IDXGIAdapter::EnumOutputs", E_FAIL);
  EXPECT_EQ(adapter.value()->EnumOutputs(0, none.put()), E_FAIL);
}

// DeviceName is a fixed array of 32 units: a name that fills it has no NUL.
TEST(OutputName, EndsAtTheFirstNulOrTheArray) {
  struct Case {
    std::wstring units;  // the array's start, NULs after it
    std::wstring name;
  };
  const std::wstring full(32, L'D');
  const Case cases[] = {
      {L"", L""}, {L"\\\\.\\DISPLAY1", L"\\\\.\\DISPLAY1"}, {std::wstring(L"AB\0CD", 5), L"AB"}, {full, full}};
  for (const Case& c : cases) {
    DXGI_OUTPUT_DESC desc{};
    std::copy(c.units.begin(), c.units.end(), desc.DeviceName);
    desc.DesktopCoordinates = {1, 2, 3, 4};  // what follows the array is no part of the name
    EXPECT_EQ(output_name(desc), c.name);
  }
}

// A removed device's failure names GetDeviceRemovedReason's code.
TEST_F(DeviceTest, DevicePresentUntilRemoved) {
  auto pair = create_d3d_device();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(device_present(pair->device.get()));
  winshim::sim::remove_device(DXGI_ERROR_DEVICE_HUNG);
  auto removed = device_present(pair->device.get());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(), hr_error("graphics device removed", DXGI_ERROR_DEVICE_HUNG).chain());
}

}  // namespace
}  // namespace torvex::video::win
