// Controllers leaving the layer in the orders Windows chooses: stops and removals of every kind with or
// without a layer, starts that fail at each step, the layer's own adapter going, a stop then restart, and
// a D3 request held for the hibernation flush when its adapter is surprise-removed. Every freed device
// extension is left unmapped, so a pointer the driver kept past its adapter faults at once; after each
// step the table, the member records and the layer's adapter must name live controllers only.
#include <gtest/gtest.h>

#include "ahciStd.h"
#include "ahci_create.h"
#include "ahci_model.h"
#include "layer_rig.h"
#include "ntkrnl_ahci.h"
#include "virtstor_host.h"

using namespace layertest;
namespace nv = sim::nvme;

namespace {

std::string firstViolation()
{
    for (const sim::Violation& v : sim::violations()) {
        if (v.rule != sim::Rule::FailedAssert) return std::string(sim::rule_name(v.rule)) + ": " + v.text;
    }
    return "";
}

std::string firstLifeFault()
{
    const std::vector<std::string> faults = lifeFaults();
    return faults.empty() ? "" : faults[0];
}

void failOnce(size_t bytes, ULONG tag = 0)
{
    sim::FailRule r;
    r.kinds = sim::kAllocPool;
    r.min_size = bytes;
    r.max_size = bytes;
    r.match_tag = tag != 0;
    r.tag = tag;
    r.times = 1;
    sim::add_fail_rule(r);
}

std::shared_ptr<sim::MemoryStorage> medium(uint64_t blocks = 8192) { return std::make_shared<sim::MemoryStorage>(512, blocks); }

// A stack whose controllers' extensions stay unmapped once released.
LayerOptions unmapped(uint32_t controllers)
{
    LayerOptions o;
    o.controllers = controllers;
    o.beforeStart = [] { sp::unmap_freed_extensions(true); };
    return o;
}

uint32_t boundRecords()
{
    VirtStorLifeView view;
    VirtStorViewLife(&view);
    uint32_t n = 0;
    for (uint32_t i = 0; i < view.recordCount; ++i) n += view.records[i].bound != nullptr;
    return n;
}

const char* kindName(sp::StopKind kind)
{
    return kind == sp::StopKind::kRemoval ? "removal" : kind == sp::StopKind::kSurpriseRemoval ? "surprise removal" : "PnP stop";
}

}  // namespace

// Without a layer (a pass-through controller, or one whose layer could not be made) the stop and the
// removal returned early and left the controller in the table: the next controller's post-initialise
// probed the freed extension.
TEST(LayerLeave, AControllerWithoutALayerLeavesTheTableAtEveryWayOut)
{
    struct NoLayer {
        const char* name;
        bool passthrough;
        size_t failBytes;  // an allocation of this size fails once: the layer's record
    };
    const NoLayer ways[] = {{"PASSTHROUGH", true, 0}, {"no room for the layer", false, sizeof(VirtualDeviceExtension)}};
    for (const NoLayer& way : ways) {
        for (sp::StopKind kind : {sp::StopKind::kRemoval, sp::StopKind::kSurpriseRemoval, sp::StopKind::kPnpStop}) {
            SCOPED_TRACE(std::string(way.name) + ", " + kindName(kind));
            LayerStack s(unmapped(0));
            if (way.failBytes != 0) failOnce(way.failBytes, QX_TAG_LAYER);
            s.startController(medium(), way.passthrough);
            ASSERT_EQ(VirtStorDevExt, nullptr);
            sp::stop_adapter(s.adapters[0], kind);
            sim::run_for(sim::kSecond);
            EXPECT_EQ(NtkrnlLoadedControllerCount(), 0u);
            s.startController(medium());
            ASSERT_NE(VirtStorDevExt, nullptr);
            EXPECT_EQ(VirtStorDevExt->layerAdapter, s.ae(1));
            EXPECT_EQ(engine.boundAtStart.size(), 1u) << "one namespace, one member";
            EXPECT_EQ(boundRecords(), 1u);
            EXPECT_EQ(firstLifeFault(), "");
            EXPECT_EQ(firstViolation(), "");
            const std::vector<std::string> leaks = s.shutdown();
            EXPECT_TRUE(leaks.empty()) << leaks[0];
        }
    }
}

