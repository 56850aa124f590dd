// Mounting a tiered drive as a host LUN: the one routine the create and set commands, the automatic
// drive and the import use to show a drive to the host; whether the host reads a drive, and the check that
// keeps a map that is not whole from the members and the host.
#include "qx_convert.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_mgmt.h"
#include "qx_reports.h"
#include "qx_vmap_layout.h"

#define QX_MOUNT_ERR_NO_LUN (-65)

namespace {

// Offline drive: it keeps its tables and can be mounted again later.
void mount_refused(tdisk* td) { td->status = QX_TD_OFFLINE; }

}  // namespace

int32_t qx_user_mount_tdisk_lun(tdisk* td, int32_t verbose) {
    zid* z = qx_global_zid;
    if (!z || !z->hluns) return QX_ERROR_NOROOT;
    if (!td || td->num >= QX_MAX_TDISKS) return QX_ERROR_INVALID;
    int32_t n = qx_find_hlun_for(z, td->num, QX_NONE);
    if (n < 0) {
        qx_printk_level("*** lun creation error - all available luns are configured\n");
        if (verbose) qx_log_ret_printf("*** lun creation error - all available luns are configured\n");
        return QX_MOUNT_ERR_NO_LUN;
    }
    if (td->status != QX_TD_DEGRADED) td->status = QX_TD_ONLINE;
    // In use; the import and the LUN registration store the slot's own number, as here.
    z->active_tdisks[td->num] = td->num;
    const char kind = z->mode == QX_ENGINE_PASSTHROUGH ? 'p' : 't';
    qx_printk_level("qx_user: Mounting lun[%x] => %cDrive[%d] %.40s %llu sectors %u ssize %lluGiB\n", (unsigned)n, kind,
                    (int)td->num, td->name, (unsigned long long)td->usedsize, (unsigned)td->sector_size,
                    (unsigned long long)(td->maxaddr >> 30));
    hlun* e = &z->hluns[n];
    e->lun = (uint32_t)n;
    qx_prep_tdisk_hlun(e, td);
    qx_inc_dev_count("Numluns", &z->luns);
    if (int32_t rc = qx_check_hlun_id(e); rc != 0) {
        qx_printk_level("qx_user: *** tDisk %d has duplicate\n", (int)td->num);
        e->status = QX_OFFLINE;
        mount_refused(td);
        z->active_tdisks[td->num] = QX_NONE;
        return rc;
    }
    if (int32_t rc = qx_register_hlun(e); rc != 0) {
        // The slot and the count go back: a failed registration leaves nothing shown or counted.
        if (verbose) qx_log_ret_printf("*** failed to register lun %d: %d\n", n, (int)rc);
        qx_init_hlun(e, (uint32_t)n);
        qx_dec_dev_count("Numluns", &z->luns);
        td->lun = QX_NONE;
        mount_refused(td);
        return rc;
    }
    if (verbose) {
        qx_user_show_registered_hlun(e);
        qx_log_ret_printf("Attached tDrive[%d] as block device %.40s\n", (int)td->num, td->Sysname);
    }
    return 0;
}

bool qx_user_tdisk_serving(const tdisk* td) { return td->status == QX_TD_ONLINE || td->status == QX_TD_DEGRADED; }

bool qx_user_map_whole(tdisk* td, const char* what) {
    if (qx_vmap_whole(td)) return true;
    qx_log_ret_printf("Error, tDrive[%d] page map does not give every page a place of its own - %s\n", (int)td->num,
                      what);
    return false;
}
