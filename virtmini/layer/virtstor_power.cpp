// Adapter power, the power and plug-and-play notices, the stop of a controller, and the engine's
// hibernation and resume steps.
//
// Contract between the callers and the work: adapter control runs at DISPATCH_LEVEL (power) or at device
// IRQL holding the interrupt lock (stop), and the notices in build-I/O and start-I/O at DISPATCH_LEVEL.
// None of them may wait, allocate or reach the engine: they record what they were told in the layer's
// record and kick the power work, a passive work item on the driver object (through a DPC, which may be
// queued at any IRQL). The work item runs the steps one at a time under DeferredOpMutex: unplug every
// member of the controllers that stopped, take back those of controllers that restarted, hibernate at
// the first D3 notice (scan stopped, promotion quiesced and held off, every member flushed), resume at
// the first D0 notice after it, and tear the layer down once no controller is left. A D3 adapter request
// waits in start-I/O until the hibernation step has flushed the members, so no controller powers down
// under the flush; one whose adapter is removed meanwhile ends at the removal. A controller that leaves
// gives up the layer's adapter role at once, to a loaded one.
#include "ahciStd.h"
#include "ntkrnl_ahci.h"
#include "nvmeStd.h"
#include "qx_engine.h"
#include "qx_quiesce.h"
#include "virtstor_host.h"

static constexpr uint32_t QuiesceLimitMs = 35000;        // per drive
static constexpr uint32_t ResumeDelayFactor = 10;        // the first scan after a resume waits this many periods
static constexpr uint32_t FlushedBitmapWords = 8;        // 256 member numbers
static constexpr uint32_t TierSlots = 2;                 // fast, slow
static constexpr uint32_t VdiskFailedState = 240;
static constexpr uint32_t VdiskUnconfiguredState = 255;
static constexpr uint32_t PdiskUnpluggedState = 249;
static constexpr uint32_t PdiskEmptyState = 255;

struct _VirtStorPowerWork {
    VirtualDeviceExtension* extension;
    uint8_t workItem[];  // IoSizeofWorkItem() bytes
};

static uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

static PIO_WORKITEM work_item(VirtStorPowerWork* work) { return reinterpret_cast<PIO_WORKITEM>(work->workItem); }

// ---- the power work ---------------------------------------------------------------------------------
static bool run_steps(VirtualDeviceExtension* ext);

static void power_worker(PDEVICE_OBJECT object, PVOID context)
{
    (void)object;
    VirtStorPowerWork* work = static_cast<VirtStorPowerWork*>(context);
    VirtualDeviceExtension* ext = work->extension;
    for (;;) {
        __atomic_store_n(&ext->powerWorkPending, 0u, __ATOMIC_SEQ_CST);
        if (run_steps(ext)) {
            // The layer is gone; its work item with it.
            IoUninitializeWorkItem(work_item(work));
            ExFreePoolWithTag(work, QX_TAG_LAYER);
            return;
        }
        __atomic_store_n(&ext->powerWorkActive, 0u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&ext->powerWorkPending, __ATOMIC_SEQ_CST) == 0) {
            return;
        }
        uint32_t idle = 0;
        if (!__atomic_compare_exchange_n(&ext->powerWorkActive, &idle, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            return;
        }
    }
}

static void power_dpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    (void)dpc;
    (void)argument1;
    (void)argument2;
    VirtualDeviceExtension* ext = static_cast<VirtualDeviceExtension*>(context);
    uint32_t idle = 0;
    if (__atomic_compare_exchange_n(&ext->powerWorkActive, &idle, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        IoQueueWorkItem(work_item(ext->powerWork), power_worker, DelayedWorkQueue, ext->powerWork);
    }
}

bool VirtStorPreparePowerWork(VirtualDeviceExtension* extension)
{
    if (extension->powerWork != nullptr) {
        return true;
    }
    ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL);
    const size_t bytes = sizeof(VirtStorPowerWork) + IoSizeofWorkItem();
    VirtStorPowerWork* work = static_cast<VirtStorPowerWork*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QX_TAG_LAYER));
    if (work == nullptr) {
        NtkrnlDebugPrint("VirtStorPreparePowerWork: ***No memory for the power work item...\n");
        return false;
    }
    work->extension = extension;
    IoInitializeWorkItem(extension->driverObject, work_item(work));
    KeInitializeDpc(&extension->powerDpc, power_dpc, extension);
    KeInitializeSpinLock(&extension->heldPowerLock);
    extension->powerWork = work;
    return true;
}

