// Host reads and writes of a host LUN: the remap through the engine into pieces on member devices, the
// issue of the queued pieces from start-I/O, and each piece's completion, the last of which ends the
// request in the engine and completes it to StorPort.
//
// Contract with the engine (tier/engine/qx_host.h): once the last piece of a request has completed the
// request ends in the engine (qx_remap_io_end) exactly once, also when the remap failed after queuing
// pieces; a request whose remap returned 0 without a piece ends at once; a failed request without a
// piece in flight does not end (the engine's abort already dropped its references).
#include <cstring>

#include "qx_engine.h"
#include "qx_remap.h"
#include "scsi.h"
#include "virtstor_host.h"

static constexpr uint32_t DefaultBlockLength = 512;
static constexpr uint8_t PieceUncountedBit = 0x80;  // piece index byte: its bytes are not transferred bytes
static constexpr uint8_t PieceNumberMask = 0x7F;
static constexpr uint8_t InFlightSaturated = 0xFF;
static constexpr int32_t ErrNoDevice = -19;
static constexpr int32_t ErrBusy = -16;
static constexpr int32_t ErrNoMemory = -12;
static constexpr int32_t ErrDevice = -6;
static constexpr int32_t ErrSyncFailed = -1;

static VirtStorSrbExtension* layer_header(PVOID srb) { return static_cast<VirtStorSrbExtension*>(SrbGetMiniportContext(srb)); }

static UCHAR path_of(PVOID srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    return path;
}

static hlun* hlun_of(VirtualDeviceExtension* ext, PVOID srb)
{
    const UCHAR path = path_of(srb);
    return path < VIRTSTOR_MAX_PATHS ? ext->hostLun[path] : nullptr;
}

static uint64_t request_bytes(const hlun* lun, const VirtStorSrbExtension* header)
{
    return static_cast<uint64_t>(lun->sector_size) * header->transferBlocks;
}

// ---- completed host requests, per processor ---------------------------------------------------------
// Every host request ends by counting itself. In the extension the count shares its line with flags that
// every request reads (systemShutdown among them), so one count that all processors write would make
// each of them fetch that line from another on every request. Each processor counts in its own block;
// VirtStorFoldHostCounts brings the extension's field up to date before it is read. Only the full layer
// counts, and there is one full layer, so the blocks are the driver's.
static constexpr uint32_t HostCountBlocks = 64;  // processors beyond share blocks (the adds are locked)
struct alignas(64) HostCountBlock {
    uint32_t completed;  // monotonic
};
static HostCountBlock HostCounts[HostCountBlocks];
static uint32_t HostCountsFolded;  // the blocks' sum at the last fold
static KSPIN_LOCK HostFoldLock;    // one fold at a time

void VirtStorResetHostCounts(void)
{
    for (HostCountBlock& block : HostCounts) {
        __atomic_store_n(&block.completed, 0u, __ATOMIC_RELAXED);
    }
    HostCountsFolded = 0;
    KeInitializeSpinLock(&HostFoldLock);
}

void VirtStorFoldHostCounts(VirtualDeviceExtension* ext)
{
    if (ext == nullptr || ext->minimalMode) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&HostFoldLock, &irql);
    uint32_t sum = 0;  // wraps as the field does
    for (const HostCountBlock& block : HostCounts) {
        sum += __atomic_load_n(&block.completed, __ATOMIC_RELAXED);
    }
    __atomic_add_fetch(&ext->hostRequestsCompleted, sum - HostCountsFolded, __ATOMIC_RELAXED);
    HostCountsFolded = sum;
    KeReleaseSpinLock(&HostFoldLock, irql);
}

static void count_completed(VirtualDeviceExtension* ext)
{
    if (!ext->minimalMode) {
        __atomic_sub_fetch(&ext->outstandingHostRequests, 1u, __ATOMIC_RELAXED);
        __atomic_add_fetch(&HostCounts[KeGetCurrentProcessorNumberEx(nullptr) % HostCountBlocks].completed, 1u,
                           __ATOMIC_RELAXED);
    }
}

