// Per 4 KiB command through the simulated StorPort on the NVMe controller model (which completes at once):
//
// BM_DriverPath: one simulated processor issuing reads one after another. Every entry into the driver
// (build-I/O translation, start-I/O submission, the interrupt routine, the completion DPC), into the model
// (its register accesses) and back into the simulated port and kernel (the StorPort calls of the driver's
// I/O path, linked through --wrap, and the interrupt delivery) is timed exclusively, so the driver's own
// path, the model's own cost and what is left to the simulated port and kernel (request records, interrupt
// delivery, thread switches) show apart, per command, measured in one run.
// BM_ReadCommand: the whole simulation on 1, 2, 4 and 8 processors, one submitting thread per processor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include <x86intrin.h>

#include "nvme_stack.h"
#include "storport_internal.h"
#include "storport_pci.h"

using namespace nvmetest;

namespace {

// Exclusive time per part: entering a part charges the time since the last switch to the part that was
// running, leaving charges the part being left. Calls nest in time on one processor (an interrupt taken
// inside a register write runs the interrupt routine before the write returns), so one stack serves.
enum Part { kRest, kDriver, kModel, kParts };
struct Clock {
    uint64_t ticks[kParts] = {};  // time-stamp counter ticks, turned into ns over the whole run
    uint64_t charges[kParts] = {};
    Part stack[64] = {kRest};
    int depth = 0;
    uint64_t last = __rdtsc();
    void charge() {
        uint64_t now = __rdtsc();
        ticks[stack[depth]] += now - last;
        charges[stack[depth]]++;
        last = now;
    }
    void enter(Part p) {
        charge();
        stack[++depth] = p;
    }
    void leave() {
        charge();
        --depth;
    }
};
Clock g_clock;
char g_verdict[512];

// Ticks one charge costs the part it is charged to (the counter reads and the bookkeeping of a switch),
// taken from switches with nothing between them.
double charge_overhead_ticks() {
    constexpr int kRounds = 200000;
    Clock c;
    for (int i = 0; i < kRounds; i++) {
        c.enter(kDriver);
        c.leave();
    }
    return double(c.ticks[kDriver]) / double(c.charges[kDriver]);
}

struct Scope {
    explicit Scope(Part p) { g_clock.enter(p); }
    ~Scope() { g_clock.leave(); }
};

// The simulated port's entry points on the driver's I/O path, charged to the port (see CMakeLists.txt).
extern "C" {
void __real_StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID ext, ...);
BOOLEAN __real_StorPortIssueDpc(PVOID ext, PSTOR_DPC dpc, PVOID a1, PVOID a2);
void __real_StorPortAcquireSpinLock(PVOID ext, STOR_SPINLOCK lock, PVOID context, PSTOR_LOCK_HANDLE handle);
void __real_StorPortReleaseSpinLock(PVOID ext, PSTOR_LOCK_HANDLE handle);
ULONG __real_StorPortReadRegisterUlong(PVOID ext, PULONG reg);
void __real_StorPortWriteRegisterUlong(PVOID ext, PULONG reg, ULONG value);
STOR_PHYSICAL_ADDRESS __real_StorPortGetPhysicalAddress(PVOID ext, PSCSI_REQUEST_BLOCK srb, PVOID va, ULONG* length);
PSTOR_SCATTER_GATHER_LIST __real_StorPortGetScatterGatherList(PVOID ext, PSCSI_REQUEST_BLOCK srb);
ULONG __real_StorPortGetCurrentProcessorNumber(PVOID ext, PPROCESSOR_NUMBER number);
void __real_KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old);
void __real_KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL irql);

KIRQL __real_KeGetCurrentIrql(void);
ULONG __real_KeGetCurrentProcessorNumber(void);
void __real_KeQueryTickCount(PLARGE_INTEGER count);
LARGE_INTEGER __real_KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
PSLIST_ENTRY __real_InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
PSLIST_ENTRY __real_InterlockedPopEntrySList(PSLIST_HEADER head);
ULONG __real_StorPortGetSystemAddress(PVOID ext, PSCSI_REQUEST_BLOCK srb, PVOID* address);

KIRQL __wrap_KeGetCurrentIrql(void) {
    Scope s(kRest);
    return __real_KeGetCurrentIrql();
}
ULONG __wrap_KeGetCurrentProcessorNumber(void) {
    Scope s(kRest);
    return __real_KeGetCurrentProcessorNumber();
}
void __wrap_KeQueryTickCount(PLARGE_INTEGER count) {
    Scope s(kRest);
    __real_KeQueryTickCount(count);
}
LARGE_INTEGER __wrap_KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    Scope s(kRest);
    return __real_KeQueryPerformanceCounter(frequency);
}
PSLIST_ENTRY __wrap_InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
    Scope s(kRest);
    return __real_InterlockedPushEntrySList(head, entry);
}
PSLIST_ENTRY __wrap_InterlockedPopEntrySList(PSLIST_HEADER head) {
    Scope s(kRest);
    return __real_InterlockedPopEntrySList(head);
}
ULONG __wrap_StorPortGetSystemAddress(PVOID ext, PSCSI_REQUEST_BLOCK srb, PVOID* address) {
    Scope s(kRest);
    return __real_StorPortGetSystemAddress(ext, srb, address);
}
void __wrap_KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old) {
    Scope s(kRest);
    __real_KeAcquireSpinLock(lock, old);
}
void __wrap_KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL irql) {
    Scope s(kRest);
    __real_KeReleaseSpinLock(lock, irql);
}

