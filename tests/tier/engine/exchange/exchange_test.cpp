// Page exchange: both forms move the data and the map, stage codes roll back to the original map and
// data, host I/O never meets a page mid-move, I/O errors are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>

#include "simkernel.h"
#include "qx_pqueue.h"
#include "rig.h"

namespace {

using rig::Drive;

struct Pair {
    uint32_t ma, la;
};

Pair pick(Drive& d) { return {rig::first_on_tier(d.td, 1), rig::first_on_tier(d.td, 0)}; }

TEST(Exchange, TwoCacheMovesDataAndMap) {
    Drive d(rig::Options{});
    ASSERT_EQ(rig::check_consistent(d), "");
    Pair p = pick(d);
    uint32_t hvp = qx_tpage_get_vpage(d.td, d.htp()), cvp = qx_tpage_get_vpage(d.td, d.ctp());
    uint32_t mavp = qx_tpage_get_vpage(d.td, p.ma), lavp = qx_tpage_get_vpage(d.td, p.la);
    ASSERT_EQ(rig::cycle_two(d, p.ma, p.la), 0);
    EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), 0);
    EXPECT_EQ(qx_tpage_get_vpage(d.td, p.ma), hvp);
    EXPECT_EQ(qx_tpage_get_tier(d.td, p.la), 1);
    EXPECT_EQ(qx_tpage_get_vpage(d.td, p.la), cvp);
    EXPECT_EQ(qx_tpage_get_vpage(d.td, d.htp()), lavp);  // the cache pages take the places given up
    EXPECT_EQ(qx_tpage_get_vpage(d.td, d.ctp()), mavp);
    EXPECT_EQ(d.td->active, 0u);
    EXPECT_EQ(th::held_refs(d.td), 0u);
    EXPECT_EQ(rig::check_consistent(d), "");
    // Both fast mirror members hold the promoted page.
    std::vector<uint8_t> a(d.page_bytes()), b(d.page_bytes());
    d.members[0]->read((uint64_t)hvp * d.opt.page_sectors, a.data(), a.size());
    d.members[1]->read((uint64_t)hvp * d.opt.page_sectors, b.data(), b.size());
    EXPECT_EQ(a, Drive::pattern(p.ma, 1, d.page_bytes()));
    EXPECT_EQ(a, b);
    // A second exchange through the wandered cache pages, and a restart finds nothing to recover.
    ASSERT_EQ(rig::cycle_two(d, rig::first_on_tier(d.td, 1), rig::first_on_tier(d.td, 0)), 0);
    d.crash_and_restart();
    EXPECT_EQ(d.restore_rc, 0);
    EXPECT_EQ(rig::check_consistent(d), "");
}

TEST(Exchange, OneCacheMovesDataAndMap) {
    rig::Options o;
    o.cpages = 1;
    Drive d(o);
    ASSERT_EQ(rig::check_consistent(d), "");
    Pair p = pick(d);
    uint32_t mavp = qx_tpage_get_vpage(d.td, p.ma), lavp = qx_tpage_get_vpage(d.td, p.la);
    ASSERT_EQ(rig::cycle_one(d, p.ma, p.la), 0);
    EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), 0);
    EXPECT_EQ(qx_tpage_get_vpage(d.td, p.ma), lavp);
    EXPECT_EQ(qx_tpage_get_tier(d.td, p.la), 1);
    EXPECT_EQ(qx_tpage_get_vpage(d.td, p.la), mavp);
    EXPECT_EQ(th::held_refs(d.td), 0u);
    EXPECT_EQ(rig::check_consistent(d), "");
    d.crash_and_restart();
    EXPECT_EQ(rig::check_consistent(d), "");
}

TEST(Exchange, ActiveWordIsOnlyClearedByItsTaker) {
    Drive d(rig::Options{});
    ASSERT_TRUE(qx_promote_take_active(d.td));
    // A second pass backs off and leaves the word alone.
    Pair p = pick(d);
    EXPECT_EQ(rig::cycle_two(d, p.ma, p.la), -1000);
    EXPECT_EQ(d.td->active, 1u);
    qx_promote_release_active(d.td);
    EXPECT_EQ(d.td->active, 0u);
}

