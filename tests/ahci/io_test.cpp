// The request path of READ, WRITE, VERIFY, flush and UNMAP: the command each becomes, the range checks,
// PRDT shapes from scatter-gather lists of chosen shapes, slot choice and queue depth.
#include <atomic>
#include <cstring>

#include "ahci_stack.h"

namespace ahcitest {

namespace {

// 28 bits address 0x10000000 blocks, so the 4096 added here put the end of the disk out of their
// reach.
constexpr uint64_t kBigDisk = 0x10000000ull + 4096;  // 48-bit capacity (sparse memory)

// The two features of the simulated disk that decide which family of ATA commands the driver uses.
struct DiskShape {
    bool ncq;
    bool lba48;
};

// Returns options whose tune hook applies the shape to port 0. The lambda holds its own copy of d
// because it runs later, inside the Stack constructor. A caller that sets another tune replaces
// the shape.
StackOptions shaped(DiskShape d, uint64_t blocks = 16384)
{
    StackOptions o;
    o.blocks = blocks;
    o.tune = [d](sim::ahci::HbaConfig& c) {
        c.ports[0].disk.ncq = d.ncq;
        c.ports[0].disk.lba48 = d.lba48;
    };
    return o;
}

// Packs sense key, ASC and ASCQ of fixed-format sense into one number: key 5 with 21/00 gives
// 0x052100. Sense data too short to hold byte 13 gives 0, which no refusal in these tests expects.
uint32_t senseCode(const sp::Completion& c)
{
    return c.sense.size() > 13 ? uint32_t(c.sense[2] & 0xF) << 16 | uint32_t(c.sense[12]) << 8 | c.sense[13] : 0;
}

// Test memory with consecutive physical pages, unmapped when it goes.
struct Contiguous {
    uint8_t* p;
    size_t bytes;
    // The size is rounded up to whole pages, 4097 becoming 8192, because aligned_alloc wants a
    // multiple of the alignment and the mapping works on pages.
    explicit Contiguous(size_t n) : bytes((n + 4095) / 4096 * 4096)
    {
        p = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
        std::memset(p, 0, bytes);
        sim::PhysMem::instance().map_contiguous(p, bytes);
    }
    ~Contiguous()
    {
        // The mapping goes first, so that no physical address still leads to memory already given
        // back to the heap.
        sim::PhysMem::instance().unmap(p, bytes);
        std::free(p);
    }
    // Adding the offset to the address of the first page is right only because the pages are
    // physically consecutive.
    uint64_t pa(size_t off) const { return sim::PhysMem::instance().phys(p) + off; }
};

}  // namespace

// Each row must produce exactly one ATA command. A disk with NCQ gets the queued pair 0x60 and
// 0x61, a large disk without it the 48-bit DMA commands, and a 28-bit disk 0xC8 or 0xCA. FUA
// changes the opcode only in the 48-bit DMA case (0x35 to 0x3D); a queued write carries it as a
// device bit, and the 28-bit write stays 0xCA.
TEST(AhciIo, ReadWriteCommandChoice)
{
    struct Case {
        DiskShape disk;
        uint64_t blocks;
        uint8_t op;
        bool fua;
        uint8_t command;
    } cases[] = {
        {{true, true}, 16384, SCSIOP_READ, false, 0x60},
        {{true, true}, 16384, SCSIOP_WRITE, true, 0x61},
        {{false, true}, kBigDisk, SCSIOP_READ16, false, 0x25},
        {{false, true}, kBigDisk, SCSIOP_WRITE16, false, 0x35},
        {{false, true}, kBigDisk, SCSIOP_WRITE16, true, 0x3D},
        {{false, false}, 16384, SCSIOP_READ, false, 0xC8},
        {{false, false}, 16384, SCSIOP_WRITE, true, 0xCA},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << "command " << std::hex << int(tc.command));
        Stack s(shaped(tc.disk, tc.blocks));
        ASSERT_TRUE(s.started());
        s.hba->clear_commands(0);
        std::vector<uint8_t> buf(8 * 512, 0x5A);
        // The remainder is at most blocks - 9, so eight blocks always fit. On the 16384-block disk
        // it comes to 9048; on the big disk the value stays whole and uses more than 16 address
        // bits.
        uint64_t lba = 0x0ABCDE0 % (tc.blocks - 8);
        ASSERT_EQ(s.rw(tc.op, lba, 8, buf.data(), 0, tc.fua).srb_status, SRB_STATUS_SUCCESS);
        auto cmds = s.hba->commands(0);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].command, tc.command);
        if (tc.command == 0x60 || tc.command == 0x61) {
            EXPECT_EQ(cmds[0].features, 8) << "the count travels in the features of a queued command";
            // A queued command carries its tag in bits 3 to 7 of the count field, and the tag has
            // to equal the slot it was issued in.
            EXPECT_EQ(cmds[0].count >> 3, cmds[0].slot);
            EXPECT_EQ((cmds[0].device & 0x80) != 0, tc.fua);
            EXPECT_EQ(cmds[0].lba, lba);
        } else if (tc.command == 0xC8 || tc.command == 0xCA) {
            // A 28-bit command has room for 24 address bits in its LBA registers; bits 24 to 27
            // travel in the low half of the device register.
            EXPECT_EQ(cmds[0].device & 0x0F, (lba >> 24) & 0x0F);
            EXPECT_EQ(cmds[0].lba & 0xFFFFFF, lba & 0xFFFFFF);
        } else {
            EXPECT_EQ(cmds[0].lba, lba);
        }
        EXPECT_TRUE(violations().empty()) << firstViolation();
    }
}

