// A deleted tier device taken out of the metadata: out of the VD configuration records of the members
// that held it, then out of the PD, VD and controller records of every member.
#include <cstring>

#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"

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
    int32_t rc = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!holds_records(pd)) continue;
        for (uint32_t s = 0; s < QX_PDISK_PART_SLOTS; s++) {
            if (pd->vnum[s] != vd->num) continue;
            qx_printk_level("qx_ddf_cfg: marking vdisk[%d] for removal from pdisk[%d] partn %d\n", (int)vd->num, (int)p,
                            (int)s);
            pd->vnum[s] = QX_NONE;
        }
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

int32_t qx_ddf_remove_vdisk(zid* z, uint32_t vnum) {
    if (!z || !z->ddf_pd_entries || !z->ddf_vd_entries) return QX_ERROR_GENERIC;
    if (vnum >= QX_MAX_VDISKS) {
        qx_printk_level("qx_ddf_cfg: *** error, remove vdisk bad vnum %d\n", (int)vnum);
        return QX_ERROR_GENERIC;
    }
    qx_printk_level("qx_ddf_cfg: removing vdisk %d from DDF ...\n", (int)vnum);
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
