// Appends injected input to the file named by WINSHIM_INPUT_LOG, so that a test
// outside the process can read back what SendInput and the pad received.
#pragma once

#include <windows.h>

#include <cstdint>

namespace winshim::detail {

// One line per accepted SendInput record, with the pointer position after it.
void log_input(const INPUT& record, POINT pointer);
// One line per report the virtual pad accepted.
void log_pad_report(ULONG serial, const std::uint8_t* report12);

}  // namespace winshim::detail
