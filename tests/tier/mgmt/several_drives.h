// A machine of several drives for the management tests: drive 0 tiered over members 0 (fast) and 1
// (slow), its tier devices 64 MiB at the start of each; drive 1 tiered over members 2 and 3, its tier
// devices 64 MiB from 4 MiB on, behind a 2 MiB stand-alone tier device at the start of member 2; and a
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
    static constexpr uint32_t kFrontVdisk = 2;  // the stand-alone tier device at the start of member 2
    static constexpr uint32_t kLoneVdisk = 5;   // the stand-alone tier device on member 0, on a host LUN
    static constexpr uint64_t kLoneBase = 0x100000, kTierSectors = 0x20000;  // member sectors
    static constexpr uint64_t kLoneStampSectors = 4 * kMiB / 512;

    void SetUp() override {
        MgmtTest::SetUp();
        start_service();
        z->run = 1;
        for (int i = 0; i < 4; i++) ASSERT_NE(bind(1024), nullptr);
        for (const char* line : {"-c v r=15 d=0 s=20000", "-c v r=15 d=1 s=20000", "-c t m=32 v=0,1",
                                 "-c v r=15 d=2 s=1000", "-c v r=15 d=2 b=2000 s=20000",
                                 "-c v r=15 d=3 b=2000 s=20000", "-c t m=32 v=3,4", "-c v r=15 d=0 b=100000 s=20000",
                                 "-s c=150 v=5"})
            ASSERT_EQ((send(line), last_rc), 0) << line;
        ASSERT_EQ(z->numt, 2u);
        for (uint32_t t = 0; t < 2; t++) {
            z->tdisks[t].on = 0;
            stamp_drive(&z->tdisks[t]);
        }
        lone_vref = z->vdisks[kLoneVdisk].vref;  // a start numbers the devices afresh
        stamp_lone();
        drives = th::image_drives(z, true);
        lone = read_lone();
    }

    // The next start, its metadata service running as the host's does.
    void restart_serving() {
        restart();
        ASSERT_NE(z, nullptr);
        start_service();
        z->run = 1;
    }

    // The host LUN of the stand-alone device, or null when it shows none.
    hlun* lone_lun() {
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++)
            if (z->hluns[n].status != QX_NONE && z->hluns[n].type == QX_LUN_VDISK && z->hluns[n].v < QX_MAX_VDISKS &&
                z->vdisks[z->hluns[n].v].vref == lone_vref)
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

    // Every drive of `drives` online on its own LUN with the data the host wrote.
    std::string drives_whole() {
        std::string out;
        for (const th::DriveImage& d : drives) {
            tdisk* td = nullptr;
            for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
                if (qx_get_configured_tdisk(z, t) && z->tdisks[t].tref == d.tref) td = &z->tdisks[t];
            if (!td) continue;  // restart_difference says it
            const std::string name = "tDrive[" + std::to_string(td->num) + "] ";
            if (td->status != QX_TD_ONLINE) out += name + "not online\n";
            else if (td->lun >= QX_MAX_HLUNS || z->hluns[td->lun].type != QX_LUN_TDISK || z->hluns[td->lun].t != td->num)
                out += name + "not on its LUN\n";
        }
        return out + th::restart_difference(drives, z, true);
    }
    std::string lone_whole() {
        if (!lone_lun()) return "the stand-alone device is not on a LUN";
        return read_lone() == lone ? "" : "the stand-alone device's LUN shows other data";
    }

    // What member `p` holds in its first `sectors` sectors, as a hash.
    static uint64_t member_hash(uint32_t p, uint64_t sectors) {
        std::vector<uint8_t> b(sectors * 512);
        th::devices().at(p).member->read(0, b.data(), b.size());
        uint64_t h = 14695981039346656037ull;
        for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
        return h;
    }

    // What member `p` holds in its first and its last `sectors` sectors (a blank member's records, a boot
    // image and a fill go there), as a hash.
    static uint64_t member_ends_hash(uint32_t p, uint64_t sectors) {
        th::Member& m = *th::devices().at(p).member;
        std::vector<uint8_t> b(sectors * 512);
        uint64_t h = 14695981039346656037ull;
        for (uint64_t lba : {uint64_t(0), m.sectors - sectors}) {
            m.read(lba, b.data(), b.size());
            for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
        }
        return h;
    }

    uint32_t lone_vref = 0;
    std::vector<th::DriveImage> drives;
    std::vector<std::vector<uint8_t>> lone;
};

}  // namespace mgmt_test
