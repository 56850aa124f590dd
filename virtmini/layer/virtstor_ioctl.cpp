// The layer's non-SCSI requests: shutdown and resets, and the private control interface "WETVLY" with
// its statistics, trace, journal, branding, aggregation and management-command codes.
//
// A block too short for the fields a code reads or fills is refused (invalid request) and nothing is
// written; no code writes through an address taken from the request.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "virtstor_host.h"

// Offsets are counted from the start of the request block, header included. SRB_IO_CONTROL takes
// 28 bytes, so the aggregate id at 0x1C is the first field behind it. The object id at 0x25 is not
// aligned, one reason the fields are fetched with memcpy.
static constexpr uint32_t IoctlHeaderBytes = sizeof(SRB_IO_CONTROL);
static constexpr uint32_t AggregateIdField = 0x1C;
static constexpr uint32_t ObjectIdField = 0x25;
static constexpr uint32_t DataArea = 0x43C;
static constexpr uint32_t StatisticsBytes = 64;
// Used in both directions: the caller writes the capacity it offers, and read_trace replaces it
// with the capacity the trace really has.
static constexpr uint32_t TraceCapacityField = 0x44C;
static constexpr uint32_t TraceFillField = 0x450;
static constexpr uint32_t TraceTextArea = 0x45C;  // the trace text follows the code's fields
// These values go into the header's ReturnCode, which is separate from the SRB status. A program
// has to look at both: sata_log, for one, reports ReturnBusy under a successful SRB.
static constexpr uint32_t ReturnSuccess = 1;
static constexpr uint32_t ReturnBusy = 5;
static constexpr uint32_t ReturnInvalid = 6;
static constexpr uint32_t ReturnOverrun = 0x12;
static constexpr uint8_t BrandDelaySeconds = 1;
static constexpr uint32_t JournalDepth = 4;
static constexpr bool TraceIoControl = false;  // build-time switch: the interface's trace lines

// The numbers are the interface itself, so a value must not be reassigned. Inside 4 to 31,
// unrecognised() refuses 7, 16 and 18 to 25; the unnamed 26 to 29 and 31 get through and end in
// dispatch's default. CodeFirst and CodeLast are range bounds, not extra codes.
enum IoctlCode : uint32_t {
    CodeNone4 = 4, CodeAggregatePort = 5, CodeSataLog = 6, CodeReadStatistics = 8, CodeReadTrace = 9,
    CodeStartJournal = 10, CodeStopJournal = 11, CodeNone12 = 12, CodeDisplayInfoEx = 13, CodeReadMemoryInfo = 14,
    CodeUpdateView = 15, CodeBrandDevice = 17, CodeReadExtraBlock = 30, CodeFirst = 4, CodeLast = 31,
};

// ---- the layouts a management program reads ----------------------------------------------------------
// DISPLAY_INFO_EX: the block from its header to the last of the 128 member entries. The block is only
// ever filled by offset: the request's buffer carries no alignment.
static constexpr uint32_t DisplayInquiryBytes = 64;
static constexpr uint32_t AggregateIdentityBytes = 64;
static constexpr uint8_t NoAhciPort = 0xFF;

// One 160-byte entry. It is built as an aligned local in display_info and then copied into the
// block, so these fields are never stored through a pointer into the request.
typedef struct _DisplayInfoMember {
    char rootName[VIRTSTOR_ROOT_NAME_BYTES];  // empty for the driver's own namespaces
    uint8_t inquiry[DisplayInquiryBytes];     // the first bytes of the standard INQUIRY answer
    uint32_t diskSignature;
    uint32_t blockCount32;  // last LBA plus one; 0xFFFFFFFF when the count needs more than 32 bits
    uint64_t blockCount;    // last LBA plus one
    uint32_t blockLength;   // bytes
    uint8_t bootDisk;
    uint8_t branded;
    uint8_t UINumber;
    uint8_t invalidated;
    uint8_t memberNumber;  // the engine's, 255 when not bound
    uint8_t ahciPort;      // 255 unless on one of the driver's own AHCI ports
    uint8_t reserved[6];
} DisplayInfoMember;

