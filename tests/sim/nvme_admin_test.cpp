// The controller model's admin commands, each with its successful and its error completions.
#include "nvme_host.h"

namespace nvmetest {
namespace {

// Sends admin commands to the simulated NVMe controller and checks status, completion dword and
// returned data. Each test starts a Host with its own configuration through start(), then uses the
// fixture's helpers or small lambdas that fill in one submission entry and run it. with_data()
// leaves the returned buffer in the shared `data` pointer, so each call through it, identify() or
// feature() replaces what the previous one left there. Many steps depend on state made by earlier
// ones, such as created queues, granted queue counts or attached namespaces, so their order within
// a test matters.
class NvmeAdmin : public ::testing::Test {
protected:
    void start(ControllerConfig cfg) {
        h = std::make_unique<Host>(std::move(cfg));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(h->enable());
    }
    // Runs an admin command with a 4 KiB data buffer; returns the completion, buffer in `data`.
    Cqe with_data(Sqe e, size_t bytes = 4096) {
        // The buffer is attached to the entry before it is submitted, since the controller finds
        // it through the entry.
        data = h->data_for(e, bytes);
        return h->admin(e);
    }
    Cqe identify(uint8_t cns, uint32_t nsid = 0) {
        Sqe e = cmd(0x06, nsid);
        e.cdw10 = cns;
        return with_data(e);
    }
    Cqe feature(bool set, uint8_t fid, uint32_t cdw11 = 0, uint32_t nsid = 0, uint8_t sel = 0) {
        Sqe e = cmd(set ? 0x09 : 0x0A, nsid);
        // The select field sits in bits 8 to 10 next to the feature ID: 0 asks for the current
        // value, 1 for the default and 3 for the capabilities.
        e.cdw10 = fid | (uint32_t(sel) << 8);
        e.cdw11 = cdw11;
        return with_data(e);
    }
    std::unique_ptr<Host> h;
    uint8_t* data = nullptr;
};

TEST_F(NvmeAdmin, IdentifyControllerNamespaceAndLists) {
    ControllerConfig cfg = config_with(3);
    cfg.namespaces[1].attached = false;  // NSID 2 allocated, not active
    cfg.namespaces[2].lba_format = 1;    // NSID 3 in 4 KiB blocks
    cfg.mdts = 4;
    start(cfg);

    ASSERT_TRUE(status_of(identify(1)).ok());
    EXPECT_EQ(get16(data + 0), 0x7E51);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 24), 34), "Pellmor Simulated NVMe Controller ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 64), 3), "1.0");
    EXPECT_EQ(data[77], 4);
    EXPECT_EQ(get16(data + 256), 0x000F);
    EXPECT_EQ(get32(data + 516), 128u);  // NN with namespace management
    // Both halves give the submission entry size as a power of two: 6 means 64 bytes as the
    // required and the largest size.
    EXPECT_EQ(data[512], 0x66);
    EXPECT_EQ(data[525], 1);

    ASSERT_TRUE(status_of(identify(0, 1)).ok());
    // Sizes count blocks of the namespace's own format: 8192 blocks of 512 bytes and the 1024
    // blocks of 4 KiB in NSID 3 are both 4 MiB.
    EXPECT_EQ(get64(data + 0), 8192u);
    EXPECT_EQ(data[26], 0);
    // The format table starts at byte 128 with four bytes per format, and the third byte is the
    // block size as a power of two: 9 is 512 and 12 is 4096.
    EXPECT_EQ((get32(data + 128) >> 16) & 0xFF, 9u);
    EXPECT_EQ((get32(data + 132) >> 16) & 0xFF, 12u);
    EXPECT_EQ(get32(data + 136) & 0xFFFF, 8u);  // a format with metadata
    ASSERT_TRUE(status_of(identify(0, 3)).ok());
    EXPECT_EQ(get64(data + 0), 1024u);
    EXPECT_EQ(data[26], 1);
    ASSERT_TRUE(status_of(identify(0, 2)).ok());  // inactive: zeros
    EXPECT_EQ(get64(data + 0), 0u);

    ASSERT_TRUE(status_of(identify(2)).ok());
    // The active list skips NSID 2 and ends with a zero; the allocated list, CNS 10h, does include
    // it.
    EXPECT_EQ(get32(data + 0), 1u);
    EXPECT_EQ(get32(data + 4), 3u);
    EXPECT_EQ(get32(data + 8), 0u);
    ASSERT_TRUE(status_of(identify(0x10)).ok());
    EXPECT_EQ(get32(data + 4), 2u);
    ASSERT_TRUE(status_of(identify(2, 1)).ok());  // list starts above the given NSID
    EXPECT_EQ(get32(data + 0), 3u);

