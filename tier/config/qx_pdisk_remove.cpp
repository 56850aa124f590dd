// A member taken out: on surprise removal (always forced), a delete command or a management set code.
// Its tier devices degrade or fail by their redundancy, its drive degrades or fails (and is unmounted
// when the policy asks for it), and the member leaves the configuration.
#include <cstring>

#include "qx_ddf_init.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_hotplug.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_teardown.h"
#include "qx_vmap_layout.h"

// Removal starts in qx_ddf_remove_pdisk, which sorts the member by status. One outside any device
// goes straight to qx_ddf_delete_pdisk, while a configured, unplugged or failed one first passes
// through mark_vdisks and handle_drive. That order matters, because the choice between failing and
// degrading the drive reads the tier device states just set. An error from the drive step stops
// the removal before the slot is given up. The slot, its pd_order entry and the engine's device
// counts are shared state, and the PD records are rebuilt from pd_order at the end of a clearing
// delete.
#define QX_META_WAIT_MS 30000u
#define QX_RAID5 5u
#define QX_RAID6 6u
#define QX_RAID1E 16u
#define QX_TD_INIT_DEGRADED_CT 8u

namespace {

// Gates the qx_log_ret_printf lines, which answer a running command; the kernel log lines are
// written either way.
bool cmd_active(zid* z) { return z->log_call_active != 0; }

void dec_counts(zid* z, bool config) {
    qx_dec_dev_count("numpdisks", &z->nump);
    if (z->nump_f) qx_dec_dev_count("numpdisks_found", &z->nump_f);
    qx_dec_dev_count("numpdisks_left", &z->nump_left);
    if (config) qx_dec_dev_count("numpdisks_config", &z->nump_config);
}

// A mode not listed here counts as keeping no copy, so mark_vdisks fails the device instead of
// degrading it.
bool redundant(uint32_t mode) { return mode == QX_VD_MIRROR || mode == QX_RAID5 || mode == QX_RAID6 || mode == QX_RAID1E; }

// Each tier device on the member: degraded when it keeps a copy, failed (and its own LUN removed) when not.
// True when one was degraded.
bool mark_vdisks(zid* z, pdisk* pd, bool cmd) {
    bool degraded = false;
    for (uint32_t s = 0; s < QX_PDISK_PART_SLOTS; s++) {
        uint32_t v = pd->vnum[s];
        // QX_NONE marks an empty partition slot and is skipped silently; another number out of
        // range is logged and skipped, so that it never indexes vdisks.
        if (v == QX_NONE) continue;
        if (v >= QX_MAX_VDISKS) {
            qx_printk_level("  bad vdisk num %d while removing/unplugging pDisk[%d\n", (int)v, (int)pd->num);
            continue;
        }
        vdisk* vd = &z->vdisks[v];
        qx_printk_level("  pDisk[%d] is a member of vDisk%d, mode=%d, tier=%d\n", (int)pd->num, (int)v, (int)vd->mode,
                        (int)vd->tier);
        if (cmd) qx_log_ret_printf("pDisk[%d is a member of vDisk%d, mode=%d, tier=%d\n", (int)pd->num, (int)v, (int)vd->mode, (int)vd->tier);
        if (redundant(vd->mode)) {
            qx_printk_level("  vDisk%d status changed to degraded\n", (int)v);
            if (cmd) qx_log_ret_printf("vDisk%d status changed to degraded\n", (int)v);
            // active_vdisks carries the status in place of the device's own number while the
            // device is not whole; the rescan writes the number back when the member returns.
            vd->status = z->active_vdisks[v] = QX_VD_STATUS_OFFLINE;
            degraded = true;
            continue;
        }
        // The device has a host LUN of its own only when it is mounted and its lun is in range; a
        // device bound into a drive is shown through the drive, which handle_drive deals with
        // afterwards.
        if (vd->status == QX_VD_STATUS_MOUNTED && vd->lun < QX_MAX_HLUNS && qx_unregister_hlun(&z->hluns[vd->lun])) {
            qx_printk_level("qx_user: *** error, lun%d ID:%p (vDrive[%d]) not recognized\n", (int)vd->lun,
                            (void*)&z->hluns[vd->lun], (int)v);
            if (cmd) qx_log_ret_printf("Error, lun%d ID:%p (vDrive[%d]) not recognized. Cannot delete.\n", (int)vd->lun, (void*)&z->hluns[vd->lun], (int)v);
        }
        qx_printk_level("  vDisk%d status changed to failed\n", (int)v);
        if (cmd) qx_log_ret_printf("vDisk%d status changed to failed\n", (int)v);
        vd->status = z->active_vdisks[v] = QX_VD_STATUS_FAILED;
    }
    return degraded;
}

// A copy-tier drive whose slow tier is bound and ready keeps every page there.
bool can_go_on(zid* z, tdisk* td) {
    if (td->mode != QX_MODE_COPYTIER) return false;
    vdisk* slow = qx_get_tier_vdisk_ptr(z, td, 1);
    return slow && slow->status == QX_VD_STATUS_OK;
}

// The drive's host I/O waits (busy) and promotion stays off while its copies are given up (each page
// served from its slow copy, which the duplicate writes kept current); the drain first lets requests
// mapped through the old map end.
int32_t rebuild_map_fenced(zid* z, tdisk* td) {
    int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, false, 0);
    // The map is still untouched at this point, so a failed drain ends the removal with the copies
    // in place.
    if (rc) return rc;
    td->init = QX_TD_INIT_DEGRADED_CT;
    // Done between drain and release, so no host request is mapped while the copies disappear.
    qx_vmap_drop_copies(td);
    qx_teardown_release(td);
    qx_stat_put(z->update_meta_full, (uint8_t)1);
    // A wait that runs out does not fail the removal: the success line is just not logged, and the
    // caller goes on.
    if (qx_wait_meta_update(&z->update_meta_full, QX_META_WAIT_MS) == 0) qx_printk_level("Updated metadata OK\n");
    return 0;
}

