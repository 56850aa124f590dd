// The tiered-drive layer's life: its record created with the first suitable adapter, the engine started
// by the first controller's post-initialise step and fed the members of every later one, a controller's
// stop taken out of the engine, and everything released when the last controller has stopped.
#include <cstring>

#include "ntkrnl_op.h"
#include "qx_engine.h"
#include "virtstor_host.h"

// Build-time switches.
static constexpr bool LibraryEnabled = true;
// Turning this on skips only the first start: qx_wrap_initialize_wrap then reports TRUE with
// ext->zid still null, and the next qx_wrap_update finds no root and starts the engine itself.
static constexpr bool SkipLibraryStart = false;
static constexpr bool ScanTimerEnabled = true;

static constexpr uint8_t DefaultScale = 2;
static constexpr int64_t FirstStartWaitMs = 500;
static constexpr int64_t HundredNsPerMs = 10000;
static constexpr uint32_t ElementBytes = 192;
static constexpr uint32_t Pool4kBytes = 4096;
static constexpr uint8_t LayerPath = 0;
static const char LayerVersion[] = "2.1.1.137";

// VirtStorHwFindAdapterMin lays a VirtStorObject over a room smaller than the whole type, and
// attach_object writes into its first member record. Fields added ahead of filterObjects would
// push that write past the room, which this stops at build time.
static_assert(offsetof(VirtStorObject, filterObjects) + VIRTSTOR_MINIMAL_FILTER_RECORDS * sizeof(FilterObject) <=
                  VIRTSTOR_MINIMAL_OBJECT_BYTES,
              "minimal mode's object room holds the pools, the aggregate and its one member record");

VirtStorLayerRequestRoutine* VirtStorLayerRequestHook = nullptr;

// Shortens a pointer for the %X prints: 0xFFFFA80012345678 comes out as 12345678. The result is
// for reading only and cannot be turned back into an address on a 64-bit system.
static uint32_t low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- creation ----------------------------------------------------------------------------------------
static void initialize_locks(VirtualDeviceExtension* ext)
{
    KeInitializeSpinLock(&ext->pendingLock);
    KeInitializeSpinLock(&ext->secondLock);
    // A passive-level post-initialise and the power work both wait on this mutex before they
    // change member records, so neither sees the other's half-done rebuild or unplug.
    KeInitializeMutex(&ext->DeferredOpMutex, 0);
    KeInitializeMutex(&ext->NonLocalCommandMutex, 0);
}

// `records`: the member records the object's room holds (all of them, or minimal mode's one).
static void attach_object(VirtualDeviceExtension* ext, VirtStorObject* object, uint32_t records)
{
    // In minimal mode the object has room for fewer records than the type declares, so the loop
    // below must go by this count and not by the array's size.
    ASSERT(records <= VIRTSTOR_FILTER_RECORDS);
    ext->virtStorObject = object;
    object->aggregate.extension = ext;
    object->aggregate.aggregateId = 0;
    for (uint32_t r = 0; r < records; ++r) {
        object->filterObjects[r].extension = ext;
        // Written explicitly because zeroed memory would read as number 0 and not as the marker
        // for no number.
        object->filterObjects[r].UINumber = VIRTSTOR_NO_UINUMBER;
    }
    ext->aggregateCount = 1;
    ext->slotsPerAggregate = VIRTSTOR_AGGREGATE_SLOTS;
}

// What creation took before the companion object, given back when it cannot be had.
static void release_early(VirtualDeviceExtension* ext)
{
    // Creation goes on when the 4 KB pool could not be had, so the pointer may be null here.
    if (ext->pool4k != nullptr) {
        ExFreePoolWithTag(ext->pool4k, QX_TAG_LAYER);
    }
    // The trace buffers are reached through the record and have to go before it.
    NtkrnlFreeTraceBuffers(ext);
    ExFreePoolWithTag(ext, QX_TAG_LAYER);
}

