// Promote queues, immediate ring and history.
#include <gtest/gtest.h>

#include <vector>

#include "simkernel.h"
#include "qx_pqueue.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace {

// Fixture with a 64-page drive on two one-member tiers. The queues, the immediate ring and the
// history are all cut to four slots, so a handful of inserts reaches the full and wrap-around
// cases.
class Queues : public testing::Test {
  protected:
    void SetUp() override {
        th::boot_root();
        th::DriveDesc d;
        d.pages = 64;
        d.extra_pages = 2;
        d.tier[0].members.push_back(th::make_member(1 << 16));
        d.tier[0].vpages = 33;
        d.tier[1].members.push_back(th::make_member(1 << 16));
        d.tier[1].vpages = 33;
        th::make_drive(0, d);
        td = &qx_global_zid->tdisks[0];
        td->promote_q.qdepth = 4;
        td->pi_q.qi_depth = 4;
        td->promote_hist.hdepth = 4;
        qx_tier_flush_promote_q(td);
        qx_tier_flush_promote_immediate_q(td);
        qx_promote_clear_history(td);
    }
    void TearDown() override { th::shutdown_root(); }

    // Copies the first qdepth weights, empty slots included, so a test can compare a whole queue
    // at once. Any q other than QX_PQ_MA or QX_PQ_LA reads the las arrays.
    std::vector<uint32_t> weights(uint32_t q) {
        uint32_t* w = q == QX_PQ_MA ? td->promote_q.ma_weights : q == QX_PQ_LA ? td->promote_q.la_weights
                                                                               : td->promote_q.las_weights;
        return std::vector<uint32_t>(w, w + td->promote_q.qdepth);
    }
    std::vector<uint32_t> tpages(uint32_t q) {
        uint32_t* t = q == QX_PQ_MA ? td->promote_q.ma_tpages : q == QX_PQ_LA ? td->promote_q.la_tpages
                                                                              : td->promote_q.las_tpages;
        return std::vector<uint32_t>(t, t + td->promote_q.qdepth);
    }
    tdisk* td = nullptr;
};

// Weight of an empty slot in the least active queue. As the largest 32-bit value it keeps free
// slots behind every real entry in ascending order.
constexpr uint32_t E = 0xFFFFFFFFu;

TEST_F(Queues, SortedInsertBothOrders) {
    // Most active: descending; least active: ascending (the coldest fast page first).
    for (uint32_t w : {6u, 10u, 4u, 8u}) qx_promote_q_insert(td, QX_PQ_MA, w, w);
    EXPECT_EQ(weights(QX_PQ_MA), (std::vector<uint32_t>{10, 8, 6, 4}));
    qx_promote_q_insert(td, QX_PQ_MA, 9, 9);  // full: the last falls off
    EXPECT_EQ(weights(QX_PQ_MA), (std::vector<uint32_t>{10, 9, 8, 6}));
    qx_promote_q_insert(td, QX_PQ_MA, 1, 1);  // not larger than any: nothing
    EXPECT_EQ(weights(QX_PQ_MA), (std::vector<uint32_t>{10, 9, 8, 6}));
    for (uint32_t w : {6u, 10u, 4u}) qx_promote_q_insert(td, QX_PQ_LA, w, w);
    // Three entries in four slots: the free one stays last, with weight E and maxpages as its page
    // number.
    EXPECT_EQ(weights(QX_PQ_LA), (std::vector<uint32_t>{4, 6, 10, E}));
    EXPECT_EQ(tpages(QX_PQ_LA)[3], td->maxpages);
    qx_promote_q_insert(td, QX_PQ_LAS, 7, 7);
    EXPECT_EQ(tpages(QX_PQ_LAS)[0], 7u);
    // A return value equal to qdepth means that no slot was found, since valid slots run from 0 to
    // qdepth - 1.
    EXPECT_EQ(qx_promote_q_find_slot(td, 2, 5), td->promote_q.qdepth);  // no queue 2
}

