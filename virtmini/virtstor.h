// The tiered-drive layer's state: one record, the VirtualDeviceExtension, reached through
// VirtStorDevExt. The fields follow the layer's role order; they are naturally aligned (not packed) so
// that the counters updated with interlocked operations are real atomic words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntddk.h"
#include "ntkrnl.h"
#include "virtstor_member.h"

struct zid;
struct hlun;
struct _SCSI_REQUEST_BLOCK;

#define VIRTSTOR_MAX_PATHS 8        // host-LUN paths 0-7
#define VIRTSTOR_MAX_CONTROLLER_SLOTS 16  // slots of LoadedControllerTable
#define VIRTSTOR_MAX_PROCESSORS 64  // processor numbers with an issue counter
#define NTKRNL_ALLOCATION_TABLE_ENTRIES 32768u
#define NTKRNL_MAX_HEAPS 1024u      // heaps of the largest Scale (5)
#define VIRTSTOR_WORK_ITEMS 2       // the layer's generic work-item records: the scan's, the host flushes'
#define VIRTSTOR_FLUSH_WORK_ITEM 1
#define VIRTSTOR_EXTRA_BLOCK_BYTES 512
#define VIRTSTOR_OBJECT_SCRATCH_BYTES 4096

// Minimal mode (crash dump, hibernation): the record lives inside each adapter extension as its leading
// fields (up to the minimal arena), then room for the VirtStorObject, then the arena every allocation of
// minimal mode is carved from.
#define VIRTSTOR_MINIMAL_RECORD_BYTES 52112u
#define VIRTSTOR_MINIMAL_OBJECT_BYTES 18256u
#define VIRTSTOR_MINIMAL_ARENA_BYTES 32768u
#define VIRTSTOR_MINIMAL_FILTER_RECORDS 1u  // the object room holds one member record: the one controller's
#define VIRTSTOR_MINIMAL_LEADING_BYTES \
    (VIRTSTOR_MINIMAL_RECORD_BYTES - VIRTSTOR_MINIMAL_OBJECT_BYTES - VIRTSTOR_MINIMAL_ARENA_BYTES)

// One tracked allocation: appended, never removed; a cleared in-use flag makes it free for a request of
// exactly the same size.
typedef struct _NtkrnlAllocationEntry {
    uint64_t address;  // 0: never handed out
    uint32_t size;     // bytes, rounded (pool: to 8, large: to whole pages)
    uint8_t inUse;     // 0: free for a request of exactly this size
} NtkrnlAllocationEntry;

// One 8 MiB heap of locked pages mapped at a reserved address range.
struct _LargeMemoryHeap {
    PMDL mdl;            // the heap's locked pages
    uint8_t* base;       // the reserved mapping; NULL: heap not created
    uint8_t* nextFree;   // base + usedPages pages
    uint32_t freePages;  // pages; 0 once the heap was left behind
    uint32_t usedPages;  // pages
};

// One journal's file state.
typedef struct _NtkrnlJournal {
    HANDLE file;            // NULL: closed
    int64_t position;       // bytes into the current file
    uint32_t index;         // the next file number to open
    uint16_t sequence;      // buffers written to the current file
    uint32_t stringCount;   // strings written to the current file
    uint32_t noTraceCount;  // reset when a file ends; nothing counts it up
    uint32_t busy;          // the writer's flag, taken by compare-and-swap
} NtkrnlJournal;

// The layer's companion object: the scratch block of discovery, the pool heads, the aggregate and the
// member-device records.
#define VIRTSTOR_TDISK_DEVICES 8  // tiered-drive devices remembered by discovery

typedef struct _VirtStorObject {
    uint8_t scratch[VIRTSTOR_OBJECT_SCRATCH_BYTES];  // INQUIRY, MBR, base-block and 4 KiB-sector I/O
    SLIST_HEADER dynPool[NTKRNL_POOL_TYPES];
    AggregateObject aggregate;
    FilterObject filterObjects[VIRTSTOR_FILTER_RECORDS];
    // Discovery through another driver: the disk class driver (searched once, found or not), the
    // devices that are this system's own tiered drives, and the devices seen by the last pass plus one.
    PDRIVER_OBJECT diskClassDriver;
    uint8_t diskClassSearched;
    uint8_t tdiskDeviceCount;
    uint8_t nonLocalDeviceCount;
    PVOID tdiskDevices[VIRTSTOR_TDISK_DEVICES];
    uint8_t tdiskNumbers[VIRTSTOR_TDISK_DEVICES];
    // The configuration-change pass: the first call only notes the change; the context saved by a
    // later call is what lets NtkrnlConfigChange run the pass again.
    uint8_t configChangeNoted;
    void* configChangeContext;
} VirtStorObject;

