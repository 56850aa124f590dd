// The return log: the reply of the running management command, read back by the management program.
//
// Appends come from the command's work item and from the scan work item at the same time. Each writer
// reserves its range by a compare-and-swap on the text length, bounded by the limit, and only then copies
// into it, so no two writers share bytes and no copy passes the readable log. The text after the length
// is zero (the log is zeroed at each command), which keeps it terminated without writing a NUL that could
// land in the next writer's range.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qx_engine.h"
#include "qx_mgmt.h"

namespace {

uint8_t* ret_log(zid* z) { return z ? z->user_bufwrite : nullptr; }

template <typename T>
std::atomic_ref<T> header_word(uint8_t* log, uint32_t offset) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(log + offset));
}

// Offset in the text of `n` reserved bytes, or -1 when they would pass the limit.
int32_t reserve_text(uint8_t* log, uint32_t n) {
    auto len = header_word<uint32_t>(log, QX_LOG_HDR_TEXT_LEN);
    uint32_t old = len.load(std::memory_order_relaxed);
    do {
        if (old > QX_RET_LOG_MAX || n > QX_RET_LOG_MAX - old) return -1;
    } while (!len.compare_exchange_weak(old, old + n, std::memory_order_acq_rel, std::memory_order_relaxed));
    return (int32_t)old;
}

char* text_at(uint8_t* log, int32_t offset) { return reinterpret_cast<char*>(log + QX_LOG_HDR_BYTES + offset); }

void say_full() { qx_printk_level("*** qx_log: error, return log is full\n"); }

int32_t append(uint8_t* log, const char* text, uint32_t n) {
    int32_t at = reserve_text(log, n);
    if (at < 0) return QX_ERROR_RANGE;
    qx_copy_printable(text_at(log, at), text, n);
    return 0;
}

}  // namespace

void qx_copy_printable(char* destination, const char* source, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) destination[i] = source[i] ? source[i] : ' ';
}

int32_t qx_log_ret_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int32_t rc = qx_log_ret_vprintf(format, ap);
    va_end(ap);
    return rc;
}

int32_t qx_log_ret_vprintf(const char* format, va_list ap) {
    zid* z = qx_global_zid;
    uint8_t* log = ret_log(z);
    if (!log) return QX_ERROR_NOMEM;
    if (!z->init_complete) return 0;
    char line[QX_RET_LOG_LINE];
    int n = vsnprintf(line, sizeof line, format, ap);
    if (n <= 0) return 0;
    uint32_t len = (uint32_t)n < sizeof line ? (uint32_t)n : (uint32_t)sizeof line - 1;
    if (append(log, line, len) == 0) return 0;
    uint32_t before = qx_atomic_add_return(&z->retlog_full_count, 1) - 1;
    if (before == 0) say_full();
    return QX_ERROR_RANGE;
}

int32_t qx_log_ret_keep(zid* z, const char* format, ...) {
    static_assert(QX_KEPT_RET_LINE_BYTES == QX_RET_LOG_LINE, "a kept line is told as one return-log line");
    va_list ap;
    va_start(ap, format);
    int32_t rc = 0;
    if (z && z->init_complete) {
        rc = qx_log_ret_vprintf(format, ap);
    } else if (z && z->kept_ret_line_count < QX_KEPT_RET_LINES) {
        vsnprintf(z->kept_ret_lines[z->kept_ret_line_count++], QX_KEPT_RET_LINE_BYTES, format, ap);
    }
    va_end(ap);
    return rc;
}

void qx_log_ret_tell_kept(zid* z) {
    QX_ASSERT(z && z->init_complete);
    for (uint32_t i = 0; i < z->kept_ret_line_count && i < QX_KEPT_RET_LINES; i++)
        qx_log_ret_printf("%s", z->kept_ret_lines[i]);
    z->kept_ret_line_count = 0;
}

int32_t qx_log_ret_putc(char c) {
    uint8_t* log = ret_log(qx_global_zid);
    if (!log) return QX_ERROR_NOMEM;
    char stored = c ? c : '.';
    int32_t at = reserve_text(log, 1);
    if (at < 0) {
        say_full();
        return QX_ERROR_RANGE;
    }
    *text_at(log, at) = stored;
    return 0;
}

int32_t qx_log_ret_error(int32_t code, int32_t value, const char* text) {
    uint8_t* log = ret_log(qx_global_zid);
    if (!log) return QX_ERROR_NOMEM;
    if (code > 1) header_word<uint16_t>(log, QX_LOG_HDR_ERRORS).fetch_add(1, std::memory_order_relaxed);
    header_word<uint32_t>(log, QX_LOG_HDR_STATUS).store((uint32_t)code, std::memory_order_relaxed);
    if (value < 0 && code == 1) return 0;
    char line[QX_RET_ERROR_LINE];
    int n = value < 0 ? snprintf(line, sizeof line, "Error [%4d] %s\n\r", (int)code, text)
                      : snprintf(line, sizeof line, "Error [%4d] %s %-3d\n\r", (int)code, text, (int)value);
    if (n <= 0) return 0;
    // The line as it will stand (cut to the buffer) is what must fit.
    uint32_t len = (uint32_t)n < sizeof line ? (uint32_t)n : (uint32_t)sizeof line - 1;
    if (append(log, line, len) != 0) {
        say_full();
        return QX_ERROR_RANGE;
    }
    return 0;
}

int32_t qx_log_ret_puts(uint8_t* log, const char* text) {
    if (!log || !text) return QX_ERROR_NOMEM;
    if (append(log, text, (uint32_t)strnlen(text, QX_RET_LOG_MAX + 1)) != 0) {
        say_full();
        return QX_ERROR_RANGE;
    }
    return 0;
}

const char* qx_log_ret_text(zid* z) {
    uint8_t* log = ret_log(z);
    return log ? text_at(log, 0) : "";
}

uint32_t qx_log_ret_len(zid* z) {
    uint8_t* log = ret_log(z);
    return log ? header_word<uint32_t>(log, QX_LOG_HDR_TEXT_LEN).load(std::memory_order_acquire) : 0;
}

uint16_t qx_log_ret_errors(zid* z) {
    uint8_t* log = ret_log(z);
    return log ? header_word<uint16_t>(log, QX_LOG_HDR_ERRORS).load(std::memory_order_relaxed) : 0;
}

int32_t qx_log_ret_status(zid* z) {
    uint8_t* log = ret_log(z);
    return log ? (int32_t)header_word<uint32_t>(log, QX_LOG_HDR_STATUS).load(std::memory_order_relaxed) : 0;
}

void qx_log_ret_clear(zid* z) {
    uint8_t* log = ret_log(z);
    if (!log) return;
    memset(log + sizeof(uint32_t), 0, QX_RET_LOG_BYTES - sizeof(uint32_t));
    header_word<uint32_t>(log, QX_LOG_HDR_MAGIC).store(0, std::memory_order_relaxed);
}
