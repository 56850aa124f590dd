// Promote queues, promote-immediate ring and promote history (see qx_pqueue.h for the ordering).
#include "qx_pqueue.h"

#include <atomic>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_host.h"
#include "qx_vmap.h"

namespace {

// A view of one queue's two parallel arrays: entry j is tpages[j] with weights[j], so each move
// must shift both. The pointers lead into the drive's own arrays, so writing through a queue_ref
// changes the queue itself.
struct queue_ref {
    uint32_t* tpages;
    uint32_t* weights;
    bool ascending;
    uint32_t empty_weight;
};

// Fails for a queue number other than the three cases and for a queue whose arrays are not
// allocated. In the second case *out is already filled in, so callers must go by the result, not
// by the contents.
bool get_queue(tdisk* td, uint32_t q, queue_ref* out) {
    qx_promote_q& pq = td->promote_q;
    switch (q) {
    case QX_PQ_MA:
        *out = {pq.ma_tpages, pq.ma_weights, false, QX_PQ_MA_EMPTY_WEIGHT};
        break;
    case QX_PQ_LA:
        *out = {pq.la_tpages, pq.la_weights, true, QX_PQ_LA_EMPTY_WEIGHT};
        break;
    case QX_PQ_LAS:
        *out = {pq.las_tpages, pq.las_weights, true, QX_PQ_LA_EMPTY_WEIGHT};
        break;
    default:
        return false;
    }
    return out->tpages != nullptr && out->weights != nullptr;
}

// Clamps the configured depth to the largest one, so that loops over a queue stay inside its
// arrays whatever qdepth holds.
uint32_t depth(tdisk* td) {
    uint32_t d = td->promote_q.qdepth;
    return d > QX_PROMOTE_Q_MAX_DEPTH ? QX_PROMOTE_Q_MAX_DEPTH : d;
}

// Entries from..depth-1 move up by one; the last is emptied.
void close_gap(tdisk* td, const queue_ref& qr, uint32_t from) {
    uint32_t d = depth(td);
    if (from >= d) return;
    for (uint32_t j = from; j + 1 < d; j++) {
        qr.tpages[j] = qr.tpages[j + 1];
        qr.weights[j] = qr.weights[j + 1];
    }
    // The early return leaves from < d, so d is at least 1 here and d - 1 cannot wrap. With depth
    // 4 and from 1, entries 2 and 3 have moved to 1 and 2, and entry 3 becomes empty.
    qr.tpages[d - 1] = td->maxpages;
    qr.weights[d - 1] = qr.empty_weight;
}

// Both comparisons are strict, so a page goes behind those of equal weight: in queue 0 with
// weights 9, 5, 5 and an empty entry, weight 5 gets slot 3.
bool goes_before(const queue_ref& qr, uint32_t w, uint32_t existing) {
    return qr.ascending ? existing > w : existing < w;
}

}  // namespace

// Returns the first empty entry or the first valid one that w outranks. The "none" result is the
// unclamped qdepth, which is never below depth(), so callers test it with pos >= d.
uint32_t qx_promote_q_find_slot(tdisk* td, uint32_t q, uint32_t w) {
    queue_ref qr;
    uint32_t d = depth(td);
    if (!get_queue(td, q, &qr)) return td->promote_q.qdepth;
    for (uint32_t j = 0; j < d; j++) {
        if (qr.tpages[j] == td->maxpages) return j;
        // An entry above maxpages is neither empty nor compared by weight; the search steps over
        // it.
        if (qr.tpages[j] < td->maxpages && goes_before(qr, w, qr.weights[j])) return j;
    }
    return td->promote_q.qdepth;
}

// Makes room by pushing the later entries back, so a full queue loses its last one: weights 9, 7,
// 5, 3 in queue 0 with a new 6 become 9, 7, 6, 5. A weight that finds no slot is dropped. Nothing
// here looks for an existing entry of the same page.
void qx_promote_q_insert(tdisk* td, uint32_t q, uint32_t tpage, uint32_t w) {
    queue_ref qr;
    if (!get_queue(td, q, &qr)) return;
    uint32_t d = depth(td);
    uint32_t pos = qx_promote_q_find_slot(td, q, w);
    if (pos >= d) return;
    // Runs from the rear so that each entry is copied before it is overwritten.
    for (uint32_t j = d - 1; j > pos; j--) {
        qr.tpages[j] = qr.tpages[j - 1];
        qr.weights[j] = qr.weights[j - 1];
    }
    qr.tpages[pos] = tpage;
    qr.weights[pos] = w;
}

