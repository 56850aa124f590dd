// Per-page tables: lookups through the memory regions, failure values and their limited error lines,
// rigidity, counters, reference words and resets.
#include <gtest/gtest.h>

#include "qx_engine.h"
#include "qx_vmap.h"
#include "simkernel.h"
#include "small_drive.h"
#include "testhost.h"

namespace {

struct VmapTest : ::testing::Test {
    zid* z = nullptr;
    tdisk* td = nullptr;
    void SetUp() override {
        z = th::boot_root();
        td = make_small_drive(z);
        th::clear_printed();
    }
    void TearDown() override {
        th::shutdown_root();
        EXPECT_TRUE(th::last_shutdown().clean());
    }
};

TEST_F(VmapTest, OutOfRangePagesFailWithLimitedLines) {
    uint32_t mp = td->maxpages;
    EXPECT_EQ(qx_tpage_get_vpage(td, mp), mp);
    EXPECT_EQ(qx_tpage_get_tier(td, mp), -1);
    EXPECT_EQ(qx_tpage_get_rigidity(td, mp), 255);
    EXPECT_EQ(td->vmem_out_of_range, 3u);
    for (int i = 0; i < 30; i++) qx_tpage_get_vpage(td, mp);
    EXPECT_EQ(td->vmem_out_of_range, 33u);
    EXPECT_EQ(th::count_printed(">= max_pages"), 19u);  // lines while the count stays below 20
}

TEST_F(VmapTest, AbsentTablesFailQuietly) {
    uint64_t mem = td->memalloc;
    td->memalloc = 0;
    EXPECT_EQ(qx_tpage_get_vpage(td, 1), td->maxpages);
    EXPECT_EQ(qx_tpage_get_tier(td, 1), -1);
    EXPECT_EQ(qx_get_tpage_stats(td, 1, 1), 0);
    EXPECT_EQ(td->vmem_out_of_range, 0u);
    EXPECT_TRUE(th::printed_lines().empty());
    td->memalloc = mem;
}

TEST_F(VmapTest, LbaToPageAndRegions) {
    EXPECT_EQ(qx_lba_to_tpage(td, td->usedsize), td->pages - 1);
    EXPECT_EQ(qx_lba_to_tpage(td, 17), 2u);
    td->pshift = 0;
    EXPECT_EQ(qx_lba_to_tpage(td, 17), 2u);
    // A page whose quotient by the region size reaches numpr: one form returns it, the other 0.
    td->pregion_size = 1;
    td->numpr = 40;
    EXPECT_EQ(qx_tpage_pageregion(td, 42), 42u);
    EXPECT_EQ(qx_tpage_to_pageregion(td, 42), 0u);
    td->pregion_size = 0;
    EXPECT_EQ(qx_tpage_pageregion(td, 3), 40u);
    EXPECT_EQ(td->pr_outofrange, 1u);
}

TEST_F(VmapTest, TierValuesAndCacheGuards) {
    uint32_t r = 17 >> td->vmap_region_shift;
    td->vdevmap[r][17 - r * 16] = 2;
    EXPECT_EQ(qx_tpage_get_tier(td, 17), -3);
    EXPECT_TRUE(th::printed("bad tier number"));
    td->cbase = 40;
    td->c_cpages = 2;
    td->c_dev = 1;
    td->h_dev = 0;
    EXPECT_EQ(qx_tpage_set_tier(td, 42, 1), -3);  // hot cache page accepts only h_dev
    EXPECT_EQ(qx_tpage_get_tier(td, 42), 0);
    EXPECT_EQ(qx_tpage_set_tier(td, 40, 0), -2);
    EXPECT_EQ(qx_tpage_set_tier(td, 40, 1), 0);
    EXPECT_EQ(qx_vmap_set_tier_range(td, 5, 5, 1), -1);
    EXPECT_EQ(qx_vmap_set_tier_range(td, 5, 8, 1), 0);
    for (uint32_t p = 5; p <= 8; p++) EXPECT_EQ(qx_tpage_get_tier(td, p), 1);
    EXPECT_EQ(qx_vmap_find_tpage(td, 3, 1), 6u);  // tpage 6 (fast vpage 3) is now on tier 1, below tpage 7
}

TEST_F(VmapTest, RigidityAndActivity) {
    qx_tpage_set_rigidity(td, 3, 61);
    qx_tpage_inc_rigidity(td, 3, 1);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 3), 62);
    qx_tpage_inc_rigidity(td, 3, 1);
    EXPECT_EQ(qx_tpage_get_rigidity(td, 3), 62);
    qx_tpage_set_rigidity(td, 3, QX_RIGIDITY_LOCKED);
    qx_tpage_inc_rigidity(td, 3, 1);
    EXPECT_EQ(qx_tpage_is_locked(td, 3), 1);

    td->policy = 0;
    qx_set_tpage_stats(td, 4, 0xFFFFFFFFu, 11);
    qx_tpage_inc_counters(td, 4, 0, 8);
    EXPECT_EQ(qx_get_tpage_stats(td, 4, 11), 0xFFFFFFFFu);
    td->policy = 2;
    qx_set_tpage_stats(td, 4, 0xFFFFFFF0u, 11);
    qx_tpage_inc_counters(td, 4, 0, 0x20);  // the sum would wrap: dropped whole
    EXPECT_EQ(qx_get_tpage_stats(td, 4, 11), 0xFFFFFFF0u);
    qx_tpage_inc_counters(td, 4, 0, 0x8);
    EXPECT_EQ(qx_get_tpage_stats(td, 4, 11), 0xFFFFFFF8u);
    EXPECT_EQ(qx_get_tpage_stats(td, 4, 1), 3);
    EXPECT_EQ(qx_get_tpage_stats(td, 4, 2), 0);  // unlisted ids read 0
    EXPECT_EQ(qx_set_tpage_stats(td, 4, 5, 4), 0);
    EXPECT_TRUE(th::printed("bad count ID"));
}