// Takes the drive away from the host and then marks it failed. Every error up to the detach is
// answered as QX_ERROR_UNREGISTER, which makes the callers stop with the member still in its slot
// and the drive's status unchanged.
int32_t fail_drive(zid* z, tdisk* td, pdisk* pd, int32_t force, bool cmd) {
    if (td->status != QX_TD_ONLINE && td->status != QX_TD_DEGRADED) {
        qx_printk_level("qx_ddf_cfg: Skipping unregister tdisk %d as not online: status=%Xh\n", (int)td->num, td->status);
    } else {
        qx_printk_level("qx_ddf_cfg: Unregister tdisk %d\n", (int)td->num);
        if (cmd) qx_log_ret_printf("Unregistering tDisk[%d] with host\n", (int)td->num);
        // Requests in flight end while the LUN entry still describes the drive.
        int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, false, cmd ? 1 : 0);
        if (rc == 0 && qx_detach_tdisk_from_host(td, 1, 0) != 0) rc = QX_ERROR_UNREGISTER;
        if (rc) {
            // The drain holds host I/O back, so the hold has to be lifted on this path too;
            // otherwise the requests of a drive that stays mounted would keep waiting.
            qx_teardown_release(td);
            qx_printk_level("qx_ddf: *** error un-mounting tdisk %d\n", (int)td->num);
            if (cmd) qx_log_ret_printf("Error un-mounting tdisk %d\n", (int)td->num);
            return QX_ERROR_UNREGISTER;
        }
    }
    td->status = QX_TD_FAILED;
    qx_set_tdisk_pdisks_config(td, QX_TD_FAILED);
    memset(td->Sysname, 0, sizeof td->Sysname);
    z->active_tdisks[td->num] = QX_TD_FAILED;
    // Released after the status is set, so that a request held until now meets a drive already
    // marked failed.
    qx_teardown_release(td);
    // An unplugged member keeps its device and drive bindings, because qx_ddf_add_missing_pdisk
    // follows vnum and tnum to put it back when it returns.
    if (pd->status == QX_PD_UNPLUGGED) return 0;
    qx_unplug_tdisk(z, td, cmd ? 1 : 0, 0, force);
    for (uint32_t s = 0; s < QX_PDISK_PART_SLOTS; s++) {
        uint32_t v = pd->vnum[s];
        if (v >= QX_MAX_VDISKS) continue;
        qx_detach_vdisk_from_pdisk(z, &z->vdisks[v]);
        // The test keeps the count from passing below zero.
        if (td->numv) td->numv--;
    }
    return 0;
}

