// A machine of several drives for the management tests: drive 0 tiered over members 0 (fast) and 1
// (slow), drive 1 tiered over members 2 and 3, each tier device 64 MiB at the start of its member; and a
// stand-alone tier device in the free space of member 0 (behind drive 0's fast tier) shown on its own host
// LUN. Every host page of both drives and every 4 MiB of the LUN carry a stamp; what the host reads of them
// is compared before and after a line and after each restart.
#pragma once

#include <string>
#include <vector>

#include "drive_check.h"
#include "mgmt_fixture.h"
#include "qx_hlun.h"

namespace mgmt_test {

class SeveralDrives : public MgmtTest {
  public:
    static constexpr uint32_t kLoneVdisk = 4;  // the stand-alone tier device on member 0
    static constexpr uint64_t kLoneBase = 0x100000, kTierSectors = 0x20000;  // member sectors
    static constexpr uint64_t kLoneStampSectors = 4 * kMiB / 512;

    void SetUp() override {
        MgmtTest::SetUp();
        start_service();
        z->run = 1;
        for (int i = 0; i < 4; i++) ASSERT_NE(bind(1024), nullptr);
        for (const char* line : {"-c v r=15 d=0 s=20000", "-c v r=15 d=1 s=20000", "-c t m=32 v=0,1",
                                 "-c v r=15 d=2 s=20000", "-c v r=15 d=3 s=20000", "-c t m=32 v=2,3",
                                 "-c v r=15 d=0 b=100000 s=20000", "-s c=150 v=4"})
            ASSERT_EQ((send(line), last_rc), 0) << line;
        ASSERT_EQ(z->numt, 2u);
        for (uint32_t t = 0; t < 2; t++) {
            z->tdisks[t].on = 0;
            stamp_drive(&z->tdisks[t]);
        }
        stamp_lone();
        drives = th::image_drives(z, true);
        lone = read_lone();
    }

    // The host LUN of the stand-alone device, or null when it shows none.
    hlun* lone_lun() {
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++)
            if (z->hluns[n].status != QX_NONE && z->hluns[n].type == QX_LUN_VDISK && z->hluns[n].v == kLoneVdisk)
                return &z->hluns[n];
        return nullptr;
    }
    void stamp_drive(tdisk* td) {
        hlun* lun = &z->hluns[td->lun];
        for (uint32_t tp = 0; tp < td->pages; tp++) {
            std::vector<uint8_t> s(lun->sector_size, 0);
            snprintf((char*)s.data(), s.size(), "drive %u page %u", (unsigned)td->num, tp);
            ASSERT_EQ(th::io(lun, QX_RW_WRITE, (uint64_t)tp * td->pagesize, s), 0);
        }
    }
    void stamp_lone() {
        hlun* lun = lone_lun();
        ASSERT_NE(lun, nullptr);
        for (uint64_t lba = 0; lba < kTierSectors; lba += kLoneStampSectors) {
            std::vector<uint8_t> s(lun->sector_size, 0);
            snprintf((char*)s.data(), s.size(), "lone device sector %llu", (unsigned long long)lba);
            ASSERT_EQ(th::io(lun, QX_RW_WRITE, lba, s), 0);
        }
    }
    // The stamped sectors of the stand-alone device as its LUN shows them; empty without the LUN.
    std::vector<std::vector<uint8_t>> read_lone() {
        std::vector<std::vector<uint8_t>> out;
        hlun* lun = lone_lun();
        for (uint64_t lba = 0; lun && lba < kTierSectors; lba += kLoneStampSectors) {
            std::vector<uint8_t> s(lun->sector_size, 0);
            if (th::io(lun, QX_RW_READ, lba, s, 10) != 0) s.assign(1, 0xEE);
            out.push_back(s);
        }
        return out;
    }

    // Drive `t` online on its own LUN with the data the host wrote.
    std::string drive_whole(uint32_t t) {
        tdisk* td = &z->tdisks[t];
        if (td->status != QX_TD_ONLINE) return "tDrive " + std::to_string(t) + " not online";
        if (td->lun >= QX_MAX_HLUNS || z->hluns[td->lun].type != QX_LUN_TDISK || z->hluns[td->lun].t != t)
            return "tDrive " + std::to_string(t) + " not on its LUN";
        std::vector<th::DriveImage> before;
        for (const th::DriveImage& d : drives)
            if (d.slot == t) before.push_back(d);
        // restart_difference compares the drives it is given with what the root holds now.
        std::string diff = th::restart_difference(before, z, true);
        return diff;
    }
    std::string lone_whole() {
        if (!lone_lun()) return "the stand-alone device is not on a LUN";
        return read_lone() == lone ? "" : "the stand-alone device's LUN shows other data";
    }

    std::vector<th::DriveImage> drives;
    std::vector<std::vector<uint8_t>> lone;
};

}  // namespace mgmt_test
