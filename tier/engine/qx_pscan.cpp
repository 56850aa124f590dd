// The scan tick, the scan pass, the full-table counts and the scan of one drive.
//
// The tick runs on the host's scan work item, which re-arms its timer only after the tick returns, so
// ticks and passes never overlap. Host I/O updates the counters read here at the same time; they are read
// through the relaxed qx_stat_* accessors and lost increments are accepted.
#include "qx_pscan.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_create.h"
#include "qx_error.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_moves.h"
#include "qx_pqueue.h"
#include "qx_promote.h"
#include "qx_quiesce.h"
#include "qx_select.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

namespace {

bool live_slot(zid* z, uint32_t i) {
    tdisk* td = &z->tdisks[i];
    uint32_t ref = td->tref;
    return ref != QX_TD_OFFLINE && ref != QX_NONE && ref != QX_FAILED && ref != QX_NO_REF && ref != 0;
}

bool scan_mode(uint32_t m) {
    return m == QX_MODE_SINGLE || m == QX_MODE_TIERED || m == QX_MODE_COPYTIER || m == QX_MODE_RESERVE;
}
bool queue_mode(uint32_t m) { return m == QX_MODE_TIERED || m == QX_MODE_COPYTIER || m == QX_MODE_RESERVE; }

uint32_t map_bytes(tdisk* td) { return td->numpr / 8; }

void set_region_bit(uint8_t* map, uint32_t n) { map[n >> 3] = (uint8_t)(map[n >> 3] | (1u << (n & 7))); }

uint64_t delta(uint64_t now, uint64_t last) { return now >= last ? now - last : now - last - 1; }

void print_dhms(uint64_t ms) {
    uint64_t s = ms / 1000;
    qx_printk_level("%ud:%uh:%um:%us", (unsigned)(s / 86400), (unsigned)(s / 3600 % 24), (unsigned)(s / 60 % 60),
                    (unsigned)(s % 60));
}

void print_map_hex(tdisk* td, const char* head, const uint8_t* rd, const char* mid, const uint8_t* wr) {
    char line[200];
    uint32_t n = 0;
    n += (uint32_t)snprintf(line + n, sizeof line - n, "%s", head);
    for (uint32_t i = map_bytes(td); i-- > 0 && n < sizeof line - 4;) n += (uint32_t)snprintf(line + n, sizeof line - n, "%02x", rd[i]);
    n += (uint32_t)snprintf(line + n, sizeof line - n, "%s", mid);
    for (uint32_t i = map_bytes(td); i-- > 0 && n < sizeof line - 4;) n += (uint32_t)snprintf(line + n, sizeof line - n, "%02x", wr[i]);
    snprintf(line + n, sizeof line - n, "]\n");
    qx_printk_level("%s", line);
}

void abort_scan(tdisk* td, bool set_active, bool counted, zid* z) {
    if (set_active) qx_atomic_set(&td->pscan_active, 0);
    qx_td_state(td, QX_ST_ABORTED);
    if (counted && z->scans_active) z->scans_active--;
}

// The counter record may only be written while no exchange of the drive is in flight:
// the exchange owns the recovery pointers until it has finished.
bool cnt_write_allowed(tdisk* td) { return qx_atomic_read(&td->active) == 0; }

// A drive whose own records may go to its members: online, degraded, or off its host with its tables
// loaded (a delete marks its drive offline too, and unloads it once its members dropped it).
bool records_writable(zid* z, tdisk* td) {
    if (td->status == QX_TD_ONLINE || td->status == QX_TD_DEGRADED) return true;
    return td->status == QX_TD_OFFLINE && qx_get_configured_tdisk(z, td->num) == td &&
           z->active_tdisks[td->num] != QX_NONE;
}

}  // namespace

int32_t qx_test_region_bit(const uint8_t* map, uint32_t n) { return (map[n >> 3] >> (n & 7)) & 1; }

int32_t qx_pscan_should_stop(zid* z, tdisk* td) {
    bool stop = td->status != QX_TD_ONLINE || !td->on || !z->tiering || !z->run || td->changing_state;
    if (!stop) return 0;
    if (td->debug >= 2) {
        qx_printk_level("qx_pscan: ** stop tiering request t=%d... aborting: ", (int)td->num);
        print_dhms(z->clock_ms);
        qx_printk_level(" st=%Xh tiering=%d global_t=%u zid_run=%d change_state=%d\n", td->status, (int)td->on,
                        (unsigned)z->tiering, (int)z->run, (int)td->changing_state);
    }
    return 1;
}

bool qx_pscan_geometry_ok(const tdisk* td) {
    return td->maxpages <= QX_VPAGE_LIMIT && td->vpages[0] <= QX_VPAGE_LIMIT && td->vpages[1] <= QX_VPAGE_LIMIT;
}

int32_t qx_pscan_set_tdisk_defaults(zid* z, tdisk* td) {
    // Regions come only from the creation's layout; a drive without them gets it here.
    if (td->pregion_size == 0) qx_layout_page_regions(td);
    td->on = 1;
    td->enable = 0;
    td->precount = 5;
    td->no_act_limit = 1;
    td->promote_flush = 1;
    td->ftsc = 4;
    if (td->promotes_per_scan == 0) td->promotes_per_scan = 16;
    td->promotes_per_flush = 32;
    if (td->promote_q.qdepth == 0) td->promote_q.qdepth = 256;
    if (td->promote_hist.hdepth == 0) td->promote_hist.hdepth = 128;
    td->scan_policy = 255;
    td->no_new_promote_regions = 1;
    td->hi_activity_threshold = 100;
    td->hi_active_promote_skip = 1;
    td->touched_flag_timeout = 180000u * 10000u;
    td->lowactth = 3;
    td->least_weight_policy = 0;
    td->leastpageregionweightcalcpolicy = 2;
    td->max_region_la_weight = 0x7FFFFFFF;
    uint32_t m = td->vpages[0] / td->numpr + 1;
    td->minv0 = m < td->promote_q.qdepth ? m : td->promote_q.qdepth;
    td->lar_activity_window = 86400000u;
    td->activity_expiry = z && z->controller_type == 3 ? 1200000u : 43200000u;
    td->rigidity_freeze_threshold = 5;  // a page just moved stays until its rigidity ages down
    td->rigidity_dec_period = 360;
    td->rigidity_dec_countdown = 360;
    td->vmap_check_period = 1800;
    td->vmap_check_countdown = 1800;
    if (td->threshold == 0 && z) td->threshold = z->default_promote_threshold;
    td->curprregion = td->numpr;
    td->lowactregval = QX_LOWACT_NONE;
    td->chk_nr = 0;  // weigh the pool at the first scan
    td->curlaregionv1 = td->numpr;
    td->curlapageregionv1val = ~0ull;
    return qx_pscan_geometry_ok(td) ? 0 : QX_ERROR_INVALID;
}

// A move left half placed holds its pages from the host: placed at each pass as soon as the members let
// it, whether the drive promotes or not. Whether one is left, on any drive.
static bool place_left_moves(zid* z, bool place = true) {
    bool left = false;
    for (uint32_t slot = 0; slot < QX_MAX_TDISKS; slot++) {
        if (!live_slot(z, slot)) continue;
        tdisk* td = &z->tdisks[slot];
        if (td->status == QX_TD_UNCONFIGURED || !td->exchange_rollback_failed) continue;
        if (place) qx_promote_place_left_move(z, td);
        left = left || td->exchange_rollback_failed;
    }
    return left;
}

// ---- the tick ----------------------------------------------------------------------------------------

