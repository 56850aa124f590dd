// Where the scan reaches other modules: the metadata writers and the quick map repair. The special moves
// (copy-tier cycle, linear-migrate pass, promote-immediate worker) are in qx_moves.h.
#include "qx_engine.h"
#include "qx_promote.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "qx_recover.h"
#include "qx_teardown.h"

#include "qx_meta_update.h"

// The metadata writers the pass serves, one request class per pass.
int32_t qx_pscan_write_cnt(zid* z, tdisk* td) { return update_metadata_cnt(z, td, z->ddf_update_buf); }
int32_t qx_pscan_write_all(zid* z) { return qx_ddf_update_all(z); }
int32_t qx_pscan_write_config(zid* z) { return qx_ddf_update_global_config(z); }
int32_t qx_pscan_write_vslog(zid* z, tdisk* td) { return qx_ddf_update_vslog(z, td); }
int32_t qx_pscan_write_controller(zid* z, tdisk* td) { return qx_ddf_update_tdisk_controller(z, td); }
// The periodic map check found damaged copies or flags: the exchange's quick repair rewrites them from
// memory, or refuses (an exchange is recorded, too many damaged copies) and the scan turns tiering off.
int32_t qx_pscan_recover_vmap_quick(zid* z, tdisk* td) { return qx_error_recover_vmap_quick(z, td); }
// The drive goes offline from inside the pass: the dismount waits for host I/O and moves, not for the
// pass that calls it.
int32_t qx_pscan_dismount(zid*, tdisk* td) {
    qx_set_tdisk_promotes(td, 0);
    return qx_dismount_tdisk_from_scan(td);
}
