// The start state of a drive: counters, page regions, page-valued fields, queues and history, and the
// scan and promote settings. The one owner of a drive's start values: creation, import, the reset command
// and recovery all come through init_tdisk; the scan's own settings are part of it.
//
// A drive may be online with requests in flight when the reset command or recovery calls this: bits 0-15
// of the reference words and the in-flight counts of an online drive are kept (requests release them).
#include <cstring>

#include "qx_create.h"
#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_pqueue.h"
#include "qx_pscan.h"
#include "qx_select.h"
#include "qx_vmap.h"

namespace {

constexpr uint32_t kRigidityFreezeThreshold = 5;  // a page just moved stays put until it ages down
constexpr uint8_t kRigidityPromoteValue = 10;
constexpr uint32_t kPromoteQueueDepth = 256;
constexpr uint32_t kPromoteImmediateDepth = QX_PI_MAX_DEPTH;
constexpr uint32_t kPromoteHistoryDepth = 128;
constexpr uint32_t kWriteIoThreshold = 20;
constexpr uint32_t kReadBlockThreshold = 200;
constexpr uint32_t kWriteBlockThreshold = 400;
constexpr uint32_t kPromotesPerScan = 16;
constexpr uint32_t kRegionFastLimitNoRegions = 512;
constexpr uint32_t kHistTailWords = 3;
const char kOfflineName[] = "tDisk offline";

void reset_counters(tdisk* td, uint32_t full) {
    if (td->pagereads) {
        qx_tier_reset_page_counters(td);
        qx_tier_reset_prog_counts(td);
    }
    if (td->pageregionprogcount)
        for (uint32_t r = 0; r < td->numpr; r++) td->pageregionprogcount[r] = 0;
    td->verify_count = 0;
    if (full == 1) {
        td->rd_ios = td->last_rd_ios = td->wr_ios = td->last_wr_ios = 0;
        td->rd_blocks = td->last_rd_blocks = td->wr_blocks = td->last_wr_blocks = 0;
        td->rd_shift = td->wr_shift = 0;
    }
}

void reset_vdisk_stats(zid* z, tdisk* td) {
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        vd->rd_ios = vd->wr_ios = vd->blocks = vd->rd_blocks = vd->wr_blocks = 0;
    }
}

void reset_regions(zid* z, tdisk* td) {
    uint32_t bytes = td->numpr / 8;
    if (td->numpr == 0) {
        qx_printk_level("qx_setup: *** error, cannot initialize region scan maps - numpages per region = %u\n", td->numpr);
        qx_printk_level("qx_setup: *** error, cannot initialize region counters - numpages per region = %u\n", td->numpr);
        return;
    }
    uint8_t* maps[] = {td->rd_touched_pregion_map, td->wr_touched_pregion_map, td->global_touched_pregion_map,
                       td->scanrdpregionmap, td->scanwrpregionmap};
    for (uint8_t* m : maps)
        if (m) memset(m, 0, bytes);
    td->rd_touched_pregion_bits = td->wr_touched_pregion_bits = td->touched_pregion_bits = 0;
    if (!td->pageregionreads) return;
    qx_tier_reset_region_stats(td);
    for (uint32_t r = 0; r < td->numpr; r++) {
        if (td->rd_touched_pregion_time) td->rd_touched_pregion_time[r] = td->create_time;
        if (td->wr_touched_pregion_time) td->wr_touched_pregion_time[r] = td->create_time;
    }
    if ((z->display_lvl >= 1 || td->debug >= 5)) {
        qx_printk_level("  Initializing tPage Region Maps:\n");
        qx_printk_level("    Region Size = 0x%x (%u) pages\n", td->pregion_size, td->pregion_size);
        if (td->debug >= 5) {
            for (uint32_t r = 0; r < td->numpr; r++)
                qx_printk_level("    Region %2d  starts@page 0x%.8x, addr 0x%llx\n", (int)r, r * td->pregion_size,
                                (unsigned long long)r * td->pregion_size * td->pagesize);
            qx_printk_level("    Last Region Size = 0x%x\n", td->pregion_last_size);
        }
    }
}

void reset_page_fields(tdisk* td, uint32_t full) {
    td->curla = td->numpr;
    if (full == 1) td->curprregion = td->numpr;
    td->lowactregval = QX_LOWACT_NONE;
    td->ma_promote_page = td->la_promote_page = td->ct_promote_page = td->maxpages;
    if (full != 2) {
        td->matp = td->latp = td->mavp = td->lavp = td->maxpages;
        td->ctp = td->cvp = td->hvp = td->split_page = td->maxpages;
        td->flags_ml = 0;
        td->vmap_flags = 0;
    }
}

