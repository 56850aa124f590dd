// DPCs and kernel timers. A DPC is queued on its target processor (or the caller's) and run there at
// DISPATCH_LEVEL by the processor's context once nothing else holds that processor; queuing one that is
// already queued fails. A timer expiry signals the timer, wakes its waiters and queues its DPC on the
// processor that set it (or the DPC's target).
#include "kernel_internal.h"

using namespace sim;
using namespace sim::detail;

namespace {

constexpr LONG kTimerNotification = 8;
constexpr LONG kTimerSynchronization = 9;
constexpr UCHAR kDpcObject = 19;
constexpr UCHAR kThreadedDpcObject = 24;

// Timer bookkeeping in KTIMER::SimReserved: armed flag, event time, event sequence, processor.
enum { kArmed = 0, kWhen = 1, kSeq = 2, kProc = 3 };

void disarm(Kernel& m, KTIMER* timer)
{
    if (!timer->SimReserved[kArmed])
        return;
    m.events.erase(EventKey{timer->SimReserved[kWhen], timer->SimReserved[kSeq]});
    timer->SimReserved[kArmed] = 0;
    for (auto it = m.armed_timers.begin(); it != m.armed_timers.end(); ++it)
        if (*it == timer) {
            m.armed_timers.erase(it);
            break;
        }
}

void arm(Kernel& m, KTIMER* timer, uint64_t when)
{
    TimedEvent e;
    e.kind = EventKind::Timer;
    e.timer = timer;
    EventKey key = add_event(m, when, e);
    timer->SimReserved[kArmed] = 1;
    timer->SimReserved[kWhen] = key.first;
    timer->SimReserved[kSeq] = key.second;
    timer->DueTime.QuadPart = LONGLONG(when);
    m.armed_timers.push_back(timer);
}

void init_dpc(PRKDPC Dpc, UCHAR type, PKDEFERRED_ROUTINE routine, PVOID context)
{
    if (Kernel* m = machine_if_booted()) {
        Lock lk(m->mu);
        for (auto& p : m->procs) {
            GateLock g(p);
            for (KDPC* q : p.dpcs)
                if (q == Dpc) {
                    violation(Rule::Other, fmt("KeInitializeDpc of DPC %p while it is queued", static_cast<void*>(Dpc)));
                    return;
                }
        }
    }
    Dpc->Type = type;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->DeferredRoutine = routine;
    Dpc->DeferredContext = context;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    __atomic_store_n(&Dpc->Inserted, 0, __ATOMIC_SEQ_CST);
    std::memset(Dpc->SimReserved, 0, sizeof Dpc->SimReserved);
}

// Marks a DPC queued; false when it already is. Free-running, a processor's context queues DPCs
// without Kernel::mu, so the mark is taken by exchange.
bool claim(KDPC* dpc)
{
    LONG free = 0;
    return __atomic_compare_exchange_n(&dpc->Inserted, &free, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Free-running: an interrupt or DPC routine queuing a DPC for its own processor. Its context runs the
// DPC when the routine returns, so the scheduler has nothing to decide; the processor's gate alone
// orders the queue. False when the caller must take the slow path; else *queued is the answer.
bool insert_own_dpc(Kernel& m, SimThread* t, KDPC* dpc, PVOID a1, PVOID a2, BOOLEAN* queued)
{
    if (t == nullptr || m.deterministic() || t->kind != ThreadKind::CpuContext || !(t->in_isr || t->busy))
        return false;
    const uint32_t proc = dpc->Number ? uint32_t(dpc->Number - 1) : t->processor;
    if (proc != t->processor)
        return false;
    *queued = claim(dpc) ? TRUE : FALSE;
    if (!*queued)
        return true;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpc->SimReserved[0] = proc;
    Processor& p = m.procs[proc];
    GateLock g(p);
    p.dpcs.push_back(dpc);
    note_pending_gated(p);
    return true;
}

}  // namespace

namespace sim::detail {

void insert_dpc_locked(Kernel& m, KDPC* dpc, uint32_t processor)
{
    uint32_t proc = processor % uint32_t(m.procs.size());
    dpc->SimReserved[0] = proc;
    __atomic_store_n(&dpc->Inserted, 1, __ATOMIC_SEQ_CST);  // claimed already by KeInsertQueueDpc
    {
        GateLock g(m.procs[proc]);
        m.procs[proc].dpcs.push_back(dpc);
        note_pending_gated(m.procs[proc]);
    }
    wake_context(m, m.procs[proc]);
}

void fire_timer(Kernel& m, KTIMER* timer)
{
    timer->SimReserved[kArmed] = 0;
    for (auto it = m.armed_timers.begin(); it != m.armed_timers.end(); ++it)
        if (*it == timer) {
            m.armed_timers.erase(it);
            break;
        }
    trace_locked(m, "timer");
    __atomic_store_n(&timer->Header.SignalState, 1, __ATOMIC_SEQ_CST);
    satisfy_waiters(m, &timer->Header);
    if (timer->Period > 0)
        arm(m, timer, m.now.load() + uint64_t(timer->Period) * kMillisecond);
    KDPC* dpc = timer->Dpc;
    if (dpc != nullptr && claim(dpc)) {
        uint32_t proc = dpc->Number ? uint32_t(dpc->Number - 1) : uint32_t(timer->SimReserved[kProc]);
        dpc->SystemArgument1 = reinterpret_cast<PVOID>(uintptr_t(m.now.load()));
        dpc->SystemArgument2 = nullptr;
        insert_dpc_locked(m, dpc, proc);
    }
}

}  // namespace sim::detail

extern "C" {

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    init_dpc(Dpc, kDpcObject, DeferredRoutine, DeferredContext);
}

void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    init_dpc(Dpc, kThreadedDpcObject, DeferredRoutine, DeferredContext);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    Kernel& m = machine();
    SimThread* t = self();
    BOOLEAN queued = FALSE;
    if (insert_own_dpc(m, t, Dpc, SystemArgument1, SystemArgument2, &queued))
        return queued;
    Lock lk(m.mu);
    if (t && t->irql > HIGH_LEVEL)
        violation(Rule::BadIrql, "KeInsertQueueDpc above HIGH_LEVEL");
    if (!claim(Dpc))
        return FALSE;
    uint32_t proc = Dpc->Number ? uint32_t(Dpc->Number - 1) : KeGetCurrentProcessorNumber();
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    insert_dpc_locked(m, Dpc, proc);
    if (m.trace_all)
        trace_locked(m, "queue dpc cpu" + std::to_string(proc % m.procs.size()));
    // Below DISPATCH_LEVEL on the target processor the DPC runs before the caller goes on.
    if (t && t->state == TState::Running && t->irql < DISPATCH_LEVEL)
        switch_point(m, t, lk);
    else
        dispatch(m);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    if (!__atomic_load_n(&Dpc->Inserted, __ATOMIC_SEQ_CST))
        return FALSE;
    Processor& p = m.procs[Dpc->SimReserved[0] % m.procs.size()];
    {
        GateLock g(p);
        auto& q = p.dpcs;
        for (auto it = q.begin(); it != q.end(); ++it)
            if (*it == Dpc) {
                q.erase(it);
                break;
            }
        note_pending_gated(p);
    }
    __atomic_store_n(&Dpc->Inserted, 0, __ATOMIC_SEQ_CST);
    return TRUE;
}

void KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
    Kernel& m = machine();
    if (uint8_t(Number) >= m.procs.size()) {
        violation(Rule::Other, fmt("KeSetTargetProcessorDpc to processor %d of %zu", int(uint8_t(Number)), m.procs.size()));
        return;
    }
    Dpc->Number = USHORT(uint8_t(Number) + 1);
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber)
{
    Kernel& m = machine();
    if (ProcNumber == nullptr || ProcNumber->Group != 0 || ProcNumber->Number >= m.procs.size())
        return STATUS_INVALID_PARAMETER;
    Dpc->Number = USHORT(ProcNumber->Number + 1);
    return STATUS_SUCCESS;
}

