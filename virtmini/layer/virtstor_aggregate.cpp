// The aggregate of member records: geometry, the end-to-end layout that is reported, marking, the
// deferred operations that re-probe or brand members, the stop of a controller and the hiding of a
// member's own path.
#include <cstring>

#include "ahciStd.h"
#include "ntkrnl_op.h"
#include "qx_engine.h"
#include "scsi.h"
#include "virtstor_host.h"

// Turns the capacity data of the member slots into block limits and a concatenated layout,
// completes the pending request behind each deferred operation, and keeps track of which
// controllers may still be touched. VirtStorAggregateInitialize runs its steps in a fixed order:
// signatures, geometry, the countdown in AggregationRef, the layout, the engine update, then the
// completion. Geometry leaves the last reported block out of a member's limits, and branding
// writes to that block. Bus changes and the hiding of NVMe paths run under a counted hold, which
// NtkrnlAwaitLoadedHolds waits out. Unplugging marks member records stale instead of removing
// them, and the other routines test that mark.
VirtStorEngineCalls VirtStorEngine = {};

static constexpr uint32_t DefaultBlockLength = 512;
static constexpr uint32_t BlockBytes4096 = 4096;
static constexpr uint8_t DdfSignatureBytes[4] = {0xDE, 0x11, 0xDE, 0x11};
static constexpr uint32_t BrandTextOffset = 8;
static constexpr uint32_t MemberPath = 0;  // a controller's own namespace answers on path 0

static uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Works from the capacity data already stored in each record and sends no command. It may run
// again over the same members: the limits are recomputed, while a member is counted and bound to
// the aggregate only the first time. Null and stale slots are skipped, so their entries in the
// Object arrays keep their earlier values.
void VirtStorInitializeGeometry(AggregateObject* aggregate)
{
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        if (filter == nullptr || filter->stale) {
            continue;
        }
        filter->objectId = static_cast<uint8_t>(slot);
        uint64_t lastLba;
        uint32_t blockLength;
        // The data has the layout of READ CAPACITY(16), an 8-byte last address and then a 4-byte
        // block length, or of READ CAPACITY(10), 4 bytes each. Both are big-endian.
        if (filter->LargeCDB) {
            lastLba = (uint64_t(be32(filter->capacityData)) << 32) | be32(filter->capacityData + 4);
            blockLength = be32(filter->capacityData + 8);
            // A nonzero high half takes precedence over the capacity data, and the block length is
            // then counted as 512 whatever the capacity data said.
            if (filter->identifyMaxLbaHigh != 0) {
                lastLba = (uint64_t(filter->identifyMaxLbaHigh) << 32) | filter->identifyMaxLbaLow;
                blockLength = DefaultBlockLength;
            }
        } else {
            lastLba = be32(filter->capacityData);
            blockLength = be32(filter->capacityData + 4);
        }
        // A zero length would make later divisions by the block length fail, so it becomes 512
        // before it is stored.
        if (blockLength == 0) {
            blockLength = DefaultBlockLength;
        }
        // The limit is one below the last reported address, which reserves that block for the
        // brand. With a last address of 0x1000 the limit is 0xFFF, ObjectBlockCountEx is 0x1000
        // (blocks 0 to 0xFFF), and write_brand targets 0x1000.
        filter->maxLba = static_cast<uint32_t>(lastLba) - 1;
        filter->maxLbaEx = lastLba - 1;
        if (filter->LargeCDB && filter->identifyMaxLbaHigh != 0) {
            // The address does not fit 32 bits here, so the short limit is pinned rather than cut.
            // The value 0xFFFFFFFE still lets maxLba + 1 be formed without wrapping to 0; maxLbaEx
            // carries the real limit.
            filter->maxLba = 0xFFFFFFFEu;
        }
        filter->geometryExtension = aggregate->extension;
        NtkrnlDebugPrint("VirtStorInitializeGeometry: objectId: %d: maxLba: %X: maxLbaExLo: %X: maxLbaExHi: %X: blockLength: "
                         "%X: LargeCDB: %d...\n",
                         slot, filter->maxLba, static_cast<uint32_t>(filter->maxLbaEx),
                         static_cast<uint32_t>(filter->maxLbaEx >> 32), blockLength, filter->LargeCDB);
        aggregate->ObjectLbaMax[slot] = filter->maxLba;
        aggregate->ObjectLbaMaxEx[slot] = filter->maxLbaEx;
        aggregate->ObjectBlockCount[slot] = slot == 0 ? filter->maxLba : filter->maxLba + 1;
        aggregate->ObjectBlockCountEx[slot] = filter->maxLbaEx + 1;
        aggregate->ObjectBlockLength[slot] = blockLength;
        // The null test makes this a one-time step, so ObjectCount does not grow when geometry is
        // computed again. The link set here is also what the piece builder follows to find the
        // member's block length.
        if (filter->aggregate == nullptr) {
            filter->aggregate = aggregate;
            ++aggregate->ObjectCount;
        }
    }
}

