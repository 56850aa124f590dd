// Promote page I/O: the host path's member mapping for every tier-device mode, mirror writes on every
// member, chunking by the largest transfers, range and error handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "qx_ddf_io.h"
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
    void build(const th::TierDesc& fast, const th::TierDesc& slow, uint32_t page_sectors = kPageSectors) {
        th::boot_root();
        th::DriveDesc d;
        d.page_sectors = page_sectors;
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
    // A test's buffer handed to the page I/O in place of the drive's page buffer: known to the port.
    static uint8_t* port(std::vector<uint8_t>& b) {
        th::port_knows(b);
        return b.data();
    }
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
        ASSERT_EQ(qx_pr_io_write_buf(z, td, off(vp, 0), port(data), 0), (int32_t)kPage);
        EXPECT_EQ(host_read(vp), data) << vp;  // the host path finds it where the promoter put it
        std::vector<uint8_t> raw(kPage);
        fast.members[vp % 3]->read(fast.base[vp % 3] + (vp / 3) * kPageSectors, raw.data(), kPage);
        EXPECT_EQ(raw, data) << vp;
        std::vector<uint8_t> back(kPage);
        ASSERT_EQ(qx_pr_io_read_buf(z, td, off(vp, 0), port(back), 0), (int32_t)kPage);
        EXPECT_EQ(back, data);
    }
    // Single device with a Disk Base.
    auto data = pattern(77);
    ASSERT_EQ(qx_pr_io_write_buf(z, td, off(2, 1), port(data), 1), (int32_t)kPage);
    EXPECT_EQ(host_read(9 + 2), data);
}

TEST_F(Pio, MirrorWritesEveryMemberAndConcatStopsAtItsEnd) {
    th::TierDesc fast = tier(QX_VD_MIRROR, 2, 4, {0, 32});
    th::TierDesc slow = tier(QX_VD_LINEAR, 2, 6);
    slow.size = {3 * kPageSectors, 3 * kPageSectors};
    build(fast, slow);
    for (uint32_t m = 0; m < 2; m++) qx_get_pdisk_ptr(z, &z->vdisks[td->vdiskmap[1]], m)->pages = 3;
    auto data = pattern(5);
    ASSERT_EQ(qx_pr_io_write_buf(z, td, off(1, 0), port(data), 0), (int32_t)kPage);
    for (uint32_t m = 0; m < 2; m++) {
        std::vector<uint8_t> raw(kPage);
        fast.members[m]->read(fast.base[m] + kPageSectors, raw.data(), kPage);
        EXPECT_EQ(raw, data) << "mirror member " << m;
    }
    // Concatenation: the page after the last member is refused, nothing written.
    for (uint32_t vp = 0; vp < 6; vp++) {
        auto d = pattern(100 + vp);
        ASSERT_EQ(qx_pr_io_write_buf(z, td, off(vp, 1), port(d), 1), (int32_t)kPage);
        EXPECT_EQ(host_read(4 + vp), d);
    }
    uint32_t w0 = slow.members[0]->writes, w1 = slow.members[1]->writes;
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(6, 1), port(data), 1), QX_PIO_NO_MEMBER);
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
        ASSERT_EQ(qx_pr_io_write_buf(z, td, off(1, 0), port(data), 0), (int32_t)kPage) << c.drive_max;
        EXPECT_EQ(fast.members[0]->write_lbas.size() - before, c.chunks.size()) << c.drive_max;
        std::vector<uint8_t> back(kPage);
        ASSERT_EQ(qx_pr_io_read_buf(z, td, off(1, 0), port(back), 0), (int32_t)kPage);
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
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(1, 0), port(data), 0), QX_PIO_RANGE);
    EXPECT_EQ(fast.members[0]->write_lbas.size() - before, 2u);
    EXPECT_EQ(qx_pr_io_write_pdisk(td, pd, kPageSectors, port(data), 0), QX_PIO_RANGE);
    pd->ddf_prihdr = 0;
    // A read that fails on every attempt: -22, counted as a metadata-path read failure.
    uint32_t reads = z->ddf_read;
    fast.members[0]->fail_next(th::Dir::read, -6, int(kPage / td->max_transfer_size) * QX_DDF_IO_ATTEMPTS);
    std::vector<uint8_t> back(kPage);
    EXPECT_EQ(qx_pr_io_read_buf(z, td, off(1, 0), port(back), 0), QX_ERROR_INVALID);
    EXPECT_GT(z->ddf_read, reads);
    {
        std::lock_guard<std::mutex> g(fast.members[0]->mu);
        fast.members[0]->faults.clear();
    }
    // A short write is reported as the bytes written.
    th::BlockFault f;
    f.when = th::Dir::write;
    f.short_bytes = 512;
    {
        std::lock_guard<std::mutex> g(fast.members[0]->mu);
        fast.members[0]->faults.push_back(f);
    }
    EXPECT_LT(qx_pr_io_write_buf(z, td, off(1, 0), port(data), 0), (int32_t)kPage);
}

