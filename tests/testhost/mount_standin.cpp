// Stand-in for the tiered-drive mount, whose product code is built elsewhere. Delete this file when the
// product's qx_user_mount_tdisk_lun is merged: a weak definition that is already linked keeps the linker
// from taking the product's object out of the static library.
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_mgmt.h"

__attribute__((weak)) int32_t qx_user_mount_tdisk_lun(tdisk* td, int32_t verbose) {
    zid* z = qx_global_zid;
    int32_t n = qx_find_free_hlun(z);
    if (n < 0) {
        qx_log_ret_printf("*** lun creation error - all available luns are configured\n");
        return -65;
    }
    if (td->status != QX_TD_DEGRADED) td->status = QX_TD_ONLINE;
    z->active_tdisks[td->num] = 1;
    hlun* e = qx_get_hlun(z, (uint32_t)n);
    e->lun = (uint32_t)n;
    qx_prep_tdisk_hlun(e, td);
    qx_inc_dev_count("Numluns", &z->luns);
    int32_t rc = qx_register_hlun(e);
    if (rc) {
        if (verbose) qx_log_ret_printf("*** failed to register lun %d: %d\n", n, (int)rc);
        qx_init_hlun(e, (uint32_t)n);
        qx_dec_dev_count("Numluns", &z->luns);
        td->status = QX_TD_OFFLINE;
        return rc;
    }
    if (verbose) qx_log_ret_printf("Attached tDrive[%d] as block device %s\n", (int)td->num, td->Sysname);
    return 0;
}
