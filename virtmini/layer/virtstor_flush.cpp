// Cache flush and unmap of host LUNs, and the member flush and trim services the engine calls.
//
// A host flush runs in the flush work item under the deferred-operation mutex and flushes every member
// behind the LUN once, one after another (each a polled command); the host hears of any member that failed.
// An UNMAP runs in a generic work item: each block descriptor goes through the engine's remap as a trim,
// which ends in one synchronous UNMAP per member range.
#include <cstring>

#include "qx_engine.h"
#include "qx_remap.h"
#include "scsi.h"
#include "virtstor_host.h"

static constexpr uint32_t DefaultBlockLength = 512;
static constexpr uint32_t MaxFlushMembers = 2 * QX_MAX_VDISK_MEMBERS;  // both tiers, every member
static constexpr uint8_t FlushCdbLength = 16;
static constexpr uint64_t TrimRunBytes = 0x40000000;  // a remap call's length is 32-bit: longer ranges go in runs
static constexpr uint32_t FixedSenseLengthByte = 7;     // fixed-format sense: additional sense length
static constexpr uint8_t FixedSenseAdditionalLength = 10;
static constexpr uint32_t FixedSenseAscByte = 12;
static constexpr ULONG FlushContextPollUs = 1000;
// The longest a command may hold a member's shared context: its time-out, and the second its poll adds.
static constexpr uint64_t FlushContextWaitUs = (NTKRNL_TIMEOUT_S + 1) * 1000000ull;

static VirtStorSrbExtension* layer_header(PVOID srb) { return static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb)); }

static hlun* hlun_of(VirtualDeviceExtension* ext, PVOID srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    return path < VIRTSTOR_MAX_PATHS ? ext->hostLun[path] : nullptr;
}

static bool member_usable(const pdisk* pd)
{
    return pd != nullptr && pd->status != QX_PD_UNPLUGGED && pd->status != QX_NONE && pd->dev_handle != nullptr;
}

static bool vdisk_flushable(const vdisk* vd)
{
    return vd != nullptr && vd->mode != QX_VD_RAM && vd->mode != QX_VD_RAM237 && vd->status != QX_FAILED &&
           vd->status != QX_NONE;
}

// Adds each usable member of `vd` once; returns the new count.
static uint32_t collect_vdisk(zid* z, vdisk* vd, FilterObject** members, uint32_t count)
{
    for (uint32_t m = 0; vdisk_flushable(vd) && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; ++m) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!member_usable(pd)) {
            continue;
        }
        FilterObject* filter = static_cast<FilterObject*>(pd->dev_handle);
        bool known = false;
        for (uint32_t i = 0; i < count; ++i) {
            known = known || members[i] == filter;
        }
        if (!known && count < MaxFlushMembers) {
            members[count++] = filter;
        }
    }
    return count;
}

static uint32_t collect_members(zid* z, hlun* lun, FilterObject** members)
{
    uint32_t count = 0;
    if (lun->type == QX_LUN_PDISK) {
        pdisk* pd = static_cast<pdisk*>(lun->dev_ptr);
        if (member_usable(pd)) {
            members[count++] = static_cast<FilterObject*>(pd->dev_handle);
        }
    } else if (lun->type == QX_LUN_VDISK) {
        count = collect_vdisk(z, static_cast<vdisk*>(lun->dev_ptr), members, count);
    } else if (lun->type == QX_LUN_TDISK) {
        tdisk* td = static_cast<tdisk*>(lun->dev_ptr);
        for (uint32_t tier = 0; (td->status == QX_TD_ONLINE || td->status == QX_TD_DEGRADED) && tier < 2; ++tier) {
            count = collect_vdisk(z, qx_get_tier_vdisk_ptr(z, td, tier), members, count);
        }
    }
    return count;
}

