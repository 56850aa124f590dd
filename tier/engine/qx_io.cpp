// Access accounting: every piece of a host read or write is counted on the drive, its tier device, its
// pages and its page region, and marks the region touched for the scan. Runs on the host I/O path:
// no allocation, no lock. The drive-wide counts go to this processor's block (qx_cpustat.h), folded into
// the drive's fields when read; the per-page words and the touched bits are written in place.
#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_io.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"

// Turns each mapped piece of a host request into counts. update_cnt checks the page span and hands
// each page to qx_io_count_access, which finds the page's tier and region and then updates the
// processor block, the page words and the touched marks. Its checks are spread along the way, so a
// page rejected late has already been counted in part. Frozen counting or a trim changes nothing.
// qx_io_stop_promotes is separate: it clears the root's scan and tiering flags, then stops
// promotes drive by drive.
static bool qx_counting_frozen(tdisk* td) {
    zid* z = qx_global_zid;
    return qx_stat_get(td->freeze_counters) || (z && qx_stat_get(z->counters_frozen));
}

// Shifts cl for a read or wl for a write down by addr_shift; a negative shift is taken as 0. With
// a shift of 3, a length of 16 gives 2 and a length of 7 gives 0.
static uint32_t qx_piece_blocks(tdisk* td, const curvmap* cv) {
    uint32_t shift = td->addr_shift > 0 ? (uint32_t)td->addr_shift : 0;
    if (cv->rw == QX_RW_READ) return (uint32_t)(cv->cl >> shift);
    if (cv->rw == QX_RW_WRITE) return (uint32_t)(cv->wl >> shift);
    return 0;
}

// A nonzero least_weight_pr_policy overrides policy and is numbered one higher: override 3 and
// policy 2 both add the blocks of a read, so a 4-block read adds 4 and a write 0. Unknown values
// differ: an unknown policy adds nothing, an unknown override adds 1 for each read or write.
static uint64_t qx_policy_add(tdisk* td, const curvmap* cv) {
    bool rd = cv->rw == QX_RW_READ;
    bool wr = cv->rw == QX_RW_WRITE;
    uint64_t blocks = qx_piece_blocks(td, cv);
    uint64_t add = 0;
    uint32_t p = td->least_weight_pr_policy;
    if (p == 0) {
        switch (td->policy) {
        case 0: add = rd ? 1 : 0; break;
        case 1: add = (rd || wr) ? 1 : 0; break;
        case 2: add = rd ? blocks : 0; break;
        case 3: add = (rd || wr) ? blocks : 0; break;
        case 4: add = wr ? 1 : 0; break;
        case 5: add = wr ? blocks : 0; break;
        default: break;
        }
    } else {
        switch (p) {
        case 1: add = rd ? 1 : 0; break;
        case 2: add = (rd || wr) ? 1 : 0; break;
        case 3: add = rd ? blocks : 0; break;
        case 4: add = (rd || wr) ? blocks : 0; break;
        case 5: add = wr ? 1 : 0; break;
        case 6: add = wr ? blocks : 0; break;
        default: add = (rd || wr) ? 1 : 0; break;
        }
    }
    return add;
}

// Adds only the policy weight, to a region the caller names. Without a processor block, or for a
// region beyond the block's table, the weight goes straight to the drive's own array.
void qx_io_count_policy(tdisk* td, const curvmap* cv, uint32_t r) {
    if (qx_counting_frozen(td) || cv->rw == QX_RW_TRIM || r >= td->numpr || !td->pageregionpolicycount) return;
    uint64_t add = qx_policy_add(td, cv);
    if (!add) return;
    qx_cpu_stats* b = r < QX_NUM_PREGIONS ? qx_cpustat_block(td) : nullptr;
    if (b)
        qx_cs_add_region(b, r, QX_CS_REGION_POLICY, add);
    else
        qx_stat_add(td->pageregionpolicycount[r], add);
}

// Region 13 lands in byte 1 under mask 0x20. A missing map is ignored.
static void qx_set_bit8(uint8_t* map, uint32_t r) {
    if (map) qx_stat_or(map[r >> 3], (uint8_t)(1u << (r & 7)));
}

// The region number wraps at 64, so regions 3 and 67 share bit 3: with more than 64 regions the
// word is only a summary, and the byte map tells them apart.
static void qx_set_bit64(uint64_t& word, uint32_t r) { qx_stat_or(word, 1ull << (r & 63)); }

