// The promote-immediate worker over the ring, and the page-range locks (the copies: qx_promote_copy.cpp).
//
// The worker copies one ring entry under the ring's lock, works its pages without the lock (each page by
// one exchange, under `active` and the pair's promote locks), and writes its progress back (or removes
// the entry) under the lock again; the slot must still hold what it copied, since a flush may have
// emptied the ring meanwhile. An entry it cannot work is dropped with a line, so it never holds the ring.
#include "qx_moves.h"

#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_host.h"
#include "qx_move_io.h"
#include "qx_pqueue.h"
#include "qx_promote.h"
#include "qx_select.h"
#include "qx_vmap.h"

#define QX_PI_CTRL_SLOW_BASE 64u
#define QX_PI_CTRL_SLOW_END 128u
#define QX_PI_CTRL_LOCK_FAST 240u
#define QX_PI_CTRL_LOCK_SLOW 241u
#define QX_PI_CTRL_MAP_FAST 242u
#define QX_PI_CTRL_MAP_SLOW 243u
#define QX_PI_CTRL_LOCK 254u
#define QX_RIGIDITY_DEFAULT 0u  // given to a page a command unlocks
#define QX_PI_NO_PARTNER (-4)
#define QX_PI_BAD_PAIR (-3)
#define QX_PI_LOCK_TRIES 10u

