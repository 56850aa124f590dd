// Cost of one scan pass (full-table counts and the drive's scan with its queue updates) over drives of
// 10^4, 10^5 and 10^6 pages, per pass and per page; and the promotion rate the policy reaches on a zipf
// workload in virtual time, in pages and MiB per second, next to the rate its budgets allow.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <random>
#include <vector>

#include "qx_engine.h"
#include "qx_pqueue.h"
#include "qx_promote.h"
#include "qx_pscan.h"
#include "qx_select.h"
#include "qx_vmap.h"
#include "testhost.h"

extern "C++" __attribute__((weak)) void qx_wrap_pscan_pass(zid* z) { qx_pscan_run(z); }

namespace {

constexpr uint32_t kPageSectors = 8;  // 4 KiB pages
constexpr uint32_t kVerdictPages = 1000000;
char g_verdict[512];

double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

tdisk* build(uint32_t pages, bool backed) {
    zid* z = th::boot_root();
    z->run = 1;
    z->tiering = 1;
    z->display_lvl = 3;  // no trace lines in the timed path
    uint32_t fast = pages / 2, slow = pages - fast;
    th::DriveDesc s;
    s.pages = pages;
    s.extra_pages = 2;
    s.page_sectors = kPageSectors;
    s.ppr = 65536;
    s.tier[0].vpages = fast + 1;
    s.tier[1].vpages = slow + 1;
    s.tier[0].members = {th::make_member((uint64_t)(fast + 1) * kPageSectors + 8192, 512, 0, backed)};
    s.tier[1].members = {th::make_member((uint64_t)(slow + 1) * kPageSectors + 8192, 512, 0, backed)};
    s.layout = [pages, fast](uint32_t tp) -> std::pair<uint32_t, uint32_t> {
        if (tp < fast) return {0u, tp};
        if (tp < pages) return {1u, tp - fast};
        if (tp == pages) return {1u, pages - fast};
        return {0u, fast};
    };
    th::make_drive(0, s);
    tdisk* td = &z->tdisks[0];
    td->cpages = 2;
    td->cbase = pages;
    td->c_cpages = td->h_cpages = 1;
    td->c_dev = 1;
    td->threshold = 1;
    qx_pscan_set_tdisk_defaults(z, td);
    qx_tier_flush_promote_q(td);
    qx_promote_clear_history(td);
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = &z->vdisks[td->vdiskmap[t]];
        pdisk* pd = qx_get_pdisk_ptr(z, vd, 0);
        pd->tnum = 0;
        pd->status = QX_PD_CONFIGURED;
        pd->p_sectsize = pd->secsize;
        pd->ddf_vmap_lba = (uint64_t)td->vpages[t] * kPageSectors;
        pd->ddf_vmap_bytelen = (td->maxpages * 4 + 511) / 512 * 512;
        pd->vmap_len = pd->ddf_vmap_bytelen / 512;
        pd->ddf_cnt = pd->ddf_vmap_lba + pd->vmap_len + 8;
        pd->cnt_len = 64;
        pd->cnt_bytelen = 64 * 512;
    }
    return td;
}