void qx_pscan_timer_tick(zid* z) {
    if (!z) return;
    uint32_t now = qx_get_time();
    z->tick_count++;
    z->scan_reasons = 0;
    z->scan_idle_work = 0;
    z->live_tdisks = 0;
    uint32_t elapsed = now - z->clock_last;
    z->clock_ms += qx_100ns_to_msecs(elapsed);
    z->clock_last = now;
    qx_error_collect_zid_flags(z);
    qx_pscan_tdisk_tick(z);
    bool pass = false;
    if (z->live_tdisks && ((z->scan_reasons >= 1 && z->scan_reasons <= 127) || z->scan_idle_work))
        pass = true;
    else if (z->update_meta_config || z->update_meta_cnt_tdisk < QX_MAX_TDISKS || qx_stat_get(z->update_meta_full))
        pass = true;
    else if (place_left_moves(z, false))
        pass = true;
    if (pass) qx_wrap_pscan_pass(z);
}

static void tdisk_tick_idle_work(zid* z, tdisk* td, uint32_t slot) {
    if (td->precount > 0 && td->no_act_cnt <= td->no_act_limit) {
        td->precount--;
    } else if (td->enable == 0 && z->updating_meta == 0) {
        td->enable = 1;
        qx_printk_level("=> Enabling promotes tDisk[%d]...\n", (int)slot);
        qx_wrap_log_event(QX_EVENT_PROMOTE_ENABLED, 13);
    }
    if (z->scan_reasons == 0 && td->promote_flush) {
        uint32_t depth = td->promote_q.qdepth;
        for (uint32_t i = 0; i < depth; i++) {
            if (td->promote_q.ma_weights[i] > td->threshold && td->promote_q.ma_tpages[i] != td->maxpages) {
                if (qx_atomic_read(&td->pscan_active) == 0 && td->on && z->tiering) {
                    if (td->debug >= 2)
                        qx_printk("=> No host activity, so service pending promotes tDisk [%d] (%d still in queue)\n",
                                  (int)slot, (int)td->avail);
                    td->flush = 1;
                    z->scan_idle_work = 1;
                }
                break;
            }
        }
    }
    if (td->ftsc == 0) {
        if (td->promote_flush && qx_atomic_read(&td->pscan_active) == 0 && qx_atomic_read(&td->active) == 0 &&
            td->on && z->tiering && td->status != QX_TD_UNCONFIGURED) {
            z->scan_idle_work += (uint32_t)qx_pscan_background(z, td);
            if (td->debug && z->scan_idle_work == 0 && td->no_act_cnt && (td->new_ || td->avail))
                qx_printk_level("qx_pscan: ** warning, no flush but promotes available: npa=%d pa=%d\n",
                                (int)td->new_, (int)td->avail);
        }
    } else {
        td->ftsc--;
    }
}

int32_t qx_pscan_tdisk_tick(zid* z) {
    if (!z || !z->init_complete) return 0;
    int32_t result = 0;
    for (uint32_t slot = 0; slot < QX_MAX_TDISKS; slot++) {
        if (!live_slot(z, slot)) continue;
        if (!z->tiering) return 0;
        tdisk* td = &z->tdisks[slot];
        z->live_tdisks++;
        // The tick reads the drive's counters (h_cnt_ref, I/O totals, touch times): bring them up to date.
        qx_cpustat_fold(td);
        if (td->reenable_promotes && !td->on && td->status == QX_TD_ONLINE && td->flags == 0) {
            qx_set_tdisk_promotes(td, 1);
            td->reenable_promotes = 0;
            qx_printk_level("=> Re-enabling promotes tDisk[%d]...\n", (int)slot);
            z->update_meta_cnt_tdisk = td->num;
            if (cnt_write_allowed(td)) {
                qx_printk_level("qx_pscan: tDisk scan: updating count only metadata flag set ... writing metadata to tDisk[%d]\n",
                                (int)td->num);
                if (qx_pscan_write_cnt(z, td))
                    qx_printk_level("qx_pscan: *** error updating metadata on tDisk[%d]\n", (int)td->num);
                else
                    qx_printk_level("qx_pscan: Updated metadata OK\n");
                z->update_meta_cnt_tdisk = QX_NONE;
            }  // else the pass writes it once the exchange in flight has finished
        }
        if (td->flags && td->status == QX_TD_ONLINE && td->on && !(td->flags & QX_TDF_VPAGE0)) {
            qx_printk_level("qx_pscan: ** Turning off promotes for tDisk[%d] as error flags are %Xh\n", (int)td->num,
                            (unsigned)td->flags);
            qx_set_tdisk_promotes(td, 0);
        }
        if (z->dismount_on_error && td->flags) {
            if (td->status == QX_TD_ONLINE) {
                qx_printk_level("qx_pscan: Dismounting online tDisk[%d] as error flags are %Xh\n", (int)td->num,
                                (unsigned)td->flags);
                qx_pscan_dismount(z, td);
            }
            continue;
        }
        if (td->status != QX_TD_ONLINE) continue;
        if (qx_atomic_read(&td->pscan_active) == 0) td->scan_request = 0;
        qx_td_state(td, QX_ST_TICK);
        z->host_active = qx_atomic_read(&td->h_cnt_ref);
        if (z->host_active && scan_mode(td->mode)) {
            int32_t rc = qx_pscan_activity_setup(z, td);
            result = rc;
            if (rc < 0) {
                if (td->debug && rc == -1)
                    qx_printk_level("qx_pscan: tDisk[%d] scan setup fail rc=%d touched=%d\n", (int)td->num, (int)rc,
                                    (int)z->host_active);
                continue;
            }
            z->scan_reasons = (uint32_t)rc;
        } else {
            td->no_act_cnt++;
            qx_td_state(td, QX_ST_IDLE);
            if (td->promotes_per_flush < td->promote_q.qdepth) td->promotes_per_flush = td->promote_q.qdepth;
            if (td->debug >= 2)
                qx_printk_level("   Host Idle [%d], fp=%d psa=%d ftsc=%d ppf=%d cnr=%d pa=%u npal=%d pre-cnt=%d clara=%llu\n",
                                (int)td->no_act_cnt, (int)td->flush, (int)qx_atomic_read(&td->pscan_active),
                                (int)td->ftsc, (int)td->promotes_per_flush, (int)td->chk_nr, td->avail,
                                (int)td->last_new, (int)td->precount, (unsigned long long)td->clara);
        }
        uint64_t rd = qx_stat_get(td->rd_ios), wr = qx_stat_get(td->wr_ios);
        uint64_t rb = qx_stat_get(td->rd_blocks), wb = qx_stat_get(td->wr_blocks);
        td->diff_ios = delta(rd, td->last_rd_ios) + delta(wr, td->last_wr_ios);
        td->diff_blocks = delta(rb, td->last_rd_blocks) + delta(wb, td->last_wr_blocks);
        if (td->debug >= 2)
            qx_printk_level("qx_pscan: Difference RD/WR/BLK counts: tIO=%llXh tblk=%llXh\n",
                            (unsigned long long)td->diff_ios, (unsigned long long)td->diff_blocks);
        if (td->diff_ios >= (uint64_t)(td->scan_divisor + 1) * td->hi_activity_threshold && td->hi_active_promote_skip &&
            !td->detach_mode && !td->linear_mode)
            z->scan_reasons |= QX_SCAN_HI_ACTIVITY;
        td->last_rd_ios = rd;
        td->last_wr_ios = wr;
        td->last_rd_blocks = rb;
        td->last_wr_blocks = wb;
        qx_td_state(td, QX_ST_COUNTED);
        if (td->on && z->tiering && qx_atomic_read(&td->active) == 0 && scan_mode(td->mode) &&
            td->status != QX_TD_UNCONFIGURED)
            tdisk_tick_idle_work(z, td, slot);
        for (int k = 0; k < 2; k++) {
            bool due = k == 0 ? ((td->vmap_check_period && td->vmap_check_countdown == 0) || td->reset_promote_q ||
                                 td->reset_promote_immediate_q || td->reset_rigidity || td->detach_fast_tier)
                              : (td->linear_mode || td->detach_mode);
            if (due) {
                z->scan_reasons++;
                td->scan_request = 1;
            }
        }
        qx_td_state(td, QX_ST_TICK_DONE);
    }
    return result;
}

