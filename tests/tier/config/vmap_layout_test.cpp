// Initial page-map layouts: every mode and init mode through one permutation checker, the cache and
// copy-tier pages, the custom and remap tables with bad entries, and the duplicate count.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "meta_fixture.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"
#include "simkernel.h"

namespace {

using meta_fixture::drive;
using meta_fixture::geometry;

// A complete map: every tpage on tier 0 or 1 at a vpage of that tier, no (tier, vpage) held twice, and
// the slow-tier count and the vpage sum equal to the check values.
::testing::AssertionResult is_permutation(tdisk* td) {
    // Pairs of tier and vpage already handed out. The same vpage number may appear once on each
    // tier, so the vpage alone would not do as the key.
    std::set<std::pair<int, uint32_t>> seen;
    uint64_t slow = 0, sum = 0;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) {
        int t = qx_tpage_get_tier(td, tp);
        uint32_t v = qx_tpage_get_vpage(td, tp);
        // The tier is checked before it is used as an index into `vpages`, which the next check
        // does.
        if (t < 0 || t > 1) return ::testing::AssertionFailure() << "tpage " << tp << " on tier " << t;
        if (v >= td->vpages[t]) return ::testing::AssertionFailure() << "tpage " << tp << " vpage " << v << " beyond tier";
        // `insert` gives false in `second` when the pair was already there, so the first tpage
        // that repeats a place ends the check.
        if (!seen.insert({t, v}).second)
            return ::testing::AssertionFailure() << "tpage " << tp << " shares (" << t << "," << v << ")";
        // A tier is 0 or 1 by now, so adding it up counts the slow pages.
        slow += t;
        sum += v;
    }
    // The two totals are compared with the drive's own running check values. A map can have no
    // shared place and still fail here, if the engine moved a page without keeping `vdevchk` or
    // `vpagechk` in step.
    if (slow != td->vdevchk) return ::testing::AssertionFailure() << "slow pages " << slow << " vs " << td->vdevchk;
    if (sum != td->vpagechk) return ::testing::AssertionFailure() << "vpage sum " << sum << " vs " << td->vpagechk;
    return ::testing::AssertionSuccess();
}

// One expected mapping: `tpage` must sit on `tier` at `vpage`. Cases list only the pages at the
// edges of each run, as the permutation check covers the rest.
struct place {
    uint32_t tpage;
    int tier;
    uint32_t vpage;
};

// One row of the layout table. The initialisers below are positional, so a field added or moved
// here shifts the values in every row.
struct layout_case {
    const char* name;
    uint32_t mode, init;
    uint32_t vpages0, vpages1;
    uint32_t ex0, ex1;
    uint32_t c_cpages, h_cpages, ct_pages;
    // What `qx_vmap_init` must return: 0, or -22 for an init mode it refuses.
    int32_t rc;
    bool complete;  // the map must be a permutation
    std::vector<place> expect;
};

class VmapLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(VmapLayout, LaysOutByModeAndInit) {
    const layout_case& c = GetParam();
    // The geometry must be filled before the drive is built: the fixture's constructor derives
    // `maxpages`, `pages` and `cbase` from it and sizes the map by them.
    geometry g;
    g.mode = c.mode;
    g.init = c.init;
    g.vpages[0] = c.vpages0;
    g.vpages[1] = c.vpages1;
    g.excluded[0] = c.ex0;
    g.excluded[1] = c.ex1;
    g.c_cpages = c.c_cpages;
    g.h_cpages = c.h_cpages;
    g.ct_pages = c.ct_pages;
    drive d(g);
    ASSERT_TRUE(d.ok);
    d.root.vdisks[0].excluded = c.ex0;
    d.root.vdisks[1].excluded = c.ex1;
    // Nonzero values, so that the resets checked after the init can be seen.
    d.td->count = 9;
    d.td->promote_cpage_count = 9;
    EXPECT_EQ(qx_vmap_init(d.td), c.rc);
    // This holds for the refused cases too: the count is expected to be 0 even where the init
    // returns -22.
    EXPECT_EQ(d.td->count, 0u);
    if (c.mode == 48 || c.mode == 49) {
        EXPECT_EQ(d.td->promote_cpage_count, 0u) << "the promoter's cache-page counter";
    }
    if (c.complete) {
        EXPECT_TRUE(is_permutation(d.td));
    }
    // Refused cases have an empty list, so nothing is checked for them here.
    for (const auto& p : c.expect) {
        EXPECT_EQ(qx_tpage_get_tier(d.td, p.tpage), p.tier) << "tpage " << p.tpage;
        EXPECT_EQ(qx_tpage_get_vpage(d.td, p.tpage), p.vpage) << "tpage " << p.tpage;
    }
    // The engine's own duplicate scan has to agree with the permutation check above.
    if (c.complete) {
        EXPECT_EQ(qx_vmap_find_duplicates(d.td, d.td->maxpages), 0);
    }
}

