// The automatic single-device drive on a blank product device: recognition, the layout of every capacity
// of the table, the event, the switches, the failures, host data through the drive; the striped variant
// and the mount.
#include "auto_fixture.h"
#include "qx_autodrive.h"
#include "qx_bootimage.h"
#include "qx_create.h"
#include "qx_ddf_layout.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_vmap.h"

namespace auto_test {
namespace {

constexpr uint64_t kBase = 0x40000;  // 128 MiB in 512-byte sectors
// 64 KiB at the end of the device, 128 sectors. The slow tier must end before it, and metadata may
// be written in it.
constexpr uint64_t kReserve = 0x10000 / 512;

// Looks through all events, so others logged before or after do not matter. Tests that expect no
// event clear the list first.
bool has_auto_event() {
    for (const th::Event& e : th::events())
        if (e.kind == QX_EVENT_AUTO_CREATE && e.value == 1) return true;
    return false;
}

// The tests share a blank device `pd` on the member `m`. The recognition check has to pass before
// a drive is created by a direct call, as it also sets the device's `split_lba`;
// `qx_setup_auto_create_pdisk` needs no such call before it.
class AutoDrive : public AutoTest {
  public:
    std::shared_ptr<th::Member> m;
    pdisk* pd = nullptr;
    // A failed assertion in here only leaves this method. A test that must not go on after it
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    void make(uint64_t sectors, const th::ProductIdentity& id = {}, const std::string& path = "") {
        m = th::make_product_member(sectors, path);
        pd = th::bind_product_member(m, id);
        ASSERT_NE(pd, nullptr);
    }
    // Two devices of the maker, each fit for a drive of its own: `pd` on `m`, `second` on `m2`.
    std::shared_ptr<th::Member> m2;
    pdisk* second = nullptr;
    void make_two(uint64_t sectors) {
        ASSERT_NO_FATAL_FAILURE(make(sectors));
        m2 = th::make_product_member(sectors);
        second = th::bind_product_member(m2);
        ASSERT_NE(second, nullptr);
        // The checks are more than a precondition: they give each device the split that the
        // creation uses when no override is passed.
        ASSERT_TRUE(qx_check_single_device_drive(z, pd));
        ASSERT_TRUE(qx_check_single_device_drive(z, second));
    }
    // The second device refuses every try at half B of its boot image; `list` names the two devices as a
    // striped drive's members.
    void fail_second_boot_image(int32_t (&list)[QX_AUTO_STRIPE_MEMBERS]) {
        sim::FaultInjectStorage::Rule bad;
        bad.op = sim::IoOp::kWrite;
        bad.first_lba = bad.last_lba = 4096;  // half B
        bad.status = sim::IoStatus::kWriteFault;
        // The rule lasts for exactly the tries of one command. Every retry fails, and the next
        // command finds the device writing again.
        bad.times = QX_BOOT_CHUNK_ATTEMPTS;
        m2->stack.faults->add_rule(bad);
        // -1 marks an unused place in the list.
        for (auto& n : list) n = -1;
        list[0] = pd->num;
        list[1] = second->num;
    }
    // Every block write landed in the first 128 MiB (boot image, page map, counters) or the metadata
    // area at the end.
    ::testing::AssertionResult writes_in_place() {
        // Takes the member's own mutex, which is not recursive, so the caller must not hold it.
        std::lock_guard<std::mutex> g(m->mu);
        // A write is out of place from sector 0x40000 up to the last 128 sectors. For the 698 GiB
        // device that is 0x40000 to 0x5754666F, the area of the two tiers.
        for (uint64_t lba : m->write_lbas)
            if (lba >= kBase && lba < m->sectors - kReserve)
                return ::testing::AssertionFailure() << "write at " << lba;
        return ::testing::AssertionSuccess();
    }
};

// The parameter is one row of the engine's own split table, so a capacity added there is tested
// without a change here.
class Capacities : public AutoDrive, public ::testing::WithParamInterface<qx_split_entry> {};

// Follows a blank device from the start-up step to the mounted drive: the image on the medium, the
// two tiers, the tuning, the path shown to the host, and last the metadata rewrite over it all.
TEST_P(Capacities, BlankDeviceBecomesTheMountedTieredDrive) {
    const qx_split_entry c = GetParam();
    make(c.capacity);
    ASSERT_EQ(qx_setup_auto_create_pdisk(z, pd->num), 1);
    EXPECT_TRUE(has_auto_event());
    EXPECT_TRUE(th::printed("qx_setup: auto created pellmor ok!"));
    EXPECT_EQ(pd->split_lba, c.split);
    EXPECT_EQ(pd->vmapcnt_off_mode, 1u);
    // 4 MiB in sectors is 8192, well below the start of the fast tier at 0x40000.
    EXPECT_EQ(pd->ddf_vmap_lba, 0x400000u / 512);
    // 0xEE is the partition type of a protective MBR, and sector 1 must hold the GPT header that
    // goes with it.
    EXPECT_EQ(pd->part_type[0], 0xEE);
    EXPECT_EQ(memcmp(read(*m, 1, 8).data(), "EFI PART", 8), 0);

    tdisk* td = &z->tdisks[qx_tdisk_setup_of(z)->assigned];
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    vdisk* fast = &z->vdisks[td->vdiskmap[0]];
    vdisk* slow = &z->vdisks[td->vdiskmap[1]];
    EXPECT_EQ(fast->mode, QX_VD_SINGLE);
    EXPECT_EQ(fast->disk_base[0], kBase);
    // The fast tier fills the space from the base to the split without a gap, and the slow tier
    // starts right at the split.
    EXPECT_EQ(fast->disk_size[0], c.split - kBase);
    EXPECT_EQ(slow->disk_base[0], c.split);
    EXPECT_LE(slow->disk_base[0] + slow->disk_size[0], c.capacity - kReserve);
    // One more page would run into the reserve. With the line above, this pins the slow tier to as
    // many whole pages as fit; what is left over is less than a page.
    EXPECT_GT(slow->disk_base[0] + slow->disk_size[0] + (z->default_page_size >> 9), c.capacity - kReserve);
    // Tuned for the product.
    EXPECT_EQ(td->rd_shift, 0);
    EXPECT_EQ(td->wr_shift, 2);
    EXPECT_EQ(td->policy, 1u);
    EXPECT_EQ(td->threshold, 4u);
    EXPECT_EQ(td->promotes_per_scan, 64u);
    EXPECT_EQ(td->promotes_per_flush, 64u);
    EXPECT_EQ(td->vmap_check_period, 1800u);
    EXPECT_EQ(td->precount, 60u);
    EXPECT_EQ(td->on, 1u);
    EXPECT_EQ(z->boot_pdisk_ref, pd->ref);
    EXPECT_EQ(z->boot_tier_ref, td->tref);
    // Shown on a path with the product's identity; the member's own device is hidden.
    EXPECT_EQ(th::path(0).lun, &z->hluns[td->lun]);
    EXPECT_EQ(th::path(0).vendor, "NVMe    ");
    // The path shows the product name without the space that the device's own identity has after
    // the maker's name.
    EXPECT_EQ(th::path(0).product, "QuolbexR410KTZ  ");
    ASSERT_FALSE(th::hide_events().empty());
    EXPECT_EQ(th::hide_events().back().pdisk, pd->num);
    // The caller's full rewrite puts the drive's records and map on the member, the boot image stays.
    EXPECT_EQ(qx_ddf_update_all(z), 0);
    // The last sector holds the backup GPT header. The metadata goes to the same end of the
    // device, so the rewrite must leave this sector alone.
    EXPECT_EQ(memcmp(read(*m, c.capacity - 1, 8).data(), "EFI PART", 8), 0);
    // Checked last, so that it covers the writes of the creation and of the rewrite.
    EXPECT_TRUE(writes_in_place());
}
INSTANTIATE_TEST_SUITE_P(Table, Capacities, ::testing::ValuesIn(qx_split_table),
                         [](const ::testing::TestParamInfo<qx_split_entry>& i) {
                             // The test name is the capacity in whole GiB: 0x575466F0 sectors are
                             // a little over 698 GiB and give "698GiB". Names must differ within
                             // the suite, so two rows may not round to the same number.
                             return std::to_string((i.param.capacity * 512) >> 30) + "GiB";
                         });

// The device as the tools see it after the creation and the metadata rewrite.
TEST_F(AutoDrive, BootImageVerifiesAfterTheMetadataIsWritten) {
    // An image file is needed because sgdisk is a program of its own and cannot read a member held
    // in memory.
    const std::string img = image("product.img");
    make(kCap698, {}, img);
    ASSERT_EQ(qx_setup_auto_create_pdisk(z, pd->num), 1);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    auto v = run_tool("sgdisk -v " + img);
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    auto i2 = run_tool("sgdisk -i 2 " + img);
    // The backup header takes the last sector and the backup partition entries the 32 before it,
    // so the last usable sector is the capacity less 34: 1465149168 - 34 = 1465149134. The space
    // after the number stops a longer number from matching.
    EXPECT_NE(i2.out.find("Last sector: " + std::to_string(kCap698 - 34) + " "), std::string::npos) << i2.out;
}

// One identity with the switches in force and the verdict expected. `capacity_delta` is added to
// the 698 GiB capacity in sectors, and `line` is null where no printed text is checked.
struct Recognition {
    const char* name;
    const char* vendor;
    const char* product;
    const char* revision;
    int64_t capacity_delta;
    uint8_t controller_type;
    uint8_t force;
    int32_t result;
    const char* line;
};
class Recognise : public AutoDrive, public ::testing::WithParamInterface<Recognition> {};

TEST_P(Recognise, Row) {
    const Recognition& r = GetParam();
    th::ProductIdentity id;
    id.vendor = r.vendor;
    id.product = r.product;
    id.revision = r.revision;
    make((uint64_t)((int64_t)kCap698 + r.capacity_delta), id);
    // The controller type and the force switch are read by the check, so they must be set before
    // it, and they stay set for the start-up step below.
    z->controller_type = r.controller_type;
    z->force_switch = r.force;
    EXPECT_EQ(qx_check_single_device_drive(z, pd), r.result);
    if (r.line) {
        EXPECT_TRUE(th::printed(r.line)) << r.line;
    }
    if (r.result) {
        // A recognised device has its split set by the check alone, before a drive is made.
        EXPECT_EQ(pd->split_lba, kSplit698);
        return;
    }
    // Not the product: the start-up step leaves it alone.
    th::clear_events();
    // A refusal is 0, not an error, and must leave no trace: no event, no write on the medium, and
    // the device still bound for other uses.
    EXPECT_EQ(qx_setup_auto_create_pdisk(z, pd->num), 0);
    EXPECT_FALSE(has_auto_event());
    EXPECT_EQ(m->writes, 0u);
    EXPECT_EQ(pd->status, QX_PD_BOUND);
}
// The rows change one thing at a time from the accepted identity. A product name may carry more
// text but must match in case; the force switch skips the identity but not the capacity, as its
// two rows with delta 0 and 1 show. The index is added to the names because "Product" occurs
// twice, giving Product0 and Product3.
INSTANTIATE_TEST_SUITE_P(
    Rows, Recognise,
    ::testing::Values(
        Recognition{"Product", "NVMe    ", "Quolbex R410KTZ ", "52P1    ", 0, 3, 0, 1, "Pellmor 698GiB detected ... set split at 8020000h"},
        Recognition{"PcieSsdWithMoreText", "NVMe    ", "PCIe SSD 7000 X ", "52.0    ", 0, 3, 0, 1, nullptr},
        Recognition{"Vendor", "SAMSUNG ", "Quolbex R410KTZ ", "52P1    ", 0, 3, 0, 0, "not an NVMe drive: SAMSUNG"},
        Recognition{"Product", "NVMe    ", "Samsung SSD 970 ", "52P1    ", 0, 3, 0, 0, "not an Quolbex drive: Samsung"},
        Recognition{"ProductCase", "NVMe    ", "pcie ssd 7000   ", "52P1    ", 0, 3, 0, 0, "not an Quolbex drive"},
        Recognition{"Revision52x", "NVMe    ", "Quolbex R410KTZ ", "52x1    ", 0, 3, 0, 0, "incorrect revision ID: 52x1"},
        Recognition{"Revision51P", "NVMe    ", "Quolbex R410KTZ ", "51P1    ", 0, 3, 0, 0, "incorrect revision ID"},
        Recognition{"CapacityNotInTable", "NVMe    ", "Quolbex R410KTZ ", "52P1    ", 1, 3, 0, 0,
                    "Pellmor IDs OK .. checking sizes ..."},
        Recognition{"NotTheMakersController", "NVMe    ", "Quolbex R410KTZ ", "52P1    ", 0, 0, 0, 0,
                    "Pellmor check failed: nump=1 cfg_disk=0 cntrl_type=0"},
        Recognition{"ForceSkipsIdentity", "SAMSUNG ", "Other           ", "1.0     ", 0, 3, 1, 1, nullptr},
        Recognition{"ForceKeepsCapacity", "SAMSUNG ", "Other           ", "1.0     ", 1, 3, 1, 0, nullptr}),
    [](const ::testing::TestParamInfo<Recognition>& i) { return std::string(i.param.name) + std::to_string(i.index); });

// Either flag alone must stop the start-up step, so each is set with the other at 0. Both refusals
// happen before any write.
TEST_F(AutoDrive, PartitionedDeviceIsLeftAlone) {
    make(kCap698);
    pd->legacy = 1;
    EXPECT_EQ(qx_setup_auto_create_pdisk(z, pd->num), 0);
    EXPECT_TRUE(th::printed("Detected partitions on pdisk[0] boot_f=0 legacy=1"));
    pd->legacy = 0;
    pd->boot_flag = 1;
    EXPECT_EQ(qx_setup_auto_create_pdisk(z, pd->num), 0);
    EXPECT_TRUE(th::printed("Detected partitions on pdisk[0] boot_f=1 legacy=0"));
    EXPECT_EQ(m->writes, 0u);
    // The boot flag is still set here, so it is this switch that lets the creation through.
    z->auto_create_partitioned = 1;
    EXPECT_EQ(qx_setup_auto_create_pdisk(z, pd->num), 1);
}

TEST_F(AutoDrive, EventIsWrittenWhenTheMetadataCannotBe) {
    make(kCap698);
    ASSERT_TRUE(qx_check_single_device_drive(z, pd));
    // 64 write failures are queued so that retries cannot get past them.
    m->fail_next(th::Dir::write, -6, 64);
    int32_t rc = qx_auto_create_tdrive(z, pd->num, 0, 0, 0, 1);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(has_auto_event());
    EXPECT_TRUE(th::printed("qx_setup: Error initializing pDrive[0]"));
    EXPECT_EQ(pd->status, QX_PD_BOUND) << "a later start or a command can still use the device";
    // The failed creation must not leave a drive counted, just as it must hand the device back as
    // bound.
    EXPECT_EQ(z->numt, 0);
    // No device was bound under number 127, so the call has to refuse the number itself.
    EXPECT_EQ(qx_auto_create_tdrive(z, 127, 0, 0, 0, 1), QX_ERROR_INVALID);
    EXPECT_TRUE(th::printed("but error initializing metadata num = 127"));
}

// With automatic mounting off the creation still succeeds, but the drive stays offline and no path
// shows it. The root's frozen counters are handed on to the new drive.
TEST_F(AutoDrive, AutoMountOffLeavesTheDriveOffline) {
    make(kCap698);
    z->auto_mount = 0;
    z->tiering = 0;
    z->counters_frozen = 1;
    ASSERT_TRUE(qx_check_single_device_drive(z, pd));
    EXPECT_EQ(qx_auto_create_tdrive(z, pd->num, 0, 0, 0, 2), 0);
    tdisk* td = &z->tdisks[qx_tdisk_setup_of(z)->assigned];
    EXPECT_EQ(td->status, QX_TD_OFFLINE);
    EXPECT_EQ(th::path(0).lun, nullptr);
    EXPECT_EQ(td->freeze_counters, 1);
    EXPECT_EQ(pd->part_type[0], 0x73) << "boot option 2: the boot-sector image";
}

TEST_F(AutoDrive, OverridesInsideTheirRangesOnly) {
    make(kCap698);
    ASSERT_TRUE(qx_check_single_device_drive(z, pd));
    // A split override at or above the primary header and a base override below 128 MiB are ignored.
    ASSERT_EQ(qx_auto_create_tdrive(z, pd->num, kBase - 8192, kCap698, 0, 0), 0);
    EXPECT_TRUE(th::printed("no boot sector option selected: code=0"));
    tdisk* td = &z->tdisks[qx_tdisk_setup_of(z)->assigned];
    EXPECT_EQ(z->vdisks[td->vdiskmap[0]].disk_base[0], kBase);
    EXPECT_EQ(pd->split_lba, kSplit698);
}

TEST_F(AutoDrive, OverridesMoveBaseAndSplit) {
    make(kCap698);
    ASSERT_TRUE(qx_check_single_device_drive(z, pd));
    // The base moves to 0x42000 and the split down to 0x4000000, so the fast tier must shrink to
    // 0x3FBE000 sectors and the slow tier begin at the new split.
    const uint64_t base = kBase + 0x2000, split = 0x4000000;
    ASSERT_EQ(qx_auto_create_tdrive(z, pd->num, base, split, 0, 0), 0);
    tdisk* td = &z->tdisks[qx_tdisk_setup_of(z)->assigned];
    EXPECT_EQ(z->vdisks[td->vdiskmap[0]].disk_base[0], base);
    EXPECT_EQ(z->vdisks[td->vdiskmap[0]].disk_size[0], split - base);
    EXPECT_EQ(z->vdisks[td->vdiskmap[1]].disk_base[0], split);
}

TEST_F(AutoDrive, HostDataThroughTheDriveLandsOnItsTier) {
    make(kCap698);
    ASSERT_EQ(qx_setup_auto_create_pdisk(z, pd->num), 1);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    tdisk* td = &z->tdisks[qx_tdisk_setup_of(z)->assigned];
    hlun* lun = &z->hluns[td->lun];
    const uint64_t page = td->pagesize;
    // The first page, an offset inside page 7, and the start of the last page, so both ends of the
    // map are used. The 16 sectors of a request must stay inside one page, because the place on
    // the member is worked out from a single map entry.
    for (uint64_t lba : {uint64_t{0}, page * 7 + 3, (uint64_t)(td->pages - 1) * page}) {
        std::vector<uint8_t> w(8192);
        for (size_t i = 0; i < w.size(); i++) w[i] = (uint8_t)(lba * 31 + i);
        ASSERT_EQ(th::io(lun, QX_RW_WRITE, lba, w), 0) << lba;
        std::vector<uint8_t> r(w.size());
        ASSERT_EQ(th::io(lun, QX_RW_READ, lba, r), 0) << lba;
        EXPECT_EQ(r, w) << lba;
        // Where the map says the page lies on the member.
        uint32_t tp = (uint32_t)(lba / page);
        int32_t tier = qx_tpage_get_tier(td, tp);
        vdisk* vd = &z->vdisks[td->vdiskmap[tier]];
        // The place is the base of the tier's member area, plus the whole pages before the mapped
        // one, plus the offset in the page. For the second address that means tpage 7 and offset
        // 3.
        uint64_t at = vd->disk_base[0] + (uint64_t)qx_tpage_get_vpage(td, tp) * page + lba % page;
        // Read from the member past the drive. The read through the drive above would also match
        // if write and read used the same wrong place.
        EXPECT_EQ(read(*m, at, w.size()), w) << lba;
        EXPECT_GE(at, tier ? kSplit698 : kBase);
    }
}

TEST_F(AutoDrive, StripedVariantOverTwoDevices) {
    ASSERT_NO_FATAL_FAILURE(make_two(kCap698));
    pdisk* first = pd;
    int32_t list[QX_AUTO_STRIPE_MEMBERS];
    for (auto& n : list) n = -1;
    // The two members stand at places 3 and 9 with gaps around them, so unused places must be
    // skipped and not end the list; the drive has to come out with two members.
    list[3] = first->num;
    list[9] = second->num;
    ASSERT_EQ(qx_create_stripe_tdrive(z, list, 0, 0, 0, 1), 0);
    EXPECT_TRUE(has_auto_event());
    tdisk* td = &z->tdisks[qx_tdisk_setup_of(z)->assigned];
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    vdisk* fast = &z->vdisks[td->vdiskmap[0]];
    vdisk* slow = &z->vdisks[td->vdiskmap[1]];
    EXPECT_EQ(fast->mode, QX_VD_STRIPE);
    EXPECT_EQ(fast->nump, 2);
    EXPECT_EQ(slow->nump, 2);
    EXPECT_EQ(slow->disk_base[1], kSplit698);
    EXPECT_NE(td->precount, 60u) << "the striped drive keeps its precount";
    EXPECT_EQ(memcmp(read(*m2, 1, 8).data(), "EFI PART", 8), 0);
    // A listed number without a slot fails as a member whose metadata cannot be written.
    list[0] = 200;
    // The two valid members are still listed, but a single bad number is enough to fail the call.
    EXPECT_EQ(qx_create_stripe_tdrive(z, list, 0, 0, 0, 1), QX_AUTO_ERR_INIT);
}

// A member whose boot image cannot be written stops the striped drive with the step's code; every member
// prepared so far is withdrawn, so the same command succeeds once the device writes again.
TEST_F(AutoDrive, StripedVariantStopsAtABootImageThatCannotBeWritten) {
    ASSERT_NO_FATAL_FAILURE(make_two(kCap698));
    pdisk* first = pd;
    int32_t list[QX_AUTO_STRIPE_MEMBERS];
    fail_second_boot_image(list);
    // The code returned is that of the boot image step that failed, for half B, and not a general
    // one.
    EXPECT_EQ(qx_create_stripe_tdrive(z, list, 0, 0, 0, 1), QX_BOOT_ERR_WRITE_B);
    EXPECT_EQ(first->status, QX_PD_BOUND);
    EXPECT_EQ(second->status, QX_PD_BOUND);
    // The first member had been prepared without an error, so these counts return to 0 only if it
    // is withdrawn as well.
    EXPECT_EQ(z->nump_config, 0);
    EXPECT_EQ(z->numv, 0);
    EXPECT_EQ(read(*m2, 1, 512), std::vector<uint8_t>(512, 0)) << "no GPT header names the half-written image";
    ASSERT_TRUE(qx_check_single_device_drive(z, first));
    ASSERT_TRUE(qx_check_single_device_drive(z, second));
    // The same list works now because the fault rule was used up by the tries of the first
    // command.
    EXPECT_EQ(qx_create_stripe_tdrive(z, list, 0, 0, 0, 1), 0);
    EXPECT_EQ(memcmp(read(*m2, 1, 8).data(), "EFI PART", 8), 0);
}

// The members set up before the one whose boot image failed are withdrawn as wholly as it is, boot image
// and all: at the next start each is a blank device of the maker again, and the start-up makes its drive.
TEST_F(AutoDrive, MembersOfAStoppedStripedDriveAreBlankAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(make_two(kCap698));
    int32_t list[QX_AUTO_STRIPE_MEMBERS];
    fail_second_boot_image(list);
    ASSERT_EQ(qx_create_stripe_tdrive(z, list, 0, 0, 0, QX_AUTO_BOOT_IMAGE), QX_BOOT_ERR_WRITE_B);
    // Sector 0, the primary GPT header in sector 1 and the backup header in the last sector are
    // what would mark a device as partitioned. They must be zero on both members, also on the one
    // whose image was written in full.
    for (th::Member* member : {m.get(), m2.get()})
        for (uint64_t lba : {uint64_t{0}, uint64_t{1}, kCap698 - 1})
            EXPECT_EQ(read(*member, lba, 512), std::vector<uint8_t>(512, 0)) << "sector " << lba;

    th::shutdown_root();
    // Only the members are carried over, with whatever their media hold. The device pointers of
    // the fixture belong to the root that was shut down and are not used from here on.
    th::plug_product_device(m);
    th::plug_product_device(m2);
    // Cleared so that the count below holds only what the new start prints.
    th::clear_printed();
    z = th::start_engine();
    ASSERT_NE(z, nullptr);
    // A boot image left behind would make the start-up see partitions and pass the device over.
    EXPECT_FALSE(th::printed("Detected partitions on pdisk"));
    EXPECT_EQ(th::count_printed("qx_setup: auto created pellmor ok!"), 2u);
    for (uint32_t p : {0u, 1u}) EXPECT_EQ(z->pdisks[p].status, QX_PD_CONFIGURED) << p;
    uint32_t online = 0;
    // The slots are not assumed; every one is looked at, and exactly two drives must be tiered and
    // online, one for each device.
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        online += z->tdisks[t].mode == QX_MODE_TIERED && z->tdisks[t].status == QX_TD_ONLINE;
    EXPECT_EQ(online, 2u);
    // The devices were plugged in while no root was running, so the list does not end with a root.
    // Without this a later start could find them.
    th::devices().clear();
}

TEST_F(AutoDrive, MountRefusals) {
    make(kCap698);
    // Keeps the creation from mounting the drive, so that each mount below is the test's own.
    z->auto_mount = 0;
    ASSERT_TRUE(qx_check_single_device_drive(z, pd));
    ASSERT_EQ(qx_auto_create_tdrive(z, pd->num, 0, 0, 0, 0), 0);
    tdisk* td = &z->tdisks[qx_tdisk_setup_of(z)->assigned];
    // The failed registration must leave the drive offline and ready for another try. The value is
    // not reset here, yet the last mount succeeds.
    th::lun_faults().register_result = -1;
    EXPECT_EQ(qx_user_mount_tdisk_lun(td, 1), -1);
    EXPECT_EQ(td->status, QX_TD_OFFLINE);
    EXPECT_NE(strstr(qx_log_ret_text(z), "*** failed to register lun 0: -1"), nullptr);
    // With every slot marked as used the mount finds no free one and answers -65.
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) z->hluns[i].status = 1;
    EXPECT_EQ(qx_user_mount_tdisk_lun(td, 1), -65);
    EXPECT_NE(strstr(qx_log_ret_text(z), "*** lun creation error - all available luns are configured"), nullptr);
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) z->hluns[i].status = QX_NONE;
    // The same drive mounts once slots are free, which shows that neither refusal left something
    // behind that blocks it.
    EXPECT_EQ(qx_user_mount_tdisk_lun(td, 1), 0);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    EXPECT_NE(strstr(qx_log_ret_text(z), "Attached tDrive[0] as block device"), nullptr);
}

}  // namespace
}  // namespace auto_test