    // 129 is just above the 128 namespaces the controller reports, so it is invalid rather than
    // merely inactive.
    struct { uint8_t cns; uint32_t nsid; Status want; } errors[] = {
        {0, 0, st::kInvalidNamespace},
        {0, 129, st::kInvalidNamespace},
        {2, 0xFFFFFFFF, st::kInvalidNamespace},
        {0x09, 0, st::kInvalidField},
    };
    for (auto& c : errors) EXPECT_EQ(status_of(identify(c.cns, c.nsid)), c.want) << int(c.cns);
}

TEST_F(NvmeAdmin, HundredTwentyEightNamespaces) {
    start(config_with(128, 64));
    ASSERT_TRUE(status_of(identify(2)).ok());
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(get32(data + 4 * i), i + 1);
    // A 4 KiB list has room for 1024 entries, so the 128 used ones are followed by a zero.
    EXPECT_EQ(get32(data + 4 * 128), 0u);
    ASSERT_TRUE(status_of(identify(0, 128)).ok());
    EXPECT_EQ(get64(data), 64u);
    h->create_io_queue(1);
    // LBA 63 is the last block of a 64-block namespace, so the highest NSID is tested at its upper
    // edge.
    Sqe w = rw(0x01, 128, 63, 1);
    h->data_for(w, 512);
    EXPECT_TRUE(status_of(h->run(1, w)).ok());
}

TEST_F(NvmeAdmin, OlderVersionsLackNamespaceListsAndManagement) {
    ControllerConfig cfg = config_with(2);
    cfg.version = 0x00010000;
    // Only bits 1 and 2 are set, so format and firmware commands remain while security (81h) and
    // namespace management (0Dh and 15h) are refused as unknown opcodes.
    cfg.oacs = 0x0006;
    start(cfg);
    EXPECT_EQ(status_of(identify(2)), st::kInvalidField);
    EXPECT_EQ(status_of(identify(0x10)), st::kInvalidField);
    ASSERT_TRUE(status_of(identify(1)).ok());
    EXPECT_EQ(get32(data + 516), 2u);   // NN = highest NSID
    EXPECT_EQ(get32(data + 80), 0u);    // no VER field before 1.2
    EXPECT_EQ(status_of(h->admin(cmd(0x0D))), st::kInvalidOpcode);
    EXPECT_EQ(status_of(h->admin(cmd(0x15, 1))), st::kInvalidOpcode);
    EXPECT_EQ(status_of(h->admin(cmd(0x81))), st::kInvalidOpcode);
}

