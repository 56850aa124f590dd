// The stored page map of a member against the drive's map (get 54) on a drive of 2^20 pages made by the
// creation, whose members hold their metadata: every entry is read from the member through the one kept
// sector, so a sector is read per 128 entries rather than per entry. The items rate is entries per second.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "qx_engine.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_reports.h"
#include "testhost.h"

namespace {

constexpr uint32_t kPages = 1u << 20;
constexpr uint32_t kPageBytes = 4096;
constexpr uint64_t kMetadataSlackSectors = (2ull << 30) / 512;  // the metadata reserve at a member's end

tdisk* build() {
    static tdisk* td = nullptr;
    if (td) return td;
    zid* z = th::boot_root();
    z->display_lvl = 0;
    th::CreateDesc d;
    d.page_bytes = kPageBytes;
    d.mount = false;
    const uint64_t tier_sectors = (uint64_t)(kPages / 2) * (kPageBytes / 512);
    for (uint32_t t = 0; t < 2; t++) {
        d.tier[t].members = {th::make_member(tier_sectors + kMetadataSlackSectors, 512)};
        d.tier[t].media = t == 0 ? 1 : 0;
    }
    th::Created c = th::create_drive(d);
    // The maps reach the members with the full rewrite the scan would serve after a creation.
    if (c.rc == 0) c.rc = qx_ddf_update_all(z);
    if (c.rc != 0) fprintf(stderr, "map_delta_bench: creation failed: %d\n", (int)c.rc);
    td = c.rc == 0 ? c.td : nullptr;
    return td;
}

void BM_StoredMapDelta(benchmark::State& state) {
    tdisk* td = build();
    if (!td) {
        state.SkipWithError("the drive could not be created");
        return;
    }
    zid* z = qx_global_zid;
    pdisk* pd = qx_get_pdisk_ptr(z, qx_get_tier_vdisk_ptr(z, td, 0), 0);
    for (auto _ : state) {
        qx_log_ret_clear(z);
        qx_user_show_ddf_map_delta(z, pd, 0, 1);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * td->maxpages);
    state.counters["pages"] = td->maxpages;
}
BENCHMARK(BM_StoredMapDelta)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
