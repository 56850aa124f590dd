// The controller model's NVM commands: data pointers, ranges, the media stack under a namespace, and the
// faults that act on I/O.
#include "nvme_host.h"

#include <thread>

namespace nvmetest {
namespace {

// Fills byte i with seed + 13 * i + (i >> 8), cut to eight bits. The step of 13 alone would repeat
// every 256 bytes. The shift term raises each following 256-byte run by one, so neighbouring
// sectors and pages differ and a swap between them shows. The whole sequence repeats after 65536
// bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

// Fixture for tests that use I/O queue 1 of a fresh Host. The host is made by start() and not in
// SetUp, because each test brings its own controller configuration. The helpers return the
// completion status instead of asserting it, so that refused commands can be checked as well.
class NvmeIo : public ::testing::Test {
protected:
    // The controller must be enabled before the queue pair is made, because the creation commands
    // travel through the admin queue.
    void start(ControllerConfig cfg, uint32_t queue_size = 16) {
        h = std::make_unique<Host>(std::move(cfg));
        ASSERT_TRUE(h->enable());
        h->create_io_queue(1, queue_size);
    }
    // The length of d must be a nonzero multiple of lsz, the block size of the namespace: rw()
    // encodes the count minus one, so zero blocks would wrap. lba counts in the same unit, so 8192
    // bytes with lsz 4096 are two blocks.
    Status write(uint32_t nsid, uint64_t lba, const std::vector<uint8_t>& d, bool fua = false, uint32_t lsz = 512) {
        Sqe e = rw(0x01, nsid, lba, uint32_t(d.size() / lsz), fua);
        // data_for() writes the PRP fields into e, so it has to run before the entry is submitted
        // by value.
        std::memcpy(h->data_for(e, d.size()), d.data(), d.size());
        return status_of(h->run(1, e));
    }
    // The size of out sets the transfer length. The buffer is copied out after the completion
    // whatever the status is, so out means something only when the returned status is ok.
    Status read(uint32_t nsid, uint64_t lba, std::vector<uint8_t>& out, uint32_t lsz = 512) {
        Sqe e = rw(0x02, nsid, lba, uint32_t(out.size() / lsz));
        uint8_t* b = h->data_for(e, out.size());
        Status s = status_of(h->run(1, e));
        std::memcpy(out.data(), b, out.size());
        return s;
    }
    // Takes pairs of first block and length, and needs at least one, since the count goes out
    // zero-based. Each range is 16 bytes: attributes at 0, left zero by the fresh buffer, length
    // at 4 and starting block at 8. Bit 2 of cdw11 asks for deallocation; without it the ranges
    // are only hints.
    Status dsm(uint32_t nsid, std::vector<std::pair<uint64_t, uint32_t>> ranges, bool deallocate = true) {
        Sqe e = cmd(0x09, nsid);
        e.cdw10 = uint32_t(ranges.size() - 1);
        e.cdw11 = deallocate ? 4 : 0;
        uint8_t* d = h->data_for(e, ranges.size() * 16);
        for (size_t i = 0; i < ranges.size(); ++i) {
            put32(d + 16 * i + 4, ranges[i].second);
            put64(d + 16 * i + 8, ranges[i].first);
        }
        return status_of(h->run(1, e));
    }
    std::unique_ptr<Host> h;
};

// Each case writes through one pointer layout, reads back through another and then looks at the
// storage directly. The last step catches a placement error that the write and the read would
// share and so hide from the comparison.
TEST_F(NvmeIo, DataMovesThroughEveryPrpForm) {
    start(config_with(1, 4096));
    struct Case {
        // offset is where the data starts in its first page, list_offset where the PRP list starts
        // in its own. For 9216 bytes at 512, PRP1 covers 3584 bytes and two list entries cover
        // 4096 and 1536. For 131072 bytes at 2048, the remaining 129024 bytes need 32 entries.
        size_t bytes, offset, list_offset;
    } cases[] = {
        {512, 0, 0},          // PRP1 only
        {4096, 0, 0},         // one full page
        {4096, 4, 0},         // dword offset: spills into PRP2
        {8192, 512, 0},       // three pages: PRP2 is a list of two
        {9216, 512, 0},
        {131072, 0, 0},       // the largest transfer: 31 list entries
        {131072, 2048, 4080}, // the list page holds one entry and chains to the next
        {65536, 0, 4088},     // the list starts in the last slot of its page and chains at once
    };
    uint64_t lba = 0;
    for (const Case& c : cases) {
        auto d = pattern(c.bytes, uint8_t(c.bytes + c.offset));
        Sqe w = rw(0x01, 1, lba, uint32_t(c.bytes / 512));
        std::memcpy(h->data_for(w, c.bytes, c.offset, c.list_offset), d.data(), c.bytes);
        ASSERT_TRUE(status_of(h->run(1, w)).ok()) << c.bytes << "@" << c.offset;
        // Read back through a different layout.
        Sqe r = rw(0x02, 1, lba, uint32_t(c.bytes / 512));
        // The remainder is taken before the mask, which keeps the offset dword aligned. Data
        // offset 2048 becomes 3072 and list offset 4080 becomes 4088; a list offset of 4088 wraps
        // to 0.
        uint8_t* b = h->data_for(r, c.bytes, (c.offset + 1024) % 4096 & ~size_t(3), (c.list_offset + 8) % 4096);
        ASSERT_TRUE(status_of(h->run(1, r)).ok());
        EXPECT_EQ(0, std::memcmp(b, d.data(), c.bytes)) << c.bytes << "@" << c.offset;
        // And the media hold exactly the data at exactly that place.
        std::vector<uint8_t> m(c.bytes);
        ASSERT_TRUE(h->ctl->namespace_storage(1)->read(lba, uint32_t(c.bytes / 512), m.data()).ok());
        EXPECT_EQ(m, d);
        // Each case gets blocks of its own, so data left by an earlier case can't satisfy a later
        // one. Together they use 691 of the 4096 blocks.
        lba += c.bytes / 512;
    }
    EXPECT_TRUE(h->ctl->protocol_faults().empty());
    EXPECT_TRUE(Host::pm().faults().empty());
}

// Each command starts from valid pointers made by data_for() and has one thing spoiled, so the
// expected status can be traced to that change.
TEST_F(NvmeIo, BadDataPointersAreRefused) {
    start(config_with(1));
    Sqe e = rw(0x02, 1, 0, 1);
    h->data_for(e, 512);
    e.prp1 += 2;  // not dword aligned
    EXPECT_EQ(status_of(h->run(1, e)), st::kPrpOffsetInvalid);
    Sqe two = rw(0x02, 1, 0, 8);
    // At offset 512 the first page takes 3584 bytes and the last 512 go through PRP2, which here
    // points straight at a page and not at a list.
    h->data_for(two, 4096, 512);
    two.prp2 += 512;  // a second page pointer with an offset
    EXPECT_EQ(status_of(h->run(1, two)), st::kPrpOffsetInvalid);
    Sqe list = rw(0x01, 1, 0, 24);
    h->data_for(list, 12288, 512);
    // The low twelve bits, 0x234, are the offset that makes the entry invalid. It replaces the
    // second of three entries, and goes in by physical address because data_for() returns the data
    // pointer, not the list.
    uint64_t bad = 0x1234;
    Host::pm().dma_write(list.prp2 + 8, &bad, 8);  // a list entry with an offset
    EXPECT_EQ(status_of(h->run(1, list)), st::kPrpOffsetInvalid);
    // A pointer to memory nobody mapped: a data transfer error, and the memory records the access.
    Host::pm().clear_faults();
    Sqe lost = rw(0x02, 1, 0, 1);
    uint8_t* gone = h->data_for(lost, 512);
    // alloc() rounds 512 bytes up to one page, so a whole page is unmapped. The virtual memory
    // itself stays allocated.
    Host::pm().unmap(gone, 4096);
    EXPECT_EQ(status_of(h->run(1, lost)), st::kDataTransferError);
    EXPECT_EQ(Host::pm().faults().size(), 1u);
    // The host still lists this buffer and unmaps it in its destructor, so the mapping is put
    // back.
    Host::pm().map(gone, 4096);
    // SGLs and fused commands are not offered.
    Sqe sgl = rw(0x02, 1, 0, 1);
    h->data_for(sgl, 512);
    // Bit 14 lies in the field that selects PRPs or SGLs. submit() replaces just the upper half of
    // cdw0 with the command id, so the bit reaches the controller.
    sgl.cdw0 |= 1u << 14;
    EXPECT_EQ(status_of(h->run(1, sgl)), st::kInvalidField);
}

TEST_F(NvmeIo, RangesNamespacesAndTransferLimits) {
    ControllerConfig cfg = config_with(1, 1000);
    // The limit is a power of two in units of 4 KiB pages: 2^1 pages are 16 blocks. The vector
    // over has 17 blocks, one more than allowed.
    cfg.mdts = 1;  // 8 KiB
    start(cfg);
    std::vector<uint8_t> one(512), max(8192), over(8704);
    EXPECT_TRUE(read(1, 999, one).ok());
    EXPECT_EQ(read(1, 1000, one), st::kLbaOutOfRange);
    EXPECT_EQ(read(1, 990, max), st::kLbaOutOfRange);  // runs past the end
    // Start plus count wraps to zero in 64 bits here, so a range check that simply adds the two
    // would let it through.
    EXPECT_EQ(read(1, ~0ull, one), st::kLbaOutOfRange);
    EXPECT_TRUE(read(1, 0, max).ok());
    EXPECT_EQ(read(1, 0, over), st::kInvalidField);
    EXPECT_EQ(read(2, 0, one), st::kInvalidNamespace);
    EXPECT_EQ(read(0, 0, one), st::kInvalidNamespace);
    EXPECT_EQ(status_of(h->run(1, cmd(0x7F, 1))), st::kInvalidOpcode);
    // Identify Controller: byte 77 of the returned data is MDTS, which must report the limit that
    // the reads above ran into.
    Sqe id = cmd(0x06);
    id.cdw10 = 1;
    uint8_t* d = h->data_for(id, 4096);
    ASSERT_TRUE(status_of(h->admin(id)).ok());
    EXPECT_EQ(d[77], 1);
}

TEST_F(NvmeIo, FuaAndFlushSurviveAPowerCutAndTheRestIsLost) {
    ControllerConfig cfg;
    NamespaceConfig n;
    // The test keeps its own pointer to the storage below the cache, so it can tell what is
    // durable from what is merely cached.
    auto media = std::make_shared<MemoryStorage>(512, 1024);
    n.storage = std::make_shared<VolatileCacheStorage>(media, 256, 1);
    cfg.namespaces.push_back(n);
    start(cfg);
    auto a = pattern(512, 1), b = pattern(512, 2), c = pattern(512, 3), d = pattern(512, 4);
    std::vector<uint8_t> x0(512);
    ASSERT_TRUE(write(1, 0, a).ok());
    // A forced write makes its own block stable and leaves block 0 in the cache, as the direct
    // look at the media shows.
    ASSERT_TRUE(write(1, 1, b, true).ok());
    EXPECT_EQ(media->read(0, 1, x0.data()).status, IoStatus::kOk);
    EXPECT_EQ(x0, std::vector<uint8_t>(512, 0));  // only in the cache so far
    ASSERT_TRUE(write(1, 2, c).ok());
    // The flush covers blocks 0 and 2. Block 3 is written after it and is therefore the one that
    // the cut loses.
    ASSERT_TRUE(status_of(h->run(1, cmd(0x00, 1))).ok());
    ASSERT_TRUE(write(1, 3, d).ok());
    std::vector<uint8_t> x(512);
    ASSERT_TRUE(read(1, 3, x).ok());
    EXPECT_EQ(x, d);  // acknowledged and readable before the cut
    h->ctl->power_cut();
    std::vector<uint8_t> m(4 * 512);
    ASSERT_TRUE(media->read(0, 4, m.data()).ok());
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 512), a);  // flushed
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 512, m.begin() + 1024), b);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 1024, m.begin() + 1536), c);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 1536, m.end()), std::vector<uint8_t>(512, 0));

    // With the write cache turned off every write is stable at once.
    Sqe vwc = cmd(0x09);
    // Feature 6 is the volatile write cache, and bit 0 of cdw11 turns it on or off.
    vwc.cdw10 = 0x06;
    vwc.cdw11 = 0;
    ASSERT_TRUE(status_of(h->admin(vwc)).ok());
    ASSERT_TRUE(write(1, 5, a).ok());
    h->ctl->power_cut();
    ASSERT_TRUE(media->read(5, 1, x.data()).ok());
    EXPECT_EQ(x, a);

    // A shutdown notice writes the cache back.
    vwc.cdw11 = 1;
    ASSERT_TRUE(status_of(h->admin(vwc)).ok());
    ASSERT_TRUE(write(1, 6, b).ok());
    // Bit 14 requests a normal shutdown, while the rest repeats the value from enable() so that
    // the controller stays enabled. The advance gives the shutdown virtual time to finish before
    // the cut; block 6 was neither forced nor flushed.
    h->w32(reg::kCc, 0x00460001 | (1u << 14));
    h->sched.advance(kVTimePerSec);
    h->ctl->power_cut();
    ASSERT_TRUE(media->read(6, 1, x.data()).ok());
    EXPECT_EQ(x, b);
    // The health log counts the unsafe shutdowns (two cuts without a shutdown notice).
    Sqe lg = cmd(0x02, 0xFFFFFFFF);
    // Log page 2 with a zero-based dword count: 127 stands for 128 dwords, or 512 bytes.
    lg.cdw10 = 0x02 | (127u << 16);
    uint8_t* hl = h->data_for(lg, 512);
    ASSERT_TRUE(status_of(h->admin(lg)).ok());
    // Three cuts were made, but the last followed a shutdown notice and isn't counted.
    EXPECT_EQ(get64(hl + 144), 2u);
}

