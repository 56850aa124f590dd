// The page-range copies (tpage runs and vpage runs) and the staged swap of two pages' places they are made
// of (see qx_moves.h).
//
// Each pair of a copy trades places: t1 at A goes to B, t2 at B to A. With data (copy mode 2, and the end
// pairs of mode 3) each page keeps its data, which is carried through a spare slot C that no host page
// reaches (the first cache page's place, or a free copy-tier page's), so that no place is overwritten while
// an entry on some member still names it for its page. Each step is on stable media on every member
// before the next:
//   record (t1, A, t2, B, C); t1's data into C; t1 -> C; t2's data into A; t2 -> A; t1's data into B;
//   t1 -> B.
// Without data (mode 0, the inner pairs of mode 3, and mode 1 after its copy over q's place, which both
// pages then show) only the entries change: record; t1 -> B; t2 -> A.
// The record alone names the swap (its entries carry no flag); the next pair's record replaces it and the
// copy clears it at its end. The recovery, at import and after a failed step at run time, reads t1's and
// t2's entries on every member and decides once for the drive:
//   some member has t1 -> B: forward (A and B hold their new data);
//   else some t2 -> A: forward, t1's data copied from C into B first;
//   else some t1 -> C: back, t1's data copied from C into A first (A may be half written);
//   else back, with nothing moved.
// Map-only swaps go forward when some member names either new place. Where the copy from C cannot be
// written (a member refusing the data place while it takes metadata), the swap settles in place: t1 keeps
// C, which holds its data, and the spare's own page takes the place C's copy would have gone to (B
// forward, A back), of the same tier; both are entries only. The spare's entry goes last, and once some
// member names that place for it the recovery settles the same way:
//   some member has the spare's page -> B: t1 -> C, t2 -> A, spare -> B;
//   some member has the spare's page -> A: t1 -> C, t2 -> B, spare -> A.
// Otherwise the spare's own entry is never written: C stays its place, and what C holds is no page's data
// once the swap is placed.
#include "qx_moves.h"

#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_host.h"
#include "qx_meta_update.h"
#include "qx_move_io.h"
#include "qx_vmap.h"

#define QX_SWAP_A_TIER 1u
#define QX_SWAP_B_TIER 2u
#define QX_SWAP_C_TIER 4u
#define QX_SWAP_DATA 8u
// Host requests in flight on a pair's pages end within a few milliseconds: the copy waits for them.
#define QX_COPY_LOCK_WAIT_MS 1000u

