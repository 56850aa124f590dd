// Print helpers shared by the reports and by the get and set commands.
#include "qx_user_print.h"

#include "qx_engine.h"
#include "qx_mgmt.h"

#define QX_SECTOR_BYTES 512u
#define QX_PRINTABLE_FIRST 32u
#define QX_PRINTABLE_LAST 126u
#define QX_FIELD8_BYTES 8u
#define QX_FIELD20_BYTES 20u
#define QX_FIELD40_BYTES 40u
#define QX_SIZE_TIB_ABOVE 0xFFFFFFFFFFull  // sizes past 1 TiB - 1 print in TiB
#define QX_MS_PER_SECOND 1000ull
#define QX_SECONDS_PER_MINUTE 60ull
#define QX_SECONDS_PER_HOUR 3600ull
#define QX_SECONDS_PER_DAY 86400ull
#define QX_KIB (1ull << 10)
#define QX_MIB (1ull << 20)
#define QX_GIB (1ull << 30)
#define QX_TIB (1ull << 40)

namespace {

bool printable(uint8_t c) { return c >= QX_PRINTABLE_FIRST && c <= QX_PRINTABLE_LAST; }

// Each byte gives exactly one character, so an unprintable byte, a NUL included, takes up a blank
// and later columns stay in place.
char or_blank(uint8_t c) { return printable(c) ? (char)c : ' '; }

// Reads a full QX_HEX_DUMP_LINE_BYTES from bytes, so the caller must pass whole lines only. Three
// hex digits hold each offset dump_bytes can pass: its last line, number 255, starts at 4080,
// printed as ff0.
void dump_line(const uint8_t* bytes, uint32_t offset) {
    qx_log_ret_printf("[%03x]: ", (unsigned)offset);
    for (uint32_t i = 0; i < QX_HEX_DUMP_LINE_BYTES; i++) qx_log_ret_printf("%02x ", (unsigned)bytes[i]);
    qx_log_ret_printf("  ");
    for (uint32_t i = 0; i < QX_HEX_DUMP_LINE_BYTES; i++)
        qx_log_ret_printf("%c", printable(bytes[i]) ? (char)bytes[i] : '.');
    qx_log_ret_printf("\n");
}

void dump_bytes(const char* title, const uint8_t* buffer, uint64_t bytes) {
    qx_log_ret_printf("%s\n", title);
    // The division rounds down, which keeps dump_line inside the buffer: 40 bytes give 2 lines,
    // and the last 8 bytes are not printed.
    uint64_t lines = bytes / QX_HEX_DUMP_LINE_BYTES;
    uint64_t shown = lines < QX_HEX_DUMP_MAX_LINES ? lines : QX_HEX_DUMP_MAX_LINES;
    for (uint64_t i = 0; i < shown; i++)
        dump_line(buffer + i * QX_HEX_DUMP_LINE_BYTES, (uint32_t)(i * QX_HEX_DUMP_LINE_BYTES));
    if (lines >= QX_HEX_DUMP_MAX_LINES) qx_log_ret_printf("*** limited to %d lines printed\n", (int)QX_HEX_DUMP_MAX_LINES);
}

// Reads width bytes without stopping at a NUL, so text must be at least that long; NUL padding
// comes out as blanks and keeps the column width.
void print_fixed(const char* text, uint32_t width, char end) {
    for (uint32_t i = 0; i < width; i++) qx_log_ret_printf("%c", or_blank((uint8_t)text[i]));
    qx_log_ret_printf("%c", end);
}

// The title must bring the opening brace that is closed here, and entry must take two ints, slot
// and value. Slots holding QX_NONE are skipped but still counted: 5, QX_NONE, 7 prints slots 0 and
// 2.
void show_md_list(const char* title, const uint32_t* list, uint32_t count, const char* entry) {
    qx_log_ret_printf("%s", title);
    for (uint32_t i = 0; i < count; i++)
        if (list[i] != QX_NONE) qx_log_ret_printf(entry, (int)i, (int)list[i]);
    qx_log_ret_printf("}\n");
}

}  // namespace

// Widened before multiplying, because 8,388,608 sectors are 2^32 bytes and would wrap to 0 in 32
// bits.
void qx_user_show_hex_dump(const char* title, const uint8_t* buffer, uint32_t sectors) {
    dump_bytes(title, buffer, (uint64_t)sectors * QX_SECTOR_BYTES);
}

void qx_user_show_hex_dump_ext(const char* title, const uint8_t* buffer, uint32_t count, uint32_t unit) {
    dump_bytes(title, buffer, (uint64_t)count * unit);
}

