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
#include <dxgi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winshim/sim/texture_access.h"

namespace winshim::sim {

// ---- displays ----
// As on Windows, a rotated output's DesktopCoordinates are the rotated
// (desktop) size, 1080x1920 for a portrait 1920x1080 panel, while its
// duplication hands out un-rotated images of the panel's own size: the
// desktop turned back by the rotation, which the client must turn forward
// (DXGI_OUTDUPL_DESC::Rotation; "Rotating the desktop image" of the Desktop
// Duplication API). The pointer position and shape stay in desktop terms.
struct Display {
  std::wstring name;                                          // DXGI_OUTPUT_DESC::DeviceName
  RECT desktop;                                               // DXGI_OUTPUT_DESC::DesktopCoordinates
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;  // clockwise, as DISPLAYCONFIG_ROTATION
};
// The outputs of the (single) hardware adapter, in EnumOutputs order. The
// default is one 1920x1080 output named \\.\DISPLAY1.
void set_displays(std::vector<Display> displays);
std::vector<Display> displays();

// ---- adapters ----
// The hardware adapters, the system's default one first; devices are made
// on the default one, which also holds the displays above. The default is a
// single adapter.
struct AdapterDesc {
  std::wstring description;  // DXGI_ADAPTER_DESC::Description
  LUID luid;                 // DXGI_ADAPTER_DESC::AdapterLuid
};
void set_adapters(std::vector<AdapterDesc> adapters);
std::vector<AdapterDesc> adapters();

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
// Every D3D11CreateDevice call since reset, in order. Nothing is kept
// before the first reset.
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
  bool rotation_enabled;                    // default off
  D3D11_VIDEO_PROCESSOR_ROTATION rotation;  // default identity
};
std::optional<VideoProcessorSettings> video_processor_settings(ID3D11VideoProcessor* processor);
// Whether enumerators made from now on report
// D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION (the default, as most
// hardware does). Stream rotation is optional state: a processor made
// without the capability ignores VideoProcessorSetStreamRotation.
void set_video_processor_rotation(bool supported);

// ---- the simulated desktop behind output duplication ----
//
// Animated (the default): every output shows the test picture, presented at
// 60 Hz. Manual: an output shows what present_desktop gave it last, and a
// frame is presented only by present_desktop.
//
// As on Windows, an output has at most one live duplication in the process
// (DuplicateOutput fails with E_INVALIDARG while another one lives), and the
// acquired frame's texture is the program's only until ReleaseFrame: from then
// on every eighth row of it, the first included, reads kReleasedFrameByte.
inline constexpr std::uint8_t kReleasedFrameByte = 0xA5;
enum class DesktopMode { Animated, Manual };
void set_desktop_mode(DesktopMode mode);

// Manual mode: presents a new picture on `output` (B, G, R, A bytes, rows
// packed, the output's desktop size).
void present_desktop(std::vector<std::uint8_t> bgra, UINT output = 0);
// Presents a picture of one colour.
void present_solid(std::uint8_t b, std::uint8_t g, std::uint8_t r, UINT output = 0);

// The mouse pointer (where its hot spot is), in virtual-desktop coordinates;
// a change is reported to the duplications as a mouse update. As on Windows,
// the position they report is where the shape's top-left corner goes: the
// pointer less the shape's hot spot. Starts visible at the centre of the
// first output. It is the pointer SendInput moves (winshim::sim::input).
struct Pointer {
  LONG x;
  LONG y;
  bool visible;
};
void set_pointer(LONG x, LONG y, bool visible = true);
Pointer pointer();

// The pointer shape as GetFramePointerShape hands it out; reported with the
// next frame of every duplication. Starts as a 32x32 colour arrow.
struct PointerShape {
  UINT type;  // DXGI_OUTDUPL_POINTER_SHAPE_TYPE_*, or any value to test
  UINT width;
  UINT height;  // for monochrome: twice the image height (AND and XOR masks)
  UINT pitch;
  POINT hot_spot;
  std::vector<std::uint8_t> bytes;
};
void set_pointer_shape(PointerShape shape);

// Every duplication made so far reports DXGI_ERROR_ACCESS_LOST from now on,
// as after a mode change; duplications made afterwards work.
void lose_access();

// Removes every device made so far, as a driver update, a TDR or a GPU that
// goes away does: GetDeviceRemovedReason gives `reason` (DXGI_ERROR_DEVICE_*),
// CreateTexture2D, VideoProcessorBlt and DuplicateOutput with it fail with
// DXGI_ERROR_DEVICE_REMOVED, and its duplications answer AcquireNextFrame
// with `acquire_answer` (S_OK: they go on delivering). Devices made
// afterwards work.
void remove_device(HRESULT reason, HRESULT acquire_answer = DXGI_ERROR_ACCESS_LOST);

// Whether the first frame of a duplication made from now on reports a
// present (the default). Off: only a picture presented after the duplication
// was made is reported, so the first frame may carry only the pointer; its
// texture holds the desktop all the same.
void set_first_frame_presents(bool presents);

// An output is one monitor, found by its device name: set_displays without
// it unplugs that monitor (its duplications lose access, its output object
// reports AttachedToDesktop FALSE and cannot be duplicated).

// Runs at the start of every AcquireNextFrame with the number of the call
// since reset (0, 1, ...); for tests that act between two waits.
void on_acquire(std::function<void(int call)> hook);

// The test picture of the animated desktop for frame `frame` presented at
// `time_us`: moving shapes, the frame number in digits, and a time stripe
// across the top (see read_time_stripe).
void render_test_picture(std::uint64_t frame, std::uint64_t time_us, std::uint8_t* bgra, UINT pitch, UINT width,
                         UINT height);

// The clock of the time stripe: microseconds of the monotonic clock that
// QueryPerformanceCounter reads, modulo 2^40.
std::uint64_t desktop_clock_us();

// Reads the stripe of a picture of `width` x `height` (after any scaling)
// through `luma(x, y)` (0..255): the frame number modulo 2^24 and the
// present time (desktop_clock_us) of the picture.
struct StripeValue {
  std::uint32_t frame;
  std::uint64_t time_us;
};
StripeValue read_time_stripe(const std::function<int(UINT x, UINT y)>& luma, UINT width, UINT height);

}  // namespace winshim::sim
