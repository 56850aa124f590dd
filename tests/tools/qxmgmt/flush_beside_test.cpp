// Host requests while an operator's commands run. Set codes that wait for the scan pass's metadata update (85,
// 86, seconds on this machine) or for promotion to stop (91, 95) run beside a writer that flushes after every
// write; the machine's own workload (reads, writes, unmaps and flushes, several outstanding) runs beside
// commands that move pages or take the drive away and bring it back (the engine's reset, the rescan from the
// members). Every host request succeeds, each command answers, and after a restart the drive holds what was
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
#include "sweep.h"
#include "temp_folder.h"
#include "workload.h"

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
    const testsupport::TempFolder folder("qxmgmt-beside-flushes");
    const std::string images = folder / "images";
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

constexpr int32_t kTryAgain = 16;  // "busy - try again": a page the host is writing is not exchanged
constexpr int kCommandTries = 20;

// A line and the carrier it goes by.
struct Beside {
    const char* line;
    Carrier carrier;
};

// Page moves that wait for the scan (85, 86), a directed exchange (147, promotes off around it), and the
// commands that take the drive's host LUN away and bring it back: the engine's reset twice in a row, the
// rescan from the members. A second operator sends a reset and a rescan at the same time as the first.
const Beside kBesideWorkload[] = {
    {"-r c=99 t=0", Carrier::PassThrough},
    {"-r c=99 t=0", Carrier::Control},
    {"-s c=97 s=1", Carrier::PassThrough},
};
constexpr size_t kFirstReset = 0;  // the second operator starts with it
const Beside kSecondOperator[] = {
    {"-s c=97 s=1", Carrier::Control},
    {"-r c=99 t=0", Carrier::Control},
};

// The tiered drive as the machine's workload runs on it: every block unknown until the workload writes it
// (the images' own check passes over them from now on).
std::shared_ptr<simmachine::DiskState> workload_disk(simmachine::ExportAccess& a)
{
    auto d = std::make_shared<simmachine::DiskState>();
    d->name = "tdrive0";
    d->host = std::shared_ptr<sim::Host>(&a.host, [](sim::Host*) {});  // the machine's: not ours to end
    d->disk = a.disk;
    d->exp = simmachine::Expectation(a.disk.blocks, simmachine::kUnknown);
    return d;
}

std::string problems(const simmachine::DiskState& d)
{
    std::string out;
    for (const std::string& p : d.problems) out += p + "\n";
    return out;
}

uint64_t completed(simmachine::DiskState& d)
{
    std::lock_guard<std::mutex> g(d.mu);
    return d.stats.reads.ops + d.stats.writes.ops + d.stats.unmaps + d.stats.flushes + d.stats.errors;
}

struct Sent {
    std::string line;
    Reply reply;
    uint64_t beside = 0;  // the workload's requests that ended while the command ran
};

// One operator's lines in turn, each retried while it says "try again"; `at` follows the line being sent.
std::vector<Sent> send_lines(simmachine::ExportAccess& a, simmachine::DiskState& d, const Beside* lines, size_t count,
                             std::atomic<size_t>& at)
{
    std::vector<Sent> sent;
    HostTransport transport(a.host, a.disk.target);
    for (size_t i = 0; i < count; ++i) {
        ClientOptions o;
        o.carrier = lines[i].carrier;
        o.busy_tries = 40;
        if (o.carrier == Carrier::PassThrough) o.lun = a.disk.path;
        at = i;
        Sent s{lines[i].line, {}, completed(d)};
        for (int tries = 0; tries < kCommandTries; ++tries) {
            s.reply = Client(transport, o).command(lines[i].line);
            if (s.reply.status() != kTryAgain) break;
            sim::run_for(sim::kSecond / 10);
        }
        s.beside = completed(d) - s.beside;
        sent.push_back(std::move(s));
        sim::run_for(sim::kSecond / 5);
    }
    return sent;
}

void expect_answered(const std::vector<Sent>& sent)
{
    for (const Sent& s : sent) {
        SCOPED_TRACE(s.line);
        // Two operators at once may each read the other's reply; the client says so and it is not this test's.
        if (s.reply.outcome == Outcome::NotOurReply) continue;
        EXPECT_EQ(s.reply.outcome, Outcome::Ok) << to_string(s.reply.outcome);
        EXPECT_EQ(s.reply.status(), 0) << s.reply.log.text;
        EXPECT_GT(s.beside, 0u) << "the workload ran beside the command";
    }
}

