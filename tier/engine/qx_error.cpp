// Error accounting: member command failures are counted as they happen; every scan pass checks each live
// drive against the member thresholds and the locked-page limits; every tick rebuilds the engine flag
// word. Counters and flag words are loose (lost updates between the scan and management are accepted).
#include <cstdio>

#include "qx_engine.h"
#include "qx_error.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"

// Turns failures into state at three levels: counters on drives and members, a flag word per drive
// and one for the engine. qx_error_count_io feeds the counters; qx_error_scan_check compares them
// with their limits, raises drive and engine bits and may turn promotes off.
// qx_error_collect_zid_flags then replaces the engine word with one derived from drive flags and
// from members assigned to no drive, so a bit raised by a check outlives the next collection only
// if one of these yields it again. The show and log functions print the same tables to two
// outputs, and the reset functions clear flags, counters or both, depending on the mask.
void qx_error_count_io(tdisk* td, pdisk* pd, int32_t rc, int32_t rw) {
    zid* z = qx_global_zid;
    if (rc == QX_ERROR_TIMEOUT) {
        // A timeout goes to its own member counter and not to ddf_errors, so it neither moves the
        // member towards ddf_error_threshold nor turns promotes off.
        if (pd) qx_stat_add(pd->ddf_metatimeout_errors, 1u);
        return;
    }
    if (rc == QX_ERROR_BUSY) {
        if (pd) qx_stat_add(rw ? pd->ddf_writeio_busy_errors : pd->ddf_readio_busy_errors, 1u);
        return;
    }
    // Any code other than the lost-device one leaves here with no counter changed.
    if (rc != QX_ERROR_NODEV) return;
    // The drive and member counters move only under stop_on_error. With it off, a lost device
    // shows up just in the engine's read or write total below, and pd->ddf_errors does not grow
    // towards its threshold from here.
    if (z && z->stop_on_error) {
        if (td) {
            qx_set_tdisk_promotes(td, 0);
            qx_stat_add(td->ddf_errors, 1u);
            // p=255 in this message means that the caller passed no member.
            qx_printk_level("qx_error: *** error while accessing disk: rc=%d t=%d p=%d: turned promotes off\n", (int)rc,
                            (int)td->num, pd ? (int)pd->num : 255);
        }
        if (pd) {
            qx_stat_add(rw ? pd->ddf_wrio_errors : pd->ddf_rdio_errors, 1u);
            qx_stat_add(pd->ddf_errors, 1u);
        }
    }
    if (z) qx_stat_add(rw ? z->ddf_write : z->ddf_read, 1u);
}

// One printable bit of a drive's flag word. The text must start with two blanks, because the
// return log drops one of them when it puts the bit number in front.
struct qx_flag_line {
    // A shift count, not a mask: 6 selects 0x40.
    uint32_t bit;
    const char* text;  // one %d for the counter, or none
    int32_t counter;   // index into the counter list below; -1 none
};

// The text is used as a printf format, so a row with a counter needs exactly one %d and a row with
// -1 needs none. A drive flag without a row here shows only in the hex word of the header line.
static const qx_flag_line qx_tdisk_lines[] = {
    {0, "  ~DDF Errors Detected              : %d\n", 0},
    {1, "  ~Promote Errors Detected          : %d\n", 1},
    {2, "  ~Out of Range Errors Detected     : %d\n", 2},
    {3, "  ~VMAP Errors Detected             : %d\n", 3},
    {4, "  ~VMAP Checksum Errors Detected    : %d\n", 4},
    {5, "  ~VMAP is Recoverable\n", -1},
    {6, "  ~VMAP Flags Set                   : %d\n", 5},
    {7, "  ~PageRegion Lookup Errors Detected: %d\n", 6},
    {8, "  ~Memory Allocation Errors Detected: --\n", -1},
    {15, "  ~Vpage0 Flag Detected\n", -1},
};

