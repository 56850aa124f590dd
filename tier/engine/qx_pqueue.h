// Promote queues, the promote-immediate ring and the promote history of a drive: how the scan hands
// pages to the promoter and how the promoter remembers what it moved.
//
// Queue 0 (most active, slow-tier pages) is kept in descending order of weight; queues 1 (least active,
// fast-tier pages) and 3 (least active slow-tier pages) in ascending order, so that the front of every
// queue is the page to move first: the hottest slow page and the coldest fast page. Entries are packed
// at the front; an empty entry holds `maxpages` with weight 0 (queue 0) or 0xFFFFFFFF (queues 1, 3), so
// the empties sort behind every valid entry in both orders.
#pragma once

#include <cstdint>

struct tdisk;

#define QX_PQ_MA 0u
#define QX_PQ_LA 1u
#define QX_PQ_LAS 3u

#define QX_PQ_MA_EMPTY_WEIGHT 0u
#define QX_PQ_LA_EMPTY_WEIGHT 0xFFFFFFFFu

#define QX_PI_MAX_DEPTH 32768u
#define QX_PI_MIN_DEPTH 4u
#define QX_PI_MAX_PAGES 256u  // a range holds fewer pages than this
#define QX_PI_ERR_FULL (-55)
#define QX_PI_ERR_TOO_MANY (-56)

// Sorted position of weight w in queue q; `qdepth` when there is none (and for a queue number other
// than 0, 1, 3).
uint32_t qx_promote_q_find_slot(tdisk* td, uint32_t q, uint32_t w);
void qx_promote_q_insert(tdisk* td, uint32_t q, uint32_t tpage, uint32_t w);
void qx_promote_q_reposition(tdisk* td, uint32_t i, uint32_t q, uint32_t tpage, uint32_t w);
// Removes entry i from queues 0 and 1 together.
void qx_promote_q_remove(tdisk* td, uint32_t i);
void qx_promote_q_purge_tpage(tdisk* td, uint32_t tpage);
int32_t qx_promote_q_remove_tpage(tdisk* td, uint32_t tpage);
uint32_t qx_promote_q_find(tdisk* td, uint32_t tpage);
uint32_t qx_promote_q_check_count(tdisk* td);
// First entry free of host I/O: index; -1 none; -2 a corrupted entry (tpage above maxpages).
int32_t qx_promote_pick_ma(tdisk* td, uint32_t q);
int32_t qx_promote_pick_la(tdisk* td, uint32_t q);
int32_t check_host_page_active(tdisk* td);
int32_t qx_tier_flush_promote_q(tdisk* td);

// The ring's lock byte, taken with an interlocked test-and-set: true when taken.
bool qx_pi_trylock(tdisk* td);
void qx_pi_unlock(tdisk* td);
// 0; -55 full; -56 nump of 256 or more; -16 ring locked; -22 the tail entry is not free, a range reaching
// into the cache pages, or a copy-tier drive.
int32_t qx_tier_add_promote_immediate(tdisk* td, uint32_t tpage, uint32_t nump, uint8_t rigidity);
int32_t qx_tier_flush_promote_immediate_q(tdisk* td);  // 0; -1 locked

int32_t qx_promote_history_add(tdisk* td);
int32_t qx_promote_in_history(tdisk* td, uint32_t tpage);
void qx_promote_clear_history(tdisk* td);

// 100-ns units since the later of the region's last read and write touch (32-bit clock arithmetic).
uint32_t qx_region_idle_time(tdisk* td, uint32_t r);
