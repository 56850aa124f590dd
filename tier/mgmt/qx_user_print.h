// Print helpers shared by the reports and by the get and set commands. Everything goes into the return
// log; fixed-width fields of the engine's records carry no terminator, so each helper is bounded by the
// field's width and prints bytes outside 32-126 as the helper says.
#pragma once

#include <cstdint>

struct pdisk;

#define QX_HEX_DUMP_MAX_LINES 256u  // a hex dump stops here and says so
#define QX_HEX_DUMP_LINE_BYTES 16u
#define QX_LIST_ENTRIES_PER_LINE 17u  // "{%X}" page lists break after this many entries

// "%s\n" title, then 16 bytes a line; sectors are 512 bytes.
void qx_user_show_hex_dump(const char* title, const uint8_t* buffer, uint32_t sectors);
void qx_user_show_hex_dump_ext(const char* title, const uint8_t* buffer, uint32_t count, uint32_t unit);
void qx_user_print_dhms(uint64_t milliseconds);  // "%llud:%lluh:%llum:%llus", no line end
void qx_user_print_size(uint64_t bytes);
void qx_user_print_size_short(uint64_t bytes, uint32_t narrow);
void qx_user_print_text(const char* text, char end, uint32_t minimum);
void qx_user_print_field8(const char* text, char end);
void qx_user_print_field20(const char* text, char end);
void qx_user_print_field40(const char* text, char end);
void qx_user_print_bytes(const uint8_t* bytes, uint32_t count, uint32_t as_hex);
void qx_user_print_word(const pdisk* pd);  // rsvd_meta_size
void qx_user_print_pair(const pdisk* pd);  // ddf_vmap_lba and the vmap length in sectors
// The MD array lists of the root (used by the set codes that change them).
void qx_user_show_active_mddisks(const uint32_t* list, uint32_t count);
void qx_user_show_mddisk_status(const uint32_t* list, uint32_t count);
