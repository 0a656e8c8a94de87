// Test control of the input stand-in: the simulated desktop's pointer, the
// records SendInput accepted, and the simulated ViGEmBus virtual-gamepad bus.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <vector>

namespace winshim::sim::input {

// ---- SendInput and the simulated desktop ----

// The virtual desktop that absolute moves with MOUSEEVENTF_VIRTUALDESK span:
// the bounding box of the simulated displays (winshim::sim::set_displays).
// Without that flag they span the primary display, the one at the origin.
RECT virtual_desktop();

// The pointer's position on the simulated desktop (starts at the centre of the
// first display; kept inside the virtual desktop).
POINT pointer();
void set_pointer(POINT position);
// Mouse buttons held: bit 0 left, 1 right, 2 middle, 3 and 4 the extra buttons.
unsigned buttons_down();
// Whether a key is held, by scan code (0xE0 high byte for extended keys), or
// by the virtual key Windows reads: the code itself for records sent by
// virtual key, and for records sent by scan code the key that the scan code
// (low byte of wScan, 0xE0 prefix when KEYEVENTF_EXTENDEDKEY is set) is on
// the US layout: scan 0x1D extended reads as VK_RCONTROL.
bool scan_code_down(WORD scan);
bool virtual_key_down(WORD vk);

// Every record SendInput accepted, in order.
std::vector<INPUT> sent();
void clear_sent();
// SendInput calls so far, refused ones included.
int send_input_calls();

// The next `times` SendInput calls (times < 0: every call) accept nothing, as
// when another thread has blocked input, and leave `last_error` as the
// thread's last error.
void refuse_send_input(DWORD last_error, int times = -1);

// ---- the virtual-gamepad bus ----

struct BusConfig {
  bool present = true;                       // the bus's device interface is listed
  DWORD open_error = 0;                      // CreateFileW on the bus fails with this code
  bool refuse_version = false;               // the version check fails
  int free_slots = 4;                        // targets that can be plugged in at once
  DWORD wait_ready_error = 0;                // answer to wait-until-ready (0: ready)
  int reports_before_refusal = -1;           // reports accepted before every later one is refused (-1: never)
  DWORD report_error = ERROR_DEV_NOT_EXIST;  // the code a refused report fails with
  DWORD plugin_error = 0;                    // every plug-in fails with this (0: as the slots allow)
  // Requests with this code stay pending until CancelIoEx (then ERROR_OPERATION_ABORTED);
  // one waited for with GetOverlappedResult gives up after 30 s with ERROR_GEN_FAILURE.
  DWORD stalled_ioctl = 0;
  // The next this many waits until ready (-1: every one) answer
  // ERROR_DEVICE_HARDWARE_ERROR, as the bus does when the pad's first XUSB LED
  // packet does not come in time (typically after a resume from sleep).
  int wait_ready_hardware_errors = 0;
  // Serial numbers other programs' pads hold, and what a plug-in under a taken
  // serial (theirs or one of ours) is answered with.
  std::vector<ULONG> taken_serials = {};
  DWORD taken_serial_error = ERROR_ALREADY_EXISTS;
};
// Replaces the bus's configuration (and with it the count of hardware-error
// answers still to give); plugged targets stay.
void configure_bus(const BusConfig& config);

struct PadReport {
  ULONG serial;
  std::array<BYTE, 12> report;  // the XUSB report as submitted
};

struct BusStats {
  int requests = 0;                // DeviceIoControl calls on bus handles
  int plugins = 0;                 // successful plug-ins
  int unplugs = 0;                 // successful unplugs
  int open_handles = 0;            // bus handles and events still open
  std::vector<ULONG> plugged;      // serial numbers of the targets present now
  std::vector<PadReport> reports;  // accepted reports, in order
  int misdirected_reports = 0;     // reports to a serial that is absent or being unplugged
  int cancelled = 0;               // pending requests ended by CancelIoEx
  int pending = 0;                 // requests still pending
};
BusStats bus_stats();

}  // namespace winshim::sim::input
