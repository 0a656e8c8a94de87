// The life of torvex_tray: single instance, the desktop program, the icon, quit.
#pragma once

#include <filesystem>

namespace torvex::tray {

// The folder of the running executable; "." when it cannot be determined.
std::filesystem::path exe_dir();

// The whole program. Returns when the program is to end with status 0; a
// window that cannot be created ends the process with a failure status.
void tray_main();

}  // namespace torvex::tray