namespace {

struct pi_entry {
    uint32_t slot, tp, n;
    uint8_t ctrl;
};

struct pi_control {
    bool to_fast, map_only;
    uint8_t rigidity;
};

pi_control decode(uint8_t c) {
    if (c < QX_PI_CTRL_SLOW_BASE) return {true, false, c};
    if (c < QX_PI_CTRL_SLOW_END) return {false, false, (uint8_t)(c - QX_PI_CTRL_SLOW_BASE)};
    switch (c) {
    case QX_PI_CTRL_LOCK_FAST: return {true, false, QX_RIGIDITY_LOCKED};
    case QX_PI_CTRL_LOCK_SLOW: return {false, false, QX_RIGIDITY_LOCKED};
    case QX_PI_CTRL_MAP_FAST: return {true, true, QX_RIGIDITY_LOCKED};
    case QX_PI_CTRL_MAP_SLOW: return {false, true, QX_RIGIDITY_LOCKED};
    case QX_PI_CTRL_LOCK: return {true, false, QX_RIGIDITY_LOCKED};
    default: return {true, false, 0};
    }
}

uint32_t ring_depth(tdisk* td) { return td->pi_q.qi_depth > QX_PI_MAX_DEPTH ? QX_PI_MAX_DEPTH : td->pi_q.qi_depth; }

bool pi_lock(tdisk* td) {
    for (uint32_t i = 0; i < QX_PI_LOCK_TRIES; i++) {
        if (qx_pi_trylock(td)) return true;
        qx_msleep(1);
    }
    return false;
}

// The first entry from the head whose first page is free of host I/O. 0, -1 none, -16 ring locked.
int32_t pi_find(tdisk* td, pi_entry* e) {
    qx_promote_immediate_q& pi = td->pi_q;
    uint32_t d = ring_depth(td);
    if (!pi.tpages || d == 0) return QX_PROMOTE_NO_PAIR;
    if (!pi_lock(td)) return QX_ERROR_BUSY;
    if (pi.qi_avail == 0) {
        qx_pi_unlock(td);
        return QX_PROMOTE_NO_PAIR;
    }
    uint32_t head = pi.qhead_ptr < d ? pi.qhead_ptr : 0, tail = pi.qtail_ptr < d ? pi.qtail_ptr : 0;
    uint32_t span = (tail + d - head) % d;
    if (span == 0 && pi.qi_avail) span = d;
    int32_t rc = QX_PROMOTE_NO_PAIR;
    for (uint32_t j = 0, i = head; j < span; j++, i = (i + 1) % d) {
        uint32_t tp = pi.tpages[i];
        if (tp >= td->maxpages) continue;
        if (qx_tpage_href_get(td, tp) != 0) {
            qx_stat_add(td->promote_q.hostpage_hit, 1);
            continue;
        }
        *e = {i, tp, pi.page_counts[i], pi.rigidities[i]};
        rc = 0;
        break;
    }
    qx_pi_unlock(td);
    return rc;
}

// Removes the entry of slot i. The entries between the head and i move up by one into its place, so the
// ring stays contiguous from head to tail (the tail's slot is free whenever the ring is not full) and the
// head moves over the emptied slot only. Called with the ring lock held.
void pi_empty_slot(tdisk* td, uint32_t i) {
    qx_promote_immediate_q& pi = td->pi_q;
    uint32_t d = ring_depth(td);
    uint32_t head = pi.qhead_ptr % d;
    for (uint32_t j = i; j != head;) {
        uint32_t prev = (j + d - 1) % d;
        pi.tpages[j] = pi.tpages[prev];
        pi.page_counts[j] = pi.page_counts[prev];
        pi.rigidities[j] = pi.rigidities[prev];
        j = prev;
    }
    pi.tpages[head] = td->maxpages;
    pi.page_counts[head] = 0;
    pi.rigidities[head] = 0;
    pi.qhead_ptr = (head + 1) % d;
    if (pi.qi_avail) pi.qi_avail--;
}

// Writes the entry's progress back (pages left from tp), or removes it (left 0). 0, -1 ring locked,
// -22 bad index; a slot changed meanwhile (flushed) is left alone.
int32_t pi_update(zid* z, tdisk* td, const pi_entry& e, uint32_t tp, uint32_t left, bool remove) {
    if (e.slot >= ring_depth(td)) {
        qx_printk_level("qx_tier: *** error removing entry %d from promote Qi - exceeds max size %d\n", (int)e.slot,
                        (int)ring_depth(td));
        qx_printk_level("qx_promote: *** error %d removing entry from promote immediate Q\n", QX_ERROR_INVALID);
        return QX_ERROR_INVALID;
    }
    if (!pi_lock(td)) {
        if (td->debug >= 1)
            qx_printk_level("qx_tier: ~~~ t[%d] promote Q was locked while removing entry %d\n", (int)td->num, (int)e.slot);
        qx_printk_level("qx_promote: *** error %d removing entry from promote immediate Q\n", QX_ERROR_GENERIC);
        return QX_ERROR_GENERIC;
    }
    qx_promote_immediate_q& pi = td->pi_q;
    if (pi.tpages[e.slot] == e.tp && pi.page_counts[e.slot] == e.n) {
        if (remove || left == 0) {
            if (td->debug >= 1)
                qx_printk_level("qx_promote: Remove index %d from promote immediate Q: tp=%x np=%u\n", (int)e.slot, e.tp, e.n);
            pi_empty_slot(td, e.slot);
        } else {
            pi.tpages[e.slot] = tp;
            pi.page_counts[e.slot] = (uint8_t)left;
        }
    }
    qx_pi_unlock(td);
    if (remove && td->pi_map_only) qx_stat_put(z->update_meta_full, uint8_t(1));
    td->pi_map_only = 0;
    return 0;
}

void apply_lock_state(tdisk* td, uint32_t p, uint8_t rigidity) {
    if (rigidity == QX_RIGIDITY_LOCKED) {
        int32_t rc = qx_tier_lock_pages(td, p, 1);
        if (rc && td->debug >= 1)
            qx_printk_level("qx_promote: *** error %d when locking t[%d] tp=%Xh\n", (int)rc, (int)td->num, p);
        else if (!rc && td->debug >= 2)
            qx_printk_level("qx_pi: --- locked t[%d] tpage %Xh OK\n", (int)td->num, p);
        return;
    }
    int32_t rc = qx_tier_unlock_pages(td, p, 1);
    if (rc && td->debug >= 1)
        qx_printk_level("qx_promote: *** error %d when unlocking t[%d] tp=%Xh\n", (int)rc, (int)td->num, p);
    else if (!rc && td->debug >= 2)
        qx_printk_level("qx_pi: --- unlocked t[%d] tpage %Xh OK\n", (int)td->num, p);
    qx_tpage_set_rigidity(td, p, QX_RIGIDITY_DEFAULT);
}

// The partner of page p from the promote queues: 0 with *partner, or -4 (none, or a corrupted queue).
int32_t pick_partner(tdisk* td, bool to_fast, uint32_t* partner) {
    if (!qx_pq_trylock(td)) return QX_PI_NO_PARTNER;
    int32_t i = to_fast ? qx_promote_pick_la(td, QX_PQ_LA) : qx_promote_pick_ma(td, QX_PQ_MA);
    const uint32_t* q = to_fast ? td->promote_q.la_tpages : td->promote_q.ma_tpages;
    if (i < 0 && !to_fast) {
        if (td->debug >= 2) qx_printk_level("qx_pi: --- no ma tpages available .. trying la tier 1\n");
        i = qx_promote_pick_la(td, QX_PQ_LAS);
        q = td->promote_q.las_tpages;
    }
    if (i >= 0) *partner = q[i];
    qx_pq_unlock(td);
    return i >= 0 ? 0 : QX_PI_NO_PARTNER;
}

void drop_from_queues(tdisk* td, uint32_t a, uint32_t b) {
    bool locked = qx_pq_trylock(td);
    qx_promote_q_remove_tpage(td, a);
    qx_promote_q_remove_tpage(td, b);
    if (locked) qx_pq_unlock(td);
}

void region_inc(tdisk* td, uint32_t* counts, uint32_t tp, bool up) {
    uint32_t r = qx_tpage_pageregion(td, tp);
    if (!counts || r >= td->numpr) return;
    // Loose counters: the ring's adds raise new-promote counts from the management work item.
    uint32_t v = qx_stat_get(counts[r]);
    if (up) qx_stat_put(counts[r], v + 1);
    else if (v) qx_stat_put(counts[r], v - 1);
}

// After the exchange of the pair for page p: queues, counts, flags and the pair's release.
void pi_moved(zid* z, tdisk* td, uint32_t p, uint32_t MA, uint32_t LA, const pi_control& c) {
    apply_lock_state(td, p, c.rigidity);
    drop_from_queues(td, MA, LA);
    td->count++;
    td->demote_count++;  // LA took MA's place on the slow tier
    td->pi_q.qi_count++;
    if (c.to_fast) region_inc(td, td->pageregionnewpromotes, MA, false);
    region_inc(td, td->pageregionpromotes, p, true);
    if (!c.map_only) qx_mv_put_flag(z, td, MA, 0);
    qx_promote_reset_hot_flag(z, td, LA, MA, qx_promote_htp(td), 0);
}

// One page of an entry that is not on its target tier: 0 moved or skipped after a failed exchange, or
// the worker's stop code.
int32_t pi_move_page(zid* z, tdisk* td, uint32_t p, uint32_t done, const pi_control& c) {
    uint32_t partner = td->maxpages;
    if (pick_partner(td, c.to_fast, &partner) != 0) {
        qx_printk_level("qx_promote: tpage %x still training or no %s ... stopping promote immediate rc=%d\n", p,
                        c.to_fast ? "LAP" : "MAP", QX_PI_NO_PARTNER);
        return QX_PI_NO_PARTNER;
    }
    uint32_t MA = c.to_fast ? p : partner, LA = c.to_fast ? partner : p;
    uint32_t lim = td->maxpages - td->cpages;
    if (MA >= lim || LA >= lim) {
        qx_printk_level("QX_DBG: removing out of range tpages %x,%x from promote Qs\n", MA, LA);
        drop_from_queues(td, MA, LA);
        return QX_MOVE_OUT_OF_RANGE;
    }
    if (qx_tpage_get_tier(td, MA) != 1 || qx_tpage_get_tier(td, LA) != 0) {
        if (td->debug >= 1)
            qx_printk_level("qx_promote: *** error, ma or la dev is not valid MAP[%x]=[%d:%x] LAP[%x]=[%d:%x]\n", MA,
                            qx_tpage_get_tier(td, MA), qx_tpage_get_vpage(td, MA), LA, qx_tpage_get_tier(td, LA),
                            qx_tpage_get_vpage(td, LA));
        drop_from_queues(td, MA, LA);
        return QX_PI_BAD_PAIR;
    }
    if (!qx_promote_take_active(td)) return QX_PI_BAD_PAIR;
    if (qx_promote_lock_pair(td, MA, LA) != 0) {
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        qx_promote_release_active(td);
        return QX_PI_BAD_PAIR;
    }
    qx_stat_put(td->ma_promote_page, MA);
    qx_stat_put(td->la_promote_page, LA);
    int32_t rc = qx_promote_exchange(z, td, 1, MA, 0, LA, done, QX_PX_KIND_IMMEDIATE);
    if (rc >= 0) {
        pi_moved(z, td, p, MA, LA, c);
    } else {
        if (td->debug >= 1) qx_printk_level("qx_promote: ***error exchanging pages during promote immediate rc=%d\n", (int)rc);
        qx_mv_exchange_failed(z, td, rc, MA, LA);
        if (td->exchange_rollback_failed) {
            qx_promote_release_active(td);
            return rc;
        }
    }
    // The reset: the pages named free again and the cold cache page's flag cleared.
    qx_tpage_set_rigidity(td, p, c.rigidity);
    qx_promote_unlock_pair(td, MA, LA);
    qx_mv_clear_promote_pages(td);
    qx_mv_put_flag(z, td, td->cbase, 0);
    qx_promote_release_active(td);
    return 0;
}

}  // namespace

