// Region weights and candidate selection: how the scan ranks pages and page regions and fills the
// promote queues (most-active slow pages, least-active fast pages of one pool region).
//
// Contract (policy side; the promoter and the exchange are the mechanism):
// - Runs on the scan work item only, inside a scan of the drive (pscan_active set); never while the
//   drive's promote `active` is held, so no exchange moves pages under it.
// - Writes: the promote queues (tpages and weights) under the queue try-lock (qx_pq_trylock), and
//   the region and pool fields it owns (pageregionlaweight, curprregion, lowactregval, pool weights,
//   chk_nr, avail). Reads the per-page counters and rigidity without locks: host I/O updates them
//   at the same time and a lost count is accepted. Takes no reference word and no pair lock.
// - Asks of the mechanism: nothing but the queues' format (maxpages marks an empty entry); the
//   promoter takes pairs from them under the same try-lock and re-checks each page's tier.
// - May fail: a negative result (page-map index fault, region out of range) aborts the scan; a busy
//   try-lock backs off until the next scan. Regions at or above numpr are a program error (asserted).
#pragma once

#include <cstdint>

struct zid;
struct tdisk;

// The region-policy counter "all ones" marks: no value seen yet.
#define QX_LOWACT_NONE 0xFFFFFFFFull

uint32_t qx_page_weight(tdisk* td, uint32_t region, uint32_t offset);
// The same from a page's read and write activity values, for walks that read the policy once.
inline uint32_t qx_page_weight_of(uint32_t policy, uint32_t rd_shift, uint32_t wr_shift, uint32_t rd, uint32_t wr) {
    switch (policy) {
    case 0:
    case 2: return rd;
    case 4:
    case 5: return wr;
    default: return (rd << (rd_shift & 31)) + (wr << (wr_shift & 31));
    }
}
uint64_t qx_pscan_region_weight(tdisk* td, uint32_t r);
uint64_t qx_pscan_max_region_value(tdisk* td);
uint32_t qx_pscan_check_new_promotes(tdisk* td);
int32_t qx_pscan_update_la_pool(zid* z, tdisk* td);
int32_t qx_pscan_update_la_region(tdisk* td, uint32_t r);
int32_t qx_pscan_update_promote_qs(zid* z, tdisk* td, uint32_t hint);
void qx_pscan_update_ma_q(tdisk* td, uint32_t r, uint32_t policy);
int32_t qx_pscan_update_la_q(tdisk* td, uint32_t r, uint32_t policy);
int32_t qx_pscan_check_locked_pages(zid* z, tdisk* td);
uint32_t qx_pscan_free_page_count(tdisk* td);
int32_t qx_update_la_region(tdisk* td, uint32_t r);

// Least-active weight class of a fast page's value (value + rigidity): 0, 1 below `lowactth`, else v/8+2.
uint32_t qx_la_weight_class(tdisk* td, uint64_t v);
// Age in ms of a page stamp against the engine clock, taken modulo 2^32 so a wrap of the millisecond
// stamps does not make every page look old.
uint32_t qx_page_age_ms(uint64_t clock_ms, uint32_t stamp);

// Per-drive interlocked try-lock over queue edits and picks (commands that insert or purge take it too).
// true when taken; the holder releases it with qx_pq_unlock.
bool qx_pq_trylock(tdisk* td);
void qx_pq_unlock(tdisk* td);