TEST_F(NvmeIo, DeallocatedBlocksReadZerosAndCompareAndUncorrectableWork) {
    start(config_with(1, 256));
    auto d = pattern(16 * 512, 9);
    ASSERT_TRUE(write(1, 0, d).ok());
    // Deallocates blocks 2, 3 and 10. The range of length zero at 7 is accepted and must leave
    // block 7 alone, which the loop below checks.
    EXPECT_EQ(dsm(1, {{2, 2}, {7, 0}, {10, 1}}), st::kSuccess);
    // 250 + 7 is 257, one past the 256 blocks of the namespace.
    EXPECT_EQ(dsm(1, {{250, 7}}), st::kLbaOutOfRange);
    EXPECT_TRUE(dsm(1, {{0, 1}}, false).ok());  // hints only: nothing changes
    std::vector<uint8_t> back(16 * 512);
    ASSERT_TRUE(read(1, 0, back).ok());
    for (int lba = 0; lba < 16; ++lba) {
        bool gone = lba == 2 || lba == 3 || lba == 10;
        auto blk = std::vector<uint8_t>(back.begin() + lba * 512, back.begin() + (lba + 1) * 512);
        if (gone)
            EXPECT_EQ(blk, std::vector<uint8_t>(512, 0)) << lba;
        else
            EXPECT_EQ(blk, std::vector<uint8_t>(d.begin() + lba * 512, d.begin() + (lba + 1) * 512)) << lba;
    }

    // Compare: equal, then one byte off.
    Sqe cmp = rw(0x05, 1, 0, 2);
    uint8_t* cb = h->data_for(cmp, 1024);
    std::memcpy(cb, d.data(), 1024);
    EXPECT_TRUE(status_of(h->run(1, cmp)).ok());
    // Byte 700 is in the second of the two blocks, so a compare that stopped after the first would
    // miss it. The entry can be sent again because its pointers still name this buffer.
    cb[700] ^= 1;
    EXPECT_EQ(status_of(h->run(1, cmp)), st::kCompareFailure);

    // Write Uncorrectable: reads that touch the blocks fail until they are written again.
    ASSERT_TRUE(status_of(h->run(1, rw(0x04, 1, 5, 2))).ok());
    std::vector<uint8_t> two(1024), one(512);
    // Blocks 5 and 6 are marked. This read covers 4 and 5, the next 6 and 7, and the third 7 and
    // 8, so the marked range is approached from both ends.
    EXPECT_EQ(read(1, 4, two), st::kUnrecoveredReadError);
    EXPECT_EQ(read(1, 6, two), st::kUnrecoveredReadError);
    EXPECT_TRUE(read(1, 7, two).ok());
    // Rewriting block 5 clears the mark on that block alone; block 6 still fails.
    ASSERT_TRUE(write(1, 5, pattern(512, 1)).ok());
    EXPECT_TRUE(read(1, 5, one).ok());
    EXPECT_EQ(read(1, 6, one), st::kUnrecoveredReadError);
    ASSERT_TRUE(status_of(h->run(1, rw(0x08, 1, 6, 1))).ok());  // Write Zeroes clears it as well
    EXPECT_TRUE(read(1, 6, one).ok());
    EXPECT_EQ(one, std::vector<uint8_t>(512, 0));
}

