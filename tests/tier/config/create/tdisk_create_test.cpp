// Tiered-drive creation: geometry, cache pages, regions and map of every mode and init mode, the
// refusals with everything given back, allocation failures at every step, the start state and host I/O.
#include <set>
#include <utility>

#include "create_fixture.h"
#include "qx_meta_update.h"
#include "qx_pqueue.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

namespace create_test {
namespace {

th::CreateDesc two_tiers(uint64_t fast_mib, uint64_t slow_mib, uint32_t fast_sector = 512, uint32_t slow_sector = 512) {
    th::CreateDesc d;
    d.mount = false;
    d.tier[0].members = {CreateTest::member_of(fast_mib, fast_sector)};
    d.tier[1].members = {CreateTest::member_of(slow_mib, slow_sector)};
    d.tier[1].media = 0;
    return d;
}

// Every tpage names a page of its tier, and no two tpages the same one.
::testing::AssertionResult map_is_permutation(tdisk* td, uint32_t end) {
    std::set<std::pair<int32_t, uint32_t>> seen;
    for (uint32_t tp = 0; tp < end; tp++) {
        int32_t tier = qx_tpage_get_tier(td, tp);
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        if (tier != 0 && tier != 1) return ::testing::AssertionFailure() << "tpage " << tp << " tier " << tier;
        if (vp >= td->vpages[tier]) return ::testing::AssertionFailure() << "tpage " << tp << " vpage " << vp;
        if (!seen.insert({tier, vp}).second) return ::testing::AssertionFailure() << "tpage " << tp << " repeats";
    }
    return ::testing::AssertionSuccess();
}

// The creation block for a tiered drive over two existing devices.
// The smallest page a drive is made with (the smallest the next start reads back).
constexpr uint32_t kSmallestPage = QX_PAGE_BYTES_READ_MIN;

qx_tdisk_setup* fill_setup(zid* z, int32_t v0, int32_t v1, uint32_t page_bytes) {
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    s->mode = QX_MODE_TIERED;
    s->init = 0;
    s->numv = 2;
    s->vdisk[0] = (uint32_t)v0;
    s->vdisk[1] = (uint32_t)v1;
    s->page_size = page_bytes;
    s->sector_size = 0;
    return s;
}

struct DriveCase {
    const char* name;
    uint32_t mode, init;
    uint16_t cache_pages;
    uint32_t fast_sector, slow_sector;
    uint16_t setup_sector;
    uint32_t pages, cpages, c_cpages, h_cpages;
};

class DriveModes : public CreateTest, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(DriveModes, GeometryCachePagesRegionsAndMap) {
    const DriveCase& c = GetParam();
    th::CreateDesc d = two_tiers(40, 100, c.fast_sector, c.slow_sector);
    d.mode = c.mode;
    d.init = c.init;
    d.cache_pages = c.cache_pages;
    d.sector_size = c.setup_sector;
    d.pages_per_region = 32;  // several memory regions
    if (c.mode == QX_MODE_SINGLE) d.tier[0] = d.tier[1];
    th::Created r = th::create_drive(d);
    ASSERT_EQ(r.rc, 0);
    tdisk* td = r.td;
    EXPECT_EQ(td->status, QX_TD_CREATED);
    EXPECT_EQ(td->pages, c.pages);
    EXPECT_EQ(td->cpages, c.cpages);
    EXPECT_EQ(td->c_cpages, c.c_cpages);
    EXPECT_EQ(td->h_cpages, c.h_cpages);
    uint32_t ss = c.setup_sector ? c.setup_sector : std::max(c.fast_sector, c.slow_sector);
    if (c.mode == QX_MODE_SINGLE) ss = c.setup_sector ? c.setup_sector : c.slow_sector;
    EXPECT_EQ(td->sector_size, ss);
    EXPECT_EQ(td->pagesize, kMiB / ss);
    EXPECT_EQ(td->usedsize, (uint64_t)td->pages * td->pagesize);
    EXPECT_EQ(td->maxaddr, td->usedsize * ss);
    EXPECT_EQ(td->rawsize, (uint64_t)td->maxpages * td->pagesize);
    uint32_t tiers_sum = td->vpages[0] + td->vpages[1];
    EXPECT_EQ(td->maxpages, tiers_sum);
    // Regions of the non-cache pages; a last region that would wrap is empty.
    uint32_t avail = td->maxpages - td->cpages;
    EXPECT_EQ(td->numpr, 64u);
    EXPECT_EQ(td->pregion_size, (avail >> 6) + 1);
    if (63 * td->pregion_size <= avail) EXPECT_EQ(td->pregion_last_size, avail - 63 * td->pregion_size);
    else EXPECT_EQ(td->pregion_last_size, 0u);
    EXPECT_EQ(td->vmap_numregions, td->maxpages / 32 + 1);
    uint32_t check_end = (c.mode == QX_MODE_COPYTIER) ? td->pages : td->maxpages;
    EXPECT_TRUE(map_is_permutation(td, check_end));
    EXPECT_EQ(td->rigidity_freeze_threshold, 5);
    // Books of slots, devices and members.
    EXPECT_EQ(z->active_tdisks[r.slot], (uint32_t)r.slot);
    EXPECT_EQ(z->numt, 1);
    for (uint32_t t = 0; t < 2; t++) {
        if (td->vdiskmap[t] == QX_NONE) continue;
        vdisk* vd = &z->vdisks[td->vdiskmap[t]];
        EXPECT_EQ(vd->config, 2u);
        EXPECT_EQ(vd->tdref, r.slot);
        EXPECT_EQ(vd->tier, t);
        EXPECT_EQ(z->active_vdisks[vd->num], vd->num);
        EXPECT_EQ(vd->pagesize, td->pagesize << vd->lba_shift);
        pdisk* pd = qx_get_pdisk_ptr(z, vd, 0);
        EXPECT_EQ(pd->tnum, r.slot);
        EXPECT_EQ(pd->pd_tref, td->tref);
        EXPECT_EQ(pd->config, c.mode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DriveModes,
    ::testing::Values(
        DriveCase{"tiered_two_cache_pages", QX_MODE_TIERED, 0, 2, 512, 512, 0, 138, 2, 1, 1},
        DriveCase{"tiered_three_cache_pages", QX_MODE_TIERED, 0, 3, 512, 512, 0, 137, 3, 2, 1},
        DriveCase{"tiered_one_cache_page", QX_MODE_TIERED, 0, 1, 512, 512, 0, 139, 1, 1, 0},
        DriveCase{"tiered_slow_first", QX_MODE_TIERED, 1, 2, 512, 512, 0, 138, 2, 1, 1},
        DriveCase{"tiered_split", QX_MODE_TIERED, 2, 2, 512, 512, 0, 138, 2, 1, 1},
        DriveCase{"tiered_slow_reserve", QX_MODE_TIERED, 6, 2, 512, 512, 0, 99, 2, 1, 1},
        DriveCase{"tiered_fast_reserve", QX_MODE_TIERED, 10, 2, 512, 512, 0, 39, 2, 1, 1},
        DriveCase{"tiered_4096_fast_512_slow", QX_MODE_TIERED, 0, 2, 4096, 512, 0, 138, 2, 1, 1},
        DriveCase{"tiered_setup_sector_4096", QX_MODE_TIERED, 0, 2, 512, 512, 4096, 138, 2, 1, 1},
        DriveCase{"tiered_setup_sector_32768", QX_MODE_TIERED, 0, 2, 512, 512, 32768, 138, 2, 1, 1},
        DriveCase{"single_without_init_mode", QX_MODE_SINGLE, 0, 2, 512, 512, 0, 99, 1, 1, 0},
        DriveCase{"single_4096", QX_MODE_SINGLE, 0, 2, 512, 4096, 0, 99, 1, 1, 0}),
    [](const ::testing::TestParamInfo<DriveCase>& i) { return std::string(i.param.name); });

TEST_F(CreateTest, SingleWithFastReserveInitGoesToTierSlotZero) {
    th::CreateDesc d = two_tiers(40, 100);
    d.mode = QX_MODE_SINGLE;
    d.init = 10;
    th::Created r = th::create_drive(d);
    ASSERT_EQ(r.rc, 0);
    EXPECT_NE(r.td->vdiskmap[0], QX_NONE);
    EXPECT_EQ(r.td->vdiskmap[1], QX_NONE);
    EXPECT_EQ(r.td->cdev, 0u);
    EXPECT_EQ(r.td->h_cpages, 1u);
    EXPECT_EQ(r.td->pages, 39u);
    EXPECT_TRUE(map_is_permutation(r.td, r.td->maxpages));
}

// Every refusal gives the slot back, the devices to "created, unassigned" and the memory it took.
TEST_F(CreateTest, RefusalsGiveEverythingBack) {
    th::CreateTier fast, slow;
    fast.members = {member_of(40)};
    slow.members = {member_of(100)};
    int32_t v0 = th::create_tier(fast, 0, (uint32_t)kMiB), v1 = th::create_tier(slow, 1, (uint32_t)kMiB);
    ASSERT_GE(v0, 0);
    ASSERT_GE(v1, 0);
    struct Case {
        const char* why;
        std::function<void(qx_tdisk_setup*)> arrange;
        int32_t rc;
    } cases[] = {
        {"sector size above 32768", [](qx_tdisk_setup* s) { s->sector_size = 32769; }, QX_ERROR_INVALID},
        {"page smaller than a sector", [](qx_tdisk_setup* s) { s->page_size = 256; }, QX_ERROR_INVALID},
        {"tier smaller than one page", [](qx_tdisk_setup* s) { s->page_size = 128u << 20; }, QX_ERROR_INVALID},
        {"vDisk number 15", [](qx_tdisk_setup* s) { s->vdisk[1] = 15; }, QX_ERROR_INVALID},
        {"one vDisk for both tiers", [v0](qx_tdisk_setup* s) { s->vdisk[1] = (uint32_t)v0; }, QX_ERROR_INVALID},
        {"mode 49 with a fast-reserve init", [](qx_tdisk_setup* s) { s->mode = QX_MODE_RESERVE, s->init = 10; },
         QX_ERROR_INVALID},
        {"engine not tiering", [this](qx_tdisk_setup*) { z->mode = QX_ENGINE_PASSTHROUGH; }, QX_ERROR_INVALID},
        {"no pages per memory region", [this](qx_tdisk_setup*) { z->numpagespermallocregion_default = 0; },
         QX_ERROR_INVALID},
        {"pages per region not a power of two",
         [this](qx_tdisk_setup*) { z->numpagespermallocregion_default = 48; }, QX_ERROR_INVALID},
        {"more than 1024 memory regions", [this](qx_tdisk_setup*) { z->numpagespermallocregion_default = 1; },
         QX_ERROR_INVALID},
        {"pages the next start does not read back", [](qx_tdisk_setup* s) { s->page_size = 8u << 20; },
         QX_ERROR_INVALID},
        {"pages below what the next start reads back", [](qx_tdisk_setup* s) { s->page_size = 0x8000; },
         QX_ERROR_INVALID},
        {"map from disk, none on the members", [](qx_tdisk_setup* s) { s->init = QX_INIT_FROM_DISK; }, QX_ERROR_INVALID},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        qx_tdisk_setup* s = fill_setup(z, v0, v1, (uint32_t)kMiB);
        z->mode = QX_ENGINE_TIERING;
        z->numpagespermallocregion_default = 0x40000;
        if (std::string(c.why) == "more than 1024 memory regions") s->page_size = 0x10000;
        c.arrange(s);
        Books before = books();
        uint32_t live = qx_malloc_live_blocks;
        EXPECT_EQ(qx_create_tdisk(z), c.rc);
        EXPECT_EQ(qx_malloc_live_blocks, live);
        EXPECT_EQ(qx_find_available_tdisk(z), 0) << "the slot is free again";
        EXPECT_EQ(z->numt, 0);
        // Looking for a map on the members lays out their map places for the drive first (nothing written).
        if (std::string(c.why) != "map from disk, none on the members") expect_same(before, books());
    }
    z->mode = QX_ENGINE_TIERING;
    z->numpagespermallocregion_default = 0x40000;
}

// An allocation failure at any step of a creation gives back exactly what the creation took.
TEST_F(CreateTest, AllocationFailureAtEveryStep) {
    th::CreateTier fast, slow;
    fast.members = {member_of(40)};
    slow.members = {member_of(100)};
    int32_t v0 = th::create_tier(fast, 0, (uint32_t)kMiB), v1 = th::create_tier(slow, 1, (uint32_t)kMiB);
    ASSERT_GE(v1, 0);
    Books before = books();
    uint32_t live = qx_malloc_live_blocks;
    int32_t rc = -1;
    uint32_t n = 1;
    for (; n < 1000 && rc != 0; n++) {
        fill_setup(z, v0, v1, (uint32_t)kMiB);
        qx_malloc_fail_after = n;
        rc = qx_create_tdisk(z);
        qx_malloc_fail_after = 0;
        if (rc == 0) break;
        ASSERT_EQ(rc, QX_ERROR_NOMEM) << n;
        ASSERT_EQ(qx_malloc_live_blocks, live) << n;
        expect_same(before, books());
    }
    EXPECT_EQ(rc, 0);
    EXPECT_GT(n, 10u) << "the creation allocates its tables one by one";
}

// Drives too large for the page map's word or for the members' metadata are refused before the first
// change, with nothing counted, bound or allocated.
TEST_F(CreateTest, PageLimitRefusedBeforeTables) {
    struct Case {
        uint64_t tier_gib;
        bool offset_layout;  // members laid out as the automatic drive's: counters 120 MiB above the map
        int32_t rc;
        const char* line;
    } cases[] = {
        {9600, false, QX_ERROR_INVALID, "more pages than a map word holds"},
        // 52 M pages of 64 KiB: a map of 200 MiB would run over each member's counter record.
        {1600, true, QX_ERROR_METADATA_GUARD, "page map does not fit the metadata of pDrive"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.tier_gib);
        th::CreateTier fast, slow;
        fast.members = {member_of(c.tier_gib * 1024)};
        slow.members = {member_of(c.tier_gib * 1024)};
        int32_t v0 = th::create_tier(fast, 0, kSmallestPage), v1 = th::create_tier(slow, 1, kSmallestPage);
        ASSERT_GE(v1, 0);
        z->numpagespermallocregion_default = 1u << 20;
        fill_setup(z, v0, v1, kSmallestPage);
        for (int32_t v : {v0, v1})
            for (uint32_t m = 0; c.offset_layout && m < z->vdisks[v].nump; m++)
                qx_get_pdisk_ptr(z, &z->vdisks[v], m)->vmapcnt_off_mode = 1;
        Books before = books();
        uint32_t live = qx_malloc_live_blocks;
        EXPECT_EQ(qx_create_tdisk(z), c.rc);
        EXPECT_TRUE(ret_log_has(c.line));
        EXPECT_EQ(qx_malloc_live_blocks, live);
        EXPECT_EQ(qx_find_available_tdisk(z), 0);
        expect_same(before, books());
    }
}

// A creation of millions of pages reports each long pass at its tenths; a short pass prints nothing.
TEST_F(CreateTest, LargeCreationPrintsProgress) {
    th::CreateTier fast, slow;
    const uint64_t tier_mib = 73728;  // 1,179,648 pages of 64 KiB: each run of the map is a long pass
    fast.members = {member_of(tier_mib)};
    slow.members = {member_of(tier_mib)};
    int32_t v0 = th::create_tier(fast, 0, kSmallestPage), v1 = th::create_tier(slow, 1, kSmallestPage);
    ASSERT_GE(v1, 0);
    fill_setup(z, v0, v1, kSmallestPage);
    th::clear_printed();
    ASSERT_EQ(qx_create_tdisk(z), 0);
    tdisk* td = &z->tdisks[0];
    ASSERT_GE(td->maxpages, 2 * QX_PROGRESS_MIN_PAGES);
    for (const char* pass : {"page map", "region counts", "page map check", "rigidity reset"}) {
        SCOPED_TRACE(pass);
        const std::string head = std::string("qx_setup: tDrive[0] ") + pass + " ";
        for (uint32_t pct = 10; pct <= 100; pct += 10)
            EXPECT_TRUE(th::printed(head + std::to_string(pct) + "% (")) << pct;
    }
    // One line per tenth: the map's two runs, then one pass each.
    EXPECT_EQ(th::count_printed("tDrive[0] page map 100% ("), 2u);
    EXPECT_EQ(th::count_printed("tDrive[0] rigidity reset "), (size_t)QX_PROGRESS_STEPS);
    std::string last = "tDrive[0] rigidity reset 100% (" + std::to_string(td->maxpages) + " of " +
                       std::to_string(td->maxpages) + " pages)";
    EXPECT_TRUE(th::printed(last)) << last;

    th::clear_printed();
    qx_page_progress short_pass;
    qx_page_progress_start(&short_pass, td, "short pass", QX_PROGRESS_MIN_PAGES - 1);
    for (uint32_t done = 1; done < QX_PROGRESS_MIN_PAGES; done++) qx_page_progress_tick(&short_pass, done);
    EXPECT_EQ(th::count_printed("short pass"), 0u);
}

TEST_F(CreateTest, RegionLayoutAndPageBuffers) {
    tdisk td;
    qx_clear_tdisk(&td, 0);
    td.maxpages = 6400 + 2;
    td.cpages = 2;
    td.vmap_numpages_per_region = 0x40000;
    ASSERT_EQ(qx_layout_page_regions(&td), 0);
    EXPECT_EQ(td.pregion_size, 101u);
    EXPECT_EQ(td.pregion_last_size, 37u);
    EXPECT_EQ(td.vmap_numregions, 1u);
    td.maxpages = 100;
    ASSERT_EQ(qx_layout_page_regions(&td), 0);
    EXPECT_EQ(td.pregion_last_size, 0u) << "a last region past the pages is empty, not wrapped";
    // Memory regions that follow page regions hold at most 4 MiB of map each.
    td.vmap_numpages_per_region = 0;
    td.maxpages = 65u << 20;
    EXPECT_EQ(qx_layout_page_regions(&td), QX_CREATE_ERR_REGIONS);
    td.sector_size = 512;
    td.pagesize = (127u << 20) / 512;
    EXPECT_EQ(qx_alloc_page_buffers(&td), 127);
    td.pagesize = (128u << 20) / 512 - 1;
    EXPECT_EQ(qx_alloc_page_buffers(&td), QX_ERROR_RANGE);
    td.pagesize = (128u << 20) / 512 + 1;
    EXPECT_EQ(qx_alloc_page_buffers(&td), -1);
    td.pagesize = 0;
    EXPECT_EQ(qx_alloc_page_buffers(&td), -1);
}

// A reset of an online drive keeps what requests in flight hold; an offline drive starts from zero.
TEST_F(CreateTest, StartStateKeepsInFlightCountsOfAnOnlineDrive) {
    th::CreateDesc d = two_tiers(40, 100);
    d.mount = true;
    th::Created r = th::create_drive(d);
    ASSERT_EQ(r.rc, 0);
    tdisk* td = r.td;
    ASSERT_EQ(td->status, QX_TD_ONLINE);
    qx_tpage_href_set(td, 3, QX_HREF_COLLISION | 2);
    qx_atomic_set(&td->host_read_active, 1);
    td->promotes_per_scan = 7;
    init_tdisk(z, (uint32_t)r.slot, 0);
    EXPECT_EQ(qx_tpage_href_get(td, 3), 2);
    EXPECT_EQ(td->host_read_active, 1u);
    EXPECT_EQ(td->promotes_per_scan, 7u) << "a reset keeps the drive's settings";
    EXPECT_EQ(qx_promote_in_history(td, 0), 0) << "tpage 0 is not in a cleared history";
    td->status = QX_TD_OFFLINE;
    init_tdisk(z, (uint32_t)r.slot, 1);
    EXPECT_EQ(td->host_read_active, 0u);
    EXPECT_EQ(td->promotes_per_scan, 16u);
    Books before = books();
    init_tdisk(z, QX_MAX_TDISKS, 1);
    expect_same(before, books());
    td->status = QX_TD_ONLINE;
    qx_tpage_href_set(td, 3, 0);
    qx_atomic_set(&td->host_read_active, 0);
}

TEST_F(CreateTest, CreatedDriveCarriesHostIoAndAFullMetadataUpdate) {
    th::CreateDesc d = two_tiers(40, 100);
    d.mount = true;
    th::Created r = th::create_drive(d);
    ASSERT_EQ(r.rc, 0);
    ASSERT_NE(r.lun, nullptr);
    std::vector<uint8_t> out(3 * kMiB), in(3 * kMiB);
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 7 + i / 4096);
    uint64_t lba = r.td->usedsize / 2 - 2048;  // across page and tier boundaries
    ASSERT_EQ(th::io(r.lun, QX_RW_WRITE, lba, out), 0);
    ASSERT_EQ(th::io(r.lun, QX_RW_READ, lba, in), 0);
    EXPECT_TRUE(in == out);
    EXPECT_EQ(th::held_refs(r.td), 0u);
    EXPECT_EQ(qx_ddf_update_all(z), 0);
    for (uint32_t p = 0; p < 2; p++) EXPECT_EQ(z->pdisks[p].ddf_errors, 0u);
}

TEST_F(CreateTest, HostRequestHistory) {
    th::CreateDesc d = two_tiers(40, 100);
    th::Created r = th::create_drive(d);
    ASSERT_EQ(r.rc, 0);
    tdisk* td = r.td;
    EXPECT_EQ(qx_alloc_host_rq_history(td, 0), 0);
    EXPECT_EQ(td->host_rq_hist_lba, nullptr);
    ASSERT_EQ(qx_alloc_host_rq_history(td, 16), 0);
    EXPECT_EQ(td->host_rq_hist_len, 16u);
    EXPECT_EQ(td->host_rq_hist_rw[15], 0xFF);
    uint64_t* first = td->host_rq_hist_lba;
    EXPECT_EQ(qx_alloc_host_rq_history(td, 32), 0);
    EXPECT_EQ(td->host_rq_hist_lba, first) << "a second length is ignored";
    EXPECT_EQ(td->host_rq_hist_len, 16u);
    uint32_t live = qx_malloc_live_blocks;
    EXPECT_EQ(qx_alloc_host_rq_history(td, 0), 0);
    EXPECT_EQ(qx_malloc_live_blocks, live - 5);
}

}  // namespace
}  // namespace create_test
