// One two-cache-page (and one one-cache-page) exchange, staged on every member with its barriers, next
// to the data movement alone on the same simulated devices: two page reads and two page writes of the
// same pages. Both are timed in the same run; the counters give each per exchange and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "rig.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Exchange(benchmark::State& state) {
    rig::Machine machine;
    rig::Options o;
    o.cpages = (uint32_t)state.range(0);
    o.fast_vpages = 64;
    o.slow_vpages = 192;
    o.page_sectors = (uint32_t)state.range(1);
    rig::Drive d(o);
    std::mt19937 rng(5);
    std::vector<uint8_t> a(d.page_bytes()), b(d.page_bytes());
    double exchange_s = 0, data_s = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        std::vector<uint32_t> slow, fast;
        for (uint32_t tp = 0; tp < d.td->pages; tp++) (qx_tpage_get_tier(d.td, tp) ? slow : fast).push_back(tp);
        uint32_t ma = slow[rng() % slow.size()], la = fast[rng() % fast.size()];
        uint32_t mavp = qx_tpage_get_vpage(d.td, ma), lavp = qx_tpage_get_vpage(d.td, la);
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = o.cpages == 2 ? rig::cycle_two(d, ma, la) : rig::cycle_one(d, ma, la);
        double ex = seconds_since(t0);
        if (rc != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        // The data movement alone: the same two pages read and written back in place.
        t0 = std::chrono::steady_clock::now();
        qx_pr_io_read_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, lavp, 0), a.data(), 0);
        qx_pr_io_read_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, mavp, 1), b.data(), 1);
        qx_pr_io_write_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, lavp, 0), a.data(), 0);
        qx_pr_io_write_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, mavp, 1), b.data(), 1);
        double dm = seconds_since(t0);
        exchange_s += ex;
        data_s += dm;
        n++;
        state.SetIterationTime(ex);
    }
    if (n) {
        state.counters["exchange_us"] = exchange_s / n * 1e6;
        state.counters["data_only_us"] = data_s / n * 1e6;
        state.counters["ratio"] = data_s > 0 ? exchange_s / data_s : 0;
    }
}

BENCHMARK(BM_Exchange)->ArgNames({"cache_pages", "page_sectors"})->Args({2, 8})->Args({2, 128})->Args({1, 8})->Args({1, 128})
    ->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
