// Host LUNs: identity bytes field by field, preparation order and the cap of 8, registration through the
// test host's paths with its failures, duplicates, forced and full unregistration, the RAM drive.
#include "create_fixture.h"

namespace create_test {
namespace {

std::string field(const char* p, size_t n) { return std::string(p, n); }

class HlunTest : public CreateTest {
  protected:
    th::Created drive(bool mount = false) {
        th::CreateDesc d;
        d.mount = mount;
        d.tier[0].members = {member_of(8)};
        d.tier[1].members = {member_of(16)};
        return th::create_drive(d);
    }
};

TEST_F(HlunTest, EngineAndDriveIdentityOfBothControllerTypes) {
    qx_set_vendor_info(z);
    EXPECT_EQ(field(z->vendor, 8), "QUOLBEX ");
    EXPECT_EQ(field(z->product, 40), "Brantlock" + std::string(31, ' '));
    EXPECT_EQ(field(z->rev, 8), "2.1     ");
    EXPECT_EQ(field(z->serialnum, 20), "BL000000" + std::string(12, ' '));
    th::Created r = drive();
    ASSERT_EQ(r.rc, 0);
    tdisk* td = r.td;
    td->tref = 0x00ABCDEF;
    qx_build_hlun_names(td, 3);
    // The number is the reference's last decimal digit (0xABCDEF is 11259375), not the slot.
    EXPECT_EQ(field(td->productid, 32) + field(td->spare_text, 8), "T05 Brantlock" + std::string(27, ' '));
    EXPECT_EQ(field(td->serialnum, 20), "00ABCDEF" + std::string(12, '\0'));
    EXPECT_EQ(field(td->rev, 8), std::string("2.1 \0\0\0\0", 8));
    EXPECT_EQ(field(td->name, 40), std::string(40, ' '));
    hlun* e = &z->hluns[0];
    e->lun = 0;
    qx_prep_tdisk_hlun(e, td);
    EXPECT_EQ(field(e->product, 16), "T05 Brantlock   ");
    EXPECT_EQ(field(e->serialnum, 20), "00ABCDEF" + std::string(12, ' ')) << "zeros become blanks in the entry";
    EXPECT_EQ(e->wwn, (0x53A9E61ull << 36) | 0x00ABCDEFu);
    EXPECT_EQ(e->trim, 1) << "a solid-state fast tier";
    EXPECT_EQ(e->type, QX_LUN_TDISK);

    qx_set_controller_type(z, 3);
    qx_set_vendor_info(z);
    EXPECT_EQ(field(z->vendor, 8), "NVMe    ");
    qx_build_hlun_names(td, 3);
    EXPECT_EQ(field(td->name, 40), "NVMe     Pellmor3" + std::string(23, ' '));
    EXPECT_EQ(field(td->serialnum, 20), std::string("00abcdef\0", 9) + std::string(11, ' '));
    EXPECT_EQ(field(td->productid, 14), "QuolbexR410KTZ");
}

// What the host knows a drive or device by stays when a rescan, reset or start gives it another slot, and
// a drive's product keeps the " T0" and digit by which the discovery of other drivers' disks skips ours.
TEST_F(HlunTest, ProductIdsComeFromTheReferenceNotTheSlot) {
    qx_set_vendor_info(z);
    th::Created r = drive();
    ASSERT_EQ(r.rc, 0);
    pdisk* p = bind(8);
    setup_vdisk(QX_VD_SINGLE, {p});
    ASSERT_EQ(qx_create_single_vdisk(z), 0);
    vdisk* vd = &z->vdisks[vs()->assigned];
    struct Case {
        uint32_t ref;
        const char* drive;
        const char* device;
    } const kCases[] = {{0x00000001u, "T01", "VDRIVE01"}, {0xFFFFFFFEu, "T04", "VDRIVE94"},
                        {0x12000000u, "T08", "VDRIVE88"}, {0x00000064u, "T00", "VDRIVE00"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ref);
        r.td->tref = vd->vref = c.ref;
        for (uint32_t slot : {0u, 6u}) {
            r.td->num = (uint8_t)slot;
            vd->num = (uint8_t)slot;
            qx_build_hlun_names(r.td, slot);
            hlun* e = &z->hluns[0];
            e->lun = 0;
            qx_prep_tdisk_hlun(e, r.td);
            EXPECT_EQ(field(e->product, 16), std::string(c.drive) + " Brantlock   ");
            qx_prep_vdisk_hlun(e, vd);
            EXPECT_EQ(field(e->product, 16), std::string(c.device) + "        ");
        }
    }
}

TEST_F(HlunTest, TextsWithoutTerminatorAreBounded) {
    memset(z->vendor, 'V', 8);
    memset(z->product, 'P', 40);
    memset(z->serialnum, 'S', 20);
    z->controller_type = 3;
    th::Created r = drive();
    ASSERT_EQ(r.rc, 0);
    qx_build_hlun_names(r.td, 1);
    EXPECT_EQ(field(r.td->name, 17), "VVVVVVVV Pellmor1");
    z->controller_type = 0;
    r.td->mode = QX_MODE_RAM;
    qx_build_hlun_names(r.td, 1);
    EXPECT_EQ(field(r.td->productid, 18), std::string("VVVVVVVV ZID 0001\0", 18));
    EXPECT_EQ(field(r.td->serialnum, 20), std::string(20, 'S'));
    r.td->mode = QX_MODE_TIERED;
}

TEST_F(HlunTest, VdiskAndPassThroughEntries) {
    qx_set_vendor_info(z);
    pdisk* hdd = bind(8, 512, 0);
    setup_vdisk(QX_VD_SINGLE, {hdd});
    ASSERT_EQ(qx_create_single_vdisk(z), 0);
    vdisk* vd = &z->vdisks[vs()->assigned];
    vd->vref = 0x1234ABCD;
    hlun* e = &z->hluns[2];
    e->lun = 2;
    qx_prep_vdisk_hlun(e, vd);
    EXPECT_EQ(field(e->product, 40), "VDRIVE41" + std::string(32, ' ')) << "0x1234ABCD is 305441741";
    EXPECT_EQ(field(e->revision, 8), "000     ");
    EXPECT_EQ(field(e->serialnum, 20), std::string("1234ABCD\0", 9) + std::string(11, ' '));
    EXPECT_EQ(field(e->name, 16), "V00 Brantlock   ");
    EXPECT_EQ(e->trim, 0) << "hard disks only";
    EXPECT_EQ(e->size, vd->config_size);
    EXPECT_EQ(vd->lun, 2u);
    // A pass-through member above 2 TB with the limit set: only the LUN's size is cut.
    pdisk* big = th::bind_new_member(th::make_member((3ull << 40) / 512));
    ASSERT_NE(big, nullptr);
    uint64_t raw = big->raw_size;
    z->limit_2tb = 1;
    e = &z->hluns[3];
    e->lun = 3;
    qx_prep_pdisk_hlun(e, big);
    EXPECT_EQ(e->size, 0xFFFFFFFFull);
    EXPECT_EQ(big->raw_size, raw);
    EXPECT_TRUE(th::printed("  Limiting size to 2TB\n") || th::printed("Limiting size to 2TB"));
    EXPECT_EQ(field(e->vendor, 8), "SIMDISK ");
    EXPECT_EQ(e->type, QX_LUN_PDISK);
    // A number above 7 leaves the entry as it was.
    hlun copy = z->hluns[4];
    z->hluns[4].lun = 9;
    qx_prep_vdisk_hlun(&z->hluns[4], vd);
    EXPECT_EQ(z->hluns[4].dev_ptr, copy.dev_ptr);
}

TEST_F(HlunTest, PreparationOrderCapAndRegistration) {
    qx_set_vendor_info(z);
    std::vector<th::Created> drives;
    for (int i = 0; i < 2; i++) {
        drives.push_back(drive());
        ASSERT_EQ(drives.back().rc, 0);
        drives.back().td->status = QX_TD_OFFLINE;
    }
    // A stand-alone device that mounts itself, after the drives.
    pdisk* p = bind(8);
    setup_vdisk(QX_VD_SINGLE, {p});
    ASSERT_EQ(qx_create_single_vdisk(z), 0);
    z->vdisks[vs()->assigned].mount = 1;
    z->luns = (uint8_t)qx_prep_host_luns(z);
    ASSERT_EQ(z->luns, 3);
    EXPECT_EQ(z->hluns[0].type, QX_LUN_TDISK);
    EXPECT_EQ(z->hluns[0].t, drives[0].slot);
    EXPECT_EQ(z->hluns[1].t, drives[1].slot);
    EXPECT_EQ(z->hluns[2].type, QX_LUN_VDISK);
    // The second drive's registration fails: it stays offline, out of the active table; the rest go on.
    th::lun_faults().register_result = 0;
    z->hluns[1].dev_ptr = drives[1].td;
    ASSERT_EQ(qx_register_hlun(&z->hluns[0]), 0);
    z->hluns[0].status = QX_NONE;
    qx_unregister_tdisk(&z->hluns[0]);
    th::reset_paths();
    th::lun_faults().register_result = -1;
    int32_t rc = qx_register_host_luns(z);
    EXPECT_EQ(rc, 0) << "the last registration made succeeded";
    EXPECT_EQ(z->hluns[0].status, QX_OFFLINE);
    EXPECT_EQ(drives[0].td->status, QX_TD_OFFLINE);
    EXPECT_EQ(z->active_tdisks[drives[0].slot], QX_NONE);
    EXPECT_EQ(z->hluns[1].status, QX_TD_ONLINE);
    EXPECT_EQ(drives[1].td->status, QX_TD_ONLINE);
    EXPECT_EQ(th::path(0).lun, &z->hluns[1]) << "the first free path";
    EXPECT_EQ(th::path(0).product, "T0" + std::to_string(drives[1].td->tref % 10) + " Brantlock   ");
    EXPECT_EQ(th::path(1).lun, &z->hluns[2]);
    EXPECT_EQ(th::bus_changes().size(), 2u);
    // Unregistration: a refused one keeps the entry (254) unless forced.
    th::lun_faults().unregister_result = -2;
    EXPECT_EQ(qx_unregister_hlun(&z->hluns[1]), QX_ERROR_UNREGISTER);
    EXPECT_EQ(z->hluns[1].status, QX_OFFLINE);
    z->force_switch = 1;
    th::lun_faults().unregister_result = -2;
    EXPECT_EQ(qx_unregister_hlun(&z->hluns[1]), 0);
    z->force_switch = 0;
    EXPECT_EQ(z->hluns[1].status, QX_NONE);
    EXPECT_EQ(drives[1].td->lun, QX_NONE);
    EXPECT_EQ(qx_unregister_hlun(&z->hluns[1]), 0) << "a free entry: nothing to do";
    EXPECT_EQ(qx_unregister_all_hluns(z), 0);
    EXPECT_EQ(z->luns, 0);
    EXPECT_EQ(th::path(1).lun, nullptr);
}

// A drive the start cannot show yet (a member still to come) keeps its LUN free: those after it take the LUNs
// they had, the drive takes its own once whole, and another takes it only when no other LUN is free.
TEST_F(HlunTest, ADriveNotYetWholeKeepsItsLun) {
    qx_set_vendor_info(z);
    th::Created a = drive(), b = drive();
    ASSERT_EQ(b.rc, 0);
    a.td->status = QX_TD_FAILED;
    b.td->status = QX_TD_OFFLINE;
    z->luns = (uint8_t)qx_prep_host_luns(z);
    ASSERT_EQ(z->luns, 2);
    EXPECT_EQ(z->hluns[0].type, QX_LUN_NONE);
    EXPECT_EQ(z->hluns[0].status, QX_NONE);
    EXPECT_EQ(z->hluns[0].t, a.slot);
    EXPECT_EQ(z->hluns[1].t, b.slot);
    qx_register_host_luns(z);
    EXPECT_EQ(z->luns, 1) << "a kept LUN is not counted";
    EXPECT_EQ(z->hluns[1].status, QX_TD_ONLINE);
    EXPECT_EQ(qx_find_free_hlun(z), 2);
    EXPECT_EQ(qx_find_hlun_for(z, a.slot, QX_NONE), 0);
    EXPECT_EQ(qx_find_hlun_for(z, QX_NONE, 3), 2) << "a device with no kept LUN";
    for (uint32_t i = 2; i < QX_MAX_HLUNS; i++) z->hluns[i].status = 1;
    EXPECT_EQ(qx_find_free_hlun(z), 0) << "the kept LUN when no other is free";
    for (uint32_t i = 2; i < QX_MAX_HLUNS; i++) z->hluns[i].status = QX_NONE;
}

TEST_F(HlunTest, CapOfEightAndDuplicateRefs) {
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) z->hluns[i].status = 1;
    EXPECT_EQ(qx_find_free_hlun(z), QX_ERROR_INVALID);
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) z->hluns[i].status = QX_NONE;
    for (uint32_t p = 0; p < 10; p++) {
        pdisk* pd = bind(4);
        ASSERT_NE(pd, nullptr);
        pd->ddf_mount = 1;
        pd->config = QX_PD_CONFIG_WHOLE;  // as the scan leaves a member without devices whose records ask it
    }
    EXPECT_EQ(qx_prep_host_luns(z), (int32_t)QX_MAX_HLUNS);
    EXPECT_EQ(z->hluns[7].p, 7);
    // Two drive slots with one ref: each finds the other.
    th::Created a = drive(), b = drive();
    ASSERT_EQ(b.rc, 0);
    b.td->tref = a.td->tref;
    hlun ea = {}, eb = {};
    ea.type = eb.type = QX_LUN_TDISK;
    ea.t = (uint8_t)a.slot;
    eb.t = (uint8_t)b.slot;
    a.td->lun = 0;
    b.td->lun = 1;
    EXPECT_EQ(qx_check_hlun_id(&ea), QX_LUN_ERR_DUPLICATE);
    EXPECT_EQ(qx_check_hlun_id(&eb), QX_LUN_ERR_DUPLICATE);
    ea.t = 7;
    EXPECT_EQ(qx_check_hlun_id(&ea), QX_ERROR_GENERIC);
}

TEST_F(HlunTest, RamDriveWithoutMembers) {
    z->ram_disk = 1;
    ASSERT_EQ(qx_prep_host_luns(z), 1);
    hlun* e = &z->hluns[0];
    EXPECT_EQ(e->type, QX_LUN_RAM);
    EXPECT_EQ(e->size, 4096u);
    EXPECT_EQ(e->trim, 0);
    tdisk* td = &z->tdisks[e->t];
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(th::io(e, QX_RW_READ, 4088, buf), 0);
    for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);
}

TEST_F(HlunTest, DetachAndUsability) {
    th::Created r = drive(true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(qx_tdisk_unusable(r.td), 0);
    EXPECT_EQ(qx_detach_tdisk_from_host(r.td, 0, 1), 0);
    EXPECT_EQ(r.td->lun, QX_NONE);
    EXPECT_EQ(qx_detach_tdisk_from_host(r.td, 0, 1), QX_ERROR_UNREGISTER);
    r.td->status = QX_TD_FAILED;
    EXPECT_EQ(qx_tdisk_unusable(r.td), 1);
    r.td->status = QX_TD_ONLINE;
}

}  // namespace
}  // namespace create_test
