// Recovery entry points beyond the crash matrix: dispatch by mode, stray flags, the quick repair.
#include <gtest/gtest.h>

#include "rig.h"

namespace {

using rig::Drive;

TEST(Recover, DispatchByModeAndCachePages) {
    Drive d(rig::Options{});
    d.td->mode = QX_MODE_COPYTIER;
    EXPECT_EQ(qx_error_vmap_restore(d.z, d.td), -1);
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
