// AHCI driver entry points and the request path: initialisation, reset-bus, build-I/O, start-I/O with
// its functions, the issue step and the final completion to the owner.
#include "ahciStd.h"

// The options wanted from StorPort. AhciHwInitialize first asks which ones are offered and
// requests only the common part.
#define AHCI_PERF_FLAGS (STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS | \
                         STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO)
#define AHCI_CONCURRENT_CHANNELS 64
// A negative due time is relative, in units of 100 ns: 100 * 10000 units make 100 ms.
#define AHCI_PASSIVE_WAIT_100NS (-100LL * 10000)
#define AHCI_ADAPTER_PAUSE_S 1
#define AHCI_DUMP_CONTEXT_END_VALUE 36
#define AHCI_CAPABILITIES_MIN_BYTES 24

// The crash-dump answer: version and size, the driver name the dump stack loads, the private context.
typedef struct _AHCI_DUMP_POINTERS {
    USHORT Version;
    USHORT Size;
    // Sixteen characters with the terminator, so the name itself can have at most 15.
    WCHAR DriverName[16];
    PVOID AdapterObject;
    PVOID MappedRegisterBase;
    ULONG CommonBufferSize;
    PVOID MiniportPrivateDumpData;
} AHCI_DUMP_POINTERS;
// The length checks of the two dump requests use this constant, so it must reach to the end of the
// last field that is written or read.
static_assert(offsetof(AHCI_DUMP_POINTERS, MiniportPrivateDumpData) + sizeof(PVOID) == AHCI_DUMP_POINTERS_MIN_BYTES);

// ---- small services --------------------------------------------------------------------------------------

PAhciSrbExtension AhciExtension(PVOID srb) { return (PAhciSrbExtension)SrbGetMiniportContext(srb); }

// The layer header of the extension keeps two pointers: the adapter, and the extension address as
// StorPort supplied it. AhciHwBuildIo stores them and AhciCompleteToOwner needs them for the
// completion.
static PVOID* AhciLayerAdapter(PAhciSrbExtension ext) { return (PVOID*)(ext->LayerHeader + AHCI_LAYER_ADAPTER_OFFSET); }
static PVOID* AhciLayerSaved(PAhciSrbExtension ext)
{
    return (PVOID*)(ext->LayerHeader + AHCI_LAYER_SAVED_EXTENSION_OFFSET);
}

ULONG AhciRead(PAhciAdapterExtension adapter, volatile ULONG* reg)
{
    return StorPortReadRegisterUlong(adapter, (PULONG)reg);
}

void AhciWrite(PAhciAdapterExtension adapter, volatile ULONG* reg, ULONG value)
{
    StorPortWriteRegisterUlong(adapter, (PULONG)reg, value);
}

void AhciStall(ULONG microseconds) { StorPortStallExecution(microseconds); }

void AhciSetSrbStatus(PVOID srb, UCHAR status) { SrbSetSrbStatus(srb, status); }

// A length set by the driver, as for its own buffers, wins over the one in the request; zero means
// that none was set.
ULONG AhciSrbTransferLength(PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    return ext->TransferLength != 0 ? ext->TransferLength : SrbGetDataTransferLength(srb);
}

PVOID AhciSrbSystemBuffer(PAhciAdapterExtension adapter, PVOID srb)
{
    UNREFERENCED_PARAMETER(adapter);
    return SrbGetDataBuffer(srb);
}

// Physical address of memory the driver owns (internal buffers, request extensions).
ULONGLONG AhciPhysical(PAhciAdapterExtension adapter, PVOID srb, PVOID va)
{
    // An adapter driven by the operating-system layer asks the kernel directly for the address,
    // not StorPort. On the StorPort path the contiguous length is dropped, so the result vouches
    // for the address of va only, not for a range that crosses into another page.
    if (adapter->OsLayerDriven) {
        return (ULONGLONG)MmGetPhysicalAddress(va).QuadPart;
    }
    ULONG length = 0;
    return (ULONGLONG)StorPortGetPhysicalAddress(adapter, (PSCSI_REQUEST_BLOCK)srb, va, &length).QuadPart;
}

void AhciAcquireInterruptLock(PAhciAdapterExtension adapter, PSTOR_LOCK_HANDLE handle)
{
    // Excludes the interrupt routine and is not recursive. Code that already runs under it must
    // not call a path that takes it again, which is why such paths test for it first.
    StorPortAcquireSpinLock(adapter, InterruptLock, NULL, handle);
}

void AhciReleaseInterruptLock(PAhciAdapterExtension adapter, PSTOR_LOCK_HANDLE handle)
{
    StorPortReleaseSpinLock(adapter, handle);
}

PAhciChannelExtension AhciPortOfPath(PAhciAdapterExtension adapter, ULONG path)
{
    // Two limits: the size of the array and the highest port of this adapter. NULL also comes back
    // for a port inside the limits that has no record, so callers test the result.
    if (path >= AHCI_MAX_PORTS || path > adapter->HighestPort) {
        return NULL;
    }
    return adapter->Ports[path];
}

BOOLEAN AhciIsInternalSrb(PAhciChannelExtension channel, PVOID srb)
{
    // The two requests embedded in the channel record belong to the driver and have no outside
    // owner to complete to.
    return srb == &channel->LocalSrb || srb == &channel->SenseSrb;
}

