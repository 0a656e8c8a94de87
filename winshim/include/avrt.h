// Stand-in: the multimedia class scheduler.
#pragma once

#include <windows.h>

WINSHIM_API HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
WINSHIM_API BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
