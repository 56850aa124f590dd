// Several NVMe controllers on one simulated machine, started as StorPort starts them, with the
// tiered-drive layer created by the frame itself, and recording doubles in the engine's seam table: the
// start binds the members and registers one host LUN over them, later members are added, stops unplug.
// With `productEngine` the table keeps the engine DriverEntry bound, and the controllers may be started
// over media of an earlier machine (a second boot).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kernel_scheduler.h"
#include "nvme_model.h"
#include "ntkrnl_op.h"
#include "qx_engine.h"
#include "qx_hotplug.h"
#include "simkernel.h"
#include "storage.h"
#include "storport_sim.h"

namespace layertest {

namespace sp = sim::storport;

// What the engine's doubles saw.
struct EngineRecord {
    int starts = 0;
    int adds = 0;
    int addsToController = 0;
    std::vector<uint32_t> addRequests;  // device numbers of the configuration's add requests
    int32_t refuseAddWith = 0;          // non-zero: the configuration refuses every add with it
    uint32_t failAddOf = 0xFFFFFFFF;    // the device number whose qx_add_pdisk fails
    int scans = 0;
    int releases = 0;
    std::vector<uint32_t> unplugged;  // pdisk numbers
    std::vector<uint32_t> boundAtStart;
    zid* root = nullptr;
    hlun lun{};
    uint32_t visibleMember = 0xFFFFFFFF;  // the pdisk number left visible to the host
};
extern EngineRecord engine;

struct LayerOptions {
    uint32_t controllers = 1;
    int passthrough = -1;  // index of the controller started with "PASSTHROUGH"
    std::vector<uint64_t> blocks;  // per controller; default 8192
    bool engineSeams = true;
    bool productEngine = false;  // the engine's own routines, as DriverEntry binds them
    bool dump = false;           // the crash-dump stack: DriverEntry without a driver object, dump=1
    std::vector<std::shared_ptr<sim::MemoryStorage>> media;  // per controller; default a new medium
    std::function<void()> beforeStart;                        // registry values, allocation faults
    std::function<void(sim::nvme::ControllerConfig&)> tune;  // each model, before it is built
};

struct LayerStack {
    std::optional<sim::Machine> machine;
    DRIVER_OBJECT driverObject = {};  // what DriverEntry keeps for its event log
    std::unique_ptr<sim::KernelScheduler> scheduler;
    std::vector<std::shared_ptr<sim::MemoryStorage>> media;
    std::vector<std::unique_ptr<sim::nvme::Controller>> controllers;
    std::vector<sp::Adapter*> adapters;
    std::function<void(sim::nvme::ControllerConfig&)> tune;
    bool dump = false;

    explicit LayerStack(LayerOptions options);
    ~LayerStack();
    void* ae(uint32_t i) const { return sp::device_extension(adapters[i]); }
    // Stops a controller and lets the passive work item run.
    void stop(uint32_t i);
    // Starts one more controller over `medium` (a controller found after start-up, or a stopped one
    // coming back with its media); its index. `inject` changes the model before the start; with `result`
    // the start may fail (it is the caller's to look at), without it the start must succeed.
    uint32_t startController(std::shared_ptr<sim::MemoryStorage> medium, bool passthrough = false,
                             std::function<void(sim::nvme::Controller&)> inject = {}, sp::StartResult* result = nullptr);
    // Shuts the machine down; the leaks it found.
    std::vector<std::string> shutdown();
    uint8_t readStatus(uint32_t controller);  // READ(10) of the controller's own namespace
};

size_t countLogged(const std::string& text);

// What the layer keeps of controllers that breaks its rule, one line each (none: all well): the loaded
// controller table holds live adapters only, each once; a member record bound into the engine names a
// live controller (an NVMe one loaded), and no two records share a controller's port or an engine member;
// the layer's adapter is a loaded one (or none while no controller is left).
std::vector<std::string> lifeFaults();

// One controller showing the maker's device (`model`, firmware 52P1) of `blocks` 512-byte blocks, with the
// engine's own routines: the start-up makes it a tiered drive. `medium` keeps an earlier machine's media.
LayerOptions productMachine(std::shared_ptr<sim::MemoryStorage> medium, uint64_t blocks,
                            const char* model = "Quolbex R410KTZ");

// READ(16) or WRITE(16) of `bytes` at `lba` on the host LUN of `path` (target 1), sent to adapter `owner`.
sp::Completion hostReadWrite16(LayerStack& s, int path, bool write, uint64_t lba, uint8_t* data, uint32_t bytes,
                               uint32_t owner = 0);
inline sp::Completion hostReadWrite16(LayerStack& s, int path, bool write, uint64_t lba, std::vector<uint8_t>& data,
                                      uint32_t owner = 0)
{
    return hostReadWrite16(s, path, write, lba, data.data(), uint32_t(data.size()), owner);
}

}  // namespace layertest