TEST(Exchange, LockPairRefusesPageWithHostIo) {
    Drive d(rig::Options{});
    Pair p = pick(d);
    qx_tpage_href_inc(d.td, p.la);  // a host request in flight on the LA page
    EXPECT_NE(qx_promote_lock_pair(d.td, p.ma, p.la), 0u);
    EXPECT_EQ(qx_tpage_href_get(d.td, p.ma), 0);
    EXPECT_EQ(qx_tpage_href_get(d.td, p.la), 1);  // the host's reference is kept, nothing locked
    qx_tpage_href_dec(d.td, p.la);
    EXPECT_EQ(qx_promote_lock_pair(d.td, p.ma, d.td->maxpages), 0u);
    EXPECT_EQ(qx_tpage_href_get(d.td, p.ma), 0);  // maxpages: nothing locked
}

// Every stage of the two-cache form, reached through the test-fail modes: the handler (or, at the points
// after the cold entry, the steps after it) leaves the original map, or the completed one, and the data.
TEST(Exchange, TestFailModesRollBackOrComplete) {
    rig::Machine machine;
    struct Case {
        uint32_t mode;
        int32_t rc;
        bool moved;
    } cases[] = {{1, -102, false}, {2, -110, false}, {3, -106, false}, {4, -107, false},
                 {5, -108, false}, {6, -111, true},  {7, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Drive d(rig::Options{});
        Pair p = pick(d);
        d.z->promote_test_fail_mode = c.mode;
        int32_t rc = rig::cycle_two(d, p.ma, p.la);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(d.td->on, 0u);  // every test point turns promotion off
        EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), c.moved ? 0 : 1);
        d.z->promote_test_fail_mode = 0;
        // What the handler could not finish (flags after the in-memory update) the recovery does.
        d.crash_and_restart();
        EXPECT_EQ(d.restore_rc, 0);
        EXPECT_EQ(rig::check_consistent(d), "");
        EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), c.moved ? 0 : 1);
    }
}

// With the recovery test mode the on-disk state of the failing point survives for the recovery.
TEST(Exchange, RecoveryModeLeavesStateForImport) {
    rig::Machine machine;
    struct Case {
        uint32_t mode;
        bool forward;
    } cases[] = {{2, false}, {3, false}, {4, true}, {5, true}, {6, true}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Drive d(rig::Options{});
        Pair p = pick(d);
        d.z->promote_test_fail_mode = c.mode;
        d.z->promote_test_fail_recovery_mode = 1;
        rig::cycle_two(d, p.ma, p.la);
        d.crash_and_restart();
        EXPECT_EQ(d.restore_rc, 0);
        EXPECT_EQ(rig::check_consistent(d), "");
        EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), c.forward ? 0 : 1);
    }
}

