// Linear migration of a single-mode drive (every page back to the vpage equal to its tpage, through the
// one cache page) and the relocation of a member's data area.
//
// A swap of page tp with the cache page `cbase` (both on tier t) is staged: the record names the swap
// (tp, its vpage, `cbase`, the cache page's vpage, t); tp's data to the cache page's slot; tp's entry to
// that slot, flagged; the cache page's entry to tp's old slot, flagged; flags cleared; record cleared.
// The import goes forward when any member shows either new entry (the data copy was stable before both),
// else back: tp's old slot is never written by the swap.
#include "qx_moves.h"

#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_host.h"
#include "qx_meta_update.h"
#include "qx_move_io.h"
#include "qx_pqueue.h"
#include "qx_promote.h"
#include "qx_quiesce.h"
#include "qx_select.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

#define QX_LINEAR_MODE_ERROR (-68)
#define QX_LINEAR_RANGE (-101)
#define QX_LINEAR_TARGET (-56)
#define QX_LINEAR_INVALID (-52)
#define QX_LINEAR_TIER (-84)
#define QX_LINEAR_VPAGE (-13)
#define QX_RELOCATE_CHUNK_BYTES 0x200000u     // the root's sector buffer
#define QX_RELOCATE_CP_AREA_BYTES 0x400000u   // cache-page area when neither member nor root gives one
#define QX_RELOCATE_PROGRESS_BYTES 0x800000u  // a progress line per this much moved

namespace {

struct swap_move {
    uint32_t tp, vp, cv, tier;
};

// Final (forward) or original (back) entries of a swap, flags clear, on every member and in memory.
int32_t swap_place(zid* z, tdisk* td, const swap_move& s, bool forward) {
    int32_t e = 0;
    auto put = [&](uint32_t tp, uint32_t vp) {
        if (qx_mv_place_entry(z, td, tp, 0, s.tier, vp) != 0) {
            qx_printk_level("qx_error: $$ Error updating tpage %X = [%d,%X]\n", tp, (int)s.tier, vp);
            e++;
            return;
        }
        qx_mv_set_map(td, tp, s.tier, vp);
    };
    if (forward) {
        put(s.tp, s.cv);
        put(td->cbase, s.vp);
    } else {
        put(td->cbase, s.cv);
        put(s.tp, s.vp);
    }
    return e;
}

bool swap_forward(const qx_mv_members& m, tdisk* td, const swap_move& s) {
    return qx_mv_any_entry_is(m, s.tp, s.tier, s.cv) || qx_mv_any_entry_is(m, td->cbase, s.tier, s.vp);
}

// A failed step after the record: the members decide, as at the next import. A failed placement keeps
// the record, the flags and tp's lock for the import and stops the migration.
int32_t swap_fail(zid* z, tdisk* td, const swap_move& s, int32_t rc) {
    qx_mv_members m;
    qx_mv_collect(z, td, &m);
    if (swap_place(z, td, s, swap_forward(m, td, s)) == 0 && qx_mv_clear_record(z, td) == 0) {
        qx_tpage_href_get_clear(td, s.tp);
        td->corr_promotes++;
        return rc;
    }
    td->promotes++;
    qx_stat_or(td->flags, QX_TDF_PROMOTE);
    qx_mv_leave_to_import(td);
    return rc;
}

}  // namespace

