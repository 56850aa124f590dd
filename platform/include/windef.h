// Base types of the Windows user-mode interface with the widths Windows gives them on x64 (LONG and
// DWORD are 32-bit, pointers 64-bit). Written for this project. Built from the compiler's own type
// macros instead of any header, so that user-mode code compiles freestanding for Windows (the
// co-installer DLL) and natively against the fake world of the tests alike.
#pragma once

// x64 has a single calling convention; the stdcall/cdecl spellings of 32-bit Windows have no effect.
#define WINAPI
#define APIENTRY

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif
#define ANYSIZE_ARRAY 1

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char CHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef __UINT8_TYPE__ BYTE;
typedef BYTE* PBYTE;
typedef const BYTE* PCBYTE;
typedef __UINT8_TYPE__ UCHAR;
typedef __UINT16_TYPE__ WORD;
typedef __INT32_TYPE__ BOOL;
typedef BOOL* PBOOL;
typedef __INT32_TYPE__ INT;
typedef __UINT32_TYPE__ UINT;
typedef __INT32_TYPE__ LONG;
typedef __UINT32_TYPE__ ULONG;
typedef ULONG* PULONG;
typedef __UINT32_TYPE__ DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef __UINT64_TYPE__ DWORD64;
typedef __UINTPTR_TYPE__ ULONG_PTR;
typedef __INTPTR_TYPE__ LONG_PTR;
typedef __SIZE_TYPE__ SIZE_T;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE HWND;
typedef HANDLE HINSTANCE;
typedef HINSTANCE HMODULE;

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(BOOL) == 4, "32-bit Windows integers");
static_assert(sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8 && sizeof(HANDLE) == 8, "x64 pointers");

// GUID in its memory form (the first three fields little-endian).
typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID, *LPGUID;
typedef const GUID* LPCGUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Registry value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