// Final completion: to the operating-system layer's routine, or back to StorPort with the extension
// pointer StorPort supplied put back.
void AhciCompleteToOwner(PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    if (ext->OsOwned && ext->OsCompletion != NULL) {
        // Only a trim that took the context (AtaUnmapRequest) gives it back; an UNMAP refused before that
        // still holds it, and its saved word is empty.
        PCDB cdb = SrbGetCdb(srb);
        // DataBufferSize holds the context for the layer's completion routine. A trim needs that
        // field for itself and parks the context in SavedOsContext, so it is put back before the
        // call.
        if (cdb != NULL && cdb->AsByte[0] == SCSIOP_UNMAP && ext->SavedOsContext != 0) {
            ext->DataBufferSize = ext->SavedOsContext;
            ext->SavedOsContext = 0;
        }
        ext->OsCompletion((PVOID)(ULONG_PTR)ext->DataBufferSize, srb);
        return;
    }
    // Both pointers are read before the context is replaced, because AhciExtension would
    // afterwards return StorPort's unaligned address. Once RequestComplete is sent, the request
    // belongs to StorPort and must not be touched.
    PVOID adapter = *AhciLayerAdapter(ext);
    PVOID saved = *AhciLayerSaved(ext);
    if (saved != NULL) {
        SrbSetMiniportContext(srb, saved);
    }
    StorPortNotification(RequestComplete, adapter, srb);
}

void AhciCompleteNow(PAhciAdapterExtension adapter, PVOID srb, UCHAR status)
{
    UNREFERENCED_PARAMETER(adapter);
    SrbSetSrbStatus(srb, status);
    AhciCompleteToOwner(srb);
}

// A driver-owned buffer as the request's data: a one-element local list at its physical address.
void AhciUseDriverBuffer(PAhciSrbExtension ext, PVOID buffer, ULONGLONG physical, ULONG bytes)
{
    // The single element means that the buffer must be physically contiguous over its whole
    // length. Because SgList is set here, AhciIssueRequest does not ask StorPort for the list of
    // the requester's buffer, which would send the data to the wrong place.
    ext->DataBuffer = buffer;
    ext->TransferLength = bytes;
    ext->LocalSg.NumberOfElements = 1;
    ext->LocalSg.List[0].PhysicalAddress.QuadPart = (LONGLONG)physical;
    ext->LocalSg.List[0].Length = bytes;
    ext->SgList = (PSTOR_SCATTER_GATHER_LIST)&ext->LocalSg;
}

// After a successful INQUIRY: the unit's queue depth and attributes. `caller` names the routine in the line.
void AhciSetUnitDepthAndAttributes(PAhciChannelExtension channel, const char* caller, BOOLEAN atapi)
{
    PAhciAdapterExtension adapter = channel->AdapterExtension;
    // Twice the port's own limit, so a limit of 32 gives 64: StorPort can hand over further
    // requests while the slots are full, and they wait in the port's queue.
    ULONG depth = 2u * channel->PortQueueLimit;
    AhciPrint("%s: Set device queue depth for AdapterExtension: %X: port: %d: value: %d...\n", caller,
              (ULONG)(ULONG_PTR)adapter, (int)channel->PortNumber, (int)depth);
    StorPortSetDeviceQueueDepth(adapter, (UCHAR)channel->PortNumber, 0, 0, depth);
    STOR_UNIT_ATTRIBUTES attributes;
    memset(&attributes, 0, sizeof(attributes));
    if (atapi) {
        // These two bits have this meaning in the data of a packet device only; a disk uses the
        // same positions for other features, so for a disk both attributes stay zero.
        attributes.DeviceAttentionSupported = AhciIdentifyBit(channel, 77, 4);
        attributes.AsyncNotificationSupported = AhciIdentifyBit(channel, 78, 5);
    }
    // D3 cold is offered only when the adapter is registered for runtime power management.
    attributes.D3ColdNotSupported = (adapter->AdapterFlags & ADAPTER_POFX_REGISTERED) ? 0 : 1;
    StorPortExtendedFunction(ExtFunctionSetUnitAttributes, adapter, &channel->DeviceAddress, attributes);
}

// ---- initialisation --------------------------------------------------------------------------------------

extern "C" BOOLEAN AhciHwInitialize(PVOID context)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    if (!adapter->OsLayerDriven) {
        BOOLEAN ok = FALSE;
        // Work that needs passive level, such as the ACPI query and the power registration, cannot
        // be done here; StorPort calls AhciHwPassiveInitialize for it later.
        StorPortNotification(EnablePassiveInitialization, adapter, AhciHwPassiveInitialize, &ok);
        PERF_CONFIGURATION_DATA perf;
        memset(&perf, 0, sizeof(perf));
        perf.Version = STOR_PERF_VERSION;
        perf.Size = sizeof(perf);
        // TRUE only queries what StorPort supports. The second call, with FALSE, applies the
        // wanted flags cut down to that answer, as asking for an unsupported one would make it
        // fail.
        ULONG status = StorPortInitializePerfOpts(adapter, TRUE, &perf);
        AhciPrint("AhciHwInitialize:  StorPortInitializePerfOpts: Query: status: %X: Flags: %X...\n", status,
                  perf.Flags);
        if (status == STOR_STATUS_SUCCESS) {
            perf.Flags = AHCI_PERF_FLAGS & perf.Flags;
            perf.ConcurrentChannels = AHCI_CONCURRENT_CHANNELS;
            status = StorPortInitializePerfOpts(adapter, FALSE, &perf);
            AhciPrint("AhciHwInitialize:  StorPortInitializePerfOpts: status: %X: Flags: %X...\n", status, perf.Flags);
        }
    }
    // From here on, request issue and the settings restore take the interrupt lock; until then
    // they run without it.
    adapter->UseInterruptLock = 1;
    AhciPrint("AhciHwInitialize: >>>Exiting>>>...\n");
    return TRUE;
}