int32_t qx_promote_swap_cache(zid* z, tdisk* td, uint32_t tp, uint32_t tier) {
    if (tp >= td->maxpages || tp == td->cbase) return QX_LINEAR_INVALID;
    if (td->exchange_rollback_failed) return QX_MOVE_LEFT_TO_IMPORT;  // the record is the next start's
    int32_t cur = qx_tpage_get_tier(td, tp);
    if (cur != (int32_t)tier) {
        qx_printk_level("qx_promote: swap tpage-cachepage: *** error, tier %u != vmap tier val %u\n", tier, (unsigned)cur);
        return QX_LINEAR_TIER;
    }
    swap_move s = {tp, qx_tpage_get_vpage(td, tp), qx_tpage_get_vpage(td, td->cbase), tier};
    if (s.vp >= td->vpages[tier]) {
        qx_printk_level("qx_promote: swap tpage-cachepage: *** error, vpage_source %X out of range\n", s.vp);
        return QX_LINEAR_VPAGE;
    }
    if (s.cv >= td->vpages[tier] || qx_tpage_get_tier(td, td->cbase) != (int32_t)tier) {
        qx_printk_level("qx_promote: swap tpage-cachepage: *** error, cache_vpage %X out of range\n", s.cv);
        return QX_LINEAR_VPAGE;
    }
    // The page is held against host I/O before its data is read, so the copy is its last data.
    if (qx_get_set_tpage_href(td, tp) != 0) {
        qx_tpage_href_get_clear(td, tp);
        NtkrnlDebugPrint("UNLOCK11 SINGLE COLLISION! the_page=%x  active=%d\n", tp, (int)qx_atomic_read(&td->active));
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        return QX_ERROR_GENERIC;
    }
    if (!qx_stat_get(td->on) && !td->linear_mode) {
        qx_printk_level("qx_promote: swap tp->cp aborted as tiering/convert flags now off ...\n");
        qx_tpage_href_get_clear(td, tp);
        return QX_ERROR_GENERIC;
    }
    uint8_t* buf = td->page_buffer;
    int32_t rc = 0;
    if (!qx_mv_read_page(z, td, tier, s.vp, buf)) rc = -QX_PX_MA_READ;
    else if (qx_mv_save_record(z, td, tp, s.vp, td->cbase, s.cv, tier, td->maxpages) != 0) rc = -QX_PX_RECOVERY_WRITE;
    else if (!qx_mv_write_page(z, td, tier, s.cv, buf)) rc = -QX_PX_HOT_WRITE;
    if (rc != 0) {
        if (rc != -QX_PX_RECOVERY_WRITE) qx_mv_clear_record(z, td);
        qx_tpage_href_get_clear(td, tp);
        return rc;
    }
    if (qx_mv_put_entry(z, td, tp, 1, tier, s.cv) != 0) return swap_fail(z, td, s, -QX_PX_MA_ENTRY);
    if ((rc = qx_promote_test_fault(td, 2)) != 0) return swap_fail(z, td, s, rc);
    if (qx_mv_put_entry(z, td, td->cbase, 1, tier, s.vp) != 0) return swap_fail(z, td, s, -QX_PX_MA_ENTRY);
    qx_tpage_reset_activity(td, tp);
    qx_mv_set_map(td, tp, tier, s.cv);
    qx_mv_set_map(td, td->cbase, tier, s.vp);
    // Final in memory and on every member. The record goes only with the flags: a flag a member kept is
    // cleared by the recovery the record calls for at the next start, and no move may replace the record
    // before (the load does not count a single-mode drive's flags).
    bool flags_clear = qx_mv_place_flag(z, td, tp, 0) == 0;
    flags_clear = qx_mv_place_flag(z, td, td->cbase, 0) == 0 && flags_clear;
    if (!flags_clear || qx_mv_clear_record(z, td) != 0) {
        qx_printk_level("qx_promote: ** swap of tpage %Xh placed, its flags left to the next start\n", tp);
        qx_mv_leave_to_import(td);
    }
    qx_tpage_href_get_clear(td, tp);
    return 0;
}

