// I/O queue pairs driven from threads of their own at once, as free-running processors drive them: each
// command completes once, on its own queue and vector, with its data; fault rules that count down fire
// exactly as often as they say, however the queues interleave.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "nvme_host.h"

namespace nvmetest {
namespace {

constexpr uint16_t kQueues = 4;
constexpr uint32_t kQueueEntries = 64;
constexpr uint32_t kRounds = 300;         // a write and a read of it, per queue
constexpr uint32_t kBlocksPerCommand = 8;  // 4 KiB
constexpr uint32_t kSlots = 32;            // places each queue cycles through, in its own region
constexpr uint8_t kWrite = 0x01, kRead = 0x02;

struct VectorCounts : PciInterruptSink {
    std::array<std::atomic<uint32_t>, kQueues + 1> messages{};
    std::atomic<uint32_t> levels{0};
    void message(uint32_t v) override {
        if (v < messages.size()) messages[v].fetch_add(1, std::memory_order_relaxed);
    }
    void intx(bool) override { levels.fetch_add(1, std::memory_order_relaxed); }
};

struct QueueRun {
    uint8_t* wbuf = nullptr;
    uint8_t* rbuf = nullptr;
    Sqe wtemplate{}, rtemplate{};
    uint32_t ok_writes = 0, ok_reads = 0, read_errors = 0;
    std::string failure;
};

class QueuePairs : public ::testing::Test {
protected:
    QueuePairs() : h(config_with(1, 1u << 16)) {}

    void SetUp() override {
        h.ctl->connect_interrupts(&sink, PciFunction::IrqMode::Msix);
        ASSERT_TRUE(h.enable());
        for (uint16_t q = 1; q <= kQueues; ++q) {
            h.create_io_queue(q, kQueueEntries, q);
            QueueRun& r = runs[q];
            r.wtemplate = rw(kWrite, 1, 0, kBlocksPerCommand);
            r.wbuf = h.data_for(r.wtemplate, 4096, 512);  // two pages: PRP1 and PRP2
            r.rtemplate = rw(kRead, 1, 0, kBlocksPerCommand);
            r.rbuf = h.data_for(r.rtemplate, 4096);
        }
    }

    // One command on queue q, its completion reaped at once (the model completes at once here).
    bool one(uint16_t q, Sqe e, Cqe& out, QueueRun& r) {
        const uint16_t cid = h.submit(q, e);
        std::vector<Cqe> got = h.reap(q);
        if (got.size() != 1 || got[0].cid != cid || got[0].sqid != q) {
            r.failure = "queue " + std::to_string(q) + ": " + std::to_string(got.size()) +
                        " completions for command " + std::to_string(cid);
            return false;
        }
        out = got[0];
        return true;
    }

    void drive(uint16_t q) {
        QueueRun& r = runs[q];
        for (uint32_t i = 0; i < kRounds && r.failure.empty(); ++i) {
            const uint64_t lba = (uint64_t(q) << 12) + (i % kSlots) * kBlocksPerCommand;
            for (uint32_t b = 0; b < 4096; ++b) r.wbuf[b] = uint8_t(q * 37 + i * 11 + b);
            Sqe w = r.wtemplate, rd = r.rtemplate;
            w.cdw10 = rd.cdw10 = uint32_t(lba);
            Cqe c;
            if (!one(q, w, c, r)) return;
            if (!status_of(c).ok()) continue;
            ++r.ok_writes;
            std::memset(r.rbuf, 0, 4096);
            if (!one(q, rd, c, r)) return;
            if (status_of(c) == st::kUnrecoveredReadError) {
                ++r.read_errors;
            } else if (!status_of(c).ok() || std::memcmp(r.rbuf, r.wbuf, 4096) != 0) {
                r.failure = "queue " + std::to_string(q) + ": read " + std::to_string(i) + " did not return its write";
                return;
            } else {
                ++r.ok_reads;
            }
        }
    }

    void run_all() {
        std::vector<std::thread> threads;
        for (uint16_t q = 1; q <= kQueues; ++q) threads.emplace_back([this, q] { drive(q); });
        for (auto& t : threads) t.join();
        for (uint16_t q = 1; q <= kQueues; ++q) EXPECT_EQ(runs[q].failure, "") << q;
    }

