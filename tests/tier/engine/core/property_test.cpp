// Host I/O racing a stand-in promoter that locks two pages, exchanges their data and map entries and
// unlocks them. Invariants: the promoter never holds the lock of a page with host I/O in flight, no piece
// runs on a locked page, every read returns what its writer wrote, and every reference word and active
// count ends at 0.
//
// Interleaved: a seeded scheduler picks the next step among the host actors and the promoter, many
// seeds, one thread. Free-running: simulated threads of a free-running machine, each a real thread
// that runs at once (run under ThreadSanitizer in the TSan build).
#include <gtest/gtest.h>

#include "qx_cpustat.h"
#include "simkernel.h"
#include "sweep.h"

#include "property_actors.h"

namespace {

using namespace prop;

void run_interleaved(uint64_t seed, uint32_t steps) {
    World w = make_world();
    std::mt19937_64 rng(seed);
    // Fill the drive with a known image first.
    for (uint32_t p = 0; p < kPages; p++) {
        std::vector<uint8_t> buf(kPageBytes);
        for (auto& b : buf) b = (uint8_t)rng();
        ASSERT_EQ(th::io(w.hl, QX_RW_WRITE, (uint64_t)p * kPageSectors, buf), 0);
        memcpy(w.model.data() + (uint64_t)p * kPageBytes, buf.data(), kPageBytes);
    }
    Actor actors[kActors];
    for (uint32_t i = 0; i < kActors; i++) actors[i].first = i * kPagesPerActor;
    Promoter promoter;
    for (uint32_t s = 0; s < steps; s++) {
        uint32_t who = rng() % (kActors + 1);
        if (who == kActors)
            promoter.step(w, rng);
        else
            actors[who].step(w, rng);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Drain.
    if (promoter.state == Promoter::Locked) promoter.step(w, rng);
    for (auto& a : actors)
        while (a.busy) a.step(w, rng);
    EXPECT_FALSE(promoter.violation) << "seed " << seed;
    for (auto& a : actors) {
        EXPECT_FALSE(a.violation) << "seed " << seed;
        EXPECT_FALSE(a.bad_data) << "seed " << seed;
    }
    EXPECT_GT(promoter.exchanges, 0u) << "seed " << seed;
    EXPECT_EQ(th::held_refs(w.td), 0u) << "seed " << seed;
    for (uint32_t p = 0; p < kPages; p++) EXPECT_EQ(qx_tpage_href_get(w.td, p), 0) << "seed " << seed << " page " << p;
    EXPECT_EQ(qx_cpustat_host_active(w.td, false), 0u);
    EXPECT_EQ(qx_cpustat_host_active(w.td, true), 0u);
    EXPECT_EQ(w.td->href_errors, 0u);
    // Everything reads back as the model says, after all the exchanges.
    for (uint32_t p = 0; p < kPages; p++) {
        std::vector<uint8_t> buf(kPageBytes);
        ASSERT_EQ(th::io(w.hl, QX_RW_READ, (uint64_t)p * kPageSectors, buf), 0);
        EXPECT_EQ(memcmp(buf.data(), w.model.data() + (uint64_t)p * kPageBytes, kPageBytes), 0) << "seed " << seed;
    }
    th::shutdown_root();
    EXPECT_TRUE(th::last_shutdown().clean()) << "seed " << seed;
}

// The seeds in shards, so that ctest runs them side by side.
constexpr uint32_t kSeedShards = 4;

class InterleavedHostIoAndPromoter : public ::testing::TestWithParam<uint32_t> {};

TEST_P(InterleavedHostIoAndPromoter, OverManySeeds) {
    const uint64_t seeds = 64 * pellmor::sweep_factor();
    const uint64_t first = 1 + seeds * GetParam() / kSeedShards, last = seeds * (GetParam() + 1) / kSeedShards;
    for (uint64_t seed = first; seed <= last; seed++) {
        run_interleaved(seed, 2500);
        if (HasFailure()) break;
    }
    printf("property seeds explored (interleaved host I/O and promoter, seeds %llu to %llu of %llu): %llu\n",
           (unsigned long long)first, (unsigned long long)last, (unsigned long long)seeds,
           (unsigned long long)(last + 1 - first));
}

INSTANTIATE_TEST_SUITE_P(PropertyTest, InterleavedHostIoAndPromoter, ::testing::Range(0u, kSeedShards),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return "part_" + std::to_string(i.param + 1) + "_of_" + std::to_string(kSeedShards);
                         });

TEST(PropertyTest, FreeRunningThreads) {
    sim::MachineConfig config;
    config.mode = sim::Mode::FreeRunning;
    config.processors = kActors + 1;
    sim::boot(config);
    World w = make_world();
    std::atomic<bool> stop{false};
    std::atomic<bool> violation{false};
    std::atomic<uint64_t> exchanges{0};
    sim::ThreadId promoter = sim::spawn([&] {
        std::mt19937_64 rng(99);
        Promoter p;
        p.strict = false;
        while (!stop.load()) {
            p.step(w, rng);
            if (p.violation) violation = true;
        }
        if (p.state == Promoter::Locked) p.step(w, rng);
        exchanges = p.exchanges;
    });
    std::vector<sim::ThreadId> hosts;
    std::atomic<uint64_t> completed{0};
    for (uint32_t i = 0; i < kActors; i++) {
        hosts.push_back(sim::spawn([&, i] {
            std::mt19937_64 rng(1000 + i);
            Actor a;
            a.first = i * kPagesPerActor;
            for (int n = 0; n < 3000; n++) {
                a.step(w, rng);
                if (a.violation) violation = true;
            }
            while (a.busy) a.step(w, rng);
            if (a.bad_data) violation = true;
            completed += a.done;
        }));
    }
    for (auto id : hosts) EXPECT_TRUE(sim::join(id));
    stop = true;
    EXPECT_TRUE(sim::join(promoter));
    EXPECT_FALSE(violation.load());
    EXPECT_GT(completed.load(), 0u);
    EXPECT_EQ(th::held_refs(w.td), 0u);
    for (uint32_t p = 0; p < kPages; p++) EXPECT_EQ(qx_tpage_href_get(w.td, p), 0) << p;
    EXPECT_EQ(qx_cpustat_host_active(w.td, false), 0u);
    EXPECT_EQ(qx_cpustat_host_active(w.td, true), 0u);
    th::shutdown_root();
    sim::ShutdownReport report = sim::shutdown();
    EXPECT_TRUE(report.clean()) << (report.leaks.empty() ? std::string("threads left") : report.leaks.front());
}

}  // namespace