static void count_outstanding(VirtualDeviceExtension* ext)
{
    if (ext->minimalMode) {
        return;
    }
    const uint32_t now = __atomic_add_fetch(&ext->outstandingHostRequests, 1u, __ATOMIC_RELAXED);
    if (now > __atomic_load_n(&ext->maxOutstandingHostRequests, __ATOMIC_RELAXED)) {
        __atomic_store_n(&ext->maxOutstandingHostRequests, now, __ATOMIC_RELAXED);
    }
}

// The request's last reference is gone: settle its status, end it in the engine, complete it.
static void finish_request(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* header = layer_header(srb);
    hlun* lun = hlun_of(ext, srb);
    VirtStorTakeMemberFailure(srb);
    bool justSucceeded = false;
    if (SrbGetSrbStatus(srb) == SRB_STATUS_PENDING) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        SrbSetScsiStatus(srb, SCSISTAT_GOOD);
        justSucceeded = true;
    }
    const uint64_t expected = lun != nullptr ? request_bytes(lun, header) : 0;
    const uint64_t moved = static_cast<uint64_t>(__atomic_load_n(&header->opRef.transferCount, __ATOMIC_ACQUIRE)) +
                           header->directTransferCount;
    if (moved != expected) {
        NtkrnlDebugPrint("[complete]<error> Incoherent transfer? TransferCount: %u. DirectTransferCount: %u. "
                         "DataTransferLength: %u.\n",
                         header->opRef.transferCount, header->directTransferCount, SrbGetDataTransferLength(srb));
        if (moved < expected && justSucceeded) {
            VirtStorFailWithSense(srb, SRB_STATUS_ABORTED,
                                  {SCSI_SENSE_HARDWARE_ERROR, SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0});
            __atomic_add_fetch(&ext->shortTransfers, 1u, __ATOMIC_RELAXED);
        }
    }
    if (lun != nullptr) {
        qx_remap_io_end(lun, srb, header->direction, header->startLba, static_cast<uint32_t>(expected));
    }
    count_completed(ext);
    NtkrnlCompleteSrb(srb);
}

// Drops one reference of the request; the holder of the last finishes it.
static void release_reference(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* header = layer_header(srb);
    if (__atomic_sub_fetch(&header->opRef.opDepth, 1u, __ATOMIC_ACQ_REL) == 0) {
        finish_request(ext, srb);
    }
}

// ---- remap ------------------------------------------------------------------------------------------
// A transfer the request's own buffer cannot hold, or a direction its flags contradict, is refused
// before the engine sees it.
static bool request_is_sound(PSCSI_REQUEST_BLOCK srb, uint64_t bytes, bool write)
{
    const ULONG flags = SrbGetSrbFlags(srb);
    if (bytes > SrbGetDataTransferLength(srb) || bytes > 0xFFFFFFFFull) {
        return false;
    }
    return write ? (flags & SRB_FLAGS_DATA_OUT) != 0 : (flags & SRB_FLAGS_DATA_OUT) == 0;
}

UCHAR VirtStorEngineStatus(int32_t rc)
{
    if (rc == 0) {
        return SRB_STATUS_SUCCESS;
    }
    return rc == ErrBusy ? SRB_STATUS_BUSY : rc == ErrDevice ? SRB_STATUS_NO_DEVICE : SRB_STATUS_ABORTED;
}

VirtStorSense VirtStorEngineSense(int32_t rc)
{
    switch (rc) {
    case QX_ERROR_PAGE_HELD:
        return {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, SCSI_SENSEQ_OPERATION_IN_PROGRESS};
    case QX_ERROR_NOMEM:
        return {SCSI_SENSE_ABORTED_COMMAND, SCSI_ADSENSE_INSUFFICIENT_RESOURCES, SCSI_SENSEQ_INSUFFICIENT_RESOURCES};
    case QX_ERROR_RAM_WRITE:
        return {SCSI_SENSE_DATA_PROTECT, SCSI_ADSENSE_WRITE_PROTECT, 0};
    case QX_ERROR_GENERIC:  // the drive is being taken away
    case QX_ERROR_NOROOT:
    case QX_ERROR_UNREGISTER:
        return {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_LUN, 0};
    default:  // the drive's map or members could not place the request
        return {SCSI_SENSE_HARDWARE_ERROR, SCSI_ADSENSE_INTERNAL_TARGET_FAILURE, 0};
    }
}

