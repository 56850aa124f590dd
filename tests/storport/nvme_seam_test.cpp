// The port in front of the NVMe controller model: a miniport of a few lines maps BAR0 through the port,
// enables the controller with admin queues in the port's contiguous memory, sends Identify Controller and
// takes its completion from the model's MSI-X interrupt through the port's ISR and DPC.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "kernel_scheduler.h"
#include "nvme_model.h"
#include "physmem.h"
#include "simkernel.h"
#include "storport_sim.h"

namespace sp = sim::storport;

namespace {

// State shared by the probe's callbacks. bring_up starts the command and then waits on `done`,
// which probe_dpc sets after it has stored `cid` and `status`. `asq`, `acq` and `ident` point to
// one 4096-byte page each, from the port's contiguous memory or from the dump region. No callback
// gives `messages` or `done` a first value, so both rely on the port handing over a zeroed
// extension.
struct ProbeExt {
    ULONG* regs;
    uint8_t* asq;
    uint8_t* acq;
    uint8_t* ident;
    STOR_DPC dpc;
    volatile LONG done;
    uint32_t status;
    uint16_t cid;
    ULONG vs;
    ULONG messages;
    bool dump;
    PPORT_CONFIGURATION_INFORMATION config;
};

ProbeExt* P(PVOID p) { return static_cast<ProbeExt*>(p); }

// Offsets are in bytes while `regs` counts 4-byte registers, so 0x1C reads regs[7]; an offset must
// be a multiple of 4.
ULONG reg_read(ProbeExt* e, uint32_t off) { return StorPortReadRegisterUlong(e, &e->regs[off / 4]); }
void reg_write(ProbeExt* e, uint32_t off, ULONG v) { StorPortWriteRegisterUlong(e, &e->regs[off / 4], v); }

// Takes the completion of the single Identify command. It runs as the port's DPC after an
// interrupt, and bring_up calls it directly in the dump stack. It may run before anything has
// arrived: the phase tag is then still clear and nothing changes.
void probe_dpc(PSTOR_DPC dpc, PVOID ext, PVOID, PVOID)
{
    ProbeExt* e = P(ext);
    STOR_LOCK_HANDLE h;
    StorPortAcquireSpinLock(e, DpcLock, dpc, &h);
    uint32_t dw3;
    // Dword 3 of the first completion entry holds the command id in bits 0 to 15, the phase tag in
    // bit 16 and the status above it. Success for command 0x1234 reads 0x00011234, which gives cid
    // 0x1234 and status 0.
    std::memcpy(&dw3, e->acq + 12, 4);
    if (dw3 & 0x10000) {  // phase tag of the first pass
        e->cid = uint16_t(dw3);
        e->status = dw3 >> 17;
        reg_write(e, 0x1000 + 4, 1);  // CQ 0 head doorbell (stride 4)
        // Set last: bring_up stops waiting as soon as it sees `done`, so the results must be in
        // place by then.
        InterlockedExchange(&e->done, 1);
    }
    StorPortReleaseSpinLock(e, &h);
}

BOOLEAN probe_isr(PVOID ext, ULONG message)
{
    ProbeExt* e = P(ext);
    if (message == 0)
        StorPortIssueDpc(e, &e->dpc, nullptr, nullptr);
    return TRUE;
}

ULONG probe_find(PVOID ext, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION c, PBOOLEAN)
{
    ProbeExt* e = P(ext);
    ACCESS_RANGE& r = (*c->AccessRanges)[0];
    e->regs = static_cast<ULONG*>(StorPortGetDeviceBase(e, PCIBus, c->SystemIoBusNumber, r.RangeStart, r.RangeLength, FALSE));
    if (e->regs == nullptr)
        return SP_RETURN_NOT_FOUND;
    e->vs = reg_read(e, 0x08);
    e->dump = c->DumpMode != 0;
    // Kept because probe_init reads the dump region's address from it later.
    e->config = c;
    // One page each for the submission queue, the completion queue and the Identify data;
    // probe_init cuts the region at 0, 4096 and 8192.
    c->RequestedDumpBufferSize = 3 * 4096;
    c->HwMSInterruptRoutine = probe_isr;
    c->InterruptSynchronizationMode = InterruptSynchronizePerMessage;
    return SP_RETURN_FOUND;
}

// Enable, Identify, and wait for the completion: through the interrupt, or polling the completion queue
// when there are no interrupts (the dump stack).
BOOLEAN bring_up(ProbeExt* e)
{
    ULONG len;
    // The controller reaches memory by physical address, so the queues and the data page are
    // translated before their addresses go into registers and the command.
    uint64_t asq = uint64_t(StorPortGetPhysicalAddress(e, nullptr, e->asq, &len).QuadPart);
    uint64_t acq = uint64_t(StorPortGetPhysicalAddress(e, nullptr, e->acq, &len).QuadPart);
    uint64_t ident = uint64_t(StorPortGetPhysicalAddress(e, nullptr, e->ident, &len).QuadPart);
    // Both queue sizes are zero-based: 15 stands for 16 entries, the submission queue in the low
    // half and the completion queue in the high half. Sizes and base addresses must be written
    // before the enable below.
    reg_write(e, 0x24, 15 | (15u << 16));
    reg_write(e, 0x28, ULONG(asq));
    reg_write(e, 0x2C, ULONG(asq >> 32));
    reg_write(e, 0x30, ULONG(acq));
    reg_write(e, 0x34, ULONG(acq >> 32));
    reg_write(e, 0x14, 0x00460001);
    // Waits at most 100 times 1000 us, so 100 ms, for the ready bit.
    for (int i = 0; i < 100 && (reg_read(e, 0x1C) & 1) == 0; i++)
        StorPortStallExecution(1000);
    if ((reg_read(e, 0x1C) & 1) == 0)
        return FALSE;
    uint32_t cmd[16] = {};
    cmd[0] = 0x06 | (0x1234u << 16);  // Identify, command id 0x1234
    std::memcpy(&cmd[6], &ident, 8);  // PRP1
    cmd[10] = 1;                      // CNS 1: controller
    // The command must be complete in slot 0 before the doorbell tells the controller that the
    // tail has moved to 1.
    std::memcpy(e->asq, cmd, sizeof(cmd));
    reg_write(e, 0x1000, 1);  // SQ 0 tail doorbell
    // Again 100 ms at most, as 1000 rounds of 100 us. With interrupts the DPC sets `done` during a
    // stall; the dump stack has to look at the queue itself in every round.
    for (int i = 0; i < 1000 && e->done == 0; i++) {
        if (e->dump)
            probe_dpc(&e->dpc, e, nullptr, nullptr);
        StorPortStallExecution(100);
    }
    return e->done != 0;
}

BOOLEAN probe_passive(PVOID ext)
{
    ProbeExt* e = P(ext);
    PHYSICAL_ADDRESS low{}, high{}, none{};
    // All bits set: no upper limit on the physical address.
    high.QuadPart = -1;
    PVOID blocks[3];
    for (PVOID& b : blocks)
        if (StorPortAllocateContiguousMemorySpecifyCacheNode(e, 4096, low, high, none, MmCached, 0, &b) != STOR_STATUS_SUCCESS)
            return FALSE;
    e->asq = static_cast<uint8_t*>(blocks[0]);
    e->acq = static_cast<uint8_t*>(blocks[1]);
    e->ident = static_cast<uint8_t*>(blocks[2]);
    return bring_up(e);
}

BOOLEAN probe_init(PVOID ext)
{
    ProbeExt* e = P(ext);
    MESSAGE_INTERRUPT_INFORMATION info;
    // Message numbers start at 0, so the first one the port refuses equals the number granted.
    while (StorPortGetMSIInfo(e, e->messages, &info) == STOR_STATUS_SUCCESS)
        e->messages++;
    // Must come before the controller is enabled, since probe_isr issues this DPC.
    StorPortInitializeDpc(e, &e->dpc, probe_dpc);
    if (!e->dump)
        return StorPortEnablePassiveInitialization(e, probe_passive);
    // The dump stack: everything now, in the region the port set aside.
    e->asq = e->config->DumpRegion.VirtualBase;
    e->acq = e->asq + 4096;
    e->ident = e->asq + 8192;
    return bring_up(e);
}

// Completes requests at once without passing them to the controller; the test needs just the
// bring-up.
BOOLEAN probe_start(PVOID ext, PSCSI_REQUEST_BLOCK srb)
{
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, ext, srb);
    return TRUE;
}

