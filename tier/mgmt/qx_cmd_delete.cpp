// The delete command: a tiered drive (with its tier devices and their members' metadata on request), a
// tier device, or a member device. The teardown operations (unload, detach) are the engine's teardown's,
// the configuration removals the configuration code's.
#include <cstring>

#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_hotplug.h"
#include "qx_intent.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_set_rows.h"
#include "qx_shape_keep.h"
#include "qx_teardown.h"
#include "qx_user_opts.h"

#define QX_DELETE_MAX_OPTIONS 3u
#define QX_ERR_IN_USE (-66)
#define QX_ERR_UNREGISTER (-61)
#define QX_ERR_NO_VDISK (-74)
#define QX_PD_UNASSIGNED 255u

namespace {

int32_t delete_option(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp, void*) {
    const uint64_t n = o.number;
    switch (o.letter) {
    case 't':
        if (n >= QX_MAX_TDISKS && n != QX_TNUM_BY_NAME) return qx_opt_out_of_range('t', n, QX_MAX_TDISKS);
        cp->tnum = (uint32_t)n;
        break;
    case 'v':
        if (n >= QX_MAX_VDISKS) return qx_opt_out_of_range('v', n, QX_MAX_VDISKS);
        cp->vnum = (uint32_t)n;
        cp->target = QX_TARGET_DEL_VDISK;
        break;
    case 'd':
        if (n >= QX_MAX_PDISKS) return qx_opt_out_of_range('d', n, QX_MAX_PDISKS);
        cp->devicenum = (int32_t)n;
        cp->target = QX_TARGET_DEL_PDISK;
        break;
    case 'n':
        qx_opt_name(w, o, cp);
        if (cp->tnum == QX_NONE) cp->target = QX_TARGET_DEL_PDISK;
        return QX_WALK_LAST;
    case 's': cp->value = (uint32_t)n; break;
    case 'f': qx_opt_force(cp); return QX_WALK_SKIP;
    default: return QX_WALK_SKIP;
    }
    return QX_WALK_TAKEN;
}

bool any_vdisk(zid* z) {
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        if (z->active_vdisks[v] != QX_NONE) return true;
    return false;
}

bool any_pdisk(zid* z) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pd_order[p] != QX_NO_REF) return true;
    return false;
}

int32_t delete_pdisk(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    if (!any_pdisk(z) && !cp->force) {
        qx_log_ret_printf("*** cannot delete, no pDrives\n");
        return QX_ERROR_GENERIC;
    }
    int32_t p = cp->devicenum >= 0 ? cp->devicenum : qx_user_pdisk_by_name(z, cp->name);
    qx_log_ret_printf("qx_user: DELETE DISK command: d=%d n=%s f=%d\n", (int)p, cp->name, (int)cp->force);
    if (p < 0 || z->pd_order[p] == QX_NO_REF) {
        qx_log_ret_printf("*** Error, bad pDrive number %d\n", (int)p);
        return QX_ERROR_MEMBER;
    }
    if (cp->value > 1) {  // neither removes nor unplugs: refused, not answered done
        qx_log_ret_printf("Error, bad value %u (s=0 removes the pDrive, s=1 unplugs it)\n", cp->value);
        return QX_ERROR_INVALID;
    }
    pdisk* pd = &z->pdisks[p];
    if (pd->numparts && cp->value != 1)
        qx_log_ret_printf("** Warning, deleting d=%d with partitions=%d\n", (int)p, (int)pd->numparts);
    if (cp->value == 0) return qx_ddf_remove_pdisk(z, pd->num, (int32_t)cp->force);
    return qx_ddf_unplug_pdisk(z, pd);
}

// Finds the drive named by `name` among the configured drives: its slot, or -1; said in the reply.
int32_t tdisk_by_name(zid* z, const char* name) {
    bool by_sysname = false;
    const int32_t t = qx_user_tdisk_by_name(z, name, &by_sysname);
    if (t >= 0)
        qx_log_ret_printf(by_sysname ? "Matched sysname %s\n" : "Matched name %s\n", name);
    else
        qx_log_ret_printf("Invalid name or system name not set: %s (try tDrive Product ID)\n", name);
    return t;
}

