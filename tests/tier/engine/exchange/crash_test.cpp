// Crash matrix: power fails at every member operation of an exchange (all members at once, or each at
// its own point), volatile caches drop or tear what was not flushed, the engine restarts from the
// members and recovers; then every member's map is a permutation with no flag, the recovery pointers
// are clear and the host sees the data it last wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <random>

#include "rig.h"
#include "sweep.h"

namespace {

using rig::Drive;
using Mode = sim::VolatileCacheStorage::CutMode;
using rig::Machine;

struct Plan {
    uint32_t cpages;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // empty: the first slow and first fast page
};

int32_t run_cycles(Drive& d, uint32_t cpages, uint32_t cycles, uint64_t seed) {
    std::mt19937_64 rng(seed);
    int32_t last = 0;
    for (uint32_t i = 0; i < cycles; i++) {
        std::vector<uint32_t> slow, fast;
        for (uint32_t tp = 0; tp < d.td->pages; tp++) (qx_tpage_get_tier(d.td, tp) ? slow : fast).push_back(tp);
        uint32_t ma = slow[rng() % slow.size()], la = fast[rng() % fast.size()];
        last = cpages == 2 ? rig::cycle_two(d, ma, la) : rig::cycle_one(d, ma, la);
        if (last != 0) break;
    }
    return last;
}

// Member operations (writes and flushes) of the cycles, in total and per member.
std::vector<uint64_t> count_ops(const rig::Options& o, uint32_t cycles, uint64_t seed) {
    Drive d(o);
    std::vector<uint64_t> before;
    for (auto* c : d.cuts) before.push_back(c->own_ops);
    uint64_t start = d.counter->ops;
    EXPECT_EQ(run_cycles(d, o.cpages, cycles, seed), 0);
    std::vector<uint64_t> n{d.counter->ops - start};
    for (size_t i = 0; i < d.cuts.size(); i++) n.push_back(d.cuts[i]->own_ops - before[i]);
    return n;
}

std::string crash_once(const rig::Options& o, uint32_t cycles, uint64_t seed, int64_t global_k,
                       const std::vector<int64_t>& per_member, bool then_work_on = true) {
    Drive d(o);
    uint64_t at = d.counter->ops + (uint64_t)(global_k < 0 ? 0 : global_k);
    if (global_k >= 0)
        d.counter->hook = [&](uint64_t n) {
            if (n == at) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
        };
    else
        d.arm(per_member);
    run_cycles(d, o.cpages, cycles, seed);
    d.counter->hook = nullptr;
    d.crash_and_restart();
    std::string bad = rig::check_consistent(d);
    if (bad.empty() && d.restore_rc != 0) bad = "recovery failed";
    if (!bad.empty() || !then_work_on) return bad;
    // The drive works on: a further exchange and another restart leave it sound. A member write that failed
    // before the cut turned promotes off, and a member that still took writes keeps that in its counter
    // record: the drive comes back with promotes off, and the operator turns them on again.
    if (!qx_stat_get(d.td->on)) qx_set_tdisk_promotes(d.td, 1);
    if (run_cycles(d, o.cpages, 1, seed + 99) != 0) return "exchange after recovery failed";
    d.crash_and_restart();
    return rig::check_consistent(d);
}

// Small drive (one member per tier; the mirrored fast tier is in the seeded runs): every cut point, both
// cache forms, dropped and torn caches; pages moved in one command, and (torn caches) in pieces sent
// together, so that a cut falls inside a batch. Each form is a test of its own, so that ctest runs them
// side by side.
struct SmallForm {
    uint32_t cpages;
    Mode cut;
    uint32_t piece;  // bytes of a member transfer; 0: the whole move in one command
};

void PrintTo(const SmallForm& f, std::ostream* os) {
    *os << "cache pages " << f.cpages << (f.cut == Mode::kTear ? ", torn" : ", dropped") << ", piece " << f.piece;
}

class ExhaustiveSmallDrive : public ::testing::TestWithParam<SmallForm> {};

TEST_P(ExhaustiveSmallDrive, EveryCutPoint) {
    Machine machine;
    const SmallForm form = GetParam();
    rig::Options o;
    o.cpages = form.cpages;
    o.cut = form.cut;
    o.mirror_fast = false;
    o.member_max_transfer = form.piece;
    uint64_t states = 0;
    uint64_t total = count_ops(o, 1, 7)[0];
    for (uint64_t k = 0; k <= total; k++) {
        o.seed = k + 1;
        std::string bad = crash_once(o, 1, 7, (int64_t)k, {}, k % 8 == 0);
        EXPECT_EQ(bad, "") << "cache pages " << form.cpages << " tear " << (form.cut == Mode::kTear) << " piece "
                           << form.piece << " cut at op " << k << " of " << total;
        states++;
    }
    printf("crash states explored (exhaustive, small drive, cache pages %u, caches %s, pieces of %u bytes): %llu\n",
           form.cpages, form.cut == Mode::kTear ? "torn" : "dropped", form.piece, (unsigned long long)states);
}

std::vector<SmallForm> small_forms() {
    std::vector<SmallForm> all;
    for (uint32_t cp : {2u, 1u}) {
        for (Mode mode : {Mode::kDrop, Mode::kTear}) {
            for (uint32_t piece : {0u, 16u << 10}) {
                if (piece && mode != Mode::kTear) continue;  // the torn cache is the harder case; keep CI short
                all.push_back({cp, mode, piece});
            }
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Crash, ExhaustiveSmallDrive, ::testing::ValuesIn(small_forms()),
                         [](const ::testing::TestParamInfo<SmallForm>& i) {
                             return "cache_pages_" + std::to_string(i.param.cpages) +
                                    (i.param.cut == Mode::kTear ? "_torn" : "_dropped") +
                                    (i.param.piece ? "_in_pieces" : "");
                         });

// Members cut at different points, and larger drives with several exchanges: seeded. The runs of each
// count of cache pages come from one generator; shards take slices of them, so that ctest runs them side
// by side and together they explore every run.
struct SeededRun {
    Mode cut;
    uint64_t seed;
    std::vector<int64_t> budgets;  // per member: the operations it completes before its power fails
};

struct SeededShard {
    uint32_t cpages;
    uint32_t index;
};
constexpr uint32_t kSeededShards = 4;

std::vector<SeededRun> seeded_runs(uint32_t cpages, const std::vector<uint64_t>& own, uint32_t count) {
    std::mt19937_64 rng(1234 + cpages);
    std::vector<SeededRun> runs;
    for (uint32_t run = 0; run < count; run++) {
        SeededRun r{(run & 1) ? Mode::kTear : Mode::kDrop, rng(), {}};
        for (size_t m = 1; m < own.size(); m++) r.budgets.push_back((int64_t)(rng() % (own[m] + 1)));
        runs.push_back(r);
    }
    return runs;
}

void PrintTo(const SeededShard& s, std::ostream* os) {
    *os << "cache pages " << s.cpages << ", shard " << s.index;
}

class SeededMembersCutApart : public ::testing::TestWithParam<SeededShard> {};

TEST_P(SeededMembersCutApart, Shard) {
    Machine machine;
    const SeededShard shard = GetParam();
    // A larger sweep also takes larger drives through more exchanges.
    const uint32_t sweep = pellmor::sweep_factor();
    const uint32_t scale = sweep > 1 ? 2 : 1;
    rig::Options o;
    o.cpages = shard.cpages;
    o.fast_vpages = 24 * scale;
    o.slow_vpages = 72 * scale;
    const uint32_t cycles = 3 * scale;
    const uint32_t count = 24 * sweep;
    const std::vector<SeededRun> runs = seeded_runs(shard.cpages, count_ops(o, cycles, 11), count);
    const uint32_t first = count * shard.index / kSeededShards, end = count * (shard.index + 1) / kSeededShards;
    uint64_t states = 0;
    for (uint32_t run = first; run < end; run++) {
        o.cut = runs[run].cut;
        o.seed = runs[run].seed;
        std::string bad = crash_once(o, cycles, 11, -1, runs[run].budgets);
        std::string b;
        for (int64_t x : runs[run].budgets) b += std::to_string(x) + " ";
        EXPECT_EQ(bad, "") << "cache pages " << shard.cpages << " run " << run << " member budgets " << b;
        states++;
    }
    printf("crash states explored (seeded, members cut apart, %u exchanges on %u+%u pages, cache pages %u, "
           "runs %u to %u of %u): %llu\n",
           cycles, o.fast_vpages, o.slow_vpages, shard.cpages, first, end - 1, count, (unsigned long long)states);
}

std::vector<SeededShard> seeded_shards() {
    std::vector<SeededShard> all;
    for (uint32_t cp : {2u, 1u})
        for (uint32_t i = 0; i < kSeededShards; i++) all.push_back({cp, i});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Crash, SeededMembersCutApart, ::testing::ValuesIn(seeded_shards()),
                         [](const ::testing::TestParamInfo<SeededShard>& i) {
                             return "cache_pages_" + std::to_string(i.param.cpages) + "_part_" +
                                    std::to_string(i.param.index + 1) + "_of_" + std::to_string(kSeededShards);
                         });

}  // namespace

namespace {

// A member error first, then the power cut while the exchange is being rolled back (or finished): the
// roll-back's own steps are staged as carefully as the exchange's.
TEST(Crash, CutDuringRollBack) {
    Machine machine;
    uint64_t states = 0;
    for (uint32_t cp : {2u, 1u}) {
        rig::Options o;
        o.cpages = cp;
        uint64_t total = count_ops(o, 1, 7)[0];
        std::mt19937_64 rng(77 + cp);
        for (int run = 0; run < 40; run++) {
            o.cut = (run & 1) ? Mode::kTear : Mode::kDrop;
            o.seed = rng();
            uint64_t j = rng() % total, k = j + 1 + rng() % 12;
            Drive d(o);
            uint64_t base = d.counter->ops;
            d.counter->fail_at = base + j;
            d.counter->hook = [&](uint64_t n) {
                if (n == base + k) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
            };
            int32_t rc = run_cycles(d, cp, 1, 7);
            d.counter->hook = nullptr;
            d.counter->fail_at = ~0ull;
            d.crash_and_restart();
            EXPECT_EQ(d.restore_rc, 0);
            EXPECT_EQ(rig::check_consistent(d), "")
                << "cache pages " << cp << " fault at " << j << " cut at " << k << " exchange rc " << rc;
            states++;
        }
    }
    printf("crash states explored (fault, then cut during the roll-back): %llu\n", (unsigned long long)states);
}

}  // namespace
