// Engine allocator: accounting, growth, releases, and failure injected at every step of every path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "qx_engine.h"
#include "qx_malloc.h"
#include "testhost.h"

namespace {

// Fixture with a bare drive: no members or tiers are made, only the geometry that the allocators
// under test are given. Each test boots its own root, so the drive's accounting starts from a
// cleared state.
struct MallocTest : ::testing::Test {
    zid* z = nullptr;
    tdisk* td = nullptr;
    void SetUp() override {
        z = th::boot_root();
        td = &z->tdisks[0];
        qx_clear_tdisk(td, 0);
        td->sector_size = 512;
        td->pagesize = 64;
        td->maxpages = 100;
        // Region size and shift must agree: 1 << 4 is 16 pages. The region count is 100 / 16 + 1 =
        // 7, room for 112 pages, so a small growth can fit without a new region.
        td->vmap_numpages_per_region = 16;
        td->vmap_region_shift = 4;
        td->vmap_numregions = td->maxpages / 16 + 1;  // 7
        td->numpr = 64;
        td->numv = 2;
    }
    void TearDown() override {
        // Disarmed before the shutdown, since a countdown left over from a test would otherwise
        // refuse an allocation in whatever runs next.
        qx_malloc_fail_after = 0;
        th::shutdown_root();
        EXPECT_TRUE(th::last_shutdown().clean());
    }
};

// What a drive holds: its accounting and the blocks of the engine and of the host.
struct Held {
    // The first two fields are the drive's own books, the last two are counted outside it.
    // Comparing both sides catches a block that was given back in the books but not in fact, or
    // the reverse.
    uint64_t mem;
    uint32_t count;
    uint32_t blocks;
    size_t host_blocks;
};

Held held(const tdisk* td) { return {td->memalloc, td->alloc_count, qx_malloc_live_blocks, th::live_blocks()}; }

// After the failure at step n everything must be back where it was.
void expect_back(const tdisk* td, const Held& before, uint64_t n) {
    // Non-fatal checks, so one bad step reports every figure that is off, each with the step that
    // caused it.
    EXPECT_EQ(td->memalloc, before.mem) << "step " << n;
    EXPECT_EQ(td->alloc_count, before.count) << "step " << n;
    EXPECT_EQ(qx_malloc_live_blocks, before.blocks) << "step " << n;
    EXPECT_EQ(th::live_blocks(), before.host_blocks) << "step " << n;
}

// Runs `alloc` with the n-th allocation failing, for n = 1.. until it succeeds; after each failure the
// drive's accounting and the blocks held must be back where they were.
void inject_each_step(tdisk* td, const std::function<int32_t()>& alloc, const std::function<void()>& release) {
    // The snapshot is taken anew for each n, and the loop ends at the first n larger than the
    // number of allocations the path makes. A path with three allocations fails at n = 1, 2 and 3
    // and succeeds at n = 4.
    for (uint32_t n = 1;; n++) {
        const Held before = held(td);
        qx_malloc_fail_after = n;
        int32_t rc = alloc();
        // The countdown reads 0 once the failure has been dealt out. A value left over means the
        // path finished before reaching its n-th allocation, so this has to be read before the
        // reset below.
        bool injected = qx_malloc_fail_after == 0;
        qx_malloc_fail_after = 0;
        if (!injected) {
            ASSERT_EQ(rc, 0);
            release();
            EXPECT_EQ(td->memalloc, before.mem);
            EXPECT_EQ(td->alloc_count, before.count);
            EXPECT_EQ(qx_malloc_live_blocks, before.blocks);
            EXPECT_EQ(th::live_blocks(), before.host_blocks);
            return;
        }
        ASSERT_EQ(rc, QX_ERROR_NOMEM) << "step " << n;
        expect_back(td, before, n);
        // Bounds the loop should a path never run through without a failure.
        ASSERT_LT(n, 1000u);
    }
}

TEST_F(MallocTest, EveryDrivePathGivesBackWhatItTookOnFailure) {
    inject_each_step(td, [&] { return qx_malloc_tdisk_buffers(td, 0); }, [&] { qx_free_tdisk_buffers(td, 0); });
    inject_each_step(td, [&] { return qx_malloc_touched_maps(td); }, [&] { qx_free_touched_maps(td); });
    inject_each_step(td, [&] { return qx_malloc_vmap(td, 0); }, [&] { qx_free_vmap(td, 0, td->vmap_numregions); });
    inject_each_step(td, [&] { return qx_malloc_page_counters(td); }, [&] { qx_free_page_counters(td); });
    inject_each_step(td, [&] { return qx_malloc_promote_queues(td, 0); }, [&] { qx_free_promote_queues(td, 0); });
    inject_each_step(td, [&] { return qx_malloc_tdisk_all(td, 0); }, [&] { qx_free_tdisk_all(td, 0); });
    // The region allocation works on top of the page counters, so these are held during the whole
    // injection run. They are part of each snapshot and are released only afterwards.
    ASSERT_EQ(qx_malloc_page_counters(td), 0);
    inject_each_step(
        td, [&] { return qx_malloc_page_counter_regions(td, 0); },
        [&] { qx_free_page_counter_regions(td, 0, td->vmap_numregions); });
    qx_free_page_counters(td);
    EXPECT_EQ(td->memalloc, 0u);
    EXPECT_EQ(td->alloc_count, 0u);
}

// The same paths with the refusal coming from below: the kernel refuses the n-th pool or page allocation
// the frame's allocator asks of it (blocks it recycles need none, so each n fails a later step).
TEST_F(MallocTest, KernelRefusalsGiveBackWhatWasTaken) {
    const uint32_t kinds = sim::kAllocPool | sim::kAllocMdlPages | sim::kAllocMappingAddress;
    for (uint64_t n = 1;; n++) {
        const Held before = held(td);
        uint64_t injected = sim::injected_failures();
        int rule = sim::fail_nth_allocation(n, kinds);
        int32_t rc = qx_malloc_tdisk_all(td, 0);
        // The rule goes away before anything else runs, so it cannot refuse an allocation made by
        // the release or by the next round.
        sim::remove_fail_rule(rule);
        if (rc == 0) {
            EXPECT_EQ(sim::injected_failures(), injected) << "success only once nothing was refused";
            qx_free_tdisk_all(td, 0);
            EXPECT_EQ(td->memalloc, before.mem);
            EXPECT_EQ(th::live_blocks(), before.host_blocks);
            // Success at n = 1 would mean that nothing had been refused and no rollback tested.
            EXPECT_GT(n, 1u);
            return;
        }
        ASSERT_EQ(rc, QX_ERROR_NOMEM) << "step " << n;
        EXPECT_EQ(sim::injected_failures(), injected + 1) << "step " << n;
        expect_back(td, before, n);
        ASSERT_LT(n, 1000u);
    }
}

TEST_F(MallocTest, GrowthFailureKeepsExistingRegions) {
    ASSERT_EQ(qx_malloc_tdisk_all(td, 0), 0);
    // Kept to show that neither failed growth nor its rollback replaces a region already in use.
    uint32_t* region0 = td->vpagemap[0];
    // 100 + 60 pages need 11 regions: 4 new ones.
    inject_each_step(
        td, [&] { return qx_malloc_more_vmap(td, 60); }, [&] { qx_free_more_vmap(td, 11, 11); });
    inject_each_step(
        td, [&] { return qx_malloc_more_page_counters(td, 60); },
        [&] { qx_free_more_page_counters(td, 11, 11); });
    EXPECT_EQ(td->vpagemap[0], region0);
    EXPECT_NE(td->pagereads[0], nullptr);
    // Growth that fits the last region allocates nothing.
    uint64_t mem = td->memalloc;
    // 100 + 2 pages need 102 / 16 + 1 = 7 regions, the number already held.
    EXPECT_EQ(qx_malloc_more_vmap(td, 2), 0);
    EXPECT_EQ(qx_malloc_more_page_counters(td, 2), 0);
    EXPECT_EQ(td->memalloc, mem);
    qx_free_tdisk_all(td, 0);
    EXPECT_EQ(td->memalloc, 0u);
    EXPECT_EQ(td->alloc_count, 0u);
}

TEST_F(MallocTest, EdgeGeometries) {
    // An unsupported count is refused as invalid, not as out of memory, and before anything is
    // taken.
    td->numv = 15;
    EXPECT_EQ(qx_malloc_tdisk_buffers(td, 0), QX_ERROR_INVALID);
    EXPECT_EQ(td->alloc_count, 0u);
    td->numv = 2;
    // Zero regions is a valid geometry: the map still takes three allocations, which the release
    // with a region count of 0 must give back, while the page counter regions add none.
    td->vmap_numregions = 0;
    EXPECT_EQ(qx_malloc_vmap(td, 0), 0);
    EXPECT_EQ(td->alloc_count, 3u);
    ASSERT_EQ(qx_malloc_page_counters(td), 0);
    uint32_t c = td->alloc_count;
    EXPECT_EQ(qx_malloc_page_counter_regions(td, 0), 0);
    EXPECT_EQ(td->alloc_count, c);
    qx_free_page_counters(td);
    qx_free_vmap(td, 0, 0);
    EXPECT_EQ(qx_malloc_touched_maps(td), 0);
    // The map and page counters were released above, so this total of 552 bytes belongs to the
    // touched maps alone.
    EXPECT_EQ(td->memalloc, 5u * 8 + 2 * 256);
    qx_free_touched_maps(td);
    td->vmap_numregions = 1025;
    EXPECT_EQ(qx_malloc_vmap(td, 0), QX_ERROR_INVALID);
    EXPECT_EQ(td->memalloc, 0u);
}

TEST_F(MallocTest, QueuesStartEmpty) {
    ASSERT_EQ(qx_malloc_promote_queues(td, 0), 0);
    // Valid tpages run from 0 to maxpages - 1, so maxpages marks an empty slot; a zeroed slot
    // would name page 0.
    EXPECT_EQ(td->promote_q.ma_tpages[0], td->maxpages);
    // The two weight arrays start at opposite ends, la at the largest 32-bit value and ma at 0, so
    // zeroing alone would not set up the queue.
    EXPECT_EQ(td->promote_q.la_weights[QX_PROMOTE_Q_MAX_DEPTH - 1], 0xFFFFFFFFu);
    EXPECT_EQ(td->promote_q.ma_weights[5], 0u);
    EXPECT_EQ(td->pi_q.tpages[7], td->maxpages);
    EXPECT_EQ(td->pageregionfastpages[63], 0u);
    EXPECT_EQ(td->rgngp[3].used, 0u);
    qx_free_promote_queues(td, 0);
    EXPECT_EQ(td->memalloc, 0u);
}

TEST_F(MallocTest, RootPathsGiveBackOnFailure) {
    // A zeroed root apart from the booted one, so its allocation count starts at 0 and the root in
    // use is left alone.
    zid* fresh = static_cast<zid*>(calloc(1, sizeof(zid)));
    for (uint32_t n = 1; n < 40; n++) {
        uint32_t blocks = qx_malloc_live_blocks;
        size_t host_blocks = th::live_blocks();
        qx_malloc_fail_after = n;
        int32_t rc = qx_malloc_zid(fresh);
        bool injected = qx_malloc_fail_after == 0;
        qx_malloc_fail_after = 0;
        if (!injected) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(fresh->zid_alloc_count, 16u);
            qx_free_zid(fresh);
            break;
        }
        EXPECT_EQ(rc, QX_ERROR_NOMEM);
        EXPECT_EQ(qx_malloc_live_blocks, blocks);
        EXPECT_EQ(th::live_blocks(), host_blocks);
        EXPECT_EQ(fresh->zid_alloc_count, 0u);
    }
    for (uint32_t n = 1; n < 20; n++) {
        uint32_t blocks = qx_malloc_live_blocks;
        qx_malloc_fail_after = n;
        int32_t rc = qx_malloc_ddf_buffers(fresh);
        bool injected = qx_malloc_fail_after == 0;
        qx_malloc_fail_after = 0;
        if (!injected) {
            ASSERT_EQ(rc, 0);
            qx_free_ddf_buffers(fresh);
            break;
        }
        EXPECT_EQ(rc, QX_ERROR_NOMEM);
        EXPECT_EQ(qx_malloc_live_blocks, blocks);
    }
    // Failing the second allocation leaves the first already taken, so the rollback has something
    // to undo.
    qx_malloc_fail_after = 2;
    EXPECT_EQ(qx_malloc_vslog(fresh), QX_ERROR_NOMEM);
    EXPECT_EQ(fresh->zid_alloc_count, 0u);
    free(fresh);
}