int32_t qx_pscan_activity_setup(zid* z, tdisk* td) {
    if (!scan_mode(td->mode)) return -1;
    td->no_act_cnt = 0;
    td->flush = 0;
    qx_td_state(td, QX_ST_ACTIVITY);
    td->no_new_promote_regions = 1;
    td->promotes_per_flush = td->promotes_per_scan;
    for (uint32_t t = 0; t < 2; t++) {
        if (td->vdiskmap[t] == QX_NONE || !z->vdisks) continue;
        vdisk* vd = &z->vdisks[td->vdiskmap[t]];
        if (qx_stat_get(vd->touched)) {
            if (td->debug >= 2) qx_printk_level("+> tDisk[%d:%d] accessed\n", (int)td->num, (int)t);
            qx_stat_put(vd->touched, 0u);
        }
    }
    qx_stat_put(td->touch, 0u);
    qx_atomic_set(&td->h_cnt_ref, 0);
    uint32_t secs = z->timer / 1000;
    if (td->debug >= 2 && secs)
        qx_printk_level("   Rate: %luMBps, %luMBps, rIOps=%lu, wIOps=%lu\n",
                        (unsigned long)(((td->rd_blocks - td->last_rd_blocks) >> 12) / secs),
                        (unsigned long)(((td->wr_blocks - td->last_wr_blocks) >> 12) / secs),
                        (unsigned long)((td->rd_ios - td->last_rd_ios) / secs),
                        (unsigned long)((td->wr_ios - td->last_wr_ios) / secs));
    if (qx_atomic_read(&td->pscan_active)) return -2;
    qx_stat_put(td->rd_touched_pregion_bits, (uint64_t)0);
    qx_stat_put(td->wr_touched_pregion_bits, (uint64_t)0);
    uint32_t now = qx_get_time();
    // The touched maps are set by host I/O at the same time: relaxed byte accesses, a racing touch may
    // be cleared with its expired neighbour and is seen again at its next access.
    for (uint32_t i = 0; i < td->numpr; i++) {
        uint32_t rt = qx_stat_get(td->rd_touched_pregion_time[i]);
        uint32_t wt = qx_stat_get(td->wr_touched_pregion_time[i]);
        uint8_t bit = (uint8_t)(1u << (i & 7));
        uint8_t& rb = td->rd_touched_pregion_map[i >> 3];
        uint8_t& wb = td->wr_touched_pregion_map[i >> 3];
        if ((qx_stat_get(rb) & bit) && qx_time_window_expired(rt, now, rt + td->touched_flag_timeout))
            qx_stat_put(rb, (uint8_t)(qx_stat_get(rb) & ~bit));
        if ((qx_stat_get(wb) & bit) && qx_time_window_expired(wt, now, wt + td->touched_flag_timeout))
            qx_stat_put(wb, (uint8_t)(qx_stat_get(wb) & ~bit));
    }
    for (uint32_t b = 0; b < map_bytes(td); b++) {
        td->scanrdpregionmap[b] = qx_stat_get(td->rd_touched_pregion_map[b]);
        td->scanwrpregionmap[b] = qx_stat_get(td->wr_touched_pregion_map[b]);
    }
    if (td->numpr >= 8) {
        uint32_t g = ((td->numpr / 4) - 1) & td->Scans;
        uint8_t bits = (uint8_t)(0x0F << (4 * (g % 2)));
        td->scanrdpregionmap[g / 2] |= bits;
        td->scanwrpregionmap[g / 2] |= bits;
    }
    td->scan_request = 1;
    td->ftsc = 4;
    if (td->debug >= 2) print_map_hex(td, "Touched RD[", td->scanrdpregionmap, "] WR[", td->scanwrpregionmap);
    return 1;
}

int32_t qx_pscan_background(zid* z, tdisk* td) {
    (void)z;
    if (td->debug >= 2) qx_printk_level("=> Initiating Background Page Scan for tDisk [%d]\n", (int)td->num);
    qx_td_state(td, QX_ST_BACKGROUND);
    uint32_t n = map_bytes(td);
    switch (td->scan_policy) {
    case 1: {
        static const uint8_t pattern[4] = {0x0A, 0xA0, 0x05, 0x50};
        memset(td->scanrdpregionmap, pattern[td->scan_pattern_index % 4], n);
        memset(td->scanwrpregionmap, pattern[td->scan_pattern_index % 4], n);
        td->scan_pattern_index++;
        break;
    }
    case 2: {
        if (td->no_act_cnt > td->no_act_limit && td->no_new_promote_regions) {
            if (td->debug >= 2)
                qx_printk_level("=> Initiating Full Page Region New Promote Scan for tDisk [%d]\n", (int)td->num);
            qx_td_state(td, QX_ST_NEW_PROMOTE_SCAN);
        }
        memset(td->scanrdpregionmap, 0, n);
        memset(td->scanwrpregionmap, 0, n);
        bool any = false;
        for (uint32_t i = 0; i < td->numpr; i++)
            if (qx_stat_get(td->pageregionnewpromotes[i])) {
                set_region_bit(td->scanrdpregionmap, i);
                set_region_bit(td->scanwrpregionmap, i);
                any = true;
            }
        td->no_new_promote_regions = any ? 0 : 1;
        break;
    }
    case 255:
        if (td->debug >= 2) qx_printk_level("=> Initiating Full Page Region All Regions for tDisk [%d]\n", (int)td->num);
        memset(td->scanrdpregionmap, 0xFF, n);
        memset(td->scanwrpregionmap, 0xFF, n);
        break;
    default:
        qx_printk_level("qx_pscan: *** error, bad qx_policy_region_scan setting %d\n", (int)td->scan_policy);
        memset(td->scanrdpregionmap, 0, n);
        memset(td->scanwrpregionmap, 0, n);
        break;
    }
    if (td->debug >= 2) print_map_hex(td, "Backgnd Scan RD[", td->scanrdpregionmap, "] WR[", td->scanwrpregionmap);
    td->flush = 1;
    td->ftsc = td->no_act_cnt > td->no_act_limit ? 1 : 4;
    return 1;
}

// ---- the pass ----------------------------------------------------------------------------------------

// The writer's result for whoever waits on the request: stored before the flag is cleared.
static void served(zid* z, int32_t rc) {
    if (rc)
        qx_printk_level("qx_pscan: *** error updating metadata\n");
    else
        qx_printk_level("qx_pscan: Updated metadata OK\n");
    qx_stat_put(z->meta_served_rc, rc == 0 ? 0 : rc < 0 ? rc : (int32_t)QX_ERROR_GENERIC);
}

// A request flag cleared after its result is stored: a waiter that sees it clear sees the result.
static void clear_request(uint8_t& flag) { std::atomic_ref<uint8_t>(flag).store(0, std::memory_order_release); }

// A move a management command makes holds its drive's `active` while it writes map entries one by one:
// a whole-map write from memory between them would put back places the move has already overwritten. The
// update is announced first and the drives read second (the moves take `active` first and read the mark
// second, qx_mv_take_active); false, with the mark taken back, while a move runs.
static bool full_update_may_run(zid* z) {
    qx_atomic_set(&z->updating_meta, 1);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (qx_atomic_read(&z->tdisks[t].active) == 0) continue;
        qx_atomic_set(&z->updating_meta, 0);
        return false;
    }
    return true;
}

