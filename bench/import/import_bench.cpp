// Start-up over the members of one tiered drive of 10^5, 10^6 and 10^7 pages (fast tier mirrored, so the
// map is loaded from one member and validated on the second): the whole start-up, the map load with the
// second copy's validation, and reading the same map bytes alone from the member, each per page and
// measured in the same run; the counters give the ratios and the member reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "qx_engine.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "testhost.h"

namespace {

constexpr uint64_t kPageBytes = 64 * 1024;
constexpr uint64_t kReserveSectors = 0x80000000ull / 512;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One drive of about `pages` pages (a quarter fast, mirrored), created and written; the fast members.
std::vector<std::shared_ptr<th::Member>> build(uint64_t pages) {
    th::boot_root();
    th::CreateDesc d;
    d.page_bytes = (uint32_t)kPageBytes;
    uint64_t fast = pages / 4, slow = pages - fast;
    for (int i = 0; i < 2; i++) d.tier[0].members.push_back(th::make_member(fast * kPageBytes / 512 + kReserveSectors));
    d.tier[0].mode = QX_VD_MIRROR;
    d.tier[1].members.push_back(th::make_member(slow * kPageBytes / 512 + kReserveSectors));
    d.tier[1].media = 0;
    th::Created c = th::create_drive(d);
    if (c.rc != 0 || qx_ddf_update_all(qx_global_zid) != 0) return {};
    auto members = d.tier[0].members;
    th::shutdown_root();
    return members;
}

void BM_StartUp(benchmark::State& state) {
    uint64_t pages = (uint64_t)state.range(0);
    auto fast = build(pages);
    if (fast.empty()) {
        state.SkipWithError("drive not created");
        return;
    }
    double start_s = 0, load_s = 0, alone_s = 0;
    uint64_t n = 0, reads = 0, maxpages = 0;
    for (auto _ : state) {
        uint32_t reads0 = fast[0]->reads + fast[1]->reads;
        auto t0 = std::chrono::steady_clock::now();
        zid* z = th::start_engine();
        start_s += seconds_since(t0);
        if (!z) {
            state.SkipWithError("start-up failed");
            break;
        }
        reads += fast[0]->reads + fast[1]->reads - reads0;
        tdisk* td = &z->tdisks[0];
        maxpages = td->maxpages;
        // The map load and the second copy's validation again, on their own.
        t0 = std::chrono::steady_clock::now();
        qx_load_tdisk_vmaps(z, td, 0);
        load_s += seconds_since(t0);
        // The same map bytes read alone, in the staging buffer's size.
        pdisk* pd = qx_get_pdisk_ptr(z, &z->vdisks[td->vdiskmap[0]], 0);
        std::vector<uint8_t> buf(0x200000);
        t0 = std::chrono::steady_clock::now();
        for (uint64_t off = 0; off < pd->ddf_vmap_bytelen; off += buf.size()) {
            uint32_t len = (uint32_t)std::min<uint64_t>(buf.size(), pd->ddf_vmap_bytelen - off);
            qx_block_read(pd->dev_handle, pd->ddf_vmap_lba + off / 512, buf.data(), (len + 511) / 512 * 512);
        }
        alone_s += seconds_since(t0);
        th::shutdown_root();
        n++;
    }
    double per = n && maxpages ? 1e9 / ((double)n * (double)maxpages) : 0;
    state.counters["startup_ns_per_page"] = start_s * per;
    state.counters["load_and_check_ns_per_page"] = load_s * per;
    state.counters["map_bytes_alone_ns_per_page"] = alone_s * per;
    state.counters["load_vs_alone"] = alone_s > 0 ? load_s / alone_s : 0;
    state.counters["fast_member_reads_per_start"] = n ? (double)reads / (double)n : 0;
}

}  // namespace

BENCHMARK(BM_StartUp)->ArgName("pages")->Arg(100000)->Arg(1000000)->Arg(10000000)->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
