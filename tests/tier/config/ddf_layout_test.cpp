// The metadata layout of a member: pointers for fresh layouts in both placement modes and layout
// versions, pointers taken from a primary header, the layout check, and the refusals of layouts that
// would overlap or outgrow their reserve.
#include <gtest/gtest.h>

#include <cstring>

#include "testhost.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"

namespace {

class DdfLayout : public ::testing::Test {
  protected:
    zid root{};
    pdisk pd{};

    void SetUp() override {
        th::clear_printed();
        qx_zid_set_defaults(&root);
        qx_zid_bind_params(&root);
        root.display_lvl = 0;
        qx_global_zid = &root;
        member(1000000000ull, 512);
    }
    void TearDown() override { qx_global_zid = nullptr; }

    void member(uint64_t sectors, uint32_t sector_bytes) {
        qx_clear_pdisk(&pd, 0);
        pd.status = QX_PD_CONFIGURED;
        pd.config = 32;
        pd.secsize = (uint16_t)sector_bytes;
        pd.p_sectsize = (uint16_t)sector_bytes;
        pd.ddf_secsize = sector_bytes;
        pd.ddf_sectsize_shift = 0;
        pd.addr_shift = sector_bytes == 4096 ? 12 : 9;
        pd.raw_size = sectors;
        pd.maxaddr = sectors * sector_bytes;
        pd.tnum = 0;
    }
};

TEST_F(DdfLayout, NormalModeVersionZero) {
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 100000 * 4, 1024), 0);
    EXPECT_EQ(pd.ctrl_off, 1u);
    EXPECT_EQ(pd.pdrec_off, 2u);
    EXPECT_EQ(pd.vdrec_off, 18u);
    EXPECT_EQ(pd.vdcfg_off, 20u);
    EXPECT_EQ(pd.pddata_off, 36u);
    EXPECT_EQ(pd.vslog_off, 37u);
    EXPECT_EQ(pd.vmap_lba_off, 39u);
    EXPECT_EQ(pd.cnt_lba_off, 2097191u);
    EXPECT_EQ(pd.active_meta_size, 2097258u);
    EXPECT_EQ(pd.ddf_anchor, 999999999u);
    EXPECT_EQ(pd.anchor2_lba, 999999952u);
    EXPECT_EQ(pd.ddf_prihdr, 997902741u);
    EXPECT_EQ(pd.ddf_vmap_lba, 997902780u);
    EXPECT_EQ(pd.ddf_cnt, 999999932u);
    EXPECT_EQ(pd.ddf_anchor - (pd.ddf_cnt + pd.cnt_len), 65u);
    EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
    EXPECT_EQ(pd.ddf_errors, 0u);
}

TEST_F(DdfLayout, VersionOneHasMapSizedArea) {
    pd.layout_version = 1;
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 400000, 1024), 0);
    EXPECT_EQ(pd.vmap_len, 782u);
    EXPECT_EQ(pd.cnt_lba_off, 39u + 782u);
    EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
}

// Versions 1-4 keep the counters right after the page map; every other version, the one this system writes
// among them, keeps the map in the fixed area, where it grows in place.
TEST_F(DdfLayout, OnlyTheEarlyVersionsKeepAMapSizedArea) {
    for (uint32_t v : {0u, 1u, 2u, 3u, 4u, 5u, QX_DDF_LAYOUT_OWN}) {
        SCOPED_TRACE(v);
        member(1000000000ull, 512);
        pd.layout_version = v;
        ASSERT_EQ(qx_init_metadata_pointers(&pd, 400000, 1024), 0);
        const bool early = v >= 1 && v <= 4;
        EXPECT_EQ(pd.cnt_lba_off, 39u + (early ? 782u : 2097152u));
        EXPECT_EQ(qx_ddf_layout_map_grows(&pd), !early);
    }
}

TEST_F(DdfLayout, FixedOffsetMode) {
    pd.vmapcnt_off_mode = 1;
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 400000, 1024), 0);
    EXPECT_EQ(pd.ddf_prihdr, 999999912u);
    EXPECT_EQ(pd.ddf_prihdr + pd.vslog_off + pd.vslog_len - 1, 999999950u);
    EXPECT_EQ(pd.ddf_vmap_lba, 8192u);
    EXPECT_EQ(pd.ddf_cnt, 253952u);
    EXPECT_EQ(pd.active_meta_size, 104u);
    EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
}

TEST_F(DdfLayout, FourKSectorMember) {
    member(1ull << 30, 4096);  // 4 TiB
    root.default_max_metadata_size = 0x80000000u;
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 4 * 1000000, 1024), 0);
    EXPECT_EQ(pd.rsvd_meta_size, 0x80000000u >> 12);
    EXPECT_EQ(pd.pdrec_len, 2u);
    EXPECT_EQ(pd.vdcfg_len, 2u);
    EXPECT_EQ(pd.cnt_lba_off - pd.vmap_lba_off, 0x40000000u / 4096);
    EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
    EXPECT_TRUE(qx_ddf_vmap_fits(&pd));
}