void VirtStorAnswerEngineResult(PSCSI_REQUEST_BLOCK srb, int32_t rc)
{
    const UCHAR status = VirtStorEngineStatus(rc);
    if (status == SRB_STATUS_ABORTED) {
        VirtStorFailWithSense(srb, status, VirtStorEngineSense(rc));
    } else {
        SrbSetSrbStatus(srb, status);
    }
}

int32_t VirtStorWorseResult(int32_t kept, int32_t rc)
{
    return kept == 0 || kept == ErrBusy ? (rc != 0 ? rc : kept) : kept;
}

static void set_remap_error(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb, int32_t rc, bool cdb16)
{
    NtkrnlDebugPrint(cdb16 ? "[remap]<16> Error! Srb: %X. Error: %i.\n" : "[remap] Error! Srb: %X. Error: %i.\n",
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb)), rc);
    __atomic_add_fetch(rc == ErrBusy ? &ext->remapBusy : &ext->remapErrors, 1u, __ATOMIC_RELAXED);
    VirtStorAnswerEngineResult(srb, rc);
}

static uint8_t remap_request(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb, bool cdb16)
{
    VirtStorSrbExtension* header = layer_header(srb);
    hlun* lun = hlun_of(ext, srb);
    if (lun == nullptr) {
        VirtStorAnswerNoLun(ext, srb, path_of(srb));
        return 0;
    }
    if (lun->sector_size == 0) {  // registered, its geometry not yet known
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST,
                              {SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, SCSI_SENSEQ_BECOMING_READY});
        return 0;
    }
    const uint8_t* cdb = SrbGetCdb(srb)->AsByte;
    const bool write = cdb[0] == SCSIOP_WRITE || cdb[0] == SCSIOP_WRITE16;
    const uint64_t lba = cdb16 ? VirtStorBeField(cdb + 2, 8) : VirtStorBeField(cdb + 2, 4);
    const uint32_t blocks = static_cast<uint32_t>(cdb16 ? VirtStorBeField(cdb + 10, 4) : VirtStorBeField(cdb + 7, 2));
    const uint64_t bytes = static_cast<uint64_t>(blocks) * lun->sector_size;
    if (!request_is_sound(srb, bytes, write)) {
        VirtStorFailWithSense(srb, SRB_STATUS_INVALID_REQUEST, {SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB, 0});
        return 0;
    }
    // Refused here for every kind of LUN, before the engine, whose "no device" would tell the host its
    // disk is gone. A transfer of no blocks moves nothing, wherever it points.
    if (blocks != 0 && !VirtStorBlocksOnLun(lun, lba, blocks)) {
        NtkrnlDebugPrint("[remap] Out of range! Srb: %X. Lba: %llX. Blocks: %u. Capacity: %llX.\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb)), static_cast<unsigned long long>(lba),
                         blocks, static_cast<unsigned long long>(lun->size));
        VirtStorRefuseOutOfRange(srb);
        return 0;
    }
    header->srb = srb;
    header->opRefPtr = &header->opRef;
    __atomic_exchange_n(&header->opRef.opDepth, 1u, __ATOMIC_ACQ_REL);
    count_outstanding(ext);
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    header->startLba32 = static_cast<uint32_t>(lba);
    header->startLba = lba;
    header->transferBlocks = blocks;
    header->direction = write ? QX_RW_WRITE : QX_RW_READ;
    // A transfer of no blocks moves nothing and touches no page.
    const int32_t rc = bytes == 0 ? 0 : qx_remap_io(lun, srb, header->direction, lba, static_cast<uint32_t>(bytes));
    if (rc != 0) {
        set_remap_error(ext, srb, rc, cdb16);
    }
    if (__atomic_sub_fetch(&header->opRef.opDepth, 1u, __ATOMIC_ACQ_REL) != 0) {
        if (rc != 0) {
            NtkrnlDebugPrint("[remap]<16> Error! Wait for completion... opDepth: %u.\n", header->opRef.opDepth);
        }
        return 1;
    }
    if (rc == 0) {
        if (!cdb16) {
            NtkrnlDebugPrint("[remap] IO completed in StartIO. Srb: %X. InFlight: %u. CacheOp: %u. CacheExtended: %u.\n",
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb)), header->inFlight, header->cacheOp,
                             header->cacheExtended);
        }
        if (SrbGetSrbStatus(srb) == SRB_STATUS_PENDING) {
            SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
            SrbSetScsiStatus(srb, SCSISTAT_GOOD);
        }
        if (bytes != 0) {
            qx_remap_io_end(lun, srb, header->direction, lba, static_cast<uint32_t>(bytes));
        }
    } else {
        NtkrnlDebugPrint(cdb16 ? "[remap]<16> Error! Complete immediately.\n" : "[remap] Error! Complete immediately.\n");
        if (header->inFlight != 0) {
            qx_remap_io_end(lun, srb, header->direction, lba, static_cast<uint32_t>(bytes));
        }
    }
    count_completed(ext);
    return 0;
}