// Any IRQL. False when the layer never got its power work (then nothing runs).
static bool kick(VirtualDeviceExtension* ext)
{
    if (ext->powerWork == nullptr) {
        return false;
    }
    __atomic_store_n(&ext->powerWorkPending, 1u, __ATOMIC_SEQ_CST);
    KeInsertQueueDpc(&ext->powerDpc, nullptr, nullptr);
    return true;
}

// Teardown from inside the work item: nothing may queue it again, and the DPC must not run on.
void VirtStorReleasePowerWork(VirtualDeviceExtension* extension)
{
    if (extension->powerWork == nullptr) {
        return;
    }
    KeRemoveQueueDpc(&extension->powerDpc);
    KeFlushQueuedDpcs();
    if (__atomic_load_n(&extension->powerWorkActive, __ATOMIC_SEQ_CST) == 0) {
        // Not called from the work item: the block is free to go now.
        IoUninitializeWorkItem(work_item(extension->powerWork));
        ExFreePoolWithTag(extension->powerWork, QX_TAG_LAYER);
    }
    extension->powerWork = nullptr;
}

// ---- held D3 requests ---------------------------------------------------------------------------------
static bool power_down_unflushed(VirtualDeviceExtension* ext)
{
    return __atomic_load_n(&ext->powerWanted, __ATOMIC_SEQ_CST) == VIRTSTOR_POWER_DOWN && !ext->hibernated;
}

BOOLEAN VirtStorHoldPowerRequest(PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext == nullptr || ext->minimalMode || ext->powerWork == nullptr) {
        return FALSE;
    }
    VirtStorPowerData data;
    if (!VirtStorReadPowerData(srb, &data) || (data.flags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0 ||
        data.state != StorPowerDeviceD3) {
        return FALSE;
    }
    BOOLEAN held = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&ext->heldPowerLock, &irql);
    if (power_down_unflushed(ext)) {
        for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
            if (ext->heldPowerSrb[i] == nullptr) {
                ext->heldPowerSrb[i] = srb;
                ext->heldPowerAdapter[i] = adapter;
                held = TRUE;
                break;
            }
        }
    }
    KeReleaseSpinLock(&ext->heldPowerLock, irql);
    if (held) {
        NtkrnlDebugPrint("VirtStorHoldPowerRequest: D3 of %X waits for the hibernation flush...\n", low32(adapter));
    }
    return held;
}

// The flush is done (or nothing was left to flush): each held request goes on to its controller's
// start-I/O, under that controller's StartIo lock as StorPort would call it.
static void release_held(VirtualDeviceExtension* ext)
{
    for (;;) {
        PVOID adapter = nullptr;
        PSCSI_REQUEST_BLOCK srb = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&ext->heldPowerLock, &irql);
        for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS && srb == nullptr; ++i) {
            if (ext->heldPowerSrb[i] != nullptr) {
                srb = ext->heldPowerSrb[i];
                adapter = ext->heldPowerAdapter[i];
                ext->heldPowerSrb[i] = nullptr;
                ext->heldPowerAdapter[i] = nullptr;
            }
        }
        KeReleaseSpinLock(&ext->heldPowerLock, irql);
        if (srb == nullptr) {
            return;
        }
        STOR_LOCK_HANDLE lock;
        StorPortAcquireSpinLock(adapter, StartIoLock, nullptr, &lock);
        if (static_cast<PAhciAdapterExtension>(adapter)->controllerType == AHCI_CONTROLLER_TYPE) {
            AhciHwStartIo(adapter, srb);
        } else {
            NVMeStartIo(adapter, srb);
        }
        StorPortReleaseSpinLock(adapter, &lock);
    }
}

// ---- notices -----------------------------------------------------------------------------------------
bool VirtStorReadPowerData(PVOID srb, VirtStorPowerData* data)
{
    if (SrbIsExtended(srb)) {
        PSRBEX_DATA_POWER power =
            reinterpret_cast<PSRBEX_DATA_POWER>(SrbGetSrbExDataByType(static_cast<PSTORAGE_REQUEST_BLOCK>(srb), SrbExDataTypePower));
        if (power == nullptr) {
            return false;
        }
        data->flags = power->SrbPowerFlags;
        data->state = power->DevicePowerState;
        data->action = power->PowerAction;
        return true;
    }
    PSCSI_POWER_REQUEST_BLOCK power = static_cast<PSCSI_POWER_REQUEST_BLOCK>(srb);
    data->flags = power->SrbPowerFlags;
    data->state = power->DevicePowerState;
    data->action = power->PowerAction;
    return true;
}

