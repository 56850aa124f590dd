// Crash matrix of the special moves: power fails at every member operation of one move (copy-tier promote,
// promote with demote, detach demote, linear swap cycles, directed exchange, copies of tpage and vpage
// runs, promote-immediate move), the volatile caches drop or tear what was not flushed, and the engine
// restarts from the members through its own start-up and import, over drives made by the product's
// creation in the mode each move needs. Then every member's map is a permutation with no flag, equal to
// memory, the recovery pointers are clear and the host sees the data it last wrote (or, for a pair a copy
// swaps without its data, the other page's). The moves a management command makes are also cut with the
// members apart, after a failed step, and with the scan's pass inside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>

#include "moves_table.h"
#include "qx_pscan.h"
#include "sweep.h"

namespace {

using namespace mvt;
using Mode = sim::VolatileCacheStorage::CutMode;

uint64_t count_ops(const Move& m) {
    rig::Options o = m.options();
    Drive d(o);
    m.prepare(d);
    uint64_t start = d.counter->ops;
    m.run(d);
    return d.counter->ops - start;
}

// The restart's verdict after a run of m that `arm` set up (power cuts, faults) before it ran, and whether
// its import found the move cut and recovered it.
std::string run_and_restart(const Move& m, Mode cut, uint64_t seed, const std::function<void(Drive&)>& arm,
                            bool* recovered = nullptr) {
    rig::Options o = m.options();
    o.cut = cut;
    o.seed = seed;
    Drive d(o);
    m.prepare(d);
    arm(d);
    m.run(d);
    d.counter->hook = nullptr;
    d.counter->fail_at = ~0ull;
    d.crash_and_restart();
    if (recovered) *recovered = d.z->recovery != 0;
    std::vector<uint32_t> origin;
    if (m.origin) origin = m.origin(d);
    std::string bad = rig::check_consistent(d, m.origin ? &origin : nullptr);
    if (bad.empty() && d.restore_rc != 0) bad = "recovery failed " + std::to_string(d.restore_rc);
    return bad;
}

// The power fails for every member at the move's k-th member operation.
std::string crash_once(const Move& m, uint64_t k, Mode cut, uint64_t seed, bool* recovered) {
    return run_and_restart(
        m, cut, seed,
        [k](Drive& d) {
            uint64_t at = d.counter->ops + k;
            d.counter->hook = [&d, at](uint64_t n) {
                if (n == at) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
            };
        },
        recovered);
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
            if (!m.both_cuts && (k & 1) != (cut == Mode::kTear)) continue;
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

// A copy keeping the data (modes 2 and 3) in each mode of drive, through its own spare page: every pair
// trades places, memory and every member agree, and the restart finds each page's data.
TEST(CommandMoves, CopiesInEveryMode) {
    rig::Machine machine;
    const std::pair<const char*, std::function<rig::Options()>> drives[] = {
        {"tiered", [] { return rig::Options{}; }},
        {"copy tier", [] { return mv::created_copy_tier(QX_MODE_COPYTIER); }},
        {"reserve", [] { return mv::created_copy_tier(QX_MODE_RESERVE); }},
        {"single", [] { return mv::created_single({7, 5, 1, 4, 3, 2, 6, 0}); }},
    };
    for (const auto& [name, made] : drives) {
        for (uint32_t mode : {2u, 3u}) {
            Drive d(made());
            d.td->on = 0;
            d.td->linear_mode = 0;
            const Copy c = {false, 0, 0, 3, 0, 3, mode};
            std::vector<CopyPair> pairs = copy_pairs(d.td, c);
            std::vector<uint32_t> origin(d.td->pages);
            for (uint32_t tp = 0; tp < origin.size(); tp++) origin[tp] = tp;
            ASSERT_EQ(run_copy(d, c), 0) << name << " mode " << mode;
            for (const CopyPair& p : pairs) {
                EXPECT_EQ((uint32_t)qx_tpage_get_tier(d.td, p.t2), p.t1_tier) << name;
                EXPECT_EQ(qx_tpage_get_vpage(d.td, p.t2), p.t1_vp) << name;
                if (!p.data) std::swap(origin[p.t1], origin[p.t2]);
            }
            EXPECT_EQ(rig::check_consistent(d, &origin), "") << name << " mode " << mode;
            d.crash_and_restart();
            EXPECT_EQ(rig::check_consistent(d, &origin), "") << name << " mode " << mode << " after the restart";
        }
    }
}

// Mode 48 keeps a slow copy of each promoted page, which its demote takes back without copying: a copy
// that would write data over a promoted page's place is refused; swapping entries alone takes the copy
// along, and the demote then finds the data the page shows.
TEST(CommandMoves, CopyOverAPromotedPageOfACopyTierDrive) {
    rig::Machine machine;
    Drive d(mv::created_copy_tier(QX_MODE_COPYTIER));
    mv::promotes_on(d);
    for (uint32_t j = 0; j + 1 < d.td->ct_pages; j++) {
        mv::queue_pair(d.td, 0, j, d.td->cbase + j);
        qx_promote_ct(d.z, d.td, 0);
    }
    ASSERT_EQ(qx_tpage_get_tier(d.td, 0), 0);
    ASSERT_EQ(qx_tpage_get_tier(d.td, 5), 1);
    d.td->on = 0;
    EXPECT_EQ(qx_promote_copy_tpages(d.td, 0, 5, 1, 2, 0, 0), QX_COPY_SLOW_COPY);
    EXPECT_EQ(qx_promote_copy_tpages(d.td, 5, 0, 1, 2, 0, 0), QX_COPY_SLOW_COPY);
    EXPECT_EQ(qx_promote_copy_tpages(d.td, 5, 0, 1, 1, 0, 0), QX_COPY_SLOW_COPY);
    EXPECT_EQ(qx_promote_copy_vpages(d.td, qx_tpage_get_vpage(d.td, 0), 0, 5, 1, 1, 3, 0, 0), QX_COPY_SLOW_COPY);
    EXPECT_EQ(qx_tpage_get_tier(d.td, 0), 0);
    EXPECT_EQ(rig::check_consistent(d), "");
    ASSERT_EQ(qx_promote_copy_tpages(d.td, 0, 5, 1, 0, 0, 0), 0);
    std::vector<uint32_t> origin(d.td->pages);
    for (uint32_t tp = 0; tp < origin.size(); tp++) origin[tp] = tp;
    std::swap(origin[0], origin[5]);
    mv::promotes_on(d);
    d.td->free_page_count = mv::free_ct(d.td);
    mv::queue_pair(d.td, 0, 6, 5);
    qx_promote_ct(d.z, d.td, 0);
    EXPECT_EQ(qx_tpage_get_tier(d.td, 5), 1) << "page 5 demoted";
    EXPECT_EQ(rig::check_consistent(d, &origin), "");
    d.crash_and_restart();
    EXPECT_EQ(rig::check_consistent(d, &origin), "");
}

// A copy-tier drive serving from its slow tier while its fast tier device is away has no free copy-tier
// page it can write: a copy that keeps the data is refused before anything moves (it used to write the
// spare slot on the absent device and fail part way).
TEST(CommandMoves, CopyOfACopyTierDriveWithoutItsFastTierIsRefused) {
    rig::Machine machine;
    Drive d(mv::created_copy_tier(QX_MODE_COPYTIER));
    d.td->on = 0;
    std::vector<uint32_t> map_before;
    for (uint32_t tp = 0; tp < d.td->maxpages; tp++) map_before.push_back(qx_tpage_get_vpage(d.td, tp));
    const uint8_t fast = d.td->vdiskmap[0];
    d.td->vdiskmap[0] = QX_NONE;
    EXPECT_EQ(qx_promote_copy_tpages(d.td, 0, 5, 2, 2, 0, 0), QX_COPY_NOT_STAGED);
    EXPECT_EQ(qx_promote_copy_vpages(d.td, 0, 1, 5, 1, 1, 3, 0, 0), QX_COPY_NOT_STAGED);
    for (uint32_t tp = 0; tp < d.td->maxpages; tp++) EXPECT_EQ(qx_tpage_get_vpage(d.td, tp), map_before[tp]) << tp;
    EXPECT_EQ(d.z->update_meta_full, 0);
    d.td->vdiskmap[0] = fast;
    EXPECT_EQ(qx_promote_copy_tpages(d.td, 0, 5, 2, 2, 0, 0), 0) << "the fast tier back, the copy runs";
    EXPECT_EQ(rig::check_consistent(d), "");
}

// A host write in flight on a page of the copy: the copy waits for it to end and carries the page's new
// data along. One that does not end in time makes the copy answer busy with nothing moved.
TEST(CommandMoves, CopyWaitsForHostRequestsInFlight) {
    rig::Machine machine;
    Drive d(rig::Options{});
    d.td->on = 0;
    auto write_request = [&d](uint32_t gen) {
        th::Request r;
        r.lun = d.hl;
        r.rw = QX_RW_WRITE;
        r.lba = 0;
        r.bytes = d.page_bytes();
        r.buffer = Drive::pattern(0, gen, d.page_bytes());
        return r;
    };
    th::Request late = write_request(8);
    ASSERT_EQ(th::submit(late), 0);
    const uint32_t t0 = (uint32_t)qx_tpage_get_tier(d.td, 0), v0 = qx_tpage_get_vpage(d.td, 0);
    EXPECT_EQ(qx_promote_copy_tpages(d.td, 0, 6, 1, 2, 0, 0), QX_ERROR_BUSY);
    EXPECT_EQ((uint32_t)qx_tpage_get_tier(d.td, 0), t0);
    EXPECT_EQ(qx_tpage_get_vpage(d.td, 0), v0);
    EXPECT_EQ(d.z->update_meta_full, 0);
    th::complete_all(late);
    d.model[0] = 8;
    th::Request r = write_request(9);
    ASSERT_EQ(th::submit(r), 0);
    sim::ThreadId host = sim::spawn([&] {
        sim::run_for(20 * 10000);  // 20 ms
        th::complete_all(r);
    });
    EXPECT_EQ(qx_promote_copy_tpages(d.td, 0, 6, 1, 2, 0, 0), 0);
    ASSERT_TRUE(sim::join(host));
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.status, 0);
    d.model[0] = 9;
    EXPECT_EQ(qx_tpage_get_vpage(d.td, 6), v0);
    d.flush_all();
    d.crash_and_restart();
    EXPECT_EQ(rig::check_consistent(d), "");
}

// One move per test, so that they run side by side: the commands' moves, and those the scan's pass is run
// inside (the other copies' pairs are as these').
class CommandMovesCrash : public ::testing::TestWithParam<size_t> {};
class ScanInsideCommandMove : public ::testing::TestWithParam<size_t> {};
constexpr size_t kScanInsideMoves = 3;  // directed, copy tpages m3, copy vpages m2

// Members cut at different points, seeded: each member completes its own share of the move's operations
// before its power fails, so that the members' maps and records disagree at the restart.
TEST_P(CommandMovesCrash, MembersCutApart) {
    rig::Machine machine;
    const Move m = command_moves()[GetParam()];
    const uint32_t runs = 12 * pellmor::sweep_factor();
    std::vector<uint64_t> own;
    {
        Drive d(m.options());
        m.prepare(d);
        for (auto* c : d.cuts) own.push_back(c->own_ops);
        m.run(d);
        for (size_t i = 0; i < own.size(); i++) own[i] = d.cuts[i]->own_ops - own[i];
    }
    std::mt19937_64 rng(4321 + GetParam());
    for (uint32_t run = 0; run < runs; run++) {
        std::vector<int64_t> budgets;
        for (uint64_t n : own) budgets.push_back((int64_t)(rng() % (n + 1)));
        std::string b;
        for (int64_t x : budgets) b += std::to_string(x) + " ";
        std::string bad =
            run_and_restart(m, (run & 1) ? Mode::kTear : Mode::kDrop, rng(), [&](Drive& d) { d.arm(budgets); });
        EXPECT_EQ(bad, "") << m.name << " run " << run << " member budgets " << b;
    }
    printf("crash states explored (%s, members cut apart): %u\n", m.name, runs);
}

// A member write fails first (the move places its pair back or forward at run time), then the power fails
// while it does, or soon after.
TEST_P(CommandMovesCrash, CutAfterAFailedStep) {
    rig::Machine machine;
    const Move m = command_moves()[GetParam()];
    const uint32_t runs = 10 * pellmor::sweep_factor();
    const uint64_t total = count_ops(m);
    std::mt19937_64 rng(99 + total);
    uint32_t placed_at_run_time = 0;
    for (uint32_t run = 0; run < runs; run++) {
        uint64_t j = rng() % total, k = j + 1 + rng() % 16;
        th::clear_printed();
        std::string bad = run_and_restart(m, (run & 1) ? Mode::kTear : Mode::kDrop, rng(), [&](Drive& d) {
            uint64_t base = d.counter->ops;
            d.counter->fail_at = base + j;
            d.counter->hook = [&d, base, k](uint64_t n) {
                if (n == base + k) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
            };
        });
        EXPECT_EQ(bad, "") << m.name << " fault at op " << j << " cut at op " << k << " of " << total;
        placed_at_run_time += th::printed("page swap") || th::printed("promote error detected");
    }
    EXPECT_GT(placed_at_run_time, 0u) << m.name << ": no run met the failed step";
    printf("crash states explored (%s, a failed step, then the cut): %u\n", m.name, runs);
}

// The power fails inside the move, and again while the next start's recovery places it: the start after
// that places it from what the first recovery left.
TEST_P(CommandMovesCrash, CutDuringTheRecovery) {
    rig::Machine machine;
    const Move m = command_moves()[GetParam()];
    const uint32_t runs = 8 * pellmor::sweep_factor();
    const uint64_t total = count_ops(m);
    std::mt19937_64 rng(777 + GetParam());
    uint32_t recoveries_cut = 0;
    for (uint32_t run = 0; run < runs; run++) {
        const uint64_t k = rng() % total, j = rng() % 24;
        rig::Options o = m.options();
        o.cut = (run & 1) ? Mode::kTear : Mode::kDrop;
        o.seed = rng();
        Drive d(o);
        m.prepare(d);
        const uint64_t at = d.counter->ops + k;
        d.counter->hook = [&d, at](uint64_t n) {
            if (n == at) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
        };
        m.run(d);
        const uint64_t again = d.counter->ops + j;
        d.counter->hook = [&d, again](uint64_t n) {
            if (n == again) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
        };
        d.crash_and_restart();
        recoveries_cut += d.restore_rc != 0;
        d.counter->hook = nullptr;
        d.crash_and_restart();
        std::vector<uint32_t> origin;
        if (m.origin) origin = m.origin(d);
        std::string bad = rig::check_consistent(d, m.origin ? &origin : nullptr);
        if (bad.empty() && d.restore_rc != 0) bad = "recovery failed " + std::to_string(d.restore_rc);
        EXPECT_EQ(bad, "") << m.name << " cut at op " << k << " of " << total << ", then at the recovery's op " << j;
    }
    printf("crash states explored (%s, cut again in the recovery): %u, %u recoveries cut\n", m.name, runs,
           recoveries_cut);
}

// The scan's pass, with a whole-map metadata update and a map check asked for, runs at points inside the
// move (as it does on its own work item beside a command): the update waits for the move and the check
// leaves its entries alone. Then the power fails a little later, or the move ends, the pass runs again and
// the host writes every page: the restart finds what the host wrote.
TEST_P(ScanInsideCommandMove, CutOrWriteAfterwards) {
    rig::Machine machine;
    const Move m = command_moves()[GetParam()];
    const uint64_t total = count_ops(m);
    uint64_t states = 0;
    // Some twelve points of the move (every fifth of a short one).
    const uint64_t stride = std::max<uint64_t>(5, total / 12);
    for (uint64_t k = 0; k < total; k += stride) {
        for (bool cut : {true, false}) {
            rig::Options o = m.options();
            o.seed = k + 1;
            Drive d(o);
            m.prepare(d);
            d.z->stop_on_error = 1;
            auto pass = [&d] {
                d.z->update_meta_full = 1;
                d.td->vmap_check_request = 1;
                d.td->scan_request = 1;
                d.td->scan_countdown = 0;
                qx_pscan_run(d.z);
            };
            const uint64_t at = d.counter->ops + k;
            d.counter->hook = [&](uint64_t n) {
                if (n == at) pass();
                if (cut && n == at + 7) d.arm(std::vector<int64_t>(d.cuts.size(), 0));
            };
            m.run(d);
            d.counter->hook = nullptr;
            if (!cut) {
                pass();
                EXPECT_EQ(d.td->flags & (QX_TDF_VMAP | QX_TDF_VMAP_FLAGS | QX_TDF_VMAP_CHKSUM), 0u)
                    << m.name << " pass at op " << k;
                for (uint32_t tp = 0; tp < d.td->pages; tp++) EXPECT_EQ(d.host_write(tp, 7), 0);
                d.flush_all();
            }
            d.crash_and_restart();
            // Written after the move, every page shows its own data.
            std::vector<uint32_t> origin;
            if (cut && m.origin) origin = m.origin(d);
            EXPECT_EQ(rig::check_consistent(d, origin.empty() ? nullptr : &origin), "")
                << m.name << " pass at op " << k << (cut ? ", cut 7 ops later" : ", no cut");
            states++;
        }
    }
    printf("crash states explored (%s, the scan's pass inside): %llu\n", m.name, (unsigned long long)states);
}

std::string command_move_name(const ::testing::TestParamInfo<size_t>& i) {
    std::string n = command_moves()[i.param].name;
    for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Moves, CommandMovesCrash, ::testing::Range<size_t>(0, command_moves().size()),
                         command_move_name);
INSTANTIATE_TEST_SUITE_P(Moves, ScanInsideCommandMove, ::testing::Range<size_t>(0, kScanInsideMoves),
                         command_move_name);

}  // namespace