BOOLEAN probe_reset(PVOID, ULONG) { return TRUE; }

SCSI_ADAPTER_CONTROL_STATUS probe_control(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID params)
{
    ProbeExt* e = P(ext);
    if (type == ScsiQuerySupportedControlTypes) {
        auto* l = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(params);
        l->SupportedTypeList[ScsiStopAdapter] = TRUE;
    } else if (type == ScsiStopAdapter) {
        // Disabled before the pages are freed, so that the controller no longer uses the queues in
        // them.
        reg_write(e, 0x14, 0);  // disable the controller
        if (!e->dump)
            for (uint8_t* b : {e->asq, e->acq, e->ident})
            if (b != nullptr)
                StorPortFreeContiguousMemorySpecifyCache(e, b, 4096, MmCached);
        // Cleared so that a second stop would find nothing to free. In the dump stack the pages
        // belong to the port's region and are just forgotten.
        e->asq = e->acq = e->ident = nullptr;
    }
    return ScsiAdapterControlSuccess;
}

ULONG probe_driver_entry(void* driver_object)
{
    HW_INITIALIZATION_DATA hw{};
    hw.HwInitializationDataSize = sizeof(hw);
    hw.AdapterInterfaceType = PCIBus;
    hw.HwFindAdapter = probe_find;
    hw.HwInitialize = probe_init;
    hw.HwStartIo = probe_start;
    hw.HwResetBus = probe_reset;
    hw.HwAdapterControl = probe_control;
    hw.DeviceExtensionSize = sizeof(ProbeExt);
    hw.NumberOfAccessRanges = 2;
    return StorPortInitialize(driver_object, nullptr, &hw, nullptr);
}

