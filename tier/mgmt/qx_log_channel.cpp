// The log-page channel: READ LOG and WRITE LOG on the vendor log addresses, as the frame's carriers hand
// them over on the deferred-operation work item. Reads serve the directory, the BIOS-parameter page, the
// test pattern, the return log and the information logs (qx_log_info.cpp); a written command page goes to
// the parser and its reply to the return log.
//
// Every length here comes from outside: counts are clipped to the log before any copy, and the command
// line is copied out of the page into a bounded, terminated buffer before the parser sees it.
#include <cstdio>
#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_log_info.h"
#include "qx_mgmt.h"

namespace {

// Pairs a log number with its length; qx_log_init_sizes copies the pairs into the engine's size
// table, and the other functions here look sizes up there rather than in this array.
struct log_size {
    uint8_t log;
    uint32_t bytes;
};

// The lengths are whole 512-byte pages, which the directory relies on when it divides them: 4608
// bytes for 0x30 become 9 pages. The length 0 for 0xAE makes both reads and writes of that log
// fail the zero-size test.
const log_size kLogSizes[] = {
    {0x00, 512},   {0x10, 512},   {0x30, 4608},   {0xA1, 2048},   {0xA2, 512},    {0xA3, 1024},
    {0xA4, 8192},  {0xA5, 1024},  {0xA6, 2560},   {0xA7, 32768},  {0xA8, 8192},   {0xA9, 32768},
    {0xAA, 32768}, {0xAB, 3584},  {0xAC, 2048},   {0xAD, 512},    {0xAE, 0},      {0xAF, 49152},
    {0xB0, 32768}, {0xB1, 262144}, {0xB2, 32768}, {0xB3, 32768},  {0xB4, 1024},   {0xB5, 2048},
    {0xB6, 16384}, {0xB7, 512},   {0xB8, 3072},   {0xB9, 512},    {0xBA, 7680},
};

#define QX_LOG_DIRECTORY_VERSION 1u
#define QX_BIOS_REV_OFFSET 32u
#define QX_BIOS_INT13_OFFSET 38u
#define QX_BIOS_OPT_OFFSET 39u
// The two fill offsets start runs that build_bios_page sets to 0xFF: bytes 24 to 31, up to the
// revision words, and bytes 40 to 47, up to the configuration block.
#define QX_BIOS_FILL1_OFFSET 24u
#define QX_BIOS_FILL2_OFFSET 40u
#define QX_BIOS_CFG_OFFSET 48u
#define QX_BIOS_TAIL_OFFSET 256u
#define QX_BIOS_OPT_LIMIT 8u
#define QX_RET_LOG_PAGES (QX_RET_LOG_BYTES / QX_LOG_PAGE_BYTES)
#define QX_BAD_LOGSIZE_CODE 22
#define QX_HEADER_CODE 4

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be
// shifted into the sign bit of an int.
uint32_t get_le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t get_le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (uint32_t i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Returns 0 both for a missing size table and for a number past its end, so callers need one test
// to refuse a log that is not served.
uint64_t log_bytes(zid* z, uint32_t log) { return z->log_page_size && log < QX_LOG_COUNT ? z->log_page_size[log] : 0; }

// Bytes from the page's start to the log's end, at most `count`.
uint32_t clip_count(zid* z, uint32_t log, uint32_t page, uint32_t count) {
    uint64_t size = log_bytes(z, log);
    // The product is taken in 64 bits so that a large page number cannot wrap round to an offset
    // inside the log.
    uint64_t start = (uint64_t)page * QX_LOG_PAGE_BYTES;
    if (start >= size) return 0;
    // For a log of 1024 bytes, page 1 and count 4096 give start 512 and a result of 512, while
    // page 2 starts at the end and gives 0 above. Testing start first keeps this subtraction from
    // going below zero.
    return size - start < count ? (uint32_t)(size - start) : count;
}

bool vendor_log(uint32_t log) { return log >= QX_LOG_FIRST_VENDOR && log < QX_LOG_COUNT; }

// These logs describe the engine as a whole, so read_log serves them before it looks at the LUN
// and a null lun does no harm. A number added here also needs a case in read_global_info, or it
// gets the page of the default branch.
bool global_info_log(uint32_t log) {
    return log == 0xA1 || log == 0xA4 || log == 0xAB || log == 0xAC || log == 0xB6 || log == 0xBA;
}

void hex_dump(const char* title, const uint8_t* data, uint32_t bytes) { qx_syslog_hex_dump_bytes(title, data, bytes); }

// Entry n is a 16-bit page count at byte 2 * n, and entry 0 carries the version instead of a
// count. The buffer must hold 2 * QX_LOG_COUNT bytes; read_log calls this only when a full page is
// offered.
void write_directory(zid* z, uint8_t* buffer) {
    put_le16(buffer, QX_LOG_DIRECTORY_VERSION);
    for (uint32_t n = 1; n < QX_LOG_COUNT; n++) put_le16(buffer + 2 * n, (uint16_t)(log_bytes(z, n) / QX_LOG_PAGE_BYTES));
}

// Uses the same offsets as write_bios, so a page read here can be changed and written back. The
// fixed offsets run to the end of a page whatever `bytes` says, so the caller must provide at
// least one page, which read_log has checked.
void build_bios_page(zid* z, uint8_t* buffer, uint32_t bytes) {
    memset(buffer, 0, bytes);
    put_le32(buffer + QX_LOG_HDR_MAGIC, QX_LOG_MAGIC);
    put_le32(buffer + QX_LOG_HDR_COMMAND, QX_CMD_BIOS_PARAMS);
    memset(buffer + QX_BIOS_FILL1_OFFSET, 0xFF, QX_BIOS_REV_OFFSET - QX_BIOS_FILL1_OFFSET);
    for (uint32_t i = 0; i < 3; i++) put_le16(buffer + QX_BIOS_REV_OFFSET + 2 * i, z->bios_rev[i]);
    buffer[QX_BIOS_INT13_OFFSET] = z->bios_int13;
    buffer[QX_BIOS_OPT_OFFSET] = z->bios_opt;
    memset(buffer + QX_BIOS_FILL2_OFFSET, 0xFF, QX_BIOS_CFG_OFFSET - QX_BIOS_FILL2_OFFSET);
    memcpy(buffer + QX_BIOS_CFG_OFFSET, z->bios_cfg, QX_BIOS_CFG_BYTES);
    memset(buffer + QX_BIOS_TAIL_OFFSET, 0xFF, QX_LOG_PAGE_BYTES - QX_BIOS_TAIL_OFFSET);
}

// Each page is filled with the low byte of its own page number, so a reader can tell which page it
// got. A 1024-byte read at page 255 returns 512 bytes of 0xFF followed by 512 bytes of 0x00.
void fill_pattern(uint8_t* buffer, uint32_t page, uint32_t bytes) {
    for (uint32_t off = 0, i = 0; off < bytes; off += QX_LOG_PAGE_BYTES, i++) {
        uint32_t n = bytes - off < QX_LOG_PAGE_BYTES ? bytes - off : QX_LOG_PAGE_BYTES;
        memset(buffer + off, (int)((page + i) & 0xFF), n);
    }
}

int32_t read_return_log(zid* z, uint32_t page, uint8_t* buffer, uint32_t bytes) {
    // The page is tested first so that the multiplication works on a small number. A range running
    // past the return log is refused as a whole, not shortened.
    if (page >= QX_RET_LOG_PAGES || page * QX_LOG_PAGE_BYTES + bytes > QX_RET_LOG_BYTES) return QX_ERROR_GENERIC;
    memcpy(buffer, z->user_bufwrite + page * QX_LOG_PAGE_BYTES, bytes);
    return 0;
}

int32_t read_global_info(uint32_t log, uint32_t page, uint8_t* buffer, uint32_t bytes) {
    switch (log) {
    case QX_LOG_ENGINE_INFO: return qx_log_engine_info(buffer, bytes, page);
    case QX_LOG_PDISK_LIST: return qx_log_pdisk_list(buffer, bytes, page);
    case QX_LOG_TDISKS: return qx_log_tdisk_info(nullptr, buffer, bytes, page);
    case QX_LOG_ALL_VDISKS: return qx_log_all_vdisks(buffer, bytes, page);
    case QX_LOG_PDISK_SET: return qx_log_pdisk_set(buffer, bytes, page);
    // Reached for the one number that global_info_log accepts and no case above names.
    default: return qx_log_vdisk_info(buffer, bytes, page);
    }
}

int32_t unserved(uint32_t log, uint32_t page) {
    qx_printk_level("qx_log: Unrecognized read request log %d page %d\n", (int)log, (int)page);
    return QX_ERROR_GENERIC;
}

int32_t read_drive_info(tdisk* td, uint32_t log, uint32_t page, uint32_t region_group, uint8_t* buffer,
                        uint32_t bytes) {
    switch (log) {
    case QX_LOG_TDISK_INFO: return qx_log_tdisk_info(td, buffer, bytes, page);
    case QX_LOG_TDISK_VDISKS: return qx_log_tdisk_vdisks(td, buffer, bytes, page);
    case QX_LOG_REGION_BALANCE:
    case QX_LOG_REGION_COUNTS: return qx_log_region_balance(td, log, buffer, bytes, page);
    case QX_LOG_REGION_ACTIVITY: return qx_log_tdisk_region_activity(td, buffer, bytes, page);
    case QX_LOG_COUNTER_HISTORY: return qx_log_counter_history(td, buffer, bytes, page);
    case QX_LOG_PROMOTE_QUEUE: return qx_log_promote_queue(td, buffer, bytes, page);
    case QX_LOG_PROMOTE_HISTORY: return qx_log_promote_history(td, buffer, bytes, page);
    case QX_LOG_REQUEST_HISTORY: return qx_log_request_history(td, buffer, bytes, page);
    case QX_LOG_PROMOTE_IMMEDIATE: return qx_log_promote_immediate(td, buffer, bytes, page);
    case QX_LOG_TIER_BITMAP:
    case QX_LOG_LOCK_BITMAP: return qx_log_page_bitmap(td, log, buffer, bytes, page);
    case QX_LOG_REGION_GROUPS: return qx_log_region_groups(td, buffer, bytes, page);
    case QX_LOG_REGION_COUNTERS: return qx_log_region_counters(td, region_group, buffer, bytes, page);
    default: return unserved(log, page);
    }
}

// Logs that describe the tiered drive mounted on the LUN the command came through.
int32_t read_drive_log(zid* z, hlun* lun, uint32_t log, uint32_t page, uint32_t region_group, uint8_t* buffer,
                       uint32_t bytes) {
    if (!lun) {
        qx_stat_add(z->invalid_lun_call, 1u);
        qx_printk_level("qx_log: *** error, log %d read request with invalid hlun ptr [invalid_lun_err=%u]\n", (int)log,
                        z->invalid_lun_call);
        return QX_ERROR_NODEV;
    }
    // A LUN without a size or a status has nothing mounted to describe. It is counted together
    // with null LUN pointers in the same statistic, but has its own message.
    if (lun->size == 0 || lun->status == QX_NONE) {
        qx_stat_add(z->invalid_lun_call, 1u);
        qx_printk_level("qx_log: *** error, log %d read invalid hlun size %llu [invalid_lun_err=%u] or lun unconfigured "
                        "[st=%d]\n",
                        (int)log, (unsigned long long)lun->size, z->invalid_lun_call, (int)lun->status);
        return QX_ERROR_NODEV;
    }
    // The cast alone proves nothing about the pointer. td is not followed until the next test has
    // confirmed that the LUN's type is a tiered drive.
    tdisk* td = static_cast<tdisk*>(lun->dev_ptr);
    if (lun->type != QX_LUN_TDISK || !td) {
        qx_printk_level("qx_log: no tdisk mounted on hlun %d [type=%d, disk_ptr=%p]\n", (int)lun->lun, (int)lun->type,
                        lun->dev_ptr);
        return QX_ERROR_GENERIC;
    }
    if (int32_t rc = qx_err_invalid_tdisk(td)) return rc;
    if (z->display_lvl >= 1)
        qx_printk_level("QX_LOG-RD: Log=%d Page=%d Size=%u tDisk=%u CONTINUED\n", (int)log, (int)page, bytes,
                        (unsigned)td->num);
    if (log == QX_LOG_EMPTY) return 0;
    return read_drive_info(td, log, page, region_group, buffer, bytes);
}

int32_t read_log(zid* z, hlun* lun, uint32_t log, uint32_t page, uint32_t region_group, uint8_t* buffer,
                 uint32_t count) {
    // The directory is answered ahead of the range and size tests, so it does not depend on being
    // a vendor log.
    if (log == QX_LOG_DIRECTORY) {
        if (count >= QX_LOG_PAGE_BYTES) write_directory(z, buffer);
        return 0;
    }
    if (!vendor_log(log)) {
        qx_printk_level("qx_log: *** error, log read request - lognum %d out of range\n", (int)log);
        return QX_ERROR_GENERIC;
    }
    if (log_bytes(z, log) == 0) {
        qx_printk_level("qx_log: *** error, log read request - log size[%d] is zero\n", (int)log);
        return QX_ERROR_GENERIC;
    }
    uint32_t bytes = clip_count(z, log, page, count);
    // The test uses the clipped length, so a page beyond the end of the log (0 bytes) is refused
    // here too. The builders below with fixed offsets rely on having a whole page.
    if (bytes < QX_LOG_PAGE_BYTES) {
        qx_printk_level("qx_log: *** error, log req buffer size %u is less than minimum %d\n", bytes,
                        (int)QX_LOG_PAGE_BYTES);
        return QX_ERROR_GENERIC;
    }
    if (z->display_lvl >= 1) qx_printk_level("QX_LOG-RD: Log=%d Page=%d Size=%u\n", (int)log, (int)page, count);
    if (z->display_lvl >= 2) hex_dump("Log RD Sector:", buffer, QX_LOG_PAGE_BYTES);
    if (global_info_log(log)) return read_global_info(log, page, buffer, bytes);
    switch (log) {
    case QX_LOG_BIOS:
        build_bios_page(z, buffer, bytes);
        return 0;
    case QX_LOG_RETURN:
        return read_return_log(z, page, buffer, bytes);
    case QX_LOG_PATTERN:
        fill_pattern(buffer, page, bytes);
        return 0;
    default:
        break;
    }
    int32_t rc = read_drive_log(z, lun, log, page, region_group, buffer, bytes);
    if (z->display_lvl >= 2) hex_dump("Log Result Sector:", z->user_bufwrite, QX_LOG_PAGE_BYTES);
    return rc;
}

// The new command's empty return log, carrying the sender's header words back.
void reset_return_log(zid* z, const uint8_t* buffer, uint32_t count) {
    // Clearing comes first, because the header words copied next go into the same buffer and would
    // be wiped by a later clear.
    qx_log_ret_clear(z);
    if (count >= QX_LOG_HDR_BYTES)
        memcpy(z->user_bufwrite + QX_LOG_HDR_COMMAND, buffer + QX_LOG_HDR_COMMAND, QX_LOG_HDR_ECHO_END - QX_LOG_HDR_COMMAND);
}

int32_t write_bios(zid* z, uint32_t page, const uint8_t* buffer, uint32_t bytes) {
    qx_printk_level("qx_log: WR log %d update BIOS params s=%u p=%d ls=%u o=%d\n", (int)QX_LOG_BIOS, bytes, (int)page,
                    (unsigned)log_bytes(z, QX_LOG_BIOS), (int)(page * QX_LOG_PAGE_BYTES));
    // A short page is reported through the return log while the call itself returns 0, so the
    // sender has to read that log to learn of the refusal. A page number past the log's end
    // arrives here as 0 bytes.
    if (bytes < QX_BIOS_MIN_WRITE) {
        qx_log_ret_error(QX_BAD_LOGSIZE_CODE, (int32_t)bytes, "Bad Logsize");
        return 0;
    }
    // A different log number in the header produces a message only; the parameters below are still
    // taken.
    if (buffer[QX_LOG_HDR_LOGNUM] != QX_LOG_BIOS)
        qx_printk_level("qx_tier: *** error incorrect log number %d vs. %d in header\n", (int)buffer[QX_LOG_HDR_LOGNUM],
                        (int)QX_LOG_BIOS);
    for (uint32_t i = 0; i < 3; i++) z->bios_rev[i] = get_le16(buffer + QX_BIOS_REV_OFFSET + 2 * i);
    // This value must be 0 or 1 and the next one below 8. A value out of range leaves the stored
    // one unchanged, without an error and without stopping the other fields from being updated.
    if (buffer[QX_BIOS_INT13_OFFSET] <= 1) z->bios_int13 = buffer[QX_BIOS_INT13_OFFSET];
    if (buffer[QX_BIOS_OPT_OFFSET] < QX_BIOS_OPT_LIMIT) z->bios_opt = buffer[QX_BIOS_OPT_OFFSET];
    memcpy(z->bios_cfg, buffer + QX_BIOS_CFG_OFFSET, QX_BIOS_CFG_BYTES);
    return 0;
}

// Contract with the parser: the line it gets is terminated within QX_CMD_LINE_LIMIT characters, whatever
// the page held; the command's outcome reaches the sender only through the return log.
int32_t write_command_page(zid* z, uint32_t page, const uint8_t* buffer, uint32_t bytes) {
    if (z->display_lvl >= 2)
        qx_printk_level("qx_log: WR log %d command line s=%u p=%d cmd=0x%x => %.*s\n", (int)QX_LOG_RETURN, bytes,
                        (int)page, bytes >= QX_LOG_HDR_BYTES ? get_le32(buffer + QX_LOG_HDR_COMMAND) : 0u,
                        (int)(bytes > QX_LOG_HDR_BYTES ? bytes - QX_LOG_HDR_BYTES : 0),
                        (const char*)buffer + QX_LOG_HDR_BYTES);
    // The length is tested before the magic is read, so a page clipped to nothing is never looked
    // into. This failure is recorded in the return log and also returned as a negative code.
    if (bytes < QX_LOG_HDR_BYTES || get_le32(buffer + QX_LOG_HDR_MAGIC) != QX_LOG_MAGIC) {
        qx_log_ret_error(QX_HEADER_CODE, -1, "CMD Line Header");
        return -QX_HEADER_CODE;
    }
    // Pages carrying another command code are accepted without running anything; the return log
    // then keeps the echoed header words.
    if (get_le32(buffer + QX_LOG_HDR_COMMAND) != QX_CMD_LINE) return 0;
    char line[QX_CMD_LINE_LIMIT + 1];
    // The text after the header is cut at the limit, and the buffer has one more byte than that,
    // so the terminator at line[n] fits even for the longest line.
    uint32_t n = bytes - QX_LOG_HDR_BYTES < QX_CMD_LINE_LIMIT ? bytes - QX_LOG_HDR_BYTES : QX_CMD_LINE_LIMIT;
    memcpy(line, buffer + QX_LOG_HDR_BYTES, n);
    line[n] = 0;
    // One parameter block serves successive commands, so it is cleared before use to keep the
    // options of an earlier command from leaking into this one. channel_ready has checked that the
    // block exists.
    qx_cmd_params* cp = static_cast<qx_cmd_params*>(z->cmd_params[0]);
    memset(cp, 0, sizeof *cp);
    cp->line_limit = QX_CMD_LINE_LIMIT;
    int32_t rc = qx_user_command(line, cp, QX_CMD_ORIGIN_PAGE);
    // A command that succeeds with a count leaves status 0; only failures are recorded.
    if (rc < 0) qx_log_ret_error(-rc, -1, "Bad Command");
    return rc;
}

int32_t write_log(zid* z, uint32_t log, uint32_t page, const uint8_t* buffer, uint32_t count) {
    // The reset comes before the checks, so a refused write does not leave the previous command's
    // reply to be read as its own.
    reset_return_log(z, buffer, count);
    if (!vendor_log(log)) {
        qx_printk_level("qx_log: *** error, log write request - lognum %d out of range\n", (int)log);
        return QX_ERROR_GENERIC;
    }
    if (log_bytes(z, log) == 0) {
        qx_printk_level("qx_log: *** error, log write request - lognum size[%d] is zero\n", (int)log);
        return QX_ERROR_GENERIC;
    }
    // Unlike a read, a write has no common minimum length after clipping; write_bios and
    // write_command_page each test for the bytes they need.
    uint32_t bytes = clip_count(z, log, page, count);
    if (z->display_lvl >= 1) qx_printk_level("QX_LOG-WR: Log=%d Page=%d Size=%u\n", (int)log, (int)page, bytes);
    if (z->display_lvl >= 2) hex_dump("Log WR Sector:", buffer, bytes);
    if (log == QX_LOG_BIOS) return write_bios(z, page, buffer, bytes);
    if (log == QX_LOG_RETURN) return write_command_page(z, page, buffer, bytes);
    qx_printk_level("qx_log: Unrecognized write request log %d page %d\n", (int)log, (int)page);
    return QX_ERROR_GENERIC;
}

// Covers the pointers that the functions below use without testing them again: the return log
// buffer, the size table and the parameter block.
bool channel_ready(zid* z) { return z && z->user_bufwrite && z->log_page_size && z->cmd_params[0]; }

// Runs once at the start of each command, and the caller must decrement log_call_active when the
// command is over. An overlapping command is reported, not held back.
void enter(zid* z, const char* kind) {
    uint32_t active = qx_atomic_read(&z->log_call_active);
    if (active && z->display_lvl)
        qx_printk_level("qx_log: ** warning, %s log command already in progress (cmd count = %d)\n", kind, (int)active);
    qx_atomic_set(&z->retlog_full_count, 0);
    qx_atomic_inc(&z->log_call_active);
    // What the reports, logs and resets of the command read is what host I/O has counted so far.
    qx_cpustat_fold_all(z);
}

}  // namespace

void qx_log_init_sizes(zid* z) {
    if (!z || !z->log_page_size) return;
    // The log number is the index, so the table at log_page_size needs at least 187 entries to
    // take the last one, 0xBA. Numbers not listed here keep what the table already holds.
    for (const log_size& e : kLogSizes) z->log_page_size[e.log] = e.bytes;
}

int32_t qx_log_read_command(hlun* lun, uint32_t log, uint32_t page, uint32_t region_group, uint8_t* buffer,
                            uint32_t count) {
    zid* z = qx_global_zid;
    // Tested before enter, so a call turned away here leaves the active count untouched and needs
    // no matching decrement.
    if (!channel_ready(z) || !buffer) return QX_ERROR_NODEV;
    enter(z, "RD");
    // The work sits in read_log so that its many returns all pass the decrement below. The mask
    // keeps the low 16 bits of the page number: 0x10001 reads page 1.
    int32_t rc = read_log(z, lun, log, page & 0xFFFF, region_group, buffer, count);
    qx_atomic_dec(&z->log_call_active);
    return rc;
}

int32_t qx_log_write_command(hlun* lun, uint32_t log, uint32_t page, const uint8_t* buffer, uint32_t count) {
    (void)lun;
    zid* z = qx_global_zid;
    if (!channel_ready(z) || !buffer) return QX_ERROR_NODEV;
    enter(z, "WR");
    int32_t rc = write_log(z, log, page & 0xFFFF, buffer, count);
    // Written last, after failures as well as successes, because reset_return_log echoes only the
    // words behind the magic. The reply thus starts with a valid header whatever the command did.
    put_le32(z->user_bufwrite + QX_LOG_HDR_MAGIC, QX_LOG_MAGIC);
    qx_atomic_dec(&z->log_call_active);
    return rc;
}