int32_t unregister_tdisk(zid* z, tdisk* td) {
    if (td->status != QX_TD_ONLINE) return 0;
    qx_log_ret_printf("Unregistering tDrive[%d] with host\n", (int)td->num);
    if (td->lun >= QX_MAX_HLUNS) {
        qx_log_ret_printf("Invalid lun number %d for tDrive[%d]. Check tDrive configuration.\n", (int)td->lun,
                          (int)td->num);
        return QX_ERR_IN_USE;
    }
    hlun* e = qx_get_hlun(z, td->lun);
    if (qx_unregister_hlun(e)) {
        qx_log_ret_printf("Error, lun%d ID:%p (tDrive[%d]) not recognized. Cannot delete.\n", (int)td->lun, (void*)e,
                          (int)td->num);
        return QX_ERR_UNREGISTER;
    }
    return 0;
}

struct noted_members {
    uint32_t count;
    pdisk* pds[2 * QX_MAX_VDISK_MEMBERS];
};

// Detaches both tiers (noting their members); the sum of the detach results.
int32_t detach_tiers(zid* z, tdisk* td, vdisk* tiers[2], noted_members* noted) {
    int32_t sum = 0;
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = tiers[tier];
        if (!vd) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (pd) noted->pds[noted->count++] = pd;
        }
        sum += qx_detach_vdisk_from_tier(z, td, vd, tier);
    }
    return sum;
}

// A member whose metadata is not cleared: one that keeps a tier device (its delete taken back or
// refused), by device number, else QX_NONE.
struct kept_devices {
    uint32_t of_member[QX_MAX_PDISKS];
};

// The number of members whose metadata could not be cleared, the members keeping a device among them.
uint32_t clear_members(zid* z, const noted_members& noted, const kept_devices& kept) {
    qx_log_ret_printf("Deleting pDrive(s)...\n");
    bool unhidden = false;
    uint32_t failures = 0;
    for (uint32_t i = 0; i < noted.count; i++) {
        pdisk* pd = noted.pds[i];
        if (pd->status == QX_PD_UNUSED || pd->status == QX_PD_BOUND) continue;
        if (pd->num < QX_MAX_PDISKS && kept.of_member[pd->num] != QX_NONE) {
            qx_log_ret_printf("*** Error, pDrive[%d] keeps vDrive[%u]: its delete did not hold, so its records are "
                              "not cleared\n", (int)pd->num, kept.of_member[pd->num]);
            failures++;
            continue;
        }
        qx_log_ret_printf("Clearing pDrive[%d] metadata: %.16s\n", (int)pd->num, pd->name);
        // Both erasers answer the bytes of their last write on success: only a negative result failed.
        if (int32_t rc = qx_ddf_clear_meta(z, pd, 0); rc < 0) {
            qx_log_ret_printf("Error %d\n", (int)rc);
            if (qx_ddf_anchor_held(z, pd)) {
                qx_log_ret_printf("*** Error, pDrive[%d] keeps its records: they could not be cleared\n", (int)pd->num);
                failures++;
                continue;
            }
            qx_log_ret_printf("  pDrive[%d] holds no records (its anchor is cleared), though not every sector of them "
                              "is\n", (int)pd->num);
        }
        if (z->controller_type == 3) {
            qx_log_ret_printf("  pDrive[%d] low sectors: \n", (int)pd->num);
            if (int32_t rc = qx_ddf_clear_low_lba(z, pd, 0); rc < 0)
                qx_log_ret_printf("Error %d clearing low sectors\n", (int)rc);
            if (!unhidden) qx_wrap_unhide_device(pd);
            unhidden = true;
        }
        pd->tnum = QX_PD_UNASSIGNED;
        pd->status = QX_PD_BOUND;
    }
    return failures;
}

// What a delete changes in memory before its rewrite reaches the members: tier devices, their members
// and the engine's counts of them as they were. A rewrite a member refused is taken back from them: that
// member keeps what it held, and the others are written with it again, so that every start finds it as it
// was. The drive's slot besides its devices:
struct drive_kept {
    tdisk td;
    uint32_t active_tdisk, tdisk_found;
    qx_devices_kept devices;
};