// Returns 1 once the record is complete and published, and 0 with everything taken so far given
// back. The order matters: what can fail comes first, and the host path and the global pointer are
// set only when nothing can fail any more.
ULONG VirtStorHwFindAdapter(PVOID adapter, PPORT_CONFIGURATION_INFORMATION config)
{
    // The record holds spin locks and the power DPC, which are used at DISPATCH_LEVEL and above,
    // so it must come from nonpaged memory.
    VirtualDeviceExtension* ext = static_cast<VirtualDeviceExtension*>(ExAllocatePoolWithTag(
        static_cast<POOL_TYPE>(NonPagedPoolNx | NonPagedPoolCacheAligned), sizeof(VirtualDeviceExtension), QX_TAG_LAYER));
    if (ext == nullptr) {
        NtkrnlDebugPrint("VirtStorHwFindAdapter: Unable to allocate devExt...\n");
        return 0;
    }
    // Later steps read zero as "not yet": a null zid starts the engine, a null powerWork gets
    // prepared, and a clear libraryStarted selects the first-start path.
    memset(ext, 0, sizeof(*ext));
    ext->layerAdapter = adapter;
    ext->localFlushOnly = 1;
    initialize_locks(ext);
    TraceBufferGlobal = qx_wrap_get_trace_buffer(ext);
    ext->pool4k = ExAllocatePoolWithTag(static_cast<POOL_TYPE>(NonPagedPoolNx | NonPagedPoolCacheAligned), Pool4kBytes,
                                        QX_TAG_LAYER);
    ext->Scale = DefaultScale;
    NtkrnlDebugPrint("VirtStorHwFindAdapter: %s: Enter: Instance: %d: Scale: %d: SmallTransfer: %d: ahciMode: %d...\n",
                     LayerVersion, 0, ext->Scale, 0, 0);
    void* object = NtkrnlLayerAllocatePool(ext, sizeof(VirtStorObject), QX_TAG_LAYER);
    if (object == nullptr) {
        // A layer without its companion is no layer: nothing stays published.
        NtkrnlDebugPrint("VirtStorHwFindAdapter: Unable to allocate VirtStorObject...\n");
        // release_early frees this record's trace buffers, so the global must not go on pointing
        // at one. It is cleared only if it still names this record's buffer.
        if (TraceBufferGlobal == ext->traceBuffer) {
            TraceBufferGlobal = nullptr;
        }
        release_early(ext);
        return 0;
    }
    memset(object, 0, sizeof(VirtStorObject));
    // Kept apart from virtStorObject, which is the pointer for use: teardown frees through this
    // one. Minimal mode leaves it null because its object lies inside the adapter's own memory.
    ext->virtStorObjectAllocation = object;
    attach_object(ext, static_cast<VirtStorObject*>(object), VIRTSTOR_FILTER_RECORDS);
    __atomic_add_fetch(&ext->layerAllocations, 1u, __ATOMIC_RELAXED);
    NtkrnlDebugPrint("VirtStorHwFindAdapter: Allocated VirtStorObject: %X: allocationSize: %d: Initial: %X...\n", low32(object),
                     static_cast<int32_t>(sizeof(VirtStorObject)), low32(object));
    NtkrnlDebugPrint("VirtStorHwFindAdapter:           devExt:         %X: size:           %d...\n", low32(ext),
                     static_cast<int32_t>(sizeof(VirtualDeviceExtension)));
    // Must be set before VirtStorPreparePowerWork, which ties the power work item to this driver
    // object.
    ext->driverObject = DriverObjectGlobal;
    ext->MaxOpDepth = config->MaxNumberOfIO;
    // Used again when a capabilities query arrives: the layer then sets this depth on the queried
    // unit.
    ext->MaxOpDepthPerLun = config->MaxIOsPerLun;
    NtkrnlDebugPrint("VirtStorUpdateIoParams: Complete: MaxOpDepth: %u: MaxOpDepthPerLun: %u: InitialLunQueueDepth: %u...\n",
                     ext->MaxOpDepth, ext->MaxOpDepthPerLun, config->InitialLunQueueDepth);
    // Without its power work no stop would ever be unplugged: a layer without it is no layer.
    if (!VirtStorPreparePowerWork(ext)) {
        NtkrnlDebugPrint("VirtStorHwFindAdapter: ***No power work item: layer not created...\n");
        // The companion goes back through the layer's allocator, which takes the record as an
        // argument, so it is freed before release_early frees the record.
        NtkrnlLayerFreePool(ext, object, QX_TAG_LAYER);
        if (TraceBufferGlobal == ext->traceBuffer) {
            TraceBufferGlobal = nullptr;
        }
        release_early(ext);
        return 0;
    }
    VirtStorResetHostCounts();
    VirtStorInstallHostPath();
    // The release store comes last, so a reader that loads the pointer with acquire order also
    // sees every field written above.
    __atomic_store_n(&VirtStorDevExt, ext, __ATOMIC_RELEASE);
    return 1;
}

