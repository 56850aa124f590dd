// Recovery entry points beyond the crash matrix: dispatch by mode, stray flags, the quick repair.
#include <gtest/gtest.h>

#include "moves_rig.h"
#include "qx_ddf_io.h"
#include "qx_meta_update.h"
#include "rig.h"

namespace {

using rig::Drive;

TEST(Recover, DispatchByModeAndCachePages) {
    Drive d(rig::Options{});
    d.td->mode = QX_MODE_COPYTIER;  // no copy-tier move recorded: nothing to do
    EXPECT_EQ(qx_error_vmap_restore(d.z, d.td), 0);
    d.td->mode = QX_MODE_SINGLE;
    EXPECT_EQ(qx_error_vmap_restore(d.z, d.td), 0);
    d.td->mode = QX_MODE_TIERED;
    d.td->cpages = 3;
    EXPECT_EQ(qx_error_vmap_restore(d.z, d.td), -1);
    d.td->cpages = 2;
    EXPECT_EQ(qx_error_clear_vmap_flag(d.z, d.td, d.td->maxpages), -56);
}

// Flags with no exchange recorded (the pointers were cleared before the last flags): cleared, nothing
// else rewritten; and a whole-map write afterwards does not bring them back.
TEST(Recover, StrayFlagsWithoutPointers) {
    Drive d(rig::Options{});
    ASSERT_EQ(qx_ddf_set_vmap_flag(d.z, d.td, d.htp(), 1), 0);
    ASSERT_EQ(qx_ddf_set_vmap_flag(d.z, d.td, 3, 1), 0);
    d.flush_all();
    d.crash_and_restart();
    EXPECT_EQ(d.restore_rc, 0);
    EXPECT_EQ(rig::check_consistent(d), "");
    ASSERT_EQ(qx_ddf_write_tdisk_vmaps(d.td), 0);
    EXPECT_EQ(rig::check_consistent(d), "");
}

// A copy-tier drive whose entries say its fast tier is invalid (it ran from its slow tier while that device
// was away) takes nothing from the fast members when they come back: their counter record, written before
// they left, names a move the drive settled without them, and the start must not replay it.
TEST(Recover, CounterRecordOfAnInvalidCopyTierIsNotReplayed) {
    rig::Machine machine;
    Drive d(mv::created_copy_tier(QX_MODE_COPYTIER));
    pdisk* fast = qx_get_pdisk_ptr(d.z, qx_get_tier_vdisk_ptr(d.z, d.td, 0), 0);
    pdisk* slow = qx_get_pdisk_ptr(d.z, qx_get_tier_vdisk_ptr(d.z, d.td, 1), 0);
    ASSERT_TRUE(fast && slow);
    const uint32_t settled[4] = {d.td->matp, d.td->latp, d.td->mavp, d.td->lavp}, status = d.td->status;
    d.td->matp = 1;
    d.td->latp = d.td->cbase;
    d.td->mavp = 1;
    d.td->lavp = 0;
    ASSERT_EQ(qx_ddf_write_counters(d.z, fast), 0);
    d.td->matp = settled[0];
    d.td->latp = settled[1];
    d.td->mavp = settled[2];
    d.td->lavp = settled[3];
    d.td->status = QX_TD_DEGRADED;
    ASSERT_EQ(qx_ddf_rewrite_member_entry(d.z, slow), 0);
    d.td->status = status;
    d.flush_all();
    th::clear_printed();
    d.crash_and_restart();
    ASSERT_GT(d.td->ct_degraded, 0u) << "the slow member's entry marks the fast tier invalid";
    EXPECT_FALSE(th::printed("exchange cut off"));
    EXPECT_EQ(d.z->recovery, 0u);
    EXPECT_GE(d.td->matp, d.td->maxpages) << "no move named in memory";
}

TEST(Recover, QuickRepairRewritesDamagedCopies) {
    Drive d(rig::Options{});
    pdisk* pd = d.pdisks()[2];
    d.td->vmap_loaded = 0;
    EXPECT_EQ(qx_error_recover_vmap_quick(d.z, d.td), -1);
    d.td->vmap_loaded = 1;
    d.td->flags = QX_TDF_VPAGE0;
    uint64_t before = d.counter->ops;
    EXPECT_EQ(qx_error_recover_vmap_quick(d.z, d.td), 0);
    EXPECT_EQ(d.counter->ops, before);  // nothing touched
    d.td->flags = 0;
    // A stale flag on one member, checksums sound: the copy is rewritten without it.
    ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(d.td, pd, 4, 1, QX_VMAP_KEEP, QX_VMAP_KEEP, 0), 0);
    qx_read_metadata_vmap(d.td, pd);
    pd->vmap_flags = 1;
    d.td->vmap_flags = 1;
    d.td->vmap_chksum = 0;
    d.td->nump = 3;
    EXPECT_EQ(qx_error_recover_vmap_quick(d.z, d.td), 0);
    EXPECT_EQ(pd->vmap_flags, 0u);
    EXPECT_EQ(rig::check_consistent(d), "");
    // Too many members disagreeing: left alone.
    d.td->vmap_chksum = 3;
    EXPECT_EQ(qx_error_recover_vmap_quick(d.z, d.td), -1);
}

}  // namespace

