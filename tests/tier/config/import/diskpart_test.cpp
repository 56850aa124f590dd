// Partition inspection over image files whose tables sfdisk and sgdisk wrote: each row a table and the
// verdict the inspection must reach.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "import_fixture.h"
#include "qx_malloc.h"

namespace import_test {
namespace {

namespace fs = std::filesystem;

struct Row {
    const char* name;
    const char* make;   // shell command over $IMG (a 32 MiB file)
    uint32_t sector;    // the member's logical sector size
    int32_t rc;         // of the inspection
    uint8_t legacy;     // verdict, starting from 0
    uint8_t type0;      // part_type[0]
    uint8_t boot_f;
};

// A lone type 7 entry gives verdict 1, and a type 73 entry beside it brings the verdict back to 0.
// The first two GPT rows differ in the partition name alone, which moves the verdict between 2 and
// 1. type0 is 0xEE in the GPT rows because sgdisk puts a protective entry in the MBR.
const Row kRows[] = {
    {"blank", "true", 512, 0, 0, 0, 0},
    {"ntfs", "printf 'label: dos\\nstart=2048, size=8192, type=7\\n' | sfdisk -q $IMG", 512, 1, 1, 0x07, 0},
    {"ntfs_then_reserved",
     "printf 'label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=2048, type=73\\n' | sfdisk -q $IMG", 512,
     1, 0, 0x07, 0},
    {"bootloader_bootable", "printf 'label: dos\\nstart=2048, size=4096, type=7f, bootable\\n' | sfdisk -q $IMG", 512,
     1, 0, 0x7F, 1},
    {"linux_then_bootloader",
     "printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=4096, type=7f\\n' | sfdisk -q $IMG", 512,
     1, 0, 0x83, 1},
    {"gpt_boot_image_name", "sgdisk -o -n 1:2048:+4M -t 1:ef00 -c '1:EFI System Partition (ReDaro)' $IMG", 512, 1, 2,
     0xEE, 0},
    {"gpt_other_name", "sgdisk -o -n 1:2048:+4M -t 1:ef00 -c '1:EFI System Partition' $IMG", 512, 1, 1, 0xEE, 0},
    {"gpt_data_partition", "sgdisk -o -n 1:2048:+4M -t 1:0700 -c '1:Basic data partition' $IMG", 512, 1, 1, 0xEE, 0},
    {"efi_entry_without_gpt", "printf 'label: dos\\nstart=2048, size=4096, type=ef\\n' | sfdisk -q $IMG", 512, 1, 1,
     0xEF, 0},
    {"efi_then_ntfs", "printf 'label: dos\\nstart=2048, size=4096, type=ef\\nstart=8192, size=4096, type=7\\n' | sfdisk -q $IMG",
     512, 1, 1, 0xEF, 0},
    // GPT positions on 4 KiB sectors are not settled: nothing there is inspected.
    {"gpt_on_4k_member", "sgdisk -o -n 1:2048:+4M -t 1:ef00 -c '1:EFI System Partition (ReDaro)' $IMG", 4096, 1, 0,
     0xEE, 0},
};

// ImportTest already derives from testing::Test, so only the parameter interface is mixed in;
// TestWithParam would bring a second Test base.
class Diskpart : public ImportTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Diskpart, VerdictOfTheTable) {
    const Row& r = GetParam();
    fs::path dir = fs::temp_directory_path() / ("qx_diskpart_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path img = dir / (std::string(r.name) + ".img");
    // The old file goes first, since truncate alone would keep an earlier table in it. IMG is
    // assigned in a command of its own, joined by &&, so the shell has its value before it expands
    // $IMG in the row's command.
    std::string cmd = "rm -f " + img.string() + " && truncate -s 32M " + img.string() + " && IMG=" + img.string() +
                      " && " + r.make + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    sim::MemberOptions o;
    o.image_path = img.string();
    o.create_image = false;
    o.block_size = r.sector;
    auto m = th::make_member(o);
    ASSERT_TRUE(m);
    ASSERT_EQ(qx_malloc_ddf_buffers(z), 0);
    qx_device_desc d = {};
    d.device_number = 0;
    d.sector_size = d.phys_sector_size = d.logical_sector_size = (uint16_t)r.sector;
    d.sectors = m->sectors;
    d.bytes = m->sectors * r.sector;
    d.handle = m.get();
    ASSERT_EQ(qx_wrap_bind_pdisk(z, &d), 0);
    pdisk* pd = &z->pdisks[0];
    EXPECT_EQ(qx_diskpart_check_mbr(pd, 0, 0, 1), r.rc);
    EXPECT_EQ(pd->legacy, r.legacy);
    EXPECT_EQ(pd->part_type[0], r.type0);
    EXPECT_EQ(pd->boot_f, r.boot_f);
    if (std::string(r.name) == "bootloader_bootable") {
        EXPECT_EQ(pd->bootable[0], 0x80);
        EXPECT_EQ(pd->boot_lba, 2048u);
        EXPECT_EQ(pd->boot_sectors, 4096u);
    }
    fs::remove_all(dir);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs each name
// to be unique, so the names in kRows must keep to that.
std::string row_name(const ::testing::TestParamInfo<Row>& i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Tables, Diskpart, ::testing::ValuesIn(kRows), row_name);

// The report path inspects the sector tLBA 0 maps to and never changes a verdict.
TEST_F(ImportTest, DriveReportLooksAtTheSectorOfItsFirstPage) {
    th::Created c = th::create_drive(two_tier(QX_MODE_TIERED, QX_VD_SINGLE, QX_VD_SINGLE));
    ASSERT_EQ(c.rc, 0);
    std::vector<uint8_t> mbr(512, 0);
    // The partition table starts at byte 446 and the type is byte 4 of an entry, so byte 450 makes
    // the first entry NTFS; 55 AA at byte 510 is the MBR signature.
    mbr[446 + 4] = 0x07;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // The write goes through the drive, so the sector lands where the page map puts tLBA 0.
    ASSERT_EQ(th::io(c.lun, QX_RW_WRITE, 0, mbr), 0);
    EXPECT_EQ(qx_diskpart_tdisk_partinfo(c.td, 0), 1);
    // The same type gives legacy 1 in the ntfs row, where the member is inspected directly; here
    // each slot must stay at 0.
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) EXPECT_EQ(z->pdisks[p].legacy, 0) << p;
    EXPECT_TRUE(th::printed("Partition[0]: NTFS (7)"));
}

}  // namespace
}  // namespace import_test