// Counts AggregationRef down by one for each signed member and reports true when it reaches zero.
// With a count of 2 and signed members in slots 0 and 3, slot 0 leaves 1 and slot 3 leaves 0,
// which returns true. The countdown uses the count up, so the caller must set AggregationRef
// afresh before each new round.
bool VirtStorAggregatePort(AggregateObject* aggregate)
{
    // Once the layout is done the count is left alone; a caller that wants a new layout clears
    // this flag first.
    if (aggregate->aggregated) {
        return true;
    }
    NtkrnlDebugPrint("VirtStorAggregatePort: Executing: AggregationRef: %d...\n", aggregate->AggregationRef);
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        if (filter != nullptr && filter->signedDevice && --aggregate->AggregationRef == 0) {
            return true;
        }
    }
    return false;
}

// Places the members one after another in a single address range. It reads the arrays that
// VirtStorInitializeGeometry fills, so geometry must have run first.
void VirtStorInitializeAggregate(AggregateObject* aggregate)
{
    aggregate->aggregated = 1;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < aggregate->ObjectCount && i < VIRTSTOR_AGGREGATE_SLOTS; ++i) {
        // Each member starts one past the end of the one before it: if member 0 starts at 0 and
        // has an ObjectLbaMax of 99, member 1 starts at 100.
        aggregate->ObjectVirtLba[i] = i == 0 ? 0 : aggregate->ObjectVirtLba[i - 1] + aggregate->ObjectLbaMax[i - 1] + 1;
        sum += aggregate->ObjectBlockCount[i];
        NtkrnlDebugPrint("VirtStorInitializeAggregate: Object: %d: ObjectLbaMax: %X: ObjectVirtLba: %X: ObjectBlockCount: %X...\n",
                         i, aggregate->ObjectLbaMax[i], aggregate->ObjectVirtLba[i], aggregate->ObjectBlockCount[i]);
    }
    aggregate->AggregationLbaMax = static_cast<uint32_t>(sum - 1);
    NtkrnlDebugPrint("VirtStorInitializeAggregate: AggregationComplete: AggregationLbaMax: %X...\n", aggregate->AggregationLbaMax);
}

// The mark is sticky: a marked member is passed over on later calls. A member that is not valid
// loses its UINumber but stays unmarked, so a later call looks at it again.
void VirtStorMarkAggregateObjects(AggregateObject* aggregate)
{
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        if (filter == nullptr || filter->marked) {
            continue;
        }
        if (filter->valid) {
            filter->marked = 1;
        } else {
            filter->UINumber = VIRTSTOR_NO_UINUMBER;
        }
    }
}

// Completes and clears the pending request of a deferred operation; false without one.
static bool finish_pending(VirtualDeviceExtension* ext, UCHAR status)
{
    PSCSI_REQUEST_BLOCK pending = ext->pendingSrb;
    ASSERT(pending != nullptr);
    // Where ASSERT compiles to nothing, this test alone keeps a null request from being used.
    if (pending == nullptr) {
        return false;
    }
    // The status must be in place before the completion, because the request goes back to its
    // owner there. The pending slot is cleared afterwards, so the same request is not completed a
    // second time.
    SrbSetSrbStatus(pending, status);
    NtkrnlCompleteSrb(pending);
    NtkrnlClearPendingSrb(ext);
    return true;
}

