// D3D11CreateDevice, the device object and the bookkeeping shared by the
// graphics stand-in.
#include <map>
#include <string>

#include "d3d_internal.h"

namespace winshim::gfx {

std::atomic<long> g_live_objects{0};

namespace {

struct Removal {
  HRESULT reason;
  HRESULT acquire_answer;
};

struct Bookkeeping {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> omissions;
  std::vector<sim::CreateDeviceCall> create_calls;
  // Every remove_device call; a device is removed by the first one after its making.
  std::vector<Removal> removals;
};

Bookkeeping& books() {
  static Bookkeeping b;
  static const bool hooked = [] {
    sim::on_reset([] {
      std::lock_guard lock(books().mutex);
      books().omissions.clear();
      books().create_calls.clear();
      books().removals.clear();
    });
    return true;
  }();
  (void)hooked;
  return b;
}

}  // namespace

bool take_omission(std::string_view name) {
  auto& b = books();
  std::lock_guard lock(b.mutex);
  auto it = b.omissions.find(name);
  if (it == b.omissions.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

std::string_view guarded_query_name(REFIID riid) {
  struct Entry {
    GUID iid;
    std::string_view name;
  };
  static const Entry table[] = {
      {__uuidof(ID3D10Multithread), "QueryInterface ID3D10Multithread"},
      {__uuidof(IDXGIDevice), "QueryInterface IDXGIDevice"},
      {__uuidof(IDXGIOutput1), "QueryInterface IDXGIOutput1"},
      {__uuidof(ID3D11Texture2D), "QueryInterface ID3D11Texture2D"},
      {__uuidof(ID3D11VideoDevice), "QueryInterface ID3D11VideoDevice"},
      {__uuidof(ID3D11VideoContext1), "QueryInterface ID3D11VideoContext1"},
  };
  for (const auto& e : table)
    if (e.iid == riid) return e.name;
  return {};
}

Child::Child(Device* device) : device_(as_d3d(device)) {}

Device* Child::device() const { return static_cast<Device*>(device_.get()); }

void Child::get_device(ID3D11Device** out) const { hand_out(out, device_); }

Device* device_of(IUnknown* unknown) {
  if (!unknown) return nullptr;
  if (auto* d = dynamic_cast<Device*>(unknown)) return d;
  return nullptr;
}

std::size_t removals_so_far() {
  std::lock_guard lock(books().mutex);
  return books().removals.size();
}

Device::Device(UINT flags, D3D_FEATURE_LEVEL level) : flags_(flags), level_(level), era_(removals_so_far()) {}

HRESULT Device::GetDeviceRemovedReason() {
  std::lock_guard lock(books().mutex);
  return era_ < books().removals.size() ? books().removals[era_].reason : S_OK;
}

HRESULT Device::removed_acquire_answer() const {
  std::lock_guard lock(books().mutex);
  return era_ < books().removals.size() ? books().removals[era_].acquire_answer : S_OK;
}

void Device::GetImmediateContext(ID3D11DeviceContext** out) {
  std::lock_guard lock(mutex_);
  if (context_) {
    context_->AddRef();
  } else {
    context_ = new Context(this);
  }
  *out = context_;
}

Context::~Context() { device()->context_gone(); }

HRESULT Device::GetAdapter(IDXGIAdapter** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  bool omit = false;
  if (auto hr = check_call("IDXGIDevice::GetAdapter", &omit)) return *hr;
  if (omit) return S_OK;
  std::lock_guard lock(mutex_);
  if (!adapter_) adapter_ = adopt(new Adapter());
  hand_out(out, adapter_);
  return S_OK;
}

}  // namespace winshim::gfx

namespace winshim::sim {

void omit_result(std::string_view name, int times) {
  auto& b = gfx::books();
  std::lock_guard lock(b.mutex);
  b.omissions[std::string(name)] = times;
}

std::vector<CreateDeviceCall> create_device_calls() {
  auto& b = gfx::books();
  std::lock_guard lock(b.mutex);
  return b.create_calls;
}

bool multithread_protected(ID3D11Device* device) {
  auto* d = gfx::device_of(device);
  return d && d->GetMultithreadProtected();
}

long live_graphics_objects() { return gfx::g_live_objects.load(); }

void remove_device(HRESULT reason, HRESULT acquire_answer) {
  {
    auto& b = gfx::books();
    std::lock_guard lock(b.mutex);
    b.removals.push_back({reason, acquire_answer});
  }
  gfx::wake_duplications();
}

}  // namespace winshim::sim

using winshim::gfx::Device;

HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software, UINT flags,
                                 const D3D_FEATURE_LEVEL* levels, UINT level_count, UINT sdk_version,
                                 ID3D11Device** device_out, D3D_FEATURE_LEVEL* level_out,
                                 ID3D11DeviceContext** context_out) {
  // Kept only for a test: the product never resets the stand-in.
  if (winshim::sim::test_in_charge()) {
    auto& b = winshim::gfx::books();
    std::lock_guard lock(b.mutex);
    b.create_calls.push_back(
        {adapter != nullptr, driver_type, software != nullptr, flags,
         levels ? std::vector<D3D_FEATURE_LEVEL>(levels, levels + level_count) : std::vector<D3D_FEATURE_LEVEL>{},
         sdk_version});
  }
  if (device_out) *device_out = nullptr;
  if (context_out) *context_out = nullptr;
  if (auto hr = winshim::sim::injected_failure("D3D11CreateDevice")) return *hr;
  if (sdk_version != D3D11_SDK_VERSION) return E_INVALIDARG;
  // The simulated machine has one hardware adapter and no debug layer.
  if (adapter ? driver_type != D3D_DRIVER_TYPE_UNKNOWN : driver_type != D3D_DRIVER_TYPE_HARDWARE)
    return driver_type == D3D_DRIVER_TYPE_UNKNOWN ? E_INVALIDARG : DXGI_ERROR_UNSUPPORTED;
  if (flags & D3D11_CREATE_DEVICE_DEBUG) return _HRESULT_TYPEDEF_(0x887A002DL);

  static constexpr D3D_FEATURE_LEVEL defaults[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                   D3D_FEATURE_LEVEL_10_0};
  if (!levels) {
    levels = defaults;
    level_count = 3;
  }
  if (level_count == 0) return E_INVALIDARG;
  D3D_FEATURE_LEVEL chosen{};
  bool found = false;
  for (UINT i = 0; i < level_count && !found; ++i) {
    if (levels[i] <= D3D_FEATURE_LEVEL_11_1) {
      chosen = levels[i];
      found = true;
    }
  }
  if (!found) return E_INVALIDARG;
  if (level_out) *level_out = chosen;
  if (!device_out && !context_out) return S_FALSE;

  auto* device = new Device(flags, chosen);
  if (context_out && !winshim::gfx::take_omission("D3D11CreateDevice context"))
    device->GetImmediateContext(context_out);
  if (device_out && !winshim::gfx::take_omission("D3D11CreateDevice device")) {
    *device_out = device;
  } else {
    device->Release();
  }
  return S_OK;
}
