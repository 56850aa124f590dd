// The NVMe controller model and its media alone, driven at queue level by 1, 2 and 4 threads at once,
// each on its own I/O queue pair with its own MSI-X vector, as free-running processors drive them: random
// 4 KiB reads, each thread in its own region of sparse memory written beforehand. Each thread's CPU time
// per command is taken from its own clock, so that other load on the machine counts little; with nothing
// shared between the queues it stays what one thread pays. The verdict lines give the CPU per command on
// 2 and 4 threads over one thread's: what the threads' commands cost each other (state of the model, its
// media or the simulated physical memory that every queue writes).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "nvme_host.h"

using namespace nvmetest;

namespace {

constexpr uint32_t kCommandsPerThread = 4000;
constexpr uint32_t kBlocksPerCommand = 8;                    // 4 KiB of 512-byte blocks
constexpr uint64_t kRegionBlocks = uint64_t(4) << 11;        // 4 MiB per thread: the caches hold all
constexpr uint32_t kMaxThreads = 4;
constexpr uint32_t kQueueEntries = 64;
constexpr uint8_t kRead = 0x02;

struct QuietSink : PciInterruptSink {
    void message(uint32_t) override {}
    void intx(bool) override {}
};

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

void BM_QueuePairs(benchmark::State& state) {
    const uint32_t threads = uint32_t(state.range(0));
    ControllerConfig cfg;
    auto media = std::make_shared<MemoryStorage>(512, kRegionBlocks * kMaxThreads);
    cfg.namespaces.push_back({1, media});
    Host h(cfg);
    QuietSink sink;
    h.ctl->connect_interrupts(&sink, PciFunction::IrqMode::Msix);
    if (!h.enable()) {
        state.SkipWithError("controller not ready");
        return;
    }
    std::vector<uint8_t> fill(kRegionBlocks * 512 / 64, 0x5A);
    for (uint64_t lba = 0; lba < kRegionBlocks * kMaxThreads; lba += fill.size() / 512)
        media->write(lba, uint32_t(fill.size() / 512), fill.data(), false);
    std::vector<Sqe> reads(threads + 1);
    for (uint16_t q = 1; q <= threads; ++q) {
        h.create_io_queue(q, kQueueEntries, q);
        reads[q] = rw(kRead, 1, 0, kBlocksPerCommand);
        h.data_for(reads[q], 4096);
    }
    std::vector<uint64_t> cpu(threads + 1);
    std::vector<uint32_t> bad(threads + 1);
    uint64_t commands = 0, cpu_total = 0;
    auto drive = [&](uint16_t q, uint64_t seed) {
        std::mt19937_64 rng(seed);
        const uint64_t first = (q - 1) * kRegionBlocks;
        const uint64_t start = thread_cpu_ns();
        for (uint32_t i = 0; i < kCommandsPerThread; ++i) {
            Sqe e = reads[q];
            const uint64_t lba = first + (rng() % (kRegionBlocks / kBlocksPerCommand)) * kBlocksPerCommand;
            e.cdw10 = uint32_t(lba);
            e.cdw11 = uint32_t(lba >> 32);
            h.submit(q, e);
            std::vector<Cqe> done = h.reap(q);
            if (done.size() != 1 || !status_of(done[0]).ok()) ++bad[q];
        }
        cpu[q] = thread_cpu_ns() - start;
    };
    uint64_t round = 0;
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (uint16_t q = 1; q <= threads; ++q) ts.emplace_back(drive, q, ++round * 131 + q);
        for (auto& t : ts) t.join();
        for (uint16_t q = 1; q <= threads; ++q) cpu_total += cpu[q];
        commands += uint64_t(threads) * kCommandsPerThread;
    }
    for (uint16_t q = 1; q <= threads; ++q)
        if (bad[q] != 0) state.SkipWithError("a command failed or completed wrongly");
    state.counters["cpu_ns/command"] = double(cpu_total) / double(commands);
    state.SetItemsProcessed(int64_t(commands));
}

BENCHMARK(BM_QueuePairs)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

class VerdictReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || !r.counters.count("cpu_ns/command")) continue;
            const std::string name = r.benchmark_name();
            const size_t at = name.find("threads:");
            if (at != std::string::npos) cpu_[std::atoi(name.c_str() + at + 8)] = r.counters.at("cpu_ns/command");
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto one = cpu_.find(1);
        if (one == cpu_.end()) return;
        for (const auto& [threads, ns] : cpu_)
            if (threads != 1)
                std::printf("verdict: nvme model %d threads = %.2fx one thread's CPU per command (%.0f ns over %.0f ns)\n",
                            threads, ns / one->second, ns, one->second);
    }

private:
    std::map<int, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    VerdictReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
