// The crash-dump stack on the boot drive's controller: the driver loaded without a driver object writes a
// dump through the tiered drive's page map (read window by window from disk), and the next normal boot
// reads the same bytes back; the dump pointers the normal stack hands out name the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "layer_rig.h"
#include "lun_range.h"
#include "qx_ddf_vmap.h"
#include "qx_skel.h"
#include "scsi.h"
#include "srb.h"
#include "virtstor_host.h"

using namespace layertest;

namespace {

constexpr uint64_t kCapacity = 0x575466F0;         // 698 GiB, a capacity the maker's automatic drive takes
constexpr uint64_t kLargestCapacity = 0x168F57330;  // 2.8 TiB, the largest of them
constexpr uint8_t kHostTarget = 1;
constexpr uint32_t kDumpRequestBytes = 0x10000;  // the dump stack writes 64 KiB at a time
constexpr uint32_t kSector = 512;

LayerOptions machineOver(std::shared_ptr<sim::MemoryStorage> medium, bool dump = false, uint64_t capacity = kCapacity)
{
    LayerOptions o = productMachine(medium, capacity);
    o.dump = dump;
    return o;
}

int drivePath()
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    for (uint32_t path = 0; ext != nullptr && path < VIRTSTOR_MAX_PATHS; ++path) {
        if (ext->hostLun[path] != nullptr && ext->hostLun[path]->type == QX_LUN_TDISK) return int(path);
    }
    return -1;
}

uint8_t imageByte(uint64_t lba, uint32_t i) { return uint8_t(lba * 131 + i * 7 + (i >> 9) * 3 + 1); }

std::vector<uint8_t> image(uint64_t lba, uint32_t bytes)
{
    std::vector<uint8_t> b(bytes);
    for (uint32_t i = 0; i < bytes; ++i) b[i] = imageByte(lba + i / kSector, i % kSector);
    return b;
}

// Where a dump goes: a run that crosses page boundaries in the middle of the drive, a request that runs
// from the last page of that run's page-map window into the next window, and the drive's last pages up to
// its last sector (where less than a window of page map is left).
struct DumpRange {
    uint64_t lba;
    uint32_t bytes;
};

std::vector<DumpRange> dumpRanges(uint64_t driveSectors, uint32_t pageSectors)
{
    const uint64_t middle = uint64_t(pageSectors) * 3000 - 24;  // starts 12 KiB before a page boundary
    const uint32_t tail = 3 * pageSectors * kSector;
    // tpage 3000's window starts at the page-map sector holding it (tpage 2944, 128 words a sector).
    const uint64_t windowEnd = 2944 + QX_SKEL_WINDOW_ENTRIES;
    return {{middle, 4u << 20}, {windowEnd * pageSectors - 16, 16 * kSector}, {driveSectors - tail / kSector, tail}};
}

// Writes (or reads and compares) the ranges in dump-sized requests; the number of requests that failed.
int dumpThrough(LayerStack& s, int path, const std::vector<DumpRange>& ranges, bool write)
{
    int failed = 0;
    for (const DumpRange& range : ranges) {
        for (uint32_t done = 0; done < range.bytes; done += kDumpRequestBytes) {
            const uint64_t lba = range.lba + done / kSector;
            const uint32_t bytes = std::min(kDumpRequestBytes, range.bytes - done);
            std::vector<uint8_t> expected = image(lba, bytes);
            std::vector<uint8_t> data = write ? expected : std::vector<uint8_t>(bytes, 0xEE);
            const sp::Completion c = hostReadWrite16(s, path, write, lba, data.data(), bytes);
            if (c.srb_status != SRB_STATUS_SUCCESS || (!write && data != expected)) {
                ADD_FAILURE() << (write ? "write" : "read") << " at " << lba << " status " << int(c.srb_status);
                ++failed;
            }
        }
    }
    return failed;
}

struct DriveFacts {
    uint64_t sectors = 0;
    uint32_t pageSectors = 0;
};

