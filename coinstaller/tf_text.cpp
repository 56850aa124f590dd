// String, formatting and heap services of the co-installer, free of any C runtime.
#include "tf_text.h"

#include "winbase.h"

void TF_ZeroBytes(void* dst, SIZE_T bytes)
{
    // volatile: keeps the compiler from turning the loop back into a call to the runtime's memset.
    volatile BYTE* d = static_cast<BYTE*>(dst);
    for (SIZE_T i = 0; i < bytes; i++) d[i] = 0;
}

// Copies from the lowest byte up, so overlapping blocks come out right only when dst does not lie
// above src. The volatile destination serves the same purpose as in TF_ZeroBytes.
void TF_CopyBytes(void* dst, const void* src, SIZE_T bytes)
{
    volatile BYTE* d = static_cast<BYTE*>(dst);
    const BYTE* s = static_cast<const BYTE*>(src);
    for (SIZE_T i = 0; i < bytes; i++) d[i] = s[i];
}

SIZE_T TF_Length(PCSTR text, SIZE_T max)
{
    SIZE_T n = 0;
    while (n < max && text[n] != '\0') n++;
    return n;
}

BOOL TF_CopyText(PSTR dst, SIZE_T dstBytes, PCSTR src)
{
    if (dstBytes == 0) return FALSE;
    SIZE_T i = 0;
    // i + 1 holds back one byte for the terminator. With dstBytes 4, "abcd" is stored as "abc" and
    // src[3] is 'd', hence FALSE; "abc" fits, since src[3] is its terminator.
    for (; i + 1 < dstBytes && src[i] != '\0'; i++) dst[i] = src[i];
    dst[i] = '\0';
    return src[i] == '\0';
}

static CHAR TF_LowerAscii(CHAR c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<CHAR>(c - 'A' + 'a') : c;
}

BOOL TF_EqualNoCase(PCSTR name, PCSTR text, SIZE_T chars)
{
    for (SIZE_T i = 0; i < chars; i++) {
        // Testing the terminator first stops a name shorter than chars from being read past its
        // end. text needs no terminator, so a caller may pass a slice of a larger buffer.
        if (name[i] == '\0' || TF_LowerAscii(name[i]) != TF_LowerAscii(text[i])) return FALSE;
    }
    // The name must end here too, or "abcd" would equal the three characters "abc".
    return name[chars] == '\0';
}

BOOL TF_StartsWith(PCSTR text, SIZE_T textChars, PCSTR prefix)
{
    for (SIZE_T i = 0; prefix[i] != '\0'; i++) {
        if (i >= textChars || text[i] != prefix[i]) return FALSE;
    }
    return TRUE;
}