void VirtStorKeepMemberAnswer(PSCSI_REQUEST_BLOCK parent, NTSTATUS status, const NtkrnlAnswer* answer)
{
    if (answer != nullptr && SRB_STATUS(answer->srbStatus) != 0 && SRB_STATUS(answer->srbStatus) != SRB_STATUS_SUCCESS &&
        SRB_STATUS(answer->srbStatus) != SRB_STATUS_PENDING) {
        VirtStorKeepMemberFailure(parent, answer->srbStatus, answer->scsiStatus, answer->sense, answer->senseLength);
        return;
    }
    if (status == STATUS_DEVICE_BUSY || status == STATUS_INSUFFICIENT_RESOURCES || status == NTKRNL_STATUS_STILL_IN_FLIGHT) {
        VirtStorKeepMemberFailure(parent, SRB_STATUS_BUSY, SCSISTAT_GOOD, nullptr, 0);  // nothing was sent: again later
        return;
    }
    // Never answered (timed out, not reachable): what the member holds may not be on its medium.
    uint8_t sense[NTKRNL_PIECE_SENSE_BYTES] = {SCSI_SENSE_ERRORCODE_FIXED_CURRENT, 0, SCSI_SENSE_MEDIUM_ERROR};
    sense[FixedSenseLengthByte] = FixedSenseAdditionalLength;
    sense[FixedSenseAscByte] = SCSI_ADSENSE_WRITE_ERROR;
    VirtStorKeepMemberFailure(parent, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, sense,
                              sizeof(sense));
}

static void keep_write_error(PSCSI_REQUEST_BLOCK parent)
{
    uint8_t sense[NTKRNL_PIECE_SENSE_BYTES] = {SCSI_SENSE_ERRORCODE_FIXED_CURRENT, 0, CACHE_LOSS_SENSE_KEY};
    sense[FixedSenseLengthByte] = FixedSenseAdditionalLength;
    sense[FixedSenseAscByte] = CACHE_LOSS_ASC;
    VirtStorKeepMemberFailure(parent, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, sense,
                              sizeof(sense));
}

