// The special moves on small drives: copy-tier promote, demote and detach, the directed exchange, linear
// migration, the promote-immediate worker and ring, page-range locks and copies, and the relocation of a
// member's data area. Each is checked by map (memory and every member), data through the host path, queues
// and counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "moves_rig.h"
#include "qx_ddf_vmap.h"

namespace {

using hrig::Drive;

std::string consistent(Drive& d) { return hrig::check_consistent(d); }

// ---- copy tier ----------------------------------------------------------------------------------------

class CopyTier : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CopyTier, PromoteIntoFreePage) {
    Drive d(mv::copy_tier(GetParam()));
    tdisk* td = d.td;
    mv::promotes_on(d);
    uint32_t T = td->cbase + 1;
    mv::queue_pair(td, 0, 2, T);
    EXPECT_EQ(qx_promote_ct(d.z, td, 0), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, 2), 0);
    EXPECT_EQ(qx_tpage_get_vpage(td, 2), 1u);  // T's fast vpage
    EXPECT_EQ(qx_tpage_get_tier(td, T), 1);
    EXPECT_EQ(qx_tpage_get_vpage(td, T), 2u);  // the slow vpage MA left, holding its copy
    EXPECT_EQ(td->free_page_count, 3u);
    EXPECT_EQ(td->count, 1u);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
    EXPECT_EQ(td->ct_promote_page, td->maxpages);
    EXPECT_EQ(consistent(d), "");
}

// Every copy-tier page in use; a host page written after its promote is demoted by the commit, then the
// next slow page takes its fast vpage. The demoted page keeps its last write (mode 48 through the
// duplicate writes, mode 49 through the commit's copy).
TEST_P(CopyTier, PromoteWithCommit) {
    Drive d(mv::copy_tier(GetParam()));
    tdisk* td = d.td;
    mv::promotes_on(d);
    for (uint32_t j = 0; j < td->ct_pages; j++) {
        mv::queue_pair(td, 0, j, td->cbase + j);
        ASSERT_EQ(qx_promote_ct(d.z, td, 0), 0);
    }
    ASSERT_EQ(td->free_page_count, 0u);
    ASSERT_EQ(d.host_write(1, 7), 0);
    mv::queue_pair(td, 0, 6, 1);
    EXPECT_EQ(qx_promote_ct(d.z, td, 0), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, 1), 1);
    EXPECT_EQ(qx_tpage_get_tier(td, 6), 0);
    EXPECT_EQ(qx_tpage_get_vpage(td, 6), 1u);
    EXPECT_EQ(td->invalidate_ctpage_count, 1u);
    EXPECT_EQ(mv::free_ct(td), 0u);
    EXPECT_EQ(consistent(d), "");
}

TEST_P(CopyTier, RefusalsAndDetach) {
    Drive d(mv::copy_tier(GetParam()));
    tdisk* td = d.td;
    mv::promotes_on(d);
    td->avail = 0;
    EXPECT_EQ(qx_promote_ct(d.z, td, 0), QX_PROMOTE_BAD_Q);
    mv::queue_pair(td, 0, 2, 3);  // both slow: not a pair
    EXPECT_EQ(qx_promote_ct(d.z, td, 0), 0);
    EXPECT_EQ(td->invalid_rq, 1u);
    EXPECT_EQ(qx_tpage_get_tier(td, 2), 1);
    td->flags = 0;
    td->on = 1;  // the invalid pair turned promotion off (stop on error)
    mv::queue_pair(td, 0, 2, td->cbase);
    ASSERT_EQ(qx_promote_ct(d.z, td, 0), 0);
    ASSERT_EQ(qx_tpage_get_tier(td, 2), 0);
    if (GetParam() != QX_MODE_RESERVE) return;
    // Detach: the fast host page goes back to the slow vpage its copy-tier page holds.
    ASSERT_EQ(d.host_write(2, 9), 0);
    td->detach_mode = QX_MIGRATION_RUNNING;
    td->detachv0count = 1;
    qx_tier_flush_promote_q(td);
    mv::queue_pair(td, 0, td->maxpages, 2);
    td->avail = 1;
    EXPECT_EQ(qx_promote_ct(d.z, td, 0), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, 2), 1);
    EXPECT_EQ(qx_tpage_get_tier(td, td->cbase), 0);
    EXPECT_EQ(td->detachv0count, 0u);
    EXPECT_EQ(consistent(d), "");
    qx_tier_flush_promote_q(td);
    td->avail = 1;
    EXPECT_EQ(qx_promote_ct(d.z, td, 0), QX_CT_NO_DETACH);
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyTier, ::testing::Values(QX_MODE_COPYTIER, QX_MODE_RESERVE));

