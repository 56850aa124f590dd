// Taking drives down: dismount, unplug, the engine reset and the rescan that follows it, over drives
// made by the product's creation; requests held in flight across each teardown.
#include <gtest/gtest.h>

#include "qx_cpustat.h"
#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_pscan.h"
#include "qx_teardown.h"
#include "qx_vmap.h"
#include "simkernel.h"
#include "testhost.h"

// Declared here by hand so that the scan dismount test below can call it directly.
int32_t qx_pscan_dismount(zid* z, tdisk* td);

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Added on top of each member's usable size, so a test names just the space it wants for its
// drive.
constexpr uint64_t kReserve = 2048 * kMiB;

// Turns a usable size into 512-byte sectors with the reserve included: 64 MiB gives (64 + 2048)
// MiB / 512 = 4325376 sectors.
std::shared_ptr<th::Member> member(uint64_t usable_mib) { return th::make_member((usable_mib * kMiB + kReserve) / 512); }

// What a reset and rescan must bring back.
struct Shape {
    uint32_t tref, mode, maxpages, pages, vref[2];
    uint64_t usedsize, rd_ios;
    std::vector<uint32_t> map;
    // Compares every field, the map entry by entry. A field added to the struct joins the
    // comparison by itself, but shape() must fill it.
    bool operator==(const Shape&) const = default;
};

Shape shape(zid* z, tdisk* td) {
    // Values are given in the order the fields are declared, so reordering the struct silently
    // mixes them up. The empty braces stand for vref and map, which the loops below fill.
    Shape s{td->tref, td->mode, td->maxpages, td->pages, {}, td->usedsize, td->rd_ios, {}};
    for (uint32_t k = 0; k < 2; k++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, k);
        // A tier without a device counts as 0 references, so drives with one tier can be compared
        // too.
        s.vref[k] = vd ? vd->vref : 0;
    }
    // One word per drive page, the tier in the top four bits and the tier's page below: tier 1,
    // page 5 gives 0x10000005. Two maps are equal just when each page lies in the same place.
    for (uint32_t tp = 0; tp < td->maxpages; tp++)
        s.map.push_back((uint32_t)qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp));
    return s;
}

// Boots a fresh engine root for each test and shuts it down afterwards, so the tests can count on
// the first drive being number 0 on host path 0.
class Teardown : public ::testing::Test {
  public:
    zid* z = nullptr;
    void SetUp() override {
        z = th::boot_root();
        qx_set_vendor_info(z);
    }
    void TearDown() override { th::shutdown_root(); }

    // Each call makes two new members, 64 MiB for tier 0 and 256 MiB for tier 1, so a test can
    // create a second drive beside the first. The result is not checked here; callers assert rc
    // before using the drive.
    th::Created drive(uint32_t mode = QX_MODE_TIERED) {
        th::CreateDesc d;
        d.mode = mode;
        d.tier[0].members = {member(64)};
        d.tier[1].members = {member(256)};
        d.tier[1].media = 0;
        return th::create_drive(d);
    }
    // A read held on the members: counted in flight, its pieces not completed.
    th::Request held_read(hlun* hl) {
        // The hold is up just around the submit. Lowering it does not complete the pieces already
        // held: they stay in flight until the test calls th::complete_all on the returned request.
        set_hold(true);
        th::Request r;
        r.lun = hl;
        r.rw = QX_RW_READ;
        r.lba = 0;
        r.bytes = 4096;
        r.buffer.resize(4096);
        EXPECT_EQ(th::submit(r), 0);
        set_hold(false);
        return r;
    }
    // Walks the whole member table and skips unused slots and those without a device. The cast
    // relies on every remaining handle being a th::Member.
    void set_hold(bool on) {
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
            if (z->pdisks[p].status != QX_PD_UNUSED && z->pdisks[p].dev_handle)
                static_cast<th::Member*>(z->pdisks[p].dev_handle)->hold = on;
    }
};