// Each remainder strips the larger units before the next division: 90,061,000 ms is 90,061 s and
// prints 1d:1h:1m:1s. Part seconds are dropped.
void qx_user_print_dhms(uint64_t milliseconds) {
    uint64_t s = milliseconds / QX_MS_PER_SECOND;
    qx_log_ret_printf("%llud:%lluh:%llum:%llus", (unsigned long long)(s / QX_SECONDS_PER_DAY),
                      (unsigned long long)(s % QX_SECONDS_PER_DAY / QX_SECONDS_PER_HOUR),
                      (unsigned long long)(s % QX_SECONDS_PER_HOUR / QX_SECONDS_PER_MINUTE),
                      (unsigned long long)(s % QX_SECONDS_PER_MINUTE));
}

// The shifts round down, so 1.5 GiB prints as "1 GiB". The last branch is left with 1 KiB up to
// just under 1 MiB.
void qx_user_print_size(uint64_t bytes) {
    unsigned long long b = bytes;
    if (bytes > QX_SIZE_TIB_ABOVE)
        qx_log_ret_printf("%llu TiB", b >> 40);
    else if (bytes >= QX_GIB)
        qx_log_ret_printf("%llu GiB", b >> 30);
    else if (bytes >= QX_MIB)
        qx_log_ret_printf("%llu MiB", b >> 20);
    else if (bytes < QX_KIB)
        qx_log_ret_printf("%llu B", b);
    else
        qx_log_ret_printf("%llu KB", b >> 10);
}

void qx_user_print_size_short(uint64_t bytes, uint32_t narrow) {
    unsigned long long b = bytes;
    if (bytes >= QX_TIB)
        qx_log_ret_printf("%llu", b);
    else if (bytes >= QX_GIB)
        qx_log_ret_printf(narrow ? "%lluG" : "%4lluG", b >> 30);
    else if (bytes >= QX_MIB)
        qx_log_ret_printf(narrow ? "%lluM" : "%4lluM", b >> 20);
    else if (bytes >= QX_KIB)
        qx_log_ret_printf(narrow ? "%lluK" : "%4lluK", b >> 10);
    else
        qx_log_ret_printf(narrow ? "%llu " : "%4llu ", b);
}

// A null text counts as empty. Here n carries on from the text into the padding, so "abc" with a
// minimum of 5 gets two blanks, while longer text is printed whole.
void qx_user_print_text(const char* text, char end, uint32_t minimum) {
    uint32_t n = 0;
    for (; text && text[n]; n++) qx_log_ret_printf("%c", or_blank((uint8_t)text[n]));
    for (; n < minimum; n++) qx_log_ret_printf(" ");
    qx_log_ret_printf("%c", end);
}

void qx_user_print_field8(const char* text, char end) { print_fixed(text, QX_FIELD8_BYTES, end); }

void qx_user_print_field20(const char* text, char end) { print_fixed(text, QX_FIELD20_BYTES, end); }

// Unlike the 8- and 20-byte fields, this one ends at the first NUL and is not padded. The width is
// tested first, so a full field without a terminator is never read past byte 39.
void qx_user_print_field40(const char* text, char end) {
    for (uint32_t i = 0; i < QX_FIELD40_BYTES && text[i]; i++) qx_log_ret_printf("%c", or_blank((uint8_t)text[i]));
    qx_log_ret_printf("%c", end);
}

void qx_user_print_hex_bytes(const uint8_t* bytes, uint32_t n, char c) {
    for (uint32_t i = 0; i < n; i++) qx_log_ret_printf("%X", (unsigned)bytes[i]);
    qx_log_ret_printf("%c", c);
}

void qx_user_print_bytes(const uint8_t* bytes, uint32_t count, uint32_t as_hex) {
    for (uint32_t i = 0; i < count; i++) {
        if (as_hex)
            qx_log_ret_printf("%X", (unsigned)bytes[i]);
        else
            qx_log_ret_printf("%c", or_blank(bytes[i]));
    }
    qx_log_ret_printf("\n");
}

void qx_user_print_word(const pdisk* pd) { qx_log_ret_printf("%X\n", (unsigned)pd->rsvd_meta_size); }

void qx_user_print_pair(const pdisk* pd) {
    qx_log_ret_printf("%llX %X\n", (unsigned long long)pd->ddf_vmap_lba, (unsigned)pd->vmap_len);
}

void qx_user_show_active_mddisks(const uint32_t* list, uint32_t count) {
    show_md_list("  active_mddisks={", list, count, "%d:%d ");
}

// Status values print in hex, blank-padded to two places: slot 0 with value 3 gives "0: 3".
void qx_user_show_mddisk_status(const uint32_t* list, uint32_t count) {
    show_md_list("  active_mddisks_status={", list, count, "%d:%2x ");
}
