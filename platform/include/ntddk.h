// The NT kernel and HAL routines the driver calls, declared by us from their documented behaviour.
// The simulated kernel (platform/sim) implements every one of them; the dispatcher objects carry a
// reserved area that the simulation uses for its own bookkeeping.
#pragma once

#include "ntdef.h"


#ifdef __cplusplus
extern "C" {
#endif

// ---- IRQL and processors -----------------------------------------------------------------------
#define PASSIVE_LEVEL 0
// The same value as PASSIVE_LEVEL, so a comparison cannot tell the two names apart.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CLOCK_LEVEL 13
#define HIGH_LEVEL 15

#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

// Passed in place of a group number to KeQueryActiveProcessorCountEx to count the processors of
// the whole system. As a real group index it would be out of range.
#define ALL_PROCESSOR_GROUPS 0xFFFF

// A processor named by its group and its position within that group. It is not a system-wide
// index: Number starts again at 0 in each group, so two processors can share a Number and differ
// only in Group. KeGetProcessorIndexFromNumber and KeGetProcessorNumberFromIndex convert between
// the two forms.
typedef struct _PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;

typedef struct _GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
} GROUP_AFFINITY, *PGROUP_AFFINITY;

KIRQL KeGetCurrentIrql(void);
// The previous level comes back through OldIrql and has to be handed to KeLowerIrql later. Nested
// raises must therefore be undone in reverse order, each with its own saved value.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);
ULONG KeGetCurrentProcessorNumber(void);
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber);
USHORT KeQueryActiveGroupCount(void);
NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber);
ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER ProcNumber);
NTSTATUS KeQueryNodeActiveAffinity(USHORT NodeNumber, PGROUP_AFFINITY Affinity, PUSHORT Count);
USHORT KeQueryHighestNodeNumber(void);
USHORT KeGetCurrentNodeNumber(void);

// ---- spin locks --------------------------------------------------------------------------------
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// State of one queued-lock acquisition. It records both the lock and the IRQL to go back to, which
// is why the release routine takes nothing but this handle. It normally lives on the acquirer's
// stack, must stay in place until the release, and cannot serve two acquisitions at once.
typedef struct _KLOCK_QUEUE_HANDLE {
    PKSPIN_LOCK Lock;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Unlike KeAcquireSpinLock, this neither raises nor saves the IRQL, so the caller must already be
// at DISPATCH_LEVEL or above. Pair it with KeReleaseSpinLockFromDpcLevel; the plain release would
// set an IRQL that was never saved here.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);

// ---- dispatcher objects ------------------------------------------------------------------------
typedef struct _DISPATCHER_HEADER {
    LONG Type;
    volatile LONG SignalState;
    ULONG_PTR SimReserved[4];
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTEX {
    DISPATCHER_HEADER Header;
    PVOID OwnerThread;
    ULONG RecursionCount;  // recursive by owner, as the kernel's mutex objects are
} KMUTEX, *PKMUTEX, *PRKMUTEX;

// Only some of the kernel's wait reasons are listed, so the explicit values leave gaps and must
// not be renumbered.
typedef enum _KWAIT_REASON { Executive = 0, DelayExecution = 4, Suspended = 5, WrDispatchInt = 31 } KWAIT_REASON;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

// Timeout: NULL waits for ever; negative is relative, positive absolute system time, in 100 ns.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// Interval follows the same sign rule as the wait timeout: -10000 is 10000 units of 100 ns from
// now, that is 1 ms.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- DPCs and timers ---------------------------------------------------------------------------
struct _KDPC;
typedef void KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    // The offset by one keeps 0 free to mean that no target was chosen: processor 0 is stored as 1
    // and processor 3 as 4. Subtract one before using it as a processor number.
    volatile USHORT Number;  // target processor + 1, 0 for "the current one"
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile LONG Inserted;
    ULONG_PTR SimReserved[4];
} KDPC, *PKDPC, *PRKDPC;

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// A DPC object can sit in a queue only once. If it is already queued the call returns FALSE and
// the new arguments are dropped, so data that must not be lost needs its own storage rather than
// SystemArgument1 and 2.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber);
// Waits until the DPCs already queued have run. Needed before freeing memory that a DPC routine
// uses, because removing a DPC or cancelling its timer does not stop a routine that has already
// started.
void KeFlushQueuedDpcs(void);

typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    LARGE_INTEGER DueTime;
    LONG Period;
    PKDPC Dpc;
    ULONG_PTR SimReserved[4];
} KTIMER, *PKTIMER;

