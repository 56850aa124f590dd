// Pieces of host requests on their way to member devices: building a piece's own request, issuing it on
// the member's path and completing it; the completion of a request to StorPort and the deferred-operation
// work items.
#include <cstring>

#include "nvmeSnti.h"
#include "ntkrnl_ahci.h"
#include "ntkrnl_nonlocal.h"
#include "ntkrnl_op.h"
#include "scsi.h"

// Turns a part of a host request into an SRB of its own for one member disk, sends it and handles
// its end. NtkrnlInitializeOpContextEx must succeed first: it resolves the member, fills the
// embedded SRB from the parent and lets the routine for the member's kind finish it.
// NtkrnlFireCommand then parks the piece on its parent or submits it. On the NVMe path the
// completion runs the piece's handler and gives the context back to its pool; inFlightSrb, armed
// at initialisation, lets that happen once. Separately, a slot's deferred callback is run from a
// system work item under DeferredOpMutex.
static constexpr uint32_t DefaultBlockLength = 512;
static constexpr ULONG PieceFlagsDataOut = 0x1AA;  // data-out piece: the parent's write
static constexpr ULONG PieceFlagsDataIn = 0x16A;
static constexpr ULONG TimeoutTrimAbove = 5;       // seconds: the piece's own time-out is shorter
// Compared with the value already cut once, so the second cut starts at a parent time-out of 13
// seconds, not 11.
static constexpr ULONG TimeoutTrimAgainAbove = 10;
static constexpr ULONG TimeoutTrim = 2;
static constexpr uint8_t Cdb10Length = 10;
static constexpr uint8_t Cdb16Length = 16;
static constexpr uint8_t CdbFuaDpoMask = 0x18;  // byte 1 bits the member command keeps

// Valid only while the request's miniport context is the layer's header; NtkrnlCompleteSrb may put
// another pointer back there.
static VirtStorSrbExtension* layer_header(PVOID srb) { return static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb)); }

// The slot is chosen by the processor running now. A caller that raises and later lowers the count
// must keep the reference, since a second call could pick another processor's slot.
static uint32_t& issue_counter(VirtualDeviceExtension* ext)
{
    const ULONG processor = KeGetCurrentProcessorNumber();
    ASSERT(processor < VIRTSTOR_MAX_PROCESSORS);
    // ASSERT checks nothing in a free build, so the index is bounded here too; processors beyond
    // the array share slot 0, which is why the counts are changed atomically.
    return ext->issueCount[processor < VIRTSTOR_MAX_PROCESSORS ? processor : 0];
}

// Cuts the buffer at page boundaries, because neighbouring virtual pages need not be neighbours in
// physical memory. With 4096-byte pages, 5120 bytes starting at page offset 0xE00 give three
// entries of 512, 4096 and 512 bytes. Zero bytes give an empty list and true. After false the list
// holds only the entries made so far and must not be used.
bool NtkrnlFillPageEntries(STOR_SCATTER_GATHER_LIST* list, uint32_t capacity, PVOID adapter, PSCSI_REQUEST_BLOCK srb, uint8_t* buffer,
                           uint32_t bytes)
{
    list->NumberOfElements = 0;
    list->Reserved = 0;
    uint32_t done = 0;
    while (done < bytes) {
        if (list->NumberOfElements == capacity) {
            return false;  // never a truncated transfer
        }
        uint8_t* va = buffer + done;
        // Only the first entry can start inside a page; from the second on, va is page-aligned and
        // this is a full page.
        const uint32_t inPage = NVME_PAGE_SIZE - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va) & (NVME_PAGE_SIZE - 1));
        const uint32_t length = inPage < bytes - done ? inPage : bytes - done;
        STOR_PHYSICAL_ADDRESS pa;
        if (adapter != nullptr) {
            ULONG contiguous = 0;
            // The contiguous length StorPort reports is not used: an entry stays within one page
            // whatever follows it physically.
            pa = StorPortGetPhysicalAddress(adapter, srb, va, &contiguous);
        } else {
            pa = MmGetPhysicalAddress(va);
        }
        if (pa.QuadPart == 0) {
            return false;
        }
        STOR_SCATTER_GATHER_ELEMENT& e = list->List[list->NumberOfElements++];
        e.PhysicalAddress = pa;
        e.Length = length;
        e.Reserved = 0;
        done += length;
    }
    return true;
}

