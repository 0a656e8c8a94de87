// A simulated ViGEmBus: its device interface for SetupAPI, the bus device for
// CreateFileW, and its requests (version check, plug-in, wait until ready,
// XUSB report, unplug) through overlapped DeviceIoControl. Targets belong to
// the bus handle that plugged them in and go when it is closed.
#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input_log.h"
#include "winshim/sim/core.h"
#include "winshim/sim/input.h"

namespace {

using winshim::sim::input::BusConfig;
using winshim::sim::input::BusStats;

constexpr GUID kBusInterface = winshim::parse_guid("96E42B22-F5E9-42F8-B043-ED0F932F014F");
constexpr const wchar_t* kBusPath = L"\\\\?\\ROOT#SYSTEM#0001#{96e42b22-f5e9-42f8-b043-ed0f932f014f}";

constexpr DWORD bus_ioctl(DWORD function) {
  return CTL_CODE(FILE_DEVICE_BUS_EXTENDER, function, METHOD_BUFFERED, FILE_WRITE_ACCESS);
}
constexpr DWORD kPlugin = bus_ioctl(0x801);
constexpr DWORD kUnplug = bus_ioctl(0x802);
constexpr DWORD kCheckVersion = bus_ioctl(0x803);
constexpr DWORD kWaitReady = bus_ioctl(0x804);
constexpr DWORD kXusbSubmitReport = bus_ioctl(0xA02);
constexpr ULONG kLastSerial = 65534;

ULONG u32_at(const BYTE* p, std::size_t at) {
  ULONG v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

struct Target {
  const void* owner;  // the bus handle that plugged it in
  bool unplugging = false;
};

struct Bus {
  std::mutex mutex;
  BusConfig config;
  BusStats stats;
  std::map<ULONG, Target> targets;
  int accepted_reports = 0;
  int hardware_errors_left = 0;   // < 0: every wait
  std::set<OVERLAPPED*> pending;  // stalled requests

  void clear() {
    config = BusConfig{};
    hardware_errors_left = 0;
    const int open = stats.open_handles;
    stats = BusStats{};
    stats.open_handles = open;
    stats.pending = static_cast<int>(pending.size());
    accepted_reports = 0;
  }

  void publish_plugged() {
    stats.plugged.clear();
    for (const auto& [serial, target] : targets) stats.plugged.push_back(serial);
  }
};

Bus& bus() {
  static Bus* b = [] {
    auto* state = new Bus;
    winshim::sim::on_reset([state] {
      std::lock_guard lock(state->mutex);
      state->clear();
    });
    return state;
  }();
  return *b;
}

// Handles of this area count as open until CloseHandle deletes them.
struct CountedHandle : winshim::HandleObject {
  CountedHandle() {
    std::lock_guard lock(bus().mutex);
    ++bus().stats.open_handles;
  }
  ~CountedHandle() override {
    std::lock_guard lock(bus().mutex);
    --bus().stats.open_handles;
  }
};

struct BusHandle final : CountedHandle {
  ~BusHandle() override {
    // The bus removes what this handle plugged in.
    auto& b = bus();
    std::lock_guard lock(b.mutex);
    std::erase_if(b.targets, [this](const auto& entry) { return entry.second.owner == this; });
    b.publish_plugged();
  }
};

struct Event final : CountedHandle {
  Event(bool manual, bool initial) : manual_reset(manual), signaled(initial) {}

  DWORD wait(DWORD milliseconds) override {
    std::unique_lock lock(mutex);
    auto ready = [this] { return signaled; };
    if (milliseconds == INFINITE) {
      cv.wait(lock, ready);
    } else if (!cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
      return WAIT_TIMEOUT;
    }
    if (!manual_reset) signaled = false;
    return WAIT_OBJECT_0;
  }
  void set() {
    std::lock_guard lock(mutex);
    signaled = true;
    cv.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex);
    signaled = false;
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool manual_reset;
  bool signaled;
};

struct InfoSet {
  std::vector<std::wstring> paths;
};

std::mutex& info_sets_mutex() {
  static std::mutex m;
  return m;
}
std::set<InfoSet*>& info_sets() {
  static std::set<InfoSet*> s;
  return s;
}
InfoSet* find_info_set(HDEVINFO handle) {
  std::lock_guard lock(info_sets_mutex());
  auto it = info_sets().find(static_cast<InfoSet*>(handle));
  return it == info_sets().end() ? nullptr : *it;
}

// One request on the bus: ERROR_SUCCESS or the Windows error it fails with.
DWORD bus_request(BusHandle* handle, DWORD code, const BYTE* in, DWORD in_size) {
  auto& b = bus();
  std::unique_lock lock(b.mutex);
  ++b.stats.requests;
  const auto sized = [&](DWORD size) { return in && in_size == size && u32_at(in, 0) == size; };

  switch (code) {
    case kCheckVersion:
      if (!sized(8)) return ERROR_INVALID_PARAMETER;
      return u32_at(in, 4) == 1 && !b.config.refuse_version ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;

    case kPlugin: {
      if (!sized(16)) return ERROR_INVALID_PARAMETER;
      const ULONG serial = u32_at(in, 4);
      if (serial == 0 || serial > kLastSerial || u32_at(in, 8) != 0) return ERROR_INVALID_PARAMETER;
      if (b.config.plugin_error != 0) return b.config.plugin_error;
      if (b.targets.count(serial) || std::ranges::count(b.config.taken_serials, serial))
        return b.config.taken_serial_error;
      if (static_cast<int>(b.targets.size()) >= b.config.free_slots) return ERROR_ALREADY_EXISTS;
      b.targets[serial] = Target{handle};
      ++b.stats.plugins;
      b.publish_plugged();
      return ERROR_SUCCESS;
    }

    case kWaitReady: {
      if (!sized(8)) return ERROR_INVALID_PARAMETER;
      if (!b.targets.count(u32_at(in, 4))) return ERROR_DEV_NOT_EXIST;
      if (b.hardware_errors_left != 0) {
        if (b.hardware_errors_left > 0) --b.hardware_errors_left;
        return ERROR_DEVICE_HARDWARE_ERROR;
      }
      return b.config.wait_ready_error;
    }

    case kXusbSubmitReport: {
      if (!sized(20)) return ERROR_INVALID_PARAMETER;
      const ULONG serial = u32_at(in, 4);
      auto it = b.targets.find(serial);
      if (it == b.targets.end() || it->second.unplugging) {
        ++b.stats.misdirected_reports;
        return ERROR_DEV_NOT_EXIST;
      }
      if (b.config.reports_before_refusal >= 0 && b.accepted_reports >= b.config.reports_before_refusal)
        return b.config.report_error;
      ++b.accepted_reports;
      winshim::sim::input::PadReport report{serial, {}};
      std::memcpy(report.report.data(), in + 8, report.report.size());
      b.stats.reports.push_back(report);
      winshim::detail::log_pad_report(serial, report.report.data());
      return ERROR_SUCCESS;
    }

    case kUnplug: {
      if (!sized(8)) return ERROR_INVALID_PARAMETER;
      const ULONG serial = u32_at(in, 4);
      auto it = b.targets.find(serial);
      if (it == b.targets.end() || it->second.owner != handle) return ERROR_DEV_NOT_EXIST;
      // Removal takes a moment, as in Windows: reports arriving meanwhile are misdirected.
      it->second.unplugging = true;
      lock.unlock();
      for (int i = 0; i < 3; ++i) std::this_thread::yield();
      lock.lock();
      b.targets.erase(serial);
      ++b.stats.unplugs;
      b.publish_plugged();
      return ERROR_SUCCESS;
    }

    default: return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

namespace winshim::sim::input {

void configure_bus(const BusConfig& config) {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  b.config = config;
  b.hardware_errors_left = config.wait_ready_hardware_errors;
}

BusStats bus_stats() {
  auto& b = bus();
  std::lock_guard lock(b.mutex);
  return b.stats;
}

}  // namespace winshim::sim::input

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR /*Enumerator*/, HWND /*hwndParent*/, DWORD Flags) {
  if (!ClassGuid || !(Flags & DIGCF_DEVICEINTERFACE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto* set = new InfoSet;
  {
    std::lock_guard lock(bus().mutex);
    if (*ClassGuid == kBusInterface && bus().config.present) set->paths.emplace_back(kBusPath);
  }
  std::lock_guard lock(info_sets_mutex());
  info_sets().insert(set);
  return set;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA /*DeviceInfoData*/,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  auto* set = find_info_set(DeviceInfoSet);
  if (!set || !InterfaceClassGuid || !DeviceInterfaceData ||
      DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (*InterfaceClassGuid != kBusInterface || MemberIndex >= set->paths.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  DeviceInterfaceData->InterfaceClassGuid = kBusInterface;
  DeviceInterfaceData->Flags = SPINT_ACTIVE;
  DeviceInterfaceData->Reserved = MemberIndex;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize,
                                             PSP_DEVINFO_DATA /*DeviceInfoData*/) {
  auto* set = find_info_set(DeviceInfoSet);
  if (!set || !DeviceInterfaceData || DeviceInterfaceData->Reserved >= set->paths.size()) {
    SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const std::wstring& path = set->paths[DeviceInterfaceData->Reserved];
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
  if (RequiredSize) *RequiredSize = needed;
  if (!DeviceInterfaceDetailData) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DeviceInterfaceDetailDataSize < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  std::lock_guard lock(info_sets_mutex());
  auto it = info_sets().find(static_cast<InfoSet*>(DeviceInfoSet));
  if (it == info_sets().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete *it;
  info_sets().erase(it);
  return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD /*dwDesiredAccess*/, DWORD /*dwShareMode*/,
                          LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                          DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/) {
  // The stand-in has one openable device: the bus.
  DWORD open_error;
  bool present;
  {
    std::lock_guard lock(bus().mutex);
    open_error = bus().config.open_error;
    present = bus().config.present;
  }
  if (!lpFileName || std::wcscmp(lpFileName, kBusPath) != 0 || !present) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (open_error != 0) {
    SetLastError(open_error);
    return INVALID_HANDLE_VALUE;
  }
  return winshim::register_handle(new BusHandle);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID /*lpOutBuffer*/, DWORD /*nOutBufferSize*/, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
  auto* device = dynamic_cast<BusHandle*>(winshim::lookup_handle(hDevice));
  if (!device) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpBytesReturned) *lpBytesReturned = 0;
  if (lpOverlapped) {
    auto& b = bus();
    std::lock_guard lock(b.mutex);
    if (b.config.stalled_ioctl != 0 && dwIoControlCode == b.config.stalled_ioctl) {
      ++b.stats.requests;
      b.pending.insert(lpOverlapped);
      b.stats.pending = static_cast<int>(b.pending.size());
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
  }
  const DWORD result = bus_request(device, dwIoControlCode, static_cast<const BYTE*>(lpInBuffer), nInBufferSize);
  if (!lpOverlapped) {
    SetLastError(result);
    return result == ERROR_SUCCESS;
  }
  // Overlapped: the request completes "later"; its outcome waits in the OVERLAPPED.
  lpOverlapped->Internal = result;
  lpOverlapped->InternalHigh = 0;
  if (auto* event = dynamic_cast<Event*>(winshim::lookup_handle(lpOverlapped->hEvent))) event->set();
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
  if (!winshim::lookup_handle(hFile) || !lpOverlapped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* event = dynamic_cast<Event*>(winshim::lookup_handle(lpOverlapped->hEvent));
  auto still_pending = [&] {
    std::lock_guard lock(bus().mutex);
    return bus().pending.count(lpOverlapped) != 0;
  };
  if (still_pending()) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (!event || event->wait(30'000) == WAIT_TIMEOUT) {
      // The driver gives up on a request nobody cancels.
      std::lock_guard lock(bus().mutex);
      if (bus().pending.erase(lpOverlapped)) lpOverlapped->Internal = ERROR_GEN_FAILURE;
      bus().stats.pending = static_cast<int>(bus().pending.size());
    }
  } else if (event && bWait) {
    event->wait(INFINITE);
  }
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  const auto result = static_cast<DWORD>(lpOverlapped->Internal);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto* event = dynamic_cast<Event*>(winshim::lookup_handle(hEvent));
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->reset();
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  if (!dynamic_cast<BusHandle*>(winshim::lookup_handle(hFile))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& b = bus();
  std::unique_lock lock(b.mutex);
  std::vector<OVERLAPPED*> ended;
  for (auto it = b.pending.begin(); it != b.pending.end();) {
    if (!lpOverlapped || *it == lpOverlapped) {
      ended.push_back(*it);
      it = b.pending.erase(it);
    } else {
      ++it;
    }
  }
  b.stats.cancelled += static_cast<int>(ended.size());
  b.stats.pending = static_cast<int>(b.pending.size());
  lock.unlock();
  if (ended.empty()) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  for (OVERLAPPED* o : ended) {
    o->Internal = ERROR_OPERATION_ABORTED;
    if (auto* event = dynamic_cast<Event*>(winshim::lookup_handle(o->hEvent))) event->set();
  }
  return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
  if (lpName) {  // named events are not simulated
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return winshim::register_handle(new Event(bManualReset != FALSE, bInitialState != FALSE));
}

}  // extern "C"
