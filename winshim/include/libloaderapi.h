// Stand-in for <libloaderapi.h>: the module path of the running program.
#pragma once

#include <windows.h>

// hModule null: the path of the running executable. Returns the number of
// characters written without the terminator; a path that does not fit is
// cut to nSize - 1 characters, terminated, and nSize is returned with
// ERROR_INSUFFICIENT_BUFFER. 0 on failure (see GetLastError).
WINSHIM_API DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
