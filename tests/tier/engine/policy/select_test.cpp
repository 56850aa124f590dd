// Region weights and candidate selection: page and region weights, least-active classes, the
// most-active and least-active queue updates, the pool choice and the locked-page fill.
#include <cstring>

#include "policy_fixture.h"

namespace pol {
namespace {

using PolicySelectTest = PolicyTest;

TEST_F(PolicySelectTest, PageWeightByPolicyAndShift) {
    struct Case {
        uint32_t policy;
        uint8_t rd_shift, wr_shift;
        uint32_t want;
    };
    const Case cases[] = {
        {0, 2, 0, 3}, {2, 2, 0, 3}, {4, 2, 0, 1}, {5, 0, 0, 1}, {1, 2, 0, 13}, {3, 0, 1, 5}, {9, 1, 1, 8},
    };
    set_activity(td, 200, 3, 1, 0);
    PageRef p = at(td, 200);
    for (const Case& c : cases) {
        td->policy = c.policy;
        td->rd_shift = c.rd_shift;
        td->wr_shift = c.wr_shift;
        EXPECT_EQ(qx_page_weight(td, p.reg, p.off), c.want) << "policy " << c.policy;
    }
}

TEST_F(PolicySelectTest, RegionWeightByPolicy) {
    td->pageregionreads[4] = 10;
    td->pageregionwrites[4] = 20;
    td->pageregionrdblocks[4] = 300;
    td->pageregionwrblocks[4] = 4000;
    const uint64_t want[6] = {10, 30, 300, 4300, 20, 4000};
    for (uint32_t pol = 0; pol < 6; pol++) {
        td->policy = pol;
        EXPECT_EQ(qx_pscan_region_weight(td, 4), want[pol]) << pol;
    }
    td->policy = 6;
    EXPECT_EQ(qx_pscan_region_weight(td, 4), 10u);
    EXPECT_TRUE(th::printed("illegal promote policy setting 6"));
}

TEST_F(PolicySelectTest, LeastActiveWeightClasses) {
    td->lowactth = 3;
    EXPECT_EQ(qx_la_weight_class(td, 0), 0u);
    EXPECT_EQ(qx_la_weight_class(td, 2), 1u);
    EXPECT_EQ(qx_la_weight_class(td, 24), 5u);
    EXPECT_LT(qx_la_weight_class(td, ~0ull), 0xFFFFFFFFu);  // never the empty marker
}

TEST_F(PolicySelectTest, PageAgeIsModularAcrossTheWrapOfTheStamps) {
    EXPECT_EQ(qx_page_age_ms(0x100000010ull, 0xFFFFFFF0u), 0x20u);
    EXPECT_EQ(qx_page_age_ms(5000, 1000), 4000u);
}

TEST_F(PolicySelectTest, MostActiveUpdateInsertsSortsAndRepositions) {
    uint32_t r = qx_tpage_pageregion(td, 200);
    uint32_t first = r * td->pregion_size;
    // slow pages of the region with weights 3, 9, 0, 5; a fast page with weight 50 elsewhere
    uint32_t w[4] = {3, 9, 0, 5};
    for (uint32_t i = 0; i < 4; i++) set_activity(td, first + i, w[i], 0, 0);
    qx_pscan_update_ma_q(td, r, td->policy);
    EXPECT_EQ(td->promote_q.ma_tpages[0], first + 1);
    EXPECT_EQ(td->promote_q.ma_tpages[1], first + 3);
    EXPECT_EQ(td->promote_q.ma_tpages[2], first + 0);
    EXPECT_EQ(td->promote_q.ma_tpages[3], td->maxpages);  // weight 0 is never inserted
    // the page of weight 3 becomes the hottest: repositioned, not duplicated
    set_activity(td, first, 20, 0, 0);
    qx_pscan_update_ma_q(td, r, td->policy);
    EXPECT_EQ(td->promote_q.ma_tpages[0], first);
    EXPECT_EQ(td->promote_q.ma_weights[0], 20u);
    EXPECT_EQ(qx_promote_q_find(td, first), 1u);
    // fast pages never enter the most-active queue
    uint32_t fr = qx_tpage_pageregion(td, 10);
    set_activity(td, 10, 50, 0, 0);
    qx_pscan_update_ma_q(td, fr, td->policy);
    EXPECT_EQ(qx_promote_q_find(td, 10), 0u);
}

// The regions are a fixed number, each a whole number of pages: past the drive's host pages (its cache
// pages, and whole regions beyond its end) lie regions with nothing to rank, in every mode. Their update
// is no program error.
TEST_F(PolicySelectTest, MostActiveUpdateOfRegionsPastTheHostPagesIsQuiet) {
    ASSERT_GT(td->numpr * td->pregion_size, td->maxpages) << "the layout has regions past the host pages";
    for (uint32_t tp = 0; tp < td->pages; tp++) set_activity(td, tp, 3, 1, 0);
    for (uint32_t r = 0; r < td->numpr; r++) qx_pscan_update_ma_q(td, r, td->policy);
    EXPECT_FALSE(th::printed("program error"));
    EXPECT_NE(td->promote_q.ma_tpages[0], td->maxpages) << "the regions with slow pages were ranked";
}

TEST_F(PolicySelectTest, LeastActiveQueueHoldsTheColdestFastPageFirst) {
    uint32_t r = 0;  // region 0: fast pages 0..pregion_size-1
    uint32_t n = td->pregion_size;
    for (uint32_t i = 0; i < n; i++) set_counts(td, i, 100 - i * 10, 0);  // page n-1 is the coldest
    EXPECT_GE(qx_pscan_update_la_q(td, r, td->policy), 0);
    EXPECT_EQ(td->promote_q.la_tpages[0], n - 1);
    for (uint32_t i = 1; i < n; i++) EXPECT_LE(td->promote_q.la_weights[i - 1], td->promote_q.la_weights[i]);
    // slow pages of the pool region go to the least-active slow-tier queue
    uint32_t sr = qx_tpage_pageregion(td, 200);
    qx_pscan_update_la_q(td, sr, td->policy);
    EXPECT_NE(td->promote_q.las_tpages[0], td->maxpages);
    EXPECT_EQ(tier_of(td, td->promote_q.las_tpages[0]), 1u);
}

TEST_F(PolicySelectTest, LeastActiveUpdateIllegalSettingsAndHistoryExclusion) {
    td->least_weight_policy = 3;
    EXPECT_EQ(qx_pscan_update_la_q(td, 0, td->policy), -96);
    EXPECT_TRUE(th::printed("illegal least weight policy setting 3"));
    td->least_weight_policy = 0;

    for (uint32_t i = 0; i < td->pregion_size; i++) set_counts(td, i, 50, 0);
    set_counts(td, 2, 0, 0);  // the coldest: entry 0
    qx_pscan_update_la_q(td, 0, td->policy);
    ASSERT_EQ(td->promote_q.la_tpages[0], 2u);
    // page 2 was just exchanged: with the exclusion on it is purged and not inserted again
    td->promote_history_exclude = 1;
    td->matp = 200;
    td->latp = 2;
    qx_promote_history_add(td);
    EXPECT_EQ(qx_pscan_update_la_q(td, 0, td->policy), 1);
    EXPECT_EQ(qx_promote_q_find(td, 2), 0u);
    qx_pscan_update_la_q(td, 0, td->policy);
    EXPECT_EQ(qx_promote_q_find(td, 2), 0u);
}

// Regions with the same activity and fast pages weigh the same under region policy 2, whichever of
// them is picked first.
TEST_F(PolicySelectTest, PoolWeightsStayOnOneScaleAfterAPick) {
    td->enable = 1;
    td->leastpageregionweightcalcpolicy = 2;
    td->minv0 = 1;
    for (uint32_t r = 0; r < td->numpr; r++) {
        td->pageregionfastpages[r] = 2;
        td->pageregionreads[r] = 7;
    }
    td->pageregionreads[0] = td->pageregionreads[40] = 5;  // weighed before and after the first pick
    td->pageregionreads[9] = 1;                             // the least active region
    EXPECT_EQ(qx_pscan_update_la_pool(z, td), 0);
    EXPECT_EQ(td->curprregion, 9u);
    EXPECT_EQ(td->pageregionlaweight[0], td->pageregionlaweight[40]);
    EXPECT_GT(td->pageregionlaweight[9], td->pageregionlaweight[40]);
}

TEST_F(PolicySelectTest, PoolChoicePerRegionPolicy) {
    td->enable = 1;
    td->minv0 = 2;
    auto reset = [&] {
        for (uint32_t r = 0; r < td->numpr; r++) {
            td->pageregionfastpages[r] = 4;
            td->pageregionreads[r] = 100;
            td->pageregionpolicycount[r] = 100;
            td->pageregionlastpolicycount[r] = 0;
        }
        td->curprregion = td->numpr;
        td->chk_nr = 0;
    };
    // policy 0: an idle region has the largest weight, not 0
    reset();
    td->leastpageregionweightcalcpolicy = 0;
    for (uint32_t r = 0; r < td->numpr; r++) td->pageregionpolicycount[r] = 1ull << 40;  // weight 2^26
    td->pageregionpolicycount[12] = 0;
    qx_pscan_update_la_pool(z, td);
    EXPECT_EQ(td->curprregion, 12u);
    EXPECT_EQ(td->pageregionlaweight[12], (uint64_t)td->max_region_la_weight + 1);

    // ties: the lower region wins; a region below minv0 fast pages is never picked
    for (uint32_t calc : {1u, 2u, 3u}) {
        SCOPED_TRACE(calc);
        reset();
        td->leastpageregionweightcalcpolicy = calc;
        td->pageregionreads[20] = td->pageregionreads[30] = 0;
        td->pageregionpolicycount[20] = td->pageregionpolicycount[30] = 0;
        td->pageregionreads[5] = td->pageregionpolicycount[5] = 0;
        td->pageregionfastpages[5] = 1;  // below minv0
        qx_pscan_update_la_pool(z, td);
        EXPECT_EQ(td->curprregion, 20u);
        EXPECT_EQ(td->pageregionlaweight[5], 0u);
    }

    // an illegal region policy weighs nothing
    reset();
    td->leastpageregionweightcalcpolicy = 7;
    EXPECT_EQ(qx_pscan_update_la_region(td, 0), -1);
}

TEST_F(PolicySelectTest, PoolUpdateCadenceFollowsIdleness) {
    td->enable = 1;
    td->minv0 = 1;
    for (uint32_t r = 0; r < td->numpr; r++) td->pageregionfastpages[r] = 1;
    td->no_act_cnt = 0;  // active host: every other scan
    td->chk_nr = 0;
    int weighed = 0;
    for (int i = 0; i < 4; i++) {
        td->pool_max_weight = 12345;
        qx_pscan_update_la_pool(z, td);
        if (td->pool_max_weight != 12345) weighed++;
    }
    EXPECT_EQ(weighed, 2);
    td->no_act_cnt = 5;  // long idle: every scan
    td->chk_nr = 0;
    weighed = 0;
    for (int i = 0; i < 4; i++) {
        td->pool_max_weight = 12345;
        qx_pscan_update_la_pool(z, td);
        if (td->pool_max_weight != 12345) weighed++;
    }
    EXPECT_EQ(weighed, 4);
}

TEST_F(PolicySelectTest, LockedFillPlacesEachPageOnceAndWarnsNearTheLimit) {
    td->pi_q.qi_avail = 1;
    set_counts(td, 200, 9, 0);
    set_counts(td, 201, 4, 0);
    set_counts(td, 3, 30, 0);
    for (uint32_t tp = 0; tp < 128; tp++)
        if (tp != 3) qx_tpage_set_rigidity(td, tp, QX_RIGIDITY_LOCKED);
    EXPECT_EQ(qx_pscan_check_locked_pages(z, td), 0);
    EXPECT_EQ(td->promote_q.ma_tpages[0], 200u);
    EXPECT_EQ(td->promote_q.ma_tpages[1], 201u);
    EXPECT_EQ(td->promote_q.la_tpages[0], 3u);
    EXPECT_TRUE(th::printed("tier 0 locked pages"));
    EXPECT_EQ(qx_pscan_check_locked_pages(z, td), 0);  // a second fill changes nothing
    EXPECT_EQ(qx_promote_q_find(td, 3), 1u);
    EXPECT_EQ(qx_promote_q_find(td, 200), 1u);
}

TEST_F(PolicySelectTest, QueueUpdateBacksOffWhileACommandHoldsTheQueues) {
    set_activity(td, 200, 9, 0, 0);
    std::memset(td->scanrdpregionmap, 0xFF, td->numpr / 8);
    ASSERT_TRUE(qx_pq_trylock(td));
    EXPECT_EQ(qx_pscan_update_promote_qs(z, td, td->numpr), 0);
    EXPECT_EQ(qx_promote_q_find(td, 200), 0u);
    qx_pq_unlock(td);
    EXPECT_EQ(qx_pscan_update_promote_qs(z, td, td->numpr), 0);
    EXPECT_EQ(qx_promote_q_find(td, 200), 1u);
}

}  // namespace
}  // namespace pol
