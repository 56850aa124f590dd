// What the DLL needs in place of the C runtime it does not link: its entry point, and the memory
// routines the compiler may call for block copies and clears on its own.
#include "windef.h"

extern "C" BOOL WINAPI FerrimondDllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;  // nothing to set up or tear down
}

extern "C" void* memset(void* dst, int value, SIZE_T bytes)
{
    volatile BYTE* d = static_cast<BYTE*>(dst);
    for (SIZE_T i = 0; i < bytes; i++) d[i] = static_cast<BYTE>(value);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, SIZE_T bytes)
{
    volatile BYTE* d = static_cast<BYTE*>(dst);
    const BYTE* s = static_cast<const BYTE*>(src);
    for (SIZE_T i = 0; i < bytes; i++) d[i] = s[i];
    return dst;
}
