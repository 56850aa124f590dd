// The rescan after a bus change: returning members put back into their tier devices and drives, tier
// devices and drives found on new members imported, failed ones imported again, degraded and failed
// drives reattached or remounted. A drive is shown to the host again only after its map copies were
// verified.
#include <cstring>

#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_hotplug.h"
#include "qx_import.h"
#include "qx_intent.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_teardown.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

#define QX_META_WAIT_MS 30000u
#define QX_TD_INIT_REATTACH 8u

namespace {

bool cmd_active(zid* z) { return z->log_call_active != 0; }

void ruler() { qx_printk_level("qx_ddf: ----------------------------------------------------------------\n"); }

// Members of the tier device that are not back (not resolvable or not configured).
uint32_t missing_members(zid* z, vdisk* vd) {
    uint32_t missing = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* o = qx_get_pdisk_ptr(z, vd, m);
        if (o && o->status == QX_PD_CONFIGURED) continue;
        qx_printk_level("qx_ddf_cfg: other missing pdisk %d in vdisk %d not inserted: status %Xh\n", (int)m,
                        (int)vd->num, o ? o->status : QX_NO_REF);
        missing++;
    }
    return missing;
}

// The member's tier devices made whole again; -1 when one stays incomplete.
int32_t restore_vdisks(zid* z, pdisk* pd) {
    for (uint32_t s = 0; s < QX_PDISK_PART_SLOTS; s++) {
        uint32_t v = pd->vnum[s];
        if (v >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[v];
        qx_printk_level("qx_ddf_cfg: associated vdisk %d detected (partition=%d), tier %d... checking status\n", (int)v,
                        (int)s, (int)vd->tier);
        uint32_t missing = missing_members(z, vd);
        // A degraded redundant device is made whole by its returning member just as a failed one.
        bool lost = vd->status == QX_VD_STATUS_FAILED || vd->status == QX_VD_STATUS_OFFLINE;
        if (vd->status == QX_VD_STATUS_OK && missing == 0) continue;
        if (!lost || vd->config != QX_VD_CONFIG_TIER || missing) {
            qx_printk_level("qx_ddf_cfg: Incomplete vdisk %d configuration detected - exit valid tdisk check\n", (int)v);
            return QX_ERROR_GENERIC;
        }
        vd->status = QX_VD_STATUS_OK;
        z->vdisks_found[v] = vd->vref;
        z->active_vdisks[v] = v;
        pd->cfg_size += vd->config_size;
        qx_printk_level("qx_ddf_cfg: vdisk %d status updated ok...\n", (int)v);
    }
    return 0;
}

int32_t rewrite_and_wait(zid* z) {
    qx_stat_put(z->update_meta_full, (uint8_t)1);
    if (qx_wait_meta_update(&z->update_meta_full, QX_META_WAIT_MS) != 0) return QX_ERROR_BUSY;
    qx_printk_level("Updated metadata OK\n");
    return 0;
}

// The copies given up with host I/O held busy and promotion off (every page served from its slow copy,
// which took every write while the copy tier was away); requests mapped through the old map end first.
int32_t rebuild_map(tdisk* td) {
    qx_set_tdisk_promotes(td, 0);
    int32_t rc = qx_teardown_drain(td, QX_TEARDOWN_DRAIN_MS, false, 0);
    if (rc) return rc;
    td->init = QX_TD_INIT_REATTACH;
    qx_vmap_drop_copies(td);
    qx_teardown_release(td);
    return 0;
}

struct tier_check {
    bool failed = false, fast_attached = false, ct_invalid = false, slow_present = false;
};

bool is_member(vdisk* vd, pdisk* pd) {
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
        if (vd->disk_map[m] == pd->ref) return true;
    return false;
}

tier_check check_tiers(zid* z, tdisk* td, pdisk* pd) {
    tier_check c;
    for (uint32_t tier = 0; tier < 2; tier++) {
        if (td->vdiskmap[tier] >= QX_NONE) continue;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        if (!vd) {
            qx_printk_level("qx_ddf_cfg: *** error, bad tvdisk %d in tdisk %d\n", (int)td->vdiskmap[tier], (int)td->num);
            c.failed = true;
            continue;
        }
        qx_printk_level("qx_ddf_cfg: Checking t%d tier %d: vdisk%d st:%Xh cfg:%Xh ...\n", (int)td->num, (int)tier,
                        (int)vd->num, vd->status, vd->config);
        if (td->mode != QX_MODE_COPYTIER) {
            if ((td->mode == QX_MODE_TIERED || td->mode == QX_MODE_RESERVE) && vd->status == QX_VD_STATUS_FAILED)
                c.failed = true;
            continue;
        }
        if (tier == 0) {
            if (vd->status == QX_VD_STATUS_FAILED) c.ct_invalid = true;
            if (vd->status == QX_VD_STATUS_OK && is_member(vd, pd)) c.fast_attached = true;
        } else {
            if (vd->status == QX_VD_STATUS_FAILED) c.failed = true;
            else c.slow_present = true;
        }
    }
    return c;
}

int32_t fail_tdisk(zid* z, tdisk* td) {
    z->active_tdisks[td->num] = QX_TD_FAILED;
    qx_set_tdisk_pdisks_config(td, QX_TD_FAILED);
    td->status = QX_TD_FAILED;
    qx_printk_level("qx_ddf_cfg: setting tDisk[%d] to failed\n", (int)td->num);
    qx_printk_level("qx_ddf_cfg: qx_ddf_add_missing_pdisk: Incomplete tDisk configuration detected\n");
    return QX_ERROR_GENERIC;
}

// Verified before it is shown: a drive whose copies need recovery gets it from the verification.
int32_t verify_and_mount(zid* z, tdisk* td) {
    td->status = QX_TD_OFFLINE;
    if (int32_t rc = qx_ddf_verify_tdisk_vmaps(z, td, td->num); rc < 0) {
        qx_printk_level("qx_ddf_cfg: *** error %d verifying tDisk[%d] maps - left offline\n", (int)rc, (int)td->num);
        return rc;
    }
    return qx_user_mount_tdisk_lun(td, cmd_active(z) ? 1 : 0);
}

int32_t reattach_fast(zid* z, tdisk* td) {
    qx_printk_level("qx_ddf_cfg: reattaching fast tier to tDisk[%d]\n", (int)td->num);
    qx_set_tdisk_pdisks_config(td, QX_MODE_COPYTIER);
    if (int32_t rc = rebuild_map(td)) return rc;
    td->flags &= ~QX_TDF_DEGRADED;
    td->status = QX_TD_ONLINE;
    z->qx_zid_flags &= ~QX_ZF_TDISK_FAILURE;
    qx_set_tdisk_promotes(td, 1);
    rewrite_and_wait(z);
    return 0;
}

bool holds_any_vdisk(const pdisk* pd) {
    for (uint32_t s = 0; s < QX_PDISK_PART_SLOTS; s++)
        if (pd->vnum[s] < QX_MAX_VDISKS) return true;
    return false;
}

}  // namespace