TEST_F(NvmeIo, OptionalCommandsFollowOncs) {
    ControllerConfig cfg = config_with(1);
    cfg.oncs = 0;
    start(cfg);
    // These entries carry no data pointers, so the opcode has to be refused before the controller
    // looks at any.
    for (uint8_t op : {0x04, 0x05, 0x08, 0x09, 0x0D, 0x0E, 0x11, 0x15})
        EXPECT_EQ(status_of(h->run(1, rw(op, 1, 0, 1))), st::kInvalidOpcode) << int(op);
    EXPECT_TRUE(status_of(h->run(1, cmd(0x00, 0xFFFFFFFF))).ok());  // Flush is not optional
    EXPECT_EQ(status_of(h->run(1, cmd(0x00, 3))), st::kInvalidNamespace);
}

TEST_F(NvmeIo, Reservations) {
    start(config_with(1));
    // Sends one reservation command. The current key goes at byte 0; the key at byte 8 is the new
    // one when registering and the one to preempt when acquiring. In cdw10 the low three bits are
    // the action and bits 8 to 15 the reservation type.
    auto keys = [&](uint8_t op, uint32_t cdw10, uint64_t k1, uint64_t k2) {
        Sqe e = cmd(op, 1);
        e.cdw10 = cdw10;
        uint8_t* d = h->data_for(e, 16);
        put64(d, k1);
        put64(d + 8, k2);
        return status_of(h->run(1, e));
    };
    // Asks for 64 bytes as a zero-based dword count: a 24-byte header, one 24-byte entry for a
    // registered controller, and room to spare.
    auto report = [&](uint8_t* out) {
        Sqe e = cmd(0x0E, 1);
        e.cdw10 = 64 / 4 - 1;
        uint8_t* d = h->data_for(e, 64);
        Status s = status_of(h->run(1, e));
        std::memcpy(out, d, 64);
        return s;
    };
    uint8_t rep[64];
    EXPECT_EQ(keys(0x11, 1u << 8, 0xAA, 0), st::kReservationConflict);  // not registered
    EXPECT_TRUE(keys(0x0D, 0, 0, 0xAA).ok());                           // register key AA
    EXPECT_EQ(keys(0x0D, 0, 0, 0xBB), st::kReservationConflict);        // another key without IEKEY
    EXPECT_TRUE(keys(0x0D, 2, 0xAA, 0xBB).ok());                        // replace AA by BB
    EXPECT_EQ(keys(0x11, 3u << 8, 0xAA, 0), st::kReservationConflict);  // wrong current key
    EXPECT_TRUE(keys(0x11, 3u << 8, 0xBB, 0).ok());                     // acquire, type 3
    EXPECT_EQ(keys(0x11, 1u << 8, 0xBB, 0), st::kReservationConflict);  // held with another type
    EXPECT_EQ(keys(0x11, 7u << 8, 0xBB, 0), st::kInvalidField);
    ASSERT_TRUE(report(rep).ok());
    // In the header, byte 4 is the reservation type and bytes 5 and 6 the number of registered
    // controllers. In the entry at 24, bit 0 of byte 2 marks the holder and the key starts at byte
    // 16.
    EXPECT_EQ(rep[4], 3);
    EXPECT_EQ(get16(rep + 5), 1);
    EXPECT_EQ(rep[24 + 2] & 1, 1);
    EXPECT_EQ(get64(rep + 24 + 16), 0xBBu);
    uint32_t gen = get32(rep);
    EXPECT_EQ(keys(0x15, 1u << 8, 0xBB, 0), st::kInvalidField);         // release with the wrong type
    EXPECT_TRUE(keys(0x15, 3u << 8, 0xBB, 0).ok());
    ASSERT_TRUE(report(rep).ok());
    EXPECT_EQ(rep[4], 0);
    EXPECT_EQ(get32(rep), gen);  // a release does not change the generation
    EXPECT_TRUE(keys(0x15, 1, 0xBB, 0).ok());                           // clear: unregisters
    ASSERT_TRUE(report(rep).ok());
    EXPECT_EQ(get16(rep + 5), 0);
    // Unlike the release, the clear also removes registrations, and that moves the generation on.
    EXPECT_GT(get32(rep), gen);
}

