/*
 * Lets a test build the AHCI driver's adapter and port records itself, with chosen options, in
 * place of the driver's own find-adapter routine. Registration stores the options and registers
 * the driver again with two callbacks replaced. The find callback then maps the controller, makes
 * a record and a DMA area for each implemented port, fills the port configuration and starts the
 * ports. The areas are kept in a map by adapter, under a mutex, because they outlive the port
 * records: a failed creation or the stop after a removal gives them back. Registration must
 * therefore follow the driver's own and precede the search for adapters.
 */
#include "ahci_create.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "storport_sim.h"

namespace {

// One area per port holds everything the controller reads or writes by physical address apart from
// request data. The offsets cut it up without gaps: command list 0 to 0x3FF, received FIS 0x400 to
// 0x4FF, identify data and log 512 bytes each, then the two request extensions. The first
// extension has 0x880 bytes and the second 0xE80, so an extension that grows past 0x880 would run
// into the next.
constexpr ULONG kPortAreaBytes = 0x2000;
constexpr ULONG kFisOffset = 0x400;
constexpr ULONG kIdentifyOffset = 0x500;
constexpr ULONG kLogOffset = 0x700;
constexpr ULONG kLocalExtOffset = 0x900;
constexpr ULONG kSenseExtOffset = 0x1180;
constexpr ULONG kMaxTransferBytes = 128 * 1024;
constexpr ULONG kKestinRegisterBase = 0xA0;

// Only the pointer is kept, so the caller's options must stay alive as long as an adapter can
// still be found. Null selects the defaults.
const AhciCreateOptions* g_options = nullptr;
// The adapter-control callback that was registered before the test's; TestAdapterControl forwards
// every call to it.
PHW_ADAPTER_CONTROL g_frameControl = nullptr;
// The ports' areas this step allocated, by adapter: the driver's removal frees the port records, not
// these, which the adapter's final stop gives back.
std::mutex g_areasMu;
std::map<PVOID, std::vector<PUCHAR>> g_areas;

ULONGLONG PhysicalOf(PVOID ext, PVOID va)
{
    // The length of the contiguous run is not passed on, so callers may use the address only for
    // memory they know to be contiguous, such as a port area.
    ULONG length = 0;
    return (ULONGLONG)StorPortGetPhysicalAddress(ext, nullptr, va, &length).QuadPart;
}

// Fails only when the area cannot be allocated, and then leaves the record untouched. The record
// must come in zeroed, since UndoCreate takes each non-null timer or list in it as something to
// free.
bool CreatePort(PAhciAdapterExtension adapter, PAhciChannelExtension channel, ULONG port, const AhciCreateOptions& o)
{
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    // As a signed 64-bit value, -1 has all bits set, so the area may lie at any physical address.
    high.QuadPart = -1;
    PUCHAR area = nullptr;
    if (StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, kPortAreaBytes, low, high, boundary, MmCached,
                                                         MM_ANY_NODE_OK, (PVOID*)&area) != STOR_STATUS_SUCCESS) {
        return false;
    }
    std::memset(area, 0, kPortAreaBytes);
    {
        // Recorded straight after the allocation, so that a later port's failure finds this area
        // too.
        std::lock_guard<std::mutex> g(g_areasMu);
        g_areas[adapter].push_back(area);
    }
    channel->AdapterExtension = adapter;
    channel->DeviceAddress.Type = STOR_ADDRESS_TYPE_BTL8;
    channel->DeviceAddress.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    channel->DeviceAddress.Path = (UCHAR)port;
    channel->PortNumber = port;
    channel->BytesPerSector = AHCI_SECTOR_BYTES;
    channel->PortRegisters = (PAHCI_PORT_REGISTERS)(adapter->AbarBase + AHCI_PORT_BASE + port * AHCI_PORT_STRIDE);
    channel->CommandList = (PAHCI_COMMAND_HEADER)area;
    channel->ReceivedFis = area + kFisOffset;
    channel->IdentifyData = (PUSHORT)(area + kIdentifyOffset);
    channel->IdentifyPhysical = PhysicalOf(adapter, area + kIdentifyOffset);
    channel->LogBuffer = area + kLogOffset;
    channel->LogPhysical = PhysicalOf(adapter, area + kLogOffset);
    channel->LocalExtension = (PAhciSrbExtension)(area + kLocalExtOffset);
    // The zeroed area would read as slot 0, which is a real slot; 0xFF lies outside AHCI's 0 to
    // 31.
    channel->LocalExtension->Slot = 0xFF;
    channel->LocalTablePhysical = PhysicalOf(adapter, &channel->LocalExtension->CommandTable);
    channel->LocalSrb.SrbExtension = channel->LocalExtension;
    channel->SenseExtension = (PAhciSrbExtension)(area + kSenseExtOffset);
    channel->SenseExtension->Slot = 0xFF;
    channel->SenseTablePhysical = PhysicalOf(adapter, &channel->SenseExtension->CommandTable);
    channel->SenseSrb.SrbExtension = channel->SenseExtension;
    // The capability field counts from zero: 31 means 32 slots. An option of 64 is then cut to 32,
    // while one of 8 stays 8.
    ULONG slots = CAP_NCS(adapter->Cap) + 1;
    channel->PortQueueLimit = (UCHAR)(o.portQueueLimit < slots ? o.portQueueLimit : slots);
    channel->NextSlotHint = 1;
    channel->NcqScanHint = 1;
    channel->SlumberDelay = o.slumberDelayMs;
    channel->LpmMode = o.lpmMode;
    channel->PortFlags = PORT_USABLE | (o.fullReinit ? PORT_FULL_REINIT : 0);
    // Failing to get memory for the list does not fail the port: it goes on with a count of zero
    // and sends no init commands from here.
    if (!o.initCommands.empty() &&
        StorPortAllocatePool(adapter, ULONG(o.initCommands.size() * sizeof(AHCI_TASK_FILE)), AHCI_POOL_TAG,
                             (PVOID*)&channel->InitCommands) == STOR_STATUS_SUCCESS) {
        std::memcpy(channel->InitCommands, o.initCommands.data(), o.initCommands.size() * sizeof(AHCI_TASK_FILE));
        channel->InitCommandCount = (UCHAR)o.initCommands.size();
    }
    StorPortInitializeTimer(adapter, &channel->StartTimer);
    StorPortInitializeTimer(adapter, &channel->LpmTimer);
    // The registers take each address as two 32-bit halves: 0x123456000 becomes 0x23456000 and
    // 0x1. They must be set before the port is started, which AhciCreateAdapter does only after
    // every port is made.
    ULONGLONG clb = PhysicalOf(adapter, area);
    ULONGLONG fb = PhysicalOf(adapter, area + kFisOffset);
    channel->SavedClb = (ULONG)clb;
    channel->SavedClbu = (ULONG)(clb >> 32);
    channel->SavedFb = (ULONG)fb;
    channel->SavedFbu = (ULONG)(fb >> 32);
    StorPortWriteRegisterUlong(adapter, (PULONG)&channel->PortRegisters->CLB, channel->SavedClb);
    StorPortWriteRegisterUlong(adapter, (PULONG)&channel->PortRegisters->CLBU, channel->SavedClbu);
    StorPortWriteRegisterUlong(adapter, (PULONG)&channel->PortRegisters->FB, channel->SavedFb);
    StorPortWriteRegisterUlong(adapter, (PULONG)&channel->PortRegisters->FBU, channel->SavedFbu);
    return true;
}

