// 4 KiB reads per second at queue depths 1 and 32, three ways: raw qtest (a minimal polled queue pair
// driven straight over QEMU's protocol: what QEMU and the socket allow at best), our driver through the
// simulated StorPort on QEMU's controller, and the same driver on our model (which completes at once).
// The ratios printed at the end come from this one run: driver on QEMU against raw qtest shows what the
// driver and the port add; model against QEMU shows how far the model's figures are from an emulator's.
// The QEMU rows are skipped when qemu-system-x86_64 is missing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "nvme_stack.h"

using namespace nvmetest;

namespace {

constexpr uint32_t kReadBytes = 4096;
constexpr uint32_t kBlocksPerRead = kReadBytes / 512;
constexpr uint32_t kReadsPerIteration = 256;
constexpr uint32_t kProcessors = 4;
constexpr uint32_t kSpanBlocks = 8192;  // reads spread over the first 4 MiB

// Measured reads per second, by row name; the last measurement of a row wins.
std::map<std::string, double> g_rates;

std::string rowName(const char* how, int64_t depth) { return std::string(how) + "/qd" + std::to_string(depth); }

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- raw qtest: one admin and one I/O queue pair, polled, built from the NVMe base standard ----------------
constexpr uint64_t kRegCc = 0x14, kRegCsts = 0x1C, kRegAqa = 0x24, kRegAsq = 0x28, kRegAcq = 0x30;
constexpr uint64_t kDoorbells = 0x1000;
constexpr uint32_t kCcEnable = 1, kCcIosqes = 6u << 16, kCcIocqes = 4u << 20, kCstsReady = 1;
constexpr uint32_t kQueueEntries = 64;
constexpr uint8_t kOpCreateSq = 0x01, kOpCreateCq = 0x05, kOpRead = 0x02;
constexpr int kReadyPolls = 10000;

struct Sqe {
    uint32_t cdw0, nsid, cdw2, cdw3;
    uint64_t mptr, prp1, prp2;
    uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
};
struct Cqe {
    uint32_t dw0, dw1;
    uint16_t sqHead, sqId, cid, status;
};
static_assert(sizeof(Sqe) == 64 && sizeof(Cqe) == 16);

struct RawQueue {
    sim::qtest::QemuNvme& q;
    uint16_t qid;
    Sqe* sq;
    Cqe* cq;
    uint32_t tail = 0, head = 0;
    uint16_t phase = 1;

    void submit(Sqe e)
    {
        e.cdw0 = (e.cdw0 & 0xFF) | (uint32_t(tail) << 16);
        sq[tail] = e;
        tail = (tail + 1) % kQueueEntries;
    }
    void ringSubmit() { q.mmio_write32(0, kDoorbells + 8u * qid, tail); }
    // Completions that arrived, consumed (the head doorbell written when any did); false on an error status.
    uint32_t reap(bool& ok)
    {
        uint32_t n = 0;
        for (;;) {
            uint16_t st = __atomic_load_n(&cq[head].status, __ATOMIC_ACQUIRE);
            if ((st & 1) != phase) break;
            ok = ok && (st >> 1) == 0;
            head = (head + 1) % kQueueEntries;
            if (head == 0) phase ^= 1;
            n++;
        }
        if (n != 0) q.mmio_write32(0, kDoorbells + 8u * qid + 4, head);
        return n;
    }
};

bool waitReady(sim::qtest::QemuNvme& q, bool ready)
{
    for (int i = 0; i < kReadyPolls; i++)
        if (((q.mmio_read32(0, kRegCsts) & kCstsReady) != 0) == ready) return true;
    return false;
}

template <typename T>
T* pages(size_t count)
{
    return static_cast<T*>(sim::PhysMem::instance().allocate(count * sizeof(T)));
}

uint64_t pa(const void* p) { return sim::PhysMem::instance().phys(p); }

bool adminCommand(RawQueue& admin, Sqe e)
{
    admin.submit(e);
    admin.ringSubmit();
    bool ok = true;
    for (int i = 0; i < kReadyPolls; i++) {
        if (admin.reap(ok) != 0) return ok;
        admin.q.mmio_read32(0, kRegCsts);  // wakes QEMU's main loop (see the read loop)
    }
    return false;
}

void BM_RawQtestReads(benchmark::State& state)
{
    if (sim::qtest::qemu_binary().empty()) {
        state.SkipWithError("QEMU_SKIPPED: qemu-system-x86_64 not found (package qemu-system-x86)");
        return;
    }
    const uint32_t depth = uint32_t(state.range(0));
    sim::qtest::QemuNvme q;
    if (!q.started()) {
        state.SkipWithError(q.start_error().c_str());
        return;
    }
    RawQueue admin{q, 0, pages<Sqe>(kQueueEntries), pages<Cqe>(kQueueEntries)};
    RawQueue io{q, 1, pages<Sqe>(kQueueEntries), pages<Cqe>(kQueueEntries)};
    uint8_t* data = pages<uint8_t>(size_t(depth) * kReadBytes);
    q.mmio_write32(0, kRegCc, 0);
    waitReady(q, false);
    q.mmio_write32(0, kRegAqa, (kQueueEntries - 1) << 16 | (kQueueEntries - 1));
    for (auto [reg, p] : {std::pair<uint64_t, uint64_t>{kRegAsq, pa(admin.sq)}, {kRegAcq, pa(admin.cq)}}) {
        q.mmio_write32(0, reg, uint32_t(p));
        q.mmio_write32(0, reg + 4, uint32_t(p >> 32));
    }
    q.mmio_write32(0, kRegCc, kCcEnable | kCcIosqes | kCcIocqes);
    bool ok = waitReady(q, true);
    Sqe cq{kOpCreateCq, 0, 0, 0, 0, pa(io.cq), 0, 1u | (kQueueEntries - 1) << 16, 1u /* contiguous, no interrupt */};
    Sqe sq{kOpCreateSq, 0, 0, 0, 0, pa(io.sq), 0, 1u | (kQueueEntries - 1) << 16, 1u | 1u << 16};
    ok = ok && adminCommand(admin, cq) && adminCommand(admin, sq);
    if (!ok) {
        state.SkipWithError("the raw queue pair did not come up");
        return;
    }
    uint64_t reads = 0, lba = 0;
    double elapsed = 0;
    auto issue = [&](uint32_t slot) {
        Sqe r{kOpRead, 1, 0, 0, 0, pa(data + size_t(slot) * kReadBytes), 0, uint32_t(lba), 0, kBlocksPerRead - 1};
        lba = (lba + kBlocksPerRead) % kSpanBlocks;
        io.submit(r);
    };
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint32_t issued = 0, done = 0;
        for (; issued < depth; issued++) issue(issued);
        io.ringSubmit();
        bool good = true;
        while (done < kReadsPerIteration) {
            uint32_t n = io.reap(good);
            // QEMU posts completions from a timer its main loop runs when woken: with the processor halted,
            // only traffic on the socket wakes it. A register read does, as the driver's reads do.
            if (n == 0) q.mmio_read32(0, kRegCsts);
            done += n;
            uint32_t more = 0;
            for (; more < n && issued < kReadsPerIteration; more++, issued++) issue(issued % depth);
            if (more != 0) io.ringSubmit();
        }
        elapsed += seconds(t0);
        reads += done;
        if (!good) {
            state.SkipWithError("a raw read failed");
            break;
        }
    }
    state.counters["reads/s"] = benchmark::Counter(double(reads), benchmark::Counter::kIsRate);
    if (elapsed > 0) g_rates[rowName("raw qtest", depth)] = double(reads) / elapsed;
}