TEST(StorPortWithNvmeModel, MiniportReachesTheControllerThroughThePort)
{
    sim::Machine m;
    sp::reset();
    sim::KernelScheduler ks;
    sim::nvme::ControllerConfig cc;
    cc.version = 0x00010300;
    sim::nvme::Controller ctrl(ks, cc);
    DRIVER_OBJECT drv{};
    ASSERT_EQ(probe_driver_entry(&drv), ULONG(STATUS_SUCCESS));

    sp::AdapterOptions o;
    o.function = &ctrl;
    sp::StartResult r;
    sp::Adapter* a = sp::start_adapter(o, &r);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(r.passive_ok);
    auto* e = static_cast<ProbeExt*>(sp::device_extension(a));
    EXPECT_EQ(e->vs, 0x00010300u);
    EXPECT_EQ(e->messages, 64u);  // 65 MSI-X vectors, the port grants at most 64
    EXPECT_EQ(e->cid, 0x1234);
    EXPECT_EQ(e->status, 0u);
    uint16_t vid;
    std::memcpy(&vid, e->ident, 2);
    // Identify data starts with the vendor id, and the serial number follows at byte 4; finding
    // both shows that the controller wrote to the page whose physical address it was given.
    EXPECT_EQ(vid, 0x7E51);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e->ident + 4), 15), "PMSIM0000000001");
    EXPECT_GE(sp::counters(a).interrupts, 1u);
    EXPECT_TRUE(ctrl.protocol_faults().empty());

    sp::stop_adapter(a);
    EXPECT_EQ(sim::violation_count(sim::Rule::StorPort), 0u);
    sp::reset();
}

TEST(StorPortWithNvmeModel, DumpStackBringsTheControllerUpByPollingInHwInitialize)
{
    sim::Machine m;
    sp::reset();
    sim::KernelScheduler ks;
    sim::nvme::Controller ctrl(ks, sim::nvme::ControllerConfig{});
    ASSERT_EQ(probe_driver_entry(nullptr), ULONG(STATUS_SUCCESS));
    sp::AdapterOptions o;
    o.function = &ctrl;
    o.dump = true;
    o.arguments = "dump=1";
    sp::StartResult r;
    sp::Adapter* a = sp::start_adapter(o, &r);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(r.initialized);  // RDY and the completion arrived while HwInitialize stalled
    EXPECT_FALSE(r.passive_ran);
    auto* e = static_cast<ProbeExt*>(sp::device_extension(a));
    // No message was granted, so the completion below can only have come from bring_up calling the
    // DPC routine itself.
    EXPECT_EQ(e->messages, 0u);
    EXPECT_EQ(e->cid, 0x1234);
    EXPECT_EQ(sp::counters(a).interrupts, 0u);
    sp::stop_adapter(a);
    EXPECT_EQ(sim::violation_count(sim::Rule::StorPort), 0u);
    sp::reset();
}

}  // namespace