// ---- directed exchange -------------------------------------------------------------------------------

TEST(Directed, MovesOnlyWithPromotesOffAndReports) {
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    uint32_t ma = hrig::first_on_tier(td, 1), la = hrig::first_on_tier(td, 0);
    td->on = 1;
    EXPECT_EQ(qx_promote_directed(d.z, td, ma, la), QX_MOVE_PROMOTES_ON);
    EXPECT_EQ(qx_tpage_get_tier(td, ma), 1);  // promotes on: nothing done, and said so
    td->on = 0;
    td->active = 1;  // a page scan holds the drive
    EXPECT_EQ(qx_promote_directed(d.z, td, ma, la), QX_MOVE_BUSY);
    EXPECT_EQ(qx_tpage_get_tier(td, ma), 1);
    EXPECT_EQ(td->active, 1u);
    td->active = 0;
    EXPECT_EQ(qx_promote_directed(d.z, td, td->cbase, la), QX_MOVE_OUT_OF_RANGE);
    EXPECT_EQ(qx_promote_directed(d.z, td, la, ma), QX_MOVE_NOT_ON_TIERS);
    qx_tpage_href_inc(td, ma);
    EXPECT_EQ(qx_promote_directed(d.z, td, ma, la), QX_MOVE_BUSY);
    qx_tpage_href_dec(td, ma);
    EXPECT_EQ(qx_promote_directed(d.z, td, ma, la), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, ma), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, la), 1);
    EXPECT_EQ(td->user_promote, 0u);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
    EXPECT_EQ(consistent(d), "");
    // A failed exchange is rolled back and reported with its stage code.
    d.z->promote_test_fail_mode = 3;
    uint32_t ma2 = hrig::first_on_tier(td, 1), la2 = hrig::first_on_tier(td, 0);
    EXPECT_EQ(qx_promote_directed(d.z, td, ma2, la2), -QX_PX_LA_ENTRY);
    d.z->promote_test_fail_mode = 0;
    EXPECT_EQ(qx_tpage_get_tier(td, ma2), 1);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
    EXPECT_EQ(consistent(d), "");
}

// ---- linear migration --------------------------------------------------------------------------------

TEST(Linear, MigratesEveryPageToItsPlace) {
    Drive d(mv::single());
    tdisk* td = d.td;
    mv::promotes_on(d);
    ASSERT_EQ(consistent(d), "");
    int32_t rc = 0;
    int n = 0;
    for (; n < 40 && (rc = mv::linear_once(d)) == 0; n++) ASSERT_EQ(consistent(d), "") << "after cycle " << n;
    EXPECT_EQ(rc, 1);
    for (uint32_t tp = 1; tp < td->pages; tp++) EXPECT_EQ(qx_tpage_get_vpage(td, tp), tp);
    EXPECT_EQ(qx_tpage_get_vpage(td, 0), td->cbase);
    EXPECT_EQ(consistent(d), "");
    // A page already in place: a warning, nothing moved.
    EXPECT_EQ(qx_promote_linear_step(d.z, td, 3, 0), 0);
    td->mode = QX_MODE_TIERED;
    EXPECT_EQ(qx_promote_linear_step(d.z, td, 3, 0), QX_ERROR_MODE);
    td->mode = QX_MODE_SINGLE;
}

TEST(Linear, BusyFirstEntryTakesTheNext) {
    Drive d(mv::single());
    tdisk* td = d.td;
    mv::promotes_on(d);
    qx_tier_flush_promote_q(td);
    mv::queue_pair(td, 0, 1, td->maxpages);
    mv::queue_pair(td, 1, 2, td->maxpages);
    qx_tpage_href_inc(td, 1);
    EXPECT_EQ(qx_promote_linear_cycle(d.z, td, 0), 0);
    qx_tpage_href_dec(td, 1);
    EXPECT_EQ(qx_tpage_get_vpage(td, 2), 2u);
    EXPECT_NE(qx_tpage_get_vpage(td, 1), 1u);
    EXPECT_EQ(consistent(d), "");
}

// ---- promote-immediate worker and ring ------------------------------------------------------------------

