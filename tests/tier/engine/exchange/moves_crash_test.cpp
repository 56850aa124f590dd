// Crash matrix of the special moves: power fails at every member operation of one move (copy-tier promote,
// promote with demote, detach demote, linear swap cycles, directed exchange, promote-immediate move), the
// volatile caches drop or tear what was not flushed, and the engine restarts from the members through its
// own start-up and import, over drives made by the product's creation in the mode each move needs. Then
// every member's map is a permutation with no flag, equal to memory, the recovery pointers are clear and
// the host sees the data it last wrote.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>

#include "moves_rig.h"

namespace {

using rig::Drive;
using Mode = sim::VolatileCacheStorage::CutMode;

struct Move {
    const char* name;
    std::function<rig::Options()> options;
    std::function<void(Drive&)> prepare;  // before the counted move
    std::function<void(Drive&)> run;
};

void fill_copy_tier(Drive& d) {
    mv::promotes_on(d);
    for (uint32_t j = 0; j < d.td->ct_pages; j++) {
        mv::queue_pair(d.td, 0, j, d.td->cbase + j);
        qx_promote_ct(d.z, d.td, 0);
    }
    d.host_write(1, 5);  // written after its promote: the demote must keep it
    d.flush_all();
}

std::vector<Move> moves() {
    std::vector<Move> v;
    for (uint32_t mode : {QX_MODE_COPYTIER, QX_MODE_RESERVE}) {
        bool m49 = mode == QX_MODE_RESERVE;
        v.push_back({m49 ? "ct49 promote" : "ct48 promote", [mode] { return mv::created_copy_tier(mode); },
                     [](Drive& d) { mv::promotes_on(d); },
                     [](Drive& d) {
                         mv::queue_pair(d.td, 0, 3, d.td->cbase + 2);
                         qx_promote_ct(d.z, d.td, 0);
                     }});
        v.push_back({m49 ? "ct49 commit" : "ct48 commit", [mode] { return mv::created_copy_tier(mode); }, fill_copy_tier,
                     [](Drive& d) {
                         mv::queue_pair(d.td, 0, 6, 1);
                         qx_promote_ct(d.z, d.td, 0);
                     }});
    }
    v.push_back({"ct49 detach", [] { return mv::created_copy_tier(QX_MODE_RESERVE); }, fill_copy_tier, [](Drive& d) {
                     d.td->detach_mode = QX_MIGRATION_RUNNING;
                     d.td->detachv0count = 1;
                     qx_tier_flush_promote_q(d.td);
                     mv::queue_pair(d.td, 0, d.td->maxpages, 1);
                     d.td->avail = 1;
                     qx_promote_ct(d.z, d.td, 0);
                 }});
    // Tpage 0 to its place (`cbase`, held by the cache page), and a page whose place another page holds.
    v.push_back({"linear tpage 0", [] { return mv::created_single({3, 5, 0, 4, 1, 2, 6, 7}); },
                 [](Drive& d) { mv::promotes_on(d); }, [](Drive& d) { mv::linear_once(d); }});
    v.push_back({"linear", [] { return mv::created_single({7, 5, 1, 4, 3, 2, 6, 0}); },
                 [](Drive& d) { mv::promotes_on(d); }, [](Drive& d) { mv::linear_once(d); }});
    v.push_back({"directed", [] { return rig::Options{}; }, [](Drive& d) { d.td->on = 0; },
                 [](Drive& d) {
                     qx_promote_directed(d.z, d.td, rig::first_on_tier(d.td, 1), rig::first_on_tier(d.td, 0));
                 }});
    v.push_back({"immediate", [] { return rig::Options{}; },
                 [](Drive& d) {
                     mv::promotes_on(d);
                     mv::queue_pair(d.td, 0, d.td->maxpages, rig::first_on_tier(d.td, 0));
                     qx_tier_add_promote_immediate(d.td, rig::first_on_tier(d.td, 1), 1, 240);
                 },
                 [](Drive& d) { qx_promote_immediate(d.z, d.td, 0); }});
    return v;
}

uint64_t count_ops(const Move& m) {
    rig::Options o = m.options();
    Drive d(o);
    m.prepare(d);
    uint64_t start = d.counter->ops;
    m.run(d);
    return d.counter->ops - start;
}

// The restart's verdict, and whether its import found the move cut and recovered it.
std::string crash_once(const Move& m, uint64_t k, Mode cut, uint64_t seed, bool* recovered) {
    rig::Options o = m.options();
    o.cut = cut;
    o.seed = seed;
    Drive d(o);
    m.prepare(d);
    uint64_t at = d.counter->ops + k;
    d.counter->hook = [&](uint64_t n) {
        if (n == at) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
    };
    m.run(d);
    d.counter->hook = nullptr;
    d.crash_and_restart();
    *recovered = d.z->recovery != 0;
    std::string bad = rig::check_consistent(d);
    if (bad.empty() && d.restore_rc != 0) bad = "recovery failed " + std::to_string(d.restore_rc);
    return bad;
}

// One move per test, so that the moves' matrices run side by side.
class MovesCrash : public ::testing::TestWithParam<size_t> {};

TEST_P(MovesCrash, EveryCutPoint) {
    rig::Machine machine;
    const Move m = moves()[GetParam()];
    uint64_t states = 0;
    uint64_t total = count_ops(m);
    ASSERT_GT(total, 0u) << m.name << " wrote nothing";
    uint64_t recoveries = 0;
    for (Mode cut : {Mode::kDrop, Mode::kTear}) {
        for (uint64_t k = 0; k <= total; k++) {
            bool recovered = false;
            std::string bad = crash_once(m, k, cut, k + 3, &recovered);
            EXPECT_EQ(bad, "") << m.name << " tear " << (cut == Mode::kTear) << " cut at op " << k << " of " << total;
            recoveries += recovered;
            states++;
        }
    }
    // Some cut must leave the move half done for the start-up to find.
    EXPECT_GT(recoveries, 0u) << m.name << ": no restart recovered a cut move";
    printf("crash states explored (special moves): %llu (%s, %llu recovered at start-up)\n", (unsigned long long)states,
           m.name, (unsigned long long)recoveries);
}

std::string move_name(const ::testing::TestParamInfo<size_t>& i) {
    std::string n = moves()[i.param].name;
    for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Moves, MovesCrash, ::testing::Range<size_t>(0, moves().size()), move_name);

}  // namespace