// The first controller creates the layer at find-adapter and then fails: in its initialisation, in a
// bring-up that never sees the controller ready, or on the initialisation timer (a transfer limit below
// the driver's). It leaves at once and runs no post-initialise; the next controller takes the layer, its
// scan and the engine's start.
TEST(LayerLeave, AFailedStartLeavesAndTheNextControllerTakesTheLayer)
{
    struct Failure {
        const char* name;
        std::function<void(nv::Controller&)> inject;
        std::function<void()> before;  // allocation faults
    };
    const auto queuesFail = [] {
        sim::FailRule r;
        r.kinds = sim::kAllocContiguous;
        r.times = 2;  // the admin queue, the first contiguous memory of the passive step: on its node and on any
        sim::add_fail_rule(r);
    };
    // Each fails the start at passive level, where what find-adapter took can be given back: the
    // initialisation's failure at device IRQL hands it on to that step.
    const Failure failures[] = {
        {"initialisation (enabled, never ready)",
         [](nv::Controller& c) {
             c.set_ready_never(true);
             c.mmio_write32(0, nv::reg::kCc, 1);
         },
         {}},
        {"passive initialisation without its queues", {}, queuesFail},
        {"bring-up never ready", [](nv::Controller& c) { c.set_ready_never(true); }, {}},
        {"bring-up refused on the timer",
         [](nv::Controller& c) {
             nv::FaultRule r;
             r.queue = nv::FaultRule::Queue::kAdmin;
             r.opcode = 0x06;  // Identify
             r.status = nv::st::kInvalidField;
             r.times = -1;
             c.add_fault(r);
         },
         {}},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        LayerStack s(unmapped(0));
        sp::StartResult result;
        if (f.before) f.before();
        s.startController(medium(), false, f.inject, &result);
        sim::clear_fail_rules();
        ASSERT_EQ(result.find_status, ULONG(SP_RETURN_FOUND));
        EXPECT_TRUE(result.initialized);
        EXPECT_FALSE(result.passive_ok);
        sim::run_for(sim::kSecond);
        EXPECT_EQ(NtkrnlLoadedControllerCount(), 0u) << "no entry once the start failed";
        EXPECT_EQ(countLogged("VirtStorPostInitialize: Initializing library"), 0u);
        EXPECT_EQ(firstLifeFault(), "");
        sp::stop_adapter(s.adapters[0]);
        sim::run_for(sim::kSecond);
        s.startController(medium());
        VirtualDeviceExtension* ext = VirtStorDevExt;
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->layerAdapter, s.ae(1));
        EXPECT_EQ(engine.starts, 1);
        EXPECT_EQ(engine.boundAtStart.size(), 1u);
        EXPECT_EQ(firstLifeFault(), "");
        const uint32_t ticks = ext->scanTicks;
        sim::run_for(10 * sim::kSecond);
        EXPECT_GT(ext->scanTicks, ticks) << "the scan runs on the adapter that took the layer";
        EXPECT_EQ(firstViolation(), "") << "the failed controller gave its timers back";
        const std::vector<std::string> leaks = s.shutdown();
        EXPECT_TRUE(leaks.empty()) << leaks[0];
    }
}

