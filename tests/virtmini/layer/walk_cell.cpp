// One cell of the controller lifecycle walk on a machine of its own: the frame loaded as Windows loads it
// (DriverEntry with the engine bound), the cell's controllers started as StorPort starts them, the event,
// a new controller arriving, then the end. After every step the layer's pointers are held to the
// controllers that live: the loaded-controller table, the member records bound to the engine, the layer's
// own adapter. A controller lives from a start that succeeded to the start of its way out; a start that
// failed releases its adapter, as the port does.
#include <sys/resource.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "ahciStd.h"
#include "ahci_create.h"
#include "ahci_model.h"
#include "kernel_scheduler.h"
#include "lifecycle_walk.h"
#include "ntkrnl_ahci.h"
#include "ntkrnl_op.h"
#include "nvmeStd.h"
#include "nvme_model.h"
#include "qx_engine.h"
#include "scsi.h"
#include "simkernel.h"
#include "storport_sim.h"
#include "virtstor.h"
#include "virtstor_host.h"

// Called once per machine: the constructor passes a null driver object for the dump stack and
// driverObject_ for the other kinds, then reads back from the port what was registered.
extern "C" ULONG DriverEntry(PVOID driverObject, PVOID registryPath);

namespace lifewalk {

namespace sp = sim::storport;

namespace {

constexpr uint64_t kDriveBlocks = 0x575466F0;  // 698 GiB: a capacity the maker's automatic drive takes
constexpr uint64_t kSplit = 0x8020000;
// 128 MiB in 512-byte blocks, 262144. The fast tier then spans kSplit - kFastBase = 134348800 -
// 262144 = 134086656 blocks.
constexpr uint64_t kFastBase = 0x8000000 / 512;
constexpr uint64_t kSmallBlocks = 8192;
// Requests for the drive's host LUN go to this target, while target 0 on the same path is used to
// reach a controller's own disk. checkDrive() relies on the difference: the first must serve data
// and the second must answer no device.
constexpr uint8_t kHostTarget = 1;
constexpr uint32_t kSector = 512;
constexpr uint32_t kAhciPorts = 2;
constexpr uint32_t kOutstandingWrites = 4;
constexpr uint32_t kOutstandingReads = 2;
// The base is 246914, twice the second prepared address. The prepared pattern must stay untouched
// here, since checkDrive() compares both sets of addresses in the same pass.
constexpr uint64_t kInFlightBase = 2 * 123457;  // where the writes out at a stop go: apart from the pattern
// Simulated time, not wall time. It is run after each start, stop and power change so that work
// queued by the step is done before the checks look at the layer's pointers.
constexpr uint64_t kSettle = sim::kSecond;
constexpr uint64_t kRequestWaitLimit = 60 * sim::kSecond;  // past the requests' own time-outs
constexpr uint32_t kPortStartLimitMs = 500;
// MDTS in NVMe is a power of two counted in minimum-size memory pages, so with 4 KiB pages a value
// of 4 limits one transfer to 16 pages, 64 KiB.
constexpr uint8_t kSmallMdts = 4;  // below the driver's largest transfer: its bring-up fails on the timer

// kindName() and eventName() index these two tables with the enumerator's value, so the entries
// must keep the order of Kind and Event, and a new enumerator needs its name at the same position.
const char* const kKindNames[] = {"tiering NVMe", "pass-through NVMe", "AHCI", "dump stack"};
const char* const kEventNames[] = {"start",   "never ready", "identify fails", "small transfer", "PnP stop", "removal",
                                   "surprise", "PnP stop, start", "stop, restart", "hibernate",      "held D3+surprise", "last leaves"};

// Due times are in 100 ns units and a negative value is relative to now: 5 ms becomes -50000. A
// positive value would be taken as an absolute time.
void sleepMs(uint32_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -int64_t(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Returns the first layer path whose LUN is a tiered drive, or -1 when the layer does not exist or
// no such LUN is online. The path must be looked up again after each event, because a drive that
// went offline and came back need not sit where it was.
int drivePath()
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    for (uint32_t path = 0; ext != nullptr && path < VIRTSTOR_MAX_PATHS; ++path) {
        if (ext->hostLun[path] != nullptr && ext->hostLun[path]->type == QX_LUN_TDISK) return int(path);
    }
    return -1;
}

// The request keeps the caller's raw pointer, so the buffer must live until the request ends.
// Bytes must be a multiple of 512, since the block count in the command is rounded down while the
// transfer length is not.
sp::Request readWrite16(int path, uint8_t target, bool write, uint64_t lba, uint8_t* data, uint32_t bytes)
{
    sp::Request r;
    r.path = uint8_t(path);
    r.target = target;
    r.cdb = {uint8_t(write ? SCSIOP_WRITE16 : SCSIOP_READ16), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The CDB is big-endian: bytes 2 to 9 carry the address and bytes 10 to 13 the block count.
    // Address 123457 is 0x1E241, which puts 01 E2 41 in bytes 7, 8 and 9 and zeros before them.
    for (int i = 0; i < 8; ++i) r.cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
    const uint32_t blocks = bytes / kSector;
    for (int i = 0; i < 4; ++i) r.cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    r.buffer = data;
    r.length = bytes;
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    return r;
}

// One controller over its whole life in the cell. The media are shared pointers that outlast each
// start, so leave() followed by start() brings back the same disks under a new device model,
// adapter and extension.
struct Controller {
    enum class Type { kNvme, kAhci } type = Type::kNvme;
    std::string name;
    std::shared_ptr<sim::MemoryStorage> medium;  // NVMe: namespace 1
    std::vector<std::shared_ptr<sim::MemoryStorage>> disks;  // AHCI: one per port
    bool maker = false;        // shows the maker's device, whose start makes or finds the drive
    bool passthrough = false;
    // Runs on the configuration before the model is built; inject runs on the built model before
    // the port starts the adapter. Both are kept here, so they apply again at each start of this
    // controller.
    std::function<void(sim::nvme::ControllerConfig&)> tune;
    std::function<void(sim::nvme::Controller&)> inject;
    // Owned here while the port is given only the raw pointer. A second start replaces the model,
    // so the old adapter must have been stopped first, which leave() does.
    std::unique_ptr<sim::nvme::Controller> nvme;
    std::unique_ptr<sim::ahci::Hba> hba;
    uint32_t slot = 0;  // PCI slot
    sp::Adapter* adapter = nullptr;
    // Kept after the controller has left, so that nameOf() can still name a stale pointer as
    // "(gone)". Whether the address may be used is told by live alone.
    void* extension = nullptr;
    // What every pointer check is measured against: set by start() once the bring-up has
    // succeeded, cleared by leave() before the port begins to stop the adapter.
    bool live = false;
};

// A request sent without waiting, kept until it ends.
struct Outstanding {
    std::vector<uint8_t> data;
    bool write = false;
    uint64_t lba = 0;
    bool ended = false;
    uint8_t status = SRB_STATUS_PENDING;
};

// Holds one machine for one cell: the constructor boots it and plans the controllers, run() starts
// them, applies the event, adds a newcomer and tears everything down. Checks run after each step
// and the first failure ends the run. The layer itself lives in globals such as VirtStorDevExt and
// LoadedControllerTable, so only one such machine can exist in a process at a time.
class CellMachine {
public:
    CellMachine(const Cell& cell, const Prepared& prepared, std::function<void(bool)> allocSeen);
    Outcome run();

private:
    void plan();
    bool start(Controller& c, bool withAlloc);
    void startNvme(Controller& c, sp::StartResult* result);
    void startAhci(Controller& c, sp::StartResult* result);
    void takeAhciMembers(Controller& c);
    void leave(Controller& c, sp::StopKind kind);
    void event();
    void sendOutstanding(Controller& subject);
    void hibernate();
    void heldD3Surprise(Controller& subject);
    void arrive();
    void finish();

    bool check(const std::string& step);
    bool fail(const std::string& check, const std::string& detail);
    bool liveExtension(const void* p) const;
    std::string nameOf(const void* p) const;
    bool checkTable(const std::string& step);
    bool checkMembers(const std::string& step);
    bool checkLayerAdapter(const std::string& step);
    bool checkLuns(const std::string& step);
    bool checkViolations(const std::string& step);
    bool checkRequests();
    bool checkDrive();
    bool memberBound(const Controller& c) const;

    Cell cell_;
    // Held by reference, so the caller's Prepared must outlive the machine.
    const Prepared& prepared_;
    std::function<void(bool)> allocSeen_;
    Outcome out_;
    DRIVER_OBJECT driverObject_ = {};
    std::unique_ptr<sim::KernelScheduler> scheduler_;
    // A deque, because subject_ and drive_ point into it and run() holds references while arrive()
    // appends another controller. A vector would move the elements and leave those pointers
    // dangling.
    std::deque<Controller> controllers_;
    Controller* subject_ = nullptr;
    Controller* drive_ = nullptr;  // the maker's controller
    // The frame's own registration, copied from the port after DriverEntry. startAhci() uses it to
    // undo its temporary registration, and the stop control in event() is called through it.
    HW_INITIALIZATION_DATA frameHw_ = {};
    void* frameRegistryPath_ = nullptr;
    void* frameContext_ = nullptr;
    AhciCreateOptions ahciOptions_;
    // Completion callbacks hold a reference to their element, and the data buffers are the
    // transfer targets. Elements must therefore neither move nor be removed before the request
    // ends; appending to a deque leaves them in place.
    std::deque<Outstanding> outstanding_;
    std::vector<uint64_t> acknowledged_;  // writes out at a stop that succeeded: their data must read back
    size_t violationsSeen_ = 0;
};

CellMachine::CellMachine(const Cell& cell, const Prepared& prepared, std::function<void(bool)> allocSeen)
    : cell_(cell), prepared_(prepared), allocSeen_(std::move(allocSeen))
{
    // The table is a global of the driver and nothing in the boot calls below clears it, so
    // entries from an earlier machine in this process have to be wiped here before DriverEntry
    // runs.
    std::memset(LoadedControllerTable, 0, sizeof(PVOID) * VIRTSTOR_MAX_CONTROLLER_SLOTS);
    sim::MachineConfig mc;
    mc.processors = 2;
    sim::boot(mc);
    sp::reset();
    sp::clear_registry();
    // A released adapter's extension stays unreadable: a pointer the driver kept past it faults at once.
    sp::unmap_freed_extensions(true);
    const bool dump = cell.kind == Kind::kDump;
    DriverEntry(dump ? nullptr : &driverObject_, nullptr);
    // With several registrations the last one wins.
    for (const sp::Registration& r : sp::registrations()) {
        frameHw_ = r.hw;
        frameRegistryPath_ = r.registry_path;
        frameContext_ = r.hw_context;
    }
    scheduler_ = std::make_unique<sim::KernelScheduler>();
    plan();
}


// The controllers in their order of arrival; the event's subject among them.
void CellMachine::plan()
{
    auto nvme = [this](const std::string& name, std::shared_ptr<sim::MemoryStorage> medium) -> Controller& {
        Controller& c = controllers_.emplace_back();
        c.name = name;
        // Taken after the append, so slots count from 1 in order of arrival: in a tiering cell the
        // drive gets 1, the second controller 2 and the later newcomer 3.
        c.slot = uint32_t(controllers_.size());
        c.medium = std::move(medium);
        return c;
    };
    auto maker = [&]() -> Controller& {
        Controller& c = nvme("drive", prepared_.medium);
        c.maker = true;
        drive_ = &c;
        return c;
    };
    switch (cell_.kind) {
    case Kind::kTiering:
        subject_ = &maker();
        nvme("second", std::make_shared<sim::MemoryStorage>(kSector, kSmallBlocks));
        break;
    case Kind::kPassThrough:
        subject_ = &nvme("pass-through", std::make_shared<sim::MemoryStorage>(kSector, kSmallBlocks));
        subject_->passthrough = true;
        maker();
        break;
    case Kind::kAhci: {
        maker();
        Controller& a = controllers_.emplace_back();
        a.type = Controller::Type::kAhci;
        a.name = "ahci";
        a.slot = uint32_t(controllers_.size());
        for (uint32_t p = 0; p < kAhciPorts; ++p) a.disks.push_back(std::make_shared<sim::MemoryStorage>(kSector, kSmallBlocks));
        subject_ = &a;
        break;
    }
    case Kind::kDump:
        subject_ = &maker();
        break;
    case Kind::kCount:
        break;
    }
    switch (cell_.event) {
    case Event::kNeverReady:
        subject_->inject = [](sim::nvme::Controller& c) { c.set_ready_never(true); };
        break;
    case Event::kIdentifyFails:
        subject_->inject = [](sim::nvme::Controller& c) {
            sim::nvme::FaultRule r;
            r.queue = sim::nvme::FaultRule::Queue::kAdmin;
            r.opcode = NVME_ADMIN_IDENTIFY;
            // CNS 1 selects the Identify Controller data in NVMe, so this rule matches that one
            // command on the admin queue and leaves other identify requests to the model.
            r.cns = 1;
            r.status = sim::nvme::st::kInvalidField;
            c.add_fault(r);
        };
        break;
    case Event::kSmallTransfer:
        subject_->tune = [](sim::nvme::ControllerConfig& cfg) { cfg.mdts = kSmallMdts; };
        break;
    default:
        break;
    }
}

// Used for failure texts only. An address that belongs to no controller of the cell is printed as
// a number, which tells a wild pointer from one to a controller that has left.
std::string CellMachine::nameOf(const void* p) const
{
    for (const Controller& c : controllers_) {
        if (c.extension == p) return c.name + (c.live ? "" : " (gone)");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return std::string("unknown ") + text;
}

bool CellMachine::liveExtension(const void* p) const
{
    for (const Controller& c : controllers_) {
        if (c.live && c.extension == p) return true;
    }
    return false;
}

// Only the first failure is kept, since later ones are often its consequences. It returns false in
// each case, so that a check can end with "return fail(...)".
bool CellMachine::fail(const std::string& check, const std::string& detail)
{
    if (out_.check.empty()) {
        out_.check = check;
        out_.detail = detail;
    }
    return false;
}

// ---- starts and ways out --------------------------------------------------------------------------------
void CellMachine::startNvme(Controller& c, sp::StartResult* result)
{
    sim::nvme::ControllerConfig cfg;
    cfg.namespaces.push_back({1, c.medium});
    // The model name decides whether the engine makes or finds its drive on the device. It must
    // match the one prepareDrive() used, or the prepared medium would not come back as a drive.
    if (c.maker) {
        cfg.model = "Quolbex R410KTZ";
        cfg.firmware = "52P1";
    }
    if (c.tune) c.tune(cfg);
    c.nvme = std::make_unique<sim::nvme::Controller>(*scheduler_, cfg);
    // Faults have to be in place before start_adapter(), because the bring-up itself is what they
    // are meant to hit.
    if (c.inject) c.inject(*c.nvme);
    sp::AdapterOptions a;
    a.function = c.nvme.get();
    a.slot = c.slot;
    if (c.passthrough) a.arguments = "PASSTHROUGH";
    if (cell_.kind == Kind::kDump) {
        a.dump = true;
        a.arguments = "dump=1";
    }
    c.adapter = sp::start_adapter(a, result);
}

// The product's find-adapter never takes an AHCI controller: the test's creation step runs as the
// find-adapter of a registration made for the start only, the frame's is put back after it.
void CellMachine::startAhci(Controller& c, sp::StartResult* result)
{
    sim::ahci::HbaConfig cfg;
    for (uint32_t p = 0; p < c.disks.size(); ++p) {
        sim::ahci::PortConfig pc;
        pc.kind = sim::ahci::DeviceKind::kAta;
        pc.disk.storage = c.disks[p];
        pc.disk.serial = "PMWALK" + std::to_string(p);
        cfg.ports.push_back(pc);
    }
    c.hba = std::make_unique<sim::ahci::Hba>(*scheduler_, cfg);
    AhciRegisterTestFindAdapter(&driverObject_, &ahciOptions_);
    sp::AdapterOptions a;
    a.function = c.hba.get();
    a.slot = c.slot;
    c.adapter = sp::start_adapter(a, result);
    // Done whether or not the start succeeded. Without it the next NVMe start, a newcomer's for
    // instance, would run the AHCI creation step as its find-adapter.
    StorPortInitialize(&driverObject_, frameRegistryPath_, &frameHw_, frameContext_);
}

// The ports' disks started and found by the host, then taken in by the layer as the operating system's
// report of a configuration change would have it.
void CellMachine::takeAhciMembers(Controller& c)
{
    auto* ext = static_cast<PAhciAdapterExtension>(c.extension);
    // Polls every 5 ms for up to 500 ms of simulated time. A port without an extension yet counts
    // as not started. Running out of time is no failure here: the scan goes on with the ports that
    // are up.
    for (uint32_t t = 0; t <= kPortStartLimitMs; t += 5) {
        bool all = true;
        for (uint32_t p = 0; p < c.disks.size(); ++p) all = all && ext->Ports[p] != nullptr && ext->Ports[p]->StartState == START_COMPLETE;
        if (all) break;
        sleepMs(5);
    }
    std::vector<uint8_t> luns(64);
    sp::Request r;
    // Byte 9 is the low byte of the allocation length, 64, which must agree with the buffer and
    // r.length below.
    r.cdb = {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0};
    r.buffer = luns.data();
    r.length = 64;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    sp::execute(c.adapter, r);
    VirtualDeviceExtension* layer = VirtStorDevExt;
    // Without a layer there is nobody to take the disks, and the controller just stays the host's.
    if (layer != nullptr) NtkrnlTakeAhciController(layer, c.extension);
}

// True when the controller started; a failed start gives its adapter back as the port does. The failing
// allocation may be any of the start's, the layer's taking in of an AHCI controller's disks among them.
bool CellMachine::start(Controller& c, bool withAlloc)
{
    int rule = 0;
    // The count of injected failures is global and may already be above zero, so only its growth
    // during this start tells whether the rule fired.
    const uint64_t injectedBefore = sim::injected_failures();
    // The rule is armed before the start and removed after the settling time and the AHCI take-in,
    // so work the start leaves to other threads is counted as well. With alloc 3, the third
    // allocation in that span fails; 0 means none does.
    if (withAlloc && cell_.alloc != 0) rule = sim::fail_nth_allocation(cell_.alloc);
    sp::StartResult result;
    if (c.type == Controller::Type::kAhci) {
        startAhci(c, &result);
    } else {
        startNvme(c, &result);
    }
    c.extension = c.adapter != nullptr ? sp::device_extension(c.adapter) : nullptr;
    sim::run_for(kSettle);
    // A passive initialisation that failed fails the start, as StorPort fails the device's start.
    c.live = result.started && (!result.passive_ran || result.passive_ok);
    if (c.live && c.type == Controller::Type::kAhci) takeAhciMembers(c);
    if (rule != 0) {
        // False means the start made fewer allocations than the cell's number, so the failure was
        // never injected and the cell ran as an ordinary one.
        out_.allocReached = sim::injected_failures() > injectedBefore;
        out_.allocTried = true;
        sim::remove_fail_rule(rule);
        // Reported before the checks below, so the caller has the answer even when a later step
        // ends the process.
        if (allocSeen_) allocSeen_(out_.allocReached);
    }
    if (!c.live) {
        // Checked before the adapter is given back: live is already false, so a table entry,
        // member record or LUN that the failed bring-up left behind is found while the extension
        // can still be named.
        check("after " + c.name + "'s start failed");
        sp::stop_adapter(c.adapter);
        sim::run_for(kSettle);
        return false;
    }
    return true;
}

// Does nothing for a controller that never started or has already left, so callers may pass any
// controller. The caller runs the checks afterwards.
void CellMachine::leave(Controller& c, sp::StopKind kind)
{
    if (c.adapter == nullptr || !c.live) return;
    c.live = false;  // from the start of its way out, nothing may reach it
    sp::stop_adapter(c.adapter, kind);
    sim::run_for(kSettle);
}

// ---- requests out at a stop -----------------------------------------------------------------------------
void CellMachine::sendOutstanding(Controller& subject)
{
    if (!cell_.outstanding) return;
    VirtualDeviceExtension* ext = VirtStorDevExt;
    const int path = drivePath();
    if (ext != nullptr && path >= 0) {
        // The host LUN is answered by one controller only, which need not be the subject. If no
        // adapter owns it, the loop sends nothing.
        sp::Adapter* owner = sp::adapter_of(ext->lunController[path]);
        for (uint32_t i = 0; owner != nullptr && i < kOutstandingWrites; ++i) {
            Outstanding& o = outstanding_.emplace_back();
            o.write = true;
            // Each write gets an address range of its own, a thousand pattern lengths apart, so
            // that every acknowledged write can be verified by itself.
            o.lba = kInFlightBase + i * kPatternBlocks * 1000;
            o.data = pattern(o.lba);
            sp::submit(owner, readWrite16(path, kHostTarget, true, o.lba, o.data.data(), uint32_t(o.data.size())),
                       [&o](const sp::Completion& done) {
                           o.status = done.srb_status;
                           o.ended = true;
                       });
        }
    }
    // The controller's own disk (a member path hidden from the host answers no device: that ends it too).
    for (uint32_t i = 0; subject.live && i < kOutstandingReads; ++i) {
        Outstanding& o = outstanding_.emplace_back();
        o.data.assign(8 * kSector, 0);
        // For AHCI the path is the port, so the two reads go to disk 0 at block 0 and disk 1 at
        // block 8. An NVMe subject gets both on path 0.
        const int path = subject.type == Controller::Type::kAhci ? int(i % kAhciPorts) : 0;
        sp::submit(subject.adapter, readWrite16(path, 0, false, i * 8, o.data.data(), uint32_t(o.data.size())),
                   [&o](const sp::Completion& done) {
                       o.status = done.srb_status;
                       o.ended = true;
                   });
    }
}

// Any final status will do for a request caught by a stop; what is refused is one that never ends.
// Must run before checkDrive(), which reads back the addresses gathered here.
bool CellMachine::checkRequests()
{
    // Simulated time moves on in one-second steps, at most 60 of them, and the loop ends as soon
    // as nothing is open. The limit is long enough for a request to end through its own time-out.
    for (uint64_t waited = 0; waited < kRequestWaitLimit; waited += kSettle) {
        bool all = true;
        for (const Outstanding& o : outstanding_) all = all && o.ended;
        if (all) break;
        sim::run_for(kSettle);
    }
    uint32_t open = 0;
    for (const Outstanding& o : outstanding_) {
        open += o.ended ? 0 : 1;
        // SRB_STATUS() strips the flag bits from the status byte. A write that ended in an error
        // promises nothing about its data, so only successful ones are remembered.
        if (o.ended && o.write && SRB_STATUS(o.status) == SRB_STATUS_SUCCESS) acknowledged_.push_back(o.lba);
    }
    if (open != 0) return fail("requests", std::to_string(open) + " requests out at the stops never ended");
    return true;
}

// ---- the events -------------------------------------------------------------------------------------------
std::vector<sp::Adapter*> liveAdapters(const std::deque<Controller>& controllers)
{
    std::vector<sp::Adapter*> out;
    for (const Controller& c : controllers) {
        if (c.live) out.push_back(c.adapter);
    }
    return out;
}

// The same list of adapters goes down and comes up, which holds because no controller starts or
// leaves in between. On a failed check the machine is left powered down, as the run ends there
// anyway.
void CellMachine::hibernate()
{
    std::vector<sp::Adapter*> adapters = liveAdapters(controllers_);
    sp::power_transition(adapters, StorPowerDeviceD3, StorPowerActionHibernate);
    sim::run_for(kSettle);
    if (!check("hibernation D3")) return;
    sp::power_transition(adapters, StorPowerDeviceD0, StorPowerActionHibernate);
    sim::run_for(kSettle);
}

// The D3 request waits in the layer for the member flush, which the layer's deferred-operation lock keeps
// back, while its controller is surprise-removed; then the flush runs and the layer lets held requests go.
void CellMachine::heldD3Surprise(Controller& subject)
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    // Without a full layer there is no member flush to hold back, so the mutex is left alone and
    // the event is a plain surprise removal soon after a D3 request.
    const bool hold = ext != nullptr && !ext->minimalMode;
    if (hold) KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    Outstanding& o = outstanding_.emplace_back();
    sp::Request power;
    power.function = SRB_FUNCTION_POWER;
    power.power_state = StorPowerDeviceD3;
    power.power_action = StorPowerActionHibernate;
    power.power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    power.timeout_s = 0;
    // Submitted rather than executed: while the mutex is held this request cannot be expected to
    // end, and waiting here would block the thread that has to release it. checkRequests() later
    // demands that it did end.
    sp::submit(subject.adapter, power, [&o](const sp::Completion& done) {
        o.status = done.srb_status;
        o.ended = true;
    });
    // One millisecond lets the request reach the layer and wait there before the controller is
    // pulled.
    sim::run_for(sim::kMillisecond);
    leave(subject, sp::StopKind::kSurpriseRemoval);
    // Released only after the removal, so the flush and the release of held requests run when the
    // controller that sent the D3 is already gone. A KMUTEX has to be released by the thread that
    // acquired it, which is this one.
    if (hold) KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    sim::run_for(kSettle);
    // The others power up again.
    sp::power_transition(liveAdapters(controllers_), StorPowerDeviceD0, StorPowerActionHibernate);
    sim::run_for(kSettle);
}

void CellMachine::event()
{
    Controller& s = *subject_;
    const bool dump = cell_.kind == Kind::kDump;
    switch (cell_.event) {
    case Event::kPnpStop:
    case Event::kRemoval:
    case Event::kSurpriseRemoval: {
        sendOutstanding(s);
        const sp::StopKind kind = cell_.event == Event::kPnpStop   ? sp::StopKind::kPnpStop
                                  : cell_.event == Event::kRemoval ? sp::StopKind::kRemoval
                                                                   : sp::StopKind::kSurpriseRemoval;
        leave(s, kind);
        check(std::string("after the ") + eventName(cell_.event));
        break;
    }
    case Event::kRestart:
        sendOutstanding(s);
        // The dump stack leaves by a removal, as PnP stops are not among its events.
        leave(s, dump ? sp::StopKind::kRemoval : sp::StopKind::kPnpStop);
        if (!check("after the stop")) return;
        // The cell's failing allocation belongs to this second start; the first one in run() was
        // made without it.
        start(s, true);
        check("after the restart");
        break;
    case Event::kStopRestart: {
        // The stop control is called directly at DISPATCH_LEVEL, so the port keeps the adapter and
        // its extension. live therefore stays true and the layer may go on naming this controller
        // between stop and restart. The IRQL is lowered before simulated time runs.
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        frameHw_.HwAdapterControl(s.extension, ScsiStopAdapter, nullptr);
        KeLowerIrql(irql);
        sim::run_for(kSettle);
        if (!check("after the stop control")) return;
        sp::restart_adapter(s.adapter);
        sim::run_for(kSettle);
        check("after the restart control");
        break;
    }
    case Event::kHibernate:
        sendOutstanding(s);
        hibernate();
        check("after the resume");
        break;
    case Event::kHeldD3Surprise:
        heldD3Surprise(s);
        check("after the surprise removal under a held D3");
        break;
    case Event::kLastLeaves:
        sendOutstanding(s);
        // Newest first, with the checks after each departure. In a pass-through cell the drive is
        // planned but not started yet, and the live test skips it. Only the subject arrives again,
        // so a layer built by the others is gone by then.
        for (auto it = controllers_.rbegin(); it != controllers_.rend(); ++it) {
            if (!it->live) continue;
            leave(*it, sp::StopKind::kRemoval);
            if (!check("after " + it->name + " left")) return;
        }
        start(s, true);
        check("after " + s.name + " arrived again");
        break;
    default:
        break;
    }
}

// A new blank controller: its post-initialise walks the loaded controllers.
void CellMachine::arrive()
{
    // The dump stack runs with a single controller.
    if (cell_.kind == Kind::kDump) return;
    Controller& c = controllers_.emplace_back();
    c.name = "newcomer";
    c.slot = uint32_t(controllers_.size());
    c.medium = std::make_shared<sim::MemoryStorage>(kSector, kSmallBlocks);
    // Started with every allocation granted, even in a cell with a failing one: what is tried here
    // is the state the event left behind. A stale table entry would be followed by this bring-up
    // and fault, since freed extensions are unmapped.
    start(c, false);
    check("after a new controller arrived");
}

void CellMachine::finish()
{
    checkRequests();
    checkDrive();
    check("at the end");
    if (!out_.check.empty()) return;
    for (Controller& c : controllers_) leave(c, sp::StopKind::kRemoval);
    // With no controller live, the checks refuse any entry left in the table. They also refuse a
    // layer that still exists, because its layerAdapter cannot name a live controller.
    check("after every controller left");
    if (!out_.check.empty()) return;
    // The port drops its adapters before the device models go, since it was given raw pointers to
    // them. Leaks are counted last, once everything that legitimately held memory has let go.
    sp::reset();
    for (Controller& c : controllers_) {
        c.nvme.reset();
        c.hba.reset();
    }
    const sim::ShutdownReport report = sim::shutdown();
    if (!report.leaks.empty()) fail("leak", report.leaks[0]);
}

// A failure returns at once and skips the teardown, so a failed outcome never carries a leak that
// merely follows from stopping early.
Outcome CellMachine::run()
{
    const bool startEvent = cell_.event == Event::kStart || cell_.event == Event::kNeverReady ||
                            cell_.event == Event::kIdentifyFails || cell_.event == Event::kSmallTransfer;
    // A pass-through controller meets its event alone on the machine, before any layer exists.
    const bool alone = cell_.kind == Kind::kPassThrough;
    for (Controller& c : controllers_) {
        // The failing allocation is armed here only when the start is itself the event, and then
        // for the subject alone.
        start(c, startEvent && &c == subject_);
        if (!check("after " + c.name + " started")) return out_;
        if (alone && &c == subject_) event();
        if (!out_.check.empty()) return out_;
    }
    if (!alone) event();
    if (out_.check.empty()) arrive();
    if (out_.check.empty()) finish();
    out_.held = out_.check.empty();
    return out_;
}

// ---- checks -------------------------------------------------------------------------------------------------
bool CellMachine::check(const std::string& step)
{
    if (!out_.check.empty()) return false;
    return checkViolations(step) && checkTable(step) && checkMembers(step) && checkLayerAdapter(step) && checkLuns(step);
}

bool CellMachine::checkTable(const std::string& step)
{
    std::set<void*> seen;
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        void* p = LoadedControllerTable[i];
        if (p == nullptr) continue;
        if (!liveExtension(p)) return fail("table", step + ": slot " + std::to_string(i) + " holds " + nameOf(p));
        // One controller in two slots would be visited twice by any walk over the table.
        if (!seen.insert(p).second) return fail("table", step + ": " + nameOf(p) + " twice");
    }
    return true;
}

// Every record the engine has bound names a controller that lives, and no two name one disk.
bool CellMachine::checkMembers(const std::string& step)
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    if (ext == nullptr || ext->virtStorObject == nullptr) return true;
    std::set<std::pair<void*, uint32_t>> disks;
    const AggregateObject& aggregate = ext->virtStorObject->aggregate;
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        const FilterObject* f = aggregate.objects[slot];
        // Empty slots, records with no engine member and non-local ones name no controller of this
        // machine, so they are passed over.
        if (f == nullptr || f->pHandle == nullptr || f->directCoupled == VIRTSTOR_COUPLED_NONLOCAL) continue;
        if (!liveExtension(f->adapterExtension)) {
            return fail("members", step + ": record " + std::to_string(slot) + " bound to " + nameOf(f->adapterExtension));
        }
        // The key is the extension together with the port, because the disks of one AHCI
        // controller share an extension: ports 0 and 1 of it are two members, the same port twice
        // is an error.
        if (!disks.insert({f->adapterExtension, f->port}).second) {
            return fail("members", step + ": two bound records on one disk of " + nameOf(f->adapterExtension));
        }
    }
    return true;
}

bool CellMachine::checkLayerAdapter(const std::string& step)
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    // No layer is a valid state, before the first full bring-up and after the last removal. A
    // layer that exists must belong to a live controller.
    if (ext == nullptr) return true;
    if (!liveExtension(ext->layerAdapter)) return fail("layerAdapter", step + ": " + nameOf(ext->layerAdapter));
    return true;
}