// I/O errors at each member operation of an exchange: the drive stays consistent in memory and on disk,
// host data survives, and the errors reach the counters.
TEST(Exchange, InjectedErrorsAtEveryMemberOperation) {
    rig::Machine machine;
    for (uint32_t cp : {2u, 1u}) {
        rig::Options o;
        o.cpages = cp;
        uint64_t total = 0;
        {
            Drive d(o);
            Pair p = pick(d);
            uint64_t before = d.counter->ops;
            ASSERT_EQ(cp == 2 ? rig::cycle_two(d, p.ma, p.la) : rig::cycle_one(d, p.ma, p.la), 0);
            total = d.counter->ops - before;
        }
        std::set<int32_t> seen;
        for (uint64_t k = 0; k < total; k++) {
            SCOPED_TRACE(testing::Message() << "cache pages " << cp << " op " << k);
            Drive d(o);
            Pair p = pick(d);
            uint64_t at = d.counter->ops + k;
            uint32_t writes_before = d.z->ddf_write, handled_before = d.td->promotes + d.td->corr_promotes;
            // One failed member operation: write or flush k answers a media error.
            d.counter->fail_at = at;
            int32_t rc = cp == 2 ? rig::cycle_two(d, p.ma, p.la) : rig::cycle_one(d, p.ma, p.la);
            seen.insert(rc);
            d.counter->fail_at = ~0ull;
            for (auto& m : d.members) {
                std::lock_guard<std::mutex> g(m->mu);
                m->faults.clear();
            }
            if (rc != 0) {
                // The member's failure is counted (every member write error
                // raises the engine's write count), and a failed stage went through the handler.
                EXPECT_GT(d.z->ddf_write, writes_before);
                // (The one-cache form's failed cache-slot write ends without the handler.)
                if (rc <= -101 && !(cp == 1 && rc == -105)) {
                    EXPECT_GT(d.td->promotes + d.td->corr_promotes, handled_before);
                }
                if (d.td->promotes > 0) {
                    EXPECT_TRUE(d.td->flags & QX_TDF_PROMOTE);
                }
            }
            // In memory the drive serves the host the right data right away, unless the pair was kept
            // locked for the recovery.
            if (!d.td->exchange_rollback_failed) {
                EXPECT_EQ(rig::check_host_data(d), "");
            }
            d.crash_and_restart();
            EXPECT_EQ(d.restore_rc, 0);
            EXPECT_EQ(rig::check_consistent(d), "") << "exchange rc " << rc;
        }
        std::string codes;
        for (int32_t c : seen) codes += std::to_string(c) + " ";
        printf("cache pages %u: results reached by member write and flush errors: %s\n", cp, codes.c_str());
        // Every stage with a member write reached by a device fault.
        std::vector<int32_t> want = cp == 2 ? std::vector<int32_t>{-102, -105, -106, -107, -108, -109, -110}
                                            : std::vector<int32_t>{-102, -105, -106, -109, -110};
        for (int32_t c : want) EXPECT_TRUE(seen.count(c)) << "stage " << c << " not reached";
    }
}

// Host reads and writes at every member operation of an exchange: the two pages are refused (busy), or
// served with their current data; other pages are served; nothing is lost.
TEST(Exchange, HostIoDuringExchangeNeverSeesPageMidMove) {
    for (uint32_t cp : {2u, 1u}) {
        rig::Options o;
        o.cpages = cp;
        Drive d(o);
        Pair p = pick(d);
        uint32_t other = p.ma + 1 < d.td->pages ? p.ma + 1 : 0;
        uint32_t busy = 0, served = 0, gen = 10;
        d.counter->hook = [&](uint64_t) {
            for (uint32_t tp : {p.ma, p.la}) {
                std::vector<uint8_t> out;
                int32_t rc = d.host_read(tp, out);
                if (rc == -16) {
                    busy++;
                } else {
                    ASSERT_EQ(rc, 0);
                    EXPECT_EQ(out, Drive::pattern(tp, d.model[tp], d.page_bytes()));
                    served++;
                }
                rc = d.host_write(tp, gen++);
                if (rc == -16) busy++;
            }
            EXPECT_EQ(d.host_write(other, gen++), 0);
        };
        ASSERT_EQ(cp == 2 ? rig::cycle_two(d, p.ma, p.la) : rig::cycle_one(d, p.ma, p.la), 0);
        d.counter->hook = nullptr;
        EXPECT_GT(busy, 0u);
        EXPECT_EQ(rig::check_consistent(d), "");
        d.flush_all();
        d.crash_and_restart();
        EXPECT_EQ(rig::check_consistent(d), "");
    }
}

