// The tiered-drive layer's state: one record, the VirtualDeviceExtension, reached through
// VirtStorDevExt. The fields follow the layer's role order; they are naturally aligned (not packed) so
// that the counters updated with interlocked operations are real atomic words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntddk.h"
#include "ntkrnl.h"

struct zid;
struct hlun;
struct _SCSI_REQUEST_BLOCK;

#define VIRTSTOR_MAX_PATHS 8
#define VIRTSTOR_MAX_PROCESSORS 64
#define NTKRNL_ALLOCATION_TABLE_ENTRIES 32768u
#define NTKRNL_MAX_HEAPS 1024u

// Minimal mode (crash dump, hibernation): the record lives inside each adapter extension as its leading
// fields (up to the minimal arena), then room for the VirtStorObject, then the arena every allocation of
// minimal mode is carved from.
#define VIRTSTOR_MINIMAL_RECORD_BYTES 52112u
#define VIRTSTOR_MINIMAL_OBJECT_BYTES 18256u
#define VIRTSTOR_MINIMAL_ARENA_BYTES 32768u
#define VIRTSTOR_MINIMAL_LEADING_BYTES \
    (VIRTSTOR_MINIMAL_RECORD_BYTES - VIRTSTOR_MINIMAL_OBJECT_BYTES - VIRTSTOR_MINIMAL_ARENA_BYTES)

// One tracked allocation: appended, never removed; a cleared in-use flag makes it free for a request of
// exactly the same size.
typedef struct _NtkrnlAllocationEntry {
    uint64_t address;
    uint32_t size;
    uint8_t inUse;
} NtkrnlAllocationEntry;

// One 8 MiB heap of locked pages mapped at a reserved address range.
struct _LargeMemoryHeap {
    PMDL mdl;
    uint8_t* base;
    uint8_t* nextFree;
    uint32_t freePages;
    uint32_t usedPages;
};

// One journal's file state.
typedef struct _NtkrnlJournal {
    HANDLE file;
    int64_t position;
    uint32_t index;         // the next file number to open
    uint16_t sequence;      // buffers written to the current file
    uint32_t stringCount;   // strings written to the current file
    uint32_t noTraceCount;
    uint32_t busy;          // the writer's flag, taken by compare-and-swap
} NtkrnlJournal;

// The layer's companion object; the aggregate and the member-device records follow the pool heads.
typedef struct _VirtStorObject {
    uint8_t scratch[4096];
    SLIST_HEADER dynPool[NTKRNL_POOL_TYPES];
} VirtStorObject;

struct _VirtualDeviceExtension {
    uint8_t minimalMode;
    uint8_t localFlushOnly;
    struct hlun* hostLun[VIRTSTOR_MAX_PATHS];
    void* lunController[VIRTSTOR_MAX_PATHS];
    VirtStorObject* virtStorObject;
    void* virtStorObjectAllocation;
    NtkrnlWorkItemRecord workItem[2];  // the first carries the scan work item
    void* layerAdapter;                // owner of the layer's StorPort pool and requests
    void* pnpNotificationHandle;
    struct _SCSI_REQUEST_BLOCK* pendingSrb;
    PDRIVER_OBJECT driverObject;
    struct zid* zid;
    PKEVENT scanShutdownEvent;
    uint32_t nextHostLunPath;
    uint32_t instance;
    uint8_t inHibernate;
    uint8_t inPowerDown;
    uint8_t systemShutdown;
    uint8_t capacityReported;

    // Host-I/O counters, interlocked.
    uint32_t hostRequestsCompleted;
    uint32_t reservedCounter;
    uint32_t directTransfers;
    uint32_t memberCommands;
    uint32_t memberReads;
    uint32_t memberWrites;
    uint32_t shortTransfers;
    uint32_t remapErrors;
    uint32_t memberCommandErrors;
    uint32_t remapBusy;

    // Allocator counters.
    uint32_t allocationCalls;
    uint32_t recycledAllocations;
    uint32_t freeCalls;
    uint32_t unmatchedFrees;
    uint32_t hostLunCount;

    TraceRingBuffer* traceBuffer;
    JournalBuffer* journalBuffer[2];  // block, meta
    uint32_t layerAllocations;        // the layer's own pool blocks and work items

    uint8_t libraryStarted;

    uint32_t issueCount[VIRTSTOR_MAX_PROCESSORS];  // per processor: inside an issue call
    void* cachedElementBlock;                      // minimal mode: the one 16 KiB mapping block
    uint8_t dynPrimed[NTKRNL_POOL_TYPES];
    void* cachedCommandBlock;                      // minimal mode
    uint8_t* arenaNext;                            // minimal mode
    uint32_t arenaAvailable;                       // minimal mode
    // ---- beyond here: full record only ----

    uint32_t memoryBusy;  // serialises tracked allocation and freeing
    uint32_t poolBytes;
    uint64_t largeBytes;
    uint64_t trackedBytes;
    uint32_t poolCount;
    uint32_t largeCount;
    NtkrnlAllocationEntry poolTable[NTKRNL_ALLOCATION_TABLE_ENTRIES];
    NtkrnlAllocationEntry largeTable[NTKRNL_ALLOCATION_TABLE_ENTRIES];
    LargeMemoryHeap heaps[NTKRNL_MAX_HEAPS];

    uint8_t extraBlock[512];

    KSPIN_LOCK pendingLock;
    KIRQL pendingIrql;
    KSPIN_LOCK secondLock;

    NtkrnlJournal journal[2];  // block, meta
    uint32_t journalDepth;

    uint16_t currentHeap;
    uint16_t heapCount;
    uint8_t* heapNextFree;  // the current heap's
    uint32_t heapFreePages;
    uint32_t heapUsedPages;

    uint8_t scanTimerStarted;
    uint8_t Scale;
    uint32_t scanPasses;
    uint32_t scanTicks;
    uint32_t MaxOpDepth;
    uint32_t MaxOpDepthPerLun;
    uint32_t outstandingHostRequests;
    uint32_t maxOutstandingHostRequests;
    void* pool4k;
};

static_assert(offsetof(VirtualDeviceExtension, memoryBusy) <= VIRTSTOR_MINIMAL_LEADING_BYTES,
              "the fields minimal mode uses must fit ahead of its VirtStorObject room");

extern VirtualDeviceExtension* VirtStorDevExt;

// The record a NULL extension stands for: the engine root's, else the layer's.
VirtualDeviceExtension* NtkrnlDefaultExtension(void);
