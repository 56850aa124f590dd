// Seams of the scan toward modules that are filled in elsewhere: the special moves (copy-tier cycle,
// linear-migrate pass, promote-immediate worker) and the metadata writers the scan pass serves. Each
// answers "nothing to do" or "not done" until its module replaces it; none claims work it did not do.
#include "qx_engine.h"
#include "qx_promote.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "qx_recover.h"

#if __has_include("qx_meta_update.h")
#include "qx_meta_update.h"
#define QX_HAVE_CNT_WRITER 1
#endif

int32_t qx_promote_ct(zid*, tdisk*, uint32_t) { return QX_PROMOTE_NO_PAIR; }
int32_t qx_promote_linear_check(zid*, tdisk*) { return 0; }
int32_t qx_promote_immediate(zid*, tdisk*, uint32_t) { return QX_PROMOTE_NO_PAIR; }

int32_t qx_pscan_write_cnt(zid* z, tdisk* td) {
#ifdef QX_HAVE_CNT_WRITER
    return update_metadata_cnt(z, td, z->ddf_update_buf);
#else
    (void)z;
    (void)td;
    return QX_ERROR_GENERIC;
#endif
}

// The whole-metadata, configuration, VS-log and controller-record writers are not wired yet: the
// request is reported as failed rather than as written.
int32_t qx_pscan_write_all(zid*) { return QX_ERROR_GENERIC; }
int32_t qx_pscan_write_config(zid*) { return QX_ERROR_GENERIC; }
int32_t qx_pscan_write_vslog(zid*, tdisk*) { return QX_ERROR_GENERIC; }
int32_t qx_pscan_write_controller(zid*, tdisk*) { return QX_ERROR_GENERIC; }
// The periodic map check found damaged copies or flags: the exchange's quick repair rewrites them from
// memory, or refuses (an exchange is recorded, too many damaged copies) and the scan turns tiering off.
int32_t qx_pscan_recover_vmap_quick(zid* z, tdisk* td) { return qx_error_recover_vmap_quick(z, td); }
// Taking a drive offline belongs to the teardown code; until it is wired the drive keeps running with
// its promotes off (the tick turned them off for the same error flags).
int32_t qx_pscan_dismount(zid*, tdisk* td) {
    qx_set_tdisk_promotes(td, 0);
    return QX_ERROR_GENERIC;
}