TEST(Exchange, InvalidPairAndBadPages) {
    Drive d(rig::Options{});
    Pair p = pick(d);
    EXPECT_EQ(qx_promote_exchange(d.z, d.td, 1, p.la, 0, p.ma, 0, 0), -QX_PX_INVALID_PAIR);  // tiers swapped
    EXPECT_EQ(qx_promote_exchange(d.z, d.td, 1, d.td->maxpages, 0, p.la, 0, 0), -QX_PX_BAD_PAGES);
    d.td->vdiskmap[1] = QX_NONE;
    EXPECT_EQ(qx_promote_exchange(d.z, d.td, 1, p.ma, 0, p.la, 0, 0), QX_PX_NO_VDISK);
    d.td->vdiskmap[1] = 1;
    d.z->stop_on_error = 0;
    // Promotion turned off while the pages were read: nothing in the map changed.
    d.td->on = 0;
    EXPECT_EQ(rig::cycle_two(d, p.ma, p.la), QX_PX_PROMOTES_OFF);
    EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), 1);
    EXPECT_EQ(th::held_refs(d.td), 0u);
    // Stage 255 with stop_on_error turns promotion off; without it the queues are only flushed.
    d.td->on = 1;
    uint32_t flushes = d.td->promote_q.q_flush;
    qx_error_promote_handler(d.td, QX_PX_INVALID_PAIR, -1, p.ma, p.la);
    EXPECT_EQ(d.td->on, 1u);
    EXPECT_EQ(d.td->promote_q.q_flush, flushes + 1);
    d.z->stop_on_error = 1;
    qx_error_promote_handler(d.td, QX_PX_INVALID_PAIR, -1, p.ma, p.la);
    EXPECT_EQ(d.td->on, 0u);
}

// The exchange asks its caller to hold promote `active` and the pair's locks: a call missing any of the
// three is reported as a broken contract with its place, and the exchange still gives its ordinary answer.
TEST(Exchange, WithoutActiveOrAPageLockIsABrokenContract) {
    struct Missing {
        const char* what;
        bool active, ma_lock, la_lock;
        const char* expression;
    } rows[] = {
        {"active", false, true, true, "qx_atomic_read(&td->active)"},
        {"MA page's lock", true, false, true, "qx_tpage_href_get(td, matp) & QX_HREF_LOCK"},
        {"LA page's lock", true, true, false, "qx_tpage_href_get(td, latp) & QX_HREF_LOCK"},
    };
    for (const Missing& m : rows) {
        SCOPED_TRACE(m.what);
        Drive d(rig::Options{});
        Pair p = pick(d);
        d.td->pi_map_only = 1;
        if (m.active) {
            ASSERT_TRUE(qx_promote_take_active(d.td));
        }
        if (m.ma_lock) {
            ASSERT_EQ(qx_get_set_tpage_href(d.td, p.ma), 0);
        }
        if (m.la_lock) {
            ASSERT_EQ(qx_get_set_tpage_href(d.td, p.la), 0);
        }
        size_t before = sim::violation_count(sim::Rule::FailedAssert);
        EXPECT_EQ(qx_promote_exchange(d.z, d.td, 1, p.ma, 0, p.la, 0, QX_PX_KIND_IMMEDIATE), 0);
        ASSERT_EQ(sim::violation_count(sim::Rule::FailedAssert), before + 1);
        EXPECT_NE(sim::violations().back().text.find("qx_exchange.cpp:"), std::string::npos);
        EXPECT_NE(sim::violations().back().text.find(m.expression), std::string::npos);
        EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), 0);  // the map moved all the same
        sim::acknowledge_failed_asserts();
        qx_promote_unlock_pair(d.td, p.ma, p.la);
        if (m.active) qx_promote_release_active(d.td);
    }
}

TEST(Exchange, MapOnlyWritesNothing) {
    Drive d(rig::Options{});
    Pair p = pick(d);
    d.td->pi_map_only = 1;
    ASSERT_TRUE(qx_promote_take_active(d.td));
    ASSERT_EQ(qx_promote_lock_pair(d.td, p.ma, p.la), 0u);
    uint64_t before = d.counter->ops;
    EXPECT_EQ(qx_promote_exchange(d.z, d.td, 1, p.ma, 0, p.la, 0, QX_PX_KIND_IMMEDIATE), 0);
    EXPECT_EQ(d.counter->ops, before);
    EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), 0);
}

}  // namespace

