// The automatic drive through the engine's own start-up: a blank product device that the host layer
// found behind a product controller is the mounted tiered drive after the first qx_tier_init, and the
// same drive (ref, geometry, split, map, host data) after the next.
#include "auto_fixture.h"
#include "qx_autodrive.h"
#include "qx_bootimage.h"
#include "qx_import.h"
#include "qx_vmap.h"

namespace auto_test {
namespace {

constexpr uint64_t kBase = 0x40000;  // 128 MiB in 512-byte sectors

struct DriveSeen {
    uint32_t tref = 0, pref = 0, mode = 0, status = 0, pagesize = 0, pages = 0;
    uint64_t split = 0, fast_base = 0, fast_size = 0, slow_base = 0, slow_size = 0, lun_size = 0;
    std::vector<uint32_t> map;  // tier << 28 | vpage, per tpage written
    bool operator==(const DriveSeen&) const = default;
};

class StartUp : public ::testing::Test {
  public:
    void SetUp() override {
        th::devices().clear();
        th::set_adapters({});
    }
    void TearDown() override {
        th::shutdown_root();
        th::devices().clear();
        th::set_adapters({});
    }
    // The one tiered drive of the root and the host path it is shown on.
    static tdisk* drive(zid* z) {
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (z->tdisks[t].mode == QX_MODE_TIERED && z->tdisks[t].status != QX_NONE) return &z->tdisks[t];
        return nullptr;
    }
    static DriveSeen seen(zid* z, tdisk* td, const std::vector<uint64_t>& lbas) {
        DriveSeen d;
        const vdisk* fast = &z->vdisks[td->vdiskmap[0]];
        const vdisk* slow = &z->vdisks[td->vdiskmap[1]];
        d = DriveSeen{td->tref, z->pdisks[0].ref, td->mode, td->status, td->pagesize, td->pages,
                      z->pdisks[0].split_lba, fast->disk_base[0], fast->disk_size[0], slow->disk_base[0],
                      slow->disk_size[0], z->hluns[td->lun].size, {}};
        for (uint64_t lba : lbas) {
            uint32_t tp = (uint32_t)(lba / td->pagesize);
            d.map.push_back((uint32_t)qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp));
        }
        return d;
    }
    static std::vector<uint8_t> pattern(uint64_t lba) {
        std::vector<uint8_t> b(16384);
        for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(lba * 29 + i * 3 + (i >> 9));
        return b;
    }
};

TEST_F(StartUp, BlankProductDeviceIsTheDriveAtTheFirstStartAndTheSameAtTheNext) {
    auto m = th::make_product_member(kCap698);
    th::plug_product_device(m);
    zid* z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->controller_type, 3);
    EXPECT_TRUE(th::printed("qx_setup: auto created pellmor ok!"));
    tdisk* td = drive(z);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    hlun* lun = &z->hluns[td->lun];
    EXPECT_EQ(th::path(0).lun, lun) << "shown to the host at start-up";
    const std::vector<uint64_t> lbas = {0, (uint64_t)td->pagesize * 5 + 7, (uint64_t)(td->pages - 1) * td->pagesize};
    for (uint64_t lba : lbas) {
        std::vector<uint8_t> w = pattern(lba);
        ASSERT_EQ(th::io(lun, QX_RW_WRITE, lba, w), 0) << lba;
    }
    const DriveSeen first = seen(z, td, lbas);
    EXPECT_EQ(first.split, kSplit698);
    EXPECT_EQ(first.fast_base, kBase);
    EXPECT_EQ(first.fast_size, kSplit698 - kBase);
    EXPECT_EQ(first.slow_base, kSplit698);

    th::shutdown_root();
    th::clear_printed();
    z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_FALSE(th::printed("auto created pellmor")) << "found, not made again";
    EXPECT_EQ(z->pdisks[0].legacy, QX_LEGACY_OWN_BOOT) << "its own boot image is not a foreign table";
    td = drive(z);
    ASSERT_NE(td, nullptr);
    EXPECT_TRUE(seen(z, td, lbas) == first);
    EXPECT_EQ(th::path(0).lun, &z->hluns[td->lun]);
    for (uint64_t lba : lbas) {
        std::vector<uint8_t> r(pattern(lba).size());
        ASSERT_EQ(th::io(&z->hluns[td->lun], QX_RW_READ, lba, r), 0) << lba;
        EXPECT_EQ(r, pattern(lba)) << lba;
    }
}