int32_t qx_ddf_add_missing_pdisk(zid* z, pdisk* pd) {
    if (!z || !pd) return QX_ERROR_INVALID;
    qx_printk_level("qx_ddf_cfg: qx_ddf_add_missing_pdisk: adding missing disk %d \n", (int)pd->num);
    memset(pd->model, 0, sizeof pd->model);
    z->pd_order[pd->num] = pd->ref;
    if (!holds_any_vdisk(pd) && (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS)) {
        // Its records hold no tier device: back as the initialised member a start finds, free for a device.
        pd->status = QX_PD_INITIALISED;
        qx_printk_level("qx_ddf_cfg: pDisk[%d] holds no tier device: back as initialised\n", (int)pd->num);
        return 0;
    }
    pd->status = QX_PD_CONFIGURED;
    if (restore_vdisks(z, pd)) return QX_ERROR_GENERIC;
    qx_printk_level("qx_ddf_cfg: Checking if we have any tDisk components ... (p->tnum=%d)\n", (int)pd->tnum);
    if (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) {
        qx_printk_level("qx_ddf_cfg: Invalid tDisk num pointer %d stored at pdisk level\n", (int)pd->tnum);
        return QX_ERROR_GENERIC;
    }
    tdisk* td = &z->tdisks[pd->tnum];
    tier_check c = check_tiers(z, td, pd);
    if (c.failed) return fail_tdisk(z, td);
    z->active_tdisks[td->num] = td->num;
    if (td->mode != QX_MODE_COPYTIER) {
        qx_printk_level("qx_ddf_cfg: all devices present ... mounting tDisk[%d]\n", (int)td->num);
        if (td->lun < QX_MAX_HLUNS && td->status == QX_TD_DEGRADED) {
            td->status = QX_TD_ONLINE;  // still shown: whole again
        } else if (int32_t rc = verify_and_mount(z, td)) {
            return rc;
        }
        qx_set_tdisk_pdisks_config(td, QX_MODE_TIERED);
        if (td->status == QX_TD_ONLINE) td->reenable_promotes = 1;
        return 0;
    }
    if (c.fast_attached) return reattach_fast(z, td);
    if (!c.slow_present) {
        qx_printk_level("qx_ddf_cfg: *** error, unhandled tdisk state: mode=%Xh ct_invalid=%d fast_attach=%d\n",
                        td->mode, (int)c.ct_invalid, (int)c.fast_attached);
        return 0;
    }
    qx_printk_level("qx_ddf_cfg: reattaching slow copy tier device to tDisk[%d]\n", (int)td->num);
    if (c.ct_invalid) {
        td->flags |= QX_TDF_DEGRADED;
        qx_set_tdisk_pdisks_config(td, QX_TD_DEGRADED);
    } else {
        td->flags &= ~QX_TDF_DEGRADED;
        z->qx_zid_flags &= ~QX_ZF_TDISK_FAILURE;
        qx_set_tdisk_pdisks_config(td, QX_MODE_COPYTIER);
    }
    if (td->memalloc == 0 && qx_import_ddf_tdisk_(z, td, td->num) < 0) return QX_ERROR_GENERIC;
    if (int32_t rc = rebuild_map(td)) return rc;
    qx_set_tdisk_promotes(td, 1);
    rewrite_and_wait(z);
    if (td->lun < QX_MAX_HLUNS) return 0;
    int32_t rc = verify_and_mount(z, td);
    if (c.ct_invalid) td->status = QX_TD_DEGRADED;
    return rc;
}

