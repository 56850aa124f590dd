// The layer's non-SCSI requests: shutdown and resets, and the private control interface "WETVLY" with
// its statistics, trace, journal, branding, aggregation and management-command codes.
//
// A block too short for the fields a code reads or fills is refused (invalid request) and nothing is
// written; no code writes through an address taken from the request.
#include <cstring>

#include "virtstor_host.h"

static constexpr uint32_t IoctlHeaderBytes = sizeof(SRB_IO_CONTROL);
static constexpr uint32_t AggregateIdField = 0x1C;
static constexpr uint32_t ObjectIdField = 0x25;
static constexpr uint32_t DataArea = 0x43C;
static constexpr uint32_t StatisticsBytes = 64;
static constexpr uint32_t TraceCapacityField = 0x44C;
static constexpr uint32_t TraceFillField = 0x450;
static constexpr uint32_t TraceTextArea = 0x45C;  // the trace text follows the code's fields
static constexpr uint32_t ReturnSuccess = 1;
static constexpr uint32_t ReturnBusy = 5;
static constexpr uint32_t ReturnInvalid = 6;
static constexpr uint32_t ReturnOverrun = 0x12;
static constexpr uint8_t BrandDelaySeconds = 1;
static constexpr uint32_t JournalDepth = 4;

enum IoctlCode : uint32_t {
    CodeNone4 = 4, CodeAggregatePort = 5, CodeSataLog = 6, CodeReadStatistics = 8, CodeReadTrace = 9,
    CodeStartJournal = 10, CodeStopJournal = 11, CodeNone12 = 12, CodeUpdateView = 15, CodeBrandDevice = 17,
    CodeReadExtraBlock = 30, CodeFirst = 4, CodeLast = 31,
};

struct IoctlRequest {
    VirtualDeviceExtension* ext;
    PSCSI_REQUEST_BLOCK srb;
    uint8_t* block;
    uint32_t length;
    PSRB_IO_CONTROL header() const { return reinterpret_cast<PSRB_IO_CONTROL>(block); }
    bool holds(uint32_t end) const { return length >= end; }
    uint32_t u32(uint32_t at) const { uint32_t v; memcpy(&v, block + at, sizeof(v)); return v; }
    void put32(uint32_t at, uint32_t v) const { memcpy(block + at, &v, sizeof(v)); }
};

static BOOLEAN answer(const IoctlRequest& r, UCHAR status, uint32_t returnCode)
{
    r.header()->ReturnCode = returnCode;
    SrbSetSrbStatus(r.srb, status);
    return FALSE;
}

static BOOLEAN park(const IoctlRequest& r, uint32_t slot, VirtStorDeferredCallback* routine, void* argument, uint8_t delay)
{
    r.header()->ReturnCode = ReturnSuccess;
    SrbSetSrbStatus(r.srb, SRB_STATUS_PENDING);
    if (VirtStorParkRequest(r.ext, r.srb, slot, routine, argument, delay)) {
        return TRUE;
    }
    NtkrnlDebugPrint("VirtStorHandleIoControl: Operation pending: return SRB_STATUS_BUSY...\n");
    SrbSetSrbStatus(r.srb, SRB_STATUS_BUSY);
    return FALSE;
}

static AggregateObject* built_aggregate(VirtualDeviceExtension* ext)
{
    AggregateObject* aggregate = ext->virtStorObject != nullptr ? &ext->virtStorObject->aggregate : nullptr;
    return aggregate != nullptr && aggregate->aggregated ? aggregate : nullptr;
}

static BOOLEAN aggregate_code(const IoctlRequest& r, VirtStorDeferredCallback* routine)
{
    if (!r.holds(AggregateIdField + sizeof(uint32_t)) || r.u32(AggregateIdField) != 0) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    AggregateObject* aggregate = built_aggregate(r.ext);
    if (aggregate == nullptr) {
        return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
    }
    return park(r, VIRTSTOR_SLOT_FIRST, routine, aggregate, 0);
}

