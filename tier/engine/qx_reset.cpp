// Resetting the whole engine (every drive unplugged, every LUN removed, the tables back to empty) and the
// fresh scan of all members that may follow it.
#include <cstring>

#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_teardown.h"

namespace {

// Carries one reset through its steps. take_down_all stops and unplugs the drives slot by slot and
// sets kept for those it has to leave. unregister_remaining and reset_remaining then read kept to
// spare the LUNs and table entries of those drives, so the flags must be final before either runs.
// kept is indexed by drive slot, like z->tdisks.
struct reset_run {
    zid* z;
    int32_t verbose, force;
    uint8_t tiering;  // the global switch to restore on every exit
    bool kept[QX_MAX_TDISKS];  // drives left loaded: work still in flight
};

void restore_tiering(reset_run& r) { qx_set_global_promotes(r.z, r.tiering); }

// Four separate marks count as pending: a configuration update, a drive number in
// update_meta_cnt_tdisk (QX_NONE when there is none), a full update, and one being written now.
bool pending_update(zid* z) {
    return z->update_meta_config || z->update_meta_cnt_tdisk != QX_NONE || qx_stat_get(z->update_meta_full) || z->updating_meta;
}

// Promotion off and, whatever the switch said, a bounded wait for a move or a scan pass still on the
// drive: the unplug frees what they walk.
int32_t stop_promotes(reset_run& r, tdisk* td) {
    if (qx_stat_get(td->on)) {
        qx_printk_level("qx_setup: Stopping promotes on tdisk %d: st=%Xh\n", (int)td->num, td->status);
        if (r.verbose) qx_log_ret_printf("Stopping promotes on tDrive[%d] %.40s ...\n", (int)td->num, td->Sysname);
        qx_set_tdisk_promotes(td, 0);
    }
    if (td->status == QX_TD_FAILED) return 0;  // a failed drive runs no promotion; its tables are checked below
    // The wait stands first in the condition, so a forced reset also gives promotion its full time
    // and only then ignores the timeout.
    if (qx_wait_promotes_stop(td, QX_TEARDOWN_PROMOTE_MS) == 0 || r.force) return 0;
    if (r.verbose) qx_log_ret_printf("*** Error, timed out waiting for promotes to stop ...\n");
    return QX_ERROR_BUSY;
}

// One drive: promotion stopped, host I/O drained, its LUN removed and the drive unplugged. A negative
// result ends the reset (unless forced); QX_ERROR_HOST_ACTIVE under force leaves the drive loaded.
int32_t take_down(reset_run& r, tdisk* td) {
    zid* z = r.z;
    if (td->status == QX_TD_FAILED) {
        qx_printk_level("qx_setup: ** Warning, tdisk%d is in failed state st=%X\n", (int)td->num, td->status);
        if (td->alloc_count == 0)
            qx_printk_level("qx_setup: ** Warning, tdisk%d didn't complete create successfully\n", (int)td->num);
    }
    if (int32_t rc = stop_promotes(r, td)) return rc;
    // A nonzero result returns before the LUN is detached or anything is unplugged, with force as
    // well as without; take_down_all decides what the code means for the slot.
    if (int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, false, r.verbose)) return rc;
    // A lun value outside the table means the drive has no LUN to detach, and it goes straight on
    // to the unplug.
    if (td->lun < QX_MAX_HLUNS) {
        qx_printk_level("qx_setup: Unregister tdisk %d with host (unmount)\n", (int)td->num);
        if (qx_detach_tdisk_from_host(td, r.force, r.verbose) != 0) {
            qx_printk_level("qx_setup: *** error unmounting tdisk %d\n", (int)td->num);
            if (!r.force) {
                // The drive was drained above but stays loaded on this exit, so the teardown is
                // released before returning. Under force the failed detach is only logged and the
                // unplug follows.
                qx_teardown_release(td);
                return QX_ERROR_UNREGISTER;
            }
        }
    } else {
        qx_printk_level("qx_setup: unmounted tDisk[%d] OK\n", (int)td->num);
    }
    return qx_unplug_tdisk(z, td, r.verbose, QX_UNPLUG_RELEASE_TIERS, r.force);
}

