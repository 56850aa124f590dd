// Copy-tier moves of modes 48 and 49 (see qx_moves.h for the record they stage).
//
// A copy-tier page maps either to its own fast vpage (free) or to the slow vpage a promoted page left,
// whose data it holds. A promote copies a slow host page MA into a free copy-tier page's fast vpage; when
// none is free, the commit first demotes a fast host page L onto the slow vpage its copy-tier page holds
// (copying the data there in mode 49, where host writes are not duplicated), which frees that page.
//
// Staging, each step stable before the next, the counter record naming the move first:
//   commit:  (mode 49: L's data to the slow vpage) record; L entry -> slow vpage, flagged; copy-tier entry
//            -> L's fast vpage, flagged; flags cleared; record cleared. Recovery always completes it: the
//            slow vpage held L's data before the record named the move.
//   promote: record; MA's data to the free fast vpage; MA entry -> that vpage, flagged; copy-tier entry ->
//            MA's slow vpage, flagged; flags cleared; record cleared. Recovery goes forward when any member
//            shows either new entry (the data copy was stable before both), else back.
#include "qx_moves.h"

#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_host.h"
#include "qx_move_io.h"
#include "qx_pio.h"
#include "qx_pqueue.h"
#include "qx_promote.h"
#include "qx_quiesce.h"
#include "qx_select.h"
#include "qx_vmap.h"

namespace {

// One copy-tier move as the record names it: ma/mavp the promoted page (maxpages: a demote alone), t the
// copy-tier page, fvp the fast vpage MA goes to (L's old one when demoting), l/svp the demoted page and
// the slow vpage it goes to (maxpages: no demote).
struct ct_move {
    uint32_t ma, mavp, t, fvp, l, svp;
};

bool has(tdisk* td, uint32_t tp) { return tp < td->maxpages; }

// Writes every entry of the move to its final (forward) or original (back) place with the flag clear,
// on every member and in memory. The demote beside a promote is always completed; a demote alone goes
// the way the promote does. Failed writes counted.
int32_t ct_place(zid* z, tdisk* td, const ct_move& m, bool forward) {
    int32_t e = 0;
    auto put = [&](uint32_t tp, uint32_t tier, uint32_t vp) {
        if (qx_mv_place_entry(z, td, tp, 0, tier, vp) != 0) {
            qx_printk_level("qx_error: $$ Error updating CT tpage %X = [%d,%X]\n", tp, (int)tier, vp);
            e++;
            return;
        }
        qx_mv_set_map(td, tp, tier, vp);
    };
    if (!has(td, m.ma) && !forward) {
        put(m.l, 0, m.fvp);
        put(m.t, 1, m.svp);
        return e;
    }
    if (has(td, m.ma) && forward) {
        // Forward evidence first: a cut here leaves the decision unchanged.
        put(m.ma, 0, m.fvp);
        put(m.t, 1, m.mavp);
    } else {
        put(m.t, 0, m.fvp);
        if (has(td, m.ma)) put(m.ma, 1, m.mavp);
    }
    if (has(td, m.l)) put(m.l, 1, m.svp);
    return e;
}

bool ct_record_valid(tdisk* td, const ct_move& m) {
    if (m.t < td->cbase || m.t >= td->maxpages || m.fvp >= td->vpages[0]) return false;
    if (has(td, m.ma) && (m.ma >= td->pages || m.mavp >= td->vpages[1])) return false;
    if (has(td, m.l) && (m.l >= td->pages || m.svp >= td->vpages[1])) return false;
    return has(td, m.ma) || has(td, m.l);
}

// Forward when some member shows an entry of the move's: until then the pages' old places hold their data,
// and a demote alone whose record write failed part way is given up by the run, which keeps serving the
// page from the fast tier (completing it would bring back the slow copy of before).
bool ct_forward(const qx_mv_members& mem, tdisk* td, const ct_move& m) {
    if (!has(td, m.ma)) return qx_mv_any_entry_is(mem, m.l, 1, m.svp) || qx_mv_any_entry_is(mem, m.t, 0, m.fvp);
    return qx_mv_any_entry_is(mem, m.ma, 0, m.fvp) || qx_mv_any_entry_is(mem, m.t, 1, m.mavp);
}

// A step of a move failed after its record was written: the members decide, as at the next import. On a
// failed placement the record, the flags and the locks stay for the import and promotion stops.
void ct_fail(zid* z, tdisk* td, const ct_move& m, int32_t stage) {
    qx_printk_level("qx_promote: *** copy tier move failed at stage %d: ma=%x t=%x l=%x\n", (int)stage, m.ma, m.t, m.l);
    qx_mv_members mem;
    qx_mv_collect(z, td, &mem);
    qx_mv_settle_failed(z, td, ct_place(z, td, m, ct_forward(mem, td, m)));
}

// The move's pages are final: flags cleared, then the record. A flag left set is the recovery's.
int32_t ct_settle(zid* z, tdisk* td, uint32_t a, uint32_t b) {
    qx_mv_put_flag(z, td, a, 0);
    qx_mv_put_flag(z, td, b, 0);
    return qx_mv_clear_record(z, td) == 0 ? 0 : -QX_PX_COUNTER_WRITE;
}

bool lock_one(tdisk* td, uint32_t tp) { return qx_get_set_tpage_href(td, tp) == 0; }

void dec_floor(uint32_t& v) {
    if (v) v--;
}

void region_add(tdisk* td, uint32_t* counts, uint32_t tp, int32_t delta, uint32_t cap) {
    if (!counts) return;
    uint32_t r = qx_tpage_pageregion(td, tp);
    if (r >= td->numpr) return;
    uint32_t v = qx_stat_get(counts[r]);
    if (delta > 0 && v < cap) qx_stat_put(counts[r], v + 1);
    if (delta < 0 && v > 0) qx_stat_put(counts[r], v - 1);
}

void queues_drop(tdisk* td, uint32_t a, uint32_t b) {
    bool locked = qx_pq_trylock(td);
    qx_promote_q_remove_tpage(td, a);
    if (b != a) qx_promote_q_remove_tpage(td, b);
    if (locked) qx_pq_unlock(td);
}

}  // namespace