int32_t qx_promote_immediate(zid* z, tdisk* td, uint32_t index) {
    (void)index;
    if (qx_atomic_read(&td->active)) return 0;
    pi_entry e;
    int32_t rc = pi_find(td, &e);
    if (rc) return rc == QX_ERROR_BUSY ? QX_PROMOTE_NO_PAIR : rc;
    pi_control c = decode(e.ctrl);
    td->pi_map_only = c.map_only ? 1 : 0;
    uint64_t end = (uint64_t)e.tp + e.n;
    if (end > (uint64_t)td->maxpages - td->cpages || td->mode != QX_MODE_TIERED) {
        // Never workable: dropped, so that it does not hold the ring and background promotion.
        qx_printk_level("qx_promote: t[%d] dropping promote immediate entry tp=%x np=%u: out of range or mode %u\n",
                        (int)td->num, e.tp, e.n, (unsigned)td->mode);
        pi_update(z, td, e, e.tp, 0, true);
        return QX_MOVE_OUT_OF_RANGE;
    }
    uint32_t done = 0;
    for (uint32_t p = e.tp; p < end; p++, done++) {
        if (!z->tiering || !qx_stat_get(td->on)) break;
        if (td->debug >= 2)
            qx_printk_level("qx_pi: --- tp=%Xh ty=%d ctrl=%Xh rig=%Xh pages_left_in_q_entry=%u\n", p, (int)c.to_fast,
                            (unsigned)e.ctrl, (unsigned)c.rigidity, e.n - done);
        int32_t tier = qx_tpage_get_tier(td, p);
        if (tier == (c.to_fast ? 0 : 1)) {
            if (td->debug >= 1)
                qx_printk_level("qx_promote: tpage %x already in %s tier ... setting lock only:  ty=%d ctrl=%Xh rig=%Xh\n", p,
                                c.to_fast ? "fast" : "slow", (int)c.to_fast, (unsigned)e.ctrl, (unsigned)c.rigidity);
            apply_lock_state(td, p, c.rigidity);
            continue;
        }
        rc = pi_move_page(z, td, p, done, c);
        if (rc) {
            // The entry resumes where it stopped.
            pi_update(z, td, e, p, e.n - done, false);
            return rc;
        }
    }
    return pi_update(z, td, e, e.tp + done, 0, true);
}