TEST_F(DdfLayout, MapRunningIntoCountersIsRefused) {
    // Fixed offsets leave 120 MiB for the map: 31,457,280 pages fit, one more does not.
    pd.vmapcnt_off_mode = 1;
    EXPECT_EQ(qx_init_metadata_pointers(&pd, 0x7800000u, 1024), 0);
    EXPECT_EQ(qx_init_metadata_pointers(&pd, 0x7800000u + 4, 1024), QX_ERROR_METADATA_GUARD);
    EXPECT_GE(qx_ddf_check_layout(&pd), 1u);
    // The end area's fixed 1 GiB holds 268,435,456 pages.
    member(1ull << 40, 512);
    root.default_max_metadata_size = 0xF0000000u;
    EXPECT_EQ(qx_init_metadata_pointers(&pd, 0x40000000u, 1024), 0);
    EXPECT_EQ(qx_init_metadata_pointers(&pd, 0x40000000u + 512, 1024), QX_ERROR_METADATA_GUARD);
}

TEST_F(DdfLayout, ActiveMetadataAboveReserveIsAnError) {
    root.default_max_metadata_size = 0x10000;  // the single-device product's 64 KiB
    EXPECT_EQ(qx_init_metadata_pointers(&pd, 0, 0), 0) << "records alone fit";
    EXPECT_EQ(qx_init_metadata_pointers(&pd, 400000, 1024), QX_ERROR_RANGE);
    EXPECT_TRUE(th::printed("exceeds reserve limit"));
}

TEST_F(DdfLayout, VersionLookup) {
    EXPECT_EQ(qx_ddf_layout_version("CC000003"), 3u);
    EXPECT_EQ(qx_ddf_layout_version(DDF_REV), QX_DDF_LAYOUT_OWN) << "the layout this system writes";
    EXPECT_EQ(qx_ddf_layout_version("CC000006"), 0u);
    EXPECT_EQ(qx_ddf_layout_version("cc000001"), 0u);
    EXPECT_EQ(qx_ddf_layout_version("CC000005"), 5u);
}

ddf_header primary_with_lengths() {
    ddf_header h;
    memset(&h, 0xFF, sizeof h);
    h.controller_data = 1;
    h.controller_data_len = 1;
    h.physical_record_len = 16;
    h.virtual_record_len = 2;
    h.config_record_len = 16;
    h.physical_data_len = 1;
    h.vendorlog_len = 2;
    h.config_record_sectors = 2;
    h.max_partitions = 8;
    return h;
}

TEST_F(DdfLayout, SectionOffsetsFromPrimaryHeader) {
    pd.ddf_anchor = 999999999;
    pd.ddf_prihdr = 997902741;
    ddf_header h = primary_with_lengths();
    ASSERT_EQ(qx_ddf_set_section_offsets(&pd, &h), 0);
    EXPECT_EQ(pd.vslog_off, 37u);
    EXPECT_EQ(pd.active_meta_size, 999999999u - 997902741u);

    struct {
        uint32_t config_len;
        int32_t rc;
    } lens[] = {{514, 0}, {515, -22}};
    for (auto c : lens) {
        h = primary_with_lengths();
        h.config_record_len = c.config_len;
        EXPECT_EQ(qx_ddf_set_section_offsets(&pd, &h), c.rc) << c.config_len;
    }
    struct {
        uint16_t sectors, partitions;
        uint32_t configrecord_len, vdcfg_count;
    } picks[] = {{3, 0, 2, 8}, {1, 9, 1, 8}, {2, 3, 2, 3}};
    for (auto c : picks) {
        h = primary_with_lengths();
        h.config_record_sectors = c.sectors;
        h.max_partitions = c.partitions;
        ASSERT_EQ(qx_ddf_set_section_offsets(&pd, &h), 0);
        EXPECT_EQ(pd.configrecord_len, c.configrecord_len);
        EXPECT_EQ(pd.vdcfg_count, c.vdcfg_count);
    }
    h = primary_with_lengths();
    h.controller_data = 0xFFFFFFF0u;
    h.physical_record_len = 512;
    h.virtual_record_len = 512;
    EXPECT_EQ(qx_ddf_set_section_offsets(&pd, &h), -22) << "offsets that wrap are refused";
}

