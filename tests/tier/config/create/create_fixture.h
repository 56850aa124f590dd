// A root on the test host with members of a few GiB on sparse storage; the metadata reserve takes the
// top 2 GiB of each member, so a member of 3 GiB has 1 GiB for partitions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "testhost.h"

namespace create_test {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kReserve = 2 * kGiB;

// Each test starts on a freshly booted root with the host paths reset. A creation test binds
// members, fills the setup record through setup_vdisk, calls the engine, then reads the new slot
// from the same record.
class CreateTest : public ::testing::Test {
  public:
    zid* z = nullptr;
    void SetUp() override {
        z = th::boot_root();
        th::reset_paths();
    }
    void TearDown() override { th::shutdown_root(); }

    // A member with `usable_mib` MiB for partitions above its metadata reserve.
    static std::shared_ptr<th::Member> member(uint64_t usable_mib, uint32_t sector = 512) {
        // The reserve is added before dividing into sectors: 8 usable MiB at 512 bytes gives 16384
        // + 4194304 = 4210688 sectors.
        return th::make_member((usable_mib * kMiB + kReserve) / sector, sector);
    }
    static std::shared_ptr<th::Member> member_of(uint64_t usable_mib, uint32_t sector = 512) {
        return member(usable_mib, sector);
    }
    pdisk* bind(uint64_t usable_mib, uint32_t sector = 512, uint32_t media = 1) {
        return th::bind_new_member(member(usable_mib, sector), media);
    }
    qx_vdisk_setup* vs() { return qx_vdisk_setup_of(z); }
    // Clears the whole record first, so a previous creation's result in `assigned` is lost: read
    // it before calling this again. Members go in by number, so they must already be bound. A
    // member without an entry in `sizes` gets size 0.
    void setup_vdisk(uint32_t mode, std::vector<pdisk*> pds, uint32_t page_bytes = (uint32_t)kMiB,
                     std::vector<uint64_t> sizes = {}) {
        memset(vs(), 0, sizeof *vs());
        vs()->mode = mode;
        vs()->count = (uint8_t)pds.size();
        for (size_t i = 0; i < pds.size(); i++) {
            vs()->pdisk[i] = pds[i]->num;
            vs()->size[i] = i < sizes.size() ? sizes[i] : 0;
        }
        vs()->page_size = page_bytes;
        vs()->tier = 2;
    }
    // The state a refused creation must leave as it was.
    struct Books {
        // Raw bytes of the full tables, unused slots included, so a stray write to any slot shows
        // up.
        std::vector<uint8_t> pdisks, vdisks;
        uint32_t active_vdisks[QX_MAX_VDISKS];
        uint8_t numv, nump_used, nump_unconfig, nump_left;
    };
    Books books() {
        Books b;
        b.pdisks.assign((uint8_t*)z->pdisks, (uint8_t*)(z->pdisks + QX_MAX_PDISKS));
        b.vdisks.assign((uint8_t*)z->vdisks, (uint8_t*)(z->vdisks + QX_MAX_VDISKS));
        memcpy(b.active_vdisks, z->active_vdisks, sizeof b.active_vdisks);
        b.numv = z->numv;
        b.nump_used = z->nump_used;
        b.nump_unconfig = z->nump_unconfig;
        b.nump_left = z->nump_left;
        return b;
    }
    // Take one snapshot before the refused call and one after it. The checks are non-fatal, so one
    // run reports every part that differs.
    void expect_same(const Books& a, const Books& b) {
        EXPECT_TRUE(a.pdisks == b.pdisks) << "member records changed";
        EXPECT_TRUE(a.vdisks == b.vdisks) << "tier-device records changed";
        EXPECT_EQ(memcmp(a.active_vdisks, b.active_vdisks, sizeof a.active_vdisks), 0);
        EXPECT_EQ(a.numv, b.numv);
        EXPECT_EQ(a.nump_used, b.nump_used);
        EXPECT_EQ(a.nump_unconfig, b.nump_unconfig);
        EXPECT_EQ(a.nump_left, b.nump_left);
    }
    // Matches the text anywhere in the log, so clear the log before the call under test, or an
    // older line still there could match.
    bool ret_log_has(const char* text) { return strstr(qx_log_ret_text(z), text) != nullptr; }
    void clear_ret_log() { qx_log_ret_clear(z); }
};

}  // namespace create_test