static bool shutdown_action(uint32_t action)
{
    return action == StorPowerActionShutdown || action == StorPowerActionShutdownReset ||
           action == StorPowerActionShutdownOff;
}

// Power-up clears every power-down mark, systemShutdown too: host LUNs serve again after a D0 that
// follows a shutdown-type D3.
static void record_power_up(VirtualDeviceExtension* ext)
{
    ext->inHibernate = 0;
    ext->inPowerDown = 0;
    ext->systemShutdown = 0;
    __atomic_store_n(&ext->powerWanted, static_cast<uint32_t>(VIRTSTOR_POWER_UP), __ATOMIC_SEQ_CST);
    kick(ext);
}

static void record_power_down(VirtualDeviceExtension* ext)
{
    __atomic_store_n(&ext->powerWanted, static_cast<uint32_t>(VIRTSTOR_POWER_DOWN), __ATOMIC_SEQ_CST);
    kick(ext);
}

static void power_notice(VirtualDeviceExtension* ext, const VirtStorPowerData* data)
{
    if ((data->flags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0) {
        return;
    }
    NtkrnlDebugPrint("VirtStorPowerStateNotification: Called for power state change: DevicePowerState: %X...\n", data->state);
    if (data->state == StorPowerDeviceD0) {
        NtkrnlDebugPrint("VirtStorPowerStateNotification: Now in power state D0: PowerAction: %X...\n", data->action);
        if (!ext->minimalMode) {
            record_power_up(ext);
        }
        return;
    }
    if (data->state != StorPowerDeviceD3) {
        return;
    }
    if (data->action == StorPowerActionSleep || data->action == StorPowerActionHibernate) {
        ext->inHibernate = 1;
    }
    if (shutdown_action(data->action)) {
        ext->systemShutdown = 1;
    }
    NtkrnlDebugPrint("VirtStorPowerStateNotification: Now in power state D3: PowerAction: %X: InHibernate: %d...\n",
                     data->action, ext->inHibernate);
    ext->inPowerDown = 1;
    if (!ext->minimalMode) {
        record_power_down(ext);
    }
}

void VirtStorPowerNotice(PVOID adapter, PSCSI_REQUEST_BLOCK srb, const VirtStorPowerData* data)
{
    (void)adapter;
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext == nullptr) {
        return;
    }
    power_notice(ext, data);
    // A request build-I/O completed is StorPort's again: srb is NULL then.
    if (srb != nullptr && (data->flags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    }
}

void VirtStorPowerStateNotification(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorPowerData data;
    if (VirtStorReadPowerData(srb, &data)) {
        power_notice(extension, &data);
    }
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

void VirtStorAdapterPower(PVOID adapter, const STOR_ADAPTER_CONTROL_POWER* power)
{
    (void)adapter;
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext == nullptr || power == nullptr || ext->minimalMode) {
        return;
    }
    if (power->PowerState == StorPowerDeviceD0) {
        NtkrnlDebugPrint("VirtStorClearPowerAction: Clearing power state: <%u, %u>\n", ext->inHibernate, ext->inPowerDown);
        record_power_up(ext);
        return;
    }
    if (power->PowerState != StorPowerDeviceD3) {
        return;
    }
    // Every adapter power-down takes the hibernation path, whatever its action.
    NtkrnlDebugPrint("VirtStorSetPowerAction: PowerAction: %X: setting state...\n", static_cast<uint32_t>(power->PowerAction));
    ext->inHibernate = 1;
    record_power_down(ext);
    NtkrnlDebugPrint("VirtStorSetPowerAction: InHibernate: %d: SystemShutdown: %d...\n", ext->inHibernate, ext->systemShutdown);
}

static bool read_pnp_data(PVOID srb, uint32_t* flags, uint32_t* action)
{
    if (SrbIsExtended(srb)) {
        PSRBEX_DATA_PNP pnp =
            reinterpret_cast<PSRBEX_DATA_PNP>(SrbGetSrbExDataByType(static_cast<PSTORAGE_REQUEST_BLOCK>(srb), SrbExDataTypePnP));
        if (pnp == nullptr) {
            return false;
        }
        *flags = pnp->SrbPnPFlags;
        *action = pnp->PnPAction;
        return true;
    }
    PSCSI_PNP_REQUEST_BLOCK pnp = static_cast<PSCSI_PNP_REQUEST_BLOCK>(srb);
    *flags = pnp->SrbPnPFlags;
    *action = pnp->PnPAction;
    return true;
}

bool VirtStorIsAdapterRequest(PVOID srb)
{
    uint32_t flags = 0;
    uint32_t action = 0;
    VirtStorPowerData power;
    if (SrbGetSrbFunction(srb) == SRB_FUNCTION_POWER) {
        return VirtStorReadPowerData(srb, &power) && (power.flags & SRB_POWER_FLAGS_ADAPTER_REQUEST) != 0;
    }
    return read_pnp_data(srb, &flags, &action) && (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0;
}

// A removal frees the layer only once no controller is left; the work item decides, at passive level.
// The request may have come through another controller than the layer's adapter, which may be leaving.
static void set_queue_depth(VirtualDeviceExtension* ext, UCHAR path, UCHAR target, UCHAR lun)
{
    NtkrnlLoadedHold hold;
    PVOID adapter = NtkrnlHoldLayerAdapter(ext, &hold);
    if (adapter != nullptr) {
        StorPortSetDeviceQueueDepth(adapter, path, target, lun, ext->MaxOpDepthPerLun);
    }
    NtkrnlReleaseLoaded(&hold);
}

static void removal(VirtualDeviceExtension* ext)
{
    ext->removalNoticed = 1;
    kick(ext);
}

void VirtStorPnPStateNotification(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    uint32_t flags = 0;
    uint32_t action = 0;
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    if (!read_pnp_data(srb, &flags, &action)) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    NtkrnlDebugPrint("VirtStorPnPStateNotification: Called for PnP state change: PnPAction: %X...\n", action);
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    switch (action) {
    case StorQueryCapabilities:
        NtkrnlDebugPrint("VirtStorPnPStateNotification: Query capabilities: PathId: %d: MaxOpDepthPerLun: %d...\n", path,
                         extension->MaxOpDepthPerLun);
        set_queue_depth(extension, path, target, lun);
        break;
    case StorRemoveDevice:
        NtkrnlDebugPrint("VirtStorPnPStateNotification: Device removal indicated...\n");
        removal(extension);
        break;
    case StorSurpriseRemoval:
        NtkrnlDebugPrint("VirtStorPnPStateNotification: Surprise removal indicated...\n");
        removal(extension);
        break;
    default:
        NtkrnlDebugPrint("VirtStorPnPStateNotification: Unsupported PnP indication: value: %X...\n", action);
        NtkrnlDebugPrint("VirtStorPnpStateNotification: PathId: %d: TargetId: %d: Lun: %d...\n", path, target, lun);
        break;
    }
}

// ---- controllers leaving and coming back ----------------------------------------------------------------
static bool nvme_controller(PVOID controller)
{
    return static_cast<PNVMeAdapterExtension>(controller)->controllerType != AHCI_CONTROLLER_TYPE;
}

// The layer's adapter leaves: a loaded NVMe controller takes its place at once (one with a valid member
// record first), so that nothing hands StorPort a stopped adapter. With none left the layer has no
// adapter until the next controller's post-initialise, or is freed. Pointers only: any IRQL.
static void elect_layer_adapter(VirtualDeviceExtension* ext, PVOID leaving)
{
    if (__atomic_load_n(&ext->layerAdapter, __ATOMIC_ACQUIRE) != leaving) {
        return;
    }
    NtkrnlDebugPrint("NtkrnlUnplugAdapter: Need to replace completion extension: %llX\n",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(leaving)));
    PVOID chosen = nullptr;
    uint32_t index = 0;
    const AggregateObject* aggregate = ext->virtStorObject != nullptr ? &ext->virtStorObject->aggregate : nullptr;
    for (uint32_t slot = 0; aggregate != nullptr && slot < VIRTSTOR_AGGREGATE_SLOTS && chosen == nullptr; ++slot) {
        const FilterObject* filter = aggregate->objects[slot];
        PVOID candidate = filter != nullptr && filter->valid && !filter->stale ? filter->adapterExtension : nullptr;
        if (candidate != nullptr && candidate != leaving && NtkrnlControllerLoaded(candidate) && nvme_controller(candidate)) {
            chosen = candidate;
            index = slot;
        }
    }
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS && chosen == nullptr; ++i) {
        PVOID candidate = NtkrnlLoadedController(i);
        if (candidate != nullptr && candidate != leaving && nvme_controller(candidate)) {
            chosen = candidate;
            index = i;
        }
    }
    NtkrnlDebugPrint("NtkrnlUnplugAdapter: Replace completion extension: %llX with: %llX index: %i\n",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(leaving)),
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(chosen)), index);
    __atomic_store_n(&ext->layerAdapter, chosen, __ATOMIC_RELEASE);
}

