// Promote page I/O: the host path's member mapping for every tier-device mode, mirror writes on every
// member, chunking by the largest transfers, range and error handling.
#include <gtest/gtest.h>

#include <vector>

#include "qx_pio.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace {

constexpr uint32_t kPageSectors = 8;  // 4 KiB pages
constexpr uint32_t kPage = kPageSectors * 512;

std::vector<uint8_t> pattern(uint32_t seed) {
    std::vector<uint8_t> b(kPage);
    for (uint32_t i = 0; i < kPage; i++) b[i] = (uint8_t)(seed * 37 + i * 11 + (i >> 9));
    return b;
}

class Pio : public testing::Test {
  protected:
    void TearDown() override { th::shutdown_root(); }

    // Drive whose tpage t is page t of tier 0 (for t below the tier's pages), then of tier 1.
    void build(const th::TierDesc& fast, const th::TierDesc& slow) {
        th::boot_root();
        th::DriveDesc d;
        d.page_sectors = kPageSectors;
        d.tier[0] = fast;
        d.tier[1] = slow;
        d.pages = fast.vpages + slow.vpages;
        uint32_t f = fast.vpages;
        d.layout = [f](uint32_t tp) { return tp < f ? std::make_pair(0u, tp) : std::make_pair(1u, tp - f); };
        hl = th::make_drive(0, d);
        z = qx_global_zid;
        td = &z->tdisks[0];
    }
    static th::TierDesc tier(uint32_t mode, uint32_t n, uint32_t vpages, std::vector<uint64_t> base = {}) {
        th::TierDesc t;
        t.mode = mode;
        for (uint32_t i = 0; i < n; i++) t.members.push_back(th::make_member(1 << 16));
        t.vpages = vpages;
        t.base = base;
        return t;
    }
    uint64_t off(uint32_t vp, uint32_t tier) { return qx_tier_page_to_byte_offset(td, vp, tier); }
    std::vector<uint8_t> host_read(uint32_t tp) {
        std::vector<uint8_t> b(kPage);
        EXPECT_EQ(th::io(hl, QX_RW_READ, (uint64_t)tp * kPageSectors, b), 0);
        return b;
    }
    zid* z = nullptr;
    tdisk* td = nullptr;
    hlun* hl = nullptr;
};

TEST_F(Pio, StripeUsesDiskBaseAndHostMapping) {
    th::TierDesc fast = tier(QX_VD_STRIPE, 3, 9, {100, 200, 300});
    build(fast, tier(QX_VD_SINGLE, 1, 4, {64}));
    for (uint32_t vp = 0; vp < 9; vp++) {
        auto data = pattern(vp);
        ASSERT_EQ(qx_pr_io_write_buf(z, td, off(vp, 0), data.data(), 0), (int32_t)kPage);
        EXPECT_EQ(host_read(vp), data) << vp;  // the host path finds it where the promoter put it
        std::vector<uint8_t> raw(kPage);
        fast.members[vp % 3]->read(fast.base[vp % 3] + (vp / 3) * kPageSectors, raw.data(), kPage);
        EXPECT_EQ(raw, data) << vp;
        std::vector<uint8_t> back(kPage);
        ASSERT_EQ(qx_pr_io_read_buf(z, td, off(vp, 0), back.data(), 0), (int32_t)kPage);
        EXPECT_EQ(back, data);
    }
    // Single device with a Disk Base.
    auto data = pattern(77);
    ASSERT_EQ(qx_pr_io_write_buf(z, td, off(2, 1), data.data(), 1), (int32_t)kPage);
    EXPECT_EQ(host_read(9 + 2), data);
}

TEST_F(Pio, MirrorWritesEveryMemberAndConcatStopsAtItsEnd) {
    th::TierDesc fast = tier(QX_VD_MIRROR, 2, 4, {0, 32});
    th::TierDesc slow = tier(QX_VD_LINEAR, 2, 6);
    slow.size = {3 * kPageSectors, 3 * kPageSectors};
    build(fast, slow);
    for (uint32_t m = 0; m < 2; m++) qx_get_pdisk_ptr(z, &z->vdisks[td->vdiskmap[1]], m)->pages = 3;
    auto data = pattern(5);
    ASSERT_EQ(qx_pr_io_write_buf(z, td, off(1, 0), data.data(), 0), (int32_t)kPage);
    for (uint32_t m = 0; m < 2; m++) {
        std::vector<uint8_t> raw(kPage);
        fast.members[m]->read(fast.base[m] + kPageSectors, raw.data(), kPage);
        EXPECT_EQ(raw, data) << "mirror member " << m;
    }
    // Concatenation: the page after the last member is refused, nothing written.
    for (uint32_t vp = 0; vp < 6; vp++) {
        auto d = pattern(100 + vp);
        ASSERT_EQ(qx_pr_io_write_buf(z, td, off(vp, 1), d.data(), 1), (int32_t)kPage);
        EXPECT_EQ(host_read(4 + vp), d);
    }
    uint32_t w0 = slow.members[0]->writes, w1 = slow.members[1]->writes;
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(6, 1), data.data(), 1), QX_PIO_NO_MEMBER);
    EXPECT_EQ(slow.members[0]->writes, w0);
    EXPECT_EQ(slow.members[1]->writes, w1);
}

