// The full-table counts against the page-by-page walk they replaced (kept here as it was): on random page
// activity, rigidities, tiers, programmable marks and reference words, with and without ageing, forced
// locks and the single-mode linear check, both must leave the same counts and per-page values.
#include <random>
#include <vector>

#include "policy_fixture.h"

namespace pol {
namespace {

// Carries one pass of the reference walk. The test sets the three switches and slow_range before
// the walk starts; fast_in_slow and linear add up over all regions and are compared at the end
// with the drive's fast_pages_in_slow_range and linear_convert_count.
struct RefPass {
    bool age, force, force_accessed;
    uint32_t slow_range, fast_in_slow = 0, linear = 0;
};

// The order of the steps is part of what is compared: several counts use a value that a later step
// changes, so moving a step changes the expected result.
void ref_count_page(zid* z, tdisk* td, RefPass* pass, uint32_t r, uint32_t p) {
    PageRef at_p = at(td, p);
    uint32_t reg = at_p.reg, off = at_p.off;
    uint32_t prog = td->pagecountprogrammable[reg][off];
    if (prog != QX_PCOUNT_UNSET && qx_tpage_count_by_mode(td, reg, off) - prog > td->activity_threshold) {
        td->pages_over_threshold++;
        td->pageregionprogcount[r]++;
        // Dropping the mark once it has been counted keeps the page from being counted again until
        // a new mark is set.
        td->pagecountprogrammable[reg][off] = QX_PCOUNT_UNSET;
    }
    uint8_t tier = td->vdevmap[reg][off];
    if (tier == 0) td->pageregionfastpages[r]++;
    uint8_t rig = td->rigidity[reg][off];
    // The region sum and the locked count take the rigidity as it stood before this pass. A page
    // aged from 5 to 4 adds 5, and a page locked by the force step further down is not yet in
    // lockedpages.
    if (rig < QX_RIGIDITY_INVALID) td->pageregionrigidity[r] += rig;
    if (rig == QX_RIGIDITY_LOCKED) td->lockedpages[tier == 0 ? 0 : 1]++;
    if (pass->age) {
        // The local copy is lowered together with the stored value, so the freeze test below sees
        // the aged one: with a freeze threshold of 40, a page going from 40 to 39 is no longer
        // frozen.
        if (rig >= 1 && rig <= QX_RIGIDITY_AGEING_MAX) td->rigidity[reg][off] = --rig;
        // A reference word with its top bit set reads as negative and is cleared, but only on an
        // ageing pass: 0xFFFFFFFF becomes 0, while 1 or 2 stays.
        if ((int32_t)td->page_ref_count[reg][off] < 0) td->page_ref_count[reg][off] = 0;
    }
    if (tier == 0) {
        // Counted before the expiry step clears the read value, so a page that expires in this
        // pass can still count as active.
        if (td->pagecuractivevalueRD[reg][off]) td->fast_active_pages++;
        if (p < pass->slow_range) pass->fast_in_slow++;
    }
    if (td->mode == QX_MODE_SINGLE && tier == td->linear_target_tier) {
        // Page 0 counts whenever it is on the target tier of a drive with pages, whatever its map
        // entry says. Any other visible page counts only when its entry differs from its own
        // number.
        if (p == 0) {
            if (td->pages) pass->linear++;
        } else if (p < td->pages && td->vpagemap[reg][off] != p) {
            pass->linear++;
        }
    }
    if (pass->force && tier <= 1 && td->force_lock_tier[tier]) {
        // With force_accessed set, a page whose last access time equals the counter reset time is
        // spared the lock; all others on a forced tier are locked.
        if (!pass->force_accessed || td->pagelastaccesstime[reg][off] != z->cnt_reset_time) {
            rig = QX_RIGIDITY_LOCKED;
            td->rigidity[reg][off] = rig;
        }
    }
    // An expired page loses its activity values and leaves here, so it never reaches the weight
    // test. With an expiry of 5000, an age of 9000 expires and one of exactly 5000 does not.
    if (qx_page_age_ms(z->clock_ms, td->pagelastaccesstime[reg][off]) > td->activity_expiry) {
        td->timedpageskipcount++;
        td->pagecuractivevalueRD[reg][off] = 0;
        td->pagecuractivevalueWR[reg][off] = 0;
        return;
    }
    // A freeze threshold of 0 turns freezing off; locked pages are left out either way.
    if (rig == QX_RIGIDITY_LOCKED || (td->rigidity_freeze_threshold && rig >= td->rigidity_freeze_threshold)) return;
    if (qx_page_weight(td, reg, off) > td->threshold) {
        td->pages_exceeding_thr++;
        // A heavy page counts as exceeding on either tier, but only one on tier 1 is a candidate
        // for promotion.
        if (tier == 1) {
            td->new_++;
            td->pageregionnewpromotes[r]++;
        }
    }
}

// The walk's share of the pass (the drive's start and end steps are the engine's own, unchanged).
void ref_walk(zid* z, tdisk* td, RefPass* pass) {
    uint32_t limit = td->maxpages - td->cpages;
    for (uint32_t r = 0; r < td->numpr; r++) {
        uint32_t start = r * td->pregion_size;
        // The region end is computed in 64 bits so the product cannot wrap, then cut to the limit.
        // With a limit of 10 and regions of 4, the regions cover 0-3, 4-7 and 8-9.
        uint64_t end = std::min<uint64_t>((uint64_t)(r + 1) * td->pregion_size, limit);
        td->pageregionnewpromotes[r] = 0;
        td->pageregionfastpages[r] = 0;
        td->pageregionrigidity[r] = 0;
        for (uint32_t p = start; p < end; p++) ref_count_page(z, td, pass, r, p);
    }
}

struct Snapshot {
    std::vector<uint64_t> v;
    void add(uint64_t x) { v.push_back(x); }
};

// Covers every page up to maxpages, including the last cpages that the walk skips, so a stray
// change there shows as a difference. The five values per page come first, in the order in which
// the test reads them back to restore the state.
Snapshot snapshot(tdisk* td) {
    Snapshot s;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        PageRef p = at(td, tp);
        s.add(td->rigidity[p.reg][p.off]);
        s.add(td->pagecuractivevalueRD[p.reg][p.off]);
        s.add(td->pagecuractivevalueWR[p.reg][p.off]);
        s.add(td->pagecountprogrammable[p.reg][p.off]);
        s.add(td->page_ref_count[p.reg][p.off]);
    }
    for (uint32_t r = 0; r < td->numpr; r++) {
        s.add(td->pageregionnewpromotes[r]);
        s.add(td->pageregionfastpages[r]);
        s.add(td->pageregionrigidity[r]);
        s.add(td->pageregionprogcount[r]);
    }
    for (uint64_t x : {(uint64_t)td->pages_over_threshold, (uint64_t)td->lockedpages[0], (uint64_t)td->lockedpages[1],
                       (uint64_t)td->fast_active_pages, (uint64_t)td->timedpageskipcount,
                       (uint64_t)td->pages_exceeding_thr, (uint64_t)td->new_})
        s.add(x);
    return s;
}

void randomize(zid* z, tdisk* td, std::mt19937& rng) {
    z->clock_ms = 200000 + rng() % 1000;
    td->activity_expiry = 5000;
    td->policy = rng() % 6;
    td->rd_shift = rng() % 3;
    td->wr_shift = rng() % 3;
    td->threshold = rng() % 4;
    td->activity_mode = rng() % 8;
    td->activity_threshold = rng() % 6;
    td->rigidity_freeze_threshold = rng() % 3 == 0 ? 40 : 0;
    // 0 leaves the tier alone, 1 forces the lock, and 2 on either tier also spares the pages
    // stamped with the reset time.
    td->force_lock_tier[0] = rng() % 4 == 0 ? uint8_t(1 + rng() % 2) : 0;
    td->force_lock_tier[1] = rng() % 4 == 0 ? uint8_t(1 + rng() % 2) : 0;
    td->rigidity_dec_period = rng() % 2 ? 3 : 0;
    td->rigidity_dec_countdown = rng() % 2;
    td->mode = rng() % 4 == 0 ? QX_MODE_SINGLE : QX_MODE_TIERED;
    td->linear_target_tier = rng() % 2;
    z->cnt_reset_time = (uint32_t)z->clock_ms - 100;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        PageRef p = at(td, tp);
        td->pagecuractivevalueRD[p.reg][p.off] = rng() % 3 ? rng() % 9 : 0;
        td->pagecuractivevalueWR[p.reg][p.off] = rng() % 3 ? rng() % 5 : 0;
        uint32_t k = rng() % 10;
        // One page in ten is 9000 old, past the expiry of 5000; one in ten carries the reset time;
        // the rest are less than 3000 old.
        td->pagelastaccesstime[p.reg][p.off] = k == 0 ? (uint32_t)z->clock_ms - 9000 : k == 1 ? z->cnt_reset_time : (uint32_t)z->clock_ms - rng() % 3000;
        td->pagereads[p.reg][p.off] = rng() % 20;
        td->pagewrites[p.reg][p.off] = rng() % 20;
        td->pageblockcount[p.reg][p.off] = rng() % 40;
        td->pagewrblockcount[p.reg][p.off] = rng() % 40;
        td->pagecountprogrammable[p.reg][p.off] = rng() % 3 ? QX_PCOUNT_UNSET : rng() % 10;
        uint32_t g = rng() % 12;
        td->rigidity[p.reg][p.off] = g == 0 ? QX_RIGIDITY_LOCKED : g == 1 ? 50 : g == 2 ? 63 : g == 3 ? 64 : (uint8_t)(g < 8 ? 0 : g);
        td->vdevmap[p.reg][p.off] = rng() % 2;
        td->page_ref_count[p.reg][p.off] = rng() % 8 == 0 ? 0xFFFFFFFFu : rng() % 3;
        td->vpagemap[p.reg][p.off] = rng() % 4 ? tp : rng() % td->maxpages;
    }
}