// Runs after the drives are gone, so what is still configured here belongs to no drive that was
// unplugged normally. An unmount error is logged and does not stop the detach.
void remove_standalone_vdisks(reset_run& r) {
    zid* z = r.z;
    qx_printk_level("qx_setup: removing any standalone vdisks ...\n");
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &z->vdisks[v];
        if (vd->config == QX_NONE) continue;
        if (vd->status == QX_VD_STATUS_MOUNTED) {
            int32_t rc = qx_unmount_vdisk(vd, 0, r.verbose);
            if (rc) qx_printk_level("qx_setup: *** error %d unmounting vDisk[%d]\n", (int)rc, (int)v);
        }
        // what doubles as the decision and the wording: if it stays null, the slot keeps its
        // configuration and its members.
        const char* what = nullptr;
        if (r.force)
            what = "Force Uuloaded";
        else if (vd->config == QX_VD_CONFIG_STANDALONE)
            what = "Unloaded standalone";
        else if (vd->config == 1 || vd->config == QX_VD_CONFIG_TIER)
            what = "Unloaded orphaned";
        if (!what) continue;
        qx_detach_vdisk_from_pdisk(z, vd);
        if (r.verbose) qx_log_ret_printf("  %s vDrive[%d]\n", what, (int)v);
        // The log wording is picked from the tenth character of what: "Unloaded standalone" has
        // 's' at index 9, "Unloaded orphaned" has 'o'. Changing those strings means changing this
        // index too.
        qx_printk_level("qx_setup: %s vDisk[%d]\n",
                        r.force ? "force unloaded" : (what[9] == 's' ? "unloaded standalone" : "unloaded orphaned"),
                        (int)v);
    }
}

// Brings the tables back to empty but leaves z->nump and the member entries themselves, which a
// following rescan walks.
void reset_remaining(reset_run& r) {
    zid* z = r.z;
    qx_printk_level("qx_setup: removing any standalone mounted pdisks ...\n");
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!pd->lun_mounted) continue;
        qx_printk_level("qx_setup: reseting mounted pdisk[%u] params ...\n", p);
        pd->ddf_remap_con = 0;
        pd->ddf_remap = 0;
        pd->lun_mounted = 0;
    }
    if (z->numv || z->numt)
        qx_printk_level("*** warning, vdisks=%d and tdisks=%d - reset all ZID values anyway\n", (int)z->numv,
                        (int)z->numt);
    qx_printk_level("qx_setup: resetting remaining variables ...\n");
    z->nump_left = z->nump;
    z->vdisk_boot = 0;
    // Must come before the drive loop below, which counts kept drives back in: with two kept, numt
    // ends at 2.
    z->numv = z->numt = z->numt_f = z->numv_f = 0;
    z->nump_used = z->nump_unconfig = 0;
    z->qx_zid_flags = 0;
    z->errors = 0;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        z->active_vdisks[v] = z->active_mddisks[v] = z->active_mddisks_status[v] = QX_NONE;
        z->vdisks_found[v] = z->shown_vrefs[v] = QX_NO_REF;
    }
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (r.kept[t]) {
            z->numt++;  // still loaded: its tables stay described by its entry
            continue;
        }
        tdisk* td = &z->tdisks[t];
        // active_tdisks and tref are the pair take_down_all tests for an empty slot, so both are
        // cleared and a later reset passes over it.
        z->active_tdisks[t] = QX_NONE;
        z->tdisks_found[t] = QX_NO_REF;
        td->tref = QX_NO_REF;
        td->status = QX_TD_UNCONFIGURED;
        td->lun = QX_NONE;
    }
}