// Returns false only when there was no request to complete; finding no signed member still
// completes the request with success.
bool VirtStorAggregateInitialize(AggregateObject* aggregate)
{
    VirtualDeviceExtension* ext = aggregate->extension;
    NtkrnlDebugPrint("VirtStorAggregateInitialize: Initiating aggregatation process for aggregateId: %d: pendingSrb: %X...\n",
                     aggregate->aggregateId, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ext->pendingSrb)));
    uint8_t count = 0;
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        // Both conditions must hold for a skip: a directly coupled member has its signature read
        // even without a pdo.
        if (filter == nullptr || (filter->pdo == nullptr && filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL)) {
            continue;
        }
        if (NtkrnlGetDeviceSignature(filter)) {
            ++count;
        }
    }
    if (count != 0) {
        NtkrnlDebugPrint("NtkrnlGetEligibleDevices: Detected %d eligible devices: AggregateId: %d...\n", count,
                         aggregate->aggregateId);
    } else {
        NtkrnlDebugPrint("NtkrnlGetEligibleDevices: NO eligible devices: AggregateId: %d...\n", aggregate->aggregateId);
    }
    // Set before VirtStorAggregatePort, which counts this value down to decide that all signed
    // members are present.
    aggregate->AggregationRef = count;
    VirtStorInitializeGeometry(aggregate);
    if (count != 0) {
        // Without this reset a second run would return early from VirtStorAggregatePort and never
        // start a new countdown. With no eligible member the flag and the earlier layout stay as
        // they were.
        aggregate->aggregated = 0;
        if (VirtStorAggregatePort(aggregate)) {
            VirtStorInitializeAggregate(aggregate);
        }
    }
    // Runs in either case, after geometry and layout have settled, so the engine is told of the
    // aggregate before the waiting request completes.
    qx_wrap_update(ext, aggregate->aggregateId, 0);
    return finish_pending(ext, SRB_STATUS_SUCCESS);
}

// The request ends with success whatever the check finds; false means only that no request was
// pending.
bool VirtStorRefreshInfo(AggregateObject* aggregate)
{
    NtkrnlCheckMbr(aggregate);
    return finish_pending(aggregate->extension, SRB_STATUS_SUCCESS);
}