// Each host LUN is answered by a controller that lives, or by none while its controller is away.
bool CellMachine::checkLuns(const std::string& step)
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    for (uint32_t path = 0; ext != nullptr && path < VIRTSTOR_MAX_PATHS; ++path) {
        void* owner = ext->lunController[path];
        if (owner != nullptr && !liveExtension(owner)) {
            return fail("luns", step + ": path " + std::to_string(path) + " answered by " + nameOf(owner));
        }
    }
    return true;
}

// No device reached memory given back, and the kernel's and the port's rules held.
bool CellMachine::checkViolations(const std::string& step)
{
    const std::vector<sim::Violation> all = sim::violations();
    // The first pass looks for memory faults and asserts among all new entries, so that these name
    // the failure even when another broken rule was logged earlier. Given a rule break followed by
    // an unmapped access, the outcome says "dma". The second pass reports the first entry of any
    // other rule.
    for (size_t i = violationsSeen_; i < all.size(); ++i) {
        const sim::Violation& v = all[i];
        if (v.rule == sim::Rule::UnmappedMemory) return fail("dma", step + ": " + v.text);
        if (v.rule == sim::Rule::FailedAssert) return fail("assert", step + ": " + v.text);
    }
    for (size_t i = violationsSeen_; i < all.size(); ++i) {
        const sim::Violation& v = all[i];
        return fail("rules", step + ": " + sim::rule_name(v.rule) + ": " + v.text);
    }
    violationsSeen_ = all.size();
    return true;
}

