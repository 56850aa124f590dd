// Region weights and candidate selection. Mechanism (the queues) lives in qx_pqueue; this file only
// decides which pages go where and in what order.
#include "qx_select.h"

#include <cstring>

#include "qx_engine.h"
#include "qx_pqueue.h"
#include "qx_pscan.h"
#include "qx_vmap.h"

namespace {


// Gate shared by the scan entry points. `z` is tested before its flags are read, so a null `z`
// gives false; `td` must be valid.
bool scan_live(zid* z, tdisk* td) {
    return td->on && z && z->tiering && z->run && td->status != QX_TD_UNCONFIGURED;
}

// Memory region and offset of a page; false (and the bad-offset line) on a fault.
bool page_loc(tdisk* td, uint32_t tp, uint32_t* reg, uint32_t* off) {
    // A negative region means the page has no memory region. That path returns without touching
    // `reg` and `off`, so callers may use the outputs only after a true result.
    int32_t r = qx_tpage_region(td, tp);
    if (r < 0) return false;
    // Offset of the page inside its memory region. With a shift of 10, page 2500 in region 2 gives
    // 2500 - 2048 = 452. If the region began above the page, the unsigned result would wrap to a
    // large number and fail the range test below.
    uint32_t o = tp - ((uint32_t)r << td->vmap_region_shift);
    if ((uint32_t)r >= td->vmap_numregions || o >= td->vmap_numpages_per_region || !td->vdevmap[r] ||
        !td->pagecuractivevalueRD[r]) {
        if (qx_count_error_line(td->vmem_out_of_range))
            qx_printk_level("qx_tier: *** error, attempt to access counters with bad page region offset %u\n", o);
        return false;
    }
    *reg = (uint32_t)r;
    *off = o;
    return true;
}

// End page (exclusive) of page region `r`, cut to the last page that may be ranked. With 1000
// pages per region and a limit of 2500, region 2 ends at 2500 and not 3000. For region 3 the
// result is still 2500, below its start of 3000, so callers must compare start and end themselves.
uint32_t region_end(tdisk* td, uint32_t r, bool ct_at_pages) {
    // The product is formed in 64 bits so that a region near the top of the page range can't wrap
    // before it is compared with the limit.
    uint64_t end = (uint64_t)(r + 1) * td->pregion_size;
    uint32_t limit = ct_at_pages ? td->pages : td->maxpages - td->cpages;
    return end > limit ? limit : (uint32_t)end;
}

bool copy_tier_mode(tdisk* td) { return td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE; }

// The region's value under the promote policy, without the illegal-policy print.
bool region_value(tdisk* td, uint32_t r, uint32_t policy, uint64_t* v) {
    // Policies 0 to 5 pick reads, reads plus writes, read blocks, all blocks, writes and write
    // blocks. Any other number still stores the read count in `v` but returns false, which leaves
    // it to the caller to print or to skip the region.
    switch (policy) {
    case 0: *v = qx_stat_get(td->pageregionreads[r]); return true;
    case 1: *v = qx_stat_get(td->pageregionreads[r]) + qx_stat_get(td->pageregionwrites[r]); return true;
    case 2: *v = qx_stat_get(td->pageregionrdblocks[r]); return true;
    case 3: *v = qx_stat_get(td->pageregionrdblocks[r]) + qx_stat_get(td->pageregionwrblocks[r]); return true;
    case 4: *v = qx_stat_get(td->pageregionwrites[r]); return true;
    case 5: *v = qx_stat_get(td->pageregionwrblocks[r]); return true;
    default: *v = qx_stat_get(td->pageregionreads[r]); return false;
    }
}

// A fast page's least-active value; -96 for an illegal setting.
int64_t la_value(tdisk* td, uint32_t reg, uint32_t off) {
    uint64_t rd = qx_stat_get(td->pagereads[reg][off]), wr = qx_stat_get(td->pagewrites[reg][off]);
    uint64_t rb = qx_stat_get(td->pageblockcount[reg][off]), wb = qx_stat_get(td->pagewrblockcount[reg][off]);
    // This setting is numbered differently from the promote policy: read blocks are 2 there and 4
    // here, and 3 has no case here, so it ends in the illegal branch. Setting 0 defers to the
    // promote policy and its numbering.
    switch (td->least_weight_policy) {
    case 0:
        // follows the promote policy's counter
        switch (td->policy) {
        case 0: return (int64_t)rd;
        case 1: return (int64_t)(rd + wr);
        case 2: return (int64_t)rb;
        case 3: return (int64_t)(rb + wb);
        case 4: return (int64_t)wr;
        case 5: return (int64_t)wb;
        default:
            qx_printk_level("*** qx_pscan: illegal promote policy setting %d\n", (int)td->policy);
            return -96;
        }
    case 1: return (int64_t)rd;
    case 2: return (int64_t)(rd + wr);
    case 4: return (int64_t)rb;
    case 5: return (int64_t)wr;
    case 6: return (int64_t)wb;
    default:
        qx_printk_level("*** qx_pscan: illegal least weight policy setting %d\n", (int)td->least_weight_policy);
        return -96;
    }
}

// A threshold of 0 switches the threshold test off and leaves the locked value as the one reason
// to freeze. With a threshold of 200, a rigidity of 200 is frozen and 199 is not. `ma_run` repeats
// this test on a cached threshold, so change both together.
bool page_frozen(tdisk* td, uint8_t rig) {
    return rig == QX_RIGIDITY_LOCKED || (td->rigidity_freeze_threshold && rig >= td->rigidity_freeze_threshold);
}

// Any queue number other than MA or LA selects the `las` arrays, here and in `q_weights`. The two
// functions must agree, because entry i of one array describes entry i of the other.
uint32_t* q_tpages(tdisk* td, uint32_t q) {
    return q == QX_PQ_MA ? td->promote_q.ma_tpages : q == QX_PQ_LA ? td->promote_q.la_tpages : td->promote_q.las_tpages;
}
uint32_t* q_weights(tdisk* td, uint32_t q) {
    return q == QX_PQ_MA ? td->promote_q.ma_weights
                         : q == QX_PQ_LA ? td->promote_q.la_weights : td->promote_q.las_weights;
}

// What the scan's walk of a queue learns for a page, taken from the queue once and kept until the queue
// changes, so that a page costs a lookup and not a walk. The walk stops at the first empty entry after
// weighing it, so the bounds cover entries [0, first_empty] and a page counts as queued only before
// first_empty, at its first entry there.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
// No stored entry can equal this marker: its low half would have to be slot 0xFFFFFFFF, and slots
// stay below a 32-bit depth.
constexpr uint64_t kIndexEmpty = ~0ull;
constexpr uint32_t kHashMul = 0x9E3779B1u;  // Fibonacci hashing
// Gives at least 16 cells. It also keeps `bits` above zero, without which `view_hash` would shift
// a 32-bit value by 32, which is undefined.
constexpr uint32_t kIndexMinBits = 4;

// `tp` and `wt` point into the live queue, while the bounds and the index are a snapshot of it.
// After any insert, reposition or purge the snapshot is stale and `view_build` has to run before
// the next lookup or bounds test.
struct q_view {
    uint32_t* tp;
    uint32_t* wt;
    uint32_t depth;
    uint32_t end_page;  // td->maxpages, the empty marker
    uint32_t min_w;     // over the bounds; UINT32_MAX when they are empty
    uint32_t max_w;     // over the bounds; 0 when they are empty
    uint64_t* index;    // tpage << 32 | slot, open addressing; null: every lookup walks
    uint32_t bits;
};

// Keeps the top `bits` bits of the product, so the result is always inside the table. Page 1 with
// 4 bits gives 0x9E3779B1 >> 28 = 9.
uint32_t view_hash(const q_view& v, uint32_t p) { return (p * kHashMul) >> (32 - v.bits); }

void view_build(q_view* v) {
    uint32_t first_empty = v->depth;
    v->min_w = 0xFFFFFFFFu;
    v->max_w = 0;
    for (uint32_t i = 0; i < v->depth; i++) {
        uint32_t w = v->wt[i];
        if (w < v->min_w) v->min_w = w;
        if (w > v->max_w) v->max_w = w;
        // The test comes after the min and max updates on purpose: with free room in the queue,
        // the weight of the first empty entry takes part in the later tests that decide whether a
        // page may be inserted.
        if (v->tp[i] == v->end_page) {
            first_empty = i;
            break;
        }
    }
    // Without an index the bounds are still valid, and `view_find` falls back to walking the
    // queue.
    if (!v->index) return;
    // The table grows until it has at least twice as many cells as queued pages: 20 pages go from
    // 16 to 32 to 64 cells. The spare cells guarantee that every probe loop meets an empty one and
    // ends. `QX_PQ_INDEX_SLOTS` has to cover the size reached at the maximum depth.
    v->bits = kIndexMinBits;
    while ((1u << v->bits) < 2 * first_empty) v->bits++;
    uint32_t mask = (1u << v->bits) - 1;
    // Clears just the cells the current mask can reach. Leftovers from a larger, earlier table lie
    // beyond the mask and are not probed.
    for (uint32_t h = 0; h <= mask; h++) v->index[h] = kIndexEmpty;
    for (uint32_t i = 0; i < first_empty; i++) {
        uint32_t p = v->tp[i];
        for (uint32_t h = view_hash(*v, p);; h = (h + 1) & mask) {
            if (v->index[h] == kIndexEmpty) {
                v->index[h] = (uint64_t)p << 32 | i;
                break;
            }
            if ((uint32_t)(v->index[h] >> 32) == p) break;  // the first entry of a page wins
        }
    }
}

// table 0 serves queues 0 and 1, which the scan never updates at the same time; table 1 queue 3.
void view_init(tdisk* td, uint32_t q, q_view* v) {
    v->tp = q_tpages(td, q);
    v->wt = q_weights(td, q);
    uint32_t d = td->promote_q.qdepth;
    // The cap bounds the number of pages indexed, and with it the size of the table `view_build`
    // writes.
    v->depth = d > QX_PROMOTE_Q_MAX_DEPTH ? QX_PROMOTE_Q_MAX_DEPTH : d;
    v->end_page = td->maxpages;
    uint64_t* idx = td->promote_q.slot_index;
    v->index = idx ? idx + (q == QX_PQ_LAS ? QX_PQ_INDEX_SLOTS : 0) : nullptr;
    view_build(v);
}

// The slot the walk would stop at for p, or kNoSlot.
uint32_t view_find(const q_view& v, uint32_t p) {
    if (!v.index) {
        for (uint32_t i = 0; i < v.depth && v.tp[i] != v.end_page; i++)
            if (v.tp[i] == p) return i;
        return kNoSlot;
    }
    uint32_t mask = (1u << v.bits) - 1;
    // Probes in the same order as `view_build` stored, so reaching an empty cell proves the page
    // was not queued when the index was built. The upper half of an entry is the page, the lower
    // half its slot.
    for (uint32_t h = view_hash(v, p);; h = (h + 1) & mask) {
        uint64_t e = v.index[h];
        if (e == kIndexEmpty) return kNoSlot;
        if ((uint32_t)(e >> 32) == p) return (uint32_t)e;
    }
}

}  // namespace