// Moves entry i to the place its new weight calls for by shifting only the entries between the old
// and the new position. The slot is looked up while the old entry is still in the queue, which is
// why the two directions place the page differently.
void qx_promote_q_reposition(tdisk* td, uint32_t i, uint32_t q, uint32_t tpage, uint32_t w) {
    queue_ref qr;
    if (!get_queue(td, q, &qr)) return;
    uint32_t d = depth(td);
    if (i >= d || qr.weights[i] == w) return;
    uint32_t pos = qx_promote_q_find_slot(td, q, w);
    if (pos >= d) return;
    if (pos < i) {
        for (uint32_t j = i; j > pos; j--) {
            qr.tpages[j] = qr.tpages[j - 1];
            qr.weights[j] = qr.weights[j - 1];
        }
        qr.tpages[pos] = tpage;
        qr.weights[pos] = w;
    } else if (pos > i) {
        // Moving towards the rear, the old entry's own place closes up, so the page lands at pos -
        // 1. In queue 0 with weights 9, 7, 5, 3, entry 0 changing to 4 finds pos 3; 7 and 5 move
        // up and 4 goes to index 2, giving 7, 5, 4, 3.
        for (uint32_t j = i; j + 1 < pos; j++) {
            qr.tpages[j] = qr.tpages[j + 1];
            qr.weights[j] = qr.weights[j + 1];
        }
        qr.tpages[pos - 1] = tpage;
        qr.weights[pos - 1] = w;
    } else {
        qr.tpages[i] = tpage;
        qr.weights[i] = w;
    }
}

// Index i names a pair, the same one check_host_page_active returns. Both queues are looked up
// before either is changed, so a missing one leaves the other intact and the pairing holds. q_busy
// stays raised for as long as the entries are being shifted.
void qx_promote_q_remove(tdisk* td, uint32_t i) {
    queue_ref ma, la;
    if (!get_queue(td, QX_PQ_MA, &ma) || !get_queue(td, QX_PQ_LA, &la)) return;
    qx_atomic_inc(&td->promote_q.q_busy);
    close_gap(td, ma, i);
    close_gap(td, la, i);
    qx_atomic_dec(&td->promote_q.q_busy);
}

// Takes out at most one entry per queue, the one nearest the rear; a page listed twice in a queue
// needs another call.
void qx_promote_q_purge_tpage(tdisk* td, uint32_t tpage) {
    static const uint32_t queues[] = {QX_PQ_MA, QX_PQ_LA, QX_PQ_LAS};
    uint32_t d = depth(td);
    for (uint32_t q : queues) {
        queue_ref qr;
        if (!get_queue(td, q, &qr)) continue;
        for (uint32_t j = d; j-- > 0;) {
            if (qr.tpages[j] == tpage) {
                close_gap(td, qr, j);
                break;
            }
        }
    }
}

// Repeats the purge because one pass removes a single copy per queue. The limit of four passes
// bounds the work, and the result is 0 in every case.
int32_t qx_promote_q_remove_tpage(tdisk* td, uint32_t tpage) {
    for (int n = 0; n < 4 && qx_promote_q_find(td, tpage) != 0; n++) qx_promote_q_purge_tpage(td, tpage);
    return 0;
}

// Counts entries over all three queues, so a page listed in two of them gives 2. maxpages marks an
// empty entry and is answered with 0 at once, or the empties would be counted.
uint32_t qx_promote_q_find(tdisk* td, uint32_t tpage) {
    static const uint32_t queues[] = {QX_PQ_MA, QX_PQ_LA, QX_PQ_LAS};
    if (tpage == td->maxpages) return 0;
    uint32_t d = depth(td), n = 0;
    for (uint32_t q : queues) {
        queue_ref qr;
        if (!get_queue(td, q, &qr)) continue;
        for (uint32_t j = 0; j < d; j++)
            if (qr.tpages[j] == tpage) n++;
    }
    return n;
}

// Counts the queue 0 entries whose weight is strictly above the threshold and compares that with
// td->avail. A mismatch is only recorded in invalid_promote_q; avail is left as it is, and the
// caller gets the real count.
uint32_t qx_promote_q_check_count(tdisk* td) {
    queue_ref qr;
    if (!get_queue(td, QX_PQ_MA, &qr)) return 0;
    uint32_t d = depth(td), n = 0;
    for (uint32_t j = 0; j < d; j++)
        if (qr.tpages[j] != td->maxpages && qr.weights[j] > td->threshold) n++;
    if (n != td->avail) {
        if (td->debug >= 1)
            qx_printk_level("** warning - promote count not matching current Q: available= %d, actual in q= %d\n",
                            (int)td->avail, (int)n);
        td->promote_q.invalid_promote_q++;
    }
    return n;
}