// The cast relies on the header's static_assert that both structures place List at the same
// offset. The capacity has one entry more than the largest transfer has pages, for a buffer that
// starts inside a page.
bool NtkrnlBuildPageList(NtkrnlPageList* list, PVOID adapter, PSCSI_REQUEST_BLOCK srb, uint8_t* buffer, uint32_t bytes)
{
    return NtkrnlFillPageEntries(reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(list), NTKRNL_PAGE_LIST_ENTRIES, adapter, srb,
                                 buffer, bytes);
}

static bool is_read_write(uint8_t opcode)
{
    return opcode == SCSIOP_READ6 || opcode == SCSIOP_WRITE6 || opcode == SCSIOP_READ || opcode == SCSIOP_WRITE ||
           opcode == SCSIOP_READ12 || opcode == SCSIOP_WRITE12 || opcode == SCSIOP_READ16 || opcode == SCSIOP_WRITE16;
}

static bool is_write(uint8_t opcode)
{
    return opcode == SCSIOP_WRITE6 || opcode == SCSIOP_WRITE || opcode == SCSIOP_WRITE12 || opcode == SCSIOP_WRITE16;
}

// Stores the most significant byte first, as SCSI CDB fields require: 0x12345 in 4 bytes becomes
// 00 01 23 45. Bits above the given width are dropped silently, so the caller must have checked
// that the value fits.
static void put_be(uint8_t* at, uint64_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

// The member's READ/WRITE: the 16-byte form for a 16-byte parent on a member that takes it, and whenever
// the member LBA or the block count does not fit the 10-byte form; else the 10-byte form.
void NtkrnlRewriteMemberCdb(const OpContext* op, PSCSI_REQUEST_BLOCK srb, bool parentCdb16)
{
    const uint8_t opcode = srb->Cdb[0];
    // Other commands carry no host block address to translate here and go to the member with the
    // parent's CDB as copied.
    if (!is_read_write(opcode)) {
        return;
    }
    const FilterObject* filter = op->header.filterObject;
    // LBA 0xFFFFFFFF and 65535 blocks still fit the 10-byte form; LBA 0x100000000 or 65536 blocks
    // do not. Such a piece gets the 16-byte form even when LargeCDB is clear, since a shortened
    // field would address the wrong blocks.
    const bool needs16 = op->header.memberLba > 0xFFFFFFFFull || op->header.blockCount > 0xFFFFu;
    const bool use16 = needs16 || (parentCdb16 && filter->LargeCDB);
    const uint8_t flags = srb->Cdb[1] & CdbFuaDpoMask;
    // The opcode and the kept flag bits were read above because this wipes the whole CDB;
    // otherwise bytes of a longer parent CDB would remain behind the new fields.
    memset(srb->Cdb, 0, sizeof(srb->Cdb));
    srb->Cdb[1] = flags;
    if (use16) {
        srb->Cdb[0] = is_write(opcode) ? SCSIOP_WRITE16 : SCSIOP_READ16;
        put_be(&srb->Cdb[2], op->header.memberLba, 8);
        put_be(&srb->Cdb[10], op->header.blockCount, 4);
        srb->CdbLength = Cdb16Length;
    } else {
        srb->Cdb[0] = is_write(opcode) ? SCSIOP_WRITE : SCSIOP_READ;
        // For LBA 0x12345678 and 8 blocks, bytes 2-5 become 12 34 56 78 and bytes 7-8 become 00
        // 08. memberLba32 must have been derived from memberLba before this call.
        put_be(&srb->Cdb[2], op->header.memberLba32, 4);
        put_be(&srb->Cdb[7], op->header.blockCount, 2);
        srb->CdbLength = Cdb10Length;
    }
}

// Readies an NVMe request extension for a command the layer issues itself; the layer's 256-byte head of
// the extension is left alone (it may be the parent's).
static void prepare_virtual_op(PNVMeSrbExtension ext, PVOID controller, PSCSI_REQUEST_BLOCK srb,
                               PNVME_VIRTUAL_COMPLETION_ROUTINE routine, PVOID context, PVOID sgList)
{
    // Has to come before the fields below are set and before the translation, which works on this
    // extension; it also removes what an earlier command left there.
    memset(reinterpret_cast<uint8_t*>(ext) + NVME_VIRTSTOR_HEADER_SIZE, 0, sizeof(NVMeSrbExtension) - NVME_VIRTSTOR_HEADER_SIZE);
    ext->pNvmeDevExt = static_cast<PNVMeAdapterExtension>(controller);
    ext->pSrb = srb;
    ext->virtualCompletionRoutine = routine;
    ext->virtualCompletionContext = context;
    ext->virtualSgList = sgList;
}

// Expects the SRB with its CDB, transfer length and sense buffer already filled in by
// NtkrnlInitializeOpContextEx, and leaves it translated for the member's controller. A piece that
// does not own the parent's extension uses the one inside its own context.
void NtkrnlInitializeDirectNvmeOp(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* parent = layer_header(parentSrb);
    // One piece at most runs in the parent's own extension: a mirror pair or a copy-tier duplicate makes
    // two whole pieces, and two commands in one extension would overwrite each other.
    const bool ownsParent =
        op->header.wholeRequest != 0 && __atomic_exchange_n(&parent->extensionClaimed, 1, __ATOMIC_ACQ_REL) == 0;
    // wholeRequest is tested first, so a partial piece never uses up the claim. Of two whole
    // pieces, the first exchange returns 0 and gets the parent's extension; the second sees 1 and
    // takes its own.
    PNVMeSrbExtension ext = ownsParent ? reinterpret_cast<PNVMeSrbExtension>(parent)
                                       : reinterpret_cast<PNVMeSrbExtension>(op->nvmeExtension);
    srb->SrbExtension = ext;
    srb->PathId = 0;
    srb->TargetId = 0;
    srb->Lun = 0;
    srb->SrbStatus = 0;
    PVOID system = nullptr;
    StorPortGetSystemAddress(parent->adapter, parentSrb, &system);
    uint8_t* address = static_cast<uint8_t*>(system) + op->header.byteOffset;
    srb->DataBuffer = system != nullptr ? address : nullptr;
    NtkrnlRewriteMemberCdb(op, srb, parent->cdb16 != 0);
    PVOID sgList = nullptr;
    // StorPort's list describes the parent's entire buffer, so it suits only a whole piece. The
    // others get a list that starts at their own byte offset and covers just their length.
    if (ownsParent) {
        sgList = StorPortGetScatterGatherList(parent->adapter, parentSrb);
    } else if (system != nullptr &&
               NtkrnlBuildPageList(&op->pageList, parent->adapter, parentSrb, address, srb->DataTransferLength)) {
        sgList = &op->pageList;
    }
    FilterObject* filter = op->header.filterObject;
    prepare_virtual_op(ext, filter->adapterExtension, srb, NtkrnlDirectNvmeComplete, op, sgList);
    if (srb->DataTransferLength != 0 && sgList == nullptr) {
        // Nothing describes the data: the translation refuses the command, which then completes with
        // an error rather than moving the wrong pages.
        NtkrnlDebugPrint("NtkrnlInitializeDirectNvmeOp: ***No page list for piece: offset: %X: bytes: %X...\n",
                         op->header.byteOffset, srb->DataTransferLength);
    }
    const SntiResult result = SntiTranslateCommand(static_cast<PNVMeAdapterExtension>(filter->adapterExtension), srb);
    if (result > SNTI_COMPLETED) {
        StorPortDebugPrint(0, "[NVME] Weird status: %u.\n", static_cast<unsigned>(result));
    }
}

// Traced: 5 stays 5, 6 becomes 4, 12 becomes 10, 13 becomes 11 and then 9, 30 becomes 26. A zero
// time-out stays zero.
static ULONG piece_timeout(ULONG parent)
{
    ULONG t = parent;
    if (t > TimeoutTrimAbove) {
        t -= TimeoutTrim;
    }
    if (t > TimeoutTrimAgainAbove) {
        t -= TimeoutTrim;
    }
    return t;
}

// Fills the piece from its parent and its aggregate slot. On false the piece is not armed and must
// not be issued.
bool NtkrnlInitializeOpContextEx(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb)
{
    AggregateObject* aggregate = op->header.aggregate;
    FilterObject* filter = aggregate->objects[op->header.objectIndex];
    if (filter == nullptr) {
        return false;
    }
    op->header.filterObject = filter;
    const uint32_t blockLength = aggregate->ObjectBlockLength[op->header.objectIndex] != 0
                                     ? aggregate->ObjectBlockLength[op->header.objectIndex]
                                     : DefaultBlockLength;
    // The last branch of the dispatch below takes any remaining kind as NVMe, so a kind beyond the
    // known ones has to be refused before it.
    if (filter->directCoupled > VIRTSTOR_COUPLED_NVME) {
        NtkrnlDebugPrint("NtkrnlInitializeOpContextEx: ***Failed to initialize: directCoupled: %u...\n",
                         filter->directCoupled);
        return false;
    }
    PSCSI_REQUEST_BLOCK srb = &op->srb;
    memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = static_cast<UCHAR>(SrbGetSrbFunction(parentSrb));
    PCDB cdb = SrbGetCdb(parentSrb);
    const ULONG cdbLength = SrbGetCdbLength(parentSrb);
    if (cdb != nullptr && cdbLength <= sizeof(srb->Cdb)) {
        memcpy(srb->Cdb, cdb, cdbLength);
        srb->CdbLength = static_cast<UCHAR>(cdbLength);
    }
    srb->QueueTag = SrbIsExtended(parentSrb) ? static_cast<UCHAR>(((PSTORAGE_REQUEST_BLOCK)parentSrb)->RequestTag)
                                             : parentSrb->QueueTag;
    srb->QueueAction = SrbIsExtended(parentSrb)
                           ? static_cast<UCHAR>(((PSTORAGE_REQUEST_BLOCK)parentSrb)->RequestAttribute)
                           : parentSrb->QueueAction;
    // Multiplied in 64 bits so that the limit check sees the true size: 8388608 blocks of 512
    // bytes are 2^32 bytes, which would wrap to 0 in 32 bits and pass.
    const uint64_t bytes = static_cast<uint64_t>(op->header.blockCount) * blockLength;
    if (bytes > NTKRNL_MAX_TRANSFER_BYTES) {
        return false;
    }
    srb->DataTransferLength = static_cast<ULONG>(bytes);
    op->header.writeFlag = (SrbGetSrbFlags(parentSrb) & SRB_FLAGS_DATA_OUT) != 0;
    srb->SrbFlags = op->header.writeFlag ? PieceFlagsDataOut : PieceFlagsDataIn;
    srb->TimeOutValue = piece_timeout(SrbGetTimeOutValue(parentSrb));
    // A failed piece fails its request with the member's own sense, not with a bare error.
    srb->SenseInfoBuffer = op->sense;
    srb->SenseInfoBufferLength = sizeof(op->sense);
    op->header.srbEmbedded = 1;
    // Set before the member-specific step, whose CDB rewrite reads it for the 10-byte form.
    // Cutting off the high bits loses nothing there, as an LBA above 32 bits selects the 16-byte
    // form, built from memberLba.
    op->header.memberLba32 = static_cast<uint32_t>(op->header.memberLba);
    if (filter->directCoupled == VIRTSTOR_COUPLED_AHCI) {
        if (!NtkrnlInitializeDirectSGL(op, parentSrb, srb)) {
            return false;
        }
    } else if (filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL) {
        if (!NtkrnlInitializeNonLocalOp(op, parentSrb, srb)) {
            return false;
        }
    } else {
        NtkrnlInitializeDirectNvmeOp(op, parentSrb, srb);
    }
    op->header.activeSrb = srb;
    // Arms the check in NtkrnlDirectNvmeComplete. It must be set before the piece is issued,
    // because a completion can arrive before the submit call has returned.
    __atomic_store_n(&op->header.inFlightSrb, srb, __ATOMIC_RELEASE);
    op->header.parentSrb = parentSrb;
    op->header.completionPath = 0;
    op->header.completed = 0;
    return true;
}

// False means the piece did not go out and no completion will follow, so the context is still the
// caller's.
bool NtkrnlSubmitOp(OpContext* op, PVOID startIoAdapter)
{
    FilterObject* filter = op->header.filterObject;
    // Tested first because this kind is sent as an IRP and uses neither the submit routine nor the
    // controller checked below.
    if (filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL) {
        return NtkrnlSendNonLocalOp(op);
    }
    PVOID controller = filter->adapterExtension;
    if (filter->submit == nullptr || controller == nullptr || !NtkrnlMemberReachable(filter)) {
        return false;
    }
    // The caller already holds this controller's StartIo lock, and taking a spin lock twice on one
    // processor would hang it. The controller is not NULL here, so the nullptr passed by
    // NtkrnlFireCommand never matches and leads to the locked path.
    if (controller == startIoAdapter) {
        return filter->submit(controller, op->header.activeSrb) != FALSE;
    }
    // The controller's start-I/O runs under its StartIo lock, also when the layer calls it. Its removal
    // takes the controller out of the loaded table before it stops the controller under the same lock, so
    // a piece looked at again under the lock either is out before the stop, which ends it, or never goes.
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(controller, StartIoLock, nullptr, &lock);
    const bool submitted = NtkrnlMemberReachable(filter) && filter->submit(controller, op->header.activeSrb) != FALSE;
    StorPortReleaseSpinLock(controller, &lock);
    return submitted;
}

// True means issued or parked; for a parked piece nothing has been sent yet. Once a submitted
// piece returns true it may already have completed and gone back to the pool, so neither this
// function nor its caller may touch op afterwards.
bool NtkrnlFireCommand(OpContext* op)
{
    PSCSI_REQUEST_BLOCK parentSrb = op->header.parentSrb;
    VirtStorSrbExtension* parent = layer_header(parentSrb);
    VirtualDeviceExtension* ext = op->header.filterObject->extension;
    // Fetched through op before the issue and kept, since op may be gone when the count is lowered
    // and the thread may by then run on another processor.
    uint32_t& counter = issue_counter(ext);
    __atomic_add_fetch(&counter, 1u, __ATOMIC_RELAXED);
    bool issued;
    // Pieces are appended at the tail: the first becomes both firstChild and lastChild, the second
    // is linked behind it and replaces lastChild only. nextPiece is cleared because a reused
    // context can hold an old link. The links are plain writes, so one thread at a time may build
    // a parent's list.
    if (parent->remapped) {
        // Build-I/O parks the pieces; start-I/O submits them in order.
        op->nextPiece = nullptr;
        if (parent->lastChild != nullptr) {
            parent->lastChild->nextPiece = op;
        } else {
            parent->firstChild = op;
        }
        parent->lastChild = op;
        ++parent->childCount;
        issued = true;
    } else {
        issued = NtkrnlSubmitOp(op, nullptr);
    }
    __atomic_sub_fetch(&counter, 1u, __ATOMIC_RELAXED);
    if (!issued) {
        NtkrnlDebugPrint("NtkrnlFireCommand: Error from IoCallDriver: ntStatus: %X: result: %d...\n", 0u, 0);
        // The caller releases the context: nothing of it may still be out.
        __atomic_store_n(&op->header.inFlightSrb, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), __ATOMIC_RELEASE);
    }
    return issued;
}

