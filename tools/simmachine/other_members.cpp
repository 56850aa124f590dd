// The slow tier on a member of another kind (--slow-member): a disk on the first port of the driver's own
// AHCI controller, or a disk of another driver reached through the disk class driver's stand-in. Both
// sit over the member stack a namespace would have (image, cache, fault rules, checker, power supply), so
// that every fault option, cut and hibernation reaches them as it reaches a namespace.

#include "machine_internal.h"

#include <cinttypes>
#include <cstdio>

#include "ahci_create.h"
#include "ntkrnl_ahci.h"
#include "ntkrnl_nonlocal.h"
#include "virtstor.h"

namespace simmachine {

namespace {

constexpr uint32_t kPortStartLimitMs = 500;  // an AHCI port starts in a few milliseconds (virtual)
constexpr uint32_t kPortStartStepMs = 5;
constexpr int64_t kHundredNsPerMs = 10000;
constexpr uint8_t kReportLunsBytes = 64;
// Another driver's disk by the name the disk class shows: none of this system's own, which discovery passes by.
constexpr const char* kOtherDiskName = "PELLMOR SIM SAS DISK";

// The test-only creation step keeps its options by reference while the adapter lives.
AhciCreateOptions ahci_create_options;

PAhciAdapterExtension ahci_extension(const ControllerSlot& slot)
{
    return static_cast<PAhciAdapterExtension>(sp::device_extension(slot.adapter));
}

void sleep_ms(uint32_t ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -int64_t(ms) * kHundredNsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The port's disk is started and answers as a LUN of the controller, as the host's scan finds it.
bool ahci_port_ready(ControllerSlot& slot)
{
    PAhciAdapterExtension ext = ahci_extension(slot);
    for (uint32_t t = 0; t <= kPortStartLimitMs; t += kPortStartStepMs) {
        if (ext->Ports[0] != nullptr && ext->Ports[0]->StartState == START_COMPLETE)
            break;
        sleep_ms(kPortStartStepMs);
    }
    if (ext->Ports[0] == nullptr || ext->Ports[0]->StartState != START_COMPLETE)
        return false;
    std::vector<uint8_t> luns(kReportLunsBytes);
    sp::Request r;
    r.cdb = {SCSIOP_REPORT_LUNS, 0, 0, 0, 0, 0, 0, 0, 0, kReportLunsBytes, 0, 0};
    r.buffer = luns.data();
    r.length = kReportLunsBytes;
    r.srb_flags = SRB_FLAGS_DATA_IN;
    return SRB_STATUS(sp::execute(slot.adapter, r).srb_status) == SRB_STATUS_SUCCESS;
}

}  // namespace

void build_other_controller(Run& run, uint32_t c, Rig& rig, ControllerSlot& slot)
{
    const std::shared_ptr<sim::Storage>& top = slot.members.front().top;
    if (run.plan.geometry.kind(c) == MemberKind::kDisk) {
        for (const ControllerSlot& other : rig.controllers)
            if (other.disk_class != nullptr && slot.disk_class == nullptr)
                slot.disk_class = other.disk_class;
        if (slot.disk_class == nullptr)
            slot.disk_class = std::make_shared<sim::DiskClass>();
        slot.disk_device = slot.disk_class->add_disk(top, kOtherDiskName);
        return;
    }
    sim::ahci::HbaConfig cfg;
    sim::ahci::PortConfig pc;
    pc.kind = sim::ahci::DeviceKind::kAta;
    pc.disk.storage = top;
    char serial[32];
    std::snprintf(serial, sizeof serial, "PMSATA%010u", c + 1);
    pc.disk.serial = slot.serial = serial;
    cfg.ports.push_back(pc);
    slot.hba = std::make_unique<sim::ahci::Hba>(*rig.scheduler, cfg);
}

// The driver's own registration, kept while the AHCI controller's stands in for it.
sp::Registration driver_registration{};

void register_ahci_adapter()
{
    // The layer's host LUNs answer on target 1 of each path, as on an NVMe adapter (kDriveTarget).
    ahci_create_options.layerPaths = VIRTSTOR_MAX_PATHS;
    ahci_create_options.layerTargets = kDriveTarget + 1;
    for (const sp::Registration& r : sp::registrations())
        if (r.driver_object != nullptr) {
            driver_registration = r;
            AhciRegisterTestFindAdapter(r.driver_object, &ahci_create_options);
            return;
        }
}

void unregister_ahci_adapter()
{
    sp::Registration& r = driver_registration;
    if (r.driver_object != nullptr)
        StorPortInitialize(r.driver_object, r.registry_path, &r.hw, r.hw_context);
    r = sp::Registration{};
}

bool attach_other_members(Run& run, Rig& rig)
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    bool walk = false;
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        if (slot.disk_class) {
            walk = true;
            continue;
        }
        if (!slot.hba)
            continue;
        if (!ahci_port_ready(slot))
            return run.fail("controller " + std::to_string(c) + ": the disk on its AHCI port did not start"), false;
        if (ext == nullptr || NtkrnlTakeAhciController(ext, sp::device_extension(slot.adapter)) != 1)
            return run.fail("controller " + std::to_string(c) + ": the layer took no member of its AHCI port"), false;
    }
    if (!walk)
        return true;
    if (ext == nullptr)
        return run.fail("no tiered-drive layer to take another driver's disk"), false;
    // The first change the operating system reports is the layer's start, which the pass notes only; the
    // second is the disk's arrival, which it walks.
    NtkrnlConfigChangePass(ext);
    NtkrnlConfigChangePass(ext);
    return true;
}

const void* member_key(const ControllerSlot& slot)
{
    if (slot.disk_device != nullptr)
        return slot.disk_device;
    return slot.adapter != nullptr ? sp::device_extension(slot.adapter) : nullptr;
}

}  // namespace simmachine
