// A line of the state dumps built in pieces and printed whole, so that a reader of the debug output
// sees one line per printed line however many fields it holds. Private to the dump and settings files.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "qx_engine.h"
#include "qx_host.h"

#define QX_SYSLOG_LINE_BYTES 240u  // the debug print cuts lines at 255 characters
#define QX_SYSLOG_LIST_PER_LINE 16u
#define QX_SYSLOG_LIST_INDENT "                 "

struct qx_syslog_line {
    char text[QX_SYSLOG_LINE_BYTES + 1] = {};
    uint32_t len = 0;
    bool engine_print = true;  // false: the host glue's print, which ignores the display level

    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (len >= QX_SYSLOG_LINE_BYTES) return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(text + len, sizeof text - len, format, ap);
        va_end(ap);
        if (n > 0) len = len + (uint32_t)n < QX_SYSLOG_LINE_BYTES ? len + (uint32_t)n : QX_SYSLOG_LINE_BYTES;
    }
    // Prints what was added (with its own line end, if any) and starts the next line.
    void flush() {
        if (len == 0) return;
        if (engine_print) qx_printk_level("%s", text);
        else qx_printk("%s", text);
        len = 0;
        text[0] = 0;
    }
};

// "head{" then "index:value " for each entry other than `none`, 16 to a line (the next ones indented),
// then "}". `all` prints every entry, `none` included.
inline void qx_syslog_list(const char* head, const uint32_t* v, uint32_t n, uint32_t none, const char* item,
                           bool all = false) {
    qx_syslog_line l;
    l.add("%s", head);
    uint32_t shown = 0;
    for (uint32_t i = 0; v && i < n; i++) {
        if (!all && v[i] == none) continue;
        if (shown && shown % QX_SYSLOG_LIST_PER_LINE == 0) {
            l.add("\n");
            l.flush();
            l.add("%s", QX_SYSLOG_LIST_INDENT);
        }
        l.add(item, (int)i, (unsigned)v[i]);
        shown++;
    }
    l.add("}\n");
    l.flush();
}