// ---- page-range commands ---------------------------------------------------------------------------------

namespace {

// 0, or -1 when the range reaches a cache page or past the pages a command moves (a count of 0 is one page).
int32_t range_ok(tdisk* td, uint32_t first, uint32_t* count) {
    if (*count == 0) *count = 1;
    return (uint64_t)first + *count > qx_tpage_moves_end(td) ? QX_ERROR_GENERIC : 0;
}

int32_t region_fail(tdisk* td, uint32_t p, const char* what) {
    if (qx_count_error_line(td->vmem_out_of_range))
        qx_printk_level("qx_tier: *** error, attempt to access %s with bad page region offset %u\n", what, p);
    return QX_PI_BAD_PAIR;
}

// The lock bits written to the drive's members reach stable media before the command is answered; false
// when a member's flush failed (the command then answers the failure).
bool sync_members(zid* z, tdisk* td) {
    bool synced = true;
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        for (uint32_t i = 0; vd && i < vd->nump && i < QX_MAX_VDISK_MEMBERS; i++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
            if (pd && pd->dev_handle && qx_wrap_sync_pdisk(pd->dev_handle) != 0) {
                qx_printk_level("qx_tier: *** error flushing page locks on pdisk[%d]\n", (int)pd->num);
                synced = false;
            }
        }
    }
    return synced;
}

