// Desktop duplication of one monitor: the desktop copy, the pointer, the
// rebuild after a lost duplication, and the way to the NV12 picture.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/com_ptr.h"
#include "common/error.h"
#include "video/win/convert.h"
#include "video/win/cursor.h"
#include "video/win/device.h"
#include "video/win/overlay.h"

namespace torvex::video::win {

class DesktopCapturer;

namespace testkit {
struct CapturerProbe;
}

struct CaptureStart {
  std::unique_ptr<DesktopCapturer> capturer;
  Size desktop;                                               // the monitor's desktop size
  DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY;  // the monitor's, as its duplication reports it
};

class DesktopCapturer {
 public:
  // Duplicates output `monitor` of `adapter` (which is released here).
  static Result<CaptureStart> create(const DevicePair& device, std::uint32_t monitor, ComPtr<IDXGIAdapter> adapter);
  ~DesktopCapturer();
  DesktopCapturer(const DesktopCapturer&) = delete;
  DesktopCapturer& operator=(const DesktopCapturer&) = delete;

  // The next NV12 picture (or the last one again when nothing changed within
  // `wait_ms`); nothing only when `stop` is set. `last_frame` is the caller's
  // slot for the picture returned last.
  Result<std::optional<ComPtr<ID3D11Texture2D>>> next_frame(Nv12Converter& converter, CursorOverlay* overlay,
                                                            ComPtr<ID3D11Texture2D>& last_frame, std::uint32_t wait_ms,
                                                            const std::atomic<bool>& stop, std::atomic<bool>& keyframe);

 private:
  friend struct testkit::CapturerProbe;

  DesktopCapturer() = default;

  enum class Step { Deliver, Nothing, Stopped };
  // AcquireNextFrame (again after a rebuild) and what the frame brought.
  Result<Step> acquire(std::uint32_t wait_ms, const std::atomic<bool>& stop, std::atomic<bool>& keyframe);
  void release_frame();
  // A new duplication after a lost one; an error when the device or the
  // monitor is gone for good.
  Result<> rebuild(std::atomic<bool>& keyframe);
  // An error naming why the device was removed, or why the monitor is gone.
  Result<> device_and_monitor_present();
  bool monitor_listed();
  Result<> update_pointer_shape(std::uint32_t buffer_size);
  Result<> copy_desktop(ID3D11Texture2D* acquired);
  Result<ComPtr<ID3D11Texture2D>> deliver(Nv12Converter& converter, CursorOverlay* overlay,
                                          ComPtr<ID3D11Texture2D>& last_frame);

  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<IDXGIOutput1> output_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<ID3D11Texture2D> desktop_copy_;
  Size copy_size_;  // desktop_copy_'s, set where it is made
  std::uint32_t monitor_ = 0;
  std::wstring monitor_name_;  // DXGI_OUTPUT_DESC::DeviceName: the monitor, whatever its index
  bool image_delivered_ = false;
  bool frame_held_ = false;
  PointerState pointer_;
  CursorState cursor_;
  DXGI_MODE_ROTATION rotation_ = DXGI_MODE_ROTATION_IDENTITY;
};

}  // namespace torvex::video::win