void qx_pscan_service_metadata(zid* z) {
    if (qx_stat_get(z->update_meta_full) || z->update_meta_import) {
        if (!full_update_may_run(z)) return;  // served by a later pass
        qx_printk_level("qx_pscan: Updating metadata flag set ... writing metadata to all devices\n");
        served(z, qx_pscan_write_all(z));
        // Whatever the writer's way out, the mark taken above is not left behind.
        qx_atomic_set(&z->updating_meta, 0);
        clear_request(z->update_meta_full);
        clear_request(z->update_meta_import);
        return;
    }
    if (z->update_meta_config) {
        qx_printk_level("qx_pscan: Updating config data only metadata flag set ... writing metadata to all devices\n");
        served(z, qx_pscan_write_config(z));
        clear_request(z->update_meta_config);
        return;
    }
    for (int k = 0; k < 2; k++) {
        uint8_t& req = k == 0 ? z->update_meta_cnt_tdisk : z->update_meta_vslog_tdisk;
        if (req >= QX_MAX_TDISKS) continue;
        tdisk* td = &z->tdisks[req];
        if (k == 0)
            qx_printk_level("qx_pscan: Updating count only metadata flag set ... writing metadata to tDisk[%d]\n", (int)req);
        else
            qx_printk_level("qx_pscan: Updating VSlog only metadata flag set ... writing metadata to tDisk[%d]\n", (int)req);
        int32_t rc = QX_ERROR_NODEV;
        // A degraded drive serves the host from the members it has: its records go to them (a member it
        // lacks fails the write, and the answer says so). A drive off its host keeps every member: the
        // settings lines sent to it are saved as the direct write saves them.
        if (!records_writable(z, td)) {
            qx_printk_level("qx_pscan: ** warning, could not update count meta log as tDisk[%d] is offline or failed {st=%Xh}...\n",
                            (int)td->num, td->status);
        } else if (k == 0 && !cnt_write_allowed(td)) {
            return;  // an exchange owns the counter record; served by a later pass
        } else {
            rc = k == 0 ? qx_pscan_write_cnt(z, td) : qx_pscan_write_vslog(z, td);
            if (rc)
                qx_printk_level("qx_pscan: *** error updating metadata on tDisk[%d]\n", (int)td->num);
            else
                qx_printk_level("qx_pscan: Updated metadata OK\n");
        }
        qx_stat_put(z->meta_drive_served_rc[k], rc == 0 ? 0 : rc < 0 ? rc : (int32_t)QX_ERROR_GENERIC);
        std::atomic_ref<uint8_t>(req).store(QX_NONE, std::memory_order_release);  // after the result
        return;
    }
}

void qx_pscan_run(zid* z) {
    if (!z) return;
    if (!z->init_complete || z->updating_meta) {
        qx_printk_level("qx_pscan: ** warning cannot scan as updating metadata flag is set or engine not yet initialized ...\n");
        return;
    }
    qx_pscan_service_metadata(z);
    place_left_moves(z);
    if (!z->tiering) {
        if (z->display_lvl) qx_printk_level("qx_pscan: Exiting pre-scan stage as global tiering is now off\n");
        return;
    }
    for (uint32_t slot = 0; slot < QX_MAX_TDISKS; slot++) {
        if (!z->run) {
            qx_printk_level("pscan: scan thread unloading ...\n");
            return;
        }
        if (!live_slot(z, slot)) continue;
        tdisk* td = &z->tdisks[slot];
        if (td->status == QX_TD_UNCONFIGURED) continue;
        if (z->scan_reasons >= QX_SCAN_HI_ACTIVITY && td->hi_active_promote_skip && !td->detach_mode && !td->linear_mode)
            continue;
        qx_update_full_table_scan_counts(z, td);
        qx_error_scan_check(z, td);
        qx_pscan_tdisk(z, td);
    }
}

// ---- full-table counts ------------------------------------------------------------------------------

