// Promote passes and cycles. A cycle takes one most-active and one least-active page, locks them
// against host I/O, takes the drive's promote `active` word and hands the pair to the exchange. Only the
// cycle that took `active` releases it.
#include "qx_promote.h"

#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_mgmt.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_select.h"
#include "qx_vmap.h"

namespace {

// The pages of the running cycle: host writes read them without a lock to refuse a page in motion.
void qx_promote_pages_set(tdisk* td, uint32_t ma, uint32_t la) {
    qx_stat_put(td->ma_promote_page, ma);
    qx_stat_put(td->la_promote_page, la);
}

void qx_promote_pages_clear(tdisk* td) { qx_promote_pages_set(td, td->maxpages, td->maxpages); }

bool pass_may_go_on(zid* z, tdisk* td) {
    return td->avail && td->enable && td->on && qx_atomic_read(&z->scan_running) && z->tiering &&
           qx_stat_get(z->update_meta_full) == 0 && z->update_meta_cnt_tdisk == QX_NONE;
}

void dec_floor(uint32_t& v) {
    if (v) v--;
}

void count_done(tdisk* td, uint32_t matp, bool moved) {
    if (moved) {
        td->count++;
        td->demote_count++;  // LA took MA's place on the slow tier
        uint32_t r = qx_tpage_pageregion(td, matp);
        if (r < td->numpr) {
            td->pageregionpromotes[r]++;
            if (td->pageregionnewpromotes[r]) td->pageregionnewpromotes[r]--;
        }
    }
    if (td->detach_mode) dec_floor(td->detachv0count);
    dec_floor(td->new_);
    if (td->avail) {
        td->avail--;
    } else if (td->debug && !td->detach_mode) {
        qx_printk_level("qx_promote: ** warning, attempt to decrement tDisk[%d] new promote count when 0\n", (int)td->num);
    }
    qx_promote_q_check_count(td);
}

// Steps shared by the two-cache-page cycles: pick, range and pool checks. 0 with the pair in *ma/*la,
// or the cycle's result. Called with the queue lock held.
int32_t pick_pair(tdisk* td, uint32_t* ma, uint32_t* la) {
    int32_t mi = qx_promote_pick_ma(td, QX_PQ_MA);
    if (mi < 0) return mi;
    int32_t li = qx_promote_pick_la(td, QX_PQ_LA);
    if (li < 0) return li;
    uint32_t L = td->promote_q.la_tpages[li], M = td->promote_q.ma_tpages[mi];
    uint32_t lim = td->maxpages - td->cpages;
    if (L >= lim) {
        qx_printk_level("qx_promote: *** promote pages out of range: lap=%x map=%x cpb=%x cpn=%d pages=%x\n", L, M,
                        td->cbase, (int)td->cpages, td->maxpages);
        qx_promote_q_remove_tpage(td, L);
        return QX_PROMOTE_BAD_Q;
    }
    if (M >= lim) {
        qx_printk_level("qx_promote: *** promote pages out of range: lap=%x map=%x cpb=%x cpn=%d pages=%x\n", L, M,
                        td->cbase, (int)td->cpages, td->maxpages);
        qx_promote_q_remove_tpage(td, M);
        return QX_PROMOTE_BAD_Q;
    }
    uint32_t r = qx_tpage_pageregion(td, L);
    uint32_t fast = r < td->numpr ? td->pageregionfastpages[r] : 0;
    if (fast == 0) {
        if (td->debug >= 1)
            qx_printk_level("qx_promote: *** Aborting promote, not enough la pages current LAR=%u lapageregion=%d v0=%d\n",
                            td->curprregion, (int)r, (int)fast);
        td->chk_nr = 0;
        return QX_PROMOTE_NO_PAIR;
    }
    if (fast < td->minv0) {
        td->chk_nr = 0;
        if (td->debug >= 2) {
            qx_printk_level("qx_promote: ** Warning, LA promote pool region %d below threshold %u/%u\n", (int)r, fast,
                            td->minv0);
            if (td->avail >= fast)
                qx_printk_level("qx_promote: ** Warning, promotes in Q %d greater than la pool size %d\n", (int)td->avail,
                                (int)fast);
        }
    }
    *ma = M;
    *la = L;
    return 0;
}

// After a failed roll-back the cache slots and the recorded pair belong to the import's recovery.
bool rollback_pending(tdisk* td) {
    if (!td->exchange_rollback_failed) return false;
    if (td->debug >= 1) qx_printk_level("qx_promote: tDisk[%d] exchange left to recovery, no cycle\n", (int)td->num);
    return true;
}

// A failed exchange: promotion gone off, test mode, or the roll-back through the handler; then the
// cache flags are reset unless the roll-back was left to the recovery. Releases `active`; the result
// of the cycle.
int32_t cycle_failed(zid* z, tdisk* td, int32_t rc, uint32_t M, uint32_t L, uint32_t htp, uint32_t ctp) {
    if (rc == QX_PX_PROMOTES_OFF) {
        qx_promote_unlock_pair(td, M, L);
        qx_promote_reset_cache_flags(z, td, M, L, htp, 0);
        qx_promote_reset_vmap_flag(z, td, ctp, 0);
        if (td->debug >= 3) qx_printk_level("qx_promote: Promote cycle aborted: rc=%d\n", (int)rc);
        qx_promote_release_active(td);
        return 0;
    }
    if (z->promote_test_fail_recovery_mode) {
        qx_promote_unlock_pair(td, M, L);
        qx_promote_release_active(td);
        return rc;
    }
    // The handler releases the pair once the map is back as it was. When its rewrites fail it keeps
    // the pair locked, the recovery pointers and the flags, and turns promotion off: the import's
    // recovery places the pages. Nothing here may undo that, and the pass ends.
    qx_error_promote_handler(td, -rc, -1, M, L);
    if (td->exchange_rollback_failed) {
        qx_printk_level("qx_promote: *** roll-back failed tDisk[%d] rc=%d: pair %x/%x left to recovery\n",
                        (int)td->num, (int)rc, M, L);
        qx_promote_release_active(td);
        return 0;
    }
    if (rc != -QX_PX_BAD_PAGES && rc != -QX_PX_RECOVERY_WRITE) qx_promote_reset_cache_flags(z, td, M, L, htp, 0);
    qx_promote_reset_vmap_flag(z, td, ctp, 0);
    if (td->debug >= 3) qx_printk_level("qx_promote: Promote cycle completed with errors: rc=%d\n", (int)rc);
    qx_promote_release_active(td);
    return 0;
}

// The pair has moved: it leaves the queues, the flags are cleared and the pair and `active` released.
int32_t cycle_finished(zid* z, tdisk* td, uint32_t M, uint32_t L, uint32_t htp, uint32_t ctp) {
    qx_td_state(td, 23);
    // The moved pair must leave the queues now, lock or not: a command edit in between costs at most an
    // entry shifted by one, a stale pair would be picked again.
    bool locked = qx_pq_trylock(td);
    qx_promote_q_remove_tpage(td, M);
    qx_promote_q_remove_tpage(td, L);
    count_done(td, M, true);
    if (locked) qx_pq_unlock(td);
    if (td->debug >= 3) qx_printk_level("qx_promote: Reset MA vmap ddf flag on disk\n");
    qx_td_state(td, 24);
    int32_t frc = qx_promote_finish_exchange(z, td, M, L, htp, ctp);
    if (frc < 0 && frc != -QX_PX_COUNTER_WRITE) {
        // The pair has moved; a failed clean-up step is handled like a failed cache reset (a failed
        // counter write went through the handler inside the reset already).
        int32_t stage = frc <= -QX_PX_BAD_PAGES && frc >= -QX_PX_CACHE_RESET ? -frc : QX_PX_CACHE_RESET;
        qx_error_promote_handler(td, stage, -1, M, L);
    }
    if (frc == 0 && td->debug >= 3) qx_printk_level("qx_promote: Promote cycle completed OK\n");
    qx_promote_unlock_pair(td, M, L);
    qx_promote_release_active(td);
    return 0;
}

int32_t two_cache_cycle(zid* z, tdisk* td, uint32_t index, bool ext) {
    if (td->avail == 0) return QX_PROMOTE_BAD_Q;
    if (qx_atomic_read(&td->active)) return 0;
    if (rollback_pending(td)) return QX_PROMOTE_NO_PAIR;
    if (!qx_pq_trylock(td)) return QX_PROMOTE_NO_PAIR;  // a command is editing the queues
    uint32_t M = td->maxpages, L = td->maxpages;
    int32_t rc = pick_pair(td, &M, &L);
    qx_pq_unlock(td);
    if (rc) return rc;
    if (qx_promote_lock_pair(td, M, L) != 0) {
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        if (td->debug >= 1) qx_printk_level("qx_promote: promote deferred - active page\n");
        qx_promote_pages_clear(td);
        return 0;
    }
    if (!qx_promote_take_active(td)) {
        qx_promote_unlock_pair(td, M, L);
        return QX_PROMOTE_NO_PAIR;
    }
    qx_promote_pages_set(td, M, L);
    qx_td_state(td, 21);
    int32_t mt = qx_tpage_get_tier(td, M), lt = qx_tpage_get_tier(td, L);
    if (mt != 1 || lt != 0) {
        qx_promote_pages_clear(td);
        if (qx_pq_trylock(td)) {
            qx_promote_q_remove_tpage(td, M);
            qx_promote_q_remove_tpage(td, L);
            qx_pq_unlock(td);
        }
        qx_printk_level("qx_promote: *** invalid promote device: mdev=%u ldev=%u map=%Xh lap=%Xh cpb=%Xh cpn=%d pages=%Xh\n",
                        (unsigned)mt, (unsigned)lt, M, L, td->cbase, (int)td->cpages, td->maxpages);
        qx_promote_unlock_pair(td, M, L);
        qx_promote_release_active(td);
        return 0;
    }
    if (td->debug >= 3) qx_printk_level("qx_promote: Setup promote parameters\n");
    if (!td->on) {
        qx_printk_level("Promotes aborted ...\n");
        qx_promote_unlock_pair(td, M, L);
        qx_promote_release_active(td);
        return 0;
    }
    qx_td_state(td, 22);
    uint32_t htp = qx_promote_htp(td), ctp = qx_promote_ctp(td);
    rc = ext ? qx_promote_exchange_ext(z, td, 1, M, 0, L, htp, ctp, index, QX_PX_KIND_CYCLE)
             : qx_promote_exchange(z, td, 1, M, 0, L, index, QX_PX_KIND_CYCLE);
    if (rc < 0) return cycle_failed(z, td, rc, M, L, htp, ctp);
    return cycle_finished(z, td, M, L, htp, ctp);
}

}  // namespace

