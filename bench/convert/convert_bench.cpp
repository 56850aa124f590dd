// Cost of the in-memory part of a shape change on a drive of 10^6 pages: a tier added to a single
// drive (map growth and the new reserve pages), the same tier removed again (the kept tier's pages
// gathered behind the visible ones), and an expansion by a tenth. The metadata update they request is
// not served, so the wait ends on the virtual clock and the figures are the engine's own work.
#include <benchmark/benchmark.h>

#include "qx_convert.h"
#include "qx_create.h"
#include "qx_engine.h"
#include "testhost.h"

namespace {

constexpr uint32_t kPageBytes = QX_PAGE_BYTES_READ_MIN;  // the smallest page a drive is made with
constexpr uint32_t kSector = 512;
constexpr uint64_t kReserveBytes = 2ull << 30;  // the members' metadata reserve
constexpr uint32_t kPagesPerRegion = 1u << 16;

std::shared_ptr<th::Member> member_for(uint64_t pages) {
    return th::make_member((pages * kPageBytes + kReserveBytes) / kSector, kSector);
}

// A single drive of `pages` pages, and an unassigned device of `added` pages; the drive or null.
tdisk* make_single(uint64_t pages, uint64_t added, int32_t* spare, uint64_t free_pages = 0) {
    zid* z = th::boot_root();
    z->display_lvl = 3;  // no trace lines in the timed path
    z->numpagespermallocregion_default = kPagesPerRegion;
    th::CreateTier t;
    t.members = {member_for(pages + free_pages)};
    if (free_pages) t.size = {pages * kPageBytes / kSector};
    int32_t v = th::create_tier(t, 1, kPageBytes);
    th::CreateTier f;
    f.members = {member_for(added)};
    *spare = th::create_tier(f, 2, kPageBytes);
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    s->mode = QX_MODE_SINGLE;
    s->numv = 1;
    s->vdisk[0] = (uint32_t)v;
    s->page_size = kPageBytes;
    if (v < 0 || *spare < 0 || qx_create_tdisk(z) != 0) return nullptr;
    tdisk* td = &z->tdisks[s->assigned];
    td->on = 0;
    return td;
}

void BM_AddAndRemoveTier(benchmark::State& state) {
    const uint64_t pages = (uint64_t)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        int32_t spare = -1;
        tdisk* td = make_single(pages, pages / 4, &spare);
        if (!td) {
            state.SkipWithError("drive not created");
            th::shutdown_root();
            break;
        }
        zid* z = qx_global_zid;
        state.ResumeTiming();
        int32_t add = qx_convert_tdisk(z, td, (uint32_t)spare, QX_MODE_TIERED, 0);
        z->update_meta_full = 0;
        int32_t remove = qx_convert_tdisk(z, td, 0, QX_MODE_SINGLE, 0);
        state.PauseTiming();
        if (add != QX_ERROR_TIMEOUT || remove != QX_ERROR_TIMEOUT) state.SkipWithError("conversion refused");
        th::shutdown_root();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddAndRemoveTier)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Expand(benchmark::State& state) {
    const uint64_t pages = (uint64_t)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        int32_t spare = -1;
        tdisk* td = make_single(pages, 16, &spare, pages / 10);
        if (!td) {
            state.SkipWithError("drive not created");
            th::shutdown_root();
            break;
        }
        zid* z = qx_global_zid;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, 1);
        state.ResumeTiming();
        int32_t rc = qx_expand_drive(z, vd, pages / 10 * kPageBytes / kSector);
        state.PauseTiming();
        if (rc != QX_ERROR_TIMEOUT) state.SkipWithError("expansion refused");
        th::shutdown_root();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Expand)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