TEST_F(Teardown, DismountTakesTheDriveOfflineAndASecondDismountChangesNothing) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    ASSERT_EQ(td->status, QX_TD_ONLINE);
    ASSERT_NE(th::path(0).lun, nullptr);
    EXPECT_EQ(qx_dismount_tdisk(td, 0, 0), 0);
    EXPECT_EQ(td->status, QX_TD_OFFLINE);
    EXPECT_EQ(z->active_tdisks[td->num], QX_OFFLINE);
    EXPECT_EQ(td->lun, QX_NONE);
    EXPECT_EQ(th::path(0).lun, nullptr);
    EXPECT_EQ(td->io_fence, 0u);
    for (uint32_t k = 0; k < 2; k++) EXPECT_EQ(z->pdisks[k].config, QX_OFFLINE);
    // Offline: left alone, still 0.
    th::clear_printed();
    EXPECT_EQ(qx_dismount_tdisk(td, 1, 0), 0);
    // The status shown is the offline value that the first dismount set; the forced second call
    // reports it and returns 0.
    EXPECT_TRUE(th::printed("cannot dismount as tdisk[0] not online (status=fe)"));
    EXPECT_EQ(td->status, QX_TD_OFFLINE);
    // An offline drive takes no request.
    std::vector<uint8_t> buf(4096);
    // Uses the LUN pointer kept from the creation, since the host path no longer has one: a host
    // still holding the old entry must be refused as well.
    EXPECT_NE(th::io(c.lun, QX_RW_READ, 0, buf), 0);
}

// A request still in flight when the wait ends: force or not, the dismount refuses, leaves the drive
// serving and its tables whole; the request then ends normally.
TEST_F(Teardown, DismountNeverCutsOffARequestInFlight) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    th::Request r = held_read(c.lun);
    ASSERT_EQ(qx_cpustat_host_active(td, false), 1u);
    // The forced round can only test anything because the unforced one left the drive online.
    for (int32_t force : {0, 1}) {
        // Taken as a difference, so sleeps during boot and creation do not count towards the drain
        // time.
        uint64_t before = th::slept_ms();
        EXPECT_EQ(qx_dismount_tdisk(td, force, 1), QX_ERROR_HOST_ACTIVE) << force;
        EXPECT_GE(th::slept_ms() - before, QX_TEARDOWN_DRAIN_MS);
        EXPECT_EQ(td->status, QX_TD_ONLINE);
        EXPECT_EQ(td->io_fence, 0u);
        EXPECT_NE(th::path(0).lun, nullptr);
        EXPECT_EQ(qx_unplug_tdisk(z, td, 0, QX_UNPLUG_RELEASE_TIERS, force), QX_ERROR_HOST_ACTIVE);
        EXPECT_NE(td->vpagemap, nullptr);
    }
    th::complete_all(r);
    EXPECT_EQ(r.end_calls, 1);
    EXPECT_EQ(qx_cpustat_host_active(td, false), 0u);
    EXPECT_EQ(th::held_refs(td), 0u);
    // The same call succeeds once the read has ended, which shows that the request was what held
    // it back.
    EXPECT_EQ(qx_dismount_tdisk(td, 0, 0), 0);
}