// Takes no pool and cannot fail: the record is laid directly behind the NVMe extension in the
// adapter's memory, so the caller must have reserved VIRTSTOR_MINIMAL_RECORD_BYTES there. The
// mutexes, the power work and the 4 KB pool are not set up, which is why code that needs them
// tests minimalMode first.
ULONG VirtStorHwFindAdapterMin(PVOID adapter, uint32_t instance)
{
    uint8_t* record = static_cast<uint8_t*>(adapter) + NVME_ADAPTER_EXTENSION_SIZE;
    memset(record, 0, VIRTSTOR_MINIMAL_RECORD_BYTES);
    VirtualDeviceExtension* ext = reinterpret_cast<VirtualDeviceExtension*>(record);
    ext->minimalMode = 1;
    // The arena is the tail of the record: it starts VIRTSTOR_MINIMAL_ARENA_BYTES before the
    // record's end and runs exactly up to it.
    ext->arenaNext = record + VIRTSTOR_MINIMAL_RECORD_BYTES - VIRTSTOR_MINIMAL_ARENA_BYTES;
    ext->arenaAvailable = VIRTSTOR_MINIMAL_ARENA_BYTES;
    ext->layerAdapter = adapter;
    ext->instance = instance;
    ext->driverObject = nullptr;
    attach_object(ext, reinterpret_cast<VirtStorObject*>(record + VIRTSTOR_MINIMAL_LEADING_BYTES),
                  VIRTSTOR_MINIMAL_FILTER_RECORDS);
    NtkrnlDebugPrint("VirtStorHwFindAdapterMin: %s: Enter: Instance: %d...\n", LayerVersion, instance);
    NtkrnlDebugPrint("VirtStorHwFindAdapterMin: Provisioned VirtStorObject: %X: size: %d...\n", low32(ext->virtStorObject),
                     static_cast<int32_t>(VIRTSTOR_MINIMAL_OBJECT_BYTES));
    NtkrnlDebugPrint("VirtStorHwFindAdapterMin: Provisioned devExt:         %X: size: %d...\n", low32(ext),
                     static_cast<int32_t>(VIRTSTOR_MINIMAL_RECORD_BYTES));
    NtkrnlDebugPrint("VirtStorFindAdapterMin: Redirected initialization...\n");
    VirtStorInstallHostPath();
    // The global now points into this adapter's extension. leave_layer therefore withdraws it as
    // soon as this adapter leaves.
    __atomic_store_n(&VirtStorDevExt, ext, __ATOMIC_RELEASE);
    return 1;
}