// Compares with the extension of the current start, so a record still bound to an earlier
// extension of the same controller does not count.
bool CellMachine::memberBound(const Controller& c) const
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    if (ext == nullptr || ext->virtStorObject == nullptr) return false;
    for (const FilterObject* f : ext->virtStorObject->aggregate.objects) {
        if (f != nullptr && f->pHandle != nullptr && f->adapterExtension == c.extension) return true;
    }
    return false;
}

// The drive's controller lives at the end: its member came back (every time when no allocation failed),
// and then the drive is online with what was written before.
bool CellMachine::checkDrive()
{
    // Nothing can be asked of the drive when its controller left for good, as after a removal, or
    // failed to start.
    if (!out_.check.empty() || drive_ == nullptr || !drive_->live) return true;
    // A failed allocation may cost the controller its place as a member, and then no drive is
    // expected. If the member is bound after all, the drive must be online and complete, as in a
    // cell without the failure.
    if (cell_.alloc != 0 && !memberBound(*drive_)) return true;
    const int path = drivePath();
    if (path < 0) return fail("drive", "its controller is back, the drive is not online");
    VirtualDeviceExtension* ext = VirtStorDevExt;
    sp::Adapter* owner = sp::adapter_of(ext->lunController[path]);
    if (owner == nullptr) return fail("drive", "its host LUN is answered by no adapter");
    std::vector<uint64_t> lbas = prepared_.lbas;
    lbas.insert(lbas.end(), acknowledged_.begin(), acknowledged_.end());
    for (uint64_t lba : lbas) {
        // Starts zeroed, so a read that reports success without moving any data cannot match the
        // pattern.
        std::vector<uint8_t> data(kPatternBlocks * kSector, 0);
        const sp::Completion c = sp::execute(owner, readWrite16(path, kHostTarget, false, lba, data.data(), uint32_t(data.size())));
        if (SRB_STATUS(c.srb_status) != SRB_STATUS_SUCCESS) {
            return fail("drive", "read of lba " + std::to_string(lba) + " answered " + std::to_string(c.srb_status));
        }
        if (data != pattern(lba)) return fail("drive", "lba " + std::to_string(lba) + " does not read back");
    }
    // The member's own namespace stays hidden from the host (the dump stack has no host to hide it from).
    if (cell_.kind == Kind::kDump) return true;
    std::vector<uint8_t> raw(kSector);
    // Path 0, target 0 is the member's own namespace. If the host could reach it, it could write
    // under the drive that is built on it.
    const sp::Completion c = sp::execute(drive_->adapter, readWrite16(0, 0, false, 0, raw.data(), kSector));
    if (SRB_STATUS(c.srb_status) != SRB_STATUS_NO_DEVICE) return fail("drive", "its member's own disk is shown to the host");
    return true;
}

}  // namespace