// Pieces released by another thread while the dismount waits: the request ends while the LUN entry still
// describes the drive, drops its references, and the dismount goes on.
TEST_F(Teardown, DismountWaitsForPiecesReleasedDuringTheDrain) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    th::Request r = held_read(c.lun);
    ASSERT_EQ(qx_cpustat_host_active(td, false), 1u);
    // New requests are refused busy while the drain runs.
    int32_t during = 0;
    // The thread works on this test's locals by reference, so it must be joined before they are
    // read or go out of scope.
    sim::ThreadId releaser = sim::spawn([&] {
        // Gives the dismount time to begin its drain; it must stay shorter than the drain, or the
        // dismount would give up first.
        qx_msleep(50);
        th::Request late;
        late.lun = c.lun;
        late.rw = QX_RW_WRITE;
        late.bytes = 4096;
        late.buffer.resize(4096);
        // Submitted before the held read is completed, because completing it lets the drain end
        // and the drive go offline, and the busy answer could no longer be seen.
        during = th::submit(late);
        th::complete_all(r);
    });
    EXPECT_EQ(qx_dismount_tdisk(td, 0, 0), 0);
    EXPECT_TRUE(sim::join(releaser));
    EXPECT_EQ(during, QX_ERROR_BUSY);
    EXPECT_EQ(r.end_calls, 1);
    // Reads and writes together: the refused write must not leave a count behind either.
    EXPECT_EQ(qx_cpustat_host_active(td, false) + qx_cpustat_host_active(td, true), 0u);
    EXPECT_EQ(th::held_refs(td), 0u);
    EXPECT_EQ(td->status, QX_TD_OFFLINE);
}

TEST_F(Teardown, UnplugFreesTheDriveReleasesItsTiersAndASecondUnplugSaysAlreadyUnplugged) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    // Saved before the unplug unconfigures the drive, so its tier devices can still be found by
    // index afterwards.
    uint32_t v0 = td->vdiskmap[0], v1 = td->vdiskmap[1];
    ASSERT_EQ(qx_dismount_tdisk(td, 0, 0), 0);
    EXPECT_EQ(qx_unplug_tdisk(z, td, 1, QX_UNPLUG_RELEASE_TIERS, 0), 0);
    EXPECT_EQ(td->status, QX_TD_UNCONFIGURED);
    EXPECT_EQ(td->tref, QX_NO_REF);
    EXPECT_EQ(td->alloc_count, 0u);
    EXPECT_EQ(td->vpagemap, nullptr);
    EXPECT_EQ(z->active_tdisks[0], QX_NONE);
    EXPECT_EQ(z->vdisks[v0].config, QX_NONE);
    EXPECT_EQ(z->vdisks[v1].config, QX_NONE);
    for (uint32_t p = 0; p < 2; p++) {
        EXPECT_EQ(z->pdisks[p].status, QX_PD_INITIALISED) << p;
        EXPECT_EQ(z->pdisks[p].numparts, 0u) << p;
        EXPECT_EQ(z->pdisks[p].cfg_size, 0u) << p;
    }
    EXPECT_EQ(z->numt, 0u);
    EXPECT_EQ(z->numv, 0u);
    th::clear_printed();
    EXPECT_EQ(qx_unplug_tdisk(z, td, 1, QX_UNPLUG_RELEASE_TIERS, 0), 0);
    EXPECT_TRUE(th::printed("tDisk[0] already unplugged - exiting tdisk unplug"));
}

TEST_F(Teardown, DetachGivesTheMemberItsSpaceBackNeverBelowZero) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    vdisk* fast = qx_get_tier_vdisk_ptr(z, td, 0);
    pdisk* pd = qx_get_pdisk_ptr(z, fast, 0);
    // Free and configured space together are what the member must have free once its only share is
    // given back.
    uint64_t raw_free = pd->free_size + pd->cfg_size;
    ASSERT_EQ(qx_dismount_tdisk(td, 0, 0), 0);
    ASSERT_EQ(qx_unplug_tdisk(z, td, 0, QX_UNPLUG_RELEASE_TIERS, 0), 0);
    EXPECT_EQ(pd->cfg_size, 0u);
    EXPECT_EQ(pd->free_size, raw_free);
    // A share larger than the member's configured size: both counts 0, not wrapped.
    pd->numparts = 1;
    pd->numpart_slots = 1;
    pd->vnum[0] = 3;
    pd->cfg_size = 10;
    pd->status = QX_PD_CONFIGURED;
    vdisk* vd = &z->vdisks[3];
    // Clearing comes before the fields are set, or it would wipe them. The device then claims 100
    // from a member with 10 configured, and 10 - 100 would wrap in an unsigned count.
    qx_clear_vdisk(vd, 3);
    vd->nump = 1;
    vd->disk_map[0] = pd->ref;
    vd->config = QX_VD_CONFIG_STANDALONE;
    vd->config_size = 100;
    z->numv = 1;
    qx_detach_vdisk_from_pdisk(z, vd);
    EXPECT_EQ(pd->cfg_size, 0u);
    EXPECT_EQ(pd->free_size, 0u);
    EXPECT_TRUE(th::printed("attempting to reduce pdisk[0] cfg size below zero"));
    EXPECT_EQ(vd->config, QX_NONE);
}