// ---- the driver: `depth` simulated threads over the processors, each keeping one read in flight ----------
void driverReads(benchmark::State& state, Backend backend)
{
    const bool onQemu = backend == Backend::Qemu;
    if (onQemu && sim::qtest::qemu_binary().empty()) {
        state.SkipWithError("QEMU_SKIPPED: qemu-system-x86_64 not found (package qemu-system-x86)");
        return;
    }
    const uint32_t depth = uint32_t(state.range(0));
    StackOptions o;
    o.processors = kProcessors;
    o.backend = backend;
    Stack s(o);
    if (!s.started()) {
        state.SkipWithError("controller did not become ready");
        return;
    }
    std::vector<std::vector<uint8_t>> buffers(depth, std::vector<uint8_t>(kReadBytes));
    const uint32_t perThread = kReadsPerIteration / depth;
    uint64_t reads = 0;
    double elapsed = 0;
    bool failed = false;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<sim::ThreadId> threads;
        for (uint32_t t = 0; t < depth; t++) {
            sim::ThreadOptions to;
            to.processor = int(t % kProcessors);
            threads.push_back(sim::spawn(
                [&, t] {
                    for (uint32_t i = 0; i < perThread; i++) {
                        uint32_t lba = ((t * perThread + i) * kBlocksPerRead) % kSpanBlocks;
                        if (s.io(SCSIOP_READ, lba, kBlocksPerRead, buffers[t].data()).srb_status != SRB_STATUS_SUCCESS)
                            failed = true;
                    }
                },
                to));
        }
        for (sim::ThreadId id : threads) sim::join(id);
        elapsed += seconds(t0);
        reads += uint64_t(perThread) * depth;
        if (failed) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    state.counters["reads/s"] = benchmark::Counter(double(reads), benchmark::Counter::kIsRate);
    if (elapsed > 0) g_rates[rowName(onQemu ? "driver on QEMU" : "driver on model", depth)] = double(reads) / elapsed;
}

void BM_DriverReadsOnQemu(benchmark::State& state) { driverReads(state, Backend::Qemu); }
void BM_DriverReadsOnModel(benchmark::State& state) { driverReads(state, Backend::Model); }

void printRatios()
{
    std::printf("\n4 KiB reads per second, measured in this run:\n");
    for (auto& [name, rate] : g_rates) std::printf("  %-22s %10.0f\n", name.c_str(), rate);
    auto ratio = [](const char* what, const std::string& a, const std::string& b) {
        auto ia = g_rates.find(a), ib = g_rates.find(b);
        if (ia != g_rates.end() && ib != g_rates.end() && ib->second > 0)
            std::printf("  %-44s %6.2f\n", what, ia->second / ib->second);
    };
    std::printf("Ratios:\n");
    for (int depth : {1, 32}) {
        std::string d = std::to_string(depth);
        ratio(("driver on QEMU / raw qtest, depth " + d).c_str(), rowName("driver on QEMU", depth),
              rowName("raw qtest", depth));
        ratio(("driver on model / driver on QEMU, depth " + d).c_str(), rowName("driver on model", depth),
              rowName("driver on QEMU", depth));
    }
}

}  // namespace

BENCHMARK(BM_RawQtestReads)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DriverReadsOnQemu)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DriverReadsOnModel)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    benchmark::Shutdown();
    return 0;
}
