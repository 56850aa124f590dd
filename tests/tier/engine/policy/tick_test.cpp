// The scan tick and the scan pass: clock, enabling, heavy load, idle work, background policies,
// metadata requests, the stop rule, full-table counts and the scan of one drive.
#include <cstring>

#include "policy_fixture.h"

namespace pol {
namespace {

using PolicyTickTest = PolicyTest;

TEST_F(PolicyTickTest, ClockAdvancesAcrossTheWrapOfThe100nsClock) {
    // The virtual clock moves in ticks: set it past the wrap, then put the last reading 2,005.4016 ms
    // before it (at least 243,750 units below 2^32).
    th::set_time_100ns((uint64_t)0xFFFFFFFFu - 399999u + 20054016u);
    uint32_t before = qx_get_time() - 20054016u;
    ASSERT_GT(before, 0xFFFFFFFFu - 400000u);
    z->clock_last = before;
    uint64_t ms = z->clock_ms;
    qx_pscan_timer_tick(z);
    EXPECT_EQ(z->clock_ms - ms, 2005u);
    EXPECT_EQ(z->clock_last, (uint32_t)(before + 20054016u));
}

TEST_F(PolicyTickTest, EnablingWaitsForThePrecountUnlessTheDriveIsIdle) {
    g_run_pass = false;
    // idle drive: enabled at its second idle tick (no_act_cnt 2 > no_act_limit 1)
    tick(z);
    EXPECT_EQ(td->enable, 0u);
    tick(z);
    EXPECT_EQ(td->enable, 1u);
    ASSERT_FALSE(th::events().empty());
    EXPECT_EQ(th::events().back().kind, (uint32_t)QX_EVENT_PROMOTE_ENABLED);

    // busy drive: enabled at the sixth tick, once the precount (5) has run out
    td->enable = 0;
    td->precount = 5;
    int enabled_at = 0;
    for (int i = 1; i <= 8 && !enabled_at; i++) {
        qx_atomic_inc(&td->h_cnt_ref);
        tick(z);
        if (td->enable) enabled_at = i;
    }
    EXPECT_EQ(enabled_at, 6);
}

TEST_F(PolicyTickTest, HeavyLoadSuppressesThePassForActivityAlone) {
    g_run_pass = false;
    td->rd_ios = td->last_rd_ios + 150;  // above (divisor + 1) x 100 requests in one tick
    qx_atomic_inc(&td->h_cnt_ref);
    tick(z);
    EXPECT_NE(z->scan_reasons & QX_SCAN_HI_ACTIVITY, 0u);
    EXPECT_EQ(g_passes, 0);

    // with the rule off the same load is ordinary activity: the pass runs
    td->rd_ios = td->last_rd_ios + 150;
    qx_atomic_inc(&td->h_cnt_ref);
    td->hi_active_promote_skip = 0;
    tick(z);
    EXPECT_EQ(z->scan_reasons & QX_SCAN_HI_ACTIVITY, 0u);
    EXPECT_EQ(g_passes, 1);
}

TEST_F(PolicyTickTest, IdleDriveFlushesPendingPromotes) {
    g_run_pass = false;
    td->precount = 0;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 5);  // weight above the threshold
    tick(z);
    EXPECT_EQ(td->flush, 1);
    EXPECT_EQ(g_passes, 1);
    EXPECT_EQ(td->promotes_per_flush, td->promote_q.qdepth);  // raised while idle