// Subtraction modulo 2^32, so the age stays right when the low clock word wraps: a stamp of
// 0xFFFFFFF0 and a clock of 0x100000010 give 32 ms. Ages of 2^32 ms or more can't be told from
// shorter ones.
uint32_t qx_page_age_ms(uint64_t clock_ms, uint32_t stamp) { return (uint32_t)clock_ms - stamp; }

// Turns an activity value into a queue weight where lower means less active. Zero maps to 0,
// values under `lowactth` to 1, and the rest to v / 8 + 2. With `lowactth` 4, a value of 3 gives
// 1, 4 gives 2 and 80 gives 12. The coarse steps let a page's counter move a little without
// changing its weight.
uint32_t qx_la_weight_class(tdisk* td, uint64_t v) {
    if (v == 0) return 0;
    if (v < td->lowactth) return 1;
    uint64_t w = v / 8 + 2;
    return w > 0xFFFFFFFEull ? 0xFFFFFFFEu : (uint32_t)w;  // below the empty marker
}

// One attempt without waiting: the lock is won if the previous value was 0. A caller that gets
// false must neither touch the queues nor call `qx_pq_unlock`, which clears the lock whoever holds
// it.
bool qx_pq_trylock(tdisk* td) { return qx_atomic_set(&td->pq_lock, 1) == 0; }
void qx_pq_unlock(tdisk* td) { qx_atomic_set(&td->pq_lock, 0); }

