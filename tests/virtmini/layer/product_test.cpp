// The maker's blank device on the real frame: the layer's bring-up starts the engine DriverEntry bound,
// which makes the device a two-tier drive with its host LUN on its own controller; a second machine over
// the same medium finds that drive again, with the data the host wrote through it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layer_rig.h"
#include "qx_autodrive.h"
#include "scsi.h"
#include "virtstor_host.h"

using namespace layertest;

namespace {

constexpr uint64_t kCapacity = 0x575466F0;  // 698 GiB, a capacity of the split table
constexpr uint64_t kSplit = 0x8020000;
constexpr uint64_t kFastBase = 0x8000000 / 512;  // the fast tier starts 128 MiB in
constexpr uint32_t kBlocks = 16;

struct DriveSeen {
    uint32_t tref = 0, pref = 0, mode = 0, pagesize = 0, pages = 0;
    uint64_t size = 0, fastBase = 0, fastSize = 0, slowBase = 0, slowSize = 0, split = 0;
    int path = -1;
    bool operator==(const DriveSeen&) const = default;
};

// The one tiered drive the engine holds and the layer path its host LUN sits on, which the drive's own
// controller (`owner`) answers.
DriveSeen seen(LayerStack& s, uint32_t owner = 0)
{
    DriveSeen d;
    VirtualDeviceExtension* ext = VirtStorDevExt;
    zid* z = ext != nullptr ? ext->zid : nullptr;
    if (z == nullptr) return d;
    for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS; ++path) {
        hlun* lun = ext->hostLun[path];
        if (lun == nullptr || lun->type != QX_LUN_TDISK) continue;
        EXPECT_EQ(ext->lunController[path], s.ae(owner)) << "owned by the device's own controller";
        const tdisk* td = static_cast<const tdisk*>(lun->dev_ptr);
        const vdisk* fast = &z->vdisks[td->vdiskmap[0]];
        const vdisk* slow = &z->vdisks[td->vdiskmap[1]];
        const pdisk* pd = &z->pdisks[0];
        d = DriveSeen{td->tref, pd->ref, td->mode, td->pagesize, td->pages, lun->size,
                      fast->disk_base[0], fast->disk_size[0], slow->disk_base[0], slow->disk_size[0], pd->split_lba,
                      int(path)};
        break;
    }
    return d;
}

std::vector<uint8_t> pattern(uint64_t lba)
{
    std::vector<uint8_t> b(kBlocks * 512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(lba * 13 + i * 7 + (i >> 9));
    return b;
}

}  // namespace

TEST(ProductDevice, BlankDeviceBecomesItsTieredDriveAndComesBackOnTheNextBoot)
{
    std::shared_ptr<sim::MemoryStorage> medium;
    DriveSeen first;
    const std::vector<uint64_t> lbas = {0, 123457, 3 * (kSplit - kFastBase)};
    {
        LayerStack s(productMachine(nullptr, kCapacity));
        medium = s.media[0];
        first = seen(s);
        ASSERT_GE(first.path, 0) << "no tiered drive on a host path";
        EXPECT_EQ(countLogged("qx_setup: auto created pellmor ok!"), 1u);
        EXPECT_EQ(first.mode, uint32_t(QX_MODE_TIERED));
        EXPECT_EQ(first.split, kSplit);
        EXPECT_EQ(first.fastBase, kFastBase);
        EXPECT_EQ(first.fastSize, kSplit - kFastBase);
        EXPECT_EQ(first.slowBase, kSplit);
        EXPECT_LT(first.slowBase + first.slowSize, kCapacity - 1) << "the brand block stays the layer's";
        EXPECT_EQ(s.readStatus(0), SRB_STATUS_NO_DEVICE) << "the member's own namespace is hidden";
        VirtStorInstallHostPath();
        for (uint64_t lba : lbas) {
            std::vector<uint8_t> w = pattern(lba);
            EXPECT_EQ(hostReadWrite16(s, first.path, true, lba, w).srb_status, SRB_STATUS_SUCCESS) << lba;
        }
        EXPECT_TRUE(s.shutdown().empty());
    }
    LayerStack again(productMachine(medium, kCapacity));
    const DriveSeen second = seen(again);
    EXPECT_EQ(countLogged("auto created pellmor ok!"), 0u) << "found, not created again";
    EXPECT_TRUE(second == first) << "tref " << std::hex << first.tref << "/" << second.tref << " size " << first.size
                                 << "/" << second.size << " path " << first.path << "/" << second.path;
    VirtStorInstallHostPath();
    for (uint64_t lba : lbas) {
        std::vector<uint8_t> r(kBlocks * 512);
        EXPECT_EQ(hostReadWrite16(again, second.path, false, lba, r).srb_status, SRB_STATUS_SUCCESS) << lba;
        EXPECT_EQ(r, pattern(lba)) << lba;
    }
}