// The pieces of a page go to its member in batches of up to 32, sent together. The batch is each piece's
// first attempt: a busy piece is tried again alone; one that keeps failing ends the page, while the pieces
// sent with it have landed all the same and the pieces of later batches are never sent.
TEST_F(Pio, PiecesOfAPageGoTogetherAndAFailedOneEndsThePage) {
    constexpr uint32_t kSectors = 80, kBytes = kSectors * 512, kPiece = 1024, kPieces = kBytes / kPiece;
    th::TierDesc fast = tier(QX_VD_SINGLE, 1, 4);
    build(fast, tier(QX_VD_SINGLE, 1, 4), kSectors);
    th::Member& m = *fast.members[0];
    td->max_transfer_size = kPiece;
    auto fill = [](uint32_t seed) {
        std::vector<uint8_t> b(kBytes);
        for (uint32_t i = 0; i < kBytes; i++) b[i] = (uint8_t)(seed * 29 + i * 7 + (i >> 9));
        return b;
    };
    auto old = fill(1), data = fill(2);
    uint32_t batches = m.batches;
    size_t writes = m.write_lbas.size();
    ASSERT_EQ(qx_pr_io_write_buf(z, td, off(1, 0), port(old), 0), (int32_t)kBytes);
    EXPECT_EQ(m.batches - batches, 2u) << "32 pieces, then 8";
    ASSERT_EQ(m.write_lbas.size() - writes, kPieces);
    const uint64_t first = m.write_lbas[writes];
    std::vector<uint8_t> back(kBytes);
    ASSERT_EQ(qx_pr_io_read_buf(z, td, off(1, 0), port(back), 0), (int32_t)kBytes);
    EXPECT_EQ(back, old);

    struct Case {
        const char* name;
        sim::IoOp op;
        sim::IoStatus status;
        int64_t times;
        int32_t rc;
        uint64_t fired;
        uint64_t slept_ms;
    } cases[] = {
        {"busy once", sim::IoOp::kWrite, sim::IoStatus::kNotReady, 1, (int32_t)kBytes, 1, QX_DDF_BUSY_WAIT_MS},
        {"device error", sim::IoOp::kWrite, sim::IoStatus::kWriteFault, -1, -6, 1, 0},
        {"busy for ever", sim::IoOp::kRead, sim::IoStatus::kNotReady, -1, QX_ERROR_INVALID, QX_DDF_IO_ATTEMPTS,
         (QX_DDF_IO_ATTEMPTS - 1) * QX_DDF_BUSY_WAIT_MS},
    };
    constexpr uint32_t kBad = 3;  // the failing piece
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.write(first, old.data(), kBytes);
        m.stack.faults->clear_rules();
        sim::FaultInjectStorage::Rule r;
        r.op = c.op;
        r.first_lba = r.last_lba = first + kBad * (kPiece / 512);
        r.status = c.status;
        r.times = c.times;
        m.stack.faults->add_rule(r);
        uint64_t fired = m.stack.faults->fired(), slept = th::slept_ms();
        int32_t rc = c.op == sim::IoOp::kWrite ? qx_pr_io_write_buf(z, td, off(1, 0), port(data), 0)
                                               : qx_pr_io_read_buf(z, td, off(1, 0), port(back), 0);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(m.stack.faults->fired() - fired, c.fired);
        EXPECT_EQ(th::slept_ms() - slept, c.slept_ms);
        if (c.op != sim::IoOp::kWrite) continue;
        std::vector<uint8_t> medium(kBytes);
        m.read(first, medium.data(), kBytes);
        for (uint32_t p = 0; p < kPieces; p++) {
            bool landed = rc == (int32_t)kBytes || (p != kBad && p < 32);
            const auto& want = landed ? data : old;
            EXPECT_TRUE(std::equal(want.begin() + p * kPiece, want.begin() + (p + 1) * kPiece, medium.begin() + p * kPiece))
                << "piece " << p;
        }
    }
    m.stack.faults->clear_rules();
}

TEST_F(Pio, RamTierTouchesNoMember) {
    th::TierDesc fast;
    fast.mode = QX_VD_RAM;
    fast.vpages = 4;
    th::TierDesc slow = tier(QX_VD_SINGLE, 1, 4);
    build(fast, slow);
    auto data = pattern(3);
    uint32_t w = slow.members[0]->writes;
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(2, 0), port(data), 0), (int32_t)kPage);
    std::vector<uint8_t> back(kPage);
    EXPECT_EQ(qx_pr_io_read_buf(z, td, off(2, 0), port(back), 0), (int32_t)kPage);
    EXPECT_EQ(back, data);
    EXPECT_EQ(slow.members[0]->writes, w);
    EXPECT_EQ(qx_pr_io_write_buf(z, td, off(4, 0), port(data), 0), QX_PIO_NO_MEMBER);  // past its memory
}

}  // namespace
