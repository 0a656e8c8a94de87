#include "tray/menu.h"

#include "tray/client.h"

namespace torvex::tray {
namespace {

void run_command(UINT id) {
  switch (id) {
    case kCmdOpenDashboard: open_dashboard(); break;
    case kCmdSwitchMedia: set_feature("media", !get_features().media); break;
    case kCmdSwitchStream: set_feature("stream", !get_features().streaming); break;
    case kCmdQuit: PostQuitMessage(0); break;
    default: break;
  }
}

void show_menu(HWND hwnd) {
  const Features features = get_features();
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;

  AppendMenuW(menu, MF_STRING, kCmdOpenDashboard, L"Open dashboard");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, features.media ? MF_CHECKED : MF_STRING, kCmdSwitchMedia, L"Share movies, shows && music");
  AppendMenuW(menu, features.streaming ? MF_CHECKED : MF_STRING, kCmdSwitchStream, L"Stream this PC");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kCmdQuit, L"Quit TorvexTV Desktop");

  POINT pt{0, 0};
  GetCursorPos(&pt);
  SetForegroundWindow(hwnd);
  const auto chosen = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
  // Lets the menu close properly when the user clicks elsewhere.
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  run_command(chosen);
}

}  // namespace

LRESULT CALLBACK tray_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_COMMAND: run_command(LOWORD(wparam)); return 0;
    case kTrayCallbackMessage:
      // Classic callback: the mouse message is in lParam.
      switch (static_cast<UINT>(lparam & 0xFFFFFFFF)) {
        case WM_LBUTTONDBLCLK: open_dashboard(); break;
        case WM_RBUTTONUP: show_menu(hwnd); break;
        default: break;
      }
      return 0;
    default: return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

}  // namespace torvex::tray