void FillConfig(PAhciAdapterExtension adapter, PPORT_CONFIGURATION_INFORMATION pPCI, const AhciCreateOptions& o)
{
    pPCI->MaximumTransferLength = kMaxTransferBytes;
    // 128 KiB is 32 pages of 4 KiB; a buffer that does not start on a page boundary touches 33.
    pPCI->NumberOfPhysicalBreaks = kMaxTransferBytes / 4096;  // every list fits the local 33-element list
    // A port's number is its path, so the count follows the highest port and not how many there
    // are: ports 0 and 5 alone need 6 buses.
    pPCI->NumberOfBuses = (UCHAR)std::max<ULONG>(adapter->HighestPort + 1, o.layerPaths);
    pPCI->MaximumNumberOfTargets = (UCHAR)std::max<ULONG>(1, o.layerTargets);
    pPCI->MaximumNumberOfLogicalUnits = 1;
    pPCI->ScatterGather = TRUE;
    pPCI->AlignmentMask = 1;
    pPCI->CachesData = FALSE;
    pPCI->SynchronizationModel = StorSynchronizeFullDuplex;
    pPCI->SrbExtensionSize = AHCI_SRB_EXTENSION_SIZE;
    // On entry the field says what the system supports; the answer overwrites it, and only when
    // 64-bit addressing was offered.
    if (pPCI->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED) {
        pPCI->Dma64BitAddresses = SCSI_DMA64_MINIPORT_SUPPORTED;
    }
    pPCI->MaxNumberOfIO = 1024;
    pPCI->MaxIOsPerLun = 64;
    pPCI->InitialLunQueueDepth = 32;
}

