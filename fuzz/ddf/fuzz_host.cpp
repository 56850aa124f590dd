// The host print routines the decoders call: formatted and dropped.
#include <cstdarg>
#include <cstdio>

#include "qx_host.h"

namespace {
void drop(const char* format, va_list ap) {
    char line[256];
    vsnprintf(line, sizeof line, format, ap);
}
}  // namespace

void qx_printk_level(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    drop(format, ap);
    va_end(ap);
}
void qx_printk(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    drop(format, ap);
    va_end(ap);
}
void NtkrnlDebugPrint(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    drop(format, ap);
    va_end(ap);
}

// No engine root: the decoders print at display level 0.
zid* qx_global_zid = nullptr;
