// Test control of the graphics stand-in (Direct3D 11, DXGI, D3DCompile and
// the simulated desktop behind output duplication).
//
// Failure injection (winshim::sim::fail_call) names:
//   "D3D11CreateDevice", "D3DCompile",
//   "QueryInterface <interface>" for the interface queries the host makes
//     (ID3D10Multithread, IDXGIDevice, IDXGIOutput1, ID3D11Texture2D,
//      ID3D11VideoDevice, ID3D11VideoContext1),
//   "<interface>::<method>" for every method that returns an HRESULT, e.g.
//     "IDXGIAdapter::EnumOutputs", "IDXGIOutput::GetDesc",
//     "ID3D11Device::CreateTexture2D", "IDXGIOutputDuplication::AcquireNextFrame".
#pragma once

#include <windows.h>
#include <d3dcommon.h>
#include <d3d11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace winshim::sim {

// ---- displays ----
struct Display {
  std::wstring name;  // DXGI_OUTPUT_DESC::DeviceName
  RECT desktop;       // DXGI_OUTPUT_DESC::DesktopCoordinates
};
// The outputs of the (single) hardware adapter, in EnumOutputs order. The
// default is one 1920x1080 output named \\.\DISPLAY1.
void set_displays(std::vector<Display> displays);
std::vector<Display> displays();

// ---- calls that succeed without handing back an object ----
// The next `times` calls of `name` report success but leave the named
// out-parameter null. Names as for fail_call; D3D11CreateDevice has two:
// "D3D11CreateDevice device" and "D3D11CreateDevice context".
void omit_result(std::string_view name, int times = 1);

// ---- devices ----
struct CreateDeviceCall {
  bool adapter_given;
  D3D_DRIVER_TYPE driver_type;
  bool software_given;
  UINT flags;
  std::vector<D3D_FEATURE_LEVEL> levels;
  UINT sdk_version;
};
// Every D3D11CreateDevice call since reset, in order.
std::vector<CreateDeviceCall> create_device_calls();
// Whether SetMultithreadProtected(TRUE) is in force on a stand-in device.
bool multithread_protected(ID3D11Device* device);
// Stand-in graphics objects (devices, contexts, adapters, outputs,
// resources, views, states, shaders, duplications) alive right now.
long live_graphics_objects();

// ---- video processor ----
struct VideoProcessorSettings {
  DXGI_COLOR_SPACE_TYPE stream_space;  // default RGB full range
  DXGI_COLOR_SPACE_TYPE output_space;  // default YCbCr studio range, BT.601
  D3D11_VIDEO_FRAME_FORMAT frame_format;
};
std::optional<VideoProcessorSettings> video_processor_settings(ID3D11VideoProcessor* processor);

}  // namespace winshim::sim