struct PiCase {
    uint8_t ctrl;
    bool to_fast;
    uint8_t rigidity;
};

class Immediate : public ::testing::TestWithParam<PiCase> {};

TEST_P(Immediate, MovesAndLeavesRigidity) {
    PiCase c = GetParam();
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    mv::promotes_on(d);
    uint32_t p = hrig::first_on_tier(td, c.to_fast ? 1 : 0), partner = hrig::first_on_tier(td, c.to_fast ? 0 : 1);
    if (c.to_fast)
        mv::queue_pair(td, 0, td->maxpages, partner);
    else
        mv::queue_pair(td, 0, partner, td->maxpages);
    ASSERT_EQ(qx_tier_add_promote_immediate(td, p, 1, c.ctrl), 0);
    EXPECT_EQ(qx_promote_immediate(d.z, td, 0), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, p), c.to_fast ? 0 : 1);
    EXPECT_EQ(qx_tpage_get_rigidity(td, p), c.rigidity);
    EXPECT_EQ(td->pi_q.qi_avail, 0u);
    EXPECT_EQ(td->pi_q.qi_count, 1u);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
    bool map_only = c.ctrl == 242 || c.ctrl == 243;
    EXPECT_EQ(d.z->update_meta_full, map_only ? 1 : 0);
    if (map_only) {
        // Memory moved; the members still show the old map until the full rewrite.
        int64_t w = qx_ddf_read_vmap_entry(d.pdisks()[0], p);
        EXPECT_EQ(qx_vmap_word_tier((uint32_t)w), c.to_fast ? 1u : 0u);
        return;
    }
    int64_t w = qx_ddf_read_vmap_entry(d.pdisks()[0], p);
    EXPECT_EQ((w & QX_VMAP_LOCK) != 0, c.rigidity == QX_RIGIDITY_LOCKED);
    EXPECT_EQ(consistent(d), "");
}

INSTANTIATE_TEST_SUITE_P(Controls, Immediate,
                         ::testing::Values(PiCase{0, true, 0}, PiCase{5, true, 5}, PiCase{65, false, 1},
                                           PiCase{240, true, 254}, PiCase{241, false, 254}, PiCase{242, true, 254},
                                           PiCase{243, false, 254}, PiCase{254, true, 254}, PiCase{200, true, 0}));

TEST(ImmediateRing, AlreadyPlacedPagesAreLockedOnly) {
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    mv::promotes_on(d);
    uint32_t f = hrig::first_on_tier(td, 0);
    mv::queue_pair(td, 0, td->maxpages, f);
    ASSERT_EQ(qx_tier_add_promote_immediate(td, f, 2, 240), 0);  // f and f+1 are both on the fast tier
    ASSERT_EQ(qx_tpage_get_tier(td, f + 1), 0);
    EXPECT_EQ(qx_promote_immediate(d.z, td, 0), 0);
    for (uint32_t p : {f, f + 1}) {
        EXPECT_EQ(qx_tpage_get_tier(td, p), 0);
        EXPECT_EQ(qx_tpage_get_rigidity(td, p), QX_RIGIDITY_LOCKED);
        EXPECT_NE(qx_ddf_read_vmap_entry(d.pdisks()[0], p) & QX_VMAP_LOCK, 0);
    }
    EXPECT_EQ(qx_promote_q_find(td, f), 0u);
    EXPECT_EQ(td->pi_q.qi_count, 0u);
}

// No partner: the entry stays with its pages still to go; an entry that can never be worked is dropped.
TEST(ImmediateRing, StopsWithoutPartnerAndDropsUnworkable) {
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    mv::promotes_on(d);
    uint32_t s = hrig::first_on_tier(td, 1);
    ASSERT_EQ(qx_tier_add_promote_immediate(td, s, 1, 0), 0);
    EXPECT_EQ(qx_promote_immediate(d.z, td, 0), -4);
    EXPECT_EQ(td->pi_q.qi_avail, 1u);
    EXPECT_EQ(td->pi_q.tpages[0], s);
    ASSERT_EQ(qx_tier_flush_promote_immediate_q(td), 0);
    // Entries written past the add's checks (an older ring): dropped with a line, the ring empties.
    td->pi_q.tpages[0] = td->cbase - 1;
    td->pi_q.page_counts[0] = 2;
    td->pi_q.qi_avail = 1;
    td->pi_q.qtail_ptr = 1;
    EXPECT_EQ(qx_promote_immediate(d.z, td, 0), QX_MOVE_OUT_OF_RANGE);
    EXPECT_EQ(td->pi_q.qi_avail, 0u);
    EXPECT_EQ(td->pi_q.tpages[0], td->maxpages);
    td->mode = QX_MODE_COPYTIER;
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 0, 1, 0), QX_ERROR_INVALID);
    td->mode = QX_MODE_TIERED;
}

