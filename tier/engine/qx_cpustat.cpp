// Per-processor statistics of the host path: the blocks, the exact host active counts and the fold
// into the drive's fields (see qx_cpustat.h).
#include "qx_cpustat.h"

#include <cstring>

namespace {

// Attempts at a snapshot of the host active counts before the reader settles for a bound.
constexpr uint32_t kSnapshotTries = 8;

struct qx_drive_cpu_stats {
    qx_cpu_stats cpu[QX_MAX_PROCESSORS];
    qx_cpu_stats seen;   // the loose counters' sums at the last fold
    uint32_t fold_lock;  // interlocked: one fold of the drive at a time
};

qx_drive_cpu_stats g_stats[QX_MAX_TDISKS];
// Blocks in use: the highest processor number seen, plus one. Written only when it grows; read by every
// request, so it has a line of its own.
struct alignas(64) qx_line_word {
    uint32_t value;
};
qx_line_word g_blocks_used;

qx_drive_cpu_stats* drive_stats(const tdisk* td) { return td && td->num < QX_MAX_TDISKS ? &g_stats[td->num] : nullptr; }

uint32_t blocks_used() { return qx_stat_get(g_blocks_used.value); }

uint32_t this_processor() {
    uint32_t p = qx_current_processor() % QX_MAX_PROCESSORS;
    uint32_t used = blocks_used();
    while (p >= used) {
        if (__atomic_compare_exchange_n(&g_blocks_used.value, &used, p + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) break;
    }
    return p;
}

template <typename T>
T load_sc(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_seq_cst);
}

uint32_t* active_base(tdisk* td, bool writes) { return writes ? &td->host_write_active : &td->host_read_active; }

// Exits are read before entries: entries read later less exits read earlier is never below the count
// at any moment between the two reads.
void collect_active(qx_drive_cpu_stats* s, bool writes, uint32_t n, uint32_t* in, uint32_t* out) {
    uint32_t o = 0, i = 0;
    for (uint32_t c = 0; c < n; c++) o += load_sc(writes ? s->cpu[c].wr_out : s->cpu[c].rd_out);
    for (uint32_t c = 0; c < n; c++) i += load_sc(writes ? s->cpu[c].wr_in : s->cpu[c].rd_in);
    *in = i;
    *out = o;
}

// Requests in flight counted in the blocks. Two equal collects of monotonic counters are a snapshot:
// every counter held its value at a moment between them.
uint32_t blocks_active(qx_drive_cpu_stats* s, bool writes) {
    uint32_t n = blocks_used();
    uint32_t in1 = 0, out1 = 0, in2 = 0, out2 = 0;
    collect_active(s, writes, n, &in1, &out1);
    for (uint32_t t = 0; t < kSnapshotTries; t++) {
        collect_active(s, writes, n, &in2, &out2);
        if (in1 == in2 && out1 == out2) return in2 - out2;
        in1 = in2;
        out1 = out2;
    }
    return in2 - out1;
}

uint64_t* dest64(zid* z, tdisk* td, uint32_t i) {
    switch (i) {
    case QX_CS_RD_IOS: return &td->rd_ios;
    case QX_CS_WR_IOS: return &td->wr_ios;
    case QX_CS_RD_BLOCKS: return &td->rd_blocks;
    case QX_CS_WR_BLOCKS: return &td->wr_blocks;
    case QX_CS_TRIMS: return &td->trim_count;
    default: break;
    }
    uint32_t kind = (i - QX_CS_TIER_BLOCKS) / 2, tier = (i - QX_CS_TIER_BLOCKS) % 2;
    vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
    if (!vd) return nullptr;
    uint64_t* fields[5] = {&vd->blocks, &vd->rd_ios, &vd->rd_blocks, &vd->wr_ios, &vd->wr_blocks};
    return fields[kind];
}

uint64_t* dest_region(tdisk* td, uint32_t r, uint32_t i) {
    if (r >= td->numpr) return nullptr;
    uint64_t* arrays[QX_CS_REGION_COUNTS] = {td->pageregionreads, td->pageregionwrites, td->pageregionrdblocks,
                                             td->pageregionwrblocks, td->pageregionpolicycount};
    return arrays[i] ? &arrays[i][r] : nullptr;
}

void fold_counts(zid* z, tdisk* td, qx_drive_cpu_stats* s, uint32_t n) {
    for (uint32_t i = 0; i < QX_CS_COUNT64; i++) {
        uint64_t sum = 0;
        for (uint32_t c = 0; c < n; c++) sum += qx_stat_get(s->cpu[c].c64[i]);
        uint64_t d = sum - s->seen.c64[i];
        if (!d) continue;
        s->seen.c64[i] = sum;
        if (uint64_t* f = dest64(z, td, i)) qx_stat_add(*f, d);
    }
    for (uint32_t r = 0; r < QX_NUM_PREGIONS; r++) {
        for (uint32_t i = 0; i < QX_CS_REGION_COUNTS; i++) {
            uint64_t sum = 0;
            for (uint32_t c = 0; c < n; c++) sum += qx_stat_get(s->cpu[c].region[r].c[i]);
            uint64_t d = sum - s->seen.region[r].c[i];
            if (!d) continue;
            s->seen.region[r].c[i] = sum;
            if (uint64_t* f = dest_region(td, r, i)) qx_stat_add(*f, d);
        }
    }
    for (uint32_t i = 0; i < QX_CS_COUNT32; i++) {
        uint32_t sum = 0;
        for (uint32_t c = 0; c < n; c++) sum += qx_stat_get(s->cpu[c].c32[i]);
        uint32_t d = sum - s->seen.c32[i];
        if (!d) continue;
        s->seen.c32[i] = sum;
        if (i == QX_CS_TOUCH)
            qx_stat_add(td->touch, d);
        else if (i == QX_CS_HREF)
            qx_atomic_add_return(&td->h_cnt_ref, d);
        else
            qx_stat_add(td->size_hist[(i - QX_CS_SIZE_HIST) / 2][(i - QX_CS_SIZE_HIST) % 2], d);
    }
}

// The later of two 100-ns stamps of a wrapping clock, seen from `now`; 0 is no stamp.
uint32_t later_stamp(uint32_t a, uint32_t b, uint32_t now) {
    if (!a) return b;
    if (!b) return a;
    return now - a <= now - b ? a : b;
}

uint32_t latest_touch(qx_drive_cpu_stats* s, uint32_t n, uint32_t r, bool write, uint32_t field, uint32_t now) {
    uint32_t t = field;
    for (uint32_t c = 0; c < n; c++)
        t = later_stamp(t, qx_stat_get(write ? s->cpu[c].region[r].wr_touch_time : s->cpu[c].region[r].rd_touch_time), now);
    return t;
}

void fold_times(tdisk* td, qx_drive_cpu_stats* s, uint32_t n) {
    uint32_t now = qx_get_time();
    for (uint32_t r = 0; r < td->numpr && r < QX_NUM_PREGIONS; r++) {
        if (td->pageregionaccesstime) {
            uint64_t ms = qx_stat_get(td->pageregionaccesstime[r]);
            for (uint32_t c = 0; c < n; c++) {
                uint64_t v = qx_stat_get(s->cpu[c].region[r].access_ms);
                if (v > ms) ms = v;
            }
            qx_stat_put(td->pageregionaccesstime[r], ms);
        }
        for (int w = 0; w < 2; w++) {
            uint32_t* times = w ? td->wr_touched_pregion_time : td->rd_touched_pregion_time;
            if (!times) continue;
            uint32_t field = qx_stat_get(times[r]);
            uint32_t t = latest_touch(s, n, r, w != 0, field, now);
            if (t != field) qx_stat_put(times[r], t);
        }
    }
}

}  // namespace