TEST_F(NvmeAdmin, FeaturesSetAndGet) {
    start(config_with(1));
    struct Case {
        uint8_t fid;
        uint32_t set, nsid, want;
    } cases[] = {
        {0x02, 0, 0, 0},
        {0x04, 0x0150, 0, 0x0150},
        {0x04, (1u << 20) | 0x0100, 0, 0x0100},  // under-temperature threshold
        {0x06, 0, 0, 0},
        {0x08, 0x1050, 0, 0x1050},
        {0x83, 1, 1, 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(status_of(feature(true, c.fid, c.set, c.nsid)).ok()) << int(c.fid);
        // The get repeats the threshold type bits of the set, because the over and under
        // temperature thresholds are separate values; the result holds the temperature without
        // those bits.
        Cqe g = feature(false, c.fid, c.set & 0x00F00000, c.nsid);
        ASSERT_TRUE(status_of(g).ok()) << int(c.fid);
        EXPECT_EQ(g.dw0, c.want) << int(c.fid);
    }
    // The cache was switched off in the table above, yet the default still reads 1: a set changes
    // only the current value.
    EXPECT_EQ(feature(false, 0x06, 0, 0, 1).dw0, 1u);  // default: cache on
    ASSERT_TRUE(status_of(feature(true, 0x83, 0, 0xFFFFFFFF)).ok());  // all namespaces at once
    EXPECT_EQ(feature(false, 0x83, 0, 1).dw0, 0u);
    EXPECT_EQ(feature(false, 0x83, 0, 1, 3).dw0, 0x6u);  // capabilities: namespace specific, changeable

    // Number of queues: granted from the controller's limit, once per reset.
    Cqe nq = feature(true, 0x07, 0x00FF00FF);
    ASSERT_TRUE(status_of(nq).ok());
    // Queue counts are zero based. The host asks for 256 of each kind and is granted 64, read back
    // as 63 in both halves.
    EXPECT_EQ(nq.dw0, 63u | (63u << 16));
    EXPECT_EQ(status_of(feature(true, 0x07, 0)), st::kSequenceError);
    EXPECT_EQ(feature(false, 0x07).dw0, 63u | (63u << 16));

    // LBA range type: one entry per namespace, overwriteable; the host may replace the entries.
    Cqe lr = feature(false, 0x03, 0, 1);
    ASSERT_TRUE(status_of(lr).ok());
    EXPECT_EQ(lr.dw0, 0u);
    EXPECT_EQ(data[0], 0x01);
    EXPECT_EQ(data[1] & 1, 1);
    EXPECT_EQ(get64(data + 24), 8192u);
    Sqe setlr = cmd(0x09, 1);
    setlr.cdw10 = 0x03;
    setlr.cdw11 = 1;  // two entries
    // Each range entry is 64 bytes, so two need 128, and the second one's fields start at byte 64.
    uint8_t* two = h->data_for(setlr, 128);
    two[0] = 0x02;
    two[64 + 1] = 0x02;
    ASSERT_TRUE(status_of(h->admin(setlr)).ok());
    lr = feature(false, 0x03, 0, 1);
    EXPECT_EQ(lr.dw0, 1u);
    EXPECT_EQ(data[0], 0x02);
    EXPECT_EQ(data[65], 0x02);

    // The rows run after the sets above and rely on them: 07h with 0xFFFF gives a sequence error
    // because the queue count was already set, though the value is also invalid by itself.
    struct { bool set; uint8_t fid; uint32_t cdw11, nsid; Status want; } errors[] = {
        {true, 0x02, 5, 0, st::kInvalidField},         // no such power state
        {false, 0x03, 0, 0, st::kInvalidField},        // a namespace-specific feature names no namespace
        {false, 0x83, 0, 0, st::kInvalidField},
        {false, 0x83, 0, 0xFFFFFFFF, st::kInvalidField},
        {false, 0x03, 0, 7, st::kInvalidNamespace},
        {true, 0x04, 2u << 20, 0, st::kInvalidField},
        {false, 0x05, 0, 0, st::kInvalidField},        // error recovery: not offered
        {true, 0x07, 0xFFFF, 0, st::kSequenceError},
        {false, 0x83, 0, 9, st::kInvalidNamespace},
    };
    for (auto& c : errors) EXPECT_EQ(status_of(feature(c.set, c.fid, c.cdw11, c.nsid)), c.want) << int(c.fid);
    Sqe save = cmd(0x09);
    // Bit 31 asks for the value to be kept across resets, which this feature does not support.
    save.cdw10 = 0x08 | (1u << 31);
    EXPECT_EQ(status_of(h->admin(save)), st::kFeatureNotSaveable);
}

TEST_F(NvmeAdmin, FeaturesAbsentWithoutTheirCapability) {
    ControllerConfig cfg = config_with(1);
    cfg.volatile_write_cache = false;
    // The missing bit 5 stands for reservation support, so feature 83h is not offered.
    cfg.oncs = 0x0004;
    start(cfg);
    EXPECT_EQ(status_of(feature(true, 0x06, 1)), st::kInvalidField);
    EXPECT_EQ(status_of(feature(false, 0x06)), st::kInvalidField);
    EXPECT_EQ(status_of(feature(false, 0x83, 0, 1)), st::kInvalidField);
    ASSERT_TRUE(status_of(identify(1)).ok());
    EXPECT_EQ(data[525], 0);
    // 0xFFFF is not a valid zero-based count, and here no earlier request hides that check.
    EXPECT_EQ(status_of(feature(true, 0x07, 0xFFFF0000)), st::kInvalidField);
}

TEST_F(NvmeAdmin, FewerQueuesGrantedThanAsked) {
    ControllerConfig cfg = config_with(1);
    cfg.max_io_queues = 2;
    start(cfg);
    // Eight queues of each kind are requested and two granted, so the answer is 1 in both halves.
    Cqe nq = feature(true, 0x07, 7 | (7u << 16));
    EXPECT_EQ(nq.dw0, 1u | (1u << 16));
    h->create_io_queue(1);
    h->create_io_queue(2);
    Sqe c = cmd(0x05);
    c.prp1 = h->pa(h->alloc(4096, true));
    // Queue 3 is otherwise well formed, with 16 entries and contiguous memory; only the granted
    // limit of two makes it fail.
    c.cdw10 = 3 | (15u << 16);
    c.cdw11 = 1;
    EXPECT_EQ(status_of(h->admin(c)), st::kInvalidQueueId);
}

TEST_F(NvmeAdmin, CreateAndDeleteQueueErrors) {
    ControllerConfig cfg = config_with(1);
    // The limit is zero based: 63 allows queues of up to 64 entries.
    cfg.mqes = 63;
    cfg.msix_vectors = 8;
    start(cfg);
    h->create_io_queue(1);
    // One page holds 64 submission entries of 64 bytes. It can serve for every creation in this
    // test because no command is ever sent through queue 2.
    uint64_t ring = h->pa(h->alloc(64 * 64, true));
    auto cq = [&](uint32_t qid, uint32_t size, uint32_t cdw11, uint64_t prp = 0) {
        Sqe e = cmd(0x05);
        e.prp1 = prp ? prp : ring;
        e.cdw10 = qid | ((size - 1) << 16);
        // Bit 0 of cdw11 says the ring is contiguous, and the upper half is the interrupt vector.
        e.cdw11 = cdw11;
        return status_of(h->admin(e));
    };
    auto sq = [&](uint32_t qid, uint32_t size, uint32_t cqid, uint32_t pc = 1) {
        Sqe e = cmd(0x01);
        e.prp1 = ring;
        e.cdw10 = qid | ((size - 1) << 16);
        e.cdw11 = pc | (cqid << 16);
        return status_of(h->admin(e));
    };
    EXPECT_EQ(cq(0, 16, 1), st::kInvalidQueueId);
    EXPECT_EQ(cq(1, 16, 1), st::kInvalidQueueId);           // exists
    EXPECT_EQ(cq(65, 16, 1), st::kInvalidQueueId);          // beyond the controller's queues
    EXPECT_EQ(cq(2, 1, 1), st::kInvalidQueueSize);
    EXPECT_EQ(cq(2, 65, 1), st::kInvalidQueueSize);         // above MQES + 1
    // Eight vectors are numbered 0 to 7, so 8 is the first one out of range; the successful
    // creation below uses 7.
    EXPECT_EQ(cq(2, 16, 1 | (8u << 16)), st::kInvalidInterruptVector);
    EXPECT_EQ(cq(2, 16, 0), st::kInvalidField);             // not physically contiguous
    EXPECT_EQ(cq(2, 16, 1, ring + 8), st::kInvalidField);   // not a page
    // Completion queue 2 does not exist at this point, because every attempt to create it so far
    // was refused.
    EXPECT_EQ(sq(2, 16, 2), st::kCqInvalid);
    // Completion queue 0 belongs to the admin queue and cannot serve an I/O submission queue.
    EXPECT_EQ(sq(2, 16, 0), st::kCqInvalid);
    EXPECT_EQ(sq(1, 16, 1), st::kInvalidQueueId);
    EXPECT_EQ(sq(2, 65, 1), st::kInvalidQueueSize);
    EXPECT_EQ(sq(2, 16, 1, 0), st::kInvalidField);
    EXPECT_TRUE(cq(2, 64, 1 | (7u << 16)).ok());
    EXPECT_TRUE(sq(2, 64, 1).ok());  // two submission queues may share one completion queue

    Sqe d = cmd(0x04);
    d.cdw10 = 1;
    EXPECT_EQ(status_of(h->admin(d)), st::kInvalidQueueDeletion);  // submission queues still use it
    d.cdw10 = 9;
    EXPECT_EQ(status_of(h->admin(d)), st::kInvalidQueueId);
    Sqe ds = cmd(0x00);
    ds.cdw10 = 0;
    EXPECT_EQ(status_of(h->admin(ds)), st::kInvalidQueueId);
    // Submission queues 1 and 2 both complete into queue 1, so both have to go before it can be
    // deleted.
    for (uint32_t q : {1u, 2u}) {
        ds.cdw10 = q;
        EXPECT_TRUE(status_of(h->admin(ds)).ok());
    }
    d.cdw10 = 1;
    EXPECT_TRUE(status_of(h->admin(d)).ok());
    // The queue is gone after the first deletion, so its number is no longer known.
    EXPECT_EQ(status_of(h->admin(d)), st::kInvalidQueueId);
}

TEST_F(NvmeAdmin, GetLogPagesWithZerosPastTheEnd) {
    start(config_with(1));
    h->create_io_queue(1);
    // This write of eight blocks gives the health counters checked below something to count.
    Sqe w = rw(0x01, 1, 0, 8);
    h->data_for(w, 4096);
    ASSERT_TRUE(status_of(h->run(1, w)).ok());
    auto log = [&](uint8_t lid, uint32_t bytes, uint32_t nsid = 0xFFFFFFFF) {
        Sqe e = cmd(0x02, nsid);
        // The length is a zero-based count of dwords: 512 bytes are 128 dwords, stored as 127.
        e.cdw10 = lid | ((bytes / 4 - 1) << 16);
        return with_data(e, bytes);
    };
    ASSERT_TRUE(status_of(log(0x02, 512)).ok());
    EXPECT_EQ(data[3], 100);
    EXPECT_EQ(data[5], 7);                 // percentage used: the larger wear value
    // Eight blocks are far below one unit of 1000, and rounding up makes them 1.
    EXPECT_EQ(get64(data + 48), 1u);       // data units written (thousands of 512 bytes, rounded up)
    EXPECT_EQ(get64(data + 80), 1u);       // write commands
    ASSERT_TRUE(status_of(log(0xC0, 4096)).ok());
    EXPECT_EQ(data[48], 3);
    EXPECT_EQ(data[56], 7);
    for (int i = 512; i < 4096; ++i) ASSERT_EQ(data[i], 0) << i;
    // Stale bytes in the host's buffer are overwritten with zeros too.
    Sqe e = cmd(0x02, 0xFFFFFFFF);
    // Built by hand rather than through the lambda, because the buffer has to be filled with stale
    // bytes before the command runs.
    e.cdw10 = 0x03 | ((1024 - 1) << 16);
    uint8_t* b = h->data_for(e, 4096);
    std::memset(b, 0xAA, 4096);
    ASSERT_TRUE(status_of(h->admin(e)).ok());
    EXPECT_EQ(b[0], 1);  // firmware slot 1 active
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8), 3), "1.0");
    EXPECT_EQ(b[4095], 0);

    EXPECT_EQ(status_of(log(0x02, 512, 1)), st::kInvalidField);  // no per-namespace health log
    EXPECT_EQ(status_of(log(0x07, 512)), st::kInvalidLogPage);
    EXPECT_EQ(status_of(log(0xC1, 512)), st::kInvalidLogPage);
}