// Weighs a page from its current activity counters, with the same helper and inputs as `ma_run`,
// so both rank a page alike. Region and offset are not checked here and must come from a valid
// page location.
uint32_t qx_page_weight(tdisk* td, uint32_t region, uint32_t offset) {
    return qx_page_weight_of(td->policy, td->rd_shift, td->wr_shift, qx_stat_get(td->pagecuractivevalueRD[region][offset]),
                             qx_stat_get(td->pagecuractivevalueWR[region][offset]));
}

uint64_t qx_pscan_region_weight(tdisk* td, uint32_t r) {
    uint64_t v = 0;
    // With an illegal policy the message is printed and the region's read count is returned, so
    // callers get a usable number either way.
    if (!region_value(td, r, td->policy, &v))
        qx_printk_level("*** qx_pscan: illegal promote policy setting %d\n", (int)td->policy);
    return v;
}

// Largest policy count recorded for any region at its last weighing. It is 0 when nothing has been
// recorded, so a caller has to test it before dividing.
uint64_t qx_pscan_max_region_value(tdisk* td) {
    uint64_t m = 0;
    for (uint32_t r = 0; r < td->numpr; r++)
        if (td->pageregionlastpolicycount[r] > m) m = td->pageregionlastpolicycount[r];
    return m;
}

uint32_t qx_pscan_check_new_promotes(tdisk* td) {
    uint32_t n = 0;
    // Looks at the full depth instead of stopping at the first empty entry. A weight equal to the
    // threshold does not count.
    for (uint32_t i = 0; i < td->promote_q.qdepth; i++)
        if (td->promote_q.ma_tpages[i] != td->maxpages && td->promote_q.ma_weights[i] > td->threshold) n++;
    uint32_t sum = 0;
    for (uint32_t r = 0; r < td->numpr; r++) sum += qx_stat_get(td->pageregionnewpromotes[r]);
    // The per-region sum is a debug cross-check against `new_` and has no effect on the returned
    // count.
    if (sum != td->new_ && td->debug)
        qx_printk_level("qx_pscan: ** warning, pageregion new promotes %d is not equal to new_promotes_avail %d (in q = %d)\n",
                        (int)sum, (int)td->new_, (int)n);
    return n;
}

// Number of page regions the scans visit. In the copy modes the list ends with the region holding
// the last page below `pages`: if that is region 2, the result is 3. The `pages` test keeps 0 from
// wrapping to the highest page number, and the result never exceeds `numpr`.
static uint32_t pool_regions(tdisk* td) {
    if (copy_tier_mode(td)) {
        uint32_t last = qx_tpage_pageregion(td, td->pages ? td->pages - 1 : 0);
        return last < td->numpr ? last + 1 : td->numpr;
    }
    return td->numpr;
}