// Every LUN left, except those of drives kept loaded: their requests still end through their entries.
int32_t unregister_remaining(reset_run& r) {
    zid* z = r.z;
    bool any_kept = false;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) any_kept = any_kept || r.kept[t];
    // With nothing kept, one call removes all LUNs; the loop below is needed only when some must
    // be spared.
    if (!any_kept) return qx_unregister_all_hluns(z);
    int32_t sum = 0;
    for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) {
        hlun* e = &z->hluns[l];
        if (e->status != QX_TD_ONLINE) continue;
        // The range check on e->t has to precede its use as an index into kept.
        if ((e->type == QX_LUN_TDISK || e->type == QX_LUN_RAM) && e->t < QX_MAX_TDISKS && r.kept[e->t]) continue;
        // The results are added up and the walk goes on after a failure; the caller tests the sum
        // only for nonzero.
        sum += qx_unregister_hlun(e);
    }
    return sum;
}

// Every drive slot in order; 0 or the code that ended the reset.
int32_t take_down_all(reset_run& r, int32_t* last) {
    zid* z = r.z;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        // A slot is skipped only when both marks are empty; a drive with a reference but no active
        // entry is still taken down.
        if (z->active_tdisks[t] == QX_NONE && td->tref == QX_NO_REF) continue;
        int32_t rc = take_down(r, td);
        // Tested before the general failure check, so a busy drive under force is marked and the
        // walk continues. Other negative codes under force do not mark the slot, and
        // reset_remaining then clears its entry.
        if (rc == QX_ERROR_HOST_ACTIVE && r.force) {
            r.kept[t] = true;
            continue;
        }
        if (rc < 0 && !r.force) {
            qx_printk_level("qx_setup: cannot unmount tDisk[%d]... exiting reset_all\n", (int)t);
            return rc;
        }
        *last = rc;
    }
    return 0;
}

}  // namespace

// Works from the outside of each drive inwards: drives first, then leftover LUNs, then leftover
// vdisks, and the tables last, since the earlier steps still find their work through them. Without
// force the first failure ends it, and drives already unplugged stay so.
int32_t reset_all(zid* z, int32_t verbose, int32_t force) {
    if (!z) return QX_ERROR_NOROOT;
    if (pending_update(z) && !force) {
        qx_printk_level("qx_setup: ** warning, aborting delete all due to pending metadata update\n");
        if (verbose) qx_log_ret_printf("*** Aborting delete due to pending metadata update ... try again\n");
        return QX_ERROR_BUSY;
    }
    // Reached with an update pending only under force, where these writes drop it.
    z->updating_meta = 0;
    z->update_meta_full = z->update_meta_config = 0;
    z->update_meta_cnt_tdisk = QX_NONE;
    qx_printk_level("qx_setup: Unloading tDisks (f=%d) ---{", (int)force);
    if (verbose) qx_log_ret_printf("Turning off global promotes %s\n", force ? "with force override ..." : "");
    // The switch is read here, before the next call turns it off; read later, the restore would
    // put back 0. The empty braces start every kept flag as false.
    reset_run r = {z, verbose, force, qx_stat_get(z->tiering), {}};
    qx_set_global_promotes(z, 0);
    int32_t last = 0;
    if (int32_t rc = take_down_all(r, &last)) {
        restore_tiering(r);
        return rc;
    }
    qx_printk_level("}---\n");
    // Restored before the remaining steps, so the error exit below needs no restore of its own.
    restore_tiering(r);
    qx_printk_level("qx_setup: unregistering any remaining devices ...\n");
    if (unregister_remaining(r) != 0) {
        qx_printk_level("qx_setup: *** error, unable to de-register all remaining luns\n");
        if (verbose)
            qx_log_ret_printf("*** Error, unable to de-register all remaining luns - please unload and reload tiering "
                              "engine\n");
        if (!force) return QX_ERROR_UNREGISTER;
    }
    remove_standalone_vdisks(r);
    reset_remaining(r);
    // A kept drive decides the result, even when later drives unplugged with 0, so the caller
    // learns that the reset was not complete.
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (r.kept[t]) last = QX_ERROR_HOST_ACTIVE;
    qx_printk_level("qx_setup: reset_all complete!\n");
    return last;
}