// Maps a row's counter index to the live field. The index -1 falls to the default and gives 0,
// which the caller does not print.
static uint32_t qx_tdisk_counter(tdisk* td, int32_t i) {
    switch (i) {
    case 0: return td->ddf_errors;
    case 1: return td->promotes;
    case 2: return td->rq_outofrange;
    case 3: return td->vmap_errors;
    case 4: return td->vmap_chksum;
    case 5: return td->vmap_flags;
    case 6: return td->pregion_errors;
    default: return 0;
    }
}

static void qx_print_tdisk_lines(tdisk* td, bool to_log) {
    for (const qx_flag_line& l : qx_tdisk_lines) {
        if (!(td->flags & (1ull << l.bit))) continue;
        uint32_t c = qx_tdisk_counter(td, l.counter);
        if (to_log) {
            if (l.bit == 6) continue;  // the return log has no line for the flags bit
            char fmt[64];
            // Builds the format for the return log: row 0 becomes "  [%d] ~DDF Errors Detected ...
            // : %d", with the bit number as its first argument. The prefix takes 6 characters and
            // one blank is dropped, so a row text may have up to 58 characters before the 64-byte
            // buffer cuts off its end.
            snprintf(fmt, sizeof fmt, "  [%%d]%s", l.text + 1);
            if (l.counter >= 0)
                qx_log_ret_printf(fmt, (int)l.bit, (int)c);
            else
                qx_log_ret_printf(fmt, (int)l.bit);
        } else if (l.counter >= 0) {
            qx_printk_level(l.text, (int)c);
        } else {
            qx_printk_level("%s", l.text);
        }
    }
}

void qx_error_show_tdisk_flags(tdisk* td) {
    if (!td || td->flags == 0) return;
    // A degraded drive gets its flag rows without this header line.
    if (!(td->flags & QX_TDF_DEGRADED))
        qx_printk_level("qx_error: *** tDisk[%d] error flags set: 0x%llx\n", (int)td->num, (unsigned long long)td->flags);
    qx_print_tdisk_lines(td, false);
}

void qx_error_log_tdisk_flags(tdisk* td) {
    if (!td) return;
    qx_print_tdisk_lines(td, true);
}

// One printable bit of the engine flag word. Unlike the drive rows, the text already holds the
// [%d] for the bit number, so both outputs can use it unchanged.
struct qx_zid_line {
    uint32_t bit;
    const char* text;
    int32_t counter;  // 0 vmap, 1 ddf_read, -1 none
};

// Bit 17, which qx_error_collect_zid_flags can set, has no row and is visible only in the hex word
// of the header.
static const qx_zid_line qx_zid_lines[] = {
    {0, "  [%d] ~ZID Fatal Errors Detected\n", -1},
    {1, "  [%d] ~VMAP Errors Detected             : %d\n", 0},
    {2, "  [%d] ~Memory Allocation Errors Detected\n", -1},
    {3, "  [%d] ~tDisk Failure Detected\n", -1},
    {4, "  [%d] ~VMAP is Recoverable\n", -1},
    {7, "  [%d] ~DDF Errors Detected              : %d\n", 1},
    {8, "  [%d] ~DDF CRC Errors Detected\n", -1},
    {12, "  [%d] ~eBoot Error Detected\n", -1},
    {13, "  [%d] ~pDisk Errors Detected\n", -1},
    {14, "  [%d] ~Promote Errors Detected\n", -1},
    {16, "  [%d] ~tDisk warning flag set\n", -1},
};

static void qx_zid_flag_lines(zid* z, bool to_log) {
    // The word is read once, so the header and the rows agree even if a scan changes the flags
    // while they are printed.
    uint64_t w = z->qx_zid_flags;
    if (!w) return;
    // The milder "Warnings" header is chosen by equality: one further bit next to the warning bit
    // makes it "Errors".
    if (to_log)
        qx_log_ret_printf(w == QX_ZF_TDISK_WARNING ? "*** ZID Warnings Detected [0x%llX]\n"
                                                   : "*** ZID Errors Detected [0x%llX]\n",
                          (unsigned long long)w);
    else
        qx_printk_level(w == QX_ZF_TDISK_WARNING ? "qx_error: *** ZID Warnings Detected [0x%llX]\n"
                                                 : "qx_error: *** ZID Errors Detected [0x%llX]\n",
                        (unsigned long long)w);
    for (const qx_zid_line& l : qx_zid_lines) {
        if (!(w & (1ull << l.bit))) continue;
        // Rows with counter -1 also pick a value here, but the branches below do not print it.
        int32_t c = l.counter == 0 ? (int32_t)z->vmap : (int32_t)z->ddf_read;
        if (to_log) {
            if (l.counter >= 0)
                qx_log_ret_printf(l.text, (int)l.bit, (int)c);
            else
                qx_log_ret_printf(l.text, (int)l.bit);
        } else if (l.counter >= 0) {
            qx_printk_level(l.text, (int)l.bit, (int)c);
        } else {
            qx_printk_level(l.text, (int)l.bit);
        }
    }
}