TEST_F(NvmeAdmin, NamespaceManagementAndAttachment) {
    ControllerConfig cfg = config_with(1, 1024);
    // The existing namespace takes 1024 * 512 bytes, which leaves exactly 1 MiB for new ones.
    cfg.total_capacity = 1024 * 512 + (1 << 20);
    std::vector<uint64_t> made;
    // Records each size the controller asks for, so the test can check that the refused creations
    // never reach the storage step.
    cfg.make_storage = [&](uint32_t, uint64_t bytes) {
        made.push_back(bytes);
        return std::make_shared<MemoryStorage>(512, bytes / 512);
    };
    start(cfg);
    auto create = [&](uint64_t nsze, uint8_t flbas) {
        Sqe e = cmd(0x0D);
        e.cdw10 = 0;
        uint8_t* d = h->data_for(e, 4096);
        // Size and capacity are counted in blocks of the format chosen in byte 26, not in bytes.
        put64(d, nsze);
        put64(d + 8, nsze);
        d[26] = flbas;
        return h->admin(e);
    };
    auto attach = [&](uint32_t nsid, bool detach, std::vector<uint16_t> ids = {1}) {
        Sqe e = cmd(0x15, nsid);
        e.cdw10 = detach ? 1 : 0;
        uint8_t* d = h->data_for(e, 4096);
        // A controller list starts with the number of entries, and the 16-bit controller IDs
        // follow from byte 2.
        put16(d, uint16_t(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) put16(d + 2 + 2 * i, ids[i]);
        return status_of(h->admin(e));
    };
    ASSERT_TRUE(status_of(identify(1)).ok());
    EXPECT_EQ(get64(data + 296), uint64_t(1 << 20));  // unallocated capacity

    Cqe c = create(256, 1);  // 1 MiB in 4 KiB blocks
    ASSERT_TRUE(status_of(c).ok());
    // The completion carries the new NSID, here 2, as 1 is in use.
    EXPECT_EQ(c.dw0, 2u);
    EXPECT_EQ(made, (std::vector<uint64_t>{1 << 20}));
    // The 256 blocks of 4 KiB used up the whole free 1 MiB, so not even one block of 512 bytes
    // fits.
    EXPECT_EQ(status_of(create(1, 0)), st::kNsInsufficientCapacity);
    EXPECT_EQ(status_of(create(8, 5)), st::kInvalidFormat);

    ASSERT_TRUE(status_of(identify(2)).ok());
    EXPECT_EQ(get32(data + 4), 0u);  // not active yet
    EXPECT_EQ(attach(2, true), st::kNsNotAttached);
    // Controller 2 does not exist, and one unknown ID refuses the whole list; the empty list below
    // is refused as well.
    EXPECT_EQ(attach(2, false, {1, 2}), st::kControllerListInvalid);
    EXPECT_EQ(attach(2, false, {}), st::kControllerListInvalid);
    EXPECT_TRUE(attach(2, false).ok());
    EXPECT_EQ(attach(2, false), st::kNsAlreadyAttached);
    EXPECT_EQ(attach(9, false), st::kInvalidNamespace);
    ASSERT_TRUE(status_of(identify(2)).ok());
    EXPECT_EQ(get32(data + 4), 2u);
    ASSERT_TRUE(status_of(identify(0, 2)).ok());
    EXPECT_EQ(get64(data), 256u);
    EXPECT_EQ(data[26], 1);

    // I/O reaches the new namespace; after a detach it is refused.
    h->create_io_queue(1);
    // Block 255 is the last of the 256. The same entry is sent again after the detach, so only the
    // attachment differs between the two results.
    Sqe w = rw(0x01, 2, 255, 1);
    h->data_for(w, 4096);
    EXPECT_TRUE(status_of(h->run(1, w)).ok());
    EXPECT_TRUE(attach(2, true).ok());
    EXPECT_EQ(status_of(h->run(1, w)), st::kInvalidNamespace);

    Sqe del = cmd(0x0D, 2);
    // Select 1 deletes a namespace and 0 creates one; the 2 tried at the end has no meaning and is
    // refused.
    del.cdw10 = 1;
    EXPECT_TRUE(status_of(h->admin(del)).ok());
    EXPECT_EQ(status_of(h->admin(del)), st::kInvalidNamespace);
    ASSERT_TRUE(status_of(identify(0x10)).ok());
    EXPECT_EQ(get32(data + 4), 0u);
    del.cdw10 = 2;
    EXPECT_EQ(status_of(h->admin(del)), st::kInvalidField);
}

TEST_F(NvmeAdmin, FirmwareDownloadAndCommit) {
    start(config_with(1));
    auto download = [&](const std::string& img, uint32_t off_dwords) {
        Sqe e = cmd(0x11);
        // The length is a zero-based dword count, so an image piece must be a multiple of four
        // bytes: the eight bytes of the first one give 1.
        e.cdw10 = uint32_t(img.size() / 4 - 1);
        e.cdw11 = off_dwords;
        uint8_t* d = h->data_for(e, img.size());
        std::memcpy(d, img.data(), img.size());
        return status_of(h->admin(e));
    };
    auto commit = [&](uint8_t slot, uint8_t action) {
        Sqe e = cmd(0x10);
        // The slot is in bits 0 to 2 and the action from bit 3: slot 2 with action 1 gives 0x0A.
        e.cdw10 = slot | (uint32_t(action) << 3);
        return status_of(h->admin(e));
    };
    // Nothing has been downloaded yet, so there is no image to commit.
    EXPECT_EQ(commit(1, 1), st::kInvalidFirmwareImage);
    EXPECT_TRUE(download("2.5.0-rc", 0).ok());
    // The first piece fills dwords 0 and 1. Offset 7 would leave a gap and is refused, while
    // offset 2 continues the image directly.
    EXPECT_EQ(download("abcd", 7), st::kOverlappingRange);
    EXPECT_TRUE(download("more", 2).ok());
    EXPECT_EQ(commit(5, 1), st::kInvalidFirmwareSlot);
    EXPECT_TRUE(commit(2, 1).ok());  // activate at the next reset
    // The committed image must not show before a reset, so the old revision is still expected
    // here.
    ASSERT_TRUE(status_of(identify(1)).ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 64), 3), "1.0");
    // Clearing CC disables the controller; enabling it again completes the reset that activates
    // slot 2.
    h->w32(reg::kCc, 0);
    ASSERT_TRUE(h->enable());
    ASSERT_TRUE(status_of(identify(1)).ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 64), 8), "2.5.0-rc");
    EXPECT_TRUE(commit(1, 2).ok());  // back to slot 1 at the next reset
    EXPECT_EQ(commit(0, 6), st::kInvalidField);
}

