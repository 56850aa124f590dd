// How much real time the simulated kernel spends per scheduling event, in both modes.
#include <benchmark/benchmark.h>

#include "simkernel.h"

namespace {

// Two threads handing a synchronization event back and forth: two switches per round.
void EventPingPong(benchmark::State& state)
{
    sim::MachineConfig c;
    c.mode = state.range(0) ? sim::Mode::FreeRunning : sim::Mode::Deterministic;
    sim::Machine m(c);
    static KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    const int64_t rounds = 1000;
    for (auto _ : state) {
        sim::spawn([rounds] {
            for (int64_t i = 0; i < rounds; ++i) {
                KeSetEvent(&a, 0, FALSE);
                KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
            }
        });
        sim::spawn([rounds] {
            for (int64_t i = 0; i < rounds; ++i) {
                KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
                KeSetEvent(&b, 0, FALSE);
            }
        });
        sim::run_until_idle();
    }
    state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(EventPingPong)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A DPC queued to another processor and run there, one at a time.
void DpcRoundTrip(benchmark::State& state)
{
    sim::Machine m;
    static KDPC dpc;
    static KEVENT done;
    KeInitializeEvent(&done, SynchronizationEvent, FALSE);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeSetEvent(&done, 0, FALSE); }, nullptr);
    KeSetTargetProcessorDpc(&dpc, 1);
    for (auto _ : state) {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DpcRoundTrip)->UseRealTime();

void PoolAllocateFree(benchmark::State& state)
{
    sim::Machine m;
    for (auto _ : state) {
        void* p = ExAllocatePoolWithTag(NonPagedPoolNx, size_t(state.range(0)), sim::tag("Bnch"));
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, sim::tag("Bnch"));
    }
}
BENCHMARK(PoolAllocateFree)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