// One-block WRITE(16) or WRITE(10) of the brand block at the block after maxLba.
static NTSTATUS write_brand(FilterObject* filter, uint32_t blockLength)
{
    VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    uint8_t* data = filter->sectorBuffer;
    // On a 4096-byte member the command transfers a whole block, more than the sector buffer
    // supplies. The sector is copied to the start of the layer's scratch block, and the zeroing
    // keeps older scratch contents off the disk.
    if (blockLength == BlockBytes4096 && !ext->minimalMode) {
        data = ext->virtStorObject->scratch;
        memset(data, 0, BlockBytes4096);
        memcpy(data, filter->sectorBuffer, VIRTSTOR_SECTOR_BYTES);
    } else if (blockLength != DefaultBlockLength) {
        // Block lengths other than 512 and 4096, and 4096 in minimal mode, are refused before a
        // command is built.
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    uint8_t cdb[16] = {};
    uint8_t length;
    if (filter->LargeCDB) {
        const uint64_t lba = filter->maxLbaEx + 1;
        cdb[0] = SCSIOP_WRITE16;
        // The address goes in big-endian, with its highest byte in cdb[2] and its lowest in
        // cdb[9].
        for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
        // Low byte of the 4-byte transfer length in bytes 10 to 13: one block.
        cdb[13] = 1;
        length = 16;
    } else {
        const uint32_t lba = filter->maxLba + 1;
        cdb[0] = SCSIOP_WRITE;
        // For address 0x12345678 bytes 2 to 5 become 12 34 56 78.
        for (int i = 0; i < 4; ++i) cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
        cdb[8] = 1;
        length = 10;
    }
    return VirtStorIssueOnFlushContext(filter, cdb, length, data, blockLength, false);
}

// The target number of the pending request names the slot to brand; its path is only printed.
// Geometry must have run for the member, since the write address comes from its limits. A pending
// request is completed on each way out, with an error if the member is unusable or the write
// fails.
bool VirtStorBrandDevice(AggregateObject* aggregate)
{
    VirtualDeviceExtension* ext = aggregate->extension;
    PSCSI_REQUEST_BLOCK pending = ext->pendingSrb;
    ASSERT(pending != nullptr);
    if (pending == nullptr) {
        return false;
    }
    UCHAR path, target, lun;
    SrbGetPathTargetLun(pending, &path, &target, &lun);
    FilterObject* filter = target < VIRTSTOR_AGGREGATE_SLOTS ? aggregate->objects[target] : nullptr;
    if (filter == nullptr || filter->stale || (filter->pdo == nullptr && filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL)) {
        NtkrnlDebugPrint("VirtStorBrandDevice: Request to brand device for stale object: aggregateId: %d: objectId: %d: "
                         "Stale: %d: PDO: %X...\n",
                         path, target, filter != nullptr ? filter->stale : 1, 0u);
        return finish_pending(ext, SRB_STATUS_ERROR);
    }
    // Only the signature and the text are laid over the sector buffer; its other bytes go to the
    // disk as they are.
    memcpy(filter->sectorBuffer, DdfSignatureBytes, sizeof(DdfSignatureBytes));
    memcpy(filter->sectorBuffer + BrandTextOffset, VIRTSTOR_BRAND_TEXT, VIRTSTOR_BRAND_TEXT_BYTES);
    const uint32_t blockLength = aggregate->ObjectBlockLength[target] != 0 ? aggregate->ObjectBlockLength[target] : DefaultBlockLength;
    NtkrnlDebugPrint("VirtStorBrandDevice: Issuing branding op: aggregateId: %d: objectId: %d: maxLba: %X: maxLbaExLo: %X: "
                     "maxLbaExHi: %X: blockLength: %d: LargeCDB: %d..\n",
                     path, target, filter->maxLba, static_cast<uint32_t>(filter->maxLbaEx),
                     static_cast<uint32_t>(filter->maxLbaEx >> 32), blockLength, filter->LargeCDB);
    const NTSTATUS status = write_brand(filter, blockLength);
    NtkrnlDebugPrint("VirtStorBrandDevice: Device branding op complete: status: %X: AggregateObject: %X: FilterObject: %X: "
                     "PDO: %X...\n",
                     status, 0u, 0u, 0u);
    return finish_pending(ext, status == STATUS_SUCCESS ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR);
}

// Compares addresses and never reads through the pointer, so it may be asked about a controller
// whose extension is gone. A null pointer matches no slot. The answer can be out of date at once
// unless the caller is inside a hold.
bool NtkrnlControllerLoaded(PVOID controller)
{
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        const PVOID loaded = NtkrnlLoadedController(i);
        if (loaded != nullptr && loaded == controller) {
            return true;
        }
    }
    return false;
}

// Holds taken and not yet released, over every controller: a way out waits for all of them.
static uint32_t LoadedHolds;
static constexpr ULONG LoadedHoldPollUs = 1;

// Takes a hold and tells whether the controller is still in the table. The hold is counted even
// when the answer is false, so each call needs its NtkrnlReleaseLoaded, and the controller may be
// touched only between the two and only after true.
bool NtkrnlHoldLoaded(PVOID controller, NtkrnlLoadedHold* hold)
{
    hold->raised = 0;
    // Raised before counting: a counted thread preempted below DISPATCH_LEVEL could leave a waiter
    // on the same processor spinning for a release that cannot run. A caller already at that level
    // is left as it is, and raised stays 0.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        KeRaiseIrql(DISPATCH_LEVEL, &hold->oldIrql);
        hold->raised = 1;
    }
    // Counted before the look: a way out either sees the count or has dropped the controller first.
    __atomic_add_fetch(&LoadedHolds, 1u, __ATOMIC_SEQ_CST);
    return controller != nullptr && NtkrnlControllerLoaded(controller);
}