    // host activity brings the per-flush budget back and clears the flush
    qx_atomic_inc(&td->h_cnt_ref);
    tick(z);
    EXPECT_EQ(td->flush, 0);
    EXPECT_EQ(td->promotes_per_flush, td->promotes_per_scan);
}

TEST_F(PolicyTickTest, PromoteFlushOffStopsIdleWorkButFtscStillCountsDown) {
    g_run_pass = false;
    td->promote_flush = 0;
    qx_promote_q_insert(td, QX_PQ_MA, 200, 5);
    for (int i = 0; i < 6; i++) tick(z);
    EXPECT_EQ(td->ftsc, 0u);
    EXPECT_EQ(td->flush, 0);
    EXPECT_EQ(g_passes, 0);
}

TEST_F(PolicyTickTest, BackgroundScanPolicies) {
    struct Case {
        uint32_t policy;
        uint8_t rd0, rd7;  // bytes 0 and 7 of the read map afterwards
        const char* line;
    };
    const Case cases[] = {
        {1, 0x0A, 0x0A, nullptr},
        {2, 0x00, 0x80, nullptr},  // only region 63 has candidates
        {255, 0xFF, 0xFF, nullptr},
        {3, 0x00, 0x00, "bad qx_policy_region_scan setting 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        th::clear_printed();
        td->scan_policy = c.policy;
        td->scan_pattern_index = 0;
        td->flush = 0;
        std::memset(td->pageregionnewpromotes, 0, td->numpr * 4);
        td->pageregionnewpromotes[63] = 1;
        EXPECT_EQ(qx_pscan_background(z, td), 1);
        EXPECT_EQ(td->scanrdpregionmap[0], c.rd0);
        EXPECT_EQ(td->scanrdpregionmap[7], c.rd7);
        EXPECT_EQ(std::memcmp(td->scanrdpregionmap, td->scanwrpregionmap, 8), 0);
        EXPECT_EQ(td->flush, 1);
        if (c.line) {
            EXPECT_TRUE(th::printed(c.line));
        }
    }
    // rotating pattern: four scans visit every region once
    td->scan_policy = 1;
    uint8_t seen = 0;
    for (int i = 0; i < 4; i++) {
        qx_pscan_background(z, td);
        seen |= td->scanrdpregionmap[3];
    }
    EXPECT_EQ(seen, 0xFF);
}

TEST_F(PolicyTickTest, OnePassServesOneMetadataClassAndVslogAloneStartsNone) {
    g_run_pass = true;
    z->tiering = 0;  // passes then only serve the requests
    z->update_meta_vslog_tdisk = 0;
    tick(z);
    EXPECT_EQ(g_passes, 0);  // a pending VS-log request alone starts no pass

    z->update_meta_full = 1;
    z->update_meta_config = 1;
    z->update_meta_cnt_tdisk = 0;
    tick(z);
    EXPECT_EQ(z->update_meta_full, 0);
    EXPECT_EQ(z->update_meta_config, 1);
    tick(z);
    EXPECT_EQ(z->update_meta_config, 0);
    EXPECT_EQ(z->update_meta_cnt_tdisk, 0);
    tick(z);
    EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);
    EXPECT_EQ(z->update_meta_vslog_tdisk, 0);  // rides on a later pass
    EXPECT_EQ(z->live_tdisks, 0u);             // tiering off: the per-drive tick stops at the first live slot
}

TEST_F(PolicyTickTest, CounterRecordWaitsWhileAnExchangeIsInFlight) {
    z->update_meta_cnt_tdisk = 0;
    qx_atomic_set(&td->active, 1);  // an exchange owns the recovery pointers
    qx_pscan_service_metadata(z);
    EXPECT_EQ(z->update_meta_cnt_tdisk, 0);
    qx_atomic_set(&td->active, 0);
    qx_pscan_service_metadata(z);
    EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);
}