// Each triple at a row's end is tpage, tier, vpage. In "split", 10 fast and 20 slow pages give
// tpages 0-2 on fast 0-2, 3-22 on slow 0-19 and 23-29 on fast 3-9. In
// "copy_tier_fast_start_unequal_excluded" there are 400 - 3 + 50 = 447 tpages: 0-49 lie on fast
// 2-51, 50-396 on slow 53-399, and the slow pages 3-52 that the fast start displaced follow from
// tpage 397 on.
INSTANTIATE_TEST_SUITE_P(
    Modes, VmapLayout,
    ::testing::Values(
        layout_case{"tiered_fast_first", 32, 0, 100, 400, 0, 0, 0, 0, 0, 0, true, {{0, 0, 0}, {99, 0, 99}, {100, 1, 0}, {499, 1, 399}}},
        layout_case{"tiered_slow_first", 32, 1, 100, 400, 0, 0, 0, 0, 0, 0, true, {{0, 1, 0}, {399, 1, 399}, {400, 0, 0}}},
        layout_case{"slow_reserve_like_1", 32, 6, 100, 400, 0, 0, 0, 0, 0, 0, true, {{0, 1, 0}, {400, 0, 0}}},
        layout_case{"slow_reserve_like_0", 32, 7, 100, 400, 0, 0, 0, 0, 0, 0, true, {{0, 0, 0}, {100, 1, 0}}},
        layout_case{"fast_reserve_like_0", 32, 10, 100, 400, 0, 0, 0, 0, 0, 0, true, {{0, 0, 0}}},
        layout_case{"fast_reserve_like_1", 32, 11, 100, 400, 0, 0, 0, 0, 0, 0, true, {{0, 1, 0}}},
        layout_case{"split", 32, 2, 10, 20, 0, 0, 0, 0, 0, 0, true, {{0, 0, 0}, {2, 0, 2}, {3, 1, 0}, {22, 1, 19}, {23, 0, 3}, {29, 0, 9}}},
        layout_case{"excluded_pages", 32, 0, 100, 400, 2, 3, 0, 0, 0, 0, true, {{0, 0, 2}, {98, 1, 3}}},
        layout_case{"cache_pages", 32, 0, 100, 400, 0, 0, 1, 1, 0, 0, true, {{0, 0, 0}, {99, 1, 0}, {498, 1, 399}, {499, 0, 99}}},
        layout_case{"cache_excluded_slow_first", 32, 1, 100, 400, 4, 5, 1, 1, 0, 0, true, {{0, 1, 5}, {394, 0, 4}}},
        layout_case{"refused_3", 32, 3, 100, 400, 0, 0, 0, 0, 0, -22, false, {}},
        layout_case{"refused_4", 32, 4, 100, 400, 0, 0, 0, 0, 0, -22, false, {}},
        layout_case{"refused_5", 32, 5, 100, 400, 0, 0, 0, 0, 0, -22, false, {}},
        layout_case{"refused_8", 32, 8, 100, 400, 0, 0, 0, 0, 0, -22, false, {}},
        layout_case{"refused_9", 32, 9, 100, 400, 0, 0, 0, 0, 0, -22, false, {}},
        layout_case{"refused_12", 32, 12, 100, 400, 0, 0, 0, 0, 0, -22, false, {}},
        layout_case{"single_fast", 15, 0, 100, 400, 4, 0, 0, 0, 0, 0, true, {{0, 0, 4}, {95, 0, 99}}},
        layout_case{"single_fast_excluded_at_end", 15, 7, 100, 400, 4, 0, 0, 0, 0, 0, true, {{0, 0, 96}, {3, 0, 99}, {4, 0, 4}, {95, 0, 95}}},
        layout_case{"single_slow", 15, 6, 100, 400, 0, 4, 0, 0, 0, 0, true, {{0, 1, 396}, {4, 1, 4}, {395, 1, 395}}},
        layout_case{"single_init_1_on_the_slow_tier", 15, 1, 100, 400, 0, 4, 0, 0, 0, 0, true, {{0, 1, 4}}},
        layout_case{"copy_tier_fast_start_unequal_excluded", 48, 9, 52, 400, 2, 3, 0, 0, 50, 0, true, {{0, 0, 2}, {50, 1, 53}, {397, 1, 3}}},
        layout_case{"copy_tier", 48, 0, 50, 400, 0, 0, 0, 0, 50, 0, true, {{0, 1, 0}, {399, 1, 399}, {400, 0, 0}, {449, 0, 49}}},
        layout_case{"copy_tier_fast_start", 48, 9, 50, 400, 0, 0, 0, 0, 50, 0, true, {{0, 0, 0}, {50, 1, 50}, {400, 1, 0}}},
        layout_case{"reserve_mode", 49, 0, 50, 400, 0, 0, 0, 0, 50, 0, true, {{0, 1, 0}, {400, 0, 0}}}),
    [](const ::testing::TestParamInfo<layout_case>& i) { return std::string(i.param.name); });

