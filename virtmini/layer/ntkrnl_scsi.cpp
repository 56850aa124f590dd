// Synchronous commands to member devices: a self-contained command block submitted on the member's path
// and polled until it completes or its time runs out. A command that timed out keeps its block until the
// device gives it back, and its late completion touches nothing else.
#include <cstring>

#include "nvmeSnti.h"
#include "ntkrnl_ahci.h"
#include "ntkrnl_nonlocal.h"
#include "ntkrnl_op.h"
#include "qx_skel.h"

static constexpr uint32_t CommandExtensionBytes = 6016;  // a 5,888-byte NVMe extension or an AHCI one, aligned
static constexpr uint32_t SenseBytes = 18;
static constexpr ULONG PollStallUs = 50;
static constexpr uint64_t MicrosecondsPerSecond = 1000000;
static constexpr ULONG FlagsDataIn = 0x40;
static constexpr ULONG FlagsDataOut = 0x80;
// How long a command waits for its member's controller to come back (a resume, a reset) before it is
// answered busy: a controller's bring-up ends well within a command's own time.
static constexpr uint32_t ComingUpWaitMs = NTKRNL_TIMEOUT_S * 1000;
static constexpr int64_t ComingUpPollHundredNs = 10000;  // 1 ms

// Who owns a command block while its command is out.
enum : uint32_t {
    BlockOut = 0,        // the device has it
    BlockCompleted = 1,  // the device gave it back; the issuer reads the result
    BlockAbandoned = 2,  // the issuer gave up (time-out); the late completion frees it
};

typedef struct _NtkrnlCommandBlock {
    SCSI_REQUEST_BLOCK srb;  // first: the completion finds its block through the request
    uint32_t state;          // BlockOut, BlockCompleted or BlockAbandoned; changed by exchange only
    uint8_t pooled;          // 1: from pool, freed after use; 0: the minimal-mode cached block
    DECLSPEC_ALIGN(128) uint8_t extension[CommandExtensionBytes];
    uint8_t sense[SenseBytes];
    NtkrnlPageList pageList;
} NtkrnlCommandBlock;
static_assert(offsetof(NtkrnlCommandBlock, srb) == 0);
static_assert(sizeof(NVMeSrbExtension) <= CommandExtensionBytes);
// Minimal mode's arena holds the engine's state (its root and tables) and this one cached block, with a
// granule of padding for each of the seven allocations; the allocator wants a byte to spare.
static constexpr uint32_t MinimalAllocations = 7;
// Minimal mode's block stops after the short page list.
static constexpr uint32_t MinimalBlockBytes = offsetof(NtkrnlCommandBlock, pageList) + offsetof(NtkrnlPageList, List) +
                                              NTKRNL_MINIMAL_PAGE_LIST_ENTRIES * sizeof(STOR_SCATTER_GATHER_ELEMENT);
static_assert(NTKRNL_MINIMAL_PAGE_LIST_ENTRIES <= NTKRNL_PAGE_LIST_ENTRIES);
// The arena hands out 8-byte granules; the block wants its own alignment, carved from a little more.
static constexpr uint32_t MinimalBlockCarveBytes = MinimalBlockBytes + alignof(NtkrnlCommandBlock) - 1;
static_assert(QX_SKEL_ENGINE_BYTES + qx_skel_round8(MinimalBlockCarveBytes) + MinimalAllocations * 8u <
                  VIRTSTOR_MINIMAL_ARENA_BYTES,
              "minimal mode's engine state and command block fit its arena");

static NtkrnlCommandBlock* block_of(PVOID srb) { return static_cast<NtkrnlCommandBlock*>(srb); }

static void release_block(VirtualDeviceExtension* ext, NtkrnlCommandBlock* block)
{
    if (block->pooled) {
        ExFreePoolWithTag(block, QX_TAG_LAYER);
        return;
    }
    if (ext != nullptr && ext->cachedCommandBlock == block) {
        return;  // kept for the next minimal-mode command
    }
}

