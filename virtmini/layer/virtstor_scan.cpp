// The scan timer, which runs the engine's scan tick in a work item every scan period, its stop
// protocol, and the shutdown request.
//
// Stop protocol: the stopper sets scanStopRequested and then looks at scanWorkActive; the timer routine
// sets scanWorkActive before it looks at the flag. Whoever finds the other's mark hands over: a timer
// that finds the flag queues nothing and signals scanStopEvent; a work item that finds it does not
// re-arm and signals the event. Both live in the extension, so a pass that outlasts the stopper's wait
// still signals memory that exists; teardown waits until scanWorkActive is 0 before freeing anything.
#include "qx_engine.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "nvmeStd.h"
#include "virtstor_host.h"

static constexpr uint32_t MicrosecondsPerMs = 1000;
static constexpr int64_t HundredNsPerMs = 10000;
static constexpr uint32_t DrainPollMs = 100;

static PDEVICE_OBJECT device_of(VirtualDeviceExtension* ext)
{
    return ext->driverObject != nullptr ? ext->driverObject->DeviceObject : nullptr;
}

static void acknowledge_stop(VirtualDeviceExtension* ext, const char* line)
{
    NtkrnlDebugPrint("%s", line);
    KeSetEvent(&ext->scanStopEvent, 0, FALSE);
    __atomic_store_n(&ext->scanWorkActive, 0u, __ATOMIC_SEQ_CST);
}

void qx_wrap_scan_timer(PVOID adapter)
{
    (void)adapter;
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext == nullptr || ext->zid == nullptr) {
        return;
    }
    // A timer left armed on an adapter that lost the layer may fire while a pass runs: that pass
    // re-arms on its own, and the work item's one record is never queued twice.
    uint32_t idle = 0;
    if (!__atomic_compare_exchange_n(&ext->scanWorkActive, &idle, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        return;
    }
    if (__atomic_load_n(&ext->scanStopRequested, __ATOMIC_SEQ_CST) != 0) {
        acknowledge_stop(ext, "qx_wrap_scan_timer: stop requested: not queued...\n");
        return;
    }
    NtkrnlWorkItemRecord* record = &ext->workItem[0];
    record->routine = qx_wrap_scan_timer_thread;
    record->context = ext->zid;
    if (!NtkrnlQueueWorkItem(device_of(ext), record)) {
        // Nothing runs the pass; try again next period.
        __atomic_store_n(&ext->scanWorkActive, 0u, __ATOMIC_SEQ_CST);
        VirtStorArmScanTimer(ext, ext->zid->timer);
    }
}

void qx_wrap_scan_timer_thread(void* context, NtkrnlWorkItemRecord* record)
{
    (void)record;
    zid* z = static_cast<zid*>(context);
    // The root names its layer: teardown unpublishes the layer before it waits for this item.
    VirtualDeviceExtension* ext = static_cast<VirtualDeviceExtension*>(z->host_context);
    if (__atomic_load_n(&ext->scanStopRequested, __ATOMIC_SEQ_CST) != 0) {
        acknowledge_stop(ext, "qx_wrap_scan_timer_thread: setting shutdown event: pre timer ...\n");
        return;
    }
    __atomic_store_n(&z->scan_running, 1u, __ATOMIC_RELEASE);
    __atomic_add_fetch(&ext->scanTicks, 1u, __ATOMIC_RELAXED);
    qx_pscan_timer_tick(z);
    __atomic_store_n(&z->scan_running, 0u, __ATOMIC_RELEASE);
    if (__atomic_load_n(&ext->scanStopRequested, __ATOMIC_SEQ_CST) != 0) {
        acknowledge_stop(ext, "qx_wrap_scan_timer_thread: setting shutdown event: post timer ...\n");
        return;
    }
    // Re-armed only after the pass ends, so passes never overlap.
    VirtStorArmScanTimer(ext, z->timer);
    __atomic_store_n(&ext->scanWorkActive, 0u, __ATOMIC_SEQ_CST);
}