// Once per controller: a failed start and the stop StorPort may still send it are one leave.
static void record_stop(VirtualDeviceExtension* ext, PVOID controller)
{
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        if (__atomic_load_n(&ext->stoppedControllers[i], __ATOMIC_SEQ_CST) == controller) {
            kick(ext);
            return;
        }
    }
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        PVOID empty = nullptr;
        if (__atomic_compare_exchange_n(&ext->stoppedControllers[i], &empty, controller, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            __atomic_add_fetch(&ext->stopsPending, 1u, __ATOMIC_ACQ_REL);
            kick(ext);
            return;
        }
    }
    NtkrnlDebugPrint("VirtStorHwAdapterControl: ***Stop of %X not queued...\n", low32(controller));
}

// Ways out between their table drop and their last use of the layer record (see VirtStorAwaitLeaves).
static uint32_t LeavesInFlight;
static constexpr uint32_t LeavePollMs = 1;

static void begin_leave() { __atomic_add_fetch(&LeavesInFlight, 1u, __ATOMIC_SEQ_CST); }

static void end_leave() { __atomic_sub_fetch(&LeavesInFlight, 1u, __ATOMIC_SEQ_CST); }

void VirtStorAwaitLeaves(void)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    while (__atomic_load_n(&LeavesInFlight, __ATOMIC_SEQ_CST) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<int64_t>(qx_msecs_to_100ns(LeavePollMs));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

static void drop_from_table(PVOID controller)
{
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        if (NtkrnlDropLoadedController(i, controller)) {
            NtkrnlDebugPrint("NtkrnlUnplugAdapter: Reset loaded controller %i.\n", i);
        }
    }
    NtkrnlAwaitLoadedHolds();
}