// Picks the region to take least-active pages from, in two passes: the first finds the lowest and
// highest region value, the second lets `qx_pscan_update_la_region` weigh each region against
// them. The winner is left in `curprregion`, which `qx_pscan_update_promote_qs` reads.
int32_t qx_pscan_update_la_pool(zid* z, tdisk* td) {
    if (td->debug >= 2) qx_printk_level("qx_pscan: Updating LA pool ...\n");
    if (td->chk_nr) {
        td->chk_nr--;
        return 0;
    }
    uint32_t weighed = 0, updates = 0;
    if (td->enable && td->on && z->tiering && z->run) {
        uint64_t lo = QX_LOWACT_NONE, hi = 0;
        uint32_t n = pool_regions(td);
        for (uint32_t i = 0; i < n; i++) {
            uint64_t v;
            // Policy 3 compares averages per fast page, so the maximum must be an average too. A
            // region without fast pages counts as 0, which also avoids the division by zero.
            if (td->leastpageregionweightcalcpolicy == 3) {
                uint32_t f = td->pageregionfastpages[i];
                v = f ? qx_stat_get(td->pageregionpolicycount[i]) / f : 0;
            } else {
                v = qx_pscan_region_weight(td, i);
            }
            if (v > hi) hi = v;
            if (v < lo) lo = v;
        }
        // Reset before the second pass, so the best weight of an earlier update can't block this
        // one's candidates.
        td->pool_best_weight = 0;
        td->pool_max_weight = hi;
        // Every region is weighed on the scale of this update's minimum; a pick records its own value
        // afterwards but must not change the factor for the regions that follow it.
        uint64_t picked = QX_LOWACT_NONE;
        bool any = false;
        for (uint32_t i = 0; i < n; i++) {
            td->lowactregval = lo;
            int32_t rc = qx_pscan_update_la_region(td, i);
            weighed++;
            if (rc == 1) {
                updates++;
                picked = td->lowactregval;
                any = true;
            }
        }
        td->lowactregval = any ? picked : lo;
    }
    // A 1 makes the next call return early, so the pool is updated on every second call while
    // `no_act_cnt` is within its limit. Above the limit it is updated on each call.
    td->chk_nr = td->no_act_cnt <= td->no_act_limit ? 1 : 0;
    if (td->debug >= 2 && weighed)
        qx_printk_level("qx_pscan: Scanned %d least pool region(s): updated to %d, updates = %d\n", (int)weighed,
                        (int)td->curprregion, (int)updates);
    return 0;
}

// Weighs one region as a source of least-active pages and makes it the current pick if it beats
// the best so far. Returns 1 for a new pick, 0 otherwise and -1 for an unsupported policy. It
// relies on `pool_max_weight`, `pool_best_weight` and `lowactregval` as prepared by
// `qx_pscan_update_la_pool`.
int32_t qx_pscan_update_la_region(tdisk* td, uint32_t r) {
    zid* z = qx_global_zid;
    if (!z || !scan_live(z, td)) return 0;
    QX_ASSERT(r < td->numpr);
    if (r >= td->numpr) {
        if (qx_count_error_line(td->pregion_errors))
            qx_printk_level("*** qx_tier: program error: update LARchk called with invalid pageregion %u\n", r);
        return 0;
    }
    // A stored weight of 0 means the region is no candidate. It is cleared first so that the early
    // returns below don't leave an old weight behind.
    td->pageregionlaweight[r] = 0;
    uint64_t F = td->pageregionfastpages[r];
    // Regions with fewer than `minv0` fast pages are passed over. The zero test is needed as well
    // when `minv0` is 0, because policies 0 and 3 divide by `F`.
    if (F < td->minv0 || F == 0) return 0;
    // The last region may be shorter than the others, so its percentages are taken from its own
    // size.
    uint64_t S = (r == td->numpr - 1 && td->pregion_last_size) ? td->pregion_last_size : td->pregion_size;
    if (S == 0) S = 1;
    uint64_t W = 0, A = 0, a = 0, v = 0;
    uint64_t H = td->pool_max_weight;
    uint64_t pc = qx_stat_get(td->pageregionpolicycount[r]);
    switch (td->leastpageregionweightcalcpolicy) {
    case 0:
        // The weight is the inverse of the average activity per fast page, capped at
        // `max_region_la_weight`: the busier the pages, the lower the weight.
        A = pc / F;
        // An idle region is the best pool candidate, not one that can never be picked.
        W = A == 0 ? td->max_region_la_weight
                   : ((~0ull / A) < td->max_region_la_weight ? ~0ull / A : td->max_region_la_weight);
        break;
    case 1: {
        td->clara = pc;
        uint64_t f;
        if (pc == 0) {
            f = td->max_region_la_weight;
        } else if (pc != td->pageregionlastpolicycount[r]) {
            // The count changed since the last weighing, so the region is in use and gets the
            // smallest factor.
            f = 1;
        } else {
            uint32_t idle = qx_100ns_to_msecs(qx_region_idle_time(td, r));
            uint64_t run_ms = (uint64_t)z->timer * td->Scans;
            // Factor 10 needs two things: the region was touched within the window, and the scans
            // so far span more than the window. Until then the idle time says little, and the
            // other branch applies.
            if (idle < td->lar_activity_window && run_ms > td->lar_activity_window) {
                f = 10;
            } else {
                f = 11;
                // `M` covers this region too, so the quotient is at most 100 and the factor lies
                // between 11 and 111. A last count of 30 with a maximum of 120 gives 11 + 25 = 36.
                uint64_t M = qx_pscan_max_region_value(td);
                if (M) f += td->pageregionlastpolicycount[r] * 100 / M;
            }
        }
        // Percentage of fast pages times the factor. With 50 fast pages in a region of 200 and a
        // factor of 36, the weight is 25 * 36 = 900.
        W = (F * 100 / (td->pregion_size ? td->pregion_size : 1)) * f;
        break;
    }
    case 2: {
        uint64_t R = qx_pscan_region_weight(td, r);
        // Headroom below the busiest region, then scaled to a percentage: 0 to 100, or 200 for an
        // idle region. For H = 1000, R = 250, F = 40 and S = 200, `a` is 75 and `v` is 20, so W is
        // 75 * 20 + 255 = 1755, or 3255 when `lowactregval` is 0.
        a = R == 0 ? 2 * H : (R < H ? H - R : 0);
        if (H) a = a * 100 / H;
        v = F * 100 / S;
        if (R == 0 && F > td->minv0) v = 100;
        W = td->lowactregval ? a * v + 255 : 2 * a * v + 255;
        uint64_t rig = td->pageregionrigidity[r];
        if (rig && F) {
            // Takes off the region's average rigidity per page, so regions full of rigid pages are
            // picked later. The comparison stops the unsigned weight from wrapping below zero.
            uint64_t d = rig / S;
            W = W > d ? W - d : 0;
        }
        break;
    }
    case 3: {
        // Share of fast pages plus headroom of the average activity, both in percent. With F = 40,
        // S = 200, A = 10 and H = 50 this is 20 + 80 = 100; with A = 0 the headroom counts double
        // and the weight is 220.
        A = pc / F;
        uint64_t d = A < H ? H - A : 1;
        a = A ? d : 2 * H;
        W = F * 100 / S;
        if (H) W += a * 100 / H;
        break;
    }
    default:
        qx_printk_level("qx_pscan: *** error, unsupported PR weight policy setting %d\n",
                        (int)td->leastpageregionweightcalcpolicy);
        return -1;
    }
    // The added 1 keeps a weighed region apart from the 0 that marks a non-candidate, and lets a
    // region with W = 0 still beat the initial best weight of 0.
    uint64_t law = W + 1;
    int32_t rc = 0;
    // The flags are read again because tiering may have been switched off since entry. The strict
    // comparison keeps the first of several equally heavy regions.
    if (td->on && z->tiering && z->run && law > td->pool_best_weight) {
        if (td->debug == 2)
            qx_printk_level("qx_pscan: Updated LA Pool Region %u->%u: [cav=%llu aw=%lld v0w=%llxh tw=%lld hav=%llu] clarw=%llXh larw=%llXh v0p=%u minv0=%u\n",
                            td->curprregion, r, (unsigned long long)A, (long long)a, (unsigned long long)v, 0LL,
                            (unsigned long long)H, (unsigned long long)td->pool_best_weight,
                            (unsigned long long)law, (unsigned)F, td->minv0);
        td->lowactregval = td->clara;
        td->curprregion = r;
        td->pool_best_weight = law;
        rc = 1;
    }
    td->pageregionlastpolicycount[r] = td->clara;
    td->pageregionlaweight[r] = law;
    return rc;
}