int32_t degrade_drive(zid* z, tdisk* td, bool cmd) {
    qx_printk_level("qx_ddf: tDisk%d status changed to degraded (m=%d)\n", (int)td->num, (int)td->mode);
    if (cmd) qx_log_ret_printf("tDisk%d status changed to degraded\n", (int)td->num);
    td->status = QX_TD_DEGRADED;
    qx_set_tdisk_pdisks_config(td, QX_TD_DEGRADED);
    // Only a copy-tier drive has copies to give up; the other modes just carry the degraded
    // status.
    if (td->mode == QX_MODE_COPYTIER) return rebuild_map_fenced(z, td);
    return 0;
}

int32_t handle_drive(zid* z, pdisk* pd, bool degraded, int32_t force, bool cmd) {
    // A member whose tnum is out of range, negative included, belongs to no drive, so there is
    // nothing to change and the removal goes on.
    if (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) return 0;
    tdisk* td = &z->tdisks[pd->tnum];
    qx_printk_level("qx_ddf_cfg: Member of tDisk%d, mode=%d\n", (int)td->num, (int)td->mode);
    if (cmd) qx_log_ret_printf("  member of tDisk%d\n", (int)td->num);
    bool goes_on = can_go_on(z, td);
    if (qx_stat_get(td->on)) {
        qx_printk_level("qx_setup: Stopping promotes on tdisk %d: st=%Xh\n", (int)td->num, td->status);
        if (cmd) qx_log_ret_printf("Stopping promotes on tDisk[%d] %.40s ...\n", (int)td->num, td->Sysname);
        qx_set_tdisk_promotes(td, 0);
    }
    // Whatever the switch said: a move or scan pass still on the drive is awaited before it changes.
    qx_wait_promotes_stop(td, QX_TEARDOWN_PROMOTE_MS);
    // Failing needs all three: no device was degraded, the policy asks for unmounting, and no
    // ready slow tier is left. For example, losing a plain fast tier of a copy-tier drive gives
    // degraded=false but goes_on=true, so the drive is degraded; losing its plain slow tier gives
    // goes_on=false, so with the policy set it is failed.
    if (!degraded && z->unmount_tdisk_missing_pdisk && !goes_on) return fail_drive(z, td, pd, force, cmd);
    return degrade_drive(z, td, cmd);
}

int32_t remove_unconfigured(zid* z, pdisk* pd, uint32_t slot, int32_t force) {
    switch (pd->status) {
    case QX_PD_MOVED: {
        qx_printk_level("  _removing missing initialized pDisk%d that has been moved\n", (int)slot);
        int32_t rc = qx_ddf_delete_pdisk(z, slot, 0);
        dec_counts(z, true);
        return rc;
    }
    case QX_PD_BOUND: {
        qx_printk_level("  _removing uninitialized pDisk%d\n", (int)slot);
        uint8_t saved = z->force_switch;
        z->force_switch = (uint8_t)(force ? 1 : 0);
        // Clear is 0 because the member was never initialised, so there are no records of its own
        // to erase.
        int32_t rc = qx_ddf_delete_pdisk(z, slot, 0);
        z->force_switch = saved;
        dec_counts(z, false);
        return rc;
    }
    default: {
        qx_printk_level("  _removing initialized pDisk%d\n", (int)slot);
        int32_t rc = qx_ddf_delete_pdisk(z, slot, 1);
        dec_counts(z, true);
        return rc;
    }
    }
}