namespace {

// A roll-back whose rewrites fail: pointers, flags and the pair's locks stay for the import's recovery,
// promotion goes off, and clean-up steps a caller might still run after the handler (resets, unlock)
// change nothing.
TEST(Exchange, FailedRollBackLeavesItToTheImport) {
    rig::Machine machine;
    Drive d(rig::Options{});
    Pair p = pick(d);
    ASSERT_TRUE(qx_promote_take_active(d.td));
    ASSERT_EQ(qx_promote_lock_pair(d.td, p.ma, p.la), 0u);
    // Every member write fails from the hot entry update on (the MA and LA entries are written).
    uint64_t at = d.counter->ops;
    bool armed = false;
    uint32_t la_entry_writes = 0;
    d.counter->hook = [&](uint64_t) {
        if (armed) return;
        int64_t w = qx_ddf_read_vmap_entry(d.pdisks()[0], p.la);
        if (w >= 0 && (w & QX_VMAP_FLAG)) la_entry_writes++;
        if (la_entry_writes > 3) {
            armed = true;
            for (auto& m : d.members) m->fail_next(th::Dir::write, -6, 1000);
        }
    };
    (void)at;
    int32_t rc = qx_promote_exchange(d.z, d.td, 1, p.ma, 0, p.la, 0, 0);
    d.counter->hook = nullptr;
    ASSERT_LE(rc, -106);
    qx_error_promote_handler(d.td, -rc, -1, p.ma, p.la);
    EXPECT_EQ(d.td->exchange_rollback_failed, 1);
    EXPECT_EQ(d.td->on, 0u);
    EXPECT_EQ(qx_promote_reset_cache_flags(d.z, d.td, p.ma, p.la, d.htp(), 0), -1);
    EXPECT_EQ(qx_promote_reset_vmap_flag(d.z, d.td, d.ctp(), 0), -1);
    qx_promote_unlock_pair(d.td, p.ma, p.la);
    qx_promote_release_active(d.td);
    EXPECT_EQ(d.td->matp, p.ma);
    EXPECT_TRUE(qx_tpage_href_get(d.td, p.ma) & QX_HREF_LOCK);
    EXPECT_TRUE(qx_tpage_href_get(d.td, p.la) & QX_HREF_LOCK);
    std::vector<uint8_t> out;
    EXPECT_EQ(d.host_write(p.ma, 5), QX_ERROR_PAGE_HELD);  // the host is kept off the pair
    for (auto& m : d.members) {
        std::lock_guard<std::mutex> g(m->mu);
        m->faults.clear();
    }
    d.crash_and_restart();
    EXPECT_EQ(d.restore_rc, 0);
    EXPECT_EQ(rig::check_consistent(d), "");
    EXPECT_EQ(d.td->exchange_rollback_failed, 0);
}

// A fast-tier detach without the skip setting still copies every host-visible MA page.
TEST(Exchange, DetachCopiesHostVisiblePages) {
    Drive d(rig::Options{});
    Pair p = pick(d);
    d.td->detach_mode = 1;
    d.td->skip_ma_copy = 0;
    ASSERT_EQ(rig::cycle_two(d, p.ma, p.la), 0);
    EXPECT_EQ(qx_tpage_get_tier(d.td, p.ma), 0);
    EXPECT_EQ(rig::check_consistent(d), "");
}

}  // namespace

