#include "layer_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath);

namespace layertest {

EngineRecord engine;

namespace {

// These outlive releaseEngine, which only clears the global pointer; the stack's destructor frees
// them once the adapters are stopped.
std::unique_ptr<zid> g_root;
std::unique_ptr<pdisk[]> g_pdisks;
std::unique_ptr<vdisk[]> g_vdisks;

// qx_tier_init: a root, the members bound, one tier-device LUN over those bound.
zid* startEngine(VirtualDeviceExtension* ext, uint8_t)
{
    ++engine.starts;
    g_root = std::make_unique<zid>();
    std::memset(g_root.get(), 0, sizeof(zid));
    g_pdisks = std::make_unique<pdisk[]>(QX_MAX_PDISKS);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; ++p) qx_clear_pdisk(&g_pdisks[p], p);
    g_vdisks = std::make_unique<vdisk[]>(QX_MAX_VDISKS);
    std::memset(static_cast<void*>(g_vdisks.get()), 0, sizeof(vdisk) * QX_MAX_VDISKS);
    zid* z = g_root.get();
    z->pdisks = g_pdisks.get();
    z->vdisks = g_vdisks.get();
    z->host_context = ext;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; ++p) z->pd_order[p] = QX_NO_REF;
    // The global root is published before the members are bound, so code reached from the setup
    // call can already find it.
    qx_global_zid = z;
    EXPECT_EQ(qx_setup_backend_devices(z), 0);
    vdisk* vd = &g_vdisks[0];
    for (uint32_t p = 0; p < QX_MAX_PDISKS; ++p) {
        // Unbound slots are skipped while nump counts only bound ones, so disk_map stays dense:
        // with members 0 and 2 bound, their refs land in entries 0 and 1 and nump ends at 2.
        if (g_pdisks[p].dev_handle == nullptr) continue;
        engine.boundAtStart.push_back(p);
        g_pdisks[p].visible_to_host = p == engine.visibleMember;
        vd->disk_map[vd->nump++] = g_pdisks[p].ref;
    }
    engine.lun = hlun{};
    engine.lun.type = QX_LUN_VDISK;
    engine.lun.dev_ptr = vd;
    // With no member bound there is nothing to build the LUN on, so registration is skipped and
    // the start still returns a root.
    if (vd->nump != 0) {
        EXPECT_EQ(qx_register_tdisk(&engine.lun, 1000, 512, nullptr), 0);
    }
    engine.root = z;
    return z;
}

pdisk* addPdisk(VirtualDeviceExtension*, zid* z, FilterObject* filter, uint32_t number, const uint8_t* record)
{
    ++engine.adds;
    if (number == engine.failAddOf) return nullptr;
    uint32_t recorded;
    // The record's first four bytes must repeat the member number, and its size is taken from
    // offset 184; memcpy avoids any alignment demand on the record.
    std::memcpy(&recorded, record, 4);
    EXPECT_EQ(recorded, number);
    pdisk* pd = &z->pdisks[number];
    qx_clear_pdisk(pd, number);
    pd->dev_handle = filter;
    std::memcpy(&pd->raw_size, record + 184, 8);
    qx_assign_pdisk_ref(z, number);
    return pd;
}

// The request is recorded even when it is refused. A refuseAddWith of zero means accept, and the
// answer is then the device number itself.
int32_t addPdiskToController(zid*, const qx_pdisk_add_desc* request)
{
    ++engine.addsToController;
    engine.addRequests.push_back(request->device_number);
    return engine.refuseAddWith != 0 ? engine.refuseAddWith : int32_t(request->device_number);
}

int32_t unplugPdisk(zid*, pdisk* pd)
{
    engine.unplugged.push_back(pd->num);
    pd->status = QX_PD_UNPLUGGED;
    return 0;
}

int32_t scanNewVdevs(zid*, int32_t)
{
    ++engine.scans;
    return 0;
}

void releaseEngine(zid*)
{
    ++engine.releases;
    qx_global_zid = nullptr;
}

}  // namespace