extern "C" BOOLEAN AhciHwPassiveInitialize(PVOID context)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    AhciPrint("AhciHwPassiveInitialize: Enter: adapterExtension: %X...\n", (ULONG)(ULONG_PTR)adapter);
    // HighestPort is an index, not a count, hence the <=. Ports without a record are skipped.
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel == NULL) {
            continue;
        }
        StorPortInitializeDpc(adapter, &channel->CompletionDpc, AhciPortCompletionDpcRoutine);
        StorPortInitializeDpc(adapter, &channel->BusChangeDpc, AhciPortBusChangeDpcRoutine);
        // One completion DPC per processor, each bound to its own, up to the size of the array.
        // The unbound CompletionDpc is set up for every port as well.
        for (ULONG p = 0; p < adapter->ProcessorCount && p < AHCI_MAX_DPC_PROCESSORS; p++) {
            StorPortInitializeDpc(adapter, &channel->ProcessorDpc[p], AhciPortCompletionDpcRoutine);
            KeSetTargetProcessorDpc(&channel->ProcessorDpc[p].Dpc, (CCHAR)p);
        }
    }
    AhciAcpiDsmQuery(adapter);
    AhciRegisterRuntimePower(adapter);
    AhciPrint("AhciPassiveInitialize: >>>Exiting>>>...\n");
    // Nothing signals this event, so the wait always runs to its timeout and serves as a 100 ms
    // pause before StorPort is told to look at the bus.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER wait;
    wait.QuadPart = AHCI_PASSIVE_WAIT_100NS;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &wait);
    AhciPrint("AhciPassiveInitialize: Force bus change\n");
    StorPortNotification(BusChangeDetected, adapter, 0);
    return TRUE;
}

extern "C" BOOLEAN AhciHwResetBus(PVOID context, ULONG pathId)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    // Without StorPort above it there is no bus to reset here, and the call simply reports
    // success.
    if (adapter->OsLayerDriven) {
        return TRUE;
    }
    PAhciChannelExtension channel = AhciPortOfPath(adapter, pathId);
    if (channel == NULL) {
        return FALSE;
    }
    STOR_LOCK_HANDLE lock;
    AhciAcquireInterruptLock(adapter, &lock);
    // The reset and its count stay under the interrupt lock, so the interrupt path does not see a
    // port halfway through. The count goes up even when the reset fails.
    BOOLEAN result = AhciPortReset(channel, TRUE);
    channel->ResetCount++;
    AhciReleaseInterruptLock(adapter, &lock);
    return result;
}

// ---- build-I/O -------------------------------------------------------------------------------------------

extern "C" BOOLEAN AhciHwBuildIo(PVOID context, PSCSI_REQUEST_BLOCK srb)
{
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    PVOID supplied = SrbGetMiniportContext(srb);
    // Rounds the supplied address up to the alignment. If that were 128, 0x1010 would become
    // 0x1080. The area that StorPort supplies must therefore be larger than the extension by up to
    // the alignment less one.
    PAhciSrbExtension ext =
        (PAhciSrbExtension)(((ULONG_PTR)supplied + AHCI_SRB_EXTENSION_ALIGN - 1) & ~(ULONG_PTR)(AHCI_SRB_EXTENSION_ALIGN - 1));
    // Must come before any field is set. Later steps rely on the zeroes: an empty SgList, no
    // completion routine and a TransferLength of 0 that means "use the request's own".
    memset(ext, 0, AHCI_SRB_EXTENSION_CLEAR_BYTES);
    PROCESSOR_NUMBER processor;
    memset(&processor, 0, sizeof(processor));
    StorPortGetCurrentProcessorNumber(adapter, &processor);
    ext->ProcessorNumber = processor.Number;
    ext->Slot = 0xFF;
    *AhciLayerAdapter(ext) = adapter;
    *AhciLayerSaved(ext) = supplied;
    // From now on AhciExtension finds the aligned extension. AhciCompleteToOwner puts the supplied
    // pointer back before StorPort sees the request again.
    SrbSetMiniportContext(srb, ext);
    PVOID sense = NULL;
    UCHAR senseLength = 0;
    SrbGetSenseInfo(srb, &sense, &senseLength);
    // Old bytes in the sense buffer could otherwise be taken for sense data of this request.
    if (sense != NULL && senseLength != 0) {
        memset(sense, 0, senseLength);
    }
    return TRUE;
}

// ---- start-I/O functions ---------------------------------------------------------------------------------