namespace {

// tp's linear vpage is held by tl: tl through the cache page, then tp into its place. tl may be the
// cache page itself, which then needs no swap of its own.
int32_t linear_two_swaps(zid* z, tdisk* td, uint32_t tp, uint32_t tl, uint32_t t) {
    qx_stat_put(td->ma_promote_page, tl);
    qx_stat_put(td->la_promote_page, tp);
    if (tl != td->cbase) {
        int32_t rc = qx_promote_swap_cache(z, td, tl, t);
        if (rc) return rc;
    }
    return qx_promote_swap_cache(z, td, tp, t);
}

int32_t linear_step_page(zid* z, tdisk* td, uint32_t tp, uint32_t t, uint32_t vp, uint32_t V) {
    if (vp == qx_linear_cache_vpage(td, t)) {
        qx_stat_put(td->ma_promote_page, tp);
        return qx_promote_swap_cache(z, td, tp, t);
    }
    if (tp >= td->pages) {
        qx_printk_level("qx_promote: *** error: tpage_to_migrate %X is invalid\n", tp);
        return QX_LINEAR_INVALID;
    }
    uint32_t tl = qx_vmap_find_tpage(td, tp, t);
    if (tl == tp) {
        qx_printk_level("qx_promote: ** warning, target linear tpage %Xh = %Xh\n", tl, tp);
        return 0;
    }
    if (tl > td->pages) {
        qx_printk_level("qx_promote: *** error, target linear tpage %Xh out of range - aborting promote\n", tl);
        return QX_LINEAR_TARGET;
    }
    uint32_t vl = qx_tpage_get_vpage(td, tl);
    if (vl != tp || vl >= V) {
        qx_printk_level("qx_promote: *** error: vpage_linear %X != tpage_to_migrate %X or vpage_lin out of range\n", vl, tp);
        return QX_LINEAR_INVALID;
    }
    return linear_two_swaps(z, td, tp, tl, t);
}

// Page 0's linear place is the vpage `cbase`.
int32_t linear_step_zero(zid* z, tdisk* td, uint32_t t, uint32_t vp, uint32_t V) {
    if (vp == td->cbase) {
        qx_printk_level("qx_promote: ** warning, target linear vpage %Xh already set ... aborting\n", vp);
        return 0;
    }
    uint32_t tl = qx_vmap_find_tpage(td, td->cbase, t);
    if (tl == 0 || tl >= td->maxpages) {
        qx_printk_level("qx_promote: ** warning, target linear tpage %Xh = %Xh .. aborting\n", tl, 0u);
        return 0;
    }
    if (qx_tpage_get_vpage(td, tl) >= V) {
        qx_printk_level("qx_promote: *** error: vpage_lin %Xh out of range\n", qx_tpage_get_vpage(td, tl));
        return QX_LINEAR_INVALID;
    }
    return linear_two_swaps(z, td, 0, tl, t);
}

}  // namespace

int32_t qx_promote_linear_step(zid* z, tdisk* td, uint32_t tp, uint32_t index) {
    if (td->mode != QX_MODE_SINGLE) return QX_LINEAR_MODE_ERROR;
    int32_t ti = qx_tpage_get_tier(td, tp);
    uint32_t t = ti < 0 ? 2u : (uint32_t)ti, vp = qx_tpage_get_vpage(td, tp), cv = qx_tpage_get_vpage(td, td->cbase);
    uint32_t V = t <= 1 ? td->vpages[t] : 0;
    if (t > 1 || vp >= V || cv >= V) {
        qx_printk_level("qx_promote: *** error, vpages %Xh, cache_vpage %Xh or tier ID %u out of range - aborting promote\n",
                        vp, cv, t);
        return QX_LINEAR_RANGE;
    }
    int32_t rc = tp != 0 ? linear_step_page(z, td, tp, t, vp, V) : linear_step_zero(z, td, t, vp, V);
    if (rc) return rc;
    if (td->debug >= 3) qx_printk_level("qx_promote: Updating promote history and reseting MA vpage counters\n");
    qx_promote_history_add(td);
    rc = qx_promote_test_fault(td, 6);
    if (rc) return rc;
    if (td->debug >= 1) qx_printk_level("qx_promote: t[%d] linear[%u] tp=%x now at vpage %x\n", (int)td->num, index, tp,
                                        qx_tpage_get_vpage(td, tp));
    return 0;
}

int32_t qx_promote_test_fault_linear(zid* z, tdisk* td) {
    if (z->promote_test_fail_mode == 7) {
        qx_promote_test_fault(td, 7);
        return -QX_PX_COUNTER_WRITE;
    }
    if (td->exchange_rollback_failed) return 0;
    if (!z->promote_test_fail_recovery_mode) td->matp = td->latp = td->maxpages;
    qx_td_state(td, 25);
    if (!z->promote_test_fail_recovery_mode && update_metadata_cnt(z, td, nullptr) < 0) return -QX_PX_COUNTER_WRITE;
    return 0;
}