namespace {

// Walks from the front, so the result is the best-ranked page without host references. Any nonzero
// lookup result, a negative one included, passes the page over and adds to hostpage_hit.
int32_t pick(tdisk* td, uint32_t q) {
    queue_ref qr;
    if (!get_queue(td, q, &qr)) return -1;
    uint32_t d = depth(td);
    for (uint32_t j = 0; j < d; j++) {
        uint32_t tp = qr.tpages[j];
        if (tp > td->maxpages) return -2;
        if (tp == td->maxpages) continue;
        if (qx_tpage_href_get(td, tp) == 0) return (int32_t)j;
        qx_stat_add(td->promote_q.hostpage_hit, 1);
    }
    return -1;
}

}  // namespace

int32_t qx_promote_pick_ma(tdisk* td, uint32_t q) {
    return q == QX_PQ_MA ? pick(td, q) : -1;
}

int32_t qx_promote_pick_la(tdisk* td, uint32_t q) {
    return (q == QX_PQ_LA || q == QX_PQ_LAS) ? pick(td, q) : -1;
}

// Looks for an index at which the pages of queues 0 and 1 are both free of host references. Pages
// are tried only as pairs: if ma.tpages[0] is busy, a free la.tpages[0] is passed over with it and
// index 1 is next.
int32_t check_host_page_active(tdisk* td) {
    queue_ref ma, la;
    if (!get_queue(td, QX_PQ_MA, &ma) || !get_queue(td, QX_PQ_LA, &la)) return -1;
    uint32_t d = depth(td);
    for (uint32_t j = 0; j < d; j++) {
        uint32_t a = ma.tpages[j], b = la.tpages[j];
        if (a > td->maxpages || b > td->maxpages) return -2;
        // Entries are packed at the front, so the first empty one in either queue means that no
        // full pair follows.
        if (a == td->maxpages || b == td->maxpages) return -1;
        // A failed lookup (negative) never counts as free.
        int64_t ra = qx_tpage_href_get(td, a), rb = qx_tpage_href_get(td, b);
        if (ra == 0 && rb == 0) return (int32_t)j;
        NtkrnlDebugPrint("check_host_page_active() COLLISION  curtdisk=%d ma_page=%x   la_page=%x\n", (int)td->num,
                         a, b);
        qx_stat_add(td->promote_q.hostpage_hit, 1);
    }
    return -1;
}

int32_t qx_tier_flush_promote_q(tdisk* td) {
    qx_promote_q& pq = td->promote_q;
    pq.avail = 0;
    // qx_promote_q_check_count compares this count with the contents of queue 0, so it must drop
    // to zero together with the queue.
    td->avail = 0;
    td->new_ = 0;
    td->last_new = 0;
    td->fast_active_pages = 0;
    td->lowactregval = 0xFFFFFFFFu;
    // Valid regions run from 0 to numpr - 1, so numpr names none of them.
    td->curprregion = td->numpr;
    static const uint32_t queues[] = {QX_PQ_MA, QX_PQ_LA, QX_PQ_LAS};
    for (uint32_t q : queues) {
        queue_ref qr;
        if (!get_queue(td, q, &qr)) continue;
        // The whole allocation, not only qdepth: a later deeper setting must not uncover stale entries.
        for (uint32_t j = 0; j < QX_PROMOTE_Q_MAX_DEPTH; j++) {
            qr.tpages[j] = td->maxpages;
            qr.weights[j] = qr.empty_weight;
        }
    }
    if (td->pageregionnewpromotes)
        for (uint32_t r = 0; r < td->numpr; r++) qx_stat_put(td->pageregionnewpromotes[r], 0u);  // ring adds raise them
    if (td->debug >= 1) qx_printk_level("qx_tier: flushing background promote Q tdisk %d\n", (int)td->num);
    pq.q_flush++;
    return 0;
}

// The management work item (adds, flushes) and the scan work item (the worker) both change the ring.
bool qx_pi_trylock(tdisk* td) { return std::atomic_ref<uint8_t>(td->pi_q.qi_lock).exchange(1) == 0; }
// The store is unconditional, so only a caller whose qx_pi_trylock returned true may call this.
// Its default ordering makes the ring changes visible to whoever takes the lock next.
void qx_pi_unlock(tdisk* td) { std::atomic_ref<uint8_t>(td->pi_q.qi_lock).store(0); }