TEST_F(NvmeAdmin, FormatErasesAndChangesTheBlockSize) {
    start(config_with(2, 4096));
    h->create_io_queue(1);
    Sqe w = rw(0x01, 1, 10, 1);
    uint8_t* d = h->data_for(w, 512);
    std::memset(d, 0x5A, 512);
    ASSERT_TRUE(status_of(h->run(1, w)).ok());
    auto fmt = [&](uint32_t nsid, uint32_t cdw10) {
        Sqe e = cmd(0x80, nsid);
        e.cdw10 = cdw10;
        return status_of(h->admin(e));
    };
    // The refusals come first and must leave the namespace as it was; the accepted format then
    // selects format 1 with a user data erase in bits 9 to 11.
    EXPECT_EQ(fmt(1, 3), st::kInvalidFormat);
    EXPECT_EQ(fmt(1, 1u << 5), st::kInvalidFormat);  // protection information
    EXPECT_EQ(fmt(1, 3u << 9), st::kInvalidField);
    EXPECT_EQ(fmt(7, 0), st::kInvalidNamespace);
    EXPECT_TRUE(fmt(1, 1 | (1u << 9)).ok());
    ASSERT_TRUE(status_of(identify(0, 1)).ok());
    EXPECT_EQ(data[26], 1);
    // The size in bytes stays the same: 4096 blocks of 512 bytes become 512 blocks of 4 KiB.
    EXPECT_EQ(get64(data), 512u);
    Sqe r = rw(0x02, 1, 1, 1);
    uint8_t* back = h->data_for(r, 4096);
    std::memset(back, 0xEE, 4096);
    ASSERT_TRUE(status_of(h->run(1, r)).ok());
    // Old block 10 began at byte 5120, which is now byte 1024 of 4 KiB block 1. The buffer was
    // filled with 0xEE, so a zero must have come from the read.
    EXPECT_EQ(back[10 * 512 - 4096], 0);  // erased
    // The broadcast NSID formats every namespace in one command; NSID 2 keeps its 4096 blocks.
    EXPECT_TRUE(fmt(0xFFFFFFFF, 0).ok());
    ASSERT_TRUE(status_of(identify(0, 2)).ok());
    EXPECT_EQ(get64(data), 4096u);
}