const char* kindName(Kind k) { return kKindNames[uint32_t(k)]; }
const char* eventName(Event e) { return kEventNames[uint32_t(e)]; }

// Tells which pairs of kind and event make a cell.
bool applies(Kind k, Event e)
{
    switch (k) {
    case Kind::kDump:
        return e == Event::kStart || e == Event::kNeverReady || e == Event::kIdentifyFails || e == Event::kRemoval ||
               e == Event::kRestart || e == Event::kLastLeaves;
    case Kind::kAhci:
        // These three events work through the inject and tune hooks, which only an NVMe start
        // applies.
        return e != Event::kNeverReady && e != Event::kIdentifyFails && e != Event::kSmallTransfer;
    default:
        return true;
    }
}

// The events with a start that is expected to succeed and that takes the cell's failing
// allocation. The restart control is absent because it goes through restart_adapter() and never
// arms the rule.
bool startsController(Event e) { return e == Event::kStart || e == Event::kRestart || e == Event::kLastLeaves; }

// Exactly the events whose branch calls sendOutstanding(), so having requests out makes a
// difference only for them. A branch that gains or loses that call needs the same change here.
bool stopsController(Event e)
{
    return e == Event::kPnpStop || e == Event::kRemoval || e == Event::kSurpriseRemoval || e == Event::kRestart ||
           e == Event::kHibernate || e == Event::kLastLeaves;
}