// The weighing and queueing of pages [p, run_end) that sit in one memory region from `off` on; false when
// tiering went off on the way.
static bool ma_run(zid* z, tdisk* td, q_view* v, uint32_t p, uint32_t run_end, uint32_t reg, uint32_t off) {
    // The whole run shares one memory region, so the array pointers are fetched once. Clock and
    // policy are also fixed for the run, which puts all its pages on the same scale.
    const uint8_t* rigidity = td->rigidity[reg];
    const auto stamps = td->pagelastaccesstime[reg];
    const auto rd = td->pagecuractivevalueRD[reg];
    const auto wr = td->pagecuractivevalueWR[reg];
    const uint8_t* tier = td->vdevmap[reg];
    const uint32_t clock = (uint32_t)z->clock_ms, expiry = td->activity_expiry;
    const uint32_t policy = td->policy, rd_shift = td->rd_shift, wr_shift = td->wr_shift;
    const uint8_t freeze = td->rigidity_freeze_threshold;
    for (; p < run_end; p++, off++) {
        if (!(td->on && z->tiering && z->run)) return false;
        uint8_t rig = qx_stat_get(rigidity[off]);
        if (rig == QX_RIGIDITY_LOCKED || (freeze && rig >= freeze)) continue;
        // Same wrapping age as `qx_page_age_ms`. A page idle for longer than the expiry has its
        // activity counters zeroed and is not ranked. This comes before the tier test, so pages of
        // every tier are aged, but after the frozen test, so frozen pages keep their counters.
        if (clock - qx_stat_get(stamps[off]) > expiry) {
            if (qx_stat_get(rd[off])) qx_stat_put(rd[off], 0u);
            if (qx_stat_get(wr[off])) qx_stat_put(wr[off], 0u);
            continue;
        }
        // Tier 1 is the slow tier; pages elsewhere are no promotion candidates.
        if (qx_stat_get(tier[off]) != 1) continue;
        uint32_t w = qx_page_weight_of(policy, rd_shift, wr_shift, qx_stat_get(rd[off]), qx_stat_get(wr[off]));
        uint32_t slot = view_find(*v, p);
        if (slot != kNoSlot && v->tp[slot] != p) {
            view_build(v);  // the queue moved under the scan; look again
            slot = view_find(*v, p);
        }
        if (slot != kNoSlot) {
            if (v->wt[slot] == w) continue;  // a reposition to the same weight changes nothing
            qx_promote_q_reposition(td, slot, QX_PQ_MA, p, w);
            view_build(v);
        } else if (v->min_w < w) {
            // Reached if the page beats the lowest weight in the bounds. The insert can shift
            // other entries, so the view is rebuilt before the next page is looked up.
            qx_promote_q_insert(td, QX_PQ_MA, p, w);
            view_build(v);
        }
    }
    return true;
}

