#include "video/win/device.h"

#include <d3d10.h>

#include <cwchar>
#include <iterator>

#include "common/hresult.h"

namespace torvex::video::win {

Result<DevicePair> create_d3d_device() {
  static constexpr D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  DevicePair pair;
  D3D_FEATURE_LEVEL obtained{};
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, kLevels,
                                 static_cast<UINT>(std::size(kLevels)), D3D11_SDK_VERSION, pair.device.put(), &obtained,
                                 pair.context.put());
  // Whatever came back with a failure or a missing half is released with `pair`.
  if (FAILED(hr)) return fail(hr_error("D3D11CreateDevice (hardware)", hr));
  if (!pair.device) return fail("D3D11CreateDevice returned no device");
  if (!pair.context) return fail("D3D11CreateDevice returned no context");

  ComPtr<ID3D10Multithread> multithread;
  if (SUCCEEDED(pair.device.query(multithread)) && multithread) multithread->SetMultithreadProtected(TRUE);
  return pair;
}

Result<ComPtr<IDXGIAdapter>> device_adapter(ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi;
  HRESULT hr = device->QueryInterface(__uuidof(IDXGIDevice), dxgi.put_void());
  if (auto r = hr_check("ID3D11Device -> IDXGIDevice", hr, dxgi.get()); !r) return fail(std::move(r.error()));

  ComPtr<IDXGIAdapter> adapter;
  hr = dxgi->GetAdapter(adapter.put());
  if (auto r = hr_check("IDXGIDevice::GetAdapter", hr, adapter.get()); !r) return fail(std::move(r.error()));
  return adapter;
}

Result<> device_present(ID3D11Device* device) {
  // S_OK while the device works, else DXGI_ERROR_DEVICE_REMOVED, _HUNG,
  // _RESET or DXGI_ERROR_DRIVER_INTERNAL_ERROR.
  if (HRESULT reason = device->GetDeviceRemovedReason(); FAILED(reason))
    return fail(hr_error("graphics device removed", reason));
  return {};
}

std::wstring output_name(const DXGI_OUTPUT_DESC& desc) {
  return std::wstring(desc.DeviceName, wcsnlen(desc.DeviceName, std::size(desc.DeviceName)));
}

Result<LUID> adapter_luid(ID3D11Device* device) {
  auto adapter = device_adapter(device);
  if (!adapter) return fail(std::move(adapter.error()));
  DXGI_ADAPTER_DESC desc{};
  if (HRESULT hr = (*adapter)->GetDesc(&desc); FAILED(hr)) return fail(hr_error("IDXGIAdapter::GetDesc", hr));
  return desc.AdapterLuid;
}

}  // namespace torvex::video::win
