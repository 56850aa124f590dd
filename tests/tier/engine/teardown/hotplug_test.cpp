// Members that come and go on the test host: devices added (blank, returning, refused), members removed
// from redundant and non-redundant tier devices and from a copy-tier drive, and the rescan that brings
// returning members and their drives back with their data.
#include <gtest/gtest.h>

#include <cstring>

#include "qx_cpustat.h"
#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_hotplug.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "testhost.h"

namespace {

// Sizes in bytes. A member's device is the usable size asked for plus kReserve, so member(64) is
// (64 + 2048) MiB / 512 = 4,325,376 sectors. kChunk is only the step in which clone() copies, 2048
// sectors.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kReserve = 2048 * kMiB;
constexpr uint64_t kChunk = 1 * kMiB;

std::shared_ptr<th::Member> member(uint64_t usable_mib) { return th::make_member((usable_mib * kMiB + kReserve) / 512); }

// Another device with the same contents (only the chunks that hold data are copied).
std::shared_ptr<th::Member> clone(th::Member& from) {
    auto to = th::make_member(from.sectors);
    std::vector<uint8_t> buf(kChunk), zero(kChunk, 0);
    for (uint64_t at = 0; at < from.sectors; at += kChunk / 512) {
        // The last chunk is cut short when the device is not a whole number of chunks, so neither
        // the read nor the write runs past its end.
        uint64_t n = std::min<uint64_t>(kChunk, (from.sectors - at) * 512);
        from.read(at, buf.data(), n);
        // Zero chunks are skipped, so the copy is equal only as long as a new member reads as
        // zeros where nothing was written.
        if (memcmp(buf.data(), zero.data(), n) != 0) to->write(at, buf.data(), n);
    }
    return to;
}

// Counts the host paths that have a LUN attached. The tests use it to tell whether the host still
// has the drive.
uint32_t live_paths() {
    uint32_t n = 0;
    for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) n += th::path(l).lun != nullptr;
    return n;
}

class HotPlug : public ::testing::Test {
  public:
    zid* z = nullptr;
    void SetUp() override {
        z = th::boot_root();
        start();
    }
    // The root's metadata buffers, as the engine's bind leaves them.
    void start() {
        qx_set_vendor_info(z);
        ASSERT_EQ(qx_malloc_ddf_buffers(z), 0);
        ASSERT_EQ(qx_malloc_vslog(z), 0);
    }
    void TearDown() override { th::shutdown_root(); }

    // Drive over fast members (tier 0, `fast_mode`) and one slow member; written with a pattern.
    th::Created drive(uint32_t mode, uint32_t fast_mode, uint32_t fast_members) {
        // Creation order matters to the tests: they address the first members directly as
        // z->pdisks[0] and z->pdisks[1].
        th::CreateDesc d;
        d.mode = mode;
        d.tier[0].mode = fast_mode;
        for (uint32_t i = 0; i < fast_members; i++) d.tier[0].members.push_back(member(64));
        d.tier[1].members = {member(256)};
        d.tier[1].media = 0;
        th::Created c = th::create_drive(d);
        // A failed creation is handed back in rc without any I/O, so each caller asserts rc before
        // it touches lun or td.
        if (c.rc == 0) {
            std::vector<uint8_t> buf(kPattern, 0xC3);
            EXPECT_EQ(th::io(c.lun, QX_RW_WRITE, 0, buf), 0);
            // The second extent starts at block 0x10000, which is 32 MiB into the drive with
            // 512-byte blocks. data_back() reads the same two places, so the addresses and the
            // 0xC3 fill must be changed together.
            EXPECT_EQ(th::io(c.lun, QX_RW_WRITE, 0x10000, buf), 0);
            EXPECT_EQ(qx_ddf_update_all(z), 0);
        }
        return c;
    }
    // Finds the shared owner of a member's device by comparing raw handles, or nullptr when no
    // device matches. Tests call it before the removal and keep the result, which holds the device
    // and its contents alive until it is added again.
    std::shared_ptr<th::Member> device_of(pdisk* pd) {
        for (auto& d : th::devices())
            if (d.member.get() == pd->dev_handle) return d.member;
        return nullptr;
    }
    bool data_back(tdisk* td) {
        // A drive without a host LUN carries a number outside the table; answering false here
        // keeps it from indexing past hluns.
        if (td->lun >= QX_MAX_HLUNS) return false;
        std::vector<uint8_t> back(kPattern);
        bool ok = true;
        for (uint64_t lba : {0ull, 0x10000ull}) {
            if (th::io(&z->hluns[td->lun], QX_RW_READ, lba, back, 10) != 0) return false;
            ok = ok && back == std::vector<uint8_t>(kPattern, 0xC3);
        }
        return ok;
    }
    static constexpr size_t kPattern = 0x10000;
};