// Each trial runs the reference on the drive itself, puts back what it changed, runs the engine
// from the same state and compares the two snapshots.
TEST(FullTableCountsDiff, MatchTheWalkOnRandomPages) {
    th::set_time_100ns(0);
    zid* z = th::boot_root();
    z->run = 1;
    z->tiering = 1;
    tdisk* td = make_policy_drive(z, Layout{300, 120, 2});
    std::mt19937 rng(31);
    for (int trial = 0; trial < 60; trial++) {
        randomize(z, td, rng);
        td->lockedpages[0] = td->lockedpages[1] = 0;
        td->pages_over_threshold = td->fast_active_pages = td->timedpageskipcount = 0;
        for (uint32_t r = 0; r < td->numpr; r++) td->pageregionprogcount[r] = 0;
        std::vector<uint32_t> saved;
        Snapshot before = snapshot(td);
        uint32_t countdown = td->rigidity_dec_countdown;

        // the reference, with the pass's start as the engine takes it
        td->new_ = 0;
        td->pages_exceeding_thr = 0;
        if (td->rigidity_dec_countdown && td->rigidity_dec_period) td->rigidity_dec_countdown--;
        RefPass pass;
        // A countdown of 1 with a period of 3 has just dropped to 0, so this pass ages; with a
        // period of 0 it stays at 1 and nothing ages.
        pass.age = td->rigidity_dec_countdown == 0;
        pass.force = td->force_lock_tier[0] || td->force_lock_tier[1];
        pass.force_accessed = td->force_lock_tier[0] == 2 || td->force_lock_tier[1] == 2;
        int64_t split = (int64_t)td->vpages[1] - td->c_cpages - QX_EXCLUDED(td, 1);
        // The split is signed because the reserved and excluded pages can outnumber the tier's
        // pages; a negative result becomes an empty range instead of a huge one.
        pass.slow_range = split > 0 ? (uint32_t)split : 0;
        ref_walk(z, td, &pass);
        Snapshot want = snapshot(td);
        uint32_t want_linear = pass.linear, want_fast_in_slow = pass.fast_in_slow;

        // the engine from the same state
        size_t i = 0;
        // Only the per-page part of the snapshot is read back, in the order it was written. The
        // region counts other than pageregionprogcount, as well as new_ and pages_exceeding_thr,
        // keep the reference's results, so the engine has to start those over itself.
        for (uint32_t tp = 0; tp < td->maxpages; tp++) {
            PageRef p = at(td, tp);
            td->rigidity[p.reg][p.off] = (uint8_t)before.v[i++];
            td->pagecuractivevalueRD[p.reg][p.off] = (uint32_t)before.v[i++];
            td->pagecuractivevalueWR[p.reg][p.off] = (uint32_t)before.v[i++];
            td->pagecountprogrammable[p.reg][p.off] = (uint32_t)before.v[i++];
            td->page_ref_count[p.reg][p.off] = (uint32_t)before.v[i++];
        }
        td->lockedpages[0] = td->lockedpages[1] = 0;
        td->pages_over_threshold = td->fast_active_pages = td->timedpageskipcount = 0;
        for (uint32_t r = 0; r < td->numpr; r++) td->pageregionprogcount[r] = 0;
        // The reference may have lowered the countdown; the engine needs the old value to reach
        // the same ageing decision.
        td->rigidity_dec_countdown = countdown;
        ASSERT_EQ(qx_update_full_table_scan_counts(z, td), 0);
        Snapshot got = snapshot(td);
        ASSERT_EQ(want.v, got.v) << "trial " << trial;
        EXPECT_EQ(td->linear_convert_count, want_linear) << "trial " << trial;
        EXPECT_EQ(td->fast_pages_in_slow_range, want_fast_in_slow) << "trial " << trial;
        td->force_lock_tier[0] = td->force_lock_tier[1] = 0;
    }
    th::shutdown_root();
}

}  // namespace
}  // namespace pol
