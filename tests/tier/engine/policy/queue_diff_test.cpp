// The scan's queue updates against the walk they replaced: the walk (kept here as it was) and the engine's
// updates run on the same random drives, page activity, rigidities, tiers, history and queue states
// (sorted queues, full ones, and ones with holes and repeated pages), and must leave the queues and the
// page counters identical entry by entry.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "policy_fixture.h"

namespace pol {
namespace {

// ---- the reference: the per-page walk of every queue --------------------------------------------------

bool ref_page_loc(tdisk* td, uint32_t tp, uint32_t* reg, uint32_t* off) {
    // The sign is tested before the cast, since a negative region would turn into a huge unsigned
    // one.
    int32_t r = qx_tpage_region(td, tp);
    if (r < 0) return false;
    uint32_t o = tp - ((uint32_t)r << td->vmap_region_shift);
    // The bounds come before the table lookups they protect; after a true result the callers index
    // the page arrays with reg and off unchecked.
    if ((uint32_t)r >= td->vmap_numregions || o >= td->vmap_numpages_per_region || !td->vdevmap[r] ||
        !td->pagecuractivevalueRD[r])
        return false;
    *reg = (uint32_t)r;
    *off = o;
    return true;
}

// First page past region r, cut at the last page to rank. With 8 pages a region and 300 host
// pages, region 37 ends at 300 instead of 304. Region 38 would start at 304 and also gets 300, so
// its walk visits nothing. The product is formed in 64 bits so that it cannot wrap before the cut.
uint32_t ref_region_end(tdisk* td, uint32_t r) {
    bool ct = td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE;
    uint64_t end = (uint64_t)(r + 1) * td->pregion_size;
    uint32_t limit = ct ? td->pages : td->maxpages - td->cpages;
    return end > limit ? limit : (uint32_t)end;
}

// A locked page is frozen whatever the threshold; a threshold of 0 turns the other test off. With
// 40, rigidity 50 freezes a page and 15 does not.
bool ref_frozen(tdisk* td, uint8_t rig) {
    return rig == QX_RIGIDITY_LOCKED || (td->rigidity_freeze_threshold && rig >= td->rigidity_freeze_threshold);
}

// Searches the most-active queue once for each slow page of the region that is neither frozen nor
// expired. A queued page gets its new weight and place; another enters only if it outweighs some
// entry seen on the way.
void ref_update_ma_q(zid* z, tdisk* td, uint32_t r) {
    uint32_t start = r * td->pregion_size, end = ref_region_end(td, r);
    uint32_t depth = td->promote_q.qdepth;
    uint32_t* tp = td->promote_q.ma_tpages;
    uint32_t* wt = td->promote_q.ma_weights;
    for (uint32_t p = start; p < end; p++) {
        uint32_t reg, off;
        if (!ref_page_loc(td, p, &reg, &off)) return;
        uint8_t rig = td->rigidity[reg][off];
        if (ref_frozen(td, rig)) continue;
        // Expired activity is cleared on every tier, because the tier test comes later. The page
        // is then skipped, so an entry it already has in the queue keeps its old weight. Frozen
        // pages never get here and keep their counters.
        if (qx_page_age_ms(z->clock_ms, td->pagelastaccesstime[reg][off]) > td->activity_expiry) {
            td->pagecuractivevalueRD[reg][off] = 0;
            td->pagecuractivevalueWR[reg][off] = 0;
            continue;
        }
        uint32_t w = qx_page_weight(td, reg, off);
        if (td->vdevmap[reg][off] != 1) continue;
        bool found = false;
        uint32_t lower = 0;
        for (uint32_t i = 0; i < depth; i++) {
            if (tp[i] == p) {
                qx_promote_q_reposition(td, i, QX_PQ_MA, p, w);
                found = true;
                break;
            }
            // Strictly less, so a tie displaces nothing: against a full queue of 9, 5, 3 a weight
            // of 4 is inserted and a weight of 3 is not. Weight 0 can never enter.
            if (wt[i] < w) lower++;
            // The first empty entry ends the search, after its own weight was counted. A page
            // queued behind a hole is therefore not found and may be inserted a second time.
            if (tp[i] == td->maxpages) break;
        }
        if (!found && lower) qx_promote_q_insert(td, QX_PQ_MA, p, w);
    }
}

// The count that ranks a page as least active. Setting 0 follows the drive's promote policy, so
// policy 3 gives blocks read plus blocks written; the other settings name a count themselves.
// Setting 3 has no case and yields -96, which the signed result keeps apart from real counts.
int64_t ref_la_value(tdisk* td, uint32_t reg, uint32_t off) {
    uint64_t rd = td->pagereads[reg][off], wr = td->pagewrites[reg][off];
    uint64_t rb = td->pageblockcount[reg][off], wb = td->pagewrblockcount[reg][off];
    switch (td->least_weight_policy) {
    case 0:
        switch (td->policy) {
        case 0: return (int64_t)rd;
        case 1: return (int64_t)(rd + wr);
        case 2: return (int64_t)rb;
        case 3: return (int64_t)(rb + wb);
        case 4: return (int64_t)wr;
        case 5: return (int64_t)wb;
        default: return -96;
        }
    case 1: return (int64_t)rd;
    case 2: return (int64_t)(rd + wr);
    case 4: return (int64_t)rb;
    case 5: return (int64_t)wr;
    case 6: return (int64_t)wb;
    default: return -96;
    }
}

// Ranks fast pages in one queue and slow pages in the other, lowest weight first. Returns how many
// pages it purged because of the promote history, or a negative code. An error ends the walk at
// once and leaves the changes made for earlier pages in place.
int32_t ref_update_la_q(tdisk* td, uint32_t r) {
    uint32_t start = r * td->pregion_size, end = ref_region_end(td, r);
    uint32_t depth = td->promote_q.qdepth;
    uint32_t fast_exc = 0, slow_exc = 0;
    for (uint32_t p = start; p < end; p++) {
        uint32_t reg, off;
        if (!ref_page_loc(td, p, &reg, &off)) return -95;
        uint8_t rig = td->rigidity[reg][off];
        if (ref_frozen(td, rig)) continue;
        int64_t val = ref_la_value(td, reg, off);
        if (val < 0) return (int32_t)val;
        // Rigidity is added to the count before classing, so a stiffer page looks busier: a count
        // of 10 with rigidity 8 is classed as 18.
        uint32_t w = qx_la_weight_class(td, (uint64_t)val + rig);
        uint8_t tier = td->vdevmap[reg][off];
        if (tier > 1) continue;
        uint32_t q = tier == 0 ? QX_PQ_LA : QX_PQ_LAS;
        bool in_hist = td->promote_history_exclude && qx_promote_in_history(td, p);
        uint32_t* tp = q == QX_PQ_LA ? td->promote_q.la_tpages : td->promote_q.las_tpages;
        uint32_t* wt = q == QX_PQ_LA ? td->promote_q.la_weights : td->promote_q.las_weights;
        bool found = false, better = false;
        for (uint32_t i = 0; i < depth; i++) {
            if (tp[i] == p) {
                found = true;
                if (!in_hist) qx_promote_q_reposition(td, i, q, p, w);
                break;
            }
            if (wt[i] > w) better = true;
            // A page excluded by history is compared with entry 0 only. Queued further down, it is
            // neither purged nor counted, and its entry stays as it was.
            if (tp[i] == td->maxpages || in_hist) break;
        }
        if (in_hist) {
            if (found) {
                qx_promote_q_purge_tpage(td, p);
                (tier == 0 ? fast_exc : slow_exc)++;
            }
        } else if (!found && better) {
            qx_promote_q_insert(td, q, p, w);
        }
    }
    return (int32_t)(fast_exc + slow_exc);
}

// ---- random states --------------------------------------------------------------------------------

struct Saved {
    std::vector<uint32_t> q[6];  // ma, la, las: pages then weights
    std::vector<uint32_t> rd, wr;
};

// Copies only the first qdepth entries of each queue array, and the two activity counters of every
// page, cache pages included. Those counters are the only page arrays the walk itself writes.
Saved save(tdisk* td) {
    Saved s;
    uint32_t* arrays[6] = {td->promote_q.ma_tpages, td->promote_q.ma_weights, td->promote_q.la_tpages,
                           td->promote_q.la_weights, td->promote_q.las_tpages, td->promote_q.las_weights};
    for (int i = 0; i < 6; i++) s.q[i].assign(arrays[i], arrays[i] + td->promote_q.qdepth);
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        PageRef p = at(td, tp);
        s.rd.push_back(td->pagecuractivevalueRD[p.reg][p.off]);
        s.wr.push_back(td->pagecuractivevalueWR[p.reg][p.off]);
    }
    return s;
}

void restore(tdisk* td, const Saved& s) {
    // Same order as in save() and as the names in expect_same(); a change to one must be made in
    // all three.
    uint32_t* arrays[6] = {td->promote_q.ma_tpages, td->promote_q.ma_weights, td->promote_q.la_tpages,
                           td->promote_q.la_weights, td->promote_q.las_tpages, td->promote_q.las_weights};
    for (int i = 0; i < 6; i++) std::copy(s.q[i].begin(), s.q[i].end(), arrays[i]);
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        PageRef p = at(td, tp);
        td->pagecuractivevalueRD[p.reg][p.off] = s.rd[tp];
        td->pagecuractivevalueWR[p.reg][p.off] = s.wr[tp];
    }
}