static void AhciPowerRequest(PAhciAdapterExtension adapter, PVOID srb)
{
    // The power fields sit in a typed data block of an extended request, but in the request itself
    // in the older layout. An extended request without that block is refused.
    ULONG flags;
    STOR_DEVICE_POWER_STATE state;
    STOR_POWER_ACTION action;
    if (SrbIsExtended(srb)) {
        PSRBEX_DATA_POWER power = (PSRBEX_DATA_POWER)SrbGetSrbExDataByType((PSTORAGE_REQUEST_BLOCK)srb, SrbExDataTypePower);
        if (power == NULL) {
            AhciCompleteNow(adapter, srb, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        flags = power->SrbPowerFlags;
        state = power->DevicePowerState;
        action = power->PowerAction;
    } else {
        PSCSI_POWER_REQUEST_BLOCK power = (PSCSI_POWER_REQUEST_BLOCK)srb;
        flags = power->SrbPowerFlags;
        state = power->DevicePowerState;
        action = power->PowerAction;
    }
    AhciPrint("AhciHwStartIo: SRB_FUNCTION_POWER: DevicePowerState: %X: PowerAction: %X: SrbPowerFlags: %X...\n",
              (ULONG)state, (ULONG)action, flags);
    // Only power changes of the whole adapter are handled; a request for a single unit is invalid.
    if (!(flags & SRB_POWER_FLAGS_ADAPTER_REQUEST)) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    UCHAR status = SRB_STATUS_SUCCESS;
    if (state == StorPowerDeviceD0) {
        // After a successful power-up StorPort is told to scan the bus again, and the adapter is
        // paused for one second to give the links time. A failed power-up answers BUSY. States
        // other than D0 and D3 succeed without any action.
        if (AhciAdapterPowerUp(adapter)) {
            StorPortNotification(BusChangeDetected, adapter, 0);
            StorPortPause(adapter, AHCI_ADAPTER_PAUSE_S);
        } else {
            status = SRB_STATUS_BUSY;
        }
    } else if (state == StorPowerDeviceD3) {
        AhciAdapterPowerDown(adapter);
    }
    AhciCompleteNow(adapter, srb, status);
}

static void AhciFreePortRecords(PAhciAdapterExtension adapter)
{
    // Frees all that hangs on the adapter's ports. The engines must be stopped and the held
    // requests ended before this, as AhciHaltPorts does, because the channel records themselves go
    // as well.
    if (!adapter->DumpMode && adapter->PoFxDevice != NULL) {
        StorPortFreePool(adapter, adapter->PoFxDevice);
        adapter->PoFxDevice = NULL;
        InterlockedAnd(&adapter->AdapterFlags, ~(LONG)(ADAPTER_POFX_REGISTERED | ADAPTER_POFX_ACTIVE));
    }
    // All channel records share one allocation, so there is one free for the block, made last. If
    // ports 2 and 5 exist, Ports[2] is its start and Ports[5] lies inside it; freeing each record
    // would pass the pool an address it never gave out.
    PVOID block = NULL;
    for (ULONG i = 0; i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel == NULL) {
            continue;
        }
        if (block == NULL) {
            block = channel;  // the lowest present port's record starts the block
        }
        if (channel->StartTimer != NULL) {
            StorPortFreeTimer(adapter, channel->StartTimer);
            channel->StartTimer = NULL;
        }
        if (channel->LpmTimer != NULL) {
            StorPortFreeTimer(adapter, channel->LpmTimer);
            channel->LpmTimer = NULL;
        }
        if (channel->InitCommands != NULL) {
            StorPortFreePool(adapter, channel->InitCommands);
            channel->InitCommands = NULL;
        }
        if (channel->PortPoFx != NULL) {
            StorPortFreePool(adapter, channel->PortPoFx);
            channel->PortPoFx = NULL;
            InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_OWN_POFX);
        }
        // After this AhciPortOfPath returns NULL for the port, and later requests for it end with
        // no device.
        adapter->Ports[i] = NULL;
    }
    if (block != NULL) {
        StorPortFreePool(adapter, block);
    }
}

// Every port's command engine stopped (PxCMD.ST cleared, CR awaited) with its interrupts off: the HBA
// runs no command of these ports any more. With `forget` the ports also drop their registers.
static void AhciStopPortEngines(PAhciAdapterExtension adapter, BOOLEAN forget)
{
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel == NULL || channel->PortRegisters == NULL) {
            continue;
        }
        // The engine stops first, and only then are the port's interrupts masked and what is left
        // of the interrupt state cleared, so no command can raise a new one afterwards.
        P_NotRunning(channel, channel->PortRegisters);
        AhciWrite(adapter, &channel->PortRegisters->IE, 0);
        AhciPortClearInterruptState(channel);
        // Clearing PortRegisters also makes a repeated stop skip the port, so the registers are
        // not touched again after AbarBase is dropped.
        if (forget) {
            InterlockedAnd(&channel->PortFlags, ~(LONG)PORT_USABLE);
            channel->PortRegisters = NULL;
        }
    }
}

// Ends every request the ports held or queued with no device, whoever sent it: StorPort, or the
// tiered-drive layer's piece or command, which takes the answer as its member's failure. Only after the
// engines stopped: the HBA writes nothing more into what those requests name. None builds a follow-up.
static void AhciFailStoppedPorts(PAhciAdapterExtension adapter)
{
    for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
        PAhciChannelExtension channel = adapter->Ports[i];
        if (channel == NULL) {
            continue;
        }
        for (ULONG slot = 0; slot < AHCI_MAX_SLOTS; slot++) {
            if (channel->Slots[slot].Srb != NULL) {
                // Only requests that hold a slot get this flag. The queued ones have not been
                // started, and AhciPortFailAllIos ends both kinds.
                AhciExtension(channel->Slots[slot].Srb)->Flags |= ATA_FLAGS_COMPLETE_NOW;
            }
        }
        AhciPortFailAllIos(channel, SRB_STATUS_NO_DEVICE);
    }
}

