// The set command: its families of set codes and the steps they share.
//
// `cmd_set` (qx_cmd_set.cpp) scans the options into the command block and, past the guard, hands it to the
// dispatcher `qx_user_set_code`, which finds the code's family in the code table (qx_code_table.h) and runs
// the code from that family's rows (qx_set_rows.h): engine-wide, promotion and statistics, the identity,
// page-map, mode and mount codes of one drive (qx_set_tdisk.cpp), and the tier-device, host-LUN, member,
// test and diagnostic codes (qx_set_device.cpp). Each family's rows are the table's codes of that family,
// each with its routine: a code without one does not build.
//
// Results: 0 done; negative for a refusal (its reply line beside) or a failure, which stops the command page
// (the write handler records it as "Bad Command"). A line answered 0 has acted.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct qx_cmd_params;

#define QX_SET_CODE_LAST 416    // codes above do nothing
#define QX_SET_META_WAIT_MS 30000u  // waits for the scan pass to serve a metadata request
#define QX_SET_PROMOTE_STOP_MS 35000u

// Result codes of the set command beyond the engine's.
#define QX_SET_NO_HLUN (-12)
#define QX_SET_BAD_OPTION (-19)
#define QX_SET_MISSING_PDISK (-51)
#define QX_SET_NO_FREE_LUN (-65)
#define QX_SET_WRONG_STATE (-68)
#define QX_SET_PROMOTES_ON (-70)
#define QX_SET_ALREADY_ONLINE (-71)
#define QX_SET_CANNOT_ONLINE (-72)
#define QX_SET_NO_PDISK (-73)
#define QX_SET_NO_VDISK (-74)
#define QX_SET_NO_TDISK (-75)
#define QX_SET_TDISK_ERRORS (-76)
#define QX_SET_DETACH_ON (-79)
#define QX_SET_NO_TIER_CHANGE (-84)
#define QX_SET_VMAP_LOCKED (-85)
#define QX_SET_TIER_ATTACH (-91)
#define QX_SET_BAD_MODE (-94)

int32_t cmd_set(qx_cmd_params* cp);
// The option scan of a set line (the command's result when the line ends there, `*act` false).
int32_t qx_user_set_options(qx_cmd_params* cp, bool* act);
int32_t qx_user_set_code(qx_cmd_params* cp);
int32_t qx_user_set_tdisk_code(qx_cmd_params* cp);   // identity, page map, mode, mount, region groups
int32_t qx_user_set_device_code(qx_cmd_params* cp);  // tier devices, host LUNs, members, tests

void qx_user_clear_vmap_init_table(zid* z);
// A member's anchor and primary header into the root's staging buffer and decoded areas: 0 or -22. The
// caller holds the metadata guard (qx_meta_update.h) across this read and its use of what was decoded.
int32_t qx_user_read_ddf_header(zid* z, struct pdisk* pd, uint32_t override);

// ---- steps shared by the codes (qx_set_steps.cpp) ---------------------------------------------------------
// "at least n" with its line (-22), or "exactly n" (-22 without a line).
int32_t qx_set_need_at_least(qx_cmd_params* cp, uint32_t n);
int32_t qx_set_need_exactly(qx_cmd_params* cp, uint32_t n);
// The configured drive named by t=, or NULL (the caller answers -75 without a line).
tdisk* qx_set_lookup(qx_cmd_params* cp);
// "Error, bad value %d\n" and -22.
int32_t qx_set_bad_value(uint32_t value);

// How a counter save waits when it has to post its request to the scan pass.
enum qx_counter_save_kind : uint8_t {
    QX_SAVE_DIRECT,   // write at once unless an update is pending, else post and wait
    QX_SAVE_BY_M,     // as DIRECT, but a posted request obeys m=: 255/0 wait, 1 no wait, other neither
    QX_SAVE_WAIT,     // always post and wait
    QX_SAVE_POST,     // always post; m=1 does not wait
};
// Both saves answer 0 once the record is on the members: a write that failed, or a drive the scan pass
// could not write (offline or failed), gives "*** Error updating metadata" and a negative result, a wait
// that ran out the time-out line and -101. A request posted without waiting answers 0.
int32_t qx_set_counter_save(qx_cmd_params* cp, tdisk* td, qx_counter_save_kind kind);
int32_t qx_set_vslog_save(qx_cmd_params* cp, tdisk* td);
int32_t qx_set_member_controller_rewrite(tdisk* td);
int32_t qx_set_controller_rewrite(void);
int32_t qx_set_scan_update(void);
// "Updated metadata OK" and 0 once every member has the rewrite; otherwise the wait's line and its result.
int32_t qx_set_overwrite_now(qx_cmd_params* cp);
// The member named by d=, which must be a member of `td`: the pDrive, or NULL with `*rc` set after its line
// ("Bad pDrive number %d" -73, not a tiered drive's member -22, another drive's member -75).
pdisk* qx_set_drive_member(qx_cmd_params* cp, tdisk* td, int32_t* rc);
// Stops the drive's promotes and waits; on failure "tDrive[%d] busy - try again\n" and `busy_result`.
int32_t qx_set_promote_stop(tdisk* td, int32_t busy_result);