TEST_F(NvmeIo, SecondHostHoldsTheReservation) {
    start(config_with(1));
    auto keys = [&](uint8_t op, uint32_t cdw10, uint64_t k1, uint64_t k2) {
        Sqe e = cmd(op, 1);
        e.cdw10 = cdw10;
        uint8_t* d = h->data_for(e, 16);
        put64(d, k1);
        put64(d + 8, k2);
        return status_of(h->run(1, e));
    };
    std::vector<uint8_t> block(512, 1);
    ASSERT_TRUE(keys(0x0D, 0, 0, 0xAA).ok());
    // Exclusive access, registrants only: a registrant reads and writes; the reservation itself conflicts.
    h->ctl->set_other_host(1, 0xBB, true, 4);
    EXPECT_TRUE(write(1, 0, block).ok());
    EXPECT_EQ(keys(0x11, 4u << 8, 0xAA, 0), st::kReservationConflict);
    // Exclusive access: nobody else reads.
    h->ctl->set_other_host(1, 0xBB, true, 2);
    // Type 2 shuts out registrants too, so the key AA registered above no longer helps.
    EXPECT_EQ(read(1, 0, block), st::kReservationConflict);
    EXPECT_EQ(write(1, 0, block), st::kReservationConflict);
    Sqe report = cmd(0x0E, 1);
    // 72 bytes hold the header and two entries, at 24 and 48. The second describes the other host.
    report.cdw10 = 72 / 4 - 1;
    uint8_t* d = h->data_for(report, 72);
    ASSERT_TRUE(status_of(h->run(1, report)).ok());
    EXPECT_EQ(get16(d + 5), 2);
    EXPECT_EQ(d[4], 2);
    EXPECT_EQ(get16(d + 48), 2) << "the other controller";
    EXPECT_EQ(d[48 + 2] & 1, 1);
    EXPECT_EQ(get64(d + 48 + 16), 0xBBu);
    // Preempting its key takes the reservation over.
    EXPECT_TRUE(keys(0x11, (2u << 8) | 1, 0xAA, 0xBB).ok());
    // The preempt made this host the holder, so the read that was refused before now succeeds.
    EXPECT_TRUE(read(1, 0, block).ok());
}

