// An engine of 7 drives on 32 members (each fast tier a mirror of 2, the slow tiers stripes of 3 or 2):
// - the reset of the whole engine and the rescan that imports every drive again from the member images,
//   each timed, with the member reads the rescan needs;
// - a drive's slow member unplugged (the drive fails), then the device added again: the time from the add
//   to the drive being online after the bus rescan, split into the add and the rescan.
// Figures come from one run as counters; the members are sparse memory, so times are the engine's own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_hotplug.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_teardown.h"
#include "testhost.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kReserveBytes = 2048 * kMiB;
constexpr uint64_t kFastMiB = 64;
constexpr uint64_t kSlowMiB = 256;
constexpr uint32_t kDrives = 7;
constexpr uint32_t kMembers = 32;
constexpr uint32_t kWideSlowDrives = 4;  // drives whose slow tier has 3 members: 7 x 4 + 4 = 32
constexpr size_t kPatternBytes = 0x10000;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::shared_ptr<th::Member> member(uint64_t usable_mib) {
    return th::make_member((usable_mib * kMiB + kReserveBytes) / 512);
}

struct Engine {
    zid* z = nullptr;
    std::vector<std::shared_ptr<th::Member>> members;
    std::vector<uint32_t> trefs;
    std::vector<std::shared_ptr<th::Member>> slow_single;  // one slow member per drive, the one unplugged

    uint64_t member_reads() const {
        uint64_t n = 0;
        for (auto& m : members) n += m->reads;
        return n;
    }
    uint32_t online() const {
        uint32_t n = 0;
        for (uint32_t tref : trefs) {
            int32_t t = qx_find_tdisk_by_ref(z, tref);
            n += t >= 0 && z->tdisks[t].status == QX_TD_ONLINE;
        }
        return n;
    }
};

// Boots a root with the buffers the engine's bind leaves, and creates the 7 drives, each written once.
bool build(Engine& e) {
    e.z = th::boot_root();
    qx_set_vendor_info(e.z);
    if (qx_malloc_ddf_buffers(e.z) != 0 || qx_malloc_vslog(e.z) != 0) return false;
    for (uint32_t d = 0; d < kDrives; d++) {
        th::CreateDesc c;
        c.tier[0].mode = QX_VD_MIRROR;
        for (int i = 0; i < 2; i++) c.tier[0].members.push_back(member(kFastMiB));
        c.tier[1].mode = QX_VD_STRIPE;
        c.tier[1].media = 0;
        uint32_t slow = d < kWideSlowDrives ? 3 : 2;
        for (uint32_t i = 0; i < slow; i++) c.tier[1].members.push_back(member(kSlowMiB));
        th::Created r = th::create_drive(c);
        if (r.rc != 0 || !r.lun) return false;
        std::vector<uint8_t> buf(kPatternBytes, uint8_t(0xA0 + d));
        if (th::io(r.lun, QX_RW_WRITE, 0, buf) != 0) return false;
        e.trefs.push_back(r.td->tref);
        for (auto* t : {&c.tier[0], &c.tier[1]})
            e.members.insert(e.members.end(), t->members.begin(), t->members.end());
        e.slow_single.push_back(c.tier[1].members[0]);
    }
    return e.members.size() == kMembers && qx_ddf_update_all(e.z) == 0;
}

pdisk* pdisk_of(zid* z, const th::Member* m) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pdisks[p].dev_handle == m && z->pdisks[p].status != QX_PD_UNUSED) return &z->pdisks[p];
    return nullptr;
}

void BM_ResetAndRescan(benchmark::State& state) {
    Engine e;
    if (!build(e)) {
        state.SkipWithError("engine not built");
        th::shutdown_root();
        return;
    }
    double reset_ms = 0, rescan_ms = 0;
    uint64_t n = 0, reads = 0;
    for (auto _ : state) {
        th::clear_printed();
        auto t0 = Clock::now();
        int32_t rc = reset_all(e.z, 0, 0);
        reset_ms += ms_since(t0);
        if (rc != 0) {
            state.SkipWithError("reset refused");
            break;
        }
        uint64_t reads0 = e.member_reads();
        t0 = Clock::now();
        rc = qx_reset_and_rescan(e.z, 0, 0, 0);
        rescan_ms += ms_since(t0);
        reads += e.member_reads() - reads0;
        if (rc < 0 || e.online() != kDrives) {
            state.SkipWithError("not every drive came back");
            break;
        }
        n++;
    }
    double per = n ? 1.0 / (double)n : 0;
    state.counters["drives"] = kDrives;
    state.counters["members"] = kMembers;
    state.counters["reset_ms"] = reset_ms * per;
    state.counters["rescan_ms"] = rescan_ms * per;
    state.counters["rescan_vs_reset"] = reset_ms > 0 ? rescan_ms / reset_ms : 0;
    state.counters["member_reads_per_rescan"] = (double)reads * per;
    state.counters["reads_per_member"] = (double)reads * per / kMembers;
    th::shutdown_root();
}

// The first slow member of the first drive's stripe leaves (the drive fails) and comes back.
void BM_AddToOnline(benchmark::State& state) {
    Engine e;
    if (!build(e)) {
        state.SkipWithError("engine not built");
        th::shutdown_root();
        return;
    }
    auto dev = e.slow_single[0];
    uint32_t tref = e.trefs[0];
    double add_ms = 0, rescan_ms = 0;
    uint64_t n = 0, reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        th::clear_printed();
        pdisk* pd = pdisk_of(e.z, dev.get());
        int32_t t = qx_find_tdisk_by_ref(e.z, tref);
        bool down = pd && th::hot_remove(pd) == 0 && t >= 0 && e.z->tdisks[t].status != QX_TD_ONLINE;
        state.ResumeTiming();
        if (!down) {
            state.SkipWithError("the member's removal did not take the drive down");
            break;
        }
        uint64_t reads0 = e.member_reads();
        auto t0 = Clock::now();
        int32_t slot = th::hot_add(dev);
        add_ms += ms_since(t0);
        t0 = Clock::now();
        int32_t rc = th::bus_rescan();
        rescan_ms += ms_since(t0);
        reads += e.member_reads() - reads0;
        if (slot < 0 || rc < 0 || e.z->tdisks[t].status != QX_TD_ONLINE) {
            state.SkipWithError("the drive did not come back online");
            break;
        }
        n++;
    }
    double per = n ? 1.0 / (double)n : 0;
    state.counters["add_ms"] = add_ms * per;
    state.counters["rescan_ms"] = rescan_ms * per;
    state.counters["add_to_online_ms"] = (add_ms + rescan_ms) * per;
    state.counters["rescan_share"] = add_ms + rescan_ms > 0 ? rescan_ms / (add_ms + rescan_ms) : 0;
    state.counters["member_reads_add_to_online"] = (double)reads * per;
    th::shutdown_root();
}

}  // namespace

BENCHMARK(BM_ResetAndRescan)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddToOnline)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