// ---- engine start and update -------------------------------------------------------------------------
// The engine's first start; `prefix` names the caller in the lines.
static BOOLEAN start_engine(VirtualDeviceExtension* ext, const char* prefix)
{
    const bool pools = NtkrnlDynInitialize(ext);
    void* element = qx_wrap_dynamic_malloc(ext, ElementBytes, 0, 0);  // primes the lookaside
    // A failed priming is passed over; whether the engine starts depends on the pools and the
    // engine's own answer.
    if (element != nullptr) {
        qx_wrap_dynamic_free(ext, element);
    }
    // Without its pools no request of the engine could be served.
    zid* root = pools && VirtStorEngine.startEngine != nullptr ? VirtStorEngine.startEngine(ext, ext->minimalMode) : nullptr;
    if (root == nullptr) {
        // The next controller's post-initialise tries again.
        NtkrnlDebugPrint("%s: ***Tiering library not started: DevExt: %X...\n", prefix, low32(ext));
        // zid stays null here while VirtStorPostInitialize still sets libraryStarted. The next
        // controller therefore goes through qx_wrap_update, which finds no root and comes back to
        // this function.
        return FALSE;
    }
    // Stored before the bus change is reported, because that notice makes StorPort enumerate the
    // bus again and the engine should be reachable by then.
    ext->zid = root;
    NtkrnlDebugPrint("%s: Initialized tiering library: LibraryHandle(zid): %X: on DevExt: %X...\n", prefix, low32(root),
                     low32(ext));
    NtkrnlDebugPrint("%s: +++BusChangeDetected: path: %d...\n", prefix, LayerPath);
    NtkrnlLoadedHold hold;
    // The hold keeps the adapter from going away during the notification: a leaving controller is
    // dropped from the table and then waits for such holds to end. It is released below even when
    // no adapter was found.
    PVOID adapter = NtkrnlHoldLayerAdapter(ext, &hold);
    if (adapter != nullptr) {
        StorPortNotification(BusChangeDetected, adapter, LayerPath);
    }
    NtkrnlReleaseLoaded(&hold);
    // The engine can be started by either of two callers, and the scanTimerStarted test keeps a
    // running timer from being armed twice.
    if (ScanTimerEnabled && !ext->minimalMode && !ext->scanTimerStarted) {
        NtkrnlDebugPrint("%s: Initiating qx_wrap_scan_timer...\n", prefix);
        VirtStorArmScanTimer(ext, root->timer);
    }
    return TRUE;
}

BOOLEAN qx_wrap_initialize_wrap(VirtualDeviceExtension* extension)
{
    if (!LibraryEnabled) {
        return FALSE;
    }
    if (SkipLibraryStart) {
        return TRUE;
    }
    return start_engine(extension, "qx_wrap_initialize_wrap");
}

// Adds the members found by the last rebuild to a running engine, or starts the engine if there is
// none. TRUE says only that the library is enabled: it is returned after a failed start too.
BOOLEAN qx_wrap_update(VirtualDeviceExtension* extension, uint8_t aggregateId, uint8_t resynthesize)
{
    if (!LibraryEnabled) {
        return FALSE;
    }
    zid* root = extension->zid;
    if (root == nullptr) {
        start_engine(extension, "qx_wrap_update");
        return TRUE;
    }
    NtkrnlDebugPrint("qx_wrap_update: Tiering library already initialized: adding additional pdisks to zid...\n");
    const uint8_t added = qx_wrap_add_to_config(root, aggregateId);
    // With nothing added there is no new member to scan for, so the scan is skipped, but the loop
    // below still refreshes the numbers.
    if (added != 0 && resynthesize) {
        NtkrnlDebugPrint("qx_wrap_update: Added %d additional pdisks: resysnthesizing...\n", added);
        if (VirtStorEngine.scanNewVdevs != nullptr) {
            VirtStorEngine.scanNewVdevs(root, 0);
        }
    }
    for (uint32_t p = 0; root->pdisks != nullptr && p < QX_MAX_PDISKS; ++p) {
        FilterObject* filter = static_cast<FilterObject*>(root->pdisks[p].dev_handle);
        // The link must hold both ways. A pdisk entry whose filter has since been bound to another
        // entry is passed over, so it cannot overwrite that filter's number with its own.
        if (filter != nullptr && filter->pHandle == &root->pdisks[p]) {
            filter->pdiskWord = root->pdisks[p].num;
        }
    }
    return TRUE;
}

