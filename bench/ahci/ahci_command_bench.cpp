// Driver time per 4 KiB I/O on the AHCI kit, which completes at once:
// - BM_TranslateAndBuild: SCSI-to-ATA translation and the command build (slot, FIS, PRDT, header) of a
//   READ(10) or WRITE(10), the slot given back afterwards; no device access but the two register reads.
// - BM_RoundTrip: build-I/O, start-I/O, issue, interrupt, completion DPC and StorPort completion, with
//   `depth` reads kept in flight (1, and 31 with NCQ).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ahci_stack.h"

using namespace ahcitest;

namespace {

// A request as the port would hand it, with its extension aligned as build-I/O leaves it.
struct OwnRequest {
    SCSI_REQUEST_BLOCK srb{};
    uint8_t* block;
    PAhciSrbExtension ext;
    uint8_t* data;
    OwnRequest(uint8_t op)
    {
        block = static_cast<uint8_t*>(std::aligned_alloc(4096, 3 * 4096));
        std::memset(block, 0, 3 * 4096);
        sim::PhysMem::instance().map_contiguous(block, 3 * 4096);
        ext = reinterpret_cast<PAhciSrbExtension>(block);
        data = block + 4096;
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = op;
        srb.Cdb[5] = 64;
        srb.Cdb[8] = 8;
        srb.SrbFlags = op == SCSIOP_WRITE ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataTransferLength = 4096;
        srb.DataBuffer = data;
        srb.SrbExtension = ext;
    }
    ~OwnRequest()
    {
        sim::PhysMem::instance().unmap(block, 3 * 4096);
        std::free(block);
    }
};

void BM_TranslateAndBuild(benchmark::State& state)
{
    Stack s;
    if (!s.started()) {
        state.SkipWithError("adapter did not start");
        return;
    }
    PAhciChannelExtension port = s.port(0);
    OwnRequest r(uint8_t(state.range(0)));
    uint64_t done = 0;
    bool failed = false;
    for (auto _ : state) {
        STOR_LOCK_HANDLE lock;
        StorPortAcquireSpinLock(s.ae(), InterruptLock, nullptr, &lock);
        for (int i = 0; i < 64; i++) {
            std::memset(r.ext, 0, AHCI_SRB_EXTENSION_CLEAR_BYTES);
            r.ext->Slot = 0xFF;
            r.ext->LocalSg.NumberOfElements = 1;
            r.ext->LocalSg.List[0].PhysicalAddress.QuadPart = LONGLONG(sim::PhysMem::instance().phys(r.data));
            r.ext->LocalSg.List[0].Length = 4096;
            r.ext->SgList = reinterpret_cast<PSTOR_SCATTER_GATHER_LIST>(&r.ext->LocalSg);
            r.srb.SrbStatus = 0;
            TranslateScsiToAta(port, &r.srb);
            AhciProcessIo(port, &r.srb, TRUE);
            uint8_t slot = r.ext->Slot;
            failed |= slot == 0xFF;
            if (slot != 0xFF) {
                // Give the slot back without issuing it.
                port->Slots[slot].Srb = nullptr;
                port->NcqSlotsToActivate = port->NormalSlotsToActivate = port->SingleSlotsToActivate = 0;
            }
        }
        StorPortReleaseSpinLock(s.ae(), &lock);
        done += 64;
    }
    if (failed) state.SkipWithError("no slot");
    state.counters["ns/command"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranslateAndBuild)->Arg(SCSIOP_READ)->Arg(SCSIOP_WRITE)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RoundTrip(benchmark::State& state)
{
    const int depth = int(state.range(0));
    Stack s;
    if (!s.started()) {
        state.SkipWithError("adapter did not start");
        return;
    }
    constexpr int kPerIteration = 256;
    std::vector<std::vector<uint8_t>> buffers(depth, std::vector<uint8_t>(4096));
    uint64_t done = 0;
    for (auto _ : state) {
        std::atomic<int> completed{0}, issued{0}, failed{0};
        std::function<void(int)> issue = [&](int slot) {
            if (issued.fetch_add(1) >= kPerIteration) return;
            sp::Request r;
            r.cdb = {SCSIOP_READ, 0, 0, 0, 0, uint8_t(8 * slot), 0, 0, 8, 0};
            r.buffer = buffers[slot].data();
            r.length = 4096;
            r.srb_flags = SRB_FLAGS_DATA_IN;
            sp::submit(s.adapter, r, [&, slot](const sp::Completion& c) {
                failed += c.srb_status != SRB_STATUS_SUCCESS;
                completed++;
                issue(slot);
            });
        };
        for (int i = 0; i < depth; i++) issue(i);
        while (completed.load() < kPerIteration) s.sleepMs(1);
        if (failed.load()) {
            state.SkipWithError("read failed");
            break;
        }
        done += kPerIteration;
    }
    state.counters["ns/IO"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoundTrip)->Arg(1)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