int32_t remove_configured(zid* z, pdisk* pd, uint32_t slot, int32_t force, bool cmd) {
    if (cmd) qx_log_ret_printf("pDisk%d, %.16s is currently configured in a vdisk or tdisk\n", (int)slot, pd->name);
    qx_printk_level("  _removing initialized pDisk%d, part of vdisk or tdisk\n", (int)slot);
    // Tested before mark_vdisks, so a refused removal has changed nothing.
    if (!force) {
        if (cmd) qx_log_ret_printf("*** no changes made - use 'f' to force removal\n");
        return QX_ERROR_INVALID;
    }
    bool degraded = mark_vdisks(z, pd, cmd);
    // A non-zero result leaves before the slot is deleted and the counts are lowered, though the
    // tier devices have already been marked.
    if (int32_t rc = handle_drive(z, pd, degraded, force, cmd)) return rc;
    int32_t rc;
    if (pd->status != QX_PD_UNPLUGGED) {
        qx_printk_level("  _force deleting configured pDisk%d and updating DDF\n", (int)slot);
        rc = qx_ddf_delete_pdisk(z, slot, 1);
    } else {
        qx_printk_level("  _configured %.16s pDisk%d unplugged\n", pd->name, (int)slot);
        // The disk is gone, so its metadata cannot be erased; clear is 0 and the slot is kept as a
        // missing member.
        rc = qx_ddf_delete_pdisk(z, slot, 0);
    }
    dec_counts(z, false);
    return rc;
}

// The PD records rebuilt from the slots in use and written to every configured member.
int32_t rewrite_pd_records(zid* z) {
    ddf_pd_entry* e = static_cast<ddf_pd_entry*>(z->ddf_pd_entries);
    // The loop stops at the smaller of the two limits; entries past it keep the 0xFF fill.
    memset(e, 0xFF, sizeof(ddf_pd_entry) * DDF_MAX_PD_ENTRIES);
    for (uint32_t p = 0; p < QX_MAX_PDISKS && p < DDF_MAX_PD_ENTRIES; p++) {
        // Both 0 and QX_NO_REF mean no member to record: 0 is left by an unplugged one, QX_NO_REF
        // by a deleted one.
        if (z->pd_order[p] != QX_NO_REF && z->pd_order[p] != 0)
            qx_ddf_fill_pd_entry(&z->pdisks[p], &e[p]);
        else
            qx_ddf_init_pd_entry(&e[p]);
    }
    return qx_ddf_update_pd_records(z, e) == 0 ? 0 : QX_ERROR_INVALID;
}

}  // namespace

int32_t qx_ddf_remove_pdisk(zid* z, uint32_t slot, int32_t force) {
    if (!z || !z->sector_buf) {
        qx_printk_level("qx_ddf: *** program error - ddf_buf not initialized%p\n", z ? (void*)z->sector_buf : nullptr);
        return QX_ERROR_NOMEM;
    }
    if (slot >= QX_MAX_PDISKS) return QX_ERROR_INVALID;
    pdisk* pd = &z->pdisks[slot];
    bool cmd = cmd_active(z);
    qx_printk_level("qx_ddf_cfg: remove pdisk[%d] status = %x\n", (int)slot, pd->status);
    int32_t rc;
    switch (pd->status) {
    case QX_PD_MOVED:
    case QX_PD_BOUND:
    case QX_PD_INITIALISED:
    case QX_PD_FOREIGN:
        rc = remove_unconfigured(z, pd, slot, force);
        break;
    case QX_PD_CONFIGURED:
    case QX_PD_UNPLUGGED:
    case QX_PD_ERROR_FAILED:
        rc = remove_configured(z, pd, slot, force, cmd);
        // These two codes are answered as they are; any other error leaves through the end of the
        // function, where the success line is skipped because rc is not 0.
        if (rc == QX_ERROR_INVALID || rc == QX_ERROR_UNREGISTER) return rc;
        break;
    case QX_PD_UNUSED:
        if (cmd) qx_log_ret_printf("qx_ddf: *** error, pDisk%d doesn't exist\n", (int)slot);
        return QX_ERROR_INVALID;
    default:
        if (cmd) qx_log_ret_printf("qx_ddf: *** error removing pdisk %d - unrecognized status\n", (int)slot);
        return QX_ERROR_INVALID;
    }
    if (rc == 0 && cmd) qx_log_ret_printf("Removed pDisk[%d] from Tiering Driver\n", (int)slot);
    return rc;
}