uint32_t qx_ct_page_of(tdisk* td, uint32_t fast_vpage) { return td->cbase - QX_EXCLUDED(td, 0) + fast_vpage; }

void qx_promote_ct_unlock(zid* z, tdisk* td) {
    (void)z;
    uint32_t pages[] = {qx_stat_get(td->ma_promote_page), qx_stat_get(td->la_promote_page),
                        qx_stat_get(td->ct_promote_page)};
    // After a failed placement the pages stay locked until the import's recovery has decided.
    if (!td->exchange_rollback_failed)
        for (uint32_t p : pages)
            if (p < td->maxpages) qx_tpage_href_get_clear(td, p);
    qx_mv_clear_promote_pages(td);
}

// Demotes la_promote_page (a fast host page) onto the slow vpage its copy-tier page ct_promote_page
// holds, freeing the copy-tier page. The caller holds `active` and the host page's lock.
int32_t qx_promote_ct_commit(zid* z, tdisk* td, uint32_t page_bytes) {
    uint32_t L = qx_stat_get(td->la_promote_page), T = qx_stat_get(td->ct_promote_page);
    if (L >= td->pages) return 0;
    if (T >= td->maxpages || qx_tpage_get_tier(td, T) != 1 || qx_tpage_get_tier(td, L) != 0) return QX_CT_ENTRY;
    ct_move m = {td->maxpages, td->maxpages, T, qx_tpage_get_vpage(td, L), L, qx_tpage_get_vpage(td, T)};
    if (m.svp >= td->vpages[1] || m.fvp >= td->vpages[0] || page_bytes != qx_pr_io_page_bytes(td)) return QX_CT_ENTRY;
    // The cycle may hold the copy-tier page already; the commit then leaves its lock to the cycle.
    bool held = (qx_tpage_href_get(td, T) & QX_HREF_LOCK) != 0;
    if (!held && !lock_one(td, T)) {
        qx_tpage_href_get_clear(td, T);
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        return QX_CT_HOST_IO;
    }
    int32_t rc = 0;
    if (td->mode == QX_MODE_RESERVE) {
        // No duplicate writes in this mode: the slow copy is brought up to date first.
        uint8_t* buf = td->xfer_page_buffer;
        if (!qx_mv_read_page(z, td, 0, m.fvp, buf)) rc = -QX_PX_LA_READ;
        else if (!qx_mv_write_page(z, td, 1, m.svp, buf)) rc = -QX_PX_HOT_WRITE;
    }
    // The record names the demote by its own page in the MA slot; the import then completes it.
    if (rc == 0 && qx_mv_save_record(z, td, L, m.fvp, T, m.fvp, L, m.svp) != 0) rc = QX_CT_ENTRY;
    if (rc == 0) {
        if (qx_mv_put_entry(z, td, L, 1, 1, m.svp) != 0 || qx_mv_put_entry(z, td, T, 1, 0, m.fvp) != 0) {
            ct_fail(z, td, m, -QX_CT_ENTRY);
            rc = QX_CT_ENTRY;
        } else {
            qx_mv_set_map(td, L, 1, m.svp);
            qx_mv_set_map(td, T, 0, m.fvp);
            ct_settle(z, td, L, T);
        }
    }
    if (!held && !td->exchange_rollback_failed) qx_tpage_href_get_clear(td, T);
    return rc;
}

