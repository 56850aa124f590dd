// End-to-end data through the test host: what is written through each layout reads back.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace {

struct Layout {
    const char* name;
    uint32_t drive_ss;
    uint32_t member_ss;
    uint32_t mode;
    uint32_t fast_mode;
    uint32_t fast_members;
    uint8_t look_ahead;
    uint32_t member_max_transfer;
};

class DataTest : public ::testing::TestWithParam<Layout> {};

constexpr uint32_t kPages = 24;       // the host pages
constexpr uint32_t kFastVpages = 12;  // the fast tier's pages
constexpr uint32_t kCopyBase = 52;    // a copy-tier drive's first copy-tier tpage

// The drive of a layout, online as host LUN 0: kPages pages of 16 KiB.
hlun* drive_for(const Layout& L) {
    const uint32_t page_sectors = 16384 / L.drive_ss;  // 16 KiB pages
    const uint32_t ratio = L.drive_ss / L.member_ss;
    th::DriveDesc s;
    s.mode = L.mode;
    s.sector_size = L.drive_ss;
    s.page_sectors = page_sectors;
    s.pages = kPages;
    s.extra_pages = 2;
    s.look_ahead = L.look_ahead;
    s.max_transfer_size = 0x8000;
    uint32_t vp_slow = L.mode == QX_MODE_COPYTIER ? 40 : 14;
    uint64_t msect = (uint64_t)(vp_slow + 2) * page_sectors * ratio + 64;
    for (uint32_t i = 0; i < L.fast_members; i++)
        s.tier[0].members.push_back(th::make_member(msect, L.member_ss, L.member_max_transfer));
    s.tier[0].mode = L.fast_mode;
    s.tier[0].vpages = kFastVpages;
    if (L.fast_mode == QX_VD_MIRROR) s.tier[0].base = {0, 32};
    s.tier[1].members = {th::make_member(msect + 64, L.member_ss, L.member_max_transfer)};
    s.tier[1].base = {8};
    s.tier[1].vpages = vp_slow;
    if (L.mode == QX_MODE_COPYTIER) {
        s.init = 8;
        s.extra_pages = vp_slow;  // maxpages 64: the copy-tier pages are the last 12, one per fast vpage
        // Fast pages 0, 2, 4, ... of the first 24 tpages, their slow copies on slow vpages 0..11 as their
        // copy-tier pages record them; the other pages on slow vpages from 26 up.
        s.layout = [](uint32_t tp) {
            if (tp >= kCopyBase) return std::make_pair(1u, tp - kCopyBase);
            return tp % 2 == 0 && tp / 2 < kFastVpages ? std::make_pair(0u, tp / 2) : std::make_pair(1u, 26 + tp / 2);
        };
    } else if (L.mode == QX_MODE_TIERED) {
        // Scrambled: pages interleave the tiers in runs, so look-ahead runs and tier changes both occur.
        s.layout = [](uint32_t tp) {
            uint32_t tier = (tp / 3) & 1;
            return std::make_pair(tier, (tp / 6) * 3 + tp % 3);
        };
    }
    hlun* hl = th::make_drive(0, s);
    if (L.mode == QX_MODE_COPYTIER) {
        qx_global_zid->tdisks[0].cbase = kCopyBase;
        qx_global_zid->tdisks[0].ct_pages = kFastVpages;
    }
    return hl;
}