namespace {

// A returning member's own records against the engine's tables: the reference of the first tier device
// they make it a member of that the engine does not hold with it (deleted, or made over other members,
// while it was away); 0 when they agree, QX_NO_REF when they cannot be read.
uint32_t stale_vref(zid* z, pdisk* pd) {
    if (qx_ddf_read_vd_config(z, pd, z->ddf_buf) < 0) return QX_NO_REF;
    const ddf_vdconfig_record* r = static_cast<const ddf_vdconfig_record*>(z->ddf_vdconfig_record);
    const uint32_t count = pd->vdcfg_count < DDF_VDCONFIG_MAX ? pd->vdcfg_count : DDF_VDCONFIG_MAX;
    for (uint32_t i = 0; i < count; i++) {
        if (r[i].signature != DDF_VDCONFIG_SIG) continue;
        const uint32_t vref = qx_ddf_guid_ref(r[i].guid);
        const int32_t v = qx_find_vdisk_by_ref(z, vref);
        if (v < 0 || v >= (int32_t)QX_MAX_VDISKS || !is_member(&z->vdisks[v], pd)) return vref;
    }
    return 0;
}

// A member whose records the engine no longer agrees with is not taken back: it stays out as unplugged,
// its device bound, so that the operator can clear it; the reply says why and the way.
bool refuse_stale(zid* z, pdisk* pd) {
    const uint32_t vref = stale_vref(z, pd);
    if (vref == 0) return false;
    pd->status = QX_PD_UNPLUGGED;
    z->pd_order[pd->num] = 0;
    if (vref == QX_NO_REF)
        qx_printk_level("qx_ddf_cfg: *** pDisk[%d] returns with records that cannot be read - not taken back\n", (int)pd->num);
    else
        qx_printk_level("qx_ddf_cfg: *** pDisk[%d] returns with records of vdisk ref %Xh, which the engine no longer "
                        "holds with it - not taken back\n", (int)pd->num, vref);
    if (cmd_active(z)) {
        if (vref == QX_NO_REF)
            qx_log_ret_printf("Error, pDrive[%d] came back with records that cannot be read - not taken back\n",
                              (int)pd->num);
        else
            qx_log_ret_printf("Error, pDrive[%d] holds vDrive ref %Xh, deleted or moved while it was away - not taken "
                              "back\n", (int)pd->num, vref);
        qx_log_ret_printf("  The way: -s c=4 d=%d f clears its records (what they held goes): a blank pDrive\n",
                          (int)pd->num);
    }
    return true;
}

// Step 2: returning members put back; each member's own device shown or hidden as it asks. The number of
// members refused, each an error of the rescan.
int32_t bring_back_members(zid* z) {
    if (!z->nump_returning) return 0;
    int32_t refused = 0;
    qx_printk_level("qx_ddf: found missing pdisks .. check to see if we're part of a vdisk or tdisk\n");
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_RETURNING) continue;
        if (refuse_stale(z, pd)) {
            refused++;
            continue;
        }
        if (qx_ddf_add_missing_pdisk(z, pd) == 0) {
            qx_inc_dev_count("Numpdisks", &z->nump);
            qx_inc_dev_count("Numpdisks_left", &z->nump_left);
            if (z->nump_config) qx_inc_dev_count("Numpdisks_used", &z->nump_used);
        }
        if (pd->visible_to_host)
            qx_wrap_unhide_device(pd);
        else
            qx_wrap_hide_device(pd);
    }
    qx_dec_dev_count("missing_disk_found", &z->nump_returning);
    return refused;
}

