// Win32 routines of kernel32.dll that the co-installer calls: version query, device files and device
// control, last error, debugger output and the process heap. Written for this project from documented
// behaviour; ANSI forms, x64 layouts.
#pragma once

#include "windef.h"
#include "winerror.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- version -----------------------------------------------------------------------------------
// The basic ANSI version record: its size field must hold sizeof(OSVERSIONINFOA) before the query.
typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;  // bytes, set by the caller
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];  // service-pack text, terminated
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;
static_assert(sizeof(OSVERSIONINFOA) == 148, "basic ANSI version record is 148 bytes");

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

// ---- files and device control ------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;  // never built by this project
typedef struct _OVERLAPPED* LPOVERLAPPED;                    // never built by this project

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
BOOL WINAPI CloseHandle(HANDLE hObject);

// ---- errors and debugger output ----------------------------------------------------------------
DWORD WINAPI GetLastError(void);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

// ---- process heap ------------------------------------------------------------------------------
#define HEAP_ZERO_MEMORY 0x00000008u

HANDLE WINAPI GetProcessHeap(void);
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

#ifdef __cplusplus
}
#endif