TEST_P(DataTest, WrittenDataReadsBack) {
    const Layout& L = GetParam();
    th::boot_root();
    hlun* hl = drive_for(L);

    std::mt19937_64 rng(1234);
    const uint32_t total = kPages * 16384;
    std::vector<uint8_t> image(total, 0);
    // Random writes, sector aligned, up to 64 KiB.
    for (int i = 0; i < 60; i++) {
        uint32_t sectors = 1 + (uint32_t)(rng() % (65536 / L.drive_ss));
        uint64_t lba = rng() % (total / L.drive_ss - sectors + 1);
        std::vector<uint8_t> buf(sectors * L.drive_ss);
        for (auto& b : buf) b = (uint8_t)rng();
        ASSERT_EQ(th::io(hl, QX_RW_WRITE, lba, buf, 1), 0) << "write " << i;
        std::copy(buf.begin(), buf.end(), image.begin() + lba * L.drive_ss);
    }
    // Trims zero what they cover (sparse members read trimmed sectors as zeros).
    for (int i = 0; i < 8; i++) {
        uint32_t sectors = 1 + (uint32_t)(rng() % (65536 / L.drive_ss));
        uint64_t lba = rng() % (total / L.drive_ss - sectors + 1);
        th::Request t;
        t.lun = hl;
        t.rw = QX_RW_TRIM;
        t.lba = lba;
        t.bytes = sectors * L.drive_ss;
        ASSERT_EQ(th::run(t), 0) << "trim " << i;
        std::fill(image.begin() + lba * L.drive_ss, image.begin() + (lba + sectors) * L.drive_ss, 0);
    }
    // Read back in other cuts.
    for (uint64_t at = 0; at < total;) {
        uint32_t bytes = std::min<uint32_t>(total - (uint32_t)at, (1 + (uint32_t)(rng() % 24)) * L.drive_ss);
        std::vector<uint8_t> buf(bytes);
        ASSERT_EQ(th::io(hl, QX_RW_READ, at / L.drive_ss, buf, 1), 0);
        ASSERT_TRUE(std::equal(buf.begin(), buf.end(), image.begin() + at)) << "at " << at;
        at += bytes;
    }
    if (L.mode == QX_MODE_COPYTIER) {
        // The fast tier lost: every page still reads back from its copy.
        qx_global_zid->tdisks[0].status = QX_TD_DEGRADED;
        std::vector<uint8_t> all(total);
        for (uint64_t at = 0; at < total; at += 16384) {
            std::vector<uint8_t> buf(16384);
            ASSERT_EQ(th::io(hl, QX_RW_READ, at / L.drive_ss, buf, 1), 0);
            ASSERT_TRUE(std::equal(buf.begin(), buf.end(), image.begin() + at)) << "degraded at " << at;
        }
    }
    EXPECT_EQ(th::held_refs(&qx_global_zid->tdisks[0]), 0u);
    EXPECT_EQ(qx_cpustat_host_active(&qx_global_zid->tdisks[0], false), 0u);
    EXPECT_EQ(qx_cpustat_host_active(&qx_global_zid->tdisks[0], true), 0u);
    th::shutdown_root();
    EXPECT_TRUE(th::last_shutdown().clean());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DataTest,
    ::testing::Values(Layout{"tiered512", 512, 512, QX_MODE_TIERED, QX_VD_SINGLE, 1, 1, 0},
                      Layout{"tiered_no_lookahead", 512, 512, QX_MODE_TIERED, QX_VD_SINGLE, 1, 0, 0},
                      Layout{"tiered4k", 4096, 4096, QX_MODE_TIERED, QX_VD_SINGLE, 1, 1, 0},
                      Layout{"drive4k_members512", 4096, 512, QX_MODE_TIERED, QX_VD_SINGLE, 1, 1, 0},
                      Layout{"stripe3", 512, 512, QX_MODE_TIERED, QX_VD_STRIPE, 3, 1, 0},
                      Layout{"mirror", 512, 512, QX_MODE_TIERED, QX_VD_MIRROR, 2, 1, 0},
                      Layout{"member_max_8k", 512, 512, QX_MODE_TIERED, QX_VD_SINGLE, 1, 1, 8192},
                      Layout{"copytier", 512, 512, QX_MODE_COPYTIER, QX_VD_SINGLE, 1, 1, 0},
                      Layout{"concat", 512, 512, QX_MODE_CONCAT, QX_VD_SINGLE, 1, 1, 0},
                      Layout{"concat4k", 4096, 4096, QX_MODE_CONCAT, QX_VD_SINGLE, 1, 0, 0}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
