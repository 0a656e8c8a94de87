// The simulated display set: the adapter's outputs and their descriptions.
#include "d3d_internal.h"

namespace winshim::gfx {
namespace {

std::vector<sim::Display> default_displays() { return {{L"\\\\.\\DISPLAY1", RECT{0, 0, 1920, 1080}}}; }

std::vector<sim::AdapterDesc> default_adapters() { return {{L"Stand-in Graphics Adapter", LUID{0x5107, 0}}}; }

struct DisplaySet {
  std::mutex mutex;
  std::vector<sim::Display> displays = default_displays();
  std::vector<sim::AdapterDesc> adapters = default_adapters();
};

DisplaySet& display_set() {
  static DisplaySet set;
  static const bool hooked = [] {
    sim::on_reset([] {
      std::lock_guard lock(display_set().mutex);
      display_set().displays = default_displays();
      display_set().adapters = default_adapters();
    });
    // Texts FormatMessageW gives for the DXGI codes the host meets.
    struct Text {
      HRESULT code;
      const wchar_t* text;
    };
    static const Text texts[] = {
        {DXGI_ERROR_NOT_FOUND,
         L"The object was not found. If calling IDXGIFactory::EnumAdaptes, there is "
         L"no adapter with the specified ordinal."},
        {DXGI_ERROR_UNSUPPORTED, L"The requested functionality is not supported by the device or the driver."},
        {DXGI_ERROR_INVALID_CALL,
         L"The application made a call that is invalid. Either the parameters of the "
         L"call or the state of some object was incorrect."},
        {DXGI_ERROR_ACCESS_LOST,
         L"The desktop duplication interface is invalid. The desktop duplication "
         L"interface typically becomes invalid when a different type of image is "
         L"displayed on the desktop."},
        {DXGI_ERROR_WAIT_TIMEOUT, L"The time-out interval elapsed before the next desktop frame was available."},
        {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE, L"The requested functionality is not currently available."},
        {DXGI_ERROR_DEVICE_REMOVED,
         L"The GPU device instance has been suspended. Use GetDeviceRemovedReason "
         L"to determine the appropriate action."},
        {DXGI_ERROR_DEVICE_HUNG,
         L"The GPU will not respond to more commands, most likely because of an invalid "
         L"command passed by the calling application."},
        {DXGI_ERROR_DEVICE_RESET,
         L"The GPU will not respond to more commands, most likely because some other "
         L"application submitted invalid commands. The calling application should "
         L"re-create the device and continue."},
        {DXGI_ERROR_DRIVER_INTERNAL_ERROR,
         L"An internal issue prevented the driver from carrying out the specified "
         L"operation. The driver's state is probably suspect, and the application "
         L"should not continue."},
    };
    for (const Text& t : texts) add_system_message(static_cast<DWORD>(t.code), t.text);
    return true;
  }();
  (void)hooked;
  return set;
}

}  // namespace

HRESULT Adapter::EnumOutputs(UINT index, IDXGIOutput** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("IDXGIAdapter::EnumOutputs", &omit)) return *hr;
  auto all = sim::displays();
  if (index >= all.size()) return DXGI_ERROR_NOT_FOUND;
  if (omit) return S_OK;
  *out = new Output(index, all[index]);
  return S_OK;
}

HRESULT Adapter::GetDesc(DXGI_ADAPTER_DESC* desc) {
  if (!desc) return E_INVALIDARG;
  if (auto hr = sim::injected_failure("IDXGIAdapter::GetDesc")) return *hr;
  auto all = sim::adapters();
  *desc = {};
  if (all.empty()) return S_OK;
  std::size_t n = std::min<std::size_t>(all[0].description.size(), 127);
  for (std::size_t i = 0; i < n; ++i) desc->Description[i] = all[0].description[i];
  desc->AdapterLuid = all[0].luid;
  return S_OK;
}

sim::Display Output::display() {
  for (auto& d : sim::displays())
    if (d.name == display_.name) display_ = std::move(d);
  return display_;
}

bool Output::attached() {
  for (const auto& d : sim::displays())
    if (d.name == display_.name) return true;
  return false;
}

HRESULT Output::GetDesc(DXGI_OUTPUT_DESC* desc) {
  if (!desc) return E_INVALIDARG;
  if (auto hr = sim::injected_failure("IDXGIOutput::GetDesc")) return *hr;
  display();
  *desc = {};
  std::size_t n = std::min<std::size_t>(display_.name.size(), 31);
  for (std::size_t i = 0; i < n; ++i) desc->DeviceName[i] = display_.name[i];
  desc->DesktopCoordinates = display_.desktop;
  desc->AttachedToDesktop = attached() ? TRUE : FALSE;
  desc->Rotation = display_.rotation;
  desc->Monitor = monitor_handle(index_);
  return S_OK;
}

}  // namespace winshim::gfx

namespace winshim::sim {

void set_displays(std::vector<Display> displays) {
  auto& set = gfx::display_set();
  {
    std::lock_guard lock(set.mutex);
    set.displays = std::move(displays);
  }
  gfx::displays_changed();
}

std::vector<Display> displays() {
  auto& set = gfx::display_set();
  std::lock_guard lock(set.mutex);
  return set.displays;
}

void set_adapters(std::vector<AdapterDesc> adapters) {
  auto& set = gfx::display_set();
  std::lock_guard lock(set.mutex);
  set.adapters = std::move(adapters);
}

std::vector<AdapterDesc> adapters() {
  auto& set = gfx::display_set();
  std::lock_guard lock(set.mutex);
  return set.adapters;
}

}  // namespace winshim::sim
