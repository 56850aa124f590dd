// Member faults inside every page move: the exchanges of a promote cycle (two cache pages and one) and every
// special move (copy tier, linear, directed, the copies, promote-immediate), with a member's read, write or
// flush failing at one piece of the move, once or from there on, with each status a member answers. Drawn
// from that space per move: each operation kind, once and from there on, each member and piece, each
// status. After the move, with the member well again, the host reads every page: its last written data,
// or a refusal while the page's move waits for its placement, never other data. The host then writes every
// page it may, and two restarts find every page whole: what the host last wrote where it wrote, each held
// page's data as before the move, the map a permutation on every member, no flag, no pointers left.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "moves_table.h"
#include "qx_pscan.h"
#include "sweep.h"

namespace {

using namespace mvt;
using cutrig::Fault;
using cutrig::OpKind;
using sim::IoStatus;

// The exchanges a promote cycle makes, besides the special moves.
std::vector<Move> fault_moves() {
    std::vector<Move> v;
    auto pair_cycle = [](uint32_t cpages) {
        return Move{cpages == 2 ? "exchange two cache pages" : "exchange one cache page",
                    [cpages] {
                        rig::Options o;
                        o.cpages = cpages;
                        return o;
                    },
                    [](Drive& d) { mv::promotes_on(d); },
                    [cpages](Drive& d) {
                        uint32_t ma = rig::first_on_tier(d.td, 1), la = rig::first_on_tier(d.td, 0);
                        if (cpages == 2)
                            rig::cycle_two(d, ma, la);
                        else
                            rig::cycle_one(d, ma, la);
                    }};
    };
    v.push_back(pair_cycle(2));
    v.push_back(pair_cycle(1));
    for (const Move& m : moves()) v.push_back(m);
    // The copies through the spare pages of the other modes.
    for (const Move& m : command_moves())
        if (std::string(m.name) == "copy tpages m2 ct49" || std::string(m.name) == "copy tpages m3 single") v.push_back(m);
    return v;
}

const char* kind_name(OpKind k) { return k == OpKind::kRead ? "read" : k == OpKind::kWrite ? "write" : "flush"; }

struct Case {
    int member;
    OpKind kind;
    uint64_t at;
    bool lasting;
    IoStatus status;
    std::string text() const {
        char b[160];
        snprintf(b, sizeof b, "member %d %s #%llu %s %s", member, kind_name(kind), (unsigned long long)at,
                 sim::to_string(status), lasting ? "from there on" : "once");
        return b;
    }
};

// Each member's operations of each kind in one clean run of the move.
std::vector<std::array<uint64_t, cutrig::kOpKinds>> count_kinds(const Move& m) {
    Drive d(m.options());
    m.prepare(d);
    std::vector<std::array<uint64_t, cutrig::kOpKinds>> before(d.cuts.size()), out(d.cuts.size());
    for (size_t i = 0; i < d.cuts.size(); i++)
        for (int k = 0; k < cutrig::kOpKinds; k++) before[i][k] = d.cuts[i]->kind_ops[k];
    m.run(d);
    for (size_t i = 0; i < d.cuts.size(); i++)
        for (int k = 0; k < cutrig::kOpKinds; k++) out[i][k] = d.cuts[i]->kind_ops[k] - before[i][k];
    return out;
}

// Per kind, once and from there on: `per` cases of a member that has operations of the kind, at one of
// them, with one of the statuses the kind fails with.
std::vector<Case> draw(const std::vector<std::array<uint64_t, cutrig::kOpKinds>>& ops, uint32_t per, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Case> v;
    for (OpKind kind : {OpKind::kRead, OpKind::kWrite, OpKind::kFlush}) {
        std::vector<int> members;
        for (size_t i = 0; i < ops.size(); i++)
            if (ops[i][(int)kind]) members.push_back((int)i);
        if (members.empty()) continue;
        const IoStatus statuses[] = {kind == OpKind::kRead ? IoStatus::kReadError : IoStatus::kWriteFault,
                                     IoStatus::kNotReady};
        for (bool lasting : {false, true})
            for (uint32_t n = 0; n < per; n++) {
                int member = members[rng() % members.size()];
                v.push_back({member, kind, rng() % ops[member][(int)kind], lasting, statuses[rng() % 2]});
            }
    }
    return v;
}

// A host's port offers a request answered busy again, many times over.
constexpr int kHostBusyTries = 64;

int32_t host_io(Drive& d, uint32_t rw, uint32_t tp, std::vector<uint8_t>& data) {
    return th::io(d.hl, rw, (uint64_t)tp * d.opt.page_sectors, data, kHostBusyTries);
}

// The host's read of every page in the run: the data `origin` says, or refused as held. The pages held.
std::string read_in_run(Drive& d, const std::vector<uint32_t>& origin, std::set<uint32_t>* held) {
    char msg[200];
    for (uint32_t tp = 0; tp < d.td->pages; tp++) {
        std::vector<uint8_t> out(d.page_bytes());
        int32_t rc = host_io(d, QX_RW_READ, tp, out);
        if (rc == QX_ERROR_PAGE_HELD) {
            held->insert(tp);
            continue;
        }
        if (rc != 0) {
            snprintf(msg, sizeof msg, "in the run: read of page %u failed %d", tp, rc);
            return msg;
        }
        if (out != Drive::pattern(origin[tp], d.model[origin[tp]], d.page_bytes())) {
            snprintf(msg, sizeof msg, "in the run: page %u does not hold page %u's generation %u", tp, origin[tp],
                     d.model[origin[tp]]);
            return msg;
        }
    }
    return "";
}

std::vector<uint32_t> origin_of(const Move& m, Drive& d) {
    if (m.origin) return m.origin(d);
    std::vector<uint32_t> o(d.td->pages);
    for (uint32_t tp = 0; tp < o.size(); tp++) o[tp] = tp;
    return o;
}

// One case: the move under the fault, the host in the run, two restarts. Empty when sound; *left says
// whether the fault left the move to a later placement.
std::string run_case(const Move& m, const Case& c, uint64_t seed, bool* left, bool* fired) {
    rig::Options o = m.options();
    o.seed = seed;
    Drive d(o);
    m.prepare(d);
    {
        std::lock_guard<std::mutex> g(d.counter->fault_mu);
        d.counter->fault = Fault{c.member, c.kind, c.at, c.lasting ? ~0u : 1u, c.status};
    }
    m.run(d);
    *fired = d.counter->fault.fired != 0;
    *left = d.td->exchange_rollback_failed != 0;
    // Every placement writes the map and record of every member: while one refuses writes, nothing is placed.
    if (*left && c.lasting && c.kind == OpKind::kWrite && qx_promote_place_left_move(qx_global_zid, d.td) == 0)
        return "in the run: a move placed while its member still refuses writes";
    d.counter->clear_fault();
    // The fault has passed: the scan's next period places whatever move it left.
    const int32_t placed = qx_promote_place_left_move(qx_global_zid, d.td);
    std::vector<uint32_t> origin = origin_of(m, d);
    std::set<uint32_t> held;
    std::string bad = read_in_run(d, origin, &held);
    if (!bad.empty()) return bad;
    // A move left by the fault is placed once it has passed: no page stays held from the host.
    if (!held.empty())
        return "in the run: " + std::to_string(held.size()) + " pages held after the fault passed (placement " +
               std::to_string(placed) + ")";
    // Every page the host reaches takes a new generation and reads it back.
    std::vector<bool> written(d.td->pages, false);
    for (uint32_t tp = 0; tp < d.td->pages; tp++) {
        std::vector<uint8_t> data = Drive::pattern(tp, 6, d.page_bytes());
        int32_t rc = host_io(d, QX_RW_WRITE, tp, data);
        if (held.count(tp)) {
            if (rc != QX_ERROR_PAGE_HELD) return "in the run: a held page took a write";
            continue;
        }
        if (rc != 0) return "in the run: write of page " + std::to_string(tp) + " failed";
        d.model[tp] = 6;
        written[tp] = true;
        origin[tp] = tp;
    }
    bad = read_in_run(d, origin, &held);
    if (!bad.empty()) return bad + " (after the writes)";
    d.flush_all();
    for (int start = 1; start <= 2; start++) {
        d.crash_and_restart();
        std::vector<uint32_t> expect = origin_of(m, d);
        for (uint32_t tp = 0; tp < d.td->pages; tp++)
            if (written[tp]) expect[tp] = tp;
        bad = rig::check_consistent(d, &expect);
        if (bad.empty() && d.restore_rc != 0) bad = "recovery failed " + std::to_string(d.restore_rc);
        if (!bad.empty()) return "start " + std::to_string(start) + ": " + bad;
    }
    return "";
}

// A copy whose pair a failing member left half moved holds the pair; once the member takes writes again the
// next copy places that pair first, as the start would, and then does its own: every page readable, whole
// after a restart.
TEST(MoveFaultsLeft, TheNextCopyPlacesTheSwapTheFailedOneLeft) {
    rig::Machine machine;
    Drive d(rig::Options{});
    d.td->on = 0;
    const Copy first = {false, 0, 0, 6, 0, 1, 2}, second = {false, 1, 0, 7, 0, 1, 2};
    // The slow member fails every write from the copy's second one on: the pair is left half moved.
    {
        std::lock_guard<std::mutex> g(d.counter->fault_mu);
        d.counter->fault = Fault{(int)d.cuts.size() - 1, OpKind::kWrite, 1, ~0u, IoStatus::kNotReady};
    }
    EXPECT_EQ(run_copy(d, first), QX_COPY_TRANSFER);
    ASSERT_TRUE(d.td->exchange_rollback_failed);
    EXPECT_EQ(run_copy(d, second), QX_MOVE_LEFT_TO_IMPORT) << "the member still fails: nothing placed";
    d.counter->clear_fault();
    std::set<uint32_t> held;
    std::vector<uint32_t> origin(d.td->pages);
    for (uint32_t tp = 0; tp < origin.size(); tp++) origin[tp] = tp;
    EXPECT_EQ(read_in_run(d, origin, &held), "");
    EXPECT_EQ(held, (std::set<uint32_t>{0, 6}));
    EXPECT_EQ(run_copy(d, second), 0);
    EXPECT_FALSE(d.td->exchange_rollback_failed);
    held.clear();
    EXPECT_EQ(read_in_run(d, origin, &held), "");
    EXPECT_TRUE(held.empty());
    d.flush_all();
    d.crash_and_restart();
    EXPECT_EQ(rig::check_consistent(d), "");
}

// A member's data area refusing writes while its metadata takes them (a not-ready range of the slow
// member): a copy whose pair's first page is in the spare slot settles the pair in place, the page keeping
// the slot and the cache page taking the place it could not fill. Nothing is held: the host reads every
// page's own data in the run; once the fault passes the drive copies on, and two restarts find it whole.
TEST(MoveFaultsLeft, ASwapWhoseDataPlaceIsRefusedSettlesInPlace) {
    rig::Machine machine;
    Drive d(rig::Options{});
    d.td->on = 0;
    ASSERT_EQ(d.td->cpages, 2u);
    const uint32_t t1 = 0, t2 = rig::first_on_tier(d.td, 1);
    ASSERT_EQ(qx_tpage_get_tier(d.td, t1), 0);
    const uint32_t spare = d.td->cbase, spare_entry = qx_tpage_get_vpage(d.td, spare);
    const vdisk& slow = qx_global_zid->vdisks[d.td->vdiskmap[1]];
    {
        // The slow member's first data write (the spare slot's copy) lands; the next, into t2's place, and
        // every one after fail.
        std::lock_guard<std::mutex> g(d.counter->fault_mu);
        d.counter->fault = Fault{(int)d.cuts.size() - 1, OpKind::kWrite, 1, ~0u, IoStatus::kNotReady,
                                 slow.disk_base[0], slow.disk_base[0] + slow.disk_size[0] - 1};
    }
    const Copy pair = {false, t1, 0, t2, 0, 1, 2};
    EXPECT_EQ(run_copy(d, pair), QX_COPY_TRANSFER);
    EXPECT_FALSE(d.td->exchange_rollback_failed) << "the pair was left to the next start";
    EXPECT_EQ(qx_tpage_get_vpage(d.td, t1), spare_entry) << "the first page keeps the spare slot";
    EXPECT_EQ(qx_tpage_get_tier(d.td, spare), 1) << "the cache page keeps its tier";
    std::set<uint32_t> held;
    std::vector<uint32_t> origin(d.td->pages);
    for (uint32_t tp = 0; tp < origin.size(); tp++) origin[tp] = tp;
    EXPECT_EQ(read_in_run(d, origin, &held), "");
    EXPECT_TRUE(held.empty()) << held.size() << " pages held";
    d.counter->clear_fault();
    // The cache page's new place is the next copy's spare slot, and the exchanges' cold cache slot.
    EXPECT_EQ(run_copy(d, {false, 1, 0, t2 + 1, 0, 1, 2}), 0);
    EXPECT_EQ(read_in_run(d, origin, &held), "");
    mv::promotes_on(d);
    EXPECT_EQ(rig::cycle_two(d, rig::first_on_tier(d.td, 1), rig::first_on_tier(d.td, 0)), 0);
    d.td->on = 0;
    EXPECT_EQ(read_in_run(d, origin, &held), "");
    EXPECT_TRUE(held.empty());
    d.flush_all();
    for (int start = 1; start <= 2; start++) {
        d.crash_and_restart();
        EXPECT_EQ(rig::check_consistent(d), "") << "start " << start;
    }
}

// A pair left held because the member refused its entries too is placed by the scan once the member takes
// writes again (not while it refuses, and a retry that fails is not counted again): every page readable.
TEST(MoveFaultsLeft, TheScanPlacesALeftSwapOnceTheMemberTakesWritesAgain) {
    rig::Machine machine;
    Drive d(rig::Options{});
    d.td->on = 0;
    {
        std::lock_guard<std::mutex> g(d.counter->fault_mu);
        d.counter->fault = Fault{(int)d.cuts.size() - 1, OpKind::kWrite, 1, ~0u, IoStatus::kNotReady};
    }
    EXPECT_EQ(run_copy(d, {false, 0, 0, 6, 0, 1, 2}), QX_COPY_TRANSFER);
    ASSERT_TRUE(d.td->exchange_rollback_failed);
    const uint32_t errors = d.td->promotes;
    EXPECT_EQ(qx_promote_place_left_move(qx_global_zid, d.td), QX_MOVE_LEFT_TO_IMPORT);
    EXPECT_EQ(d.td->promotes, errors);
    d.counter->clear_fault();
    qx_pscan_run(qx_global_zid);
    EXPECT_FALSE(d.td->exchange_rollback_failed) << "the scan left the pair";
    std::set<uint32_t> held;
    std::vector<uint32_t> origin(d.td->pages);
    for (uint32_t tp = 0; tp < origin.size(); tp++) origin[tp] = tp;
    EXPECT_EQ(read_in_run(d, origin, &held), "");
    EXPECT_TRUE(held.empty());
    d.flush_all();
    d.crash_and_restart();
    EXPECT_EQ(rig::check_consistent(d), "");
}

// The scan's exchange left by a slow member that refuses writes from one of the exchange's on: while the
// member refuses, the scan's periods leave it (its pair held, promotion off); the first period after places
// it, gives the pair back to the host and turns promotion on again, and the drive exchanges on.
TEST(MoveFaultsLeft, TheScanPlacesALeftExchangeAndPromotesAgain) {
    rig::Machine machine;
    const Move m = fault_moves()[0];
    const uint64_t writes = count_kinds(m).back()[(int)OpKind::kWrite];
    bool tried = false;
    for (uint64_t at = 0; at < writes && !tried; at++) {
        Drive d(m.options());
        m.prepare(d);
        {
            std::lock_guard<std::mutex> g(d.counter->fault_mu);
            d.counter->fault = Fault{(int)d.cuts.size() - 1, OpKind::kWrite, at, ~0u, IoStatus::kNotReady};
        }
        m.run(d);
        if (!d.td->exchange_rollback_failed) continue;
        tried = true;
        EXPECT_EQ(qx_stat_get(d.td->on), 0u);
        qx_pscan_run(qx_global_zid);
        EXPECT_TRUE(d.td->exchange_rollback_failed) << "placed while the member refuses writes";
        // Nothing else moves while the exchange cannot be placed: its record would be overwritten.
        EXPECT_EQ(qx_promote_directed(d.z, d.td, rig::first_on_tier(d.td, 1), rig::first_on_tier(d.td, 0)),
                  QX_MOVE_LEFT_TO_IMPORT);
        EXPECT_EQ(run_copy(d, {false, 0, 0, 6, 0, 1, 2}), QX_MOVE_LEFT_TO_IMPORT);
        d.counter->clear_fault();
        qx_pscan_run(qx_global_zid);
        EXPECT_FALSE(d.td->exchange_rollback_failed) << "the scan left the exchange, write " << at;
        EXPECT_EQ(qx_stat_get(d.td->on), 1u) << "promotion not back on";
        std::set<uint32_t> held;
        std::vector<uint32_t> origin(d.td->pages);
        for (uint32_t tp = 0; tp < origin.size(); tp++) origin[tp] = tp;
        EXPECT_EQ(read_in_run(d, origin, &held), "");
        EXPECT_TRUE(held.empty());
        m.run(d);
        EXPECT_FALSE(d.td->exchange_rollback_failed);
        EXPECT_EQ(read_in_run(d, origin, &held), "");
        d.flush_all();
        d.crash_and_restart();
        EXPECT_EQ(rig::check_consistent(d), "");
    }
    EXPECT_TRUE(tried) << "no write of the exchange left it";
}

// The pair a failed copy left, with the member well again, is placed by the next copy even where one of
// the placement's reads of the members fails (each in turn, three times running): it reads again before
// it gives the pair up. The copy after it is refused for its range, so that only the placement runs.
TEST(MoveFaultsLeft, APlacementReadsAgainWhatAReadFailed) {
    rig::Machine machine;
    const Copy first = {false, 0, 0, 6, 0, 1, 2}, out_of_range = {false, 1, 0, 1000, 0, 1, 2};
    constexpr uint32_t kFailsRunning = 3;
    // The slow member fails every write from the copy's fourth on: the first page's entry names the spare
    // slot on every member, and the placement copies the slot's data back.
    constexpr uint64_t kFirstFailedWrite = 3;
    auto left_drive = [&](Drive& d) {
        d.td->on = 0;
        {
            std::lock_guard<std::mutex> g(d.counter->fault_mu);
            d.counter->fault =
                Fault{(int)d.cuts.size() - 1, OpKind::kWrite, kFirstFailedWrite, ~0u, IoStatus::kNotReady};
        }
        EXPECT_EQ(run_copy(d, first), QX_COPY_TRANSFER);
        d.counter->clear_fault();
        return (bool)d.td->exchange_rollback_failed;
    };
    // The placement's reads, counted by a fault that never fires.
    uint64_t reads = 0;
    {
        Drive d(rig::Options{});
        ASSERT_TRUE(left_drive(d));
        {
            std::lock_guard<std::mutex> g(d.counter->fault_mu);
            d.counter->fault = Fault{-1, OpKind::kRead, ~0ull, 1, IoStatus::kReadError};
        }
        EXPECT_EQ(run_copy(d, out_of_range), QX_COPY_RANGE);
        ASSERT_FALSE(d.td->exchange_rollback_failed);
        reads = d.counter->fault.seen;
    }
    ASSERT_GT(reads, 0u);
    for (uint64_t at = 0; at < reads; at++) {
        Drive d(rig::Options{});
        ASSERT_TRUE(left_drive(d));
        {
            std::lock_guard<std::mutex> g(d.counter->fault_mu);
            d.counter->fault = Fault{-1, OpKind::kRead, at, kFailsRunning, IoStatus::kReadError};
        }
        EXPECT_EQ(run_copy(d, out_of_range), QX_COPY_RANGE) << "read " << at;
        EXPECT_FALSE(d.td->exchange_rollback_failed) << "read " << at << " failed: the pair is still left";
        d.counter->clear_fault();
        std::set<uint32_t> held;
        std::vector<uint32_t> origin(d.td->pages);
        for (uint32_t tp = 0; tp < origin.size(); tp++) origin[tp] = tp;
        EXPECT_EQ(read_in_run(d, origin, &held), "") << "read " << at;
        EXPECT_TRUE(held.empty()) << "read " << at;
    }
}

class MoveFaults : public ::testing::TestWithParam<size_t> {};

TEST_P(MoveFaults, AtEveryPieceOfTheMove) {
    rig::Machine machine;
    const Move m = fault_moves()[GetParam()];
    const auto ops = count_kinds(m);
    const uint32_t per = 2 * pellmor::sweep_factor();
    uint32_t fired = 0, left = 0, n = 0;
    for (const Case& c : draw(ops, per, 1000 + GetParam())) {
        bool l = false, f = false;
        std::string bad = run_case(m, c, n + 7, &l, &f);
        EXPECT_EQ(bad, "") << m.name << ": " << c.text();
        fired += f;
        left += l;
        n++;
    }
    EXPECT_GT(fired, 0u) << m.name << ": no fault reached the move";
    printf("member faults (%s): %u cases, %u met the move, %u left it to a placement in the run\n", m.name, n, fired,
           left);
}

// The member each cut point stands for: the fast tier's (and its mirror's) first, the slow tier's last.
std::string member_name(const rig::Options& o, size_t i) {
    const size_t fast = o.mirror_fast ? 2 : 1;
    if (i >= fast) return "slow";
    return i == 0 ? "fast" : "fast mirror";
}

// NOT READY writes on each member of the move (the one it writes its data to and the one it reads them
// from), once and from there on, at a drawn write of the move (every write when PELLMOR_SWEEP > 1). Once
// the fault has passed every page reads its own data, with no page held, the same after two restarts.
TEST_P(MoveFaults, NotReadyWritesOfEachMemberOnceAndLasting) {
    rig::Machine machine;
    const Move m = fault_moves()[GetParam()];
    const auto ops = count_kinds(m);
    const bool whole = pellmor::sweep_factor() > 1;
    std::mt19937_64 rng(2000 + GetParam());
    uint64_t seed = 11;
    for (size_t member = 0; member < ops.size(); member++) {
        const uint64_t writes = ops[member][(int)OpKind::kWrite];
        if (writes == 0) continue;
        for (bool lasting : {false, true}) {
            std::vector<uint64_t> at;
            if (whole)
                for (uint64_t w = 0; w < writes; w++) at.push_back(w);
            else
                at.push_back(rng() % writes);
            uint32_t fired = 0, left = 0, failed = 0;
            for (uint64_t w : at) {
                const Case c{(int)member, OpKind::kWrite, w, lasting, IoStatus::kNotReady};
                bool l = false, f = false;
                std::string bad = run_case(m, c, seed++, &l, &f);
                EXPECT_EQ(bad, "") << m.name << ": " << c.text();
                fired += f;
                left += l;
                failed += !bad.empty();
            }
            EXPECT_EQ(fired, at.size()) << m.name << ": a write the clean move made was not failed";
            printf("not-ready writes | %s | %s member | %s | %zu cases | %u fired | %u placed in the run | %u failed\n",
                   m.name, member_name(m.options(), member).c_str(), lasting ? "lasting" : "once", at.size(), fired,
                   left, failed);
        }
    }
}

std::string fault_move_name(const ::testing::TestParamInfo<size_t>& i) {
    std::string n = fault_moves()[i.param].name;
    for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveFaults, ::testing::Range<size_t>(0, fault_moves().size()), fault_move_name);

}  // namespace