// The layer's adapters are NVMe controllers, whose one StorPort timer the initialisation state machine
// also takes: the request goes through the controller, which hands the timer back after a
// re-initialisation, so the scan outlives it. A controller that has stopped keeps no timer and its
// extension may be gone: the adapter that takes the layer over re-arms the scan instead.
static void request_timer(VirtualDeviceExtension* ext, ULONG intervalUs)
{
    NtkrnlLoadedHold hold;
    PVOID adapter = NtkrnlHoldLayerAdapter(ext, &hold);
    if (adapter != nullptr) {
        NVMeRequestAdapterTimer(static_cast<PNVMeAdapterExtension>(adapter), qx_wrap_scan_timer, intervalUs);
    } else {
        NtkrnlDebugPrint("qx_wrap_scan_timer: adapter %X has stopped: timer not requested...\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ext->layerAdapter)));
    }
    NtkrnlReleaseLoaded(&hold);
}

void VirtStorArmScanTimer(VirtualDeviceExtension* extension, uint32_t delayMs)
{
    if (!extension->scanTimerStarted) {
        KeInitializeEvent(&extension->scanStopEvent, NotificationEvent, FALSE);
        extension->scanShutdownEvent = &extension->scanStopEvent;
        extension->scanTimerStarted = 1;
    }
    request_timer(extension, static_cast<ULONG>(delayMs * MicrosecondsPerMs));
}

void VirtStorMoveScanTimer(VirtualDeviceExtension* extension)
{
    if (extension->minimalMode || !extension->scanTimerStarted || extension->zid == nullptr ||
        __atomic_load_n(&extension->scanStopRequested, __ATOMIC_SEQ_CST) != 0) {
        return;
    }
    NtkrnlDebugPrint("VirtStorMoveScanTimer: re-arming qx_wrap_scan_timer on %X...\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(extension->layerAdapter)));
    VirtStorArmScanTimer(extension, extension->zid->timer);
}

void VirtStorRequestScanStop(VirtualDeviceExtension* extension)
{
    if (!extension->scanTimerStarted) {
        return;
    }
    KeClearEvent(&extension->scanStopEvent);
    __atomic_store_n(&extension->scanStopRequested, 1u, __ATOMIC_SEQ_CST);
    request_timer(extension, 0u);
}

void VirtStorRearmScan(VirtualDeviceExtension* extension, uint32_t delayMs)
{
    __atomic_store_n(&extension->scanStopRequested, 0u, __ATOMIC_SEQ_CST);
    // A pass that outlived the stop wait sees the flag cleared and re-arms at its end by itself.
    if (__atomic_load_n(&extension->scanWorkActive, __ATOMIC_SEQ_CST) == 0) {
        VirtStorArmScanTimer(extension, delayMs);
    }
}

bool VirtStorStopScan(VirtualDeviceExtension* extension, uint32_t waitMs)
{
    VirtStorRequestScanStop(extension);
    return VirtStorWaitScanStop(extension, waitMs);
}

bool VirtStorWaitScanStop(VirtualDeviceExtension* extension, uint32_t waitMs)
{
    if (!extension->scanTimerStarted || __atomic_load_n(&extension->scanWorkActive, __ATOMIC_SEQ_CST) == 0) {
        return true;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<int64_t>(waitMs) * HundredNsPerMs;
    const NTSTATUS status = KeWaitForSingleObject(&extension->scanStopEvent, Executive, KernelMode, FALSE, &timeout);
    NtkrnlDebugPrint("VirtStorStopScan: scan_timer shutdown event: waitStatus: %X...\n", static_cast<uint32_t>(status));
    return status == STATUS_SUCCESS;
}

void VirtStorDrainScan(VirtualDeviceExtension* extension)
{
    VirtStorStopScan(extension, DrainPollMs);
    while (__atomic_load_n(&extension->scanWorkActive, __ATOMIC_SEQ_CST) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<int64_t>(DrainPollMs) * HundredNsPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    extension->scanTimerStarted = 0;
}

// A controller is stopping under members a pass may be using: the scan is held (its pass drained, so no
// pass touches a member while it is unplugged) and resumed afterwards on the layer's adapter. False when
// no scan was running, and then there is nothing to resume.
bool VirtStorHoldScan(VirtualDeviceExtension* extension)
{
    if (extension->minimalMode || !extension->scanTimerStarted || extension->zid == nullptr ||
        __atomic_load_n(&extension->scanStopRequested, __ATOMIC_SEQ_CST) != 0) {
        return false;
    }
    VirtStorStopScan(extension, DrainPollMs);
    while (__atomic_load_n(&extension->scanWorkActive, __ATOMIC_SEQ_CST) != 0) {
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<int64_t>(DrainPollMs) * HundredNsPerMs;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return true;
}

void VirtStorResumeScan(VirtualDeviceExtension* extension)
{
    __atomic_store_n(&extension->scanStopRequested, 0u, __ATOMIC_SEQ_CST);
    VirtStorMoveScanTimer(extension);
}

// ---- shutdown -----------------------------------------------------------------------------------------
// Promotes off on every online drive, all drives sharing one budget that ends before the port's SHUTDOWN
// time-out; a drive still promoting when the budget is spent is reported and left.
static uint64_t stop_promotes_within(zid* z, uint64_t budgetMs)
{
    qx_wait_clock clock;
    qx_wait_clock_start(&clock);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; ++t) {
        tdisk* td = &z->tdisks[t];
        if (td->status == QX_TD_ONLINE) {
            qx_set_tdisk_promotes(td, 0);
        }
    }
    for (uint32_t t = 0; t < QX_MAX_TDISKS; ++t) {
        tdisk* td = &z->tdisks[t];
        if (td->status != QX_TD_ONLINE) {
            continue;
        }
        const uint64_t used = qx_wait_clock_ms(&clock);
        const uint64_t left = used < budgetMs ? budgetMs - used : 0;
        if (left == 0 || qx_wait_promotes_stop(td, static_cast<uint32_t>(left)) != 0) {
            NtkrnlDebugPrint("qx_wrap_on_shutdown: *** Warning, promotes of tdisk %u did not stop within the shutdown "
                             "budget...\n",
                             t);
        }
    }
    return qx_wait_clock_ms(&clock);
}

void qx_wrap_on_shutdown(zid* root)
{
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (root == nullptr || ext == nullptr || ext->minimalMode || !ext->scanTimerStarted) {
        return;
    }
    const uint64_t used = stop_promotes_within(root, VIRTSTOR_SHUTDOWN_BUDGET_MS - VIRTSTOR_SCAN_STOP_WAIT_MS);
    NtkrnlDebugPrint("qx_wrap_on_shutdown: Waiting for scan_timer shutdown event...\n");
    const uint64_t left = used < VIRTSTOR_SHUTDOWN_BUDGET_MS ? VIRTSTOR_SHUTDOWN_BUDGET_MS - used : 0;
    const bool stopped =
        VirtStorStopScan(ext, static_cast<uint32_t>(left < VIRTSTOR_SCAN_STOP_WAIT_MS ? left : VIRTSTOR_SCAN_STOP_WAIT_MS));
    ext->scanTimerStarted = 0;
    NtkrnlDebugPrint("qx_wrap_on_shutdown: scan_timer shutdown event: waitStatus: %X...\n", stopped ? 0u : 0x102u);
}

BOOLEAN VirtStorShutdownThread(VirtualDeviceExtension* extension)
{
    PSCSI_REQUEST_BLOCK srb = VirtStorParkedRequest(extension);
    if (srb == nullptr) {
        return FALSE;
    }
    // The members' caches go with the power: a member whose flush failed leaves the shutdown failed.
    UCHAR status = SRB_STATUS_SUCCESS;
    if (extension->zid != nullptr) {
        qx_wrap_on_shutdown(extension->zid);
        status = VirtStorFlushMembersForPower(extension->zid, "qx_wrap_on_shutdown") == 0 ? SRB_STATUS_SUCCESS
                                                                                          : SRB_STATUS_ERROR;
    }
    SrbSetSrbStatus(srb, status);
    NtkrnlDebugPrint("VirtStorShutdownThread: Shutdown complete: libraryHandle: %X: SrbStatus: %X...\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(extension->zid)), status);
    VirtStorCompleteParked(extension, srb);
    return TRUE;
}

void VirtStorShutdownSlot(void* extension) { VirtStorShutdownThread(static_cast<VirtualDeviceExtension*>(extension)); }
