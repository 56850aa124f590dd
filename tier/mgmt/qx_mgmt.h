// Management interface (subsystem 3): the folder's header.
//
// The management program writes a text command line as a WRITE LOG page on log 0xAF and reads the reply
// back with READ LOG on the same log. Held here:
// - the return log (qx_log_ret.cpp): the reply of the running command in the root's `user_bufwrite`,
//   appended to by the commands and by any engine path that prints for the user;
// - the log-page channel (qx_log_channel.cpp): the entry points the frame's carriers call, the log sizes
//   and directory, the BIOS-parameter page, the test pattern, return-log reads and command pages;
// - the command-line parser (qx_user_parse.cpp) and the commands it runs: create and the mounts
//   (qx_cmd_create.cpp), delete (qx_cmd_delete.cpp), init and reset (qx_cmd_init_reset.cpp);
// - the information logs (qx_log_info.cpp);
// - the state dumps the engine prints through (qx_syslog.cpp, qx_syslog_layout.cpp, qx_syslog_settings.cpp)
//   and the host LUN listing (qx_report_config.cpp).
//
// Calls go one way, into the engine and the configuration code (engine <- mgmt, config <- mgmt); the
// engine and the configuration code call only the return log, the log sizes, the metadata-update test,
// the mounts and the dumps.
//
// Contract: one command at a time (the frame's deferred-operation slot); the scan work item may append
// to the return log meanwhile, so appends reserve their range with a compare-and-swap on the text length.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qx_code_table.h"

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct hlun;
struct curvmap;
struct ddf_vd_entry;
struct ddf_pd_entry;
struct tdentry;
struct qx_intent;

// ---- management page header (little-endian; command page, return log, BIOS page) -----------------------
#define QX_LOG_MAGIC 0x7E518000u
#define QX_CMD_LINE 0x100u
#define QX_CMD_BIOS_PARAMS 0x101u
#define QX_LOG_HDR_BYTES 32u
#define QX_LOG_HDR_MAGIC 0u
#define QX_LOG_HDR_COMMAND 8u
#define QX_LOG_HDR_ECHO_END 20u  // bytes 8-19 of a written page are echoed into the return log
#define QX_LOG_HDR_LOGNUM 12u
#define QX_LOG_HDR_ERRORS 20u    // u16 error count
#define QX_LOG_HDR_STATUS 24u    // u32 status of the last error line
#define QX_LOG_HDR_TEXT_LEN 28u  // u32 text bytes

#define QX_LOG_PAGE_BYTES 512u
#define QX_LOG_COUNT 256u
#define QX_LOG_DIRECTORY 0x00u
#define QX_LOG_FIRST_VENDOR 160u  // 0xA0: logs below (but the directory) are not served
#define QX_LOG_BIOS 0xADu
#define QX_LOG_RETURN 0xAFu
#define QX_LOG_PATTERN 0xB0u
#define QX_LOG_UNREAD 0xB5u  // sized but without a reader
#define QX_LOG_EMPTY 0xB9u   // success, buffer untouched

#define QX_RET_LOG_BYTES 49152u  // the readable return log: header and text
#define QX_RET_LOG_MAX 49120u    // bytes of return-log text
#define QX_RET_LOG_LINE 120u     // one formatted line, terminator included
#define QX_RET_ERROR_LINE 80u    // one error line, terminator included
#define QX_CMD_LINE_LIMIT 224u   // characters of a command line taken from a page
#define QX_BIOS_CFG_BYTES 208u
#define QX_BIOS_MIN_WRITE 480u   // a BIOS page written shorter is refused

// ---- return log ------------------------------------------------------------------------------------------
// Appends one formatted line (at most 119 characters). 0 (also when dropped before init_complete); -7 when
// the line would pass the limit (dropped whole); -12 without a return log.
int32_t qx_log_ret_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int32_t qx_log_ret_vprintf(const char* format, va_list ap);
// A line that must reach the return log also when said before it takes lines (a refusal at start-up): kept
// in the root (QX_KEPT_RET_LINES at most) and told by qx_log_ret_tell_kept once the start-up completes.
int32_t qx_log_ret_keep(zid* z, const char* format, ...) __attribute__((format(printf, 2, 3)));
void qx_log_ret_tell_kept(zid* z);
int32_t qx_log_ret_putc(char c);  // 0; -7 full; -12 no log. A NUL is stored as '.'.
// Records `code` as the status (counting it when above 1) and appends "Error [code] text[ value]". 0; -7.
int32_t qx_log_ret_error(int32_t code, int32_t value, const char* text);
int32_t qx_log_ret_puts(uint8_t* log, const char* text);  // 0; -7
void qx_copy_printable(char* destination, const char* source, uint32_t count);
// Readers of the return log (tests, the echo to the console).
const char* qx_log_ret_text(zid* z);  // the NUL-terminated text; "" without a log
uint32_t qx_log_ret_len(zid* z);
uint16_t qx_log_ret_errors(zid* z);
int32_t qx_log_ret_status(zid* z);
// Empties the return log as a new command does, keeping nothing of the header but the magic.
void qx_log_ret_clear(zid* z);