// ---- post-initialise -----------------------------------------------------------------------------------
// The first call in the full layer: a settling pause for the controllers, then the large-memory heaps.
static void prepare_memory(VirtualDeviceExtension* ext)
{
    NtkrnlDebugPrint("VirtStorPostInitialize: Executing: Scale: %d...\n", ext->Scale);
    // A timed wait is only allowed at passive level.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        KEVENT settle;
        KeInitializeEvent(&settle, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        // A negative timeout is relative and counts units of 100 ns: 500 * 10000 gives -5000000,
        // half a second. Nothing signals the event, so the wait always lasts the full time.
        timeout.QuadPart = -FirstStartWaitMs * HundredNsPerMs;
        KeWaitForSingleObject(&settle, Executive, KernelMode, FALSE, &timeout);
    }
    // A failure is only logged, and the engine start goes on without the large heaps.
    if (!NtkrnlInitializeLargeMemory(ext)) {
        NtkrnlDebugPrint("VirtStorPostInitialize: ***No large memory: Scale: %d...\n", ext->Scale);
    }
    NtkrnlDebugPrint("VirtStorPostInitialize: Initialized memory: Scale: %d: HeapCount: %d: CurrentHeap: %d...\n", ext->Scale,
                     ext->heapCount, ext->currentHeap);
}

// Aggregate 0 rebuilt from the controllers loaded now.
static void rebuild_aggregate(VirtualDeviceExtension* ext)
{
    AggregateObject* aggregate = &ext->virtStorObject->aggregate;
    NtkrnlDebugPrint("VirtStorPostInitialize: Looking for internal ports: aggregateId: %d...\n", aggregate->aggregateId);
    // Set again on each rebuild, since the layer's adapter may have been replaced since the last
    // one.
    aggregate->FilterDeviceObject = ext->layerAdapter;
    const int32_t count = NtkrnlGetDeviceRelations(aggregate);
    // Geometry is set up for an empty result too; only the aggregation itself depends on a device
    // having been found.
    VirtStorInitializeGeometry(aggregate);
    if (count > 0) {
        NtkrnlDebugPrint("VirtStorPostInitialize: %d branded devices: aggregateId: %d...\n", count, aggregate->aggregateId);
        // The reference is a single byte, so it holds counts up to 255.
        aggregate->AggregationRef = static_cast<uint8_t>(count);
        if (VirtStorAggregatePort(aggregate)) {
            VirtStorInitializeAggregate(aggregate);
        }
    } else {
        NtkrnlDebugPrint("VirtStorPostInitialize: No branded devices: aggregateId: %d...\n", aggregate->aggregateId);
    }
    VirtStorMarkAggregateObjects(aggregate);
}

// Used for every controller after the first and by the power work for restarted NVMe controllers.
// The aggregate is rebuilt first because qx_wrap_update feeds the engine from it.
void VirtStorRebuildMembers(VirtualDeviceExtension* ext)
{
    rebuild_aggregate(ext);
    NtkrnlDebugPrint("VirtStorPostInitialize: Initializing library: aggregateCount: %d...\n", ext->aggregateCount);
    qx_wrap_update(ext, 0, 1);
}

void VirtStorAdoptAdapter(VirtualDeviceExtension* ext, PNVMeAdapterExtension controller)
{
    PVOID current = __atomic_load_n(&ext->layerAdapter, __ATOMIC_ACQUIRE);
    // A loaded adapter keeps its role. In minimal mode the record lives inside its adapter, so no
    // other controller can take over. A null adapter, left when the last candidate went, is always
    // replaced.
    if (ext->minimalMode || (current != nullptr && NtkrnlControllerLoaded(current))) {
        return;
    }
    NtkrnlDebugPrint("VirtStorPostInitialize: layer adapter %X replaced by %X...\n", low32(current), low32(controller));
    // VirtStorMoveScanTimer is given only the record, so the new adapter has to be stored in it
    // first.
    __atomic_store_n(&ext->layerAdapter, static_cast<void*>(controller), __ATOMIC_RELEASE);
    VirtStorMoveScanTimer(ext);
}