static NtkrnlCommandBlock* take_block(VirtualDeviceExtension* ext)
{
    NtkrnlCommandBlock* block;
    if (ext->minimalMode) {
        if (ext->cachedCommandBlock == nullptr && ext->arenaAvailable > MinimalBlockCarveBytes) {
            const uintptr_t carved = reinterpret_cast<uintptr_t>(NtkrnlMalloc(ext, MinimalBlockCarveBytes, 0, 0));
            const uintptr_t align = alignof(NtkrnlCommandBlock);
            ext->cachedCommandBlock = carved != 0 ? reinterpret_cast<void*>((carved + align - 1) & ~(align - 1)) : nullptr;
        }
        block = static_cast<NtkrnlCommandBlock*>(ext->cachedCommandBlock);
        if (block == nullptr) {
            return nullptr;
        }
        memset(block, 0, offsetof(NtkrnlCommandBlock, pageList));
        block->pooled = 0;
        return block;
    }
    block = static_cast<NtkrnlCommandBlock*>(
        ExAllocatePoolWithTag(static_cast<POOL_TYPE>(NonPagedPoolNx | NonPagedPoolCacheAligned), sizeof(NtkrnlCommandBlock),
                              QX_TAG_LAYER));
    if (block != nullptr) {
        memset(block, 0, offsetof(NtkrnlCommandBlock, pageList));
        block->pooled = 1;
    }
    return block;
}

