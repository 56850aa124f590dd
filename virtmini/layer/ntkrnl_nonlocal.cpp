// Members reached through another driver. Every command's end belongs to its IRP completion routine:
// whether the lower driver answers STATUS_PENDING or completes inside the call, the routine runs once and
// is the one place that releases what the command holds.
#include <cstring>

#include "ntkrnl_nonlocal.h"

// Carries SCSI requests to another driver's device as IRPs, by two routes.
// NtkrnlIssueNonLocalScsiCommand builds a private command, sends it under NonLocalCommandMutex,
// waits and hands back the answer. Pieces of a host request use a pooled OpContext instead:
// NtkrnlInitializeNonLocalOp must succeed before NtkrnlSendNonLocalOp, and the completion routine,
// directly or through a DPC, calls the CompletionHandler and gives back the MDL, the IRP and the
// context. NtkrnlAddNonLocalDevice sets up the member record whose pdo both routes send to.
static constexpr uint32_t SenseBytes = 18;
static constexpr CCHAR ExtraStackLocations = 4;
static constexpr UCHAR SimpleTag = 0x20;
static constexpr UCHAR NoQueueTag = 0xFF;
static constexpr ULONG SyncFlagsBase = 0x128;  // the flags every synchronous request of this path carries
static constexpr ULONG FlagsDataIn = 0x40;
static constexpr ULONG FlagsDataOut = 0x80;
static constexpr int64_t HundredNsPerSecond = 10000000;
static constexpr uint32_t PageBytes = 4096;

// ---- synchronous commands ------------------------------------------------------------------------------
enum : uint32_t { SyncOut = 0, SyncDone = 1, SyncAbandoned = 2 };

// The SRB and sense buffer that the lower driver writes live in this block, not on the issuer's
// stack, so they outlast an issuer that stops waiting. Whichever side first moves state away from
// SyncOut settles who frees the block: SyncDone leaves it to the issuer, SyncAbandoned to the
// completion routine.
typedef struct _NtkrnlSyncCommand {
    SCSI_REQUEST_BLOCK srb;
    uint8_t sense[SenseBytes];
    KEVENT done;
    uint32_t state;  // SyncOut, SyncDone or SyncAbandoned; changed by exchange only
    PIRP irp;
    PMDL mdl;
} NtkrnlSyncCommand;

// Also used on a half-built command: build_sync zeroes the block, so a NULL member is one that was
// never obtained. The MDL needs its own call because IoFreeIrp does not free it.
static void free_sync(NtkrnlSyncCommand* cmd)
{
    if (cmd->mdl != nullptr) {
        IoFreeMdl(cmd->mdl);
    }
    if (cmd->irp != nullptr) {
        IoFreeIrp(cmd->irp);
    }
    ExFreePoolWithTag(cmd, QX_TAG_LAYER);
}