namespace {

// Host threads reading and writing their own pages on free-running processors while a promoter thread
// exchanges pages: every read returns the page's last acknowledged write, nothing is lost, and the drive
// is sound on disk afterwards.
TEST(Exchange, HostThreadsDuringExchanges) {
    for (uint32_t cp : {2u, 1u}) {
        sim::MachineConfig config;
        config.mode = sim::Mode::FreeRunning;
        config.processors = 5;
        rig::Machine machine(config);
        rig::Options o;
        o.cpages = cp;
        o.fast_vpages = 8;
        o.slow_vpages = 24;
        Drive d(o);
        constexpr uint32_t kHosts = 4;
        constexpr uint32_t kMinExchanges = 4;
        constexpr int kMaxRequests = 200000;
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> bad{0}, busy{0}, served{0};
        std::atomic<uint32_t> exchanges{0}, failed{0};
        sim::ThreadId promoter = sim::spawn([&] {
            std::mt19937 rng(cp);
            while (!stop.load() && exchanges.load() < 40) {
                std::vector<uint32_t> slow, fast;
                for (uint32_t tp = 0; tp < d.td->pages; tp++) (qx_tpage_get_tier(d.td, tp) ? slow : fast).push_back(tp);
                uint32_t ma = slow[rng() % slow.size()], la = fast[rng() % fast.size()];
                int32_t rc = cp == 2 ? rig::cycle_two(d, ma, la) : rig::cycle_one(d, ma, la);
                if (rc == 0) exchanges++;
                else if (rc != -1001) failed++;
            }
        });
        std::vector<sim::ThreadId> hosts;
        for (uint32_t h = 0; h < kHosts; h++) {
            hosts.push_back(sim::spawn([&, h] {
                std::mt19937 rng(100 + h);
                uint32_t gen = 2;
                // Free-running threads start in any order: go on until the promoter has moved pages under
                // the load (bounded, in case it never can).
                for (int n = 0; n < 300 || (exchanges.load() < kMinExchanges && n < kMaxRequests); n++) {
                    uint32_t tp = h + kHosts * (rng() % (d.td->pages / kHosts));
                    if (rng() & 1) {
                        int32_t rc = d.host_write(tp, gen++);
                        if (rc == -16) busy++;
                        else if (rc != 0) bad++;
                    } else {
                        std::vector<uint8_t> out;
                        int32_t rc = d.host_read(tp, out);
                        if (rc == -16) {
                            busy++;
                        } else if (rc != 0 || out != Drive::pattern(tp, d.model[tp], d.page_bytes())) {
                            bad++;
                        } else {
                            served++;
                        }
                    }
                }
            }));
        }
        for (auto id : hosts) EXPECT_TRUE(sim::join(id));
        stop = true;
        EXPECT_TRUE(sim::join(promoter));
        EXPECT_EQ(bad.load(), 0u) << "cache pages " << cp;
        EXPECT_EQ(failed.load(), 0u);
        EXPECT_GT(exchanges.load(), 0u);
        EXPECT_GT(served.load(), 0u);
        printf("cache pages %u: %u exchanges, %u host requests served, %u refused busy\n", cp, exchanges.load(),
               served.load(), busy.load());
        EXPECT_EQ(th::held_refs(d.td), 0u);
        EXPECT_EQ(rig::check_consistent(d), "");
        d.flush_all();
        d.crash_and_restart();
        EXPECT_EQ(rig::check_consistent(d), "");
    }
}

}  // namespace

#include "qx_promote.h"

// The promote pass links in the scan, whose tick asks the host layer for a pass; these tests run passes
// directly.
extern "C++" __attribute__((weak)) void qx_wrap_pscan_pass(zid*) {}

