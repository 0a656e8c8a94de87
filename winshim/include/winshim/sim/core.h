// Failure injection and reset, shared by every area of the stand-in.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string_view>

namespace winshim::sim {

// The next `times` calls of `name` fail with `hr` (times < 0: every call).
void fail_call(std::string_view name, HRESULT hr, int times = 1);
// Stops injecting failures into `name`.
void clear_failure(std::string_view name);
// Called by stand-in code at the start of a call: the HRESULT to fail with,
// if a failure is armed. Also counts the call.
std::optional<HRESULT> injected_failure(std::string_view name);
// How many times `name` was entered (through injected_failure) since reset.
int call_count(std::string_view name);

// Registers an area's reset hook; reset() runs them all and clears failures,
// counters and the calling thread's last error.
void on_reset(std::function<void()> hook);
void reset();
// Whether reset() has run: a test has taken charge of the stand-in, and
// records of what was called are kept for it.
bool test_in_charge();

// Calls of SetProcessDpiAwarenessContext so far, and the last value passed.
int dpi_awareness_calls();
DPI_AWARENESS_CONTEXT last_dpi_awareness_context();

}  // namespace winshim::sim