void keep_drive(zid* z, tdisk* td, vdisk* const tiers[2], drive_kept* k) {
    memcpy(&k->td, td, sizeof *td);
    k->active_tdisk = z->active_tdisks[td->num];
    k->tdisk_found = z->tdisks_found[td->num];
    k->devices.nvds = k->devices.npds = 0;
    for (uint32_t tier = 0; tier < 2; tier++)
        if (tiers[tier]) qx_keep_device(z, tiers[tier], &k->devices);
}

void put_drive_back(zid* z, tdisk* td, const drive_kept* k) {
    qx_put_devices_back(z, &k->devices);
    memcpy(td, &k->td, sizeof *td);
    z->active_tdisks[td->num] = k->active_tdisk;
    z->tdisks_found[td->num] = k->tdisk_found;
}

// The drive off its host and out of its tier devices in memory, its members noted; the members' records
// keep it until the rewrite.
int32_t take_out(zid* z, tdisk* td, vdisk* tiers[2], noted_members* noted) {
    z->active_tdisks[td->num] = QX_OFFLINE;
    td->status = QX_TD_OFFLINE;
    qx_set_tdisk_pdisks_config(td, QX_VD_SINGLE);
    *noted = {};
    return detach_tiers(z, td, tiers, noted);
}

// Whether one of the drive's own members kept the delete: it took the rewrite without the drive and
// refused the rewrite that put it back. The next start finishes such a delete, so the engine must too.
bool own_member_kept(zid* z, const qx_intent* in, const qx_member_marks* before, const qx_member_marks* after) {
    qx_member_marks now;
    qx_mark_member_errors(z, &now);
    for (uint32_t i = 0; i < in->nmembers; i++) {
        const int32_t p = qx_zid_pdisk_slot_by_ref(z, in->member_ref[i]);
        if (p < 0 || p >= (int32_t)QX_MAX_PDISKS) continue;
        const bool missed_change = after->errors[p] != before->errors[p];
        const bool missed_old = now.errors[p] != after->errors[p];
        if (missed_old && !missed_change) {
            qx_log_ret_printf("*** Error, pDrive[%d] kept the delete when it was taken back - the delete is "
                              "finished\n", (int)p);
            return true;
        }
    }
    return false;
}

struct delete_state {
    vdisk* tiers[2];
    noted_members noted;
    int32_t detached;
    const qx_intent* intent;
};

// The rewrite without the drive failed on a member: the drive is put back in memory and written again on
// every member. Where one of its own members kept the delete all the same, the delete is finished instead
// (`*finish`), and the drive is not shown to its host again; otherwise it is.
int32_t take_back_delete(zid* z, tdisk* td, const drive_kept* k, bool was_online, const qx_member_marks* before,
                         const qx_intent* intent, bool* finish) {
    qx_member_marks after;
    qx_mark_member_errors(z, &after);
    put_drive_back(z, td, k);
    qx_wait_metadata_overwrite(z, 1);
    *finish = own_member_kept(z, intent, before, &after);
    if (*finish) return 0;
    const int32_t rc = qx_change_taken_back(z, "delete", before, &after);
    // Every own member records the drive again (another drive's member that kept the delete lacks only
    // this drive's entry, which the drive's own members outrank): an intent left would outlive the drive.
    qx_intent_clear(z, intent);
    if (was_online && qx_user_mount_tdisk_lun(td, 1) != 0)
        qx_log_ret_printf("*** Error, tDrive[%d] could not be shown to its host again\n", (int)td->num);
    return rc;
}

