// The special moves on simulated devices, each next to what it must cost at least, timed in one run:
// a directed exchange and a promote-immediate move next to the data movement alone (two page reads and
// two page writes of the same pages); linear migration of a 10^5-page single-mode drive in pages per
// second; the relocation of a member's data area next to a raw chunked copy of the same sectors.
#include <benchmark/benchmark.h>

#include <chrono>
#include <numeric>
#include <random>

#include "moves_rig.h"
#include "qx_ddf_io.h"
#include "qx_malloc.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double data_only(hrig::Drive& d, uint32_t mavp, uint32_t lavp) {
    std::vector<uint8_t> a(d.page_bytes()), b(d.page_bytes());
    auto t0 = std::chrono::steady_clock::now();
    qx_pr_io_read_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, lavp, 0), a.data(), 0);
    qx_pr_io_read_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, mavp, 1), b.data(), 1);
    qx_pr_io_write_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, lavp, 0), a.data(), 0);
    qx_pr_io_write_buf(d.z, d.td, qx_tier_page_to_byte_offset(d.td, mavp, 1), b.data(), 1);
    return seconds_since(t0);
}

// range(0): 0 directed exchange, 1 promote-immediate move.
void BM_DirectedAndImmediate(benchmark::State& state) {
    hrig::Machine machine;
    hrig::Options o;
    o.fast_vpages = 64;
    o.slow_vpages = 192;
    hrig::Drive d(o);
    bool immediate = state.range(0) == 1;
    mv::promotes_on(d);
    d.td->on = immediate ? 1 : 0;
    std::mt19937 rng(5);
    double move_s = 0, data_s = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        std::vector<uint32_t> slow, fast;
        for (uint32_t tp = 0; tp < d.td->pages; tp++) (qx_tpage_get_tier(d.td, tp) ? slow : fast).push_back(tp);
        uint32_t ma = slow[rng() % slow.size()], la = fast[rng() % fast.size()];
        uint32_t mavp = qx_tpage_get_vpage(d.td, ma), lavp = qx_tpage_get_vpage(d.td, la);
        if (immediate) {
            qx_tier_flush_promote_q(d.td);
            mv::queue_pair(d.td, 0, d.td->maxpages, la);
            qx_tier_add_promote_immediate(d.td, ma, 1, 0);
        }
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = immediate ? qx_promote_immediate(d.z, d.td, 0) : qx_promote_directed(d.z, d.td, ma, la);
        double s = seconds_since(t0);
        if (rc != 0 || qx_tpage_get_tier(d.td, ma) != 0) {
            state.SkipWithError("move failed");
            break;
        }
        data_s += data_only(d, mavp, lavp);
        move_s += s;
        n++;
        state.SetIterationTime(s);
    }
    if (n) {
        state.counters["moves_per_s"] = n / move_s;
        state.counters["data_only_per_s"] = n / data_s;
        state.counters["ratio"] = data_s > 0 ? move_s / data_s : 0;
    }
}
BENCHMARK(BM_DirectedAndImmediate)->ArgNames({"immediate"})->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// A 10^5-page single-mode drive whose pages are all one place off their linear vpage; range(0) cycles.
void BM_LinearMigration(benchmark::State& state) {
    hrig::Machine machine;
    const uint32_t pages = 100000;
    std::vector<uint32_t> perm(pages + 1);
    std::iota(perm.begin(), perm.end(), 1u);  // page p at p + 1, tpage 0 at 1, the cache page at pages + 1
    perm[pages] = 0;
    hrig::Options o = mv::single(perm);
    o.mirror_fast = false;
    o.ppr = 1u << 12;
    hrig::Drive d(o);
    mv::promotes_on(d);
    uint64_t moved = 0;
    double s = 0;
    uint32_t cursor = 1;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < state.range(0) && cursor < pages; i++) {
            while (cursor < pages && qx_tpage_get_vpage(d.td, cursor) == cursor) cursor++;
            qx_tier_flush_promote_q(d.td);
            mv::queue_pair(d.td, 0, cursor, d.td->maxpages);
            if (qx_promote_linear_cycle(d.z, d.td, 0) == 0 && qx_tpage_get_vpage(d.td, cursor) == cursor) moved++;
            if (i % 500 == 0) printf("linear migration: %u of %u pages in place\n", cursor, pages);
        }
        s += seconds_since(t0);
        state.SetIterationTime(seconds_since(t0));
    }
    state.counters["pages_per_s"] = s > 0 ? moved / s : 0;
}
BENCHMARK(BM_LinearMigration)->Arg(2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Relocation of range(0) MiB next to a raw copy of the same sectors through the same buffer and chunks.
void BM_Relocate(benchmark::State& state) {
    hrig::Machine machine;
    th::boot_root();
    zid* z = qx_global_zid;
    qx_malloc_ddf_buffers(z);
    auto m = th::make_member((1ull << 30) / 512, 512, 0x20000);
    pdisk* pd = &z->pdisks[0];
    pd->dev_handle = m.get();
    pd->secsize = 512;
    pd->addr_shift = 9;
    pd->maxaddr = m->sectors * 512;
    pd->max_transfer_size = m->max_transfer;
    pd->status = QX_PD_INITIALISED;
    uint64_t sectors = (uint64_t)state.range(0) << 11;
    double reloc_s = 0, raw_s = 0;
    for (auto _ : state) {
        pd->ddf_remap_con = 1;
        pd->remap_tresh = sectors;
        pd->remap_off = sectors * 2;
        auto t0 = std::chrono::steady_clock::now();
        if (qx_promote_relocate_pdisk(z, pd) != 0) {
            state.SkipWithError("relocation failed");
            break;
        }
        double r = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        for (uint64_t done = 0; done < sectors; done += 256) {
            qx_io_read_sectors(pd, z->sector_buf, 256 * 512, done);
            qx_io_write_sectors(pd, z->sector_buf, 256 * 512, sectors * 4 + done);
        }
        raw_s += seconds_since(t0);
        reloc_s += r;
        state.SetIterationTime(r);
    }
    state.counters["ratio_to_raw_copy"] = raw_s > 0 ? reloc_s / raw_s : 0;
    th::shutdown_root();
}
BENCHMARK(BM_Relocate)->Arg(64)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