void NtkrnlReleaseLoaded(NtkrnlLoadedHold* hold)
{
    // Released in the reverse order of taking: the count drops first, so the thread cannot be
    // preempted while it still counts as a holder.
    __atomic_sub_fetch(&LoadedHolds, 1u, __ATOMIC_SEQ_CST);
    if (hold->raised) {
        KeLowerIrql(hold->oldIrql);
    }
}

// Call it after the controller has left the table, so that a hold counted later no longer finds
// it. The count covers all controllers, so a hold on another one delays the return too. A caller
// that still has its own hold would wait forever.
void NtkrnlAwaitLoadedHolds(void)
{
    // Above DISPATCH_LEVEL the caller may have interrupted a holder on this same processor, which
    // could never release while the loop spins, so there is no wait.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        return;
    }
    while (__atomic_load_n(&LoadedHolds, __ATOMIC_SEQ_CST) != 0) {
        KeStallExecutionProcessor(LoadedHoldPollUs);
    }
}

bool NtkrnlNotifyBusChange(PVOID controller, UCHAR path)
{
    NtkrnlLoadedHold hold;
    const bool loaded = NtkrnlHoldLoaded(controller, &hold);
    // The notification stays inside the hold, so the controller cannot finish its way out during
    // the call.
    if (loaded) {
        StorPortNotification(BusChangeDetected, controller, path);
    }
    NtkrnlReleaseLoaded(&hold);
    return loaded;
}

// The hold must be released even when the result is null. In minimal mode the adapter is returned
// without regard to the loaded table.
PVOID NtkrnlHoldLayerAdapter(VirtualDeviceExtension* ext, NtkrnlLoadedHold* hold)
{
    // The role can pass to another controller at any moment, so the pointer is read once and that
    // same value is both checked and returned.
    PVOID adapter = __atomic_load_n(&ext->layerAdapter, __ATOMIC_ACQUIRE);
    const bool loaded = NtkrnlHoldLoaded(adapter, hold);
    return loaded || ext->minimalMode ? adapter : nullptr;
}

// Only an NVMe-coupled member outside minimal mode is checked against the table; the rest count as
// reachable. No hold is taken, so the result is a momentary view.
bool NtkrnlMemberReachable(const FilterObject* filter)
{
    const VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    if (filter->directCoupled != VIRTSTOR_COUPLED_NVME || (ext != nullptr && ext->minimalMode)) {
        return true;
    }
    return NtkrnlControllerLoaded(filter->adapterExtension);
}

// Tells a member worth waiting for from one that is ready or lost. A stale member, an unloaded or
// removed controller and a failed one all give false.
bool NtkrnlMemberComingUp(const FilterObject* filter)
{
    if (filter->directCoupled != VIRTSTOR_COUPLED_NVME || filter->stale || !NtkrnlMemberReachable(filter)) {
        return false;
    }
    const VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    PNVMeAdapterExtension controller = static_cast<PNVMeAdapterExtension>(filter->adapterExtension);
    if (controller == nullptr || (ext != nullptr && ext->minimalMode) || NVMeFlag(&controller->DeviceRemoved)) {
        return false;
    }
    const UCHAR state = NVMeState(controller);
    if (state == NVMeStateFailed) {
        return false;
    }
    // Ready state alone is not enough: a controller with its Ready flag clear, powered down or
    // still in polled mode counts as coming up.
    return state != NVMeStateReady || !NVMeFlag(&controller->Ready) || NVMeFlag(&controller->PoweredDown) ||
           controller->PolledMode;
}

bool NtkrnlAnyMemberComingUp(const AggregateObject* aggregate)
{
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        const FilterObject* filter = aggregate->objects[slot];
        if (filter != nullptr && NtkrnlMemberComingUp(filter)) {
            return true;
        }
    }
    return false;
}

// Reads through the pointer, so the caller must know that the extension still exists. It does not
// look at PoweredDown or PolledMode, so a controller can be up here while NtkrnlMemberComingUp
// still reports its member as coming up.
bool NtkrnlControllerUp(PVOID controller)
{
    PNVMeAdapterExtension nvme = static_cast<PNVMeAdapterExtension>(controller);
    return nvme != nullptr && NVMeState(nvme) == NVMeStateReady && NVMeFlag(&nvme->Ready) && !NVMeFlag(&nvme->DeviceRemoved);
}