bool vdisk_mountable(vdisk* vd) { return vd->status != QX_VD_STATUS_MOUNTED && vd->tdref >= QX_MAX_TDISKS && vd->mount; }

int32_t import_new_vdisks(zid* z) {
    uint32_t u = z->numv_f;
    if (u == 0) {
        if (z->numv == 0) qx_printk_level("qx_ddf: No new vdisks to import ...\n");
        return 0;
    }
    if (z->numv + u >= QX_MAX_VDISKS) {
        qx_printk_level("qx_ddf: Cannot load detected new vdisks %d as max limit vdisk reached\n", (int)u);
        return 0;
    }
    qx_printk_level("qx_ddf: Scan and load detected %d new vdisks\n", (int)u);
    int32_t total = 0;
    // Mounted in the order of their numbers, not of their discovery, as a start gives out the LUNs.
    bool mount[QX_MAX_VDISKS] = {};
    for (uint32_t i = 0; i < u && i < QX_MAX_VDISKS; i++) {
        uint32_t ref = z->vdisks_found[i];
        int32_t v = ref == QX_NO_REF ? -1 : qx_find_vdisk_by_ref(z, ref);
        if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) {
            qx_printk_level("  *** bad vref %Xh or not assigned vdisk number during prescan...\n", ref);
            continue;
        }
        vdisk* vd = &z->vdisks[v];
        qx_printk_level("qx_ddf: Import vdisk[%d] ...\n", (int)v);
        int32_t rc = qx_import_ddf_vdisk(z, vd, (uint32_t)v);
        if (rc < 0) {
            qx_printk_level("qx_ddf: *** error %d importing new vdisk %d\n", (int)rc, (int)v);
            continue;
        }
        qx_inc_dev_count("numvdisks", &z->numv);
        qx_dec_dev_count("numvdisks_found", &z->numv_f);
        z->vdisks_found[i] = QX_NO_REF;
        total += rc;
        if (vdisk_mountable(vd))
            mount[v] = true;
        else
            qx_printk_level("qx_ddf: vdisk ref %Xh not mounted: vdisk status=%Xh tnum=%u mount=%u\n", vd->vref,
                            vd->status, (unsigned)vd->tdref, (unsigned)vd->mount);
    }
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        if (mount[v]) qx_user_mount_vdisk_lun(&z->vdisks[v]);
    return total;
}