static void leave_layer(VirtualDeviceExtension* ext, PVOID controller)
{
    if (ext->minimalMode) {
        // The minimal record lives in this adapter's extension, which goes with it; the engine's first
        // print may have made it a trace ring buffer, which goes back first.
        if (ext->layerAdapter == controller) {
            __atomic_store_n(&VirtStorDevExt, static_cast<VirtualDeviceExtension*>(nullptr), __ATOMIC_RELEASE);
            NtkrnlFreeTraceBuffers(ext);
        }
        return;
    }
    elect_layer_adapter(ext, controller);
    record_stop(ext, controller);
}

void VirtStorControllerLeaves(PVOID controller)
{
    // Discovery must never reach a controller whose extension is about to go, layer or not.
    begin_leave();
    drop_from_table(controller);
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext != nullptr) {
        leave_layer(ext, controller);
    }
    end_leave();
}

// D3 requests of a controller that is being removed are answered now: the flush that would release them
// may come after its extension has gone.
static void end_held_of(VirtualDeviceExtension* ext, PVOID adapter)
{
    PSCSI_REQUEST_BLOCK ended[VIRTSTOR_MAX_CONTROLLER_SLOTS];
    uint32_t count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&ext->heldPowerLock, &irql);
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        if (ext->heldPowerSrb[i] != nullptr && ext->heldPowerAdapter[i] == adapter) {
            ended[count++] = ext->heldPowerSrb[i];
            ext->heldPowerSrb[i] = nullptr;
            ext->heldPowerAdapter[i] = nullptr;
        }
    }
    KeReleaseSpinLock(&ext->heldPowerLock, irql);
    for (uint32_t i = 0; i < count; ++i) {
        NtkrnlDebugPrint("VirtStorHoldPowerRequest: D3 of %X ended by its removal...\n", low32(adapter));
        // The AHCI driver's build-I/O swapped in its aligned SRB extension: its completion puts StorPort's back.
        if (static_cast<PAhciAdapterExtension>(adapter)->controllerType == AHCI_CONTROLLER_TYPE) {
            AhciCompleteNow(static_cast<PAhciAdapterExtension>(adapter), ended[i], SRB_STATUS_NO_DEVICE);
            continue;
        }
        SrbSetSrbStatus(ended[i], SRB_STATUS_NO_DEVICE);
        StorPortNotification(RequestComplete, adapter, ended[i]);
    }
}