// Every member of the stopped controller leaves the engine (an AHCI controller has one per port). The
// controller has already left the table and, if it was the layer's adapter, handed that role on; its
// extension may be gone, and only its address is compared.
void NtkrnlUnplugAdapter(PVOID controller)
{
    VirtualDeviceExtension* ext = VirtStorDevExt;
    // Minimal mode and a layer without its object have no members to take out of the engine.
    if (ext == nullptr || ext->minimalMode || ext->virtStorObject == nullptr) {
        return;
    }
    AggregateObject* aggregate = &ext->virtStorObject->aggregate;
    NtkrnlDebugPrint("NtkrnlUnplugAdapter: Adapter: %X. Aggregate: %X\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(controller)),
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(aggregate)));
    // The controller's extension goes away after its stop: no scan pass may still be moving pages on
    // its members while they are unplugged.
    const bool scanHeld = VirtStorHoldScan(ext);
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        FilterObject* filter = aggregate->objects[slot];
        if (filter == nullptr || filter->adapterExtension != controller || filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL) {
            continue;
        }
        // Cleared before the unplug: qx_bio_set_range answers busy for a member that is not seen,
        // so the engine cannot queue new pieces on it meanwhile.
        filter->seen = 0;
        NtkrnlDebugPrint("NtkrnlUnplugAdapter: Found and erased: %i\n", slot);
        NtkrnlDebugPrint("NtkrnlUnplugAdapter: unplugging: UINumber: %d AggComplete: %u pHandle: %p...\n", filter->UINumber,
                         aggregate->aggregated, static_cast<void*>(filter->pHandle));
        // The engine is called only for a member bound to it, and only if the call table, which
        // starts out zeroed, has this entry filled in.
        if (filter->pHandle != nullptr && VirtStorEngine.unplugPdisk != nullptr) {
            VirtStorEngine.unplugPdisk(ext->zid, filter->pHandle);
        }
        // The record stays in its slot. The stale mark makes geometry, branding and the path
        // routines pass it over, and the cleared handle prevents a second unplug.
        filter->valid = 0;
        filter->stale = 1;
        filter->pHandle = nullptr;
        filter->added = 0;
    }
    // Resumed only if this call obtained the hold.
    if (scanHeld) {
        VirtStorResumeScan(ext);
    }
}

// Fills a snapshot without a lock or a hold, so fields may come from slightly different moments.
// The controller pointers in it are for comparison, not for use. Without a layer only the loaded
// table is filled and layer stays 0.
void VirtStorViewLife(VirtStorLifeView* view)
{
    memset(view, 0, sizeof(*view));
    for (uint32_t i = 0; i < VIRTSTOR_MAX_CONTROLLER_SLOTS; ++i) {
        view->loaded[i] = NtkrnlLoadedController(i);
    }
    const VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext == nullptr) {
        return;
    }
    view->layer = 1;
    view->layerAdapter = __atomic_load_n(&ext->layerAdapter, __ATOMIC_ACQUIRE);
    const AggregateObject* aggregate = ext->virtStorObject != nullptr ? &ext->virtStorObject->aggregate : nullptr;
    for (uint32_t slot = 0; aggregate != nullptr && slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        const FilterObject* filter = aggregate->objects[slot];
        if (filter == nullptr) {
            continue;
        }
        // Records are packed while slot keeps the original index: members in slots 0 and 3 become
        // records 0 and 1.
        VirtStorLifeRecord* r = &view->records[view->recordCount++];
        r->controller = filter->adapterExtension;
        r->bound = __atomic_load_n(&filter->pHandle, __ATOMIC_RELAXED);
        r->slot = static_cast<uint8_t>(slot);
        r->port = filter->port;
        r->stale = filter->stale;
        r->directCoupled = filter->directCoupled;
    }
}

