#include "host/dpi.h"

#include <windows.h>

#include <mutex>

namespace torvex::host {

void set_dpi_awareness_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); });
}

}  // namespace torvex::host