namespace {

struct place {
    uint32_t tier, vp;
};

bool same(place a, place b) { return a.tier == b.tier && a.vp == b.vp; }

struct swap_move {
    uint32_t t1, t2;
    place a, b, c;
    bool data;
};

bool place_ok(tdisk* td, place p) { return p.tier <= 1 && p.vp < td->vpages[p.tier]; }

// ---- the record ------------------------------------------------------------------------------------

int32_t swap_record(zid* z, tdisk* td, const swap_move& s) {
    uint32_t bits = QX_MV_SWAP_MARK | (s.a.tier ? QX_SWAP_A_TIER : 0) | (s.b.tier ? QX_SWAP_B_TIER : 0) |
                    (s.c.tier ? QX_SWAP_C_TIER : 0) | (s.data ? QX_SWAP_DATA : 0);
    return qx_mv_save_record(z, td, s.t1, s.a.vp, s.t2, s.b.vp, bits, s.data ? s.c.vp : td->maxpages);
}

bool swap_from_record(tdisk* td, swap_move* s) {
    s->t1 = td->matp;
    s->t2 = td->latp;
    s->data = (td->hvp & QX_SWAP_DATA) != 0;
    s->a = {(td->hvp & QX_SWAP_A_TIER) ? 1u : 0u, td->mavp};
    s->b = {(td->hvp & QX_SWAP_B_TIER) ? 1u : 0u, td->lavp};
    s->c = {(td->hvp & QX_SWAP_C_TIER) ? 1u : 0u, td->cvp};
    if (s->t1 >= td->maxpages || s->t2 >= td->maxpages || s->t1 == s->t2) return false;
    if (!place_ok(td, s->a) || !place_ok(td, s->b) || same(s->a, s->b)) return false;
    return !s->data || (place_ok(td, s->c) && !same(s->c, s->a) && !same(s->c, s->b));
}

// ---- the decision and the placement, shared by the run and the import ---------------------------------

enum class swap_way { back, back_from_spare, forward, forward_from_spare, spare_took_b, spare_took_a };

// The page whose place a data swap borrows as its spare slot, where the swap can settle in place: the
// first cache page of a tiered drive with two, whose cache pages take whatever places the exchanges leave
// them; `maxpages` elsewhere (one cache page goes back to a home place of its own after each exchange, and
// a copy-tier drive lends a free copy-tier page, which it may choose anew).
uint32_t spare_page(tdisk* td) {
    bool roaming = td->mode == QX_MODE_TIERED && td->cpages == 2;
    return roaming ? td->cbase : td->maxpages;
}

swap_way swap_decide(tdisk* td, const qx_mv_members& m, const swap_move& s) {
    const uint32_t spare = spare_page(td);
    if (s.data && spare < td->maxpages) {
        if (qx_mv_any_entry_is(m, spare, s.b.tier, s.b.vp)) return swap_way::spare_took_b;
        if (qx_mv_any_entry_is(m, spare, s.a.tier, s.a.vp)) return swap_way::spare_took_a;
    }
    bool t1_final = qx_mv_any_entry_is(m, s.t1, s.b.tier, s.b.vp);
    bool t2_final = qx_mv_any_entry_is(m, s.t2, s.a.tier, s.a.vp);
    if (!s.data) return t1_final || t2_final ? swap_way::forward : swap_way::back;
    if (t1_final) return swap_way::forward;
    if (t2_final) return swap_way::forward_from_spare;
    return qx_mv_any_entry_is(m, s.t1, s.c.tier, s.c.vp) ? swap_way::back_from_spare : swap_way::back;
}

const char* way_name(swap_way w) {
    switch (w) {
    case swap_way::back: return "back";
    case swap_way::back_from_spare: return "back from the spare slot";
    case swap_way::forward: return "forward";
    case swap_way::forward_from_spare: return "forward from the spare slot";
    default: return "in place, the first page kept in the spare slot";
    }
}

// t1's data from the spare slot into `to`, stable before any entry names `to` for t1.
bool from_spare(zid* z, tdisk* td, const swap_move& s, place to) {
    uint8_t* buf = td->page_buffer;
    if (qx_mv_place_read(z, td, s.c.tier, s.c.vp, buf) && qx_mv_place_page(z, td, to.tier, to.vp, buf)) return true;
    qx_printk_level("qx_error: $$ Error copying the spare slot [%d,%X] to [%d,%X]\n", (int)s.c.tier, s.c.vp,
                    (int)to.tier, to.vp);
    return false;
}

// Whether the swap may settle in place with the spare's page taking `to`: the spare's page still on C
// in memory, and `to` of C's tier (the cache page keeps its tier).
bool may_settle_in_place(tdisk* td, const swap_move& s, place to) {
    const uint32_t spare = spare_page(td);
    if (!s.data || spare >= td->maxpages || to.tier != s.c.tier) return false;
    return (uint32_t)qx_tpage_get_tier(td, spare) == s.c.tier && qx_tpage_get_vpage(td, spare) == s.c.vp;
}

// The way a swap settles when the copy from the spare slot into `to` failed: in place where it may.
swap_way without_copy(tdisk* td, const swap_move& s, swap_way w) {
    const bool fwd = w == swap_way::forward_from_spare;
    if (!may_settle_in_place(td, s, fwd ? s.b : s.a)) return w;
    qx_printk_level("qx_error: $$ page swap %X <-> %X settles in place: tpage %X keeps the spare slot [%d,%X]\n", s.t1,
                    s.t2, s.t1, (int)s.c.tier, s.c.vp);
    return fwd ? swap_way::spare_took_b : swap_way::spare_took_a;
}

// Both entries to their final (forward) or original (back) places, on every member and in memory, t1
// first: while the copy from the spare slot may be needed again, the entry that calls for it stays. In
// place, the spare's page last: its entry is what makes the recovery settle in place. The entries that
// failed.
int32_t swap_place(zid* z, tdisk* td, const swap_move& s, swap_way w) {
    if (w == swap_way::forward_from_spare || w == swap_way::back_from_spare) {
        if (!from_spare(z, td, s, w == swap_way::forward_from_spare ? s.b : s.a)) {
            w = without_copy(td, s, w);
            if (w == swap_way::forward_from_spare || w == swap_way::back_from_spare) return 1;
        }
    }
    const bool in_place = w == swap_way::spare_took_b || w == swap_way::spare_took_a;
    int32_t e = 0;
    auto put = [&](uint32_t tp, place p) {
        if (in_place && e != 0) return;  // the spare's entry only after both pages': it decides the recovery
        if (qx_mv_place_entry(z, td, tp, 0, p.tier, p.vp) != 0) {
            qx_printk_level("qx_error: $$ Error updating tpage %X = [%d,%X]\n", tp, (int)p.tier, p.vp);
            e++;
            return;
        }
        qx_mv_set_map(td, tp, p.tier, p.vp);
    };
    if (in_place) {
        const bool fwd = w == swap_way::spare_took_b;
        put(s.t2, fwd ? s.a : s.b);
        put(s.t1, s.c);
        put(spare_page(td), fwd ? s.b : s.a);
        return e;
    }
    bool forward = w == swap_way::forward || w == swap_way::forward_from_spare;
    put(s.t1, forward ? s.b : s.a);
    put(s.t2, forward ? s.a : s.b);
    return e;
}

// The members decide, as at the next import, and the swap is placed that way: true when placed and the
// record cleared; else it is left for the import (its pages held) and promotion stops.
bool swap_settle(zid* z, tdisk* td, const swap_move& s) {
    qx_mv_members m;
    qx_mv_collect(z, td, &m);
    swap_way w = swap_decide(td, m, s);
    qx_printk_level("qx_promote: page swap %X <-> %X: rolling %s\n", s.t1, s.t2, way_name(w));
    return qx_mv_settle_failed(z, td, (int32_t)m.missing + swap_place(z, td, s, w));
}

// A step failed after the record.
int32_t swap_fail(zid* z, tdisk* td, const swap_move& s, const char* step) {
    qx_printk_level("qx_promote: *** page swap %X <-> %X failed at %s\n", s.t1, s.t2, step);
    swap_settle(z, td, s);
    return QX_COPY_TRANSFER;
}

// A move an earlier copy or any other move left for the next start (its pages held) is placed now, as the
// import would place it, once its members take the writes again: true when no move is left.
bool place_left(zid* z, tdisk* td) {
    if (!td->exchange_rollback_failed) return true;
    if (!qx_mv_swap_recorded(td)) return qx_mv_place_left(z, td);
    swap_move s;
    if (!swap_from_record(td, &s)) return false;
    qx_printk_level("qx_promote: page swap %X <-> %X left by an earlier copy: placing it\n", s.t1, s.t2);
    if (!swap_settle(z, td, s)) return false;
    td->exchange_rollback_failed = 0;
    qx_promote_unlock_pair(td, s.t1, s.t2);
    return true;
}

bool read_at(zid* z, tdisk* td, place p, uint8_t* buf) { return qx_mv_read_page(z, td, p.tier, p.vp, buf); }
bool write_at(zid* z, tdisk* td, place p, const uint8_t* buf) { return qx_mv_write_page(z, td, p.tier, p.vp, buf); }
bool entry_at(zid* z, tdisk* td, uint32_t tp, place p) { return qx_mv_put_entry(z, td, tp, 0, p.tier, p.vp) == 0; }

// The steps after the record when the data moves along; 0, or the failed step after its placement.
int32_t swap_data_steps(zid* z, tdisk* td, const swap_move& s, uint8_t* b1, uint8_t* b2) {
    if (!read_at(z, td, s.a, b1) || !read_at(z, td, s.b, b2)) return swap_fail(z, td, s, "reading the pages");
    if (!write_at(z, td, s.c, b1)) return swap_fail(z, td, s, "the spare slot's copy");
    if (!entry_at(z, td, s.t1, s.c)) return swap_fail(z, td, s, "the first entry");
    if (!write_at(z, td, s.a, b2)) return swap_fail(z, td, s, "the second page's copy");
    if (!entry_at(z, td, s.t2, s.a)) return swap_fail(z, td, s, "the second entry");
    if (!write_at(z, td, s.b, b1)) return swap_fail(z, td, s, "the first page's copy");
    if (!entry_at(z, td, s.t1, s.b)) return swap_fail(z, td, s, "the first entry");
    return 0;
}

int32_t swap_map_steps(zid* z, tdisk* td, const swap_move& s) {
    if (!entry_at(z, td, s.t1, s.b)) return swap_fail(z, td, s, "the first entry");
    if (!entry_at(z, td, s.t2, s.a)) return swap_fail(z, td, s, "the second entry");
    return 0;
}

// One pair trades places. The caller holds `active` and both pages' promote locks. 0 (the map in memory
// and on every member final), or -13 after the pair was placed back or forward (a failed placement sets
// `exchange_rollback_failed`: the pages stay locked for the import).
int32_t swap_pages(zid* z, tdisk* td, const swap_move& s) {
    uint8_t* b1 = td->page_buffer;
    uint8_t* b2 = td->xfer_page_buffer;
    if (s.data && (!b1 || !b2)) return QX_COPY_TRANSFER;
    if (swap_record(z, td, s) != 0) {
        // Nothing names a new place: a record left on some member is placed back at the import.
        qx_mv_clear_record(z, td);
        return QX_COPY_TRANSFER;
    }
    int32_t rc = s.data ? swap_data_steps(z, td, s, b1, b2) : swap_map_steps(z, td, s);
    if (rc) return rc;
    qx_mv_set_map(td, s.t1, s.b.tier, s.b.vp);
    qx_mv_set_map(td, s.t2, s.a.tier, s.a.vp);
    return 0;
}

// ---- the copies ---------------------------------------------------------------------------------------

// The slot a data pair's first page waits in: a place no host page reaches and nothing else writes while
// the copy holds `active`. False when the drive has none.
bool spare_slot(tdisk* td, place* c) {
    uint32_t tp = td->maxpages;
    if (td->mode == QX_MODE_TIERED || td->mode == QX_MODE_SINGLE) {
        if (td->cpages) tp = td->cbase;
    } else if ((td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) && td->vdiskmap[0] < QX_MAX_VDISKS) {
        // A free copy-tier page sits on its own fast vpage, holding no page's data; a drive running
        // without its fast tier device has none it can write.
        for (uint32_t t = td->cbase; t < td->maxpages && tp == td->maxpages; t++)
            if (qx_tpage_get_tier(td, t) == 0) tp = t;
    }
    if (tp >= td->maxpages) return false;
    int32_t tier = qx_tpage_get_tier(td, tp);
    *c = {tier < 0 ? 2u : (uint32_t)tier, qx_tpage_get_vpage(td, tp)};
    return place_ok(td, *c);
}

// Data transfers of a pair by copy mode: 0 none, 1 p's page over q's place, 2 both keep their data.
uint32_t transfer_kind(uint32_t mode, uint32_t i, uint32_t count) {
    if (mode == 1) return 1;
    if (mode == 2) return 2;
    if (mode == 3) return i == 0 || i + 1 == count ? 2 : 0;
    return 0;
}

bool runs_overlap(uint32_t a, uint32_t b, uint32_t n) { return n && a < b + n && b < a + n; }

// Every vpage of the run is held by a page a command may move (not a cache or copy-tier page, nor none).
bool vpages_movable(tdisk* td, uint32_t first, uint32_t tier, uint32_t count) {
    const uint32_t end = qx_tpage_moves_end(td);
    for (uint32_t i = 0; i < count; i++)
        if (qx_vmap_find_tpage(td, first + i, tier) >= end) return false;
    return true;
}

// Mode 48 keeps a slow copy of a promoted page at the slow vpage its copy-tier page holds, current by the
// host's duplicate writes, and its demote takes that copy back without copying the page: data written over
// such a fast vpage (a pair that keeps its data writes both places, mode 1 the second) would leave the
// copy another page's. Swapping entries alone moves the copy's page with it.
bool slow_copy_kept(tdisk* td, place p) {
    if (td->mode != QX_MODE_COPYTIER || p.tier != 0 || p.vp < QX_EXCLUDED(td, 0)) return false;
    uint32_t t = qx_ct_page_of(td, p.vp);
    return t < td->maxpages && qx_tpage_get_tier(td, t) == 1;
}

// 0, or -86 when a pair's data would be written over a place with a slow copy (the places from `at`).
template <typename Places>
int32_t data_pairs_refused(tdisk* td, uint32_t count, uint32_t copy_mode, Places at) {
    for (uint32_t i = 0; i < count; i++) {
        place a, b;
        at(i, &a, &b);
        uint32_t how = transfer_kind(copy_mode, i, count);
        if ((how == 2 && slow_copy_kept(td, a)) || (how != 0 && slow_copy_kept(td, b))) return QX_COPY_SLOW_COPY;
    }
    return 0;
}

// The moves of the drive's mode are placed by the import's recovery; no other drive's copy is staged.
bool mode_staged(uint32_t mode) {
    return mode == QX_MODE_TIERED || mode == QX_MODE_SINGLE || mode == QX_MODE_COPYTIER || mode == QX_MODE_RESERVE;
}

bool lock_pair_waiting(tdisk* td, uint32_t t1, uint32_t t2) {
    for (uint32_t waited_ms = 0;; waited_ms++) {
        // Tried only once neither page shows a request in flight: a collision is reported each time.
        bool idle = ((qx_tpage_href_get(td, t1) | qx_tpage_href_get(td, t2)) & QX_HREF_IO_MASK) == 0;
        if (idle && qx_promote_lock_pair(td, t1, t2) == 0) return true;
        if (waited_ms >= QX_COPY_LOCK_WAIT_MS) return false;
        qx_msleep(1);
    }
}

// One pair under its pages' promote locks: p's data over q's place for mode 1, then the staged swap.
int32_t copy_one(zid* z, tdisk* td, swap_move s, uint32_t how, uint32_t lock) {
    if (!lock_pair_waiting(td, s.t1, s.t2)) {
        qx_stat_add(td->promote_q.hostpage_hit, 1);
        return QX_ERROR_BUSY;
    }
    int32_t rc = 0;
    if (how == 1) {
        uint8_t* b1 = td->page_buffer;
        if (!qx_mv_read_page(z, td, s.a.tier, s.a.vp, b1)) {
            qx_printk_level("*** m1 page copy error %d\n", QX_COPY_TRANSFER);
            rc = QX_COPY_TRANSFER;
        } else if (!qx_mv_write_page(z, td, s.b.tier, s.b.vp, b1)) {
            qx_printk_level("*** m1 buffer to page copy error %d\n", QX_COPY_TRANSFER);
            rc = QX_COPY_TRANSFER;
        }
    }
    s.data = how == 2;
    if (rc == 0) rc = swap_pages(z, td, s);
    if (rc == 0 && lock) qx_tpage_set_rigidity(td, s.t1, QX_RIGIDITY_LOCKED);
    // A pair whose placement failed stays locked: the host must not reach pages the import places.
    if (!td->exchange_rollback_failed) qx_promote_unlock_pair(td, s.t1, s.t2);
    return rc;
}

// What every copy checks before anything moves, the placing of a swap an earlier copy left included: 0, or
// its refusal.
int32_t copy_refusal(zid* z, tdisk* td, uint32_t copy_mode, uint32_t force, place* spare) {
    if (!force && (qx_stat_get(td->on) || td->detachv0count || td->linear_mode)) return QX_COPY_PROMOTES_ON;
    if (!mode_staged(td->mode)) return QX_COPY_NOT_STAGED;
    if (td->exchange_rollback_failed) {
        if (!qx_mv_take_active(z, td)) return QX_ERROR_BUSY;
        bool placed = place_left(z, td);
        qx_promote_release_active(td);
        if (!placed) return QX_MOVE_LEFT_TO_IMPORT;
    }
    bool data = copy_mode == 2 || copy_mode == 3;
    if (data && !spare_slot(td, spare)) return QX_COPY_NOT_STAGED;
    return 0;
}

// The end of a copy that moved pairs: the record no longer names the last, and the whole map is rewritten
// by the metadata service (which also writes the locks asked for).
void copy_end(zid* z, tdisk* td, uint32_t moved) {
    if (moved == 0) return;
    if (qx_mv_clear_record(z, td) != 0)
        qx_printk_level("qx_promote: ** counter record still names the last pair: placed again at the next start\n");
    qx_stat_put(z->update_meta_full, uint8_t(1));
}

}  // namespace