namespace {

// Fails every member write from the moment the LA entry shows its move flag on the first member (a few
// operations later, so that the failure lands in the next staged step and then in the roll-back).
void fail_writes_after_la_entry(Drive& d, uint32_t la) {
    auto armed = std::make_shared<bool>(false);
    auto seen = std::make_shared<uint32_t>(0);
    d.counter->hook = [&d, la, armed, seen](uint64_t) {
        if (*armed) return;
        int64_t w = qx_ddf_read_vmap_entry(d.pdisks()[0], la);
        if (w >= 0 && (w & QX_VMAP_FLAG)) ++*seen;
        if (*seen > 3) {
            *armed = true;
            for (auto& m : d.members) m->fail_next(th::Dir::write, -6, 100000);
        }
    };
}

void clear_faults(Drive& d) {
    d.counter->hook = nullptr;
    for (auto& m : d.members) {
        std::lock_guard<std::mutex> g(m->mu);
        m->faults.clear();
    }
}

// A promote pass whose cycle meets a roll-back that cannot finish: the pass ends there (the second
// queued pair is not tried), the pair stays locked against the host, the recovery pointers and the
// flags stay on disk, promotion is off, no pass starts again, and the import's recovery places the
// pages. For every cycle form: two cache pages, one cache page, controller type 3.
TEST(ExchangeCycle, FailedRollBackEndsThePassAndLeavesItToTheImport) {
    rig::Machine machine;
    enum Form { kTwo, kOne, kExt };
    for (Form f : {kTwo, kOne, kExt}) {
        SCOPED_TRACE(f == kTwo ? "two cache pages" : f == kOne ? "one cache page" : "controller type 3");
        rig::Options o;
        o.cpages = f == kOne ? 1 : 2;
        o.mirror_fast = f != kExt;  // type 3 needs a striped fast tier; one member keeps the layout
        Drive d(o);
        tdisk* td = d.td;
        zid* z = d.z;
        if (f == kExt) {
            z->controller_type = 3;
            z->vdisks[td->vdiskmap[0]].mode = QX_VD_STRIPE;
        }
        td->promote_q.qdepth = 8;
        qx_tier_flush_promote_q(td);
        // Two pairs queued: slow pages s0, s1 and fast pages f0, f1.
        std::vector<uint32_t> slow, fast;
        for (uint32_t tp = 0; tp < td->pages; tp++) (qx_tpage_get_tier(td, tp) ? slow : fast).push_back(tp);
        ASSERT_GE(slow.size(), 2u);
        ASSERT_GE(fast.size(), 2u);
        qx_promote_q_insert(td, QX_PQ_MA, slow[0], 9);
        qx_promote_q_insert(td, QX_PQ_MA, slow[1], 8);
        qx_promote_q_insert(td, QX_PQ_LA, fast[0], 1);
        qx_promote_q_insert(td, QX_PQ_LA, fast[1], 2);
        for (uint32_t r = 0; r < td->numpr; r++) td->pageregionfastpages[r] = 4;
        td->minv0 = 1;
        td->avail = td->new_ = 2;
        td->promotes_per_scan = 4;
        td->enable = 1;
        td->on = 1;
        td->mode = QX_MODE_TIERED;
        z->tiering = 1;
        z->stop_on_error = 0;
        qx_atomic_set(&z->scan_running, 1);
        uint32_t ma = slow[0], la = fast[0];
        fail_writes_after_la_entry(d, la);
        qx_promote_check(z, td);
        clear_faults(d);

        EXPECT_EQ(td->exchange_rollback_failed, 1);
        EXPECT_EQ(td->on, 0u);
        EXPECT_EQ(qx_atomic_read(&td->active), 0u);
        EXPECT_EQ(td->count, 0u);
        EXPECT_EQ(td->matp, ma);  // the pointers still name the exchange
        EXPECT_EQ(td->latp, la);
        EXPECT_TRUE(qx_tpage_href_get(td, ma) & QX_HREF_LOCK);
        EXPECT_TRUE(qx_tpage_href_get(td, la) & QX_HREF_LOCK);
        // The pass did not go on to the next pair (the one-cache form's abort empties the queues).
        if (f != kOne) {
            EXPECT_NE(qx_promote_q_find(td, slow[1]), 0u);
        }
        bool flagged = false, recorded = false;
        for (pdisk* pd : d.pdisks()) {
            for (uint32_t tp : {ma, la}) {
                int64_t w = qx_ddf_read_vmap_entry(pd, tp);
                flagged |= w >= 0 && (w & QX_VMAP_FLAG);
            }
            qx_cnt_log rec;
            if (qx_ddf_read_counters(pd, &rec, z->ddf_buf) > 0 && rec.matp == ma) recorded = true;
        }
        EXPECT_TRUE(flagged);
        EXPECT_TRUE(recorded);
        EXPECT_EQ(d.host_write(ma, 7), QX_ERROR_PAGE_HELD);  // the host is kept off the pair
        // The drive carries the promote error: the next pass does not start.
        td->on = 1;
        EXPECT_EQ(qx_promote_check(z, td), QX_ERROR_DRIVE_FAILED);
        // Nor does a cycle run into the same cache slots should the error flags be cleared.
        uint64_t flags = td->flags;
        td->flags = 0;
        td->avail = 1;
        EXPECT_EQ(f == kOne ? qx_promote_cycle_single(z, td, 0) : qx_promote_cycle(z, td, 0), QX_PROMOTE_NO_PAIR);
        td->flags = flags;
        EXPECT_EQ(td->count, 0u);

        d.crash_and_restart();
        EXPECT_EQ(d.restore_rc, 0);
        EXPECT_EQ(rig::check_consistent(d), "");
        EXPECT_EQ(d.td->exchange_rollback_failed, 0);
    }
}

}  // namespace