void __wrap_StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID ext, ...) {
    // Arguments after the extension, by notification type.
    int n = 0;
    switch (type) {
    case RequestComplete: case BusChangeDetected: case QueryTickCount: case ReleaseSpinLock: n = 1; break;
    case RequestTimerCall: case EnablePassiveInitialization: case InitializeDpc: case IoTargetRequestServiceTime: n = 2; break;
    case NextLuRequest: case AcquireSpinLock: n = 3; break;
    case IssueDpc: case AsyncNotificationDetected: n = 4; break;
    default: n = 0; break;
    }
    uintptr_t v[4] = {};
    va_list ap;
    va_start(ap, ext);
    for (int i = 0; i < n; i++) v[i] = va_arg(ap, uintptr_t);
    va_end(ap);
    Scope s(kRest);
    __real_StorPortNotification(type, ext, v[0], v[1], v[2], v[3]);
}
BOOLEAN __wrap_StorPortIssueDpc(PVOID ext, PSTOR_DPC dpc, PVOID a1, PVOID a2) {
    Scope s(kRest);
    return __real_StorPortIssueDpc(ext, dpc, a1, a2);
}
void __wrap_StorPortAcquireSpinLock(PVOID ext, STOR_SPINLOCK lock, PVOID context, PSTOR_LOCK_HANDLE handle) {
    Scope s(kRest);
    __real_StorPortAcquireSpinLock(ext, lock, context, handle);
}
void __wrap_StorPortReleaseSpinLock(PVOID ext, PSTOR_LOCK_HANDLE handle) {
    Scope s(kRest);
    __real_StorPortReleaseSpinLock(ext, handle);
}
ULONG __wrap_StorPortReadRegisterUlong(PVOID ext, PULONG reg) {
    Scope s(kRest);
    return __real_StorPortReadRegisterUlong(ext, reg);
}
void __wrap_StorPortWriteRegisterUlong(PVOID ext, PULONG reg, ULONG value) {
    Scope s(kRest);
    __real_StorPortWriteRegisterUlong(ext, reg, value);
}
STOR_PHYSICAL_ADDRESS __wrap_StorPortGetPhysicalAddress(PVOID ext, PSCSI_REQUEST_BLOCK srb, PVOID va, ULONG* length) {
    Scope s(kRest);
    return __real_StorPortGetPhysicalAddress(ext, srb, va, length);
}
PSTOR_SCATTER_GATHER_LIST __wrap_StorPortGetScatterGatherList(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
    Scope s(kRest);
    return __real_StorPortGetScatterGatherList(ext, srb);
}
ULONG __wrap_StorPortGetCurrentProcessorNumber(PVOID ext, PPROCESSOR_NUMBER number) {
    Scope s(kRest);
    return __real_StorPortGetCurrentProcessorNumber(ext, number);
}
}

extern "C" void __real__ZN3sim15raise_interruptEjj(uint32_t id, uint32_t processor);
// The kernel's interrupt delivery, entered from the model's doorbell write.
extern "C" void __wrap__ZN3sim15raise_interruptEjj(uint32_t id, uint32_t processor) {
    Scope s(kRest);
    __real__ZN3sim15raise_interruptEjj(id, processor);
}

PHW_BUILDIO g_build_io;
PHW_STARTIO g_start_io;
PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE g_isr;

BOOLEAN timed_build_io(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
    Scope s(kDriver);
    return g_build_io(ext, srb);
}
BOOLEAN timed_start_io(PVOID ext, PSCSI_REQUEST_BLOCK srb) {
    Scope s(kDriver);
    return g_start_io(ext, srb);
}
BOOLEAN timed_isr(PVOID ext, ULONG message) {
    Scope s(kDriver);
    return g_isr(ext, message);
}
void timed_dpc(PSTOR_DPC dpc, PVOID ext, PVOID a1, PVOID a2) {
    Scope s(kDriver);
    NVMeCompletionDpcRoutine(dpc, ext, a1, a2);
}