void NtkrnlDirectNvmeComplete(PVOID context, PVOID srb)
{
    OpContext* op = static_cast<OpContext*>(context);
    // A piece ends once: a completion for a request this context no longer carries is not its own.
    PSCSI_REQUEST_BLOCK expected = static_cast<PSCSI_REQUEST_BLOCK>(srb);
    // The exchange compares and clears in one step, so of two completions for the same SRB only
    // one gets past it; the other finds NULL and leaves without running the handler or releasing
    // the context again.
    if (!__atomic_compare_exchange_n(&op->header.inFlightSrb, &expected, static_cast<PSCSI_REQUEST_BLOCK>(nullptr),
                                     false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        NtkrnlDebugPrint("NtkrnlDirectNvmeComplete: ***Stray completion: op: %p: srb: %p...\n", context, srb);
        return;
    }
    VirtualDeviceExtension* ext = op->header.filterObject->extension;
    // Runs before the release because it still needs the piece. It must not release op itself,
    // since that happens right after it; without a handler the piece is simply released.
    if (op->header.CompletionHandler != nullptr) {
        op->header.CompletionHandler(op, srb);
    }
    NtkrnlDynRelease(ext, op);
}

void NtkrnlCompleteSrb(PVOID srb)
{
    VirtStorSrbExtension* header = layer_header(srb);
    // Read before the saved context is restored: after that the request no longer leads to the
    // layer's header.
    PVOID adapter = header->adapter;
    if (header->savedSrbExtension != nullptr) {
        SrbSetMiniportContext(srb, header->savedSrbExtension);
    }
    // Must be the last step, as the request belongs to StorPort again from here on.
    StorPortNotification(RequestComplete, adapter, srb);
}

// Only forgets the pointer, under the lock that guards it; the request itself is not completed
// here.
void NtkrnlClearPendingSrb(VirtualDeviceExtension* extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&extension->pendingLock, &irql);
    extension->pendingSrb = nullptr;
    KeReleaseSpinLock(&extension->pendingLock, irql);
}