TEST_F(Pio, ChunksByLargestTransfers) {
    struct Case {
        uint32_t drive_max, member_max;
        std::vector<uint32_t> chunks;
    } cases[] = {
        {0x20000, 0, {kPage}},
        {3000, 0, {2560, 1536}},        // whole sectors; the last chunk is what is left
        {0x20000, 1024, {1024, 1024, 1024, 1024}},
        {0, 0, {kPage}},                 // no limit: one transfer, no endless loop
        {100, 0, std::vector<uint32_t>(8, 512)},  // below a sector: one sector at a time
    };
    th::TierDesc fast = tier(QX_VD_SINGLE, 1, 4);
    build(fast, tier(QX_VD_SINGLE, 1, 4));
    pdisk* pd = qx_get_pdisk_ptr(z, &z->vdisks[td->vdiskmap[0]], 0);
    uint32_t seed = 0;
    for (const Case& c : cases) {
        td->max_transfer_size = c.drive_max;
        pd->max_transfer_size = c.member_max;
        auto data = pattern(++seed);
        size_t before = fast.members[0]->write_lbas.size();
        ASSERT_EQ(qx_pr_io_write_buf(z, td, off(1, 0), data.data(), 0), (int32_t)kPage) << c.drive_max;
        EXPECT_EQ(fast.members[0]->write_lbas.size() - before, c.chunks.size()) << c.drive_max;
        std::vector<uint8_t> back(kPage);
        ASSERT_EQ(qx_pr_io_read_buf(z, td, off(1, 0), back.data(), 0), (int32_t)kPage);
        EXPECT_EQ(back, data);
        size_t rs = fast.members[0]->read_sizes.size();
        std::vector<uint32_t> sizes(fast.members[0]->read_sizes.end() - c.chunks.size(), fast.members[0]->read_sizes.end());
        EXPECT_EQ(sizes, c.chunks) << c.drive_max << " " << rs;
    }
}

TEST_F(Pio, RangeErrorsAndRamTier) {
    th::TierDesc fast = tier(QX_VD_SINGLE, 1, 4);
    build(fast, tier(QX_VD_SINGLE, 1, 4));
    pdisk* pd = qx_get_pdisk_ptr(z, &z->vdisks[td->vdiskmap[0]], 0);
    td->max_transfer_size = 1024;
    // The data area ends inside page 1: its first chunks are written, then the range error.
    pd->ddf_prihdr = kPageSectors + 4;
    auto data = pattern(9);
    size_t before = fast.members[0]->write_lbas.size();
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(1, 0), data.data(), 0), QX_PIO_RANGE);
    EXPECT_EQ(fast.members[0]->write_lbas.size() - before, 2u);
    EXPECT_EQ(qx_pr_io_write_pdisk(td, pd, kPageSectors, data.data(), 0), QX_PIO_RANGE);
    pd->ddf_prihdr = 0;
    // A failed read: -22, counted as a metadata-path read failure.
    uint32_t reads = z->ddf_read;
    fast.members[0]->fail_next(th::Dir::read, -6);
    std::vector<uint8_t> back(kPage);
    EXPECT_EQ(qx_pr_io_read_buf(z, td, off(1, 0), back.data(), 0), QX_ERROR_INVALID);
    EXPECT_GT(z->ddf_read, reads);
    // A short write is reported as the bytes written.
    th::BlockFault f;
    f.when = th::Dir::write;
    f.short_bytes = 512;
    {
        std::lock_guard<std::mutex> g(fast.members[0]->mu);
        fast.members[0]->faults.push_back(f);
    }
    EXPECT_LT(qx_pr_io_write_buf(z, td, off(1, 0), data.data(), 0), (int32_t)kPage);
}

TEST_F(Pio, RamTierTouchesNoMember) {
    th::TierDesc fast;
    fast.mode = QX_VD_RAM;
    fast.vpages = 4;
    th::TierDesc slow = tier(QX_VD_SINGLE, 1, 4);
    build(fast, slow);
    auto data = pattern(3);
    uint32_t w = slow.members[0]->writes;
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(2, 0), data.data(), 0), (int32_t)kPage);
    std::vector<uint8_t> back(kPage);
    EXPECT_EQ(qx_pr_io_read_buf(z, td, off(2, 0), back.data(), 0), (int32_t)kPage);
    EXPECT_EQ(back, data);
    EXPECT_EQ(slow.members[0]->writes, w);
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(4, 0), data.data(), 0), QX_PIO_NO_MEMBER);  // past its memory
}

}  // namespace