static NTSTATUS NtkrnlSyncIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    (void)irp;
    NtkrnlSyncCommand* cmd = static_cast<NtkrnlSyncCommand*>(context);
    uint32_t expected = SyncOut;
    if (__atomic_compare_exchange_n(&cmd->state, &expected, SyncDone, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        KeSetEvent(&cmd->done, 0, FALSE);
    } else {
        free_sync(cmd);  // the issuer gave up waiting: nobody else holds the command now
    }
    // Stops the I/O manager from going on with this IRP, which now belongs to the issuer or has
    // just been freed above.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static NtkrnlSyncCommand* build_sync(PDEVICE_OBJECT device, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                     uint32_t length, bool dataOut, bool shortTimeout)
{
    // Nonpaged, because a completion routine can run at DISPATCH_LEVEL, where paged memory must
    // not be touched.
    auto* cmd = static_cast<NtkrnlSyncCommand*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NtkrnlSyncCommand), QX_TAG_LAYER));
    if (cmd == nullptr) {
        return nullptr;
    }
    memset(cmd, 0, sizeof(*cmd));
    // A notification event stays set, so if the lower driver completes inside IoCallDriver the
    // later wait returns at once.
    KeInitializeEvent(&cmd->done, NotificationEvent, FALSE);
    PSCSI_REQUEST_BLOCK srb = &cmd->srb;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    // The length is not checked here; NtkrnlIssueNonLocalScsiCommand has already refused anything
    // longer than the SRB's Cdb array.
    memcpy(srb->Cdb, cdb, cdbLength);
    srb->CdbLength = cdbLength;
    srb->QueueTag = NoQueueTag;
    srb->QueueAction = SimpleTag;
    srb->SenseInfoBufferLength = SenseBytes;
    srb->SenseInfoBuffer = cmd->sense;
    // Without a buffer neither direction flag is set, and dataOut has no effect.
    srb->SrbFlags = buffer != nullptr ? SyncFlagsBase | (dataOut ? FlagsDataOut : FlagsDataIn) : SyncFlagsBase;
    srb->TimeOutValue = shortTimeout ? NTKRNL_SHORT_TIMEOUT_S : NTKRNL_TIMEOUT_S;
    srb->DataBuffer = buffer;
    srb->DataTransferLength = length;
    cmd->irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + ExtraStackLocations), FALSE);
    if (cmd->irp != nullptr && buffer != nullptr && length != 0) {
        cmd->mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
        if (cmd->mdl != nullptr) {
            // This describes the pages without locking them, so the caller's buffer must be in
            // nonpaged memory.
            MmBuildMdlForNonPagedPool(cmd->mdl);
            cmd->irp->MdlAddress = cmd->mdl;
        }
    }
    // A request that moves data must not go down without its MDL; one without a buffer or with
    // length zero needs none.
    if (cmd->irp == nullptr || (buffer != nullptr && length != 0 && cmd->mdl == nullptr)) {
        free_sync(cmd);
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(cmd->irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    srb->OriginalRequest = cmd->irp;
    // The three TRUE values ask for the routine on success, error and cancel. If one outcome were
    // left out, the issuer would get no event for it.
    IoSetCompletionRoutine(cmd->irp, NtkrnlSyncIrpComplete, cmd, TRUE, TRUE, TRUE);
    return cmd;
}

// SRB_STATUS strips the flag bits before comparing. A good IRP whose SRB says SRB_STATUS_ERROR
// becomes STATUS_IO_DEVICE_ERROR, while SRB_STATUS_DATA_OVERRUN passes as good, so a transfer of
// another length than asked is not a failure here. A status that already failed is returned
// unchanged.
static NTSTATUS final_status(NtkrnlSyncCommand* cmd)
{
    NTSTATUS status = cmd->irp->IoStatus.Status;
    // A lower driver that calls the request good while its SRB says otherwise has not moved the data.
    if (NT_SUCCESS(status) && SRB_STATUS(cmd->srb.SrbStatus) != SRB_STATUS_SUCCESS &&
        SRB_STATUS(cmd->srb.SrbStatus) != SRB_STATUS_DATA_OVERRUN) {
        status = STATUS_IO_DEVICE_ERROR;
    }
    return status;
}

NTSTATUS NtkrnlIssueNonLocalScsiCommand(OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                        uint32_t length, bool wait, bool dataOut, bool shortTimeout, NtkrnlAnswer* answer)
{
    FilterObject* filter = ctx->filterObject;
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(filter->pdo);
    // A record that the configuration-change pass has invalidated has a NULL pdo and ends here.
    if (device == nullptr || device->Type != IO_TYPE_DEVICE) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!wait || cdbLength > sizeof(SCSI_REQUEST_BLOCK::Cdb)) {
        return STATUS_INVALID_PARAMETER;  // every command of this path is waited for
    }
    // A record without an extension borrows the global one, and with it that extension's mutex.
    VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    NtkrnlSyncCommand* cmd = build_sync(device, cdb, cdbLength, buffer, length, dataOut, shortTimeout);
    if (cmd == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Taken after the build, so the returns above have nothing to release. It is held until the
    // answer or the time-out, which makes these commands run one at a time per extension. The wait
    // means the caller must be below DISPATCH_LEVEL.
    KeWaitForSingleObject(&ext->NonLocalCommandMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = IoCallDriver(device, cmd->irp);
    // The completion routine has run or will: its event is the answer either way. A device that never
    // answers costs this caller the request's time-out, not the thread.
    LARGE_INTEGER timeout;
    // A negative value is relative, in units of 100 ns. A TimeOutValue of 10 gives -110000000, or
    // 11 seconds; the extra second lets a time-out kept by the lower driver run out first.
    timeout.QuadPart = -(static_cast<int64_t>(cmd->srb.TimeOutValue) + 1) * HundredNsPerSecond;
    status = KeWaitForSingleObject(&cmd->done, Executive, KernelMode, FALSE, &timeout);
    uint32_t expected = SyncOut;
    if (status == STATUS_TIMEOUT &&
        __atomic_compare_exchange_n(&cmd->state, &expected, SyncAbandoned, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        KeReleaseMutex(&ext->NonLocalCommandMutex, FALSE);
        NtkrnlDebugPrint("NtkrnlIssueNonLocalScsiCommand: [error] Device: %X. UINumber: %d. Irp: %X. status: %X. SrbStatus: %X. Cdb0: %X.\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), filter->UINumber,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd->irp)), static_cast<uint32_t>(STATUS_TIMEOUT),
                         0u, cdb[0]);
        return STATUS_TIMEOUT;
    }
    status = final_status(cmd);
    // Must come before free_sync, because the SRB and the sense bytes are part of cmd.
    NtkrnlKeepAnswer(&cmd->srb, cmd->sense, answer);  // the lower driver's own answer: the host hears it as it came
    if (cdb[0] == SCSIOP_SYNCHRONIZE_CACHE) {
        NtkrnlDebugPrint("NtkrnlIssueNonLocalScsiCommand: [complete] Device: %X. Irp: %X. status: %X. Irql: %d. Processor: %u.\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd->irp)), static_cast<uint32_t>(status),
                         KeGetCurrentIrql(), KeGetCurrentProcessorNumber());
    }
    if (!NT_SUCCESS(status)) {
        NtkrnlDebugPrint("NtkrnlIssueNonLocalScsiCommand: [error] Device: %X. UINumber: %d. Irp: %X. status: %X. SrbStatus: %X. Cdb0: %X.\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), filter->UINumber,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd->irp)), static_cast<uint32_t>(status),
                         cmd->srb.SrbStatus, cdb[0]);
    }
    free_sync(cmd);
    KeReleaseMutex(&ext->NonLocalCommandMutex, FALSE);
    return status;
}

// ---- pieces --------------------------------------------------------------------------------------------
static uint32_t pages_spanned(const void* va, uint32_t bytes)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(va);
    // Counts pages touched, not pages' worth of bytes: 32 bytes starting at page offset 4080 give
    // (4080 + 32 + 4095) / 4096 = 2.
    return static_cast<uint32_t>(((start & (PageBytes - 1)) + bytes + PageBytes - 1) / PageBytes);
}

static void release_piece_buffers(OpContext* op)
{
    VirtualDeviceExtension* ext = op->header.filterObject->extension;
    PIRP irp = static_cast<PIRP>(op->header.irp);
    // The MDL is found through the IRP, so it has to go back to the pool before the IRP is freed.
    // Clearing partialMdl and irp makes a second call do nothing.
    if (op->header.partialMdl && irp != nullptr && irp->MdlAddress != nullptr) {
        NtkrnlDynRelease(ext, irp->MdlAddress);
    }
    op->header.partialMdl = 0;
    if (irp != nullptr) {
        IoFreeIrp(irp);
    }
    op->header.irp = nullptr;  // the next use of this pooled context allocates its own
}

// The order matters: the handler runs while the context, IRP and MDL still exist, and the context
// is released last because the steps before it read through it. A handler must therefore not
// release op itself.
static void finish_piece(OpContext* op, PVOID srb, uint8_t path)
{
    op->header.completionPath = path;
    if (op->header.CompletionHandler != nullptr) {
        op->header.CompletionHandler(op, srb);
    }
    release_piece_buffers(op);
    NtkrnlDynRelease(op->header.filterObject->extension, op);
}

static void complete_piece_dpc(PKDPC dpc, PVOID context, PVOID srb, PVOID)
{
    (void)dpc;
    finish_piece(static_cast<OpContext*>(context), srb, NTKRNL_PATH_NONLOCAL_DPC);
}

static NTSTATUS NtkrnlIssueExecuteScsiComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    OpContext* op = static_cast<OpContext*>(context);
    PSCSI_REQUEST_BLOCK srb = op->header.activeSrb;
    PSCSI_REQUEST_BLOCK expected = srb;
    // Only a completion that finds activeSrb still in flight takes the piece. It clears
    // inFlightSrb in the same step, so a repeated completion finds NULL there and is logged
    // without finishing the piece twice.
    if (!__atomic_compare_exchange_n(&op->header.inFlightSrb, &expected, static_cast<PSCSI_REQUEST_BLOCK>(nullptr),
                                     false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        NtkrnlDebugPrint("NtkrnlIssueExecuteScsiComplete: ***Stray completion: op: %p: irp: %p...\n", context,
                         static_cast<void*>(irp));
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (!NT_SUCCESS(irp->IoStatus.Status) && SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS) {
        srb->SrbStatus = SRB_STATUS_ERROR;  // the lower driver failed the IRP without saying so in the SRB
    }
    VirtualDeviceExtension* ext = op->header.filterObject->extension;
    const ULONG processor = KeGetCurrentProcessorNumber();
    // The range test guards the array index; a processor number beyond the table counts as not
    // issuing.
    const bool issuing = processor < VIRTSTOR_MAX_PROCESSORS && __atomic_load_n(&ext->issueCount[processor], __ATOMIC_RELAXED) != 0;
    // When this processor's issueCount is not zero, or the IRQL is above DISPATCH_LEVEL, the
    // handler is not run from within this routine but from a DPC on the same processor.
    if (issuing || KeGetCurrentIrql() > DISPATCH_LEVEL) {
        KeInitializeDpc(&op->dpc, complete_piece_dpc, op);
        KeSetTargetProcessorDpc(&op->dpc, static_cast<CCHAR>(processor));
        // From here the piece belongs to the DPC, which may run and release op before this call
        // returns, so nothing below touches op.
        KeInsertQueueDpc(&op->dpc, srb, nullptr);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    finish_piece(op, srb, NTKRNL_PATH_NONLOCAL_INLINE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The piece's part of the parent's buffer, described in a PartialMdlContext.
static PMDL build_partial_mdl(OpContext* op, void* address, uint32_t bytes)
{
    VirtualDeviceExtension* ext = op->header.filterObject->extension;
    const uint32_t pages = pages_spanned(address, bytes);
    // The header plus one frame number for each page must fit a PartialMdlContext, so alignment
    // counts as well as length: 4096 bytes need one entry when page-aligned and two otherwise.
    if (sizeof(MDL) + pages * sizeof(PFN_NUMBER) > sizeof(PartialMdlContext)) {
        return nullptr;
    }
    auto* mdl = static_cast<PMDL>(NtkrnlDynAllocate(ext, NTKRNL_PARTIAL_MDL_BYTES, 0));
    if (mdl == nullptr) {
        return nullptr;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    // Only the header is cleared; the frame numbers behind it are written by
    // MmBuildMdlForNonPagedPool.
    memset(mdl, 0, sizeof(MDL));
    mdl->Size = static_cast<CSHORT>(sizeof(MDL) + pages * sizeof(PFN_NUMBER));
    // The address is split into page and offset: one ending in 0x5230 gives a StartVa ending in
    // 0x5000 and a ByteOffset of 0x230. These and ByteCount must be set before the frame numbers
    // are built from them.
    mdl->StartVa = reinterpret_cast<PVOID>(start & ~static_cast<uintptr_t>(PageBytes - 1));
    mdl->ByteOffset = static_cast<ULONG>(start & (PageBytes - 1));
    mdl->ByteCount = bytes;
    MmBuildMdlForNonPagedPool(mdl);
    return mdl;
}

bool NtkrnlInitializeNonLocalOp(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb, PSCSI_REQUEST_BLOCK srb)
{
    // On a false return nothing has been sent and op itself has not been released; it stays with
    // the caller.
    FilterObject* filter = op->header.filterObject;
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(filter->pdo);
    if (device == nullptr) {
        NtkrnlDebugPrint("NtkrnlInitializeOpContextEx: ***Failed to initialize: NULL BusPDO...\n");
        return false;
    }
    VirtStorSrbExtension* parent = static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(parentSrb));
    NtkrnlRewriteMemberCdb(op, srb, parent->cdb16 != 0);
    PVOID system = nullptr;
    StorPortGetSystemAddress(parent->adapter, parentSrb, &system);
    // A missing system address matters only when there is data to move; other commands go on with
    // a NULL DataBuffer.
    if (system == nullptr && srb->DataTransferLength != 0) {
        NtkrnlDebugPrint("NtkrnlFireCommand: ***Failed to acquire sysAddr: storStatus: %X...\n", 0u);
        return false;
    }
    // Each piece addresses its own part of the parent's buffer: with a byteOffset of 65536 the
    // data starts 64 KB into the mapping.
    srb->DataBuffer = system != nullptr ? static_cast<uint8_t*>(system) + op->header.byteOffset : nullptr;
    srb->SrbExtension = nullptr;
    PIRP irp = static_cast<PIRP>(op->header.irp);
    // An IRP left in the context is used again only if it has enough stack locations for this
    // device: for a StackSize of 3, at least 7.
    if (irp != nullptr && irp->StackCount >= device->StackSize + ExtraStackLocations) {
        IoReuseIrp(irp, STATUS_UNSUCCESSFUL);
    } else {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
        irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + ExtraStackLocations), FALSE);
        // Stored before the NULL test, so that the header doesn't keep a pointer to the IRP freed
        // just above.
        op->header.irp = irp;
        if (irp == nullptr) {
            NtkrnlDebugPrint("NtkrnlInitializeOpContextEx: ***Failed to allocate Irp for OpContext...\n");
            return false;
        }
    }
    op->header.partialMdl = 0;
    if (srb->DataTransferLength != 0) {
        irp->MdlAddress = build_partial_mdl(op, srb->DataBuffer, srb->DataTransferLength);
        if (irp->MdlAddress == nullptr) {
            NT_ASSERT(!"partialMdl");
            // partialMdl is still 0 at this point, so this frees only the IRP.
            release_piece_buffers(op);
            return false;
        }
        op->header.partialMdl = 1;
    }
    // Has to come before IoGetNextIrpStackLocation: it makes the first location this layer's own,
    // so that the request parameters land in the one the lower driver will read.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;  // this layer's own location
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    IoSetCompletionRoutine(irp, NtkrnlIssueExecuteScsiComplete, op, TRUE, TRUE, TRUE);
    srb->OriginalRequest = irp;
    return true;
}

bool NtkrnlSendNonLocalOp(OpContext* op)
{
    // The completion may already have released op when this returns, so op must not be used
    // afterwards. The returned status is dropped because the completion routine reports the
    // outcome, failures included.
    IoCallDriver(static_cast<PDEVICE_OBJECT>(op->header.filterObject->pdo), static_cast<PIRP>(op->header.irp));
    return true;
}

// ---- records -------------------------------------------------------------------------------------------
FilterObject* NtkrnlAddNonLocalDevice(AggregateObject* aggregate, PVOID device, uint8_t ordinal, const char* rootName)
{
    VirtStorObject* object = aggregate->extension->virtStorObject;
    FilterObject* filter = nullptr;
    // A record is free when no aggregate slot points to it; there is no separate flag. That is why
    // take_device only has to clear the slot to give one back.
    for (uint32_t r = 0; r < VIRTSTOR_MEMBER_RECORDS && filter == nullptr; ++r) {
        bool held = false;
        for (uint32_t s = 0; s < VIRTSTOR_AGGREGATE_SLOTS && !held; ++s) {
            held = aggregate->objects[s] == &object->filterObjects[r];
        }
        filter = held ? nullptr : &object->filterObjects[r];
    }
    uint32_t slot = 0;
    while (slot < VIRTSTOR_AGGREGATE_SLOTS && aggregate->objects[slot] != nullptr) {
        ++slot;
    }
    // Tested before anything is written, so a full table leaves the aggregate unchanged.
    if (filter == nullptr || slot == VIRTSTOR_AGGREGATE_SLOTS) {
        NtkrnlDebugPrint("NtkrnlGetNonLocalDevices: No room? filterIndex: %u, nextObjectId: %u\n", 0u, slot);
        return nullptr;
    }
    // Wipes whatever an earlier disk left in the record, and gives rootName its closing zero,
    // since the strncpy below fills at most all but the last byte.
    memset(filter, 0, sizeof(*filter));
    aggregate->objects[slot] = filter;
    filter->aggregate = aggregate;
    // objectId must equal the slot, because take_device uses it to index both ObjectSeen and
    // objects.
    filter->objectId = static_cast<uint8_t>(slot);
    filter->extension = aggregate->extension;
    filter->pdo = device;
    filter->port = VIRTSTOR_PORT_NVME;
    filter->directCoupled = VIRTSTOR_COUPLED_NONLOCAL;
    filter->ordinal = ordinal;
    filter->UINumber = static_cast<uint8_t>(ordinal + VIRTSTOR_NONLOCAL_UINUMBER_BASE);
    // Lets candidate_of recognise this record on the next walk, so the same device is refreshed
    // and not added twice.
    filter->nonLocalCandidate = 1;
    filter->seen = 1;
    if (rootName != nullptr) {
        strncpy(filter->rootName, rootName, VIRTSTOR_ROOT_NAME_BYTES - 1);
    }
    // Comes after the fields are filled; take_device then judges signedDevice, directCoupled and
    // localController on the returned record.
    NtkrnlGetDeviceSignature(filter);
    return filter;
}
