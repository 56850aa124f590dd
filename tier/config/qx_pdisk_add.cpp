// A device taken into a member slot while the engine runs: the slot chosen and checked, a returning
// member put back into its own slot for the rescan, a new one given a reference, laid out, inspected and
// scanned; stale metadata under foreign partitions passed through; the automatic drive.
#include <cstring>

#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"

#define QX_CONTROLLER_PELLMOR 3u

namespace {

struct add_run {
    zid* z;
    const qx_pdisk_add_desc* d;
    bool cmd;  // operator messages also go to the return log
    char name16[17];
};

// The slot the device asks for, or a negative code.
int32_t choose_slot(add_run& r) {
    zid* z = r.z;
    if (r.d->device_number == QX_ADD_FIRST_FREE) {
        int32_t s = qx_find_free_pdisk_slot(z);
        if (s >= 0) return s;
        qx_printk_level("qx_ddf_config: *** error maximum disk limit reached %d\n", (int)QX_MAX_PDISKS);
        if (r.cmd) qx_log_ret_printf("*** Error, maximum disk limit reached %d\n", (int)QX_MAX_PDISKS);
        return QX_ERROR_NO_SLOT;
    }
    uint32_t s = r.d->device_number;
    if (s >= QX_MAX_PDISKS) {
        qx_printk_level("qx_ddf_config: *** error, device %d out of range. Must be between 0 and %d\n", (int)s,
                        (int)QX_MAX_PDISKS - 1);
        if (r.cmd)
            qx_log_ret_printf("*** Error, device %d out of range. Must be between 0 and %d\n", (int)s,
                              (int)QX_MAX_PDISKS - 1);
        return QX_ERROR_INVALID;
    }
    if (z->pd_order[s] != QX_NO_REF && z->pdisks[s].status != QX_PD_UNPLUGGED) {
        qx_printk_level("qx_ddf_config: *** error: Add to pDisk[%d] slot failed - device slot already in use\n", (int)s);
        if (r.cmd) qx_log_ret_printf("*** Error: Add to pDisk[%d] slot failed - device slot already in use\n", (int)s);
        return QX_ERROR_INVALID;
    }
    if (z->pd_order[s] != QX_NO_REF) {
        qx_printk_level("qx_ddf_config: ** warning: attempting to add missing disk %d\n", (int)s);
        if (r.cmd) qx_log_ret_printf("** Warning, attempting to add missing disk %d.\n", (int)s);
    }
    return (int32_t)s;
}

// A member already known by the device's name: only an unplugged one (or one never ordered) may take it.
int32_t check_name(add_run& r, uint32_t slot) {
    zid* z = r.z;
    int32_t named = qx_find_pdisk_by_name(z, r.name16);
    if (named < 0) {
        qx_printk_level("qx_ddf_cfg: no match found during name search ...\n");
        return 0;
    }
    qx_printk_level("qx_ddf_cfg: pDisk[%d] %s already exists ...\n", (int)named, r.name16);
    if (r.cmd) qx_log_ret_printf("** Warning, pDisk[%d] %s already exists\n", (int)named, r.name16);
    if (named >= (int32_t)QX_MAX_PDISKS) {
        qx_printk_level("qx_ddf_config: *** error when searching for %s by name\n", r.name16);
        return QX_ERROR_INVALID;
    }
    if (z->pdisks[named].status != QX_PD_UNPLUGGED && z->pd_order[named] != 0) return QX_ERROR_NAME_IN_USE;
    qx_printk_level("qx_ddf_config: attempting to add %s disk %d using UI num %d\n", r.name16, (int)named, (int)slot);
    if (r.cmd) qx_log_ret_printf("Attempting to add missing disk %d %s\n", (int)named, r.name16);
    if ((uint32_t)named != slot)
        qx_printk_level("qx_ddf_config: ** warning, drive number has changed from %d to %d\n", (int)named, (int)slot);
    return 0;
}

// The device's stored reference loaded in another live slot: the same device cannot be two members.
bool ref_loaded_elsewhere(zid* z, uint32_t ref, uint32_t slot) {
    if (ref == QX_NO_REF || ref == 0) return false;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        if (p == slot || z->pd_order[p] == QX_NO_REF) continue;
        pdisk* o = &z->pdisks[p];
        if (o->ref != ref || o->status == QX_PD_UNPLUGGED) continue;
        qx_printk_level("qx_ddf_cfg: *** error, pref %Xh was previously loaded at pdisk[%d] ...\n", ref, (int)p);
        return true;
    }
    return false;
}