namespace {

// The first MA queue entry free of host I/O: the page, or the cycle's result.
int32_t linear_pick(tdisk* td, uint32_t* tp) {
    if (!qx_pq_trylock(td)) return QX_PROMOTE_NO_PAIR;
    int32_t i = qx_promote_pick_ma(td, QX_PQ_MA);
    if (i >= 0) *tp = td->promote_q.ma_tpages[i];
    qx_pq_unlock(td);
    return i < 0 ? i : 0;
}

void linear_done(tdisk* td, uint32_t tp) {
    qx_td_state(td, 23);
    bool locked = qx_pq_trylock(td);
    qx_promote_q_remove_tpage(td, tp);
    if (locked) qx_pq_unlock(td);
    td->count++;
    uint32_t r = qx_tpage_pageregion(td, tp);
    if (r < td->numpr && td->pageregionpromotes) {
        td->pageregionpromotes[r]++;
        uint32_t v = qx_stat_get(td->pageregionnewpromotes[r]);  // ring adds raise it meanwhile
        if (v) qx_stat_put(td->pageregionnewpromotes[r], v - 1);
    }
    if (td->new_) td->new_--;
    if (td->avail)
        td->avail--;
    else if (td->debug && !td->detach_mode)
        qx_printk_level("qx_promote: ** warning, attempt to decrement tDisk[%d] new promote count when 0\n", (int)td->num);
    qx_promote_q_check_count(td);
}

}  // namespace

int32_t qx_promote_linear_cycle(zid* z, tdisk* td, uint32_t index) {
    if (td->avail == 0) return QX_PROMOTE_BAD_Q;
    if (qx_atomic_read(&td->active) || td->exchange_rollback_failed) return 0;
    uint32_t tp = td->maxpages;
    int32_t rc = linear_pick(td, &tp);
    if (rc) return rc;
    if (!qx_promote_take_active(td)) return 0;
    qx_td_state(td, 21);
    if (!qx_stat_get(td->on) || !z->tiering) {
        qx_printk_level("qx_promote: Promotes aborted as tiering turned off ...\n");
        qx_promote_release_active(td);
        return 0;
    }
    qx_td_state(td, 22);
    rc = qx_promote_linear_step(z, td, tp, index);
    if (rc >= 0) {
        linear_done(td, tp);
        qx_td_state(td, 24);
        qx_promote_test_fault_linear(z, td);
        if (td->debug >= 3) qx_printk_level("qx_promote: Promote cycle completed normally: rc=%d\n", (int)rc);
    } else if (rc == QX_PROMOTE_BAD_Q || rc == -QX_PX_BAD_PAGES || rc == -QX_PX_RECOVERY_WRITE) {
        if (td->debug >= 3) qx_printk_level("qx_promote: Promote cycle with error: rc=%d\n", (int)rc);
    } else {
        qx_promote_test_fault_linear(z, td);
        if (td->debug >= 3) qx_printk_level("qx_promote: Promote cycle abnormal completion: rc=%d\n", (int)rc);
    }
    qx_stat_put(td->ma_promote_page, td->maxpages);
    qx_stat_put(td->la_promote_page, td->maxpages);
    td->ma_buf = td->la_buf = nullptr;
    qx_td_state(td, 28);
    qx_promote_release_active(td);
    return 0;
}

