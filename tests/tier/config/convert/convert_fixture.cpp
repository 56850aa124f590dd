/*
 * Shared ground for tests that change a drive's tiers or size: it boots the simulated engine,
 * builds drives and spare devices over members, and compares raw records and page maps before and
 * after a call. Metadata requests are served by a simulated thread that polls the engine, so a
 * call that waits for its update can finish. That thread is started once the engine is up and
 * stopped before the engine is shut down, both in TearDown and in restart.
 */
#include "convert_fixture.h"

#include <cstring>

#include "qx_meta_update.h"
#include "qx_pscan.h"

namespace convert_test {

// The tier takes the top four bits and the vpage the low 28, so tier 1 with vpage 5 gives
// 0x10000005.
uint32_t entry(tdisk* td, uint32_t tp) { return (uint32_t)qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp); }

std::vector<uint32_t> map_of(tdisk* td) {
    std::vector<uint32_t> m;
    uint32_t n = td->maxpages < kMapCompareLimit ? td->maxpages : kMapCompareLimit;
    for (uint32_t tp = 0; tp < n; tp++) m.push_back(entry(td, tp));
    return m;
}

void ConvertTest::SetUp() {
    z = th::boot_root();
    qx_set_vendor_info(z);
    th::reset_paths();
    start_service();
}

void ConvertTest::TearDown() {
    stop_service();
    th::shutdown_root();
}

void ConvertTest::start_service() {
    // stop_service leaves the flag set, so it is cleared before the spawn; otherwise a thread
    // started again would leave its loop at once.
    stop_ = false;
    servicer_ = sim::spawn([this] {
        while (!stop_) {
            if (qx_global_zid) qx_pscan_service_metadata(qx_global_zid);
            sim::run_for(10 * 10000);
        }
    });
    serving_ = true;
}

void ConvertTest::stop_service() {
    // A test may have stopped the service itself before TearDown does; the guard keeps the same
    // thread from being joined twice.
    if (!serving_) return;
    stop_ = true;
    sim::join(servicer_);
    serving_ = false;
}

th::Created ConvertTest::single(uint32_t init, uint64_t usable_mib, uint64_t size_mib, uint32_t ppr) {
    th::CreateDesc d;
    d.mode = QX_MODE_SINGLE;
    d.init = init;
    d.page_bytes = kPageBytes;
    d.pages_per_region = ppr;
    d.tier[0].members.push_back(member(usable_mib));
    if (size_mib) d.tier[0].size.push_back(size_mib * kMiB / kSector);
    th::Created c = th::create_drive(d);
    EXPECT_EQ(c.rc, 0);
    // EXPECT_EQ lets the function run on after a failed creation, so a null drive has to be
    // returned before its fields are touched.
    if (!c.td) return c;
    c.td->on = 0;  // the commands turn promotion off before they change a drive's shape
    EXPECT_EQ(qx_ddf_update_all(z), 0);  // as the create command leaves the members
    return c;
}

th::Created ConvertTest::tiered(uint32_t mode, uint32_t init, uint64_t fast_mib, uint64_t slow_mib,
                                uint64_t slow_size_mib) {
    th::CreateDesc d;
    d.mode = mode;
    d.init = init;
    d.page_bytes = kPageBytes;
    d.tier[0].members.push_back(member(fast_mib));
    d.tier[1].members.push_back(member(slow_mib));
    d.tier[1].media = 0;
    if (slow_size_mib) d.tier[1].size.push_back(slow_size_mib * kMiB / kSector);
    th::Created c = th::create_drive(d);
    EXPECT_EQ(c.rc, 0);
    if (!c.td) return c;
    c.td->on = 0;  // the commands turn promotion off before they change a drive's shape
    EXPECT_EQ(qx_ddf_update_all(z), 0);  // as the create command leaves the members
    return c;
}

int32_t ConvertTest::spare_vdisk(uint64_t usable_mib, uint32_t media) {
    th::CreateTier t;
    t.members.push_back(member(usable_mib));
    t.media = media;
    int32_t v = th::create_tier(t, 2, kPageBytes);
    EXPECT_GE(v, 0);
    return v;
}

void ConvertTest::write_page(hlun* lun, uint32_t page, uint8_t seed) {
    std::vector<uint8_t> b(kChunk);
    // The page number is part of the pattern, so data that lands on a neighbouring page is
    // noticed. With seed 0x11 and page 15 the first bytes are 0x20 and 0x27; sums wrap at 256.
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(seed + i * 7 + page);
    ASSERT_EQ(th::io(lun, QX_RW_WRITE, (uint64_t)page * kPageSectors, b), 0) << "page " << page;
}

bool ConvertTest::page_holds(hlun* lun, uint32_t page, uint8_t seed) {
    std::vector<uint8_t> b(kChunk);
    if (th::io(lun, QX_RW_READ, (uint64_t)page * kPageSectors, b) != 0) return false;
    for (size_t i = 0; i < b.size(); i++)
        if (b[i] != (uint8_t)(seed + i * 7 + page)) return false;
    return true;
}

// Drive, device and LUN pointers taken before the call belong to the old engine and must be
// fetched again. The tref is passed by value, so it may be read from the old record.
tdisk* ConvertTest::restart(uint32_t tref) {
    stop_service();
    th::shutdown_root();
    z = th::start_engine();
    start_service();
    if (!z) return nullptr;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (z->tdisks[t].tref != tref) continue;
        z->tdisks[t].on = 0;
        return &z->tdisks[t];
    }
    return nullptr;
}

ConvertTest::Frozen ConvertTest::freeze(tdisk* td) {
    Frozen f;
    f.td.assign((uint8_t*)td, (uint8_t*)(td + 1));
    // The whole tables are copied, so a change to another drive's devices or members shows up too.
    f.vdisks.assign((uint8_t*)z->vdisks, (uint8_t*)(z->vdisks + QX_MAX_VDISKS));
    f.pdisks.assign((uint8_t*)z->pdisks, (uint8_t*)(z->pdisks + QX_MAX_PDISKS));
    f.map = map_of(td);
    f.active_vdisks.assign(z->active_vdisks, z->active_vdisks + QX_MAX_VDISKS);
    f.regions = td->vmap_numregions;
    return f;
}

// Needs both update flags to be zero as well: a request still pending from an earlier change fails
// the check unless the caller clears it first.
void ConvertTest::expect_unchanged(const Frozen& f, tdisk* td) {
    Frozen now = freeze(td);
    EXPECT_TRUE(now.td == f.td) << "drive record changed";
    EXPECT_TRUE(now.vdisks == f.vdisks) << "tier-device records changed";
    EXPECT_TRUE(now.pdisks == f.pdisks) << "member records changed";
    EXPECT_TRUE(now.map == f.map) << "page map changed";
    EXPECT_TRUE(now.active_vdisks == f.active_vdisks);
    EXPECT_EQ(z->update_meta_full, 0);
    EXPECT_EQ(z->update_meta_config, 0);
}

}  // namespace convert_test
