// Teardown under load on the simulated machine in deterministic mode: host threads keep requests in flight
// (pieces completed only after some switches) while the main thread dismounts, unplugs or resets. Every
// request ends exactly once, no reference or in-flight count is left, and no table is freed under a
// request; each seed is one interleaving.
#include <gtest/gtest.h>

#include <random>

#include "qx_cpustat.h"
#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_teardown.h"
#include "sim_layer.h"
#include "simkernel.h"
#include "sweep.h"
#include "testhost.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kReserve = 2048 * kMiB;
constexpr uint32_t kHosts = 3;
constexpr uint32_t kRequestsPerHost = 5000;  // upper bound: hosts run until the teardown is over
constexpr uint64_t kSpanSectors = 0x8000;  // requests fall in the first 16 MiB

enum class Op { dismount, dismount_forced, unplug, reset, reset_forced };

struct Outcome {
    bool ok = true;
    bool met_inflight = false;  // the teardown found requests in flight and waited for them
    std::string why;
    void fail(const std::string& s) {
        if (ok) why = s;
        ok = false;
    }
};

void host_actor(hlun* hl, uint64_t seed, std::atomic<bool>& stop, Outcome& out) {
    std::mt19937_64 rng(seed);
    for (uint32_t n = 0; n < kRequestsPerHost && !stop.load(); n++) {
        th::Request r;
        r.lun = hl;
        r.rw = rng() % 2 ? QX_RW_READ : QX_RW_WRITE;
        r.bytes = 4096u << (rng() % 4);
        r.lba = (rng() % (kSpanSectors / 8)) * 8;
        r.buffer.assign(r.bytes, (uint8_t)n);
        int32_t rc = th::submit(r);
        if (rc != 0) {
            if (r.end_calls != 0) out.fail("a refused request was ended");
            sim::yield();
            continue;
        }
        // Pieces in flight across the switches, some across virtual milliseconds (the teardown's waits).
        if (rng() % 2)
            qx_msleep((uint32_t)(1 + rng() % 3));
        else
            for (uint64_t k = rng() % 6; k > 0; k--) sim::yield();
        th::complete_all(r);
        if (r.end_calls != 1) out.fail("request ended " + std::to_string(r.end_calls) + " times");
    }
}

int32_t take_down(zid* z, tdisk* td, Op op) {
    switch (op) {
    case Op::dismount: return qx_dismount_tdisk(td, 0, 0);
    case Op::dismount_forced: return qx_dismount_tdisk(td, 1, 0);
    case Op::unplug:
        if (int32_t rc = qx_dismount_tdisk(td, 0, 0)) return rc;
        return qx_unplug_tdisk(z, td, 0, QX_UNPLUG_RELEASE_TIERS, 0);
    case Op::reset: return reset_all(z, 0, 0);
    case Op::reset_forced: return reset_all(z, 0, 1);
    }
    return -1;
}

Outcome run_seed(uint64_t seed, Op op, sim::Mode mode) {
    Outcome out;
    sim::MachineConfig mc;
    mc.seed = seed;
    mc.mode = mode;
    mc.processors = 4;
    sim::boot(mc);
    EXPECT_TRUE(th::sim_layer_start());
    zid* z = th::boot_root();
    qx_set_vendor_info(z);
    th::CreateDesc d;
    d.tier[0].members = {th::make_member((64 * kMiB + kReserve) / 512)};
    d.tier[1].members = {th::make_member((256 * kMiB + kReserve) / 512)};
    d.tier[1].media = 0;
    th::Created c = th::create_drive(d);
    if (c.rc != 0) {
        out.fail("create " + std::to_string(c.rc));
    } else {
        tdisk* td = c.td;
        std::atomic<bool> stop{false};
        std::vector<sim::ThreadId> hosts;
        for (uint32_t i = 0; i < kHosts; i++)
            hosts.push_back(sim::spawn([&, i] { host_actor(c.lun, seed * 7 + i, stop, out); }));
        // The teardown starts once some request is in flight, a few switches later by the seed.
        std::mt19937_64 rng(seed);
        for (uint32_t spins = 0; spins < 10000 && qx_cpustat_host_active(td, false) + qx_cpustat_host_active(td, true) == 0; spins++) sim::yield();
        for (uint64_t k = rng() % 3; k > 0; k--) sim::yield();
        th::clear_printed();
        int32_t rc = take_down(z, td, op);
        out.met_inflight = th::printed("work in flight");
        if (rc != 0) out.fail("teardown " + std::to_string(rc));
        stop = true;
        for (auto id : hosts)
            if (!sim::join(id)) out.fail("host thread did not end");
        if (qx_cpustat_host_active(td, false) || qx_cpustat_host_active(td, true)) out.fail("in-flight counts left");
        if (td->io_fence) out.fail("fence left up");
        if (td->vpagemap && th::held_refs(td)) out.fail("references left");
        if (op != Op::dismount && op != Op::dismount_forced && td->alloc_count) out.fail("tables left");
    }
    th::shutdown_root();
    th::sim_layer_stop();
    sim::ShutdownReport report = sim::shutdown();
    if (!report.clean()) out.fail(report.leaks.empty() ? "threads left" : report.leaks.front());
    return out;
}

struct TeardownRun {
    Op op;
    sim::Mode mode;
};

class SimTeardown : public ::testing::TestWithParam<TeardownRun> {};

TEST_P(SimTeardown, EveryRequestEndsOnceAndNothingIsFreedUnderIt) {
    const TeardownRun& run = GetParam();
    const bool free_running = run.mode == sim::Mode::FreeRunning;
    const uint64_t seeds = (free_running ? 2 : 6) * pellmor::sweep_factor();
    uint64_t overlapped = 0;
    for (uint64_t seed = 1; seed <= seeds; seed++) {
        Outcome o = run_seed(seed, run.op, run.mode);
        ASSERT_TRUE(o.ok) << "seed " << seed << ": " << o.why;
        overlapped += o.met_inflight;
    }
    // Real threads may drain before the teardown looks; a seed fixes the interleaving.
    if (!free_running) {
        EXPECT_GT(overlapped, 0u) << "no seed met a request in flight";
    }
}

std::string run_name(const ::testing::TestParamInfo<TeardownRun>& i) {
    static const char* const kNames[] = {"dismount", "dismount_forced", "unplug", "reset", "reset_forced"};
    return kNames[(int)i.param.op];
}

INSTANTIATE_TEST_SUITE_P(Seeded, SimTeardown,
                         ::testing::Values(TeardownRun{Op::dismount, sim::Mode::Deterministic},
                                           TeardownRun{Op::dismount_forced, sim::Mode::Deterministic},
                                           TeardownRun{Op::unplug, sim::Mode::Deterministic},
                                           TeardownRun{Op::reset, sim::Mode::Deterministic},
                                           TeardownRun{Op::reset_forced, sim::Mode::Deterministic}),
                         run_name);
INSTANTIATE_TEST_SUITE_P(FreeRunning, SimTeardown,
                         ::testing::Values(TeardownRun{Op::dismount, sim::Mode::FreeRunning},
                                           TeardownRun{Op::unplug, sim::Mode::FreeRunning},
                                           TeardownRun{Op::reset_forced, sim::Mode::FreeRunning}),
                         run_name);

}  // namespace
