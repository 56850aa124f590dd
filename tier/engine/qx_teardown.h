// Taking drives, tier devices and members out of service, and resetting the engine.
//
// One rule for all teardown: a drive first refuses new host requests (its `io_fence`: the remap counts
// a request and then reads the fence, so a request either sees the fence or is seen by the drain);
// requests in flight end normally and drop their references while the drive's tables and LUN entry
// still describe it; no table is freed and no LUN entry cleared while host reads or writes, a move
// holding the promote `active` word or another scan pass (`pscan_active`) are still at work. Force
// goes past the host layer's refusals and promotion time-outs, never past work in flight: after a
// bounded wait the operation reports what was left and changes nothing.
//
// Runs in the management or scan work item, never in the I/O path; one call at a time.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;

#define QX_TEARDOWN_DRAIN_MS 10000u   // bounded wait for a drive's work in flight
#define QX_TEARDOWN_PROMOTE_MS 35000u // bounded wait for promotion to stop in a reset
#define QX_UNPLUG_RELEASE_TIERS 2u    // qx_unplug_tdisk mode: also release the tier devices

// Raises the fence and waits up to limit_ms for the drive's work in flight to end; `own_scan` leaves out
// the caller's own scan pass. 0 with the fence still up, or QX_ERROR_HOST_ACTIVE with the fence lowered
// and what was left printed (and, verbose, written to the return log).
int32_t qx_teardown_drain(tdisk* td, uint32_t limit_ms, bool own_scan, int32_t verbose);
void qx_teardown_release(tdisk* td);

int32_t qx_dismount_tdisk(tdisk* td, int32_t force, int32_t verbose);
// The scan's dismount of a drive past its error thresholds: runs inside the pass that holds the
// drive's `pscan_active`, so it does not wait for that pass.
int32_t qx_dismount_tdisk_from_scan(tdisk* td);
void qx_unload_tdisk(zid* z, uint32_t tnum);
int32_t qx_unplug_tdisk(zid* z, tdisk* td, int32_t verbose, uint32_t mode, int32_t force);
void qx_clear_tdisk_entry(zid* z, tdisk* td);
int32_t qx_unmount_pdisk(pdisk* pd, int32_t unused, int32_t verbose);
int32_t qx_unmount_vdisk(vdisk* vd, int32_t unused, int32_t verbose);
void qx_detach_vdisk_from_pdisk(zid* z, vdisk* vd);
int32_t qx_detach_vdisk_from_tier(zid* z, tdisk* td, vdisk* vd, uint32_t tier);
void qx_close_pdisk(pdisk* pd);
int32_t reset_all(zid* z, int32_t verbose, int32_t force);
int32_t qx_reset_and_rescan(zid* z, int32_t reset, int32_t verbose, int32_t force);
void qx_tier_reset_page_counts(tdisk* td, uint32_t region, uint32_t offset);