int32_t reimport_failed_vdisks(zid* z) {
    ruler();
    qx_printk_level("qx_ddf: Check degraded and failed vDisks and update status\n");
    ruler();
    int32_t total = 0;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &z->vdisks[v];
        if (vd->status != QX_VD_STATUS_MOUNTED && vd->status != QX_VD_STATUS_FAILED) continue;
        qx_printk_level("qx_ddf: failed/degraded v%u status=%Xh nump=%u\n", v, vd->status, (unsigned)vd->nump);
        qx_printk_level("qx_ddf: Attempt to import vdisk[%d] ...\n", (int)v);
        int32_t rc = qx_import_ddf_vdisk(z, vd, v);
        if (rc < 0) {
            qx_printk_level("qx_ddf: *** error %d importing vdisk %d\n", (int)rc, (int)v);
            continue;
        }
        total += rc;
        if (vd->tdref >= QX_MAX_TDISKS && vd->status != QX_VD_STATUS_MOUNTED && vd->mount) qx_user_mount_vdisk_lun(vd);
    }
    return total;
}

bool in_found_list(zid* z, uint32_t ref) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks_found[t] == ref) return true;
    return false;
}

void boot_tdisk_rule(zid* z, tdisk* td) {
    if (td->tref != z->boot_tier_ref) return;
    if (td->vdiskmap[0] < QX_MAX_VDISKS && td->vdiskmap[1] < QX_MAX_VDISKS) td->status = QX_TD_OFFLINE;
}

// A drive shown again: verified first, mounted, its members following its status, promotion back on
// where nothing forbids it.
void mount_again(zid* z, tdisk* td) {
    if (td->lun < QX_MAX_HLUNS) return;
    // A copy-tier drive whose import gave up its copies is recorded so on its members before the host
    // writes to it: a later start must not read a copy the writes passed by.
    if (td->mode == QX_MODE_COPYTIER && z->meta_changed && rewrite_and_wait(z) == 0) z->meta_changed = 0;
    if (qx_ddf_verify_tdisk_vmaps(z, td, td->num) < 0) {
        qx_printk_level("qx_ddf: *** error verifying tDisk[%d] maps - not mounted\n", (int)td->num);
        return;
    }
    qx_build_hlun_names(td, td->num);
    z->active_tdisks[td->num] = td->num;
    if (qx_user_mount_tdisk_lun(td, cmd_active(z) ? 1 : 0) != 0) return;
    qx_set_tdisk_pdisks_config(td, td->status == QX_TD_ONLINE ? td->mode : td->status);
    if (td->status != QX_TD_ONLINE || qx_stat_get(td->on)) return;
    if (!td->ddf_on || td->flags || z->vmap) {
        qx_printk_level("qx_ddf: ** warning, promotes turned off: tDisk[%u] flag=%u or errors %Xh: zid vmaperr=%X\n",
                        (unsigned)td->num, (unsigned)td->ddf_on, (unsigned)td->flags, z->vmap);
        return;
    }
    qx_printk_level("qx_ddf: ** warning, promotes are OFF ... turning back on\n");
    qx_set_tdisk_promotes(td, 1);
}