// A member's answer that acknowledged writes did not reach its medium: its cache was lost.
static bool answer_says_lost(NTSTATUS status, const NtkrnlAnswer* answer)
{
    return status != STATUS_SUCCESS && (answer->srbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 &&
           answer->senseLength > FixedSenseAscByte && (answer->sense[2] & 0xF) == CACHE_LOSS_SENSE_KEY &&
           answer->sense[FixedSenseAscByte] == CACHE_LOSS_ASC;
}

// One member's flush; a failure is kept for the host request as the member answered it. While the member's
// cache may have lost writes the host has not heard of, the host hears it now, and the member's own flush,
// done, ends the loss.
static bool flush_member(FilterObject* filter, OpContext* op, PSCSI_REQUEST_BLOCK srb)
{
    memset(&op->header, 0, sizeof(op->header));
    op->header.filterObject = filter;
    op->header.aggregate = filter->aggregate;
    op->header.objectIndex = filter->objectId;
    uint8_t cdb[FlushCdbLength] = {SCSIOP_SYNCHRONIZE_CACHE};
    NtkrnlAnswer answer;
    const LONG ticket = CacheLossTicket(&filter->cacheLoss);
    const NTSTATUS status = NtkrnlIssueScsiCommandAnswered(&op->header, cdb, FlushCdbLength, nullptr, 0, false, &answer);
    VirtualDeviceExtension* ext = filter->extension;
    __atomic_add_fetch(status == STATUS_SUCCESS ? &ext->memberCommands : &ext->memberCommandErrors, 1u, __ATOMIC_RELAXED);
    if (status != STATUS_SUCCESS) {
        VirtStorKeepMemberAnswer(srb, status, &answer);
    }
    if (CacheLossPending(&filter->cacheLoss)) {
        NtkrnlDebugPrint("qx_wrap_process_sync_srb: ***Member's cache may have lost writes: UINumber: %d...\n",
                         filter->UINumber);
        keep_write_error(srb);
        CacheLossTold(&filter->cacheLoss);
    }
    if (status == STATUS_SUCCESS) {
        CacheLossFlushed(&filter->cacheLoss, ticket);
    }
    return status == STATUS_SUCCESS;
}

// A drive the engine takes no request for (failed, taken down, its members gone) holds nothing a flush
// could make stable: it answers as a read or write would.
static bool drive_down(zid* z, const hlun* lun)
{
    if (lun->type != QX_LUN_TDISK) {
        return false;
    }
    const tdisk* td = static_cast<const tdisk*>(lun->dev_ptr);
    const uint32_t active = z->active_tdisks[td->num];
    return (td->status != QX_TD_ONLINE && td->status != QX_TD_DEGRADED) || active == QX_OFFLINE || active == QX_FAILED;
}

BOOLEAN qx_wrap_process_sync_srb(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    hlun* lun = hlun_of(extension, srb);
    if (extension->minimalMode) {
        if (lun != nullptr && be_sync(lun) != 0) {
            VirtStorFailForMember(srb);
        } else {
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        }
        return FALSE;
    }
    UCHAR path, target, lunId;
    SrbGetPathTargetLun(srb, &path, &target, &lunId);
    // A LUN a management command holds is not flushed meanwhile: its tables may be on their way down or up.
    if (VirtStorPathHeld(extension, path)) {
        SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
        return FALSE;
    }
    if (lun == nullptr) {
        VirtStorAnswerNoLun(extension, srb, path);
        return FALSE;
    }
    if (lun->dev_ptr == nullptr || extension->zid == nullptr) {
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST,
                              {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, SCSI_SENSEQ_BECOMING_READY});
        return FALSE;
    }
    if (drive_down(extension->zid, lun)) {
        SrbSetSrbStatus(srb, VirtStorEngineStatus(QX_ERROR_NODEV));
        return FALSE;
    }
    FilterObject* members[MaxFlushMembers] = {};
    const uint32_t count = collect_members(extension->zid, lun, members);
    OpContext* op = count != 0 ? static_cast<OpContext*>(NtkrnlDynAcquire(extension, NTKRNL_OPCONTEXT_BYTES, NTKRNL_POOL_OPCONTEXT, 1))
                               : nullptr;
    if (count != 0 && op == nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_BUSY);  // no context now: the host tries again
        return FALSE;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!flush_member(members[i], op, srb)) {
            NtkrnlDebugPrint("qx_wrap_process_sync_srb: ***Member flush failed: UINumber: %d...\n", members[i]->UINumber);
        }
    }
    if (op != nullptr) {
        NtkrnlDynRelease(extension, op);
    }
    if (VirtStorTakeMemberFailure(srb)) {
        return FALSE;
    }
    SrbSetScsiStatus(srb, SCSISTAT_GOOD);
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    return FALSE;
}

// ---- the host's flushes, one after another --------------------------------------------------------------
// A flush runs under DeferredOpMutex, never beside a management command's changes, but it does not take the
// parking place: a host flushing often would keep the operator's commands out of it. Flushes wait in a chain
// through their own extensions (room for however many the port sends) and the flush work item runs them; a
// command that sleeps lets them through meanwhile (it then holds the mutex and changes nothing), so that none
// waits for the whole of a command that waits for the scan.

// The whole chain, taken off at once; NULL when none waits. With `last`, the work item is done when none does.
static PSCSI_REQUEST_BLOCK take_waiting_flushes(VirtualDeviceExtension* ext, bool last)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->pendingLock, &irql);
    PSCSI_REQUEST_BLOCK first = ext->firstWaitingFlush;
    __atomic_store_n(&ext->firstWaitingFlush, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), __ATOMIC_RELAXED);
    ext->lastWaitingFlush = nullptr;
    if (first == nullptr && last) {
        ext->flushWorkQueued = 0;  // a flush that comes from now on queues the work item again
    }
    KeReleaseSpinLock(&ext->pendingLock, irql);
    return first;
}