void VirtStorPostInitialize(PNVMeAdapterExtension controller)
{
    VirtualDeviceExtension* ext = __atomic_load_n(&VirtStorDevExt, __ATOMIC_ACQUIRE);
    if (ext == nullptr || ext->virtStorObject == nullptr) {
        return;
    }
    // Records change under the lock the power work's unplug holds, and a stop recorded before is
    // unplugged first: a record still bound to a stopped controller is never taken over.
    const bool full = !ext->minimalMode && KeGetCurrentIrql() == PASSIVE_LEVEL;
    // Minimal mode has no initialised mutex, and above passive level a wait is not allowed; in
    // both cases the work below runs without the lock.
    if (full) {
        KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
        VirtStorUnplugStopped(ext);
        VirtStorAdoptAdapter(ext, controller);
    }
    // True only for the first controller in the full layer, so the pause and the heaps come once,
    // ahead of the engine start that follows.
    if (!ext->libraryStarted && !ext->minimalMode) {
        prepare_memory(ext);
    }
    if (ext->libraryStarted) {
        VirtStorRebuildMembers(ext);
    } else {
        rebuild_aggregate(ext);
        NtkrnlDebugPrint("VirtStorPostInitialize: Initializing library: aggregateCount: %d...\n", ext->aggregateCount);
        qx_wrap_initialize_wrap(ext);
        // Set whatever the start returned. If controller one fails to start the engine, controller
        // two skips prepare_memory, rebuilds the members and retries the start through
        // qx_wrap_update.
        ext->libraryStarted = 1;
        NtkrnlDebugPrint("VirtStorPostInitialize: Fully initialized...\n");
    }
    if (full) {
        KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
    }
}

void VirtStorControllerInitialized(PNVMeAdapterExtension controller)
{
    // Tested before the life lock is taken: leaving only records the stop and kicks the power
    // work, which takes that lock itself.
    if (!NtkrnlControllerUp(controller)) {
        // No member candidate and no post-initialise: a failed bring-up is a way out.
        NtkrnlDebugPrint("VirtStorPostInitialize: ***controller %X did not come up: it leaves...\n", low32(controller));
        VirtStorControllerLeaves(controller);
        return;
    }
    // The result is handed back to the unlock, so that only a lock really taken is released.
    const bool locked = VirtStorLockLife();
    VirtStorPostInitialize(controller);
    VirtStorUnlockLife(locked);
}

// ---- teardown ------------------------------------------------------------------------------------------
static void free_work_items(VirtualDeviceExtension* ext)
{
    for (uint32_t i = 0; i < VIRTSTOR_WORK_ITEMS; ++i) {
        if (ext->workItem[i].ioWorkItem != nullptr) {
            NtkrnlDebugPrint("VirtStorFreeResources: Freeing WorkItem%u: %X...\n", i, low32(ext->workItem[i].ioWorkItem));
            IoFreeWorkItem(ext->workItem[i].ioWorkItem);
            ext->workItem[i].ioWorkItem = nullptr;
        }
    }
    // Only the records behind the member records are visited. They lie inside virtStorObject, so
    // this must run before that object is freed.
    for (uint32_t s = VIRTSTOR_MEMBER_RECORDS; s < VIRTSTOR_FILTER_RECORDS; ++s) {
        FilterObject* slot = &ext->virtStorObject->filterObjects[s];
        if (slot->deferred.workItem != nullptr) {
            NtkrnlDebugPrint("VirtStorFreeResources: Freeing WorkItem1: %X...\n", low32(slot->deferred.workItem));
            IoFreeWorkItem(slot->deferred.workItem);
            slot->deferred.workItem = nullptr;
        }
    }
}

static void free_tracked_pool(VirtualDeviceExtension* ext)
{
    // Takes back what is still in the engine's table. It runs after releaseEngine, since the
    // engine could otherwise touch memory already freed here.
    for (uint32_t i = 0; i < ext->poolCount; ++i) {
        void* block = reinterpret_cast<void*>(static_cast<uintptr_t>(ext->poolTable[i].address));
        if (block != nullptr) {
            NtkrnlDebugPrint("VirtStorFreeResources: Freeing NonPagedAllocation: %X: size: %d...\n", low32(block),
                             ext->poolTable[i].size);
            NtkrnlLayerFreePool(ext, block, QX_TAG_ENGINE);
        }
    }
    ext->poolCount = 0;
    ext->poolBytes = 0;
}

