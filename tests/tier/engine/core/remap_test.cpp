// Host request remap on small geometries: the piece list of each request, and the reference words and
// active counts after completion or refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_malloc.h"
#include "qx_quiesce.h"
#include "qx_remap.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace {

constexpr uint32_t kPage = 64;  // sectors
constexpr uint32_t kPageBytes = kPage * 512;

struct Want {
    int member;  // index into the fixture's member list
    uint64_t lba;
    uint32_t len;
    uint32_t off;
    uint16_t tag;
};

struct RemapTest : ::testing::Test {
    zid* z = nullptr;
    std::vector<std::shared_ptr<th::Member>> m;
    void SetUp() override {
        z = th::boot_root();
        th::clear_printed();
    }
    void TearDown() override {
        th::shutdown_root();
        EXPECT_TRUE(th::last_shutdown().clean());
    }

    std::shared_ptr<th::Member> member(uint64_t sectors, uint32_t ss = 512, uint32_t max_transfer = 0) {
        m.push_back(th::make_member(sectors, ss, max_transfer));
        return m.back();
    }
    int index_of(th::Member* p) {
        for (size_t i = 0; i < m.size(); i++)
            if (m[i].get() == p) return (int)i;
        return -1;
    }
    // Two single-member tiers of 4 pages; tpage t on tier t & 1, vpage t / 2.
    th::DriveDesc tiered() {
        th::DriveDesc s;
        s.pages = 8;
        s.page_sectors = kPage;
        s.tier[0].members = {member(4 * kPage + 16)};
        s.tier[0].vpages = 4;
        s.tier[1].members = {member(4 * kPage + 16)};
        s.tier[1].vpages = 4;
        return s;
    }
    // One single-member tier, tpage t at vpage t.
    th::DriveDesc single(uint32_t pages = 8, uint32_t max_transfer = 0) {
        th::DriveDesc s;
        s.mode = QX_MODE_SINGLE;
        s.pages = pages;
        s.page_sectors = kPage;
        s.two_tiers = false;
        s.tier[0].members = {member(pages * kPage + 16, 512, max_transfer)};
        s.tier[0].vpages = pages;
        return s;
    }
    void expect_pieces(const th::Request& r, const std::vector<Want>& want) {
        ASSERT_EQ(r.pieces.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            const th::Piece& p = r.pieces[i];
            EXPECT_EQ(index_of(p.member), want[i].member) << "piece " << i;
            EXPECT_EQ(p.lba, want[i].lba) << "piece " << i;
            EXPECT_EQ(p.length, want[i].len) << "piece " << i;
            EXPECT_EQ(p.offset, want[i].off) << "piece " << i;
            EXPECT_EQ(p.tag, want[i].tag) << "piece " << i;
        }
    }
    void expect_idle(uint32_t t = 0) {
        tdisk* td = &z->tdisks[t];
        EXPECT_EQ(th::held_refs(td), 0u);
        for (uint32_t tp = 0; tp < td->maxpages; tp++)
            EXPECT_EQ(qx_tpage_href_get(td, tp) & QX_HREF_LOCK, 0) << tp;
        EXPECT_EQ(qx_cpustat_host_active(td, false), 0u);
        EXPECT_EQ(qx_cpustat_host_active(td, true), 0u);
    }
    th::Request req(hlun* hl, uint32_t rw, uint64_t lba, uint32_t bytes) {
        th::Request r;
        r.lun = hl;
        r.rw = rw;
        r.lba = lba;
        r.bytes = bytes;
        return r;
    }
};

struct PieceCase {
    const char* name;
    uint32_t rw;
    uint64_t lba;
    uint32_t bytes;
    std::vector<Want> want;
};