int32_t recheck_one_tdisk(zid* z, tdisk* td) {
    qx_printk_level("qx_ddf: failed or offline tier tDisk[%d] detected ... checking if we have a pdisk that needs "
                    "reattaching ...\n",
                    (int)td->num);
    if (td->tref == 0 || td->tref == QX_NO_REF) {
        qx_printk_level("qx_ddf: *** error, tref not set ... skipping tdisk[%d]\n", (int)td->num);
        return 0;
    }
    if (td->memalloc == 0) {
        int32_t rc = qx_import_ddf_tdisk_(z, td, td->num);
        if (rc < 0) {
            qx_printk_level("qx_ddf: *** error %d importing new tdisk %d\n", (int)rc, (int)td->num);
            return rc;
        }
        qx_printk_level("qx_ddf: Imported tdisk %d OK ... verifying vmaps ...\n", (int)td->num);
        boot_tdisk_rule(z, td);
    }
    if (td->mode == QX_MODE_COPYTIER) {
        vdisk* slow = qx_get_tier_vdisk_ptr(z, td, 1);
        if (!slow) {
            qx_printk_level("qx_ddf: tDisk[%d] slow tier is misconfigured ... skipping import and remount of tier\n",
                            (int)td->num);
            return 0;
        }
        if (slow->status != QX_VD_STATUS_OK) {
            qx_printk_level("qx_ddf: tDisk[%d] slow tier is failed ... skipping import and remount of tier\n", (int)td->num);
            return 0;
        }
    }
    if (td->status == QX_TD_OFFLINE || td->status == QX_TD_DEGRADED || td->load_on_error)
        mount_again(z, td);
    else
        qx_printk_level("qx_ddf: *** error, tdisk[%d] not offline or degraded state (status=%x, lun=%d, f=%d)\n",
                        (int)td->num, td->status, (int)td->lun, 0);
    return 0;
}

// The copy tier's device whose member came after the drive's import: whole by this rescan (new, or
// failed at the import for that member), named by the drive's entry and by its own records (its drive
// slot); null otherwise.
vdisk* arrived_copy_tier(zid* z, tdisk* td) {
    if (!qx_ddf_ref_valid(td->vdisks_found[0])) return nullptr;
    const int32_t v = qx_find_vdisk_by_ref(z, td->vdisks_found[0]);
    if (v < 0 || v >= (int32_t)QX_MAX_VDISKS) return nullptr;
    if (td->vdiskmap[0] < QX_MAX_VDISKS && td->vdiskmap[0] != v) return nullptr;
    vdisk* vd = &z->vdisks[v];
    if (vd->status != QX_VD_STATUS_OK || vd->config != QX_VD_CONFIG_TIER || vd->tdref != td->num) return nullptr;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        const pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd || pd->status != QX_PD_CONFIGURED) return nullptr;
    }
    return vd;
}

// A copy-tier drive imported without its copy tier (that member's controller came after the start) runs
// on its slow tier; once the copy tier's device is here it is bound as a member that returns is, its
// copies given up so that no copy of before is read. The import's count of excluded pages was taken
// from the slow tier when the copy tier was missing: such a drive waits for the next start, which
// imports it whole.
int32_t attach_arrived_copy_tier(zid* z, tdisk* td) {
    vdisk* vd = arrived_copy_tier(z, td);
    if (!vd) return 0;
    if (QX_EXCLUDED(td, 1) != 0) {
        qx_printk_level("qx_ddf: tDisk[%d] runs without its copy tier vdisk[%d] until the next start (excluded pages)\n",
                        (int)td->num, (int)vd->num);
        return 0;
    }
    qx_printk_level("qx_ddf: tDisk[%d] copy tier vdisk[%d] came after the drive - attaching it\n", (int)td->num,
                    (int)vd->num);
    if (qx_convert_vdisk_geometry(z, td, vd, 0) != 0) return QX_ERROR_GENERIC;
    vd->owner = td;
    td->sub_mode[0] = vd->mode;
    z->active_vdisks[vd->num] = vd->num;
    const uint32_t vps = vd->pagesize ? vd->pagesize : z->default_page_size / QX_DEFAULT_SECTOR_BYTES;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
        if (pdisk* pd = qx_get_pdisk_ptr(z, vd, m)) pd->pages = (uint32_t)(pd->cfg_size / vps);
    return reattach_fast(z, td);
}

