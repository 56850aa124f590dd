// Initialisers of the metadata copies from the engine's records: the boot parameters of the controller
// record in each of their cases, drive entries, and the identifier of a new tier device.
#include <gtest/gtest.h>

#include "meta_fixture.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"

namespace {

using meta_fixture::drive;
using meta_fixture::geometry;

// Every test gets a fresh drive and works on its first member. The tests change the root, drive or
// member structures in memory, run one or more initialisers and compare the resulting record,
// either field by field or as serialised bytes. pd points into d, so it is valid only while d
// lives.
class DdfInit : public ::testing::Test {
  protected:
    void SetUp() override {
        d = std::make_unique<drive>(geometry{});
        ASSERT_TRUE(d->ok);
        pd = d->pds[0];
        // Cleared so that an all-ones field expected later can only have been written by the
        // initialiser.
        memset(&c, 0, sizeof c);
    }
    std::unique_ptr<drive> d;
    pdisk* pd = nullptr;
    ddf_controller c;
};

TEST_F(DdfInit, ControllerBootParametersOfATieredDrive) {
    d->root.vdisks[0].config_size = 0x1000;
    d->root.vdisks[1].config_size = 0x2000;
    d->td->override_mode = 2;
    // A preference of 0 counts as none: the record shows it as 0xFFFFFFFF and tvalid stays 1.
    pd->secondary_pref[0] = 0;
    pd->secondary_pref[1] = 0xFFFFFFFF;
    d->root.boot_tier_ref = d->td->tref;
    // The record is built for the first member while the boot member is the second, so storing the
    // own reference of pd would fail the check.
    d->root.boot_pdisk_ref = d->pds[1]->ref;
    qx_ddf_init_controller_meta(&d->root, pd, &c);
    EXPECT_EQ(c.tvalid, 1);
    EXPECT_EQ(+c.tdisk_ref, d->td->tref);
    EXPECT_EQ(+c.pdisk_ref_boot, d->pds[1]->ref) << "the root's boot member, on every member";
    EXPECT_EQ(+c.boot_tdisk_ref, d->td->tref);
    EXPECT_EQ(+c.page_bytes, 512u * 8192);
    EXPECT_EQ(+c.boot_record_len, 1024);
    EXPECT_EQ(c.reserved_boot[7], 0);
    EXPECT_EQ(c.override_mode, 2);
    EXPECT_EQ(+c.tier_ref[0], d->pds[0]->ref);
    EXPECT_EQ(+c.tier_ref[1], d->pds[1]->ref);
    EXPECT_EQ(c.tier_nump[1], 2);
    EXPECT_EQ(+c.tier_size[1], 0x2000u);
    EXPECT_EQ(+c.tier_maxpages[0], 100u);
    EXPECT_EQ(c.same_device, 0);
    EXPECT_EQ(+c.secondary_pref[0], 0xFFFFFFFFu);

    // A real preference is carried through unchanged and raises tvalid from 1 to 3.
    pd->secondary_pref[0] = 5;
    qx_ddf_init_controller_meta(&d->root, pd, &c);
    EXPECT_EQ(c.tvalid, 3) << "with a secondary preference";
    EXPECT_EQ(+c.secondary_pref[0], 5u);
}

TEST_F(DdfInit, ControllerBootParametersWithoutADrive) {
    // Two drives with one ref: nothing described.
    d->root.tdisks[1].tref = d->td->tref;
    qx_ddf_init_controller_meta(&d->root, pd, &c);
    EXPECT_EQ(c.tvalid, 0);
    EXPECT_TRUE(th::printed("multiple tdisks with same ref"));
    EXPECT_EQ(+c.page_bytes, 0xFFFFFFFFu);
    EXPECT_EQ(+c.boot_record_len, 0xFFFF);
    // The duplicate is taken away again, since it would keep the cases below from being described.
    d->root.tdisks[1].tref = QX_NO_REF;

    // A member of no drive, with a stand-alone tier device booting.
    pd->tnum = QX_NONE;
    pd->exclude = 3;
    d->root.vdisks[0].pagesize = 8192;
    d->root.vdisks[0].sector_size = 512;
    d->root.vdisks[0].disk_map[1] = 0x0EEEEEEE;  // no member has this ref
    d->root.vdisk_boot = 1;
    qx_ddf_init_controller_meta(&d->root, pd, &c);
    EXPECT_EQ(c.tvalid, 2);
    // The base is the excluded pages times the page size in sectors: 3 * 8192 = 24,576.
    EXPECT_EQ(+c.tier_base[0], 3u * 8192);
    // The second map entry matches no member, so its base is all ones.
    EXPECT_EQ(+c.tier_base[1], ~0ull);
    // With neither a drive nor a booting tier device there is nothing to describe, and tvalid
    // falls from 2 to 0.
    d->root.vdisk_boot = 0;
    qx_ddf_init_controller_meta(&d->root, pd, &c);
    EXPECT_EQ(c.tvalid, 0);
}

TEST_F(DdfInit, HeadersAsTheirTableSays) {
    zid* z = &d->root;
    qx_ddf_init_headers(z);
    qx_ddf_init_anchor(z, pd);
    // This has to follow the anchor's initialiser, because the primary header takes its time from
    // the anchor.
    qx_ddf_init_primary_header(z, pd);
    uint8_t a[512], p[512];
    // The headers are compared in serialised form, which pins the byte offsets and the big-endian
    // order as well as the values.
    ddf_serialize_header(static_cast<ddf_header*>(z->ddf_anchor), a);
    ddf_serialize_header(static_cast<ddf_header*>(z->ddf_primary_hdr), p);
    EXPECT_EQ(ddf_be32(a), DDF_ANCHOR_SIG);
    EXPECT_EQ(0, memcmp(a + 8, DDF_IDENTITY_GUID, 24));
    EXPECT_EQ(0, memcmp(a + 32, "CC000009", 8));
    EXPECT_EQ(ddf_be32(a + 40), 0xFFFFFFFFu);  // anchor sequence
    EXPECT_EQ(a[48], 0xFF);                    // anchor open flag
    EXPECT_EQ(ddf_be64(a + 96), pd->ddf_prihdr);
    EXPECT_EQ(a[112], 0);
    EXPECT_EQ(ddf_be32(p), DDF_PRIMARY_SIG);
    EXPECT_EQ(ddf_be32(p + 40), 1u);
    EXPECT_EQ(p[48], 1);
    EXPECT_EQ(ddf_be32(p + 44), ddf_be32(a + 44)) << "the primary header copies the anchor's time";
    EXPECT_EQ(ddf_be64(p + 104), ~0ull);
    EXPECT_EQ(p[112], 1);
    EXPECT_EQ(ddf_be16(p + 128), 127);
    EXPECT_EQ(ddf_be16(p + 136), 16);
    EXPECT_EQ(ddf_be32(p + 192), pd->ctrl_off);
    EXPECT_EQ(ddf_be32(p + 248), pd->vslog_off);
    EXPECT_EQ(ddf_be32(p + 232), 0u);
    // The second half of the sector is filler.
    for (int i = 256; i < 512; i++) ASSERT_EQ(p[i], 0xFF) << i;
}

TEST_F(DdfInit, DriveEntryAndNegativeCreationTime) {
    tdentry e;
    qx_ddf_blank_tdentry(&e);
    d->td->create_time = 0xFFFFFFFF;
    d->td->numv = 2;
    d->td->nump = 3;
    qx_ddf_fill_tdentry(d->td, &e);
    EXPECT_EQ(+e.vref[1], d->root.vdisks[1].vref);
    EXPECT_EQ(+e.vmap_lba_off, 0xFFFFFFFFu) << "written per member just before the VS log";
    // The serialiser takes all seven entries, so the unused ones are blanked: a 128-byte header
    // and 7 * 128 bytes of entries make the 1024.
    tdentry all[7];
    all[0] = e;
    for (int i = 1; i < 7; i++) qx_ddf_blank_tdentry(&all[i]);
    ddf_vslog h;
    qx_ddf_init_vslog(&d->root, &h);
    uint8_t out[1024];
    ASSERT_EQ(ddf_serialize_vslog(&h, all, out), 1024);
    // Byte 122 of the first entry, which starts after the 128-byte header: the creation time
    // 0xFFFFFFFF is written as 0.
    EXPECT_EQ(ddf_be32(out + 128 + 122), 0u);
    // A single-tier drive names no slow tier device.
    d->td->vdiskmap[1] = QX_NONE;
    // Blanked again so that the second tier's values from the first fill cannot remain.
    qx_ddf_blank_tdentry(&e);
    qx_ddf_fill_tdentry(d->td, &e);
    EXPECT_EQ(+e.vref[1], 0xFFFFFFFFu);
    EXPECT_EQ(e.excluded[1], 0xFF);
    EXPECT_EQ(+e.vpages[1], 0u);
}

TEST_F(DdfInit, NewTierDeviceGuidHasAUniqueRef) {
    // The random bytes are readings of the performance counter, which follows the virtual clock: a
    // clock reading of 0x44xxxxxx makes the fourth byte 'D' and the reference 0x44000000 (the text ends at
    // the fourth byte).
    th::set_time_100ns(0x44100000);
    // The reference derived from the clock and the one after it are both in use, so the search has
    // to step twice, from 0x44000000 to 0x44000002.
    d->root.vdisks[2].vref = 0x44000000;
    d->root.vdisks[3].vref = 0x44000001;
    uint8_t guid[24];
    qx_ddf_new_vdisk_guid(guid, 4);
    EXPECT_EQ(qx_ddf_guid_ref(guid), 0x44000002u) << "stepped past both tier devices";
    EXPECT_EQ(0, memcmp(guid, "QUOLBEX 7e511", 13));
}

TEST_F(DdfInit, ImportOfAMembersState) {
    struct {
        uint16_t type, state;
        uint32_t status;
    } cases[] = {{2, 1, QX_PD_CONFIGURED}, {2, 0, QX_PD_RETURNING}, {0, 1, QX_PD_INITIALISED}, {0x1000, 0, 0}};
    for (auto k : cases) {
        ddf_pd_entry e;
        qx_ddf_init_pd_entry(&e);
        e.type = k.type;
        e.state = k.state;
        // One pd serves all the cases without a reset, so each import has to replace the status
        // left by the one before.
        qx_ddf_import_pd_state(&e, pd);
        EXPECT_EQ(pd->status, k.status) << k.type << "/" << k.state;
    }
    ddf_pd_entry e;
    pd->status = QX_PD_CONFIGURED;
    pd->legacy = 0;
    pd->scsi_type = 5;  // an optical device
    pd->ddf_type = 0;
    qx_ddf_fill_pd_entry(pd, &e);
    // Device type 5 shifted into the top four bits gives 0x5000, and the 2 of a configured member
    // makes it 0x5002.
    EXPECT_EQ(+e.type, 0x5000 | 2) << "the SCSI device type in the top four bits";
    // Cleared so that the 5 checked below can only come from the entry.
    pd->scsi_type = 0;
    qx_ddf_import_pd_state(&e, pd);
    EXPECT_EQ(pd->scsi_type, 5);
    EXPECT_EQ(pd->ddf_type, 5u);
    EXPECT_EQ(+e.ref, pd->ref);
    // The size on record leaves out the sectors reserved for metadata.
    EXPECT_EQ(+e.cfg_size, pd->raw_size - pd->rsvd_meta_size);
}

}  // namespace
