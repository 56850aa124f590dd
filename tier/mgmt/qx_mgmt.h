// What the engine and the configuration code call of the management interface: the return log, the
// log-size table, mounting drives as host LUNs, and the debug dumps.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct curvmap;

#define QX_RET_LOG_MAX 49120u  // bytes of return-log text, terminator excluded
#define QX_RET_LOG_LINE 120u   // one formatted line, terminator included

// Appends one line to the return log of the running management command. 0; -7 when the line would pass
// the limit (dropped); -12 without a return log. Nothing is appended before init_complete.
int32_t qx_log_ret_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qx_log_init_sizes(zid* z);
bool qx_metadata_update_pending(zid* z);

int32_t qx_user_mount_tdisk_lun(tdisk* td, int32_t verbose);
int32_t qx_user_mount_vdisk_lun(vdisk* vd);
void qx_user_show_host_luns(zid* z);
void qx_user_print_hex_bytes(const uint8_t* bytes, uint32_t n, char c);

void qx_syslog_curvmap(const curvmap* cv);
void qx_syslog_zid_errors(zid* z);