// A drive serving the host degraded (a copy-tier drive without its fast tier) or taken off its host has
// its counter record written to the members it has, as an online drive has (this rig's members take no
// records, so both answer their writes' failures); a failed or deleted drive's request is answered as not
// written, nothing tried.
TEST_F(PolicyTickTest, CounterRecordOfADegradedOrOfflineDriveIsWritten) {
    auto served = [this](uint32_t status) {
        td->status = status;
        z->update_meta_cnt_tdisk = 0;
        qx_pscan_service_metadata(z);
        EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE) << status;
        return qx_stat_get(z->meta_drive_served_rc[0]);
    };
    const int32_t online = served(QX_TD_ONLINE);
    EXPECT_NE(online, QX_ERROR_NODEV);
    EXPECT_EQ(served(QX_TD_DEGRADED), online);
    // Off its host with its tables loaded, as online; once a delete unloaded it, not written.
    const uint32_t active = z->active_tdisks[td->num];
    z->active_tdisks[td->num] = QX_OFFLINE;
    EXPECT_EQ(served(QX_TD_OFFLINE), online) << "a drive off its host keeps its members";
    z->active_tdisks[td->num] = QX_NONE;
    EXPECT_EQ(served(QX_TD_OFFLINE), QX_ERROR_NODEV) << "a deleted drive's request";
    z->active_tdisks[td->num] = active;
    EXPECT_EQ(served(QX_TD_FAILED), QX_ERROR_NODEV);
    td->status = QX_TD_ONLINE;
}

TEST_F(PolicyTickTest, StopRule) {
    struct Case {
        const char* what;
        void (*set)(zid*, tdisk*);
    };
    const Case cases[] = {
        {"status", [](zid*, tdisk* t) { t->status = QX_TD_DEGRADED; }},
        {"on", [](zid*, tdisk* t) { t->on = 0; }},
        {"tiering", [](zid* zz, tdisk*) { zz->tiering = 0; }},
        {"run", [](zid* zz, tdisk*) { zz->run = 0; }},
        {"changing_state", [](zid*, tdisk* t) { t->changing_state = 1; }},
    };
    EXPECT_EQ(qx_pscan_should_stop(z, td), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tdisk saved = *td;
        zid zsaved = *z;
        c.set(z, td);
        td->debug = 2;
        th::clear_printed();
        EXPECT_EQ(qx_pscan_should_stop(z, td), 1);
        EXPECT_TRUE(th::printed("stop tiering request"));
        *td = saved;
        *z = zsaved;
    }
}

TEST_F(PolicyTickTest, ActivitySetupBuildsTheScanMaps) {
    th::advance_ms(200000);  // past the touched-flag lifetime of 180 s
    uint32_t now = qx_get_time();
    td->rd_touched_pregion_map[2] = 0x60;  // regions 21 and 22
    td->rd_touched_pregion_time[21] = now - 1800000000u - 10;  // older than the lifetime: dropped
    td->rd_touched_pregion_time[22] = now - 100;
    td->wr_touched_pregion_map[7] = 0x80;  // region 63, fresh
    td->wr_touched_pregion_time[63] = now;
    td->Scans = 3;  // rotating group 3: regions 12-15
    qx_atomic_inc(&td->h_cnt_ref);
    EXPECT_EQ(qx_pscan_activity_setup(z, td), 1);
    EXPECT_EQ(td->scanrdpregionmap[2], 0x40);
    EXPECT_EQ(td->scanrdpregionmap[1], 0xF0);
    EXPECT_EQ(td->scanwrpregionmap[1], 0xF0);
    EXPECT_EQ(td->scanwrpregionmap[7], 0x80);
    EXPECT_EQ(td->h_cnt_ref, 0u);
    EXPECT_EQ(td->scan_request, 1u);

    // a scan in progress keeps the maps and the touches for the next tick
    qx_atomic_set(&td->pscan_active, 1);
    EXPECT_EQ(qx_pscan_activity_setup(z, td), -2);
    qx_atomic_set(&td->pscan_active, 0);
    td->mode = QX_MODE_CONCAT;
    EXPECT_EQ(qx_pscan_activity_setup(z, td), -1);
}