TEST_F(RemapTest, TieredDrivePieces) {
    hlun* hl = th::make_drive(0, tiered());
    const PieceCase cases[] = {
        {"read in one page", QX_RW_READ, 0, 4096, {{0, 0, 4096, 0, 0x100}}},
        {"read across a page end", QX_RW_READ, 56, 8192, {{0, 56, 4096, 0, 0x200}, {1, 0, 4096, 4096, 0x201}}},
        {"write across a page end", QX_RW_WRITE, 56, 8192, {{0, 56, 4096, 0, 0x200}, {1, 0, 4096, 4096, 0x201}}},
        {"trim across a page end", QX_RW_TRIM, 120, 8192, {{1, 56, 4096, 0, 1}, {0, 64, 4096, 4096, 1}}},
        {"last pages", QX_RW_READ, 7 * kPage, kPageBytes, {{1, 3 * kPage, kPageBytes, 0, 0x100}}},
        // look-ahead joins only consecutive vpages of one single-device tier: here tiers alternate
        {"three pages", QX_RW_READ, 32, 2 * kPageBytes,
         {{0, 32, 16384, 0, 0x300}, {1, 0, kPageBytes, 16384, 0x301}, {0, 64, 16384, 16384 + kPageBytes, 0x302}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        th::Request r = req(hl, c.rw, c.lba, c.bytes);
        ASSERT_EQ(th::run(r), 0);
        expect_pieces(r, c.want);
        EXPECT_EQ(r.end_calls, 1);
        expect_idle();
    }
}

TEST_F(RemapTest, LookAheadJoinsPagesAndCountsEach) {
    hlun* hl = th::make_drive(0, single());
    tdisk* td = &z->tdisks[0];
    th::Request r = req(hl, QX_RW_READ, 32, 3 * kPageBytes);
    ASSERT_EQ(th::run(r), 0);
    // 16 KiB of page 0, pages 1 and 2 joined; the last partial page is its own chunk.
    expect_pieces(r, {{0, 32, 16384 + 2 * kPageBytes, 0, 0x400}, {0, 192, 16384, 16384 + 2 * kPageBytes, 0x401}});
    qx_cpustat_fold(td);
    EXPECT_EQ(td->rd_ios, 4u);
    EXPECT_EQ(td->rd_blocks, 3u * 160 + 32);  // each page of a piece gets the piece's blocks
    // 8 KiB starting 4 KiB before a page end: two pieces even with look-ahead on.
    th::Request r2 = req(hl, QX_RW_READ, 56, 8192);
    ASSERT_EQ(th::run(r2), 0);
    expect_pieces(r2, {{0, 56, 4096, 0, 0x200}, {0, 64, 4096, 4096, 0x201}});
    expect_idle();
}

TEST_F(RemapTest, TransferLimitsCutChunks) {
    auto s = single();
    s.look_ahead = 0;
    s.max_transfer_size = 16384;
    hlun* hl = th::make_drive(0, s);
    th::Request r = req(hl, QX_RW_READ, 32, 2 * kPageBytes);
    ASSERT_EQ(th::run(r), 0);
    std::vector<Want> want;
    uint64_t lba = 32;
    for (uint32_t i = 0; i < 4; i++, lba += 32) want.push_back({0, lba, 16384, i * 16384, (uint16_t)(0x300 | i)});
    expect_pieces(r, want);
    qx_cpustat_fold(&z->tdisks[0]);
    EXPECT_EQ(z->tdisks[0].rd_ios, 4u);  // counted once per piece without look-ahead
    th::shutdown_root();
    m.clear();
    z = th::boot_root();
    // The member's own largest transfer cuts look-ahead chunks too.
    hl = th::make_drive(0, single(8, 8192));
    th::Request r2 = req(hl, QX_RW_READ, 0, kPageBytes);
    ASSERT_EQ(th::run(r2), 0);
    expect_pieces(r2, {{0, 0, 8192, 0, 0x100}, {0, 16, 8192, 8192, 0x101}, {0, 32, 8192, 16384, 0x102},
                       {0, 48, 8192, 24576, 0x103}});
    expect_idle();
}

TEST_F(RemapTest, MirrorWritesBothMembersAtTheirOwnBase) {
    auto s = tiered();
    s.tier[0].mode = QX_VD_MIRROR;
    s.tier[0].members = {member(4 * kPage + 16), member(4 * kPage + 116)};
    s.tier[0].base = {0, 100};
    hlun* hl = th::make_drive(0, s);
    // m[0], m[1] were made by tiered() and replaced; members of the mirror are m[2], m[3].
    th::Request w = req(hl, QX_RW_WRITE, 8, 4096);
    ASSERT_EQ(th::run(w), 0);
    expect_pieces(w, {{3, 108, 4096, 0, 0x8100}, {2, 8, 4096, 0, 0x100}});
    EXPECT_EQ(w.transferred, 4096u);
    th::Request rd = req(hl, QX_RW_READ, 8, 4096);
    ASSERT_EQ(th::run(rd), 0);
    expect_pieces(rd, {{2, 8, 4096, 0, 0x100}});
    th::Request t = req(hl, QX_RW_TRIM, 8, 4096);
    ASSERT_EQ(th::run(t), 0);
    expect_pieces(t, {{3, 108, 4096, 0, 1}, {2, 8, 4096, 0, 1}});
    expect_idle();
}

TEST_F(RemapTest, StripeMapsMemberAndPage) {
    auto s = tiered();
    s.tier[0].mode = QX_VD_STRIPE;
    s.tier[0].members = {member(4 * kPage), member(4 * kPage), member(4 * kPage)};
    s.tier[0].base = {0, 10, 20};
    s.tier[0].vpages = 8;
    s.layout = [](uint32_t tp) { return std::make_pair(0u, tp); };
    hlun* hl = th::make_drive(0, s);
    // vpage 7 of a 3-member stripe: slot 1, member page 2.
    th::Request r = req(hl, QX_RW_READ, 7 * kPage + 5, 512);
    ASSERT_EQ(th::run(r), 0);
    expect_pieces(r, {{3, 10 + 2 * kPage + 5, 512, 0, 0x100}});
    expect_idle();
}

TEST_F(RemapTest, CopyTierDuplicateAndDegradedRedirect) {
    th::DriveDesc s;
    s.mode = QX_MODE_COPYTIER;
    s.init = 8;
    s.pages = 8;
    s.extra_pages = 4;  // the copy-tier pages, tpages 8-11, one per fast vpage
    s.page_sectors = kPage;
    s.tier[0].members = {member(4 * kPage + 16)};
    s.tier[0].vpages = 4;
    s.tier[1].members = {member(20 * kPage + 16)};
    s.tier[1].vpages = 20;
    // Even tpages on the fast tier, each with its slow copy where its copy-tier page records it (not where
    // the creation's layout would have put it); odd tpages on the slow tier.
    static constexpr uint32_t kSlowCopy[4] = {9, 3, 5, 7};
    s.layout = [](uint32_t tp) {
        if (tp >= 8) return std::make_pair(1u, kSlowCopy[tp - 8]);
        return tp & 1 ? std::make_pair(1u, 10 + tp / 2) : std::make_pair(0u, tp / 2);
    };
    hlun* hl = th::make_drive(0, s);
    z->tdisks[0].cbase = 8;
    z->tdisks[0].ct_pages = 4;
    // tpage 0 on fast vpage 0; its copy-tier page records slow vpage 9.
    th::Request w = req(hl, QX_RW_WRITE, 4, 4096);
    ASSERT_EQ(th::run(w), 0);
    expect_pieces(w, {{1, 9 * kPage + 4, 4096, 0, 0x8100}, {0, 4, 4096, 0, 0x100}});
    th::Request w2 = req(hl, QX_RW_WRITE, 2 * kPage, 4096);  // tpage 2: fast vpage 1, slow copy 3
    ASSERT_EQ(th::run(w2), 0);
    expect_pieces(w2, {{1, 3 * kPage, 4096, 0, 0x8100}, {0, kPage, 4096, 0, 0x100}});
    // A refused duplicate fails the chunk busy, and nothing stays held.
    m[1]->refuse_next = 1;
    th::Request w3 = req(hl, QX_RW_WRITE, 4, 4096);
    EXPECT_EQ(th::run(w3), QX_ERROR_BUSY);
    EXPECT_TRUE(w3.pieces.empty());
    expect_idle();
    // Degraded: fast-tier pages are served from their copy-tier location, without a duplicate.
    z->tdisks[0].status = QX_TD_DEGRADED;
    th::Request rd = req(hl, QX_RW_READ, 4, 4096);
    ASSERT_EQ(th::run(rd), 0);
    expect_pieces(rd, {{1, 9 * kPage + 4, 4096, 0, 0x100}});
    th::Request wd = req(hl, QX_RW_WRITE, 4, 4096);
    ASSERT_EQ(th::run(wd), 0);
    expect_pieces(wd, {{1, 9 * kPage + 4, 4096, 0, 0x100}});
    expect_idle();
}

TEST_F(RemapTest, ConcatenationCrossesIntoTheSlowDevice) {
    th::DriveDesc s;
    s.mode = QX_MODE_CONCAT;
    s.pages = 8;
    s.page_sectors = kPage;
    s.tier[0].members = {member(4 * kPage + 16)};
    s.tier[0].vpages = 4;
    s.tier[1].members = {member(4 * kPage + 66)};
    s.tier[1].base = {50};
    s.tier[1].vpages = 4;
    hlun* hl = th::make_drive(0, s);
    th::Request r = req(hl, QX_RW_READ, 4 * kPage - 8, 8192);
    ASSERT_EQ(th::run(r), 0);
    expect_pieces(r, {{0, 4 * kPage - 8, 4096, 0, 0x200}, {1, 50, 4096, 4096, 0x201}});
    th::Request r2 = req(hl, QX_RW_WRITE, 5 * kPage, 4096);
    ASSERT_EQ(th::run(r2), 0);
    expect_pieces(r2, {{1, 50 + kPage, 4096, 0, 0x100}});
    // One chunk over three pages of the fast device is counted on each of them.
    qx_cpustat_fold(&z->tdisks[0]);
    uint64_t ios = z->tdisks[0].rd_ios;
    th::Request r3 = req(hl, QX_RW_READ, 32, 2 * kPageBytes);
    ASSERT_EQ(th::run(r3), 0);
    expect_pieces(r3, {{0, 32, 2 * kPageBytes, 0, 0x300}});
    qx_cpustat_fold(&z->tdisks[0]);
    EXPECT_EQ(z->tdisks[0].rd_ios, ios + 3);
    expect_idle();
}

TEST_F(RemapTest, RefusalsReleaseEverything) {
    hlun* hl = th::make_drive(0, tiered());
    tdisk* td = &z->tdisks[0];
    const uint32_t sector_size = td->sector_size;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        uint32_t rw;
        uint64_t lba;
        uint32_t bytes;
        int32_t rc;
    } cases[] = {
        {"end beyond the LUN", [] {}, QX_RW_READ, 8 * kPage - 1, 1024, QX_ERROR_RANGE},
        {"start beyond the LUN", [] {}, QX_RW_READ, 8 * kPage, 512, QX_ERROR_NODEV},
        {"metadata guard", [&] { z->pdisks[0].ddf_prihdr = 40; }, QX_RW_READ, 32, 8192, QX_ERROR_METADATA_GUARD},
        {"member refuses", [&] { m[0]->refuse_next = 1; }, QX_RW_WRITE, 0, 4096, QX_ERROR_BUSY},
        {"second piece refused", [&] { m[1]->refuse_next = 1; }, QX_RW_READ, 56, 8192, QX_ERROR_BUSY},
        {"drive offline", [&] { td->status = QX_TD_OFFLINE; }, QX_RW_READ, 0, 512, QX_ERROR_NODEV},
        {"page map gone", [&] { td->vmap_numregions = 0; }, QX_RW_READ, 0, 512, QX_ERROR_NODEV},
        // A teardown clears the geometry before a request that has not been counted yet reaches the fence.
        {"geometry cleared, read", [&] { td->sector_size = 0; }, QX_RW_READ, 0, 4096, QX_ERROR_BUSY},
        {"geometry cleared, write", [&] { td->sector_size = 0; }, QX_RW_WRITE, 0, 4096, QX_ERROR_BUSY},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        th::Request r = req(hl, c.rw, c.lba, c.bytes);
        EXPECT_EQ(th::run(r), c.rc);
        // A refusal with pieces already queued ends through the completion, exactly once.
        EXPECT_EQ(r.end_calls, r.pieces.empty() ? 0 : 1);
        z->pdisks[0].ddf_prihdr = 4 * kPage;
        td->status = QX_TD_ONLINE;
        td->vmap_numregions = td->maxpages / td->vmap_numpages_per_region + 1;
        td->sector_size = sector_size;
        expect_idle();
    }
}

TEST_F(RemapTest, ZeroLengthTouchesNothing) {
    hlun* hl = th::make_drive(0, tiered());
    th::Request r = req(hl, QX_RW_WRITE, 0, 0);
    ASSERT_EQ(th::run(r), 0);
    EXPECT_TRUE(r.pieces.empty());
    EXPECT_EQ(r.end_calls, 1);
    EXPECT_EQ(z->tdisks[0].href_errors, 0u);
    expect_idle();
}

TEST_F(RemapTest, WriteBusyRuleAndCollisions) {
    hlun* hl = th::make_drive(0, tiered());
    tdisk* td = &z->tdisks[0];
    td->ma_promote_page = 1;
    td->la_promote_page = td->ct_promote_page = td->maxpages;
    th::Request w = req(hl, QX_RW_WRITE, kPage, 512);
    ASSERT_EQ(th::run(w), 0);  // no exchange running
    td->active = 1;
    th::Request w2 = req(hl, QX_RW_WRITE, kPage, 512);
    EXPECT_EQ(th::run(w2), QX_ERROR_BUSY);
    EXPECT_EQ(td->wr_busy, 1u);
    th::Request rd = req(hl, QX_RW_READ, kPage, 512);  // reads are not held off by the busy rule
    EXPECT_EQ(th::run(rd), 0);
    expect_idle();

    // A locked page refuses reads; the counts of the other pages of the request are back as they were.
    qx_tpage_href_set(td, 1, QX_HREF_LOCK);
    th::Request r = req(hl, QX_RW_READ, 0, 2 * kPageBytes);
    EXPECT_EQ(th::run(r), QX_ERROR_BUSY);
    EXPECT_EQ(qx_tpage_href_get(td, 0), 0);
    EXPECT_EQ(qx_tpage_href_get(td, 1), QX_HREF_LOCK | QX_HREF_COLLISION);
    EXPECT_EQ(qx_tpage_href_get(td, 2), 0);
    EXPECT_EQ(qx_cpustat_host_active(td, false), 0u);
    // Past 20 collisions the lock is taken as stale only while no exchange runs.
    for (int i = 0; i < 25; i++) {
        th::Request again = req(hl, QX_RW_READ, kPage, 512);
        EXPECT_EQ(th::run(again), QX_ERROR_BUSY);
    }
    EXPECT_NE(qx_tpage_href_get(td, 1) & QX_HREF_LOCK, 0);
    td->active = 0;
    th::Request last = req(hl, QX_RW_READ, kPage, 512);
    EXPECT_EQ(th::run(last), 0);
    expect_idle();
}

TEST_F(RemapTest, CoalescingTrimOnStripedFastTier) {
    auto s = tiered();
    s.tier[0].mode = QX_VD_STRIPE;
    s.tier[0].members = {member(4 * kPage + 16), member(4 * kPage + 16)};
    s.tier[0].vpages = 8;
    s.layout = [](uint32_t tp) { return std::make_pair(0u, tp); };
    hlun* hl = th::make_drive(0, s);
    // Pages 0-3 land on members 0,1,0,1: one trim per member over two member pages.
    th::Request t = req(hl, QX_RW_TRIM, 0, 4 * kPageBytes);
    ASSERT_EQ(th::run(t), 0);
    expect_pieces(t, {{2, 0, 2 * kPageBytes, 0, 1}, {3, 0, 2 * kPageBytes, 0, 1}});
    // Partial first and last pages.
    th::Request t2 = req(hl, QX_RW_TRIM, 8, 2 * kPageBytes);
    ASSERT_EQ(th::run(t2), 0);
    expect_pieces(t2, {{2, 8, kPageBytes, 0, 1}, {3, 0, kPageBytes, 0, 1}});  // page 0's tail and page 2's head meet on member 0
    expect_idle();
    // A collision refuses the trim like the chunk loop does.
    qx_tpage_href_set(&z->tdisks[0], 2, QX_HREF_LOCK);
    z->tdisks[0].active = 1;
    th::Request t3 = req(hl, QX_RW_TRIM, 0, 4 * kPageBytes);
    EXPECT_EQ(th::run(t3), QX_ERROR_BUSY);
    EXPECT_TRUE(t3.pieces.empty());
    qx_tpage_href_set(&z->tdisks[0], 2, 0);
    z->tdisks[0].active = 0;
    expect_idle();
}

TEST_F(RemapTest, RamDriveAndPassThrough) {
    th::DriveDesc s;
    s.mode = QX_MODE_RAM;
    s.pages = 4;
    s.page_sectors = kPage;
    s.two_tiers = false;
    hlun* hl = th::make_drive(0, s);
    memset(z->tdisks[0].ram_buf + 512, 0xAB, 512);
    th::Request w = req(hl, QX_RW_WRITE, 0, 512);
    EXPECT_EQ(th::run(w), QX_ERROR_RAM_WRITE);
    th::Request r = req(hl, QX_RW_READ, 1, 512);
    ASSERT_EQ(th::run(r), 0);
    EXPECT_TRUE(r.pieces.empty());
    EXPECT_EQ(r.direct, 1u);
    EXPECT_EQ(r.buffer[0], 0xAB);
    th::Request over = req(hl, QX_RW_READ, 4 * kPage - 1, 1024);
    EXPECT_EQ(th::run(over), QX_ERROR_RANGE);

    // Engine pass-through: drive n is member n, with no page map needed.
    hlun* hl1 = th::make_drive(1, single(4), 1);
    z->mode = QX_ENGINE_PASSTHROUGH;
    z->tdisks[1].vmap_numregions = 0;
    uint32_t p1 = 1;  // drive 1 is member 1
    z->pdisks[p1].dev_handle = m[0].get();
    th::Request pt = req(hl1, QX_RW_READ, 100, 4096);
    ASSERT_EQ(th::run(pt), 0);
    expect_pieces(pt, {{0, 100, 4096, 0, 1}});
    EXPECT_EQ(pt.end_calls, 1);
    z->mode = QX_ENGINE_TIERING;
    z->tdisks[1].vmap_numregions = 1;
}

TEST_F(RemapTest, MemberLunSplitsAtTheRemapThreshold) {
    auto mb = member(1000);
    hlun* hl = th::make_pdisk_lun(mb, 2);
    pdisk* pd = static_cast<pdisk*>(hl->dev_ptr);
    pd->ddf_remap = 1;
    pd->remap_tresh = 100;
    pd->remap_off = 500;
    th::Request r = req(hl, QX_RW_READ, 96, 4096);
    ASSERT_EQ(th::run(r), 0);
    expect_pieces(r, {{0, 596, 2048, 0, 1}, {0, 100, 2048, 2048, 1}});
    th::Request below = req(hl, QX_RW_READ, 10, 512);
    ASSERT_EQ(th::run(below), 0);
    expect_pieces(below, {{0, 510, 512, 0, 1}});
    th::Request over = req(hl, QX_RW_READ, 999, 1024);
    EXPECT_EQ(th::run(over), QX_ERROR_RANGE);
}

TEST_F(RemapTest, TierDeviceLuns) {
    th::TierDesc single_desc;
    single_desc.members = {member(600)};
    single_desc.base = {100};
    single_desc.size = {256};
    single_desc.vpages = 4;
    hlun* hl = th::make_vdisk_lun(10, single_desc, kPage, 3);
    th::Request r = req(hl, QX_RW_READ, 10, 4096);
    ASSERT_EQ(th::run(r), 0);
    expect_pieces(r, {{0, 110, 4096, 0, 0}});
    th::Request end = req(hl, QX_RW_READ, 4 * kPage - 4, 4096);  // ends past the device
    EXPECT_EQ(th::run(end), QX_ERROR_RANGE);

    th::TierDesc stripe;
    stripe.mode = QX_VD_STRIPE;
    stripe.members = {member(2000), member(2000)};
    stripe.base = {0, 0};
    stripe.size = {3 * kPage, 3 * kPage};  // member 0's partition holds 3 pages: a 6-page trim overruns it
    stripe.vpages = 6;
    hlun* hs = th::make_vdisk_lun(11, stripe, kPage, 4);
    th::Request t = req(hs, QX_RW_TRIM, 0, 6 * kPageBytes);
    ASSERT_EQ(th::run(t), 0);
    expect_pieces(t, {{1, 0, 3 * kPageBytes, 0, 1}, {2, 0, 3 * kPageBytes, 0, 1}});
    z->vdisks[11].disk_size[0] = 2 * kPage;
    th::Request t2 = req(hs, QX_RW_TRIM, 0, 6 * kPageBytes);
    ASSERT_EQ(th::run(t2), 0);
    expect_pieces(t2, {{2, 0, 3 * kPageBytes, 0, 1}});
    EXPECT_TRUE(th::printed("trim request out of range"));

    th::TierDesc mirror;
    mirror.mode = QX_VD_MIRROR;
    mirror.members = {member(600), member(600)};
    mirror.vpages = 4;
    hlun* hm = th::make_vdisk_lun(12, mirror, kPage, 5);
    th::Request rm = req(hm, QX_RW_READ, 0, 512);
    EXPECT_EQ(th::run(rm), QX_ERROR_NODEV);
}

TEST_F(RemapTest, ConcatenationBeyondEveryMemberHasNoMember) {
    th::TierDesc lin;
    lin.mode = QX_VD_LINEAR;
    lin.members = {member(20 * kPage), member(20 * kPage)};
    lin.vpages = 40;
    th::make_vdisk_lun(9, lin, kPage, 6);
    vdisk* vd = &z->vdisks[9];
    z->pdisks[0].pages = 10;
    z->pdisks[1].pages = 20;
    z->pdisks[1].rsvd_pages = 0;
    EXPECT_EQ(qx_vdisk_page_to_pdisk(vd, 12), 1);
    EXPECT_EQ(qx_vdisk_page_to_pdisk_page(vd, 12), 2);
    z->pdisks[1].rsvd_pages = 3;  // reserved pages at the start of the member
    EXPECT_EQ(qx_vdisk_page_to_pdisk_page(vd, 12), 5);
    EXPECT_EQ(qx_vdisk_page_to_pdisk(vd, 35), (int32_t)QX_NONE);
    EXPECT_EQ(qx_vdisk_page_to_pdisk_page(vd, 35), -1);
}

TEST_F(RemapTest, CompletionOfVerifyAndHistory) {
    hlun* hl = th::make_drive(0, tiered());
    tdisk* td = &z->tdisks[0];
    th::Request v = req(hl, QX_RW_VERIFY, 0, 4096);
    ASSERT_EQ(th::submit(v), 0);
    EXPECT_TRUE(v.pieces.empty());
    EXPECT_EQ(v.end_calls, 1);
    expect_idle();
    ASSERT_EQ(qx_malloc_host_rq_hist(td, 4), 0);
    for (uint32_t i = 0; i < 5; i++) {
        th::Request r = req(hl, QX_RW_READ, i, 512);
        ASSERT_EQ(th::run(r), 0);
    }
    EXPECT_EQ(td->host_rq_hist_lba[0], 4u);  // the fifth request overwrote entry 0
    EXPECT_EQ(td->host_rq_hist_ptr, 1);
}

}  // namespace

