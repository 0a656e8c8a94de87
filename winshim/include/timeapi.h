// The system timer period (winmm).
#pragma once

#include <windows.h>

using MMRESULT = UINT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

WINSHIM_API MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
WINSHIM_API MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