// Void because a gtest ASSERT returns from the function it stands in. The queues are compared
// entry by entry first, so that a failure names the array and index.
void expect_same(const Saved& want, const Saved& got, const char* what, int trial) {
    static const char* names[6] = {"ma page", "ma weight", "la page", "la weight", "las page", "las weight"};
    for (int i = 0; i < 6; i++)
        for (size_t j = 0; j < want.q[i].size(); j++)
            ASSERT_EQ(want.q[i][j], got.q[i][j]) << what << " trial " << trial << ": " << names[i] << " " << j;
    ASSERT_EQ(want.rd, got.rd) << what << " trial " << trial;
    ASSERT_EQ(want.wr, got.wr) << what << " trial " << trial;
}

// Queue states: empty, packed and sorted with pages of the drive (often full), or any contents at all
// (holes before the end, a page twice, weights out of order).
void random_queue(tdisk* td, std::mt19937& rng, uint32_t* tp, uint32_t* wt, bool ascending, uint32_t empty_w) {
    uint32_t depth = td->promote_q.qdepth;
    // Empties the whole depth first, so that entries past the n filled below carry the end marker
    // and the empty weight.
    for (uint32_t i = 0; i < depth; i++) {
        tp[i] = td->maxpages;
        wt[i] = empty_w;
    }
    // Kind 0 stays empty, 1 is full and sorted, 2 is sorted with 1 to depth entries, and 3 is left
    // disordered. Cache pages are not drawn.
    uint32_t kind = rng() % 4, pages = td->maxpages - td->cpages;
    if (kind == 0) return;
    uint32_t n = kind == 1 ? depth : 1 + rng() % depth;
    for (uint32_t i = 0; i < n; i++) {
        tp[i] = rng() % pages;
        wt[i] = rng() % 24;
    }
    if (kind == 3) {
        for (uint32_t i = 0; i < depth; i++) {
            if (rng() % 6 == 0) tp[i] = td->maxpages;
            // The test of i keeps entry 0 from taking a remainder by zero. The copied value may
            // itself be the end marker, which makes another hole.
            if (rng() % 8 == 0 && i) tp[i] = tp[rng() % i];
            if (rng() % 5 == 0) wt[i] = rng();
        }
        return;
    }
    std::vector<std::pair<uint32_t, uint32_t>> e;
    for (uint32_t i = 0; i < n; i++) e.push_back({wt[i], tp[i]});
    // Stable, so equal weights keep the order they were drawn in and the start state does not
    // depend on the library's sort.
    std::stable_sort(e.begin(), e.end(), [ascending](auto a, auto b) { return ascending ? a.first < b.first : a.first > b.first; });
    for (uint32_t i = 0; i < n; i++) {
        wt[i] = e[i].first;
        tp[i] = e[i].second;
    }
}

