// The set codes as table rows: each acting code is one row giving its option count, whether it takes a
// drive, the accepted range of s= with the answer to a value outside it, and the routine that makes the
// change and writes the reply. The dispatcher runs a row in that order; the tests walk the same tables.
// The init and reset codes and the create and delete targets are rows of the same kind, run the same way.
#pragma once

#include <cstdint>

#include "qx_code_table.h"
#include "qx_set.h"

struct qx_cmd_params;
struct tdisk;

// The answer to an s= value outside [lo, hi]: nothing changes, and the result is -22 (a refusal never
// answers done).
enum qx_set_range_answer : uint8_t {
    QX_RANGE_NONE,       // no range check (the routine checks what it needs)
    QX_RANGE_BAD_VALUE,  // "Error, bad value %d\n"
    QX_RANGE_BAD_FAIL,   // "Error, bad value %d\n"
    QX_RANGE_SILENT,     // nothing written
    QX_RANGE_FAIL,       // nothing written
    QX_RANGE_BAD_HEX,    // "Error, bad value %Xh\n"
};

// How the option count is checked.
enum qx_set_count : uint8_t {
    QX_COUNT_AT_LEAST,        // "Error, insufficient params - ..." and -22
    QX_COUNT_EXACT,           // -22 without a line, or the row's usage lines
};

struct qx_set_row {
    uint16_t code;
    uint8_t params;   // options with a value, c= included
    uint8_t count;    // qx_set_count
    uint8_t needs_tdisk;  // 1: the drive of t= is looked up first (-75 when not configured)
    uint8_t range;    // qx_set_range_answer
    uint32_t lo, hi;  // accepted s= values
    int32_t (*run)(qx_cmd_params* cp, tdisk* td);  // td null for engine-wide rows
    const char* usage;  // written when an exact count is not met; null none
};

// The rows of each family: engine-wide (qx_set_engine.cpp), promotion and statistics (qx_set_promote.cpp),
// one drive (qx_set_tdisk.cpp), tier devices, members and tests (qx_set_device.cpp).
const qx_set_row* qx_set_engine_rows(uint32_t* count);
const qx_set_row* qx_set_promote_rows(uint32_t* count);
const qx_set_row* qx_set_tdisk_rows(uint32_t* count);
const qx_set_row* qx_set_device_rows(uint32_t* count);
// A row whose routine checks its own options and finds its own drive.
constexpr qx_set_row qx_set_own_row(uint16_t code, int32_t (*run)(qx_cmd_params*, tdisk*)) {
    return {code, 0, QX_COUNT_AT_LEAST, 0, QX_RANGE_NONE, 0, 0, run, nullptr};
}
// A routine that checks its own options and finds its own drive, as a row's routine.
template <int32_t (*Routine)(qx_cmd_params*)>
int32_t qx_set_by_line(qx_cmd_params* cp, tdisk*) {
    return Routine(cp);
}
const qx_set_row* qx_set_find_row(const qx_set_row* rows, uint32_t count, int32_t code);
// Option count, look-up, range check, then the row's routine.
int32_t qx_set_run_row(const qx_set_row* row, qx_cmd_params* cp);
template <uint32_t N>
const qx_set_row* qx_set_find_row(const qx_set_row (&rows)[N], int32_t code) {
    return qx_set_find_row(rows, N, code);
}
// The row of `code` run; a code without a row does nothing and succeeds.
template <uint32_t N>
int32_t qx_set_run_code(const qx_set_row (&rows)[N], int32_t code, qx_cmd_params* cp) {
    const qx_set_row* row = qx_set_find_row(rows, code);
    return row ? qx_set_run_row(row, cp) : 0;
}

// Codes that do nothing and succeed (no row in qx_code_table.h); the codes of the other families.
bool qx_set_is_noop(int32_t code);
bool qx_set_is_tdisk_family(int32_t code);
bool qx_set_is_device_family(int32_t code);

// A family's dispatch rows are the code table's set codes of that family (qx_code_rows_match).
template <uint32_t N>
constexpr bool qx_set_rows_match(const qx_set_row (&rows)[N], qx_code_family family) {
    return qx_code_rows_match(rows, 's', family);
}