int32_t qx_promote_copy_tpages(tdisk* td, uint32_t src, uint32_t dst, uint32_t count, uint32_t copy_mode, uint32_t lock,
                               uint32_t force) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_INVALID;
    place spare = {0, 0};
    const uint64_t end = qx_tpage_moves_end(td);
    int32_t rc = copy_refusal(z, td, copy_mode, force, &spare);
    if (rc == 0 && ((uint64_t)src + count > end || (uint64_t)dst + count > end)) rc = QX_COPY_RANGE;
    if (rc == 0 && runs_overlap(src, dst, count)) rc = QX_COPY_OVERLAP;
    if (rc == 0)
        rc = data_pairs_refused(td, count, copy_mode, [td, src, dst](uint32_t i, place* a, place* b) {
            *a = {(uint32_t)qx_tpage_get_tier(td, src + i), qx_tpage_get_vpage(td, src + i)};
            *b = {(uint32_t)qx_tpage_get_tier(td, dst + i), qx_tpage_get_vpage(td, dst + i)};
        });
    if (rc) return rc;
    // `active` keeps every exchange, and the whole-map write of a metadata update, off the drive meanwhile.
    if (!qx_mv_take_active(z, td)) return QX_ERROR_BUSY;
    uint32_t moved = 0;
    for (uint32_t i = 0; rc == 0 && i < count; i++) {
        uint32_t p = src + i, q = dst + i;
        swap_move s = {p, q, {(uint32_t)qx_tpage_get_tier(td, p), qx_tpage_get_vpage(td, p)},
                       {(uint32_t)qx_tpage_get_tier(td, q), qx_tpage_get_vpage(td, q)}, spare, false};
        rc = copy_one(z, td, s, transfer_kind(copy_mode, i, count), lock);
        if (rc == 0) moved++;
    }
    if (!td->exchange_rollback_failed) copy_end(z, td, moved);
    qx_promote_release_active(td);
    if (td->debug >= 1) qx_printk_level("qx_promote: total pages %u copied from tpage %Xh to %Xh\n", count, src, dst);
    return rc;
}