namespace {

// What the full-table pass carries from page to page.
struct full_table_pass {
    bool copy_tier;       // modes 48 and 49: free copy-tier pages are counted
    bool age;             // this pass ages rigidity and clears negative reference words
    bool force;           // a forced lock is requested for either tier
    bool force_accessed;  // lock only the pages accessed since the last counter reset
    uint32_t slow_range;  // fast-tier pages below it sit in the slow tier's range
    uint32_t fast_in_slow;
    uint32_t linear;      // pages not at their linear place
    uint32_t free_ct;     // free copy-tier pages
};

// Rigidity ageing of a page and the reset of a reference word that went negative; the aged rigidity.
uint8_t age_page(tdisk* td, uint32_t reg, uint32_t off, uint32_t p, uint8_t rig) {
    if (rig >= 1 && rig <= QX_RIGIDITY_AGEING_MAX) {
        rig--;
        qx_stat_put(td->rigidity[reg][off], rig);
    }
    if ((int32_t)qx_atomic_read(&td->page_ref_count[reg][off]) < 0) {
        qx_atomic_set(&td->page_ref_count[reg][off], 0);
        if (qx_count_error_line(td->href_errors)) qx_printk_level("qx_tier: ** warning, tpage=%Xh href < 0, resetting....\n", p);
    }
    return rig;
}

// Memory region and offset of page p: 0, or the page-map index fault (-1 no region, -2 bad offset).
int32_t locate_page(tdisk* td, uint32_t p, uint32_t* reg, uint32_t* off) {
    int32_t rg = qx_tpage_region(td, p);
    if (rg < 0 || (uint32_t)rg >= td->vmap_numregions || !td->vdevmap[rg]) return -1;
    *reg = (uint32_t)rg;
    *off = p - (*reg << td->vmap_region_shift);
    if (*off >= td->vmap_numpages_per_region) {
        if (qx_count_error_line(td->vmem_out_of_range)) qx_printk_level("qx_tier: *** error, attempt to access counters with bad page region offset %u\n", *off);
        return -2;
    }
    return 0;
}

// What a run of pages adds to the drive's and its page region's counts; kept in locals so that the walk
// does not write the drive's fields once a page.
struct run_tally {
    uint32_t over_threshold, prog, fast, locked[2], fast_active, expired, exceeding, new_;
    uint64_t rigidity;
};

void add_tally(tdisk* td, uint32_t r, const run_tally& t) {
    td->pages_over_threshold += t.over_threshold;
    td->pageregionprogcount[r] += t.prog;
    td->pageregionfastpages[r] += t.fast;
    td->pageregionrigidity[r] += t.rigidity;
    td->lockedpages[0] += t.locked[0];
    td->lockedpages[1] += t.locked[1];
    td->fast_active_pages += t.fast_active;
    td->timedpageskipcount += t.expired;
    td->pages_exceeding_thr += t.exceeding;
    td->new_ += t.new_;
    td->pageregionnewpromotes[r] += t.new_;
}

// The activity count a page's programmable mark is compared with (qx_tpage_count_by_mode), from the
// memory region's arrays picked once for the walk.
struct mode_count {
    const qx_page_words* recs;  // the memory region's page records; NULL: no count
    uint32_t qx_page_words::*a;
    uint32_t qx_page_words::*b;  // NULL: one field
    uint32_t at(uint32_t off) const {
        if (!recs) return 0;
        return (a ? qx_stat_get(recs[off].*a) : 0u) + (b ? qx_stat_get(recs[off].*b) : 0u);
    }
};

mode_count mode_count_of(tdisk* td, uint32_t reg) {
    const qx_page_words* recs = td->page_ref_count ? td->page_ref_count.rows[reg] : nullptr;
    switch (td->activity_mode) {
    case 1: return {recs, &qx_page_words::reads, nullptr};
    case 2: return {recs, &qx_page_words::writes, nullptr};
    case 3: return {recs, &qx_page_words::reads, &qx_page_words::writes};
    case 4: return {recs, &qx_page_words::rdblocks, nullptr};
    case 5: return {recs, &qx_page_words::wrblocks, nullptr};
    case 6: return {recs, &qx_page_words::rdblocks, &qx_page_words::wrblocks};
    default: return {nullptr, nullptr, nullptr};
    }
}

// The counts of pages [p, run_end) of page region r, which sit in memory region reg from offset off on.
// False when tiering went off on the way. kPlain: a pass that neither ages nor locks, of a drive that is
// neither copy-tier nor single (the usual pass, compiled without those steps).
template <bool kPlain>
bool count_run(zid* z, tdisk* td, full_table_pass* pass, uint32_t r, uint32_t p, uint32_t run_end, uint32_t reg,
               uint32_t off) {
    uint32_t* prog = td->pagecountprogrammable[reg];
    const uint8_t* tiers = td->vdevmap[reg];
    uint8_t* rigidity = td->rigidity[reg];
    const auto cur_rd = td->pagecuractivevalueRD[reg];
    const auto cur_wr = td->pagecuractivevalueWR[reg];
    const auto stamps = td->pagelastaccesstime[reg];
    const uint32_t clock = (uint32_t)z->clock_ms;
    const uint32_t expiry = td->activity_expiry, threshold = td->threshold, freeze = td->rigidity_freeze_threshold;
    const uint32_t policy = td->policy, rd_shift = td->rd_shift, wr_shift = td->wr_shift;
    const mode_count counts = mode_count_of(td, reg);
    const bool linear = !kPlain && td->mode == QX_MODE_SINGLE;
    const bool age = !kPlain && pass->age, force = !kPlain && pass->force, copy_tier = !kPlain && pass->copy_tier;
    const uint32_t slow_range = pass->slow_range;
    uint32_t fast_in_slow = 0;
    run_tally t = {};
    bool live = true;
    for (; p < run_end; p++, off++) {
        if (!z->tiering || !td->on || !z->run) {
            live = false;
            break;
        }
        uint32_t pc = qx_stat_get(prog[off]);
        if (pc != QX_PCOUNT_UNSET && counts.at(off) - pc > td->activity_threshold) {
            t.over_threshold++;
            t.prog++;
            qx_stat_put(prog[off], QX_PCOUNT_UNSET);
        }
        uint8_t tier = qx_stat_get(tiers[off]);
        uint8_t rig = qx_stat_get(rigidity[off]);
        if (rig < QX_RIGIDITY_INVALID) t.rigidity += rig;
        if (rig == QX_RIGIDITY_LOCKED) t.locked[tier == 0 ? 0 : 1]++;
        if (age) rig = age_page(td, reg, off, p, rig);
        if (tier == 0) {
            t.fast++;
            if (copy_tier && p >= td->cbase) pass->free_ct++;
            if (qx_stat_get(cur_rd[off])) t.fast_active++;
            if (p < slow_range) fast_in_slow++;
        }
        if (linear && tier == td->linear_target_tier) {
            if (p == 0) {
                if (td->pages) pass->linear++;
            } else if (p < td->pages && qx_stat_get(td->vpagemap[reg][off]) != p) {
                pass->linear++;
            }
        }
        if (force && tier <= 1 && td->force_lock_tier[tier]) {
            if (!pass->force_accessed || qx_stat_get(stamps[off]) != z->cnt_reset_time) {
                rig = QX_RIGIDITY_LOCKED;
                qx_stat_put(rigidity[off], rig);
            }
        }
        // activity expiry, or the weighing of a page that may be promoted
        if (clock - qx_stat_get(stamps[off]) > expiry) {
            t.expired++;
            if (qx_stat_get(cur_rd[off])) qx_stat_put(cur_rd[off], 0u);
            if (qx_stat_get(cur_wr[off])) qx_stat_put(cur_wr[off], 0u);
            continue;
        }
        if (rig == QX_RIGIDITY_LOCKED || (freeze && rig >= freeze)) continue;
        if (qx_page_weight_of(policy, rd_shift, wr_shift, qx_stat_get(cur_rd[off]), qx_stat_get(cur_wr[off])) > threshold) {
            t.exceeding++;
            if (tier == 1) t.new_++;
        }
    }
    pass->fast_in_slow += fast_in_slow;
    add_tally(td, r, t);
    return live;
}

// The pages of region r below limit: 0, 1 when tiering went off on the way, or the index fault.
int32_t count_region(zid* z, tdisk* td, full_table_pass* pass, uint32_t r, uint32_t limit) {
    uint32_t start = r * td->pregion_size;
    uint64_t end = (uint64_t)(r + 1) * td->pregion_size;
    if (end > limit) end = limit;
    td->pageregionnewpromotes[r] = 0;
    td->pageregionfastpages[r] = 0;
    td->pageregionrigidity[r] = 0;
    for (uint32_t p = start; p < end;) {
        if (!z->tiering || !td->on || !z->run) return 1;
        uint32_t reg, off;
        int32_t rc = locate_page(td, p, &reg, &off);
        if (rc) return rc;
        // the pages up to the end of this memory region share its arrays
        uint64_t run_end = (uint64_t)p + (td->vmap_numpages_per_region - off);
        if (run_end > end) run_end = end;
        bool plain = !pass->age && !pass->force && !pass->copy_tier && td->mode != QX_MODE_SINGLE;
        bool live = plain ? count_run<true>(z, td, pass, r, p, (uint32_t)run_end, reg, off)
                          : count_run<false>(z, td, pass, r, p, (uint32_t)run_end, reg, off);
        if (!live) return 1;
        p = (uint32_t)run_end;
    }
    return 0;
}

// Steps after the walk: the totals, the rigidity countdown, the copy-tier free-page check and the
// metadata requests of a forced lock.
void finish_full_table_pass(zid* z, tdisk* td, const full_table_pass* pass) {
    td->pages_exceeding_thr_last = td->pages_exceeding_thr;
    td->fast_pages_in_slow_range = pass->fast_in_slow;
    td->linear_convert_count = pass->linear;
    if (td->debug >= 2)
        qx_printk_level("qx_pscan: qx_update_full_table_scan_counts: t[%u] new promotes avail=%d, pages_exceeding_thr=%d\n",
                        (unsigned)td->num, (int)td->new_, (int)td->pages_exceeding_thr);
    if (pass->age && td->rigidity_dec_period) {
        if (td->debug >= 1)
            qx_printk_level("qx_pscan: decremented rigidity table ... resetting scan countdown to %d\n",
                            (int)td->rigidity_dec_period);
        td->rigidity_dec_countdown = td->rigidity_dec_period;
    }
    if (pass->copy_tier && pass->free_ct != td->free_page_count) {
        qx_printk_level("qx_pscan: ** warning, tDisk%d free page count check mismatch: chk=%Xh vs. tdisk_free_count=%Xh. Fixing ...\n",
                        (int)td->num, pass->free_ct, td->free_page_count);
        td->free_page_count = pass->free_ct;
        z->update_meta_cnt_tdisk = td->num;
    }
    if (pass->force) {
        qx_stat_put(z->update_meta_full, uint8_t(1));
        td->force_lock_tier[0] = td->force_lock_tier[1] = 0;
    }
}

}  // namespace

int32_t qx_update_full_table_scan_counts(zid* z, tdisk* td) {
    if (!z->tiering || !td->on || !z->run) return 0;
    full_table_pass pass = {};
    pass.copy_tier = td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE;
    td->lockedpages[0] = td->lockedpages[1] = 0;
    td->last_new = td->new_;
    td->new_ = 0;
    td->pages_exceeding_thr = 0;
    if (td->rigidity_dec_countdown && td->rigidity_dec_period) td->rigidity_dec_countdown--;
    pass.age = td->rigidity_dec_countdown == 0;
    pass.force = td->force_lock_tier[0] || td->force_lock_tier[1];
    pass.force_accessed = td->force_lock_tier[0] == 2 || td->force_lock_tier[1] == 2;
    uint32_t limit = pass.copy_tier ? td->cbase + td->ct_pages : td->maxpages - td->cpages;
    int64_t slow_split = (int64_t)td->vpages[1] - td->c_cpages - QX_EXCLUDED(td, 1);
    pass.slow_range = slow_split > 0 ? (uint32_t)slow_split : 0;
    int32_t rc = 0;
    for (uint32_t r = 0; r < td->numpr && rc == 0; r++) rc = count_region(z, td, &pass, r, limit);
    if (rc > 0) rc = 0;
    finish_full_table_pass(z, td, &pass);
    return rc;
}