TEST_F(Teardown, ResetWithAPendingMetadataUpdateRefusesBeforeAnyChange) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    // Switched on so that a reset which turned tiering off before refusing would be noticed.
    z->tiering = 1;
    z->update_meta_config = 1;
    EXPECT_EQ(reset_all(z, 1, 0), QX_ERROR_BUSY);
    EXPECT_EQ(c.td->status, QX_TD_ONLINE);
    EXPECT_EQ(z->tiering, 1u);
    EXPECT_EQ(z->update_meta_config, 1u);
    EXPECT_NE(th::path(0).lun, nullptr);
    z->update_meta_config = 0;
}

// A move holding the promote word: without force the reset gives up after its promotion wait and restores
// the switches; with force it goes on to the drain, which still keeps the drive whole.
TEST_F(Teardown, ResetTimeOutsRestoreTheSwitchesAndNeverFreeUnderAMove) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    z->tiering = 1;
    td->on = 1;
    // Stands for a move that does not end: nothing clears the word until the test does, so the
    // reset's wait has to run out.
    td->active = 1;
    uint64_t before = th::slept_ms();
    EXPECT_EQ(reset_all(z, 1, 0), QX_ERROR_BUSY);
    EXPECT_GE(th::slept_ms() - before, QX_TEARDOWN_PROMOTE_MS);
    EXPECT_EQ(z->tiering, 1u);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    EXPECT_NE(th::path(0).lun, nullptr);
    // The different code tells the stages apart: busy comes from the promotion wait, host active
    // from the drain that force goes on to.
    EXPECT_EQ(reset_all(z, 1, 1), QX_ERROR_HOST_ACTIVE);
    EXPECT_EQ(z->tiering, 1u);
    EXPECT_NE(td->vpagemap, nullptr);
    EXPECT_NE(th::path(0).lun, nullptr) << "the kept drive's LUN entry still describes it";
    EXPECT_EQ(c.lun->dev_ptr, td);
    EXPECT_EQ(td->tref, c.td->tref);
    EXPECT_EQ(z->numt, 1u);
    // The move ends, and the same unforced reset that was refused above now goes through.
    td->active = 0;
    EXPECT_EQ(reset_all(z, 1, 0), 0);
    EXPECT_EQ(td->vpagemap, nullptr);
}

// One create and reset cycle first: the root's lazily made buffers are then in place, and a second cycle
// with two drives must give back every block it took.
TEST_F(Teardown, ResetEmptiesEveryTableAndGivesAllMemoryBack) {
    ASSERT_EQ(drive().rc, 0);
    ASSERT_EQ(reset_all(z, 0, 0), 0);
    size_t host_blocks = th::live_blocks();
    uint32_t engine_blocks = qx_malloc_live_blocks;
    th::Created a = drive();
    ASSERT_EQ(a.rc, 0);
    th::Created b = drive(QX_MODE_COPYTIER);
    ASSERT_EQ(b.rc, 0);
    // Makes sure the drives did take engine blocks, so the equal counts at the end mean something.
    EXPECT_GT(qx_malloc_live_blocks, engine_blocks);
    z->tiering = 1;
    EXPECT_EQ(reset_all(z, 1, 0), 0);
    // The switch must come back after a successful reset too, not just after a refused one.
    EXPECT_EQ(z->tiering, 1u);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        EXPECT_EQ(z->active_tdisks[t], QX_NONE);
        EXPECT_EQ(z->tdisks[t].tref, QX_NO_REF);
        EXPECT_EQ(z->tdisks[t].alloc_count, 0u);
    }
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) EXPECT_EQ(z->vdisks[v].config, QX_NONE) << v;
    for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) EXPECT_EQ(th::path(l).lun, nullptr) << l;
    EXPECT_EQ(z->numt + z->numv + z->nump_used, 0u);
    EXPECT_EQ(z->nump_left, z->nump);
    EXPECT_EQ(qx_malloc_live_blocks, engine_blocks);
    EXPECT_EQ(th::live_blocks(), host_blocks);
}

