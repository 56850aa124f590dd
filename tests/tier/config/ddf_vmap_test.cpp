// The on-disk page map through sparse members of 512- and 4096-byte sectors: whole-map write and load,
// word updates with faults injected at every member, the flag census, and validation.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "meta_fixture.h"
#include "qx_ddf_io.h"
#include "qx_ddf_vmap.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

namespace {

using meta_fixture::drive;
using meta_fixture::geometry;
using dir = th::Dir;
using fault = th::BlockFault;

struct sectors {
    uint32_t logical, physical;
};

class DdfVmap : public ::testing::TestWithParam<sectors> {
  protected:
    void SetUp() override {
        geometry g;
        g.logical = GetParam().logical;
        g.physical = GetParam().physical;
        g.c_cpages = 1;
        g.h_cpages = 1;
        d = std::make_unique<drive>(g);
        ASSERT_TRUE(d->ok);
        ASSERT_EQ(qx_vmap_init(d->td), 0);
        ASSERT_EQ(qx_ddf_write_tdisk_vmaps(d->td), 0);
        th::clear_printed();
    }
    // The word of a tpage as a member holds it.
    uint32_t disk_word(size_t member, uint32_t tp) {
        pdisk* pd = d->pds[member];
        uint8_t b[4];
        uint64_t byte = (pd->ddf_vmap_lba << pd->addr_shift) + 4ull * tp;
        uint8_t sector[4096];
        d->members[member]->read(byte / pd->secsize, sector, pd->secsize);
        memcpy(b, sector + byte % pd->secsize, 4);
        return ddf_be32(b);
    }
    void scramble_memory() {
        for (uint32_t tp = 0; tp < d->td->maxpages; tp++) {
            qx_tpage_set_vpage(d->td, tp, 0x0FFFFFFF);
            qx_tpage_set_rigidity(d->td, tp, 7);
        }
    }
    std::unique_ptr<drive> d;
};

TEST_P(DdfVmap, WholeMapRoundTripsThroughEveryMember) {
    qx_tpage_set_rigidity(d->td, 42, QX_RIGIDITY_LOCKED);
    ASSERT_EQ(qx_ddf_write_tdisk_vmaps(d->td), 0);
    for (size_t m = 0; m < d->pds.size(); m++) {
        EXPECT_EQ(disk_word(m, 0), qx_vmap_word(0, 0));
        EXPECT_EQ(disk_word(m, 100), qx_vmap_word(1, 1));
        EXPECT_EQ(disk_word(m, 42), qx_vmap_word(0, 42) | QX_VMAP_LOCK);
        scramble_memory();
        ASSERT_EQ(qx_read_metadata_vmap(d->td, d->pds[m]), 0);
        EXPECT_EQ(qx_tpage_get_vpage(d->td, 100), 1u);
        EXPECT_EQ(qx_tpage_get_rigidity(d->td, 42), QX_RIGIDITY_LOCKED);
        EXPECT_EQ(qx_tpage_get_rigidity(d->td, 43), 0);
        EXPECT_EQ(qx_ddf_vmap_validate(d->td, d->pds[m], 0), 0);
        EXPECT_EQ(d->pds[m]->vmap_chksum_errors, 0u);
        EXPECT_EQ(qx_ddf_vmap_validate_tdisk(d->td, d->pds[m], 0), 0);
    }
    EXPECT_EQ(qx_ddf_vmap_check_tdisk(d->td, 0), 0) << "re-reads every anchor: none written yet";
}

TEST_P(DdfVmap, WordUpdateReachesEveryMember) {
    ASSERT_EQ(qx_ddf_update_vmap_entry(d->td, 7, 1, 1, 0x123), 0);
    for (size_t m = 0; m < d->pds.size(); m++) {
        EXPECT_EQ(disk_word(m, 7), qx_vmap_word(1, 0x123) | QX_VMAP_FLAG);
        EXPECT_EQ(qx_ddf_read_vmap_entry(d->pds[m], 7), (int64_t)(qx_vmap_word(1, 0x123) | QX_VMAP_FLAG));
    }
    ASSERT_EQ(qx_ddf_set_vmap_flag(&d->root, d->td, 7, 0), 0);
    ASSERT_EQ(qx_ddf_set_vmap_lock(&d->root, d->td, 7, 1), 0);
    for (size_t m = 0; m < d->pds.size(); m++) EXPECT_EQ(disk_word(m, 7), qx_vmap_word(1, 0x123) | QX_VMAP_LOCK);
}

// A fault at any member's write, verify read or write answer is reported as that member's failure and
// never counted as success; the other members still take the word.
TEST_P(DdfVmap, FaultAtEveryMemberIsReported) {
    struct {
        const char* name;
        fault f;
    } faults[] = {
        {"busy write", {dir::write, -16, -1, -1, 0}},
        {"device error on write", {dir::write, -6, -1, -1, 0}},
        {"generic write failure", {dir::write, -1, -1, -1, 0}},
        {"write time-out", {dir::write, -101, -1, -1, 0}},
        {"short write", {dir::write, 0, 4, -1, 0}},
        {"read failure", {dir::read, -6, -1, -1, 0}},
        {"short read", {dir::read, 0, 4, -1, 0}},
        {"corrupted read-back", {dir::read, 0, -1, 5, 1}},
    };
    // Every attempt meets the fault: a failure is tried again, but for a write the device refused.
    auto tries = [](const fault& f) {
        return f.result < 0 && !(f.when == dir::write && f.result == -6) ? QX_DDF_IO_ATTEMPTS : 1;
    };
    uint32_t vpage = 1;
    for (const auto& c : faults) {
        for (size_t m = 0; m < d->pds.size(); m++) {
            for (int i = 0; i < tries(c.f); i++)
                d->members[m]->faults.push_back(c.f);
            vpage++;
            int32_t rc = qx_ddf_update_vmap_entry(d->td, 9, 0, 1, vpage);
            EXPECT_EQ(rc, -1) << c.name << " on member " << m;
            d->members[m]->faults.clear();
            for (size_t o = 0; o < d->pds.size(); o++) {
                if (o != m) {
                    EXPECT_EQ(disk_word(o, 9), qx_vmap_word(1, vpage)) << c.name << " member " << o;
                }
            }

            for (int i = 0; i < tries(c.f); i++)
                d->members[m]->faults.push_back(c.f);
            EXPECT_EQ(qx_ddf_set_vmap_flag(&d->root, d->td, 9, 1), -1) << "flag setter, " << c.name;
            d->members[m]->faults.clear();
            for (int i = 0; i < tries(c.f); i++)
                d->members[m]->faults.push_back(c.f);
            EXPECT_EQ(qx_ddf_set_vmap_lock(&d->root, d->td, 9, 1), -1) << "lock setter, " << c.name;
            d->members[m]->faults.clear();
        }
    }
    // A missing member counts too.
    d->root.pdisks[2].ref = 0x0FFF0000;
    EXPECT_EQ(qx_ddf_update_vmap_entry(d->td, 9, 0, 1, 3), -1);
    EXPECT_EQ(qx_ddf_set_vmap_flag(&d->root, d->td, 9, 0), -1);
}

// A word naming a tier no drive has (what the area held before, or a torn write) is not a map of the
// drive: the copy is refused with a line naming the member, as a read error would be.
TEST_P(DdfVmap, WordOfNoTierRefusesTheCopy) {
    pdisk* pd = d->pds[1];
    const uint64_t byte = (pd->ddf_vmap_lba << pd->addr_shift) + 4ull * 100;
    std::vector<uint8_t> sector(pd->secsize);
    d->members[1]->read(byte / pd->secsize, sector.data(), pd->secsize);
    const uint32_t word = qx_vmap_word(1, 1) | QX_VMAP_TIER_MASK;
    for (uint32_t i = 0; i < 4; i++) sector[byte % pd->secsize + i] = (uint8_t)(word >> (24 - 8 * i));
    d->members[1]->write(byte / pd->secsize, sector.data(), pd->secsize);
    ASSERT_EQ(disk_word(1, 100), word);
    EXPECT_EQ(qx_read_metadata_vmap(d->td, pd), -22);
    EXPECT_TRUE(th::printed("names tier 3"));
    EXPECT_EQ(qx_read_metadata_vmap(d->td, d->pds[0]), 0);  // another member's copy still loads
}

TEST_P(DdfVmap, FlagCensusOnLoad) {
    // The cold cache page (cbase) and a page in flight, flagged on the member.
    d->td->matp = 5;
    ASSERT_EQ(qx_ddf_set_vmap_flag(&d->root, d->td, d->td->cbase, 1), 0);
    ASSERT_EQ(qx_ddf_set_vmap_flag(&d->root, d->td, 5, 1), 0);
    ASSERT_EQ(qx_ddf_set_vmap_flag(&d->root, d->td, 6, 1), 0);
    pdisk* pd = d->pds[1];
    EXPECT_EQ(qx_read_metadata_vmap(d->td, pd), 3);
    EXPECT_EQ(d->td->db_flag, 1);
    EXPECT_EQ(pd->vmap_c_flag, 1);
    EXPECT_EQ(d->td->ma_flag, 1);
    EXPECT_EQ(pd->vmap_m_flag, 1);
    EXPECT_EQ(pd->vmap_other_flag, 1);
    EXPECT_EQ(pd->vmap_flagged_tpage[0], 5u);
    EXPECT_EQ(pd->vmap_flagged_tpage[2], d->td->cbase);
    // The whole-map writer turns the slots back into flag bits.
    ASSERT_EQ(qx_ddf_write_vmap(&d->root, pd), 0);
    EXPECT_TRUE(disk_word(1, 6) & QX_VMAP_FLAG);
    EXPECT_FALSE(disk_word(1, 7) & QX_VMAP_FLAG);
    // While the quick recovery rewrites maps the slots restore no flag.
    d->root.vmap_flag_restore_off = 1;
    ASSERT_EQ(qx_ddf_write_vmap(&d->root, pd), 0);
    d->root.vmap_flag_restore_off = 0;
    EXPECT_EQ(disk_word(1, 6), qx_vmap_word(0, 6));
    EXPECT_EQ(disk_word(1, 5), qx_vmap_word(0, 5));
    EXPECT_EQ(disk_word(1, d->td->cbase) & QX_VMAP_FLAG, 0u);
}

TEST_P(DdfVmap, GlobalUpdateSwitchKeepsMapsUnwritten) {
    pdisk* pd = d->pds[2];
    qx_tpage_set_vpage(d->td, 3, 77);
    d->root.vmap_ddf_update_disable = 1;
    EXPECT_EQ(qx_ddf_write_vmaps(&d->root, pd), 0);
    EXPECT_TRUE(th::printed("global DDF vmap update turned OFF - vmaps NOT updated on d=2"));
    EXPECT_EQ(disk_word(2, 3), qx_vmap_word(0, 3));
    d->root.vmap_ddf_update_disable = 0;
    EXPECT_EQ(qx_ddf_write_vmaps(&d->root, pd), 0);
    EXPECT_EQ(disk_word(2, 3), qx_vmap_word(0, 77));
}

TEST_P(DdfVmap, ValidationFindsMismatchesAndKeepsFourDeltas) {
    pdisk* pd = d->pds[2];
    for (uint32_t tp = 10; tp < 35; tp++) qx_tpage_set_vpage(d->td, tp, tp + 1);  // 25 words differ from disk
    EXPECT_EQ(qx_ddf_vmap_validate(d->td, pd, 0), 25);
    EXPECT_EQ(pd->vmap_delta[0][0], 10u);
    EXPECT_EQ(pd->vmap_delta[3][0], 13u);
    EXPECT_EQ(th::count_printed("error mismatch tpage"), 20u) << "the message budget";
    EXPECT_TRUE(th::printed("qx_ddf: *** Dumping last 8 recent promote pages:"));
    EXPECT_EQ(qx_ddf_vmap_validate_tdisk(d->td, pd, 0), -1);
    EXPECT_EQ(d->td->status, QX_TD_FAILED);
}

TEST_P(DdfVmap, MapRunningIntoCountersIsNotWritten) {
    pdisk* pd = d->pds[0];
    pd->ddf_cnt = pd->ddf_vmap_lba;  // a layout whose counters sit on the map
    size_t writes = d->members[0]->writes;
    EXPECT_EQ(qx_ddf_write_vmap(&d->root, pd), QX_ERROR_METADATA_GUARD);
    EXPECT_EQ(d->members[0]->writes, writes);
}

INSTANTIATE_TEST_SUITE_P(Sectors, DdfVmap, ::testing::Values(sectors{512, 512}, sectors{512, 4096}, sectors{4096, 4096}),
                         [](const ::testing::TestParamInfo<sectors>& i) {
                             return std::to_string(i.param.logical) + "_" + std::to_string(i.param.physical);
                         });

class DdfVmapEdges : public ::testing::Test {
  protected:
    void SetUp() override {
        geometry g;
        g.physical = 4096;
        g.vpages[0] = 1000;
        g.vpages[1] = 2000;
        d = std::make_unique<drive>(g);
        ASSERT_TRUE(d->ok);
        ASSERT_EQ(qx_vmap_init(d->td), 0);
        ASSERT_EQ(qx_ddf_write_tdisk_vmaps(d->td), 0);
    }
    std::unique_ptr<drive> d;
};

TEST_F(DdfVmapEdges, WordBlocksOnPhysicalSectors) {
    pdisk* pd = d->pds[0];
    auto& m = *d->members[0];
    m.write_lbas.clear();
    ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 300, 255, 255, 255, 0), 0);
    EXPECT_EQ(m.write_lbas.back(), pd->ddf_vmap_lba + 0);
    ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 1024, 255, 255, 255, 0), 0);
    EXPECT_EQ(m.write_lbas.back(), pd->ddf_vmap_lba + 8);
}