// ---- log-page channel ------------------------------------------------------------------------------------
void qx_log_init_sizes(zid* z);
// `hlun` may be absent (global logs); `count` is the buffer's length in bytes. 0 or negative.
int32_t qx_log_read_command(hlun* lun, uint32_t log, uint32_t page, uint32_t region_group, uint8_t* buffer,
                            uint32_t count);
int32_t qx_log_write_command(hlun* lun, uint32_t log, uint32_t page, const uint8_t* buffer, uint32_t count);

// ---- the command block -----------------------------------------------------------------------------------
#define QX_CMD_MAX_PDISKS 127u
#define QX_CMD_MAX_VDISKS 2u
#define QX_CMD_PARAM_BYTES 80u
#define QX_CMD_NAME_BYTES 48u
#define QX_CMD_SCAN_STEPS 80u
#define QX_CMD_ORIGIN_PAGE 2u
#define QX_CMD_S_LIST_MAX 16u  // numbers an s= list may hold

#define QX_KIND_SET 1u
#define QX_KIND_GET 2u
#define QX_KIND_CREATE 3u
#define QX_KIND_DELETE 4u
#define QX_KIND_RESET 5u
#define QX_KIND_INIT 6u
#define QX_KIND_OTHER 7u

#define QX_TNUM_BY_NAME 241u

struct qx_cmd_params {
    uint32_t origin;
    uint32_t kind;
    uint32_t target;
    int32_t pdisk_count;
    int32_t vdisk_count;
    int32_t pdisks[QX_CMD_MAX_PDISKS];
    uint64_t base_address[QX_CMD_MAX_PDISKS];  // sectors; all ones unset
    uint64_t size[QX_CMD_MAX_PDISKS];          // sectors; 0 unset
    uint32_t vdisks[QX_CMD_MAX_VDISKS];
    uint32_t line_limit;
    uint32_t scan_count;
    char param[QX_CMD_PARAM_BYTES];
    uint32_t param_len;
    uint32_t param_count;
    int32_t get_code;
    int32_t set_code;
    int32_t reset_code;
    int32_t init_code;
    uint32_t tnum;
    uint32_t vnum;
    int32_t devicenum;
    uint32_t tmode;
    uint32_t vmode;
    uint32_t init_mode;
    uint32_t page_size;  // bytes
    uint32_t z_param;
    uint32_t value;
    uint32_t force;
    char name[QX_CMD_NAME_BYTES];
    uint32_t name_len;
    // Options of the get and set commands beyond the ones above (defaults set by the option scans).
    uint32_t lun;                        // l=, host LUN slot 0-7; 255 unset
    uint32_t mode_sel;                   // m=, mode or wait selector per code; 255 unset
    uint32_t page;                       // p=, page number (hexadecimal)
    uint32_t end_page;                   // e=, second page number (hexadecimal)
    uint32_t count;                      // n= as a count (codes that take one)
    uint32_t region;                     // r=, region group or region selector
    uint32_t override;                   // o=, the DDF readers' override switch
    uint64_t start_lba;                  // s= as a 64-bit start (set 200, 414)
    uint64_t end_lba;                    // e= as a 64-bit end (set 200, 414)
    uint64_t value_hex;                  // s= read in hexadecimal, 64 bits
    uint64_t base;                       // b=, hexadecimal 64-bit; all ones unset
    uint32_t s_list[QX_CMD_S_LIST_MAX];  // s= as a list of numbers (set 29, 31, 34)
    uint32_t s_list_count;               // numbers parsed into s_list
};