// ---- formatter ---------------------------------------------------------------------------------
namespace {

constexpr SIZE_T kDigitsMax = 24;  // a 64-bit value needs at most 20 decimal digits
// Wider fields never fit a message; the cap only keeps the width arithmetic from wrapping.
constexpr SIZE_T kMaxFieldWidth = 4096;

struct TF_OUT {
    PSTR dst;
    SIZE_T room;  // characters that may still be written, terminator excluded
    SIZE_T written;
    BOOL overflow;
};

void TF_Put(TF_OUT* out, CHAR c)
{
    // Once set, overflow stays set: later characters are dropped, and TF_FormatV stops at the next
    // directive and answers -1.
    if (out->written >= out->room) {
        out->overflow = TRUE;
        return;
    }
    out->dst[out->written++] = c;
}

void TF_PutRepeated(TF_OUT* out, CHAR c, SIZE_T count)
{
    for (SIZE_T i = 0; i < count; i++) TF_Put(out, c);
}

struct TF_DIRECTIVE {
    BOOL leftAlign;
    BOOL zeroPad;
    SIZE_T width;
    SIZE_T precision;  // characters of %s; (SIZE_T)-1 when none was given
    INT size;          // 0 int, 1 32-bit (l), 2 64-bit (ll, I64), 3 pointer-sized (z, I)
    CHAR conversion;
};

// Writes body[chars] padded to the directive's width; `sign` (0 for none) precedes zero padding.
void TF_PutField(TF_OUT* out, const TF_DIRECTIVE& dir, CHAR sign, PCSTR body, SIZE_T chars)
{
    SIZE_T total = chars + (sign ? 1 : 0);
    // For -42 in width 5, total is 3 and pad is 2: plain gives "  -42", the 0 flag "-0042" and the
    // - flag "-42  ". With both flags, left alignment wins and no zeros are written.
    SIZE_T pad = dir.width > total ? dir.width - total : 0;
    if (!dir.leftAlign && !dir.zeroPad) TF_PutRepeated(out, ' ', pad);
    if (sign) TF_Put(out, sign);
    if (!dir.leftAlign && dir.zeroPad) TF_PutRepeated(out, '0', pad);
    for (SIZE_T i = 0; i < chars; i++) TF_Put(out, body[i]);
    if (dir.leftAlign) TF_PutRepeated(out, ' ', pad);
}

void TF_PutNumber(TF_OUT* out, const TF_DIRECTIVE& dir, DWORD64 magnitude, BOOL negative, DWORD base, BOOL upper)
{
    PCSTR digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    CHAR text[kDigitsMax];
    SIZE_T n = kDigitsMax;
    // Digits are filled in from the end of the buffer backwards; testing after the first pass
    // makes 0 print as "0".
    do {
        text[--n] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0 && n > 0);
    TF_PutField(out, dir, negative ? '-' : 0, text + n, kDigitsMax - n);
}

// Parses flags, width, precision and size after '%'; the pointer is left at the conversion character.
PCSTR TF_ParseDirective(PCSTR p, TF_DIRECTIVE* dir)
{
    TF_ZeroBytes(dir, sizeof(*dir));
    dir->precision = static_cast<SIZE_T>(-1);
    for (;; p++) {
        if (*p == '-') dir->leftAlign = TRUE;
        else if (*p == '0') dir->zeroPad = TRUE;
        else break;
    }
    // The cap is tested before each digit, so width never exceeds 40959. In "%99999d" the loop
    // stops at 9999, and the last 9 is then taken as an unknown conversion.
    for (; *p >= '0' && *p <= '9' && dir->width < kMaxFieldWidth; p++) dir->width = dir->width * 10 + (*p - '0');
    if (*p == '.') {
        dir->precision = 0;
        for (p++; *p >= '0' && *p <= '9' && dir->precision < kMaxFieldWidth; p++)
            dir->precision = dir->precision * 10 + (*p - '0');
    }
    // The longer sizes are tested first; otherwise "%lld" would take one l as the size and the
    // other as the conversion.
    if (p[0] == 'l' && p[1] == 'l') dir->size = 2, p += 2;
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') dir->size = 2, p += 3;
    else if (p[0] == 'l') dir->size = 1, p += 1;
    else if (p[0] == 'z' || p[0] == 'I') dir->size = 3, p += 1;
    dir->conversion = *p;
    return p;
}

DWORD64 TF_ArgUnsigned(const TF_DIRECTIVE& dir, TF_VA_LIST* args)
{
    // The type read must match what the caller passed, or this and later arguments come out wrong.
    // args is a pointer so that the advance carries over to the next directive.
    if (dir.size == 2) return TF_VA_ARG(*args, DWORD64);
    if (dir.size == 3) return TF_VA_ARG(*args, SIZE_T);
    return TF_VA_ARG(*args, UINT);  // int and the 32-bit l size travel alike
}

__INT64_TYPE__ TF_ArgSigned(const TF_DIRECTIVE& dir, TF_VA_LIST* args)
{
    if (dir.size == 2) return TF_VA_ARG(*args, __INT64_TYPE__);
    if (dir.size == 3) return TF_VA_ARG(*args, LONG_PTR);
    return TF_VA_ARG(*args, INT);
}

// One conversion; FALSE for an unknown one.
BOOL TF_Convert(TF_OUT* out, const TF_DIRECTIVE& dir, TF_VA_LIST* args)
{
    switch (dir.conversion) {
    case '%': TF_Put(out, '%'); return TRUE;
    case 'c': {
        CHAR c = static_cast<CHAR>(TF_VA_ARG(*args, INT));
        TF_PutField(out, dir, 0, &c, 1);
        return TRUE;
    }
    case 's': {
        PCSTR s = TF_VA_ARG(*args, PCSTR);
        if (s == NULL) s = "(null)";
        // Precision bounds the reading as well as the output, so "%.3s" may be given three
        // characters without a terminator.
        TF_PutField(out, dir, 0, s, TF_Length(s, dir.precision));
        return TRUE;
    }
    case 'd':
    case 'i': {
        __INT64_TYPE__ v = TF_ArgSigned(dir, args);
        // Negating as unsigned also works for the lowest 64-bit value, whose magnitude, 2 to the
        // power 63, does not fit the signed type.
        DWORD64 magnitude = v < 0 ? 0 - static_cast<DWORD64>(v) : static_cast<DWORD64>(v);
        TF_PutNumber(out, dir, magnitude, v < 0, 10, FALSE);
        return TRUE;
    }
    case 'u': TF_PutNumber(out, dir, TF_ArgUnsigned(dir, args), FALSE, 10, FALSE); return TRUE;
    case 'x':
    case 'X': TF_PutNumber(out, dir, TF_ArgUnsigned(dir, args), FALSE, 16, dir.conversion == 'X'); return TRUE;
    case 'p': {
        TF_DIRECTIVE pointer = dir;
        pointer.zeroPad = TRUE;
        // Replaces any width given in the format, so a pointer fills 16 digits when pointers are 8
        // bytes.
        pointer.width = 2 * sizeof(void*);
        TF_PutNumber(out, pointer, reinterpret_cast<ULONG_PTR>(TF_VA_ARG(*args, void*)), FALSE, 16, TRUE);
        return TRUE;
    }
    default: return FALSE;
    }
}

}  // namespace

