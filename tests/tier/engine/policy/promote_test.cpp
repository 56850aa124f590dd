// Promote passes and cycles: budgets, the refusals and the pair choice, without and with a move.
#include "policy_fixture.h"

namespace pol {
namespace {

struct PolicyPromoteTest : PolicyTest {
    void SetUp() override {
        PolicyTest::SetUp();
        td->enable = 1;
        qx_atomic_set(&z->scan_running, 1);
    }
};

TEST_F(PolicyPromoteTest, FlushWithNothingAvailableRunsNoCycleButEndsThePass) {
    td->flush = 1;
    td->avail = 0;
    z->clock_ms = 777;
    EXPECT_EQ(qx_promote_check(z, td), 0);
    EXPECT_EQ(td->flush, 0);
    EXPECT_EQ(td->last_promote_time, 777u);
    EXPECT_EQ(td->count, 0u);
}

TEST_F(PolicyPromoteTest, RefusalsOfThePass) {
    // a cycle elsewhere holds the drive
    qx_atomic_set(&td->active, 1);
    EXPECT_EQ(qx_promote_check(z, td), QX_PROMOTE_SKIPPED);
    EXPECT_EQ(td->pmt_skip, 1u);
    qx_atomic_set(&td->active, 0);
    // errors: no pass, and promotes off with stop_on_error
    td->ddf_errors = 1;
    EXPECT_EQ(qx_promote_check(z, td), QX_ERROR_DRIVE_FAILED);
    EXPECT_EQ(td->on, 0u);
    td->ddf_errors = 0;
    td->on = 1;
    // unusual cache-page counts move nothing and end the pass
    td->avail = 1;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 5);
    qx_promote_q_insert(td, QX_PQ_LA, 3, 0);
    for (uint16_t cp : {5, 70}) {
        th::clear_printed();
        td->cpages = cp;
        EXPECT_EQ(qx_promote_check(z, td), 0);
        EXPECT_EQ(th::printed("incorrect number of cache pages"), cp > 64);
        EXPECT_EQ(td->count, 0u);
    }
    td->cpages = 0;
    EXPECT_EQ(qx_promote_check(z, td), QX_ERROR_INVALID);
    EXPECT_EQ(td->on, 0u);
}

TEST_F(PolicyPromoteTest, EmptyQueueEndsThePassAfterOneCycle) {
    td->avail = 3;
    td->promotes_per_scan = 16;
    EXPECT_EQ(qx_promote_check(z, td), QX_PROMOTE_NO_PAIR);
    EXPECT_EQ(td->State, 10u);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
}

TEST_F(PolicyPromoteTest, LeastActivePageWithoutFastPagesInItsRegionRebuildsThePool) {
    td->avail = 1;
    td->chk_nr = 1;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 5);
    qx_promote_q_insert(td, QX_PQ_LA, 3, 0);
    td->pageregionfastpages[qx_tpage_pageregion(td, 3)] = 0;
    EXPECT_EQ(qx_promote_cycle(z, td, 0), QX_PROMOTE_NO_PAIR);
    EXPECT_EQ(td->chk_nr, 0u);
}

TEST_F(PolicyPromoteTest, BusyPagesAreSkippedOrDeferred) {
    td->avail = 2;
    td->minv0 = 1;
    td->pageregionfastpages[qx_tpage_pageregion(td, 3)] = 5;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 9);
    qx_promote_q_insert(td, QX_PQ_MA, 201, 5);
    qx_promote_q_insert(td, QX_PQ_LA, 3, 0);
    qx_tpage_href_set(td, 200, 1);  // host I/O in flight on the hottest page
    EXPECT_EQ(qx_promote_pick_ma(td, QX_PQ_MA), 1);
    qx_tpage_href_set(td, 201, 1);
    qx_tpage_href_set(td, 200, 1);
    EXPECT_EQ(qx_promote_cycle(z, td, 0), QX_PROMOTE_NO_PAIR);  // nothing free to pick
    EXPECT_GE(td->promote_q.hostpage_hit, 2u);
    qx_tpage_href_set(td, 200, 0);
    qx_tpage_href_set(td, 201, 0);
}

TEST_F(PolicyPromoteTest, CycleBacksOffWhileACommandHoldsTheQueues) {
    td->avail = 1;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 5);
    qx_promote_q_insert(td, QX_PQ_LA, 3, 0);
    ASSERT_TRUE(qx_pq_trylock(td));
    EXPECT_EQ(qx_promote_cycle(z, td, 0), QX_PROMOTE_NO_PAIR);
    EXPECT_EQ(qx_promote_cycle_single(z, td, 0), QX_PROMOTE_NO_PAIR);
    qx_pq_unlock(td);
    EXPECT_EQ(td->count, 0u);
    EXPECT_EQ(qx_promote_q_find(td, 200), 1u);
}

TEST_F(PolicyPromoteTest, OutOfRangeQueueEntryIsRemovedAndReported) {
    td->avail = 1;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 5);
    qx_promote_q_insert(td, QX_PQ_LA, td->cbase, 0);  // a cache page never belongs in a queue
    EXPECT_EQ(qx_promote_check(z, td), QX_PROMOTE_BAD_Q);
    EXPECT_TRUE(th::printed("promote pages out of range"));
    EXPECT_EQ(qx_promote_q_find(td, td->cbase), 0u);
}

}  // namespace
}  // namespace pol

namespace pol {
namespace {

// A whole pass over the real exchange: the hottest free slow page and the coldest fast page of the pool
// region trade places, queues and counts follow.
struct PolicyPassMoves : PolicyTest, ::testing::WithParamInterface<bool> {};

TEST_P(PolicyPassMoves, TheHottestPairTradesPlaces) {
    lay_out_metadata(z, td);
    if (GetParam()) {  // controller type 3 with a striped fast tier: the same move, cache pages named
        z->controller_type = 3;
        z->vdisks[td->vdiskmap[0]].mode = QX_VD_STRIPE;
    }
    td->enable = 1;
    td->minv0 = 1;
    qx_atomic_set(&z->scan_running, 1);
    set_activity(td, 200, 9, 0, 0);
    set_activity(td, 210, 4, 0, 0);
    for (uint32_t r = 0; r < td->numpr; r++) td->pageregionfastpages[r] = r < 26 ? 5 : 0;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 9);
    qx_promote_q_insert(td, QX_PQ_MA, 210, 4);
    qx_promote_q_insert(td, QX_PQ_LA, 7, 0);
    qx_promote_q_insert(td, QX_PQ_LA, 8, 3);
    td->avail = 2;
    td->new_ = 2;
    td->promotes_per_scan = 1;  // the budget: one pair
    EXPECT_EQ(qx_promote_check(z, td), 0);
    EXPECT_EQ(td->count, 1u);
    EXPECT_EQ(tier_of(td, 200), 0u);
    EXPECT_EQ(tier_of(td, 7), 1u);
    EXPECT_EQ(tier_of(td, 210), 1u);
    EXPECT_EQ(td->promote_q.ma_tpages[0], 210u);
    EXPECT_EQ(td->promote_q.la_tpages[0], 8u);
    EXPECT_EQ(td->avail, 1u);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
    EXPECT_EQ(th::held_refs(td), 0u);
    EXPECT_EQ(td->pageregionpromotes[qx_tpage_pageregion(td, 200)], 1u);
}
INSTANTIATE_TEST_SUITE_P(Cycles, PolicyPassMoves, ::testing::Values(false, true));

}  // namespace
}  // namespace pol