// An adapter's own removal or PnP stop request, seen by build-I/O before the controller driver releases
// the controller (it gives the controller up at either): from here on no member command may reach it.
void VirtStorAdapterRemovalNotice(PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    uint32_t flags = 0;
    uint32_t action = 0;
    if (!read_pnp_data(srb, &flags, &action) || (flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) == 0 ||
        (action != StorRemoveDevice && action != StorSurpriseRemoval && action != StorStopDevice)) {
        return;
    }
    begin_leave();
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        if (NtkrnlDropLoadedController(i, adapter)) {
            NtkrnlDebugPrint("VirtStorPnPStateNotification: Removal of loaded controller %u...\n", i);
        }
    }
    // The port lets the extension go after this request: nothing may still be handing it over.
    NtkrnlAwaitLoadedHolds();
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext != nullptr && !ext->minimalMode) {
        end_held_of(ext, adapter);
        elect_layer_adapter(ext, adapter);
        removal(ext);
    }
    end_leave();
}

void VirtStorAdapterStop(PVOID controller)
{
    NtkrnlDebugPrint("VirtStorHwAdapterControl: SCSI STOP ADAPTER\n");
    VirtStorControllerLeaves(controller);
}

void VirtStorAdapterRestart(PVOID controller)
{
    // An AHCI controller is no table entry: its ports are taken as members by the layer itself. An NVMe one
    // whose re-initialisation failed stays out, as a failed bring-up does.
    if (nvme_controller(controller)) {
        if (!NtkrnlControllerUp(controller)) {
            return;
        }
        VirtStorEnterController(controller);
    }
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext == nullptr || ext->minimalMode) {
        return;
    }
    NtkrnlDebugPrint("VirtStorAdapterRestart: %X entered again...\n", low32(controller));
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        PVOID empty = nullptr;
        if (__atomic_load_n(&ext->restartedControllers[i], __ATOMIC_SEQ_CST) == controller ||
            __atomic_compare_exchange_n(&ext->restartedControllers[i], &empty, controller, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            break;
        }
    }
    kick(ext);
}

// Host LUNs the stopped controller answered that its unplug left in place (their drive or device lives on
// other members) pass to the layer's adapter, a live one, which tells the host of its new unit; with no
// adapter left they are answered by none. The layer's adapter may leave while the paths pass: each path
// looks at it again under a hold. Passive level, under DeferredOpMutex.
static void move_luns_of(VirtualDeviceExtension* ext, PVOID controller)
{
    for (uint32_t path = 0; path < VIRTSTOR_MAX_PATHS; ++path) {
        if (__atomic_load_n(&ext->lunController[path], __ATOMIC_ACQUIRE) != controller) {
            continue;
        }
        NtkrnlLoadedHold hold;
        PVOID live = NtkrnlHoldLayerAdapter(ext, &hold);
        PVOID owner = ext->hostLun[path] != nullptr ? live : nullptr;
        if (ext->hostLun[path] != nullptr) {
            ext->hostLun[path]->controller = owner;
        }
        __atomic_store_n(&ext->lunController[path], owner, __ATOMIC_RELEASE);
        if (owner != nullptr) {
            StorPortNotification(BusChangeDetected, owner, static_cast<UCHAR>(path));
        }
        NtkrnlReleaseLoaded(&hold);
        NtkrnlDebugPrint("NtkrnlUnplugAdapter: path %u passes from %X to %X...\n", path, low32(controller), low32(owner));
    }
}

bool VirtStorUnplugStopped(VirtualDeviceExtension* ext)
{
    bool any = false;
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        PVOID controller = __atomic_load_n(&ext->stoppedControllers[i], __ATOMIC_SEQ_CST);
        if (controller == nullptr) {
            continue;
        }
        NtkrnlUnplugAdapter(controller);
        move_luns_of(ext, controller);
        __atomic_store_n(&ext->stoppedControllers[i], static_cast<PVOID>(nullptr), __ATOMIC_SEQ_CST);
        __atomic_sub_fetch(&ext->stopsPending, 1u, __ATOMIC_ACQ_REL);
        any = true;
    }
    return any;
}