void KeFlushQueuedDpcs(void)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeFlushQueuedDpcs");
    Lock lk(m.mu);
    if (t == nullptr)
        return;
    if (t->irql != PASSIVE_LEVEL)
        violation(Rule::WaitAtRaisedIrql, fmt("KeFlushQueuedDpcs at IRQL %d", KIRQL(t->irql)));
    // Counted before the look, so that a DPC run without Kernel::mu either ends before it or sees a
    // thread to wake.
    ++m.dpc_flushers;
    for (;;) {
        bool drained = true;
        for (auto& p : m.procs)
            if (p.dpc_count != 0 || (p.context && p.context->busy))
                drained = false;
        if (drained)
            break;
        t->wait_kind = WaitKind::FlushDpcs;
        block(m, t, lk);
    }
    --m.dpc_flushers;
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    Timer->Header.Type = Type == SynchronizationTimer ? kTimerSynchronization : kTimerNotification;
    __atomic_store_n(&Timer->Header.SignalState, 0, __ATOMIC_SEQ_CST);
    std::memset(Timer->Header.SimReserved, 0, sizeof Timer->Header.SimReserved);
    Timer->DueTime.QuadPart = 0;
    Timer->Period = 0;
    Timer->Dpc = nullptr;
    std::memset(Timer->SimReserved, 0, sizeof Timer->SimReserved);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    Kernel& m = machine();
    SimThread* t = self();
    Lock lk(m.mu);
    if (t && t->irql > DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("KeSetTimerEx at IRQL %d", KIRQL(t->irql)));
    BOOLEAN was = Timer->SimReserved[kArmed] ? TRUE : FALSE;
    disarm(m, Timer);
    __atomic_store_n(&Timer->Header.SignalState, 0, __ATOMIC_SEQ_CST);
    Timer->Dpc = Dpc;
    Timer->Period = Period < 0 ? 0 : Period;
    Timer->SimReserved[kProc] = KeGetCurrentProcessorNumber();
    arm(m, Timer, deadline_from(m, DueTime.QuadPart));
    dispatch(m);  // a due time already past expires at once
    return was;
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    BOOLEAN was = Timer->SimReserved[kArmed] ? TRUE : FALSE;
    disarm(m, Timer);
    return was;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_SEQ_CST) ? TRUE : FALSE;
}

}  // extern "C"
