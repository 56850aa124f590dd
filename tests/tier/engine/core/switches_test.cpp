// Waits and promotion switches, error accounting, and access accounting.
#include <gtest/gtest.h>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_mgmt.h"
#include "qx_io.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"
#include "simkernel.h"
#include "testhost.h"

namespace {

// Runs every test on drive 0 with two tiers of 64 pages, 8 sectors a page, each on its own member.
// Output and events are cleared after the drive is made, so tests count from zero.
struct SwitchTest : ::testing::Test {
    zid* z = nullptr;
    tdisk* td = nullptr;
    void SetUp() override {
        z = th::boot_root();
        th::DriveDesc s;
        s.pages = 128;
        s.page_sectors = 8;
        s.tier[0].members = {th::make_member(1024)};
        s.tier[0].vpages = 64;
        s.tier[1].members = {th::make_member(1024)};
        s.tier[1].vpages = 64;
        th::make_drive(0, s);
        td = &z->tdisks[0];
        th::clear_printed();
        th::clear_events();
    }
    void TearDown() override {
        th::shutdown_root();
        EXPECT_TRUE(th::last_shutdown().clean());
    }
};

TEST_F(SwitchTest, PromoteSwitchesAndWaits) {
    td->on = 0;
    EXPECT_EQ(qx_set_tdisk_promotes(td, 1), 1u);
    // Switching on a drive that is already on returns the same value but adds no second event or
    // line; only the change is reported.
    EXPECT_EQ(qx_set_tdisk_promotes(td, 1), 1u);
    EXPECT_EQ(th::events().size(), 1u);
    EXPECT_EQ(th::events()[0].kind, (uint32_t)QX_EVENT_PROMOTE_ENABLED);
    EXPECT_EQ(th::count_printed("promotes ON"), 1u);

    tdisk* other = &z->tdisks[3];
    other->on = 1;
    // The status is checked first: an unconfigured drive is refused at once and its switch stays
    // as it was.
    EXPECT_EQ(qx_wait_promotes_stop(other, 100), QX_ERROR_UNCONFIGURED);
    EXPECT_EQ(other->on, 1u);
    other->status = QX_TD_FAILED;
    EXPECT_EQ(qx_wait_promotes_stop(other, 100), QX_ERROR_DRIVE_FAILED);
    other->status = QX_TD_UNCONFIGURED;

    // Quiesce restores the switches also when a wait times out.
    td->active = 1;
    z->tiering = 1;
    // Nothing clears active during the wait, so the 500 ms run out. Both switches must read on
    // again afterwards, or a failed quiesce would leave promotes off.
    EXPECT_EQ(qx_quiesce_promotes(z, 500), QX_ERROR_QUIESCE_TIMEOUT);
    EXPECT_EQ(z->tiering, 1);
    EXPECT_EQ(td->on, 1u);
    td->active = 0;
    EXPECT_EQ(qx_quiesce_promotes(z, 500), 0);
}

TEST_F(SwitchTest, HostIoWaitAndForce) {
    td->host_write_active = 1;
    uint64_t before = th::slept_ms();
    // The active count never drops, so the unforced wait runs its full 10 seconds, measured by the
    // host's sleep total. With the second argument at 1 the same busy drive gives success.
    EXPECT_EQ(qx_wait_host_io_stop(td, 0, 0), QX_ERROR_HOST_ACTIVE);
    EXPECT_GE(th::slept_ms() - before, 10000u);
    EXPECT_EQ(qx_wait_host_io_stop(td, 1, 0), 0);
    td->host_write_active = 0;
    EXPECT_EQ(qx_wait_host_io_stop(td, 0, 0), 0);
}

TEST_F(SwitchTest, MetadataWaits) {
    uint8_t flag = 255;
    uint64_t before = th::slept_ms();
    // With a limit of 0 the call returns success after a single 100 ms sleep, although the flag
    // still reads 255.
    EXPECT_EQ(qx_wait_meta_update(&flag, 0), 0);
    EXPECT_EQ(th::slept_ms() - before, 100u);
    // A flag seen clear is success even when the limit has passed during the sleep.
    flag = 0;
    EXPECT_EQ(qx_wait_meta_update(&flag, 1), 0);
    flag = 1;
    EXPECT_EQ(qx_wait_meta_update(&flag, 1000), -1);
    // 20 members: 600,000 ms, longer than the 32-bit 100-ns clock can measure; the wait lasts all of it.
    z->nump = 20;
    // This start lies about 105 ms before the low 32 bits wrap. They wrap every 429 seconds or so,
    // less than the 600 waited for, so a plain comparison of 32-bit times would end the wait at
    // the wrong moment.
    th::set_time_100ns(0xFFF00000ull);
    before = th::slept_ms();
    EXPECT_EQ(qx_wait_metadata_overwrite(z, 0), QX_ERROR_TIMEOUT);
    uint64_t waited = th::slept_ms() - before;
    EXPECT_GE(waited, 600000u);
    // The 300 ms of slack leave room for the last sleeps to overrun the limit.
    EXPECT_LT(waited, 600300u);
    EXPECT_EQ(qx_wait_metadata_overwrite(z, 1), QX_ERROR_TIMEOUT) << "forced, it was not written all the same";

    // No members still gives one member's limit: a pass that serves only after a minute comes too late.
    z->nump = 0;
    // Clears the request after 60 seconds, twice the 30 seconds that one member allows, so the
    // wait must already have given up.
    sim::ThreadId late = sim::spawn([this] {
        sim::run_for(60000ull * sim::kMillisecond);
        z->update_meta_full = 0;
    });
    before = th::slept_ms();
    EXPECT_EQ(qx_wait_metadata_overwrite(z, 0), QX_ERROR_TIMEOUT);
    waited = th::slept_ms() - before;
    EXPECT_GE(waited, 30000u);
    EXPECT_LT(waited, 30300u);
    // The thread writes through z, so it has to end before TearDown shuts the root down.
    sim::join(late);
}

TEST_F(SwitchTest, CapacitySums) {
    EXPECT_EQ(qx_sum_tdisk_capacity(), td->maxaddr);
    // vsize is in sectors, so it is multiplied by 512 to compare with the byte sum.
    EXPECT_EQ(qx_sum_fast_tier_capacity(), td->vsize[0] * 512);
    // A drive in single mode adds nothing to the fast-tier sum, even though its vsize is
    // unchanged.
    td->mode = QX_MODE_SINGLE;
    EXPECT_EQ(qx_sum_fast_tier_capacity(), 0u);
    tdisk* failed = &z->tdisks[2];
    failed->status = QX_TD_FAILED;
    // The size is set so that the sum would grow by 1 MiB if the failed drive were counted.
    failed->maxaddr = 1 << 20;
    EXPECT_EQ(qx_sum_tdisk_capacity(), td->maxaddr);
}

TEST_F(SwitchTest, ErrorAccounting) {
    // The limit is inclusive: 50 errors keep promotes on, and the 51st turns them off and sets the
    // flag.
    td->promotes = 50;
    qx_error_scan_check(z, td);
    EXPECT_EQ(td->on, 1u);
    td->promotes = 51;
    qx_error_scan_check(z, td);
    EXPECT_EQ(td->on, 0u);
    EXPECT_TRUE(th::printed("maximum 50 allowed promote errors exceeded on tdisk[0]"));
    EXPECT_TRUE(td->flags & QX_TDF_PROMOTE);

    td->flags = QX_TDF_DEGRADED;
    th::clear_printed();
    // Degraded alone does not count as an error on the drive, but it is still passed up as a
    // warning on the root.
    qx_error_show_tdisk_flags(td);
    EXPECT_FALSE(th::printed("error flags set"));
    qx_error_collect_zid_flags(z);
    EXPECT_EQ(z->qx_zid_flags, QX_ZF_TDISK_WARNING);
    qx_error_show_zid_flags(z);
    EXPECT_TRUE(th::printed("ZID Warnings Detected [0x10000]"));

    // This member belongs to no drive, so its error has to reach the root flags straight from the
    // pdisk table. 0x2100 is 0x2000, the pDisk bit, and 0x100.
    pdisk* loose = &z->pdisks[50];
    loose->status = QX_PD_INITIALISED;
    loose->ddf_crc = 1;
    qx_error_collect_zid_flags(z);
    EXPECT_EQ(z->qx_zid_flags, QX_ZF_TDISK_WARNING | 0x2100);
    qx_error_show_zid_flags(z);
    // One error bit is enough to change the heading from warnings to errors, even with the warning
    // bit still set.
    EXPECT_TRUE(th::printed("ZID Errors Detected"));

    td->errors = 4;
    // A mask of 0 clears the flags but keeps the error counts; the full mask below clears the
    // counts as well.
    qx_error_reset_tdisk_flags(td, 0);
    EXPECT_EQ(td->flags, 0u);
    EXPECT_EQ(td->errors, 4u);
    qx_error_reset_tdisk_flags(td, ~0ull);
    EXPECT_EQ(td->errors, 0u);

    // A device error on a member: counted, and promotes go off.
    td->on = 1;
    pdisk* pd = &z->pdisks[0];
    // The last argument is 1 for a write and 0 for a read, and it picks the counter.
    qx_error_count_io(td, pd, QX_ERROR_NODEV, 1);
    EXPECT_EQ(pd->ddf_wrio_errors, 1u);
    EXPECT_EQ(td->on, 0u);
    EXPECT_EQ(z->ddf_write, 1u);
    // The drive may be null: the member's counter still moves. A busy error has a counter of its
    // own.
    qx_error_count_io(nullptr, pd, QX_ERROR_BUSY, 0);
    EXPECT_EQ(pd->ddf_readio_busy_errors, 1u);
}

TEST_F(SwitchTest, AccessAccounting) {
    curvmap cv{};
    cv.rw = QX_RW_READ;
    // 4096 bytes are 8 sectors, the block count expected at every level below.
    cv.cl = 4096;
    cv.tp = 0;
    cv.cp = 1;
    vdisk* fast = &z->vdisks[td->vdiskmap[0]];
    uint32_t region = qx_tpage_to_pageregion(td, 0);
    qx_io_count_access(td, &cv, 0);
    // Here and below, each count is followed by a fold before the drive's totals are read.
    qx_cpustat_fold(td);
    EXPECT_EQ(td->rd_blocks, 8u);
    EXPECT_EQ(qx_get_tpage_stats(td, 0, 5), 8);
    EXPECT_EQ(td->pageregionrdblocks[region], 8u);
    EXPECT_EQ(fast->blocks, 8u);
    EXPECT_EQ(fast->rd_blocks, 8u);
    EXPECT_EQ(fast->touched, 1u);
    // The map has one bit per region: region 10, for example, is bit 2 of byte 1.
    EXPECT_TRUE(td->rd_touched_pregion_map[region >> 3] & (1u << (region & 7)));

    // Frozen counters, trims: nothing moves.
    td->freeze_counters = 1;
    qx_io_count_access(td, &cv, 0);
    qx_cpustat_fold(td);
    td->freeze_counters = 0;
    cv.rw = QX_RW_TRIM;
    qx_io_count_access(td, &cv, 0);
    qx_cpustat_fold(td);
    // Only the very first read was counted. The freeze is lifted before the trim, so the trim is
    // shown to be ignored by itself.
    EXPECT_EQ(td->rd_ios, 1u);

    // A slow-tier page leaves the policy count alone; policy 7 counts any write on the fast tier.
    td->least_weight_pr_policy = 7;
    cv.rw = QX_RW_WRITE;
    // 65536 bytes are 128 sectors, far more than a page, yet the fast-tier write below adds
    // exactly 1: the policy count goes by accesses, not blocks.
    cv.wl = 65536;
    uint32_t r1 = qx_tpage_to_pageregion(td, 1);
    uint64_t slow_before = td->pageregionpolicycount[r1];
    qx_io_count_access(td, &cv, 1);  // tpage 1 is on the slow tier
    qx_cpustat_fold(td);
    EXPECT_EQ(td->pageregionpolicycount[r1], slow_before);
    uint64_t fast_before = td->pageregionpolicycount[region];
    qx_io_count_access(td, &cv, 0);
    qx_cpustat_fold(td);
    EXPECT_EQ(td->pageregionpolicycount[region], fast_before + 1);

    // A run of 3 pages counts each page with the whole piece's blocks.
    cv.rw = QX_RW_READ;
    cv.tp = 10;
    cv.cp = 3;
    uint64_t ios = td->rd_ios;
    update_cnt(td, &cv);
    qx_cpustat_fold(td);
    EXPECT_EQ(td->rd_ios, ios + 3);
    // Page 12 is the last of the run from 10 and holds all 8 blocks, not a third of them.
    EXPECT_EQ(qx_get_tpage_stats(td, 12, 5), 8);
    // With 128 pages the run covers 126, 127 and 128. The last does not exist, and the update is
    // dropped whole, so the two valid pages are not counted either.
    cv.tp = td->pages - 2;
    update_cnt(td, &cv);  // one page past the visible ones: nothing
    qx_cpustat_fold(td);
    EXPECT_EQ(td->rd_ios, ios + 3);
    EXPECT_TRUE(th::printed("spanned page cnt update"));
}

}  // namespace

