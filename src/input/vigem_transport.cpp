// The bus client's transport on Windows: the bus is found through its device
// interface class (SetupAPI) and driven with overlapped DeviceIoControl.

#include <windows.h>
#include <setupapi.h>

#include <chrono>
#include <memory>
#include <vector>

#include "input/vigem_client.h"

namespace torvex::input::vigem {
namespace {

class DeviceInfoList {
 public:
  explicit DeviceInfoList(HDEVINFO set) : set_(set) {}
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;
  ~DeviceInfoList() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

class SystemTransport final : public Transport {
 public:
  std::expected<std::vector<std::wstring>, DWORD> bus_paths() override {
    DeviceInfoList set(
        SetupDiGetClassDevsW(&kBusInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.get() == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());

    std::vector<std::wstring> paths;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kBusInterfaceGuid, index, &iface); ++index) {
      DWORD required = 0;
      SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &required, nullptr);
      if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
      // DWORD-aligned storage for the variable-length record.
      std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, detail, required, nullptr, nullptr)) continue;
      paths.emplace_back(detail->DevicePath);
    }
    const DWORD err = GetLastError();
    if (err != ERROR_NO_MORE_ITEMS && paths.empty()) return std::unexpected(err);
    return paths;
  }

  std::expected<HANDLE, DWORD> open(const std::wstring& path) override {
    HANDLE h = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
    return h;
  }

  std::expected<HANDLE, DWORD> create_event() override {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!e) return std::unexpected(GetLastError());
    return e;
  }

  explicit SystemTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  DWORD request(HANDLE bus, HANDLE event, DWORD ioctl, const void* in, DWORD in_size) override {
    // On the heap: a request the driver never ends keeps its OVERLAPPED for good.
    auto overlapped = std::make_unique<OVERLAPPED>();
    overlapped->hEvent = event;
    DWORD transferred = 0;
    if (DeviceIoControl(bus, ioctl, const_cast<void*>(in), in_size, nullptr, 0, &transferred, overlapped.get())) {
      ResetEvent(event);  // completed at once; the event is set all the same
      return ERROR_SUCCESS;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return err;
    if (finished(bus, event, *overlapped, transferred)) return result_of(bus, *overlapped, transferred);
    CancelIoEx(bus, overlapped.get());
    if (!finished(bus, event, *overlapped, transferred)) (void)overlapped.release();
    return ERROR_TIMEOUT;
  }

  void close(HANDLE handle) override { CloseHandle(handle); }

 private:
  // Waits at most the request time-out for the request to end.
  bool finished(HANDLE bus, HANDLE event, OVERLAPPED& overlapped, DWORD& transferred) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      if (GetOverlappedResult(bus, &overlapped, &transferred, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE)
        return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      WaitForSingleObject(event, static_cast<DWORD>(left.count()));
    }
  }
  static DWORD result_of(HANDLE bus, OVERLAPPED& overlapped, DWORD& transferred) {
    return GetOverlappedResult(bus, &overlapped, &transferred, FALSE) ? ERROR_SUCCESS : GetLastError();
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Transport> system_transport() {
  static const auto transport = std::make_shared<SystemTransport>(kRequestTimeout);
  return transport;
}

std::shared_ptr<Transport> system_transport(std::chrono::milliseconds request_timeout) {
  return std::make_shared<SystemTransport>(request_timeout);
}

}  // namespace torvex::input::vigem