void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The two times use different units: DueTime is in 100 ns with the usual sign rule, Period is in
// milliseconds. A first expiry after 10 ms that repeats every 10 ms takes DueTime -100000 and
// Period 10. A Period of 0 gives a timer that fires once.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE means the timer was still pending. For a timer with a DPC, FALSE may mean that the DPC is
// queued or running, so cancelling alone does not make it right to free the timer or its context.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---- time --------------------------------------------------------------------------------------
typedef struct _TIME_FIELDS {
    SHORT Year;
    SHORT Month;
    SHORT Day;
    SHORT Hour;
    SHORT Minute;
    SHORT Second;
    SHORT Milliseconds;
    SHORT Weekday;
} TIME_FIELDS, *PTIME_FIELDS;

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
void KeQueryTickCount(PLARGE_INTEGER TickCount);
// The number of 100 ns units that one tick adds. Multiply a difference of KeQueryTickCount values
// by it to get elapsed time in 100 ns units.
ULONG KeQueryTimeIncrement(void);
ULONGLONG KeQueryInterruptTime(void);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);

// ---- pool and memory ---------------------------------------------------------------------------
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    // Shares the value 0 with NonPagedPool, so both names ask for the same pool. Non-executable
    // memory has to be requested with NonPagedPoolNx.
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolCacheAligned = 4,
    NonPagedPoolNx = 512,
} POOL_TYPE;

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
// Rounds up: 0 gives 0, 1 and 0x1000 give 1, and 0x1001 gives 2. The addition is done in the type
// of n, whereas ROUND_TO_PAGES widens to ULONG_PTR first.
#define BYTES_TO_PAGES(n) (((n) + PAGE_SIZE - 1) >> PAGE_SHIFT)
// Adding 0xFFF and then clearing the low 12 bits moves a value up to the next page boundary:
// 0x1001 becomes 0x2000, while 0x1000 stays as it is. The result is a ULONG_PTR even when n is a
// pointer, so cast it back.
#define ROUND_TO_PAGES(n) (((ULONG_PTR)(n) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// Describes a buffer by its physical pages. StartVa is the page-aligned base and ByteOffset the
// distance into that first page; a buffer at 0x5678 has StartVa 0x5000 and ByteOffset 0x678. Since
// the page frame numbers lie directly behind the structure, sizeof(MDL) is not the full size and
// copying the structure by value loses them.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    // followed by the page frame numbers of the described pages
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010
#define MDL_IO_SPACE 0x0800

#define MM_ALLOCATE_FULLY_REQUIRED 0x00000004
#define MM_DONT_ZERO_ALLOCATION 0x00000001

typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
// A flag rather than a priority: it is ORed into the Priority argument of
// MmGetSystemAddressForMdlSafe, well above the bits the priorities use.
#define MdlMappingNoExecute 0x40000000

// Mdl + 1 steps over one whole header to the first page frame number. It is valid only for an MDL
// allocated with room for the array, never for a bare MDL variable.
FORCEINLINE PPFN_NUMBER MmGetMdlPfnArray(PMDL Mdl) { return (PPFN_NUMBER)(Mdl + 1); }
FORCEINLINE ULONG MmGetMdlByteCount(PMDL Mdl) { return Mdl->ByteCount; }
FORCEINLINE ULONG MmGetMdlByteOffset(PMDL Mdl) { return Mdl->ByteOffset; }
// Rebuilds the address the MDL was made for. It serves as an index for IoBuildPartialMdl and is
// not necessarily mapped in the current context; use MmGetSystemAddressForMdlSafe for an address
// to read or write through.
FORCEINLINE PVOID MmGetMdlVirtualAddress(PMDL Mdl) { return (PCHAR)Mdl->StartVa + Mdl->ByteOffset; }

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PVOID Irp);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Can return NULL when no system mapping is available, so the result has to be tested before use.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

// Reserves address space only, with no memory behind it. MmMapLockedPagesWithReservedMapping later
// places pages in the range and MmUnmapReservedMapping takes them out again, so mapping needs no
// new address space at that time. Use the same tag throughout, and unmap before calling
// MmFreeMappingAddress.
PVOID MmAllocateMappingAddress(SIZE_T NumberOfBytes, ULONG PoolTag);
void MmFreeMappingAddress(PVOID BaseAddress, ULONG PoolTag);
// Without MM_ALLOCATE_FULLY_REQUIRED the MDL may cover fewer bytes than TotalBytes, so check its
// ByteCount as well as testing for NULL. MmFreePagesFromMdl gives back the pages but not the MDL
// itself, which is then released with ExFreePool.
PMDL MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                             PHYSICAL_ADDRESS SkipBytes, SIZE_T TotalBytes, MEMORY_CACHING_TYPE CacheType,
                             ULONG Flags);
void MmFreePagesFromMdl(PMDL MemoryDescriptorList);
PVOID MmMapLockedPagesWithReservedMapping(PVOID MappingAddress, ULONG PoolTag, PMDL MemoryDescriptorList,
                                          MEMORY_CACHING_TYPE CacheType);
