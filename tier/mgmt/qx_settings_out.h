// Where a settings report goes: the return log (the get command's reply) or the debug output (the
// settings dumps). One set of field printers serves both; the few groups one of them lacks are marked in
// the printers' tables. Private to the settings files.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qx_syslog_line.h"

#define QX_SETTINGS_PIECE_BYTES 256u  // one printed piece; the debug print cuts at 255 characters

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;

// Contract: to the return log each piece is one append, as the reports have always made them (cut at the
// log's line size, dropped whole when the log is full). To the debug output the pieces are gathered into
// their line and the line goes out through the level-gated print when the piece that ends it comes.
struct qx_settings_out {
    bool debug = false;
    qx_syslog_line line;

    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vprint(const char* format, va_list ap);
    void finish() { line.flush(); }
};

// Every field of one object; `slot` is its slot in the root's table.
void qx_settings_pdisk(qx_settings_out& out, pdisk* pd, uint32_t slot);
void qx_settings_vdisk(qx_settings_out& out, vdisk* vd, uint32_t slot);
void qx_settings_tdisk(qx_settings_out& out, tdisk* td, uint32_t slot);
// The root; to the debug output only up to its lists, which the dump shows in its own form.
void qx_settings_zid(qx_settings_out& out, zid* z);