void qx_error_show_zid_flags(zid* z) {
    if (z) qx_zid_flag_lines(z, false);
}

void qx_error_log_zid_flags(zid* z) {
    if (z) qx_zid_flag_lines(z, true);
}

static void qx_promotes_off(tdisk* td) { qx_set_tdisk_promotes(td, 0); }

// The status checks: a failed or degraded drive, the promote-error flags, an empty page-map flag and
// the promote-error limit.
static void qx_error_check_status(zid* z, tdisk* td) {
    if (td->status == QX_TD_FAILED) z->qx_zid_flags |= QX_ZF_TDISK_FAILURE;
    // Waits until a running state change is over. Zeroing the promote count also keeps the limit
    // check at the end of this function from tripping in the same pass.
    if (td->status == QX_TD_DEGRADED && td->changing_state == 0) {
        if (td->promotes) {
            td->promotes = 0;
            z->qx_zid_flags &= ~QX_ZF_PROMOTE;
            td->flags &= ~QX_TDF_PROMOTE;
        }
        // The drive flag serves as a latch: the failure bit is raised when the degraded state is
        // first seen, not again on later passes.
        if (!(td->flags & QX_TDF_DEGRADED)) {
            td->flags |= QX_TDF_DEGRADED;
            z->qx_zid_flags |= QX_ZF_TDISK_FAILURE;
        }
    }
    if (td->status == QX_TD_ONLINE) {
        z->qx_zid_flags &= ~QX_ZF_TDISK_FAILURE;
        // The promote error is dropped once tiering is on again. The count td->promotes stays, so
        // if it is still over the limit under stop_on_error, the last check here sets both flags
        // again in this same pass and switches tiering off.
        if ((z->qx_zid_flags & QX_ZF_PROMOTE) && (td->flags & QX_TDF_PROMOTE) && qx_stat_get(td->on)) {
            z->qx_zid_flags &= ~QX_ZF_PROMOTE;
            td->flags &= ~QX_TDF_PROMOTE;
        }
    }
    // Compared by equality: the page-map flag must be the drive's sole flag. With any other flag
    // set, promotes are not turned back on here.
    if (td->status == QX_TD_CREATED && td->flags == QX_TDF_VMAP_FLAGS && td->vmap_flags == 0 && td->vmap_chksum == 0) {
        if (td->ddf_on) qx_set_tdisk_promotes(td, 1);
        z->qx_zid_flags &= ~QX_ZF_TDISK_WARNING;
        td->flags &= ~QX_TDF_VMAP_FLAGS;
    }
    // Strictly greater, so a count equal to the limit is still allowed.
    if (td->promotes > QX_MAX_PROMOTE_ERRORS && z->stop_on_error) {
        qx_printk_level("qx_pscan: *** maximum %d allowed promote errors exceeded on tdisk[%d]. Tiering disabled.\n",
                        (int)QX_MAX_PROMOTE_ERRORS, (int)td->num);
        qx_stat_put(td->on, 0u);
        z->qx_zid_flags |= QX_ZF_PROMOTE;
        td->flags |= QX_TDF_PROMOTE;
    }
}