namespace {
TEST_F(RemapTest, SyncFlushesTheMembersBehindALun) {
    auto s = tiered();
    s.tier[0].mode = QX_VD_MIRROR;
    s.tier[0].members = {member(4 * kPage + 16), member(4 * kPage + 16)};
    hlun* hl = th::make_drive(0, s);
    EXPECT_EQ(be_sync(hl), 0);
    EXPECT_EQ(m[0]->syncs, 0u);  // replaced by the mirror
    EXPECT_EQ(m[1]->syncs, 1u);
    EXPECT_EQ(m[2]->syncs, 1u);
    EXPECT_EQ(m[3]->syncs, 1u);
    // A member whose flush fails fails the LUN's: nothing answers done for data still in a cache.
    m[2]->stack.faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kWriteFault, 0, 0, 1});
    EXPECT_EQ(be_sync(hl), QX_ERROR_NODEV);
    EXPECT_EQ(m[3]->syncs, 2u) << "the other members are flushed all the same";
    EXPECT_EQ(be_sync(hl), 0);
    z->tdisks[0].status = QX_TD_OFFLINE;
    EXPECT_EQ(be_sync(hl), QX_ERROR_NODEV);
    hlun bad{};
    bad.type = 9;
    EXPECT_EQ(be_sync(&bad), QX_ERROR_NOROOT);
    EXPECT_EQ(be_sync(nullptr), 0);
    EXPECT_EQ(z->invalid_lun_call, 1u);
}
}  // namespace