// The ports stopped and what they held ended, the adapter marked stopped first: the completions then run
// here, not in DPCs that a removal's freeing of the port records would leave pointing at freed memory.
static void AhciHaltPorts(PAhciAdapterExtension adapter)
{
    AhciStopPortEngines(adapter, TRUE);
    InterlockedOr(&adapter->AdapterFlags, ADAPTER_STOPPED);
    AhciFailStoppedPorts(adapter);
}

// The form of the stop for callers at device interrupt level. It neither sets ADAPTER_STOPPED nor
// forgets the registers, so a later AdapterStop still does the full work.
void AhciStopAtDeviceIrql(PAhciAdapterExtension adapter)
{
    if (adapter->AdapterFlags & ADAPTER_STOPPED) {
        return;
    }
    // Under the interrupt lock: the completions go through the ports' DPCs, which run before the adapter
    // goes; the port records stay until then.
    AhciStopPortEngines(adapter, FALSE);
    AhciFailStoppedPorts(adapter);
}

void AdapterStop(PAhciAdapterExtension adapter)
{
    AhciPrint("AdapterStop: Executing...\n");
    if (!(adapter->AdapterFlags & ADAPTER_STOPPED)) {
        // Flushing needs running ports, so it has to come before AhciHaltPorts. An adapter that is
        // already stopped cannot flush any more and skips it.
        AhciAdapterMakeCachesStable(adapter, FALSE, FALSE);
    }
    AhciHaltPorts(adapter);
    adapter->AbarBase = NULL;
    // Gives back the power reference that the stop request took by activating the component.
    if (adapter->AdapterFlags & ADAPTER_POFX_REGISTERED) {
        StorPortExtendedFunction(ExtFunctionPoFxIdleComponent, adapter, NULL, NULL, 0, 0);
    }
    InterlockedAnd(&adapter->StopPending, ~1);
}

static void AhciAdapterPnpRequest(PAhciAdapterExtension adapter, PVOID srb, ULONG action)
{
    AhciPrint("AhciHwStartIo: SRB_FUNCTION_PNP: adapterRequest = TRUE: PnPAction: %X...\n", action);
    UCHAR status = SRB_STATUS_SUCCESS;
    if (action == StorRemoveDevice || action == StorSurpriseRemoval) {
        // A disk already gone says so by a failed flush; a stopped or powered-down adapter did this before.
        if (!(adapter->AdapterFlags & (ADAPTER_STOPPED | ADAPTER_POWERED_DOWN))) {
            AhciAdapterMakeCachesStable(adapter, FALSE, FALSE);
        }
        // Nothing of a port goes while its engine may still write into it.
        AhciHaltPorts(adapter);
        AhciFreePortRecords(adapter);
    } else if (action == StorStopDevice) {
        AhciPrint("AhciHwStartIo: SRB_FUNCTION_PNP: StorStopDevice...\n");
        AhciPrint("AhciAdapterStop: Executing...\n");
        // Bit 0 of StopPending claims the stop: a second stop request finds it set and starts
        // nothing.
        if (!(adapter->AdapterFlags & ADAPTER_STOPPED) && !(InterlockedOr(&adapter->StopPending, 1) & 1)) {
            ULONG activated = STOR_STATUS_SUCCESS;
            if (adapter->AdapterFlags & ADAPTER_POFX_REGISTERED) {
                activated = StorPortExtendedFunction(ExtFunctionPoFxActivateComponent, adapter, NULL, NULL, 0, 0);
            }
            // A busy activation leaves the stop to the power-active notification.
            if (activated != STOR_STATUS_BUSY && (InterlockedAnd(&adapter->StopPending, ~1) & 1)) {
                AdapterStop(adapter);
                // A stopped adapter starts again through find-adapter, which makes its port records anew.
                AhciFreePortRecords(adapter);
            }
        }
    } else {
        status = SRB_STATUS_INVALID_REQUEST;
    }
    AhciCompleteNow(adapter, srb, status);
}

static void AhciUnitPnpRequest(PAhciAdapterExtension adapter, PAhciChannelExtension channel, PVOID srb, ULONG action)
{
    // Answers only the capabilities query. The channel can be NULL here, because PnP requests are
    // dispatched before the check for a missing port.
    PSTOR_DEVICE_CAPABILITIES caps = (PSTOR_DEVICE_CAPABILITIES)SrbGetDataBuffer(srb);
    if (action != StorQueryCapabilities || channel == NULL || caps == NULL ||
        SrbGetDataTransferLength(srb) < AHCI_CAPABILITIES_MIN_BYTES) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    AhciPrint("AhciHwStartIo: SRB_FUNCTION_PNP: deviceRequest: PnPAction: StorQueryCapabilities: portProperties: "
              "%X...\n",
              channel->PortProperties);
    // The capability flags word follows the version: removable (bit 4) from the port, silent install
    // (bit 7) set, bits 0-3, 5, 6, 9 and 10 cleared.
    ULONG word;
    // Copied bytewise out and back, since the word is addressed by offset and not through the bit
    // fields. The cleared bits make the mask 67Fh: FFFFh becomes F980h, and a removable port then
    // gives F990h.
    memcpy(&word, (PUCHAR)caps + offsetof(STOR_DEVICE_CAPABILITIES, Padding) + sizeof(USHORT), sizeof(word));
    word &= ~(ULONG)(0x0Fu | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 9 | 1u << 10);
    word |= ((channel->PortProperties & 1) ? 1u << 4 : 0) | 1u << 7;
    memcpy((PUCHAR)caps + offsetof(STOR_DEVICE_CAPABILITIES, Padding) + sizeof(USHORT), &word, sizeof(word));
    AhciCompleteNow(adapter, srb, SRB_STATUS_SUCCESS);
}