// The drive leaves every member's records. Contract with the metadata writer: a drive whose status is
// unconfigured has no entry in the members' records; its tables stay loaded until the rewrite without it
// is answered. A rewrite a member refused is taken back when the drive was `kept`; a delete that holds on
// the members (written, or kept by one of its own members) leaves the drive unloaded and its intent
// cleared once every member took it, else kept for the next start to finish.
int32_t write_without_drive(zid* z, const qx_cmd_params* cp, tdisk* td, const drive_kept* kept, bool was_online,
                            delete_state* ds, bool* taken_back) {
    td->status = QX_TD_UNCONFIGURED;
    qx_log_ret_printf("Deleted tDrive OK\n");
    qx_member_marks before;
    qx_mark_member_errors(z, &before);
    int32_t written = qx_wait_metadata_overwrite(z, (int32_t)cp->force);
    *taken_back = kept && written < 0 && written != QX_ERROR_TIMEOUT;
    if (*taken_back) {
        bool finish = false;
        const int32_t rc = take_back_delete(z, td, kept, was_online, &before, ds->intent, &finish);
        if (!finish) return rc;
        *taken_back = false;
        ds->detached = take_out(z, td, ds->tiers, &ds->noted);
        td->status = QX_TD_UNCONFIGURED;
        written = qx_wait_metadata_overwrite(z, 1);
        if (written < 0 && written != QX_ERROR_TIMEOUT) written = qx_change_said_to_finish("delete");
    }
    td->status = QX_TD_OFFLINE;
    qx_unload_tdisk(z, td->num);
    z->tdisks_found[td->num] = QX_NO_REF;
    if (written == 0 && ds->intent) qx_intent_clear(z, ds->intent);
    return written;
}

// Deletes one of the drive's tier devices; a device whose delete did not hold (refused, or taken back)
// is noted on its members, which keep it. 0 or the delete's answer.
int32_t delete_tier_device(vdisk* vd, uint32_t force, kept_devices* kept) {
    pdisk* members[QX_MAX_VDISK_MEMBERS];
    uint32_t n = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
        if (pdisk* pd = qx_get_pdisk_ptr(qx_global_zid, vd, m)) members[n++] = pd;
    const int32_t rc = qx_user_delete_vdisk(vd, force);
    if (rc == 0 || rc == QX_ERROR_TO_FINISH) return rc;  // gone, now or at the next start
    for (uint32_t i = 0; i < n; i++)
        if (members[i]->num < QX_MAX_PDISKS) kept->of_member[members[i]->num] = vd->num;
    return rc;
}

// Once the drive is out of every member's records: its tier devices deleted and its members' metadata
// cleared as the line asks. A member that keeps records it should have lost fails the line, and the reply
// names what it keeps: a device whose delete did not hold, or the records it could not clear.
int32_t clear_drive_devices(zid* z, const qx_cmd_params* cp, vdisk* const tiers[2], int32_t detached,
                            const noted_members& noted) {
    uint32_t failures = 0;
    kept_devices kept;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) kept.of_member[p] = QX_NONE;
    if (detached == 0 || cp->force) {
        for (uint32_t tier = 0; tier < 2; tier++) {
            if (!tiers[tier]) continue;
            qx_log_ret_printf("Deleting vDrives in tier %d\n", (int)tier);
            if (delete_tier_device(tiers[tier], cp->force, &kept) != 0) failures++;
        }
    }
    if (cp->value >= 2 || cp->force) failures += clear_members(z, noted, kept);
    const int32_t written = qx_wait_metadata_overwrite(z, (int32_t)cp->force);
    if (failures == 0) return written;
    qx_log_ret_printf("*** Error, the tDrive is deleted but not every member's records of it could be cleared\n");
    return QX_ERROR_MEMBER;
}