// A machine's first boot: the maker's blank device becomes its tiered drive.
std::shared_ptr<sim::MemoryStorage> bootProductDrive(DriveFacts* facts, uint64_t capacity = kCapacity)
{
    LayerStack s(machineOver(nullptr, false, capacity));
    const int path = drivePath();
    EXPECT_GE(path, 0);
    if (path < 0) return nullptr;
    const hlun* lun = VirtStorDevExt->hostLun[path];
    facts->sectors = lun->size;
    facts->pageSectors = static_cast<const tdisk*>(lun->dev_ptr)->pagesize;
    EXPECT_TRUE(s.shutdown().empty());
    return s.media[0];
}

}  // namespace

// The normal stack hands the dump stack its pointers: the driver's name and a private block, given back
// by the free request; a buffer too short for the answer is refused.
TEST(DumpStack, DumpPointersNameTheDriver)
{
    LayerStack s(machineOver(nullptr));
    VirtStorInstallHostPath();
    std::vector<uint8_t> answer(0x70, 0xCC);
    sp::Request r;
    r.function = SRB_FUNCTION_DUMP_POINTERS;
    r.buffer = answer.data();
    r.length = uint32_t(answer.size());
    r.srb_flags = SRB_FLAGS_DATA_IN;
    ASSERT_EQ(sp::execute(s.adapters[0], r).srb_status, SRB_STATUS_SUCCESS);
    uint16_t version, size;
    std::memcpy(&version, answer.data(), 2);
    std::memcpy(&size, answer.data() + 2, 2);
    EXPECT_EQ(version, 0x0100);
    EXPECT_EQ(size, 0x70);
    std::u16string name;
    for (int i = 0; i < 16; ++i) {
        char16_t c;
        std::memcpy(&c, answer.data() + 4 + 2 * i, 2);
        if (c == 0) break;
        name.push_back(c);
    }
    EXPECT_EQ(name, u"pellmor");
    void* privateData = nullptr;
    std::memcpy(&privateData, answer.data() + 64, sizeof(privateData));
    EXPECT_NE(privateData, nullptr);
    EXPECT_EQ(countLogged("Setup dump pointers..."), 1u);

    r.function = SRB_FUNCTION_FREE_DUMP_POINTERS;
    r.srb_flags = SRB_FLAGS_DATA_OUT;
    EXPECT_EQ(sp::execute(s.adapters[0], r).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(countLogged("Free dump pointers..."), 1u);

    std::vector<uint8_t> shortAnswer(71);
    r.function = SRB_FUNCTION_DUMP_POINTERS;
    r.buffer = shortAnswer.data();
    r.length = uint32_t(shortAnswer.size());
    EXPECT_EQ(sp::execute(s.adapters[0], r).srb_status, SRB_STATUS_INVALID_REQUEST);
    r.function = SRB_FUNCTION_FREE_DUMP_POINTERS;
    EXPECT_EQ(sp::execute(s.adapters[0], r).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_TRUE(s.shutdown().empty()) << "the private block went back";
}

// Boot, crash, boot: the dump stack writes the image through the tiered drive (its last pages too), and
// the next boot reads the same bytes through the page map. The dump stack's engine keeps its whole state
// in the minimal arena whatever the drive's size: this is the largest drive the maker's table holds.
TEST(DumpStack, DumpWrittenThroughTheTieredDriveReadsBackAtTheNextBoot)
{
    DriveFacts facts;
    std::shared_ptr<sim::MemoryStorage> medium = bootProductDrive(&facts, kLargestCapacity);
    ASSERT_NE(medium, nullptr);
    ASSERT_GT(facts.pageSectors, 0u);
    const std::vector<DumpRange> ranges = dumpRanges(facts.sectors, facts.pageSectors);
    {
        LayerStack crash(machineOver(medium, true, kLargestCapacity));
        VirtualDeviceExtension* ext = VirtStorDevExt;
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->minimalMode, 1);
        EXPECT_EQ(DriverObjectGlobal, nullptr);
        ASSERT_NE(ext->zid, nullptr) << "the minimal engine started";
        EXPECT_EQ(countLogged("Initiating qx_wrap_scan_timer"), 0u) << "no scan timer in the dump stack";
        ASSERT_NE(ext->hostLun[0], nullptr) << "the drive on path 0";
        EXPECT_EQ(ext->hostLun[0]->size, facts.sectors);
        EXPECT_EQ(ext->zid->zid_alloc_count, QX_SKEL_TABLES);
        const uint32_t arenaLeft = ext->arenaAvailable;
        EXPECT_EQ(dumpThrough(crash, 0, ranges, true), 0);
        EXPECT_EQ(dumpThrough(crash, 0, ranges, false), 0) << "read back through the windows";
        // The engine's state and the command block came out of the arena at start; requests take nothing.
        EXPECT_GE(VIRTSTOR_MINIMAL_ARENA_BYTES - arenaLeft, QX_SKEL_ENGINE_BYTES);
        EXPECT_EQ(ext->arenaAvailable, arenaLeft) << "no allocation per request";
        EXPECT_EQ(ext->zid->zid_alloc_count, QX_SKEL_TABLES);

        // Requests that reach past the drive are refused as a disk refuses them, and the last sector keeps
        // the dump's bytes. (An UNMAP here would write the dump's range.)
        std::vector<uint8_t> io(2 * kSector);
        const lunrange::Send send = [&](const lunrange::Bytes& cdb, uint8_t* data, uint32_t length, uint32_t flags) {
            sp::Request r;
            r.path = 0;
            r.target = kHostTarget;
            r.cdb = cdb;
            r.buffer = data;
            r.length = length;
            r.srb_flags = length == 0 ? SRB_FLAGS_NO_DATA_TRANSFER : flags;
            return sp::execute(crash.adapters[0], r);
        };
        lunrange::expect_refusals(send, facts.sectors, io.data(), false);
        std::vector<uint8_t> last(kSector);
        ASSERT_EQ(hostReadWrite16(crash, 0, false, facts.sectors - 1, last.data(), kSector).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(last, image(facts.sectors - 1, kSector));
        EXPECT_TRUE(sim::violations().empty()) << "the dump stack keeps the kernel's and the port's rules";
        EXPECT_TRUE(crash.shutdown().empty()) << "the dump stack takes nothing it does not give back";
    }
    LayerStack again(machineOver(medium, false, kLargestCapacity));
    const int path = drivePath();
    ASSERT_GE(path, 0);
    EXPECT_EQ(VirtStorDevExt->hostLun[path]->size, facts.sectors);
    VirtStorInstallHostPath();
    EXPECT_EQ(dumpThrough(again, path, ranges, false), 0);
}

// A page-map word the dump stack cannot take refuses its request: a tier that is neither of the two, or a
// vPage that would put the piece past the member's data area (into its metadata). Pages around it are
// served; nothing of it reaches the member.
TEST(DumpStack, PageMapWordsOutsideTheDriveAreRefused)
{
    DriveFacts facts;
    std::shared_ptr<sim::MemoryStorage> medium = bootProductDrive(&facts);
    ASSERT_NE(medium, nullptr);
    LayerStack crash(machineOver(medium, true));
    zid* z = VirtStorDevExt->zid;
    ASSERT_NE(z, nullptr);
    const pdisk* holder = &z->pdisks[z->skel_vmap_pnum];
    const uint32_t wordsPerSector = kSector / 4;
    // Rewrites one tPage's word on the medium; no window holds it yet.
    auto setWord = [&](uint32_t tpage, uint32_t word) {
        std::vector<uint8_t> sector(kSector);
        const uint64_t lba = holder->ddf_vmap_lba + tpage / wordsPerSector;
        ASSERT_TRUE(medium->read(lba, 1, sector.data()).ok());
        uint8_t* at = sector.data() + 4 * (tpage % wordsPerSector);
        at[0] = uint8_t(word >> 24), at[1] = uint8_t(word >> 16), at[2] = uint8_t(word >> 8), at[3] = uint8_t(word);
        ASSERT_TRUE(medium->write(lba, 1, sector.data(), true).ok());
    };
    const struct {
        const char* name;
        uint32_t tpage;
        uint32_t word;
    } cases[] = {
        {"tier 2", 20000, qx_vmap_word(2, 7)},
        {"tier 3", 40000, qx_vmap_word(3, 7)},
        {"vPage in the member's metadata", 60000, qx_vmap_word(1, QX_VMAP_VPAGE_MAX)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setWord(c.tpage, c.word);
        const uint64_t lba = uint64_t(c.tpage) * facts.pageSectors;
        std::vector<uint8_t> data = image(lba, 8 * kSector);
        EXPECT_NE(hostReadWrite16(crash, 0, true, lba, data.data(), uint32_t(data.size())).srb_status, SRB_STATUS_SUCCESS);
        const uint64_t next = lba + facts.pageSectors;
        std::vector<uint8_t> fine = image(next, 8 * kSector);
        EXPECT_EQ(hostReadWrite16(crash, 0, true, next, fine.data(), uint32_t(fine.size())).srb_status, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(countLogged("qx_skel: *** piece outside the data area"), 1u);
    EXPECT_EQ(countLogged("[remap]<16> Error! Srb:"), 3u);
    EXPECT_TRUE(crash.shutdown().empty());
}

// The dump stack finds the drive through the secondary anchor when the last sector's is gone; without
// either, the member carries no drive of this engine and no LUN is shown.
TEST(DumpStack, SecondaryAnchorServesWhenTheFirstIsGone)
{
    DriveFacts facts;
    std::shared_ptr<sim::MemoryStorage> medium = bootProductDrive(&facts);
    ASSERT_NE(medium, nullptr);
    uint64_t anchors[2] = {0, 0};
    {
        LayerStack crash(machineOver(medium, true));
        ASSERT_NE(VirtStorDevExt->zid, nullptr);
        anchors[0] = VirtStorDevExt->zid->pdisks[0].ddf_anchor;
        anchors[1] = VirtStorDevExt->zid->pdisks[0].anchor2_lba;
        EXPECT_TRUE(crash.shutdown().empty());
    }
    ASSERT_NE(anchors[0], anchors[1]);
    const std::vector<uint8_t> zeros(kSector, 0);
    for (int gone = 1; gone <= 2; ++gone) {
        SCOPED_TRACE(gone == 1 ? "first anchor gone" : "both anchors gone");
        ASSERT_TRUE(medium->write(anchors[gone - 1], 1, zeros.data(), true).ok());
        LayerStack crash(machineOver(medium, true));
        VirtualDeviceExtension* ext = VirtStorDevExt;
        if (gone == 1) {
            ASSERT_NE(ext->hostLun[0], nullptr);
            const uint64_t lba = uint64_t(facts.pageSectors) * 5;
            std::vector<uint8_t> data = image(lba, 8 * kSector);
            EXPECT_EQ(hostReadWrite16(crash, 0, true, lba, data.data(), uint32_t(data.size())).srb_status, SRB_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(ext->zid, nullptr);
            EXPECT_EQ(ext->hostLun[0], nullptr);
            EXPECT_GE(countLogged("qx_skel: *** No usable vmap tables identified or no DDF ... exiting"), 1u);
        }
        EXPECT_TRUE(crash.shutdown().empty());
    }
}

// A member write that fails fails the dump write, also when a later piece of the same request succeeds.
TEST(DumpStack, MemberWriteFailureFailsTheDumpWrite)
{
    DriveFacts facts;
    std::shared_ptr<sim::MemoryStorage> medium = bootProductDrive(&facts);
    ASSERT_NE(medium, nullptr);
    LayerStack crash(machineOver(medium, true));
    ASSERT_NE(VirtStorDevExt->hostLun[0], nullptr);
    // Two pieces: the request straddles a page boundary; the first member write fails.
    const uint64_t lba = uint64_t(facts.pageSectors) * 10 - 8;
    std::vector<uint8_t> data = image(lba, 16 * kSector);
    sim::nvme::FaultRule fail;
    fail.queue = sim::nvme::FaultRule::Queue::kIo;
    fail.opcode = 0x01;  // NVMe write
    fail.status = sim::nvme::st::kDataTransferError;
    fail.times = 1;
    crash.controllers[0]->add_fault(fail);
    // Said as a medium that could not write: MEDIUM ERROR, WRITE ERROR.
    const sp::Completion failed = hostReadWrite16(crash, 0, true, lba, data.data(), uint32_t(data.size()));
    EXPECT_EQ(failed.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    ASSERT_EQ(failed.sense.size(), 18u);
    EXPECT_EQ(failed.sense[2], SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(failed.sense[12], SCSI_ADSENSE_WRITE_ERROR);
    EXPECT_GE(countLogged("qx_block_write: ***Write command failed"), 1u);
    // The fault spent, the same write goes through.
    EXPECT_EQ(hostReadWrite16(crash, 0, true, lba, data.data(), uint32_t(data.size())).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(crash.shutdown().empty());
}