// ---- the scan of one drive ------------------------------------------------------------------------

static void region_work(zid* z, tdisk* td, bool* aborted) {
    bool ct = td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE;
    if (!td->detach_mode && !td->linear_mode && td->pi_q.qi_avail == 0 && queue_mode(td->mode)) {
        if (qx_pscan_update_la_pool(z, td) < 0) {
            *aborted = true;
            return;
        }
        if (td->debug >= 2) qx_printk_level("qx_pscan: Validating LA region weights ...\n");
        uint32_t n = td->numpr;
        if (ct) {
            uint32_t last = qx_tpage_pageregion(td, td->pages ? td->pages - 1 : 0);
            n = last < td->numpr ? last + 1 : td->numpr;
        }
        uint32_t best = 0;
        for (uint32_t r = 1; r < n; r++)
            if (td->pageregionlaweight[r] > td->pageregionlaweight[best]) best = r;
        if (td->curprregion < td->numpr && td->curprregion != best) {
            if (td->debug >= 1)
                qx_printk_level("qx_pscan: ** warning, t=%d region weight not correctly set: current region=%u, should be %u (wt=%Xh vs. %Xh)\n",
                                (int)td->num, td->curprregion, best, (unsigned)td->pool_best_weight,
                                (unsigned)td->pageregionlaweight[best]);
            td->curprregion = best;
        }
        uint32_t hint = td->numpr;
        if (td->flush && !td->scan_request && td->promote_q.ma_tpages[0] != td->maxpages)
            hint = qx_tpage_to_pageregion(td, td->promote_q.ma_tpages[0]);
        if (qx_pscan_update_promote_qs(z, td, hint) < 0) *aborted = true;
    } else if (td->detach_mode && !td->linear_mode && td->pi_q.qi_avail == 0 && queue_mode(td->mode)) {
        if (td->enable) {
            int32_t rc = td->slo_detach ? qx_pscan_migrate_fill_detach(z, td) : qx_pscan_migrate_fill(z, td);
            if (rc) *aborted = true;
        }
    } else if (td->linear_mode && !td->detach_mode && td->pi_q.qi_avail == 0 && td->mode == QX_MODE_SINGLE) {
        if (qx_pscan_linear_align(z, td)) *aborted = true;
    }
}

// Scheduled actions (step 6); true when the rigidity reset has ended the scan.
static bool run_scheduled_actions(zid* z, tdisk* td) {
    if (td->reset_promote_q) {
        qx_printk_level("qx_pscan: t=%d scheduled reset promote queue flag set ... reseting Q\n", (int)td->num);
        if (qx_pq_trylock(td)) {
            qx_tier_flush_promote_q(td);
            qx_pq_unlock(td);
            td->reset_promote_q = 0;
        }
    }
    if (td->reset_promote_immediate_q) {
        qx_printk_level("qx_pscan: t=%d scheduled reset promote immediate queue flag set ... reseting Q\n", (int)td->num);
        if (qx_tier_flush_promote_immediate_q(td) == 0) td->reset_promote_immediate_q = 0;
    }
    if (td->reset_rigidity) {
        qx_printk_level("qx_pscan: t=%d scheduled reset rigidity flag set ... reseting table\n", (int)td->num);
        qx_vmap_reset_rigidity(td);
        td->reset_rigidity = 0;
        abort_scan(td, false, true, z);
        qx_printk_level("qx_pscan: exiting scan to do a full metadata update ...\n");
        qx_stat_put(z->update_meta_full, uint8_t(1));
        return true;
    }
    if (td->detach_fast_tier) {
        qx_printk_level("qx_pscan: t=%d scheduled detach fast tier\n", (int)td->num);
        if (qx_pq_trylock(td)) {
            qx_tier_flush_promote_q(td);
            qx_pq_unlock(td);
        }
        qx_vmap_init(td);
        td->status = QX_TD_DEGRADED;
        qx_printk_level("qx_pscan: exiting scan to do a full metadata update ...\n");
        qx_stat_put(z->update_meta_full, uint8_t(1));
        td->detach_fast_tier = 0;
    }
    if (td->reattach_fast_tier) {
        qx_printk_level("qx_pscan: t=%d scheduled reattach fast tier\n", (int)td->num);
        td->reattach_fast_tier = 0;
    }
    return false;
}

// Steps 7 to 9 before the scan proper: promotes off for a degraded drive, the locked-page check and the
// promote-immediate pass run ahead of the scan. False when the locked-page check fails.
static bool prepare_scan(zid* z, tdisk* td) {
    if ((td->status == QX_TD_DEGRADED || td->status == QX_TD_FAILED) && td->on) {
        qx_printk_level("qx_pscan: qx_update_tdisk_zid_error: turning t=%d promotes off as status=%Xh\n", (int)td->num,
                        td->status);
        qx_set_tdisk_promotes(td, 0);
    }
    bool qm = queue_mode(td->mode);
    if (td->on && !td->changing_state && !td->detach_mode && td->pi_q.qi_avail && qm) {
        if (qx_pscan_check_locked_pages(z, td) < 0) return false;
    }
    if (td->pi_q.qi_avail && !td->changing_state && z->tiering && td->enable && z->run && !z->updating_meta &&
        td->promote_immediate_prescan && qm)
        qx_promote_immediate_check(z, td);
    return true;
}

// A failed check the quick recovery could not repair: promotes off and the page-map error bits.
static void vmap_repair(zid* z, tdisk* td) {
    if (z->promote_test_fail_recovery_mode) {
        qx_printk_level("qx_pscan: *** tdisk[%d] vmap check failed ... skipping repair - test mode enabled\n", (int)td->num);
        return;
    }
    qx_printk_level("qx_pscan: tdisk[%d] vmap check failed with %d checksum mismatches and/or %d flags set ... attempting to repair\n",
                    (int)td->num, (int)td->vmap_chksum, (int)td->vmap_flags);
    int32_t rrc = -1;
    if (z->tiering && z->run && td->vmap_loaded) rrc = qx_pscan_recover_vmap_quick(z, td);
    if (!rrc) return;
    qx_printk_level("qx_pscan: *** vmap repair tdisk[%d] failed. Tiering disabled.\n", (int)td->num);
    qx_set_tdisk_promotes(td, 0);
    if (td->vmap_chksum) {
        td->flags |= QX_TDF_VMAP;
        td->errors++;
    } else if (td->vmap_flags) {
        td->flags |= QX_TDF_VMAP_FLAGS;
    }
    if (td->debug) qx_error_show_tdisk_flags(td);
}

// Step 18, the page-map check every vmap_check_period scans; false when the scan must abort.
static bool vmap_check(zid* z, tdisk* td) {
    if (td->vmap_check_countdown && td->vmap_check_period) {
        td->vmap_check_countdown--;
        return true;
    }
    if (!td->vmap_check_period && !td->vmap_check_request) return true;
    if ((!z->tiering || !z->run) && !td->vmap_check_request) return false;
    // The check reads members' maps through the drive's map buffers, which management commands
    // share: it runs under the metadata guard, and a check that cannot get it waits for the next pass.
    bool held = !qx_stat_get(z->update_meta_full) && qx_meta_guard_enter(z, QX_META_GUARD_WAIT_MS);
    if (!held) return true;
    // A move of a management command stages entries on the members, each write under the guard after it
    // took `active`: read under the guard, a move that has written anything is seen; checked later.
    if (qx_atomic_read(&td->active)) {
        qx_meta_guard_leave(z);
        return true;
    }
    int32_t rc = qx_vmap_background_check(td);
    qx_meta_guard_leave(z);
    td->vmap_check_request = 0;
    if ((rc < 0 || td->vmap_flags || td->vmap_chksum) && z->stop_on_error && z->run) vmap_repair(z, td);
    td->vmap_check_countdown = td->vmap_check_period;
    return true;
}