uint8_t qx_wrap_remap_srb(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb) { return remap_request(extension, srb, false); }

uint8_t qx_wrap_remap_srb16(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb) { return remap_request(extension, srb, true); }

// ---- pieces -----------------------------------------------------------------------------------------
static uint32_t member_block_length(const FilterObject* filter)
{
    const AggregateObject* aggregate = filter->aggregate;
    const uint32_t length = aggregate != nullptr ? aggregate->ObjectBlockLength[filter->objectId] : 0;
    return length != 0 ? length : DefaultBlockLength;
}

static bool is_unmap(PVOID srb)
{
    PCDB cdb = SrbGetCdb(srb);
    return cdb != nullptr && cdb->AsByte[0] == SCSIOP_UNMAP;
}

static bool is_write_parent(PVOID srb)
{
    const uint8_t op = SrbGetCdb(srb)->AsByte[0];
    return op == SCSIOP_WRITE || op == SCSIOP_WRITE16;
}

// A request whose blocks a member could not read or write: a medium error, as the disk's own would say it.
static void fail_as_medium(PSCSI_REQUEST_BLOCK srb)
{
    const uint8_t asc = is_write_parent(srb) ? SCSI_ADSENSE_WRITE_ERROR : SCSI_ADSENSE_UNRECOVERED_ERROR;
    VirtStorFailWithSense(srb, SRB_STATUS_ERROR, {SCSI_SENSE_MEDIUM_ERROR, asc, 0});
}

int32_t qx_bio_set_range_sync(void* request, void* device, uint64_t lba, uint32_t bytes, uint32_t offset)
{
    PSCSI_REQUEST_BLOCK srb = static_cast<PSCSI_REQUEST_BLOCK>(request);
    if (device == nullptr) {
        NtkrnlDebugPrint("qx_bio_set_range: ***Invalid command: NULL device argument...\n");
        return ErrSyncFailed;
    }
    // The host buffer by its system address: a read or write's DataBuffer need not be mapped.
    void* system = nullptr;
    if (StorPortGetSystemAddress(layer_header(srb)->adapter, srb, &system) != STOR_STATUS_SUCCESS || system == nullptr) {
        NtkrnlDebugPrint("qx_bio_set_range: ***No system address: Srb: %X...\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb)));
        fail_as_medium(srb);
        return 0;
    }
    uint8_t* data = static_cast<uint8_t*>(system) + offset;
    const int32_t rc = is_write_parent(srb) ? qx_block_write(device, lba, data, bytes) : qx_block_read(device, lba, data, bytes);
    // Every negative result fails the request (a write also answers -101, -16 or -6), and a later
    // piece's success never hides an earlier piece's failure: a failed dump write is not acknowledged.
    if (rc < 0) {
        fail_as_medium(srb);
    } else if (SRB_STATUS(SrbGetSrbStatus(srb)) != SRB_STATUS_ERROR) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
    }
    return 0;
}