int32_t take_drive_apart(zid* z, qx_cmd_params* cp, tdisk* td, bool may_take_back) {
    // Requests in flight end while the drive's LUN entry and tables still describe it, forced or not.
    if (int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, false, 1)) return rc;
    delete_state ds = {{qx_get_tier_vdisk_ptr(z, td, 0), qx_get_tier_vdisk_ptr(z, td, 1)}, {}, 0, nullptr};
    drive_kept* kept = nullptr;
    qx_intent intent;
    if (may_take_back) {
        kept = static_cast<drive_kept*>(qx_wrap_malloc(nullptr, sizeof(drive_kept), QX_MEM_TRACKED, 0));
        if (!kept) {
            qx_teardown_release(td);
            qx_log_ret_printf("*** Error, no memory to keep tDrive[%d] while it is deleted\n", (int)td->num);
            return QX_ERROR_NOMEM;
        }
        keep_drive(z, td, ds.tiers, kept);
        // Every own member records the delete before any record changes: a cut anywhere after is settled
        // by the next start one way on every member.
        qx_intent_of_drive(z, td, QX_INTENT_DELETE, &intent);
        if (qx_intent_write(z, &intent) != 0) {
            qx_wrap_dealloc(nullptr, kept);
            qx_teardown_release(td);
            return qx_change_said_taken_back("delete");
        }
        ds.intent = &intent;
    }
    const bool was_online = td->status == QX_TD_ONLINE;
    int32_t rc = unregister_tdisk(z, td);
    if (rc == 0) {
        ds.detached = take_out(z, td, ds.tiers, &ds.noted);
        bool taken_back = false;
        rc = write_without_drive(z, cp, td, kept, was_online, &ds, &taken_back);
        if (!taken_back && cp->value != 0 && rc != QX_ERROR_TO_FINISH) rc = clear_drive_devices(z, cp, ds.tiers, ds.detached, ds.noted);
    } else if (ds.intent) {
        qx_intent_clear(z, ds.intent);
    }
    if (kept) qx_wrap_dealloc(nullptr, kept);
    if (rc != 0) qx_teardown_release(td);
    return rc;
}

// The records of every member without the device: its members' configuration records, then every
// member's tables. QX_ERROR_MEMBER when a member could not be written.
int32_t write_without_device(zid* z, vdisk* vd, uint32_t v) {
    int32_t rc = 0;
    if (qx_ddf_remove_vdisk_vdc(z, vd) == 0) {
        qx_log_ret_printf("Updated local metadata tables OK\n");
    } else {
        qx_log_ret_printf("*** Error updating local metadata tables on one or more pDrives while removing vDrive%d\n", (int)v);
        rc = QX_ERROR_MEMBER;
    }
    if (qx_ddf_remove_vdisk(z, v) == 0) {
        qx_log_ret_printf("Updated global metadata tables OK\n");
    } else {
        qx_log_ret_printf("*** Error updating global metadata tables on one or more pDrives while removing vDrive%d\n", (int)v);
        rc = QX_ERROR_MEMBER;
    }
    return rc;
}

// The device's own member that took a write of its delete: its record (written first) no longer holds the
// device, or its tables no longer count it configured, and a start finds the device gone; -1 when none did.
int32_t own_member_took_delete(const qx_devices_kept* k, const qx_member_marks* before) {
    qx_member_marks now;
    qx_mark_member_errors(qx_global_zid, &now);
    for (uint32_t i = 0; i < k->npds; i++) {
        const uint32_t p = k->pds[i]->num;
        if (p < QX_MAX_PDISKS && now.landed[p] != before->landed[p]) return (int32_t)p;
    }
    return -1;
}

// A delete one of the device's own members took holds: the rewrite without it is tried once more, and what
// a member still refuses is left for the next start, which finds the device gone.
int32_t finish_device_delete(zid* z, vdisk* vd, int32_t member) {
    qx_log_ret_printf("*** Error, pDrive[%d] keeps the tier device delete: vDrive[%d] is not put back\n", (int)member,
                      (int)vd->num);
    if (write_without_device(z, vd, vd->num) == 0) return 0;
    return qx_change_said_to_finish("tier device delete");
}

// The device's delete did not reach every member: it is put back in memory, its records written again on
// every member, and its host LUN shown again.
int32_t take_back_device(zid* z, vdisk* vd, const qx_devices_kept* k, bool was_mounted, const qx_member_marks* before) {
    qx_member_marks after;
    qx_mark_member_errors(z, &after);
    qx_put_devices_back(z, k);
    qx_ddf_rewrite_vdc(z);
    qx_ddf_remove_vdisk(z, vd->num);  // every member's tables as memory holds them, the device among them
    const int32_t rc = qx_change_taken_back(z, "tier device delete", before, &after);
    if (was_mounted && qx_user_mount_vdisk_lun(vd) != 0)
        qx_log_ret_printf("*** Error, vDrive[%d] could not be shown to its host again\n", (int)vd->num);
    return rc;
}

}  // namespace