// Step 19: the boot-image command has run; clear it in the controller record (retried until written).
static void acknowledge_eboot(zid* z, tdisk* td) {
    if (z->eboot_state != QX_EBOOT_EXECUTED || td->num != 0) return;
    qx_printk_level("qx_pscan: eboot executed OK! Resetting controller eboot command in controller logs...\n");
    td->eboot_cmd = 0;
    if (qx_pscan_write_controller(z, td))
        qx_printk_level("*** Error updating controller metadata for tdisk[%d]\n", (int)td->num);
    else
        z->eboot_state = 0;
}

// Step 20, the promote phase.
static void promote_phase(zid* z, tdisk* td) {
    if (!z->tiering) return;
    bool ok = td->enable && td->on && z->run && !td->changing_state && !z->updating_meta;
    if (ok && !td->linear_mode && queue_mode(td->mode)) {
        if (td->pi_q.qi_avail && !td->promote_immediate_prescan)
            qx_promote_immediate_check(z, td);
        else if (td->avail && !td->promote_immediate_only)
            qx_promote_check(z, td);
    } else if (ok && td->linear_mode && td->mode == QX_MODE_SINGLE) {
        qx_promote_linear_check(z, td);
    }
}

// Steps 21 and 22: a detach or a linear conversion whose queued moves are done is recounted, and
// finished when nothing is left.
static void finish_migrations(tdisk* td) {
    if (td->detach_mode && td->on && !td->changing_state && td->detachv0count == 0 && queue_mode(td->mode)) {
        uint32_t left = qx_count_tier_pages(td);
        if (left) {
            qx_printk_level("qx_pscan: ** warning, tDisk[%d] page migration complete but count is %Xh: %Xh pages migrated\n",
                            (int)td->num, left, td->detach_migrated);
            td->detachv0count = left;
            td->detach_migrated = left;
        } else {
            qx_printk_level("qx_pscan: ** tDisk[%d] page migration complete:  %Xh pages migrated**\n", (int)td->num,
                            td->detach_migrated);
            td->detach_mode = QX_MIGRATION_DONE;
            td->detach_migrated = 0;
            qx_set_tdisk_promotes(td, 0);
        }
    }
    if (td->linear_mode && !td->detach_mode && td->on && !td->changing_state && !td->linear_queued &&
        !td->linear_convert_count && td->mode == QX_MODE_SINGLE) {
        qx_printk_level("qx_pscan: linear wrap up check: linear_convert_count=%u....\n", td->linear_convert_count);
        uint32_t left = qx_get_none_linear_pages_single_mode(td);
        if (left) {
            qx_printk_level("qx_pscan: ** warning, tDisk[%d] linear page migration complete but count is %Xh: %Xh pages migrated\n",
                            (int)td->num, left, td->linear_migrated);
            td->linear_convert_count = left;
            td->linear_migrated = left;
        } else {
            qx_printk_level("qx_pscan: ** tDisk[%d] linear page migration complete:  %Xh pages migrated**\n", (int)td->num,
                            td->linear_migrated);
            td->linear_mode = QX_MIGRATION_DONE;
            td->linear_migrated = 0;
            qx_set_tdisk_promotes(td, 0);
        }
    }
}

// Steps 23 to 26: the summary, the scan maps cleared, the times and the stall count.
static void finish_scan(zid* z, tdisk* td) {
    qx_syslog_promote_cycle(td);
    memset(td->scanrdpregionmap, 0, map_bytes(td));
    memset(td->scanwrpregionmap, 0, map_bytes(td));
    qx_atomic_set(&td->pscan_active, 0);
    td->scan_promote_time = qx_100ns_to_msecs(qx_get_time() - td->scan_start_time);
    if (td->debug >= 2) qx_printk_level("qx_pscan: t[%d] promotes complete %dms\n", (int)td->num, (int)td->scan_promote_time);
    td->new_since_scan = td->count - td->last_count;
    td->last_count = td->count;
    if (td->new_since_scan && td->new_)
        td->stall_count++;
    else
        td->stall_count = 0;
    td->Scans++;
    td->last_scan_time = qx_get_time();
    if (td->debug >= 2)
        qx_printk_level("qx_pscan: t[%d] new promotes since last scan %d time %lu\n", (int)td->num,
                        (int)td->new_since_scan, (unsigned long)td->last_scan_time);
    qx_td_state(td, QX_ST_DONE);
    if (z->scans_active) z->scans_active--;
}

// Steps 1 to 4: whether this pass scans the drive at all.
static bool scan_due(zid* z, tdisk* td) {
    if (!scan_mode(td->mode) || td->status == QX_TD_UNCONFIGURED) return false;
    if (!qx_pscan_geometry_ok(td)) {
        if (qx_stat_get(td->pr_outofrange) < QX_ERR_LINES) {
            qx_stat_add(td->pr_outofrange, 1);
            qx_printk_level("qx_pscan: *** error, tDisk[%d] has %Xh pages, more than a map word holds\n", (int)td->num,
                            td->maxpages);
        }
        return false;
    }
    if (td->scan_countdown) {
        td->scan_countdown--;
        return false;
    }
    td->scan_countdown = td->scan_divisor;
    if (td->debug >= 2) {
        qx_printk_level("qx_pscan: --- tDisk[%d]: ", (int)td->num);
        print_dhms(z->clock_ms);
        qx_printk_level(" ---\n");
    }
    if (!td->scan_request && !td->flush) return false;
    if (qx_atomic_read(&td->pscan_active) || qx_atomic_read(&td->active)) {
        td->page_skip++;
        return false;
    }
    return true;
}

void qx_pscan_tdisk(zid* z, tdisk* td) {
    if (!scan_due(z, td)) return;
    z->scans_active++;
    qx_td_state(td, QX_ST_SCANNING);
    if (run_scheduled_actions(z, td)) return;
    if (!prepare_scan(z, td) || qx_pscan_should_stop(z, td)) {
        abort_scan(td, false, true, z);
        return;
    }
    qx_atomic_set(&td->pscan_active, 1);
    td->scan_start_time = qx_get_time();
    qx_cpustat_fold(td);  // the pass weighs regions by what host I/O has counted up to its start
    if (td->debug >= 2) qx_printk_level("qx_pscan: t[%d] scan start\n", (int)td->num);
    if (td->debug >= 2)
        qx_printk_level("qx_pscan: RDs=%llu, WRs=%llu\n", (unsigned long long)td->rd_ios, (unsigned long long)td->wr_ios);
    if (qx_pscan_should_stop(z, td)) {
        abort_scan(td, true, true, z);
        return;
    }
    if (td->on && !td->changing_state) {
        bool aborted = false;
        region_work(z, td, &aborted);
        if (aborted) {
            abort_scan(td, true, true, z);
            return;
        }
    }
    td->scan_time = qx_100ns_to_msecs(qx_get_time() - td->scan_start_time);
    if (td->debug >= 2) qx_printk_level("qx_pscan: t[%d] scan complete %dms\n", (int)td->num, (int)td->scan_time);
    if (qx_pscan_should_stop(z, td)) {
        abort_scan(td, true, true, z);
        return;
    }
    td->avail = qx_pscan_check_new_promotes(td);
    if (td->debug >= 2)
        qx_printk_level("qx_pscan: ChkNR=%d LAPool=%u LArv=%llx Promotes_Avail=%d New Promotes=%d (last=%d)\n",
                        (int)td->chk_nr, td->curprregion, (unsigned long long)td->lowactregval, (int)td->avail,
                        (int)td->new_, (int)td->last_new);
    if (qx_pscan_should_stop(z, td) || !vmap_check(z, td)) {
        abort_scan(td, true, true, z);
        return;
    }
    acknowledge_eboot(z, td);
    promote_phase(z, td);
    finish_migrations(td);
    finish_scan(z, td);
}