// Ranks the slow pages of one page region in the MA queue. It takes no lock itself;
// `qx_pscan_update_promote_qs` holds the queue lock around the call.
void qx_pscan_update_ma_q(tdisk* td, uint32_t r, uint32_t policy) {
    zid* z = qx_global_zid;
    if (!z || !scan_live(z, td)) return;
    QX_ASSERT(r < td->numpr);
    if (r >= td->numpr) {
        qx_printk_level("*** qx_tier: program error: update MAR called with invalid pageregion %d\n", (int)r);
        return;
    }
    uint32_t start = r * td->pregion_size;
    uint32_t end = region_end(td, r, copy_tier_mode(td));
    // The regions are a fixed number of whole pages: those past the host pages (the cache pages, whole
    // regions beyond a small drive's end, and in modes 48 and 49 the pages past `pages`) reach here by
    // design, with nothing to rank.
    if (start >= end) return;
    if (td->debug >= 4)
        qx_printk_level("   Active Region: %d {0x%lx - 0x%lx} RDs=%llu, WRs=%llu\n", (int)r, (unsigned long)start,
                        (unsigned long)(end - 1), (unsigned long long)td->pageregionreads[r],
                        (unsigned long long)td->pageregionwrites[r]);
    else if (td->debug == 3)
        qx_printk_level("   AR=%u RDs=%llu, WRs=%llu\n", r, (unsigned long long)td->pageregionreads[r],
                        (unsigned long long)td->pageregionwrites[r]);
    (void)policy;
    q_view v;
    view_init(td, QX_PQ_MA, &v);
    for (uint32_t p = start; p < end && td->on && z->tiering && z->run;) {
        uint32_t reg, off;
        if (!page_loc(td, p, &reg, &off)) return;
        // Splits the region into runs that each stay inside one memory region, so `page_loc` is
        // needed once per run. With 1024 pages per memory region, page 3048 at offset 1000 gives a
        // run of 24 pages, ending at 3072. The next line cuts the run at the region's end and
        // covers a wrapped sum.
        uint32_t run_end = p + (td->vmap_numpages_per_region - off);
        if (run_end > end || run_end < p) run_end = end;
        if (!ma_run(z, td, &v, p, run_end, reg, off)) return;
        p = run_end;
    }
}

namespace {

// `updates` counts pages of the LA queue alone, including those whose weight stayed the same. It
// decides whether the caller warns that the queue was not updated.
struct la_counts {
    uint32_t fast_exc, slow_exc, updates;
};

// One least-active candidate p of the given tier: its place in queue 1 (fast) or 3 (slow), or, when the
// promote history holds it, its removal from every queue. A page in the history is looked for only at the
// front, as the walk stopped there for it.
void la_place(tdisk* td, q_view views[2], uint8_t tier, uint32_t p, uint32_t w, la_counts* c) {
    uint32_t q = tier == 0 ? QX_PQ_LA : QX_PQ_LAS;
    q_view* v = &views[tier];
    if (td->promote_history_exclude && qx_promote_in_history(td, p)) {
        if (v->depth && v->tp[0] == p) {
            // The purge acts on every queue, so both views are rebuilt and not just the one for
            // this tier.
            qx_promote_q_purge_tpage(td, p);
            view_build(&views[0]);
            view_build(&views[1]);
            if (tier == 0)
                c->fast_exc++;
            else
                c->slow_exc++;
        }
        return;
    }
    uint32_t slot = view_find(*v, p);
    if (slot != kNoSlot && v->tp[slot] != p) {
        view_build(v);  // the queue moved under the scan; look again
        slot = view_find(*v, p);
    }
    if (slot != kNoSlot) {
        if (q == QX_PQ_LA) c->updates++;
        if (v->wt[slot] == w) return;  // a reposition to the same weight changes nothing
        qx_promote_q_reposition(td, slot, q, p, w);
        view_build(v);
    } else if (v->max_w > w) {
        // Mirror image of the MA rule: low weights are wanted here, so a page enters if it is
        // lighter than the heaviest entry in the bounds.
        qx_promote_q_insert(td, q, p, w);
        view_build(v);
        if (q == QX_PQ_LAS && td->debug >= 2)
            qx_printk_level("qx_pscan: Insert in LA1 Q: page=%x weight=%x vd=%u\n", p, w, 1u);
        if (q == QX_PQ_LA) c->updates++;
    }
}

}  // namespace