static void run_flushes(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    while (srb != nullptr) {
        PSCSI_REQUEST_BLOCK next = static_cast<PSCSI_REQUEST_BLOCK>(layer_header(srb)->nextWaiting);
        if (!qx_wrap_process_sync_srb(ext, srb)) {
            NtkrnlCompleteSrb(srb);
        }
        srb = next;
    }
}

void VirtStorRunWaitingFlushes(VirtualDeviceExtension* extension) { run_flushes(extension, take_waiting_flushes(extension, false)); }

// The flushes waiting when the mutex is had, then the mutex let go before the next ones: a management command
// waiting for it gets it in between.
static void flush_work(void* context, NtkrnlWorkItemRecord* record)
{
    (void)record;
    VirtualDeviceExtension* ext = static_cast<VirtualDeviceExtension*>(context);
    for (;;) {
        KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
        PSCSI_REQUEST_BLOCK first = take_waiting_flushes(ext, true);
        run_flushes(ext, first);
        KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
        if (first == nullptr) {
            return;
        }
    }
}

bool VirtStorQueueFlush(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    NtkrnlWorkItemRecord* record = &extension->workItem[VIRTSTOR_FLUSH_WORK_ITEM];
    PDEVICE_OBJECT device = extension->driverObject != nullptr ? extension->driverObject->DeviceObject : nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    if (!extension->flushWorkQueued) {
        record->routine = flush_work;
        record->context = extension;
        if (!NtkrnlQueueWorkItem(device, record)) {
            KeReleaseSpinLock(&extension->pendingLock, irql);
            return false;
        }
        extension->flushWorkQueued = 1;
    }
    layer_header(srb)->nextWaiting = nullptr;
    if (extension->lastWaitingFlush != nullptr) {
        layer_header(extension->lastWaitingFlush)->nextWaiting = srb;
    } else {
        __atomic_store_n(&extension->firstWaitingFlush, srb, __ATOMIC_RELEASE);
    }
    extension->lastWaitingFlush = srb;
    KeReleaseSpinLock(&extension->pendingLock, irql);
    return true;
}

void VirtStorLetFlushThrough(VirtualDeviceExtension* extension)
{
    // A minimal record (crash dump, hibernation) has no chain.
    if (extension != nullptr && !extension->minimalMode &&
        __atomic_load_n(&extension->firstWaitingFlush, __ATOMIC_ACQUIRE) != nullptr && VirtStorOnCommandThread(extension)) {
        VirtStorRunWaitingFlushes(extension);
    }
}