void random_pages(zid* z, tdisk* td, std::mt19937& rng) {
    z->clock_ms = 100000 + rng() % 1000;
    td->activity_expiry = 5000;
    td->policy = rng() % 6;
    // Leaves out 3, which would end every least-active walk with -96 at its first page that is not
    // frozen.
    static const uint32_t kLeastPolicies[] = {0, 1, 2, 4, 5, 6};
    td->least_weight_policy = kLeastPolicies[rng() % 6];
    td->rd_shift = rng() % 3;
    td->wr_shift = rng() % 3;
    td->lowactth = rng() % 4;
    // On in about a third of the trials; there the pages of rigidity 50 set below are frozen,
    // elsewhere the 50 only adds to their least-active value.
    td->rigidity_freeze_threshold = rng() % 3 == 0 ? 40 : 0;
    uint32_t hot = 1 + rng() % 6;  // activity spread: a few distinct weights make many ties
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        PageRef p = at(td, tp);
        bool active = rng() % 3 != 0;
        td->pagecuractivevalueRD[p.reg][p.off] = active ? rng() % (hot * 4) : 0;
        td->pagecuractivevalueWR[p.reg][p.off] = active ? rng() % (hot * 2) : 0;
        // About one page in eight is 9000 ms old, past the expiry of 5000; the others are under
        // 3000 and stay live.
        td->pagelastaccesstime[p.reg][p.off] = (uint32_t)z->clock_ms - (rng() % 8 == 0 ? 9000 : rng() % 3000);
        td->pagereads[p.reg][p.off] = rng() % (hot * 8);
        td->pagewrites[p.reg][p.off] = rng() % (hot * 4);
        td->pageblockcount[p.reg][p.off] = rng() % 64;
        td->pagewrblockcount[p.reg][p.off] = rng() % 64;
        uint32_t k = rng() % 16;
        td->rigidity[p.reg][p.off] = k == 0 ? QX_RIGIDITY_LOCKED : k == 1 ? 50 : (uint8_t)(k < 8 ? 0 : k);
        uint32_t t = rng() % 10;
        // Half the pages are slow, four in ten fast, and one in ten gets tier 2, which both walks
        // must pass over.
        td->vdevmap[p.reg][p.off] = t < 5 ? 1 : t < 9 ? 0 : 2;
    }
    qx_promote_clear_history(td);
    td->promote_history_exclude = rng() % 2;
    // Three random pairs put at most six pages in the history, which counts only in the trials
    // where the exclusion is on.
    for (int i = 0; i < 3; i++) {
        td->matp = rng() % td->maxpages;
        td->latp = rng() % td->maxpages;
        qx_promote_history_add(td);
    }
}