// Offers the pages of one region to the LA and LAS queues. Returns the number of pages excluded
// through the promote history, or a negative code: -1 for a bad region, -60 for a bad range, -95
// for a bad page offset, -96 for an illegal policy. The caller must hold the queue lock.
int32_t qx_pscan_update_la_q(tdisk* td, uint32_t r, uint32_t policy) {
    zid* z = qx_global_zid;
    if (!z || !scan_live(z, td)) return 0;
    QX_ASSERT(r < td->numpr);
    if (r >= td->numpr) {
        qx_printk_level("*** qx_pscan: program error: update LAR called with invalid pageregion %d\n", (int)r);
        return -1;
    }
    (void)policy;
    uint32_t start = r * td->pregion_size;
    uint32_t end = region_end(td, r, copy_tier_mode(td));
    QX_ASSERT(start <= end);
    if (start > end) {
        qx_printk_level("*** qx_tier: program error: update LAR out of range, startp=%x endp=%x pr=%u prsize=%u\n",
                        start, end, r, td->pregion_size);
        return -60;
    }
    if (td->debug >= 2) qx_printk_level("qx_pscan: Checking LAR=%u => %xh -> %xh\n", r, start, end);
    la_counts c = {};
    // Both views are live at once, which works because queues 1 and 3 use separate index tables.
    q_view views[2];
    view_init(td, QX_PQ_LA, &views[0]);
    view_init(td, QX_PQ_LAS, &views[1]);
    for (uint32_t p = start; p < end && td->on && z->tiering && z->run; p++) {
        uint32_t reg, off;
        if (!page_loc(td, p, &reg, &off)) return -95;
        uint8_t rig = qx_stat_get(td->rigidity[reg][off]);
        if (page_frozen(td, rig)) continue;
        int64_t val = la_value(td, reg, off);
        if (val < 0) return (int32_t)val;
        uint8_t tier = qx_stat_get(td->vdevmap[reg][off]);
        // Besides skipping pages in neither tier, this keeps `tier` a valid index into the two
        // views.
        if (tier > 1) continue;
        // Rigidity is added to the activity, so a rigid page looks busier. With `lowactth` 8, a
        // value of 20 and a rigidity of 30 make 50, which becomes weight 50 / 8 + 2 = 8.
        la_place(td, views, tier, p, qx_la_weight_class(td, (uint64_t)val + rig), &c);
    }
    uint32_t fast_exc = c.fast_exc, slow_exc = c.slow_exc, updates = c.updates;
    td->pageregionlacount[r] = fast_exc + slow_exc;
    if (!updates && td->debug >= 1 && td->avail)
        qx_printk_level("qx_pscan: ** warning, t=%d LA Q not updated p_avail=%d la_exc=%d ma_exc=%d pr=%u\n",
                        (int)td->num, (int)td->avail, (int)fast_exc, (int)slow_exc, r);
    return (int32_t)td->pageregionlacount[r];
}

// One scan step over all queues, done under a single hold of the queue lock. `hint` names a region
// whose MA candidates are refreshed even if its scan bits are clear. Returns -1 when the scan is
// to stop, otherwise 0, also when the lock was busy.
int32_t qx_pscan_update_promote_qs(zid* z, tdisk* td, uint32_t hint) {
    if (td->debug >= 2) qx_printk_level("qx_pscan: Updating the promote Qs ...\n");
    if (qx_pscan_should_stop(z, td)) {
        qx_atomic_set(&td->pscan_active, 0);
        qx_td_state(td, 13);
        return -1;
    }
    if (!qx_pq_trylock(td)) {
        // A command is editing the queues; the next scan updates them.
        if (td->debug >= 1) qx_printk_level("qx_pscan: t=%d promote Qs busy, update skipped\n", (int)td->num);
        return 0;
    }
    // `numpr` is one past the last region and stands for "none found"; the maximum value lets the
    // first suitable region win.
    td->curlaregionv1 = td->numpr;
    td->curlapageregionv1val = ~0ull;
    uint32_t ma_updates = 0, la_updates = 0;
    if (copy_tier_mode(td) && td->free_page_count) la_updates = qx_pscan_free_page_count(td);
    uint32_t n = pool_regions(td);
    for (uint32_t r = 0; r < n && td->on && z->tiering && z->run; r++) {
        if (td->status != QX_TD_UNCONFIGURED) {
            uint64_t v;
            if (!region_value(td, r, td->policy, &v))
                qx_printk_level("*** qx_tier: illegal promote policy setting %d\n", (int)td->policy);
            else if (v < td->curlapageregionv1val && td->pageregionfastpages[r] < td->minv0) {
                td->curlaregionv1 = r;
                td->curlapageregionv1val = v;
            }
        }
        bool rd = qx_test_region_bit(td->scanrdpregionmap, r);
        bool wr = qx_test_region_bit(td->scanwrpregionmap, r);
        // A region is rescanned when it was read, written (unless policy 0, which counts reads
        // alone), hinted at, has new promotes pending, or a forced fill is on. Skipping the others
        // saves a walk over all their pages.
        if (rd || (wr && td->policy != 0) || r == hint || td->maq_force_fill || qx_stat_get(td->pageregionnewpromotes[r])) {
            qx_pscan_update_ma_q(td, r, td->policy);
            ma_updates++;
        }
        // Least-active pages come from the single region chosen by the pool update. In the copy
        // modes this waits until there are no free pages, since free pages are queued above
        // instead.
        if (r == td->curprregion && (td->mode == QX_MODE_TIERED || (copy_tier_mode(td) && td->free_page_count == 0))) {
            int32_t rc = qx_pscan_update_la_q(td, r, td->policy);
            if (rc < 0)
                qx_printk_level("qx_pscan: *** error %d while updating least active region queue t=%d\n", (int)rc,
                                (int)td->num);
            else if ((uint32_t)rc >= td->minv0 && td->debug >= 2)
                qx_printk_level("qx_pscan: ** Warning, %d excluded pages exceeds min pool size %d\n", (int)rc,
                                (int)td->minv0);
            la_updates++;
        }
    }
    // Every path after the successful trylock has to come through here; a return added inside the
    // loop would leave the queues locked.
    qx_pq_unlock(td);
    if (td->debug >= 2)
        qx_printk_level("qx_pscan: Updated %d MA regions %d LA regions ...\n", (int)ma_updates, (int)la_updates);
    return 0;
}

// Places a page into its sorted place once: a reposition when the queue holds it, else an insert.
static void locked_place(tdisk* td, uint32_t q, uint32_t p, uint32_t w) {
    uint32_t* tp = q_tpages(td, q);
    for (uint32_t i = 0; i < td->promote_q.qdepth; i++) {
        if (tp[i] == p) {
            qx_promote_q_reposition(td, i, q, p, w);
            return;
        }
        // Entries are packed from the front, so the first empty one ends the search.
        if (tp[i] == td->maxpages) break;
    }
    qx_promote_q_insert(td, q, p, w);
}