TEST_F(NvmeIo, VendorCommandsAndHealthValues) {
    start(config_with(1));
    Sqe out = cmd(0x81, 1);
    // Two dwords, matching the 8-byte buffer. The value sent by 0x81 must come back through 0x82,
    // so the controller has to keep it between the commands.
    out.cdw10 = 2;
    uint8_t* o = h->data_for(out, 8);
    put64(o, 0x1122334455667788ull);
    ASSERT_TRUE(status_of(h->run(1, out)).ok());
    Sqe in = cmd(0x82, 1);
    in.cdw10 = 2;
    uint8_t* i = h->data_for(in, 8);
    ASSERT_TRUE(status_of(h->run(1, in)).ok());
    EXPECT_EQ(get64(i), 0x1122334455667788ull);

    // The three values are read back from the health log at byte 0 (critical warning), bytes 1 and
    // 2 (temperature in kelvin) and byte 5 (percentage used).
    h->ctl->set_health({0x08, 330, 42});
    Sqe log = cmd(0x02, 0xFFFFFFFF);
    log.cdw10 = (127u << 16) | 2;
    uint8_t* l = h->data_for(log, 512);
    ASSERT_TRUE(status_of(h->admin(log)).ok());
    EXPECT_EQ(l[0], 0x08);
    EXPECT_EQ(get16(l + 1), 330);
    EXPECT_EQ(l[5], 42);
}

