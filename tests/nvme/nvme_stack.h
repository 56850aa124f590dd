// The NVMe driver as StorPort loads it, on the simulated machine: DriverEntry, the adapter lifecycle on
// the NVMe controller model, and requests through the simulated StorPort. Every test of the driver runs
// on this one port and this one controller; faults come from the model's and the kernel's injection.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel_scheduler.h"
#include "nvmeStd.h"
#include "nvme_model.h"
#include "physmem.h"
#include "qemu_nvme.h"
#include "simkernel.h"
#include "storage.h"
#include "storport_sim.h"

namespace nvmetest {

namespace sp = sim::storport;

// The controller behind the adapter: our model, or QEMU's emulated controller through qtest (real time,
// free-running; no fault injection, so only test bodies that need none run on both).
enum class Backend { Model, Qemu };

struct StackOptions {
    uint32_t processors = 1;
    sp::AdapterOptions adapter;
    std::function<void(sim::nvme::ControllerConfig&)> tune;  // before the model is built
    std::function<void(sim::nvme::Controller&)> inject;      // after, before the adapter starts
    std::function<void()> before_start;                      // registry values, allocation faults
    uint64_t blocks = 8192;                                  // namespace 1, 512-byte blocks
    uint64_t seed = 1;                                       // the scheduler's choice among runnable threads
    // Free-running: every simulated processor runs on its own OS thread at once (what a benchmark of
    // several processors needs); no seed replays such a run.
    sim::Mode mode = sim::Mode::Deterministic;
    Backend backend = Backend::Model;
    std::vector<std::string> images;                         // QEMU: raw image per namespace; empty: a fresh one
    // The driver's tests see the controller alone: without the layer the adapter is started with
    // "PASSTHROUGH" added to its argument string.
    bool layer = false;
};

inline StackOptions on_processors(uint32_t processors)
{
    StackOptions o;
    o.processors = processors;
    return o;
}

// One machine, one model, one adapter. The test body is the machine's main thread (passive level,
// processor 0).
struct Stack {
    std::optional<sim::Machine> machine;
    DRIVER_OBJECT driverObject = {};  // what DriverEntry keeps for its event log
    std::unique_ptr<sim::KernelScheduler> scheduler;
    std::unique_ptr<sim::nvme::Controller> controller;       // Backend::Model
    std::shared_ptr<sim::MemoryStorage> media;                // Backend::Model
    std::unique_ptr<sim::qtest::QemuNvme> qemu;               // Backend::Qemu
    sp::Adapter* adapter = nullptr;
    sp::StartResult result;

    explicit Stack(StackOptions o = {});
    explicit Stack(uint32_t processors) : Stack(on_processors(processors)) {}
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    NVMeAdapterExtension* ae() const { return static_cast<NVMeAdapterExtension*>(sp::device_extension(adapter)); }
    bool started() const { return result.started; }
    uint64_t blocks() const;  // of namespace 1, in 512-byte blocks

    // READ(10) / WRITE(10) through the port, waiting for the answer.
    sp::Completion io(uint8_t op, uint32_t lba, uint16_t blocks, void* buffer, uint32_t timeout_s = 10);
    sp::Request rwRequest(uint8_t op, uint32_t lba, uint16_t blocks, void* buffer) const;
    sp::Completion scsi(std::vector<uint8_t> cdb, void* buffer = nullptr, uint32_t length = 0,
                        uint32_t flags = SRB_FLAGS_DATA_IN);
    sp::Completion function(uint32_t srbFunction);
};

// Skips the calling test, with a line naming the package, when QEMU cannot run here. scripts/test.sh fails
// a run in which this happened.
#define SKIP_WITHOUT_QEMU()                                                                                 \
    do {                                                                                                    \
        if (sim::qtest::qemu_binary().empty())                                                              \
            GTEST_SKIP() << "QEMU_SKIPPED: qemu-system-x86_64 not found; install the package "              \
                         << sim::qtest::kQemuPackage;                                                       \
    } while (0)

// Runs `fn` on a simulated thread bound to `processor` and waits for it.
void onProcessor(uint32_t processor, std::function<void()> fn);

std::vector<std::string> violations();
std::string firstViolation();
// Unique ids of the error-log entries of internal adapter errors, in order.
std::vector<ULONG> fatalCodes();
bool logged(const std::string& text);

// Random writes and reads back (up to `maxBlocks` blocks, the default largest transfer) across PRP lists,
// a flush, and an unmap whose blocks read zero.
void exerciseDisk(Stack& s, uint32_t seed, uint16_t maxBlocks = 256);

}  // namespace nvmetest