// ---- migration fills and linear alignment ----------------------------------------------------------

// Places tp into the first empty entry of queue q (no sort); 1 placed, 0 already there, -1 full.
static int32_t place_first_empty(tdisk* td, uint32_t q, uint32_t tp, uint32_t w, bool* last_taken) {
    uint32_t* tps = q == QX_PQ_MA ? td->promote_q.ma_tpages : td->promote_q.la_tpages;
    uint32_t* wts = q == QX_PQ_MA ? td->promote_q.ma_weights : td->promote_q.la_weights;
    uint32_t d = td->promote_q.qdepth;
    for (uint32_t i = 0; i < d; i++) {
        if (tps[i] == tp) {
            if (i == d - 1) *last_taken = true;
            return 0;
        }
        if (tps[i] == td->maxpages) {
            tps[i] = tp;
            wts[i] = w;
            if (i == d - 1) *last_taken = true;
            return 1;
        }
    }
    *last_taken = true;
    return -1;
}

static int32_t migrate_fill(zid* z, tdisk* td, bool toward_fast) {
    if (td->detachv0count == 0) return 0;
    int64_t split = toward_fast ? (int64_t)td->vpages[0] - td->h_cpages - QX_EXCLUDED(td, 0)
                                : (int64_t)td->vpages[1] - td->c_cpages - QX_EXCLUDED(td, 1);
    uint32_t L = split > 0 ? (uint32_t)split : 0;
    if (L > td->cbase) L = td->cbase;
    // pages below L belong on (toward_fast ? fast : slow); pages from L on the other tier
    uint32_t below_tier = toward_fast ? 0 : 1;
    bool mode49 = td->mode == QX_MODE_RESERVE;
    if (!qx_pq_trylock(td)) return 0;
    uint32_t placed[2] = {0, 0}, full = 0;
    for (uint32_t rep = 0; rep < td->promote_q.qdepth && td->detachv0count; rep++) {
        if (full >= 2 || placed[0] >= td->promote_q.qdepth || placed[1] >= td->promote_q.qdepth || !td->on || !z->tiering)
            break;
        uint32_t before = placed[0] + placed[1];
        for (int side = 0; side < (mode49 ? 1 : 2); side++) {
            uint32_t lo = side == 0 ? 0 : L, hi = side == 0 ? L : td->cbase;
            uint32_t want = side == 0 ? below_tier : 1 - below_tier;
            bool hit_full = false;
            for (uint32_t p = lo; p < hi; p++) {
                int32_t t = qx_tpage_get_tier(td, p);
                if (t < 0 || (uint32_t)t == want) continue;
                // a page on the fast tier leaves through the LA queue, a slow one through the MA queue
                uint32_t q = t == 0 ? QX_PQ_LA : QX_PQ_MA;
                uint32_t w = q == QX_PQ_MA ? td->threshold + 1 : 0;
                bool last = false;
                int32_t rc = place_first_empty(td, q, p, w, &last);
                if (last) hit_full = true;
                if (rc == 1) {
                    placed[side]++;
                    uint32_t r = qx_tpage_pageregion(td, p);
                    if (r < td->numpr) td->pageregionnewpromotes[r]++;
                    if (mode49) {
                        uint32_t idx = 0;
                        uint32_t* tps = q == QX_PQ_MA ? td->promote_q.ma_tpages : td->promote_q.la_tpages;
                        while (idx < td->promote_q.qdepth && tps[idx] != p) idx++;
                        if (idx < td->promote_q.qdepth) {
                            if (q == QX_PQ_MA)
                                td->promote_q.la_weights[idx] = 0;
                            else
                                td->promote_q.ma_weights[idx] = td->threshold + 1;
                        }
                    }
                }
                if (rc < 0 || hit_full) break;
            }
            if (hit_full) full++;
        }
        if (placed[0] + placed[1] == before) break;  // nothing left to place
    }
    qx_pq_unlock(td);
    if (!mode49 && placed[0] != placed[1]) return -1;
    td->new_ += placed[0];
    return 0;
}

int32_t qx_pscan_migrate_fill(zid* z, tdisk* td) {
    if (td->detachv0count == 0) return 0;
    if (td->mode == QX_MODE_TIERED && td->init != 6 && td->init != 7) return 0;
    if (td->mode == QX_MODE_RESERVE && td->init != 8 && td->init != 9) return 0;
    return migrate_fill(z, td, false);
}

int32_t qx_pscan_migrate_fill_detach(zid* z, tdisk* td) {
    if (td->detachv0count == 0) return 0;
    if (td->mode == QX_MODE_TIERED && td->init != 10 && td->init != 11) return 0;
    return migrate_fill(z, td, true);
}

int32_t qx_pscan_linear_align_check(tdisk* td, uint32_t tpage) {
    uint32_t d = td->promote_q.qdepth;
    if (d == 0) return 1;
    for (uint32_t i = 0; i < d; i++) {
        if (td->promote_q.ma_tpages[i] == tpage) return 0;
        if (td->promote_q.ma_tpages[i] == td->maxpages) {
            td->promote_q.ma_tpages[i] = tpage;
            td->promote_q.ma_weights[i] = td->threshold + 1;
            uint32_t r = qx_tpage_pageregion(td, tpage);
            if (r < td->numpr) td->pageregionnewpromotes[r]++;
            return 0;
        }
    }
    return 1;
}

int32_t qx_pscan_linear_align(zid* z, tdisk* td) {
    td->linear_queued = 0;
    if (td->mode != QX_MODE_SINGLE || !td->linear_mode || !td->enable || td->linear_target_tier > 1) return 0;
    uint32_t empty = 0;
    for (uint32_t i = 0; i < td->promote_q.qdepth; i++)
        if (td->promote_q.ma_tpages[i] == td->maxpages) empty++;
    bool full = false;
    for (uint32_t k = 0; k < empty && td->on && z->tiering && !full; k++) {
        uint32_t before = td->linear_queued;
        for (uint32_t p = 1; p < td->pages && !full; p++) {
            if (qx_tpage_get_tier(td, p) != (int32_t)td->linear_target_tier) continue;
            uint32_t vp = qx_tpage_get_vpage(td, p);
            if (vp == p || vp > td->pages - 1) continue;
            if (qx_pscan_linear_align_check(td, p)) {
                full = true;
                break;
            }
            td->linear_queued++;
        }
        if (td->linear_queued == before) break;
        // every misplaced page is queued once; a second walk would only find them again
        break;
    }
    if (td->linear_queued) return 0;
    uint32_t t = td->linear_target_tier;
    if (qx_tpage_get_tier(td, 0) == (int32_t)t && qx_tpage_get_vpage(td, 0) != td->cbase) {
        qx_printk_level("qx_pscan: tpage0 requires vpage=%Xh but is %Xh ... submit to Q\n", td->cbase,
                        qx_tpage_get_vpage(td, 0));
        qx_pscan_linear_align_check(td, 0);
        return 0;
    }
    const uint32_t cache_place = qx_linear_cache_vpage(td, t);
    if (td->cbase < td->maxpages && qx_tpage_get_tier(td, td->cbase) == (int32_t)t &&
        qx_tpage_get_vpage(td, td->cbase) != cache_place) {
        uint32_t holder = qx_vmap_find_tpage(td, cache_place, t);
        qx_printk_level("qx_pscan: cache page requires vpage=%Xh mapped to tier %d vpage %X .. submit to Qh\n",
                        cache_place, (int)t, qx_tpage_get_vpage(td, td->cbase));
        if (holder < td->maxpages) qx_pscan_linear_align_check(td, holder);
        return 0;
    }
    if (td->linear_mode != 2) {
        qx_printk_level("qx_pscan: tpage0 and cache page now aligned correctly ... move to final wrap up phase\n");
        td->linear_convert_count = 0;
    }
    return 0;
}
