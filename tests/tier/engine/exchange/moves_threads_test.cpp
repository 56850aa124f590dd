// Host threads reading and writing their own pages while a promoter thread runs copy-tier promotes and
// demotes, linear swaps or promote-immediate moves (with a management thread adding ring entries beside
// the worker), or a management thread exchanges and copies pages beside the scan's passes: every read
// returns the page's last acknowledged write and the drive is sound afterwards.
// Seeded in deterministic mode; free-running for the ThreadSanitizer stage.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "moves_rig.h"
#include "qx_pscan.h"

namespace {

using rig::Drive;

// Commands: a management thread exchanges and copies pages (data kept) with promotes off while a scan
// thread runs passes that ask for whole-map metadata updates and map checks.
enum class Kind { CopyTier48, CopyTier49, Linear, Immediate, Commands };

struct ThreadRun {
    Kind kind;
    sim::Mode mode;
    uint64_t seed;
};

// Drives of the product's creation, restarted at the end through the real start-up.
rig::Options options(Kind k) {
    switch (k) {
    case Kind::CopyTier48: return mv::created_copy_tier(QX_MODE_COPYTIER, 6, 16);
    case Kind::CopyTier49: return mv::created_copy_tier(QX_MODE_RESERVE, 6, 16);
    case Kind::Linear: return mv::created_single({9, 3, 5, 0, 4, 1, 2, 8, 7, 6});
    default: {
        rig::Options o;
        o.fast_vpages = 8;
        o.slow_vpages = 24;
        return o;
    }
    }
}

// A directed exchange, or a copy of a tpage or vpage run keeping the pages' data, as the commands make them.
void one_command(Drive& d, const std::vector<uint32_t>& slow, const std::vector<uint32_t>& fast, std::mt19937& rng) {
    tdisk* td = d.td;
    const uint32_t half = td->pages / 2;
    switch (rng() % 3) {
    case 0:
        if (!slow.empty() && !fast.empty())
            qx_promote_directed(d.z, td, slow[rng() % slow.size()], fast[rng() % fast.size()]);
        break;
    case 1: qx_promote_copy_tpages(td, rng() % (half - 1), half + rng() % (half - 1), 2, 2, 0, 0); break;
    default:
        if (slow.empty() || fast.empty()) break;
        qx_promote_copy_vpages(td, qx_tpage_get_vpage(td, fast[0]), 0, qx_tpage_get_vpage(td, slow[0]), 1, 1, 2, 0,
                               0);
    }
}

// One move of the kind; true when a move was attempted (the promoter stops when there is nothing left).
bool one_move(Drive& d, Kind k, std::mt19937& rng) {
    tdisk* td = d.td;
    if (k == Kind::Linear) return mv::linear_once(d) != 1;
    std::vector<uint32_t> slow, fast;
    for (uint32_t tp = 0; tp < td->pages; tp++) (qx_tpage_get_tier(td, tp) ? slow : fast).push_back(tp);
    if (k == Kind::Commands) {
        one_command(d, slow, fast, rng);
        return true;
    }
    if (k == Kind::Immediate) {
        if (slow.empty() || fast.empty()) return false;
        qx_tier_flush_promote_q(td);
        mv::queue_pair(td, 0, slow[rng() % slow.size()], fast[rng() % fast.size()]);
        qx_promote_immediate(d.z, td, 0);
        return true;
    }
    td->free_page_count = mv::free_ct(td);
    uint32_t la = td->free_page_count ? td->cbase + (uint32_t)(rng() % td->ct_pages) : td->maxpages;
    if (la >= td->maxpages || qx_tpage_get_tier(td, la) != 0) la = fast.empty() ? td->maxpages : fast[rng() % fast.size()];
    if (slow.empty() || la >= td->maxpages) return false;
    qx_tier_flush_promote_q(td);
    mv::queue_pair(td, 0, slow[rng() % slow.size()], la);
    qx_promote_ct(d.z, td, 0);
    return true;
}

class MovesThreads : public ::testing::TestWithParam<ThreadRun> {};

TEST_P(MovesThreads, HostSeesItsLastWrite) {
    ThreadRun r = GetParam();
    sim::MachineConfig config;
    config.mode = r.mode;
    config.seed = r.seed;
    config.processors = 5;
    rig::Machine machine(config);
    Drive d(options(r.kind));
    mv::promotes_on(d);
    if (r.kind == Kind::Commands) {
        d.td->on = 0;
        d.z->stop_on_error = 1;
    }
    constexpr uint32_t kHosts = 3;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> bad{0}, served{0}, moves{0}, adds{0};
    sim::ThreadId promoter = sim::spawn([&] {
        std::mt19937 rng((uint32_t)r.seed);
        while (!stop.load() && moves.load() < 30 && one_move(d, r.kind, rng)) {
            moves++;
            sim::yield();
        }
    });
    sim::ThreadId manager = sim::spawn([&] {
        std::mt19937 rng((uint32_t)r.seed + 7);
        for (int n = 0; r.kind == Kind::Immediate && n < 200 && !stop.load(); n++) {
            uint32_t tp = rng() % d.td->pages;
            if (qx_tier_add_promote_immediate(d.td, tp, 1, (rng() & 1) ? 0 : 65) == 0) adds++;
            sim::yield();
        }
        for (int n = 0; r.kind == Kind::Commands && n < 60 && !stop.load(); n++) {
            qx_stat_put(d.z->update_meta_full, uint8_t(1));
            d.td->vmap_check_request = 1;
            d.td->scan_request = 1;
            d.td->scan_countdown = 0;
            qx_pscan_run(d.z);
            sim::yield();
        }
    });
    std::vector<sim::ThreadId> hosts;
    for (uint32_t h = 0; h < kHosts; h++) {
        hosts.push_back(sim::spawn([&, h] {
            std::mt19937 rng(100 + h);
            uint32_t gen = 2;
            // Threads start in any order: go on until the promoter has moved pages under the load (bounded).
            for (int n = 0; n < 300 || (moves.load() < 3 && n < 20000); n++) {
                uint32_t tp = h + kHosts * (rng() % (d.td->pages / kHosts));
                // A request that completes at once hands no baton on. A command waiting for a page's
                // requests to end sleeps: the hosts pause too, so that the clock moves on.
                if (n % 8 == 0 && r.kind == Kind::Commands) sim::run_for(10000);  // 1 ms
                else if (n % 8 == 0) sim::yield();
                std::vector<uint8_t> out;
                if (rng() & 1) {
                    int32_t rc = d.host_write(tp, gen++);
                    if (rc != 0 && rc != -16) bad++;
                } else if (int32_t rc = d.host_read(tp, out); rc == 0) {
                    if (out != Drive::pattern(tp, d.model[tp], d.page_bytes())) bad++;
                    served++;
                } else if (rc != -16) {
                    bad++;
                }
            }
        }));
    }
    for (auto id : hosts) EXPECT_TRUE(sim::join(id));
    stop = true;
    EXPECT_TRUE(sim::join(promoter));
    EXPECT_TRUE(sim::join(manager));
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(moves.load(), 0u);
    EXPECT_GT(served.load(), 0u);
    printf("moves %u, ring adds %u, host reads served %u\n", moves.load(), adds.load(), served.load());
    EXPECT_EQ(th::held_refs(d.td), 0u);
    EXPECT_EQ(d.td->flags & (QX_TDF_VMAP | QX_TDF_VMAP_FLAGS | QX_TDF_VMAP_CHKSUM), 0u);
    EXPECT_EQ(rig::check_consistent(d), "");
    d.flush_all();
    d.crash_and_restart();
    EXPECT_EQ(rig::check_consistent(d), "");
}

INSTANTIATE_TEST_SUITE_P(Seeded, MovesThreads,
                         ::testing::Values(ThreadRun{Kind::CopyTier48, sim::Mode::Deterministic, 1},
                                           ThreadRun{Kind::CopyTier49, sim::Mode::Deterministic, 2},
                                           ThreadRun{Kind::Linear, sim::Mode::Deterministic, 3},
                                           ThreadRun{Kind::Immediate, sim::Mode::Deterministic, 4},
                                           ThreadRun{Kind::Immediate, sim::Mode::Deterministic, 5},
                                           ThreadRun{Kind::Commands, sim::Mode::Deterministic, 6},
                                           ThreadRun{Kind::Commands, sim::Mode::Deterministic, 7}));
INSTANTIATE_TEST_SUITE_P(FreeRunning, MovesThreads,
                         ::testing::Values(ThreadRun{Kind::CopyTier48, sim::Mode::FreeRunning, 11},
                                           ThreadRun{Kind::CopyTier49, sim::Mode::FreeRunning, 12},
                                           ThreadRun{Kind::Linear, sim::Mode::FreeRunning, 13},
                                           ThreadRun{Kind::Immediate, sim::Mode::FreeRunning, 14},
                                           ThreadRun{Kind::Commands, sim::Mode::FreeRunning, 15}));

}  // namespace