#include "qx_pscan.h"

namespace {

// The scan's periodic map check finds a member copy with a stale flag and runs the quick repair: the
// copy is rewritten and the drive keeps promoting. With an exchange recorded the repair is refused (the
// import places such pages), and a rewrite that fails is no repair either: the scan turns promotion off
// and marks the drive.
TEST(Recover, ScanMapCheckRunsTheQuickRepair) {
    rig::Machine machine;
    enum Case { kStale, kRecorded, kWriteFails };
    for (Case c : {kStale, kRecorded, kWriteFails}) {
        SCOPED_TRACE(c == kStale ? "stale flag only" : c == kRecorded ? "exchange recorded" : "rewrite fails");
        bool recorded = c != kStale;  // the outcome the scan must show: not repaired
        Drive d(rig::Options{});
        tdisk* td = d.td;
        zid* z = d.z;
        pdisk* slow = d.pdisks()[2];  // the slow tier's only member: the one the check reads
        ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(td, slow, 4, 1, QX_VMAP_KEEP, QX_VMAP_KEEP, 0), 0);
        if (c == kWriteFails) d.members[2]->fail_next(th::Dir::write, -6, 100);
        if (c == kRecorded) {
            td->matp = 5;
            td->latp = 0;
            td->mavp = td->lavp = 0;
        }
        td->status = QX_TD_ONLINE;
        td->on = 1;
        td->vmap_loaded = 1;
        td->vmap_check_request = 1;
        td->vmap_check_countdown = 0;  // the check is due
        td->scan_countdown = 0;
        td->scan_request = 1;
        td->mode = QX_MODE_TIERED;
        td->nump = 3;  // as the import counts the members
        z->tiering = 1;
        z->stop_on_error = 1;
        z->promote_test_fail_recovery_mode = 0;
        qx_atomic_set(&z->scan_running, 1);
        qx_pscan_tdisk(z, td);
        {
            std::lock_guard<std::mutex> g(d.members[2]->mu);
            d.members[2]->faults.clear();
        }
        int64_t w = qx_ddf_read_vmap_entry(slow, 4);
        ASSERT_GE(w, 0);
        if (!recorded) {
            EXPECT_TRUE(th::printed("attempting to repair"));
            EXPECT_FALSE(th::printed("vmap repair tdisk[0] failed"));
            EXPECT_EQ(w & QX_VMAP_FLAG, 0);  // the copy was rewritten from memory
            EXPECT_EQ(td->flags & (QX_TDF_VMAP | QX_TDF_VMAP_FLAGS), 0u);
            EXPECT_EQ(td->on, 1u);
            EXPECT_EQ(rig::check_consistent(d), "");
        } else {
            EXPECT_TRUE(th::printed("vmap repair tdisk[0] failed"));
            EXPECT_NE(w & QX_VMAP_FLAG, 0);  // left for the import
            EXPECT_NE(td->flags & QX_TDF_VMAP_FLAGS, 0u);
            EXPECT_EQ(td->on, 0u);
        }
        th::clear_printed();
    }
}

}  // namespace