void NtkrnlRequestComplete(PVOID context, PVOID srb)
{
    OpContextHeader* ctx = static_cast<OpContextHeader*>(context);
    NtkrnlCommandBlock* block = block_of(srb);
    uint32_t expected = BlockOut;
    if (!__atomic_compare_exchange_n(&block->state, &expected, BlockCompleted, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // The issuer gave up on this command (time-out): the context may carry a newer command, so only
        // the block, which nobody else holds now, is dealt with.
        ASSERT(expected == BlockAbandoned);
        if (expected == BlockAbandoned && block->pooled) {
            ExFreePoolWithTag(block, QX_TAG_LAYER);
        }
        return;
    }
    ctx->completed = 1;
    if (ctx->CompletionHandler != nullptr) {
        NtkrnlDebugPrint("NtkrnlRequestComplete: CompletionHandler: %X: OpContext: %X\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx->CompletionHandler)),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)));
        ctx->CompletionHandler(reinterpret_cast<OpContext*>(ctx), srb);
        return;
    }
    // Ends the issuer's poll: only this command's own mark is cleared.
    PSCSI_REQUEST_BLOCK mine = static_cast<PSCSI_REQUEST_BLOCK>(srb);
    __atomic_compare_exchange_n(&ctx->inFlightSrb, &mine, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static void fill_srb(NtkrnlCommandBlock* block, const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t length,
                     bool dataOut, bool shortTimeout)
{
    PSCSI_REQUEST_BLOCK srb = &block->srb;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    memcpy(srb->Cdb, cdb, cdbLength);
    srb->CdbLength = cdbLength;
    srb->TimeOutValue = shortTimeout ? NTKRNL_SHORT_TIMEOUT_S : NTKRNL_TIMEOUT_S;
    srb->SenseInfoBufferLength = SenseBytes;
    srb->SenseInfoBuffer = block->sense;
    srb->SrbExtension = block->extension;
    srb->DataBuffer = buffer;
    srb->DataTransferLength = length;
    srb->SrbFlags = buffer == nullptr ? 0 : (dataOut ? FlagsDataOut : FlagsDataIn);
}

void NtkrnlKeepAnswer(const SCSI_REQUEST_BLOCK* srb, const uint8_t* sense, NtkrnlAnswer* answer)
{
    if (answer == nullptr) {
        return;
    }
    answer->srbStatus = srb->SrbStatus;
    answer->scsiStatus = srb->ScsiStatus;
    const UCHAR length = srb->SenseInfoBufferLength < NTKRNL_PIECE_SENSE_BYTES ? srb->SenseInfoBufferLength
                                                                              : NTKRNL_PIECE_SENSE_BYTES;
    answer->senseLength = (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 ? length : 0;
    memcpy(answer->sense, sense, answer->senseLength);
}

static void keep_answer(const NtkrnlCommandBlock* block, NtkrnlAnswer* answer)
{
    NtkrnlKeepAnswer(&block->srb, block->sense, answer);
}

// The NVMe command for the request; 0 built, 1 answered by the translation itself, else the failure.
static NTSTATUS translate_for_nvme(VirtualDeviceExtension* ext, OpContextHeader* ctx, NtkrnlCommandBlock* block,
                                   bool* answered)
{
    FilterObject* filter = ctx->filterObject;
    PSCSI_REQUEST_BLOCK srb = &block->srb;
    PVOID sgList = nullptr;
    if (srb->DataBuffer != nullptr && srb->DataTransferLength != 0) {
        PVOID adapter = ext->minimalMode ? nullptr : filter->adapterExtension;
        const uint32_t capacity = ext->minimalMode ? NTKRNL_MINIMAL_PAGE_LIST_ENTRIES : NTKRNL_PAGE_LIST_ENTRIES;
        if (!NtkrnlFillPageEntries(reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(&block->pageList), capacity, adapter, nullptr,
                                   static_cast<uint8_t*>(srb->DataBuffer), srb->DataTransferLength)) {
            return STATUS_INVALID_PARAMETER;  // a buffer the list cannot carry whole is never cut short
        }
        sgList = &block->pageList;
    }
    PNVMeSrbExtension nvme = reinterpret_cast<PNVMeSrbExtension>(block->extension);
    memset(nvme->virtStorHeader, 0, sizeof(nvme->virtStorHeader));
    nvme->pNvmeDevExt = nullptr;
    memset(reinterpret_cast<uint8_t*>(nvme) + NVME_VIRTSTOR_HEADER_SIZE, 0, sizeof(NVMeSrbExtension) - NVME_VIRTSTOR_HEADER_SIZE);
    nvme->pNvmeDevExt = static_cast<PNVMeAdapterExtension>(filter->adapterExtension);
    nvme->pSrb = srb;
    nvme->virtualCompletionRoutine = NtkrnlRequestComplete;
    nvme->virtualCompletionContext = ctx;
    nvme->virtualSgList = sgList;
    const SntiResult result = SntiTranslateCommand(nvme->pNvmeDevExt, srb);
    // A refusal with its sense (CHECK CONDITION and the like) is the member's answer as much as a status
    // the device sent: the caller hears it.
    *answered = result == SNTI_COMPLETED || (result >= SNTI_CHECK_CONDITION && result <= SNTI_LAST_COMPLETED_RESULT);
    if (!*answered && result != SNTI_COMMAND_BUILT) {
        StorPortDebugPrint(0, "[NVME] Weird status: %u.\n", static_cast<unsigned>(result));
        StorPortDebugPrint(0, "NVMeInitSrbExtensionForVirtualOp: Failed? Result: %u.\n", static_cast<unsigned>(result));
        return STATUS_IO_DEVICE_ERROR;
    }
    return STATUS_SUCCESS;
}

static bool submit_to_member(VirtualDeviceExtension* ext, FilterObject* filter, PSCSI_REQUEST_BLOCK srb)
{
    if (ext->minimalMode) {
        return filter->submit(filter->adapterExtension, srb) != FALSE;
    }
    // Looked at again under the lock the controller's stop takes (see NtkrnlSubmitOp).
    STOR_LOCK_HANDLE lock;
    StorPortAcquireSpinLock(filter->adapterExtension, StartIoLock, nullptr, &lock);
    const bool submitted = NtkrnlMemberReachable(filter) && filter->submit(filter->adapterExtension, srb) != FALSE;
    StorPortReleaseSpinLock(filter->adapterExtension, &lock);
    return submitted;
}

static NTSTATUS completed_status(OpContextHeader* ctx, NtkrnlCommandBlock* block)
{
    const UCHAR status = SRB_STATUS(block->srb.SrbStatus);
    if (status == SRB_STATUS_SUCCESS) {
        return STATUS_SUCCESS;
    }
    if (status == SRB_STATUS_BUSY || status == SRB_STATUS_BUS_RESET) {
        // Queue full, or dropped by a reset of the controller before it ran: worth another try, unlike a
        // device error.
        return STATUS_DEVICE_BUSY;
    }
    NtkrnlDebugPrint("NtkrnlIssueScsiCommand: Op error: AhciPortNum: %d: SrbStatus: %X: Cdb0: %X...\n",
                     ctx->filterObject->port, block->srb.SrbStatus, block->srb.Cdb[0]);
    return STATUS_IO_DEVICE_ERROR;
}

// Gives up on a command still out; false when it completed after all.
static bool abandon(OpContextHeader* ctx, NtkrnlCommandBlock* block)
{
    uint32_t expected = BlockOut;
    if (!__atomic_compare_exchange_n(&block->state, &expected, BlockAbandoned, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        return false;
    }
    PSCSI_REQUEST_BLOCK mine = &block->srb;
    __atomic_compare_exchange_n(&ctx->inFlightSrb, &mine, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), false,
                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return true;
}

static NTSTATUS poll_for_completion(VirtualDeviceExtension* ext, OpContextHeader* ctx, NtkrnlCommandBlock* block)
{
    const uint64_t limitUs = (static_cast<uint64_t>(block->srb.TimeOutValue) + 1) * MicrosecondsPerSecond;
    const bool ahci = ctx->filterObject->directCoupled == VIRTSTOR_COUPLED_AHCI;
    for (uint64_t waitedUs = 0; waitedUs < limitUs; waitedUs += PollStallUs) {
        if (ahci) {
            NtkrnlPollAhciMember(ctx->filterObject, ext->minimalMode != 0);
        }
        if (__atomic_load_n(&block->state, __ATOMIC_ACQUIRE) == BlockCompleted) {
            return completed_status(ctx, block);
        }
        StorPortStallExecution(PollStallUs);
    }
    if (!abandon(ctx, block)) {
        return completed_status(ctx, block);
    }
    NtkrnlDebugPrint("NtkrnlIssueScsiCommand: Op timed out: AhciPortNum: %d: SrbStatus: %X: Cdb0: %X...\n",
                     ctx->filterObject->port, block->srb.SrbStatus, block->srb.Cdb[0]);
    return STATUS_TIMEOUT;
}

// Minimal mode: the dump stack's submit routine polls the controller itself, so the command has ended
// when it returns, or it never will.
static NTSTATUS minimal_result(VirtualDeviceExtension* ext, OpContextHeader* ctx, NtkrnlCommandBlock* block)
{
    NtkrnlDebugPrint("NtkrnlIssueScsiCommand: <OpCompleted> Cdb[0]: %u. SrbStatus: %u. DataBuffer: %llX.\n",
                     block->srb.Cdb[0], block->srb.SrbStatus,
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block->srb.DataBuffer)));
    if (abandon(ctx, block)) {
        // The device may still write into this block; the next command takes a fresh one.
        ext->cachedCommandBlock = nullptr;
        return STATUS_TIMEOUT;
    }
    return completed_status(ctx, block);
}

// Builds and sends one command on a local member's path. STATUS_PENDING: the command is out and *out holds
// its block, to be ended by end_local; anything else is the command's end (answered by the translation, or
// refused), and nothing is left out.
static NTSTATUS start_local(VirtualDeviceExtension* ext, OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength,
                            void* buffer, uint32_t length, bool dataOut, bool shortTimeout, NtkrnlCommandBlock** out,
                            NtkrnlAnswer* answer)
{
    FilterObject* filter = ctx->filterObject;
    const bool ahci = filter->directCoupled == VIRTSTOR_COUPLED_AHCI;
    NtkrnlCommandBlock* block = take_block(ext);
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    fill_srb(block, cdb, cdbLength, buffer, length, dataOut, shortTimeout);
    bool answered = false;
    NTSTATUS status = STATUS_SUCCESS;
    if (ahci) {
        if (!NtkrnlInitializeLocalSGL(filter, &block->srb, ext->minimalMode != 0, NtkrnlRequestComplete, ctx)) {
            status = STATUS_INVALID_PARAMETER;  // a buffer the list cannot carry whole is never cut short
        }
    } else {
        status = translate_for_nvme(ext, ctx, block, &answered);
    }
    if (status == STATUS_SUCCESS && answered) {
        // Answered without the device: the translation's own status is the command's end.
        keep_answer(block, answer);
        status = SRB_STATUS(block->srb.SrbStatus) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS : completed_status(ctx, block);
    }
    if (status != STATUS_SUCCESS || answered) {
        release_block(ext, block);
        return status;
    }
    // Claims the context; a second caller racing for it finds it taken.
    PSCSI_REQUEST_BLOCK idle = nullptr;
    if (!__atomic_compare_exchange_n(&ctx->inFlightSrb, &idle, &block->srb, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        release_block(ext, block);
        NtkrnlDebugPrint("NtkrnlIssueScsiCommand: Error! Previous command never completed!\n");
        return NTKRNL_STATUS_STILL_IN_FLIGHT;
    }
    ctx->CompletionHandler = nullptr;
    ctx->completed = 0;
    if (!submit_to_member(ext, filter, &block->srb)) {
        // A refused command may still have been completed by the submit routine; otherwise its block is
        // left to a late completion.
        if (!abandon(ctx, block)) {
            PSCSI_REQUEST_BLOCK mine = &block->srb;
            __atomic_compare_exchange_n(&ctx->inFlightSrb, &mine, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
            release_block(ext, block);
        }
        return STATUS_IO_DEVICE_ERROR;
    }
    *out = block;
    return STATUS_PENDING;
}

// Waits for a command start_local left out and frees the context for the next one.
static NTSTATUS end_local(VirtualDeviceExtension* ext, OpContextHeader* ctx, NtkrnlCommandBlock* block,
                          NtkrnlAnswer* answer)
{
    const bool ahci = ctx->filterObject->directCoupled == VIRTSTOR_COUPLED_AHCI;
    // A minimal-mode NVMe submit routine polls its controller itself; an AHCI member is polled here.
    const NTSTATUS status = ext->minimalMode && !ahci ? minimal_result(ext, ctx, block) : poll_for_completion(ext, ctx, block);
    if (status != STATUS_TIMEOUT) {
        keep_answer(block, answer);
        PSCSI_REQUEST_BLOCK mine = &block->srb;
        __atomic_compare_exchange_n(&ctx->inFlightSrb, &mine, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        release_block(ext, block);
    }
    return status;
}

// A member whose controller is coming back (a resume, a reset) would refuse the command or lose it with
// its old queues: the command waits for it, at passive level and while no power-down is in force (the
// hibernation's own flushes are answered at once). False when it is still not back.
static bool member_back(VirtualDeviceExtension* ext, const FilterObject* filter)
{
    if (!NtkrnlMemberComingUp(filter)) {
        return true;
    }
    if (ext->minimalMode || ext->inPowerDown || ext->inHibernate || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return false;
    }
    NtkrnlDebugPrint("NtkrnlIssueScsiCommand: member %d waits for its controller to come back...\n", filter->UINumber);
    LARGE_INTEGER interval;
    interval.QuadPart = -ComingUpPollHundredNs;
    for (uint32_t waitedMs = 0; waitedMs < ComingUpWaitMs; ++waitedMs) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        if (!NtkrnlMemberComingUp(filter)) {
            return true;
        }
    }
    return false;
}

static bool local_member(const FilterObject* filter)
{
    return filter->directCoupled == VIRTSTOR_COUPLED_AHCI || filter->directCoupled == VIRTSTOR_COUPLED_NVME;
}

static NTSTATUS issue_command(OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t length,
                              bool wait, bool dataOut, bool shortTimeout, NtkrnlAnswer* answer)
{
    if (answer != nullptr) {
        memset(answer, 0, sizeof(*answer));
    }
    FilterObject* filter = ctx->filterObject;
    VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    if (__atomic_load_n(&ctx->inFlightSrb, __ATOMIC_ACQUIRE) != nullptr) {
        NtkrnlDebugPrint("NtkrnlIssueScsiCommand: Error! Previous command never completed!\n");
        return NTKRNL_STATUS_STILL_IN_FLIGHT;
    }
    if (filter->directCoupled == VIRTSTOR_COUPLED_NONLOCAL || !wait) {
        return NtkrnlIssueNonLocalScsiCommand(ctx, cdb, cdbLength, buffer, length, wait, dataOut, shortTimeout, answer);
    }
    if (!local_member(filter) || cdbLength > sizeof(SCSI_REQUEST_BLOCK::Cdb)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!NtkrnlMemberReachable(filter)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!member_back(ext, filter)) {
        return STATUS_DEVICE_BUSY;
    }
    NtkrnlCommandBlock* block = nullptr;
    const NTSTATUS status = start_local(ext, ctx, cdb, cdbLength, buffer, length, dataOut, shortTimeout, &block, answer);
    return status == STATUS_PENDING ? end_local(ext, ctx, block, answer) : status;
}

NTSTATUS NtkrnlIssueScsiCommand(OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                uint32_t length, bool wait, bool dataOut, bool shortTimeout)
{
    return issue_command(ctx, cdb, cdbLength, buffer, length, wait, dataOut, shortTimeout, nullptr);
}

NTSTATUS NtkrnlIssueScsiCommandAnswered(OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                        uint32_t length, bool shortTimeout, NtkrnlAnswer* answer)
{
    return issue_command(ctx, cdb, cdbLength, buffer, length, true, true, shortTimeout, answer);
}

bool NtkrnlBatchAllowed(const FilterObject* filter)
{
    const VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    return local_member(filter) && ext != nullptr && !ext->minimalMode;
}

// Every command is out before any is waited for, so the device overlaps them; each is then waited for in
// turn, which ends when the slowest has.
void NtkrnlIssueScsiBatch(FilterObject* filter, NtkrnlBatchCommand* commands, uint32_t count)
{
    ASSERT(NtkrnlBatchAllowed(filter));
    VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorDevExt;
    const bool reachable = NtkrnlMemberReachable(filter);
    const bool back = reachable && member_back(ext, filter);
    for (uint32_t i = 0; i < count; ++i) {
        NtkrnlBatchCommand* c = &commands[i];
        ASSERT(c->cdbLength <= sizeof(SCSI_REQUEST_BLOCK::Cdb));
        c->context.filterObject = filter;
        c->block = nullptr;
        c->status = !reachable ? STATUS_NO_SUCH_DEVICE
                    : !back    ? STATUS_DEVICE_BUSY
                               : start_local(ext, &c->context, c->cdb, c->cdbLength, c->buffer, c->length, c->dataOut,
                                             false, &c->block, nullptr);
    }
    for (uint32_t i = 0; i < count; ++i) {
        NtkrnlBatchCommand* c = &commands[i];
        if (c->status == STATUS_PENDING) {
            c->status = end_local(ext, &c->context, c->block, nullptr);
        }
    }
}
