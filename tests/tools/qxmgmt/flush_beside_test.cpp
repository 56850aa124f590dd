// Host flushes while an operator's commands wait: set codes that wait for the scan pass's metadata update (85,
// 86, seconds on this machine) or for promotion to stop (91, 95) run beside a writer that flushes after every
// write. Every write and flush succeeds, each command answers, and after a restart the drive holds what was
// written. (tests/virtmini/host makes each of them wait for seconds.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host.h"
#include "host_transport.h"
#include "machine.h"
#include "machine_options.h"
#include "manifest.h"
#include "mgmt_client.h"
#include "simkernel.h"

using namespace pellmor::mgmt;

namespace {

constexpr uint32_t kBlocksPerWrite = 8;
constexpr uint64_t kSpanBlocks = 10 * 8192;  // the drive's first ten pages, those the page commands move among
constexpr uint64_t kStrideBlocks = 8192 + 8;  // successive writes land on successive pages
constexpr uint64_t kPauseBetweenWrites = sim::kSecond / 500;  // the host's own work between two writes

// Every 8 bytes of a block: its LBA and the number of the write that put it there.
void fill(std::vector<uint8_t>& data, uint64_t lba, uint32_t blockBytes, uint32_t write)
{
    for (uint32_t b = 0; b < kBlocksPerWrite; b++)
        for (uint32_t at = 0; at + 8 <= blockBytes; at += 8) {
            const uint64_t word = (lba + b) << 32 | write;
            memcpy(data.data() + size_t(b) * blockBytes + at, &word, 8);
        }
}

struct Step {
    const char* line;
    Carrier carrier;
};

TEST(ManagementBesideFlushes, EveryFlushSucceedsAndTheDataSurvivesARestart)
{
    const Step steps[] = {
        {"-s c=85 t=0 p=4 v=0,1 e=6 n=2 m=2 s=0 f", Carrier::Control},
        {"-s c=86 t=0 p=4 e=6 n=2 m=2 s=0 f", Carrier::PassThrough},
        {"-s c=91 t=0", Carrier::Control},
        {"-s c=95 t=0", Carrier::PassThrough},
    };
    const std::string images = (std::filesystem::path(::testing::TempDir()) / "qxmgmt-beside-flushes").string();
    std::vector<uint32_t> written(kSpanBlocks, 0);  // per block: the write that put it there, 0 none
    uint32_t blockBytes = 0;
    int rc = simmachine::run_export(qxmgmt_test::machine_options(images, true), simmachine::ExportDisk::kTieredDrive,
                                    [&](simmachine::ExportAccess& a) {
        blockBytes = a.disk.block_size;
        if (a.disk.blocks < kSpanBlocks) return ADD_FAILURE() << "a drive of " << a.disk.blocks << " blocks", 1;
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> flushes{0};
        uint32_t failedWrites = 0, failedFlushes = 0;
        const sim::ThreadId writer = sim::spawn([&] {
            std::vector<uint8_t> data(size_t(kBlocksPerWrite) * blockBytes);
            for (uint32_t write = 1; !stop; write++) {
                const uint64_t lba = (uint64_t(write) * kStrideBlocks) % (kSpanBlocks - kBlocksPerWrite);
                fill(data, lba, blockBytes, write);
                // Not a stamp of the machine's: the images' check passes over these blocks from now on.
                if (!a.forget(lba, kBlocksPerWrite)) {
                    ADD_FAILURE() << "the write at block " << lba << " could not be recorded";
                    break;
                }
                if (!a.host.write(a.disk, lba, kBlocksPerWrite, data.data()).ok()) failedWrites++;
                for (uint64_t b = lba; b < lba + kBlocksPerWrite; b++) written[b] = write;
                const sim::HostStatus s = a.host.flush(a.disk);
                if (!s.ok()) {
                    failedFlushes++;
                    ADD_FAILURE() << "flush failed with SRB status " << int(s.srb_status) << " at "
                                  << sim::now() / sim::kSecond << " s";
                }
                flushes++;
                sim::run_for(kPauseBetweenWrites);
            }
        });
        HostTransport transport(a.host, a.disk.target);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.line);
            ClientOptions o;
            o.carrier = step.carrier;
            if (step.carrier == Carrier::PassThrough) o.lun = a.disk.path;
            Reply r = Client(transport, o).command(step.line);
            EXPECT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
            EXPECT_EQ(r.status(), 0) << r.log.text;
        }
        stop = true;
        EXPECT_TRUE(sim::join(writer));
        EXPECT_EQ(failedWrites, 0u);
        EXPECT_EQ(failedFlushes, 0u);
        EXPECT_GT(flushes, 10u);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // The restart: the drive found again on the same images holds every block as last written.
    uint64_t checked = 0, wrong = 0;
    rc = simmachine::run_export(qxmgmt_test::machine_options(images, false), simmachine::ExportDisk::kTieredDrive,
                                [&](simmachine::ExportAccess& a) {
        constexpr uint32_t kChunk = 256;
        std::vector<uint8_t> data(size_t(kChunk) * blockBytes);
        for (uint64_t lba = 0; lba < kSpanBlocks; lba += kChunk) {
            if (!a.host.read(a.disk, lba, kChunk, data.data()).ok()) return ADD_FAILURE() << "read at " << lba, 1;
            for (uint32_t b = 0; b < kChunk; b++) {
                if (written[lba + b] == 0) continue;
                uint64_t word;
                memcpy(&word, data.data() + size_t(b) * blockBytes, 8);
                checked++;
                if (word != ((lba + b) << 32 | written[lba + b]) && wrong++ < 5)
                    ADD_FAILURE() << "block " << lba + b << " holds write " << (word & 0xFFFFFFFF) << " of block "
                                  << (word >> 32) << ", not write " << written[lba + b];
            }
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