// The drive-wide counts of one read or write piece in this processor's block: drive, tier device and
// page region.
static void qx_io_count_block(qx_cpu_stats* b, const curvmap* cv, uint32_t t, uint32_t r, uint32_t blocks, uint64_t now_ms) {
    bool rd = cv->rw == QX_RW_READ;
    qx_cs_region& reg = b->region[r];
    qx_cs_add_region(b, r, rd ? QX_CS_REGION_READS : QX_CS_REGION_WRITES, 1u);
    qx_cs_add64(b, rd ? QX_CS_RD_IOS : QX_CS_WR_IOS, 1u);
    qx_cs_add64(b, rd ? QX_CS_RD_BLOCKS : QX_CS_WR_BLOCKS, blocks);
    qx_cs_add_region(b, r, rd ? QX_CS_REGION_RDBLOCKS : QX_CS_REGION_WRBLOCKS, blocks);
    // The tier is added to the base index, so the counters of tiers 0 and 1 must be adjacent and t
    // must already be checked.
    qx_cs_add64(b, (rd ? QX_CS_TIER_RD_IOS : QX_CS_TIER_WR_IOS) + t, 1u);
    qx_cs_add64(b, (rd ? QX_CS_TIER_RD_BLOCKS : QX_CS_TIER_WR_BLOCKS) + t, blocks);
    // Further pieces within the same clock value skip the store.
    if (qx_stat_get(reg.access_ms) != now_ms) qx_stat_put(reg.access_ms, now_ms);
    qx_stat_put(rd ? reg.rd_touch_time : reg.wr_touch_time, qx_get_time());
}

// The touched marks the scan reads and clears: written only when a bit is missing.
static void qx_io_mark_touched(tdisk* td, const curvmap* cv, uint32_t r) {
    if (cv->rw == QX_RW_READ) {
        qx_set_bit64(td->rd_touched_pregion_bits, r);
        qx_set_bit8(td->rd_touched_pregion_map, r);
    } else {
        qx_set_bit64(td->wr_touched_pregion_bits, r);
        qx_set_bit8(td->wr_touched_pregion_map, r);
    }
    // Merges both direction words, so the combined word also picks up bits left by earlier pieces.
    qx_stat_or(td->touched_pregion_bits, qx_stat_get(td->rd_touched_pregion_bits) | qx_stat_get(td->wr_touched_pregion_bits));
    qx_set_bit8(td->global_touched_pregion_map, r);
}

// Counts one page of a piece. The page comes from tp, not from cv->tp, because update_cnt walks a
// span with the same cv.
void qx_io_count_access(tdisk* td, const curvmap* cv, uint32_t tp) {
    if (qx_counting_frozen(td) || cv->rw == QX_RW_TRIM) return;
    if (tp >= td->pages) {
        qx_printk_level("*** error page counter update: vmap tpage exceeded max pages for tdisk[%d] p=%x max=%x\n",
                        (int)td->num, tp, td->pages);
        return;
    }
    // The remap took this processor's block at its start; a caller without a request looks it up.
    qx_cpu_stats* b = cv->cs ? cv->cs : qx_cpustat_block(td);
    if (!b) return;  // a drive outside the table has no statistics
    uint32_t blocks = qx_piece_blocks(td, cv);
    // These two counts come before the tier and region checks, so a page rejected below is still
    // included in them.
    qx_cs_add32(b, QX_CS_TOUCH, 1u);
    qx_cs_add32(b, QX_CS_HREF, 1u);
    uint32_t r = qx_tpage_to_pageregion(td, tp);
    qx_page_at at;
    // The position is looked up once and reused for the tier and the counters; when it is not
    // found, both fall back to lookups by page number.
    bool found = qx_tpage_at(td, tp, &at);
    int32_t t = found ? qx_tpage_tier_at(td, tp, at) : qx_tpage_get_tier(td, tp);
    // The tier is used as an offset into the block's counters, so any value but 0 or 1 must stop
    // here.
    if (t != 0 && t != 1) {
        qx_printk_level("** error, invalid vdisk/tier number %u\n", (unsigned)t);
        return;
    }
    vdisk* vd = qx_get_tier_vdisk_ptr(qx_global_zid, td, (uint32_t)t);
    if (vd && qx_stat_get(vd->touched) == 0) qx_stat_put(vd->touched, 1u);
    // Two bounds apply: numpr for the drive's arrays and QX_NUM_PREGIONS for the region table in
    // the block.
    if (r >= td->numpr || r >= QX_NUM_PREGIONS || !td->pageregionreads) {
        qx_printk_level("** error, invalid page region %u\n", r);
        return;
    }
    if (vd) qx_cs_add64(b, QX_CS_TIER_BLOCKS + (uint32_t)t, blocks);
    // On this path only pages on tier 0 add policy weight.
    if (t == 0 && td->pageregionpolicycount) {
        uint64_t add = qx_policy_add(td, cv);
        if (add) qx_cs_add_region(b, r, QX_CS_REGION_POLICY, add);
    }
    if (cv->rw != QX_RW_READ && cv->rw != QX_RW_WRITE) {
        qx_printk_level("*** Page count error mode=%d\n", (int)cv->rw);
        return;
    }
    zid* z = qx_global_zid;
    uint64_t now_ms = z ? qx_stat_get(z->clock_ms) : 0;
    uint32_t dir = cv->rw == QX_RW_READ ? 0 : 1;
    // Direct access needs both the position and the region's records; otherwise the update goes by
    // page number.
    if (found && qx_tpage_word_at(td->pagereads, at))
        qx_tpage_inc_counters_at(td, at, dir, blocks);
    else
        qx_tpage_inc_counters(td, tp, dir, blocks);
    qx_io_count_block(b, cv, (uint32_t)t, r, blocks, now_ms);
    if (qx_stat_get(td->debug) == 4)
        qx_printk_level("qx_io: Update Touched Regions: page=%x, page_byte=%d, page_bit=%d\n", r, (int)(r >> 3),
                        (int)(r & 7));
    qx_io_mark_touched(td, cv, r);
    if (qx_stat_get(td->debug) >= 5)
        qx_printk_level(" Stats: Page [0x%lx]: region{r%llx,w%llx}, b=%u,r=%u,w=%u\n", (unsigned long)cv->tp,
                        (unsigned long long)qx_stat_get(td->rd_touched_pregion_bits),
                        (unsigned long long)qx_stat_get(td->wr_touched_pregion_bits),
                        (unsigned)qx_get_tpage_stats(td, tp, 5), (unsigned)qx_get_tpage_stats(td, tp, 1),
                        (unsigned)qx_get_tpage_stats(td, tp, 3));
}