void BM_ScanPass(benchmark::State& state) {
    uint32_t pages = (uint32_t)state.range(0);
    tdisk* td = build(pages, false);
    zid* z = qx_global_zid;
    std::mt19937 rng(7);
    // a few percent of the pages carry activity; every region is in the scan maps
    for (uint32_t i = 0; i < pages / 32; i++) {
        uint32_t tp = rng() % pages;
        uint32_t reg = tp >> td->vmap_region_shift, off = tp - (reg << td->vmap_region_shift);
        td->pagecuractivevalueRD[reg][off] = 1 + rng() % 50;
        td->pagereads[reg][off] = td->pagecuractivevalueRD[reg][off];
    }
    td->enable = 0;  // rank and queue, move nothing: the pass alone
    uint32_t idle_regions = 0;
    for (uint32_t r = 0; r < td->numpr; r++) {
        bool live = false;
        for (uint32_t tp = r * td->pregion_size; tp < pages && tp < (r + 1) * td->pregion_size && !live; tp++) {
            uint32_t reg = tp >> td->vmap_region_shift, off = tp - (reg << td->vmap_region_shift);
            live = td->pagecuractivevalueRD[reg][off] != 0;
        }
        idle_regions += !live;
    }
    double cpu_ns = 0;
    for (auto _ : state) {
        std::memset(td->scanrdpregionmap, 0xFF, td->numpr / 8);
        td->scan_request = 1;
        double t0 = thread_cpu_ns();
        qx_update_full_table_scan_counts(z, td);
        qx_pscan_tdisk(z, td);
        cpu_ns += thread_cpu_ns() - t0;
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)pages);
    state.counters["ns_per_page"] =
        benchmark::Counter((double)pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (pages >= kVerdictPages && state.iterations())
        std::snprintf(g_verdict, sizeof g_verdict, "VERDICT pscan: %.1f ns per page (processor time) for a pass over %u pages, %u of %u page "
                    "regions with live activity; %s the 10 ns mark\n",
                    cpu_ns / (double)state.iterations() / pages, pages, td->numpr - idle_regions, td->numpr,
                    cpu_ns / (double)state.iterations() / pages <= 10.0 ? "within" : "over");
    th::shutdown_root();
}
BENCHMARK(BM_ScanPass)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Reads on 64 hot slow pages of a 4096-page drive, below the heavy-load mark: zipf (60 reads per 2 s scan
// period; the tail pages become candidates slowly) or uniform (90 reads, every hot page a candidate within
// two periods, so the policy's own limits show). The promotion rate is measured in virtual time from the
// first move until the hot set is on the fast tier.
void BM_PromotionRate(benchmark::State& state) {
    const bool uniform = state.range(0) == 1;
    double pages_per_s = 0, limit_pages_per_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        th::set_time_100ns(0);
        tdisk* td = build(4096, true);
        zid* z = qx_global_zid;
        hlun* lun = &z->hluns[0];
        std::mt19937 rng(99);
        std::vector<uint32_t> hot;
        for (uint32_t i = 0; i < 64; i++) hot.push_back(2048 + (i * 613) % 2048);
        std::vector<double> w;
        for (size_t i = 0; i < hot.size(); i++) w.push_back(1.0 / (double)(i + 1));
        std::discrete_distribution<size_t> zipf(w.begin(), w.end());
        std::uniform_int_distribution<size_t> flat(0, hot.size() - 1);
        state.ResumeTiming();
        uint64_t t0_ms = z->clock_ms;
        uint32_t first_count = 0;
        int ticks = 0;
        bool started = false;
        for (; ticks < 400; ticks++) {
            std::vector<uint8_t> buf(4096);
            for (int i = 0; i < (uniform ? 90 : 60); i++)
                th::io(lun, QX_RW_READ, (uint64_t)hot[uniform ? flat(rng) : zipf(rng)] * kPageSectors, buf, 4);
            th::advance_ms(z->timer);
            qx_atomic_set(&z->scan_running, 1);
            qx_pscan_timer_tick(z);
            qx_atomic_set(&z->scan_running, 0);
            if (!started && td->count) {
                started = true;
                t0_ms = z->clock_ms;
                first_count = td->count;
            }
            uint32_t on_fast = 0;
            for (uint32_t p : hot) on_fast += qx_tpage_get_tier(td, p) == 0;
            if (on_fast == hot.size()) break;
        }
        double secs = (double)(z->clock_ms - t0_ms) / 1000.0;
        pages_per_s = secs > 0 ? (td->count - first_count) / secs : 0;
        limit_pages_per_s = td->promotes_per_scan / (z->timer / 1000.0);
        state.PauseTiming();
        th::shutdown_root();
        state.ResumeTiming();
    }
    state.counters["pages_per_vs"] = pages_per_s;
    state.counters["MiB_per_vs"] = pages_per_s * 4096.0 / 1048576.0;
    state.counters["limit_pages_per_vs"] = limit_pages_per_s;
    state.counters["limit_MiB_per_vs"] = limit_pages_per_s * 4096.0 / 1048576.0;
}
BENCHMARK(BM_PromotionRate)->ArgName("uniform")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The verdict of the last run of each benchmark (the library runs a benchmark more than once to size it).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_verdict[0]) std::fputs(g_verdict, stdout);
    return 0;
}