int32_t qx_promote_cycle(zid* z, tdisk* td, uint32_t index) { return two_cache_cycle(z, td, index, false); }

// Controller type 3 with a striped fast tier: the same pair choice, moved through the exchange that
// takes its cache pages from the caller, so the pages do move and the counts stay true.
int32_t qx_promote_cycle_ext(zid* z, tdisk* td, uint32_t index) { return two_cache_cycle(z, td, index, true); }

int32_t qx_promote_cycle_single(zid* z, tdisk* td, uint32_t index) {
    if (td->avail == 0) return QX_PROMOTE_NO_PAIR;
    if (qx_atomic_read(&td->active)) return 0;
    if (rollback_pending(td)) return QX_PROMOTE_NO_PAIR;
    if (!qx_pq_trylock(td)) return QX_PROMOTE_NO_PAIR;
    int32_t i = check_host_page_active(td);
    if (i < 0) {
        qx_pq_unlock(td);
        return 0;
    }
    uint32_t M = td->promote_q.ma_tpages[i], L = td->promote_q.la_tpages[i];
    qx_pq_unlock(td);
    if (!qx_promote_take_active(td)) return QX_PROMOTE_NO_PAIR;
    qx_promote_pages_set(td, M, L);
    if (qx_promote_lock_pair(td, M, L) != 0) {
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        if (td->debug >= 1) qx_printk_level("qx_tier: promote deferred - active page\n");
        qx_promote_release_active(td);
        return 0;
    }
    int32_t mt = qx_tpage_get_tier(td, M), lt = qx_tpage_get_tier(td, L);
    if (mt == 1 && lt == 0) {
        if (td->debug >= 1)
            qx_printk_level("qx_promote: Pr[%d] 0x%x <=> 0x%x\n", (int)index, M, L);
        int32_t rc = qx_promote_exchange_one_cache(z, td, M, L);
        qx_promote_release_active(td);
        return rc;
    }
    qx_printk_level("*** invalid promote request  Pr[%d] -> 0x%lx <=> 0x%lx map-dev=%u, lap-dev=%u\n", (int)index,
                    (unsigned long)M, (unsigned long)L, (unsigned)mt, (unsigned)lt);
    if (z->display_lvl >= 0) {
        qx_syslog_promote_queues(td);
        qx_syslog_promote_history(td);
    }
    if (qx_pq_trylock(td)) {
        qx_tier_flush_promote_q(td);
        qx_pq_unlock(td);
    }
    td->invalid_rq++;
    if (z->stop_on_error) qx_set_tdisk_promotes(td, 0);
    qx_promote_unlock_pair(td, M, L);
    qx_promote_release_active(td);
    return 0;
}