// The error counters of one member of the drive's tier `tier` against its thresholds.
static void qx_error_check_member(zid* z, tdisk* td, pdisk* pd, uint32_t tier) {
    if (pd->vmap_chksum_new) {
        td->flags |= QX_TDF_VMAP;
        z->qx_zid_flags |= QX_ZF_VMAP;
        // The flags above are raised in either case; stop_on_error decides only whether page moves
        // stop as well.
        if (z->stop_on_error) {
            qx_promotes_off(td);
            if (td->debug)
                qx_printk_level("qx_error: *** vmap chksum errors on pdisk %d exceeded threshold %u: errors=%u: turning "
                                "promotes off...\n",
                                (int)pd->num, pd->vmap_error_threshold, pd->vmap_chksum_errors);
        }
        pd->vmap_chksum_total += pd->vmap_chksum_new;
    }
    if (pd->vmap_chksum_errors) {
        td->flags |= QX_TDF_VMAP_CHKSUM;
        z->qx_zid_flags |= QX_ZF_VMAP;
        if (z->stop_on_error) {
            qx_printk_level("qx_error: *** vmap chksum errors on pdisk %d exceeded threshold %u: errors=%u: turning "
                            "promotes off...\n",
                            (int)pd->num, pd->vmap_error_threshold, pd->vmap_chksum_errors);
            qx_promotes_off(td);
        }
    }
    // Reaching the threshold is enough: with a threshold of 10, 9 errors pass and the 10th trips.
    // A threshold of 0 would trip with no error at all.
    if (pd->ddf_errors >= pd->ddf_error_threshold) {
        td->flags |= QX_TDF_DDF;
        z->qx_zid_flags |= QX_ZF_DDF;
        if (z->stop_on_error) {
            qx_printk_level("qx_error: *** DDF errors on pdisk %d exceeded threshold %u: errors=%u: turning promotes "
                            "off...\n",
                            (int)pd->num, pd->ddf_error_threshold, pd->ddf_errors);
            qx_promotes_off(td);
        }
    }
    if (pd->ddf_crc) z->qx_zid_flags |= QX_ZF_PDISK | QX_ZF_DDF_CRC;
    // Completion errors have a threshold, but a single host_io_other_errors is enough to enter.
    if (pd->io_comp_errors >= pd->io_comp_threshold || pd->host_io_other_errors) {
        td->flags |= QX_TDF_IO_COMP;
        z->qx_zid_flags |= QX_ZF_PDISK;
        // In this mode a failing member of tier 0 is marked failed and the detach is requested
        // through a field; the detach itself is not done here.
        if (td->mode == QX_MODE_COPYTIER && tier == 0) {
            td->detach_fast_tier = 1;
            pd->status = QX_PD_ERROR_FAILED;
        }
        if (td->debug)
            qx_printk_level("qx_error: *** IO completion errors exceeded threshold %u on pdisk %d: errors=%u\n",
                            pd->io_comp_threshold, (int)pd->num, pd->io_comp_errors);
    }
}

// Locked-page warnings of a tiered drive: raised per tier, cleared when both tiers are below again.
static void qx_error_check_locks(zid* z, tdisk* td) {
    // One flag per limit serves both tiers. Whichever tier crosses first sets it and prints the
    // warning; the other tier crossing while it is set adds no message. With 1000 pages and an
    // alert level of 800, 800 locked pages raise the alert and 1000 also raise the full flag.
    for (uint32_t tier = 0; tier < 2; tier++) {
        if (!qx_get_tier_vdisk_ptr(z, td, tier)) continue;
        if (td->lockedpages[tier] >= td->vpages[tier] && !(td->flags & QX_TDF_LOCK_FULL)) {
            td->flags |= QX_TDF_LOCK_FULL;
            z->qx_zid_flags |= QX_ZF_TDISK_WARNING;
            qx_printk_level("qx_error: ** warning, lock count exceeds available pages for tdisk[%d]: tier%d locked=%Xh\n",
                            (int)td->num, (int)tier, td->lockedpages[tier]);
        }
        if (td->lockedpages[tier] >= td->lockedpagesalert[tier] && !(td->flags & QX_TDF_LOCK_ALERT)) {
            td->flags |= QX_TDF_LOCK_ALERT;
            z->qx_zid_flags |= QX_ZF_TDISK_WARNING;
            qx_printk_level(
                "qx_error: ** warning, lock count exceeds 80%% available pages for tdisk[%d]: tier%d locked=%Xh\n",
                (int)td->num, (int)tier, td->lockedpages[tier]);
        }
    }
    // With one tier missing, neither flag is cleared, since the missing tier cannot be compared.
    bool both = qx_get_tier_vdisk_ptr(z, td, 0) && qx_get_tier_vdisk_ptr(z, td, 1);
    // Raising uses >= on one tier and clearing uses < on both, so no value can do both. With alert
    // levels of 800, tier 0 at 799 and tier 1 at 800 keep the alert set.
    if (both && (td->flags & QX_TDF_LOCK_FULL) && td->lockedpages[0] < td->vpages[0] &&
        td->lockedpages[1] < td->vpages[1]) {
        td->flags &= ~QX_TDF_LOCK_FULL;
        qx_printk_level("qx_error: ** cleared full lock warning flag for tdisk[%d]\n", (int)td->num);
    }
    if (both && (td->flags & QX_TDF_LOCK_ALERT) && td->lockedpages[0] < td->lockedpagesalert[0] &&
        td->lockedpages[1] < td->lockedpagesalert[1]) {
        td->flags &= ~QX_TDF_LOCK_ALERT;
        qx_printk_level("qx_error: ** cleared threshold lock warning flag for tdisk[%d]\n", (int)td->num);
    }
}