// Queues the range of nump pages from tpage at the ring's tail. The arguments are checked before
// the lock is taken; from there on each exit has to release it.
int32_t qx_tier_add_promote_immediate(tdisk* td, uint32_t tpage, uint32_t nump, uint8_t rigidity) {
    qx_promote_immediate_q& pi = td->pi_q;
    if (!pi.tpages || !pi.page_counts || !pi.rigidities) return QX_ERROR_INVALID;
    // The arrays hold the largest depth; a larger setting must not index past them.
    uint32_t qi_depth = pi.qi_depth > QX_PI_MAX_DEPTH ? QX_PI_MAX_DEPTH : pi.qi_depth;
    // The count is stored in 8 bits, so 255 is the largest that fits; 256 would be stored as 0.
    if (nump >= QX_PI_MAX_PAGES) {
        qx_printk_level("qx_tier: t[%d] cannot add tp=%Xh nump=%d to Qi as nump exceeds %d limit\n", (int)td->num,
                        tpage, (int)nump, (int)QX_PI_MAX_PAGES);
        return QX_PI_ERR_TOO_MANY;
    }
    // A range reaching into the cache pages (or past the drive), an empty one, or any range of a copy-tier
    // drive, could never be worked and would hold the ring (and so background promotion) for good.
    if ((uint64_t)tpage + nump > qx_tpage_moves_end(td) || nump == 0 || td->mode == QX_MODE_COPYTIER ||
        td->mode == QX_MODE_RESERVE) {
        qx_printk_level("qx_tier: t[%d] cannot add tp=%Xh nump=%d to Qi: range or drive mode not movable\n",
                        (int)td->num, tpage, (int)nump);
        return QX_ERROR_INVALID;
    }
    // The ring's counts are read under its lock: the worker changes them on the scan work item.
    if (!qx_pi_trylock(td)) {
        if (td->debug >= 1)
            qx_printk_level("qx_tier: ~~~ t[%d] promote immediate abort due to prior lock: tp=%Xh, np=%d\n",
                            (int)td->num, tpage, (int)nump);
        return QX_ERROR_BUSY;
    }
    // Only an add that finds the ring empty raises this flag; later ones leave it alone.
    if (pi.qi_avail == 0) td->reset_promote_q = 1;
    if (pi.qi_avail >= qi_depth) {
        qx_printk_level("qx_tier: t[%d] promote immediate Q is full - cannot add tp=%Xh nump=%d\n", (int)td->num,
                        tpage, (int)nump);
        qx_pi_unlock(td);
        return QX_PI_ERR_FULL;
    }
    // The tail wraps on the next add, not when it is advanced: with depth 4, the add into entry 3
    // leaves it at 4, and the following one starts again at 0. This also brings the tail back in
    // range after the depth was lowered.
    if (pi.qtail_ptr >= qi_depth) pi.qtail_ptr = 0;
    int32_t rc = 0;
    uint32_t t = pi.qtail_ptr;
    // Ring invariant: with fewer entries than the depth, the tail entry is free.
    QX_ASSERT(pi.tpages[t] == td->maxpages);
    // An occupied entry is refused, not overwritten, and neither the count nor the tail moves.
    if (pi.tpages[t] != td->maxpages) {
        qx_printk_level("qx_promote: t[%d] add promote Q immediate failed as available entry not empty "
                        "(pi_page=0x%x, q=%d)\n",
                        (int)td->num, pi.tpages[t], (int)t);
        qx_printk_level("qx_promote: head_ptr=%d tail_ptr=%d avail=%d\n", (int)pi.qhead_ptr, (int)pi.qtail_ptr,
                        (int)pi.qi_avail);
        rc = QX_ERROR_INVALID;
    } else {
        pi.tpages[t] = tpage;
        pi.page_counts[t] = (uint8_t)nump;
        pi.rigidities[t] = rigidity;
        pi.qi_avail++;
        pi.qtail_ptr++;
        QX_ASSERT(pi.qi_avail <= qi_depth);
        // Pages now in tier 1 are counted one by one against their own region, so a range that
        // crosses a region border raises more than one counter.
        if ((rigidity < 64 || rigidity == 240 || rigidity == 242) && td->pageregionnewpromotes) {
            for (uint32_t p = tpage; p < tpage + nump && p < td->maxpages; p++) {
                if (qx_tpage_get_tier(td, p) != 1) continue;
                uint32_t r = qx_tpage_pageregion(td, p);
                if (r < td->numpr) qx_stat_add(td->pageregionnewpromotes[r], 1);
            }
        }
    }
    qx_pi_unlock(td);
    return rc;
}

