#include "input/vigem_client.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"

namespace torvex::input::vigem {
namespace {

constexpr std::string_view kTarget = log::target::kInput;

}  // namespace

std::string BusError::text() const {
  switch (kind_) {
    case Kind::BusNotFound: return "bus not found";
    case Kind::BusAccessFailed: return fmt::format("bus access failed: {}", code_);
    case Kind::BusVersionMismatch: return "bus version mismatch";
    case Kind::NoFreeSlot: return "no free slot";
    case Kind::TargetNotReady: return "target not ready";
    case Kind::WinError: break;
  }
  return fmt::format("win error: {}", code_);
}

Connection::Connection(std::shared_ptr<Transport> transport, HANDLE handle)
    : transport_(std::move(transport)), handle_(handle) {}

Connection::Connection(Connection&& other) noexcept
    : transport_(std::move(other.transport_)), handle_(std::exchange(other.handle_, nullptr)) {}

Connection::~Connection() { close(); }

void Connection::close() {
  if (handle_) transport_->close(std::exchange(handle_, nullptr));
}

BusResult<Connection> Connection::connect(std::shared_ptr<Transport> transport) {
  auto paths = transport->bus_paths();
  if (!paths) return std::unexpected(BusError::win(paths.error()));

  // The first bus that opens and accepts our version wins; otherwise the
  // last refusal is reported.
  BusError last{BusError::Kind::BusNotFound};
  for (const auto& path : *paths) {
    auto handle = transport->open(path);
    if (!handle) {
      last = BusError{BusError::Kind::BusAccessFailed, handle.error()};
      continue;
    }
    Connection bus(transport, *handle);
    // The version check uses a one-off event, as no target exists yet.
    auto event = transport->create_event();
    if (!event) return std::unexpected(BusError::win(event.error()));
    const CheckVersionRequest check;
    const DWORD err = transport->request(*handle, *event, kIoctlCheckVersion, &check, sizeof check);
    transport->close(*event);
    if (err == ERROR_SUCCESS) return bus;
    last = BusError{BusError::Kind::BusVersionMismatch};
  }
  return std::unexpected(last);
}

Xbox360Wired::Xbox360Wired(Connection bus, HANDLE event) : bus_(std::move(bus)), event_(event) {}

Xbox360Wired::Xbox360Wired(Xbox360Wired&& other) noexcept
    : request_mutex_(std::move(other.request_mutex_)),
      bus_(std::move(other.bus_)),
      event_(std::exchange(other.event_, nullptr)),
      serial_(std::exchange(other.serial_, 0)) {}

Xbox360Wired::~Xbox360Wired() {
  if (!event_) return;  // moved from
  unplug();
  bus_.close();
  bus_.transport().close(event_);
}

BusResult<Xbox360Wired> Xbox360Wired::create(Connection bus) {
  auto event = bus.transport().create_event();
  if (!event) return std::unexpected(BusError::win(event.error()));
  return Xbox360Wired(std::move(bus), *event);
}

DWORD Xbox360Wired::request(DWORD ioctl, const void* in, DWORD in_size) {
  // One request at a time shares the target's event.
  std::lock_guard lock(*request_mutex_);
  return bus_.transport().request(bus_.handle(), event_, ioctl, in, in_size);
}

BusResult<> Xbox360Wired::plugin() {
  PluginRequest plug;
  plug.vendor_id = kVendorId;
  plug.product_id = kProductId;
  int refusals = 0;
  for (std::uint32_t serial = 1; serial <= kLastSerial; ++serial) {
    plug.serial = serial;
    const DWORD err = request(kIoctlPluginTarget, &plug, sizeof plug);
    if (err == ERROR_SUCCESS) {
      serial_ = serial;
      return {};
    }
    if (err == kSerialTaken) continue;
    // A plug-in the bus never answered: the next one would wait as long.
    if (err == ERROR_TIMEOUT || ++refusals == kPluginRefusals || serial == kLastSerial)
      return std::unexpected(BusError::win(err));
    TLOG_WARN(kTarget, "virtual pad plug-in under serial {} refused (win error: {}); trying serial {}", serial, err,
              serial + 1);
  }
  return std::unexpected(BusError{BusError::Kind::NoFreeSlot});
}

BusResult<> Xbox360Wired::wait_ready() {
  SerialRequest wait;
  wait.serial = serial_;
  for (int attempt = 1;; ++attempt) {
    const DWORD err = request(kIoctlWaitDeviceReady, &wait, sizeof wait);
    // Bus versions without this request answer ERROR_INVALID_PARAMETER; their pads are ready at once.
    if (err == ERROR_SUCCESS || err == ERROR_INVALID_PARAMETER) return {};
    // The bus gave up waiting for the pad's first XUSB LED packet; the pad
    // often answers a second wait (typically right after a resume).
    if (err != ERROR_DEVICE_HARDWARE_ERROR || attempt == kWaitReadyAttempts) return std::unexpected(BusError::win(err));
    TLOG_WARN(kTarget,
              "virtual pad not ready yet (win error: {}: the bus timed out waiting for the pad's XUSB LED packet); "
              "asking again, try {} of {}",
              err, attempt + 1, kWaitReadyAttempts);
  }
}

BusResult<> Xbox360Wired::update(const XusbReport& report) {
  if (serial_ == 0) return std::unexpected(BusError{BusError::Kind::TargetNotReady});
  XusbSubmitReportRequest submit;
  submit.serial = serial_;
  submit.report = report;
  const DWORD err = request(kIoctlXusbSubmitReport, &submit, sizeof submit);
  if (err == ERROR_SUCCESS) return {};
  if (err == ERROR_DEV_NOT_EXIST) return std::unexpected(BusError{BusError::Kind::TargetNotReady});
  return std::unexpected(BusError::win(err));
}

void Xbox360Wired::unplug() {
  if (serial_ == 0) return;
  SerialRequest unplug;
  unplug.serial = serial_;
  if (request(kIoctlUnplugTarget, &unplug, sizeof unplug) == ERROR_SUCCESS) serial_ = 0;
}

}  // namespace torvex::input::vigem