// ---- parser ----------------------------------------------------------------------------------------------
int32_t qx_user_command(const char* line, qx_cmd_params* cp, uint32_t origin);
int32_t get_param_string(const char** cursor, qx_cmd_params* cp);
int32_t qx_user_check_params(qx_cmd_params* cp, uint32_t needed);
void qx_user_help(void);
// A command of kind `kind` (QX_KIND_*) over the block's parameter text: its options, the guard, its action;
// the force switches cleared on every way out. The command's result.
int32_t qx_user_run_command(uint32_t kind, qx_cmd_params* cp);
// Between a command's options and its action (qx_code_table.h says what each code changes): 0 to act, or a
// refusal already said in the return log.
int32_t qx_user_guard(qx_cmd_params* cp, char command, int32_t code);
// The option count a drive's reset code needs: 0, or the refusal already said in the return log.
int32_t qx_user_reset_count_check(qx_cmd_params* cp);

// ---- commands --------------------------------------------------------------------------------------------
// The codes each command acts on: the rows of qx_code_table.h, which the management client reads too;
// every other code does nothing.
bool qx_user_get_code_known(int32_t code);
bool qx_user_set_code_known(int32_t code);
bool qx_user_reset_code_known(int32_t code);
bool qx_user_init_code_known(int32_t code);

int32_t cmd_create(qx_cmd_params* cp);
int32_t cmd_delete(qx_cmd_params* cp);
int32_t cmd_init(qx_cmd_params* cp);
int32_t cmd_reset(qx_cmd_params* cp);
// The halves of the commands: the options (the command's result when the line ends there, `*act` false)
// and the action. The get and set halves are in qx_get.h and qx_set.h.
int32_t qx_user_create_options(qx_cmd_params* cp, bool* act);
int32_t qx_user_create_action(qx_cmd_params* cp);
int32_t qx_user_delete_options(qx_cmd_params* cp, bool* act);
int32_t qx_user_delete_action(qx_cmd_params* cp);
int32_t qx_user_init_options(qx_cmd_params* cp, bool* act);
int32_t qx_user_init_code(qx_cmd_params* cp);
int32_t qx_user_reset_options(qx_cmd_params* cp, bool* act);
int32_t qx_user_reset_code(qx_cmd_params* cp);
int32_t qx_user_init_pdisk(pdisk* pd, uint32_t force);
int32_t qx_user_create_tdisk(qx_cmd_params* cp);
int32_t qx_user_create_tdisk_from_pdisks(qx_cmd_params* cp);
int32_t qx_user_create_vdisk(qx_cmd_params* cp);
int32_t qx_user_create_stripe_drive(qx_cmd_params* cp);
int32_t qx_user_delete_tdisk(qx_cmd_params* cp);
int32_t qx_user_delete_vdisk(vdisk* vd, uint32_t force);
// A drive whose creation could not write its metadata on every member, taken apart as a delete keeping its
// tier devices would: its tiers stand alone again and every member is rewritten without it. 0, or the
// failure of that rewrite.
int32_t qx_user_take_apart_new_tdisk(zid* z, tdisk* td);
// A creation taken back (`written`: every member took the take-back): its intent `in` cleared, and the
// reply says whether the creation is taken back now or at the next start. QX_ERROR_TAKEN_BACK.
int32_t qx_user_creation_taken_back(zid* z, const qx_intent* in, bool written, const char* what);
// A drive whose creation wrote nothing (its intent was refused), taken apart in memory alone: its tiers
// stand alone again and its tables are released.
void qx_user_drop_unwritten_tdisk(zid* z, tdisk* td);
int32_t qx_user_find_vdisks(void* tdisk_setup);
int32_t qx_user_pdisk_by_name(zid* z, const char* name);
// The configured drive whose system name is `name`, or whose product id starts with it: its slot, or -1
// (`by_sysname`, when given: which of the two matched). Says nothing.
int32_t qx_user_tdisk_by_name(zid* z, const char* name, bool* by_sysname);
int32_t qx_user_perf_check(pdisk* pd, uint32_t blocks, uint32_t duration_ms, uint32_t mode);
bool qx_metadata_update_pending(zid* z);

// Promotion stopped around a configuration change: the global switch and each drive's promote switch
// are saved, turned off and awaited, and put back by qx_user_restore_promotes on every way out.
struct qx_promote_quiesce {
    uint8_t tiering;
    uint8_t saved[7];  // per drive slot: 1 promotes were on; 0xFF not touched
};
int32_t qx_user_quiesce_promotes(zid* z, qx_promote_quiesce* q, bool usable_only, uint32_t force);
void qx_user_restore_promotes(zid* z, const qx_promote_quiesce* q);