// The port areas made for an adapter go back, once, whoever lets go of it.
void FreePortAreas(PVOID adapter)
{
    // The list is taken out under the lock and freed outside it. A second call finds an empty list
    // and frees nothing.
    std::vector<PUCHAR> areas;
    {
        std::lock_guard<std::mutex> g(g_areasMu);
        areas.swap(g_areas[adapter]);
        g_areas.erase(adapter);
    }
    for (PUCHAR area : areas) {
        StorPortFreeContiguousMemorySpecifyCache(adapter, area, kPortAreaBytes, MmCached);
    }
}

// A creation that failed part-way gives back what it took: the port records, their timers, init-command
// lists and areas (the adapter is released without a stop).
void UndoCreate(PAhciAdapterExtension adapter, PAhciChannelExtension block)
{
    // Covers the port whose creation failed as well, because its slot is set before CreatePort
    // runs. What hangs off the records must go first, since freeing the block at the end takes all
    // the records with it.
    for (ULONG p = 0; p < AHCI_MAX_PORTS; p++) {
        PAhciChannelExtension channel = adapter->Ports[p];
        if (channel == nullptr) {
            continue;
        }
        for (PVOID timer : {channel->StartTimer, channel->LpmTimer}) {
            if (timer != nullptr) {
                StorPortFreeTimer(adapter, timer);
            }
        }
        if (channel->InitCommands != nullptr) {
            StorPortFreePool(adapter, channel->InitCommands);
        }
        adapter->Ports[p] = nullptr;
    }
    FreePortAreas(adapter);
    StorPortFreePool(adapter, block);
}

ULONG TestFindAdapter(PVOID ext, PVOID, PVOID, PCHAR, PPORT_CONFIGURATION_INFORMATION pPCI, PBOOLEAN)
{
    static const AhciCreateOptions kDefault;
    return AhciCreateAdapter(ext, pPCI, g_options != nullptr ? *g_options : kDefault);
}

}  // namespace