TEST_F(DdfVmapEdges, WordChecksBeforeWriting) {
    pdisk* pd = d->pds[0];
    auto& m = *d->members[0];
    ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 3, 1, 255, 255, 0), 0);
    EXPECT_EQ(qx_ddf_read_vmap_entry(pd, 3), (int64_t)(qx_vmap_word(0, 3) | QX_VMAP_FLAG)) << "only bit 0 changes";
    EXPECT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 3, 0, 0, 1, d->td->maxpages), 0) << "the limit is inclusive";
    size_t writes = m.writes;
    {
        // A word given whole that names no page breaks the caller's contract: asserted, and refused.
        meta_fixture::broken_call broken;
        EXPECT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 3, 0, 0, 1, d->td->maxpages + 1), -22);
        EXPECT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 3, 0, 0, 2, 0), -22);
        EXPECT_EQ(broken.raised_in("qx_ddf_vmap.cpp").size(), 2u);
    }
    EXPECT_EQ(m.writes, writes) << "nothing written";
    // A stored word whose vpage is out of range is refused when only its flag is to change.
    ASSERT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 4, 0, 0, 1, d->td->maxpages), 0);
    d->td->maxpages -= 1;
    EXPECT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 4, 1, 255, 255, 0), -22);
    d->td->maxpages += 1;
    EXPECT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 3000, 1, 255, 255, 0), -22) << "beyond the member's map";
}