static void AhciPnpRequest(PAhciAdapterExtension adapter, PAhciChannelExtension channel, PVOID srb)
{
    ULONG flags;
    ULONG action;
    if (SrbIsExtended(srb)) {
        PSRBEX_DATA_PNP pnp = (PSRBEX_DATA_PNP)SrbGetSrbExDataByType((PSTORAGE_REQUEST_BLOCK)srb, SrbExDataTypePnP);
        if (pnp == NULL) {
            AhciCompleteNow(adapter, srb, SRB_STATUS_INVALID_REQUEST);
            return;
        }
        flags = pnp->SrbPnPFlags;
        action = pnp->PnPAction;
    } else {
        flags = ((PSCSI_PNP_REQUEST_BLOCK)srb)->SrbPnPFlags;
        action = ((PSCSI_PNP_REQUEST_BLOCK)srb)->PnPAction;
    }
    // This flag separates requests for the controller from those for one unit; only the second
    // kind uses the channel.
    if (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) {
        AhciAdapterPnpRequest(adapter, srb, action);
    } else {
        AhciUnitPnpRequest(adapter, channel, srb, action);
    }
}

static void AhciDumpPointers(PAhciAdapterExtension adapter, PVOID srb, UCHAR path, UCHAR target)
{
    AhciPrint("AhciHwStartIo: SRB_FUNCTION_DUMP_POINTERS...\n");
    AHCI_DUMP_POINTERS* answer = (AHCI_DUMP_POINTERS*)SrbGetDataBuffer(srb);
    if (answer == NULL || SrbGetDataTransferLength(srb) < AHCI_DUMP_POINTERS_MIN_BYTES) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // The context is handed over in MiniportPrivateDumpData and stays allocated after this
    // request; AhciFreeDumpPointers releases it. The length is checked before the allocation, so a
    // refused request leaves nothing behind.
    PUCHAR context = NULL;
    if (StorPortAllocatePool(adapter, AHCI_DUMP_CONTEXT_BYTES, AHCI_POOL_TAG, (PVOID*)&context) != STOR_STATUS_SUCCESS ||
        context == NULL) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_ERROR);
        return;
    }
    // Fields that are not filled below read as zero, including the port values when the target is
    // not 0 or the path is out of range.
    memset(context, 0, AHCI_DUMP_CONTEXT_BYTES);
    answer->Version = 0x0100;
    answer->Size = 0x70;
    // The dump stack loads this driver by its product name.
    static const char kName[] = "pellmor";
    // Clearing all 16 characters first provides the terminator, as the loop copies at most 15 and
    // leaves out the string's own end.
    memset(answer->DriverName, 0, sizeof(answer->DriverName));
    for (ULONG i = 0; i < sizeof(kName) - 1 && i < 15; i++) {
        answer->DriverName[i] = (WCHAR)kName[i];
    }
    answer->MiniportPrivateDumpData = context;
    // The context is laid out by fixed byte offsets and not by a type, so whoever reads it depends
    // on these numbers; moving one means changing both sides.
    memcpy(context + 0, &adapter->IdentityValue1, 2);
    memcpy(context + 2, &adapter->IdentityValue2, 2);
    context[4] = adapter->IdentityValue3;
    memcpy(context + 8, &adapter->DumpValue1, 4);
    memcpy(context + 12, &adapter->DumpValue2, 4);
    memcpy(context + 16, &adapter->DumpValue3, 4);
    ULONG portNumber = path;
    if (target == 0 && path < AHCI_MAX_PORTS) {
        memcpy(context + 20, &portNumber, 4);
        memcpy(context + 28, &adapter->PortValue[path], 4);
    }
    ULONG endValue = AHCI_DUMP_CONTEXT_END_VALUE;
    memcpy(context + 96, &endValue, 4);
    AhciPrint("AhciHwStartIo: SRB_FUNCTION_DUMP_POINTERS: DumpPortMask: %X: DumpPortNumber: %X...\n", 0u, portNumber);
    AhciCompleteNow(adapter, srb, SRB_STATUS_SUCCESS);
}