// Restarted controllers take their members back, after any stop of theirs was unplugged: NVMe ones through
// the table, as a post-initialise does, AHCI ones port by port.
static void take_back_restarted(VirtualDeviceExtension* ext)
{
    bool nvme = false;
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        PVOID controller = __atomic_exchange_n(&ext->restartedControllers[i], static_cast<PVOID>(nullptr), __ATOMIC_SEQ_CST);
        if (controller == nullptr) {
            continue;
        }
        if (nvme_controller(controller)) {
            if (NtkrnlControllerLoaded(controller) && NtkrnlControllerUp(controller)) {
                VirtStorAdoptAdapter(ext, static_cast<PNVMeAdapterExtension>(controller));
                nvme = true;
            }
        } else {
            NtkrnlRetakeAhciController(ext, controller);
        }
    }
    if (nvme) {
        VirtStorRebuildMembers(ext);
    }
}

// ---- the steps -------------------------------------------------------------------------------------------
static void power_step(VirtualDeviceExtension* ext)
{
    const uint32_t wanted = __atomic_load_n(&ext->powerWanted, __ATOMIC_SEQ_CST);
    if (wanted == VIRTSTOR_POWER_DOWN && !ext->hibernated) {
        if (ext->zid != nullptr) {
            qx_wrap_on_hibernate(ext->zid);
            NtkrnlDebugPrint("VirtStorStopScan: Ready to hibernate...\n");
        }
        ++ext->hibernations;
        KIRQL irql;
        KeAcquireSpinLock(&ext->heldPowerLock, &irql);
        ext->hibernated = 1;
        KeReleaseSpinLock(&ext->heldPowerLock, irql);
    } else if (wanted == VIRTSTOR_POWER_UP && ext->hibernated) {
        if (ext->zid != nullptr) {
            qx_wrap_on_resume(ext->zid);
        }
        ++ext->resumes;
        KIRQL irql;
        KeAcquireSpinLock(&ext->heldPowerLock, &irql);
        ext->hibernated = 0;
        KeReleaseSpinLock(&ext->heldPowerLock, irql);
    }
    release_held(ext);
}

// True when the layer was freed. The steps that change members run under VirtStorLifeMutex too, so that no
// post-initialise builds records while a stop is half unplugged and no find-adapter joins a layer being
// freed.
static bool run_steps(VirtualDeviceExtension* ext)
{
    const bool locked = VirtStorLockLife();
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    power_step(ext);
    const bool stopped = VirtStorUnplugStopped(ext);
    take_back_restarted(ext);
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    bool freed = false;
    if (stopped || ext->removalNoticed) {
        if (ext->removalNoticed && NtkrnlLoadedControllerCount() == 0 &&
            __atomic_load_n(&ext->stopsPending, __ATOMIC_ACQUIRE) == 0 && (ext->inHibernate || ext->inPowerDown)) {
            // Removed while powered down: nothing is left to power up again, and the members were flushed.
            NtkrnlDebugPrint("VirtStorFreeResources: last controller removed during power-down...\n");
            ext->inHibernate = 0;
            ext->inPowerDown = 0;
        }
        VirtStorFreeResources(ext);
        freed = VirtStorGetDevExt() != ext;
    }
    VirtStorUnlockLife(locked);
    return freed;
}

// ---- engine power steps --------------------------------------------------------------------------------
static bool member_flushed(uint32_t* bitmap, uint32_t pnum)
{
    const uint32_t bit = 1u << (pnum % 32);
    const bool seen = (bitmap[pnum / 32] & bit) != 0;
    bitmap[pnum / 32] |= bit;
    return seen;
}

// Every member, of every kind, is flushed: a disk of another driver loses its cache with the power as an
// own one does, and nobody but this layer flushes it for the drive.
// False when the member was there to flush and its flush failed.
static bool flush_member(zid* z, vdisk* vd, uint32_t m, uint32_t* flushed, const char* step)
{
    pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
    if (pd == nullptr) {
        NtkrnlDebugPrint("%s: *** error, bad pdisk port vdisk %d, pvdisk %d\n", step, vd->num, m);
        return true;
    }
    if (member_flushed(flushed, pd->num)) {
        return true;  // a member under both tiers is flushed once
    }
    NtkrnlDebugPrint("%s: Sending sync to pvdisk %d pnum %d\n", step, m, pd->num);
    if (pd->status == PdiskUnpluggedState || pd->status == PdiskEmptyState) {
        NtkrnlDebugPrint("%s: *** error, sync failed as pnum %d is in state %Xh\n", step, pd->num, pd->status);
        return true;
    }
    FilterObject* filter = static_cast<FilterObject*>(pd->dev_handle);
    if (filter == nullptr) {
        NtkrnlDebugPrint("%s: *** Failed sync: pdisk %d %s dev pointer invalid\n", step, pd->num, pd->name);
        return true;
    }
    if (VirtStorFlushBeforePower(filter) != 0) {
        // The system still sleeps: an own controller makes its cache stable at its own power-down or fails
        // every later flush of the member; another driver's disk is marked so here.
        NtkrnlDebugPrint("%s: *** error, sync failed for pnum %d: its cache may be lost\n", step, pd->num);
        return false;
    }
    return true;
}