TEST_F(HotPlug, RefusalsLeaveTheSlotAsItWas) {
    th::Created c = drive(QX_MODE_TIERED, QX_VD_SINGLE, 1);
    ASSERT_EQ(c.rc, 0);
    qx_pdisk_add_desc a = {};
    strcpy(a.name, "nobody");
    a.device_number = QX_MAX_PDISKS;
    EXPECT_EQ(qx_ddf_add_pdisk_to_controller(z, &a, 1), QX_ERROR_INVALID) << "127 is out of range";
    a.device_number = 0;
    EXPECT_EQ(qx_ddf_add_pdisk_to_controller(z, &a, 1), QX_ERROR_INVALID) << "a live member's slot";
    EXPECT_EQ(z->pdisks[0].status, QX_PD_CONFIGURED);
    // A device named as a live member.
    memcpy(a.name, z->pdisks[1].name, sizeof z->pdisks[1].name);
    // The drive has two members, so slot 9 is empty and the name is the only ground left for
    // refusing.
    a.device_number = 9;
    EXPECT_EQ(qx_ddf_add_pdisk_to_controller(z, &a, 1), QX_ERROR_NAME_IN_USE);
    // All slots ordered: no first free slot.
    std::vector<uint32_t> order(z->pd_order, z->pd_order + QX_MAX_PDISKS);
    // Only free entries are filled, since QX_NO_REF marks a free slot. The saved order is put back
    // below; otherwise the twin would meet a full table instead of the loaded ref.
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pd_order[p] == QX_NO_REF) z->pd_order[p] = 0;
    a.device_number = QX_ADD_FIRST_FREE;
    strcpy(a.name, "nobody");
    EXPECT_EQ(qx_ddf_add_pdisk_to_controller(z, &a, 1), QX_ERROR_NO_SLOT);
    std::copy(order.begin(), order.end(), z->pd_order);
    // The same device as a live member under another name: its stored ref is loaded already.
    auto twin = clone(*device_of(&z->pdisks[0]));
    uint8_t nump = z->nump;
    th::clear_printed();
    EXPECT_EQ(th::hot_add(twin), QX_ERROR_REF_LOADED);
    for (auto& l : th::printed_lines()) if (getenv("DBG")) printf("%s", l.c_str());
    // The twin did get as far as having its stored ref compared, so the member count is checked to
    // show that the refusal left nothing behind.
    EXPECT_EQ(z->nump, nump);
}

TEST_F(HotPlug, BlankDeviceTakesTheSlotAskedForAndSizeZeroIsWarned) {
    uint8_t nump = z->nump;
    int32_t slot = th::hot_add(member(16), 5);
    ASSERT_EQ(slot, 5);
    pdisk* pd = &z->pdisks[5];
    // Bound, not configured: the device is in a slot but belongs to no drive, so all of its space
    // is still free.
    EXPECT_EQ(pd->status, QX_PD_BOUND);
    EXPECT_NE(pd->ref, QX_NO_REF);
    EXPECT_NE(z->pd_order[5], QX_NO_REF);
    EXPECT_EQ(pd->free_size, pd->raw_size);
    EXPECT_EQ(z->nump, nump + 1);
    EXPECT_EQ(live_paths(), 0u);
    EXPECT_EQ(th::hot_add(member(16)), 0) << "the first free slot";
}