// Changes the weight of one queued page and expects it to move to its sorted place. In the second
// case the page at index 2 goes from 6 to 9, so it moves up to slot 1 and 8 slides down to slot 2.
TEST_F(Queues, Reposition) {
    struct Case {
        uint32_t q;
        std::vector<uint32_t> start;
        uint32_t index, w;
        std::vector<uint32_t> want;
    } cases[] = {
        {QX_PQ_MA, {10, 8, 6, 4}, 2, 5, {10, 8, 5, 4}},
        {QX_PQ_MA, {10, 8, 6, 4}, 2, 9, {10, 9, 8, 4}},
        {QX_PQ_MA, {10, 8, 6, 4}, 0, 1, {8, 6, 4, 10}},  // full queue, below the last: unchanged
        {QX_PQ_LA, {4, 6, 8, 10}, 2, 5, {4, 5, 6, 10}},
        {QX_PQ_LA, {4, 6, 8, 10}, 0, 9, {6, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        qx_tier_flush_promote_q(td);
        // Pages are numbered 10 + weight, so a page number can't be mistaken for a weight.
        for (uint32_t w : c.start) qx_promote_q_insert(td, c.q, 10 + w, w);
        uint32_t tp = tpages(c.q)[c.index];
        qx_promote_q_reposition(td, c.index, c.q, tp, c.w);
        std::vector<uint32_t> want = c.want;
        // Weight 1 occurs in one case only, and there the start order is expected in place of the
        // case's own want list.
        if (c.w == 1) want = c.start;  // no sorted place in a full queue
        EXPECT_EQ(weights(c.q), want) << "queue " << c.q << " index " << c.index << " weight " << c.w;
    }
}

TEST_F(Queues, RemovePurgeFind) {
    for (uint32_t i = 0; i < 3; i++) {
        qx_promote_q_insert(td, QX_PQ_MA, 10 + i, 100 - i);
        qx_promote_q_insert(td, QX_PQ_LA, 20 + i, 1 + i);
    }
    // Removing by index drops the slot from both queues, pages 10 and 20 here, and the later
    // entries close up so that the pairs stay aligned.
    qx_promote_q_remove(td, 0);
    EXPECT_EQ(tpages(QX_PQ_MA), (std::vector<uint32_t>{11, 12, td->maxpages, td->maxpages}));
    EXPECT_EQ(tpages(QX_PQ_LA), (std::vector<uint32_t>{21, 22, td->maxpages, td->maxpages}));
    EXPECT_EQ(weights(QX_PQ_LA)[2], E);
    EXPECT_EQ(td->promote_q.q_busy, 0u);
    qx_promote_q_insert(td, QX_PQ_MA, 5, 50);
    qx_promote_q_insert(td, QX_PQ_MA, 5, 40);
    qx_promote_q_insert(td, QX_PQ_LAS, 5, 3);
    // Page 5 sits twice in the most active queue and once in the las queue. The find counts every
    // occurrence, and the removal below must clear all three.
    EXPECT_EQ(qx_promote_q_find(td, 5), 3u);
    EXPECT_EQ(qx_promote_q_remove_tpage(td, 5), 0);
    EXPECT_EQ(qx_promote_q_find(td, 5), 0u);
    // Empty slots hold maxpages, yet looking up that number must not count them as entries.
    EXPECT_EQ(qx_promote_q_find(td, td->maxpages), 0u);
    EXPECT_EQ(tpages(QX_PQ_MA), (std::vector<uint32_t>{11, 12, td->maxpages, td->maxpages}));
}

TEST_F(Queues, PicksSkipPagesWithHostIo) {
    qx_promote_q_insert(td, QX_PQ_MA, 3, 9);
    qx_promote_q_insert(td, QX_PQ_MA, 4, 8);
    qx_promote_q_insert(td, QX_PQ_LA, 5, 1);
    qx_promote_q_insert(td, QX_PQ_LA, 6, 2);
    qx_tpage_href_inc(td, 3);
    // Slot 0 holds page 3, which has a host reference, so the pick passes over it to slot 1 and
    // counts the skip in hostpage_hit.
    EXPECT_EQ(qx_promote_pick_ma(td, QX_PQ_MA), 1);
    EXPECT_EQ(td->promote_q.hostpage_hit, 1u);
    EXPECT_EQ(qx_promote_pick_la(td, QX_PQ_LA), 0);
    EXPECT_EQ(qx_promote_pick_ma(td, QX_PQ_LA), -1);
    EXPECT_EQ(check_host_page_active(td), 1);  // pair 0 holds page 3
    // With the host reference dropped, the bad page number is the only thing left in pair 0 for
    // the checks to report.
    qx_tpage_href_dec(td, 3);
    td->promote_q.la_tpages[0] = td->maxpages + 5;  // corrupted entry
    EXPECT_EQ(qx_promote_pick_la(td, QX_PQ_LA), -2);
    EXPECT_EQ(check_host_page_active(td), -2);
    td->threshold = 8;
    td->avail = 2;
    EXPECT_EQ(qx_promote_q_check_count(td), 1u);
    EXPECT_EQ(td->promote_q.invalid_promote_q, 1u);
}

TEST_F(Queues, ImmediateRing) {
    td->pi_q.qi_depth = 2;
    // A range reaching into the cache pages (or past the drive), or an empty one, could never be worked:
    // refused.
    uint32_t lim = td->maxpages - td->cpages;
    ASSERT_EQ(qx_tpage_moves_end(td), lim);
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 1, lim, 0), QX_ERROR_INVALID);
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 1, 0, 0), QX_ERROR_INVALID);
    EXPECT_EQ(td->pi_q.qi_avail, 0u);
    // Pages 1 to lim - 1 end exactly at the limit, so this is the longest range accepted from page
    // 1.
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 1, lim - 1, 0), 0);
    EXPECT_EQ(td->reset_promote_q, 1);  // the first add schedules the queue flush
    td->reset_promote_q = 0;
    // This range also runs past the drive's end, but the size limit answers first with its own
    // error code.
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 1, 256, 0), QX_PI_ERR_TOO_MANY);
    td->pi_q.qi_lock = 1;
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 1, 1, 0), QX_ERROR_BUSY);
    // While the ring lock is held, neither an add nor a flush waits: both return an error at once.
    EXPECT_EQ(qx_tier_flush_promote_immediate_q(td), -1);
    td->pi_q.qi_lock = 0;
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 2, 1, 0), 0);
    // The ring already held an entry, so the second add asks for no further queue flush.
    EXPECT_EQ(td->reset_promote_q, 0);
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 3, 1, 0), QX_PI_ERR_FULL);
    td->pi_q.qi_avail = 1;  // one taken, but the tail entry is still occupied
    td->pi_q.qtail_ptr = 0;
    EXPECT_EQ(qx_tier_add_promote_immediate(td, 3, 1, 0), QX_ERROR_INVALID);
    EXPECT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);  // the ring's invariant is asserted
    sim::acknowledge_failed_asserts();
    // The add that failed on the occupied slot must still release the ring lock, or the flush
    // below would be refused.
    EXPECT_EQ(td->pi_q.qi_lock, 0);
    EXPECT_EQ(qx_tier_flush_promote_immediate_q(td), 0);
    EXPECT_EQ(td->pi_q.tpages[0], td->maxpages);
    EXPECT_EQ(td->pi_q.qi_avail, 0u);
}