// Head and tail wrap; an entry worked behind a busy head: the entries before it move up into its slot,
// so the ring stays contiguous and later adds find the tail free.
TEST(ImmediateRing, HeadAndTailWrap) {
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    mv::promotes_on(d);
    td->pi_q.qi_depth = 4;
    uint32_t f = hrig::first_on_tier(td, 0);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(qx_tier_add_promote_immediate(td, f, 1, 240), 0);
        ASSERT_EQ(qx_tier_add_promote_immediate(td, f + 1, 1, 240), 0);
        ASSERT_EQ(qx_tier_add_promote_immediate(td, f + 2, 1, 240), 0);
        qx_tpage_href_inc(td, f);  // the head's page is busy: the next entry is worked
        EXPECT_EQ(qx_promote_immediate(d.z, td, 0), 0);
        EXPECT_EQ(td->pi_q.qi_avail, 2u);
        qx_tpage_href_dec(td, f);
        EXPECT_EQ(qx_promote_immediate(d.z, td, 0), 0);
        EXPECT_EQ(qx_promote_immediate(d.z, td, 0), 0);
        EXPECT_EQ(td->pi_q.qi_avail, 0u);
        EXPECT_EQ(td->pi_q.qhead_ptr, td->pi_q.qtail_ptr);
    }
    EXPECT_EQ(qx_promote_immediate(d.z, td, 0), QX_PROMOTE_NO_PAIR);
}

// ---- page-range commands -------------------------------------------------------------------------------

TEST(PageRange, LockAndUnlock) {
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    mv::queue_pair(td, 0, 6, 1);
    EXPECT_EQ(qx_tier_lock_pages(td, td->maxpages - 1, 2), QX_ERROR_GENERIC);
    EXPECT_EQ(qx_tpage_get_rigidity(td, td->maxpages - 1), 0);
    EXPECT_EQ(qx_tier_lock_pages(td, 5, 3), 0);
    for (uint32_t p = 5; p < 8; p++) {
        EXPECT_EQ(qx_tpage_get_rigidity(td, p), QX_RIGIDITY_LOCKED);
        for (pdisk* pd : d.pdisks()) EXPECT_NE(qx_ddf_read_vmap_entry(pd, p) & QX_VMAP_LOCK, 0);
    }
    EXPECT_EQ(qx_promote_q_find(td, 6), 0u);
    EXPECT_EQ(qx_tier_lock_pages_ram(td, 2, 0), 0);  // a count of 0 is one page
    EXPECT_EQ(qx_tpage_get_rigidity(td, 2), QX_RIGIDITY_LOCKED);
    EXPECT_EQ(qx_ddf_read_vmap_entry(d.pdisks()[0], 2) & QX_VMAP_LOCK, 0);
    EXPECT_EQ(qx_tier_unlock_pages(td, 5, 3), 0);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 6), 0);
    EXPECT_EQ(qx_ddf_read_vmap_entry(d.pdisks()[0], 6) & QX_VMAP_LOCK, 0);
}

// The three range forms at the end of the host's pages: a range that reaches a cache page or past the drive
// (a count of 0 counts as one page) is refused and changes nothing; one that stops short of them is worked.
// The default drive has 14 pages, 12 and 13 its cache pages.
enum class RangeForm { Lock, LockRam, Unlock };

struct RangeRow {
    uint32_t first, count;
    int32_t rc;
};

class PageRangeEnd : public ::testing::TestWithParam<RangeForm> {};