    Host h;
    VectorCounts sink;
    std::array<QueueRun, kQueues + 1> runs;
};

TEST_F(QueuePairs, EachQueueCompletesItsOwnCommandsWithTheirData) {
    run_all();
    uint64_t writes = 0, reads = 0;
    for (uint16_t q = 1; q <= kQueues; ++q) {
        EXPECT_EQ(runs[q].ok_writes, kRounds) << q;
        EXPECT_EQ(runs[q].ok_reads, kRounds) << q;
        EXPECT_EQ(sink.messages[q].load(), 2 * kRounds) << "vector " << q;
        writes += runs[q].ok_writes;
        reads += runs[q].ok_reads;
    }
    EXPECT_EQ(h.ctl->commands_executed(false, kWrite), writes);
    EXPECT_EQ(h.ctl->commands_executed(false, kRead), reads);
    // Each queue counts its own commands; the health log and the accessor give the sums of all.
    Sqe log = cmd(0x02, 0xFFFFFFFF);
    log.cdw10 = 0x02 | ((512 / 4 - 1) << 16);
    const uint8_t* health = h.data_for(log, 512);
    ASSERT_TRUE(status_of(h.admin(log)).ok());
    const uint64_t units = ((writes * 4096 / 512) + 999) / 1000;  // thousands of 512 bytes, rounded up
    EXPECT_EQ(get64(health + 32), units);   // data units read: as many bytes as written
    EXPECT_EQ(get64(health + 48), units);
    EXPECT_EQ(get64(health + 64), reads);
    EXPECT_EQ(get64(health + 80), writes);
    EXPECT_EQ(get64(health + 160), 0u);     // media errors
    EXPECT_EQ(h.ctl->commands_executed(true, 0x02), 1u);
    EXPECT_TRUE(h.ctl->protocol_faults().empty());
    EXPECT_TRUE(Host::pm().faults().empty());
}

// A rule that skips some reads and then fails a counted number, and one that fails a counted number of
// writes in one queue's region: the first fires exactly its count across all queues, the second only on
// that queue; once both are spent, the queues run on their own again beside the others.
TEST_F(QueuePairs, FaultRulesKeepTheirCountsAcrossQueues) {
    constexpr int64_t kSkip = 40, kTimes = 25;
    FaultRule reads;
    reads.queue = FaultRule::Queue::kIo;
    reads.opcode = kRead;
    reads.status = st::kUnrecoveredReadError;
    reads.skip = kSkip;
    reads.times = kTimes;
    h.ctl->add_fault(reads);
    FaultRule writes;
    writes.queue = FaultRule::Queue::kIo;
    writes.opcode = kWrite;
    writes.lba_range = true;
    writes.first_lba = 3u << 12;
    writes.last_lba = (3u << 12) + kSlots * kBlocksPerCommand - 1;
    writes.status = st::kWriteFault;
    writes.times = kRounds / 2;
    h.ctl->add_fault(writes);
    run_all();
    uint32_t read_errors = 0;
    for (uint16_t q = 1; q <= kQueues; ++q) {
        read_errors += runs[q].read_errors;
        EXPECT_EQ(runs[q].ok_writes, q == 3 ? kRounds - kRounds / 2 : kRounds) << q;
        EXPECT_EQ(runs[q].ok_reads + runs[q].read_errors, runs[q].ok_writes) << q;
        EXPECT_EQ(sink.messages[q].load(), kRounds + runs[q].ok_writes) << "vector " << q;
    }
    EXPECT_EQ(read_errors, uint32_t(kTimes));
    EXPECT_EQ(h.ctl->commands_executed(false, kWrite), uint64_t(kQueues) * kRounds);
    EXPECT_TRUE(h.ctl->protocol_faults().empty());
}


// Runs `during` inside the next read that reaches it: while the command's data moves, with no lock of
// the controller held.
class HookedStorage : public StorageFilter {
public:
    using StorageFilter::StorageFilter;
    IoResult read(uint64_t lba, uint32_t count, void* buf) override {
        if (during) {
            auto f = std::move(during);
            during = nullptr;
            f();
        }
        return lower_->read(lba, count, buf);
    }
    std::function<void()> during;
};

// The controller is reset and the queue made again while a read's data moves: the read died with its
// queue, and its completion must not land in the new one.
TEST(QueuePairReset, ACommandOfAQueueResetWhileItsDataMovedIsNotCompleted) {
    auto hook = std::make_shared<HookedStorage>(std::make_shared<MemoryStorage>(512, 8192));
    ControllerConfig cfg;
    NamespaceConfig n;
    n.storage = hook;
    cfg.namespaces.push_back(n);
    Host h(cfg);
    h.ctl->connect_interrupts(&h.irq, PciFunction::IrqMode::Msix);
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1, 16, 1);
    Sqe stale = rw(kRead, 1, 0, kBlocksPerCommand);
    h.data_for(stale, 4096);
    hook->during = [&] {
        h.w32(reg::kCc, 0);
        ASSERT_TRUE(h.enable());
        h.create_io_queue(1, 16, 1);
    };
    h.submit(1, stale);
    EXPECT_TRUE(h.reap(1).empty());
    EXPECT_TRUE(h.irq.messages.empty() || h.irq.messages.back() == 0);  // admin completions only
    Sqe fresh = rw(kRead, 1, 0, kBlocksPerCommand);
    h.data_for(fresh, 4096);
    EXPECT_TRUE(status_of(h.run(1, fresh)).ok());
    EXPECT_TRUE(h.ctl->protocol_faults().empty());
}

// The namespace is deleted while a read's data moves with no lock held, and the host lets go of its
// storage: the read still finds it (the controller keeps it until no data moves), and completes.
TEST(QueuePairReset, ANamespaceDeletedWhileAReadsDataMovesKeepsItsStorageUntilTheReadEnds) {
    constexpr uint64_t kBlocks = 8192;
    ControllerConfig cfg;
    cfg.total_capacity = kBlocks * 512;
    std::weak_ptr<HookedStorage> made;
    cfg.make_storage = [&](uint32_t, uint64_t bytes) {
        auto s = std::make_shared<HookedStorage>(std::make_shared<MemoryStorage>(512, bytes / 512));
        made = s;
        return s;
    };
    Host h(cfg);
    h.ctl->connect_interrupts(&h.irq, PciFunction::IrqMode::Msix);
    ASSERT_TRUE(h.enable());
    Sqe create = cmd(0x0D);
    uint8_t* d = h.data_for(create, 4096);
    put64(d, kBlocks);
    put64(d + 8, kBlocks);
    const Cqe created = h.admin(create);
    ASSERT_TRUE(status_of(created).ok());
    const uint32_t nsid = created.dw0;
    Sqe attach = cmd(0x15, nsid);
    d = h.data_for(attach, 4096);
    put16(d, 1);
    put16(d + 2, 1);
    ASSERT_TRUE(status_of(h.admin(attach)).ok());
    h.create_io_queue(1, 16, 1);

    Sqe read = rw(kRead, nsid, 0, kBlocksPerCommand);
    h.data_for(read, 4096);
    bool held_during = false;
    made.lock()->during = [&] {
        Sqe del = cmd(0x0D, nsid);
        del.cdw10 = 1;
        ASSERT_TRUE(status_of(h.admin(del)).ok());
        held_during = !made.expired();
    };
    EXPECT_TRUE(status_of(h.run(1, read)).ok());
    EXPECT_TRUE(held_during);
    // Once no data moves, the next section of the whole controller lets it go.
    EXPECT_EQ(status_of(h.run(1, read)), st::kInvalidNamespace);
    EXPECT_TRUE(made.expired());
    EXPECT_TRUE(h.ctl->protocol_faults().empty());
}

// DMA to memory that is not mapped, on an I/O queue: the data of a read, then the completion queue, then
// the submission queue. A queue pair running on its own lock (MSI-X) records and answers exactly as the
// whole controller does (INTx).
class QueueDmaFaults : public ::testing::TestWithParam<PciFunction::IrqMode> {};

TEST_P(QueueDmaFaults, AreRecordedAsByTheWholeController) {
    Host h(config_with());
    h.ctl->connect_interrupts(&h.irq, GetParam());
    ASSERT_TRUE(h.enable());
    h.create_io_queue(1, 16, 1);
    Host::pm().clear_faults();

    Sqe lost = rw(kRead, 1, 0, kBlocksPerCommand);
    Host::pm().unmap(h.data_for(lost, 4096), 4096);
    EXPECT_EQ(status_of(h.run(1, lost)), st::kDataTransferError);
    EXPECT_EQ(Host::pm().faults().size(), 1u);
    EXPECT_TRUE(h.ctl->protocol_faults().empty());

    Sqe fine = rw(kRead, 1, 0, kBlocksPerCommand);
    h.data_for(fine, 4096);
    Host::pm().unmap(h.queues[1].cq, 16 * 16);
    h.submit(1, fine);
    Host::pm().unmap(h.queues[1].sq, 16 * 64);
    h.submit(1, fine);
    EXPECT_EQ(h.ctl->protocol_faults(),
              (std::vector<std::string>{"completion entry written to unmapped memory",
                                        "submission queue 1 entry in unmapped memory"}));
    EXPECT_EQ(Host::pm().faults().size(), 3u);
    EXPECT_EQ(h.ctl->commands_executed(false, kRead), 2u);
    Host::pm().clear_faults();
}

INSTANTIATE_TEST_SUITE_P(IrqModes, QueueDmaFaults,
                         ::testing::Values(PciFunction::IrqMode::Msix, PciFunction::IrqMode::Intx));

}  // namespace
}  // namespace nvmetest