TEST_F(VmapTest, ReferenceWords) {
    EXPECT_EQ(qx_tpage_href_dec(td, 2), 1);  // nothing held: unchanged, and a broken contract
    EXPECT_EQ(qx_tpage_href_get(td, 2), 0);
    EXPECT_EQ(td->href_errors, 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);
    sim::acknowledge_failed_asserts();
    qx_tpage_href_inc(td, 2);
    EXPECT_NE(qx_get_set_tpage_href(td, 2), 0);  // host I/O holds it: the lock is not kept
    EXPECT_EQ(qx_tpage_href_get(td, 2), 1);
    EXPECT_EQ(qx_tpage_href_dec(td, 2), 0);
    EXPECT_EQ(qx_get_set_tpage_href(td, 2), 0);
    EXPECT_EQ(qx_tpage_href_get(td, 2), QX_HREF_LOCK);
    qx_tpage_href_get_clear(td, 2);
    // Counter resets keep the in-flight counts of an online drive.
    qx_tpage_href_inc(td, 6);
    qx_tpage_href_add_collision(td, 6);
    td->host_read_active = 1;
    EXPECT_EQ(qx_tier_reset_page_counters(td), 0);
    EXPECT_EQ(qx_tpage_href_get(td, 6), 1);
    EXPECT_EQ(td->host_read_active, 1u);
    EXPECT_EQ(qx_tpage_href_dec(td, 6), 0);
    td->host_read_active = 0;
}

TEST_F(VmapTest, MemberOfDevicePage) {
    vdisk* vd = &z->vdisks[0];
    vd->mode = QX_VD_SINGLE;
    vd->pagesize = 8;
    vd->disk_base[0] = 16;
    EXPECT_EQ(qx_vdisk_page_to_pdisk(vd, 3), 0);
    EXPECT_EQ(qx_vdisk_page_to_pdisk_page(vd, 3), 5);
    vd->mode = QX_VD_MIRROR;
    EXPECT_EQ(qx_vdisk_page_to_pdisk_page(vd, 3), -1);
    EXPECT_EQ(qx_tier_page_to_byte_offset(td, 3, 0), 3u * 8 * 512);
}

}  // namespace