int32_t qx_promote_copy_vpages(tdisk* td, uint32_t src, uint32_t src_tier, uint32_t dst, uint32_t dst_tier,
                               uint32_t count, uint32_t copy_mode, uint32_t lock, uint32_t force) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_INVALID;
    place spare = {0, 0};
    int32_t rc = copy_refusal(z, td, copy_mode, force, &spare);
    if (rc) return rc;
    if (src_tier > 1 || dst_tier > 1) return QX_COPY_TIER;
    if ((uint64_t)src + count > td->vpages[src_tier] || (uint64_t)dst + count > td->vpages[dst_tier])
        return QX_COPY_RANGE;
    if ((src_tier == dst_tier && runs_overlap(src, dst, count)) || src < QX_EXCLUDED(td, src_tier) ||
        dst < QX_EXCLUDED(td, dst_tier))
        return QX_COPY_OVERLAP;
    if (!vpages_movable(td, src, src_tier, count) || !vpages_movable(td, dst, dst_tier, count)) return QX_COPY_RANGE;
    rc = data_pairs_refused(td, count, copy_mode, [=](uint32_t i, place* a, place* b) {
        *a = {src_tier, src + i};
        *b = {dst_tier, dst + i};
    });
    if (rc) return rc;
    if (!qx_mv_take_active(z, td)) return QX_ERROR_BUSY;
    uint32_t moved = 0;
    for (uint32_t i = 0; rc == 0 && i < count; i++) {
        place a = {src_tier, src + i}, b = {dst_tier, dst + i};
        if (td->debug >= 1) qx_printk_level("QX_DBG: copying %u:%Xh to buffer2 ... \n", b.tier, b.vp);
        swap_move s = {qx_vmap_find_tpage(td, a.vp, a.tier), qx_vmap_find_tpage(td, b.vp, b.tier), a, b, spare, false};
        rc = copy_one(z, td, s, transfer_kind(copy_mode, i, count), lock);
        if (rc == 0) moved++;
    }
    if (!td->exchange_rollback_failed) copy_end(z, td, moved);
    qx_promote_release_active(td);
    if (td->debug >= 1)
        qx_printk_level("qx_promote: total pages %u copied from %u:%Xh to %u:%Xh\n", count, src_tier, src, dst_tier,
                        dst);
    return rc;
}

