// The policy over the engine on a fast and a slow tier in virtual time: host workloads with a hot set
// (zipf, hot regions), idle spells and sustained load; the scan moves pages and the hot set ends on the
// fast tier. Prints the fast-tier share of host I/O tick by tick.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "policy_fixture.h"

namespace pol {
namespace {

struct PolicySimTest : PolicyTest {
    hlun* lun = nullptr;
    void SetUp() override {
        PolicyTest::SetUp();
        lun = &z->hluns[0];
        lay_out_metadata(z, td);
    }
    // One host read of page tp; true when it was served by the fast tier.
    bool read_page(uint32_t tp) {
        bool fast = tier_of(td, tp) == 0;
        std::vector<uint8_t> buf(4096);
        EXPECT_EQ(th::io(lun, QX_RW_READ, (uint64_t)tp * td->pagesize, buf, 4), 0);
        return fast;
    }
};

struct Phase {
    const char* name;
    int ticks;
    int zipf_reads;     // reads per tick from the zipf hot set
    int region_reads;   // reads per tick from the hot region
    int uniform_reads;  // reads per tick over the whole drive
};

TEST_F(PolicySimTest, HotSetEndsOnTheFastTier) {
    std::mt19937 rng(12345);
    // 32 hot pages scattered over the slow tier; a hot region of 16 slow pages
    std::vector<uint32_t> hot;
    for (uint32_t i = 0; i < 32; i++) hot.push_back(128 + (i * 37) % 128);
    std::vector<uint32_t> region;
    for (uint32_t p = 230; p < 246; p++) region.push_back(p);
    std::vector<double> zw;
    for (size_t i = 0; i < hot.size(); i++) zw.push_back(1.0 / (double)(i + 1));
    std::discrete_distribution<size_t> zipf(zw.begin(), zw.end());
    std::uniform_int_distribution<uint32_t> any(0, td->pages - 1), inregion(0, (uint32_t)region.size() - 1);

    const Phase phases[] = {
        {"zipf", 30, 50, 0, 10},
        {"idle", 10, 0, 0, 0},
        {"zipf+region", 24, 35, 20, 5},
        {"sustained", 10, 300, 60, 40},
    };
    auto on_fast = [&](const std::vector<uint32_t>& v) {
        int n = 0;
        for (uint32_t p : v) n += tier_of(td, p) == 0;
        return n;
    };
    std::vector<uint8_t> tiers(td->pages);
    for (uint32_t p = 0; p < td->pages; p++) tiers[p] = (uint8_t)tier_of(td, p);

    printf("%4s %-12s %5s %6s %5s %8s %8s  %s\n", "tick", "phase", "ios", "fast%", "moves", "hot/32", "rgn/16", "moved");
    // every page carries its own number, so a move that loses or swaps data shows at the end
    auto fill = [&](uint32_t p) {
        std::vector<uint8_t> buf(4096);
        for (size_t i = 0; i < buf.size(); i += 4) std::memcpy(&buf[i], &p, 4);
        return buf;
    };
    for (uint32_t p = 0; p < td->pages; p++) {
        std::vector<uint8_t> buf = fill(p);
        ASSERT_EQ(th::io(lun, QX_RW_WRITE, (uint64_t)p * td->pagesize, buf, 4), 0);
    }
    int tick_no = 0, ticks_seen = 0;
    ScanDriver driver;
    driver.start(z);
    uint32_t count_before_sustained = 0;
    for (const Phase& ph : phases) {
        if (std::string(ph.name) == "sustained") count_before_sustained = td->count;
        for (int t = 0; t < ph.ticks; t++, tick_no++) {
            int ios = 0, fast = 0;
            for (int i = 0; i < ph.zipf_reads; i++, ios++) fast += read_page(hot[zipf(rng)]);
            for (int i = 0; i < ph.region_reads; i++, ios++) fast += read_page(region[inregion(rng)]);
            for (int i = 0; i < ph.uniform_reads; i++, ios++) fast += read_page(any(rng));
            uint32_t before = td->count;
            int ticks_before = driver.ticks;
            th::advance_ms(z->timer);  // the scan timer fires once per period
            ticks_seen += driver.ticks - ticks_before;
            std::string moved;
            for (uint32_t p = 0; p < td->pages; p++) {
                uint8_t now = (uint8_t)tier_of(td, p);
                if (now != tiers[p] && moved.size() < 40) {
                    moved.push_back(now == 0 ? '+' : '-');
                    moved.append(std::to_string(p));
                    moved.push_back(' ');
                }
                tiers[p] = now;
            }
            printf("%4d %-12s %5d %5.1f%% %5u %8d %8d  %s\n", tick_no, ph.name, ios, ios ? 100.0 * fast / ios : 0.0,
                   td->count - before, on_fast(hot), on_fast(region), moved.c_str());
        }
        if (std::string(ph.name) == "zipf+region") {
            EXPECT_GE(on_fast(hot), 28) << "the zipf hot set ends on the fast tier";
            EXPECT_GE(on_fast(region), 12) << "the hot region ends on the fast tier";
        }
    }
    driver.stop();
    EXPECT_EQ(ticks_seen, tick_no);
    EXPECT_EQ(td->count, count_before_sustained) << "nothing moves under sustained load above the heavy-load mark";
    // every page sits on exactly one tier page: the map stays a permutation
    std::vector<int> used[2] = {std::vector<int>(td->vpages[0], 0), std::vector<int>(td->vpages[1], 0)};
    for (uint32_t p = 0; p < td->maxpages; p++) {
        uint32_t t = tier_of(td, p), v = qx_tpage_get_vpage(td, p);
        ASSERT_LT(t, 2u);
        ASSERT_LT(v, td->vpages[t]);
        EXPECT_EQ(++used[t][v], 1) << "tier " << t << " page " << v;
    }
    EXPECT_EQ(th::held_refs(td), 0u);
    for (uint32_t p = 0; p < td->pages; p++) {
        std::vector<uint8_t> buf(4096);
        ASSERT_EQ(th::io(lun, QX_RW_READ, (uint64_t)p * td->pagesize, buf, 4), 0);
        EXPECT_EQ(buf, fill(p)) << "data of page " << p;
    }
}


// A drive made by the product's own creation (tier devices, drive, host LUN, metadata on the members)
// takes the same policy: a hot set on the slow tier reaches the fast tier through real exchanges.
struct CreatedDrivePolicyTest : ::testing::Test {
    static constexpr int kIdleTicksBeforePromotion = 8;
    zid* z = nullptr;
    void SetUp() override {
        th::set_time_100ns(0);
        z = th::boot_root();
        th::reset_paths();
        z->run = 1;
        z->tiering = 1;
        g_passes = 0;
        g_run_pass = true;
    }
    void TearDown() override { th::shutdown_root(); }
    static std::shared_ptr<th::Member> member(uint64_t usable_mib) {
        constexpr uint64_t kMiB = 1ull << 20, kReserve = 2ull << 30;  // the metadata reserve at the top
        return th::make_member((usable_mib * kMiB + kReserve) / 512, 512);
    }
};

TEST_F(CreatedDrivePolicyTest, HotSetOnTheSlowTierReachesTheFastTier) {
    th::CreateDesc d;
    d.page_bytes = 1u << 20;
    d.tier[0].members = {member(32)};
    d.tier[1].members = {member(96)};
    d.tier[1].media = 0;
    th::Created r = th::create_drive(d);
    ASSERT_EQ(r.rc, 0);
    ASSERT_NE(r.lun, nullptr);
    tdisk* td = r.td;
    std::vector<uint32_t> hot;
    for (uint32_t p = 0; p < td->pages && hot.size() < 8; p++)
        if (tier_of(td, p) == 1 && p % 5 == 0) hot.push_back(p);
    ASSERT_EQ(hot.size(), 8u);
    auto on_fast = [&] {
        int n = 0;
        for (uint32_t p : hot) n += tier_of(td, p) == 0;
        return n;
    };
    std::vector<uint8_t> buf(4096);
    for (uint32_t p : hot) {
        std::fill(buf.begin(), buf.end(), (uint8_t)p);
        ASSERT_EQ(th::io(r.lun, QX_RW_WRITE, (uint64_t)p * td->pagesize, buf), 0);
    }
    ScanDriver driver;
    driver.start(z);
    for (int t = 0; t < kIdleTicksBeforePromotion; t++) th::advance_ms(z->timer);  // promotes enable after an idle spell
    for (int t = 0; t < 60 && on_fast() < (int)hot.size(); t++) {
        for (int i = 0; i < 40; i++) {
            int32_t rc = th::io(r.lun, QX_RW_READ, (uint64_t)hot[i % hot.size()] * td->pagesize, buf);
            if (rc == -16) th::advance_ms(1);  // the page is mid-move: the host retries, as its port would
            else ASSERT_EQ(rc, 0);
        }
        th::advance_ms(z->timer);
    }
    driver.stop();
    printf("created drive: %d of %zu hot pages on the fast tier after %u moves\n", on_fast(), hot.size(), td->count);
    EXPECT_GE(on_fast(), 6);
    EXPECT_EQ(th::held_refs(td), 0u);
    for (uint32_t p : hot) {
        ASSERT_EQ(th::io(r.lun, QX_RW_READ, (uint64_t)p * td->pagesize, buf), 0);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, (uint8_t)p)) << "data of page " << p;
    }
}

}  // namespace
}  // namespace pol