// ---- unmap ------------------------------------------------------------------------------------------
bool VirtStorUnmapDescriptors(PSCSI_REQUEST_BLOCK srb, const uint8_t** first, uint32_t* count)
{
    const uint8_t* list = static_cast<const uint8_t*>(SrbGetDataBuffer(srb));
    const uint32_t transfer = SrbGetDataTransferLength(srb);
    if (list == nullptr || transfer < VIRTSTOR_UNMAP_HEADER_BYTES) {
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(VirtStorBeField(list + 2, 2));
    if (transfer < length + VIRTSTOR_UNMAP_HEADER_BYTES) {
        NtkrnlDebugPrint("VirtStorUnmapDescriptors: Invalid blockDescriptorDataLength: blockDescriptorDataLength: %X: "
                         "DataTransferLength: %X...\n",
                         length, transfer);
        return false;
    }
    *count = length / VIRTSTOR_UNMAP_DESCRIPTOR_BYTES;
    *first = list + VIRTSTOR_UNMAP_HEADER_BYTES;
    return true;
}

uint8_t VirtStorUnmapListFault(const hlun* lun, const uint8_t* first, uint32_t descriptors)
{
    // More than the Block Limits page announces: refused with its sense, none of them trimmed.
    if (descriptors > VIRTSTOR_MAX_UNMAP_DESCRIPTORS) {
        return SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST;
    }
    for (uint32_t d = 0; d < descriptors; ++d) {
        const uint8_t* at = first + d * VIRTSTOR_UNMAP_DESCRIPTOR_BYTES;
        const uint64_t count = VirtStorBeField(at + 8, 4);
        if (count > VIRTSTOR_MAX_UNMAP_BLOCKS) {
            return SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST;
        }
        if (count != 0 && !VirtStorBlocksOnLun(lun, VirtStorBeField(at, 8), count)) {
            return SCSI_ADSENSE_ILLEGAL_BLOCK;
        }
    }
    return 0;
}

// One descriptor's range through the engine as trims, in runs a single remap call can carry; the result its
// answer goes by.
static int32_t trim_range(hlun* lun, PSCSI_REQUEST_BLOCK srb, uint64_t lba, uint64_t count)
{
    VirtStorSrbExtension* header = layer_header(srb);
    const uint64_t runBlocks = TrimRunBytes / lun->sector_size;
    int32_t result = 0;
    while (count != 0) {
        const uint64_t blocks = count < runBlocks ? count : runBlocks;
        const uint32_t bytes = static_cast<uint32_t>(blocks * lun->sector_size);
        header->startLba = lba;
        header->startLba32 = static_cast<uint32_t>(lba);
        header->transferBlocks = static_cast<uint32_t>(blocks);
        header->directTransferCount = 0;
        const int32_t rc = qx_remap_io(lun, srb, QX_RW_TRIM, lba, bytes);
        if (rc != 0) {
            NtkrnlDebugPrint("qx_wrap_process_trim_command: error from qx_remap_io: %d: lbaCount: %llX...\n", rc,
                             static_cast<unsigned long long>(blocks));
        } else {
            // Trim pieces run synchronously inside the remap: the range ends here, exactly once.
            qx_remap_io_end(lun, srb, QX_RW_TRIM, lba, bytes);
        }
        result = VirtStorWorseResult(result, rc);
        lba += blocks;
        count -= blocks;
    }
    return result;
}

// The command set has checked the list whole (every descriptor within the announced count and on the LUN)
// before the work item was queued; a descriptor the engine refuses busy makes the whole UNMAP busy, and the
// port sends it again (a trim done twice is the same trim).
UCHAR qx_wrap_process_trim_command(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    UCHAR path, target, lunId;
    SrbGetPathTargetLun(srb, &path, &target, &lunId);
    hlun* lun = hlun_of(extension, srb);
    if (lun == nullptr) {
        VirtStorAnswerNoLun(extension, srb, path);
        return SrbGetSrbStatus(srb);
    }
    if (extension->zid == nullptr || lun->sector_size == 0) {
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST,
                              {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, SCSI_SENSEQ_BECOMING_READY});
        return SrbGetSrbStatus(srb);
    }
    const uint8_t* first = nullptr;
    uint32_t descriptors = 0;
    if (!VirtStorUnmapDescriptors(srb, &first, &descriptors)) {
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST,
                              {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_PARAMETER_LIST_LENGTH, 0});
        return SrbGetSrbStatus(srb);
    }
    if (const uint8_t fault = VirtStorUnmapListFault(lun, first, descriptors)) {
        // The LUN changed since the command set's check: nothing is trimmed.
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST, {SCSI_SENSE_ILLEGAL_REQUEST, fault, 0});
        return SrbGetSrbStatus(srb);
    }
    layer_header(srb)->direction = QX_RW_TRIM;
    int32_t result = 0;
    for (uint32_t d = 0; d < descriptors; ++d) {
        const uint8_t* at = first + d * VIRTSTOR_UNMAP_DESCRIPTOR_BYTES;
        result = VirtStorWorseResult(result, trim_range(lun, srb, VirtStorBeField(at, 8), VirtStorBeField(at + 8, 4)));
    }
    if (SRB_STATUS(SrbGetSrbStatus(srb)) == SRB_STATUS_ERROR) {
        return SRB_STATUS_ERROR;  // a member refused its trim: its answer, or a medium error, goes to the host
    }
    VirtStorAnswerEngineResult(srb, result);
    return SrbGetSrbStatus(srb);
}