TEST_F(Queues, HistoryWrapsAndIsHiddenWhileRingWaits) {
    for (uint32_t i = 0; i < 5; i++) {
        td->matp = 10 + i;
        td->latp = 20 + i;
        qx_promote_history_add(td);
    }
    // The count goes on past the four slots: the fifth pair, 14 and 24, replaces 10 and 20 in the
    // first slot. Either page of a stored pair is found, as 21 shows.
    EXPECT_EQ(td->promote_hist.history_count, 5u);
    EXPECT_EQ(qx_promote_in_history(td, 10), 0);  // overwritten by the fifth
    EXPECT_EQ(qx_promote_in_history(td, 14), 1);
    EXPECT_EQ(qx_promote_in_history(td, 21), 1);
    td->pi_q.qi_avail = 1;
    EXPECT_EQ(qx_promote_in_history(td, 14), 0);
    // The ring is emptied again first, so that the next lookup fails because of the clear and not
    // because an entry is waiting.
    td->pi_q.qi_avail = 0;
    qx_promote_clear_history(td);
    EXPECT_EQ(qx_promote_in_history(td, 14), 0);
    EXPECT_EQ(td->promote_hist.history_count, 0u);
}

TEST_F(Queues, RegionIdleTimeAcrossClockWrap) {
    th::advance_ms(1000);
    uint32_t t = qx_get_time();
    td->rd_touched_pregion_time[3] = t;
    td->wr_touched_pregion_time[3] = t - 10;
    EXPECT_EQ(qx_region_idle_time(td, 3), 0u);  // the later touch counts
    uint32_t now = t;
    // Steps the clock a second at a time until it reads less than t. The bound of 1000 steps ends
    // the loop if no wrap comes, and the assertion after it then fails.
    for (int i = 0; i < 1000 && now >= t; i++) {
        th::advance_ms(1000);
        now = qx_get_time();
    }
    ASSERT_LT(now, t);  // the 32-bit clock wrapped
    // Across the wrap the expected idle time equals 0xFFFFFFFF - t + now. With t at 0xFFFFFFF0 and
    // now at 0x10 that is 15 + 16 = 31, one less than the unsigned difference of 32.
    EXPECT_EQ(qx_region_idle_time(td, 3), now - t - 1);
}

}  // namespace