// Gives up one slot in a way that depends on its status: an unplugged member stays known, a moved
// one is dropped from memory, and the rest are closed and emptied. Only this last path looks at
// clear, which asks for the metadata to be erased and the PD records to be rewritten.
int32_t qx_ddf_delete_pdisk(zid* z, uint32_t slot, int32_t clear) {
    if (!z || !z->sector_buf) {
        qx_printk_level("qx_ddf: *** program error - ddf_buf not initialized%p\n", z ? (void*)z->sector_buf : nullptr);
        return QX_ERROR_NOMEM;
    }
    if (slot >= QX_MAX_PDISKS) return QX_ERROR_INVALID;
    pdisk* pd = &z->pdisks[slot];
    pd->major = pd->minor = QX_NONE;
    // Status, ref and GUID stay as they are on this path, so the slot still stands for the missing
    // disk; just its order entry, name and open file go.
    if (pd->status == QX_PD_UNPLUGGED) {
        qx_printk_level("qx_ddf_cfg: removing missing disk %d %.16s ...\n", (int)slot, pd->name);
        z->pd_order[slot] = 0;
        memset(pd->name, 0, sizeof pd->name);
        // The 7 bytes carry no terminator; the memset before supplies the zeros after them.
        memcpy(pd->name, "missing", 7);
        close_backend_file(pd);
        qx_printk_level("qx_ddf_cfg: %.16s disk %d closed\n", pd->name, (int)slot);
        return 0;
    }
    if (pd->status == QX_PD_MOVED) {
        qx_printk_level("qx_ddf_cfg: removing missing disk %d %.16s from RAM slot only...\n", (int)slot, pd->name);
        z->pd_order[slot] = pd->status = pd->ref = QX_NO_REF;
        qx_reset_pdisk_entry(pd, slot);
        memset(pd->ddf_guid, 0, sizeof pd->ddf_guid);
        return 0;
    }
    qx_printk_level("qx_ddf_cfg: removing disk %d %.16s ...\n", (int)slot, pd->name);
    if (clear) {
        // The eraser answers the bytes of its last write on success: only a negative result failed.
        int32_t rc = qx_ddf_clear_meta(z, pd, 0);
        if (rc > 0) rc = 0;
        // Without force_switch a failed erase returns before the slot is emptied, so the member
        // stays listed; with it, the slot is given up although the old metadata may still be on
        // the disk.
        if (rc && !z->force_switch) {
            qx_printk_level("qx_ddf_cfg: *** error, cannot clear metadata on %.16s pDisk%d\n", pd->name, (int)slot);
            if (cmd_active(z)) qx_log_ret_printf("*** Error, cannot clear metadata on %.16s pDisk%d\n", pd->name, (int)slot);
            return rc;
        }
        if (rc) qx_printk_level("qx_ddf_cfg: force deleting disk ...\n");
    }
    z->pd_order[slot] = pd->status = pd->ref = QX_NO_REF;
    qx_reset_pdisk_entry(pd, slot);
    memset(pd->ddf_guid, 0, sizeof pd->ddf_guid);
    close_backend_file(pd);
    if (!clear) return 0;
    // Comes after pd_order was reset, so the deleted slot is written as an empty entry to the
    // remaining members. An error here means the records were not all updated, while the slot in
    // memory is already free.
    return rewrite_pd_records(z);
}