static void AhciFreeDumpPointers(PAhciAdapterExtension adapter, PVOID srb)
{
    AHCI_DUMP_POINTERS* answer = (AHCI_DUMP_POINTERS*)SrbGetDataBuffer(srb);
    if (answer == NULL || SrbGetDataTransferLength(srb) < AHCI_DUMP_POINTERS_MIN_BYTES) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // Takes back the context that AhciDumpPointers allocated, so the caller must return the answer
    // buffer with that pointer unchanged.
    ULONG freed = StorPortFreePool(adapter, answer->MiniportPrivateDumpData);
    AhciCompleteNow(adapter, srb, freed == STOR_STATUS_SUCCESS ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
}

// RESET_BUS, RESET_DEVICE, RESET_LOGICAL_UNIT. With a non-zero target every present port is reset.
static void AhciResetRequest(PAhciAdapterExtension adapter, PAhciChannelExtension channel, PVOID srb, UCHAR target)
{
    STOR_LOCK_HANDLE lock;
    AhciAcquireInterruptLock(adapter, &lock);
    AhciPrint("AhciHwStartIo: SRB_FUNCTION_RESET_xxx: function: %X: PathId: %X: TargetId: %X...\n",
              SrbGetSrbFunction(srb), channel != NULL ? channel->PortNumber : 0xFFu, (ULONG)target);
    UCHAR status = SRB_STATUS_SUCCESS;
    // With target 0 the channel is not NULL: AhciHwStartIo has already refused such a reset. With
    // another target it may be NULL, hence the test in the line printed above.
    if (target == 0) {
        // A port whose start is still in progress is not reset in the middle of it; BUSY lets the
        // sender try again. The request is counted in either case.
        if (channel->StartState == START_COMPLETE || channel->StartState == START_FAILED) {
            status = AhciPortReset(channel, TRUE) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
        } else {
            status = SRB_STATUS_BUSY;
        }
        channel->ResetCount++;
    } else {
        // The results of the single resets are not collected, so this form reports success once
        // every present port has been gone through.
        for (ULONG i = 0; i <= adapter->HighestPort && i < AHCI_MAX_PORTS; i++) {
            if (adapter->Ports[i] != NULL) {
                AhciPortReset(adapter->Ports[i], TRUE);
            }
        }
    }
    AhciCompleteNow(adapter, srb, status);
    AhciReleaseInterruptLock(adapter, &lock);
}

// Issue step: the request joins the port's queue and the pump gives it a slot.
static void AhciIssueRequest(PAhciAdapterExtension adapter, PAhciChannelExtension channel, PVOID srb)
{
    PAhciSrbExtension ext = AhciExtension(srb);
    BOOLEAN movesData = (ext->Flags & (ATA_FLAGS_DATA_IN | ATA_FLAGS_DATA_OUT)) || ext->DataBuffer != NULL;
    // A list that is already there belongs to a driver buffer and must stay. Otherwise StorPort's
    // list is fetched, but only for a command that moves data.
    if (ext->SgList == NULL && movesData) {
        ext->SgList = StorPortGetScatterGatherList(adapter, (PSCSI_REQUEST_BLOCK)srb);
    }
    // Requests other than SCSI ones take their power reference here, unless the sender asked not
    // to keep the device awake.
    if (SrbGetSrbFunction(srb) != SRB_FUNCTION_EXECUTE_SCSI && !(SrbGetSrbFlags(srb) & SRB_FLAGS_NO_KEEP_AWAKE)) {
        AhciPortActivateUnit(channel, srb);
    }
    STOR_LOCK_HANDLE lock;
    if (adapter->UseInterruptLock) {
        AhciAcquireInterruptLock(adapter, &lock);
    }
    // Counted and queued before the pump runs, since the pump may start this very request at once.
    // All three steps share one hold of the lock, so the interrupt path does not find the request
    // half entered.
    InterlockedIncrement(&channel->OutstandingCount);
    AhciRequestQueueInsert(&channel->RequestQueue, srb, QUEUE_MARK_STARTIO);
    AhciPortIoPump(channel);
    if (adapter->UseInterruptLock) {
        AhciReleaseInterruptLock(adapter, &lock);
    }
}

static void AhciExecuteScsi(PAhciAdapterExtension adapter, PAhciChannelExtension channel, PVOID srb)
{
    PCDB cdb = SrbGetCdb(srb);
    // Without a CDB the opcode becomes FFh, which matches neither of the two commands allowed
    // below without a known device.
    UCHAR op = cdb != NULL ? cdb->AsByte[0] : 0xFF;
    if (SrbGetSrbStatus(srb) == SRB_STATUS_BUSY) {
        AhciPrint("AhciHwStartIo: HwBuildIo indicates busy: ScsiOP: %X...\n", (ULONG)op);
        AhciCompleteToOwner(srb);
        return;
    }
    if (channel->DeviceType == DEVICE_ATAPI) {
        // INQUIRY and REPORT LUNS pass even while the device type is unknown, because the IDENTIFY
        // they can carry is what finds it out. Anything else needs a known type and is answered
        // with no device.
        AtapiDispatch(channel, srb);
    } else if (channel->DeviceType == DEVICE_ATA || op == SCSIOP_INQUIRY || op == SCSIOP_REPORT_LUNS) {
        TranslateScsiToAta(channel, srb);
    } else {
        SrbSetSrbStatus(srb, SRB_STATUS_NO_DEVICE);
    }
    // No ATA command was built: the translation has answered the request itself or refused it. The
    // status is already set, so the request goes straight back and takes no slot.
    if (AhciExtension(srb)->AtaFunction == ATA_FUNCTION_NONE) {
        AhciCompleteToOwner(srb);
        return;
    }
    AhciIssueRequest(adapter, channel, srb);
}

static void AhciShutdownRequest(PAhciAdapterExtension adapter, PAhciChannelExtension channel, PVOID srb, UCHAR target)
{
    // Standby is due only in dump modes 1 and 2 and only for target 0. The order is cache, then
    // date and time, then standby, because a drive sent to standby first would have to wake up
    // again.
    BOOLEAN sendStandby = target == 0 && (adapter->DumpMode == 1 || adapter->DumpMode == 2);
    AhciPrint("AhciHwStartIo: SRB_FUNCTION_SHUTDOWN: SystemPoweringDown = TRUE: PathId: %d: TargetId: %d: "
              "sendStandby: %d...\n",
              (int)channel->PortNumber, (int)target, (int)sendStandby);
    // The cache first: a shutdown that could not make it stable says so, and the port refuses flushes.
    if (target == 0 && channel->DeviceType == DEVICE_ATA && !AhciPortMakeCacheStable(channel, FALSE, FALSE)) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_ERROR);
        return;
    }
    // The date and time, then standby when due, travel on the SHUTDOWN request itself: LocalSrb may
    // belong to a running chain.
    if (channel->DeviceType == DEVICE_ATA && AhciShutdownDateTime(channel, srb, sendStandby)) {
        AhciIssueRequest(adapter, channel, srb);
        return;
    }
    // Reached when the device takes no date and time. The same request then carries STANDBY
    // IMMEDIATE (E0h) directly, without StandbyAfterDateTime.
    if (sendStandby && channel->DeviceType == DEVICE_ATA) {
        PAhciSrbExtension ext = AhciExtension(srb);
        ext->AtaFunction = ATA_FUNCTION_ATA_COMMAND;
        ext->TaskFile.Command = 0xE0;
        AhciIssueRequest(adapter, channel, srb);
        return;
    }
    AhciCompleteNow(adapter, srb, SRB_STATUS_SUCCESS);
}