TEST_F(NvmeIo, FourKiBAndMetadataFormats) {
    ControllerConfig cfg;
    for (uint8_t f : {1, 2}) {
        NamespaceConfig n;
        n.storage = std::make_shared<MemoryStorage>(512, 4096);
        n.lba_format = f;
        cfg.namespaces.push_back(n);
    }
    start(cfg);
    auto d = pattern(8192, 5);
    ASSERT_TRUE(write(1, 3, d, false, 4096).ok());
    std::vector<uint8_t> back(8192);
    ASSERT_TRUE(read(1, 3, back, 4096).ok());
    EXPECT_EQ(back, d);
    std::vector<uint8_t> m(8192);
    // The storage counts in 512-byte blocks: block 3 of 4096 bytes starts at 3 * 8 = 24, and 8192
    // bytes are 16 of them.
    ASSERT_TRUE(h->ctl->namespace_storage(1)->read(24, 16, m.data()).ok());
    EXPECT_EQ(m, d);
    ASSERT_TRUE(write(2, 1, std::vector<uint8_t>(d.begin(), d.begin() + 512)).ok());
    std::vector<uint8_t> one(512);
    ASSERT_TRUE(read(2, 1, one).ok());
    EXPECT_EQ(one, std::vector<uint8_t>(d.begin(), d.begin() + 512));
}