// Works on the default geometry: 100 fast and 400 slow pages, so 500 tpages, with no excluded,
// cache or copy-tier pages. The numbers in the tests below rest on this.
class VmapLayoutTables : public ::testing::Test {
  protected:
    void SetUp() override {
        d = std::make_unique<drive>(geometry{});
        ASSERT_TRUE(d->ok);
        tab = qx_vmap_init_table_of(&d->root);
        ASSERT_NE(tab, nullptr);
        // An all-zero slot has 0 pages and counts as unused, so each test fills just the slots it
        // needs, in any position.
        memset(tab, 0, sizeof *tab);
    }
    void entry(int i, uint32_t tp, uint32_t n, uint8_t tier, uint32_t vp) {
        tab->start_tpage[i] = tp;
        tab->pages[i] = n;
        tab->tier[i] = tier;
        tab->start_vpage[i] = vp;
    }
    std::unique_ptr<drive> d;
    qx_vmap_init_table* tab = nullptr;
};

TEST_F(VmapLayoutTables, InitModesAreRefusedWithTheirLine) {
    d->td->init = 3;
    EXPECT_EQ(qx_vmap_init_tiers(d->td), -22);
    EXPECT_TRUE(th::printed("qx_vmap: *** error, bad init mode 3"));
    // The init mode is still 3, but a single-tier drive answers with another code.
    d->td->mode = 15;
    EXPECT_EQ(qx_vmap_init_tiers(d->td), -68);
    d->td->mode = 32;
    // Init mode 3 is still set and gave -22 in this mode before. Getting -19 now shows that the
    // device check comes ahead of the init mode check.
    d->td->h_dev = 2;
    EXPECT_EQ(qx_vmap_init_tiers(d->td), -19);
    sim::acknowledge_failed_asserts();  // a broken contract, asserted by the engine
}

// The arguments after the drive are first tpage, count, tier and first vpage. The fast tier has
// vpages 0-99, so 10 pages from 90 just fit and 11 do not; 6 pages from tpage 495 would need tpage
// 500, one past the last.
TEST_F(VmapLayoutTables, LinearRunBoundaries) {
    EXPECT_EQ(qx_vmap_init_linear(d->td, 0, 10, 0, 90), 0) << "start + count equal to the tier's pages";
    EXPECT_EQ(qx_vmap_init_linear(d->td, 0, 11, 0, 90), -1);
    EXPECT_EQ(qx_vmap_init_linear(d->td, 495, 6, 1, 0), -1) << "past the drive's pages";
    EXPECT_EQ(qx_vmap_init_linear(d->td, 0, 1, 2, 0), -1) << "no tier 2";
}

