// The operating-system layer's own routines ("Ntkrnl"): host services under the engine's host interface
// (tier/qx_host.h), shared with the rest of the driver frame.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ntddk.h"
#include "qx_host.h"

struct _VirtualDeviceExtension;
typedef struct _VirtualDeviceExtension VirtualDeviceExtension;

// ---- time ----------------------------------------------------------------------------------------
uint32_t NtkrnlQueryTimeIncrement(void);
uint64_t NtkrnlQueryTickCount(void);
// Called before each sleep of the engine (qx_msleep), which sleeps only while it waits on another party:
// what the tiered-drive layer lets through meanwhile. Set by the layer when it comes up; NULL: nothing.
typedef void NtkrnlEngineSleepRoutine(void);
extern NtkrnlEngineSleepRoutine* NtkrnlEngineSleepHook;
// Called when the engine fences a drive off to take it down (qx_hold_host_lun, with the drive): the
// tiered-drive layer holds the drive's host LUN while a management command runs. Set by the layer when it
// comes up; NULL: nothing.
typedef void NtkrnlEngineHoldLunRoutine(const void* drive);
extern NtkrnlEngineHoldLunRoutine* NtkrnlEngineHoldLunHook;

// ---- pool tags (the bytes read in memory as the name) ----------------------------------------------
constexpr ULONG NtkrnlPoolTag(const char (&name)[5])
{
    return static_cast<ULONG>(static_cast<uint8_t>(name[0])) | (static_cast<ULONG>(static_cast<uint8_t>(name[1])) << 8) |
           (static_cast<ULONG>(static_cast<uint8_t>(name[2])) << 16) |
           (static_cast<ULONG>(static_cast<uint8_t>(name[3])) << 24);
}
constexpr ULONG QX_TAG_ENGINE = NtkrnlPoolTag("qxtd");  // the engine's pool blocks and the text buffers
constexpr ULONG QX_TAG_LAYER = NtkrnlPoolTag("Drmt");   // the layer's own pool blocks
constexpr ULONG QX_TAG_HEAP = NtkrnlPoolTag("Qxmd");    // reserved mappings of the large-memory heaps

// ---- generic work items --------------------------------------------------------------------------
struct _NtkrnlWorkItemRecord;
typedef void NtkrnlWorkItemFn(void* context, struct _NtkrnlWorkItemRecord* record);

// The IO work item is allocated on first use and kept with the record.
typedef struct _NtkrnlWorkItemRecord {
    PIO_WORKITEM ioWorkItem;
    NtkrnlWorkItemFn* routine;
    void* context;
} NtkrnlWorkItemRecord;

// Queues record->routine(record->context, record) on the delayed work queue; false when no IO work
// item can be had.
bool NtkrnlQueueWorkItem(PDEVICE_OBJECT deviceObject, NtkrnlWorkItemRecord* record);
void NtkrnlWorkItemRoutine(PDEVICE_OBJECT device, PVOID record);

// ---- interlocked pools ---------------------------------------------------------------------------
// Every pool item is preceded by this header; callers see the address just behind it.
typedef struct DECLSPEC_ALIGN(16) _NtkrnlPoolItemHeader {
    SLIST_ENTRY entry;
    uint32_t sizeClass;  // the item's bytes behind the header: 192, 312 or 8840
    uint8_t reserved[48 - sizeof(SLIST_ENTRY) - sizeof(uint32_t)];
} NtkrnlPoolItemHeader;
static_assert(sizeof(NtkrnlPoolItemHeader) == 48);

#define NTKRNL_POOL_ELEMENT 0      // 192-byte mapping elements
#define NTKRNL_POOL_OPCONTEXT 1    // OpContext items
#define NTKRNL_POOL_PARTIAL_MDL 2  // PartialMdlContext items
#define NTKRNL_POOL_TYPES 3

void NtkrnlInitializeSListHead(PSLIST_HEADER head);
PSLIST_ENTRY NtkrnlPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
PSLIST_ENTRY NtkrnlPopEntrySList(PSLIST_HEADER head);

// MaxOpDepth, doubled from Scale 2 on.
int32_t NtkrnlGetDynamicDepth(VirtualDeviceExtension* extension);
// Chunks a pool of the given depth is carved in: 256 from a depth of 256, else the first of 128, 64,
// 32, 16 the depth reaches, else 8.
#define NTKRNL_MAX_DYN_CHUNKS 256u
uint32_t NtkrnlDynChunkCount(int64_t depth);

// ---- memory --------------------------------------------------------------------------------------
typedef struct _LargeMemoryHeap LargeMemoryHeap;

#define NTKRNL_HEAP_BYTES 0x800000u
#define NTKRNL_HEAP_PAGES (NTKRNL_HEAP_BYTES / PAGE_SIZE)