// Here the aggregate id is one byte at offset 33, not the 32-bit field at 0x1C that the
// aggregation and branding codes read.
typedef struct _DisplayInfoBlock {
    SRB_IO_CONTROL header;
    uint8_t unused[4];
    uint8_t memberCount;
    uint8_t aggregateId;
    uint8_t reserved0[2];
    uint8_t identity[AggregateIdentityBytes];
    uint8_t reserved1[4];
    DisplayInfoMember members[VIRTSTOR_AGGREGATE_SLOTS];
} DisplayInfoBlock;

// The asserts pin the layout that callers parse by offset: moving or resizing a field stops the
// build instead of silently shifting the fields behind it.
static_assert(sizeof(DisplayInfoMember) == 160);
static_assert(offsetof(DisplayInfoMember, inquiry) == 64 && offsetof(DisplayInfoMember, diskSignature) == 128 &&
              offsetof(DisplayInfoMember, blockCount32) == 132 && offsetof(DisplayInfoMember, blockCount) == 136 &&
              offsetof(DisplayInfoMember, blockLength) == 144 && offsetof(DisplayInfoMember, bootDisk) == 148 &&
              offsetof(DisplayInfoMember, branded) == 149 && offsetof(DisplayInfoMember, UINumber) == 150 &&
              offsetof(DisplayInfoMember, invalidated) == 151 && offsetof(DisplayInfoMember, memberNumber) == 152 &&
              offsetof(DisplayInfoMember, ahciPort) == 153);
static_assert(offsetof(DisplayInfoBlock, memberCount) == 32 && offsetof(DisplayInfoBlock, aggregateId) == 33 &&
              offsetof(DisplayInfoBlock, identity) == 36 && offsetof(DisplayInfoBlock, members) == 104);
// 104 bytes before the list plus 128 entries of 160 bytes gives 20584, the smallest buffer
// display_info accepts.
static_assert(sizeof(DisplayInfoBlock) == 20584);

static constexpr uint32_t DisplayInfoBytes = sizeof(DisplayInfoBlock);
// Clearing starts at offset 32, behind the header and the four unused bytes, so the control code
// and signature survive it.
static constexpr uint32_t DisplayInfoFirstCleared = offsetof(DisplayInfoBlock, memberCount);
static constexpr uint32_t DisplayAggregateIdField = offsetof(DisplayInfoBlock, aggregateId);
static constexpr uint32_t DisplayMembersField = offsetof(DisplayInfoBlock, members);
static constexpr uint32_t ReturnUnanswered = 0xFFFFFFFF;  // what a block holds until its list is complete

// READ_MEMORY_INFO, at the data area: the allocator's four counters, then the memory services' figures
// each in the width it is kept in: the two 64-bit byte counts (large blocks, all tracked blocks), the
// pool bytes, the entries of the pool and large-memory tables and the current heap's free and used
// pages, then the scale and the heap numbers.
typedef struct _MemoryInfo {
    uint32_t allocationCalls;
    uint32_t recycledAllocations;
    uint32_t freeCalls;
    uint32_t unmatchedFrees;
    uint64_t largeBytes;
    uint64_t trackedBytes;
    uint32_t poolBytes;
    uint32_t poolEntries;   // entries of the pool table
    uint32_t largeEntries;  // entries of the large-memory table
    uint32_t heapFreePages;  // the current heap's
    uint32_t heapUsedPages;  // the current heap's
    uint8_t Scale;
    uint8_t reserved0[3];
    uint16_t heapNumber;  // the current heap's index plus one
    uint16_t heapCount;
    uint8_t reserved1[4];
} MemoryInfo;