int32_t qx_promote_linear_check(zid* z, tdisk* td) {
    if (td->debug >= 3)
        qx_printk_level("qx_promote: Checking for single mode linear migrate operations for tDisk[%d]...\n", (int)td->num);
    if (qx_atomic_read(&td->active)) {
        qx_printk_level("** qx_promote: warning, t%d promotes still active ... skipping\n", (int)td->num);
        td->pmt_skip++;
        return QX_PROMOTE_SKIPPED;
    }
    if (td->errors || td->flags || td->ddf_errors) {
        if (z->stop_on_error) qx_set_tdisk_promotes(td, 0);
        return QX_ERROR_DRIVE_FAILED;
    }
    int32_t result = 0;
    if (td->flush || (td->avail && td->enable)) {
        for (uint32_t i = 0; i < td->promote_q.qdepth && td->avail && td->enable && td->on && z->tiering; i++) {
            result = qx_promote_linear_cycle(z, td, i);
            if (result == QX_PROMOTE_BAD_Q) {
                qx_printk_level("*** qx_promote: promote error tDisk[%d] = %d\n", (int)td->num, (int)result);
                break;
            }
            if (td->debug >= 2)
                qx_printk_level("qx_promote: promote cycle complete t=%d pc=%d rc=%d\n", (int)td->num, (int)i, (int)result);
            if (result != 0 || td->exchange_rollback_failed) break;
        }
    }
    td->flush = 0;
    td->last_promote_time = z->clock_ms;
    return result;
}

int32_t qx_error_restore_linear(zid* z, tdisk* td) {
    qx_printk_level("qx_error: $$ --- start of linear swap recovery --- $$\n");
    if (!z || !td) return -1;
    qx_mv_members m;
    qx_mv_collect(z, td, &m);
    if (td->matp >= td->maxpages) return qx_mv_finish_recovery(z, td, (int32_t)m.missing);
    swap_move s = {td->matp, td->mavp, td->lavp, td->hvp};
    if (td->latp != td->cbase || s.tier > 1 || s.tp == td->cbase || s.vp >= td->vpages[s.tier] ||
        s.cv >= td->vpages[s.tier]) {
        qx_printk_level("qx_error: $$ *** linear swap record not valid: tp=%x vp=%x cv=%x tier=%u\n", s.tp, s.vp, s.cv,
                        s.tier);
        return -1;
    }
    bool forward = swap_forward(m, td, s);
    qx_printk_level("qx_error: $$ linear swap tp=%X: rolling %s\n", s.tp, forward ? "forward" : "back");
    int32_t e = (int32_t)m.missing + swap_place(z, td, s, forward);
    return qx_mv_finish_recovery(z, td, e);
}

// ---- relocation of a member's data area ----------------------------------------------------------------

namespace {

// Copies sectors [src, src + n) to [dst, dst + n) in chunks through the root's sector buffer, from the end
// backwards when the destination overlaps the source from above. 0 or the first failed transfer's code;
// *moved counts the sectors copied whole (the last ones of the range when going backwards, the first ones
// otherwise). A failed write that reached into its own chunk's source puts that source back from the
// buffer, so that what was not moved is still whole at the old place.
int32_t relocate_range(zid* z, pdisk* pd, uint64_t src, uint64_t dst, uint64_t n, uint32_t chunk_sectors,
                       uint64_t* moved) {
    bool backwards = dst > src && dst < src + n;
    uint32_t ss = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
    *moved = 0;
    for (uint64_t done = 0; done < n;) {
        uint64_t k = n - done < chunk_sectors ? n - done : chunk_sectors;
        uint64_t off = backwards ? n - done - k : done;
        uint32_t bytes = (uint32_t)(k * ss);
        int32_t r = qx_io_read_sectors(pd, z->sector_buf, bytes, src + off);
        if (r != (int32_t)bytes) {
            qx_printk_level("qx_promote: *** error %d while transfering pdisk migrate data ...\n", (int)r);
            return r < 0 ? r : QX_ERROR_GENERIC;
        }
        int32_t w = qx_io_write_sectors(pd, z->sector_buf, bytes, dst + off);
        if (w != (int32_t)bytes) {
            qx_printk_level("qx_promote: *** error %d while writing pdisk migrate data at %llXh\n", (int)w,
                            (unsigned long long)(dst + off));
            if (backwards && dst - src < k) qx_io_write_sectors(pd, z->sector_buf, bytes, src + off);
            return w < 0 ? w : QX_ERROR_GENERIC;
        }
        done += k;
        *moved = done;
        uint64_t left = (n - done) * ss;
        if (left % QX_RELOCATE_PROGRESS_BYTES == 0)
            qx_printk_level("qx_promote: p[%d] written at %llXh, %Xh left=%llXh ok\n", (int)pd->num,
                            (unsigned long long)(dst + off), bytes, (unsigned long long)left);
    }
    return 0;
}

// A relocation that stopped part way: the data area goes back whole to its old place (from LBA 0), so that
// the pending relocation can run again from the start. Only a destination overlapping the old place, or a
// cache-page area copied into it, has overwritten anything there; the sectors moved so far are copied
// back from the new place (forwards, the new place lying above). 0, or the failed transfer's code when
// the data stays split between the two places.
int32_t relocate_undo(zid* z, pdisk* pd, uint64_t moved, bool all, uint32_t chunk) {
    uint64_t n = pd->remap_tresh, d = pd->remap_off;
    if (moved == 0) return 0;
    uint64_t first = all ? 0 : n - moved;  // a stopped overlapping copy moved the last sectors first
    uint64_t back = 0;
    qx_printk_level("qx_promote: p[%d] relocation stopped: moving %llXh sectors back to LBA %llXh\n", (int)pd->num,
                    (unsigned long long)(n - first), (unsigned long long)first);
    int32_t rc = relocate_range(z, pd, d + first, first, n - first, chunk, &back);
    if (rc != 0)
        qx_printk_level("qx_promote: *** p[%d] relocation could not be undone: data split at LBA %llXh\n",
                        (int)pd->num, (unsigned long long)(first + back));
    return rc;
}

}  // namespace