// Without its power work item the layer was published anyway: no stop was ever unplugged, and the next
// controller in the stopped one's slot inherited its engine binding.
TEST(LayerLeave, ALayerWithoutItsPowerWorkIsNotCreated)
{
    LayerStack s(unmapped(0));
    failOnce(sizeof(void*) + IoSizeofWorkItem(), QX_TAG_LAYER);
    s.startController(medium());
    EXPECT_EQ(countLogged("No power work item"), 1u);
    EXPECT_EQ(VirtStorDevExt, nullptr);
    s.startController(medium());
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    ASSERT_NE(ext->powerWork, nullptr);
    EXPECT_EQ(ext->layerAdapter, s.ae(1));
    ASSERT_EQ(boundRecords(), 2u);
    s.stop(0);
    EXPECT_EQ(engine.unplugged.size(), 1u);
    EXPECT_EQ(boundRecords(), 1u);
    s.startController(medium());
    EXPECT_EQ(boundRecords(), 2u) << "the new controller's namespace bound anew";
    EXPECT_EQ(firstLifeFault(), "");
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// The layer's adapter stops while the only other controller has no valid member record (its last blocks
// cannot be read): the layer passes to that controller all the same, its scan with it, and then to each
// controller that stays, until the last one's stop frees it.
TEST(LayerLeave, TheLayersAdapterPassesToALoadedControllerWhenItLeaves)
{
    LayerStack s(unmapped(1));
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    constexpr uint64_t kBlocks = 8192;
    s.startController(medium(kBlocks), false, [](nv::Controller& c) {
        nv::FaultRule r;
        r.queue = nv::FaultRule::Queue::kIo;
        r.opcode = 0x02;  // Read
        r.lba_range = true;
        r.first_lba = kBlocks - 64;
        r.status = nv::st::kDataTransferError;
        r.times = -1;
        c.add_fault(r);
    });
    ASSERT_NE(ext->virtStorObject->aggregate.objects[1], nullptr);
    EXPECT_EQ(ext->virtStorObject->aggregate.objects[1]->valid, 0);
    s.stop(0);
    ASSERT_EQ(VirtStorDevExt, ext);
    EXPECT_EQ(ext->layerAdapter, s.ae(1));
    EXPECT_EQ(firstLifeFault(), "");
    EXPECT_TRUE(sp::timer_armed(s.adapters[1])) << "the scan moved with the layer";
    s.startController(medium());
    EXPECT_EQ(firstLifeFault(), "");
    s.stop(1);
    EXPECT_EQ(ext->layerAdapter, s.ae(2));
    EXPECT_EQ(firstLifeFault(), "");
    s.stop(2);
    EXPECT_EQ(VirtStorDevExt, nullptr) << "no controller left";
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// A host LUN over members of two controllers is answered by the first one's adapter; that controller
// leaves and the device lives on. The path named the freed adapter, which a new adapter at the same
// address would have answered for; now it passes to the layer's live adapter, which tells the host.
TEST(LayerLeave, AHostLunWhoseControllerLeftPassesToALiveOne)
{
    LayerStack s(unmapped(2));
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    int path = -1;
    for (uint32_t p = 0; p < VIRTSTOR_MAX_PATHS && path < 0; ++p) path = ext->hostLun[p] == &engine.lun ? int(p) : -1;
    ASSERT_GE(path, 0);
    ASSERT_EQ(ext->lunController[path], s.ae(0));
    s.stop(0);
    ASSERT_EQ(ext->hostLun[path], &engine.lun) << "the device lives on its other member";
    EXPECT_EQ(ext->lunController[path], s.ae(1));
    EXPECT_EQ(engine.lun.controller, s.ae(1));
    s.stop(1);
    EXPECT_EQ(VirtStorDevExt, nullptr);
    EXPECT_EQ(firstLifeFault(), "");
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// The paths of a leaving controller pass to the layer's adapter while that adapter leaves too (a machine's
// shutdown stops its controllers one after another while the layer's work still unplugs the first). The
// adapter was looked at once before the loop: one removed between two paths' announcements got the next
// ones after its extension had gone. The work is stopped after each path in turn while the adapter meets
// each way out; every announcement must reach a live adapter, and every path end on one.
TEST(LayerLeave, PathsPassingToAnAdapterThatLeavesMeanwhileGoToALiveOne)
{
    constexpr uint32_t kExtraLuns = 3;  // devices on LUNs of their own, as stand-alone devices are
    constexpr uint64_t kPauseLimit = 2 * sim::kSecond;
    constexpr uint64_t kPausePoll = sim::kMillisecond;
    const sp::StopKind kinds[] = {sp::StopKind::kRemoval, sp::StopKind::kSurpriseRemoval, sp::StopKind::kPnpStop};
    for (sp::StopKind kind : kinds) {
        for (uint32_t pauseAt = 0; pauseAt < kExtraLuns; ++pauseAt) {
            SCOPED_TRACE(std::string(kindName(kind)) + " after path " + std::to_string(pauseAt) + " passed");
            hlun extra[kExtraLuns] = {};
            LayerStack s(unmapped(3));
            VirtualDeviceExtension* ext = VirtStorDevExt;
            ASSERT_NE(ext, nullptr);
            ASSERT_EQ(ext->layerAdapter, s.ae(0));
            for (uint32_t p = 0, placed = 0; p < VIRTSTOR_MAX_PATHS && placed < kExtraLuns; ++p) {
                if (ext->hostLun[p] != nullptr) continue;
                extra[placed].controller = s.ae(0);
                ext->hostLun[p] = &extra[placed++];
                ext->lunController[p] = s.ae(0);
            }
            // The second adapter leaves while the work stands at the chosen path's line.
            KEVENT go;
            KeInitializeEvent(&go, NotificationEvent, FALSE);
            bool left = false;
            uint32_t passed = 0;
            sim::set_debug_line_hook([&](const std::string& line) {
                if (line.find("passes from") == std::string::npos || passed++ != pauseAt) return;
                KeSetEvent(&go, 0, FALSE);
                for (uint64_t waited = 0; !left && waited < kPauseLimit; waited += kPausePoll) {
                    LARGE_INTEGER interval;
                    interval.QuadPart = -static_cast<LONGLONG>(kPausePoll);
                    KeDelayExecutionThread(KernelMode, FALSE, &interval);
                }
            });
            sim::ThreadId second = sim::spawn([&] {
                KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
                sp::stop_adapter(s.adapters[1], kind);
                left = true;
            });
            sp::stop_adapter(s.adapters[0]);
            ASSERT_TRUE(sim::join(second, 60 * sim::kSecond));
            sim::run_for(sim::kSecond);
            sim::set_debug_line_hook(nullptr);
            EXPECT_TRUE(left);
            EXPECT_EQ(firstViolation(), "");
            for (const hlun& lun : extra) EXPECT_EQ(lun.controller, s.ae(2)) << "a path names a controller that left";
            EXPECT_EQ(firstLifeFault(), "");
            for (uint32_t p = 0; p < VIRTSTOR_MAX_PATHS; ++p) {
                for (hlun& lun : extra) {
                    if (ext->hostLun[p] == &lun) ext->hostLun[p] = nullptr;
                }
            }
            const std::vector<std::string> leaks = s.shutdown();
            EXPECT_TRUE(leaks.empty()) << leaks[0];
            if (HasFailure()) return;
        }
    }
}

// The engine walks the loaded controllers' PCI ids up to the first empty entry. A controller that left
// emptied its entry, and the engine saw no controller after it (a start then missed the maker's controller
// type); the ids it was handed pointed into the controller's extension, gone with it.
TEST(LayerLeave, TheEngineSeesEveryLoadedControllerPastOneThatLeftAndItsIdsOutliveIt)
{
    LayerStack s(unmapped(3));
    ASSERT_NE(VirtStorDevExt, nullptr);
    s.stop(0);
    const qx_adapter_ids* first = static_cast<const qx_adapter_ids*>(qx_wrap_get_adapter(0));
    const qx_adapter_ids* second = static_cast<const qx_adapter_ids*>(qx_wrap_get_adapter(1));
    ASSERT_NE(first, nullptr) << "the entry the leaving controller emptied";
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(qx_wrap_get_adapter(2), nullptr);
    s.stop(2);
    EXPECT_EQ(first->vendor_id, 0x7E51);
    EXPECT_EQ(second->vendor_id, 0x7E51) << "read after its controller left";
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// A hibernation D3 waits in start-I/O for the members' flush; its adapter is surprise-removed meanwhile.
// The request ends with the removal; the flush, once it runs, releases only the adapters still there.
TEST(LayerLeave, AHeldPowerRequestEndsAtItsAdaptersSurpriseRemoval)
{
    LayerStack s(unmapped(2));
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    // A management command holds the layer's work back: the flush cannot run yet.
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    std::vector<std::string> failed;
    sim::ThreadId down = sim::spawn([&] { sp::power_transition(s.adapters, StorPowerDeviceD3, StorPowerActionHibernate, &failed); });
    sim::run_for(sim::kSecond);
    ASSERT_EQ(countLogged("waits for the hibernation flush"), 1u);
    sp::stop_adapter(s.adapters[0], sp::StopKind::kSurpriseRemoval);
    EXPECT_EQ(countLogged("ended by its removal"), 1u);
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    ASSERT_TRUE(sim::join(down, 60 * sim::kSecond));
    sim::run_for(sim::kSecond);
    ASSERT_EQ(failed.size(), 1u) << "the removed adapter's D3 answered no device, the other's done";
    EXPECT_NE(failed[0].find("adapter 0: the power request to D3"), std::string::npos) << failed[0];
    EXPECT_EQ(ext->hibernations, 1u);
    EXPECT_EQ(ext->layerAdapter, s.ae(1));
    EXPECT_EQ(firstLifeFault(), "");
    EXPECT_TRUE(sp::power_transition({s.adapters[1]}, StorPowerDeviceD0, StorPowerActionHibernate));
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// A stop then restart through adapter control: the controller leaves and comes back with the same
// extension. It is entered again, its member is taken back into the engine, and its own namespace stays
// hidden from the host throughout.
TEST(LayerLeave, AStopThenRestartTakesTheMemberBackHidden)
{
    LayerStack s(unmapped(2));
    VirtualDeviceExtension* ext = VirtStorDevExt;
    ASSERT_NE(ext, nullptr);
    FilterObject* member = ext->virtStorObject->aggregate.objects[0];
    ASSERT_NE(member->pHandle, nullptr);
    ASSERT_EQ(s.readStatus(0), SRB_STATUS_NO_DEVICE) << "a member of the host LUN: hidden";
    const int adds = engine.adds;
    ASSERT_TRUE(sp::stop_and_restart(s.adapters[0]));
    sim::run_for(sim::kSecond);
    EXPECT_EQ(engine.unplugged.size(), 1u) << "unplugged at its stop";
    EXPECT_EQ(engine.adds, adds + 1) << "and added again";
    EXPECT_EQ(ext->virtStorObject->aggregate.objects[0], member);
    EXPECT_NE(member->pHandle, nullptr);
    EXPECT_EQ(member->adapterExtension, s.ae(0));
    EXPECT_EQ(s.readStatus(0), SRB_STATUS_NO_DEVICE) << "still hidden";
    EXPECT_EQ(firstLifeFault(), "");
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// An AHCI controller of two ports with a disk each beside the layer's NVMe controller, its ports started
// and taken in by the layer as members.
struct AhciBeside {
    static constexpr uint32_t kPorts = 2;
    std::vector<std::shared_ptr<sim::MemoryStorage>> disks;
    std::unique_ptr<sim::ahci::Hba> hba;
    sp::Adapter* adapter = nullptr;
    PAhciAdapterExtension ext = nullptr;

    void start(LayerStack& s)
    {
        sim::ahci::HbaConfig cfg;
        for (uint32_t p = 0; p < kPorts; ++p) {
            disks.push_back(medium());
            sim::ahci::PortConfig pc;
            pc.kind = sim::ahci::DeviceKind::kAta;
            pc.disk.storage = disks.back();
            cfg.ports.push_back(pc);
        }
        hba = std::make_unique<sim::ahci::Hba>(*s.scheduler, cfg);
        AhciCreateOptions create;
        create.startPortsInSequence = false;
        AhciRegisterTestFindAdapter(&s.driverObject, &create);
        sp::AdapterOptions ao;
        ao.function = hba.get();
        ao.slot = 9;
        sp::StartResult result;
        adapter = sp::start_adapter(ao, &result);
        ASSERT_TRUE(result.started);
        ext = static_cast<PAhciAdapterExtension>(sp::device_extension(adapter));
        ASSERT_TRUE(portsStarted());
        for (uint32_t p = 0; p < kPorts; ++p) {
            // The port's device is known once the port has been asked for its units.
            std::vector<uint8_t> luns(64);
            sp::Request r;
            r.path = uint8_t(p);
            r.cdb = {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
            r.buffer = luns.data();
            r.length = uint32_t(luns.size());
            r.srb_flags = SRB_FLAGS_DATA_IN;
            sp::execute(adapter, r);
        }
        ASSERT_EQ(NtkrnlTakeAhciController(VirtStorDevExt, ext), int32_t(kPorts));
    }
    bool portsStarted()
    {
        for (uint32_t p = 0; p < kPorts; ++p) {
            for (int t = 0; t < 200 && ext->Ports[p]->StartState != START_COMPLETE; ++t) sim::run_for(5 * sim::kMillisecond);
            if (ext->Ports[p]->StartState != START_COMPLETE) return false;
        }
        return true;
    }
    uint8_t readStatus(uint32_t port)
    {
        std::vector<uint8_t> buffer(512);
        sp::Request r;
        r.path = uint8_t(port);
        r.cdb = {SCSIOP_READ, 0, 0, 0, 0, 10, 0, 0, 1, 0};
        r.buffer = buffer.data();
        r.length = 512;
        r.srb_flags = SRB_FLAGS_DATA_IN;
        return sp::execute(adapter, r).srb_status;
    }
    ~AhciBeside()  // before the HBA goes, whatever failed
    {
        if (adapter != nullptr && sp::adapter_of(ext) == adapter) sp::stop_adapter(adapter);
    }
};

// An AHCI controller gives the layer one member per port: its stop unplugs every one of them, not the
// first only.
TEST(LayerLeave, EveryPortOfAStoppedAhciControllerIsUnplugged)
{
    LayerStack s(unmapped(1));
    ASSERT_NE(VirtStorDevExt, nullptr);
    AhciBeside ahci;
    ahci.start(s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(boundRecords(), 1 + AhciBeside::kPorts);
    sp::stop_adapter(ahci.adapter);
    sim::run_for(sim::kSecond);
    EXPECT_EQ(engine.unplugged.size(), size_t(AhciBeside::kPorts));
    EXPECT_EQ(boundRecords(), 1u) << "the NVMe member only";
    EXPECT_EQ(firstLifeFault(), "");
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// A stop then restart through adapter control, as StorPort cycles an adapter's power: the AHCI driver's
// restart did nothing, so its ports stayed stopped and its disks were gone for good. Now its ports start
// again, serve, and the layer takes them back as members, as the NVMe controller's restart does.
TEST(LayerLeave, AStopThenRestartBringsAnAhciControllersPortsBack)
{
    LayerStack s(unmapped(1));
    ASSERT_NE(VirtStorDevExt, nullptr);
    AhciBeside ahci;
    ahci.start(s);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sp::stop_and_restart(ahci.adapter));
    sim::run_for(sim::kSecond);
    EXPECT_EQ(engine.unplugged.size(), size_t(AhciBeside::kPorts)) << "unplugged at its stop";
    EXPECT_TRUE(ahci.portsStarted());
    for (uint32_t p = 0; p < AhciBeside::kPorts; ++p) EXPECT_EQ(ahci.readStatus(p), SRB_STATUS_SUCCESS) << "port " << p;
    EXPECT_EQ(boundRecords(), 1 + AhciBeside::kPorts) << "taken back";
    EXPECT_EQ(firstLifeFault(), "");
    EXPECT_EQ(firstViolation(), "");
    const std::vector<std::string> leaks = s.shutdown();
    EXPECT_TRUE(leaks.empty()) << leaks[0];
}

// The dump stack keeps its layer inside its one controller's extension: at the controller's stop, or when
// its bring-up fails, the controller leaves the table and the layer goes with it.
TEST(LayerLeave, ADumpStackControllerLeavesTheTableWithItsLayer)
{
    struct Way {
        const char* name;
        std::function<void(nv::Controller&)> inject;
    };
    const Way ways[] = {{"stop", nullptr}, {"bring-up never ready", [](nv::Controller& c) { c.set_ready_never(true); }}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        LayerOptions o = unmapped(0);
        o.dump = true;
        o.engineSeams = false;  // the doubles' host LUN is no dump stack's
        LayerStack s(o);
        sp::StartResult result;
        s.startController(medium(), false, way.inject, &result);
        if (way.inject == nullptr) {
            ASSERT_TRUE(result.started);
            ASSERT_NE(VirtStorDevExt, nullptr);
            EXPECT_EQ(NtkrnlLoadedControllerCount(), 1u);
            sp::stop_adapter(s.adapters[0]);
        } else {
            EXPECT_FALSE(result.initialized);
        }
        EXPECT_EQ(NtkrnlLoadedControllerCount(), 0u);
        EXPECT_EQ(VirtStorDevExt, nullptr);
        EXPECT_EQ(firstViolation(), "");
    }
}