// A member's own path disappears from the host (build-I/O answers it with no device) or comes back; the
// controller announces the change. A member hidden again (each registration of its drive hides it) changes
// nothing the host sees: no bus change. An own namespace answers on path 0, an own AHCI port's disk on the
// port's path; another driver's disk is that driver's to show.
static void set_raw_device_blocked(FilterObject* filter, UCHAR blocked)
{
    if (filter->directCoupled == VIRTSTOR_COUPLED_AHCI) {
        PAhciAdapterExtension ahci = static_cast<PAhciAdapterExtension>(filter->adapterExtension);
        // A stopped controller's members are stale: its extension may be gone.
        if (ahci == nullptr || filter->stale || filter->port >= sizeof(ahci->blockedPath)) {
            return;
        }
        const UCHAR was = ahci->blockedPath[filter->port];
        ahci->blockedPath[filter->port] = blocked;
        if (blocked) {
            // Hiding port 3 clears bit 3 and leaves the other ports' bits alone. The update is
            // atomic because the ports share this one word.
            __atomic_and_fetch(&ahci->hostReadPorts, ~(1u << filter->port), __ATOMIC_RELEASE);
        }
        if (was != blocked) {
            StorPortNotification(BusChangeDetected, ahci, filter->port);
        }
        return;
    }
    if (filter->directCoupled != VIRTSTOR_COUPLED_NVME) {
        return;
    }
    PNVMeAdapterExtension controller = static_cast<PNVMeAdapterExtension>(filter->adapterExtension);
    NtkrnlLoadedHold hold;
    // The controller's fields are written and the bus change is announced only under a successful
    // hold; for an unloaded controller nothing is touched.
    if (NtkrnlHoldLoaded(controller, &hold)) {
        const UCHAR was = controller->blockedPath[MemberPath];
        controller->blockedPath[MemberPath] = blocked;
        if (blocked) {
            // Taken off the host: it is the host's disk again only once the host reads it again.
            __atomic_store_n(&controller->hostReadPath, 0u, __ATOMIC_RELEASE);
        }
        if (was != blocked) {
            StorPortNotification(BusChangeDetected, controller, MemberPath);
        }
    }
    // Outside the condition, because the hold is counted even when the controller was not loaded.
    NtkrnlReleaseLoaded(&hold);
}

// True only if the member's own path is visible and the host has read it since it was last hidden.
// For an AHCI member on port 2 that means blockedPath[2] is 0 and bit 2 (value 4) of hostReadPorts
// is set.
bool VirtStorRawDeviceHostReads(const FilterObject* filter)
{
    if (filter->directCoupled == VIRTSTOR_COUPLED_AHCI) {
        const PAhciAdapterExtension ahci = static_cast<PAhciAdapterExtension>(filter->adapterExtension);
        if (ahci == nullptr || filter->stale || filter->port >= sizeof(ahci->blockedPath)) {
            return false;
        }
        return !ahci->blockedPath[filter->port] &&
               (__atomic_load_n(&ahci->hostReadPorts, __ATOMIC_ACQUIRE) & (1u << filter->port)) != 0;
    }
    if (filter->pdo != nullptr || filter->directCoupled != VIRTSTOR_COUPLED_NVME) {
        return false;  // no path of ours: the layer shows it no disk of its own
    }
    PNVMeAdapterExtension controller = static_cast<PNVMeAdapterExtension>(filter->adapterExtension);
    NtkrnlLoadedHold hold;
    // The order of the tests matters: the controller's fields are read only after the hold has
    // confirmed that it is loaded.
    const bool reads = NtkrnlHoldLoaded(controller, &hold) && !controller->blockedPath[MemberPath] &&
                       __atomic_load_n(&controller->hostReadPath, __ATOMIC_ACQUIRE) != 0;
    NtkrnlReleaseLoaded(&hold);
    return reads;
}

void VirtStorHideRawDevice(FilterObject* filter) { set_raw_device_blocked(filter, 1); }
// Shows the path again but does not restore the mark of host reads, so VirtStorRawDeviceHostReads
// does not turn true through this call alone.
void VirtStorUnhideRawDevice(FilterObject* filter) { set_raw_device_blocked(filter, 0); }