// The controller as the port sees it, its register accesses timed.
class TimedFunction final : public sim::PciFunction {
public:
    explicit TimedFunction(sim::PciFunction* f) : f_(f) {}
    void config_read(uint32_t o, void* d, uint32_t n) override { f_->config_read(o, d, n); }
    void config_write(uint32_t o, const void* s, uint32_t n) override { f_->config_write(o, s, n); }
    uint64_t bar_size(uint32_t bar) const override { return f_->bar_size(bar); }
    uint32_t mmio_read32(uint32_t bar, uint64_t off) override {
        Scope s(kModel);
        return f_->mmio_read32(bar, off);
    }
    void mmio_write32(uint32_t bar, uint64_t off, uint32_t v) override {
        Scope s(kModel);
        f_->mmio_write32(bar, off, v);
    }
    uint64_t mmio_read64(uint32_t bar, uint64_t off) override {
        Scope s(kModel);
        return f_->mmio_read64(bar, off);
    }
    void mmio_write64(uint32_t bar, uint64_t off, uint64_t v) override {
        Scope s(kModel);
        f_->mmio_write64(bar, off, v);
    }
    bool is_io_submission(uint32_t bar, uint64_t off) const override { return f_->is_io_submission(bar, off); }
    uint32_t msix_vectors() const override { return f_->msix_vectors(); }
    bool msi_capable() const override { return f_->msi_capable(); }
    void connect_interrupts(sim::PciInterruptSink* sink, IrqMode mode) override { f_->connect_interrupts(sink, mode); }

private:
    sim::PciFunction* f_;
};

void BM_DriverPath(benchmark::State& state) {
    Stack s(1);
    if (!s.started()) {
        state.SkipWithError("controller did not become ready");
        return;
    }
    sp::Adapter* a = s.adapter;
    TimedFunction timed(a->options.function);
    sim::PciFunction* original = a->options.function;
    g_build_io = a->reg.hw.HwBuildIo;
    g_start_io = a->reg.hw.HwStartIo;
    g_isr = a->config.HwMSInterruptRoutine;
    a->reg.hw.HwBuildIo = timed_build_io;
    a->reg.hw.HwStartIo = timed_start_io;
    a->config.HwMSInterruptRoutine = timed_isr;
    a->options.function = &timed;
    NVMeAdapterExtension* ae = s.ae();
    for (ULONG i = 0; i < ae->NumDpc; i++) StorPortInitializeDpc(ae, &ae->pDpcArray[i], timed_dpc);

    std::vector<uint8_t> buffer(4096);
    // Commands in batches; each batch's parts are kept, and the median batch is the figure, so that the
    // batches in which the host took the processor away (a shared machine) do not count.
    constexpr uint32_t kBatch = 32, kBatchesPerIteration = 8;
    struct Batch {
        double part_ticks[kParts];
        double ticks;
    };
    std::vector<Batch> batches;
    const double overhead = charge_overhead_ticks();
    g_clock = Clock{};
    auto t0 = std::chrono::steady_clock::now();
    uint64_t tsc0 = __rdtsc();
    bool failed = false;
    for (auto _ : state) {
        for (uint32_t b = 0; b < kBatchesPerIteration && !failed; b++) {
            g_clock.charge();
            Clock start = g_clock;
            uint64_t b0 = __rdtsc();
            for (uint32_t i = 0; i < kBatch; i++)
                if (s.io(SCSIOP_READ, 8 * (i % 64), 8, buffer.data()).srb_status != SRB_STATUS_SUCCESS) failed = true;
            g_clock.charge();
            Batch x;
            for (int p = 0; p < kParts; p++)
                x.part_ticks[p] = double(g_clock.ticks[p] - start.ticks[p]) -
                                  overhead * double(g_clock.charges[p] - start.charges[p]);
            x.ticks = double(__rdtsc() - b0);
            batches.push_back(x);
        }
        if (failed) {
            state.SkipWithError("read failed");
            break;
        }
    }
    double total_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    double ns_per_tick = total_ns / double(__rdtsc() - tsc0);
    a->options.function = original;
    if (batches.empty()) return;
    auto median = [&](auto value) {
        std::vector<double> v;
        for (const Batch& b : batches) v.push_back(value(b));
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return std::max(0.0, v[v.size() / 2]) * ns_per_tick / kBatch;
    };
    double driver = median([](const Batch& b) { return b.part_ticks[kDriver]; });
    double model = median([](const Batch& b) { return b.part_ticks[kModel]; });
    double all = median([](const Batch& b) { return b.ticks; });
    double rest = all - driver - model;
    state.counters["driver_ns"] = driver;
    state.counters["model_ns"] = model;
    state.counters["port_kernel_ns"] = rest;
    state.counters["total_ns"] = all;
    state.counters["timer_ns_per_switch"] = overhead * ns_per_tick;
    std::snprintf(g_verdict, sizeof g_verdict,
                  "VERDICT nvme: the driver's path costs %.0f ns per 4 KiB read (translate, submit, interrupt, "
                  "completion; %s the 1 us mark); the model %.0f ns; the simulated port and kernel %.0f ns; "
                  "%.0f ns in all (medians of batches of %u reads)\n",
                  driver, driver < 1000 ? "under" : "over", model, rest, all, kBatch);
}
BENCHMARK(BM_DriverPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCommand(benchmark::State& state)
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

}  // namespace

// The verdict of the last run of each benchmark (the library runs a benchmark more than once to size it).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_verdict[0]) std::fputs(g_verdict, stdout);
    return 0;
}
