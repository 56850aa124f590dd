// A deleted tier device taken out of the metadata: out of the VD configuration records of the members
// that held it, then out of the PD, VD and controller records of every member. What a refused creation
// made is taken back the same way.
#include <cstring>

#include "qx_create.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_teardown.h"

#define QX_ERROR_PDR_WRITE (-31)
#define QX_ERROR_VDC_WRITE (-32)
#define QX_ERROR_VDR_WRITE (-33)
#define QX_ERROR_CNTRL_WRITE (-34)

namespace {

bool holds_records(pdisk* pd) {
    if (pd->status != QX_PD_CONFIGURED && pd->status != QX_PD_INITIALISED) return false;
    return !pd->foreign || pd->ddf_anchor_offset != 0;
}

}  // namespace

// The command detaches the device from its members first, so every member that may still carry its
// record is rewritten, not only the members it lists.
int32_t qx_ddf_remove_vdisk_vdc(zid* z, vdisk* vd) {
    if (!z || !vd || !z->ddf_buf) return QX_ERROR_VDC_WRITE;
    qx_printk_level("qx_ddf_cfg: Removing vdisk[%d] from VDC on local disks\n", (int)vd->num);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!holds_records(pd)) continue;
        for (uint32_t s = 0; s < QX_PDISK_PART_SLOTS; s++) {
            if (pd->vnum[s] != vd->num) continue;
            qx_printk_level("qx_ddf_cfg: marking vdisk[%d] for removal from pdisk[%d] partn %d\n", (int)vd->num, (int)p,
                            (int)s);
            pd->vnum[s] = QX_NONE;
        }
    }
    return qx_ddf_rewrite_vdc(z);
}

int32_t qx_ddf_rewrite_vdc(zid* z) {
    if (!z || !z->ddf_buf) return QX_ERROR_VDC_WRITE;
    int32_t rc = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!holds_records(pd)) continue;
        qx_printk_level("qx_ddf_cfg: Updating VDC on pDisk[%d]\n", (int)p);
        int32_t w = qx_ddf_write_vd_config(z, pd, z->ddf_buf);
        if (w < 0) {
            qx_printk_level("qx_ddf: *** error %d updating DDF-VDC records\n", (int)w);
            qx_stat_add(pd->ddf_errors, 1u);
            rc = QX_ERROR_VDC_WRITE;
        }
    }
    return rc;
}

namespace {

// The PD records, VD records and controller data of every member rebuilt from the tables as they stand.
int32_t rewrite_tables(zid* z) {
    if (!z->ddf_pd_entries || !z->ddf_vd_entries) return QX_ERROR_GENERIC;
    ddf_pd_entry* pe = static_cast<ddf_pd_entry*>(z->ddf_pd_entries);
    ddf_vd_entry* ve = static_cast<ddf_vd_entry*>(z->ddf_vd_entries);
    memset(pe, 0, sizeof(ddf_pd_entry) * DDF_MAX_PD_ENTRIES);
    memset(ve, 0, sizeof(ddf_vd_entry) * DDF_MAX_VD_ENTRIES);
    for (uint32_t p = 0; p < QX_MAX_PDISKS && p < DDF_MAX_PD_ENTRIES; p++) {
        if (z->pd_order[p] != QX_NO_REF && z->pd_order[p] != 0)
            qx_ddf_fill_pd_entry(&z->pdisks[p], &pe[p]);
        else
            qx_ddf_init_pd_entry(&pe[p]);
    }
    if (int32_t rc = qx_ddf_update_pd_records(z, pe); rc != 0) {
        qx_printk_level("qx_ddf: *** error %d updating DDF-PDR records\n", (int)rc);
        return QX_ERROR_PDR_WRITE;
    }
    for (uint32_t v = 0; v < QX_MAX_VDISKS && v < DDF_MAX_VD_ENTRIES; v++) {
        if (z->vdisks[v].config != QX_NONE)
            qx_ddf_fill_vd_entry(&z->vdisks[v], &ve[v]);
        else
            qx_ddf_init_vd_entry(&ve[v]);
    }
    if (int32_t rc = qx_ddf_update_vd_records(z, ve); rc != 0) {
        qx_printk_level("qx_ddf: *** error %d updating DDF-VDR records\n", (int)rc);
        return QX_ERROR_VDR_WRITE;
    }
    if (int32_t rc = qx_ddf_update_controller(z, z->ddf_buf); rc != 0) {
        qx_printk_level("qx_ddf: *** error %d updating DDF-CNTRL records\n", (int)rc);
        return QX_ERROR_CNTRL_WRITE;
    }
    return 0;
}

}  // namespace

