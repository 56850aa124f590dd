// Host requests to a tiered drive through the simulated StorPort and the miniport's routines.
#include <atomic>
#include <cstring>
#include <random>

#include "host_rig.h"
#include "qx_mgmt.h"
#include "scsi.h"
#include "simkernel.h"

namespace {

constexpr uint32_t kBlock = 512;

// The layer's and the engine's error lines, shown when a request fails.
void dump_layer_lines()
{
    for (auto& l : sim::debug_lines())
        if (l.text.find("***") != std::string::npos || l.text.find("Error") != std::string::npos ||
            l.text.find("<error>") != std::string::npos)
            fprintf(stderr, "%s", l.text.c_str());
}

TEST(HostData, EveryReadIsTheLastAcknowledgedWrite)
{
    HostRig rig;
    if (!rig.ready()) dump_layer_lines();
    ASSERT_TRUE(rig.ready()) << rig.failure();
    // The drive's first part: the rig's tier devices do not yet honour the bases asked for, so the far
    // end of the drive maps into the member's metadata and is refused.
    const uint64_t blocks = rig.lun()->size / 8;
    ASSERT_GT(blocks, 1024u);
    std::vector<uint8_t> model(blocks * kBlock, 0);
    std::mt19937 gen(7);
    uint8_t* io = rig.buffer(256 * kBlock);
    for (int i = 0; i < 200; ++i) {
        const uint32_t n = 1 + gen() % 256;
        const uint64_t lba = gen() % (blocks - n);
        const bool write = gen() % 2;
        const bool cdb16 = gen() % 2;
        if (write) {
            for (uint32_t b = 0; b < n * kBlock; ++b) io[b] = uint8_t(gen());
            auto c = rig.rw(true, lba, n, io, cdb16, gen() % 4 == 0);
            if (c.srb_status != SRB_STATUS_SUCCESS)
                dump_layer_lines();
            ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS) << "write " << lba << "+" << n;
            memcpy(&model[lba * kBlock], io, n * kBlock);
        } else {
            memset(io, 0xEE, n * kBlock);
            auto c = rig.rw(false, lba, n, io, cdb16);
            if (c.srb_status != SRB_STATUS_SUCCESS)
                dump_layer_lines();
            ASSERT_EQ(c.srb_status, SRB_STATUS_SUCCESS) << "read " << lba << "+" << n;
            ASSERT_EQ(memcmp(io, &model[lba * kBlock], n * kBlock), 0) << "read " << lba << "+" << n;
        }
    }
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// Processors that run at once, each with its own slice of the drive and its own data: every read returns
// that processor's last write, and the port sees no breach of its rules. Run under ThreadSanitizer too.
TEST(HostData, ProcessorsAtOnceEachReadTheirOwnLastWrite)
{
    constexpr uint32_t kProcessors = 4;
    constexpr int kRequests = 64;
    HostRig rig(1u << 23, 0x100000, kProcessors, {}, sim::Mode::FreeRunning);
    ASSERT_TRUE(rig.ready()) << rig.failure();
    const uint64_t slice = rig.lun()->size / 8 / kProcessors;
    ASSERT_GT(slice, 64u);
    std::vector<uint8_t*> buffers;
    for (uint32_t p = 0; p < kProcessors; ++p) buffers.push_back(rig.buffer(16 * kBlock));
    std::atomic<int> bad{0};
    VirtStorFoldHostCounts(rig.ext());
    const uint32_t completedBefore = rig.ext()->hostRequestsCompleted;
    std::vector<sim::ThreadId> threads;
    for (uint32_t p = 0; p < kProcessors; ++p) {
        sim::ThreadOptions t;
        t.processor = int(p);
        threads.push_back(sim::spawn([&, p] {
            std::mt19937 gen(p + 1);
            std::vector<uint8_t> model(slice * kBlock, 0);
            uint8_t* io = buffers[p];
            for (int i = 0; i < kRequests; ++i) {
                const uint32_t n = 1 + gen() % 16;
                const uint64_t at = gen() % (slice - n);
                const uint64_t lba = slice * p + at;
                if (gen() % 2) {
                    for (uint32_t b = 0; b < n * kBlock; ++b) io[b] = uint8_t(gen());
                    bad += rig.rw(true, lba, n, io).srb_status != SRB_STATUS_SUCCESS;
                    memcpy(&model[at * kBlock], io, n * kBlock);
                } else {
                    memset(io, 0xEE, n * kBlock);
                    bad += rig.rw(false, lba, n, io).srb_status != SRB_STATUS_SUCCESS;
                    bad += memcmp(io, &model[at * kBlock], n * kBlock) != 0;
                }
            }
        }, t));
    }
    for (sim::ThreadId id : threads) ASSERT_TRUE(sim::join(id));
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(rig.ext()->outstandingHostRequests, 0u);
    // Counted on each processor apart, summed exactly once folded.
    VirtStorFoldHostCounts(rig.ext());
    EXPECT_EQ(rig.ext()->hostRequestsCompleted - completedBefore, kProcessors * kRequests);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

TEST(HostCommands, CapacityInquiryFlushAndCarrier)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    uint8_t* data = rig.buffer(512);
    auto c = rig.scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data, 8, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 8), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    c = rig.scsi({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, data, 32, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    uint64_t maxLba = 0;
    for (int i = 0; i < 8; ++i) maxLba = (maxLba << 8) | data[i];
    EXPECT_EQ(maxLba, rig.lun()->size - 1);
    EXPECT_EQ(data[10] << 8 | data[11], 512);
    c = rig.scsi({0x12, 0, 0, 0, 96, 0}, data, 96, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data[4], 92) << "additional length: transfer length minus 4";
    EXPECT_EQ(memcmp(data + 8, rig.lun()->vendor, 8), 0);
    c = rig.scsi({0x12, 1, 0xC0, 0, 64, 0}, data, 64, SRB_FLAGS_DATA_IN);
    EXPECT_EQ(c.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) << "unsupported VPD page";
    c = rig.scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, 0);
    EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS) << "every member flushed";
    c = rig.scsi({0x01, 0, 0, 0, 0, 0}, nullptr, 0, 0);
    EXPECT_EQ(c.srb_status, SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID);
    // WRITE LOG through ATA PASS-THROUGH(16) reaches the management channel on this LUN.
    // The flush's parking place is freed just after its completion: a carrier in between hears busy
    // (word 5 at byte 20) and sends again.
    uint32_t word = 5;
    for (int tries = 0; tries < 10 && word == 5; ++tries) {
        memset(data, 0x3C, 512);
        c = rig.scsi({0x85, 0, 0, 0, 0, 0, 1, 0, 0xAF, 0, 2, 0, 0, 0, 0x57, 0}, data, 512, SRB_FLAGS_DATA_OUT);
        EXPECT_EQ(c.srb_status, SRB_STATUS_SUCCESS);
        memcpy(&word, data + 20, 4);
    }
    EXPECT_EQ(word, 1u);
    // The management channel took the page as a command: the return log echoes its header bytes 8-19.
    const uint8_t* ret = rig.root()->user_bufwrite;
    ASSERT_NE(ret, nullptr);
    uint32_t magic;
    memcpy(&magic, ret, 4);
    EXPECT_EQ(magic, QX_LOG_MAGIC);
    for (int i = 8; i < 20; ++i) EXPECT_EQ(ret[i], 0x3C) << "header byte " << i;
    c = rig.scsi({0x12, 0, 0, 0, 36, 0}, data, 36, SRB_FLAGS_DATA_IN, (rig.path() + 1) % 8);
    EXPECT_EQ(c.srb_status, SRB_STATUS_INVALID_PATH_ID) << "a path without a host LUN";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// ---- paths a management command holds ------------------------------------------------------------------
// The command's side as its thread drives it: the deferred-operation mutex held and the command running.
struct AsCommand {
    explicit AsCommand(VirtualDeviceExtension* e) : ext(e)
    {
        KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
        ext->commandRunning = 1;
    }
    void end()
    {
        VirtStorReleasePaths(ext);
        ext->commandRunning = 0;
        KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    }
    VirtualDeviceExtension* ext;
};

void sleep_ms(uint32_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<int64_t>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// A LUN a command unregisters: a read sent meanwhile waits in the port (not answered, not refused) until the
// command ends, then goes to the LUN on its old path, back as it was (no bus change) or larger (a bus change),
// or is answered as a gone disk's read, the path emptied and the bus change announced then.
TEST(HostHeldPaths, ARequestWaitsForTheCommandThenFindsTheLunBackOrGone)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    rig.ext()->scanTimerStarted = 1;  // registrations announce their bus changes, as after the start-up
    hlun* lun = rig.lun();
    const uint8_t path = rig.path();
    struct Row {
        const char* name;
        bool back;
        uint64_t grow;     // blocks the LUN comes back larger by
        uint8_t status;    // the waiting read's answer
        uint64_t changes;  // bus changes announced
    };
    const Row rows[] = {
        {"back as it was", true, 0, SRB_STATUS_SUCCESS, 0},
        {"back larger", true, 2048, SRB_STATUS_SUCCESS, 1},
        {"gone", false, 0, SRB_STATUS_INVALID_PATH_ID, 1},
    };
    uint8_t* data = rig.buffer(8 * kBlock);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t changes = nvmetest::sp::counters(rig.stack().adapter).bus_change;
        AsCommand command(rig.ext());
        ASSERT_EQ(qx_unregister_tdisk(lun), 0);
        nvmetest::sp::Request r;
        r.path = path;
        r.target = 1;
        r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 8, 0};
        r.buffer = data;
        r.length = 8 * kBlock;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        std::atomic<bool> done{false};
        std::atomic<uint8_t> status{0};
        nvmetest::sp::submit(rig.stack().adapter, r, [&](const nvmetest::sp::Completion& c) {
            status = SRB_STATUS(c.srb_status);
            done = true;
        });
        sleep_ms(2000);  // longer than the port goes on offering a request answered busy
        EXPECT_FALSE(done) << "the read waits while the command holds its path";
        if (row.back) {
            ASSERT_EQ(qx_register_tdisk(lun, lun->size + row.grow, lun->sector_size, nullptr), 0);
            EXPECT_EQ(rig.ext()->hostLun[path], lun) << "back on its own path";
        }
        command.end();
        for (int i = 0; i < 1000 && !done; ++i) sleep_ms(1);
        ASSERT_TRUE(done);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(nvmetest::sp::counters(rig.stack().adapter).bus_change - changes, row.changes);
    }
    EXPECT_EQ(rig.ext()->lunController[path], nullptr) << "the gone LUN's path is empty";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

}  // namespace