int32_t recheck_tdisks(zid* z) {
    ruler();
    qx_printk_level("qx_ddf: Check degraded and failed tDisks and update status\n");
    ruler();
    int32_t total = 0;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        if (td->status == QX_TD_UNCONFIGURED) continue;
        qx_printk_level("qx_ddf: t%u status=%Xh tv0=%u tv1=%u\n", t, td->status, (unsigned)td->vdiskmap[0],
                        (unsigned)td->vdiskmap[1]);
        bool candidate = td->status == QX_TD_DEGRADED || td->status == QX_TD_FAILED || td->status == QX_TD_OFFLINE;
        if (!candidate || in_found_list(z, td->tref)) continue;
        qx_printk_level("qx_ddf: tdisk[%d].ref = %Xh status=%Xh mode=%d\n", (int)t, td->tref, td->status, (int)td->mode);
        if (td->mode == QX_MODE_COPYTIER && td->status == QX_TD_DEGRADED) {
            total += attach_arrived_copy_tier(z, td);  // else its member's return reattaches it
            continue;
        }
        total += recheck_one_tdisk(z, td);
    }
    return total;
}

int32_t first_found(zid* z) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks_found[t] != QX_NO_REF) return (int32_t)t;
    return -1;
}

// Step 6: one discovered drive imported, verified and mounted; its import result.
int32_t load_found_tdisk(zid* z, uint32_t entry, int32_t force, uint32_t* loaded) {
    uint32_t ref = z->tdisks_found[entry];
    int32_t t = qx_find_tdisk_by_ref(z, ref);
    if (t < 0 || t >= (int32_t)QX_MAX_TDISKS) {
        qx_printk_level("qx_ddf: ** warning tdisk load - tdisk ref %Xh not found in discovered list\n", ref);
        return QX_ERROR_GENERIC;  // the entry stays: met again on the next try
    }
    tdisk* td = &z->tdisks[t];
    // A drive the engine holds already (online, offline or failed) is not imported again: its tables and
    // its host LUN stay as they are, and it is counted once.
    if (td->status != QX_TD_CREATED) {
        qx_printk_level("qx_ddf: tDisk[%d] tref=%X already loaded (status=%Xh) - not imported again\n", (int)t, ref,
                        td->status);
        z->tdisks_found[entry] = QX_NO_REF;
        qx_dec_dev_count("numtdisks_found", &z->numt_f);
        return 0;
    }
    qx_printk_level("qx_ddf: {%d} importing tDisk[%d] tref=%X numt_loaded=%d/%d\n", (int)entry, (int)t, ref,
                    (int)*loaded, (int)z->numt_f);
    int32_t rc = qx_import_ddf_tdisk_(z, td, (uint32_t)t);
    z->tdisks_found[entry] = QX_NO_REF;
    qx_dec_dev_count("numtdisks_found", &z->numt_f);
    if (rc < 0) {
        qx_printk_level("qx_ddf: *** error %d importing new tdisk %d\n", (int)rc, (int)t);
        return rc;
    }
    (*loaded)++;
    qx_inc_dev_count("numtdisks", &z->numt);
    qx_printk_level("qx_ddf: Imported tdisk %d OK ... verifying vmaps ...\n", (int)t);
    boot_tdisk_rule(z, td);
    bool mount = td->status == QX_TD_OFFLINE || td->status == QX_TD_DEGRADED || td->load_on_error ||
                 (td->status == QX_TD_FAILED && force);
    if (!mount) {
        qx_printk_level("qx_ddf: *** error, tdisk[%d] not offline (status=%x, lun=%d, f=%d)\n", (int)t, td->status,
                        (int)td->lun, (int)force);
        return 0;
    }
    mount_again(z, td);
    if (td->status == QX_TD_DEGRADED) z->update_meta_cnt_tdisk = (uint8_t)t;
    return 0;
}