namespace {

// The promote proper: MA (slow) into the free copy-tier page T's fast vpage. 0 or the failing stage.
int32_t ct_copy(zid* z, tdisk* td, uint32_t MA, uint32_t T) {
    ct_move m = {MA, qx_tpage_get_vpage(td, MA), T, qx_tpage_get_vpage(td, T), td->maxpages, td->maxpages};
    if (m.mavp >= td->vpages[1] || m.fvp >= td->vpages[0] || qx_tpage_get_tier(td, T) != 0) return -QX_PX_BAD_PAGES;
    td->promote_time = qx_get_time();
    if (td->debug >= 1)
        qx_printk_level("qx_promote: t[%d] CT promote ma=%x(%x) -> ct=%x(%x)\n", (int)td->num, MA, m.mavp, T, m.fvp);
    if (qx_mv_save_record(z, td, MA, m.mavp, T, m.fvp, td->maxpages, td->maxpages) != 0) return -QX_PX_RECOVERY_WRITE;
    uint8_t* buf = td->page_buffer;
    int32_t stage = 0;
    if (!qx_mv_read_page(z, td, 1, m.mavp, buf)) stage = QX_PX_MA_READ;
    if (!stage) td->ma_buf = buf;
    if (!stage && !qx_stat_get(td->on)) {
        qx_printk_level("qx_promote_ct: Promotes turned off, aborted ...\n");
        qx_mv_clear_record(z, td);
        return QX_PX_PROMOTES_OFF;
    }
    if (!stage && !qx_mv_write_page(z, td, 0, m.fvp, buf)) stage = QX_PX_HOT_WRITE;
    if (stage) {
        // No entry written: the record need not name the move any more.
        qx_mv_clear_record(z, td);
        return -stage;
    }
    if (qx_mv_put_entry(z, td, MA, 1, 0, m.fvp) != 0) stage = QX_PX_MA_ENTRY;
    else if (qx_mv_put_entry(z, td, T, 1, 1, m.mavp) != 0) stage = QX_PX_LA_ENTRY;
    if (stage) {
        ct_fail(z, td, m, stage);
        return -stage;
    }
    qx_tpage_reset_activity(td, MA);
    qx_mv_set_map(td, MA, 0, m.fvp);
    qx_mv_set_map(td, T, 1, m.mavp);
    return 0;
}

void ct_account(tdisk* td, uint32_t MA, uint32_t LA, bool took_free) {
    qx_td_state(td, 23);
    queues_drop(td, MA, LA);
    qx_tpage_inc_rigidity(td, MA, 1);
    if (LA < td->pages) qx_tpage_inc_rigidity(td, LA, 1);
    region_add(td, td->pageregionfastpages, MA, 1, td->pregion_size);
    region_add(td, td->pageregionfastpages, LA, -1, td->pregion_size);
    region_add(td, td->pageregionpromotes, MA, 1, ~0u);
    region_add(td, td->pageregionnewpromotes, MA, -1, ~0u);
    td->count++;
    dec_floor(td->avail);
    if (took_free) dec_floor(td->free_page_count);
    qx_promote_q_check_count(td);
}

// Releases what the cycle took: the three pages and `active`.
int32_t ct_release(zid* z, tdisk* td, int32_t rc) {
    qx_promote_ct_unlock(z, td);
    qx_promote_release_active(td);
    return rc;
}

// Detach (mode 49): the first fast host page of the LA queue is demoted onto its copy-tier page's slow
// vpage. Regions are counted as the main path counts a demoted page: its region loses a fast page.
int32_t ct_detach_move(zid* z, tdisk* td) {
    if (!qx_pq_trylock(td)) return QX_PROMOTE_NO_PAIR;
    int32_t i = qx_promote_pick_la(td, QX_PQ_LA);
    uint32_t L = i >= 0 ? td->promote_q.la_tpages[i] : td->maxpages;
    qx_pq_unlock(td);
    if (i < 0) return QX_CT_NO_DETACH;
    if (L >= td->pages || qx_tpage_get_tier(td, L) != 0) {
        queues_drop(td, L, L);  // nothing of the fast tier's host data to move for this entry
        return 0;
    }
    uint32_t T = qx_ct_page_of(td, qx_tpage_get_vpage(td, L));
    if (!qx_promote_take_active(td)) return QX_PROMOTE_NO_PAIR;
    if (!lock_one(td, L)) {
        qx_tpage_href_get_clear(td, L);
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        qx_promote_release_active(td);
        return 0;
    }
    qx_stat_put(td->la_promote_page, L);
    qx_stat_put(td->ct_promote_page, T);
    qx_stat_put(td->ct_limit, T);
    if (td->debug >= 1)
        qx_printk_level("qx_promote_ct: CT promote prep invalidate tpage %Xh, vpage %Xh\n", T, qx_tpage_get_vpage(td, L));
    if (qx_promote_ct_commit(z, td, qx_pr_io_page_bytes(td)) != 0) return ct_release(z, td, 0);
    td->demote_count++;  // the commit gave L's fast copy back: it is served from the slow tier alone
    td->invalidate_ctpage_count++;
    dec_floor(td->detachv0count);
    queues_drop(td, L, L);
    region_add(td, td->pageregionfastpages, L, -1, td->pregion_size);
    td->count++;
    dec_floor(td->avail);
    return ct_release(z, td, 0);
}

// Pair choice of the main path: 0 with MA and LA, or the cycle's result.
int32_t ct_pick(tdisk* td, uint32_t* MA, uint32_t* LA) {
    if (!qx_pq_trylock(td)) return QX_PROMOTE_NO_PAIR;
    int32_t i = check_host_page_active(td);
    uint32_t M = i >= 0 ? td->promote_q.ma_tpages[i] : td->maxpages, L = i >= 0 ? td->promote_q.la_tpages[i] : td->maxpages;
    qx_pq_unlock(td);
    if (i == QX_PROMOTE_NO_PAIR || i == QX_PROMOTE_BAD_Q) return i;
    if (i < 0) return 0;
    if (M >= td->maxpages || L >= td->maxpages) return QX_PROMOTE_BAD_Q;
    uint32_t r = qx_tpage_pageregion(td, L);
    uint32_t fast = r < td->numpr && td->pageregionfastpages ? td->pageregionfastpages[r] : 0;
    if (fast == 0 && td->free_page_count == 0) {
        td->chk_nr = 0;
        return QX_PROMOTE_NO_PAIR;
    }
    if (fast < td->minv0) td->chk_nr = 0;
    *MA = M;
    *LA = L;
    return 1;
}

// Locks MA, LA and the copy-tier page; false (nothing held) on host I/O.
bool ct_lock_three(tdisk* td, uint32_t MA, uint32_t LA, uint32_t T) {
    if (qx_promote_lock_pair(td, MA, LA) == 0) {
        if (T == LA || lock_one(td, T)) return true;
        qx_promote_unlock_pair(td, MA, LA);
    }
    qx_tpage_href_get_clear(td, T);
    NtkrnlDebugPrint("check_setlock_host_page_active_ctmode() COLLISION most_promote_page=%x   least_promote_page=%x  "
                     "copytier_promote_page=%x\n",
                     MA, LA, T);
    return false;
}

}  // namespace