void reset_activity(tdisk* td, uint32_t full) {
    td->rd_busy = td->wr_busy = td->host_wr_busy = 0;
    if (td->status != QX_TD_ONLINE) {
        qx_cpustat_host_active_reset(td);
        qx_atomic_set(&td->h_cnt_ref, 0);
        qx_atomic_set(&td->active, 0);
        qx_atomic_set(&td->pscan_active, 0);
    }
    td->promotes = td->corr_promotes = td->count = td->demote_count = td->stall_count = 0;
    td->pr_outofrange = td->vmem_out_of_range = td->href_errors = td->pregion_errors = 0;
    td->rq_outofrange = td->vmap_errors = td->vmap_chksum = td->remap_errors = 0;
    // Emptied slots and all, under the ring's lock: a ring whose pointers restart over slots still holding
    // pages would take its next page into a slot that is not free. A ring the worker holds is its own.
    qx_tier_flush_promote_immediate_q(td);
    td->pi_q.qi_count = 0;
    if (td->promote_q.ma_tpages) qx_tier_flush_promote_q(td);
    if (full == 1) {
        qx_promote_clear_history(td);
    } else if (td->promote_hist.entries) {
        for (uint32_t i = 0; i < td->promote_hist.hdepth && i < QX_PROMOTE_HIST_MAX; i++)
            for (uint32_t w = QX_HIST_WORDS - kHistTailWords; w < QX_HIST_WORDS; w++)
                td->promote_hist.entries[i * QX_HIST_WORDS + w] = 0;
    }
    td->host_rq_hist_len = 0;
    td->host_rq_hist_ptr = 0;
}

// The operator's switches that the counter record carries and the start state does not name: the scan's
// defaults give a new drive its first values; a drive reset keeps its own, an imported one the record's.
struct recorded_settings {
    uint32_t on;
    uint64_t hi_activity_threshold;
    uint8_t hi_active_promote_skip;
};

recorded_settings recorded_settings_of(const tdisk* td) {
    return {qx_stat_get(td->on), td->hi_activity_threshold, td->hi_active_promote_skip};
}

void put_recorded_settings(tdisk* td, const recorded_settings& s) {
    qx_stat_put(td->on, s.on);
    td->hi_activity_threshold = s.hi_activity_threshold;
    td->hi_active_promote_skip = s.hi_active_promote_skip;
}

// The queue depths are start values, whatever a set code made of them; the queues were flushed whole just
// before. A history shorter than its next entry goes on from its start, as the ring wraps.
void set_start_depths(tdisk* td) {
    td->promote_q.qdepth = kPromoteQueueDepth;
    td->pi_q.qi_depth = kPromoteImmediateDepth;
    qx_promote_history& h = td->promote_hist;
    h.hdepth = kPromoteHistoryDepth;
    if (h.history_index >= h.hdepth * QX_HIST_WORDS) h.history_index = 0;
}

void set_start_settings(zid* z, tdisk* td, uint32_t full) {
    const recorded_settings kept = recorded_settings_of(td);
    set_start_depths(td);
    qx_pscan_set_tdisk_defaults(z, td);
    if (full != 1) put_recorded_settings(td, kept);
    td->rigidity_freeze_threshold = kRigidityFreezeThreshold;
    td->rigidity_promote_value = kRigidityPromoteValue;
    td->policy_discard_page_time = td->activity_expiry;  // the field the operator's set code and reports name
    td->skip_ma_copy = 0;
    td->page_look_ahead = 0;
    if (td->numpr == 0) td->minv0 = kRegionFastLimitNoRegions;
    if (full != 1) return;
    td->threshold = z->default_promote_threshold;
    td->RDio = z->default_promote_threshold;
    td->WRio = kWriteIoThreshold;
    td->RDBLK = kReadBlockThreshold;
    td->WRBLK = kWriteBlockThreshold;
    td->promotes_per_scan = kPromotesPerScan;
    td->policy = 0;
    td->count = 0;
    td->override_mode = 0;
}

}  // namespace

void init_tdisk(zid* z, uint32_t slot, uint32_t full) {
    if (!z || !z->tdisks) return;
    if (slot >= QX_MAX_TDISKS) {
        qx_printk_level("qx_setup: *** error, init_tdisk called with invalid tdisknum=%d\n", (int)slot);
        return;
    }
    tdisk* td = &z->tdisks[slot];
    qx_copy_blank_padded(kOfflineName, td->name, sizeof kOfflineName - 1, sizeof td->name);
    reset_counters(td, full);
    reset_vdisk_stats(z, td);
    reset_regions(z, td);
    reset_page_fields(td, full);
    reset_activity(td, full);
    set_start_settings(z, td, full);
    qx_set_disk_type(td);
}