// Without a product controller the same device is a plain member: the start-up writes nothing to it.
// The start-up's dumps by display level: the scan summary only when asked for (non-zero level); the
// device tree, the root's settings and each member's settings and layout unless the level is negative.
TEST_F(StartUp, DumpsByDisplayLevel) {
    struct Row {
        int32_t level;
        bool summary, configuration;
    };
    const Row rows[] = {{-1, true, false}, {0, false, true}, {1, true, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        th::devices().clear();
        th::plug_product_device(th::make_product_member(kCap698));
        th::set_start_params([&](zid* z) { z->display_lvl = r.level; });
        th::clear_printed();
        zid* z = th::start_engine();
        th::set_start_params(nullptr);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(th::printed("DDF Scan Summary:"), r.summary);
        EXPECT_EQ(th::printed("Device Tree Summary: numt=1"), r.configuration);
        EXPECT_EQ(th::printed("ZID settings (ptr: "), r.configuration);
        EXPECT_EQ(th::printed("pDisk[0] settings (ptr: "), r.configuration);
        // (the automatic drive's creation prints the member's layout at every level)
        if (r.configuration) {
            EXPECT_TRUE(th::printed("pDisk[0] DDF LBA (@ byte) addresses, (len=num sectors):"));
        }
        th::shutdown_root();
    }
}

struct BootWriteFault {
    const char* name;
    int64_t lba;  // the sector whose writes fail, as many times as a piece is tried; negative: from the end
    int32_t rc;
    bool readback = false;  // instead, the sector is written but every read of it comes back with a byte changed
};
class BootWriteFaults : public StartUp, public ::testing::WithParamInterface<BootWriteFault> {};

// A boot image that cannot be written stops the automatic drive with its step's code and leaves the device
// as blank as it was: no drive, no metadata, no partition table (neither a GPT header naming a half-written
// image nor a protective MBR over wiped headers). Once the device works again, the next start makes the
// drive, and the tools find its image whole.
TEST_P(BootWriteFaults, CreationStopsAndTheNextStartMakesTheDrive) {
    const BootWriteFault& f = GetParam();
    const testsupport::TempFolder folder(std::string("qx_boot_fault_") + f.name);
    const std::filesystem::path img = folder / "device.img";
    auto m = th::make_product_member(kCap698, img.string());
    th::plug_product_device(m);
    sim::FaultInjectStorage::Rule bad;
    bad.first_lba = bad.last_lba = f.lba < 0 ? kCap698 + f.lba : (uint64_t)f.lba;
    if (f.readback) {
        // Every read of the sector, the start-up's own inspection among them, so the rule stays until
        // the device is checked.
        bad.op = sim::IoOp::kRead;
        bad.status = sim::IoStatus::kOk;
        bad.corrupt_byte = 100;
    } else {
        bad.op = sim::IoOp::kWrite;
        bad.status = sim::IoStatus::kWriteFault;
        bad.times = QX_BOOT_CHUNK_ATTEMPTS;
    }
    m->stack.faults->add_rule(bad);
    zid* z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(th::printed("qx_setup: error " + std::to_string(f.rc) + " while writing boot image"));
    EXPECT_TRUE(th::printed("qx_setup: *** error auto creating pellmor"));
    EXPECT_EQ(drive(z), nullptr);
    EXPECT_EQ(z->pdisks[0].status, QX_PD_BOUND);
    EXPECT_EQ(th::path(0).lun, nullptr);
    if (f.readback) {
        EXPECT_EQ(th::count_printed("qx_setup: *** error 512 miscompare bootimage from d=0, amount=512, lba=0,"),
                  QX_BOOT_CHUNK_ATTEMPTS);
    }
    th::shutdown_root();
    if (f.readback) {
        m->stack.faults->clear_rules();
    } else {
        EXPECT_EQ(m->stack.faults->fired(), QX_BOOT_CHUNK_ATTEMPTS);
    }
    const std::vector<uint8_t> zeros(512, 0);
    for (uint64_t lba : {uint64_t{0}, uint64_t{1}, kCap698 - 1}) {
        std::vector<uint8_t> b(512);
        m->read(lba, b.data(), b.size());
        EXPECT_EQ(b, zeros) << "sector " << lba;
    }
    auto blank = run_tool("sfdisk --dump " + img.string());
    EXPECT_NE(blank.status, 0) << blank.out;
    EXPECT_NE(blank.out.find("does not contain a recognized partition table"), std::string::npos) << blank.out;

    th::clear_printed();
    z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(th::printed("qx_setup: auto created pellmor ok!")) << "the device was found blank";
    tdisk* td = drive(z);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    th::shutdown_root();
    auto v = run_tool("sgdisk -v " + img.string());
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    auto t = run_tool("sfdisk --json " + img.string() + " | jq -r '.partitiontable.label'");
    EXPECT_EQ(t.out, "gpt\n");
}
INSTANTIATE_TEST_SUITE_P(Steps, BootWriteFaults,
                         ::testing::Values(BootWriteFault{"HalfA", 1, -5922},
                                           BootWriteFault{"BackupEntries", -20, -5960},
                                           BootWriteFault{"HalfB", 4096, -6002},
                                           BootWriteFault{"ProtectiveMbr", 0, -5922},
                                           BootWriteFault{"ProtectiveMbrReadBack", 0, -5922, true}),
                         [](const ::testing::TestParamInfo<BootWriteFault>& i) { return std::string(i.param.name); });

TEST_F(StartUp, ProductDeviceBehindAnotherControllerIsLeftBlank) {
    auto m = th::make_product_member(kCap698);
    th::plug_product_device(m);
    th::set_adapters({{0x8086, 0x0953}});
    zid* z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(drive(z), nullptr);
    EXPECT_TRUE(th::printed("Pellmor check failed: nump=1 cfg_disk=0 cntrl_type=0"));
    EXPECT_EQ(m->writes, 0u);
}

}  // namespace
}  // namespace auto_test
