// Waits that drain host I/O, promotion and metadata writes; the promotion switches.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;

// Elapsed time of a long wait, in 64-bit milliseconds, from readings of the wrapping 32-bit 100-ns
// clock taken at least once per wrap (every poll is far shorter than 429 s).
struct qx_wait_clock {
    uint32_t last;
    uint64_t elapsed_100ns;
};
void qx_wait_clock_start(qx_wait_clock* c);
uint64_t qx_wait_clock_ms(qx_wait_clock* c);

int32_t qx_quiesce_promotes(zid* z, uint32_t limit_ms);
int32_t qx_wait_host_io_stop(tdisk* td, int32_t force, int32_t verbose);
int32_t qx_wait_promotes_stop(tdisk* td, uint32_t limit_ms);
int32_t qx_wait_vmap_check(tdisk* td, uint32_t limit_ms);
int32_t qx_wait_meta_update(uint8_t* flag, uint64_t limit_ms);
// After a full or config request was seen served: 0, or the negative result of the scan's write, with
// "*** Error updating metadata" in the return log.
int32_t qx_meta_served_result(zid* z);
// A full rewrite posted and waited for: 0 once the scan wrote it; -101 after a time-out and the writer's
// failure otherwise, each with its line in the return log (forced or not: a write that did not happen is
// never answered as done).
int32_t qx_wait_metadata_overwrite(zid* z, int32_t force);
uint32_t qx_set_global_promotes(zid* z, uint32_t on);
uint32_t qx_set_tdisk_promotes(tdisk* td, uint32_t on);
// A stop of a drive's promotes for the while of a command that puts the switch back. The records written
// meanwhile (the command's own, a rewrite of the members another drive shares, the scan's) keep the switch
// the drive had, not the stop: a start in between or after finds the drive as its operator left it. The
// first hold keeps the switch; the holder puts the switch back, then releases.
void qx_hold_tdisk_promotes(tdisk* td);
void qx_release_tdisk_promotes(tdisk* td);
// The promote switch a drive's records keep.
uint32_t qx_recorded_promotes(const tdisk* td);
int32_t qx_set_tdisk_pdisks_config(tdisk* td, uint32_t value);
uint64_t qx_sum_fast_tier_capacity(void);
uint64_t qx_sum_tdisk_capacity(void);