// With productEngine set, the stack's constructor leaves the engine table as the driver has it. A
// null medium makes the constructor create a fresh one of the given block count.
LayerOptions productMachine(std::shared_ptr<sim::MemoryStorage> medium, uint64_t blocks, const char* model)
{
    LayerOptions o;
    o.controllers = 1;
    o.productEngine = true;
    o.blocks = {blocks};
    if (medium) o.media = {medium};
    o.tune = [model](sim::nvme::ControllerConfig& cfg) {
        cfg.model = model;
        cfg.firmware = "52P1";
    };
    return o;
}

sp::Completion hostReadWrite16(LayerStack& s, int path, bool write, uint64_t lba, uint8_t* data, uint32_t bytes,
                               uint32_t owner)
{
    constexpr uint8_t kHostTarget = 1;
    constexpr uint32_t kSector = 512;
    sp::Request r;
    r.path = uint8_t(path);
    r.target = kHostTarget;
    r.cdb = {uint8_t(write ? SCSIOP_WRITE16 : SCSIOP_READ16), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Address and count go in big-endian: LBA 0x0102 puts 1 in byte 8 and 2 in byte 9, and 4096
    // bytes become 8 blocks, so byte 13 holds 8.
    for (int i = 0; i < 8; ++i) r.cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
    const uint32_t blocks = bytes / kSector;
    for (int i = 0; i < 4; ++i) r.cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    r.buffer = data;
    r.length = bytes;
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    return sp::execute(s.adapters[owner], r);
}

// Takes a snapshot of the driver's tables and returns one sentence per broken rule; an empty list
// means they agree.
std::vector<std::string> lifeFaults()
{
    std::vector<std::string> faults;
    auto name = [](const void* p) {
        std::ostringstream o;
        o << p;
        return o.str();
    };
    auto live = [](const void* p) { return p != nullptr && sp::adapter_of(p) != nullptr; };
    VirtStorLifeView view;
    VirtStorViewLife(&view);
    // Filled before the records are walked, because the record and layer checks below look
    // controllers up in it.
    std::set<const void*> loaded;
    for (const void* c : view.loaded) {
        if (c == nullptr) continue;
        if (!live(c)) faults.push_back("the table holds " + name(c) + ", no live adapter");
        if (!loaded.insert(c).second) faults.push_back("the table holds " + name(c) + " twice");
    }
    std::set<std::pair<const void*, uint32_t>> ports;
    std::set<const void*> members;
    for (uint32_t i = 0; i < view.recordCount; ++i) {
        const VirtStorLifeRecord& r = view.records[i];
        if (r.bound == nullptr) continue;
        const std::string record = "record " + std::to_string(r.slot) + " bound to " + name(r.bound);
        if (!live(r.controller)) faults.push_back(record + " names " + name(r.controller) + ", no live adapter");
        if (r.directCoupled == VIRTSTOR_COUPLED_NVME && loaded.count(r.controller) == 0)
            faults.push_back(record + " names " + name(r.controller) + ", not loaded");
        // The key is the pair, so equal port numbers on different controllers are allowed.
        if (!ports.insert({r.controller, r.port}).second) faults.push_back(record + " shares its controller's port");
        if (!members.insert(r.bound).second) faults.push_back(record + " shares its engine member");
    }
    if (view.layer && view.layerAdapter != nullptr && loaded.count(view.layerAdapter) == 0)
        faults.push_back("the layer's adapter " + name(view.layerAdapter) + " is not loaded");
    if (view.layer && view.layerAdapter == nullptr && !loaded.empty())
        faults.push_back("the layer has no adapter while controllers are loaded");
    return faults;
}

size_t countLogged(const std::string& text)
{
    const std::string all = sim::debug_text();
    size_t n = 0;
    // Advancing by one character counts overlapping matches too.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

LayerStack::LayerStack(LayerOptions o)
{
    // This wipes any engine settings made earlier, so a test that wants to steer the first starts
    // must set them in beforeStart, which runs after this and after the registry is cleared.
    engine = EngineRecord{};
    std::memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
    sim::MachineConfig mc;
    mc.processors = 2;
    machine.emplace(mc);
    sp::reset();
    sp::clear_registry();
    dump = o.dump;
    EXPECT_EQ(DriverEntry(dump ? nullptr : &driverObject, nullptr), ULONG(STATUS_SUCCESS));
    if (!o.productEngine) {
        // The table is replaced after DriverEntry and before the first controller starts, so even
        // the first start sees the chosen functions. Without engineSeams it is left empty.
        VirtStorEngine = o.engineSeams ? VirtStorEngineCalls{startEngine, addPdisk, addPdiskToController, unplugPdisk,
                                                             scanNewVdevs, releaseEngine}
                                       : VirtStorEngineCalls{};
    }
    scheduler = std::make_unique<sim::KernelScheduler>();
    if (o.beforeStart) o.beforeStart();
    tune = o.tune;
    for (uint32_t i = 0; i < o.controllers; ++i) {
        const uint64_t blocks = i < o.blocks.size() ? o.blocks[i] : 8192;
        // A supplied medium wins over the block count; a controller with neither gets 8192 blocks
        // of 512 bytes.
        startController(i < o.media.size() ? o.media[i] : std::make_shared<sim::MemoryStorage>(512, blocks),
                        int(i) == o.passthrough);
    }
}

uint32_t LayerStack::startController(std::shared_ptr<sim::MemoryStorage> medium, bool passthrough,
                                     std::function<void(sim::nvme::Controller&)> inject, sp::StartResult* out)
{
    // Media, controllers and adapters grow together, so this index addresses the same member in
    // all three.
    const uint32_t i = uint32_t(adapters.size());
    media.push_back(std::move(medium));
    sim::nvme::ControllerConfig cfg;
    cfg.namespaces.push_back({1, media.back()});
    if (tune) tune(cfg);
    controllers.push_back(std::make_unique<sim::nvme::Controller>(*scheduler, cfg));
    // Runs before the adapter starts, so injected faults can already hit initialisation.
    if (inject) inject(*controllers.back());
    sp::AdapterOptions a;
    a.function = controllers.back().get();
    a.slot = i;
    if (passthrough) a.arguments = "PASSTHROUGH";
    if (dump) {
        a.dump = true;
        a.arguments = "dump=1";
    }
    sp::StartResult result;
    adapters.push_back(sp::start_adapter(a, &result));
    // A caller that passes out judges the result itself, which lets a test expect a failed start.
    if (out != nullptr) {
        *out = result;
    } else {
        EXPECT_TRUE(result.started) << "controller " << i;
    }
    return i;
}

void LayerStack::stop(uint32_t i)
{
    sp::stop_adapter(adapters[i]);
    // Simulated time runs on so that work left by the stop can finish; the adapter's entry stays,
    // keeping later indices valid.
    sim::run_for(sim::kSecond);
}

std::vector<std::string> LayerStack::shutdown()
{
    for (auto* a : sp::adapters()) sp::stop_adapter(a);
    sim::run_for(sim::kSecond);
    sp::reset();
    sim::ShutdownReport report = sim::shutdown();
    return report.leaks;
}

LayerStack::~LayerStack()
{
    // A test may already have called shutdown, so adapters are stopped only while the simulation
    // is up.
    if (sim::booted()) {
        for (auto* a : sp::adapters()) sp::stop_adapter(a);
        sim::run_for(sim::kSecond);
    }
    sp::reset();
    sp::clear_registry();
    sim::clear_fail_rules();
    // Controllers refer to the scheduler and go before the machine; the engine's storage is freed
    // only after that.
    controllers.clear();
    machine.reset();
    VirtStorEngine = VirtStorEngineCalls{};
    VirtStorLayerRequestHook = nullptr;
    qx_global_zid = nullptr;
    g_root.reset();
    g_pdisks.reset();
    g_vdisks.reset();
    std::memset(LoadedControllerTable, 0, sizeof(PVOID) * 16);
}

// Reads one block at LBA 10 through the adapter itself and returns the status byte unmasked, flag
// bits included.
uint8_t LayerStack::readStatus(uint32_t i)
{
    std::vector<uint8_t> buffer(512);
    sp::Request r;
    r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 10, 0, 0, 1, 0};
    r.buffer = buffer.data();
    r.length = 512;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    return sp::execute(adapters[i], r).srb_status;
}

}  // namespace layertest