int32_t qx_ddf_remove_vdisk(zid* z, uint32_t vnum) {
    if (!z) return QX_ERROR_GENERIC;
    if (vnum >= QX_MAX_VDISKS) {
        qx_printk_level("qx_ddf_cfg: *** error, remove vdisk bad vnum %d\n", (int)vnum);
        return QX_ERROR_GENERIC;
    }
    qx_printk_level("qx_ddf_cfg: removing vdisk %d from DDF ...\n", (int)vnum);
    return rewrite_tables(z);
}

namespace {

// The devices off their members in memory, each member left without partitions getting all of its space.
void take_devices_off(zid* z, const qx_take_back* tb) {
    for (uint32_t i = 0; i < tb->nvdisks && i < QX_TAKE_BACK_VDISKS; i++) {
        vdisk* vd = &z->vdisks[tb->vdisks[i]];
        pdisk* held[QX_MAX_VDISK_MEMBERS];
        uint32_t n = 0;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
            if (pdisk* pd = qx_get_pdisk_ptr(z, vd, m)) held[n++] = pd;
        qx_printk_level("qx_setup: taking back vdisk[%u] of a refused creation\n", (unsigned)tb->vdisks[i]);
        qx_detach_vdisk_from_pdisk(z, vd);
        // The creation rounded a member's free space to its pages: a member left without partitions has
        // all of its space back, as its initialisation left it.
        for (uint32_t k = 0; k < n; k++) {
            if (held[k]->numparts != 0) continue;
            held[k]->free_size = qx_pdisk_usable_end(held[k]);
            held[k]->cfg_size = 0;
        }
    }
}

}  // namespace

// Memory first (the devices off their members), then the members' records in the reverse of the
// creation's order: the tables of every member first (no member marked configured, no device listed),
// then the devices' own records on their members, last the metadata of the members the creation
// initialised. A take-back stopped in between leaves no member marked configured for a device it does
// not hold.
bool qx_take_back_creation(zid* z, const qx_take_back* tb) {
    if (!z || !tb || (tb->nvdisks == 0 && tb->nmembers == 0)) return true;
    // A drive that took the devices (created, then stopped later) keeps them and its members.
    for (uint32_t i = 0; i < tb->nvdisks && i < QX_TAKE_BACK_VDISKS; i++) {
        if (tb->vdisks[i] < QX_MAX_VDISKS && z->vdisks[tb->vdisks[i]].tdref >= QX_MAX_TDISKS) continue;
        qx_printk_level("qx_setup: *** vdisk[%u] belongs to a drive - the creation is not taken back\n",
                        (unsigned)tb->vdisks[i]);
        return false;
    }
    take_devices_off(z, tb);
    bool written = true;
    uint32_t order[QX_TAKE_BACK_MEMBERS] = {};
    for (uint32_t i = 0; i < tb->nmembers && i < QX_TAKE_BACK_MEMBERS; i++) {
        order[i] = z->pd_order[tb->members[i]->num];
        z->pd_order[tb->members[i]->num] = 0;
    }
    if (!tb->unwritten && rewrite_tables(z) != 0) {
        qx_printk_level("qx_setup: *** error rewriting the members' tables\n");
        written = false;
    }
    for (uint32_t i = 0; i < tb->nvdisks && i < QX_TAKE_BACK_VDISKS && !tb->unwritten; i++)
        if (qx_ddf_remove_vdisk_vdc(z, &z->vdisks[tb->vdisks[i]]) != 0) {
            qx_printk_level("qx_setup: *** error taking vdisk[%u] out of its members' records\n", (unsigned)tb->vdisks[i]);
            written = false;
        }
    bool kept = false;
    for (uint32_t i = 0; i < tb->nmembers && i < QX_TAKE_BACK_MEMBERS; i++) {
        pdisk* pd = tb->members[i];
        qx_printk_level("qx_setup: taking back the new metadata of pdisk[%d]\n", (int)pd->num);
        if (int32_t rc = qx_ddf_clear_meta(z, pd, 0); rc < 0) {
            // Its metadata may stand whole: it stays an initialised member, listed as one, and keeps an
            // intent that has the next start make it blank again.
            qx_printk_level("qx_setup: *** error %d clearing the new metadata of pDrive[%d]\n", (int)rc, (int)pd->num);
            z->pd_order[pd->num] = order[i];
            kept = true;
            written = false;
            continue;
        }
        pd->status = QX_PD_BOUND;
        z->pd_order[pd->num] = 0;
        qx_dec_dev_count("nump_unconfig", &z->nump_unconfig);
    }
    // The tables were written without it: written again, so that its own do not read it as a stranger.
    if (kept && !tb->unwritten && rewrite_tables(z) != 0)
        qx_printk_level("qx_setup: *** error rewriting the members' tables\n");
    return written;
}
