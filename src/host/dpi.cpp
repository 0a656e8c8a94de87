#include "host/dpi.h"

#include "host/run_once.h"

#include <windows.h>

namespace torvex::host {

void set_dpi_awareness_once() {
  static RunOnce guard;
  // The result is of no use: a process that stays unaware still works.
  guard.run([] { (void)SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); });
}

}  // namespace torvex::host
