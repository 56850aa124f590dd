// Expansion of a single-member tier device into its member's free space, and of its drive with it.
#include "convert_fixture.h"

#include "qx_ddf_layout.h"
#include "qx_malloc.h"

namespace convert_test {
namespace {

constexpr uint64_t kGrowMiB = 16;
// 16 MiB is 32768 sectors, or 16 pages of 1 MiB.
constexpr uint64_t kGrowSectors = kGrowMiB * kMiB / kSector;

// Holds the drive under test with its tier-1 device and that device's first member. The pointers
// are good for the current engine only, so a test that restarts has to look them up again before
// it grows the device further.
class Expand : public ConvertTest {
  public:
    th::Created c;
    vdisk* vd = nullptr;
    pdisk* pd = nullptr;
    // A 32-page single drive on a 64 MiB member, laid out as this system writes it.
    void make(uint32_t ppr = 0) {
        // Half of the member stays free, which is room for exactly two growths of 16 MiB. Init 0
        // puts the device in slot 1, hence the tier 1 lookup below.
        c = single(0, 64, 32, ppr);
        ASSERT_EQ(c.rc, 0);
        vd = qx_get_tier_vdisk_ptr(z, c.td, 1);
        ASSERT_NE(vd, nullptr);
        pd = qx_get_pdisk_ptr(z, vd, 0);
    }
};

TEST_F(Expand, GrowsTheDriveBehindItsVisiblePagesAndKeepsTheData) {
    make();
    tdisk* td = c.td;
    ASSERT_EQ(td->maxpages, 32u);
    ASSERT_EQ(td->pages, 31u);
    // One of the 32 pages is the cache page, at tpage 31 above the 31 visible ones. Growth has to
    // move this entry up to tpage 47 with its vpage unchanged, while tpage 31 becomes visible.
    uint32_t cache = entry(td, td->cbase);
    std::vector<uint32_t> before = map_of(td);
    for (uint32_t p : {0u, 15u, 30u}) write_page(c.lun, p, 0x11);
    uint64_t free_before = pd->free_size;

    ASSERT_EQ(qx_expand_drive(z, vd, kGrowSectors), 0);
    EXPECT_EQ(td->maxpages, 48u);
    EXPECT_EQ(td->pages, 47u);
    EXPECT_EQ(td->cbase, td->pages) << "the cache page sits above the visible pages";
    EXPECT_EQ(entry(td, td->cbase), cache);
    for (uint32_t tp = 0; tp < 31; tp++) EXPECT_EQ(entry(td, tp), before[tp]) << tp;
    // The added vpages 32 to 47 follow the old visible pages: tpage 31 maps to vpage 32 and tpage
    // 46 to vpage 47. The shift of one comes from the slot the cache page gave up.
    for (uint32_t tp = 31; tp < 47; tp++) EXPECT_EQ(entry(td, tp), E(1, 32 + tp - 31)) << tp;
    EXPECT_EQ(td->vpages[1], 48u);
    EXPECT_EQ(vd->maxpages, 48u);
    EXPECT_EQ(pd->free_size, free_before - kGrowSectors);
    EXPECT_EQ(td->usedsize, 47ull * kPageSectors);
    EXPECT_EQ(c.lun->size, td->usedsize);
    EXPECT_EQ(z->update_meta_full, 0) << "the update was served";
    for (uint32_t p : {0u, 15u, 30u}) EXPECT_TRUE(page_holds(c.lun, p, 0x11)) << p;
    for (uint32_t p : {31u, 40u, 46u}) write_page(c.lun, p, 0x22);
    for (uint32_t p : {31u, 40u, 46u}) EXPECT_TRUE(page_holds(c.lun, p, 0x22)) << p;

    std::vector<uint32_t> grown = map_of(td);
    // Everything checked from here on was read back from the members, so the grown map and size
    // must have been written there and not only held in memory. Reading both sets of pages again
    // also shows that writes to the new pages did not land on the old ones.
    td = restart(td->tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->maxpages, 48u);
    EXPECT_EQ(td->pages, 47u);
    EXPECT_EQ(td->cbase, 47u);
    EXPECT_EQ(map_of(td), grown);
    hlun* lun = lun_of(td);
    ASSERT_NE(lun, nullptr);
    EXPECT_EQ(lun->size, 47ull * kPageSectors);
    for (uint32_t p : {0u, 15u, 30u}) EXPECT_TRUE(page_holds(lun, p, 0x11)) << p;
    for (uint32_t p : {31u, 40u, 46u}) EXPECT_TRUE(page_holds(lun, p, 0x22)) << p;
    // Read back from its anchor, the member names the layout this system writes, and grows again.
    vd = qx_get_tier_vdisk_ptr(z, td, 1);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(qx_get_pdisk_ptr(z, vd, 0)->layout_version, QX_DDF_LAYOUT_OWN);
    // The second growth uses up the member's remaining 16 MiB: 32 + 16 + 16 = 64 pages.
    ASSERT_EQ(qx_expand_drive(z, vd, kGrowSectors), 0);
    EXPECT_EQ(td->maxpages, 64u);
}

TEST_F(Expand, SlowTierOfATieredDriveGrows) {
    // 16 fast pages and 32 slow ones make 48, of which two are cache slots, leaving 46 visible.
    // The slow device covers half of its 64 MiB member, so it has room to grow.
    c = tiered(QX_MODE_TIERED, 0, 16, 64, 32);
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    vd = qx_get_tier_vdisk_ptr(z, td, 1);
    pd = qx_get_pdisk_ptr(z, vd, 0);
    ASSERT_EQ(td->maxpages, 48u);
    ASSERT_EQ(td->pages, 46u);
    std::vector<uint32_t> before = map_of(td);
    for (uint32_t p : {0u, 20u, 45u}) write_page(c.lun, p, 0x33);
    ASSERT_EQ(qx_expand_drive(z, vd, kGrowSectors), 0);
    EXPECT_EQ(td->maxpages, 64u);
    EXPECT_EQ(td->pages, 62u);
    EXPECT_EQ(td->cbase, 62u);
    for (uint32_t tp = 0; tp < 46; tp++) EXPECT_EQ(entry(td, tp), before[tp]) << tp;
    EXPECT_EQ(entry(td, 62), before[46]) << "the cold cache slot moved up";
    EXPECT_EQ(entry(td, 63), before[47]) << "the hot cache slot moved up";
    // The new visible pages all come from the slow tier: tpage 46 maps to its vpage 32 and tpage
    // 61 to its vpage 47.
    for (uint32_t tp = 46; tp < 62; tp++) EXPECT_EQ(entry(td, tp), E(1, 32 + tp - 46)) << tp;
    for (uint32_t p : {0u, 20u, 45u}) EXPECT_TRUE(page_holds(c.lun, p, 0x33)) << p;
    // Page 61 is the last visible page after the growth, backed by the last added vpage.
    write_page(c.lun, 61, 0x44);
    std::vector<uint32_t> grown = map_of(td);
    td = restart(td->tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(map_of(td), grown);
    for (uint32_t p : {0u, 20u, 45u}) EXPECT_TRUE(page_holds(lun_of(td), p, 0x33)) << p;
    EXPECT_TRUE(page_holds(lun_of(td), 61, 0x44));
}

TEST_F(Expand, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(Expand&)> set;
        uint64_t sectors;
        int32_t rc;
    };
    // Each case spoils one condition and names the error expected for it. The page limit case
    // starts 4 pages below the limit, so adding 16 would pass it by 12; the free space case asks
    // for 2^40 sectors where the member has 32 MiB left.
    const Case cases[] = {
        {"layout version 1", [](Expand& t) { t.pd->layout_version = 1; }, kGrowSectors, QX_CONVERT_ERR_LAYOUT_REV},
        {"layout version 4", [](Expand& t) { t.pd->layout_version = 4; }, kGrowSectors, QX_CONVERT_ERR_LAYOUT_REV},
        {"promotion on", [](Expand& t) { t.c.td->on = 1; }, kGrowSectors, QX_CONVERT_ERR_TIERING},
        {"more than the free space", [](Expand&) {}, 1ull << 40, QX_ERROR_INVALID},
        {"nothing to add", [](Expand&) {}, 0, QX_ERROR_INVALID},
        {"two partitions", [](Expand& t) { t.pd->numparts = 2; }, kGrowSectors, QX_CONVERT_ERR_PARTITIONS},
        {"not a single device", [](Expand& t) { t.vd->mode = QX_VD_STRIPE; }, kGrowSectors, QX_ERROR_MODE},
        {"a reserve init mode of a tiered drive",
         [](Expand& t) {
             // The drive must be marked tiered for this case, because init 6 by itself is also
             // what a single drive with its device in slot 1 carries, and that one may grow.
             t.c.td->mode = QX_MODE_TIERED;
             t.c.td->init = 6;
         },
         kGrowSectors, QX_ERROR_MODE},
        {"past the page limit", [](Expand& t) { t.c.td->maxpages = QX_VPAGE_LIMIT - 4; }, kGrowSectors,
         QX_ERROR_INVALID},
    };
    make();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Two snapshots are needed: this one, taken before the case alters anything, is what the
        // records are restored from, while the one taken after it is what the refused call must
        // leave untouched.
        Frozen keep = freeze(c.td);
        k.set(*this);
        Frozen f = freeze(c.td);
        EXPECT_EQ(qx_expand_drive(z, vd, k.sectors), k.rc);
        expect_unchanged(f, c.td);
        memcpy((void*)c.td, keep.td.data(), sizeof(tdisk));
        // The device and member tables are put back as well as the drive, since some cases alter
        // those records and the next case must start from a drive that could grow.
        memcpy((void*)z->vdisks, keep.vdisks.data(), keep.vdisks.size());
        memcpy((void*)z->pdisks, keep.pdisks.data(), keep.pdisks.size());
    }
}

TEST_F(Expand, FailedMemoryGrowthKeepsTheDriveAsItWas) {
    make(16);  // 16 pages per memory region: the added pages need a new region
    ASSERT_EQ(c.td->vmap_numregions, 3u);
    uint32_t blocks = c.td->alloc_count;
    Frozen f = freeze(c.td);
    // Each pass lets the injected failure strike later. The snapshot is taken once, before the
    // loop, so anything a failed pass left behind would show in that pass or the next.
    for (uint32_t n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        qx_malloc_fail_after = n;
        int32_t rc = qx_expand_drive(z, vd, kGrowSectors);
        // Switched off before the result is looked at, so the failure cannot hit the checks or the
        // shutdown.
        qx_malloc_fail_after = 0;
        // Success means the growth finished without meeting the failure; the drive has now
        // changed, so the snapshot no longer applies and the loop ends.
        if (rc == 0) break;
        EXPECT_EQ(rc, QX_ERROR_NOMEM);
        expect_unchanged(f, c.td);
        EXPECT_EQ(c.td->alloc_count, blocks);
    }
}

TEST_F(Expand, UpdateNotServedInTimeLeavesTheGrownDriveInMemory) {
    make();
    // With nobody serving metadata requests, the wait inside the expansion must run its full time.
    // The drive is still expected at 48 pages, no longer marked as changing, with the request left
    // pending.
    stop_service();
    uint64_t t0 = th::slept_ms();
    EXPECT_EQ(qx_expand_drive(z, vd, kGrowSectors), QX_ERROR_TIMEOUT);
    EXPECT_GE(th::slept_ms() - t0, QX_CONVERT_META_WAIT_MS);
    EXPECT_EQ(c.td->maxpages, 48u);
    EXPECT_EQ(c.td->changing_state, 0u);
    EXPECT_EQ(z->update_meta_full, 1) << "the writer still serves it later";
    // Brings the service back so that the pending request can still be served; TearDown stops it
    // again.
    start_service();
}

}  // namespace
}  // namespace convert_test