TEST_F(NvmeIo, MediaLatencyAndMediaErrorsReachTheCompletion) {
    ControllerConfig cfg;
    NamespaceConfig n;
    auto faulty = std::make_shared<FaultInjectStorage>(std::make_shared<MemoryStorage>(512, 1024));
    // The latency layer sits above the fault layer, so reads pass through both. The test keeps a
    // pointer to the lower one to add rules later.
    n.storage = std::make_shared<LatencyStorage>(faulty, LatencyStorage::hard_disk(), 3);
    cfg.namespaces.push_back(n);
    start(cfg);
    Sqe r = rw(0x02, 1, 0, 8);
    h->data_for(r, 4096);
    VTime t0 = h->sched.now();
    // submit() and reap() are used directly because run() advances the clock by itself, which
    // would blur the moment of completion.
    h->submit(1, r);
    h->sched.advance(LatencyStorage::hard_disk().read_base - 1);
    EXPECT_TRUE(h->reap(1).empty());
    // Together with the first advance this makes base + jitter + 8 blocks, the longest the read
    // may take.
    h->sched.advance(LatencyStorage::hard_disk().jitter + 8 * LatencyStorage::hard_disk().read_per_block + 1);
    ASSERT_EQ(h->reap(1).size(), 1u);
    EXPECT_GE(h->sched.now() - t0, LatencyStorage::hard_disk().read_base);

    // The rules overlap: the first read matches both the first and the third, and the first one
    // added decides. It also doesn't use up the third, which then fires on the next read; the read
    // after that succeeds.
    faulty->add_rule({IoOp::kRead, 100, 100, IoStatus::kReadError, 0, 0, 1});
    faulty->add_rule({IoOp::kWrite, 0, ~0ull, IoStatus::kWriteFault, 0, 0, 1});
    faulty->add_rule({IoOp::kRead, 0, ~0ull, IoStatus::kNotReady, 0, 0, 1});
    std::vector<uint8_t> b(1024);
    EXPECT_EQ(read(1, 99, b), st::kUnrecoveredReadError);
    EXPECT_EQ(write(1, 0, b), st::kWriteFault);
    EXPECT_EQ(read(1, 0, b), st::kNamespaceNotReady);
    EXPECT_TRUE(read(1, 0, b).ok());
}

