// Stand-in: COM start-up and the task allocator.
#pragma once

#include <windows.h>

enum tagCOINIT {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};
typedef enum tagCOINIT COINIT;

WINSHIM_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WINSHIM_API void WINAPI CoUninitialize();
WINSHIM_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
WINSHIM_API void WINAPI CoTaskMemFree(LPVOID pv);