int32_t qx_promote_relocate_pdisk(zid* z, pdisk* pd) {
    if (!z || !pd || pd->status == QX_NONE || pd->status == QX_PD_UNUSED) return QX_ERROR_GENERIC;
    if (!pd->ddf_remap_con) return QX_MOVE_OUT_OF_RANGE;
    uint32_t ss = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
    uint64_t cp = pd->remap_cp_sectors;
    if (cp == 0) cp = (z->relocate_cp_area_bytes ? z->relocate_cp_area_bytes : QX_RELOCATE_CP_AREA_BYTES) / ss;
    uint32_t xfer = pd->max_transfer_size ? pd->max_transfer_size : z->default_max_transfer_size;
    if (xfer == 0 || xfer > QX_RELOCATE_CHUNK_BYTES) xfer = QX_RELOCATE_CHUNK_BYTES;
    uint32_t chunk = xfer / ss ? xfer / ss : 1;
    if (!z->sector_buf || !qx_meta_guard_enter(z, QX_META_GUARD_WAIT_MS)) return QX_ERROR_BUSY;
    const uint64_t n = pd->remap_tresh, d = pd->remap_off;
    uint64_t moved = 0, cp_moved = 0;
    qx_printk_level("qx_promote: p[%d] copying %llXh bytes from LBA 0 to %llX...\n", (int)pd->num,
                    (unsigned long long)(n * ss), (unsigned long long)d);
    int32_t rc = relocate_range(z, pd, 0, d, n, chunk, &moved);
    pd->remap_progress = moved;
    if (rc != 0) {
        if (d < n) relocate_undo(z, pd, moved, false, chunk);
    } else if (cp && pd->remap_cp_end >= cp && d >= cp) {
        // The cache-page area goes just below the data's new start.
        uint64_t src = pd->remap_cp_end - cp, dst = d - cp;
        qx_printk_level("qx_promote: p[%d] copying %llXh bytes from vdrive CP %llXh to %llXh...\n", (int)pd->num,
                        (unsigned long long)(cp * ss), (unsigned long long)src, (unsigned long long)dst);
        rc = relocate_range(z, pd, src, dst, cp, chunk, &cp_moved);
        pd->remap_progress += cp_moved;
        if (rc != 0 && (d < n || dst < n)) relocate_undo(z, pd, n, true, chunk);
    }
    if (rc == 0 && pd->dev_handle && qx_wrap_sync_pdisk(pd->dev_handle) != 0) rc = QX_ERROR_NODEV;
    qx_meta_guard_leave(z);
    // Done: a second start must not move the data again. Stopped: the data is back at its old place and
    // the relocation stays pending for the next start.
    if (rc == 0) pd->ddf_remap_con = 0;
    return rc;
}