// Walks all host pages, counts the frozen ones per tier and queues the others. Unlike the region
// scans it weighs by total reads plus writes, whatever the policy. Returns 0 when no work is
// waiting or the lock is busy, and -2 on a bad page location.
int32_t qx_pscan_check_locked_pages(zid* z, tdisk* td) {
    if (td->pi_q.qi_avail == 0) return 0;
    if (!qx_pq_trylock(td)) return 0;
    uint32_t limit = td->maxpages - td->cpages;
    uint32_t locked[2] = {0, 0};
    int32_t rc = 0;
    for (uint32_t k = 0; k < limit && td->on && z->tiering; k++) {
        // Both directions visit the same pages; the setting changes which are offered first. With
        // a limit of 100, the first page is 99 or 0.
        uint32_t p = td->locked_scan_from_top ? limit - 1 - k : k;
        uint32_t reg, off;
        if (!page_loc(td, p, &reg, &off)) {
            // Leaves by `break` and not by a return, so that the lock is released below.
            rc = -2;
            break;
        }
        uint8_t tier = qx_stat_get(td->vdevmap[reg][off]);
        uint8_t rig = qx_stat_get(td->rigidity[reg][off]);
        if (page_frozen(td, rig)) {
            if (tier <= 1) locked[tier]++;
            continue;
        }
        uint64_t a = (uint64_t)qx_stat_get(td->pagereads[reg][off]) + qx_stat_get(td->pagewrites[reg][off]);
        if (tier == 0)
            locked_place(td, QX_PQ_LA, p, qx_la_weight_class(td, a + rig));
        else if (tier == 1)
            locked_place(td, QX_PQ_MA, p, a > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)a);
    }
    qx_pq_unlock(td);
    if (rc) return rc;
    for (uint32_t t = 0; t < 2; t++) {
        // Pages of the tier left after the cache pages, held at 0 instead of wrapping. With 1000
        // pages and 200 cache pages, 800 are usable and the warning starts at 736 locked pages, 64
        // short of full.
        uint64_t usable = (uint64_t)td->vpages[t] > td->cpages ? td->vpages[t] - td->cpages : 0;
        if (locked[t] + 64ull >= usable)
            qx_printk_level("qx_pscan: ** warning, tdisk[%d] tier %d locked pages %Xh near or at max %Xh\n",
                            (int)td->num, (int)t, locked[t], td->vpages[t]);
    }
    return 0;
}

// Queues free fast pages as least-active entries and returns how many were added. It edits the LA
// queue without locking, so the caller has to hold the queue lock.
uint32_t qx_pscan_free_page_count(tdisk* td) {
    uint32_t inserted = 0, offered = 0;
    uint32_t end = td->cbase + td->ct_pages;
    if (end > td->maxpages) end = td->maxpages;
    for (uint32_t p = td->cbase; p < end && offered < td->free_page_count && inserted < td->promote_q.qdepth; p++) {
        if (qx_tpage_get_tier(td, p) != 0) continue;
        // Counted before the search, so pages already queued use up the allowance too. With
        // `free_page_count` 3 and the first two pages already queued, one more page is inserted.
        offered++;
        bool present = false;
        for (uint32_t i = 0; i < td->promote_q.qdepth; i++) {
            if (td->promote_q.la_tpages[i] == p) present = true;
            if (present || td->promote_q.la_tpages[i] == td->maxpages) break;
        }
        if (present) continue;
        // Weight 0 is the lowest there is, the same as for a page without any activity.
        qx_promote_q_insert(td, QX_PQ_LA, p, 0);
        inserted++;
    }
    return inserted;
}

// Counts the pages of one region that sit in tier 0 and changes nothing. Negative results are
// errors: -1 for a bad region or range, -2 for a bad page location.
int32_t qx_update_la_region(tdisk* td, uint32_t r) {
    zid* z = qx_global_zid;
    if (!z || !scan_live(z, td)) return 0;
    QX_ASSERT(r < td->numpr);
    if (r >= td->numpr) {
        qx_printk_level("*** qx_pscan: program error: update LAR called with invalid pageregion %d\n", (int)r);
        return -1;
    }
    uint32_t start = r * td->pregion_size;
    uint64_t end = (uint64_t)(r + 1) * td->pregion_size;
    // In the copy modes the count runs up to `maxpages`, so it takes in pages that the queue
    // scans, which end at `pages`, do not visit.
    uint32_t limit = copy_tier_mode(td) ? td->maxpages : td->maxpages - td->cpages;
    if (end > limit) end = limit;
    if (start > end) {
        qx_printk_level("*** qx_pscan: GCV0CR error: update LAR out of range, startp=%x endp=%x pr=%u prsize=%u\n", start,
                        (uint32_t)end, r, td->pregion_size);
        return -1;
    }
    if (td->debug >= 2) qx_printk_level("qx_pscan: Checking numV0[%u] => %xh -> %xh\n", r, start, (uint32_t)end);
    int32_t n = 0;
    for (uint32_t p = start; p < end; p++) {
        uint32_t reg, off;
        if (!page_loc(td, p, &reg, &off)) return -2;
        if (qx_stat_get(td->vdevmap[reg][off]) == 0) n++;
    }
    return n;
}