TEST_P(PageRangeEnd, RangeReachingTheCachePagesIsRefused) {
    const RangeForm form = GetParam();
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    ASSERT_EQ(td->maxpages, 14u);
    ASSERT_EQ(td->cbase, 12u);
    const bool unlock = form == RangeForm::Unlock, on_disk = form != RangeForm::LockRam;
    const uint8_t before = unlock ? QX_RIGIDITY_LOCKED : 0, after = unlock ? 0 : QX_RIGIDITY_LOCKED;
    auto disk_locked = [&](uint32_t p) {
        for (pdisk* pd : d.pdisks())
            if ((qx_ddf_read_vmap_entry(pd, p) & QX_VMAP_LOCK) == 0) return false;
        return true;
    };
    const RangeRow rows[] = {{12, 2, QX_ERROR_GENERIC}, {13, 1, QX_ERROR_GENERIC}, {13, 0, QX_ERROR_GENERIC},
                             {0, 14, QX_ERROR_GENERIC}, {12, 1, QX_ERROR_GENERIC}, {12, 0, QX_ERROR_GENERIC},
                             {11, 2, QX_ERROR_GENERIC}, {0, 13, QX_ERROR_GENERIC}, {11, 1, 0},
                             {11, 0, 0},                {0, 12, 0}};
    for (const RangeRow& r : rows) {
        SCOPED_TRACE(::testing::Message() << "first " << r.first << " count " << r.count);
        for (uint32_t p = 0; p < td->maxpages; p++) {
            ASSERT_EQ(qx_tpage_set_rigidity(td, p, before), 0);
            ASSERT_EQ(qx_ddf_set_vmap_lock(d.z, td, p, unlock ? 1 : 0), 0);
        }
        int32_t rc = form == RangeForm::Lock      ? qx_tier_lock_pages(td, r.first, r.count)
                     : form == RangeForm::LockRam ? qx_tier_lock_pages_ram(td, r.first, r.count)
                                                  : qx_tier_unlock_pages(td, r.first, r.count);
        EXPECT_EQ(rc, r.rc);
        const uint32_t end = r.rc == 0 ? r.first + std::max(r.count, 1u) : r.first;
        for (uint32_t p = 0; p < td->maxpages; p++) {
            const bool worked = p >= r.first && p < end;
            EXPECT_EQ(qx_tpage_get_rigidity(td, p), worked ? after : before) << "page " << p;
            EXPECT_EQ(disk_locked(p), worked && on_disk ? !unlock : unlock) << "page " << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PageRangeEnd, ::testing::Values(RangeForm::Lock, RangeForm::LockRam, RangeForm::Unlock),
                         [](const auto& info) {
                             return info.param == RangeForm::Lock      ? "Lock"
                                    : info.param == RangeForm::LockRam ? "LockRam"
                                                                       : "Unlock";
                         });

struct CopyCase {
    uint32_t mode;
    bool p_keeps, q_keeps;  // host data of p (q) unchanged; else p shows q's old data (mode 0) or q p's (mode 1)
};

class CopyTpages : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTpages, DataAndMap) {
    CopyCase c = GetParam();
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    td->on = 0;
    uint32_t p = 0, q = 5;
    uint32_t pt = qx_tpage_get_tier(td, p), pv = qx_tpage_get_vpage(td, p);
    uint32_t qt = qx_tpage_get_tier(td, q), qv = qx_tpage_get_vpage(td, q);
    EXPECT_EQ(qx_promote_copy_tpages(td, p, q, 1, c.mode, 1, 0), 0);
    EXPECT_EQ((uint32_t)qx_tpage_get_tier(td, p), qt);
    EXPECT_EQ(qx_tpage_get_vpage(td, p), qv);
    EXPECT_EQ((uint32_t)qx_tpage_get_tier(td, q), pt);
    EXPECT_EQ(qx_tpage_get_vpage(td, q), pv);
    EXPECT_EQ(qx_tpage_get_rigidity(td, p), QX_RIGIDITY_LOCKED);
    EXPECT_EQ(d.z->update_meta_full, 1);
    std::vector<uint8_t> out;
    ASSERT_EQ(d.host_read(p, out), 0);
    EXPECT_EQ(out, Drive::pattern(c.p_keeps ? p : q, 1, d.page_bytes()));
    ASSERT_EQ(d.host_read(q, out), 0);
    EXPECT_EQ(out, Drive::pattern(c.q_keeps ? q : p, 1, d.page_bytes()));
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyTpages,
                         ::testing::Values(CopyCase{0, false, false}, CopyCase{1, true, false}, CopyCase{2, true, true},
                                           CopyCase{3, true, true}, CopyCase{9, false, false}));

TEST(PageRange, CopyRefusals) {
    Drive d(hrig::Options{});
    tdisk* td = d.td;
    td->on = 1;
    EXPECT_EQ(qx_promote_copy_tpages(td, 0, 5, 1, 2, 0, 0), -68);
    td->on = 0;
    EXPECT_EQ(qx_promote_copy_tpages(td, 0, td->maxpages - 1, 2, 2, 0, 0), -56);
    // A run that reaches a cache page, either way: a cache page on a host's place would not mount again.
    EXPECT_EQ(qx_promote_copy_tpages(td, td->cbase - 1, 0, 2, 2, 0, 0), -56);
    EXPECT_EQ(qx_promote_copy_tpages(td, 0, td->cbase, 1, 2, 0, 0), -56);
    const uint32_t cache_tier = (uint32_t)qx_tpage_get_tier(td, td->cbase);
    const uint32_t cache_vpage = qx_tpage_get_vpage(td, td->cbase);
    EXPECT_EQ(qx_promote_copy_vpages(td, cache_vpage, cache_tier, 0, 1 - cache_tier, 1, 2, 0, 0), -56);
    EXPECT_EQ(qx_promote_copy_vpages(td, 0, 1 - cache_tier, cache_vpage, cache_tier, 1, 2, 0, 0), -56);
    EXPECT_EQ(d.z->update_meta_full, 0);
    EXPECT_EQ(consistent(d), "");
    EXPECT_EQ(qx_promote_copy_tpages(td, 0, 1, 2, 2, 0, 0), -60);
    EXPECT_EQ(qx_promote_copy_vpages(td, 0, 2, 1, 1, 1, 2, 0, 0), -84);
    EXPECT_EQ(qx_promote_copy_vpages(td, 0, 0, td->vpages[0] - 1, 0, 2, 2, 0, 0), -56);
    EXPECT_EQ(qx_promote_copy_vpages(td, 0, 0, 1, 0, 2, 2, 0, 0), -60);
    // Refused before anything moves: a drive with no spare page for a pair's data (a map-only copy needs
    // none), a mode whose moves the import does not place. (A move left for the import's recovery is placed
    // first, and refuses the copy only while its members refuse that: moves_fault_test.cpp.)
    auto word = [td](uint32_t tp) { return qx_vmap_word(qx_tpage_get_tier(td, tp), qx_tpage_get_vpage(td, tp)); };
    std::vector<uint32_t> map_before;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) map_before.push_back(word(tp));
    const uint32_t cpages = td->cpages;
    td->cpages = 0;
    EXPECT_EQ(qx_promote_copy_tpages(td, 0, 5, 2, 2, 0, 0), -95);
    EXPECT_EQ(qx_promote_copy_vpages(td, 0, 0, 0, 1, 1, 3, 0, 0), -95);
    td->cpages = cpages;
    td->mode = QX_MODE_CONCAT;
    EXPECT_EQ(qx_promote_copy_tpages(td, 0, 5, 1, 0, 0, 0), -95);
    td->mode = QX_MODE_TIERED;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) EXPECT_EQ(word(tp), map_before[tp]) << tp;
    EXPECT_EQ(d.z->update_meta_full, 0);
    // A vpage run swapped between the tiers: the pages keep their data (mode 2).
    uint32_t a = qx_vmap_find_tpage(td, 0, 0), b = qx_vmap_find_tpage(td, 0, 1);
    EXPECT_EQ(qx_promote_copy_vpages(td, 0, 0, 0, 1, 1, 2, 0, 0), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, a), 1);
    EXPECT_EQ(qx_tpage_get_tier(td, b), 0);
    EXPECT_EQ(hrig::check_host_data(d), "");
}