int32_t qx_promote_ct(zid* z, tdisk* td, uint32_t index) {
    if (td->avail == 0) return QX_PROMOTE_BAD_Q;
    if (td->exchange_rollback_failed) return QX_PROMOTE_NO_PAIR;
    if (td->detach_mode && td->mode == QX_MODE_RESERVE) return ct_detach_move(z, td);
    uint32_t MA = td->maxpages, LA = td->maxpages;
    int32_t pr = ct_pick(td, &MA, &LA);
    if (pr <= 0) return pr;
    if (qx_tpage_get_tier(td, MA) != 1 || qx_tpage_get_tier(td, LA) != 0) {
        qx_error_promote_handler(td, QX_PX_INVALID_PAIR, QX_PX_NO_DEVICE, MA, LA);
        return 0;
    }
    bool free_target = td->free_page_count && LA >= td->pages && (td->mode == QX_MODE_COPYTIER || td->detachv0count == 0);
    uint32_t T = free_target ? LA : qx_ct_page_of(td, qx_tpage_get_vpage(td, LA));
    if (T < td->cbase || T >= td->maxpages || (!free_target && LA >= td->pages)) {
        queues_drop(td, MA, LA);
        return 0;
    }
    if (!qx_promote_take_active(td)) return QX_PROMOTE_NO_PAIR;
    qx_stat_put(td->ma_promote_page, MA);
    qx_stat_put(td->la_promote_page, LA);
    qx_stat_put(td->ct_promote_page, T);
    if (!ct_lock_three(td, MA, LA, T)) {
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        qx_mv_clear_promote_pages(td);
        qx_promote_release_active(td);
        return 0;
    }
    if (!qx_stat_get(td->on)) {
        qx_printk_level("qx_promote_ct: Promotes turned off .. aborting ...\n");
        return ct_release(z, td, 0);
    }
    if (!free_target) {
        if (td->debug >= 1)
            qx_printk_level("qx_promote: CT promote prep invalidate tpage %Xh, vpage %Xh\n", T, qx_tpage_get_vpage(td, LA));
        td->invalidate_ctpage_count++;
        int32_t c = qx_promote_ct_commit(z, td, qx_pr_io_page_bytes(td));
        if (c != 0) {
            qx_printk_level("qx_promote_ct: error %d while invalidating: aborting ...\n", (int)c);
            return ct_release(z, td, 0);
        }
        td->demote_count++;  // LA's fast copy is given back before MA takes it
        if (td->debug >= 1) qx_printk_level("qx_promote: CT promote invalidate tpage %Xh\n", T);
    }
    (void)index;
    int32_t rc = ct_copy(z, td, MA, T);
    if (rc == 0) {
        ct_account(td, MA, LA, free_target);
        qx_promote_history_add(td);
        if (ct_settle(z, td, MA, T) != 0) qx_printk_level("qx_promote_ct: *** counter record not cleared\n");
    }
    return ct_release(z, td, 0);
}

int32_t qx_error_restore_copy_tier(zid* z, tdisk* td) {
    qx_printk_level("qx_error: $$ --- start of copy tier recovery --- $$\n");
    if (!z || !td) return -1;
    qx_mv_members mem;
    qx_mv_collect(z, td, &mem);
    bool demote_only = td->matp == td->hvp;
    ct_move m = {demote_only ? td->maxpages : td->matp, td->mavp, td->latp, td->lavp, td->hvp, td->cvp};
    if (td->latp >= td->maxpages) return qx_mv_finish_recovery(z, td, (int32_t)mem.missing);
    if (!ct_record_valid(td, m)) {
        qx_printk_level("qx_error: $$ *** copy tier record not valid: ma=%x t=%x l=%x\n", m.ma, m.t, m.l);
        return -1;
    }
    bool forward = ct_forward(mem, td, m);
    qx_printk_level("qx_error: $$ copy tier move ma=%X t=%X l=%X: rolling %s\n", m.ma, m.t, m.l,
                    forward ? "forward" : "back");
    int32_t e = (int32_t)mem.missing + ct_place(z, td, m, forward);
    return qx_mv_finish_recovery(z, td, e);
}