void qx_user_drop_unwritten_tdisk(zid* z, tdisk* td) {
    vdisk* tiers[2] = {qx_get_tier_vdisk_ptr(z, td, 0), qx_get_tier_vdisk_ptr(z, td, 1)};
    noted_members noted;
    take_out(z, td, tiers, &noted);
    td->status = QX_TD_UNCONFIGURED;
    qx_unload_tdisk(z, td->num);
    z->tdisks_found[td->num] = QX_NO_REF;
}

int32_t qx_user_take_apart_new_tdisk(zid* z, tdisk* td) {
    qx_cmd_params cp = {};
    cp.value = 0;  // the tier devices stay, stand-alone
    cp.force = 1;  // the rewrite is waited for whatever its time
    return take_drive_apart(z, &cp, td, false);
}

int32_t qx_user_delete_vdisk(vdisk* vd, uint32_t force) {
    zid* z = qx_global_zid;
    if (vd->config == QX_VD_CONFIG_TIER || vd->config == QX_OFFLINE) {
        if (!force) {
            qx_log_ret_printf("Cannot delete vDrive as it's part of tDrive %d\n", (int)vd->tdref);
            return QX_ERR_IN_USE;
        }
        qx_log_ret_printf("Warning deleting vDrive%d that may be part of a tier ...\n", (int)vd->num);
    }
    if (vd->config == QX_NONE) qx_log_ret_printf("Warning, vDrive[%d] not configured\n", (int)vd->num);
    if (!force && vd->tdref < QX_MAX_TDISKS) {
        qx_log_ret_printf("Cannot delete vDrive as it's part of tDrive %d, tier %d\n", (int)vd->tdref, (int)vd->tier);
        return QX_ERR_IN_USE;
    }
    // A device in memory only (a RAM device) has no records to take back.
    qx_devices_kept* kept = nullptr;
    if (vd->mode != QX_VD_RAM && vd->mode != QX_VD_RAM237) {
        kept = static_cast<qx_devices_kept*>(qx_wrap_malloc(nullptr, sizeof(qx_devices_kept), QX_MEM_TRACKED, 0));
        if (!kept) {
            qx_log_ret_printf("*** Error, no memory to keep vDrive[%d] while it is deleted\n", (int)vd->num);
            return QX_ERROR_NOMEM;
        }
        kept->nvds = kept->npds = 0;
        qx_keep_device(z, vd, kept);
    }
    const bool was_mounted = vd->status == QX_VD_STATUS_MOUNTED;
    if (was_mounted) qx_unmount_vdisk(vd, (int32_t)force, 1);
    if (force) qx_log_ret_printf("Force deleting vDrive%d ...\n", (int)vd->num);
    uint32_t v = vd->num;
    qx_member_marks before;
    qx_mark_member_errors(z, &before);
    qx_detach_vdisk_from_pdisk(z, vd);
    qx_log_ret_printf("Deleted vDrive OK\n");
    int32_t rc = write_without_device(z, vd, v);
    if (rc != 0 && kept) {
        const int32_t member = own_member_took_delete(kept, &before);
        rc = member >= 0 ? finish_device_delete(z, vd, member) : take_back_device(z, vd, kept, was_mounted, &before);
    }
    if (kept) qx_wrap_dealloc(nullptr, kept);
    return rc;
}

