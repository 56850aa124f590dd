// The engine's background loop: the scan tick (once per scan period, from the host's timer work item),
// the scan pass it starts, the full-table counts and the scan of one drive that ends in the promote phase.
//
// Contract (policy side; the exchange and the recovery are the mechanism):
// - The tick runs on the host's scan work item, which re-arms its timer only after the tick returns:
//   ticks and passes never overlap. The scan of a drive holds pscan_active from its start to the end
//   of its promote phase; it skips a drive whose promote `active` is held (page_skip).
// - Writes: the scan fields of the drive (State, scan times and counts, the per-region counts of the
//   full-table pass, rigidity ageing and forced locks), the scheduled one-shot actions it carries out,
//   and the metadata requests of the root (update_meta_full, update_meta_cnt_tdisk) that the
//   configuration code serves at the start of the next pass. A negative reference word is reset with an
//   atomic store; no other reference word is touched.
// - Asks of the mechanism: the promote phase (qx_promote_check and friends) is entered only from here,
//   so queue fills and promote cycles of one drive never overlap.
// - May fail: any failed step aborts the scan (State QX_ST_ABORTED); the next scan starts afresh.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;

#define QX_SCAN_HI_ACTIVITY 0x80u  // scan_reasons: heavy host load seen by this tick

// Scan states of a drive (tdisk.State), for diagnostics.
#define QX_ST_DONE 0u
#define QX_ST_TICK 1u
#define QX_ST_ACTIVITY 2u
#define QX_ST_IDLE 3u
#define QX_ST_COUNTED 5u
#define QX_ST_BACKGROUND 6u
#define QX_ST_NEW_PROMOTE_SCAN 7u
#define QX_ST_SCANNING 8u
#define QX_ST_TICK_DONE 9u
#define QX_ST_ABORTED 13u

void qx_pscan_timer_tick(zid* z);
int32_t qx_pscan_tdisk_tick(zid* z);
int32_t qx_pscan_activity_setup(zid* z, tdisk* td);
int32_t qx_pscan_background(zid* z, tdisk* td);
void qx_pscan_run(zid* z);
void qx_pscan_service_metadata(zid* z);
int32_t qx_pscan_should_stop(zid* z, tdisk* td);
int32_t qx_test_region_bit(const uint8_t* map, uint32_t n);

int32_t qx_update_full_table_scan_counts(zid* z, tdisk* td);
void qx_pscan_tdisk(zid* z, tdisk* td);
int32_t qx_pscan_migrate_fill(zid* z, tdisk* td);
int32_t qx_pscan_migrate_fill_detach(zid* z, tdisk* td);
int32_t qx_pscan_linear_align(zid* z, tdisk* td);
int32_t qx_pscan_linear_align_check(tdisk* td, uint32_t tpage);

// A page number must fit the 28 bits of an on-disk map word, and so must `maxpages`, the empty marker
// of every tpage-valued field.
#define QX_VPAGE_LIMIT 0x0FFFFFFFu
bool qx_pscan_geometry_ok(const tdisk* td);

// The scan and selection settings of a new drive (the values the drive starts with before its metadata
// or a command changes them); creation and import call it once the drive's geometry is known.
// 0; -22 when the geometry passes the 28-bit page limit (the settings are set all the same).
int32_t qx_pscan_set_tdisk_defaults(zid* z, tdisk* td);

// The pass's calls into the metadata writers, the quick map repair and the dismount (qx_pscan_links.cpp).
int32_t qx_pscan_write_cnt(zid* z, tdisk* td);
int32_t qx_pscan_write_all(zid* z);
int32_t qx_pscan_write_config(zid* z);
int32_t qx_pscan_write_vslog(zid* z, tdisk* td);
int32_t qx_pscan_write_controller(zid* z, tdisk* td);
int32_t qx_pscan_recover_vmap_quick(zid* z, tdisk* td);
int32_t qx_pscan_dismount(zid* z, tdisk* td);