int32_t take_returning(add_run& r, pdisk* pd, uint32_t slot, uint32_t ref) {
    zid* z = r.z;
    if (ref != 0 && ref != QX_NO_REF && ref == pd->ref) {
        z->nump_returning++;
        qx_printk_level("qx_ddf_cfg: qx_ddf_add_missing_pdisk: adding missing disk %d as pDisk[%d] Drive%d\n",
                        (int)slot, (int)slot, (int)pd->minor);
        memset(pd->model, 0, sizeof pd->model);
        // The removal named the slot "missing"; the lookup name is the device's own again.
        memset(pd->name, 0, sizeof pd->name);
        memcpy(pd->name, r.name16, sizeof pd->name);
        pd->status = QX_PD_RETURNING;
        z->pd_order[slot] = pd->ref;
        return (int32_t)slot;
    }
    if (ref != 0 && ref != QX_NO_REF) {
        qx_printk_level("qx_ddf_cfg: *** Error: Add pDisk[%d] %s failed - occupied by different missing disk\n",
                        (int)slot, r.name16);
        return QX_ERROR_SLOT_OCCUPIED;
    }
    qx_printk_level("qx_ddf_cfg: *** Error: Add pDisk[%d] %s failed - already occupied\n", (int)slot, r.name16);
    if (r.cmd) qx_log_ret_printf("*** Error: Add pDisk[%d] %s failed - slot already occupied\n", (int)slot, r.name16);
    return QX_ERROR_SLOT_OCCUPIED;
}

void scan_new(add_run& r, pdisk* pd, uint32_t slot) {
    zid* z = r.z;
    qx_copy_blank_padded(r.d->name, pd->model, QX_PDISK_NAME_BYTES, sizeof pd->model);
    qx_printk_level("qx_ddf_config: adding %s as pDisk[%d] unused slot\n", r.name16, (int)slot);
    if (r.cmd) qx_log_ret_printf("Adding %s as pDisk[%d] to unused slot\n", r.name16, (int)slot);
    pd->status = QX_PD_BOUND;
    qx_reset_pdisk_entry(pd, slot);
    pd->free_size = pd->raw_size;
    qx_assign_pdisk_ref(z, slot);
    z->pd_order[slot] = pd->ref;
    qx_printk_level("qx_ddf: --- Scanning disk[%d] %s ---\n", (int)slot, r.name16);
    qx_init_metadata_pointers(pd, 0, 0);
    z->nump_config = 0;
    qx_diskpart_check_mbr(pd, 0, 0, 1);
    if (qx_ddf_judge_arriving_member(z, pd) == QX_PD_STALE_HELD) return;
    if (qx_ddf_scan_pdisk(z, pd, slot) < 0) qx_printk_level("*** Errors reading DDF on pDisk[%d]\n", (int)slot);
}

// Foreign partitions over metadata that says configured: the metadata is stale, the device is the host's.
bool pass_stale_through(pdisk* pd, uint32_t slot) {
    if (pd->legacy != QX_LEGACY_FOREIGN || pd->status != QX_PD_CONFIGURED) return false;
    qx_printk_level("qx_setup: stale DDF detected on a pdisk[%u] st=%Xh ....\n", slot, pd->status);
    qx_printk_level("qx_setup: skipping full DDF load for pdisk[%u]\n", slot);
    pd->config = 0;
    pd->status = QX_PD_BOUND;
    pd->ddf_mount = 0;
    pd->visible_to_host = 1;
    return true;
}