TEST_F(NvmeIo, InjectedStatusByLbaRange) {
    start(config_with(1));
    FaultRule bad;
    bad.queue = FaultRule::Queue::kIo;
    bad.lba_range = true;
    bad.first_lba = 64;
    bad.last_lba = 127;
    bad.status = st::kUnrecoveredReadError;
    h->ctl->add_fault(bad);
    std::vector<uint8_t> b(4096);
    // Each read is 8 blocks long and both ends of the rule's range are included. Starting at 57 it
    // reaches block 64 and fails; starting at 127 it touches the last block and fails.
    EXPECT_TRUE(read(1, 56, b).ok());    // 56..63
    EXPECT_EQ(read(1, 57, b), st::kUnrecoveredReadError);
    EXPECT_EQ(read(1, 127, b), st::kUnrecoveredReadError);
    EXPECT_TRUE(read(1, 128, b).ok());
    EXPECT_TRUE(status_of(h->run(1, cmd(0x00, 1))).ok());  // Flush has no range
}

TEST_F(NvmeIo, QueuesDrivenFromSeveralThreadsAtOnce) {
    // Free-running use: each thread owns one queue pair and its buffers; the controller serialises.
    constexpr int kThreads = 4, kRounds = 100;
    start(config_with(1, 8192));
    // The queues and buffers are set up before any thread starts, because creating them uses the
    // admin queue and the host's shared allocation list.
    for (uint16_t q = 2; q <= kThreads; ++q) h->create_io_queue(q);
    struct Work {
        uint8_t* wbuf;
        uint8_t* rbuf;
        Sqe w, r;
        int bad = 0;
    };
    std::vector<Work> work(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Work& k = work[t];
        // Regions start 16 blocks apart and commands cover 8, so no thread touches another's data:
        // thread 1 uses blocks 16 to 23.
        k.w = rw(0x01, 1, uint64_t(t) * 16, 8);
        k.wbuf = h->data_for(k.w, 4096, 512);
        k.r = rw(0x02, 1, uint64_t(t) * 16, 8);
        k.rbuf = h->data_for(k.r, 4096, 1024);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Work& k = work[t];
            uint16_t q = uint16_t(t + 1);
            // Uses submit() and reap() because they touch only this queue's state. run() could
            // advance the clock and add to the stray list, both shared by all threads.
            auto one = [&](const Sqe& e) {
                uint16_t cid = h->submit(q, e);
                // Completions without a delay are posted by the doorbell write itself.
                auto got = h->reap(q);
                return got.size() == 1 && got[0].cid == cid && status_of(got[0]).ok();
            };
            for (int i = 0; i < kRounds; ++i) {
                // The fill value changes every round, so a read that returned the previous round's
                // data would not match.
                std::memset(k.wbuf, uint8_t(t * 50 + i), 4096);
                if (!one(k.w) || !one(k.r) || std::memcmp(k.wbuf, k.rbuf, 4096)) ++k.bad;
            }
        });
    for (auto& th : threads) th.join();
    // Each thread counts its failures in its own entry, and the counts are read only after the
    // joins.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(work[t].bad, 0) << t;
    EXPECT_EQ(h->ctl->commands_executed(false, 0x01), uint64_t(kThreads * kRounds));
}

}  // namespace
}  // namespace nvmetest