TEST_F(VmapLayoutTables, CustomTableEntriesAreCheckedInOrder) {
    struct {
        uint32_t tp, n;
        uint8_t tier;
        uint32_t vp;
        int32_t rc;
    } cases[] = {
        {0, 10, 2, 0, -2},    // tier 2
        {500, 1, 0, 0, -1},   // start beyond the drive
        {0, 1, 0, 100, -3},   // start vpage beyond the fast device
        {0, 1, 1, 400, -4},   // start vpage beyond the slow device
        {0, 600, 1, 0, 1},    // running past the end is not refused here
    };
    for (auto c : cases) {
        memset(tab, 0, sizeof *tab);
        // Slot 3 is used with slots 0 to 2 empty, so the check must look past unused slots to find
        // the bad entry.
        entry(3, c.tp, c.n, c.tier, c.vp);
        EXPECT_EQ(qx_vmap_check_init_table(&d->root, d->td), c.rc) << int(c.tier) << " " << c.tp << " " << c.vp;
    }
    // A refused table writes no page.
    qx_vmap_init(d->td);
    memset(tab, 0, sizeof *tab);
    // Tier 2 is refused. The map still holds the standard layout from the init above, in which
    // tpage 0 is on fast vpage 0, and that must survive.
    entry(0, 0, 10, 2, 0);
    EXPECT_EQ(qx_vmap_init_custom(d->td), -86);
    EXPECT_EQ(qx_tpage_get_tier(d->td, 0), 0);
    EXPECT_EQ(qx_tpage_get_vpage(d->td, 0), 0u);
}

TEST_F(VmapLayoutTables, CustomLayoutLaterEntriesOverwrite) {
    d->td->pages = d->td->maxpages;
    entry(0, 0, 400, 1, 0);
    entry(1, 400, 100, 0, 0);
    // Slow vpage 399 already belongs to tpage 399 through entry 0, so this makes a duplicate. Only
    // if entry 5 is applied later, putting tpage 0 back on slow vpage 0, is the map a permutation
    // again.
    entry(2, 0, 1, 1, 399);  // overwritten by entry 5 below
    entry(5, 0, 1, 1, 0);
    ASSERT_EQ(qx_vmap_init_custom(d->td), 0);
    // Slots 0, 1, 2 and 5 are counted; the empty slots 3 and 4 neither count nor end the table.
    EXPECT_EQ(tab->entries, 4u);
    EXPECT_TRUE(is_permutation(d->td));

    d->td->mode = 15;
    ASSERT_EQ(qx_vmap_init_custom(d->td), -22) << "a single-tier drive with entries on both tiers";
    memset(tab, 0, sizeof *tab);
    entry(0, 0, 100, 0, 0);
    ASSERT_EQ(qx_vmap_init_custom(d->td), 0);
    // The custom layout sets the init mode itself: a table wholly on the fast tier leaves 7 in
    // place of the 0 it started with.
    EXPECT_EQ(d->td->init, 7u);
}