TEST_F(PolicyTickTest, ReenabledPromotesWriteTheCounterRecordOnlyOutsideAnExchange) {
    g_run_pass = false;
    td->on = 0;
    td->reenable_promotes = 1;
    qx_atomic_set(&td->active, 1);
    tick(z);
    EXPECT_EQ(td->on, 1u);
    EXPECT_EQ(z->update_meta_cnt_tdisk, td->num);  // left for a pass after the exchange
    EXPECT_EQ(g_passes, 1);
    qx_atomic_set(&td->active, 0);
    td->on = 0;
    td->reenable_promotes = 1;
    z->update_meta_cnt_tdisk = QX_NONE;
    tick(z);
    EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);  // written at once
}

TEST_F(PolicyTickTest, ErrorFlagsTurnPromotesOffExceptTheVpage0Warning) {
    g_run_pass = false;
    td->flags = QX_TDF_VPAGE0;
    tick(z);
    EXPECT_EQ(td->on, 1u);
    td->flags = QX_TDF_VMAP;
    tick(z);
    EXPECT_EQ(td->on, 0u);
}

// ---- full-table counts ----

TEST_F(PolicyTickTest, FullTableCountsCandidatesExpiryAndLocks) {
    z->clock_ms = 0x100000000ull + 500;  // the low 32 bits have just wrapped
    uint32_t now32 = (uint32_t)z->clock_ms;
    set_activity(td, 200, 5, 0, now32 - 1000);                     // slow, hot, stamped before the wrap
    set_activity(td, 201, 5, 0, now32 - td->activity_expiry - 1);  // slow, hot, expired
    set_activity(td, 202, 5, 0, now32);                            // slow, hot, locked
    qx_tpage_set_rigidity(td, 202, QX_RIGIDITY_LOCKED);
    set_activity(td, 10, 5, 0, now32);  // fast, hot: exceeds the threshold but is no candidate
    EXPECT_EQ(qx_update_full_table_scan_counts(z, td), 0);
    EXPECT_EQ(td->new_, 1u);
    EXPECT_EQ(td->pageregionnewpromotes[qx_tpage_pageregion(td, 200)], 1u);
    EXPECT_EQ(td->pages_exceeding_thr, 2u);
    EXPECT_EQ(td->timedpageskipcount, 1u);
    EXPECT_EQ(td->pagecuractivevalueRD[at(td, 201).reg][at(td, 201).off], 0u);
    EXPECT_EQ(td->lockedpages[1], 1u);
    uint32_t fast = 0;
    for (uint32_t r = 0; r < td->numpr; r++) fast += td->pageregionfastpages[r];
    EXPECT_EQ(fast, 128u);

    td->force_lock_tier[0] = 1;
    qx_update_full_table_scan_counts(z, td);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 5), QX_RIGIDITY_LOCKED);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 150), 0);
    EXPECT_EQ(z->update_meta_full, 1);
    EXPECT_EQ(td->force_lock_tier[0], 0);
}

TEST_F(PolicyTickTest, RigidityAgesOncePerPeriodAndNotWithoutOne) {
    td->rigidity_dec_period = 3;
    td->rigidity_dec_countdown = 3;
    qx_tpage_set_rigidity(td, 7, 10);
    qx_tpage_set_rigidity(td, 8, 70);
    for (int i = 0; i < 3; i++) qx_update_full_table_scan_counts(z, td);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 7), 9);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 8), 70);
    EXPECT_EQ(td->rigidity_dec_countdown, 3u);
    td->rigidity_dec_period = 0;
    for (int i = 0; i < 10; i++) qx_update_full_table_scan_counts(z, td);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 7), 9);
}

// ---- the scan of one drive ----

TEST_F(PolicyTickTest, ScanDivisorAndBusySkip) {
    td->scan_divisor = 2;
    int scanned = 0;
    for (int pass = 1; pass <= 7; pass++) {
        td->scan_request = 1;
        uint32_t before = td->Scans;
        qx_pscan_tdisk(z, td);
        if (td->Scans != before) {
            scanned++;
            EXPECT_TRUE(pass == 1 || pass == 4 || pass == 7) << pass;
        }
    }
    EXPECT_EQ(scanned, 3);

    td->scan_divisor = 0;
    td->scan_countdown = 0;
    qx_atomic_set(&td->pscan_active, 1);
    td->scan_request = 1;
    qx_pscan_tdisk(z, td);
    EXPECT_EQ(td->page_skip, 1u);
    qx_atomic_set(&td->pscan_active, 0);
}