TEST_F(NvmeAdmin, FormatRefusesABlockSizeTheMediaCannotHold) {
    ControllerConfig cfg;
    NamespaceConfig n;
    n.storage = std::make_shared<MemoryStorage>(4096, 64);
    // The medium has 4 KiB blocks, so the namespace starts in the matching format and the switch
    // to 512 bytes is refused.
    n.lba_format = 1;
    cfg.namespaces.push_back(n);
    start(cfg);
    Sqe e = cmd(0x80, 1);
    e.cdw10 = 0;
    EXPECT_EQ(status_of(h->admin(e)), st::kInvalidFormat);
}

TEST_F(NvmeAdmin, SecuritySendAndReceive) {
    start(config_with(1));
    auto recv = [&](uint8_t secp, uint32_t len) {
        Sqe e = cmd(0x82);
        e.cdw10 = uint32_t(secp) << 24;
        e.cdw11 = len;
        return with_data(e, len);
    };
    ASSERT_TRUE(status_of(recv(0, 16)).ok());
    // Protocol 0 returns the list of supported protocols: its length is in bytes 6 and 7, the
    // entries follow from byte 8, and EFh is the second.
    EXPECT_EQ(data[7], 2);
    EXPECT_EQ(data[9], 0xEF);
    Sqe s = cmd(0x81);
    s.cdw10 = 0xEFu << 24;
    s.cdw11 = 8;
    std::memcpy(h->data_for(s, 8), "secret!!", 8);
    ASSERT_TRUE(status_of(h->admin(s)).ok());
    ASSERT_TRUE(status_of(recv(0xEF, 8)).ok());
    // The payload sent to protocol EFh comes back unchanged from the next receive on the same
    // protocol.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), "secret!!");
    EXPECT_EQ(status_of(recv(0x01, 16)), st::kInvalidField);
    s.cdw10 = 0;
    EXPECT_EQ(status_of(h->admin(s)), st::kInvalidField);
}