namespace {
TEST_F(RemapTest, VerifyTakesNoActiveCountAndAbortsCleanly) {
    hlun* hl = th::make_drive(0, tiered());
    tdisk* td = &z->tdisks[0];
    qx_tpage_href_set(td, 0, QX_HREF_LOCK);
    td->active = 1;
    th::Request v = req(hl, QX_RW_VERIFY, 0, 4096);
    EXPECT_EQ(th::run(v), QX_ERROR_BUSY);
    EXPECT_EQ(qx_cpustat_host_active(td, true), 0u);  // a verify's abort lowers neither count
    EXPECT_EQ(qx_cpustat_host_active(td, false), 0u);
    qx_tpage_href_set(td, 0, 0);
    td->active = 0;
    expect_idle();
}

TEST_F(RemapTest, MemberCommandCounters) {
    th::make_drive(0, tiered());
    pdisk* pd = &z->pdisks[0];
    qx_count_pdisk_command(m[0].get(), 6, 3);
    qx_count_pdisk_command(m[0].get(), 77, 1);
    qx_count_pdisk_command(m[0].get(), 5, 0);
    qx_count_pdisk_command(nullptr, 6, 0);
    EXPECT_EQ(pd->cmd_events, 3u);
    EXPECT_EQ(pd->cmd_code6_kind[2], 1u);
    EXPECT_EQ(pd->cmd_code77_kind[1], 1u);
    EXPECT_EQ(pd->cmd_code13, 0u);
}
}  // namespace

