// IRQL, spin locks, events, mutexes and the waits of the simulated kernel. Spin locks are handed over in
// the order their waiters arrived; a contended acquisition blocks the thread but keeps its processor, as
// a spinning processor would. Waiters of dispatcher objects are found by scanning the blocked threads
// (there are few), so objects need no side allocation and may be freed like plain memory.
#include <chrono>
#include <thread>

#include "kernel_internal.h"

using namespace sim;
using namespace sim::detail;

namespace {

constexpr LONG kEventNotification = 0;
constexpr LONG kEventSynchronization = 1;
constexpr LONG kMutant = 2;
constexpr LONG kTimerNotification = 8;
constexpr LONG kTimerSynchronization = 9;

LONG load(volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void store(volatile LONG* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// DISPATCHER_HEADER::SimReserved[kWaitedOn]: a thread may be asleep on the object. Set (Kernel::mu held)
// before a waiter's last look at the object, cleared once satisfying the waiters leaves none; a
// free-running KeSetEvent that finds it clear wakes nobody and needs no Kernel::mu.
constexpr int kWaitedOn = 0;
bool waited_on(DISPATCHER_HEADER* h) { return __atomic_load_n(&h->SimReserved[kWaitedOn], __ATOMIC_SEQ_CST) != 0; }
void set_waited_on(DISPATCHER_HEADER* h, bool on)
{
    __atomic_store_n(&h->SimReserved[kWaitedOn], ULONG_PTR(on ? 1 : 0), __ATOMIC_SEQ_CST);
}

// Takes a signalled synchronization object's state: free-running waiters do so without Kernel::mu.
bool take_signal(DISPATCHER_HEADER* h)
{
    LONG v = load(&h->SignalState);
    while (v > 0)
        if (__atomic_compare_exchange_n(&h->SignalState, &v, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    return false;
}

// The thread asleep longest in a wait of `kind` on `object`, or nullptr.
SimThread* longest_waiter(Kernel& m, WaitKind kind, const void* object)
{
    SimThread* w = nullptr;
    for (SimThread* tp : m.live)
        if (tp->state == TState::Blocked && tp->wait_kind == kind && tp->wait_object == object &&
            (w == nullptr || tp->wait_seq < w->wait_seq))
            w = tp;
    return w;
}

SimThread* first_waiter(Kernel& m, void* object) { return longest_waiter(m, WaitKind::Object, object); }

// Takes the object for t when it is signalled; false when t must wait.
bool try_acquire(DISPATCHER_HEADER* h, SimThread* t)
{
    switch (h->Type) {
    case kMutant: {
        KMUTEX* mx = CONTAINING_RECORD(h, KMUTEX, Header);
        if (mx->OwnerThread == nullptr || mx->OwnerThread == t) {
            if (mx->OwnerThread == nullptr && t != nullptr)
                t->mutexes.push_back(mx);
            mx->OwnerThread = t;
            ++mx->RecursionCount;
            store(&h->SignalState, 1 - LONG(mx->RecursionCount));
            return true;
        }
        return false;
    }
    case kEventSynchronization:
    case kTimerSynchronization:
        return take_signal(h);
    default:
        return load(&h->SignalState) > 0;
    }
}

ULONG_PTR lock_value(KSPIN_LOCK* lock) { return __atomic_load_n(lock, __ATOMIC_SEQ_CST); }
void set_lock_value(KSPIN_LOCK* lock, ULONG_PTR v) { __atomic_store_n(lock, v, __ATOMIC_SEQ_CST); }
// Free-running threads take lock words without Kernel::mu: a word seen free is taken by exchange only.
bool take_word(KSPIN_LOCK* lock, SimThread* t, ULONG_PTR expected = 0)
{
    return __atomic_compare_exchange_n(lock, &expected, ULONG_PTR(t), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void note_held(SimThread* t, KSPIN_LOCK* lock)
{
    t->held.push_back({lock, 1});
    t->held_count = uint32_t(t->held.size());
}

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Free-running: a holder on another processor mostly lets go within microseconds, as on hardware, so
// the caller spins for a while (Kernel::mu let go) before it sleeps; sleeping costs two OS thread
// switches. True when the lock was seen free with Kernel::mu held again.
bool spin_until_free(KSPIN_LOCK* lock, Lock& lk)
{
    constexpr auto kSpinBudget = std::chrono::microseconds(50);
    constexpr uint32_t kPausesPerClockRead = 64;
    const auto until = std::chrono::steady_clock::now() + kSpinBudget;
    lk.unlock();
    for (uint32_t i = 1; lock_value(lock) != 0; ++i) {
        if (i % kPausesPerClockRead == 0) {
            if (std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::yield();
        }
        cpu_pause();
    }
    lk.lock();
    return lock_value(lock) == 0;
}

void acquire_lock(Kernel& m, SimThread* t, KSPIN_LOCK* lock, Lock& lk, bool switch_first)
{
    if (t == nullptr)
        return;
    if (switch_first)
        switch_point(m, t, lk);
    ULONG_PTR v = lock_value(lock);
    if (v == ULONG_PTR(t)) {
        violation(Rule::RecursiveSpinLock, fmt("thread %s acquires spin lock %p that it already holds", t->name.c_str(),
                                               static_cast<void*>(lock)));
        for (auto& h : t->held)
            if (h.lock == lock)
                ++h.depth;
        return;
    }
    if (v != 0) {
        bool known = false;
        for (SimThread* tp : m.live)
            if (ULONG_PTR(tp) == v && tp->state != TState::Done)
                known = true;
        if (!known) {
            violation(Rule::Other, fmt("spin lock %p holds %#lx: not initialised, or its holder ended",
                                       static_cast<void*>(lock), static_cast<unsigned long>(v)));
            if (m.deterministic() || take_word(lock, t, v)) {
                set_lock_value(lock, ULONG_PTR(t));
                note_held(t, lock);
                return;
            }
        }
    }
    if (m.deterministic()) {
        if (v == 0) {
            set_lock_value(lock, ULONG_PTR(t));
            note_held(t, lock);
            return;
        }
        t->wait_kind = WaitKind::SpinLock;
        t->wait_object = lock;
        block(m, t, lk);
        return;  // the releaser handed the lock over
    }
    for (;;) {
        if (take_word(lock, t) || (spin_until_free(lock, lk) && take_word(lock, t))) {
            note_held(t, lock);
            return;
        }
        // Counted before the last look, so that a release without Kernel::mu either leaves the word
        // free for that look or sees a sleeper to wake.
        ++m.spin_sleepers;
        if (take_word(lock, t)) {
            --m.spin_sleepers;
            note_held(t, lock);
            return;
        }
        t->wait_kind = WaitKind::SpinLock;
        t->wait_object = lock;
        block(m, t, lk);
        --m.spin_sleepers;
    }
}

// The first thread asleep waiting for `lock`, or nullptr.
SimThread* first_spin_waiter(Kernel& m, KSPIN_LOCK* lock) { return longest_waiter(m, WaitKind::SpinLock, lock); }

void release_lock(Kernel& m, SimThread* t, KSPIN_LOCK* lock)
{
    if (t == nullptr)
        return;
    for (auto it = t->held.begin(); it != t->held.end(); ++it) {
        if (it->lock != lock)
            continue;
        if (--it->depth > 0)
            return;
        t->held.erase(it);
        t->held_count = uint32_t(t->held.size());
        SimThread* next = first_spin_waiter(m, lock);
        if (next != nullptr && m.deterministic()) {
            set_lock_value(lock, ULONG_PTR(next));
            note_held(next, lock);
            wake(m, next, STATUS_SUCCESS);
        } else {
            set_lock_value(lock, 0);
            if (next != nullptr)
                wake(m, next, STATUS_SUCCESS);
        }
        return;
    }
    violation(Rule::SpinLockNotHeld, fmt("thread %s releases spin lock %p that it does not hold", t->name.c_str(),
                                         static_cast<void*>(lock)));
}

// Changes the caller's IRQL, taking or giving up its processor when DISPATCH_LEVEL is crossed.
void set_irql(Kernel& m, SimThread* t, KIRQL irql, Lock& lk)
{
    if (t == nullptr)
        return;
    KIRQL old = t->irql;
    t->irql = irql;
    if (t->kind == ThreadKind::CpuContext || t->processor == kNoProcessor)
        return;  // DPC and interrupt contexts own their processor already
    if (old < DISPATCH_LEVEL && irql >= DISPATCH_LEVEL) {
        take_processor(m, t, lk);
    } else if (old >= DISPATCH_LEVEL && irql < DISPATCH_LEVEL) {
        if (!t->held.empty())
            violation(Rule::BadIrql, fmt("thread %s lowers IRQL below DISPATCH_LEVEL holding %zu spin locks",
                                         t->name.c_str(), t->held.size()));
        release_processor(m, t);
    }
    if (irql < old)
        switch_point(m, t, lk);  // what the higher level held off (interrupts, DPCs) may run now
}

void raise(Kernel& m, SimThread* t, KIRQL irql, PKIRQL old, Lock& lk, const char* routine)
{
    KIRQL cur = t ? KIRQL(t->irql) : KIRQL(PASSIVE_LEVEL);
    if (old)
        *old = cur;
    if (irql < cur) {
        violation(Rule::BadIrql, fmt("%s from IRQL %d to the lower %d", routine, cur, irql));
        return;
    }
    set_irql(m, t, irql, lk);
}

void lower(Kernel& m, SimThread* t, KIRQL irql, Lock& lk, const char* routine)
{
    KIRQL cur = t ? KIRQL(t->irql) : KIRQL(PASSIVE_LEVEL);
    if (irql > cur) {
        violation(Rule::BadIrql, fmt("%s from IRQL %d to the higher %d", routine, cur, irql));
        return;
    }
    if (t && t->kind == ThreadKind::CpuContext && (t->busy || t->in_isr) && irql < DISPATCH_LEVEL) {
        violation(Rule::BadIrql, fmt("%s below DISPATCH_LEVEL in a DPC or interrupt routine", routine));
        return;
    }
    set_irql(m, t, irql, lk);
}

void check_wait(SimThread* t, bool zero_timeout, const char* routine)
{
    if (t == nullptr)
        return;
    if (!t->held.empty() && !zero_timeout)
        violation(Rule::WaitHoldingSpinLock, fmt("%s by %s holding %zu spin locks", routine, t->name.c_str(), t->held.size()));
    if (t->irql > DISPATCH_LEVEL || (t->irql == DISPATCH_LEVEL && !zero_timeout))
        violation(Rule::WaitAtRaisedIrql, fmt("%s by %s at IRQL %d", routine, t->name.c_str(), KIRQL(t->irql)));
}

// ---- free-running fast paths ---------------------------------------------------------------------
// Free-running, IRQL changes and spin locks go without Kernel::mu while nothing on the caller's processor
// needs the scheduler: no DPC or interrupt queued there, nobody waiting for the processor to be let go,
// nobody asleep on the lock. The slow path would only have called the scheduler to find nothing to do.
// Each returns false, having changed nothing, where the caller must take the slow path; that is also
// where every breach of the rules is reported, so these only recognise them.

// How long a fast acquisition spins on a taken word before the slow path (which spins, then sleeps).
constexpr auto kFastSpin = std::chrono::microseconds(20);
constexpr uint32_t kPausesPerClockRead = 64;

bool fast_mode(Kernel& m, SimThread* t) { return t != nullptr && !m.deterministic(); }

// The processor's owner becomes `to` when it is t (or nobody, with `from_free`) and nothing waits for
// the scheduler there; false sends the caller to the slow path.
bool hand_processor_fast(Processor* p, SimThread* t, bool from_free, SimThread* to)
{
    if (p == nullptr)
        return true;
    if (p->pending || p->wanted)
        return false;
    GateLock g(*p);
    SimThread* owner = p->owner;
    if (p->pending || p->wanted || !(owner == t || (from_free && owner == nullptr)))
        return false;
    p->owner = to;
    return true;
}

bool take_processor_fast(Processor* p, SimThread* t) { return hand_processor_fast(p, t, true, t); }

bool release_processor_fast(Processor* p, SimThread* t) { return hand_processor_fast(p, t, false, nullptr); }

// t's IRQL to `irql` (no breach of the rules: the caller checked).
bool set_irql_fast(Kernel& m, SimThread* t, KIRQL irql)
{
    const KIRQL old = t->irql;
    if (Processor* p = owned_processor(m, t)) {
        if (old < DISPATCH_LEVEL && irql >= DISPATCH_LEVEL) {
            if (!take_processor_fast(p, t))
                return false;
        } else if (old >= DISPATCH_LEVEL && irql < DISPATCH_LEVEL) {
            if (t->held_count != 0)
                return false;
            // The DPCs queued meanwhile run first, on this thread.
            if (!release_processor_fast(p, t))
                return lower_into_dpcs_fast(m, t, irql);
        } else if (irql < old) {
            // What the higher level held off, or a processor another thread holds, is the scheduler's.
            SimThread* owner = p->owner;
            if (pending_for(*p, irql) || (owner != nullptr && owner != t))
                return false;
        }
    }
    t->irql = irql;
    return true;
}

bool take_word_spinning(KSPIN_LOCK* lock, SimThread* t)
{
    if (take_word(lock, t))
        return true;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + kFastSpin;
    auto spun = [t, start] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        t->spin_wait_ns.store(t->spin_wait_ns.load(std::memory_order_relaxed) + uint64_t(ns.count()),
                              std::memory_order_relaxed);
    };
    for (uint32_t i = 1;; ++i) {
        if (lock_value(lock) == 0 && take_word(lock, t)) {
            spun();
            return true;
        }
        if (i % kPausesPerClockRead == 0 && std::chrono::steady_clock::now() >= until) {
            spun();
            return false;
        }
        cpu_pause();
    }
}

// The lock word is free again: wakes a thread the slow path put to sleep on it, if any.
void wake_spin_sleeper(Kernel& m, KSPIN_LOCK* lock)
{
    if (m.spin_sleepers == 0)
        return;
    Lock lk(m.mu);
    if (SimThread* w = first_spin_waiter(m, lock))
        wake(m, w, STATUS_SUCCESS);
    dispatch(m);
}

// KeAcquireSpinLock (raising to DISPATCH_LEVEL) or, with `at_dpc_level`, KeAcquireSpinLockAtDpcLevel.
bool acquire_fast(Kernel& m, SimThread* t, KSPIN_LOCK* lock, bool at_dpc_level)
{
    const KIRQL cur = t->irql;
    if (at_dpc_level ? cur < DISPATCH_LEVEL : cur > DISPATCH_LEVEL)
        return false;
    if (lock_value(lock) == ULONG_PTR(t))
        return false;
    Processor* p = owned_processor(m, t);
    if (p != nullptr && pending_for(*p, cur))
        return false;  // the slow path runs it here first
    if (!take_word_spinning(lock, t))
        return false;
    if (cur < DISPATCH_LEVEL) {
        if (!take_processor_fast(p, t)) {
            set_lock_value(lock, 0);
            wake_spin_sleeper(m, lock);
            return false;
        }
        t->irql = DISPATCH_LEVEL;
    }
    note_held(t, lock);
    // An interrupt raised meanwhile may have been left to this thread while it held no lock; holding one,
    // it leaves the interrupt to the processor's context.
    if (p != nullptr && p->irq_count != 0) {
        Lock lk(m.mu);
        dispatch(m);
    }
    return true;
}

void run_deferred_fast(SimThread* t)
{
    if (t->deferred.empty() || !t->held.empty())
        return;
    std::vector<std::function<void()>> work;
    work.swap(t->deferred);
    for (auto& fn : work)
        fn();
}

// A wait on a signalled event by a thread that may wait (passive, no spin lock) with nothing queued on
// its processor: the slow path's switch point would find nothing to run.
bool wait_fast(Kernel& m, SimThread* t, DISPATCHER_HEADER* h)
{
    if (t->irql >= DISPATCH_LEVEL || !t->held.empty())
        return false;
    if (Processor* p = owned_processor(m, t)) {
        SimThread* owner = p->owner;
        if (p->pending || (owner != nullptr && owner != t))
            return false;
    }
    switch (h->Type) {
    case kEventNotification:
        return load(&h->SignalState) > 0;
    case kEventSynchronization:
        return take_signal(h);
    default:
        return false;
    }
}

// The checks of lower(), as a question: may the caller go from `cur` to `irql` without a report?
bool lowering_allowed(SimThread* t, KIRQL cur, KIRQL irql, size_t locks_after)
{
    if (irql > cur)
        return false;
    if (irql < DISPATCH_LEVEL && (locks_after != 0 || (t->kind == ThreadKind::CpuContext && (t->busy || t->in_isr))))
        return false;
    return true;
}

// KeReleaseSpinLock (lowering to `irql`) or, without `lowering`, KeReleaseSpinLockFromDpcLevel.
bool release_fast(Kernel& m, SimThread* t, KSPIN_LOCK* lock, bool lowering, KIRQL irql)
{
    auto it = t->held.begin();
    while (it != t->held.end() && it->lock != lock)
        ++it;
    if (it == t->held.end() || it->depth != 1)
        return false;
    const KIRQL cur = t->irql;
    if (lowering && !lowering_allowed(t, cur, irql, t->held.size() - 1))
        return false;
    t->held.erase(it);
    t->held_count = uint32_t(t->held.size());
    set_lock_value(lock, 0);
    wake_spin_sleeper(m, lock);
    if (lowering && irql != cur && !set_irql_fast(m, t, irql)) {
        Lock lk(m.mu);
        lower(m, t, irql, lk, "KeReleaseSpinLock");
        dispatch(m);
        run_deferred(t, lk);
        return true;
    }
    run_deferred_fast(t);
    return true;
}

}  // namespace

namespace sim::detail {

void satisfy_waiters(Kernel& m, DISPATCHER_HEADER* h)
{
    for (;;) {
        SimThread* w = first_waiter(m, h);
        if (w == nullptr)
            set_waited_on(h, false);
        if (w == nullptr || !try_acquire(h, w))
            return;
        wake(m, w, STATUS_WAIT_0);
    }
}

void check_no_mutexes(SimThread* t, const char* where)
{
    if (!t->mutexes.empty())
        violation(Rule::ThreadExitRaised, fmt("%s of %s ended owning %zu mutexes", where, t->name.c_str(), t->mutexes.size()));
}

void release_all_locks(Kernel& m, SimThread* t)
{
    while (!t->held.empty()) {
        t->held.back().depth = 1;
        release_lock(m, t, t->held.back().lock);
    }
}

}  // namespace sim::detail

extern "C" {

// ---- IRQL ----------------------------------------------------------------------------------------

KIRQL KeGetCurrentIrql(void)
{
    SimThread* t = self();
    return t ? KIRQL(t->irql) : KIRQL(PASSIVE_LEVEL);
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeRaiseIrql");
    if (fast_mode(m, t)) {
        const KIRQL cur = t->irql;
        if (NewIrql >= cur && set_irql_fast(m, t, NewIrql)) {
            if (OldIrql)
                *OldIrql = cur;
            return;
        }
    }
    Lock lk(m.mu);
    raise(m, t, NewIrql, OldIrql, lk, "KeRaiseIrql");
}

void KeLowerIrql(KIRQL NewIrql)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeLowerIrql");
    if (fast_mode(m, t) && lowering_allowed(t, t->irql, NewIrql, t->held.size()) && set_irql_fast(m, t, NewIrql))
        return;
    Lock lk(m.mu);
    lower(m, t, NewIrql, lk, "KeLowerIrql");
}

KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- spin locks ----------------------------------------------------------------------------------

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { set_lock_value(SpinLock, 0); }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeAcquireSpinLock");
    if (fast_mode(m, t)) {
        const KIRQL cur = t->irql;
        if (acquire_fast(m, t, SpinLock, false)) {
            *OldIrql = cur;
            return;
        }
    }
    Lock lk(m.mu);
    if (t && t->irql > DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("KeAcquireSpinLock at IRQL %d", KIRQL(t->irql)));
    KIRQL old = t ? KIRQL(t->irql) : KIRQL(PASSIVE_LEVEL);
    switch_point(m, t, lk);
    if (t && t->irql < DISPATCH_LEVEL)
        set_irql(m, t, DISPATCH_LEVEL, lk);
    acquire_lock(m, t, SpinLock, lk, false);
    *OldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeReleaseSpinLock");
    if (fast_mode(m, t) && release_fast(m, t, SpinLock, true, NewIrql))
        return;
    Lock lk(m.mu);
    release_lock(m, t, SpinLock);
    lower(m, t, NewIrql, lk, "KeReleaseSpinLock");
    dispatch(m);
    run_deferred(t, lk);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeAcquireSpinLockAtDpcLevel");
    if (fast_mode(m, t) && acquire_fast(m, t, SpinLock, true))
        return;
    Lock lk(m.mu);
    if (t && t->irql < DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("KeAcquireSpinLockAtDpcLevel at IRQL %d", KIRQL(t->irql)));
    acquire_lock(m, t, SpinLock, lk, true);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeReleaseSpinLockFromDpcLevel");
    if (fast_mode(m, t) && release_fast(m, t, SpinLock, false, 0))
        return;
    Lock lk(m.mu);
    release_lock(m, t, SpinLock);
    dispatch(m);
    run_deferred(t, lk);
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->Lock = SpinLock;
    KeAcquireSpinLock(SpinLock, &LockHandle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeTryToAcquireSpinLockAtDpcLevel");
    Lock lk(m.mu);
    if (t == nullptr)
        return FALSE;
    if (t->irql < DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("KeTryToAcquireSpinLockAtDpcLevel at IRQL %d", KIRQL(t->irql)));
    ULONG_PTR v = lock_value(SpinLock);
    if (v == ULONG_PTR(t)) {
        violation(Rule::RecursiveSpinLock, fmt("thread %s tries spin lock %p that it already holds", t->name.c_str(),
                                               static_cast<void*>(SpinLock)));
        return FALSE;
    }
    if (v != 0)
        return FALSE;
    acquire_lock(m, t, SpinLock, lk, false);
    return TRUE;
}

// ---- events and mutexes --------------------------------------------------------------------------

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type = Type == SynchronizationEvent ? kEventSynchronization : kEventNotification;
    store(&Event->Header.SignalState, State ? 1 : 0);
    std::memset(Event->Header.SimReserved, 0, sizeof Event->Header.SimReserved);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;
    Kernel& m = machine();
    SimThread* t = self();
    if (fast_mode(m, t) && t->irql <= DISPATCH_LEVEL) {
        // Nobody asleep on it and nothing queued on the caller's processor: no one to run.
        Processor* p = owned_processor(m, t);
        const LONG old = __atomic_exchange_n(&Event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
        if (!waited_on(&Event->Header) && (p == nullptr || !pending_for(*p, t->irql)))
            return old;
        Lock lk(m.mu);
        satisfy_waiters(m, &Event->Header);
        if (t->irql < DISPATCH_LEVEL)
            switch_point(m, t, lk);
        else
            dispatch(m);
        return old;
    }
    Lock lk(m.mu);
    if (t && t->irql > DISPATCH_LEVEL)
        violation(Rule::BadIrql, fmt("KeSetEvent at IRQL %d", KIRQL(t->irql)));
    LONG old = load(&Event->Header.SignalState);
    store(&Event->Header.SignalState, 1);
    satisfy_waiters(m, &Event->Header);
    if (t && t->irql < DISPATCH_LEVEL)
        switch_point(m, t, lk);
    else
        dispatch(m);
    return old;
}

void KeClearEvent(PRKEVENT Event) { store(&Event->Header.SignalState, 0); }

LONG KeResetEvent(PRKEVENT Event)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    LONG old = load(&Event->Header.SignalState);
    store(&Event->Header.SignalState, 0);
    return old;
}

LONG KeReadStateEvent(PRKEVENT Event) { return load(&Event->Header.SignalState); }

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    (void)Level;
    Mutex->Header.Type = kMutant;
    store(&Mutex->Header.SignalState, 1);
    std::memset(Mutex->Header.SimReserved, 0, sizeof Mutex->Header.SimReserved);
    Mutex->OwnerThread = nullptr;
    Mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    (void)Wait;
    Kernel& m = machine();
    SimThread* t = self_checked("KeReleaseMutex");
    Lock lk(m.mu);
    LONG old = load(&Mutex->Header.SignalState);
    if (Mutex->OwnerThread != t || Mutex->RecursionCount == 0) {
        violation(Rule::Other, fmt("KeReleaseMutex of %p by %s, which does not own it", static_cast<void*>(Mutex),
                                   t ? t->name.c_str() : "(outside)"));
        return old;
    }
    if (--Mutex->RecursionCount == 0) {
        for (auto it = t->mutexes.begin(); it != t->mutexes.end(); ++it)
            if (*it == Mutex) {
                t->mutexes.erase(it);
                break;
            }
        Mutex->OwnerThread = nullptr;
        store(&Mutex->Header.SignalState, 1);
        satisfy_waiters(m, &Mutex->Header);
    } else {
        store(&Mutex->Header.SignalState, 1 - LONG(Mutex->RecursionCount));
    }
    if (t && t->irql < DISPATCH_LEVEL)
        switch_point(m, t, lk);
    else
        dispatch(m);
    return old;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) { return load(&Mutex->Header.SignalState); }

// ---- waits ---------------------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    Kernel& m = machine();
    SimThread* t = self_checked("KeWaitForSingleObject");
    auto* h = static_cast<DISPATCHER_HEADER*>(Object);
    bool zero = Timeout != nullptr && Timeout->QuadPart == 0;
    if (fast_mode(m, t) && wait_fast(m, t, h))
        return STATUS_WAIT_0;
    Lock lk(m.mu);
    check_wait(t, zero, "KeWaitForSingleObject");
    if (t == nullptr)
        return STATUS_UNSUCCESSFUL;
    switch_point(m, t, lk);
    if (try_acquire(h, t))
        return STATUS_WAIT_0;
    if (zero)
        return STATUS_TIMEOUT;
    if (!m.deterministic()) {
        // A setter without Kernel::mu either sees the mark or left the signal for this look.
        set_waited_on(h, true);
        if (try_acquire(h, t))
            return STATUS_WAIT_0;
    }
    t->wait_kind = WaitKind::Object;
    t->wait_object = h;
    if (Timeout != nullptr)
        set_deadline(m, t, deadline_from(m, Timeout->QuadPart));
    return block(m, t, lk);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    (void)WaitMode;
    (void)Alertable;
    Kernel& m = machine();
    SimThread* t = self_checked("KeDelayExecutionThread");
    Lock lk(m.mu);
    if (t == nullptr)
        return STATUS_UNSUCCESSFUL;
    if (!t->held.empty())
        violation(Rule::WaitHoldingSpinLock, fmt("KeDelayExecutionThread by %s holding %zu spin locks", t->name.c_str(),
                                                 t->held.size()));
    if (t->irql > APC_LEVEL)
        violation(Rule::WaitAtRaisedIrql, fmt("KeDelayExecutionThread by %s at IRQL %d", t->name.c_str(), KIRQL(t->irql)));
    uint64_t deadline = deadline_from(m, Interval ? Interval->QuadPart : 0);
    if (deadline <= m.now.load()) {
        switch_point(m, t, lk);
        return STATUS_SUCCESS;
    }
    t->wait_kind = WaitKind::Sleep;
    set_deadline(m, t, deadline);
    block(m, t, lk);
    return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    Kernel& m = machine();
    SimThread* t = self_checked("KeStallExecutionProcessor");
    Lock lk(m.mu);
    if (t == nullptr)
        return;
    if (!t->deferred.empty()) {
        run_deferred(t, lk, true);
        lk.lock();
    }
    if (MicroSeconds == 0) {
        switch_point(m, t, lk);
        return;
    }
    // The processor stays busy (and owned, at DISPATCH_LEVEL or above) while virtual time passes.
    t->wait_kind = WaitKind::Stall;
    set_deadline(m, t, m.now.load() + uint64_t(MicroSeconds) * 10);
    block(m, t, lk);
}

// A pause costs a little virtual time, so that a loop spinning on something a timer or a device will
// change lets the clock reach it.
void YieldProcessor(void)
{
    Kernel& m = machine();
    SimThread* t = self();
    Lock lk(m.mu);
    if (t == nullptr)
        return;
    if (!t->deferred.empty()) {
        run_deferred(t, lk, true);
        lk.lock();
    }
    t->wait_kind = WaitKind::Stall;
    set_deadline(m, t, m.now.load() + 1);
    block(m, t, lk);
}

}  // extern "C"

namespace sim {

bool current_thread_holds(const KSPIN_LOCK* lock)
{
    detail::machine();
    detail::SimThread* t = detail::self();  // its own spin locks: no other thread changes them
    if (t == nullptr)
        return false;
    for (const auto& h : t->held)
        if (h.lock == lock)
            return true;
    return false;
}

}  // namespace sim
