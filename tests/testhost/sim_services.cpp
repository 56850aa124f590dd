// The test host's machine and host services: the frame's real ones (prints into the trace ring and the
// debugger, the machine's clock and sleeps, the tracked allocator, event-log entries) under a minimal
// layer record, as the driver frame sets them up.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ntkrnl.h"
#include "sim_layer.h"
#include "simkernel.h"
#include "storport.h"
#include "testhost.h"
#include "virtstor.h"

namespace th {

namespace {
// Builds the layer record that the frame's services work on, ties it to the life of the simulated
// machine, and gives tests the clock, the debug lines, the event log and the count of engine
// blocks. host_start boots a machine if none runs and then builds the record; host_stop undoes
// only what host_start set up, layer first and machine second. While it exists, the record is also
// reachable through VirtStorDevExt and TraceBufferGlobal. Queries made with no machine booted, or
// with no layer, answer empty or zero.
struct Layer {
    VirtualDeviceExtension* ext = nullptr;
    std::unique_ptr<VirtStorObject> object;
    alignas(64) uint8_t adapter[256] = {};
    DRIVER_OBJECT driver = {};
    DEVICE_OBJECT device = {};
    std::u16string name = u"\\Driver\\pellmor";
};
Layer* g_layer = nullptr;
// Set only when host_start did the boot or the layer start itself, so host_stop leaves alone a
// machine or layer that a test brought up on its own.
bool g_own_machine = false, g_own_layer = false;
sim::ShutdownReport g_last_report;
constexpr uint32_t kEventMessageBase = 0x40000001;  // message id of event kind k: base + k
}  // namespace

void* root_host_context() { return g_layer ? g_layer->ext : nullptr; }

bool sim_layer_start() {
    if (g_layer) return true;
    g_layer = new Layer;
    Layer& L = *g_layer;
    L.object = std::make_unique<VirtStorObject>();
    memset(L.object.get(), 0, sizeof(VirtStorObject));
    L.ext = static_cast<VirtualDeviceExtension*>(calloc(1, sizeof(VirtualDeviceExtension)));
    L.ext->localFlushOnly = 1;
    L.ext->virtStorObject = L.object.get();
    L.ext->Scale = 2;
    L.ext->MaxOpDepth = 1024;
    L.ext->layerAdapter = L.adapter;
    L.device.DriverObject = &L.driver;
    L.driver.DeviceObject = &L.device;
    L.driver.DriverName.Buffer = reinterpret_cast<PWSTR>(L.name.data());
    // The length counts bytes, not characters: the 15 characters of the name give 30, with the
    // terminator left out.
    L.driver.DriverName.Length = static_cast<USHORT>(L.name.size() * sizeof(char16_t));
    L.driver.DriverName.MaximumLength = L.driver.DriverName.Length;
    L.ext->driverObject = &L.driver;
    VirtStorDevExt = L.ext;
    TraceBufferGlobal = qx_wrap_get_trace_buffer(L.ext);
    return TraceBufferGlobal != nullptr && NtkrnlInitializeLargeMemory(L.ext);
}

void sim_layer_stop() {
    if (!g_layer) return;
    Layer& L = *g_layer;
    // Each block in the table goes back, in use or not, which is why host_stop counts the held
    // ones before it calls here. The table lives inside ext, so ext is freed only at the end.
    for (uint32_t i = 0; i < L.ext->poolCount; ++i)
        ExFreePoolWithTag(reinterpret_cast<void*>(static_cast<uintptr_t>(L.ext->poolTable[i].address)), QX_TAG_ENGINE);
    L.ext->poolCount = 0;
    NtkrnlDeallocateLargeMemory(L.ext);
    NtkrnlFreeTraceBuffers(L.ext);
    VirtStorDevExt = nullptr;
    TraceBufferGlobal = nullptr;
    free(L.ext);
    delete g_layer;
    g_layer = nullptr;
}

void host_start(const sim::MachineConfig& config) {
    // A machine that is already booted is kept as it is, and config is then ignored.
    if (!sim::booted()) {
        sim::boot(config);
        g_own_machine = true;
        g_last_report = {};
    }
    if (!g_layer) {
        if (!sim_layer_start()) abort();
        g_own_layer = true;
    }
}

bool host_stop() {
    // The layer frees its allocator's tables wholesale, as the frame does at teardown: what the engine
    // still holds then is counted here, or the machine could not see it.
    size_t held = g_own_layer ? live_blocks() : 0;
    if (g_own_layer) sim_layer_stop();
    g_own_layer = false;
    if (!g_own_machine) return held == 0;
    g_own_machine = false;
    if (!sim::booted()) return held == 0;
    g_last_report = sim::shutdown();
    // The blocks themselves are already freed by now, so the count is put into the report by hand.
    if (held) g_last_report.leaks.insert(g_last_report.leaks.begin(), std::to_string(held) + " engine blocks still in use");
    return g_last_report.clean();
}

const sim::ShutdownReport& last_shutdown() { return g_last_report; }

// Moves the clock forward to the first tick whose low 32 bits lie less than one increment past the
// target. With an increment of 10, a clock at 95 and a target of 103, tick 100 is rejected because
// 100 - 103 wraps to a huge number; 110 is 7 past the target, so the clock runs for 15.
void set_time_100ns(uint64_t t) {
    host_start();
    const uint64_t inc = sim::kTimeIncrement;
    const uint32_t target = static_cast<uint32_t>(t);
    const uint64_t now = sim::now();
    uint64_t tick = (now + inc - 1) / inc;
    for (uint64_t k = tick; k <= tick + (uint64_t{1} << 32) / inc + 1; ++k) {
        if (static_cast<uint32_t>(static_cast<uint32_t>(k * inc) - target) < inc) {
            if (k * inc > now) sim::run_for(k * inc - now);
            return;
        }
    }
}
uint64_t time_100ns() { return sim::booted() ? sim::now() : 0; }
void advance_ms(uint64_t ms) {
    host_start();
    sim::run_for(ms * sim::kMillisecond);
}
// This is the whole clock, so time passed by advance_ms or set_time_100ns counts too; take a
// difference to measure one step.
uint64_t slept_ms() { return time_100ns() / sim::kMillisecond; }
void seed_random(uint64_t) {}
std::vector<std::string> printed_lines() {
    std::vector<std::string> out;
    if (!sim::booted()) return out;
    for (auto& l : sim::debug_lines()) out.push_back(l.text);
    return out;
}
size_t count_printed(const std::string& fragment) {
    size_t n = 0;
    if (!sim::booted()) return 0;
    for (auto& l : sim::debug_lines())
        if (l.text.find(fragment) != std::string::npos) n++;
    return n;
}
bool printed(const std::string& fragment) { return count_printed(fragment) > 0; }
void clear_printed() {
    if (sim::booted()) sim::clear_debug_lines();
}
std::vector<Event> events() {
    std::vector<Event> out;
    if (!sim::booted()) return out;
    // The kind is the code less the base: 0x40000003 gives kind 2.
    for (auto& e : sim::error_log())
        out.push_back(Event{static_cast<uint32_t>(e.packet.ErrorCode) - kEventMessageBase, e.packet.UniqueErrorValue});
    return out;
}
void clear_events() {
    if (sim::booted()) sim::clear_error_log();
}
size_t live_blocks() {
    if (!g_layer) return 0;
    const VirtualDeviceExtension* ext = g_layer->ext;
    size_t n = 0;
    for (uint32_t i = 0; i < ext->poolCount; ++i) n += ext->poolTable[i].inUse ? 1 : 0;
    for (uint32_t i = 0; i < ext->largeCount; ++i) n += ext->largeTable[i].inUse ? 1 : 0;
    return n;
}

}  // namespace th
