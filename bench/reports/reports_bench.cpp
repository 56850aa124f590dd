// Reports that walk every page of a drive of 2^20 pages: the touched-page list, the policy counts, the
// missing-vpage search, and the information-log fills of 0xA2, 0xB2 and 0xB3. The search builds one
// bitmap of used vpages per tier in one pass over the map; the per-vpage search it replaced is timed
// beside it on a short range for comparison.
#include <benchmark/benchmark.h>

#include <vector>

#include "qx_engine.h"
#include "qx_log_info.h"
#include "qx_mgmt.h"
#include "qx_reports.h"
#include "qx_vmap.h"
#include "testhost.h"
#include "../mgmt/split_drive.h"

namespace {

constexpr uint32_t kPages = 1u << 20;
constexpr uint32_t kPageSectors = 8;

tdisk* build() {
    tdisk* td = bench_mgmt::build_split_drive(kPages, kPageSectors, 3);
    td->threshold = 1;
    return td;
}

void BM_TouchedPages(benchmark::State& state) {
    tdisk* td = build();
    for (auto _ : state) {
        qx_log_ret_clear(qx_global_zid);
        qx_user_show_touched_pages(td, 256);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kPages);
}
BENCHMARK(BM_TouchedPages)->Unit(benchmark::kMillisecond);

void BM_PolicyCounts(benchmark::State& state) {
    tdisk* td = build();
    td->policy = 0;
    for (auto _ : state) {
        qx_log_ret_clear(qx_global_zid);
        qx_user_show_policy_counts(td, 0);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kPages);
}
BENCHMARK(BM_PolicyCounts)->Unit(benchmark::kMillisecond);

// The whole slow tier searched: every vpage is held, so every one is looked up.
void BM_MissingVpagesBitmap(benchmark::State& state) {
    tdisk* td = build();
    for (auto _ : state) {
        qx_log_ret_clear(qx_global_zid);
        qx_user_show_missing_vpages(td, 0, 1, 0);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * td->vpages[1]);
}
BENCHMARK(BM_MissingVpagesBitmap)->Unit(benchmark::kMillisecond);

// The former search of the map for each vpage, over the first `range` slow vpages only.
void BM_MissingVpagesPerVpageSearch(benchmark::State& state) {
    tdisk* td = build();
    uint32_t n = (uint32_t)state.range(0);
    for (auto _ : state) {
        uint32_t missing = 0;
        for (uint32_t vp = 0; vp < n; vp++)
            if (qx_find_tpage_by_vpage(td, vp, 1) == (int32_t)td->maxpages) missing++;
        benchmark::DoNotOptimize(missing);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_MissingVpagesPerVpageSearch)->Arg(64)->Unit(benchmark::kMillisecond);

// The information logs a client reads of a drive: 0xA2 (one record) and the two page bitmaps, 0xB2 and
// 0xB3, read page by page over the whole drive as the channel serves them.
void BM_LogFill(benchmark::State& state) {
    tdisk* td = build();
    const uint32_t log = (uint32_t)state.range(0);
    std::vector<uint8_t> buffer(QX_LOG_PAGE_BYTES);
    const uint32_t pages = log == QX_LOG_TDISK_INFO ? 1 : (kPages / 8 + QX_LOG_PAGE_BYTES - 1) / QX_LOG_PAGE_BYTES;
    for (auto _ : state) {
        for (uint32_t page = 0; page < pages; page++) {
            int32_t rc = log == QX_LOG_TDISK_INFO ? qx_log_tdisk_info(td, buffer.data(), QX_LOG_PAGE_BYTES, page)
                                                  : qx_log_page_bitmap(td, log, buffer.data(), QX_LOG_PAGE_BYTES, page);
            benchmark::DoNotOptimize(rc);
        }
    }
    state.SetLabel(log == QX_LOG_TDISK_INFO ? "0xA2" : log == QX_LOG_TIER_BITMAP ? "0xB2" : "0xB3");
    if (log != QX_LOG_TDISK_INFO) state.SetItemsProcessed((int64_t)state.iterations() * kPages);
}
BENCHMARK(BM_LogFill)->Arg(QX_LOG_TDISK_INFO)->Arg(QX_LOG_TIER_BITMAP)->Arg(QX_LOG_LOCK_BITMAP)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
