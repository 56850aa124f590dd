// The report codes of the get command: each runs its report with the option values its row names. The
// dispatcher has checked the row's option count and looked the drive up already.
#include "qx_engine.h"
#include "qx_get.h"
#include "qx_mgmt.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_reports.h"

#define QX_PROMOTE_STOP_MS 35000u
// Mask for code 141, which keeps just the low eight bits of s: s=0x102 is passed on as 2.
#define QX_TIER_BYTE 0xFFu
#define QX_ERROR_NO_HLUN (-97)
#define QX_LBA_COUNT_MAX 64u  // member LBAs converted by code 51

namespace {

// Turns the line's device number into its slot in the root's member table. The number is signed,
// so a negative one is ruled out as well as one past the table. The slot's status is not looked
// at: a slot that holds no member is still returned, and the report called with it has to cope.
pdisk* pdisk_of(zid* z, const qx_cmd_params* cp) {
    if (!z || !z->pdisks || cp->devicenum < 0 || cp->devicenum >= QX_MAX_PDISKS) return nullptr;
    return &z->pdisks[cp->devicenum];
}

// Code 15 with s=1: the history is cleared only once the drive's promotes have stopped.
int32_t recent_promotes(tdisk* td, const qx_cmd_params* cp) {
    // The report comes before any clearing, so the operator sees the history that s=1 is about to
    // discard, and still gets it when the wait below times out.
    qx_user_show_recent_promotes(td, cp->count);
    // Exactly 1 asks for the clear; s=2, for instance, just shows the history.
    if (cp->value != 1) return 0;
    // The switch goes back as it was, not as the last start found it: the operator may have changed it since.
    const uint32_t on = qx_stat_get(td->on);
    // The hold is taken before the switch goes to 0 and released after the switch is restored, so
    // the whole stop, clear and restore runs inside it. Both outcomes of the wait pass through the
    // restore and the release; an early return between them would leave the switch off and the
    // hold taken.
    qx_hold_tdisk_promotes(td);
    qx_stat_put(td->on, 0u);
    const int32_t stopped = qx_wait_promotes_stop(td, QX_PROMOTE_STOP_MS);
    // A non-zero wait result leaves the history as it was, and the line ends with QX_ERROR_BUSY.
    if (stopped == 0) qx_promote_clear_history(td);
    qx_set_tdisk_promotes(td, on);
    qx_release_tdisk_promotes(td);
    if (stopped == 0) return 0;
    qx_log_ret_printf("%s", "** Warning, timed out waiting for promotes to stop ... cannot reset history\n");
    return QX_ERROR_BUSY;
}

int32_t page_map_lba(zid* z, const qx_cmd_params* cp) {
    // The order of the tests matters: the LUN number is checked against the table size before it
    // indexes the table for the status.
    if (!z || !z->hluns || cp->lun >= QX_MAX_HLUNS || z->hluns[cp->lun].status == QX_NONE) return QX_ERROR_NO_HLUN;
    return qx_user_show_page_map_lba(&z->hluns[cp->lun], cp->base, cp->value_hex);
}

// Codes that report on the root alone (td may be NULL).
bool root_report(zid* z, const qx_cmd_params* cp, int32_t* rc) {
    // The return value says whether the code belongs to this group, and *rc carries the result. A
    // true return ends the dispatch even if nothing was printed.
    uint32_t s = cp->value;
    *rc = 0;
    switch (cp->get_code) {
        // With s other than 0 nothing is shown, yet the code counts as handled and gives 0. Codes
        // 9 and 12 treat the values they do not know the same way.
        case 0: if (s == 0) qx_user_show_system_summary(z); return true;
        case 9: if (s == 0) qx_user_show_pdrives(z); else if (s == 1) qx_user_show_attached_devices(z); return true;
        case 10: qx_user_show_vdrives(z, s); return true;
        case 11: qx_user_show_tdrives(z, s); return true;
        case 12: if (s == 0) qx_user_show_host_luns(z); return true;
        case 60: qx_user_show_ddf_access_counts(z); return true;
        case 71: qx_user_show_page_map_memory(z); return true;
        case 82: *rc = qx_user_show_vmap_init_table(z); return true;
        // Takes the drive number straight from the line, because this group runs before the
        // looked-up drive is tested for null.
        case 126: qx_user_show_device_tree(z, cp->tnum, s); return true;
        case 158: *rc = page_map_lba(z, cp); return true;
        default: return false;
    }
}

bool pdisk_report(zid* z, const qx_cmd_params* cp, int32_t* rc) {
    *rc = 0;
    int32_t c = cp->get_code;
    // This list and the tests below must stay in step: a code added only below is never reached,
    // and one added only here returns 0 with no report.
    if (c != 51 && c != 53 && c != 54 && c != 62 && c != 111 && c != 113 && c != 181) return false;
    pdisk* pd = pdisk_of(z, cp);
    // A bad device number still claims the code, so the dispatch stops with this error and does
    // not go on to the drive reports.
    if (!pd) {
        *rc = QX_ERROR_INVALID;
        return true;
    }
    if (c == 51) {
        // Both 0 and anything from 64 up become 64: s=10 converts 10, s=0 and s=500 convert 64.
        uint32_t n = (cp->value == 0 || cp->value >= QX_LBA_COUNT_MAX) ? QX_LBA_COUNT_MAX : cp->value;
        *rc = qx_user_show_pdisk_lba_tpage(z, pd, cp->base, n);
    }
    if (c == 53) *rc = qx_user_show_ddf_page_map(z, pd, cp->page, cp->count);
    if (c == 54) *rc = qx_user_show_ddf_map_delta(z, pd, cp->page, cp->count);
    if (c == 62) *rc = qx_user_show_ddf_layout(z, pd);
    if (c == 111) *rc = qx_user_show_partitions(z, pd);
    if (c == 113) *rc = qx_user_show_partition(z, pd, cp->value);
    if (c == 181) *rc = qx_user_show_pdisk_errors(pd);
    return true;
}

// Needs a non-null drive, which qx_user_get_report checks before the call. Each code picks which
// of s, count and page it hands on; the others are ignored.
int32_t tdisk_report(zid* z, tdisk* td, const qx_cmd_params* cp) {
    uint32_t s = cp->value, n = cp->count, p = cp->page;
    switch (cp->get_code) {
        case 4: return qx_user_show_promote_queue(td, s != 0, n);
        case 5: return qx_user_show_promote_history(td, n);
        case 7: return qx_user_show_page_map(td, p, n, s);
        case 8: return qx_user_show_region_io_counts(td, 0, n);
        case 15: return recent_promotes(td, cp);
        case 38: return qx_user_show_region_pagemap(td, n, s);
        case 39: return qx_user_show_io_counter_history(td, n);
        case 41: return qx_user_show_touched_regions(td);
        case 42: return qx_user_show_mb_counter_history(td, n);
        case 44: return qx_user_show_host_write_log(td);
        case 45: return qx_user_show_host_refs(td);
        case 46: return qx_user_show_policy_counts(td, s);
        case 47: return qx_user_show_scan_masks(td);
        case 48: return qx_user_show_region_mb_counts(td, 0, n);
        case 52: return qx_user_show_cache_pages(td);
        case 61: return qx_user_show_io_stats(z, td, s);
        case 89: return qx_user_show_migrate_stage(td);
        case 94: return qx_user_check_vmaps(td, s != 0);
        case 104: return qx_user_show_promote_params(td, s != 0, n);
        case 127: return qx_user_show_locked_page_map(td, p, n);
        case 128: return qx_user_show_region_new_promotes(td, n, s);
        case 141: return qx_user_show_missing_vpages(td, p, s & QX_TIER_BYTE, n);
        case 142: return qx_user_show_promote_immediate_q(td, n);
        case 143: return qx_user_show_vpage_search(td, p);
        case 147: return qx_user_show_touched_pages(td, s);
        case 148: return qx_user_show_rigid_pages(td, s);
        case 149: return qx_user_show_locked_pages(td, s);
        case 151: return qx_user_show_vmap_recovery(td);
        case 152: return qx_user_show_migrate_counter(td);
        case 157: return qx_user_show_page_map_phys(td, p, n);
        case 204: return qx_user_show_region_rigidity(td, 0, n);
        case 210: return qx_user_show_region_activity(td, 0, n);
        default: return QX_ERROR_INVALID;  // a code that names no drive report
    }
}

}  // namespace

// Offers the code to the root group, then the member group, then the drive group. The first two
// come before the null test on the drive because their codes may arrive without one.
int32_t qx_user_get_report(qx_cmd_params* cp, tdisk* td) {
    zid* z = qx_global_zid;
    if (!cp || !z) return QX_ERROR_INVALID;
    int32_t rc = 0;
    if (root_report(z, cp, &rc)) return rc;
    if (pdisk_report(z, cp, &rc)) return rc;
    // The drive rows are reached only with their drive looked up; without one there is nothing to show.
    if (!td) return QX_ERROR_INVALID;
    return tdisk_report(z, td, cp);
}