int32_t qx_promote_check(zid* z, tdisk* td) {
    if (td->debug >= 3) qx_printk_level("qx_promote: Checking for promotes for tDisk[%d]...\n", (int)td->num);
    if (qx_atomic_read(&td->active)) {
        qx_printk_level("** qx_promote: warning, t%d promotes still active ... skipping\n", (int)td->num);
        td->pmt_skip++;
        qx_td_state(td, 0);
        return QX_PROMOTE_SKIPPED;
    }
    if (td->errors || td->flags || td->ddf_errors) {
        qx_printk_level("Cannot turn promote on as tDrive[%d] has errors (errors=%u, flags=%llXh, ddf_errors=%u)\n",
                        (int)td->num, td->errors, (unsigned long long)td->flags, td->ddf_errors);
        if (z->stop_on_error) qx_set_tdisk_promotes(td, 0);
        return QX_ERROR_DRIVE_FAILED;
    }
    if (!td->flush && (!td->avail || !td->enable)) return 0;
    uint32_t limit = td->flush ? td->promotes_per_flush
                               : (td->detach_mode && td->detachv0count ? td->promote_q.qdepth : td->promotes_per_scan);
    int32_t result = 0;
    for (uint32_t i = 0; i < limit && pass_may_go_on(z, td); i++) {
        qx_td_state(td, 10);
        if (td->mode == QX_MODE_TIERED) {
            if (td->cpages == 0) {
                qx_printk_level("*** qx_promote: tdisk %d promote zero cache page error - disabling promotes\n",
                                (int)td->num);
                qx_set_tdisk_promotes(td, 0);
                result = QX_ERROR_INVALID;
                break;
            } else if (td->cpages == 1) {
                result = qx_promote_cycle_single(z, td, i);
            } else if (td->cpages == 2) {
                vdisk* fast = td->vdiskmap[0] != QX_NONE && z->vdisks ? &z->vdisks[td->vdiskmap[0]] : nullptr;
                if (z->controller_type == 3 && fast && fast->mode == QX_VD_STRIPE)
                    result = qx_promote_cycle_ext(z, td, i);
                else
                    result = qx_promote_cycle(z, td, i);
                if (td->debug >= 2)
                    qx_printk_level("qx_promote: promote cycle complete t=%d pc=%d rc=%d\n", (int)td->num, (int)i,
                                    (int)result);
            } else {
                if (td->cpages > 64)
                    qx_printk_level("*** qx_promote: promote error tDisk[%d] - incorrect number of cache pages %u\n",
                                    (int)td->num, (unsigned)td->cpages);
                result = 0;
                break;
            }
        } else if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
            result = qx_promote_ct(z, td, i);
        } else {
            break;
        }
        if (result == QX_PROMOTE_BAD_Q) {
            qx_printk_level("*** qx_promote: promote error tDisk[%d] = %d\n", (int)td->num, (int)result);
            return QX_PROMOTE_BAD_Q;
        }
        if (result != 0 || td->exchange_rollback_failed) break;
    }
    td->flush = 0;
    td->last_promote_time = z->clock_ms;
    return result;
}

