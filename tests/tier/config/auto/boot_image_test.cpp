// The boot image: what independent tools read of a written device, the device-specific values, the
// write order with read-back and retries, each step's code, the refusals before the first write, the
// UUIDs and the CRC; and the boot-sector image.
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "auto_fixture.h"
#include "qx_bootimage.h"
#include "simkernel.h"

namespace auto_test {
namespace {

constexpr uint64_t kSectors = 1000000;  // the GPT numbers of this size are worked out by hand below
// The last sector, 999999, holds the backup header and the 32 sectors before it, 999967 to 999998,
// the backup entries, so the last sector a partition may use is 1000000 - 34 = 999966.
constexpr uint64_t kLast = 999966;

// A file that cannot be opened gives an empty vector instead of an error, so a caller that depends
// on the content has to check the size itself, as the template test does.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class BootImage : public AutoTest {
  public:
    std::shared_ptr<th::Member> m;
    pdisk* pd = nullptr;
    // Call this before sector() or any use of pd. The path names the file behind the member, which
    // is what lets the command-line tools read the same device; it is used for 512-byte sectors
    // only, and for another sector size it is ignored.
    void make(uint64_t sectors, const std::string& path = "", uint32_t sector = 512) {
        if (sector == 512) {
            m = th::make_product_member(sectors, path);
        } else {
            m = th::make_member(sectors, sector);
        }
        pd = th::bind_product_member(m);
        ASSERT_NE(pd, nullptr);
    }
    std::vector<uint8_t> sector(uint64_t lba) { return read(*m, lba, 512); }
};

// The GPT header at `lba` is sound by the UEFI rules, checked with zlib's CRC-32.
void expect_header(const std::vector<uint8_t>& h, uint64_t my, uint64_t alt, uint64_t entries_lba,
                   const std::vector<uint8_t>& entries) {
    EXPECT_EQ(memcmp(h.data(), "EFI PART", 8), 0);
    // The header's CRC covers its 92 bytes with the CRC field itself, bytes 16 to 19, taken as
    // zero. The field is therefore cleared in a copy, and the stored value is read from the
    // untouched header.
    std::vector<uint8_t> copy(h.begin(), h.begin() + 92);
    memset(copy.data() + 16, 0, 4);
    EXPECT_EQ(le32(h.data() + 16), (uint32_t)crc32(0, copy.data(), 92));
    EXPECT_EQ(le64(h.data() + 24), my);
    EXPECT_EQ(le64(h.data() + 32), alt);
    // First usable sector: one for the MBR, one for the header and 32 for the entries make 34.
    EXPECT_EQ(le64(h.data() + 40), 34u);
    EXPECT_EQ(le64(h.data() + 48), kLast);
    EXPECT_EQ(le64(h.data() + 72), entries_lba);
    // The CRC runs over the whole entry array, unused entries included. As this field lies inside
    // the 92 bytes summed above, a changed entry makes both the array CRC and the header CRC
    // stale.
    EXPECT_EQ(le32(h.data() + 88), (uint32_t)crc32(0, entries.data(), (uInt)entries.size()));
}

TEST_F(BootImage, IndependentToolsReadTheWrittenDevice) {
    const std::string img = image("boot.img");
    make(kSectors, img);
    ASSERT_EQ(qx_write_boot_gpt(z, pd), 0);
    // The partition type is noted in the pdisk only when the whole image was written; the refusal
    // and step-fault tests expect it to stay 0.
    EXPECT_EQ(pd->part_type[0], 0xEE);

    // The device-specific values, byte by byte.
    auto mbr = sector(0);
    // Byte 440 is the MBR's disk signature, which here carries the member's ref. The first
    // partition entry starts at 446, with its type at +4, first sector at +8 and sector count at
    // +12.
    EXPECT_EQ(le32(mbr.data() + 440), pd->ref);
    EXPECT_EQ(mbr[446 + 4], 0xEE);
    EXPECT_EQ(le32(mbr.data() + 446 + 8), 1u);
    // The protective entry starts at sector 1, so it covers 1000000 - 1 = 999999 sectors.
    EXPECT_EQ(le32(mbr.data() + 446 + 12), 999999u);
    // 128 entries of 128 bytes are 16384 bytes, or 32 sectors, at sectors 2 to 33.
    auto entries = read(*m, 2, 32 * 512);
    expect_header(sector(1), 1, 999999, 2, entries);
    // The backup header swaps its own and the alternate position, and names its own copy of the
    // entries at 999999 - 32 = 999967. Both headers must carry the CRC of the same array.
    expect_header(sector(999999), 999999, 1, 999967, entries);
    EXPECT_EQ(read(*m, 999967, 32 * 512), entries) << "backup entries";
    auto h = sector(1);
    // The GUIDs are random for each write, so they are taken from the raw sectors here and then
    // looked for in what each tool prints. The disk GUID is at byte 56 of the header, a
    // partition's unique GUID at byte 16 of its entry.
    const std::string disk = guid_text(h.data() + 56), esp = guid_text(entries.data() + 16),
                      data = guid_text(entries.data() + 128 + 16);
    // The marker the partition inspection compares: characters 22-27 of the first entry's name.
    const char marker[] = {'R', 'e', 'D', 'a', 'r', 'o'};
    // The name starts at byte 56 of an entry with two bytes a character, so character 22 is at 56
    // + 2 * 22 = 100. Only the low byte of each character is compared.
    for (int i = 0; i < 6; i++) EXPECT_EQ(entries[100 + 2 * i], marker[i]);

    auto v = run_tool("sgdisk -v " + img);
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    auto p = run_tool("sgdisk -p " + img);
    EXPECT_NE(p.out.find("Disk identifier (GUID): " + disk), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("last usable sector is 999966"), std::string::npos) << p.out;
    auto i1 = run_tool("sgdisk -i 1 " + img);
    for (const std::string& s : {std::string("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), "unique GUID: " + esp,
                                 std::string("First sector: 128 "), std::string("Last sector: 7423 "),
                                 std::string("Attribute flags: 0000000000000000"),
                                 std::string("Partition name: 'EFI System Partition (ReDaro)'")})
        EXPECT_NE(i1.out.find(s), std::string::npos) << s << "\n" << i1.out;
    auto i2 = run_tool("sgdisk -i 2 " + img);
    for (const std::string& s : {std::string("7D3E91B2-46FA-4C08-9E25-B1C07A5F36D4"), "unique GUID: " + data,
                                 std::string("First sector: 7424 "), std::string("Last sector: 999966 "),
                                 std::string("Attribute flags: 0000000000000001"),
                                 std::string("Partition name: 'BrantlockSSD data area'")})
        EXPECT_NE(i2.out.find(s), std::string::npos) << s << "\n" << i2.out;

    // sfdisk reports start and size where sgdisk reports first and last sector: 7423 - 128 + 1 =
    // 7296 and 999966 - 7424 + 1 = 992543. jq drops the fields that depend on the path, so the
    // whole line can be compared exactly.
    auto js = run_tool("sfdisk --json " + img + " | jq -c '.partitiontable | [.label, .id, .firstlba, .lastlba, "
                       "(.partitions | map([.start, .size, .type, .uuid, .name]))]'");
    EXPECT_EQ(js.out, "[\"gpt\",\"" + disk + "\",34,999966,[[128,7296,\"C12A7328-F81F-11D2-BA4B-00A0C93EC93B\",\"" +
                          esp + "\",\"EFI System Partition (ReDaro)\"],[7424,992543,\"7D3E91B2-46FA-4C08-9E25-"
                          "B1C07A5F36D4\",\"" + data + "\",\"BrantlockSSD data area\"]]]\n");
    auto b = run_tool("blkid -p -o export " + img);
    EXPECT_NE(b.out.find("PTTYPE=gpt"), std::string::npos) << b.out;
    // blkid prints GUIDs in lower case, the other tools in upper case.
    EXPECT_NE(b.out.find("PTUUID=" + lower(disk)), std::string::npos) << b.out;

    // The ESP cut out of the device: file system, label, files with their long names, sizes and bytes.
    const std::string espimg = image("esp.img");
    ASSERT_EQ(run_tool("dd if=" + img + " of=" + espimg + " bs=512 skip=128 count=7296 status=none").status, 0);
    auto be = run_tool("blkid -p -o export " + espimg);
    EXPECT_NE(be.out.find("TYPE=vfat"), std::string::npos) << be.out;
    EXPECT_NE(be.out.find("VERSION=FAT12"), std::string::npos) << be.out;
    EXPECT_NE(be.out.find("LABEL=REDARO_ESP"), std::string::npos) << be.out;
    auto fsck = run_tool("fsck.fat -n " + espimg);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    // mtools refuses some images over their geometry values; this variable, set in front of each
    // command, turns off most of those checks.
    const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
    auto mi = run_tool(mt + "minfo -i " + espimg + " ::");
    // At 4 sectors a cluster, 7296 sectors hold at most 1824 clusters, below the 4085 at which
    // FAT16 begins, hence FAT12. With 12 bits an entry, such a table needs about 1826 * 1.5 = 2739
    // bytes, which fits in 6 sectors.
    for (const char* s : {"banner:\"mkfs.fat\"", "cluster size: 4 sectors", "fats: 2", "sectors per fat: 6",
                          "max available root directory slots: 512", "small size: 7296 sectors",
                          "disk label=\"REDARO_ESP \"", "disk type=\"FAT12   \""})
        EXPECT_NE(mi.out.find(s), std::string::npos) << s << "\n" << mi.out;
    auto md = run_tool(mt + "mdir -i " + espimg + " -/ ::");
    for (const char* s : {"52424 2026-01-05  12:00  ReDaroS.efi", "110600 2026-01-05  12:00  bootx64.efi",
                          "119 2026-01-05  12:00  Version.txt", "Directory for ::/EFI/ReDaro", "Directory for ::/EFI/Boot"})
        EXPECT_NE(md.out.find(s), std::string::npos) << s << "\n" << md.out;
    for (const char* f : {"EFI/ReDaro/ReDaroS.efi", "EFI/Boot/bootx64.efi", "Version.txt"}) {
        const std::string out = image("copy");
        // All three files are copied out to the same name. Removing the last copy first makes sure
        // that the bytes compared below come from this round's mcopy.
        std::filesystem::remove(out);
        ASSERT_EQ(run_tool(mt + "mcopy -n -i " + espimg + " ::/" + f + " " + out).status, 0) << f;
        std::string name = std::filesystem::path(f).filename().string();
        EXPECT_EQ(file_bytes(out), file_bytes(std::string(QX_BOOTIMAGE_FILES_DIR) + "/" + name)) << f;
    }
}

TEST_F(BootImage, TwoWritesGiveNewGuidsAndTheHalvesExpandToTheTemplate) {
    make(kSectors);
    ASSERT_EQ(qx_write_boot_gpt(z, pd), 0);
    // Sector 2 holds the first four entries, which is enough for both partitions: the second entry
    // starts at byte 128, so its unique GUID is at 128 + 16 = 144.
    auto h1 = sector(1), e1 = sector(2);
    ASSERT_EQ(qx_write_boot_gpt(z, pd), 0);
    auto h2 = sector(1), e2 = sector(2);
    EXPECT_NE(guid_text(h1.data() + 56), guid_text(h2.data() + 56));
    EXPECT_NE(guid_text(e1.data() + 16), guid_text(e2.data() + 16));
    EXPECT_NE(guid_text(e1.data() + 144), guid_text(e2.data() + 144));

    auto tmpl = file_bytes(QX_BOOTIMAGE_TEMPLATE);
    ASSERT_EQ(tmpl.size(), 2u * QX_BOOT_HALF_BYTES);
    std::vector<uint8_t> half(QX_BOOT_HALF_BYTES);
    // The return value is the number of bytes produced, so a full half means success and 0 a
    // refusal.
    EXPECT_EQ(qx_boot_expand(qx_boot_image_a, qx_boot_image_a_bytes, half.data(), QX_BOOT_HALF_BYTES), QX_BOOT_HALF_BYTES);
    EXPECT_TRUE(std::equal(half.begin(), half.end(), tmpl.begin()));
    EXPECT_EQ(qx_boot_expand(qx_boot_image_b, qx_boot_image_b_bytes, half.data(), QX_BOOT_HALF_BYTES), QX_BOOT_HALF_BYTES);
    EXPECT_TRUE(std::equal(half.begin(), half.end(), tmpl.begin() + QX_BOOT_HALF_BYTES));
    // The device holds the template's ESP unchanged and its half B where the template has it.
    EXPECT_EQ(read(*m, 128, 7296 * 512), std::vector<uint8_t>(tmpl.begin() + 128 * 512, tmpl.begin() + 7424 * 512));
    // The comparison ends at sector 8159, 33 sectors before the template's end at 8192, which is
    // the length of an entry array and its header.
    EXPECT_EQ(read(*m, 4096, 4063 * 512), std::vector<uint8_t>(tmpl.begin() + 4096 * 512, tmpl.begin() + 8159 * 512));
    // A packed image with a zero count, an odd length or too many bytes is refused.
    const uint8_t zero[] = {0, 1}, odd[] = {3, 1, 2}, big[] = {255, 1, 255, 1};
    // The packed form is pairs of count and value. The last case has two runs of 255: the first
    // fits in the 300 bytes allowed, the second would bring it to 510.
    EXPECT_EQ(qx_boot_expand(zero, 2, half.data(), 16), 0u);
    EXPECT_EQ(qx_boot_expand(odd, 3, half.data(), 16), 0u);
    EXPECT_EQ(qx_boot_expand(big, 4, half.data(), 300), 0u);
}

TEST_F(BootImage, DeviceOfFourBillionSectorsOrMoreGetsTheLargestProtectiveCount) {
    make(0x100000000ull);
    ASSERT_EQ(qx_write_boot_gpt(z, pd), 0);
    // The size less one would be 0xFFFFFFFF, but the 32-bit count stops at 0xFFFFFFFE. The GPT's
    // own 64-bit positions are not limited: the backup header is at 0xFFFFFFFF and its entries
    // start at 2^32 - 33.
    EXPECT_EQ(le32(sector(0).data() + 446 + 12), 0xFFFFFFFEu);
    EXPECT_EQ(le64(sector(1).data() + 32), 0xFFFFFFFFull);
    EXPECT_EQ(le64(sector(0xFFFFFFFFull).data() + 72), 0x100000000ull - 33);
}

struct Refusal {
    const char* name;
    uint64_t sectors;
    uint32_t sector_size;
    int32_t rc;
};
class BootRefusals : public BootImage, public ::testing::WithParamInterface<Refusal> {};

// Refused before the first write: the device keeps what it held.
TEST_P(BootRefusals, NothingIsWritten) {
    const Refusal& r = GetParam();
    make(r.sectors, "", r.sector_size);
    // This row makes an ordinary 512-byte member and clears the size only after binding, so
    // r.sector_size can still size the pattern and the reads.
    if (r.rc == QX_BOOT_ERR_NO_SECTOR) pd->secsize = 0;
    std::vector<uint8_t> pattern(r.sector_size, 0x5A);
    m->write(0, pattern.data(), pattern.size());
    m->write(r.sectors - 1, pattern.data(), pattern.size());
    // Taken after the pattern writes, so they do not count. An equal count afterwards also rules
    // out writes to sectors that are not read back below.
    uint32_t writes = m->writes;
    EXPECT_EQ(qx_write_boot_gpt(z, pd), r.rc);
    EXPECT_EQ(m->writes, writes);
    EXPECT_EQ(read(*m, 0, r.sector_size), pattern);
    EXPECT_EQ(read(*m, r.sectors - 1, r.sector_size), pattern);
    EXPECT_EQ(pd->part_type[0], 0);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, BootRefusals,
    ::testing::Values(Refusal{"TooSmall", 8192 + 33, 512, QX_BOOT_ERR_TOO_SMALL},
                      Refusal{"FourKSectors", 1000000, 4096, QX_BOOT_ERR_SECTOR_SIZE},
                      Refusal{"NoSectorSize", 1000000, 512, QX_BOOT_ERR_NO_SECTOR}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(BootImage, SmallestDeviceThatFitsIsWritten) {
    const std::string img = image("small.img");
    // One sector more than the TooSmall row. Of the 8226 sectors the image takes 0 to 8191, the
    // backup entries 8193 to 8224 and the backup header 8225.
    make(8192 + 34, img);
    ASSERT_EQ(qx_write_boot_gpt(z, pd), 0);
    auto v = run_tool("sgdisk -v " + img);
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
}

struct StepFault {
    const char* name;
    uint32_t clean_writes;  // writes that pass before three in a row fail
    int32_t rc;
};
class BootStepFaults : public BootImage, public ::testing::WithParamInterface<StepFault> {};

// Half A is 16 pieces, the backup entries and the backup header one each, half B 16 pieces: three failed
// writes in a row use up one piece's attempts at the step's first piece.
TEST_P(BootStepFaults, EachStepGivesItsCode) {
    const StepFault& f = GetParam();
    make(kSectors);
    {
        std::lock_guard<std::mutex> g(m->mu);
        // Only the first fault lets writes pass; the other two have a count of 0 and so hit the
        // next two attempts at the same piece. With 16 clean writes, for example, half A gets
        // through and writes 17, 18 and 19 are the three attempts at the backup entries.
        for (int i = 0; i < 3; i++) m->faults.push_back({th::Dir::write, -6, -1, -1, i ? 0u : f.clean_writes});
    }
    EXPECT_EQ(qx_write_boot_gpt(z, pd), f.rc);
    EXPECT_EQ(th::count_printed("*** error -6 writing bootimage"), 3u);
    if (f.rc == QX_BOOT_ERR_WRITE_A) {
        // The walk went on with the other pieces, then the writer stopped: no backup GPT, no half B.
        EXPECT_EQ(m->writes, 3u + 15u);
        EXPECT_TRUE(th::printed("*** Error writing EFI boot image to"));
    }
    EXPECT_EQ(pd->part_type[0], 0);
}
INSTANTIATE_TEST_SUITE_P(Rows, BootStepFaults,
                         ::testing::Values(StepFault{"HalfA", 0, QX_BOOT_ERR_WRITE_A},
                                           StepFault{"BackupEntries", 16, QX_BOOT_ERR_BACKUP_ENTRIES},
                                           StepFault{"BackupHeader", 17, QX_BOOT_ERR_BACKUP_HEADER},
                                           StepFault{"HalfB", 18, QX_BOOT_ERR_WRITE_B}),
                         [](const ::testing::TestParamInfo<StepFault>& i) { return std::string(i.param.name); });

TEST_F(BootImage, MiscompareIsRetriedAndThreeMiscomparesFailThePiece) {
    make(kSectors);
    // Buffers of the engine's memory, which the port can map, as every buffer a member write is given.
    const uint32_t bytes = QX_BOOT_CHUNK_BYTES * 2;
    auto engine_buffer = [bytes] {
        // The deleter gives the memory back through the engine's own call, also when a failed
        // ASSERT leaves the test early.
        return std::unique_ptr<uint8_t, void (*)(uint8_t*)>(
            static_cast<uint8_t*>(qx_wrap_malloc(nullptr, bytes, QX_MEM_TRACKED, 1)),
            [](uint8_t* p) { qx_wrap_dealloc(nullptr, p); });
    };
    auto src = engine_buffer(), rd = engine_buffer();
    ASSERT_TRUE(src && rd);
    memset(src.get(), 0x11, bytes);
    {
        std::lock_guard<std::mutex> g(m->mu);
        // The read reports success, status 0, but returns changed data, so only the comparison
        // with the source can notice it.
        m->faults.push_back({th::Dir::read, 0, -1, 7, 0});
    }
    EXPECT_EQ(qx_write_boot_chunks(z, pd, 100, src.get(), rd.get(), bytes), 0);
    EXPECT_EQ(th::count_printed("miscompare bootimage"), 1u);
    // A miscompare repeats the write and not just the read: two writes for the first piece and one
    // for the second.
    EXPECT_EQ(m->writes, 3u);
    // The next run counts the same message, so the first run's output has to go.
    th::clear_printed();
    {
        std::lock_guard<std::mutex> g(m->mu);
        for (int i = 0; i < 3; i++) m->faults.push_back({th::Dir::read, 0, -1, 7, 0});
    }
    EXPECT_EQ(qx_write_boot_chunks(z, pd, 100, src.get(), rd.get(), bytes), -1);
    EXPECT_EQ(th::count_printed("miscompare bootimage"), 3u);
    // The total leaves out the piece that failed: 131072 bytes are one piece of the two.
    EXPECT_TRUE(th::printed("bytes written = 131072"));  // the second piece was still written
    // A length of zero is an error, not an empty success.
    EXPECT_EQ(qx_write_boot_chunks(z, pd, 100, src.get(), rd.get(), 0), -1);
}

struct UuidCase {
    const char* name;
    std::vector<NTSTATUS> statuses;  // each step carries the value 0xA0..0xAF
    NTSTATUS result;
    bool platform_value;  // the bytes are the platform's; else from the random source
};
class Uuids : public BootImage, public ::testing::WithParamInterface<UuidCase> {};

TEST_P(Uuids, StatusesAndFallback) {
    const UuidCase& c = GetParam();
    std::vector<sim::UuidStep> steps;
    for (NTSTATUS s : c.statuses) {
        sim::UuidStep st;
        st.status = s;
        // The value is supplied even with a failing status, so the bytes show whether the engine
        // kept the platform's value or replaced it.
        st.has_value = true;
        for (int i = 0; i < 16; i++) st.value[i] = (uint8_t)(0xA0 + i);
        steps.push_back(st);
    }
    sim::script_uuids(steps);
    // The call counter runs on from test to test, so only the difference counts.
    uint64_t before = sim::uuid_calls();
    uint8_t u[16];
    EXPECT_EQ(qx_create_uuid(u), c.result);
    // Retries end after 1000 calls. The RetryForEver row scripts 1001 steps, so the engine's limit
    // ends the loop and not the end of the script.
    EXPECT_EQ(sim::uuid_calls() - before, std::min<uint64_t>(c.statuses.size(), 1000));
    uint8_t expect[16];
    for (int i = 0; i < 16; i++) expect[i] = (uint8_t)(0xA0 + i);
    // When the fallback fills the bytes, the caller still gets the platform's status, so a status
    // other than success does not mean that the buffer is unset.
    EXPECT_EQ(memcmp(u, expect, 16) == 0, c.platform_value);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, Uuids,
    ::testing::Values(UuidCase{"Success", {STATUS_SUCCESS}, STATUS_SUCCESS, true},
                      UuidCase{"RetryThenSuccess", {STATUS_RETRY, STATUS_RETRY, STATUS_SUCCESS}, STATUS_SUCCESS, true},
                      UuidCase{"LocalOnly", {RPC_NT_UUID_LOCAL_ONLY}, RPC_NT_UUID_LOCAL_ONLY, true},
                      UuidCase{"Unexpected", {(NTSTATUS)0xC0000001}, (NTSTATUS)0xC0000001, false},
                      UuidCase{"RetryForEver", std::vector<NTSTATUS>(1001, STATUS_RETRY), STATUS_RETRY, false}),
    [](const ::testing::TestParamInfo<UuidCase>& i) { return std::string(i.param.name); });

TEST(BootCrc, UefiFormAgreesWithZlib) {
    // qx_crc32 leaves the final inversion to its caller: over no bytes it gives the start value,
    // all ones, and inverting that gives 0, the usual CRC-32 of empty input.
    EXPECT_EQ(qx_crc32(0, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(~qx_crc32(0, nullptr, 0), 0u);
    const uint8_t check[] = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits; the length 9
    // leaves out the string's closing zero.
    EXPECT_EQ(~qx_crc32(0, check, 9), 0xCBF43926u);
    std::vector<uint8_t> b(1000);
    // As 7 is odd, the low byte of i * 7 takes all 256 values in every 256 steps, so each byte
    // value goes through the CRC.
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 7);
    EXPECT_EQ(~qx_crc32(0, b.data(), 1000), (uint32_t)crc32(0, b.data(), 1000));
}

TEST_F(BootImage, CapacityMbrIsOneReservedEntry) {
    const std::string img = image("cap.img");
    make(kSectors, img);
    std::vector<uint8_t> pattern(512, 0x77);
    // Marks the sector after the MBR, so that a write longer than one sector would show.
    m->write(1, pattern.data(), 512);
    ASSERT_EQ(qx_write_capmbr(z, pd), 0);
    EXPECT_EQ(pd->part_type[0], 0x73);
    auto s = sector(0);
    // Byte 450 is the type of the first partition entry, 446 + 4.
    EXPECT_EQ(s[450], 0x73);
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
    EXPECT_EQ(sector(1), pattern) << "only LBA 0 is written";
    auto js = run_tool("sfdisk --json " + img +
                       " | jq -c '.partitiontable | [.label, .id, (.partitions | map([.start, .size, .type]))]'");
    // The entry has only a type: its start and size are 0, and so is the disk signature. sfdisk
    // still lists it as a partition.
    EXPECT_EQ(js.out, "[\"dos\",\"0x00000000\",[[0,0,\"73\"]]]\n");
    auto dump = run_tool("sfdisk --dump " + img);
    EXPECT_NE(dump.out.find("label: dos"), std::string::npos) << dump.out;

    // One failed write is enough here: unlike the pieces of the boot image, this sector is not
    // tried again, and the write's own code is returned.
    m->fail_next(th::Dir::write, -6);
    EXPECT_EQ(qx_write_capmbr(z, pd), -6);
    EXPECT_TRUE(th::printed("*** error -6 writing capmbr image"));
}

}  // namespace
}  // namespace auto_test