TEST_F(Teardown, ResetAndRescanBringsTheDriveBackWithTheSameMapAndCounters) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    std::vector<uint8_t> buf(0x10000, 0x5A);
    ASSERT_EQ(th::io(c.lun, QX_RW_WRITE, 2048, buf), 0);
    // A value a fresh drive would not have, set before the metadata is written, so a match shows
    // that the counter came back from the members.
    c.td->rd_ios = 77;
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    Shape before = shape(z, c.td);
    EXPECT_EQ(qx_reset_and_rescan(z, 1, 1, 0), 0);
    // Looked up by reference, since the reset empties the drive table and the rescan may use
    // another slot.
    int32_t t = qx_find_tdisk_by_ref(z, before.tref);
    ASSERT_GE(t, 0);
    tdisk* td = &z->tdisks[t];
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    // Compared before the read below, which could itself move the read counter.
    EXPECT_TRUE(shape(z, td) == before);
    // Guards the index into the LUN table: a drive that came back without a LUN stops here.
    ASSERT_LT(td->lun, QX_MAX_HLUNS);
    std::vector<uint8_t> back(buf.size());
    ASSERT_EQ(th::io(&z->hluns[td->lun], QX_RW_READ, 2048, back), 0);
    EXPECT_EQ(back, buf);
}

TEST_F(Teardown, ScanDismountTakesTheDriveOfflineFromInsideItsOwnPass) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    td->on = 1;
    td->pscan_active = 1;  // the pass that calls it
    uint64_t before = th::slept_ms();
    EXPECT_EQ(qx_pscan_dismount(z, td), 0);
    // The dismount must not wait for the pass it is called from: that flag is cleared only after
    // it returns, so such a wait would run its full time.
    EXPECT_LT(th::slept_ms() - before, QX_TEARDOWN_DRAIN_MS);
    EXPECT_EQ(td->status, QX_TD_OFFLINE);
    EXPECT_EQ(td->on, 0u);
    td->pscan_active = 0;
}

TEST_F(Teardown, PageCountResetTakesOnlyPagesInsideTheTables) {
    th::Created c = drive();
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    td->pagereads[0][1] = 9;
    td->rigidity[0][1] = 5;
    qx_tier_reset_page_counts(td, 0, 1);
    EXPECT_EQ(td->pagereads[0][1], 0u);
    EXPECT_EQ(td->rigidity[0][1], 0u);
    // A witness: page 0 of region 0 is set so that an out-of-range reset landing there would show.
    td->pagereads[0][0] = 9;
    uint32_t errors = td->vmem_out_of_range;
    // Valid pages run from 0 to the count less one, so the count itself is the first page outside;
    // the next call does the same for the region. Each adds one to the error count.
    qx_tier_reset_page_counts(td, 0, td->vmap_numpages_per_region);
    qx_tier_reset_page_counts(td, td->vmap_numregions, 0);
    EXPECT_EQ(td->vmem_out_of_range, errors + 2);
    EXPECT_EQ(td->pagereads[0][0], 9u);
}

}  // namespace