static_assert(sizeof(MemoryInfo) == StatisticsBytes);
// In the block, largeBytes lands at 0x44C, which is not a multiple of eight. That is why the
// structure is filled as a local and copied over whole.
static_assert(DataArea + offsetof(MemoryInfo, largeBytes) == 0x44C && DataArea + offsetof(MemoryInfo, trackedBytes) == 0x454 &&
              DataArea + offsetof(MemoryInfo, poolBytes) == 0x45C && DataArea + offsetof(MemoryInfo, poolEntries) == 0x460 &&
              DataArea + offsetof(MemoryInfo, largeEntries) == 0x464 &&
              DataArea + offsetof(MemoryInfo, heapFreePages) == 0x468 &&
              DataArea + offsetof(MemoryInfo, heapUsedPages) == 0x46C && DataArea + offsetof(MemoryInfo, Scale) == 0x470 &&
              DataArea + offsetof(MemoryInfo, heapNumber) == 0x474 && DataArea + offsetof(MemoryInfo, heapCount) == 0x476);

// A view of one control request, passed down to the handlers. It owns nothing; block points into
// the SRB's data buffer and length is that buffer's transfer length.
struct IoctlRequest {
    VirtualDeviceExtension* ext;
    PSCSI_REQUEST_BLOCK srb;
    uint8_t* block;
    uint32_t length;
    PSRB_IO_CONTROL header() const { return reinterpret_cast<PSRB_IO_CONTROL>(block); }
    // The end is exclusive: a 4-byte field at 0x1C needs holds(0x20).
    bool holds(uint32_t end) const { return length >= end; }
    // Neither this nor put32 checks the length, so a handler must call holds() for the field's end
    // first. The memcpy keeps the access valid at odd offsets.
    uint32_t u32(uint32_t at) const { uint32_t v; memcpy(&v, block + at, sizeof(v)); return v; }
    void put32(uint32_t at, uint32_t v) const { memcpy(block + at, &v, sizeof(v)); }
};

// Finishes a request on the spot. FALSE means "not pending" all the way up to
// VirtStorStartIoFunctional, which then completes the SRB. It writes into the header, so the block
// must already be known to hold one.
static BOOLEAN answer(const IoctlRequest& r, UCHAR status, uint32_t returnCode)
{
    r.header()->ReturnCode = returnCode;
    SrbSetSrbStatus(r.srb, status);
    return FALSE;
}

// Hands the request to a deferred routine. TRUE means the parked side now owns the SRB and has to
// complete it; FALSE means it was not taken and the caller completes it as busy. The routine and
// its argument must match, since the argument travels as void* and is cast back without a check.
static BOOLEAN park(const IoctlRequest& r, uint32_t slot, VirtStorDeferredCallback* routine, void* argument, uint8_t delay)
{
    // The return code and the pending status are written before parking. Once parked, the request
    // may be finished elsewhere, and a later write here could overwrite its result or touch an SRB
    // that is already complete.
    r.header()->ReturnCode = ReturnSuccess;
    SrbSetSrbStatus(r.srb, SRB_STATUS_PENDING);
    if (VirtStorParkRequest(r.ext, r.srb, slot, routine, argument, delay)) {
        return TRUE;
    }
    NtkrnlDebugPrint("VirtStorHandleIoControl: Operation pending: return SRB_STATUS_BUSY...\n");
    SrbSetSrbStatus(r.srb, SRB_STATUS_BUSY);
    return FALSE;
}

// Gives null both when the layer object does not exist yet and when its aggregate has not been
// built, so callers need only one test.
static AggregateObject* built_aggregate(VirtualDeviceExtension* ext)
{
    AggregateObject* aggregate = ext->virtStorObject != nullptr ? &ext->virtStorObject->aggregate : nullptr;
    return aggregate != nullptr && aggregate->aggregated ? aggregate : nullptr;
}

