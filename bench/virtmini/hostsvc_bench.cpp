// Cost of the host services the engine calls on its paths: one print into the trace ring, a tracked
// allocation whose recycling scan walks a full table, and a mapping element from the lookaside.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "ntkrnl.h"
#include "qx_engine.h"
#include "simkernel.h"
#include "storport.h"
#include "virtstor.h"

// This program stands in for the engine: it owns the engine root pointer.
zid* qx_global_zid = nullptr;

namespace {

alignas(64) uint8_t g_adapter[256];
VirtStorObject g_object;

VirtualDeviceExtension* layer()
{
    static VirtualDeviceExtension* ext = [] {
        sim::boot();
        auto* e = static_cast<VirtualDeviceExtension*>(calloc(1, sizeof(VirtualDeviceExtension)));
        e->layerAdapter = g_adapter;
        e->virtStorObject = &g_object;
        e->Scale = 2;
        e->MaxOpDepth = 1024;
        VirtStorDevExt = e;
        TraceBufferGlobal = qx_wrap_get_trace_buffer(e);
        NtkrnlInitializeLargeMemory(e);
        return e;
    }();
    return ext;
}

void BM_TracePrint(benchmark::State& state)
{
    layer();
    for (auto _ : state) {
        NtkrnlDebugPrint("NtkrnlFireCommand: Issued command: ntStatus: %X: result: %d...\n", 0x103u, 1);
    }
    sim::clear_debug_lines();
}
BENCHMARK(BM_TracePrint);

// Worst case of exact-size recycling: every entry in use but the last.
void BM_RecycleScanFullTable(benchmark::State& state)
{
    VirtualDeviceExtension* ext = layer();
    const uint32_t saved = ext->poolCount;
    ext->poolCount = NTKRNL_ALLOCATION_TABLE_ENTRIES;
    for (uint32_t i = 0; i < NTKRNL_ALLOCATION_TABLE_ENTRIES; ++i) {
        ext->poolTable[i] = {0x1000u + i * 64u, 64, 1};
    }
    static uint8_t block[128];
    ext->poolTable[NTKRNL_ALLOCATION_TABLE_ENTRIES - 1] = {reinterpret_cast<uintptr_t>(block), 128, 0};
    ext->memoryBusy = 0;
    qx_global_zid = nullptr;
    for (auto _ : state) {
        void* p = qx_wrap_malloc(ext, 128, QX_MEM_TRACKED, 0);
        benchmark::DoNotOptimize(p);
        qx_wrap_dealloc(ext, p);
    }
    memset(ext->poolTable, 0, sizeof(ext->poolTable));
    ext->poolCount = saved;
    sim::clear_debug_lines();
}
BENCHMARK(BM_RecycleScanFullTable);

void BM_ElementPopPush(benchmark::State& state)
{
    VirtualDeviceExtension* ext = layer();
    qx_wrap_dynamic_malloc(ext, 192, 0, 0);  // primes
    for (auto _ : state) {
        void* element = qx_wrap_dynamic_malloc(ext, 192, 0, 0);
        benchmark::DoNotOptimize(element);
        qx_wrap_dynamic_free(ext, element);
    }
}
BENCHMARK(BM_ElementPopPush);

}  // namespace

BENCHMARK_MAIN();