TEST_F(DdfVmapEdges, BusyAndReadBackFaults) {
    pdisk* pd = d->pds[0];
    auto& m = *d->members[0];
    m.fail_next(dir::write, -16, 10);
    uint32_t before = pd->vslog_errors;
    EXPECT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 3, 1, 255, 255, 0), -16);
    EXPECT_EQ(pd->vslog_errors, before) << "busy is handed back without counting";
    fault f;
    f.when = dir::read;
    f.corrupt_byte = 5;
    f.after = 1;  // the verify read, after the first read of the update
    m.faults.push_back(f);
    EXPECT_EQ(qx_ddf_update_vmap_entry_pdisk(d->td, pd, 3, 1, 255, 255, 0), -22);
    EXPECT_TRUE(th::printed(", byte 5\n"));
}

TEST_F(DdfVmapEdges, LoadTransfersWholeSectorsOfTheLastChunk) {
    // 33,024 words: eight chunks of 128 KiB and a last one of 1024 bytes, read as 1536.
    geometry g;
    g.vpages[0] = 16384;
    g.vpages[1] = 16384 + 256;
    g.pages_per_region = 1u << 14;
    drive big(g);
    ASSERT_TRUE(big.ok);
    big.td->max_transfer_size = 128 * 1024;
    big.pds[0]->max_transfer_size = 0;
    ASSERT_EQ(qx_vmap_init(big.td), 0);
    ASSERT_EQ(qx_ddf_write_vmap(&big.root, big.pds[0]), 0);
    big.members[0]->read_sizes.clear();
    ASSERT_EQ(qx_read_metadata_vmap(big.td, big.pds[0]), 0);
    ASSERT_FALSE(big.members[0]->read_sizes.empty());
    EXPECT_EQ(big.members[0]->read_sizes.front(), 128u * 1024);
    EXPECT_EQ(big.members[0]->read_sizes.back(), 1536u);
}

