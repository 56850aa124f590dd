// IO work items, run at PASSIVE_LEVEL by the system worker threads in the order they were queued. An
// item is free to be queued again once its routine has started, as on Windows; queuing it while it is
// still queued is refused and reported.
#include "kernel_internal.h"

using namespace sim;
using namespace sim::detail;

namespace {

// Bookkeeping in IO_WORKITEM::SimReserved.
enum { kMagic = 0, kQueued = 1, kRoutine = 2, kContext = 3, kIsEx = 4, kObject = 5, kAllocated = 6 };
// Stamped by init_item and cleared when an item is freed or uninitialised, so queue() can tell a
// usable item from memory that was never set up.
constexpr ULONG_PTR kWorkItemMagic = 0x5749544D;  // "MTIW"

// Zeroing the whole item first leaves kQueued clear, so a fresh item can be queued at once. The
// allocated flag records who owns the memory: IoFreeWorkItem accepts an item only when it is 1.
void init_item(PVOID IoObject, PIO_WORKITEM item, bool allocated)
{
    std::memset(item, 0, sizeof *item);
    item->SimReserved[kMagic] = kWorkItemMagic;
    item->SimReserved[kObject] = reinterpret_cast<ULONG_PTR>(IoObject);
    item->SimReserved[kAllocated] = allocated ? 1 : 0;
}

// Shared body of both queue routines. Everything the worker needs is stored in the item itself,
// under m.mu, and run_work_item reads it back from there.
void queue(PIO_WORKITEM item, void* routine, bool ex, PVOID context, const char* name)
{
    Kernel& m = machine();
    SimThread* t = self();
    Lock lk(m.mu);
    // A null thread skips this check. A bad IRQL is reported but the item is still queued, unlike
    // the two checks below, which return without changing it.
    if (t && t->irql > DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("%s at IRQL %d", name, KIRQL(t->irql)));
    if (item->SimReserved[kMagic] != kWorkItemMagic) {
        violation(Rule::WorkItemMisuse, fmt("%s of work item %p that was never initialised", name, static_cast<void*>(item)));
        return;
    }
    // Must come before the fields are written: queuing again would replace the routine and context
    // of the pending run and put the same item in work_queue twice.
    if (item->SimReserved[kQueued]) {
        violation(Rule::WorkItemQueuedTwice, fmt("%s of work item %p that is still queued", name, static_cast<void*>(item)));
        return;
    }
    item->SimReserved[kQueued] = 1;
    item->SimReserved[kRoutine] = reinterpret_cast<ULONG_PTR>(routine);
    item->SimReserved[kContext] = reinterpret_cast<ULONG_PTR>(context);
    item->SimReserved[kIsEx] = ex ? 1 : 0;
    m.work_queue.push_back(item);
    trace_locked(m, "queue work item");
    // At most one idle worker is woken per item. When none is idle, the item simply stays in
    // work_queue.
    for (SimThread* w : m.workers)
        if (w->state == TState::Blocked && w->wait_kind == WaitKind::Idle) {
            wake_idle(m, w);
            break;
        }
    dispatch(m);
}

}  // namespace

namespace sim::detail {

// Called with lk held and returns with it held; the lock is released only around the routine
// itself.
void run_work_item(Kernel& m, SimThread* worker, IO_WORKITEM* item, Lock& lk)
{
    // Cleared before the routine starts, so the routine may queue or free its own item. The fields
    // are copied to locals here because the item may be overwritten or gone once the lock is
    // dropped.
    item->SimReserved[kQueued] = 0;
    void* routine = reinterpret_cast<void*>(item->SimReserved[kRoutine]);
    PVOID context = reinterpret_cast<PVOID>(item->SimReserved[kContext]);
    PVOID object = reinterpret_cast<PVOID>(item->SimReserved[kObject]);
    bool ex = item->SimReserved[kIsEx] != 0;
    worker->irql = PASSIVE_LEVEL;
    trace_locked(m, "work item on " + worker->name);
    // The routine may call functions that take m.mu themselves, such as IoQueueWorkItem, so it
    // can't run under the lock.
    lk.unlock();
    // kIsEx selects the signature to cast back to: an Ex routine also receives the item, a plain
    // one only the device object and context.
    if (ex)
        reinterpret_cast<PIO_WORKITEM_ROUTINE_EX>(routine)(object, context, item);
    else
        reinterpret_cast<PIO_WORKITEM_ROUTINE>(routine)(static_cast<PDEVICE_OBJECT>(object), context);
    lk.lock();
    check_no_mutexes(worker, "work item routine on");
    worker->mutexes.clear();
    // The worker goes on to serve other items, so whatever the routine left behind is reported and
    // then undone.
    if (worker->irql != PASSIVE_LEVEL || !worker->held.empty()) {
        violation(Rule::ThreadExitRaised, fmt("work item routine returned at IRQL %d holding %zu spin locks",
                                              KIRQL(worker->irql), worker->held.size()));
        release_all_locks(m, worker);
        // Tested before irql is reset below, since the raised level is what tells that the
        // processor must be given up.
        if (worker->irql >= DISPATCH_LEVEL)
            release_processor(m, worker);
        worker->irql = PASSIVE_LEVEL;
    }
}

}  // namespace sim::detail

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    auto* item = static_cast<PIO_WORKITEM>(pool_alloc(sizeof(IO_WORKITEM), tag("IoWk"), kAllocWorkItem, true));
    if (item == nullptr)
        return nullptr;
    init_item(DeviceObject, item, true);
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    Kernel& m = machine();
    {
        // The inner scope ends before pool_free, so m.mu is not held during that call.
        Lock lk(m.mu);
        // Turns away items set up by IoInitializeWorkItem, whose memory belongs to the caller and
        // not to the pool.
        if (IoWorkItem->SimReserved[kAllocated] != 1) {
            violation(Rule::WorkItemMisuse, fmt("IoFreeWorkItem of %p, which IoAllocateWorkItem did not allocate",
                                                static_cast<void*>(IoWorkItem)));
            return;
        }
        if (IoWorkItem->SimReserved[kQueued]) {
            violation(Rule::WorkItemMisuse, fmt("IoFreeWorkItem of work item %p while it is queued",
                                                static_cast<void*>(IoWorkItem)));
            // Kept, so the worker that takes it later does not touch freed memory; reported as a leak.
            return;
        }
        IoWorkItem->SimReserved[kMagic] = 0;
    }
    pool_free(IoWorkItem);
}

ULONG IoSizeofWorkItem(void) { return sizeof(IO_WORKITEM); }

// The caller supplies the memory, at least IoSizeofWorkItem() bytes, and keeps ownership of it.
void IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem) { init_item(IoObject, IoWorkItem, false); }

void IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    // A queued item keeps its magic and still runs; otherwise clearing the magic makes queue()
    // refuse the item until it is initialised again.
    if (IoWorkItem->SimReserved[kQueued])
        violation(Rule::WorkItemMisuse, fmt("IoUninitializeWorkItem of work item %p while it is queued",
                                            static_cast<void*>(IoWorkItem)));
    else
        IoWorkItem->SimReserved[kMagic] = 0;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    (void)QueueType;
    // The queue type has no effect: work of every type shares one list and runs in queue order.
    queue(IoWorkItem, reinterpret_cast<void*>(WorkerRoutine), false, Context, "IoQueueWorkItem");
}

void IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                       PVOID Context)
{
    (void)QueueType;
    queue(IoWorkItem, reinterpret_cast<void*>(WorkerRoutine), true, Context, "IoQueueWorkItemEx");
}

}  // extern "C"