// Another maker's device of the same capacity stays a plain member: no drive is made of it.
TEST(ProductDevice, OtherDeviceIsLeftAlone)
{
    LayerStack s(productMachine(nullptr, kCapacity, "Samsung SSD 970"));
    ASSERT_NE(VirtStorDevExt, nullptr);
    ASSERT_NE(VirtStorDevExt->zid, nullptr) << "the engine started";
    EXPECT_LT(seen(s).path, 0);
    EXPECT_TRUE(countLogged("not an Quolbex drive") >= 1);
    EXPECT_EQ(countLogged("auto created pellmor"), 0u);
}

// A controller found after the engine started is taken into a member slot. The drive's own controller
// stopped and started again over the same medium is a returning member: its old slot, its drive back
// online on the new controller, and the data written before served through the host LUN.
TEST(ProductDevice, LaterControllerIsTakenInAndAReturningMemberBringsItsDriveBack)
{
    LayerOptions o = productMachine(nullptr, kCapacity);
    o.controllers = 2;
    o.blocks = {kCapacity, 8192};
    LayerStack s(o);
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    zid* z = ext->zid;
    ASSERT_NE(z, nullptr);
    const DriveSeen before = seen(s);
    ASSERT_GE(before.path, 0);
    AggregateObject& aggregate = ext->virtStorObject->aggregate;

    const pdisk* later = aggregate.objects[1]->pHandle;
    ASSERT_NE(later, nullptr) << "the later member is bound";
    EXPECT_EQ(aggregate.objects[1]->added, 1);
    EXPECT_NE(later->num, 0u) << "a slot of its own";
    EXPECT_NE(z->pd_order[later->num], QX_NO_REF) << "entered in the configuration";
    EXPECT_EQ(later->status, QX_PD_BOUND) << "a blank device";
    EXPECT_EQ(z->nump, 2u);
    EXPECT_EQ(countLogged("qx_ddf_add_pdisk_to_controller: success"), 1u);
    EXPECT_EQ(countLogged("Scanning for new virtual devices"), 1u) << "the add is followed by a rescan";
    EXPECT_EQ(s.readStatus(1), SRB_STATUS_SUCCESS) << "in no drive, so still the host's";

    VirtStorInstallHostPath();
    const std::vector<uint64_t> lbas = {0, 77777, 3 * (kSplit - kFastBase)};
    for (uint64_t lba : lbas) {
        std::vector<uint8_t> w = pattern(lba);
        ASSERT_EQ(hostReadWrite16(s, before.path, true, lba, w).srb_status, SRB_STATUS_SUCCESS) << lba;
    }

    const pdisk* member = &z->pdisks[0];
    ASSERT_EQ(member->ref, before.pref);
    s.stop(0);
    EXPECT_EQ(member->status, QX_PD_UNPLUGGED);
    EXPECT_EQ(ext->hostLun[before.path], nullptr) << "the drive lost its only member";

    const uint32_t back = s.startController(s.media[0]);
    EXPECT_EQ(LoadedControllerTable[0], s.ae(back));
    EXPECT_EQ(aggregate.objects[0]->pHandle, member) << "its old slot";
    EXPECT_EQ(member->status, QX_PD_CONFIGURED) << "completed by the rescan";
    EXPECT_EQ(member->ref, before.pref);
    EXPECT_EQ(aggregate.objects[1]->pHandle, later) << "the other member stays as it was";
    EXPECT_EQ(z->nump, 2u);
    const DriveSeen after = seen(s, back);
    ASSERT_GE(after.path, 0) << "the drive is online again";
    EXPECT_EQ(after.tref, before.tref);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(s.readStatus(back), SRB_STATUS_NO_DEVICE) << "the member's own namespace is hidden again";
    for (uint64_t lba : lbas) {
        std::vector<uint8_t> r(kBlocks * 512);
        EXPECT_EQ(hostReadWrite16(s, after.path, false, lba, r, back).srb_status, SRB_STATUS_SUCCESS) << lba;
        EXPECT_EQ(r, pattern(lba)) << lba;
    }
    EXPECT_TRUE(s.shutdown().empty());
}