// What a host sees of a LUN: a LUN taken away by a management command and registered again with the same
// identity is the same disk on its old path.
typedef struct _VirtStorLunIdentity {
    uint64_t size;       // blocks
    uint64_t wwn;
    void* controller;    // the adapter that answers it
    uint32_t type;
    uint16_t sectorSize;
    char serial[20];
    char product[16];
} VirtStorLunIdentity;

// A host-LUN path the running management command holds: its requests are answered busy, with its unit
// paused in the port so that they wait there, until the command ends (virtstor_held_paths.cpp).
typedef struct _VirtStorHeldPath {
    uint8_t held;
    uint8_t away;                 // the command took the path's LUN away and it has not come back
    void* pausedController;       // the adapter whose unit is paused
    VirtStorLunIdentity identity;  // of the LUN taken away
} VirtStorHeldPath;

struct _VirtualDeviceExtension {
    uint8_t minimalMode;                       // 1 in minimal mode (crash dump, hibernation)
    uint8_t localFlushOnly;                    // 1: adapter power-down skips members of other drivers
    struct hlun* hostLun[VIRTSTOR_MAX_PATHS];  // per path: the engine's host LUN, or NULL
    void* lunController[VIRTSTOR_MAX_PATHS];   // per path: the adapter extension answering its host LUN
    VirtStorObject* virtStorObject;
    void* virtStorObjectAllocation;
    NtkrnlWorkItemRecord workItem[VIRTSTOR_WORK_ITEMS];  // the scan work item, the flush work item
    void* layerAdapter;                // owner of the layer's StorPort pool and requests
    void* pnpNotificationHandle;
    struct _SCSI_REQUEST_BLOCK* pendingSrb;  // the one parked request, under pendingLock
    PDRIVER_OBJECT driverObject;             // copy of DriverObjectGlobal; NULL in minimal mode
    struct zid* zid;                         // the engine root, set by the first start
    PKEVENT scanShutdownEvent;               // signalled by the scan work item instead of re-arming
    uint32_t nextHostLunPath;
    uint32_t instance;                       // minimal mode: the instance number
    uint8_t inHibernate;
    uint8_t inPowerDown;
    uint8_t systemShutdown;                  // 1: every host-LUN command completes with no device
    uint8_t capacityReported;                // 1: a host LUN answered READ CAPACITY(16)

    // Host-I/O counters, interlocked.
    uint32_t hostRequestsCompleted;
    uint32_t reservedCounter;  // nothing increments it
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
    uint32_t unmatchedFrees;  // frees that matched no block in use
    uint32_t hostLunCount;    // registered host LUNs

    TraceRingBuffer* traceBuffer;
    JournalBuffer* journalBuffer[NTKRNL_JOURNAL_COUNT];  // block, meta
    uint32_t layerAllocations;        // the layer's own pool blocks and work items

    uint8_t libraryStarted;  // 1 after the first start of the engine
    uint16_t aggregateCount;     // aggregates, 1
    uint16_t slotsPerAggregate;  // VIRTSTOR_AGGREGATE_SLOTS

    uint32_t issueCount[VIRTSTOR_MAX_PROCESSORS];  // per processor: inside an issue call
    void* cachedElementBlock;                      // minimal mode: the one 16 KiB mapping block
    uint8_t dynPrimed[NTKRNL_POOL_TYPES];          // per pool: 0 empty, 2 priming under way, 1 primed
    void* cachedCommandBlock;                      // minimal mode
    uint8_t* arenaNext;                            // minimal mode: the next free byte of the arena
    uint32_t arenaAvailable;                       // minimal mode: bytes left in the arena
    // ---- beyond here: full record only ----

    uint32_t memoryBusy;    // serialises tracked allocation and freeing
    uint32_t poolBytes;     // bytes in tracked pool blocks
    uint64_t largeBytes;    // bytes in large blocks
    uint64_t trackedBytes;  // bytes of all tracked blocks: poolBytes + largeBytes
    uint32_t poolCount;     // entries of poolTable in use
    uint32_t largeCount;    // entries of largeTable in use
    NtkrnlAllocationEntry poolTable[NTKRNL_ALLOCATION_TABLE_ENTRIES];
    NtkrnlAllocationEntry largeTable[NTKRNL_ALLOCATION_TABLE_ENTRIES];
    LargeMemoryHeap heaps[NTKRNL_MAX_HEAPS];

    uint8_t extraBlock[VIRTSTOR_EXTRA_BLOCK_BYTES];  // returned by private control code 30; nothing writes it

    KSPIN_LOCK pendingLock;
    KIRQL pendingIrql;  // the IRQL pendingLock's holder came from
    KSPIN_LOCK secondLock;
    KMUTEX DeferredOpMutex;       // deferred operations run one at a time under it
    KMUTEX NonLocalCommandMutex;  // synchronous commands through another driver, one at a time
    uint8_t bootDiskInfoValid;    // bootDiskInfo was fetched
    uint8_t bootDiskInfo[64];     // BOOTDISK_INFORMATION_EX, fetched once by the first base-block check