static void AhciIoControlRequest(PAhciAdapterExtension adapter, PAhciChannelExtension channel, PVOID srb, UCHAR target)
{
    // A request that arrives already marked successful has been dealt with and is only completed.
    if (SrbGetSrbStatus(srb) == SRB_STATUS_SUCCESS) {
        AhciCompleteToOwner(srb);
        return;
    }
    // Control requests skip the general check for a missing port. Target 0 needs the port; for
    // another target IOCTLtoATA is called even with a NULL channel, and the request is then
    // completed rather than queued.
    if (target == 0 && channel == NULL) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    IOCTLtoATA(channel, srb);
    if (AhciExtension(srb)->AtaFunction == ATA_FUNCTION_NONE || channel == NULL) {
        AhciCompleteToOwner(srb);
        return;
    }
    AhciIssueRequest(adapter, channel, srb);
}

extern "C" BOOLEAN AhciHwStartIo(PVOID context, PSCSI_REQUEST_BLOCK srb)
{
    // Each path below either completes the request or passes it to a function that completes or
    // queues it, so the result is TRUE throughout and errors travel in the request's status. FLUSH
    // and POWER are settled before a port is looked up, as neither uses one.
    PAhciAdapterExtension adapter = (PAhciAdapterExtension)context;
    ULONG function = SrbGetSrbFunction(srb);
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    if (function == SRB_FUNCTION_FLUSH) {
        AhciCompleteNow(adapter, srb, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    if (function == SRB_FUNCTION_POWER) {
        AhciPowerRequest(adapter, srb);
        return TRUE;
    }
    // Under the operating-system layer a target other than 0 does not name a port, so such a
    // request is looked up through path 0.
    if (adapter->OsLayerDriven && target != 0) {
        path = 0;
    }
    // The port is resolved once; a request for a path without a port record goes no further (control
    // requests keep their own answer).
    PAhciChannelExtension channel = AhciPortOfPath(adapter, path);
    if (function == SRB_FUNCTION_PNP) {
        AhciPnpRequest(adapter, channel, srb);
        return TRUE;
    }
    BOOLEAN isReset = function == SRB_FUNCTION_RESET_BUS || function == SRB_FUNCTION_RESET_DEVICE ||
                      function == SRB_FUNCTION_RESET_LOGICAL_UNIT;
    // Control and dump requests have their own answers for a missing port, and a reset with a
    // non-zero target goes over all ports. Function codes above the last dump request are let
    // through as well, so that the switch answers them as invalid and not as a missing device.
    BOOLEAN needsPort = function != SRB_FUNCTION_IO_CONTROL && function != SRB_FUNCTION_DUMP_POINTERS &&
                        function != SRB_FUNCTION_FREE_DUMP_POINTERS && function <= SRB_FUNCTION_FREE_DUMP_POINTERS &&
                        !(isReset && target != 0);
    // With HighestPort at 3, a read for path 7 finds no record and ends here, so the handlers of
    // SCSI and shutdown requests can use the channel without a test.
    if (channel == NULL && needsPort) {
        AhciPrint("AhciHwStartIo: Port not valid: function: %X: PathId: %X: TargetId: %X...\n", function, (ULONG)path,
                  (ULONG)target);
        AhciCompleteNow(adapter, srb, SRB_STATUS_NO_DEVICE);
        return TRUE;
    }
    switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        AhciExecuteScsi(adapter, channel, srb);
        break;
    case SRB_FUNCTION_IO_CONTROL:
        AhciIoControlRequest(adapter, channel, srb, target);
        break;
    case SRB_FUNCTION_SHUTDOWN:
        AhciShutdownRequest(adapter, channel, srb, target);
        break;
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        AhciResetRequest(adapter, channel, srb, target);
        break;
    case SRB_FUNCTION_DUMP_POINTERS:
        AhciDumpPointers(adapter, srb, path, target);
        break;
    case SRB_FUNCTION_FREE_DUMP_POINTERS:
        AhciFreeDumpPointers(adapter, srb);
        break;
    default:
        AhciCompleteNow(adapter, srb, SRB_STATUS_INVALID_REQUEST);
        break;
    }
    return TRUE;
}
