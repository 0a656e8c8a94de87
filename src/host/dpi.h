#pragma once

namespace torvex::host {

// Makes the process per-monitor DPI aware once; later calls return at once,
// and a call made while the first one runs waits for it.
void set_dpi_awareness_once();

}  // namespace torvex::host