int32_t qx_promote_place_left_move(zid* z, tdisk* td) {
    if (!z || !td || !td->exchange_rollback_failed) return 0;
    if (!qx_mv_take_active(z, td)) return QX_ERROR_BUSY;
    // A placement that fails again is the same failure, counted once.
    const uint32_t counted = td->promotes;
    const bool placed = place_left(z, td);
    if (!placed) td->promotes = counted;
    qx_promote_release_active(td);
    return placed ? 0 : QX_MOVE_LEFT_TO_IMPORT;
}

// ---- recovery at import -----------------------------------------------------------------------------------

bool qx_mv_swap_recorded(const tdisk* td) {
    return td->matp < td->maxpages && (td->hvp & QX_MV_SWAP_MARK_MASK) == QX_MV_SWAP_MARK;
}

int32_t qx_error_restore_swap(zid* z, tdisk* td) {
    qx_printk_level("qx_error: $$ --- start of page swap recovery --- $$\n");
    if (!z || !td) return -1;
    swap_move s;
    if (!swap_from_record(td, &s)) {
        qx_printk_level("qx_error: $$ *** page swap record not valid: %x [%x] <-> %x [%x] spare %x bits %x\n", td->matp,
                        td->mavp, td->latp, td->lavp, td->cvp, td->hvp);
        return -1;
    }
    qx_mv_members m;
    qx_mv_collect(z, td, &m);
    swap_way w = swap_decide(td, m, s);
    qx_printk_level("qx_error: $$ page swap %X [%d,%X] <-> %X [%d,%X]: rolling %s\n", s.t1, (int)s.a.tier, s.a.vp, s.t2,
                    (int)s.b.tier, s.b.vp, way_name(w));
    int32_t e = (int32_t)m.missing + swap_place(z, td, s, w);
    return qx_mv_finish_recovery(z, td, e);
}
