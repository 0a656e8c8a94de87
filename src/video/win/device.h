// The Direct3D 11 hardware device every stream and the display list use.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include <string>

#include "common/com_ptr.h"
#include "common/error.h"

namespace torvex::video::win {

// A device and its immediate context.
struct DevicePair {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
};

// A new hardware device (BGRA and video support, feature level 11.1 or
// 11.0) on the default adapter, multithread-protected where supported.
Result<DevicePair> create_d3d_device();

// The DXGI adapter `device` runs on; the device reference is borrowed.
Result<ComPtr<IDXGIAdapter>> device_adapter(ID3D11Device* device);

// Fails once `device` was removed (a driver update, a TDR, the GPU gone),
// naming the reason ID3D11Device::GetDeviceRemovedReason gives.
Result<> device_present(ID3D11Device* device);

// DXGI_OUTPUT_DESC::DeviceName up to its first NUL (all of it without one).
std::wstring output_name(const DXGI_OUTPUT_DESC& desc);

// The LUID of the adapter `device` runs on (DXGI_ADAPTER_DESC::AdapterLuid),
// which names the adapter to Media Foundation.
Result<LUID> adapter_luid(ID3D11Device* device);

}  // namespace torvex::video::win
