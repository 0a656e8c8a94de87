// Thread descriptions, waitable timers and the system timer period.
#pragma once

#include "winshim/win/base.h"

#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#define TIMER_ALL_ACCESS 0x001F0003
#define SYNCHRONIZE 0x00100000L
#define TIMER_MODIFY_STATE 0x0002

using PTIMERAPCROUTINE = void(WINAPI*)(LPVOID arg, DWORD low, DWORD high);

WINSHIM_API HANDLE WINAPI GetCurrentThread();
WINSHIM_API HRESULT WINAPI SetThreadDescription(HANDLE hThread, LPCWSTR lpThreadDescription);
WINSHIM_API HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName,
                                                 DWORD dwFlags, DWORD dwDesiredAccess);
WINSHIM_API BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                         PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                                         BOOL fResume);
