// The engine over the simulated machine and the frame's real host services: data through a tiered
// drive, and host actors racing the stand-in promoter as simulated threads, in deterministic mode over
// many seeds (each seed one interleaving), with the machine left clean.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "qx_cpustat.h"
#include "property_actors.h"
#include "sim_layer.h"
#include "simkernel.h"
#include "sweep.h"

namespace {

using namespace prop;

// One simulated machine on 4 processors whose seed decides the interleaving, with the host
// services started on top. There is no destructor, so the user has to call finish() to take
// everything down and get the shutdown report.
struct SimRun {
    explicit SimRun(uint64_t seed) {
        sim::MachineConfig c;
        c.seed = seed;
        c.processors = 4;
        sim::boot(c);
        EXPECT_TRUE(th::sim_layer_start());
    }
    // Takedown runs against the order of start: the root goes while its host services still run,
    // and the machine goes last so that its report covers both.
    sim::ShutdownReport finish() {
        th::shutdown_root();
        th::sim_layer_stop();
        return sim::shutdown();
    }
};

TEST(SimEngineTest, WritesReadBackThroughTheRealHostServices) {
    SimRun run(1);
    World w = make_world();
    std::mt19937_64 rng(5);
    for (uint32_t p = 0; p < kPages; p++) {
        std::vector<uint8_t> buf(kPageBytes);
        for (auto& b : buf) b = (uint8_t)rng();
        // Starting 3 sectors into a page makes each write cross into the next page. For the last
        // page that would pass the end of the drive, so it is refused and the model is not
        // updated.
        ASSERT_EQ(th::io(w.hl, QX_RW_WRITE, (uint64_t)p * kPageSectors + 3, buf), p + 1 == kPages ? QX_ERROR_RANGE : 0);
        if (p + 1 < kPages) memcpy(w.model.data() + (uint64_t)p * kPageBytes + 3 * 512, buf.data(), kPageBytes);
    }
    std::vector<uint8_t> all((kPages - 1) * kPageBytes);
    for (uint32_t at = 0; at < all.size(); at += 0x8000) {
        std::vector<uint8_t> buf(0x8000);
        ASSERT_EQ(th::io(w.hl, QX_RW_READ, at / 512, buf), 0);
        ASSERT_EQ(memcmp(buf.data(), w.model.data() + at, buf.size()), 0) << at;
    }
    // Refused I/O must give back its page references just as completed I/O does.
    EXPECT_EQ(th::held_refs(w.td), 0u);
    sim::ShutdownReport report = run.finish();
    EXPECT_TRUE(report.clean()) << (report.leaks.empty() ? std::string("threads left") : report.leaks.front());
}

// Fills the drive, lets the host actors and the promoter work on it as simulated threads, then
// checks that no reference or active count is left. The returned trace hash identifies the
// interleaving.
uint64_t run_seed(uint64_t seed) {
    SimRun run(seed);
    World w = make_world();
    std::mt19937_64 fill(seed);
    for (uint32_t p = 0; p < kPages; p++) {
        std::vector<uint8_t> buf(kPageBytes);
        for (auto& b : buf) b = (uint8_t)fill();
        EXPECT_EQ(th::io(w.hl, QX_RW_WRITE, (uint64_t)p * kPageSectors, buf), 0);
        memcpy(w.model.data() + (uint64_t)p * kPageBytes, buf.data(), kPageBytes);
    }
    std::atomic<bool> stop{false};
    bool violation = false, bad = false;
    uint64_t exchanges = 0;
    std::vector<sim::ThreadId> hosts;
    for (uint32_t i = 0; i < kActors; i++) {
        hosts.push_back(sim::spawn([&, i] {
            // Each actor's choices depend only on the seed and its index, which a replay of the
            // run needs.
            std::mt19937_64 rng(seed * 31 + i);
            Actor a;
            a.first = i * kPagesPerActor;
            for (int n = 0; n < 300; n++) {
                a.step(w, rng);
                sim::yield();
            }
            while (a.busy) a.step(w, rng);
            if (a.violation) violation = true;
            if (a.bad_data) bad = true;
        }));
    }
    sim::ThreadId promoter = sim::spawn([&] {
        std::mt19937_64 rng(seed);
        Promoter p;
        while (!stop.load()) {
            p.step(w, rng);
            sim::yield();
        }
        // The stop can arrive between locking a page and finishing with it. One more step takes
        // the promoter out of Locked before the reference words are checked for 0.
        if (p.state == Promoter::Locked) p.step(w, rng);
        if (p.violation) violation = true;
        exchanges = p.exchanges;
    });
    // Hosts are joined before stop is set, so the promoter competes with them to their last I/O.
    // Joining it first would never return, as its loop ends only on stop.
    for (auto id : hosts) EXPECT_TRUE(sim::join(id));
    stop = true;
    EXPECT_TRUE(sim::join(promoter));
    EXPECT_FALSE(violation) << "seed " << seed;
    EXPECT_FALSE(bad) << "seed " << seed;
    // Without an exchange the run would not have tested the race at all.
    EXPECT_GT(exchanges, 0u) << "seed " << seed;
    for (uint32_t p = 0; p < kPages; p++) EXPECT_EQ(qx_tpage_href_get(w.td, p), 0) << "seed " << seed;
    EXPECT_EQ(qx_cpustat_host_active(w.td, false), 0u);
    EXPECT_EQ(qx_cpustat_host_active(w.td, true), 0u);
    uint64_t hash = sim::trace_hash();
    sim::ShutdownReport report = run.finish();
    EXPECT_TRUE(report.clean()) << "seed " << seed;
    return hash;
}

TEST(SimEngineTest, HostIoAndPromoterInDeterministicModeOverSeeds) {
    std::set<uint64_t> interleavings;
    const uint64_t seeds = 24 * pellmor::sweep_factor();
    for (uint64_t seed = 1; seed <= seeds; seed++) {
        interleavings.insert(run_seed(seed));
        // Ends the sweep at the first failing seed, so its messages are not buried under later
        // ones.
        if (HasFailure()) break;
    }
    printf("simulated-machine seeds explored (host I/O and promoter): %llu\n", (unsigned long long)seeds);
    // With a sweep factor of 1 that is 24 seeds and a bound of 20, so at least 21 different hashes
    // are needed; a few seeds may coincide.
    EXPECT_GT(interleavings.size(), seeds * 5 / 6);  // the seeds explore different interleavings
    EXPECT_EQ(run_seed(3), run_seed(3));    // and a seed replays its run
}

}  // namespace