// Returns -1 with the ring untouched when the lock is held. Otherwise all entries up to the
// largest depth are emptied, since an add accepts its tail entry only if it holds maxpages, also
// after the depth is raised.
int32_t qx_tier_flush_promote_immediate_q(tdisk* td) {
    qx_promote_immediate_q& pi = td->pi_q;
    if (!qx_pi_trylock(td)) {
        if (td->debug >= 1) qx_printk_level("qx_tier: ~~~ t[%d] promote Q was locked while flushing\n", (int)td->num);
        return -1;
    }
    pi.qi_avail = 0;
    pi.qhead_ptr = 0;
    pi.qtail_ptr = 0;
    if (pi.tpages)
        for (uint32_t j = 0; j < QX_PI_MAX_DEPTH; j++) {
            pi.tpages[j] = td->maxpages;
            pi.page_counts[j] = 0;
            pi.rigidities[j] = 0;
        }
    qx_pi_unlock(td);
    if (td->debug >= 1) qx_printk_level("qx_tier: flushing promote immediate Q tdisk %d\n", (int)td->num);
    return 0;
}

// Writes one record into a ring that overwrites its oldest entry once full. history_index counts
// words, not records: with a depth of 3 it goes 0, 1, 2 times QX_HIST_WORDS and then back to 0.
int32_t qx_promote_history_add(tdisk* td) {
    qx_promote_history& h = td->promote_hist;
    if (!h.entries || h.hdepth == 0) return 0;
    uint32_t hd = h.hdepth > QX_PROMOTE_HIST_MAX ? QX_PROMOTE_HIST_MAX : h.hdepth;
    // Besides the normal wrap, this restarts an index left outside a reduced depth or not on a
    // record boundary.
    if (h.history_index >= hd * QX_HIST_WORDS || h.history_index % QX_HIST_WORDS != 0) h.history_index = 0;
    uint32_t* e = h.entries + h.history_index;
    e[0] = td->matp;
    e[1] = td->mavp;
    e[2] = td->latp;
    e[3] = td->lavp;
    e[4] = td->hvp;
    e[5] = td->cvp;
    e[6] = 0;
    h.history_index += QX_HIST_WORDS;
    h.history_count++;
    return 0;
}

// Looks for the page in words 0 and 2 of each record. While the immediate ring holds entries, the
// answer is 0 for every page. Unused records are scanned too, so they must hold maxpages there, as
// qx_promote_clear_history leaves them.
int32_t qx_promote_in_history(tdisk* td, uint32_t tpage) {
    qx_promote_history& h = td->promote_hist;
    if (td->pi_q.qi_avail != 0 || h.hdepth == 0 || !h.entries) return 0;
    uint32_t hd = h.hdepth > QX_PROMOTE_HIST_MAX ? QX_PROMOTE_HIST_MAX : h.hdepth;
    for (uint32_t i = 0; i < hd; i++) {
        const uint32_t* e = h.entries + i * QX_HIST_WORDS;
        if (e[0] == tpage || e[2] == tpage) return 1;
    }
    return 0;
}

void qx_promote_clear_history(tdisk* td) {
    qx_promote_history& h = td->promote_hist;
    h.history_index = 0;
    h.history_count = 0;
    if (!h.entries) return;
    for (uint32_t i = 0; i < QX_PROMOTE_HIST_MAX; i++) {
        uint32_t* e = h.entries + i * QX_HIST_WORDS;
        // The page words get maxpages, not 0, because 0 would match a lookup of page 0.
        e[0] = td->maxpages;
        e[2] = td->maxpages;
        e[1] = e[3] = e[4] = e[5] = e[6] = 0;
    }
}

// A touch array that is not allocated counts as time 0, so with neither present the result is the
// current time itself.
uint32_t qx_region_idle_time(tdisk* td, uint32_t r) {
    uint32_t rt = td->rd_touched_pregion_time ? qx_cpustat_touch_time(td, r, false) : 0;
    uint32_t wt = td->wr_touched_pregion_time ? qx_cpustat_touch_time(td, r, true) : 0;
    uint32_t t = rt > wt ? rt : wt;
    uint32_t now = qx_get_time();
    // A touch time above the current one is taken as a clock that wrapped: touched at 0xFFFFFFF0
    // and read at 0x10, the result is 0x1F, not a huge number.
    return now >= t ? now - t : now - t - 1;
}