static BOOLEAN sata_log(const IoctlRequest& r)
{
    if (!r.holds(DataArea)) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    r.header()->ReturnCode = ReturnSuccess;
    SrbSetSrbStatus(r.srb, SRB_STATUS_PENDING);
    if (VirtStorParkRequest(r.ext, r.srb, VIRTSTOR_SLOT_SECOND, VirtStorIssueLogCommandSlot, r.ext, 0)) {
        return TRUE;
    }
    NtkrnlDebugPrint("VirtStorHandleIoControl: Operation pending: return SRB_STATUS_BUSY...\n");
    return answer(r, SRB_STATUS_SUCCESS, ReturnBusy);
}

static uint32_t counter(uint32_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

static BOOLEAN read_statistics(const IoctlRequest& r)
{
    if (!r.holds(DataArea + StatisticsBytes)) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    VirtualDeviceExtension* e = r.ext;
    VirtStorFoldHostCounts(e);
    const uint32_t values[] = {counter(&e->hostRequestsCompleted), counter(&e->reservedCounter), counter(&e->directTransfers),
                               counter(&e->memberCommands), counter(&e->shortTransfers), counter(&e->remapErrors),
                               counter(&e->memberCommandErrors), counter(&e->remapBusy), counter(&e->outstandingHostRequests),
                               counter(&e->maxOutstandingHostRequests), counter(&e->scanPasses), counter(&e->scanTicks),
                               e->MaxOpDepth, e->MaxOpDepthPerLun};
    memset(r.block + DataArea, 0, StatisticsBytes);
    memcpy(r.block + DataArea, values, sizeof(values));
    return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
}

// The trace text goes into the request's own buffer after the code's fields; a buffer that cannot hold
// the whole text gets the capacity it needs and an overrun, and retries.
static BOOLEAN read_trace(const IoctlRequest& r)
{
    TraceRingBuffer* trace = qx_wrap_get_trace_buffer(r.ext);
    if (!r.holds(TraceTextArea)) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    if (trace == nullptr || trace->capacity == 0) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    const uint32_t offered = r.u32(TraceCapacityField);
    r.put32(TraceCapacityField, trace->capacity);
    if (offered < trace->capacity || r.length - TraceTextArea < trace->capacity) {
        return answer(r, SRB_STATUS_DATA_OVERRUN, ReturnOverrun);
    }
    memcpy(r.block + TraceTextArea, NtkrnlTraceData(trace), trace->capacity);
    r.put32(TraceFillField, static_cast<uint32_t>(trace->writePointer - NtkrnlTraceData(trace)));
    return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
}

static BOOLEAN brand_device(const IoctlRequest& r)
{
    NtkrnlDebugPrint("VirtStorHandleIoControl: BRAND_DEVICE: %X...\n", r.header()->ControlCode);
    if (!r.holds(ObjectIdField + sizeof(uint16_t)) || r.u32(AggregateIdField) != 0) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    uint16_t objectId;
    memcpy(&objectId, r.block + ObjectIdField, sizeof(objectId));
    AggregateObject* aggregate = built_aggregate(r.ext);
    FilterObject* member = aggregate != nullptr && objectId < VIRTSTOR_AGGREGATE_SLOTS ? aggregate->objects[objectId] : nullptr;
    if (member == nullptr) {
        NtkrnlDebugPrint("VirtStorHandleIoControl: Invalid objectId: nonexistent: %d...\n", objectId);
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    if (member->signedDevice) {
        NtkrnlDebugPrint("VirtStorHandleIoControl: Invalid objectId: already signed: %d...\n", objectId);
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    return park(r, VIRTSTOR_SLOT_FIRST, VirtStorBrandSlot, aggregate, BrandDelaySeconds);
}

static bool served_before_start(uint32_t code) { return code == CodeNone4 || code == CodeReadTrace || code == CodeNone12; }

static bool unrecognised(uint32_t code)
{
    return code < CodeFirst || code > CodeLast || code == 7 || code == 16 || (code >= 18 && code <= 25) || code == 13 ||
           code == 14;
}

static BOOLEAN dispatch(const IoctlRequest& r, uint32_t code)
{
    switch (code) {
    case CodeAggregatePort:
        return aggregate_code(r, VirtStorAggregateSlot);
    case CodeUpdateView:
        return aggregate_code(r, VirtStorRefreshSlot);
    case CodeSataLog:
        return sata_log(r);
    case CodeReadStatistics:
        return read_statistics(r);
    case CodeReadTrace:
        return read_trace(r);
    case CodeStartJournal:
        return park(r, VIRTSTOR_SLOT_FIRST, VirtStorStartJournalSlot, r.ext, 0);
    case CodeStopJournal:
        return park(r, VIRTSTOR_SLOT_FIRST, VirtStorStopJournalSlot, r.ext, 0);
    case CodeBrandDevice:
        return brand_device(r);
    case CodeReadExtraBlock:
        if (!r.holds(DataArea + VIRTSTOR_EXTRA_BLOCK_BYTES)) {
            return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
        }
        memcpy(r.block + DataArea, r.ext->extraBlock, VIRTSTOR_EXTRA_BLOCK_BYTES);
        return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
    default:
        return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
    }
}

BOOLEAN VirtStorHandleIoControl(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    IoctlRequest r{extension, srb, static_cast<uint8_t*>(SrbGetDataBuffer(srb)), SrbGetDataTransferLength(srb)};
    if (r.block == nullptr || r.length < IoctlHeaderBytes || memcmp(r.header()->Signature, "WETVLY", 6) != 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    const uint32_t code = r.header()->ControlCode;
    if ((!extension->libraryStarted || !extension->scanTimerStarted) && !served_before_start(code)) {
        SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
        return FALSE;
    }
    if (unrecognised(code)) {
        NtkrnlDebugPrint("VirtStorHandleIoControl: Unrecognized controlCode: %X...\n", code);
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    return dispatch(r, code);
}

// ---- parked routines of the first slot -------------------------------------------------------------------
static void finish_parked(VirtualDeviceExtension* ext)
{
    PSCSI_REQUEST_BLOCK srb = VirtStorParkedRequest(ext);
    if (srb != nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        VirtStorCompleteParked(ext, srb);
    }
}

BOOLEAN VirtStorStartJournal(VirtualDeviceExtension* extension)
{
    NtkrnlStartJournals(extension, JournalDepth);
    finish_parked(extension);
    return TRUE;
}

BOOLEAN VirtStorStopJournal(VirtualDeviceExtension* extension)
{
    NtkrnlStopJournals(extension);
    finish_parked(extension);
    return TRUE;
}

void VirtStorStartJournalSlot(void* extension) { VirtStorStartJournal(static_cast<VirtualDeviceExtension*>(extension)); }
void VirtStorStopJournalSlot(void* extension) { VirtStorStopJournal(static_cast<VirtualDeviceExtension*>(extension)); }

// The aggregate routines complete the parked request themselves: completing it here again would
// complete whatever request was parked next.
static void aggregate_slot(void* argument, bool (*routine)(AggregateObject*))
{
    routine(static_cast<AggregateObject*>(argument));
}

void VirtStorAggregateSlot(void* aggregate) { aggregate_slot(aggregate, VirtStorAggregateInitialize); }
void VirtStorRefreshSlot(void* aggregate) { aggregate_slot(aggregate, VirtStorRefreshInfo); }
void VirtStorBrandSlot(void* aggregate) { aggregate_slot(aggregate, VirtStorBrandDevice); }

// ---- non-SCSI functions ----------------------------------------------------------------------------------
static BOOLEAN shutdown_request(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    UCHAR path, target, lun;
    SrbGetPathTargetLun(srb, &path, &target, &lun);
    NtkrnlDebugPrint("VirtStorStartIoFunctional: Executing: Function: SRB_FUNCTION_SHUTDOWN: %X: PathId: %d...\n",
                     SRB_FUNCTION_SHUTDOWN, path);
    if (ext->zid == nullptr || ext->minimalMode) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return FALSE;
    }
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    if (VirtStorParkRequest(ext, srb, VIRTSTOR_SLOT_FIRST, VirtStorShutdownSlot, ext, 0)) {
        NtkrnlDebugPrint("VirtStorStartIoFunctional: Initiated shutdown thread...\n");
        return TRUE;
    }
    NtkrnlDebugPrint("VirtStorStartIoFunctional: Operation pending: return SRB_STATUS_BUSY...\n");
    SrbSetSrbStatus(srb, SRB_STATUS_BUSY);
    return FALSE;
}

// The crash-dump answer StorPort reads: the driver name the dump stack loads and the private block
// handed back to it there.
typedef struct _VirtStorDumpPointers {
    uint16_t Version;
    uint16_t Size;
    WCHAR DriverName[16];
    PVOID AdapterObject;
    PVOID MappedRegisterBase;
    ULONG CommonBufferSize;
    PVOID MiniportPrivateDumpData;
} VirtStorDumpPointers;

static constexpr uint32_t DumpPointersMinBytes = 72;
static constexpr uint16_t DumpPointersVersion = 0x0100;
static constexpr uint16_t DumpPointersSize = 0x70;
static constexpr uint32_t DumpPrivateBytes = 100;
static constexpr uint32_t DumpNameMaxChars = 15;
static const char DumpDriverName[] = "pellmor";
static_assert(offsetof(VirtStorDumpPointers, MiniportPrivateDumpData) + sizeof(PVOID) == DumpPointersMinBytes);

static VirtStorDumpPointers* dump_pointers_of(PSCSI_REQUEST_BLOCK srb)
{
    void* buffer = SrbGetDataBuffer(srb);
    return buffer != nullptr && SrbGetDataTransferLength(srb) >= DumpPointersMinBytes ? static_cast<VirtStorDumpPointers*>(buffer)
                                                                                      : nullptr;
}

static void dump_pointers(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorDumpPointers* answer = dump_pointers_of(srb);
    if (answer == nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    void* privateData = nullptr;
    if (StorPortAllocatePool(ext->layerAdapter, DumpPrivateBytes, QX_TAG_LAYER, &privateData) != STOR_STATUS_SUCCESS ||
        privateData == nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    memset(privateData, 0, DumpPrivateBytes);
    answer->Version = DumpPointersVersion;
    answer->Size = DumpPointersSize;
    memset(answer->DriverName, 0, sizeof(answer->DriverName));
    for (uint32_t i = 0; i < sizeof(DumpDriverName) - 1 && i < DumpNameMaxChars; ++i) {
        answer->DriverName[i] = static_cast<WCHAR>(DumpDriverName[i]);
    }
    answer->MiniportPrivateDumpData = privateData;
    NtkrnlDebugPrint("Setup dump pointers...\n");
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

static void free_dump_pointers(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorDumpPointers* answer = dump_pointers_of(srb);
    if (answer == nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // Given back once: a second free of the same answer finds nothing left to free.
    if (answer->MiniportPrivateDumpData != nullptr) {
        StorPortFreePool(ext->layerAdapter, answer->MiniportPrivateDumpData);
        answer->MiniportPrivateDumpData = nullptr;
    }
    NtkrnlDebugPrint("Free dump pointers...\n");
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

BOOLEAN VirtStorStartIoFunctional(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    const ULONG function = SrbGetSrbFunction(srb);
    SrbSetSrbStatus(srb, SRB_STATUS_PENDING);
    bool pending = false;
    switch (function) {
    case SRB_FUNCTION_IO_CONTROL:
        pending = VirtStorHandleIoControl(extension, srb) != FALSE;
        break;
    case SRB_FUNCTION_SHUTDOWN:
        pending = shutdown_request(extension, srb) != FALSE;
        break;
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_TERMINATE_IO:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        break;
    case SRB_FUNCTION_POWER:
        VirtStorPowerStateNotification(extension, srb);
        break;
    case SRB_FUNCTION_PNP:
        VirtStorPnPStateNotification(extension, srb);
        break;
    case SRB_FUNCTION_RESET_BUS:
        NtkrnlDebugPrint("VirtStorStartIoFunctional: Executing: Function: SRB_FUNCTION_RESET_BUS: %X...\n", function);
        StorPortNotification(ResetDetected, extension->layerAdapter, 0);
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        break;
    case SRB_FUNCTION_DUMP_POINTERS:
        dump_pointers(extension, srb);
        break;
    case SRB_FUNCTION_FREE_DUMP_POINTERS:
        free_dump_pointers(extension, srb);
        break;
    default:
        // Power/PnP notifications of the layer come with the power handling.
        NtkrnlDebugPrint("VirtStorStartIoFunctional: Executing: Function: Unrecognized: %X...\n", function);
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        break;
    }
    if (!pending) {
        NtkrnlCompleteSrb(srb);
    }
    return TRUE;
}