void update_cnt(tdisk* td, const curvmap* cv) {
    if (qx_counting_frozen(td) || cv->rw == QX_RW_TRIM) return;
    // The sum is taken in 64 bits so that it cannot wrap. With 100 pages, a start of 98 passes
    // with cp 2 and fails with cp 3, and a failing span is dropped whole.
    if ((uint64_t)cv->tp + cv->cp > td->pages) {
        qx_printk_level(
            "qx_io: *** error spanned page cnt update: tpage > visible pages for tdisk[%d] p=%x max=%x cp=%d "
            "nump=%u\n",
            (int)td->num, cv->tp, td->pages, (int)cv->cp, cv->n);
        qx_syslog_curvmap(cv);
        return;
    }
    for (uint32_t i = 0; i < cv->cp; i++) {
        if (qx_stat_get(td->debug) >= 5)
            qx_printk_level("qx_io: update_cnt: tpage=%u, vd=%d vp=%u contig=%d\n", cv->tp + i, (int)cv->vd,
                            cv->vp, (int)cv->cp);
        qx_io_count_access(td, cv, cv->tp + i);
    }
}

// The root flags are cleared before any drive is handled. Drives that are not online are skipped,
// and in minimal mode nothing is done.
void qx_io_stop_promotes(void) {
    zid* z = qx_global_zid;
    if (!z || z->minimal_mode) return;
    qx_stat_put(z->scan_running, 0u);
    qx_stat_put(z->run, (uint8_t)0);
    qx_stat_put(z->tiering, (uint8_t)0);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_tdisk_ptr(z, t);
        if (!td || td->status != QX_TD_ONLINE) continue;
        qx_printk_level("qx_io: Stopping promotes on tdisk %d\n", (int)t);
        qx_set_tdisk_promotes(td, 0);
        // A timeout only logs a warning; the loop still goes on to the other drives.
        if (qx_wait_promotes_stop(td, 35000) != 0)
            qx_printk_level("qx_io: ** Warning, timed out waiting for promotes to stop ...\n");
        else
            qx_printk_level("qx_io: Promotes stopped ok\n");
        // Both modes are cleared along with their progress counts, so no partial progress stays
        // behind a mode that is off.
        if (td->detach_mode || td->linear_mode) {
            qx_printk_level("qx_io: A migrate was in process, so turning off detach and/or linear mode also\n");
            td->detach_mode = 0;
            td->linear_mode = 0;
            td->detachv0count = 0;
            td->linear_migrated = 0;
            td->linear_queued = 0;
        }
    }
}
