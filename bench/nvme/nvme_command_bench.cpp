// Per 4 KiB command: SCSI translation in build-I/O, submission in start-I/O, the interrupt and the
// completion DPC, through the simulated StorPort on the NVMe controller model (which completes at once),
// on 1, 2, 4 and 8 processors: one submitting thread per processor, each keeping one read in flight.
#include <benchmark/benchmark.h>

#include "nvme_stack.h"

using namespace nvmetest;

static void BM_ReadCommand(benchmark::State& state)
{
    const uint32_t processors = (uint32_t)state.range(0);
    constexpr uint32_t kPerThread = 64;  // commands each processor's thread issues per iteration
    Stack s(processors);
    if (!s.started()) {
        state.SkipWithError("controller did not become ready");
        return;
    }
    std::vector<std::vector<uint8_t>> buffers(processors, std::vector<uint8_t>(4096));
    uint64_t commands = 0;
    bool failed = false;
    for (auto _ : state) {
        std::vector<sim::ThreadId> threads;
        for (uint32_t p = 0; p < processors; p++) {
            sim::ThreadOptions t;
            t.processor = (int)p;
            threads.push_back(sim::spawn(
                [&, p] {
                    for (uint32_t i = 0; i < kPerThread; i++) {
                        if (s.io(SCSIOP_READ, 8 * p, 8, buffers[p].data()).srb_status != SRB_STATUS_SUCCESS) failed = true;
                    }
                },
                t));
        }
        for (sim::ThreadId id : threads) sim::join(id);
        if (failed) {
            state.SkipWithError("read failed");
            break;
        }
        commands += uint64_t(processors) * kPerThread;
    }
    state.SetItemsProcessed((int64_t)commands);
    state.counters["ns/command"] =
        benchmark::Counter((double)commands, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["IOPS"] = benchmark::Counter((double)commands, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadCommand)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