    NtkrnlJournal journal[NTKRNL_JOURNAL_COUNT];  // block, meta
    uint32_t journalDepth;                        // files per journal, numbered 0 to depth - 1

    uint16_t currentHeap;    // index into heaps, below heapCount
    uint16_t heapCount;      // heaps Scale allows: 32 << Scale
    uint8_t* heapNextFree;   // the current heap's
    uint32_t heapFreePages;  // the current heap's, in pages
    uint32_t heapUsedPages;  // the current heap's, in pages

    uint8_t scanTimerStarted;
    uint8_t Scale;                        // memory scale, 2
    uint32_t scanPasses;                  // page-scan passes run
    uint32_t scanTicks;                   // scan-timer work items run
    uint32_t MaxOpDepth;                  // the port configuration's maximum I/Os
    uint32_t MaxOpDepthPerLun;            // the port configuration's maximum I/Os per logical unit
    uint32_t outstandingHostRequests;     // host reads and writes between remap and completion
    uint32_t maxOutstandingHostRequests;  // their high-water mark
    void* pool4k;                         // 4,096 bytes of pool, kept until teardown
    uint32_t stopsPending;                // controller stops whose work item has not run yet

    // The scan's stop protocol: the stopping side sets scanStopRequested and waits on scanStopEvent,
    // which lives here (not on the stopper's stack) because a long pass may report after the stopper
    // gave up waiting. scanWorkActive is 1 from the timer's queuing of the work item to its end.
    KEVENT scanStopEvent;
    uint32_t scanStopRequested;
    uint32_t scanWorkActive;

    // Power, stop and removal. Adapter control and the power notices only record here and kick
    // powerDpc, which queues the power work item; the work item does the rest at passive level.
    KDPC powerDpc;
    struct _VirtStorPowerWork* powerWork;  // the work item's block, kept until teardown
    uint32_t powerWorkActive;              // 1 from the queuing of the work item to its end
    uint32_t powerWorkPending;             // a kick the work item has not looked at yet
    uint32_t powerWanted;                  // VIRTSTOR_POWER_UP or _DOWN: what the last notice asked for
    uint8_t hibernated;                    // the hibernation step ran and the resume step has not
    uint8_t promotesHeld;                  // global promotion held off by the hibernation step
    uint8_t savedTiering;                  // what it was before
    uint8_t removalNoticed;                // an adapter removal (PnP 2 or 23) reached the layer
    uint32_t hibernations;                 // hibernation steps run
    uint32_t resumes;                      // resume steps run
    PVOID stoppedControllers[VIRTSTOR_MAX_CONTROLLER_SLOTS];  // stops the work item has not unplugged yet
    PVOID restartedControllers[VIRTSTOR_MAX_CONTROLLER_SLOTS];  // restarted, until the work item takes their members back
    KSPIN_LOCK heldPowerLock;
    PVOID heldPowerAdapter[VIRTSTOR_MAX_CONTROLLER_SLOTS];    // D3 requests held until the flush is done
    struct _SCSI_REQUEST_BLOCK* heldPowerSrb[VIRTSTOR_MAX_CONTROLLER_SLOTS];

    // Host flushes wait in a chain through their extensions, run by the flush work item under DeferredOpMutex
    // or by a management command at its sleeps (virtstor_flush.cpp).
    uint8_t commandRunning;                          // a management command runs; written by it under DeferredOpMutex
    uint8_t flushWorkQueued;                         // the flush work item is queued or running; under pendingLock
    struct _SCSI_REQUEST_BLOCK* firstWaitingFlush;  // under pendingLock
    struct _SCSI_REQUEST_BLOCK* lastWaitingFlush;
    // Host-LUN paths the running management command holds, under pendingLock; `pathsHeld` (their count, also
    // read without the lock) keeps the host path off the lock while none is held.
    uint32_t pathsHeld;
    VirtStorHeldPath heldPaths[VIRTSTOR_MAX_PATHS];
};

static_assert(offsetof(VirtualDeviceExtension, memoryBusy) <= VIRTSTOR_MINIMAL_LEADING_BYTES,
              "the fields minimal mode uses must fit ahead of its VirtStorObject room");

extern VirtualDeviceExtension* VirtStorDevExt;
extern PDRIVER_OBJECT DriverObjectGlobal;

// A test's driver of the layer's requests, offered each request for the layer's paths before the layer's
// host path when set (only tests set it): from build-I/O (`startIo` FALSE; TRUE sends the request on to
// start-I/O) and then from start-I/O (TRUE: the routine took it and completes it through NtkrnlCompleteSrb).
typedef BOOLEAN VirtStorLayerRequestRoutine(PVOID adapter, struct _SCSI_REQUEST_BLOCK* srb, BOOLEAN startIo);
extern VirtStorLayerRequestRoutine* VirtStorLayerRequestHook;

// The record a NULL extension stands for: the engine root's, else the layer's.
VirtualDeviceExtension* NtkrnlDefaultExtension(void);