TEST_F(PolicyTickTest, RigidityResetEndsTheScanAfterTheQueueFlush) {
    qx_promote_q_insert(td, QX_PQ_MA, 200, 5);
    qx_tpage_set_rigidity(td, 3, 40);
    td->reset_rigidity = 1;
    td->reset_promote_q = 1;
    td->scan_request = 1;
    qx_pscan_tdisk(z, td);
    EXPECT_EQ(td->promote_q.ma_tpages[0], td->maxpages);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 3), 0);
    EXPECT_EQ(td->State, QX_ST_ABORTED);
    EXPECT_EQ(z->update_meta_full, 1);
    EXPECT_EQ(z->scans_active, 0u);
    EXPECT_EQ(td->Scans, 0u);
}

}  // namespace
}  // namespace pol

namespace pol {
namespace {

TEST_F(PolicyTest, StartValuesOfANewDrive) {
    EXPECT_EQ(td->on, 1u);
    EXPECT_EQ(td->enable, 0u);
    EXPECT_EQ(td->chk_nr, 0u);  // the pool is weighed at the first scan
    EXPECT_EQ(td->curprregion, td->numpr);
    EXPECT_EQ(td->minv0, td->vpages[0] / 64 + 1);
    EXPECT_EQ(td->activity_expiry, 43200000u);
    z->controller_type = 3;
    td->promote_q.qdepth = 2;
    EXPECT_EQ(qx_pscan_set_tdisk_defaults(z, td), 0);
    EXPECT_EQ(td->activity_expiry, 1200000u);
    EXPECT_EQ(td->minv0, 2u);  // never more than the queue holds

    // a drive whose page numbers pass 28 bits is refused and never scanned
    uint32_t mp = td->maxpages;
    td->maxpages = QX_VPAGE_LIMIT + 1;
    EXPECT_EQ(qx_pscan_set_tdisk_defaults(z, td), QX_ERROR_INVALID);
    td->scan_request = 1;
    qx_pscan_tdisk(z, td);
    EXPECT_EQ(td->Scans, 0u);
    EXPECT_TRUE(th::printed("more than a map word holds"));
    td->maxpages = mp;
}

}  // namespace
}  // namespace pol

namespace pol {
namespace {

TEST_F(PolicyTest, DetachFillPairsBothDirectionsOrAbortsTheScan) {
    td->enable = 1;
    td->detach_mode = 1;
    td->init = 6;
    td->detachv0count = 128;
    // pages below 128 belong on the slow tier, pages 128-255 on the fast tier: all are misplaced
    EXPECT_EQ(qx_pscan_migrate_fill(z, td), 0);
    EXPECT_EQ(td->promote_q.la_tpages[0], 0u);
    EXPECT_EQ(td->promote_q.la_tpages[127], 127u);
    EXPECT_EQ(td->promote_q.ma_tpages[127], 255u);
    EXPECT_EQ(td->promote_q.ma_weights[0], td->threshold + 1);
    EXPECT_EQ(td->new_, 128u);

    // nothing to pair the fast pages with: the scan aborts
    qx_tier_flush_promote_q(td);
    td->vpages[1] = 300;  // every page belongs on the slow tier
    td->scan_request = 1;
    qx_pscan_tdisk(z, td);
    EXPECT_EQ(td->State, QX_ST_ABORTED);
    EXPECT_EQ(qx_atomic_read(&td->pscan_active), 0u);
    EXPECT_EQ(z->scans_active, 0u);
}

}  // namespace
}  // namespace pol
