// Management interface (subsystem 3): the folder's header.
//
// Held here today: the seam, the least of the management interface that the engine and the
// configuration code call (qx_mgmt_seam.cpp): the return log of the running command, the metadata-update
// test that configuration commands wait on, and the mapping-record and error dumps. The log-size table,
// mounting drives as host LUNs and the hex dump are declared for their callers and come with the
// commands. Calls go one way, into this folder: the engine and the configuration code call the seam; the
// seam reads the engine's root and tables and calls nothing back.
//
// What comes: the log-page command channel (READ LOG / WRITE LOG dispatch, the log directory and the
// information logs), the command-line parser with its create, delete, get, set, reset and init families,
// the text reports and the state dumps. Those call the engine and the configuration code synchronously
// (engine <- mgmt, config <- mgmt), from the frame's deferred-operation work item.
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