namespace {
TEST_F(RemapTest, TimeoutsAndErrorsStillReleaseAtCompletion) {
    hlun* hl = th::make_drive(0, tiered());
    tdisk* td = &z->tdisks[0];
    m[0]->hold = true;  // the fast member stops answering
    th::Request r = req(hl, QX_RW_READ, 0, 4096);
    ASSERT_EQ(th::submit(r), 0);
    th::complete_all(r);
    EXPECT_EQ(r.in_flight, 1u);
    EXPECT_NE(qx_get_set_tpage_href(td, 0), 0);  // the promoter cannot take the page meanwhile
    EXPECT_EQ(qx_wait_host_io_stop(td, 0, 0), QX_ERROR_HOST_ACTIVE);
    m[0]->hold = false;
    th::complete_all(r);
    EXPECT_EQ(r.end_calls, 1);
    EXPECT_EQ(qx_wait_host_io_stop(td, 0, 0), 0);
    // A piece completing in error still ends the request once.
    m[1]->error_lba_first = 0;
    m[1]->error_lba_last = 10;
    th::Request e = req(hl, QX_RW_READ, 56, 8192);
    ASSERT_EQ(th::run(e), 0);
    EXPECT_EQ(e.status, -6);
    EXPECT_EQ(e.end_calls, 1);
    expect_idle();
}

TEST_F(RemapTest, LargeTransfersNeedMoreThanEightPieces) {
    th::DriveDesc s;
    s.mode = QX_MODE_COPYTIER;
    s.init = 8;
    s.pages = 16;
    s.extra_pages = 40;
    s.page_sectors = 1024;  // 512 KiB pages
    s.look_ahead = 0;
    s.max_transfer_size = 0x10000;
    s.tier[0].mode = QX_VD_MIRROR;
    s.tier[0].members = {member(16 * 1024 + 16), member(16 * 1024 + 16)};
    s.tier[0].vpages = 16;
    s.tier[1].members = {member(40 * 1024 + 16)};
    s.tier[1].vpages = 40;
    // The host pages on the fast tier; the copy-tier pages (tpages 40-55, one per fast vpage) record their
    // slow copies on slow vpages 0-15.
    s.layout = [](uint32_t tp) {
        return tp < 16 ? std::make_pair(0u, tp) : std::make_pair(1u, tp >= 40 ? tp - 40 : tp);
    };
    hlun* hl = th::make_drive(0, s);
    z->tdisks[0].cbase = 40;
    z->tdisks[0].ct_pages = 16;
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    th::Request w = req(hl, QX_RW_WRITE, 512, (uint32_t)data.size());
    w.buffer = data;
    ASSERT_EQ(th::run(w), 0);
    EXPECT_EQ(w.pieces.size(), 48u);  // 16 chunks of 64 KiB, each to both mirror members and its copy
    EXPECT_EQ(w.transferred, data.size());
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(th::io(hl, QX_RW_READ, 512, back), 0);
    EXPECT_EQ(back, data);
    z->tdisks[0].status = QX_TD_DEGRADED;  // and from the copies
    std::vector<uint8_t> copy(data.size());
    ASSERT_EQ(th::io(hl, QX_RW_READ, 512, copy), 0);
    EXPECT_EQ(copy, data);
    expect_idle();
}
}  // namespace