// The custom layout places cache and copy-tier pages as drive creation does, before the table.
TEST(VmapLayoutCustom, CachePagesArePlacedAsCreationPlacesThem) {
    {
        geometry g;
        g.c_cpages = 1;
        g.h_cpages = 1;
        drive d(g);
        ASSERT_TRUE(d.ok);
        auto* tab = qx_vmap_init_table_of(&d.root);
        memset(tab, 0, sizeof *tab);
        // The table covers only the 498 host pages: tpages 0-398 on slow 0-398 and 399-497 on fast
        // 0-98. That leaves slow 399 and fast 99, the last page of each tier, for the two cache
        // pages.
        tab->pages[0] = 399;
        tab->tier[0] = 1;
        tab->start_tpage[1] = 399;
        tab->pages[1] = 99;
        // Turned on for the placement line that is looked up in the printed text below.
        d.td->debug = 1;
        ASSERT_EQ(qx_vmap_init_custom(d.td), 0);
        EXPECT_EQ(d.td->cbase, 498u);
        EXPECT_EQ(qx_tpage_get_tier(d.td, 498), 1);
        EXPECT_EQ(qx_tpage_get_vpage(d.td, 498), 399u);
        EXPECT_EQ(qx_tpage_get_tier(d.td, 499), 0);
        EXPECT_EQ(qx_tpage_get_vpage(d.td, 499), 99u);
        // The vpage is printed in hexadecimal: 0x63 is 99.
        EXPECT_TRUE(th::printed("      cpage[1]: vdev=0, v[0]page=0x63"));
        EXPECT_TRUE(is_permutation(d.td));
    }
    // Copy tier: the slow page below the excluded top and the copy-tier pages; a slow vpage past the
    // tier's end is never written.
    struct {
        uint32_t ex1;
        uint32_t extra_tpage, extra_vpage;  // UINT32_MAX: none
    } cases[] = {{3, 396, 397}, {0, UINT32_MAX, 0}};
    for (auto k : cases) {
        geometry g;
        g.mode = 48;
        g.vpages[0] = 50;
        g.excluded[1] = k.ex1;
        g.ct_pages = 50;
        g.c_cpages = 1;
        drive d(g);
        ASSERT_TRUE(d.ok);
        d.root.vdisks[1].excluded = k.ex1;
        auto* tab = qx_vmap_init_table_of(&d.root);
        memset(tab, 0, sizeof *tab);
        tab->pages[0] = 10;
        tab->tier[0] = 1;
        // The run starts after the excluded slow pages, as a host page must not lie on them.
        tab->start_vpage[0] = k.ex1;
        // Fills the map with a vpage valid on both tiers. The table places just 10 pages, so the
        // others keep this value, and the closing loop can only trip on a vpage that the layout
        // itself wrote.
        for (uint32_t tp = 0; tp < d.td->maxpages; tp++) qx_tpage_set_vpage(d.td, tp, 7);
        ASSERT_EQ(qx_vmap_init_custom(d.td), 0) << k.ex1;
        // The 50 copy-tier pages are the last of the drive. With 3 excluded pages that is 447 - 50
        // = 397, so the extra page of the first case, tpage 396, lies right before them; with none
        // it is 450 - 50 = 400.
        uint32_t cbase = d.td->maxpages - 50;
        EXPECT_EQ(d.td->cbase, cbase);
        EXPECT_EQ(qx_tpage_get_tier(d.td, cbase), 0);
        EXPECT_EQ(qx_tpage_get_vpage(d.td, cbase), 0u);
        EXPECT_EQ(qx_tpage_get_vpage(d.td, cbase + 49), 49u);
        if (k.extra_tpage != UINT32_MAX) {
            EXPECT_EQ(qx_tpage_get_tier(d.td, k.extra_tpage), 1);
            EXPECT_EQ(qx_tpage_get_vpage(d.td, k.extra_tpage), k.extra_vpage);
        }
        for (uint32_t tp = 0; tp < d.td->maxpages; tp++)
            if (qx_tpage_get_tier(d.td, tp) == 1) {
                EXPECT_LT(qx_tpage_get_vpage(d.td, tp), 400u) << "tpage " << tp;
            }
    }
}

TEST_F(VmapLayoutTables, RemapLayoutOfTheSingleDeviceProduct) {
    pdisk* pd = d->pds[0];
    pd->page_sectors = 8192;
    // The offset is in sectors and comes to 10 pages. Tpages 0-9 then lie on the last ten slow
    // pages, 390-399, the 100 fast pages follow from tpage 10, and the slow tier starts over at
    // vpage 0 with tpage 110.
    pd->remap_off = 10ull * 8192;
    d->td->pages = d->td->maxpages;
    ASSERT_EQ(qx_vmap_init_remap(d->td), 0);
    EXPECT_EQ(qx_tpage_get_tier(d->td, 0), 1);
    EXPECT_EQ(qx_tpage_get_vpage(d->td, 0), 390u);
    EXPECT_EQ(qx_tpage_get_tier(d->td, 10), 0);
    EXPECT_EQ(qx_tpage_get_vpage(d->td, 110), 0u);
    EXPECT_TRUE(is_permutation(d->td));
    // With a page size of 0 sectors the offset cannot be turned into pages, so the layout is
    // refused.
    pd->page_sectors = 0;
    EXPECT_EQ(qx_vmap_init_remap(d->td), -1);
}