void qx_error_scan_check(zid* z, tdisk* td) {
    if (!z || !td) return;
    // Printed before the checks, so a flag raised in this pass is first shown by the next one.
    if (td->flags && (z->error_report || td->debug)) qx_error_show_tdisk_flags(td);
    qx_error_check_status(z, td);
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        if (!vd) continue;
        // The member count is also capped by the array limit, so a too large nump cannot lead past
        // it.
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (pd) qx_error_check_member(z, td, pd, tier);
        }
    }
    if (td->mode != QX_MODE_TIERED) return;
    qx_error_check_locks(z, td);
    // The error value raises the flag and warns once; 0 or the allowed value clears it, and other
    // values leave the flag as it is.
    if (td->vpage0_error_flag == QX_VPAGE0_ERROR && !(td->flags & QX_TDF_VPAGE0)) {
        qx_printk_level("qx_error: ** warning, vpage0 error detected .. setting tdisk[%d] vpage0_error flag ...\n",
                        (int)td->num);
        td->flags |= QX_TDF_VPAGE0;
        z->qx_zid_flags |= QX_ZF_TDISK_WARNING;
    } else if (td->vpage0_error_flag == 0 || td->vpage0_error_flag == QX_VPAGE0_ALLOWED) {
        td->flags &= ~QX_TDF_VPAGE0;
    }
}

void qx_error_collect_zid_flags(zid* z) {
    if (!z) return;
    // Collected in a local and stored once at the end, so readers do not see a half-built word.
    uint64_t w = 0;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_tdisk_ptr(z, t);
        if (!td) {
            qx_printk_level("qx_error: *** error getting tdisk pointer t=%d\n", (int)t);
            continue;
        }
        if (td->status == QX_TD_UNCONFIGURED) continue;
        uint64_t f = td->flags;
        // The masks combine bits of the engine table above: 0x10080 is bit 7 (DDF errors) plus bit
        // 16 (drive warning), 0x14000 is bits 14 and 16, 0xA is bits 1 and 3, and 0xC is bits 2
        // and 3.
        if (f & QX_TDF_DDF) w |= 0x10080;
        if (f & QX_TDF_PROMOTE) w |= 0x14000;
        if (f & (QX_TDF_VMAP | QX_TDF_VMAP_CHKSUM)) w |= 0xA;
        if (f & QX_TDF_VMAP_RECOVERABLE) w |= 0x10;
        if (f & QX_TDF_VMAP_FLAGS) w |= 0x10000;
        if (f & QX_TDF_MEMORY) w |= 0xC;
        if (f & (QX_TDF_DEGRADED | QX_TDF_LOCK_FULL | QX_TDF_LOCK_ALERT | QX_TDF_VPAGE0)) w |= 0x10000;
        if (f & QX_TDF_PASS17) w |= 0x20000;
    }
    // Without a member array the loop does not start. Members assigned to a drive are skipped, as
    // their errors reach the word through that drive's flags.
    for (uint32_t p = 0; z->pdisks && p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_NONE || pd->status == QX_PD_UNUSED || qx_pdisk_is_assigned(pd)) continue;
        if (pd->host_io_errors || pd->host_io_rd_errors || pd->host_io_wr_errors || pd->host_io_trim_errors ||
            pd->host_io_other_errors)
            w |= 0x2000;
        // Bit 13 (member errors) comes with the specific bit: 0x2080 adds bit 7 for DDF errors,
        // 0x2100 adds bit 8 for CRC errors.
        if (pd->ddf_errors || pd->ddf_rdio_errors || pd->ddf_wrio_errors) w |= 0x2080;
        if (pd->ddf_crc) w |= 0x2100;
    }
    z->qx_zid_flags = w;
}

