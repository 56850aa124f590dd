// Engine operations the commands reach through a seam (the teardown, the engine reset and the fast
// page-map reset), set to the engine's routines here; a test may point one elsewhere, and while a seam is
// null the command that needs it says so and changes nothing.
#include "qx_convert.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "qx_mgmt.h"
#include "qx_teardown.h"

void (*qx_unload_tdisk_hook)(zid* z, uint32_t tnum) = qx_unload_tdisk;
int32_t (*qx_detach_vdisk_from_tier_hook)(zid* z, tdisk* td, vdisk* vd, uint32_t tier) = qx_detach_vdisk_from_tier;
void (*qx_detach_vdisk_from_pdisk_hook)(zid* z, vdisk* vd) = qx_detach_vdisk_from_pdisk;
int32_t (*qx_ddf_remove_vdisk_vdc_hook)(zid* z, vdisk* vd) = qx_ddf_remove_vdisk_vdc;
int32_t (*qx_ddf_remove_vdisk_hook)(zid* z, uint32_t vnum) = qx_ddf_remove_vdisk;
int32_t (*qx_unmount_vdisk_hook)(vdisk* vd, int32_t force, int32_t verbose) = qx_unmount_vdisk;
int32_t (*reset_all_hook)(zid* z, int32_t unmount, int32_t force) = reset_all;
int32_t (*qx_reset_fast_vmap_area_hook)(tdisk* td) = qx_reset_fast_vmap_area;

int32_t qx_user_not_wired(const char* what) {
    qx_log_ret_printf("*** %s is not available in this build\n", what);
    qx_printk_level("qx_user: *** %s is not available in this build\n", what);
    return QX_ERROR_NOT_WIRED;
}