qx_cpu_stats* qx_cpustat_block(tdisk* td) {
    qx_drive_cpu_stats* s = drive_stats(td);
    return s ? &s->cpu[this_processor()] : nullptr;
}

void qx_cpustat_enter(tdisk* td, uint32_t rw) { qx_cpustat_enter_block(td, qx_cpustat_block(td), rw); }

void qx_cpustat_enter_block(tdisk* td, qx_cpu_stats* b, uint32_t rw) {
    bool writes = rw == QX_RW_WRITE || rw == QX_RW_TRIM;
    if (rw != QX_RW_READ && !writes) return;
    if (!b) {
        qx_atomic_inc(active_base(td, writes));
        return;
    }
    qx_atomic_inc(writes ? &b->wr_in : &b->rd_in);
}

void qx_cpustat_leave(tdisk* td, uint32_t rw) {
    bool writes = rw == QX_RW_WRITE || rw == QX_RW_TRIM;
    if (rw != QX_RW_READ && !writes) return;
    qx_cpu_stats* b = qx_cpustat_block(td);
    if (!b) {
        qx_atomic_dec(active_base(td, writes));
        return;
    }
    qx_atomic_inc(writes ? &b->wr_out : &b->rd_out);
}

uint32_t qx_cpustat_host_active(tdisk* td, bool writes) {
    if (!td) return 0;
    uint32_t base = qx_atomic_read(active_base(td, writes));
    qx_drive_cpu_stats* s = drive_stats(td);
    return s ? base + blocks_active(s, writes) : base;
}