struct BesideRun {
    uint64_t seed;
    uint32_t queueDepth;
};

// The workload on the drive until both operators are done (or a request fails); returns what it left.
simmachine::Expectation workload_beside_commands(simmachine::ExportAccess& a, const BesideRun& run)
{
    simmachine::Disks disks = {workload_disk(a)};
    simmachine::DiskState& d = *disks[0];
    std::atomic<int> operators{2};
    std::atomic<size_t> firstAt{0}, secondAt{0};
    std::vector<Sent> first, second;
    const sim::ThreadId one = sim::spawn([&] {
        sim::run_for(sim::kSecond / 2);  // the workload is under way
        first = send_lines(a, d, kBesideWorkload, std::size(kBesideWorkload), firstAt);
        operators--;
    });
    const sim::ThreadId two = sim::spawn([&] {
        while (firstAt < kFirstReset && operators == 2) sim::run_for(sim::kMillisecond);
        second = send_lines(a, d, kSecondOperator, std::size(kSecondOperator), secondAt);
        operators--;
    });
    simmachine::WorkloadConfig wc;
    wc.seed = run.seed;
    wc.ios = 1u << 30;  // until the operators are done
    wc.queue_depth = run.queueDepth;
    wc.time_limit = 600 * sim::kSecond;
    // A failed request ends the run: the failure is the finding, and a workload failing at once would keep the
    // clock from the commands.
    wc.interrupted = [&] {
        std::lock_guard<std::mutex> g(d.mu);
        return operators == 0 || d.stats.errors != 0;
    };
    const simmachine::WorkloadResult w = simmachine::run_workload(disks, wc);
    EXPECT_TRUE(sim::join(one) && sim::join(two));
    expect_answered(first);
    expect_answered(second);
    EXPECT_TRUE(w.finished && !w.stuck);
    EXPECT_TRUE(simmachine::disks_clean(disks, false)) << d.stats.errors << " requests failed\n" << problems(d);
    EXPECT_GT(w.requests, 1000u);
    return d.exp;
}

class ManagementBesideWorkload : public ::testing::TestWithParam<BesideRun> {};

// The machine's own workload (reads, writes, unmaps and flushes, 4 or 8 outstanding, every read checked)
// beside the commands: every host request succeeds, every command answers 0, and after a restart the drive
// holds what the workload left.
TEST_P(ManagementBesideWorkload, EveryRequestSucceedsAndTheDataSurvivesARestart)
{
    const BesideRun run = GetParam();
    const testsupport::TempFolder folder("qxmgmt-beside-workload-" + std::to_string(run.seed) + "-" +
                                         std::to_string(run.queueDepth));
    const std::string images = folder / "images";
    simmachine::Options options = qxmgmt_test::machine_options(images, true);
    options.seed = run.seed;
    simmachine::Expectation left;
    int rc = simmachine::run_export(options, simmachine::ExportDisk::kTieredDrive, [&](simmachine::ExportAccess& a) {
        if (!a.forget(0, a.disk.blocks)) return ADD_FAILURE() << "the workload's blocks could not be recorded", 1;
        left = workload_beside_commands(a, run);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    rc = simmachine::run_export(qxmgmt_test::machine_options(images, false), simmachine::ExportDisk::kTieredDrive,
                                [&](simmachine::ExportAccess& a) {
        simmachine::Disks disks = {workload_disk(a)};
        disks[0]->exp = left;
        const simmachine::CheckResult c = simmachine::check_disks(disks, "verify", 1);
        EXPECT_TRUE(c.ok) << problems(*disks[0]);
        EXPECT_GT(c.blocks, 0u);
        return 0;
    });
    ASSERT_EQ(rc, 0);
}

std::vector<BesideRun> beside_runs()
{
    std::vector<BesideRun> runs = {{1, 4}, {2, 8}};
    for (uint64_t seed = 3; seed < 3 + 2 * (pellmor::sweep_factor() - 1); ++seed) runs.push_back({seed, seed % 2 ? 4u : 8u});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ManagementBesideWorkload, ::testing::ValuesIn(beside_runs()),
                         [](const ::testing::TestParamInfo<BesideRun>& i) {
                             return "Seed" + std::to_string(i.param.seed) + "Depth" + std::to_string(i.param.queueDepth);
                         });

}  // namespace