TEST_F(NvmeAdmin, AsyncEventRequestsWaitForEventsUpToTheirLimit) {
    start(config_with(1));
    h->ctl->raise_async_event(2, 0, 4);  // kept until a request arrives
    Cqe first = h->admin(cmd(0x0C));
    EXPECT_TRUE(status_of(first).ok());
    // The dword packs the event type in the low byte, the event information in bits 8 to 15 and
    // the log page from bit 16.
    EXPECT_EQ(first.dw0, 2u | (4u << 16));
    std::vector<uint16_t> cids;
    // The requests are submitted without waiting, because they complete only when an event
    // arrives. The limit is zero based, so 3 allows four.
    for (int i = 0; i < 4; ++i) cids.push_back(h->submit(0, cmd(0x0C)));  // AERL 3: four outstanding
    // A whole second passes without a completion, which shows that waiting requests do not time
    // out.
    h->sched.advance(kVTimePerSec);
    EXPECT_TRUE(h->reap(0).empty());
    EXPECT_EQ(status_of(h->admin(cmd(0x0C))), st::kAerLimitExceeded);
    h->ctl->raise_async_event(1, 3, 2);
    auto got = h->reap(0);
    ASSERT_EQ(got.size(), 1u);
    // One event completes one request, the oldest, and the other three stay outstanding.
    EXPECT_EQ(got[0].cid, cids[0]);
    EXPECT_EQ(got[0].dw0, 1u | (3u << 8) | (2u << 16));
    // An outstanding request can be aborted.
    Sqe ab = cmd(0x08);
    // The low half names the submission queue and the upper half the command ID to abort.
    ab.cdw10 = 0 | (uint32_t(cids[1]) << 16);
    Cqe a = h->admin(ab);
    // Bit 0 clear means the command was aborted. Its own completion arrives while admin() waits
    // for that of the abort, so it is found in stray.
    EXPECT_EQ(a.dw0 & 1, 0u);
    ASSERT_EQ(h->stray.size(), 1u);
    EXPECT_EQ(status_of(h->stray[0]), st::kAbortRequested);
}