TEST_F(VmapLayoutTables, DuplicatesAreCountedFromBothSides) {
    ASSERT_EQ(qx_vmap_init(d->td), 0);
    EXPECT_EQ(qx_vmap_find_duplicates(d->td, 0), 0) << "0 scans nothing";
    qx_tpage_set_tier(d->td, 7, 0);
    qx_tpage_set_vpage(d->td, 7, 3);  // tpages 3 and 7 share (0, 3)
    EXPECT_EQ(qx_vmap_find_duplicates(d->td, d->td->maxpages), 2);
    // Tpage 8 is on the fast tier already, so the vpage alone makes it a third holder. Each holder
    // counts every other one: 2 x 1 = 2 for two pages, 3 x 2 = 6 for three.
    qx_tpage_set_vpage(d->td, 8, 3);  // and tpage 8: three share it
    EXPECT_EQ(qx_vmap_find_duplicates(d->td, d->td->maxpages), 6);
}

TEST(VmapLayoutSingle, PagesOffTheirLinearPlace) {
    geometry g;
    g.mode = QX_MODE_SINGLE;
    g.init = 7;
    g.excluded[0] = 4;
    drive d(g);
    ASSERT_TRUE(d.ok);
    // With 4 excluded pages the drive has 96 tpages: 0-3 on fast 96-99, and 4-95 each on its own
    // number.
    ASSERT_EQ(qx_vmap_init(d.td), 0);
    d.td->cbase = 96;  // tpage 0 holds the first of the moved excluded pages
    EXPECT_EQ(qx_get_none_linear_pages_single_mode(d.td), 0u);
    qx_tpage_set_vpage(d.td, 10, 11);
    EXPECT_EQ(qx_get_none_linear_pages_single_mode(d.td), 1u);
    // A page on the wrong tier does not just add one: the answer becomes the whole page count, 96.
    qx_tpage_set_tier(d.td, 20, 1);
    EXPECT_EQ(qx_get_none_linear_pages_single_mode(d.td), d.td->maxpages) << "a page on the wrong tier";
    d.td->mode = QX_MODE_TIERED;
    EXPECT_EQ(qx_get_none_linear_pages_single_mode(d.td), d.td->maxpages);
}

// The cache page's linear place: the vpage of its tier that tpage 0 (on `cbase`) and the host pages
// (each on its own number, from the tier's excluded pages on) leave free.
TEST(VmapLayoutSingle, CachePagesLinearPlace) {
    struct {
        const char* what;
        // `place` is the expected answer. In the first row tpage 0 takes vpage 47 and the host
        // pages 1-46, which leaves 0. In the last row vpage 0 is excluded as well, so nothing is
        // left and the answer is 48, the tier's page count and thus no valid vpage.
        uint32_t vpages, excluded, pages, place;
    } cases[] = {
        {"no excluded page: the tier's vpage 0", 48, 0, 47, 0},
        {"one excluded page: the vpage past the host pages", 49, 1, 47, 48},
        {"two excluded pages: the highest of the two left", 50, 2, 47, 49},
        {"a spare vpage at the top", 49, 0, 47, 48},
        {"none left", 48, 1, 47, 48},
    };
    // A bare zeroed drive block without a root or a map: the place is worked out from the fields
    // set in the loop.
    auto td = std::make_unique<tdisk>();
    for (const auto& c : cases) {
        td->vpages[1] = c.vpages;
        QX_EXCLUDED(td.get(), 1) = c.excluded;
        td->pages = td->cbase = c.pages;
        EXPECT_EQ(qx_linear_cache_vpage(td.get(), 1), c.place) << c.what;
    }
}

TEST(VmapLayoutLarge, DuplicateCountStaysLinear) {
    // 2^22 pages: a pairwise scan would take 1.7e13 steps.
    geometry g;
    g.vpages[0] = 1u << 21;
    g.vpages[1] = 1u << 21;
    // 2^22 pages make 16 map regions at this size; the fixture's default of 256 pages would make
    // 16384.
    g.pages_per_region = 1u << 18;
    g.member_bytes = 64ull << 30;
    drive big(g);
    ASSERT_TRUE(big.ok);
    ASSERT_EQ(qx_vmap_init(big.td), 0);
    // Fast vpage 0 has the same number but is another place, so two pages share and the count is
    // 2, not 6.
    qx_tpage_set_vpage(big.td, big.td->maxpages - 1, 0);  // the last slow page onto the first slow one
    EXPECT_EQ(qx_vmap_find_duplicates(big.td, big.td->maxpages), 2);
}

}  // namespace