TEST_F(MallocTest, HistoryReleaseClearsItsPointers) {
    uint32_t blocks = qx_malloc_live_blocks;
    ASSERT_EQ(qx_malloc_host_rq_hist(td, 4), 0);
    qx_free_host_rq_hist(td);
    // Cleared pointers and length are what let the second release below find nothing to free.
    EXPECT_EQ(td->host_rq_hist_lba, nullptr);
    EXPECT_EQ(td->host_rq_hist_time, nullptr);
    EXPECT_EQ(td->host_rq_hist_len, 0u);
    qx_free_host_rq_hist(td);  // a second release gives nothing back twice
    EXPECT_EQ(qx_malloc_live_blocks, blocks);
}

// A history whose 8-byte LBA array would not fit a 32-bit size is refused before anything is taken:
// otherwise a short block would be recorded with the full length.
TEST_F(MallocTest, HistoryTooLongForItsSizeIsRefused) {
    uint32_t blocks = qx_malloc_live_blocks;
    // 0x20000000 entries of 8 bytes are exactly 2^32 bytes, which wraps to 0 in 32 bits.
    EXPECT_EQ(qx_malloc_host_rq_hist(td, 0x20000000u), QX_ERROR_INVALID);
    EXPECT_EQ(td->host_rq_hist_lba, nullptr);
    EXPECT_EQ(td->host_rq_hist_len, 0u);
    EXPECT_EQ(qx_malloc_live_blocks, blocks);
}

}  // namespace