// Must run at passive level, as it waits. It returns nothing: run_steps learns that the layer was
// freed by seeing that the global no longer points to this record.
void VirtStorFreeResources(VirtualDeviceExtension* extension)
{
    VirtualDeviceExtension* ext = extension;
    // A powered-down layer is kept for the power-up that follows; run_steps clears both marks
    // first when the last controller was removed meanwhile. A minimal record is not pool memory
    // and goes with its adapter.
    if (ext == nullptr || ext->inHibernate || ext->inPowerDown || ext->minimalMode) {
        return;
    }
    // Both counts are needed. A leaving controller drops out of the table first and is unplugged
    // later: with 0 loaded and 1 stop pending the layer stays, and once the unplug brings the
    // stops to 0 it may go.
    if (NtkrnlLoadedControllerCount() != 0 || __atomic_load_n(&ext->stopsPending, __ATOMIC_ACQUIRE) != 0) {
        NtkrnlDebugPrint("IGNORE FREE RESOURCES\n");
        return;
    }
    NtkrnlDebugPrint("CONTINUE WITH FREE RESOURCES\n");
    if (ext->virtStorObject == nullptr) {
        NtkrnlDebugPrint("VirtStorFreeResources: NULL VirtStorObject...\n");
        return;
    }
    // A scan pass still running holds the engine and the scan's work-item record.
    VirtStorDrainScan(ext);
    // Unpublish first, then wait. A controller on its way out counts itself in before it reads
    // this pointer, so it either finds null or is waited for by VirtStorAwaitLeaves.
    __atomic_store_n(&VirtStorDevExt, static_cast<VirtualDeviceExtension*>(nullptr), __ATOMIC_SEQ_CST);
    VirtStorAwaitLeaves();
    if (NtkrnlLoadedControllerCount() != 0 || __atomic_load_n(&ext->stopsPending, __ATOMIC_ACQUIRE) != 0) {
        // A controller left while the record was being unpublished and recorded its stop: the power work
        // it kicked unplugs it and frees the layer then. The scan stays drained: no controller is left.
        __atomic_store_n(&VirtStorDevExt, ext, __ATOMIC_SEQ_CST);
        NtkrnlDebugPrint("IGNORE FREE RESOURCES: a controller left meanwhile\n");
        return;
    }
    // The power DPC is part of the record, so it is removed and flushed before anything is freed.
    // When the work item itself is the caller, its block stays until power_worker frees it on the
    // way out.
    VirtStorReleasePowerWork(ext);
    if (ext->zid != nullptr && VirtStorEngine.releaseEngine != nullptr) {
        VirtStorEngine.releaseEngine(ext->zid);
    }
    ext->zid = nullptr;
    free_work_items(ext);
    free_tracked_pool(ext);
    NtkrnlDeallocateLargeMemory(ext);
    NtkrnlDebugPrint("VirtStorFreeResources: Freeing InitialVirtStorObject: %X...\n", low32(ext->virtStorObjectAllocation));
    // The free call still needs the record, which is why the record itself outlives everything it
    // owns.
    NtkrnlLayerFreePool(ext, ext->virtStorObjectAllocation, QX_TAG_LAYER);
    ext->virtStorObjectAllocation = nullptr;
    ext->virtStorObject = nullptr;
    if (ext->pool4k != nullptr) {
        ExFreePoolWithTag(ext->pool4k, QX_TAG_LAYER);
        ext->pool4k = nullptr;
    }
    NtkrnlDebugPrint("VirtStorFreeResources: Freeing trace buffer: %X...\n", low32(ext->traceBuffer));
    NtkrnlFreeTraceBuffers(ext);
    NtkrnlDebugPrint("Done with free\n");
    // From here on the record may not be read; the caller only compares its address.
    ExFreePoolWithTag(ext, QX_TAG_LAYER);
    __atomic_store_n(&LoadedControllerTable[0], static_cast<PVOID>(nullptr), __ATOMIC_RELEASE);
    NtkrnlDebugPrint("Free devext\n");
}