TEST_F(DdfLayout, ConvertAndStoreLoadOffsets) {
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 0, 0), 0);
    tdisk td{};
    td.num = 0;
    td.maxpages = 100000;
    ASSERT_EQ(qx_convert_metadata_pointers(&pd, &td), 0);
    EXPECT_EQ(pd.ddf_vmap_bytelen, 400000u);
    EXPECT_EQ(pd.vmap_len, 782u);
    EXPECT_EQ(pd.cnt_lba_off, pd.vmap_lba_off + 2097152u);
    tdentry e[7];
    for (auto& x : e) qx_ddf_blank_tdentry(&x);
    qx_store_vmap_offsets(&pd, e);
    EXPECT_EQ(e[0].vmap_lba_off, pd.vmap_lba_off);
    EXPECT_EQ(e[0].cnt_bytes, 1024u);
    EXPECT_EQ(e[1].vmap_lba_off, 0xFFFFFFFFu);

    pdisk other = pd;
    other.ddf_vmap_lba = other.ddf_cnt = 0;
    qx_load_vmap_offsets(&other, &e[0]);
    EXPECT_EQ(other.ddf_vmap_lba, pd.ddf_vmap_lba);
    EXPECT_EQ(other.ddf_cnt, pd.ddf_cnt);
    EXPECT_EQ(other.vmap_len, 782u);
}

TEST_F(DdfLayout, LayoutCheckCountsEachViolation) {
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 400000, 1024), 0);
    pd.ddf_cnt = pd.ddf_anchor;  // counters at the anchor: beyond anchor2 and at the anchor
    EXPECT_EQ(qx_ddf_check_layout(&pd), 2u);
    EXPECT_EQ(pd.ddf_errors, 2u);
    pd.config = QX_NONE;
    EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
}

}  // namespace

namespace {

TEST_F(DdfLayout, AddingTheMapToALayoutWithout) {
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 0, 0), 0);
    uint32_t active = pd.active_meta_size;
    pd.exclude = 2;
    pd.page_sectors = 8192;
    tdisk td{};
    td.maxpages = 100000;
    ASSERT_EQ(qx_add_metadata_pointers(&pd, &td), 0);
    EXPECT_EQ(pd.active_meta_size, active + 2097152u + 2u);
    EXPECT_EQ(pd.ddf_anchor - pd.ddf_prihdr, pd.active_meta_size);
    EXPECT_EQ(pd.ddf_cnt - pd.ddf_vmap_lba, 2097152u);
    EXPECT_EQ(pd.move_lo_sector, 2u * 8192);
    EXPECT_EQ(pd.move_hi_sector, pd.ddf_prihdr - 1);
    EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
}

}  // namespace

namespace {

// A drive made, deleted and made again over the same member: the map area is added once, given back on
// delete, and the member's size without a map is kept, whichever layout the member started from (the
// initialiser's, a stand-alone member's with its counter record, or one still holding a deleted drive's
// area as metadata written before the give-back left it).
TEST_F(DdfLayout, AMapAreaIsAddedOnceAndGivenBack) {
    struct Case {
        const char* start;
        uint32_t cnt_bytes;
        bool leftover_area;
    } cases[] = {{"initialised", 0, false}, {"stand-alone", 1024, false}, {"deleted drive's area kept", 1024, true}};
    tdisk td{};
    td.maxpages = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(qx_init_metadata_pointers(&pd, 0, c.cnt_bytes), 0);
        const uint32_t without = pd.active_meta_size;
        if (c.leftover_area) {
            ASSERT_EQ(qx_add_metadata_pointers(&pd, &td), 0);
            pd.vmap_len = 0;  // as found at a start: no drive entry names the map
        }
        const uint32_t area = 2097152u + 2u;
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(qx_add_metadata_pointers(&pd, &td), 0) << round;
            EXPECT_EQ(pd.active_meta_size, without + area) << round;
            EXPECT_EQ(pd.ddf_anchor - pd.ddf_prihdr, pd.active_meta_size);
            EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
            qx_remove_metadata_pointers(&pd);
            EXPECT_EQ(pd.active_meta_size, without) << round;
            EXPECT_EQ(pd.ddf_anchor - pd.ddf_prihdr, without);
            EXPECT_EQ(pd.ddf_vmap_bytelen, 0u);
            EXPECT_EQ(qx_ddf_check_layout(&pd), 0u);
        }
    }
}

// Metadata larger than the member: refused, with no primary header, instead of an LBA wrapped to the end.
TEST_F(DdfLayout, MetadataLargerThanTheMemberDoesNotWrap) {
    member(262144, 512);  // 128 MiB: no room for the 1 GiB page-map area
    ASSERT_EQ(qx_init_metadata_pointers(&pd, 0, 1024), 0);
    tdisk td{};
    td.maxpages = 32;
    pdisk trial = pd;
    EXPECT_EQ(qx_add_metadata_pointers(&trial, &td), QX_ERROR_METADATA_GUARD);
    EXPECT_EQ(trial.ddf_prihdr, 0u);
    EXPECT_EQ(qx_convert_metadata_pointers(&trial, &td), QX_ERROR_METADATA_GUARD);
    EXPECT_EQ(trial.ddf_prihdr, 0u);
    EXPECT_GE(qx_ddf_drive_meta_sectors(&pd), 2097152u);
    member(50, 512);
    EXPECT_EQ(qx_init_metadata_pointers(&pd, 0, 0), QX_ERROR_RANGE);
    EXPECT_EQ(pd.ddf_prihdr, 0u);
}

}  // namespace