namespace {

// The promote cycle itself (not the rig's stand-in) against host writers: the cycle's page pair is read
// by every host write while an exchange is active, so the cycle must publish it atomically (run under
// ThreadSanitizer for the race; here for the data).
TEST(Exchange, HostWritersDuringPromoteCycles) {
    sim::MachineConfig config;
    config.mode = sim::Mode::FreeRunning;
    config.processors = 4;
    rig::Machine machine(config);
    rig::Options o;
    o.cpages = 1;
    o.fast_vpages = 8;
    o.slow_vpages = 24;
    rig::Drive d(o);
    tdisk* td = d.td;
    ASSERT_NE(td->promote_q.ma_tpages, nullptr);
    if (td->promote_q.qdepth == 0) td->promote_q.qdepth = 4;
    ASSERT_EQ(qx_malloc_host_rq_hist(td, 8), 0);  // the request history every host thread writes
    constexpr uint32_t kHosts = 3;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> bad{0}, cycles{0}, moved{0};
    sim::ThreadId promoter = sim::spawn([&] {
        std::mt19937 rng(7);
        while (!stop.load() && moved.load() < 30 && cycles.load() < 5000) {
            std::vector<uint32_t> slow, fast;
            for (uint32_t tp = 0; tp < td->pages; tp++) (qx_tpage_get_tier(td, tp) ? slow : fast).push_back(tp);
            uint32_t ma = slow[rng() % slow.size()], la = fast[rng() % fast.size()];
            for (uint32_t j = 0; j < td->promote_q.qdepth && j < QX_PROMOTE_Q_MAX_DEPTH; j++)
                td->promote_q.ma_tpages[j] = td->promote_q.la_tpages[j] = td->maxpages;
            td->promote_q.ma_tpages[0] = ma;
            td->promote_q.ma_weights[0] = 9;
            td->promote_q.la_tpages[0] = la;
            td->promote_q.la_weights[0] = 0;
            td->avail = 1;
            int32_t rc = qx_promote_cycle_single(d.z, td, 0);
            cycles++;
            if (rc == 0 && qx_tpage_get_tier(td, ma) == 0) moved++;
        }
    });
    std::vector<sim::ThreadId> hosts;
    for (uint32_t h = 0; h < kHosts; h++) {
        hosts.push_back(sim::spawn([&, h] {
            std::mt19937 rng(200 + h);
            uint32_t gen = 2;
            // Under load the promoter may not have moved a pair by the 200th write: keep writing (bounded)
            // until it has, so the test always sees exchanges racing host writes.
            for (int n = 0; n < 200 || (moved.load() == 0 && cycles.load() < 5000 && n < 20000); n++) {
                uint32_t tp = h + kHosts * (rng() % (td->pages / kHosts));
                int32_t rc = d.host_write(tp, gen++);
                if (rc != 0 && rc != -16) bad++;
            }
        }));
    }
    for (auto id : hosts) EXPECT_TRUE(sim::join(id));
    stop = true;
    EXPECT_TRUE(sim::join(promoter));
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(moved.load(), 0u);
    EXPECT_EQ(th::held_refs(td), 0u);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
    EXPECT_EQ(rig::check_consistent(d), "");
}

}  // namespace