void count_new(add_run& r, pdisk* pd, bool configured, bool created) {
    zid* z = r.z;
    qx_inc_dev_count("Numpdisks", &z->nump);
    qx_inc_dev_count("Numpdisks_left", &z->nump_left);
    if (configured) qx_inc_dev_count("Numpdisks_used", &z->nump_used);
    qx_ddf_check_pd_entries(z);
    if (z->controller_type == QX_CONTROLLER_PELLMOR && created && qx_ddf_update_all(z) != 0)
        qx_printk_level("qx_setup: *** error writing metadata\n");
    (void)pd;
}

}  // namespace

int32_t qx_ddf_add_pdisk_to_controller(zid* z, const qx_pdisk_add_desc* d, int32_t from_command) {
    if (!z || !z->pdisks || !d) return QX_ERROR_INVALID;
    if (!z->ddf_buf || !z->ddf_pd_entries || !z->ddf_vslog) {
        qx_printk_level("qx_ddf: *** program error - ddf_buf not initialized%p\n", (void*)z->ddf_buf);
        return QX_ERROR_NOMEM;
    }
    add_run r = {z, d, from_command != 0, {}};
    memcpy(r.name16, d->name, sizeof r.name16 - 1);
    qx_printk_level("qx_ddf_cfg: adding pdisk: devID=%d name=%s ...\n", (int)d->device_number, r.name16);
    z->nump_returning = 0;
    int32_t s = choose_slot(r);
    if (s < 0) return s;
    uint32_t slot = (uint32_t)s;
    if (int32_t rc = check_name(r, slot)) return rc;
    pdisk* pd = &z->pdisks[slot];
    qx_printk_level("qx_ddf_cfg: Proceeding to add devID %d %s: status=%Xh name=%s zid_pd=%Xh...\n", (int)slot,
                    r.name16, pd->status, r.name16, z->pd_order[slot]);
    if (open_backend_file(z, pd, slot) != 0) {
        qx_printk_level("qx_ddf: *** error opening backend device\n");
        if (r.cmd) qx_log_ret_printf("Error opening device %s\n", r.name16);
        return QX_ERROR_NOROOT;
    }
    // The reader takes no empty slot: the device is read as the bound device it is about to be.
    uint32_t status = pd->status;
    if (status == QX_PD_UNUSED) pd->status = QX_PD_BOUND;
    uint32_t ref = qx_ddf_get_pdref(z, pd);
    pd->status = status;
    if (ref_loaded_elsewhere(z, ref, slot)) return QX_ERROR_REF_LOADED;
    if (ref == QX_NO_REF) qx_printk_level("qx_ddf_cfg: no DDF or pdisk ref detected on disk ... \n");
    qx_printk_level("qx_ddf_cfg: setting up device %d: curp_ref=%Xh curp_status=%Xh tref=%Xh\n", (int)slot, pd->ref,
                    pd->status, pd->pd_tref);
    if (pd->status == QX_PD_UNPLUGGED) return take_returning(r, pd, slot, ref);
    if (pd->status != QX_PD_UNUSED) return take_returning(r, pd, slot, 0);
    // A slot the host put no device into has nothing to add: a member of no size would stand for nothing.
    if (pd->raw_size == 0) {
        qx_printk_level("qx_ddf_cfg: *** error, no device to add as pDisk[%d] %s\n", (int)slot, r.name16);
        if (r.cmd) qx_log_ret_printf("*** Error, no device to add as pDisk[%d] %s\n", (int)slot, r.name16);
        return QX_ERROR_NODEV;
    }
    scan_new(r, pd, slot);
    bool created = false;
    if (!pass_stale_through(pd, slot)) created = qx_auto_create_member(z, pd, slot);
    count_new(r, pd, pd->status == QX_PD_CONFIGURED, created);
    return (int32_t)slot;
}