// Shared by the aggregate and update-view codes, which differ only in the routine that is parked.
static BOOLEAN aggregate_code(const IoctlRequest& r, VirtStorDeferredCallback* routine)
{
    // The length test has to come first, because u32 reads without a check. Only aggregate 0 is
    // accepted.
    if (!r.holds(AggregateIdField + sizeof(uint32_t)) || r.u32(AggregateIdField) != 0) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    AggregateObject* aggregate = built_aggregate(r.ext);
    if (aggregate == nullptr) {
        // With no aggregate built there is nothing to run, so the request succeeds at once and
        // nothing is parked.
        return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
    }
    return park(r, VIRTSTOR_SLOT_FIRST, routine, aggregate, 0);
}

// Goes through VirtStorParkCommand instead of park(), and a refusal is reported differently: the
// SRB succeeds and ReturnCode says busy, so the calling program sees the condition in the block it
// gets back.
static BOOLEAN sata_log(const IoctlRequest& r)
{
    if (!r.holds(DataArea)) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    r.header()->ReturnCode = ReturnSuccess;
    SrbSetSrbStatus(r.srb, SRB_STATUS_PENDING);
    if (VirtStorParkCommand(r.ext, r.srb, VirtStorIssueLogCommandSlot)) {
        return TRUE;
    }
    NtkrnlDebugPrint("VirtStorHandleIoControl: Operation pending: return SRB_STATUS_BUSY...\n");
    return answer(r, SRB_STATUS_SUCCESS, ReturnBusy);
}