void MmUnmapReservedMapping(PVOID BaseAddress, ULONG PoolTag, PMDL MemoryDescriptorList);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType);
void MmFreeContiguousMemory(PVOID BaseAddress);

// ---- interlocked operations and singly linked lists -----------------------------------------------
// Full barriers, as the processor's locked instructions are.
FORCEINLINE LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value from before the addition, whereas InterlockedAdd returns the sum. With *p at 5
// and v at 3, both store 8, but this gives 5 and InterlockedAdd gives 8.
FORCEINLINE LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedAdd(volatile LONG* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
// Like InterlockedOr, returns the old value, so a caller can tell whether it was the one that
// changed a bit.
FORCEINLINE LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand)
{
    // On a mismatch the builtin writes the current value of *p into the local comparand; on a
    // match comparand already equals the old value. Returning it therefore yields the old value
    // either way. With comparand 5 and exchange 9, *p at 5 becomes 9 and 5 is returned; *p at 7
    // stays 7 and 7 is returned. The caller detects success by comparing the result with its
    // comparand.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
FORCEINLINE LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedAdd64(volatile LONG64* p, LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 exchange, LONG64 comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
#if defined(__SANITIZE_THREAD__)
#define PELLMOR_TSAN_FENCES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The test is nested because a compiler without __has_feature could not parse the call if it stood
// in the same condition as the defined check.
#define PELLMOR_TSAN_FENCES 1
#endif
#endif
#ifdef PELLMOR_TSAN_FENCES
// ThreadSanitizer does not model stand-alone fences; a locked operation on one shared word orders as
// strongly and is understood by it.
FORCEINLINE void MemoryBarrier(void)
{
    static volatile LONG word;
    // Adding 0 leaves the word unchanged; the sequentially consistent read-modify-write is what
    // gives the ordering.
    __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}
#else
FORCEINLINE void MemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
FORCEINLINE void KeMemoryBarrier(void) { MemoryBarrier(); }
// A pause in a spin loop; in the simulated kernel a switch point that lets 100 ns of virtual time pass.
void YieldProcessor(void);

typedef struct _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

// One 16-byte word: the first entry and a depth/sequence word, changed together.
typedef union DECLSPEC_ALIGN(16) _SLIST_HEADER {
    struct {
        ULONGLONG Alignment;
        ULONGLONG Region;
    };
    struct {
        PSLIST_ENTRY First;
        // The sequence exposes a list that changed and changed back. If one processor reads First
        // as A while another pops A and B and pushes A again, First matches but the sequence does
        // not, so a 16-byte compare-exchange fails instead of installing the stale B. A value of
        // 0x30002 holds depth 2 and sequence 3.
        ULONGLONG DepthAndSequence;  // depth in the low 16 bits, sequence above
    } Sim;
} SLIST_HEADER, *PSLIST_HEADER;
static_assert(sizeof(SLIST_HEADER) == 16);

void InitializeSListHead(PSLIST_HEADER SListHead);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER SListHead, PSLIST_ENTRY SListEntry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER SListHead);
// Detaches the whole chain in one step and returns its first entry, or NULL for an empty list. The
// caller then owns the entries and walks them through Next.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER SListHead);
USHORT QueryDepthSList(PSLIST_HEADER SListHead);
// The lock argument l is discarded without being evaluated, since the list operation is atomic by
// itself. Code that holds that spin lock is therefore not excluded from running at the same time
// as a push or pop.
#define ExInterlockedPushEntrySList(h, e, l) InterlockedPushEntrySList((h), (e))
#define ExInterlockedPopEntrySList(h, l) InterlockedPopEntrySList((h))
#define ExQueryDepthSList(h) QueryDepthSList((h))

// ---- driver and device objects, IRPs -----------------------------------------------------------
struct _DEVICE_OBJECT;
struct _IRP;
struct _DRIVER_OBJECT;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PVOID DriverInit;
    PVOID DriverStartIo;
    PVOID DriverUnload;
    // Indexed by IRP major function code, 0 to 27; IRP_MJ_DEVICE_CONTROL selects entry 14.
    PVOID MajorFunction[28];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
    ULONG AlignmentRequirement;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Its meaning depends on the request: a byte count after a read or write, one of the
    // FILE_OPENED group after ZwCreateFile.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// ---- work items --------------------------------------------------------------------------------
typedef struct _IO_WORKITEM {
    ULONG_PTR SimReserved[12];
} IO_WORKITEM, *PIO_WORKITEM;

typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 } WORK_QUEUE_TYPE;