uint32_t VirtStorFlushMembersForPower(zid* z, const char* step)
{
    uint32_t failed = 0;
    if (z->tdisks == nullptr || z->vdisks == nullptr) {
        return failed;
    }
    uint32_t flushed[FlushedBitmapWords] = {};
    for (uint32_t t = 0; t < QX_MAX_TDISKS; ++t) {
        tdisk* td = &z->tdisks[t];
        if (td->status != QX_TD_ONLINE) {
            continue;
        }
        for (uint32_t tier = 0; tier < TierSlots; ++tier) {
            const uint32_t v = td->vdiskmap[tier];
            if (v >= QX_MAX_VDISKS) {
                continue;
            }
            vdisk* vd = &z->vdisks[v];
            if (vd->mode == QX_VD_RAM || vd->mode == QX_VD_RAM237) {
                continue;
            }
            if (vd->status == VdiskFailedState || vd->status == VdiskUnconfiguredState) {
                NtkrnlDebugPrint("%s: *** error, sync failed for t=%d tier %d vdisk %d:  is in a failed or unconfig state "
                                 "%Xh\n",
                                 step, t, tier, v, vd->status);
                continue;
            }
            for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; ++m) {
                failed += flush_member(z, vd, m, flushed, step) ? 0 : 1;
            }
        }
    }
    return failed;
}

// Contract with the engine: a move starts only in a scan pass and only while global promotion is on. The
// scan is asked to stop before anything else and stays stopped until resume, and global promotion is
// held off from the quiesce until resume, so no move starts between the quiesce and the members' flush
// even when a pass outlasts the wait for it.
static void stop_scan_and_promotes(VirtualDeviceExtension* ext, zid* root)
{
    VirtStorRequestScanStop(ext);
    if (!ext->promotesHeld) {
        ext->savedTiering = static_cast<uint8_t>(root->tiering);
        ext->promotesHeld = 1;
    }
    root->tiering = 0;
    NtkrnlDebugPrint("qx_wrap_on_hibernate: Stopping all promotes\n");
    if (qx_quiesce_promotes(root, QuiesceLimitMs) != 0) {
        NtkrnlDebugPrint("qx_wrap_on_hibernate: ** Warning, timed out waiting for promotes to stop ...\n");
    } else {
        NtkrnlDebugPrint("qx_wrap_on_hibernate: Promotes stopped ok\n");
    }
    NtkrnlDebugPrint("qx_wrap_on_hibernate: Waiting for scan_timer shutdown event...\n");
    const bool stopped = VirtStorWaitScanStop(ext, VIRTSTOR_SCAN_STOP_WAIT_MS);
    NtkrnlDebugPrint("qx_wrap_on_hibernate: scan_timer shutdown event: waitStatus: %X...\n",
                     stopped ? static_cast<uint32_t>(STATUS_SUCCESS) : static_cast<uint32_t>(STATUS_TIMEOUT));
}

// The members are flushed also when no scan runs (after a shutdown request, say): what the host wrote
// sits in their caches all the same.
void qx_wrap_on_hibernate(zid* root)
{
    VirtualDeviceExtension* ext = root != nullptr ? static_cast<VirtualDeviceExtension*>(root->host_context) : nullptr;
    if (ext == nullptr || ext->minimalMode) {
        return;
    }
    if (ext->scanTimerStarted) {
        stop_scan_and_promotes(ext, root);
    }
    VirtStorFlushMembersForPower(root, "qx_wrap_on_hibernate");
}

void qx_wrap_on_resume(zid* root)
{
    VirtualDeviceExtension* ext = root != nullptr ? static_cast<VirtualDeviceExtension*>(root->host_context) : nullptr;
    if (ext == nullptr || ext->minimalMode) {
        return;
    }
    if (ext->promotesHeld) {
        root->tiering = ext->savedTiering;
        ext->promotesHeld = 0;
    }
    if (ext->scanTimerStarted) {
        VirtStorRearmScan(ext, root->timer * ResumeDelayFactor);
    }
    NtkrnlDebugPrint("qx_wrap_on_resume: Finished resuming from hibernate...\n");
}