int32_t import_new_tdisks(zid* z, int32_t force) {
    uint32_t u = z->numt_f;
    if (u == 0) {
        if (z->numt == 0) qx_printk_level("qx_ddf: No new tdisks to import ...\n");
        return 0;
    }
    if (z->numt + u >= QX_MAX_TDISKS) {
        qx_printk_level("qx_ddf: Cannot load detected new tdisks %d as max limit tdisk reached\n", (int)u);
        return 0;
    }
    qx_printk_level("qx_ddf: Scan and load %d new tdisks\n", (int)u);
    int32_t total = 0;
    uint32_t loaded = 0;
    for (uint32_t tries = 0; tries < QX_MAX_TDISKS && loaded < u; tries++) {
        int32_t e = first_found(z);
        if (e < 0) {
            qx_printk_level("qx_ddf: no discovered tdisks left in ddf scan list: tnum_f=%d max=%d\n", (int)z->numt_f,
                            (int)QX_MAX_TDISKS);
            total--;
            break;
        }
        total += load_found_tdisk(z, (uint32_t)e, force, &loaded);
    }
    return total;
}

// After the imports: the members of the changes this rescan settled rewritten as memory holds them now,
// and their intents cleared where every member took that (else kept, for a start to settle again).
void finish_settled_intents(zid* z) {
    qx_intent_stand_alone_dropped(z);
    bool settled = false;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) settled = settled || z->pdisks[p].intent_settled;
    if (!settled) return;
    bool rewritten = true;
    if (z->meta_changed) {
        qx_member_marks before, after;
        qx_mark_member_errors(z, &before);
        rewritten = qx_ddf_update_all(z) == 0;
        qx_mark_member_errors(z, &after);
        rewritten = rewritten && memcmp(&before, &after, sizeof before) == 0;
        if (!rewritten) qx_printk_level("qx_ddf: *** error writing the settled change's metadata\n");
        z->meta_changed = 0;
    }
    qx_intent_clear_settled(z, rewritten);
}

}  // namespace

int32_t qx_scan_new_vdevs(zid* z, int32_t force) {
    if (!z) return QX_ERROR_NOROOT;
    if (cmd_active(z)) qx_log_ret_printf("Scanning for new virtual devices ...\n");
    ruler();
    qx_printk_level("qx_ddf: Scanning for new virtual devices: nump=%u nump_f=%u numv=%u numv_f=%u numt=%u numt_f=%u "
                    "missing=%u\n",
                    z->nump, z->nump_f, z->numv, z->numv_f, z->numt, z->numt_f, z->nump_returning);
    ruler();
    if (z->nump_f < z->nump)
        qx_printk_level("qx_ddf: found new %d pdisks .. check to see if we're part of a vdisk or tdisk\n",
                        (int)(z->nump - z->nump_f));
    const int32_t refused = bring_back_members(z);
    // Members come one by one (each controller's own start): a change a cut left half made is settled
    // once every member it names is here, before what they hold is imported, as a start settles it.
    const bool tiering = z->mode == QX_ENGINE_TIERING;
    if (tiering) qx_intent_settle_scan(z);
    int32_t total = import_new_vdisks(z) - refused;
    total += reimport_failed_vdisks(z);
    total += recheck_tdisks(z);
    total += import_new_tdisks(z, force);
    if (tiering) finish_settled_intents(z);
    qx_syslog_device_tree(z);
    if (cmd_active(z) && total) qx_log_ret_printf("Errors detected during tdisk load\n");
    qx_printk_level("qx_ddf: ------ Scan load complete ------\n");
    return total;
}