typedef void IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef void IO_WORKITEM_ROUTINE_EX(PVOID IoObject, PVOID Context, PIO_WORKITEM IoWorkItem);
typedef IO_WORKITEM_ROUTINE_EX* PIO_WORKITEM_ROUTINE_EX;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
// Size to reserve when the caller supplies the storage. Such an item is set up with
// IoInitializeWorkItem and ended with IoUninitializeWorkItem; IoAllocateWorkItem pairs with
// IoFreeWorkItem, and the pairs must not be mixed.
ULONG IoSizeofWorkItem(void);
void IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem);
void IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem);
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);
// The routine also receives the work item, so it can free the item without having it passed
// through Context.
void IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                       WORK_QUEUE_TYPE QueueType, PVOID Context);

// ---- error log ---------------------------------------------------------------------------------
typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    // First element of a variable-length tail. Dump data beyond it, and any strings at
    // StringOffset, need extra bytes in the size given to IoAllocateErrorLogEntry.
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;
// DumpData ends at byte 44, and the 8-byte alignment of DeviceOffset pads the size to 48.
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);

// The limit covers the whole entry, header included, and fits the UCHAR EntrySize parameter. A
// larger computed size must be capped before it is narrowed to that type.
#define ERROR_LOG_MAXIMUM_SIZE 240
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Hands the entry over to the system, so the caller must neither touch nor free it afterwards.
void IoWriteErrorLogEntry(PVOID ElEntry);

// ---- strings and files -------------------------------------------------------------------------
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Stores a pointer to SourceString and copies no characters, so the source must outlive the
// descriptor and RtlFreeUnicodeString must not be used on it.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// With AllocateDestinationString TRUE the buffer is allocated here and the caller releases it with
// RtlFreeUnicodeString; with FALSE the destination must already have a large enough buffer.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

// Keeps the name pointer without copying, so the UNICODE_STRING and its characters must remain
// valid until the call that uses the attributes returns. The parameters run name, attributes,
// root, which differs from the field order.
FORCEINLINE void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING n, ULONG a, HANDLE r, PVOID s)
{
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = r;
    p->Attributes = a;
    p->ObjectName = n;
    p->SecurityDescriptor = s;
    p->SecurityQualityOfService = NULL;
}

#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_ALL 0x10000000L
#define SYNCHRONIZE 0x00100000L
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
// Makes reads and writes on the handle complete before they return; the open must then also ask
// for SYNCHRONIZE access.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

typedef enum _FILE_INFORMATION_CLASS { FilePositionInformation = 14, FileEndOfFileInformation = 20 } FILE_INFORMATION_CLASS;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

// Values of IO_STATUS_BLOCK.Information after ZwCreateFile.
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003

typedef void (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength);
NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key);
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key);
NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS ZwClose(HANDLE Handle);

// ---- debugger ----------------------------------------------------------------------------------
#define DPFLTR_IHVDRIVER_ID 77
// Lower numbers are more severe.
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// The format attribute has the compiler check the arguments against the format string; the numbers
// give the positions of the format and of the first variable argument.
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) __attribute__((format(printf, 3, 4)));
void DbgBreakPoint(void);

// Reports a failed condition to the debugger; execution goes on, as the driver's checked assertions do.
void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message);
// Evaluates e exactly once and is not tied to a debug build here. Because execution continues
// after a failure, code below an ASSERT cannot rely on the condition being true.
#define ASSERT(e) ((e) ? (void)0 : RtlAssert((PVOID) #e, (PVOID)__FILE__, __LINE__, NULL))
// The system's form raises an assertion exception the debugger stops on; ours reports as ASSERT does.
#define NT_ASSERT(e) ASSERT(e)

// ---- UUIDs -------------------------------------------------------------------------------------
NTSTATUS ExUuidCreate(UUID* Uuid);

// ---- boot disk ---------------------------------------------------------------------------------
typedef struct _BOOTDISK_INFORMATION_EX {
    LONGLONG BootPartitionOffset;
    LONGLONG SystemPartitionOffset;
    // Meaningful for an MBR disk only; BootDeviceIsGpt tells whether to use this or
    // BootDeviceGuid.
    ULONG BootDeviceSignature;  // MBR disk signature of the boot disk
    ULONG SystemDeviceSignature;
    GUID BootDeviceGuid;  // GPT disk GUID of the boot disk
    GUID SystemDeviceGuid;
    BOOLEAN BootDeviceIsGpt;
    BOOLEAN SystemDeviceIsGpt;
} BOOTDISK_INFORMATION_EX, *PBOOTDISK_INFORMATION_EX;
// The members end at byte 58 (two 8-byte offsets, two 4-byte signatures, two 16-byte GUIDs, two
// flags), and 8-byte alignment rounds this up to 64.
static_assert(sizeof(BOOTDISK_INFORMATION_EX) == 64);
// Size: bytes of the caller's record (BOOTDISK_INFORMATION_EX's 64 for the extended form).
NTSTATUS IoGetBootDiskInformation(PVOID BootDiskInformation, ULONG Size);

#ifdef __cplusplus
}
#endif
#include "ntddk_io.h"