// ---- deferred operations -------------------------------------------------------------------------------
static constexpr int64_t HundredNsPerSecond = 10000000;

// The caller sets the slot's callback and argument beforehand. The work item is allocated on first
// use and kept in the slot, so it is counted in layerAllocations once and later calls reuse it.
// Windows forbids queueing a work item that is still queued, so a slot must not be queued again
// before its routine has started. False means no work item could be allocated and nothing was
// queued.
bool NtkrnlQueueDelayedWorker(PDEVICE_OBJECT deviceObject, FilterObject* slot, uint8_t delaySeconds)
{
    VirtualDeviceExtension* ext = slot->extension != nullptr ? slot->extension : VirtStorDevExt;
    slot->deferred.delaySeconds = delaySeconds;
    if (slot->deferred.workItem == nullptr) {
        PDEVICE_OBJECT owner = ext != nullptr && ext->driverObject != nullptr && ext->driverObject->DeviceObject != nullptr
                                   ? ext->driverObject->DeviceObject
                                   : deviceObject;
        slot->deferred.workItem = IoAllocateWorkItem(owner);
        if (slot->deferred.workItem == nullptr) {
            return false;
        }
        if (ext != nullptr) {
            __atomic_add_fetch(&ext->layerAllocations, 1u, __ATOMIC_RELAXED);
        }
    }
    IoQueueWorkItem(slot->deferred.workItem, NtkrnlDelayedWorkerRoutine, DelayedWorkQueue, slot);
    return true;
}

void NtkrnlDelayedWorkerRoutine(PDEVICE_OBJECT device, PVOID context)
{
    (void)device;
    FilterObject* slot = static_cast<FilterObject*>(context);
    VirtualDeviceExtension* ext = slot->extension != nullptr ? slot->extension : VirtStorDevExt;
    // The wait comes before the mutex is taken, so other deferred work is not held up for the
    // length of the delay; it does occupy a system worker thread meanwhile.
    if (slot->deferred.delaySeconds != 0) {
        LARGE_INTEGER interval;
        // A negative interval is relative to now, in units of 100 ns: 3 seconds become -30000000.
        interval.QuadPart = -static_cast<int64_t>(slot->deferred.delaySeconds) * HundredNsPerSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    // Looked at only once the mutex is held, so a callback cleared during the delay is not run.
    // The callback runs with DeferredOpMutex owned by this thread.
    if (slot->deferred.callback != nullptr) {
        slot->deferred.callback(slot->deferred.argument);
    }
    KeReleaseMutex(&ext->DeferredOpMutex, FALSE);
}