int32_t qx_promote_immediate_check(zid* z, tdisk* td) {
    if (td->debug >= 2) qx_printk_level("qx_promote: Checking for immediate promotes for tDisk[%d]...\n", (int)td->num);
    if (qx_atomic_read(&td->active)) {
        qx_printk_level("** qx_promote: warning, pi t%d promotes still active ... skipping\n", (int)td->num);
        td->pmt_skip++;
        return QX_PROMOTE_SKIPPED;
    }
    uint32_t n = td->pi_q.qi_avail;
    int32_t result = 0;
    for (uint32_t i = 0; i < n && td->pi_q.qi_avail && td->enable && td->on && i < z->promote_immediate_max_per_cycle &&
                         z->tiering && qx_stat_get(z->update_meta_full) == 0 && z->update_meta_cnt_tdisk == QX_NONE;) {
        if (td->debug >= 1)
            qx_printk_level("qx_promote: do Pi[%d] pc=%d pt=%d, pia=%d head=%d tail=%d\n", (int)i, (int)td->count,
                            (int)td->pi_q.qi_count, (int)td->pi_q.qi_avail, (int)td->pi_q.qhead_ptr,
                            (int)td->pi_q.qtail_ptr);
        if (td->mode == QX_MODE_TIERED) {
            qx_td_state(td, 10);
            result = qx_promote_immediate(z, td, i);
            if (result == -2) qx_printk_level("qx_promote: *** error, tDisk[%d] promotes out of range\n", (int)td->num);
            if (result == -1 && td->debug >= 1)
                qx_printk_level("qx_promote: tDisk[%d] promote immediate called but no promotes available\n", (int)td->num);
            if (result || td->exchange_rollback_failed) break;
            i++;
        } else {
            qx_printk_level("qx_promote: *** error, tDisk[%d] copy tier promote immediate not supported\n", (int)td->num);
            i++;
        }
    }
    td->flush = 0;
    return result;
}