TEST(AhciIo, RangeAndCountRefusals)
{
    Stack s(shaped({false, false}));  // 28-bit disk of 16,384 blocks
    std::vector<uint8_t> buf(300 * 512);
    s.hba->clear_commands(0);
    // A refusal is a full SCSI answer: error with valid autosense, CHECK CONDITION and the exact
    // sense code.
    auto refused = [&](const sp::Completion& c, uint32_t sense) {
        EXPECT_EQ(c.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(c.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(senseCode(c), sense);
    };
    // 16380 + 8 = 16388, four blocks beyond the capacity, although the first block itself exists.
    // The range is judged by its end.
    refused(s.rw(SCSIOP_READ, 16380, 8, buf.data()), 0x052100);   // past the end
    refused(s.rw(SCSIOP_READ16, 1ull << 40, 1, buf.data()), 0x052100);  // beyond 28-bit addresses
    refused(s.rw(SCSIOP_READ16, 0, 257, buf.data()), 0x052400);   // more than one 28-bit command
    EXPECT_TRUE(s.hba->commands(0).empty()) << "nothing reached the disk";
    // A count of 0 succeeds without a command.
    EXPECT_EQ(s.rw(SCSIOP_WRITE, 10, 0, buf.data()).srb_status, SRB_STATUS_SUCCESS);
    // The buffer must hold the count the CDB names.
    sp::Request r;
    // The CDB names 8 blocks, 4096 bytes, but the buffer holds 3584.
    r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 10, 0, 0, 8, 0};
    r.buffer = buf.data();
    r.length = 7 * 512;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    EXPECT_EQ(sp::execute(s.adapter, r).srb_status, SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID);
    // 256 sectors on a 28-bit disk travel as count 0.
    ASSERT_EQ(s.rw(SCSIOP_READ, 0, 256, buf.data()).srb_status, SRB_STATUS_SUCCESS);
    auto cmds = s.hba->commands(0);
    // The log has not been cleared since the start of the test, so a count of one also proves that
    // the zero-length write and the short buffer sent nothing.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].count, 0);
    EXPECT_EQ(cmds[0].bytes, 256u * 512);
    // VERIFY of 0 blocks sends nothing; of 8 a READ VERIFY.
    s.hba->clear_commands(0);
    EXPECT_EQ(s.scsi(0, {SCSIOP_VERIFY, 0, 0, 0, 0, 10, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(s.scsi(0, {SCSIOP_VERIFY, 0, 0, 0, 0, 10, 0, 0, 8, 0}).srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(s.hba->commands(0).size(), 1u);
    EXPECT_EQ(s.hba->commands(0)[0].command, 0x40);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// A disk whose IDENTIFY names FLUSH CACHE is sent it, so every way it can fail one reaches the host as an
// error with its sense, on both command forms; the flush after it, the disk well again, succeeds (a failed
// flush loses no cache). A disk with neither a write cache nor the command answers at once.
TEST(AhciIo, FlushFailuresReachTheHostWithTheirSense)
{
    using namespace sim::ahci;
    constexpr uint8_t kFailed = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    // Status and error are what the disk reports for the flush; srbStatus and sense are what the
    // host must see. The same ABRT error gives three different answers, depending on whether the
    // device fault bit is set and the ready bit is missing.
    const struct {
        const char* name;
        uint8_t status, error;
        uint8_t srbStatus;
        uint32_t sense;
    } cases[] = {
        {"write fault", kStatusDrdy | kStatusDf | kStatusErr, kErrAbrt, kFailed, 0x030300},
        {"not ready", kStatusErr, kErrAbrt, kFailed, 0x020400},
        {"uncorrectable", kStatusDrdy | kStatusErr, kErrUnc, kFailed, 0x030000},
        {"aborted", kStatusDrdy | kStatusErr, kErrAbrt, SRB_STATUS_ABORTED | SRB_STATUS_AUTOSENSE_VALID, 0x0B0000},
    };
    for (bool lba48 : {true, false}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (lba48 ? ", FLUSH CACHE EXT" : ", FLUSH CACHE"));
            // lba48 switches NCQ as well and picks the capacity, so the two rounds differ in the
            // flush command the driver chooses.
            Stack s(shaped({lba48, lba48}, lba48 ? kBigDisk : 16384));
            FaultRule f;
            // The rule follows the driver's own address mode, so the fault hits whichever flush is
            // sent; the check on the logged command below separately fixes which one it has to be.
            f.command = s.port(0)->AddressMode == 2 ? 0xEA : 0xE7;
            f.status = tc.status;
            f.error = tc.error;
            // One use only: the first flush consumes the rule, and the second, on the same Stack,
            // finds a healthy disk.
            f.times = 1;
            s.hba->add_fault(0, f);
            s.hba->clear_commands(0);
            sp::Completion c = s.scsi(0, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            ASSERT_FALSE(s.hba->commands(0).empty());
            EXPECT_EQ(s.hba->commands(0)[0].command, lba48 ? 0xEA : 0xE7);
            EXPECT_EQ(c.srb_status, tc.srbStatus);
            EXPECT_EQ(c.scsi_status, SCSISTAT_CHECK_CONDITION);
            EXPECT_EQ(senseCode(c), tc.sense);
            EXPECT_EQ(s.scsi(0, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
            EXPECT_TRUE(violations().empty()) << firstViolation();
        }
    }
    Stack s(StackOptions{.tune = [](HbaConfig& c) {
        c.ports[0].disk.write_cache = false;
        c.ports[0].disk.flush = false;
    }});
    s.hba->clear_commands(0);
    EXPECT_EQ(s.scsi(0, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(s.hba->commands(0).empty()) << "nothing to flush";
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// A flush the disk never ends: the port's time-out resets the port and the host hears of it.
TEST(AhciIo, FlushThatNeverEndsFailsAndThePortServesOn)
{
    // Wraps the memory disk so that single operations can be disturbed. The tune hook puts it in
    // place of the Stack's own media, so s.media is not the disk behind port 0 here.
    auto faults = std::make_shared<sim::FaultInjectStorage>(std::make_shared<sim::MemoryStorage>(512, 16384));
    Stack s(StackOptions{.tune = [&](sim::ahci::HbaConfig& c) { c.ports[0].disk.storage = faults; }});
    // The flush is not made to fail: its status is good, but it takes 60 s of virtual time, longer
    // than the port's time-out. The rule is added after start-up, so bring-up runs undisturbed.
    faults->add_rule({sim::IoOp::kFlush, 0, UINT64_MAX, sim::IoStatus::kOk, 60000 * sim::kVTimePerMs, 0, 1});
    sp::Completion c = s.scsi(0, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // SRB_STATUS strips the flag bits, so this asks for any failure and not for one particular
    // code.
    EXPECT_NE(SRB_STATUS(c.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(c.reset_seen);
    // The port must finish its restart before the next flush, which shows that it serves again.
    EXPECT_TRUE(s.waitState(0, START_COMPLETE));
    EXPECT_EQ(s.scsi(0, {SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciIo, UnmapSplitsRangesAndChecksEveryDescriptorFirst)
{
    Stack s(StackOptions{.blocks = 400000});
    std::vector<uint8_t> ones(512, 0xFF), back(512);
    // Marks the first and the last block of the range, 1000 and 200999. Writing to the media
    // directly keeps these writes out of the HBA's command log.
    s.media->write(1000, 1, ones.data(), false);
    s.media->write(1000 + 199999, 1, ones.data(), false);
    s.hba->clear_commands(0);
    std::vector<uint8_t> list(8 + 32, 0);
    // Writes one 16-byte descriptor after the 8-byte header: the address in bytes 0 to 7 and the
    // count in bytes 8 to 11, both big-endian. The last four bytes stay zero.
    auto descriptor = [&](int i, uint64_t lba, uint32_t count) {
        uint8_t* d = list.data() + 8 + 16 * i;
        for (int b = 0; b < 8; b++) d[b] = uint8_t(lba >> (56 - 8 * b));
        for (int b = 0; b < 4; b++) d[8 + b] = uint8_t(count >> (24 - 8 * b));
    };
    // The header gives two lengths: the bytes after its first field (40 - 2 = 38) and the bytes of
    // descriptors (2 * 16 = 32). Both fit in the low byte of their 16-bit fields.
    list[1] = 38;
    list[3] = 32;
    descriptor(0, 1000, 200000);
    // 399990 + 20 = 400010 on a disk of 400000 blocks. The valid descriptor ahead of it must not
    // be sent either.
    descriptor(1, 399990, 20);  // past the end: the whole list is refused
    sp::Completion c = s.scsi(0, {SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, 0, 40, 0}, list.data(), 40, SRB_FLAGS_DATA_OUT);
    EXPECT_EQ(c.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(senseCode(c), 0x052100u);
    EXPECT_TRUE(s.hba->commands(0).empty());
    s.media->read(1000, 1, back.data());
    EXPECT_EQ(back[0], 0xFF) << "nothing trimmed";

    // Cuts the list to its first descriptor: 16 bytes of descriptors, 24 - 2 = 22 in the header
    // and 24 transferred. The bad descriptor is still in the buffer but lies outside the transfer.
    list[3] = 16;
    list[1] = 22;
    c = s.scsi(0, {SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, 0, 24, 0}, list.data(), 24, SRB_FLAGS_DATA_OUT);
    ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    auto cmds = s.hba->commands(0);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].command, 0x06);
    // A range entry holds at most 65,535 blocks, so the 200,000 blocks split into four entries of
    // 8 bytes each, far less than the 512 bytes of one block.
    EXPECT_EQ(cmds[0].count, 1) << "four range entries fit one 512-byte block";
    s.media->read(1000 + 199999, 1, back.data());
    EXPECT_EQ(back[0], 0) << "the last of 65,535 + 65,535 + 65,535 + 3,395 blocks is trimmed";
    s.media->read(1000 + 200000, 1, back.data());
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciIo, UnmapChainsSeveralCommandsWhenTheDeviceTakesFewRanges)
{
    // dsm_blocks 1 takes 64 ranges per command: 70 descriptors need two commands.
    Stack s(StackOptions{.blocks = 100000});
    std::vector<uint8_t> list(8 + 70 * 16, 0);
    // 70 * 16 = 1120 = 0x460, stored as the bytes 0x04 and 0x60.
    list[2] = uint8_t((70 * 16) >> 8);
    list[3] = uint8_t(70 * 16);
    for (int i = 0; i < 70; i++) {
        uint8_t* d = list.data() + 8 + 16 * i;
        // Two blocks every ten, from 100 to 790, so no two ranges touch and they cannot be merged
        // into fewer entries.
        uint64_t lba = 100 + 10 * i;
        for (int b = 0; b < 8; b++) d[b] = uint8_t(lba >> (56 - 8 * b));
        d[11] = 2;
    }
    s.hba->clear_commands(0);
    uint32_t length = uint32_t(list.size());
    sp::Completion c = s.scsi(0, {SCSIOP_UNMAP, 0, 0, 0, 0, 0, 0, uint8_t(length >> 8), uint8_t(length), 0},
                              list.data(), length, SRB_FLAGS_DATA_OUT);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    // 64 ranges go in the first command and the remaining 6 in the second, yet the host sees a
    // single completion.
    EXPECT_EQ(s.hba->commands(0).size(), 2u);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciIo, PrdtShapesFromScatterGatherLists)
{
    Stack s(StackOptions{.blocks = 4096});
    // Physically consecutive pages let one scatter-gather element span 128 KiB.
    Contiguous mem(512 * 1024);
    std::vector<uint8_t> pattern(264 * 512);
    // i * 7 alone repeats every 256 bytes and would make all sectors alike; adding the sector
    // number makes neighbouring sectors differ, so data from the wrong block is noticed. The 264
    // sectors are 0x21000 bytes, the largest transfer below.
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i * 7 + (i >> 9));
    s.media->write(0, 264, pattern.data(), false);
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, uint32_t>> elements;  // (offset in mem, bytes)
        uint8_t status;
        // An element of 0x20000 bytes takes two table entries and one of 0x1000 takes one, hence 3
        // for two elements, whichever comes first.
        uint32_t entries;
        // Odd lengths lose their last byte: 1025 and 1023 become 1024 and 1022, so 2046 of the
        // 2048 bytes are reported.
        uint32_t transfer;
    } cases[] = {
        {"128 KiB first", {{0, 0x20000}, {0x30000, 0x1000}}, SRB_STATUS_SUCCESS, 3, 0x21000},
        {"128 KiB later", {{0x30000, 0x1000}, {0x40000, 0x20000}}, SRB_STATUS_SUCCESS, 3, 0x21000},
        {"odd lengths", {{0, 1025}, {0x2000, 1023}}, SRB_STATUS_SUCCESS, 2, 2046},
        {"odd address", {{1, 1024}}, SRB_STATUS_INVALID_REQUEST, 0, 0},
        {"41 entries", {}, SRB_STATUS_INVALID_REQUEST, 0, 0},
    };
    // 512 bytes in every 1024, so no two elements are adjacent and the list really needs 41
    // entries.
    for (int i = 0; i < 41; i++) cases[4].elements.push_back({size_t(i) * 1024, 512});
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Cleared for each case, so data left by the case before cannot pass for a good transfer.
        std::memset(mem.p, 0, mem.bytes);
        uint32_t length = 0;
        sp::Request r;
        for (auto& [off, bytes] : tc.elements) {
            r.sg_elements.push_back({mem.pa(off), bytes});
            length += bytes;
        }
        uint32_t blocks = length / 512;
        r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
        std::vector<uint8_t> host(length);  // the port maps this one; the list above says where data goes
        r.buffer = host.data();
        r.length = length;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        s.hba->clear_commands(0);
        sp::Completion c = sp::execute(s.adapter, r);
        EXPECT_EQ(c.srb_status, tc.status);
        if (tc.status != SRB_STATUS_SUCCESS) {
            EXPECT_TRUE(s.hba->commands(0).empty());
            continue;
        }
        auto cmds = s.hba->commands(0);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].prdt_entries, tc.entries);
        EXPECT_EQ(c.transfer_length, tc.transfer);
        // Every element got the bytes that belong at its place in the transfer.
        size_t at = 0;
        for (auto& [off, bytes] : tc.elements) {
            // Follows the rounding of odd lengths: the second element's data starts at byte 1024
            // of the transfer and not at 1025, because nothing is skipped for the byte that was
            // dropped.
            uint32_t n = (bytes & 1) ? bytes - 1 : bytes;
            EXPECT_EQ(0, std::memcmp(mem.p + off, pattern.data() + at, n)) << "element at " << off;
            at += n;
        }
    }
    EXPECT_TRUE(s.hba->protocol_faults().empty()) << s.hba->protocol_faults()[0];
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

TEST(AhciIo, QueuedRequestsUseSlotsOneToNcsWithinTheQueueDepth)
{
    Stack s(StackOptions{.tune = [](sim::ahci::HbaConfig& c) {
        // Holds each command for 2 ms so that the requests pile up and several slots are in use at
        // once.
        c.command_delay = 2 * sim::kVTimePerMs;
        c.ports[0].disk.queue_depth = 8;
    }});
    ASSERT_EQ(s.port(0)->MaxQueueDepth, 7) << "IDENTIFY word 75 holds the depth minus one";
    s.hba->clear_commands(0);
    constexpr int kRequests = 40;
    std::vector<std::vector<uint8_t>> bufs(kRequests, std::vector<uint8_t>(4096));
    std::atomic<int> done{0}, ok{0};
    for (int i = 0; i < kRequests; i++) {
        sp::Request r;
        // The index goes into the third address byte, so request i reads at block i * 256; the
        // last one, at 9984, still lies within the disk.
        r.cdb = {SCSIOP_READ, 0, 0, 0, uint8_t(i), 0, 0, 0, 8, 0};
        r.buffer = bufs[i].data();
        r.length = 4096;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        sp::submit(s.adapter, r, [&](const sp::Completion& c) {
            // Counted before done, so once done reaches the total, ok is final as well.
            ok += c.srb_status == SRB_STATUS_SUCCESS;
            done++;
        });
    }
    for (int i = 0; i < 2000 && done < kRequests; i++) s.sleepMs(1);
    EXPECT_EQ(done.load(), kRequests);
    EXPECT_EQ(ok.load(), kRequests);
    auto cmds = s.hba->commands(0);
    ASSERT_EQ(cmds.size(), size_t(kRequests));
    for (auto& c : cmds) EXPECT_NE(c.slot, 0) << "slot 0 belongs to the driver's own commands";
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

// A non-read/write command runs alone: it waits until nothing is issued, and nothing joins it.
TEST(AhciIo, SingleSlotCommandsRunAlone)
{
    // The delay keeps the first six reads running when the VERIFY arrives; without it the command
    // could find an idle port and the test would show nothing.
    Stack s(StackOptions{.tune = [](sim::ahci::HbaConfig& c) { c.command_delay = 2 * sim::kVTimePerMs; }});
    s.hba->clear_commands(0);
    std::vector<std::vector<uint8_t>> bufs(12, std::vector<uint8_t>(512));
    std::vector<uint8_t> status(12, 0);
    std::atomic<int> done{0};
    for (int i = 0; i < 6; i++) s.submitRead(uint32_t(i), 1, bufs[i].data(), &status[i], &done);
    // VERIFY is no read or write command: it goes to the single-slot mask.
    sp::Request verify;
    verify.cdb = {SCSIOP_VERIFY, 0, 0, 0, 0, 10, 0, 0, 1, 0};
    std::atomic<int> verified{0};
    sp::submit(s.adapter, verify, [&](const sp::Completion& c) { verified += c.srb_status == SRB_STATUS_SUCCESS; });
    // These arrive behind the VERIFY and must not be issued beside it.
    for (int i = 6; i < 12; i++) s.submitRead(uint32_t(i), 1, bufs[i].data(), &status[i], &done);
    for (int i = 0; i < 2000 && (done < 12 || !verified); i++) s.sleepMs(1);
    ASSERT_EQ(done.load(), 12);
    ASSERT_EQ(verified.load(), 1);
    bool seen = false;
    for (auto& c : s.hba->commands(0)) {
        // Either form of READ VERIFY counts, 0x40 or the 48-bit 0x42. The seen flag keeps the loop
        // from passing when neither was logged.
        if (c.command == 0x40 || c.command == 0x42) {
            seen = true;
            EXPECT_EQ(c.others_running, 0u) << "issued while other commands ran";
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(violations().empty()) << firstViolation();
}

}  // namespace ahcitest