// A relaxed load gives an untorn value of one counter but no ordering between counters, so a set
// of figures is not a snapshot of a single moment.
static uint32_t counter(uint32_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

static BOOLEAN read_statistics(const IoctlRequest& r)
{
    if (!r.holds(DataArea + StatisticsBytes)) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    VirtualDeviceExtension* e = r.ext;
    // Folds the host counts into the extension before the counters are loaded; reading first would
    // report totals without them.
    VirtStorFoldHostCounts(e);
    const uint32_t values[] = {counter(&e->hostRequestsCompleted), counter(&e->reservedCounter), counter(&e->directTransfers),
                               counter(&e->memberCommands), counter(&e->shortTransfers), counter(&e->remapErrors),
                               counter(&e->memberCommandErrors), counter(&e->remapBusy), counter(&e->outstandingHostRequests),
                               counter(&e->maxOutstandingHostRequests), counter(&e->scanPasses), counter(&e->scanTicks),
                               e->MaxOpDepth, e->MaxOpDepthPerLun};
    // Fourteen 32-bit values fill 56 of the 64 bytes. Clearing the area first makes the last eight
    // read as zero instead of whatever the caller left there. The order of the array is the layout
    // the caller sees.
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
    // The offer is saved before the field is overwritten. The needed capacity is stored on the
    // overrun path too, so the caller can size its next attempt from it.
    const uint32_t offered = r.u32(TraceCapacityField);
    r.put32(TraceCapacityField, trace->capacity);
    // Both the offer and the real buffer must fit. For a capacity of 4096 the block needs 1116 +
    // 4096 = 5212 bytes. The subtraction cannot wrap, because holds(TraceTextArea) passed above.
    if (offered < trace->capacity || r.length - TraceTextArea < trace->capacity) {
        return answer(r, SRB_STATUS_DATA_OVERRUN, ReturnOverrun);
    }
    memcpy(r.block + TraceTextArea, NtkrnlTraceData(trace), trace->capacity);
    // Stores the write position as an offset, since a kernel address would mean nothing to the
    // caller: a pointer 300 bytes past the start of the data becomes 300. The whole capacity was
    // copied, so the reader needs this to find where writing had got to.
    r.put32(TraceFillField, static_cast<uint32_t>(trace->writePointer - NtkrnlTraceData(trace)));
    return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
}

// The figures are read without the memory flag: start-I/O may not wait for an allocation at passive
// level, so a figure may be one allocation ahead of another.
static BOOLEAN read_memory_info(const IoctlRequest& r)
{
    if (!r.holds(DataArea + sizeof(MemoryInfo))) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    VirtualDeviceExtension* e = r.ext;
    MemoryInfo info;
    // Zeroes the reserved bytes as well; without it, stale stack contents would be copied out to
    // the caller.
    memset(&info, 0, sizeof(info));
    info.allocationCalls = counter(&e->allocationCalls);
    info.recycledAllocations = counter(&e->recycledAllocations);
    info.freeCalls = counter(&e->freeCalls);
    info.unmatchedFrees = counter(&e->unmatchedFrees);
    info.largeBytes = __atomic_load_n(&e->largeBytes, __ATOMIC_RELAXED);
    info.trackedBytes = __atomic_load_n(&e->trackedBytes, __ATOMIC_RELAXED);
    info.poolBytes = counter(&e->poolBytes);
    info.poolEntries = counter(&e->poolCount);
    info.largeEntries = counter(&e->largeCount);
    info.heapFreePages = counter(&e->heapFreePages);
    info.heapUsedPages = counter(&e->heapUsedPages);
    info.Scale = __atomic_load_n(&e->Scale, __ATOMIC_RELAXED);
    // The index counts from zero and the reported number from one, so heap 0 is shown as 1.
    info.heapNumber = static_cast<uint16_t>(__atomic_load_n(&e->currentHeap, __ATOMIC_RELAXED) + 1);
    info.heapCount = __atomic_load_n(&e->heapCount, __ATOMIC_RELAXED);
    memcpy(r.block + DataArea, &info, sizeof(info));
    return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
}

// Fills one entry from a member's record. The slot is needed as well, because the block length is
// kept in the aggregate by slot and not taken from the member.
static void describe_member(const AggregateObject* aggregate, uint32_t slot, FilterObject* member, DisplayInfoMember* entry)
{
    memset(entry, 0, sizeof(*entry));
    memcpy(entry->rootName, member->rootName, sizeof(entry->rootName));
    memcpy(entry->inquiry, member->inquiryData, sizeof(entry->inquiry));
    entry->diskSignature = member->DiskSignature;
    // maxLbaEx is the last LBA minus one: the member's last block holds its brand block.
    entry->blockCount = member->maxLbaEx + 2;
    // Saturates instead of truncating: 0x100000000 blocks would otherwise be shown as 0. With
    // maxLbaEx at 998 the last LBA is 999 and both counts are 1000.
    entry->blockCount32 = entry->blockCount > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(entry->blockCount);
    const uint32_t blockLength = aggregate->ObjectBlockLength[slot];
    // A slot with no recorded block length falls back to the default sector size, so the caller
    // never gets zero as a block length.
    entry->blockLength = blockLength != 0 ? blockLength : VIRTSTOR_SECTOR_BYTES;
    entry->bootDisk = member->bootDevice != 0;
    entry->branded = member->signedDevice != 0;
    entry->UINumber = member->UINumber;
    entry->invalidated = member->stale != 0;
    entry->memberNumber = qx_wrap_get_pnum(member);
    entry->ahciPort = member->directCoupled == VIRTSTOR_COUPLED_AHCI ? member->port : NoAhciPort;
}

// The member list of aggregate 0: one entry per record in its slots, stale ones included (they carry the
// invalidated flag), in slot order.
static BOOLEAN display_info(const IoctlRequest& r)
{
    if (TraceIoControl) {
        NtkrnlDebugPrint("VirtStorHandleIoControl: DISPLAY_INFO_EX: %X...\n", r.header()->ControlCode);
    }
    // A short block is refused without touching ReturnCode; only the SRB status tells the caller.
    if (!r.holds(DisplayInfoBytes)) {
        NtkrnlDebugPrint("VirtStorHandleIoControl: DISPLAY_INFO_EX: %X: incompatible revision...\n", r.header()->ControlCode);
        SrbSetSrbStatus(r.srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    // Must be read before the clearing below, which wipes this byte too.
    const uint8_t aggregateId = r.block[DisplayAggregateIdField];
    if (aggregateId != 0) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    // Clears 20552 bytes up front, so entries beyond memberCount read as zeros and nothing from
    // the caller's buffer is mistaken for a member.
    memset(r.block + DisplayInfoFirstCleared, 0, DisplayInfoBytes - DisplayInfoFirstCleared);
    r.header()->ReturnCode = ReturnUnanswered;
    AggregateObject* aggregate = built_aggregate(r.ext);
    // Leaves ReturnUnanswered in the header, which tells this case apart from a wrong aggregate
    // id, answered with ReturnInvalid.
    if (aggregate == nullptr) {
        SrbSetSrbStatus(r.srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    uint32_t listed = 0;
    for (uint32_t slot = 0; slot < VIRTSTOR_AGGREGATE_SLOTS; ++slot) {
        // The slot is loaded once and that pointer is used for the whole entry, so the null test
        // and the description concern the same member. Acquire ordering makes what was written
        // before a release store of the pointer visible here.
        FilterObject* member = __atomic_load_n(&aggregate->objects[slot], __ATOMIC_ACQUIRE);
        if (member == nullptr) {
            continue;
        }
        DisplayInfoMember entry;
        describe_member(aggregate, slot, member, &entry);
        // Entries are packed: members in slots 0, 2 and 5 become entries 0, 1 and 2. An entry's
        // index is therefore not the slot number that brand_device takes as its object id.
        memcpy(r.block + DisplayMembersField + listed * sizeof(entry), &entry, sizeof(entry));
        ++listed;
    }
    ASSERT(listed <= VIRTSTOR_AGGREGATE_SLOTS);
    // At most 128 members can be listed, so the count fits in the byte.
    r.block[offsetof(DisplayInfoBlock, memberCount)] = static_cast<uint8_t>(listed);
    return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
}

// Checks the request here, where a bad id can still be refused immediately, and leaves the
// branding itself to the parked routine.
static BOOLEAN brand_device(const IoctlRequest& r)
{
    NtkrnlDebugPrint("VirtStorHandleIoControl: BRAND_DEVICE: %X...\n", r.header()->ControlCode);
    // The object id ends at 0x27, beyond the aggregate id's end at 0x20, so this one length test
    // covers both fields.
    if (!r.holds(ObjectIdField + sizeof(uint16_t)) || r.u32(AggregateIdField) != 0) {
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    uint16_t objectId;
    memcpy(&objectId, r.block + ObjectIdField, sizeof(objectId));
    AggregateObject* aggregate = built_aggregate(r.ext);
    // The object id is a slot index and comes from the caller, so it is bounded before it indexes
    // the array. A missing aggregate, an id of 128 or more and an empty slot all give null and are
    // refused alike.
    FilterObject* member = aggregate != nullptr && objectId < VIRTSTOR_AGGREGATE_SLOTS ? aggregate->objects[objectId] : nullptr;
    if (member == nullptr) {
        NtkrnlDebugPrint("VirtStorHandleIoControl: Invalid objectId: nonexistent: %d...\n", objectId);
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    // A member that already carries a signature is refused, so a repeated request does not brand
    // it again.
    if (member->signedDevice) {
        NtkrnlDebugPrint("VirtStorHandleIoControl: Invalid objectId: already signed: %d...\n", objectId);
        return answer(r, SRB_STATUS_INVALID_REQUEST, ReturnInvalid);
    }
    // The routine is given the aggregate, not the member picked above, and it is the one code
    // parked with a delay.
    return park(r, VIRTSTOR_SLOT_FIRST, VirtStorBrandSlot, aggregate, BrandDelaySeconds);
}

// The trace stays readable while the layer is still starting or when its start failed; codes 4 and
// 12 do no work and need nothing started.
static bool served_before_start(uint32_t code) { return code == CodeNone4 || code == CodeReadTrace || code == CodeNone12; }

static bool unrecognised(uint32_t code)
{
    return code < CodeFirst || code > CodeLast || code == 7 || code == 16 || (code >= 18 && code <= 25);
}

// Expects a code that has passed unrecognised() and a block that holds at least the header. Each
// handler checks the further length it needs. The result is TRUE only when the request was parked.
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
    case CodeDisplayInfoEx:
        return display_info(r);
    case CodeReadMemoryInfo:
        return read_memory_info(r);
    case CodeStartJournal:
        // The journal routines cast their argument back to the device extension, so r.ext is
        // passed here and not the aggregate.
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
    // Codes 4, 12, 26 to 29 and 31 end here: success, with no data written beyond the return code.
    default:
        return answer(r, SRB_STATUS_SUCCESS, ReturnSuccess);
    }
}

// Checks run from the cheapest fact outward: block and signature, then whether the layer has
// started, then the code. TRUE means the SRB is parked and must not be completed by the caller.
BOOLEAN VirtStorHandleIoControl(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    IoctlRequest r{extension, srb, static_cast<uint8_t*>(SrbGetDataBuffer(srb)), SrbGetDataTransferLength(srb)};
    // The length test stands before the signature compare, which would otherwise read past a short
    // buffer. Only the first six of the signature's eight bytes are compared. No ReturnCode is
    // written on failure, since the block may not have room for one or may belong to another
    // interface.
    if (r.block == nullptr || r.length < IoctlHeaderBytes || memcmp(r.header()->Signature, "WETVLY", 6) != 0) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return FALSE;
    }
    const uint32_t code = r.header()->ControlCode;
    // Both the library and the scan timer must be running. As this comes before the code check,
    // even an unknown code gets busy during start-up and is refused as invalid only afterwards.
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
    // The parked request is looked up from the extension, because the routine receives only that.
    // If none is parked, the journal change stands and nothing is completed.
    PSCSI_REQUEST_BLOCK srb = VirtStorParkedRequest(ext);
    if (srb != nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        VirtStorCompleteParked(ext, srb);
    }
}

// The journals are started before the parked request is completed, so a caller that sees success
// knows the start has already been carried out.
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

// Adapters from the void* callback form to the typed routines; the argument must be the extension
// that dispatch parked.
void VirtStorStartJournalSlot(void* extension) { VirtStorStartJournal(static_cast<VirtualDeviceExtension*>(extension)); }
void VirtStorStopJournalSlot(void* extension) { VirtStorStopJournal(static_cast<VirtualDeviceExtension*>(extension)); }

// The aggregate routines complete the parked request themselves: completing it here again would
// complete whatever request was parked next.
static void aggregate_slot(void* argument, bool (*routine)(AggregateObject*))
{
    // The routine's bool result is dropped on purpose: the outcome reaches the caller through the
    // request the routine completes.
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
    // Without a zid, or in minimal mode, no shutdown work is started and the request succeeds
    // directly.
    if (ext->zid == nullptr || ext->minimalMode) {
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        return FALSE;
    }
    // Marked pending before parking, for the same reason as in park(): after a successful park the
    // SRB is no longer this function's to change. If parking is refused, the status is turned into
    // busy and the caller completes it.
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
// Ties the minimum length to the structure: on 64-bit, the private pointer sits at offset 64 and
// ends at 72. A changed field that moves it breaks the build.
static_assert(offsetof(VirtStorDumpPointers, MiniportPrivateDumpData) + sizeof(PVOID) == DumpPointersMinBytes);

// Gives null for a missing buffer or one shorter than 72 bytes, so both the set-up and the release
// code can use the fields up to MiniportPrivateDumpData.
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
    // Kept until the dump stack frees it, which may be after the adapter that answered here has gone.
    void* privateData = NtkrnlLayerAllocatePool(ext, DumpPrivateBytes, QX_TAG_LAYER);
    // Tested before anything is written, so a failed allocation leaves the caller's structure as
    // it was.
    if (privateData == nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_ERROR);
        return;
    }
    memset(privateData, 0, DumpPrivateBytes);
    answer->Version = DumpPointersVersion;
    answer->Size = DumpPointersSize;
    memset(answer->DriverName, 0, sizeof(answer->DriverName));
    // Widens the ASCII name character by character. The limit of 15 in a zeroed array of 16 keeps
    // a terminating null even if the name grows; the present seven characters are far below it.
    for (uint32_t i = 0; i < sizeof(DumpDriverName) - 1 && i < DumpNameMaxChars; ++i) {
        answer->DriverName[i] = static_cast<WCHAR>(DumpDriverName[i]);
    }
    answer->MiniportPrivateDumpData = privateData;
    NtkrnlDebugPrint("Setup dump pointers...\n");
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

// Counterpart of dump_pointers: it must use the same pool tag and expects the same structure back
// with the pointer stored there.
static void free_dump_pointers(VirtualDeviceExtension* ext, PSCSI_REQUEST_BLOCK srb)
{
    VirtStorDumpPointers* answer = dump_pointers_of(srb);
    if (answer == nullptr) {
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // Given back once: a second free of the same answer finds nothing left to free.
    if (answer->MiniportPrivateDumpData != nullptr) {
        NtkrnlLayerFreePool(ext, answer->MiniportPrivateDumpData, QX_TAG_LAYER);
        answer->MiniportPrivateDumpData = nullptr;
    }
    NtkrnlDebugPrint("Free dump pointers...\n");
    SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
}

// Announced through the layer's adapter, which need not be the one this request came through.
static void announce_reset(VirtualDeviceExtension* ext)
{
    // The hold covers the notification, so the adapter is used only while it is held. The release
    // runs even when no adapter was found, which keeps the two calls paired on both paths.
    NtkrnlLoadedHold hold;
    PVOID adapter = NtkrnlHoldLayerAdapter(ext, &hold);
    if (adapter != nullptr) {
        StorPortNotification(ResetDetected, adapter, 0);
    }
    NtkrnlReleaseLoaded(&hold);
}

// Completes every request here except a parked one, so a handler called from this switch must set
// a final status and must not complete the SRB itself. The return value is TRUE in either case and
// says nothing about the outcome.
BOOLEAN VirtStorStartIoFunctional(VirtualDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    const ULONG function = SrbGetSrbFunction(srb);
    // A handler that returns without setting a status would leave this value in place, and the SRB
    // would be completed as pending.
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
        // These are acknowledged only; no command is cancelled and no reset is announced, unlike
        // the bus reset below.
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        break;
    case SRB_FUNCTION_POWER:
        // The notification returns no pending flag, so the SRB is completed as soon as it comes
        // back, with the status it left. The same holds for the PnP case.
        VirtStorPowerStateNotification(extension, srb);
        break;
    case SRB_FUNCTION_PNP:
        VirtStorPnPStateNotification(extension, srb);
        break;
    case SRB_FUNCTION_RESET_BUS:
        NtkrnlDebugPrint("VirtStorStartIoFunctional: Executing: Function: SRB_FUNCTION_RESET_BUS: %X...\n", function);
        announce_reset(extension);
        SrbSetSrbStatus(srb, SRB_STATUS_SUCCESS);
        break;
    case SRB_FUNCTION_DUMP_POINTERS:
        dump_pointers(extension, srb);
        break;
    case SRB_FUNCTION_FREE_DUMP_POINTERS:
        free_dump_pointers(extension, srb);
        break;
    default:
        // A function the layer does not serve (its power and PnP notifications are the cases above).
        NtkrnlDebugPrint("VirtStorStartIoFunctional: Executing: Function: Unrecognized: %X...\n", function);
        SrbSetSrbStatus(srb, SRB_STATUS_INVALID_REQUEST);
        break;
    }
    // After a successful park the SRB may already have been completed by the deferred routine, so
    // it must not be touched here any more; completing it again would be a double completion.
    if (!pending) {
        NtkrnlCompleteSrb(srb);
    }
    return TRUE;
}
