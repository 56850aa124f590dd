// Text, memory and heap helpers of the co-installer. The DLL links no C runtime, so the few string and
// formatting services it needs live here.
#pragma once

#include "windef.h"

typedef __builtin_va_list TF_VA_LIST;
#define TF_VA_START(ap, last) __builtin_va_start(ap, last)
#define TF_VA_END(ap) __builtin_va_end(ap)
#define TF_VA_ARG(ap, type) __builtin_va_arg(ap, type)

// Contract checks report the failed condition to the debugger and execution goes on.
#define TF_ASSERT(cond) \
    do { \
        if (!(cond)) KdOut("Coinst assertion failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
    } while (0)

void TF_ZeroBytes(void* dst, SIZE_T bytes);
void TF_CopyBytes(void* dst, const void* src, SIZE_T bytes);

// Characters before the terminator, looking at no more than `max` characters (max when none is there).
SIZE_T TF_Length(PCSTR text, SIZE_T max);

// Copies `src` with its terminator into dst[dstBytes]; TRUE when all of it fit. The result is always
// terminated when dstBytes > 0 (cut short when it did not fit).
BOOL TF_CopyText(PSTR dst, SIZE_T dstBytes, PCSTR src);

// `name` (terminated) equals the `chars` characters at `text`, ASCII letters compared ignoring case.
BOOL TF_EqualNoCase(PCSTR name, PCSTR text, SIZE_T chars);

// The first TF_Length(prefix) characters of text[textChars] are exactly `prefix`.
BOOL TF_StartsWith(PCSTR text, SIZE_T textChars, PCSTR prefix);

// Formats into dst[dstBytes] (always terminated when dstBytes > 0). Conversions: %% %c %s %d %i %u %x %X
// %p, flags '-' and '0', a width, a precision for %s, and the sizes l (32-bit, as on Windows), ll and
// I64 (64-bit), z and I (pointer-sized). The number of characters written, or -1 when the format is
// unknown or the text does not fit.
INT TF_FormatV(PSTR dst, SIZE_T dstBytes, PCSTR format, TF_VA_LIST args);
INT TF_Format(PSTR dst, SIZE_T dstBytes, PCSTR format, ...);

// Zeroed blocks from the process heap; NULL when there is no memory.
void* TF_Alloc(SIZE_T bytes);
void TF_Free(void* block);

void KdOut(PCSTR format, ...);
