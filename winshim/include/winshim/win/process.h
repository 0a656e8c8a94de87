// kernel32 subset for processes: named mutexes, process start and end, module
// file name, environment and waiting on handles.
#pragma once

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

using LPWCH = wchar_t*;

#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define CREATE_NO_WINDOW 0x08000000
#define STARTF_USESTDHANDLES 0x00000100
#define STILL_ACTIVE 259
#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L

WINSHIM_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
WINSHIM_API BOOL WINAPI CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                                       LPSECURITY_ATTRIBUTES process_attributes,
                                       LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                                       DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                                       LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information);
WINSHIM_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
WINSHIM_API BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
WINSHIM_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exit_code);
WINSHIM_API HANDLE WINAPI GetStdHandle(DWORD which);

WINSHIM_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);
WINSHIM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name);

WINSHIM_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
WINSHIM_API LPWCH WINAPI GetEnvironmentStringsW();
WINSHIM_API BOOL WINAPI FreeEnvironmentStringsW(LPWCH block);
