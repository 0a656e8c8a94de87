#pragma once
// Client for the ViGEmBus virtual-gamepad bus driver: connection, and one wired
// Xbox 360 target (plug in, wait until ready, submit reports, unplug).
//
// The requests follow the driver's published device interface: buffered
// IOCTLs of device type FILE_DEVICE_BUS_EXTENDER with write access, each
// carrying a little packed record that begins with its own size.

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Not in every SDK's winerror.h (mingw-w64 lacks it).
#ifndef ERROR_DEVICE_HARDWARE_ERROR
#define ERROR_DEVICE_HARDWARE_ERROR 483L
#endif

namespace torvex::input::vigem {

// Device interface class of the bus: {96E42B22-F5E9-42F8-B043-ED0F932F014F}.
inline constexpr GUID kBusInterfaceGuid = {
    0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

constexpr DWORD bus_ioctl(DWORD function) {
  return CTL_CODE(FILE_DEVICE_BUS_EXTENDER, function, METHOD_BUFFERED, FILE_WRITE_ACCESS);
}
inline constexpr DWORD kIoctlPluginTarget = bus_ioctl(0x801);
inline constexpr DWORD kIoctlUnplugTarget = bus_ioctl(0x802);
inline constexpr DWORD kIoctlCheckVersion = bus_ioctl(0x803);
inline constexpr DWORD kIoctlWaitDeviceReady = bus_ioctl(0x804);
inline constexpr DWORD kIoctlXusbSubmitReport = bus_ioctl(0xA02);

inline constexpr std::uint32_t kCommonVersion = 0x0001;
inline constexpr std::uint32_t kTargetXbox360Wired = 0;
inline constexpr std::uint32_t kLastSerial = 65534;
// What the bus answers a plug-in for a serial number that is in use.
inline constexpr DWORD kSerialTaken = ERROR_ALREADY_EXISTS;
// A plug-in refused with another code also moves on to the next serial number,
// but only this many times: a bus that refuses every one is given up on.
inline constexpr int kPluginRefusals = 8;
// Waits until ready, at most: one answered ERROR_DEVICE_HARDWARE_ERROR (the bus
// timed out waiting for the pad, typically after a resume) is asked again.
inline constexpr int kWaitReadyAttempts = 5;

struct CheckVersionRequest {
  std::uint32_t size = sizeof(CheckVersionRequest);
  std::uint32_t version = kCommonVersion;
};
struct PluginRequest {
  std::uint32_t size = sizeof(PluginRequest);
  std::uint32_t serial = 0;
  std::uint32_t target_type = kTargetXbox360Wired;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};
// Unplug and wait-until-ready carry the same record.
struct SerialRequest {
  std::uint32_t size = sizeof(SerialRequest);
  std::uint32_t serial = 0;
};
// The Xbox 360 (XUSB) report; button bits in the XInput layout.
struct XusbReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;
  std::int16_t thumb_ly = 0;
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;
};
struct XusbSubmitReportRequest {
  std::uint32_t size = sizeof(XusbSubmitReportRequest);
  std::uint32_t serial = 0;
  XusbReport report;
};
static_assert(sizeof(CheckVersionRequest) == 8 && sizeof(SerialRequest) == 8);
static_assert(sizeof(PluginRequest) == 16 && sizeof(XusbReport) == 12 && sizeof(XusbSubmitReportRequest) == 20);

class BusError {
 public:
  enum class Kind { BusNotFound, BusAccessFailed, BusVersionMismatch, NoFreeSlot, TargetNotReady, WinError };

  BusError(Kind kind, std::uint32_t code = 0) : kind_(kind), code_(code) {}
  static BusError win(std::uint32_t code) { return {Kind::WinError, code}; }

  Kind kind() const { return kind_; }
  std::uint32_t code() const { return code_; }
  std::string text() const;

 private:
  Kind kind_;
  std::uint32_t code_;
};

template <class T = void>
using BusResult = std::expected<T, BusError>;

// The operating-system side of the client. The system one talks to the
// driver through SetupAPI and DeviceIoControl.
class Transport {
 public:
  virtual ~Transport() = default;
  // Device paths of the present bus interfaces (empty when the driver is absent).
  virtual std::expected<std::vector<std::wstring>, DWORD> bus_paths() = 0;
  virtual std::expected<HANDLE, DWORD> open(const std::wstring& path) = 0;
  // An unnamed auto-reset event for a target's requests.
  virtual std::expected<HANDLE, DWORD> create_event() = 0;
  // Sends one request and waits for it to complete: ERROR_SUCCESS or the Windows error.
  virtual DWORD request(HANDLE bus, HANDLE event, DWORD ioctl, const void* in, DWORD in_size) = 0;
  virtual void close(HANDLE handle) = 0;
};

// The longest the system transport waits for one request; a request still
// pending then is cancelled and fails with ERROR_TIMEOUT.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

std::shared_ptr<Transport> system_transport();
std::shared_ptr<Transport> system_transport(std::chrono::milliseconds request_timeout);

// An open connection to the bus whose version the bus accepted.
class Connection {
 public:
  static BusResult<Connection> connect(std::shared_ptr<Transport> transport);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  Transport& transport() const { return *transport_; }
  HANDLE handle() const { return handle_; }
  // Closes the handle now rather than at destruction.
  void close();

 private:
  Connection(std::shared_ptr<Transport> transport, HANDLE handle);

  std::shared_ptr<Transport> transport_;
  HANDLE handle_;
};

// A wired Xbox 360 target with its bus connection. Destroying it unplugs it and
// closes the connection and the event.
class Xbox360Wired {
 public:
  static constexpr std::uint16_t kVendorId = 0x045E;
  static constexpr std::uint16_t kProductId = 0x028E;

  static BusResult<Xbox360Wired> create(Connection bus);

  Xbox360Wired(Xbox360Wired&& other) noexcept;
  Xbox360Wired& operator=(Xbox360Wired&&) = delete;
  ~Xbox360Wired();

  // Plugs the target in under the first serial number the bus accepts. A
  // refusal other than "serial taken" is logged and the next serial tried, up
  // to kPluginRefusals of them; a plug-in that timed out ends the search.
  BusResult<> plugin();
  // Waits until the pad is usable, asking again (up to kWaitReadyAttempts in
  // all) while the bus answers ERROR_DEVICE_HARDWARE_ERROR.
  BusResult<> wait_ready();
  BusResult<> update(const XusbReport& report);
  // Removes the target; nothing happens when it is not plugged in.
  void unplug();

  std::uint32_t serial() const { return serial_; }
  std::uint16_t vendor_id() const { return kVendorId; }
  std::uint16_t product_id() const { return kProductId; }

 private:
  Xbox360Wired(Connection bus, HANDLE event);
  DWORD request(DWORD ioctl, const void* in, DWORD in_size);

  std::unique_ptr<std::mutex> request_mutex_ = std::make_unique<std::mutex>();
  Connection bus_;
  HANDLE event_;
  std::uint32_t serial_ = 0;
};

}  // namespace torvex::input::vigem