// The member of a non-redundant tier leaves: the drive fails and leaves the host; the device comes back
// (249, then 6, then 2 after the rescan) and the drive with it, data whole.
TEST_F(HotPlug, ReturningMemberBringsItsFailedDriveBackWithItsData) {
    th::Created c = drive(QX_MODE_TIERED, QX_VD_SINGLE, 1);
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    pdisk* slow = qx_get_pdisk_ptr(z, qx_get_tier_vdisk_ptr(z, td, 1), 0);
    ASSERT_NE(slow, nullptr);
    // Taken while the handle still points at the device, before the removal.
    auto dev = device_of(slow);
    uint32_t slot = slow->num;
    ASSERT_EQ(th::hot_remove(slow), 0);
    EXPECT_EQ(slow->status, QX_PD_UNPLUGGED);
    // The entry is 0 and not QX_NO_REF, so the slot does not count as free and stays reserved for
    // the member that left.
    EXPECT_EQ(z->pd_order[slot], 0u);
    EXPECT_EQ(strncmp(slow->name, "missing", 7), 0);
    EXPECT_EQ(td->status, QX_TD_FAILED);
    EXPECT_EQ(z->vdisks[td->vdiskmap[1]].status, QX_VD_STATUS_FAILED);
    EXPECT_EQ(live_paths(), 0u);
    EXPECT_EQ(qx_cpustat_host_active(td, false) + qx_cpustat_host_active(td, true), 0u);

    // Adding the device only returns it to its old slot in the returning state. The drive comes
    // back at the rescan, so the two calls are checked separately and in this order.
    EXPECT_EQ(th::hot_add(dev), (int32_t)slot);
    EXPECT_EQ(slow->status, QX_PD_RETURNING);
    EXPECT_EQ(z->nump_returning, 1u);
    EXPECT_EQ(th::bus_rescan(), 0);
    EXPECT_EQ(slow->status, QX_PD_CONFIGURED);
    EXPECT_NE(strncmp(slow->name, "missing", 7), 0) << "its own name again";
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    EXPECT_EQ(z->vdisks[td->vdiskmap[1]].status, QX_VD_STATUS_OK);
    EXPECT_EQ(live_paths(), 1u);
    EXPECT_TRUE(data_back(td));
}

// One removal of the first fast member: how the drive is built, the unmount policy in force, and
// the state expected while the member is away. The state after its return is the same for every
// case and is therefore not listed.
struct RemovalCase {
    const char* name;
    uint32_t mode, fast_mode, fast_members;
    uint8_t unmount_policy;
    uint32_t vdisk_after, tdisk_after;
    bool lun_kept;
};

class Removal : public HotPlug, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(Removal, FastMemberLeavesAndComesBack) {
    const RemovalCase& k = GetParam();
    // Set before the member leaves, because the removal is what the policy decides on.
    z->unmount_tdisk_missing_pdisk = k.unmount_policy;
    th::Created c = drive(k.mode, k.fast_mode, k.fast_members);
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    vdisk* fast = qx_get_tier_vdisk_ptr(z, td, 0);
    pdisk* pd = qx_get_pdisk_ptr(z, fast, 0);
    auto dev = device_of(pd);
    ASSERT_EQ(th::hot_remove(pd), 0);
    EXPECT_EQ(fast->status, k.vdisk_after);
    EXPECT_EQ(td->status, k.tdisk_after);
    EXPECT_EQ(live_paths(), k.lun_kept ? 1u : 0u);
    if (k.mode == QX_MODE_COPYTIER) {
        EXPECT_EQ(td->init, 8u);
    }
    // Any slot will do here; negative values are errors.
    ASSERT_GE(th::hot_add(dev), 0);
    EXPECT_EQ(th::bus_rescan(), 0);
    EXPECT_EQ(pd->status, QX_PD_CONFIGURED);
    EXPECT_EQ(fast->status, QX_VD_STATUS_OK);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    EXPECT_EQ(live_paths(), 1u);
    EXPECT_TRUE(data_back(td));
    EXPECT_EQ(th::held_refs(td), 0u);
}

// The two stripe rows differ only in the policy. The tier device fails in both, but with 1 the
// drive fails and loses its LUN, while with 0 it stays on the host degraded. The mirror and the
// copy-tier drive keep their LUN even with the policy at 1.
const RemovalCase kRemovals[] = {
    {"mirror", QX_MODE_TIERED, QX_VD_MIRROR, 2, 1, QX_VD_STATUS_OFFLINE, QX_TD_DEGRADED, true},
    {"stripe_unmount_on", QX_MODE_TIERED, QX_VD_STRIPE, 2, 1, QX_VD_STATUS_FAILED, QX_TD_FAILED, false},
    {"stripe_unmount_off", QX_MODE_TIERED, QX_VD_STRIPE, 2, 0, QX_VD_STATUS_FAILED, QX_TD_DEGRADED, true},
    {"copy_tier_fast", QX_MODE_COPYTIER, QX_VD_SINGLE, 1, 1, QX_VD_STATUS_FAILED, QX_TD_DEGRADED, true},
};

// The name becomes part of the test's name, so each must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Members, Removal, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<RemovalCase>& i) { return std::string(i.param.name); });