static OpContext* build_piece(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb, FilterObject* filter, uint64_t lba,
                              uint32_t bytes, uint32_t offset, uint8_t pieceByte)
{
    VirtStorSrbExtension* header = layer_header(srb);
    const uint32_t blockLength = member_block_length(filter);
    ASSERT(bytes % blockLength == 0);
    OpContext* op = static_cast<OpContext*>(NtkrnlDynAllocate(ext, NTKRNL_OPCONTEXT_BYTES, 0));
    if (op == nullptr) {
        return nullptr;
    }
    memset(&op->header, 0, sizeof(op->header));
    op->header.aggregate = filter->aggregate;
    op->header.objectIndex = filter->objectId;
    op->header.byteOffset = offset;
    op->header.memberLba = lba;
    op->header.memberLba32 = static_cast<uint32_t>(lba);
    op->header.blockCount = bytes / blockLength;
    op->header.wholeRequest = op->header.blockCount == header->transferBlocks;
    op->header.pieceIndex = pieceByte;
    if (bytes % blockLength != 0 || !NtkrnlInitializeOpContextEx(op, srb)) {
        NtkrnlDynRelease(ext, op);
        return nullptr;
    }
    op->header.CompletionHandler = qx_bio_complete;
    op->header.completionContext = op;
    op->header.outstanding = &header->opRef;
    return op;
}

int32_t qx_bio_set_range(void* request, void* device, uint64_t lba, uint32_t length, uint32_t offset, uint16_t tag)
{
    PSCSI_REQUEST_BLOCK srb = static_cast<PSCSI_REQUEST_BLOCK>(request);
    VirtStorSrbExtension* header = layer_header(srb);
    FilterObject* filter = static_cast<FilterObject*>(device);
    const uint8_t number = header->pieceIndex++;
    if (filter == nullptr) {
        NtkrnlDebugPrint("[bio] No device!\n");
        return ErrNoDevice;
    }
    if (!filter->seen || filter->stale) {
        NtkrnlDebugPrint("[bio] Device not seen!\n");
        return ErrBusy;
    }
    VirtualDeviceExtension* ext = filter->extension != nullptr ? filter->extension : VirtStorGetDevExt();
    if (ext->minimalMode) {
        return qx_bio_set_range_sync(request, device, lba, length, offset);
    }
    if (is_unmap(srb)) {
        // A member that refuses its trim records its answer for the UNMAP (the first one kept); a range an
        // earlier piece could not trim stays failed: the host must not read zeros there.
        if (qx_block_trim(filter, header->trimOpContext, lba, length, tag) != ErrSyncFailed) {
            ++header->directTransferCount;
            if (SrbGetSrbStatus(srb) != SRB_STATUS_ERROR) {
                SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
            }
        } else {
            SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        }
        return 0;
    }
    const uint8_t pieceByte = static_cast<uint8_t>((number & PieceNumberMask) | ((tag & QX_BIO_TAG_SECONDARY) ? PieceUncountedBit : 0));
    OpContext* op = build_piece(ext, srb, filter, lba, length, offset, pieceByte);
    if (op == nullptr) {
        NtkrnlDebugPrint("[bio] Could not initialize OpContext!\n");
        return ErrNoMemory;
    }
    __atomic_add_fetch(&header->opRef.opDepth, 1u, __ATOMIC_ACQ_REL);
    if (!NtkrnlFireCommand(op)) {
        NtkrnlDebugPrint("qx_bio_set_range: ***Command failure: Tag: %X...\n", tag);
        __atomic_sub_fetch(&header->opRef.opDepth, 1u, __ATOMIC_ACQ_REL);
        NtkrnlDynRelease(ext, op);
        return ErrDevice;
    }
    if (header->inFlight != InFlightSaturated) {
        ++header->inFlight;
    }
    return 0;
}