TEST(DdfVmapLarge, RoundTripOnMultiTerabyteMembers) {
    // 8 TiB members: the metadata lies beyond 2^32 sectors.
    for (uint32_t sector : {512u, 4096u}) {
        geometry g;
        g.logical = g.physical = sector;
        g.member_bytes = 8ull << 40;
        drive d(g);
        ASSERT_TRUE(d.ok);
        ASSERT_GT(d.pds[0]->ddf_vmap_lba, 0xFFFFFFFFull / (sector / 512));
        ASSERT_EQ(qx_vmap_init(d.td), 0);
        ASSERT_EQ(qx_ddf_write_tdisk_vmaps(d.td), 0);
        ASSERT_EQ(qx_ddf_update_vmap_entry(d.td, 499, 1, 0, 99), 0);
        for (pdisk* pd : d.pds) {
            ASSERT_EQ(qx_read_metadata_vmap(d.td, pd), 1) << sector;
            EXPECT_EQ(qx_ddf_vmap_validate(d.td, pd, 0), 0);
        }
    }
}

TEST_F(DdfVmapEdges, LengthBeyondTheDrivesPagesIsRefused) {
    pdisk* pd = d->pds[1];
    pd->ddf_vmap_bytelen = (d->td->maxpages + 1) * 4;
    EXPECT_EQ(qx_read_metadata_vmap(d->td, pd), -22);
    EXPECT_EQ(qx_ddf_write_vmap(&d->root, pd), -22);
}