static void rescan_members(zid* z, int32_t verbose) {
    // Has to precede the loop, which passes over the members held here.
    qx_ddf_hold_stale_members(z);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_UNUSED || pd->held_stale == QX_PD_STALE_HELD) continue;
        // Shifting by addr_shift gives bytes, and 30 bits down gives whole GiB, rounded down:
        // raw_size 0x40000000 with a shift of 9 is 2^39 bytes, shown as 512.
        uint64_t gib = (pd->raw_size << pd->addr_shift) >> 30;
        if (verbose)
            qx_log_ret_printf("pDrive port[%d] size=0x%llx, name=%.16s, %lluGiB\n", (int)p,
                              (unsigned long long)pd->raw_size, pd->name, (unsigned long long)gib);
        qx_printk_level("qx_user: pDisk port[%d] size=0x%llx, name=%.16s, %lluGiB\n", (int)p,
                        (unsigned long long)pd->raw_size, pd->name, (unsigned long long)gib);
        // A failed read is logged and the walk goes on, so one bad member does not keep the others
        // from being scanned.
        if (qx_ddf_scan_pdisk(z, pd, p) < 0) qx_printk_level("*** Error reading DDF on pDisk[%d]\n", (int)p);
        if (pd->foreign) {
            if (verbose) qx_log_ret_printf("Scanning MD Extended DDF Region for Quolbex Parameters\n");
            qx_ddf_scan_extended(z, pd);
        }
    }
}

// Without reset, the loaded drives are not taken down and only the scan and import run. With it, a
// negative code from reset_all returns before any member is read.
int32_t qx_reset_and_rescan(zid* z, int32_t reset, int32_t verbose, int32_t force) {
    if (!z) return QX_ERROR_NOROOT;
    int32_t rc = 0;
    if (reset) {
        if (verbose) qx_log_ret_printf("Resetting all tDrives ...\n");
        rc = reset_all(z, verbose, force);
        if (rc < 0) return rc;
    } else if (verbose) {
        qx_log_ret_printf("Scanning metadata for new configurations ...\n");
    }
    z->nump_left = z->nump;
    // The found counts are taken over as totals after the scan, so they start at zero; otherwise
    // an earlier scan would be counted in.
    z->numt_f = z->nump_f = z->numv_f = z->nump_config = 0;
    if (verbose) qx_log_ret_printf("Scanning %d pDrive(s) for existing configuration ...\n", (int)z->nump);
    rescan_members(z, verbose);
    z->nump_used = z->nump_config;
    // Guards the narrow unsigned field: 4 members with 6 configured gives 0, where the plain
    // difference of -2 would be stored as 254.
    z->nump_left = (uint8_t)(z->nump >= z->nump_config ? z->nump - z->nump_config : 0);
    z->numt = z->numt_f;
    z->numv = z->numv_f;
    qx_ddf_check_params(z);
    if (z->nump_config) {
        if (verbose) qx_log_ret_printf("Loading tiered volume configuration from metadata\n");
        rc = qx_ddf_import_config(z);
        // What was found is loaded now, as the start-up leaves it: a later scan for new devices takes none
        // of it for new.
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) z->tdisks_found[t] = QX_NO_REF;
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) z->vdisks_found[v] = QX_NO_REF;
        // Safe to clear only here, after numt and numv have taken these counts over above.
        z->numt_f = z->numv_f = 0;
        int32_t luns = qx_prep_host_luns(z);
        // A failure leaves z->luns at its former value, and registration is still attempted.
        if (luns < 0) {
            if (verbose) qx_log_ret_printf("*** Error preparing host luns\n");
        } else {
            z->luns = (uint8_t)luns;
        }
        rc = qx_register_host_luns(z);
        if (rc < 0) {
            // Both ways return the same code; a verbose run only adds the error line and the disk
            // totals first.
            if (!verbose) return rc;
            qx_log_ret_printf("*** Error registering host luns\n");
        }
    }
    if (verbose) qx_log_ret_printf("Total disks used = %d, available = %d\n", (int)z->nump_used, (int)z->nump_left);
    return rc;
}