namespace {
TEST_F(VmapTest, ActivitySnapshotAndFastPageCounts) {
    td->activity_mode = 3;
    qx_set_tpage_stats(td, 5, 0xFFFFF0, 1);
    qx_set_tpage_stats(td, 5, 0xF, 3);  // reads + writes = the unset marker exactly
    qx_set_tpage_stats(td, 6, 2, 1);
    ASSERT_EQ(qx_tier_init_prog_counts(td), 0);
    uint32_t r5 = 5 >> td->vmap_region_shift;
    EXPECT_EQ(td->pagecountprogrammable[r5][5 - r5 * 16], QX_PCOUNT_UNSET - 1);
    EXPECT_EQ(td->pagecountprogrammable[r5][6 - r5 * 16], 2u);
    ASSERT_EQ(qx_tier_reset_prog_counts(td), 0);
    EXPECT_EQ(td->pagecountprogrammable[r5][6 - r5 * 16], QX_PCOUNT_UNSET);

    // Even tpages are on the fast tier: 22 of the 44 map pages, counted by region.
    ASSERT_EQ(qx_init_prv0_counters(td), 0);
    uint32_t sum = 0;
    for (uint32_t r = 0; r < td->numpr; r++) sum += td->pageregionfastpages[r];
    EXPECT_EQ(sum, 22u);
    EXPECT_EQ(qx_count_tier_pages(td), 11u);  // tpages below the slow tier's 22 pages on tier 0
    uint32_t maxpages = td->maxpages;
    td->maxpages = 0;
    EXPECT_EQ(qx_init_prv0_counters(td), -1);
    td->maxpages = maxpages;
}

// The host path's inline lookups take and release reference words as the checked accessors do, a release
// of a word at 0 included; the per-page arrays are views of separate fields of one record per page.
TEST_F(VmapTest, HostPathWordsAndPageRecords) {
    qx_tpage_href_release(td, 3);  // nothing held: reported and unchanged, as qx_tpage_href_dec
    EXPECT_EQ(qx_tpage_href_get(td, 3), 0);
    EXPECT_EQ(td->href_errors, 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::FailedAssert), 1u);
    sim::acknowledge_failed_asserts();
    EXPECT_EQ(qx_tpage_href_take(td, 3), 1u);
    EXPECT_EQ(qx_tpage_href_take(td, 3), 2u);
    qx_tpage_href_add_collision(td, 3);
    qx_tpage_href_release(td, 3);
    EXPECT_EQ(qx_tpage_href_get(td, 3), QX_HREF_COLLISION + 1);  // the collision bits stay
    qx_tpage_href_get_clear(td, 3);
    qx_tpage_href_release(td, 3);
    EXPECT_EQ(qx_tpage_href_get(td, 3), 0);
    uint32_t lines = td->vmem_out_of_range;
    EXPECT_EQ(qx_tpage_href_take(td, td->maxpages), 1u);  // no such page: the accessor's answer and line
    EXPECT_EQ(td->vmem_out_of_range, lines + 1);
    EXPECT_EQ(td->href_errors, 1u);

    // Each named array reads and writes its own field of the page's record, and only that page's.
    const uint32_t tp = 21, r = tp >> td->vmap_region_shift, o = tp - r * td->vmap_numpages_per_region;
    const struct {
        uint32_t& word;
        uint32_t id;  // qx_get_tpage_stats id; 0 the reference word
    } fields[] = {{td->pagereads[r][o], 1},          {td->pagewrites[r][o], 3},
                  {td->pageblockcount[r][o], 5},     {td->pagewrblockcount[r][o], 9},
                  {td->pagecuractivevalueRD[r][o], 11}, {td->pagelastaccesstime[r][o], 12},
                  {td->pagecuractivevalueWR[r][o], 13}, {td->page_ref_count[r][o], 0}};
    for (uint32_t i = 0; i < std::size(fields); i++) fields[i].word = 100 + i;
    for (uint32_t i = 0; i < std::size(fields); i++) {
        int64_t v = fields[i].id ? qx_get_tpage_stats(td, tp, fields[i].id) : qx_tpage_href_get(td, tp);
        EXPECT_EQ(v, 100 + i) << "field " << i;
        EXPECT_EQ(fields[i].id ? qx_get_tpage_stats(td, tp + 1, fields[i].id) : qx_tpage_href_get(td, tp + 1), 0)
            << "field " << i << " of the next page";
    }
    const void* first = &td->page_ref_count[r][o];
    const void* last = &td->pagecuractivevalueWR[r][o];
    EXPECT_EQ((uintptr_t)first / 64, (uintptr_t)last / 64) << "a page's words share one line";
    td->page_ref_count[r][o] = 0;
}

}  // namespace