// The drive's own controller stopped and restarted through adapter control (its extension kept): its
// member is taken back into its old slot, the drive comes back online with the data written before, the
// member's own namespace stays hidden, and the next boot over the same media finds the drive as it was.
TEST(ProductDevice, AStopThenRestartBringsTheDriveBackAndTheNextBootFindsIt)
{
    std::vector<std::shared_ptr<sim::MemoryStorage>> media;
    DriveSeen before;
    const std::vector<uint64_t> lbas = {0, 4321, 3 * (kSplit - kFastBase)};
    {
        LayerOptions o = productMachine(nullptr, kCapacity);
        o.beforeStart = [] { sp::unmap_freed_extensions(true); };
        LayerStack s(o);
        media = s.media;
        VirtualDeviceExtension* ext = VirtStorDevExt;
        ASSERT_NE(ext, nullptr);
        before = seen(s);
        ASSERT_GE(before.path, 0);
        VirtStorInstallHostPath();
        for (uint64_t lba : lbas) {
            std::vector<uint8_t> w = pattern(lba);
            ASSERT_EQ(hostReadWrite16(s, before.path, true, lba, w).srb_status, SRB_STATUS_SUCCESS) << lba;
        }
        const pdisk* member = &ext->zid->pdisks[0];
        ASSERT_TRUE(sp::stop_and_restart(s.adapters[0]));
        sim::run_for(sim::kSecond);
        EXPECT_EQ(ext->virtStorObject->aggregate.objects[0]->pHandle, member) << "its old slot";
        EXPECT_EQ(member->status, QX_PD_CONFIGURED);
        EXPECT_EQ(ext->layerAdapter, s.ae(0));
        EXPECT_EQ(s.readStatus(0), SRB_STATUS_NO_DEVICE) << "the member's own namespace stays hidden";
        const DriveSeen after = seen(s);
        ASSERT_GE(after.path, 0) << "the drive is online again";
        EXPECT_EQ(after.tref, before.tref);
        EXPECT_EQ(after.size, before.size);
        for (uint64_t lba : lbas) {
            std::vector<uint8_t> r(kBlocks * 512);
            EXPECT_EQ(hostReadWrite16(s, after.path, false, lba, r).srb_status, SRB_STATUS_SUCCESS) << lba;
            EXPECT_EQ(r, pattern(lba)) << lba;
        }
        EXPECT_TRUE(lifeFaults().empty()) << lifeFaults()[0];
        EXPECT_TRUE(s.shutdown().empty());
    }
    LayerStack again(productMachine(media[0], kCapacity));
    const DriveSeen next = seen(again);
    EXPECT_EQ(next.tref, before.tref);
    EXPECT_EQ(next.size, before.size);
    VirtStorInstallHostPath();
    for (uint64_t lba : lbas) {
        std::vector<uint8_t> r(kBlocks * 512);
        EXPECT_EQ(hostReadWrite16(again, next.path, false, lba, r).srb_status, SRB_STATUS_SUCCESS) << lba;
        EXPECT_EQ(r, pattern(lba)) << lba;
    }
}