void* NtkrnlMalloc(VirtualDeviceExtension* extension, uint32_t size, uint32_t mode, uint32_t zero);
// Pool that lives with the layer record, not with one adapter: the kernel's non-paged pool in the full
// layer, whose teardown comes after its last adapter has gone (StorPort's pool routines want a live
// adapter's extension); the adapter's own pool in minimal mode, where the record lies in that adapter.
// At DISPATCH_LEVEL or below.
void* NtkrnlLayerAllocatePool(VirtualDeviceExtension* extension, uint32_t bytes, ULONG tag);
void NtkrnlLayerFreePool(VirtualDeviceExtension* extension, void* block, ULONG tag);
void* NtkrnlAllocateLargeMemoryEx(VirtualDeviceExtension* extension, uint32_t size, LargeMemoryHeap* heap);
void NtkrnlFreeLargeMemoryEx(VirtualDeviceExtension* extension, LargeMemoryHeap* heap);
// Heaps a Scale allows: 32 << Scale for Scale 0 to 5, none otherwise.
uint16_t NtkrnlHeapCountForScale(uint8_t scale);
// Sets the heap count from Scale and creates heap 0 as the current heap; false when there are no
// heaps or heap 0 cannot be had.
bool NtkrnlInitializeLargeMemory(VirtualDeviceExtension* extension);
// Frees every held heap (as many descriptors as Scale allows, 1 for any other Scale) and forgets the
// large blocks carved from them.
void NtkrnlDeallocateLargeMemory(VirtualDeviceExtension* extension);

// ---- diagnostics ---------------------------------------------------------------------------------
#define QX_LINE_BYTES 256         // a formatted line: at most 255 characters and its NUL
#define QX_STORED_LINE_BYTES 288  // a line behind its time stamp

void NtkrnlDebugOutput(const char* line);
void NtkrnlNullPrint(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void qx_wrap_trace_write(const char* line);

#define QX_TRACE_BUFFER_BYTES 2000512u
#define QX_TRACE_HEADER_BYTES 208u
#define QX_TRACE_CAPACITY (QX_TRACE_BUFFER_BYTES - 216u)  // 2,000,296 bytes of data area
#define QX_TRACE_LINE_START_BYTE 15                       // the magic's byte that is the line-start flag

// The trace ring buffer and the journal buffers: this header, then the data area holding texts with
// their NULs one after another. The magic's last byte doubles as the line-start flag: a blank when the
// next text begins a line, 0 when it continues one.
typedef struct _TraceRingBuffer {
    char magic[16];                 // "QX_TRACE_BUFFER " or "QX_JRNAL_BUFFER "; byte 15 the line-start flag
    NtkrnlWorkItemRecord workItem;  // journal buffers: hands the buffer to its writer
    uint32_t capacity;              // bytes of the data area, QX_TRACE_CAPACITY; 0 when lost
    uint32_t used;                  // bytes since the last wrap, at most capacity
    char* writePointer;             // where the next text goes in the data area
    VirtualDeviceExtension* owner;  // the layer whose pool holds the buffer
    uint8_t finalBuffer;            // journal buffers: the journal ends with this buffer
    uint8_t reserved[QX_TRACE_HEADER_BYTES - 16 - sizeof(NtkrnlWorkItemRecord) - 8 - 2 * sizeof(void*) - 1];
} TraceRingBuffer;
static_assert(sizeof(TraceRingBuffer) == QX_TRACE_HEADER_BYTES);
typedef TraceRingBuffer JournalBuffer;

inline char* NtkrnlTraceData(TraceRingBuffer* buffer) { return reinterpret_cast<char*>(buffer) + QX_TRACE_HEADER_BYTES; }
TraceRingBuffer* qx_wrap_get_trace_buffer(VirtualDeviceExtension* extension);
JournalBuffer* qx_wrap_get_journal_buffer(VirtualDeviceExtension* extension, uint32_t which);
// Appends one line to a ring buffer (time stamp at a line start); safe against concurrent appends.
void NtkrnlTraceAppend(TraceRingBuffer* buffer, const char* line);
// Releases the trace ring buffer and both journal buffers of the layer and clears TraceBufferGlobal
// when it names the layer's buffer.
void NtkrnlFreeTraceBuffers(VirtualDeviceExtension* extension);

// The trace ring buffer of the layer, read by NtkrnlDebugOutput; NULL before the layer and after
// teardown.
extern TraceRingBuffer* TraceBufferGlobal;

// ---- journals ------------------------------------------------------------------------------------
#define NTKRNL_JOURNAL_BLOCK 0
#define NTKRNL_JOURNAL_META 1
#define NTKRNL_JOURNAL_COUNT 2
bool NtkrnlStartJournal(VirtualDeviceExtension* extension);
bool NtkrnlStartMetaJournal(VirtualDeviceExtension* extension);
void NtkrnlJournalWrite(void* record, NtkrnlWorkItemRecord* item);
void NtkrnlMetaJournalWrite(void* record, NtkrnlWorkItemRecord* item);
// The work of the journal start and stop requests, apart from their request handling: start both
// journals with the given depth (the block journal's numbering restarts at 0), or hand each open
// journal's buffer, filled and marked final, to its writer.
void NtkrnlStartJournals(VirtualDeviceExtension* extension, uint32_t depth);
void NtkrnlStopJournals(VirtualDeviceExtension* extension);

// ---- event log -----------------------------------------------------------------------------------
void VirtStorLogEvent(uint32_t kind, uint32_t value);