// ---- relocation ---------------------------------------------------------------------------------------------

// A member slot over m as the bind leaves it for the sector routines (no metadata needed here).
pdisk* member_slot(std::shared_ptr<th::Member> m) {
    zid* z = qx_global_zid;
    if (!z->sector_buf) qx_malloc_ddf_buffers(z);
    pdisk* pd = &z->pdisks[0];
    pd->dev_handle = m.get();
    pd->secsize = 512;
    pd->addr_shift = 9;
    pd->maxaddr = m->sectors * 512;
    pd->max_transfer_size = m->max_transfer;
    pd->status = QX_PD_INITIALISED;
    return pd;
}

struct RelocCase {
    uint64_t length, dest;  // sectors
};

class Relocate : public ::testing::TestWithParam<RelocCase> {};

TEST_P(Relocate, DataFoundAtItsNewPlace) {
    RelocCase c = GetParam();
    hrig::Machine machine;
    th::boot_root();
    auto m = th::make_member((64ull << 20) / 512, 512, 0x10000);
    pdisk* pd = member_slot(m);
    std::vector<uint8_t> data(c.length * 512), cp(8 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13 + (i >> 9));
    for (size_t i = 0; i < cp.size(); i++) cp[i] = (uint8_t)(i * 5 + 1);
    m->write(0, data.data(), data.size());
    m->write(100000, cp.data(), cp.size());
    EXPECT_EQ(qx_promote_relocate_pdisk(qx_global_zid, pd), QX_MOVE_OUT_OF_RANGE);  // nothing pending
    pd->ddf_remap_con = 1;
    pd->remap_tresh = c.length;
    pd->remap_off = c.dest;
    pd->remap_cp_sectors = 8;
    pd->remap_cp_end = 100008;
    EXPECT_EQ(qx_promote_relocate_pdisk(qx_global_zid, pd), 0);
    EXPECT_EQ(pd->ddf_remap_con, 0);
    std::vector<uint8_t> got(data.size()), gotcp(cp.size());
    m->read(c.dest, got.data(), got.size());
    m->read(c.dest - 8, gotcp.data(), gotcp.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(gotcp, cp);
    th::shutdown_root();
}

INSTANTIATE_TEST_SUITE_P(Ranges, Relocate,
                         ::testing::Values(RelocCase{4096, 20000},  // apart, several chunks
                                           RelocCase{4096, 1000},   // overlapping: copied from the end
                                           RelocCase{10000, 9000}));

TEST(RelocateFaults, FailedWriteStopsAndReports) {
    hrig::Machine machine;
    th::boot_root();
    auto m = th::make_member((64ull << 20) / 512, 512, 0x10000);
    pdisk* pd = member_slot(m);
    pd->ddf_remap_con = 1;
    pd->remap_tresh = 2048;
    pd->remap_off = 8192;
    m->fail_next(th::Dir::write, -6, QX_DDF_IO_ATTEMPTS);
    int32_t rc = qx_promote_relocate_pdisk(qx_global_zid, pd);
    EXPECT_LT(rc, 0) << m->writes;
    EXPECT_EQ(pd->ddf_remap_con, 1);  // still pending
    uint32_t st = pd->status;
    pd->status = QX_NONE;
    EXPECT_EQ(qx_promote_relocate_pdisk(qx_global_zid, pd), QX_ERROR_GENERIC);
    pd->status = st;
    th::shutdown_root();
}

// A write that stops part way (a short write) during an overlapping move: what it tore of the old place is
// put back, what was moved goes back, and the relocation stays pending. With the destination closer than
// one transfer, the torn write reaches into its own chunk's source.
TEST(RelocateFaults, StoppedOverlappingMoveLeavesTheOldPlaceWhole) {
    hrig::Machine machine;
    struct Stop {
        uint64_t length, dest;
        uint32_t nth;  // the write that stops
    };
    for (Stop c : {Stop{2048, 64, 0}, Stop{2048, 64, 9}, Stop{2048, 1000, 5}, Stop{2048, 1000, 15}}) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " dest " + std::to_string(c.dest) + " write " +
                     std::to_string(c.nth));
        th::boot_root();
        auto m = th::make_member((64ull << 20) / 512, 512, 0x10000);
        pdisk* pd = member_slot(m);
        std::vector<uint8_t> data(c.length * 512);
        for (size_t i = 0; i < data.size(); i++) {
            uint32_t sector_mix = (uint32_t)(i >> 9) * 2654435761u;  // no two sectors alike
            data[i] = (uint8_t)(i * 13 + (sector_mix >> 24) + (sector_mix >> 11));
        }
        m->write(0, data.data(), data.size());
        th::BlockFault f;
        f.when = th::Dir::write;
        f.short_bytes = 0x10000 / 2;
        f.after = c.nth;
        m->faults.push_back(f);
        pd->ddf_remap_con = 1;
        pd->remap_tresh = c.length;
        pd->remap_off = c.dest;
        EXPECT_LT(qx_promote_relocate_pdisk(qx_global_zid, pd), 0);
        EXPECT_TRUE(m->faults.empty());
        EXPECT_EQ(pd->ddf_remap_con, 1);
        std::vector<uint8_t> got(data.size());
        m->read(0, got.data(), got.size());
        EXPECT_TRUE(got == data) << "the old place is not whole";
        th::shutdown_root();
    }
}

}  // namespace