namespace {
TEST_F(SwitchTest, ShutdownStopsPromotesOnOnlineDrives) {
    // Sets the drive and root up as if a scan and a detach were under way. The stop has to clear
    // every one of these marks, not just the promote switch.
    td->on = 1;
    td->detach_mode = 1;
    td->detachv0count = 5;
    z->run = 1;
    z->scan_running = 1;
    qx_io_stop_promotes();
    EXPECT_EQ(td->on, 0u);
    EXPECT_EQ(z->tiering, 0);
    EXPECT_EQ(z->run, 0);
    EXPECT_EQ(z->scan_running, 0u);
    EXPECT_EQ(td->detach_mode, 0u);
    EXPECT_EQ(td->detachv0count, 0u);
    EXPECT_TRUE(th::printed("Promotes stopped ok"));
    EXPECT_TRUE(th::printed("A migrate was in process"));
}
}  // namespace

namespace {
TEST_F(SwitchTest, FlagWordsInTheReturnLog) {
    // Each reported flag gets a line that starts with its bit number: bit 0 also shows the count
    // from ddf_errors, bit 5 has text only.
    td->flags = QX_TDF_DDF | QX_TDF_VMAP_RECOVERABLE | QX_TDF_VMAP_FLAGS;
    td->ddf_errors = 3;
    qx_error_log_tdisk_flags(td);
    std::string log = qx_log_ret_text(z);
    EXPECT_NE(log.find("  [0] ~DDF Errors Detected              : 3\n"), std::string::npos);
    EXPECT_NE(log.find("  [5] ~VMAP is Recoverable\n"), std::string::npos);
    EXPECT_EQ(log.find("VMAP Flags Set"), std::string::npos);  // no return-log line for bit 6
    z->qx_zid_flags = QX_ZF_DDF | QX_ZF_PDISK;
    z->ddf_read = 2;
    qx_error_log_zid_flags(z);
    // log is a copy of the text, so it has to be fetched again to see the lines just added.
    log = qx_log_ret_text(z);
    // 0x2080 is bits 7 and 13, the two numbered lines checked next.
    EXPECT_NE(log.find("*** ZID Errors Detected [0x2080]\n"), std::string::npos);
    EXPECT_NE(log.find("  [7] ~DDF Errors Detected              : 2\n"), std::string::npos);
    EXPECT_NE(log.find("  [13] ~pDisk Errors Detected\n"), std::string::npos);
}
}  // namespace