void VirtStorIssueTrimCommand(void* context, NtkrnlWorkItemRecord* record)
{
    OpContext* op = static_cast<OpContext*>(context);
    ASSERT(op != nullptr && "opContext");
    PSCSI_REQUEST_BLOCK srb = op->header.parentSrb;
    ASSERT(srb != nullptr && "ParentSrb");
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    ASSERT(ext != nullptr && "devExt");
    const UCHAR status = qx_wrap_process_trim_command(ext, srb);
    // A member that refused its trim fails the unmap with its own answer: its blocks keep their data.
    if (!VirtStorTakeMemberFailure(srb)) {
        if (SrbGetSrbStatus(srb) == SRB_STATUS_ERROR) {
            VirtStorFailForMember(srb);
        } else {
            SrbSetSrbStatus(srb, status);
        }
    }
    layer_header(srb)->trimOpContext = nullptr;
    if (record != nullptr && record->ioWorkItem != nullptr) {
        IoFreeWorkItem(record->ioWorkItem);
        record->ioWorkItem = nullptr;
        __atomic_sub_fetch(&ext->layerAllocations, 1u, __ATOMIC_RELAXED);
    }
    NtkrnlDynRelease(ext, op);
    NtkrnlCompleteSrb(srb);
}

int32_t qx_block_trim(void* member, OpContext* op, uint64_t lba, uint32_t bytes, uint32_t sequence)
{
    FilterObject* filter = static_cast<FilterObject*>(member);
    if (filter == nullptr || op == nullptr) {
        return -1;
    }
    const AggregateObject* aggregate = filter->aggregate;
    uint32_t blockLength = aggregate != nullptr ? aggregate->ObjectBlockLength[filter->objectId] : 0;
    blockLength = blockLength != 0 ? blockLength : DefaultBlockLength;
    const uint32_t blocks = static_cast<uint32_t>((static_cast<uint64_t>(bytes) + blockLength - 1) / blockLength);
    uint8_t* list = op->parameterList;
    memset(list, 0, sizeof(op->parameterList));
    list[3] = VIRTSTOR_UNMAP_DESCRIPTOR_BYTES;
    for (uint32_t i = 0; i < 8; ++i) list[8 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    for (uint32_t i = 0; i < 4; ++i) list[16 + i] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
    memset(&op->header, 0, offsetof(OpContextHeader, parentSrb));
    op->header.filterObject = filter;
    op->header.aggregate = filter->aggregate;
    op->header.objectIndex = filter->objectId;
    uint8_t cdb[16] = {SCSIOP_UNMAP};
    cdb[8] = sizeof(op->parameterList);
    NtkrnlAnswer answer;
    const NTSTATUS status =
        NtkrnlIssueScsiCommandAnswered(&op->header, cdb, sizeof(cdb), list, sizeof(op->parameterList), false, &answer);
    VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorGetDevExt();
    if (status != STATUS_SUCCESS) {
        if (op->header.parentSrb != nullptr) {
            VirtStorKeepMemberAnswer(op->header.parentSrb, status, &answer);
        }
        __atomic_add_fetch(&ext->memberCommandErrors, 1u, __ATOMIC_RELAXED);
        NtkrnlDebugPrint("qx_block_trim: ***Unmap command failed: status: %X: UINum: %d...\n", static_cast<uint32_t>(status),
                         filter->UINumber);
        return -1;
    }
    __atomic_add_fetch(&ext->memberCommands, 1u, __ATOMIC_RELAXED);
    (void)sequence;
    return static_cast<int32_t>(bytes);
}

// Callers that meet on a member's shared context (barriers of several page moves and metadata steps, the
// hibernation, the brand write) each send their own command: a flush already out may have gone before this
// caller's writes completed, so it vouches for nothing of theirs. A caller that finds the context taken, or
// no command block free, waits; the command in the context ends within its own time-out (or is abandoned,
// which frees the context), so the wait is bounded by the longest one.
NTSTATUS VirtStorIssueOnFlushContext(FilterObject* filter, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                     uint32_t length, bool shortTimeout, NtkrnlAnswer* answer)
{
    OpContextHeader* ctx = &filter->context[VIRTSTOR_CTX_FLUSH];
    // The context may never have carried a command yet (a member's first flush comes from the engine).
    ctx->filterObject = filter;
    for (uint64_t waitedUs = 0;; waitedUs += FlushContextPollUs) {
        const NTSTATUS status = NtkrnlIssueScsiCommandAnswered(ctx, cdb, cdbLength, buffer, length, shortTimeout, answer);
        if ((status != NTKRNL_STATUS_STILL_IN_FLIGHT && status != STATUS_INSUFFICIENT_RESOURCES) ||
            waitedUs >= FlushContextWaitUs) {
            return status;
        }
        StorPortStallExecution(FlushContextPollUs);
    }
}

// A flush of the layer's own (a barrier, a power transition). A refusal that says the member's cache lost
// writes is kept for the host, whose next flush over the member must not answer done.
static NTSTATUS synchronize(FilterObject* filter)
{
    NtkrnlDebugPrint("qx_synchronize_cache: Request to synchronize: UINumber: %d...\n", filter->UINumber);
    const uint8_t cdb[FlushCdbLength] = {SCSIOP_SYNCHRONIZE_CACHE};
    NtkrnlAnswer answer;
    const NTSTATUS status = VirtStorIssueOnFlushContext(filter, cdb, FlushCdbLength, nullptr, 0, true, &answer);
    if (status != STATUS_SUCCESS) {
        NtkrnlDebugPrint("qx_synchronize_cache: ***Synchronize command failed: status: %X: UINum: %d...\n",
                         static_cast<uint32_t>(status), filter->UINumber);
        const bool lost = answer_says_lost(status, &answer);
        if (lost) {
            CacheLossMark(&filter->cacheLoss);
        }
        InterlockedExchange(&filter->flushRefusedLost, lost ? 1 : 0);
        return status;
    }
    InterlockedExchange(&filter->flushRefusedLost, 0);
    NtkrnlDebugPrint("qx_synchronize_cache: Synchronize command complete: UINumber: %d...\n", filter->UINumber);
    return status;
}

int32_t qx_synchronize_cache(void* member)
{
    FilterObject* filter = static_cast<FilterObject*>(member);
    if (filter == nullptr) {
        return -1;
    }
    return synchronize(filter) == STATUS_SUCCESS ? 0 : -1;
}

// Contract with the power paths: an own controller's member has its driver make its cache stable at the
// controller's own power-down (or say it lost); a disk of another driver has nobody else here to keep
// that account, so a failure now is marked as a loss the host will hear of.
int32_t VirtStorFlushBeforePower(FilterObject* filter)
{
    if (synchronize(filter) == STATUS_SUCCESS) {
        return 0;
    }
    if (filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL) {
        CacheLossMark(&filter->cacheLoss);
    }
    return -1;
}

// The engine's barriers stand on this answer: a flush that failed fails the step that needed it.
int32_t qx_wrap_sync_pdisk(void* device) { return qx_synchronize_cache(device); }

bool qx_wrap_pdisk_flush_lost(void* device)
{
    const FilterObject* filter = static_cast<const FilterObject*>(device);
    return filter != nullptr && __atomic_load_n(&filter->flushRefusedLost, __ATOMIC_RELAXED) != 0;
}
