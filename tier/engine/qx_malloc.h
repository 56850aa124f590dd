// The engine allocator's routines (root, drive buffers, per-page tables, queues) and its fault model.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;

#define QX_DDF_BUF_BYTES 0x200000u  // 2 MiB metadata and sector buffers
#define QX_USER_BUF_BYTES 0x20000u
#define QX_TDISK_SETUP_BYTES 1024u
#define QX_VDISK_SETUP_BYTES 4096u  // 127 members' numbers, bases and sizes
#define QX_TDISK_VDISK_SETUP_BYTES 512u
#define QX_CMD_PARAMS_BYTES 2908u
#define QX_COUNTER_HISTORY_ENTRIES 512u      // entries of each counter-history block of a new drive
#define QX_COUNTER_HISTORY_ENTRY_BYTES 32u   // four 64-bit counters
#define QX_VDISK_COUNTER_HISTORY_BYTES (QX_COUNTER_HISTORY_ENTRIES * QX_COUNTER_HISTORY_ENTRY_BYTES)

// Fault model: when non-zero, the n-th engine allocation from now fails (counts down to it). Every
// allocation path then gives back exactly what it took; qx_malloc_live_blocks counts the blocks held.
extern uint32_t qx_malloc_fail_after;
extern uint32_t qx_malloc_live_blocks;

int32_t qx_malloc_zid(zid* z);
int32_t qx_malloc_ddf_buffers(zid* z);
int32_t qx_malloc_vslog(zid* z);
void qx_free_zid(zid* z);
void qx_free_ddf_buffers(zid* z);
void qx_free_vslog(zid* z);

int32_t qx_malloc_tdisk_buffers(tdisk* td, uint32_t tnum);
int32_t qx_malloc_touched_maps(tdisk* td);
int32_t qx_malloc_vmap(tdisk* td, uint32_t tnum);
int32_t qx_malloc_page_counters(tdisk* td);
int32_t qx_malloc_page_counter_regions(tdisk* td, uint32_t tnum);
int32_t qx_malloc_promote_queues(tdisk* td, uint32_t tnum);
int32_t qx_malloc_more_vmap(tdisk* td, uint32_t added);
int32_t qx_malloc_more_page_counters(tdisk* td, uint32_t added);
int32_t qx_free_tdisk_buffers(tdisk* td, uint32_t tnum);
void qx_free_host_rq_hist(tdisk* td);
int32_t qx_free_vmap(tdisk* td, uint32_t tnum, uint32_t regions);
int32_t qx_free_page_counter_regions(tdisk* td, uint32_t tnum, uint32_t regions);
int32_t qx_free_page_counters(tdisk* td);
int32_t qx_free_more_vmap(tdisk* td, uint32_t first_bound, uint32_t second_bound);
// Counter arrays of the regions from vmap_numregions up to the smaller bound (a growth undone).
int32_t qx_free_more_page_counters(tdisk* td, uint32_t first_bound, uint32_t second_bound);
int32_t qx_free_promote_queues(tdisk* td, uint32_t tnum);
void qx_free_touched_maps(tdisk* td);

// The five host request history arrays (entries each); set by the management setting.
int32_t qx_malloc_host_rq_hist(tdisk* td, uint32_t entries);

// The two counter-history blocks (one per tier) given `entries` entries each, zeroed: 0 gives them back.
// Both new blocks are taken before the old ones go, so a failure (-12) leaves the drive's blocks and
// `counter_history_entries` as they were. The history's write positions start again at 0.
// `failed_block` (optional) names the block (tier) that could not be had.
int32_t qx_malloc_counter_history(tdisk* td, uint32_t entries, uint32_t* failed_block = nullptr);

// Every per-drive allocation in creation order, undone in reverse on failure; and the full release.
int32_t qx_malloc_tdisk_all(tdisk* td, uint32_t tnum);
// The tables after the drive buffers (touched maps, page map, counters, queues), undone in reverse on failure.
int32_t qx_malloc_tdisk_tables(tdisk* td, uint32_t tnum);
void qx_free_tdisk_all(tdisk* td, uint32_t tnum);