TEST_F(NvmeAdmin, InjectedStatusByOpcodeCnsAndFeature) {
    start(config_with(2));
    FaultRule by_cns;
    by_cns.cns = 0x02;
    by_cns.status = st::kInvalidField;
    h->ctl->add_fault(by_cns);
    FaultRule by_fid;
    by_fid.fid = 0x03;
    by_fid.status = Status{0, 0x0B};
    // skip lets the first match pass and times limits how often the rule fires, so three equal
    // requests give success, error, success.
    by_fid.skip = 1;
    by_fid.times = 1;
    h->ctl->add_fault(by_fid);
    FaultRule by_nsid;
    by_nsid.queue = FaultRule::Queue::kAdmin;
    // All set fields must match: Identify for NSID 1 passes, and so does the controller Identify,
    // which names no namespace.
    by_nsid.opcode = 0x06;
    by_nsid.nsid = 2;
    by_nsid.status = Status{0, 0x0B};
    h->ctl->add_fault(by_nsid);
    EXPECT_EQ(status_of(identify(2)), st::kInvalidField);
    EXPECT_TRUE(status_of(identify(1)).ok());
    EXPECT_TRUE(status_of(identify(0, 1)).ok());
    EXPECT_EQ(status_of(identify(0, 2)), st::kInvalidNamespace);
    EXPECT_TRUE(status_of(feature(false, 0x03, 0, 1)).ok());   // skipped once
    EXPECT_EQ(status_of(feature(false, 0x03, 0, 1)), st::kInvalidNamespace);
    EXPECT_TRUE(status_of(feature(false, 0x03, 0, 1)).ok());   // fired its one time
    h->ctl->clear_faults();
    EXPECT_TRUE(status_of(identify(2)).ok());
    // Five Identify commands were sent, so those answered with an injected error are counted too.
    EXPECT_EQ(h->ctl->commands_executed(true, 0x06), 5u);
}

}  // namespace
}  // namespace nvmetest