int32_t qx_bio_set_buffer(void* request, const void* source, uint64_t lba, uint32_t length, uint32_t offset)
{
    PSCSI_REQUEST_BLOCK srb = static_cast<PSCSI_REQUEST_BLOCK>(request);
    VirtStorSrbExtension* header = layer_header(srb);
    NtkrnlDebugPrint("qx_bio_set_buffer: Srb: %X\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(srb)));
    if (is_unmap(srb)) {
        NtkrnlDebugPrint("qx_bio_set_buffer: No direct transfer for SCSIOP_UNMAP Tag: %X...\n", 0u);
        return ErrDevice;
    }
    PVOID system = nullptr;
    const ULONG status = StorPortGetSystemAddress(header->adapter, srb, &system);
    if (status != STOR_STATUS_SUCCESS || system == nullptr ||
        static_cast<uint64_t>(offset) + length > SrbGetDataTransferLength(srb)) {
        NtkrnlDebugPrint("scsiop: phase1: ***No transfer from: %X: to: %X: bytes: %X: offset: %X: plba: storStatus: %X: "
                         "Tag: %X...\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source)),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(system)), length, offset, status, 0u);
        (void)lba;
        return ErrDevice;
    }
    memcpy(static_cast<uint8_t*>(system) + offset, source, length);
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    if (ext != nullptr) {
        __atomic_add_fetch(&ext->directTransfers, 1u, __ATOMIC_RELAXED);
    }
    header->directTransferCount += length;
    return 0;
}

bool qx_srb_in_flight(void* request) { return layer_header(request)->inFlight != 0; }

// Member commands of one request end on several controllers at once: the first that fails answers for the
// request, its status and the member's sense (copied into the request's sense buffer), which a later
// failure must not tear; the parent takes them when it finishes.
void VirtStorKeepMemberFailure(PSCSI_REQUEST_BLOCK parent, UCHAR status, UCHAR scsiStatus, const void* memberSense,
                               UCHAR senseLength)
{
    VirtStorSrbExtension* header = layer_header(parent);
    UCHAR none = 0;
    const UCHAR answer = SRB_STATUS(status) != 0 ? SRB_STATUS(status) : SRB_STATUS_ERROR;
    if (!__atomic_compare_exchange_n(&header->pieceSrbStatus, &none, answer, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        return;
    }
    __atomic_store_n(&header->pieceScsiStatus, scsiStatus, __ATOMIC_RELAXED);
    PVOID sense = nullptr;
    UCHAR room = 0;
    SrbGetSenseInfo(parent, &sense, &room);
    const UCHAR length = senseLength < room ? senseLength : room;
    if ((status & SRB_STATUS_AUTOSENSE_VALID) != 0 && memberSense != nullptr && sense != nullptr && length != 0) {
        memcpy(sense, memberSense, length);
        SrbSetSenseInfoBufferLength(parent, length);
        __atomic_store_n(&header->pieceSrbStatus, static_cast<UCHAR>(answer | SRB_STATUS_AUTOSENSE_VALID), __ATOMIC_RELAXED);
    }
}

// A member command that failed as a target does (error, aborted) without sense of its own: the request
// fails as a medium that could not read or write those blocks says it.
static bool failed_without_sense(UCHAR status)
{
    const UCHAR plain = SRB_STATUS(status);
    return (status & SRB_STATUS_AUTOSENSE_VALID) == 0 && (plain == SRB_STATUS_ERROR || plain == SRB_STATUS_ABORTED);
}

bool VirtStorTakeMemberFailure(PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* header = layer_header(srb);
    const UCHAR failed = __atomic_load_n(&header->pieceSrbStatus, __ATOMIC_ACQUIRE);
    if (failed == 0) {
        return false;
    }
    if (failed_without_sense(failed)) {
        PCDB cdb = SrbGetCdb(srb);
        const bool read = cdb != nullptr && (cdb->AsByte[0] == SCSIOP_READ || cdb->AsByte[0] == SCSIOP_READ16);
        const uint8_t asc = read ? SCSI_ADSENSE_UNRECOVERED_ERROR : SCSI_ADSENSE_WRITE_ERROR;
        VirtStorFailWithSense(srb, failed, {SCSI_SENSE_MEDIUM_ERROR, asc, 0});
        return true;
    }
    SrbSetSrbStatus(srb, failed);
    SrbSetScsiStatus(srb, header->pieceScsiStatus);
    return true;
}

void qx_bio_complete(OpContext* op, PVOID srb)
{
    PSCSI_REQUEST_BLOCK piece = static_cast<PSCSI_REQUEST_BLOCK>(srb);
    PSCSI_REQUEST_BLOCK parent = op->header.parentSrb;
    VirtStorSrbExtension* header = layer_header(parent);
    const UCHAR status = SRB_STATUS(piece->SrbStatus);
    if (status != SRB_STATUS_SUCCESS) {
        NtkrnlDebugPrint("[complete]<error> Parent: %X. OpContext: %X. OpRef: %X. Parent Status: %u. Pending Status: %u.\n",
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parent)),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(op)),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(header->opRefPtr)), SrbGetSrbStatus(parent),
                         status);
        VirtStorKeepMemberFailure(parent, piece->SrbStatus, piece->ScsiStatus, piece->SenseInfoBuffer,
                                  piece->SenseInfoBufferLength);
    }
    __atomic_store_n(&op->header.inFlightSrb, static_cast<PSCSI_REQUEST_BLOCK>(nullptr), __ATOMIC_RELEASE);
    if ((op->header.pieceIndex & PieceUncountedBit) == 0 && status == SRB_STATUS_SUCCESS) {
        __atomic_add_fetch(&header->opRef.transferCount, piece->DataTransferLength, __ATOMIC_ACQ_REL);
    }
    release_reference(op->header.filterObject->extension, parent);
}