INT TF_FormatV(PSTR dst, SIZE_T dstBytes, PCSTR format, TF_VA_LIST args)
{
    if (dstBytes == 0) return -1;
    TF_OUT out = {dst, dstBytes - 1, 0, FALSE};
    TF_VA_LIST ap;
    __builtin_va_copy(ap, args);
    BOOL ok = TRUE;
    // ok has to be tested before *p: a format ending in a lone '%' leaves p on the terminator, the
    // conversion fails, and p++ then steps beyond the string.
    for (PCSTR p = format; ok && *p != '\0' && !out.overflow; p++) {
        if (*p != '%') {
            TF_Put(&out, *p);
            continue;
        }
        TF_DIRECTIVE dir;
        p = TF_ParseDirective(p + 1, &dir);
        ok = TF_Convert(&out, dir, &ap);
    }
    TF_VA_END(ap);
    // Done on failure too, so dst holds the part written so far; written is at most dstBytes - 1,
    // which leaves room.
    dst[out.written] = '\0';
    return (ok && !out.overflow) ? static_cast<INT>(out.written) : -1;
}

INT TF_Format(PSTR dst, SIZE_T dstBytes, PCSTR format, ...)
{
    TF_VA_LIST args;
    TF_VA_START(args, format);
    INT n = TF_FormatV(dst, dstBytes, format, args);
    TF_VA_END(args);
    return n;
}

// ---- heap --------------------------------------------------------------------------------------
void* TF_Alloc(SIZE_T bytes)
{
    HANDLE heap = GetProcessHeap();
    // Callers rely on the zeroing: TF_GetInterfaceDetail gets its path's last terminator from it.
    return heap == NULL ? NULL : HeapAlloc(heap, HEAP_ZERO_MEMORY, bytes);
}

void TF_Free(void* block)
{
    if (block != NULL) HeapFree(GetProcessHeap(), 0, block);
}