void qx_cpustat_host_active_reset(tdisk* td) {
    if (!td) return;
    qx_drive_cpu_stats* s = drive_stats(td);
    for (int w = 0; w < 2; w++) {
        uint32_t in_blocks = s ? blocks_active(s, w != 0) : 0;
        qx_atomic_set(active_base(td, w != 0), 0u - in_blocks);
    }
}

void qx_cpustat_fold(tdisk* td) {
    qx_drive_cpu_stats* s = drive_stats(td);
    if (!s) return;
    // A fold running already brings the fields up to date; this reader takes what it shows.
    if (qx_atomic_set(&s->fold_lock, 1u)) return;
    uint32_t n = blocks_used();
    fold_counts(qx_global_zid, td, s, n);
    fold_times(td, s, n);
    qx_atomic_set(&s->fold_lock, 0u);
}

void qx_cpustat_fold_all(zid* z) {
    if (!z || !z->tdisks) return;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) qx_cpustat_fold(&z->tdisks[t]);
}

void qx_cpustat_discard(tdisk* td) {
    qx_drive_cpu_stats* s = drive_stats(td);
    if (!s) return;
    if (qx_atomic_set(&s->fold_lock, 1u)) return;
    uint32_t n = blocks_used();
    for (uint32_t i = 0; i < QX_CS_COUNT64; i++) {
        uint64_t sum = 0;
        for (uint32_t c = 0; c < n; c++) sum += qx_stat_get(s->cpu[c].c64[i]);
        s->seen.c64[i] = sum;
    }
    for (uint32_t r = 0; r < QX_NUM_PREGIONS; r++) {
        for (uint32_t i = 0; i < QX_CS_REGION_COUNTS; i++) {
            uint64_t sum = 0;
            for (uint32_t c = 0; c < n; c++) sum += qx_stat_get(s->cpu[c].region[r].c[i]);
            s->seen.region[r].c[i] = sum;
        }
    }
    for (uint32_t i = 0; i < QX_CS_COUNT32; i++) {
        uint32_t sum = 0;
        for (uint32_t c = 0; c < n; c++) sum += qx_stat_get(s->cpu[c].c32[i]);
        s->seen.c32[i] = sum;
    }
    // The stamps belong to the drive that held the slot: a cleared slot has no I/O running.
    for (uint32_t c = 0; c < n; c++) {
        for (uint32_t r = 0; r < QX_NUM_PREGIONS; r++) {
            qx_stat_put(s->cpu[c].region[r].access_ms, (uint64_t)0);
            qx_stat_put(s->cpu[c].region[r].rd_touch_time, 0u);
            qx_stat_put(s->cpu[c].region[r].wr_touch_time, 0u);
        }
    }
    qx_atomic_set(&s->fold_lock, 0u);
}

uint32_t qx_cpustat_touch_time(tdisk* td, uint32_t region, bool write) {
    uint32_t* times = write ? td->wr_touched_pregion_time : td->rd_touched_pregion_time;
    uint32_t field = times ? qx_stat_get(times[region]) : 0;
    qx_drive_cpu_stats* s = drive_stats(td);
    if (!s || region >= QX_NUM_PREGIONS) return field;
    return latest_touch(s, blocks_used(), region, write, field, qx_get_time());
}