TEST_F(DdfVmapEdges, CheckOfADriveStopsAtTheFirstFailure) {
    // Every read of the anchor's search fails, each on every attempt (a read error alone is read again).
    constexpr int kAnchorSearchReads = 64 * QX_DDF_IO_ATTEMPTS;
    EXPECT_EQ(qx_ddf_vmap_check_tdisk(d->td, 0), 0);
    struct {
        const char* name;
        std::function<void()> spoil, mend;
        int32_t rc;
    } cases[] = {
        {"unconfigured drive", [&] { d->td->status = QX_TD_UNCONFIGURED; }, [&] { d->td->status = QX_TD_ONLINE; }, -75},
        {"bad tier device", [&] { d->td->vdiskmap[1] = 20; }, [&] { d->td->vdiskmap[1] = 1; }, -74},
        {"missing member", [&] { d->root.pdisks[2].ref = 0x0FFF0000; }, [&] { d->root.pdisks[2].ref = 0x0C0C0003; }, -73},
        {"anchor unreadable", [&] { d->members[0]->fail_next(dir::read, -6, kAnchorSearchReads); }, [&] { d->members[0]->faults.clear(); }, -82},
        {"map differs", [&] { qx_tpage_set_vpage(d->td, 3, 4); }, [&] { qx_tpage_set_vpage(d->td, 3, 3); }, -52},
    };
    for (auto& c : cases) {
        c.spoil();
        EXPECT_EQ(qx_ddf_vmap_check_tdisk(d->td, 0), c.rc) << c.name;
        c.mend();
        d->td->status = QX_TD_ONLINE;
    }
}

TEST_F(DdfVmapEdges, BackgroundCheckRotatesOverMembers) {
    d->root.run = 1;
    d->root.scans_active = 1;
    EXPECT_EQ(qx_vmap_background_check(d->td), 0);
    // Spoil a word on the second slow member only: found when the rotation reaches it.
    uint8_t w[4];
    ddf_put_be32(w, qx_vmap_word(1, 5));
    pdisk* pd = d->pds[2];
    std::vector<uint8_t> sector(pd->secsize);
    uint64_t lba = pd->ddf_vmap_lba + 4 * 1000 / pd->secsize;  // tpage 1000 is on the slow tier at vpage 0
    d->members[2]->read(lba, sector.data(), pd->secsize);
    memcpy(sector.data() + 4 * 1000 % pd->secsize, w, 4);
    d->members[2]->write(lba, sector.data(), pd->secsize);
    EXPECT_EQ(qx_vmap_background_check(d->td), 2) << "a mismatch and a checksum error";
    EXPECT_EQ(d->root.mismatch, 1u);
    d->root.scans_active = 0;
    EXPECT_EQ(qx_vmap_background_check(d->td), -1);
}

}  // namespace