// ---- issue of queued pieces --------------------------------------------------------------------------
// A piece that could not be submitted ends as a failed piece, so its parent still completes once.
static void fail_piece(OpContext* op)
{
    op->header.activeSrb->SrbStatus = SRB_STATUS_ERROR;
    NtkrnlDirectNvmeComplete(op, op->header.activeSrb);
}

// A piece for another controller is submitted from a DPC under that controller's own StartIo lock: the
// issuing start-I/O holds only its own, and StartIo locks never nest.
static void submit_piece_dpc(PKDPC dpc, PVOID context, PVOID, PVOID)
{
    (void)dpc;
    OpContext* op = static_cast<OpContext*>(context);
    if (!NtkrnlSubmitOp(op, nullptr)) {
        fail_piece(op);
    }
}

void VirtStorIssueQueuedPieces(PVOID adapter, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorSrbExtension* header = layer_header(srb);
    VirtualDeviceExtension* ext = VirtStorGetDevExt();
    // The list goes to locals and the request keeps one more reference across the loop: a piece that
    // completes inside its submit call may otherwise end the request while the loop still reads it.
    OpContext* next = header->firstChild;
    header->firstChild = nullptr;
    header->lastChild = nullptr;
    header->issuing = 1;
    __atomic_add_fetch(&header->opRef.opDepth, 1u, __ATOMIC_ACQ_REL);
    while (next != nullptr) {
        OpContext* op = next;
        next = op->nextPiece;
        if (op->header.filterObject->adapterExtension == adapter) {
            if (!NtkrnlSubmitOp(op, adapter)) {
                fail_piece(op);
            }
        } else {
            KeInitializeDpc(&op->dpc, submit_piece_dpc, op);
            KeInsertQueueDpc(&op->dpc, nullptr, nullptr);
        }
    }
    header->issuing = 0;
    release_reference(ext, srb);
}
