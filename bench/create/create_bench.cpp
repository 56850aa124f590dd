// Cost of creating a tiered drive of 10^5, 10^6 and 10^7 pages through the product's creation (tables,
// initial map, start state), per creation; and the engine memory it holds per page, next to the bytes of
// the per-page arrays (map word, tier, rigidity, eight 32-bit counters, the 16-bit weight and the
// reference word) that make up most of it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "qx_create.h"
#include "qx_engine.h"
#include "testhost.h"

namespace {

constexpr uint32_t kPageBytes = QX_PAGE_BYTES_READ_MIN;  // the smallest page a drive is made with
constexpr uint64_t kReserveBytes = 2ull << 30;  // the members' metadata reserve
constexpr double kListedBytesPerPage = 4 + 1 + 1 + 8 * 4 + 2 + 4;

void BM_CreateDrive(benchmark::State& state) {
    const uint64_t pages = (uint64_t)state.range(0);
    double bytes_per_page = 0;
    for (auto _ : state) {
        state.PauseTiming();
        zid* z = th::boot_root();
        z->display_lvl = 3;  // no trace lines in the timed path
        z->numpagespermallocregion_default = 1u << 16;
        th::CreateTier tier[2];
        int32_t v[2];
        for (uint32_t t = 0; t < 2; t++) {
            uint64_t bytes = (pages / 2 + 1) * kPageBytes + kReserveBytes;
            tier[t].members = {th::make_member(bytes / 512)};
            v[t] = th::create_tier(tier[t], t, kPageBytes);
        }
        qx_tdisk_setup* s = qx_tdisk_setup_of(z);
        s->mode = QX_MODE_TIERED;
        s->numv = 2;
        s->vdisk[0] = (uint32_t)v[0];
        s->vdisk[1] = (uint32_t)v[1];
        s->page_size = kPageBytes;
        state.ResumeTiming();
        int32_t rc = qx_create_tdisk(z);
        state.PauseTiming();
        if (rc != 0) {
            state.SkipWithError("creation refused");
            th::shutdown_root();
            break;
        }
        tdisk* td = &z->tdisks[s->assigned];
        bytes_per_page = (double)td->memalloc / td->maxpages;
        th::shutdown_root();
        state.ResumeTiming();
    }
    state.counters["engine_bytes_per_page"] = bytes_per_page;
    state.counters["array_bytes_per_page"] = kListedBytesPerPage;
    state.counters["ratio_engine_to_arrays"] = bytes_per_page / kListedBytesPerPage;
}
BENCHMARK(BM_CreateDrive)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
