// Per-processor statistics of the host path. Host I/O runs on every processor at once; a counter that
// every request bumps in the drive record is a cache line all of them write. Each processor adds into
// its own block instead, and the drive's fields (the ones reports, dumps, the scan and the counter
// record read) are brought up to date by qx_cpustat_fold when they are read.
//
// Contract:
// - Loose counters (I/O and block totals of the drive and its tier devices, the size histogram, the
//   touch and reference counters, the page-region counters and times) keep their meaning: after a fold
//   the drive's field holds what a shared counter would hold. The host path never writes them.
// - The host active counts decide behaviour (teardown drain, delete and quiesce waits): each processor
//   counts entries and exits with locked increments, and qx_cpustat_host_active reads an exact value
//   (a snapshot of all blocks, or failing that a count never below the true one).
// - A fold runs at passive level (scan tick, counter record, management commands); folds of one drive
//   never run at the same time.
#pragma once

#include <cstdint>

#include "qx_engine.h"

#define QX_MAX_PROCESSORS 64u
#define QX_SIZE_CLASSES 8u

// Loose 64-bit counters of a block, by index: the drive's and its tier devices'.
enum : uint32_t {
    QX_CS_RD_IOS,
    QX_CS_WR_IOS,
    QX_CS_RD_BLOCKS,
    QX_CS_WR_BLOCKS,
    QX_CS_TRIMS,
    QX_CS_TIER_BLOCKS,                              // per tier: [tier]
    QX_CS_TIER_RD_IOS = QX_CS_TIER_BLOCKS + 2,
    QX_CS_TIER_RD_BLOCKS = QX_CS_TIER_RD_IOS + 2,
    QX_CS_TIER_WR_IOS = QX_CS_TIER_RD_BLOCKS + 2,
    QX_CS_TIER_WR_BLOCKS = QX_CS_TIER_WR_IOS + 2,
    QX_CS_COUNT64 = QX_CS_TIER_WR_BLOCKS + 2
};

// Loose counters of one page region in a block, by index.
enum : uint32_t {
    QX_CS_REGION_READS,
    QX_CS_REGION_WRITES,
    QX_CS_REGION_RDBLOCKS,
    QX_CS_REGION_WRBLOCKS,
    QX_CS_REGION_POLICY,
    QX_CS_REGION_COUNTS
};

// Loose 32-bit counters of a block, by index.
enum : uint32_t {
    QX_CS_TOUCH,
    QX_CS_HREF,  // the drive's reference counter (h_cnt_ref)
    QX_CS_SIZE_HIST,  // [class * 2 + (write ? 1 : 0)]
    QX_CS_COUNT32 = QX_CS_SIZE_HIST + QX_SIZE_CLASSES * 2
};

// A page region's counters and times in a block: one line, since a request adds to all it counts.
struct alignas(64) qx_cs_region {
    uint64_t c[QX_CS_REGION_COUNTS];
    uint64_t access_ms;      // engine clock of the last access
    uint32_t rd_touch_time;  // 100-ns stamp of the last read; 0 none
    uint32_t wr_touch_time;
};
static_assert(sizeof(qx_cs_region) == 64, "a region's counters fill one line");

// One processor's block of one drive; only that processor writes it.
struct alignas(64) qx_cpu_stats {
    // entries and exits of host reads and of writes and trims: monotonic, locked increments
    uint32_t rd_in, rd_out, wr_in, wr_out;
    uint32_t c32[QX_CS_COUNT32];
    uint64_t c64[QX_CS_COUNT64];
    qx_cs_region region[QX_NUM_PREGIONS];
};

// This processor's block of the drive; NULL for a drive outside the table.
qx_cpu_stats* qx_cpustat_block(tdisk* td);

// Loose adds into the block (relaxed: only this processor writes it).
inline void qx_cs_add64(qx_cpu_stats* b, uint32_t i, uint64_t v) { qx_stat_add(b->c64[i], v); }
inline void qx_cs_add32(qx_cpu_stats* b, uint32_t i, uint32_t v) { qx_stat_add(b->c32[i], v); }
inline void qx_cs_add_region(qx_cpu_stats* b, uint32_t r, uint32_t i, uint64_t v) { qx_stat_add(b->region[r].c[i], v); }

// Host active counts: a request enters on the processor that remaps it and leaves on the one that
// completes it.
void qx_cpustat_enter(tdisk* td, uint32_t rw);
// The same with this processor's block at hand (NULL: the drive's own count).
void qx_cpustat_enter_block(tdisk* td, qx_cpu_stats* b, uint32_t rw);
void qx_cpustat_leave(tdisk* td, uint32_t rw);
// Requests in flight: the drive's own field (a base that tests and resets may set) plus every block's
// entries less exits. Reads: host_read_active; writes: host_write_active.
uint32_t qx_cpustat_host_active(tdisk* td, bool writes);
// Both counts back to 0 (the forced reset of a stuck drive, a new drive).
void qx_cpustat_host_active_reset(tdisk* td);

// Adds what the blocks counted since the last fold into the drive's (and its tier devices') fields.
void qx_cpustat_fold(tdisk* td);
void qx_cpustat_fold_all(zid* z);
// Forgets what the blocks counted and not yet folded (a drive slot cleared or reused).
void qx_cpustat_discard(tdisk* td);
// The latest touch stamp of a page region across the blocks and the drive's field (the region idle time).
uint32_t qx_cpustat_touch_time(tdisk* td, uint32_t region, bool write);