// A mask of 0 means all flags, not none, and leaves the counters alone. All ones clears the flags
// and the counters below. Any other mask drops just its bits: 0x41 clears bits 0 and 6. With the
// counters kept, the next scan can raise the same flags again.
void qx_error_reset_tdisk_flags(tdisk* td, uint64_t mask) {
    if (!td) return;
    if (mask == 0) {
        td->flags = 0;
        return;
    }
    if (mask != ~0ull) {
        td->flags &= ~mask;
        return;
    }
    td->flags = 0;
    td->errors = td->promotes = td->ddf_errors = td->vmap_errors = td->ddf_inconsistent = 0;
    td->rq_outofrange = td->pr_outofrange = td->vmap_chksum = td->href_errors = td->vmem_out_of_range = 0;
    td->vmap_flags = 0;
    // Must go together with the flags, or the next scan of a tiered drive would raise the vpage0
    // flag again.
    td->vpage0_error_flag = 0;
}

// Uses the same mask convention as the drive reset: 0 clears the word, all ones also clears the
// engine counters. A cleared bit returns at the next collection while a drive flag or an
// unassigned member still yields it.
void qx_error_reset_zid_flags(zid* z, uint64_t mask) {
    if (!z) return;
    if (mask == 0) {
        z->qx_zid_flags = 0;
        return;
    }
    z->qx_zid_flags &= ~mask;
    if (mask == ~0ull) z->ddf_read = z->ddf_write = z->recovery = z->mismatch = z->vmap = 0;
}

// Stores value in the counters rather than clearing them, so a nonzero value presets them: one at
// or above ddf_error_threshold makes the next scan of the member's drive raise the DDF flag.
// Thresholds are not touched.
void qx_error_reset_pdisk_counts(pdisk* pd, uint32_t value) {
    if (!pd) return;
    pd->ddf_errors = pd->ddf_rdio_errors = pd->ddf_wrio_errors = value;
    pd->ddf_readio_busy_errors = pd->ddf_writeio_busy_errors = value;
    pd->ddf_crc = pd->ddf_dup = pd->io_comp_errors = value;
    pd->host_io_errors = pd->host_io_rd_errors = pd->host_io_wr_errors = pd->host_io_trim_errors = value;
    pd->host_io_other_errors = value;
    pd->host_io_timeouts = pd->host_io_rd_timeouts = pd->host_io_wr_timeouts = pd->host_io_trim_timeouts = value;
    pd->host_io_port_resets = value;
    pd->vmap_flags = pd->vmap_chksum_new = pd->vmap_chksum_errors = pd->vmap_chksum_total = value;
    // Set to 0 whatever value is.
    pd->vslog_errors = 0;
}

// Only logs: no counter or flag changes, and the result is 0 whatever err holds. A null drive is
// printed as t[-1].
int32_t qx_error_show_promote_immediate(tdisk* td, int32_t err, int32_t pnum, int32_t pindex) {
    qx_printk_level("qx_error: *** error %d in t[%d] promote immediate: pindex=%d, pnum=%d\n", (int)err,
                    td ? (int)td->num : -1, (int)pindex, (int)pnum);
    return 0;
}