int32_t qx_user_delete_tdisk(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    uint32_t t = cp->tnum;
    if (t == QX_TNUM_BY_NAME) {
        int32_t found = tdisk_by_name(z, cp->name);
        if (found < 0) return QX_ERROR_INVALID;
        t = (uint32_t)found;
    }
    if (t >= QX_MAX_TDISKS) {
        qx_log_ret_printf("*** missing parameter t=\n");
        return QX_ERROR_INVALID;
    }
    tdisk* td = &z->tdisks[t];
    // A slot without a drive names nothing: forced or not, nothing to take apart.
    if (!qx_get_configured_tdisk(z, t)) {
        qx_log_ret_printf("Error, tDrive[%d] not configured\n", (int)t);
        return QX_ERROR_INVALID;
    }
    if (td->mode == QX_MODE_RAM) {
        if (!cp->force) {
            qx_log_ret_printf("Cannot delete controller RAM drive\n");
            return QX_ERROR_INVALID;
        }
        qx_log_ret_printf("** Warning, forcing delete of controller RAM drive\n");
    }
    qx_log_ret_printf("Stopping promotes \n");
    qx_promote_quiesce q;
    if (int32_t rc = qx_user_quiesce_promotes(z, &q, false, cp->force)) return rc;
    int32_t rc = take_drive_apart(z, cp, td, true);
    qx_user_restore_promotes(z, &q);
    return rc;
}

int32_t qx_user_delete_options(qx_cmd_params* cp, bool* act) {
    zid* z = qx_global_zid;
    *act = false;
    if (!z) return QX_ERROR_NOROOT;
    if (int32_t rc = qx_user_walk('d', cp, QX_DELETE_MAX_OPTIONS, delete_option, nullptr)) return rc;
    if (cp->param_count == 0) {
        qx_log_ret_printf("*** missing parameter t=\n");
        return QX_ERROR_INVALID;
    }
    if (z->display_lvl >= 1) qx_printk_level("QX-CMD Delete:  %s, len=%d\n", cp->param, (int)cp->param_len);
    *act = true;
    return 0;
}

int32_t cmd_delete(qx_cmd_params* cp) { return qx_user_run_command(QX_KIND_DELETE, cp); }

namespace {

int32_t delete_vdisk(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    if (!any_vdisk(z) && !cp->force) {
        qx_log_ret_printf("*** cannot delete, no vDrives\n");
        return QX_ERROR_GENERIC;
    }
    qx_log_ret_printf("qx_user: DELETE vdisk command: v=%d f=%d\n", (int)cp->vnum, (int)cp->force);
    const vdisk* vd = &z->vdisks[cp->vnum];
    if (vd->vref == 0 || vd->vref == QX_NO_REF) {
        qx_log_ret_printf("*** Error, bad vDrive number %d\n", (int)cp->vnum);
        return QX_ERR_NO_VDISK;
    }
    return qx_user_delete_vdisk(&z->vdisks[cp->vnum], cp->force);
}

int32_t delete_tdisk(qx_cmd_params* cp) {
    if (qx_global_zid->numt == 0 && !cp->force) {
        qx_log_ret_printf("*** cannot delete, no tDrives defined\n");
        return QX_ERROR_GENERIC;
    }
    // Without t= the drive number is still unset: refused before any table is touched.
    if (cp->tnum == QX_NONE) {
        qx_log_ret_printf("*** missing parameter t=\n");
        return QX_ERROR_INVALID;
    }
    return qx_user_delete_tdisk(cp);
}

constexpr qx_set_row kTargetRows[] = {
    qx_set_own_row(QX_TARGET_TDISK, qx_set_by_line<delete_tdisk>),
    qx_set_own_row(QX_TARGET_DEL_VDISK, qx_set_by_line<delete_vdisk>),
    qx_set_own_row(QX_TARGET_DEL_PDISK, qx_set_by_line<delete_pdisk>),
};
static_assert(qx_code_rows_match(kTargetRows, 'd', QX_FAM_OWN), "the rows are the code table's");

}  // namespace

int32_t qx_user_delete_action(qx_cmd_params* cp) {
    return qx_set_run_code(kTargetRows, (int32_t)cp->target, cp);
}

int32_t qx_user_tdisk_by_name(zid* z, const char* name, bool* by_sysname) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_configured_tdisk(z, t);
        if (!td) continue;
        if (td->Sysname[0] && strncmp(td->Sysname, name, sizeof td->Sysname) == 0) {
            if (by_sysname) *by_sysname = true;
            return (int32_t)t;
        }
        if (td->productid[0] && strncmp(td->productid, name, strnlen(name, sizeof td->productid)) == 0) {
            if (by_sysname) *by_sysname = false;
            return (int32_t)t;
        }
    }
    return -1;
}