// The engine's controller type and metadata reserve, kept when a creation of the maker's drives takes the
// product's (which its recognition and creation need), and given back when the creation is refused or
// fails: a refusal leaves the engine as it was.
struct qx_controller_kept {
    uint8_t type;
    uint32_t reserve;
};
qx_controller_kept qx_user_take_product_controller(zid* z);
void qx_user_give_back_controller(zid* z, const qx_controller_kept& kept);

// ---- mounts ----------------------------------------------------------------------------------------------
int32_t qx_user_mount_tdisk_lun(tdisk* td, int32_t verbose);
int32_t qx_user_mount_vdisk_lun(vdisk* vd);

// ---- what the host reads ------------------------------------------------------------------------------------
// A drive the host reaches (online, or degraded and still served).
bool qx_user_tdisk_serving(const tdisk* td);
// A page map that gives two tPages one place, or a tPage none, never reaches the members or the host:
// true when the drive's map in memory gives every tPage a place of its own; otherwise the line
// "Error, tDrive[%d] page map does not give every page a place of its own - <what>" and false.
bool qx_user_map_whole(tdisk* td, const char* what);

// ---- dumps and reports the engine prints through -----------------------------------------------------------
void qx_user_show_host_luns(zid* z);
void qx_user_print_hex_bytes(const uint8_t* bytes, uint32_t n, char c);
// State dumps (qx_syslog.cpp), through the level-gated print unless said otherwise.
void qx_syslog_curvmap(const curvmap* cv);
void qx_syslog_zid_errors(zid* z);  // through qx_printk
// 32 lines per 512-byte sector, at most 256 lines.
void qx_syslog_hex_dump(const char* title, const uint8_t* buffer, uint32_t sectors);
// The same for a count of bytes (a last line of fewer than 16 bytes shows those).
void qx_syslog_hex_dump_bytes(const char* title, const uint8_t* buffer, uint32_t bytes);
void qx_syslog_tdisk_debug_ext(tdisk* td);
// The decoded VD entries (at most 15 read), through qx_printk.
void qx_syslog_active_vd_entries(const ddf_vd_entry* entries, uint32_t count);
void qx_syslog_active_pd_entries(const ddf_pd_entry* entries, uint32_t count);  // through qx_printk
void qx_syslog_tpage_bounds(tdisk* td);
void qx_syslog_print_bits(tdisk* td, const uint8_t* bitmap);  // through qx_printk
void qx_syslog_print_bitmap_hex(tdisk* td, const uint8_t* bitmap);
void qx_syslog_attached_devices(zid* z);
void qx_syslog_promote_cycle(tdisk* td);  // by the drive's debug level
void qx_syslog_promote_history(tdisk* td);
void qx_syslog_recent_promotes(tdisk* td, int32_t n);
void qx_syslog_promote_queues(tdisk* td);
void qx_syslog_print_dhms(uint64_t ms);
void qx_syslog_print_text(const char* text, char end, uint32_t width);
void qx_syslog_print_field40(const char* field, char end);
void qx_syslog_print_field20(const char* field, char end);
void qx_syslog_print_field8(const char* field, char end);
void qx_syslog_print_hex_bytes(const uint8_t* bytes, uint32_t n, char end);
// The configuration's shape (qx_syslog_layout.cpp).
void qx_syslog_ddf_scan_summary(zid* z);
void qx_syslog_device_boundaries(tdisk* td);
void qx_syslog_page_map_check(tdisk* td);
void qx_syslog_tdisk_summary(tdisk* td);
void qx_syslog_device_tree(zid* z);
void qx_syslog_pdisk_ddf_layout(zid* z, pdisk* pd);
// The drive entries of a VS log (at most 7 read), through qx_printk.
void qx_syslog_active_td_entries(const tdentry* entries, uint32_t count);
void qx_syslog_active_tdisks(zid* z);
void qx_syslog_vdisks_found(zid* z);
void qx_syslog_tdisks_found(zid* z);
// Every field of one object (qx_syslog_settings.cpp); `n` is the object's slot.
void qx_syslog_zid_settings(zid* z);
void qx_syslog_tdisk_settings(tdisk* td, uint32_t n);
void qx_syslog_vdisk_settings(vdisk* vd, uint32_t n);
void qx_syslog_pdisk_settings(pdisk* pd, uint32_t n);
// The root, then each configured drive with its tier devices and their members.
void qx_syslog_primary_settings(zid* z);
// 0 for an empty name, else the characters before the first blank or NUL (at most 40) plus one.
int32_t qx_name_length(const char* name);
// 1 same name, 0 different, -1 when either is empty; only characters '0'-'z' are compared.
int32_t qx_name_compare(const char* a, const char* b);