// Parts are added only when they apply, for instance "AHCI / removal / requests out" or "tiering
// NVMe / start / allocation 3 fails".
std::string cellName(const Cell& c)
{
    std::string s = std::string(kindName(c.kind)) + " / " + eventName(c.event);
    if (c.alloc != 0) s += " / allocation " + std::to_string(c.alloc) + " fails";
    if (c.outstanding) s += " / requests out";
    return s;
}

// Depends on the address alone, so data written by one machine can be checked by another with no
// shared state. Address 123457 starts with 77, 84, 91, because 123457 * 13 is 77 modulo 256. The i
// * 7 term repeats every 256 bytes, so i >> 9 is what tells sectors apart: the second one starts
// with 78.
std::vector<uint8_t> pattern(uint64_t lba)
{
    std::vector<uint8_t> b(kPatternBlocks * kSector);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(lba * 13 + i * 7 + (i >> 9));
    return b;
}

// Boots a machine of its own, lets the engine create its drive on a blank medium and writes the
// pattern through the host LUN. The medium comes back null when there is no drive, a write fails
// or memory leaks, so callers must test it before running cells.
Prepared prepareDrive()
{
    Prepared p;
    p.medium = std::make_shared<sim::MemoryStorage>(kSector, kDriveBlocks);
    // The first block, an unaligned address, and one at three times the fast tier's size,
    // 402259968, which lies far beyond what the fast tier could hold.
    p.lbas = {0, 123457, 3 * (kSplit - kFastBase)};
    std::memset(LoadedControllerTable, 0, sizeof(PVOID) * VIRTSTOR_MAX_CONTROLLER_SLOTS);
    sim::MachineConfig mc;
    mc.processors = 2;
    sim::boot(mc);
    sp::reset();
    sp::clear_registry();
    DRIVER_OBJECT driverObject = {};
    DriverEntry(&driverObject, nullptr);
    {
        sim::KernelScheduler scheduler;
        sim::nvme::ControllerConfig cfg;
        cfg.namespaces.push_back({1, p.medium});
        cfg.model = "Quolbex R410KTZ";
        cfg.firmware = "52P1";
        sim::nvme::Controller controller(scheduler, cfg);
        sp::AdapterOptions a;
        a.function = &controller;
        sp::Adapter* adapter = sp::start_adapter(a);
        const int path = drivePath();
        VirtualDeviceExtension* ext = VirtStorDevExt;
        if (path < 0 || ext == nullptr) {
            p.medium.reset();
        } else {
            for (uint64_t lba : p.lbas) {
                std::vector<uint8_t> data = pattern(lba);
                const sp::Completion c =
                    sp::execute(sp::adapter_of(ext->lunController[path]),
                                readWrite16(path, kHostTarget, true, lba, data.data(), uint32_t(data.size())));
                // The loop goes on after a failed write; the model's configuration shares the
                // medium, so dropping this reference does not pull it from under the running
                // controller.
                if (SRB_STATUS(c.srb_status) != SRB_STATUS_SUCCESS) p.medium.reset();
            }
        }
        sp::stop_adapter(adapter);
        sim::run_for(kSettle);
        // Must come before the model goes out of scope, because the port was given its address.
        sp::reset();
    }
    if (!sim::shutdown().leaks.empty()) p.medium.reset();
    sim::release_kept_memory();  // the cells' processes are forked from this one
    return p;
}

// Meant for one call per process, as the machine and the driver's globals stay behind. The outcome
// is returned by value, and held is true only when no check failed.
Outcome runCell(const Cell& cell, const Prepared& prepared, const std::function<void(bool reached)>& allocSeen)
{
    // Never taken down: a cell that failed early may leave its machine in any state, and the process ends.
    CellMachine* machine = new CellMachine(cell, prepared, allocSeen);
    return machine->run();
}

}  // namespace lifewalk
