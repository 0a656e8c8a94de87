#include "net/signal/displays.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include <cstdint>

#include "common/com_ptr.h"
#include "common/utf8.h"
#include "video/win/device.h"

namespace torvex::net::signal {

namespace {

constexpr UINT kMaxOutputs = 16;

// Right minus left in 32-bit arithmetic, kept as unsigned.
std::uint32_t extent(LONG low, LONG high) { return static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low); }

}  // namespace

std::vector<DisplayInfo> list_displays() {
  auto pair = video::win::create_d3d_device();
  if (!pair) return {};
  auto adapter = video::win::device_adapter(pair->device.get());
  if (!adapter) return {};

  std::vector<DisplayInfo> displays;
  for (UINT index = 0; index < kMaxOutputs; ++index) {
    ComPtr<IDXGIOutput> output;
    if (FAILED((*adapter)->EnumOutputs(index, output.put())) || !output) break;
    DXGI_OUTPUT_DESC desc{};
    if (FAILED(output->GetDesc(&desc))) continue;
    const RECT& r = desc.DesktopCoordinates;
    displays.push_back(DisplayInfo{index, utf16_to_utf8(video::win::output_name(desc)), extent(r.left, r.right),
                                   extent(r.top, r.bottom)});
  }
  adapter->reset();
  pair->device.reset();
  pair->context.reset();
  return displays;
}

}  // namespace torvex::net::signal
