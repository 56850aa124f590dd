// Drives created through the product's creation on members of the test host, their metadata written in
// full, the engine stopped, and a new engine started over the same members through qx_tier_init.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "testhost.h"

namespace import_test {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kReserve = 2048 * kMiB;  // the default metadata reserve at each member's end

// What must come back from the members: the drive's geometry, map, counters, thresholds and identity,
// and its tier devices.
struct Snapshot {
    uint32_t tref = 0, mode = 0, init = 0, maxpages = 0, pages = 0, pagesize = 0, cpages = 0, cbase = 0;
    uint32_t sector_size = 0, vpages[2] = {}, excluded[3] = {}, create_time = 0, threshold = 0, policy = 0;
    uint64_t usedsize = 0, maxaddr = 0, rawsize = 0, vsize[2] = {}, rd_ios = 0, wr_ios = 0, rd_blocks = 0;
    uint64_t hi_activity_threshold = 0;
    std::string name, serial, vendor, product;
    std::vector<uint32_t> map;  // tier << 28 | vpage, per tpage
    std::vector<uint8_t> locked;
    struct Tier {
        uint32_t vref = 0, mode = 0, nump = 0, pagesize = 0, sector_size = 0, maxpages = 0;
        uint64_t config_size = 0;
        std::vector<uint32_t> members;
        std::vector<uint64_t> bases;
        bool operator==(const Tier&) const = default;
    } tier[2];
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(zid* z, const tdisk* td);
std::string diff(const Snapshot& a, const Snapshot& b);
int32_t slot_of(zid* z, uint32_t tref);

class ImportTest : public ::testing::Test {
  public:
    zid* z = nullptr;
    void SetUp() override {
        z = th::boot_root();
        qx_set_vendor_info(z);  // the identity the bind sets
    }
    void TearDown() override { th::shutdown_root(); }

    static std::shared_ptr<th::Member> member(uint64_t usable_mib, uint32_t sector = 512) {
        return th::make_member((usable_mib * kMiB + kReserve) / sector, sector);
    }
    // Create, write all metadata, stop; the new engine's root (null when the start-up failed).
    zid* create_and_restart(const th::CreateDesc& d, th::Created* out = nullptr);
    zid* restart();
    th::CreateDesc two_tier(uint32_t mode, uint32_t fast_mode, uint32_t slow_mode, uint32_t sector = 512,
                            uint32_t members_per_tier = 1) const;
};

}  // namespace import_test