struct Shape {
    uint32_t pages, fast, depth;
};

TEST(QueueDiffTest, UpdatesMatchTheWalkOnRandomDrivesAndQueues) {
    const Shape shapes[] = {{256, 128, 16}, {300, 90, 7}, {520, 260, 256}, {130, 100, 1}, {400, 200, 64}};
    // The fixed seed repeats the same states on every run, so a reported trial can be found again:
    // trial 85 is the sixth of the third shape, as each shape takes 40.
    std::mt19937 rng(2026);
    int trial = 0;
    for (const Shape& sh : shapes) {
        th::set_time_100ns(0);
        zid* z = th::boot_root();
        z->run = 1;
        z->tiering = 1;
        tdisk* td = make_policy_drive(z, Layout{sh.pages, sh.fast, 2});
        // save() and restore() take their lengths from this depth, so it must not change within a
        // trial. Depth 1 leaves a single entry to win or lose.
        td->promote_q.qdepth = sh.depth;
        for (int n = 0; n < 40; n++, trial++) {
            random_pages(z, td, rng);
            random_queue(td, rng, td->promote_q.ma_tpages, td->promote_q.ma_weights, false, QX_PQ_MA_EMPTY_WEIGHT);
            random_queue(td, rng, td->promote_q.la_tpages, td->promote_q.la_weights, true, QX_PQ_LA_EMPTY_WEIGHT);
            random_queue(td, rng, td->promote_q.las_tpages, td->promote_q.las_weights, true, QX_PQ_LA_EMPTY_WEIGHT);
            Saved before = save(td);
            // a few regions in turn, as a pass updates them, so each starts from what the last left
            uint32_t live_regions = (td->maxpages - td->cpages + td->pregion_size - 1) / td->pregion_size;
            // A region may be drawn twice; its second update then meets pages queued by the first.
            uint32_t regions[3] = {(uint32_t)(rng() % live_regions), (uint32_t)(rng() % live_regions),
                                   (uint32_t)(rng() % live_regions)};
            std::vector<int32_t> ref_rc, new_rc;
            for (uint32_t r : regions) {
                ref_update_ma_q(z, td, r);
                ref_rc.push_back(ref_update_la_q(td, r));
            }
            Saved want = save(td);
            // Puts queues and counters back, so that the engine's updates start from the state the
            // walk started from.
            restore(td, before);
            for (uint32_t r : regions) {
                qx_pscan_update_ma_q(td, r, td->policy);
                new_rc.push_back(qx_pscan_update_la_q(td, r, td->policy));
            }
            Saved got = save(td);
            expect_same(want, got, "ma+la", trial);
            // The return codes must match too, which compares the purge counts region by region.
            ASSERT_EQ(ref_rc, new_rc) << "trial " << trial;
        }
        th::shutdown_root();
    }
}

}  // namespace
}  // namespace pol