TEST_F(HotPlug, ConfiguredMemberIsRemovedOnlyWithForce) {
    th::Created c = drive(QX_MODE_TIERED, QX_VD_SINGLE, 1);
    ASSERT_EQ(c.rc, 0);
    // The last argument is the force flag. The two calls further down show that force does not get
    // past the checks for range and for an empty slot.
    EXPECT_EQ(qx_ddf_remove_pdisk(z, 0, 0), QX_ERROR_INVALID);
    EXPECT_EQ(z->pdisks[0].status, QX_PD_CONFIGURED);
    EXPECT_EQ(c.td->status, QX_TD_ONLINE);
    EXPECT_EQ(qx_ddf_remove_pdisk(z, QX_MAX_PDISKS, 1), QX_ERROR_INVALID);
    EXPECT_EQ(qx_ddf_remove_pdisk(z, 50, 1), QX_ERROR_INVALID) << "an empty slot";
}

// A configured member whose device now carries somebody else's partitions: stale metadata, passed through.
TEST_F(HotPlug, ConfiguredDeviceWithForeignPartitionsIsPassedThrough) {
    th::Created c = drive(QX_MODE_TIERED, QX_VD_SINGLE, 1);
    ASSERT_EQ(c.rc, 0);
    // The device outlives the root through this pointer. Pointers into the old root, such as those
    // in c, must not be used after the shutdown.
    auto dev = device_of(&z->pdisks[0]);
    th::shutdown_root();
    z = th::boot_root();
    start();
    std::vector<uint8_t> mbr(512, 0);
    // First entry of an MBR partition table, at byte 446: type at +4, first sector at +8, sector
    // count at +12, then the 0x55 0xAA signature that closes the sector.
    mbr[446 + 4] = 0x07;
    // This local hides the fixture's start() for the rest of the test, so the call has to come
    // before it.
    uint32_t start = 2048, size = 8192;
    memcpy(&mbr[446 + 8], &start, 4);
    memcpy(&mbr[446 + 12], &size, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // Only sector 0 is overwritten; whatever the drive's creation stored elsewhere on the device
    // is still there when it is added.
    dev->write(0, mbr.data(), mbr.size());
    int32_t slot = th::hot_add(dev);
    ASSERT_GE(slot, 0);
    pdisk* pd = &z->pdisks[slot];
    EXPECT_EQ(pd->legacy, 1u);
    EXPECT_EQ(pd->status, QX_PD_BOUND);
    EXPECT_EQ(pd->config, 0u);
    EXPECT_EQ(pd->visible_to_host, 1u);
    EXPECT_EQ(z->nump_used, 0u);
}

}  // namespace

namespace {

// The rescan's limits: discovered tier devices past 15 or drives past 7 are not imported at all.
TEST_F(HotPlug, RescanStopsAtTheTableLimits) {
    struct Case {
        uint8_t numv, numv_f, numt, numt_f;
        const char* line;
        bool refused;
    };
    // The found count is added to the loaded one: 14 + 1 = 15 tier devices is refused and 13 + 1 =
    // 14 goes ahead; for drives 6 + 1 = 7 is refused and 5 + 1 = 6 goes ahead.
    const Case cases[] = {
        {14, 1, 0, 0, "Cannot load detected new vdisks 1 as max limit vdisk reached", true},
        {13, 1, 0, 0, "Scan and load detected 1 new vdisks", false},
        {0, 0, 6, 1, "Cannot load detected new tdisks 1 as max limit tdisk reached", true},
        {0, 0, 5, 1, "Scan and load 1 new tdisks", false},
    };
    for (const Case& k : cases) {
        z->numv = k.numv;
        z->numv_f = k.numv_f;
        z->numt = k.numt;
        z->numt_f = k.numt_f;
        z->vdisks_found[0] = k.numv_f ? 0x1234u : QX_NO_REF;  // refs no slot holds
        z->tdisks_found[0] = k.numt_f ? 0x5678u : QX_NO_REF;
        // Cleared for each case so that a line printed by an earlier rescan cannot satisfy the
        // check.
        th::clear_printed();
        th::bus_rescan();
        EXPECT_TRUE(th::printed(k.line)) << k.line;
        if (k.refused) {
            // A refused import leaves the found counts as they were set.
            EXPECT_EQ(z->numv_f + z->numt_f, k.numv_f + k.numt_f) << k.line;
        }
    }
    // The counts were set by hand with no devices behind them, so they are zeroed before TearDown
    // shuts the root down.
    z->numv = z->numt = z->numv_f = z->numt_f = 0;
    z->vdisks_found[0] = z->tdisks_found[0] = QX_NO_REF;
}

}  // namespace
