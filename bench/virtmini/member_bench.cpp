// The layer's member side on one NVMe controller of the simulated machine (tests/virtmini/layer's rig):
// - a synchronous member read (qx_block_read: command block, SRB, translation, submit under the member
//   controller's StartIo lock, poll by stalls) of 4 KiB, 128 KiB and 1 MiB, next to the same transfer
//   sent straight to the NVMe driver through the port (the driver and the model, in commands of the
//   controller's largest transfer, 128 KiB) and to the model's own copy from its medium; the ratios of
//   one run are counters;
// - OpContext acquire and release from the layer's pools on 1, 2, 4 and 8 simulated processors, one
//   thread each. The simulated kernel runs one thread at a time (switch points at its interlocked and
//   spin-lock operations), so the thread counts show the cost of the switches, not of parallel contention.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "member_rig.h"
#include "virtstor_host.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kPortCommandBytes = 128u << 10;  // the model's MDTS 5: 4 KiB << 5
constexpr uint64_t kDeviceBlocks = 16384;            // 8 MiB
constexpr uint8_t kNvmeRead = 0x02;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

nvmetest::StackOptions options(uint32_t processors) {
    nvmetest::StackOptions o;
    o.blocks = kDeviceBlocks;
    o.processors = processors;
    return o;
}

void BM_SyncMemberRead(benchmark::State& state) {
    const uint32_t bytes = (uint32_t)state.range(0);
    MemberRig rig(options(1));
    if (rig.discover() != 1) {
        state.SkipWithError("member not discovered");
        return;
    }
    FilterObject* f = rig.member(0);
    uint8_t* buf = rig.buffer(bytes);
    std::vector<uint8_t> media(bytes);
    std::vector<uint8_t> port(bytes);  // host memory, as the port maps a request's buffer
    double sync_us = 0, port_us = 0, media_us = 0;
    uint64_t n = 0, model_commands = 0;
    const uint64_t lba = 8;
    // One untimed round first: the first command of a context and the port's first request set up state.
    qx_block_read(f, lba, buf, bytes);
    rig.stack().io(SCSIOP_READ, uint32_t(lba), uint16_t(std::min(bytes, kPortCommandBytes) / kBlockBytes), port.data());
    for (auto _ : state) {
        const uint64_t before = rig.stack().controller->commands_executed(false, kNvmeRead);
        auto t0 = Clock::now();
        int32_t got = qx_block_read(f, lba, buf, bytes);
        sync_us += us_since(t0);
        model_commands += rig.stack().controller->commands_executed(false, kNvmeRead) - before;
        if (got != (int32_t)bytes) {
            if (getenv("BENCH_DEBUG"))
                for (auto& l : sim::debug_lines()) fprintf(stderr, "%s", l.text.c_str());
            state.SkipWithError("synchronous read failed");
            break;
        }
        bool port_ok = true;
        t0 = Clock::now();
        for (uint32_t off = 0; port_ok && off < bytes; off += kPortCommandBytes) {
            const uint32_t len = std::min(kPortCommandBytes, bytes - off);
            port_ok = rig.stack().io(SCSIOP_READ, uint32_t(lba + off / kBlockBytes), uint16_t(len / kBlockBytes),
                                     port.data() + off).srb_status == SRB_STATUS_SUCCESS;
        }
        port_us += us_since(t0);
        if (!port_ok) {
            state.SkipWithError("port read failed");
            break;
        }
        t0 = Clock::now();
        rig.stack().media->read(lba, bytes / kBlockBytes, media.data());
        media_us += us_since(t0);
        benchmark::DoNotOptimize(media.data());
        n++;
    }
    if (!nvmetest::firstViolation().empty()) state.SkipWithError(nvmetest::firstViolation().c_str());
    const double per = n ? 1.0 / (double)n : 0;
    state.counters["sync_us"] = sync_us * per;
    state.counters["port_driver_model_us"] = port_us * per;
    state.counters["model_media_us"] = media_us * per;
    state.counters["sync_vs_port"] = port_us > 0 ? sync_us / port_us : 0;
    state.counters["sync_vs_media"] = media_us > 0 ? sync_us / media_us : 0;
    state.counters["model_cmds_per_sync"] = (double)model_commands * per;
}
BENCHMARK(BM_SyncMemberRead)->Arg(4 << 10)->Arg(128 << 10)->Arg(1 << 20)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_OpContextAcquireRelease(benchmark::State& state) {
    const uint32_t threads = (uint32_t)state.range(0);
    constexpr uint32_t kPerThread = 1000;
    constexpr uint32_t kOpDepth = 64;  // 2 x depth items: one per thread is never short
    MemberRig rig(options(threads), kOpDepth);
    VirtualDeviceExtension* ext = rig.ext();
    NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0);  // primes
    bool failed = false;
    double us = 0;
    uint64_t pairs = 0;
    for (auto _ : state) {
        std::vector<sim::ThreadId> ids;
        auto t0 = Clock::now();
        for (uint32_t p = 0; p < threads; p++) {
            sim::ThreadOptions t;
            t.processor = (int)p;
            ids.push_back(sim::spawn(
                [&] {
                    for (uint32_t i = 0; i < kPerThread; i++) {
                        void* op = NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0);
                        if (op == nullptr || !NtkrnlDynRelease(ext, op)) failed = true;
                    }
                },
                t));
        }
        for (sim::ThreadId id : ids) sim::join(id);
        us += us_since(t0);
        if (failed) {
            state.SkipWithError("pool ran dry or refused a release");
            break;
        }
        pairs += uint64_t(threads) * kPerThread;
    }
    state.counters["ns_per_pair"] = pairs ? us * 1000.0 / (double)pairs : 0;
    state.counters["pairs"] = (double)pairs;
}
BENCHMARK(BM_OpContextAcquireRelease)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
