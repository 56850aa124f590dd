// Drives on members of the test host, changed in shape while a simulated scan work item serves the
// metadata requests, and started again from the same members through the engine's own start-up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "qx_convert.h"
#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_pscan.h"
#include "qx_vmap.h"
#include "simkernel.h"
#include "testhost.h"

namespace convert_test {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kReserve = 2048 * kMiB;  // the metadata reserve at each member's end
constexpr uint32_t kPageBytes = (uint32_t)kMiB;
constexpr uint32_t kSector = 512;
constexpr uint32_t kPageSectors = kPageBytes / kSector;
constexpr uint32_t kChunk = 64 * 1024;  // bytes written at the start of a page

// tier << 28 | vpage, per tpage (at most the first kMapCompareLimit).
constexpr uint32_t kMapCompareLimit = 1u << 16;
std::vector<uint32_t> map_of(tdisk* td);
uint32_t entry(tdisk* td, uint32_t tp);
inline uint32_t E(uint32_t tier, uint32_t vp) { return tier << 28 | vp; }

class ConvertTest : public ::testing::Test {
  public:
    zid* z = nullptr;
    void SetUp() override;
    void TearDown() override;

    // The scan's metadata service on its own simulated thread.
    void start_service();
    void stop_service();

    static std::shared_ptr<th::Member> member(uint64_t usable_mib) {
        return th::make_member((usable_mib * kMiB + kReserve) / kSector, kSector);
    }
    // A single drive (mode 15) over one member of `usable_mib`, its device `size_mib` large (0: all);
    // init 0 puts the device in slot 1 (init 6), 10 in slot 0.
    th::Created single(uint32_t init, uint64_t usable_mib, uint64_t size_mib = 0, uint32_t ppr = 0);
    th::Created tiered(uint32_t mode, uint32_t init, uint64_t fast_mib, uint64_t slow_mib, uint64_t slow_size_mib = 0);
    // An unassigned tier device over a new member: its number.
    int32_t spare_vdisk(uint64_t usable_mib, uint32_t media);

    // A recognisable 64 KiB at the start of tpage-sized offset `page` of the LUN.
    void write_page(hlun* lun, uint32_t page, uint8_t seed);
    bool page_holds(hlun* lun, uint32_t page, uint8_t seed);

    // Stops the engine and starts a new one over the same members; the drive of `tref` in it.
    tdisk* restart(uint32_t tref);
    hlun* lun_of(tdisk* td) { return td->lun < QX_MAX_HLUNS ? &z->hluns[td->lun] : nullptr; }

    // The records and map a refusal must leave as they were, and no metadata request.
    struct Frozen {
        std::vector<uint8_t> td, vdisks, pdisks;
        std::vector<uint32_t> map;
        std::vector<uint32_t> active_vdisks;
        uint32_t regions;
    };
    Frozen freeze(tdisk* td);
    void expect_unchanged(const Frozen& f, tdisk* td);

  private:
    std::atomic<bool> stop_{false};
    sim::ThreadId servicer_ = 0;
    bool serving_ = false;
};

}  // namespace convert_test