// Rigidity of a range, optionally with the queues and the on-disk lock bit.
int32_t set_range(tdisk* td, uint32_t first, uint32_t count, uint8_t rigidity, bool queues, bool disk, uint32_t lock) {
    if (range_ok(td, first, &count) != 0) return QX_ERROR_GENERIC;
    zid* z = qx_global_zid;
    int32_t failed = 0;  // the first write of a lock bit that failed
    for (uint32_t p = first; p < first + count && p < td->maxpages; p++) {
        if (qx_tpage_set_rigidity(td, p, rigidity) != 0) return region_fail(td, p, lock ? "counters" : "rigidity");
        if (queues && qx_pq_trylock(td)) {
            bool in_ma = false;
            for (uint32_t i = 0; i < td->promote_q.qdepth && td->promote_q.ma_tpages; i++)
                if (td->promote_q.ma_tpages[i] == p) in_ma = true;
            qx_promote_q_remove_tpage(td, p);
            if (in_ma && td->avail) td->avail--;
            qx_pq_unlock(td);
        }
        if (disk && z && !td->pi_map_only && failed == 0) failed = qx_ddf_set_vmap_lock(z, td, p, lock);
    }
    if (disk && z && !td->pi_map_only && !sync_members(z, td) && failed == 0) failed = QX_ERROR_NODEV;
    return failed < 0 ? (failed == QX_ERROR_BUSY ? QX_ERROR_BUSY : QX_ERROR_NODEV) : 0;
}

}  // namespace

int32_t qx_tier_lock_pages(tdisk* td, uint32_t first, uint32_t count) {
    return set_range(td, first, count, QX_RIGIDITY_LOCKED, true, true, 1);
}

int32_t qx_tier_lock_pages_ram(tdisk* td, uint32_t first, uint32_t count) {
    return set_range(td, first, count, QX_RIGIDITY_LOCKED, false, false, 1);
}

int32_t qx_tier_unlock_pages(tdisk* td, uint32_t first, uint32_t count) {
    return set_range(td, first, count, QX_RIGIDITY_DEFAULT, false, true, 0);
}
