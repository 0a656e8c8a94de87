#include <windows.h>

#include "tray/program.h"

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  torvex::tray::tray_main();
  return 0;
}
#else
int main() {
  torvex::tray::tray_main();
  return 0;
}
#endif