ULONG AhciCreateAdapter(PVOID deviceExtension, PPORT_CONFIGURATION_INFORMATION pPCI, const AhciCreateOptions& o)
{
    auto* adapter = (PAhciAdapterExtension)deviceExtension;
    // Ports not reached yet must be null, for UndoCreate and for the start loop.
    std::memset(adapter, 0, sizeof(*adapter));
    adapter->controllerType = AHCI_CONTROLLER_TYPE;
    ACCESS_RANGE* range = &(*pPCI->AccessRanges)[0];
    adapter->AbarBase = (PUCHAR)StorPortGetDeviceBase(adapter, pPCI->AdapterInterfaceType, pPCI->SystemIoBusNumber,
                                                      range->RangeStart, range->RangeLength, FALSE);
    if (adapter->AbarBase == nullptr) {
        return SP_RETURN_NOT_FOUND;
    }
    adapter->InterruptStatusRegister = (PULONG)(adapter->AbarBase + AHCI_IS);
    // AHCI mode has to be on before the other registers are used. Interrupts stay disabled until
    // the port records exist.
    StorPortWriteRegisterUlong(adapter, (PULONG)(adapter->AbarBase + AHCI_GHC), GHC_AE);
    adapter->Cap = StorPortReadRegisterUlong(adapter, (PULONG)(adapter->AbarBase + AHCI_CAP));
    adapter->Cap2 = StorPortReadRegisterUlong(adapter, (PULONG)(adapter->AbarBase + AHCI_CAP2));
    adapter->PortsImplemented = StorPortReadRegisterUlong(adapter, (PULONG)(adapter->AbarBase + AHCI_PI));
    if (adapter->PortsImplemented == 0) {
        return SP_RETURN_NOT_FOUND;
    }
    for (ULONG p = 0; p < AHCI_MAX_PORTS; p++) {
        if (adapter->PortsImplemented & (1u << p)) {
            adapter->HighestPort = p;
        }
    }
    adapter->InstanceNumber = o.instanceNumber;
    adapter->DumpMode = o.dumpMode;
    adapter->StartPortsInSequence = o.startPortsInSequence;
    adapter->ReportServiceTime = o.reportServiceTime;
    adapter->KestinAdapter = o.kestin;
    for (ULONG i = 0; i < 3; i++) {
        adapter->KestinRegister[i] = (PULONG)(adapter->AbarBase + kKestinRegisterBase + 4 * i);
    }
    // Stays 1 if the query does not fill it in.
    ULONG processors = 1;
    StorPortGetActiveProcessorCount(adapter, &processors);
    adapter->ProcessorCount = processors < AHCI_MAX_DPC_PROCESSORS ? processors : AHCI_MAX_DPC_PROCESSORS;
    // Records are packed while the port table is not: with implemented ports 0x25, three records
    // are allocated, and Ports[0], Ports[2] and Ports[5] point to records 0, 1 and 2.
    ULONG present = 0;
    for (ULONG p = 0; p <= adapter->HighestPort; p++) {
        present += (adapter->PortsImplemented >> p) & 1;
    }
    PAhciChannelExtension block = nullptr;
    if (StorPortAllocatePool(adapter, present * sizeof(AhciChannelExtension), AHCI_POOL_TAG, (PVOID*)&block) !=
        STOR_STATUS_SUCCESS) {
        return SP_RETURN_NOT_FOUND;
    }
    // CreatePort does not set StartState, so the start loop below relies on this zeroing.
    std::memset((void*)block, 0, present * sizeof(AhciChannelExtension));
    ULONG next = 0;
    for (ULONG p = 0; p <= adapter->HighestPort; p++) {
        if (!(adapter->PortsImplemented & (1u << p))) {
            continue;
        }
        adapter->Ports[p] = &block[next++];
        if (!CreatePort(adapter, adapter->Ports[p], p, o)) {
            UndoCreate(adapter, block);
            return SP_RETURN_NOT_FOUND;
        }
    }
    StorPortWriteRegisterUlong(adapter, (PULONG)(adapter->AbarBase + AHCI_GHC), GHC_AE | GHC_IE);
    FillConfig(adapter, pPCI, o);
    // In sequence the first port starts now and each started port starts the next; otherwise all now.
    for (ULONG p = 0; p <= adapter->HighestPort; p++) {
        if (adapter->Ports[p] != nullptr && adapter->Ports[p]->StartState == START_NEVER) {
            P_Running_StartAttempt(adapter->Ports[p], FALSE);
            if (o.startPortsInSequence) {
                break;
            }
        }
    }
    return SP_RETURN_FOUND;
}

namespace {

// The stop that follows a removal (the driver freed its port records then) gives the areas back; a stop
// for a power-down keeps them for the restart.
SCSI_ADAPTER_CONTROL_STATUS TestAdapterControl(PVOID deviceExtension, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters)
{
    // The driver's handler runs first, because its removal is what clears the port table examined
    // next.
    const SCSI_ADAPTER_CONTROL_STATUS status = g_frameControl(deviceExtension, type, parameters);
    auto* adapter = static_cast<PAhciAdapterExtension>(deviceExtension);
    // A single remaining port record means the areas are still in use.
    bool removed = true;
    for (ULONG p = 0; p < AHCI_MAX_PORTS; p++) {
        removed = removed && adapter->Ports[p] == nullptr;
    }
    if (type != ScsiStopAdapter || !removed) {
        return status;
    }
    FreePortAreas(deviceExtension);
    return status;
}

}  // namespace

void AhciRegisterTestFindAdapter(void* driverObject, const AhciCreateOptions* options)
{
    g_options = options;
    for (auto& r : sim::storport::registrations()) {
        if (r.driver_object != driverObject) {
            continue;
        }
        // Works on a copy, in which everything but the replaced callbacks stays as the driver
        // registered it.
        HW_INITIALIZATION_DATA hw = r.hw;
        hw.HwFindAdapter = TestFindAdapter;
        // On a repeated call the test's callback is already in place; saving it as the one to
        // forward to would make it call itself without end.
        if (hw.HwAdapterControl != TestAdapterControl) {
            g_frameControl = hw.HwAdapterControl;
            hw.HwAdapterControl = TestAdapterControl;
        }
        StorPortInitialize(driverObject, r.registry_path, &hw, r.hw_context);
        // Leaves at once, as registering again may change the list being walked.
        return;
    }
}
