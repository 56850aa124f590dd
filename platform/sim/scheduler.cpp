// The scheduler of the simulated kernel: who may run (processor ownership, pending DPCs and interrupts),
// the baton (one running thread in deterministic mode), switch points, blocking and waking, the
// timed-event queue and the clock jumps, deadlock detection.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_internal.h"

namespace sim::detail {

Kernel* g_machine = nullptr;
thread_local SimThread* tls_self = nullptr;
thread_local bool tls_borrowing = false;

namespace {

// Whether p's owner leaves it to `t` (nullptr: to nobody in particular); when not, the owner is told to
// let go through the scheduler, which runs the waiter then.
bool owner_allows(Processor& p, SimThread* t)
{
    SimThread* owner = p.owner;
    if (owner == nullptr || owner == t)
        return true;
    GateLock g(p);
    owner = p.owner;
    if (owner == nullptr || owner == t)
        return true;
    p.wanted = true;
    return false;
}

// A thread of p that may not run yet for what p runs or has queued: p is marked wanted, so that a
// routine run without Kernel::mu (machine.cpp) calls the scheduler when it ends.
bool held_off(Processor& p)
{
    GateLock g(p);
    p.wanted = true;
    return false;
}

bool processor_free_for(Kernel& m, SimThread* t)
{
    if (t->processor == kNoProcessor)
        return true;
    Processor& p = m.procs[t->processor];
    SimThread* isr = p.isr_thread;
    if (isr == t)
        return true;
    if (isr != nullptr)
        return t->kind == ThreadKind::CpuContext ? false : held_off(p);
    return owner_allows(p, t);
}

// Whether an idle context of p has work it may run now.
bool context_work_runnable(Kernel& m, const Processor& p)
{
    if (p.isr_thread != nullptr)
        return false;
    if (!p.interrupts.empty()) {
        SimThread* owner = p.owner;
        KIRQL owner_irql = owner ? KIRQL(owner->irql) : KIRQL(PASSIVE_LEVEL);
        if (owner_irql < m.interrupt_sources[p.interrupts.front()].irql && !interrupt_left_to_owner(m, p))
            return true;
    }
    return p.dpc_count != 0 && p.owner == nullptr;
}

// May thread t (Ready) run now?
bool eligible(Kernel& m, SimThread* t)
{
    if (t->state != TState::Ready)
        return false;
    if (t->kind != ThreadKind::CpuContext) {
        if (!processor_free_for(m, t))
            return false;
        if (t->processor == kNoProcessor)
            return true;
        // Pending interrupts above its IRQL, and pending DPCs below DISPATCH_LEVEL, preempt it. Free-running,
        // the processor's owner holding no spin lock is not preempted: it takes the interrupt itself at
        // its next switch point.
        Processor& p = m.procs[t->processor];
        if (!p.interrupts.empty() && t->irql < m.interrupt_sources[p.interrupts.front()].irql &&
            (m.deterministic() || p.owner != t || !t->held.empty()))
            return held_off(p);
        return t->irql >= DISPATCH_LEVEL || p.dpc_count == 0 || held_off(p);
    }
    Processor& p = m.procs[t->processor];
    if (t->in_isr || t->busy) {
        // A routine of it that a borrower runs goes on by itself but where it waits in the scheduler;
        // its own OS thread sleeps on meanwhile.
        if (t->borrowed && !t->borrower_in_scheduler)
            return false;
        return processor_free_for(m, t);
    }
    if (t->stop)
        return owner_allows(p, nullptr);
    return context_work_runnable(m, p);
}

void run_thread(Kernel& m, SimThread* t)
{
    t->state = TState::Running;
    ++m.running;
    if (m.deterministic()) {
        m.current = t;
        if (m.last_pick != t) {
            m.last_pick = t;
            trace_locked(m, "run " + t->name);
        }
    }
    if (m.fibers)
        return;
    if (t->borrowed)
        t->cv.notify_all();  // the borrower waits on the same variable as the context's own OS thread
    else
        t->cv.notify_one();
}

void fire_due_events(Kernel& m)
{
    uint64_t now = m.now.load(std::memory_order_relaxed);
    while (!m.events.empty() && m.events.begin()->first.first <= now) {
        auto it = m.events.begin();
        TimedEvent e = it->second;
        m.events.erase(it);
        switch (e.kind) {
        case EventKind::ThreadTimeout: {
            SimThread* t = e.thread;
            t->has_deadline = false;
            NTSTATUS st = (t->wait_kind == WaitKind::Sleep || t->wait_kind == WaitKind::Stall) ? STATUS_SUCCESS
                                                                                              : STATUS_TIMEOUT;
            wake(m, t, st);
            break;
        }
        case EventKind::Timer:
            fire_timer(m, e.timer);
            break;
        case EventKind::Callback: {
            auto cit = m.callbacks.find(e.callback);
            if (cit != m.callbacks.end()) {
                m.due_callbacks.emplace_back(e.callback, std::move(cit->second.second));
                m.callbacks.erase(cit);
                wake_idle(m, m.device);
            }
            break;
        }
        }
    }
}


void handle_deadlock(Kernel& m)
{
    // Wake whoever is waiting for the machine as a whole; they report the failure to the test.
    std::vector<SimThread*> waiters;
    for (SimThread* tp : m.live)
        if (tp->state == TState::Blocked &&
            (tp->wait_kind == WaitKind::Idleness || tp->wait_kind == WaitKind::Join))
            waiters.push_back(tp);
    std::string who = describe_threads(m);
    violation(Rule::Deadlock, "every thread is blocked and nothing is timed:" + who);
    if (waiters.empty()) {
        std::fprintf(stderr, "simkernel: deadlock with no thread waiting for the machine:%s\n", who.c_str());
        std::abort();
    }
    m.deadlocked = true;
    for (SimThread* w : waiters)
        wake(m, w, STATUS_UNSUCCESSFUL);
}


}  // namespace

bool is_idle(Kernel& m, SimThread* waiter)
{
    for (SimThread* tp : m.live) {
        SimThread* t = tp;
        if (t == waiter)
            continue;
        if (t->kind == ThreadKind::User && t->state != TState::Done)
            return false;
        if (t->busy || t->in_isr)
            return false;
    }
    for (auto& p : m.procs)
        if (p.dpc_count != 0 || !p.interrupts.empty())
            return false;
    return m.work_queue.empty() && m.due_callbacks.empty();
}

std::string describe_threads(Kernel& m)
{
    std::string s;
    static const char* kinds[] = {"none", "object", "sleep", "stall", "spin lock", "processor", "idle",
                                  "idleness", "join", "flush dpcs"};
    for (SimThread* tp : m.live) {
        SimThread* t = tp;
        if (t->state == TState::Done || (t->state == TState::Blocked && t->wait_kind == WaitKind::Idle))
            continue;
        s += fmt(" [%s: %s, irql %d, cpu %d]", t->name.c_str(),
                 t->state == TState::Blocked ? kinds[int(t->wait_kind)] : "ready", KIRQL(t->irql),
                 t->processor == kNoProcessor ? -1 : int(t->processor));
    }
    for (auto& p : m.procs)
        if (SimThread *owner = p.owner, *isr = p.isr_thread; owner || isr || p.dpc_count != 0 || !p.interrupts.empty())
            s += fmt(" [processor %u: owner %s, isr %s, %u dpcs, %zu interrupts]", p.index,
                     owner ? owner->name.c_str() : "-", isr ? isr->name.c_str() : "-",
                     uint32_t(p.dpc_count), p.interrupts.size());
    return s;
}


void thread_exit(Kernel& m, SimThread* t, Lock& lk)
{
    if (t->irql != PASSIVE_LEVEL || !t->held.empty()) {
        violation(Rule::ThreadExitRaised,
                  fmt("thread %s ended at IRQL %d holding %zu spin locks", t->name.c_str(), KIRQL(t->irql), t->held.size()));
        release_all_locks(m, t);
        if (t->irql >= DISPATCH_LEVEL)
            release_processor(m, t);
        t->irql = PASSIVE_LEVEL;
    }
    check_no_mutexes(t, "thread");
    t->state = TState::Done;
    --m.running;
    m.live.erase(std::find(m.live.begin(), m.live.end(), t));
    if (m.last_pick == t)
        m.last_pick = nullptr;
    for (SimThread* tp : m.live)
        if (tp->state == TState::Blocked && tp->wait_kind == WaitKind::Join && tp->wait_object == t)
            wake(m, tp, STATUS_SUCCESS);
    dispatch(m);
    if (m.fibers) {
        SimThread* next = m.current;
        lk.unlock();
        tls_self = next;
        fiber_exit_to(t->fiber, next->fiber);
    }
}


void wait_running(Kernel& m, SimThread* t, Lock& lk)
{
    if (!m.fibers) {
        const bool borrower = tls_borrowing;
        t->cv.wait(lk, [t, borrower] { return t->state == TState::Running && (borrower || !t->borrowed); });
        return;
    }
    // The baton is the OS thread itself: hand it to the thread the scheduler chose. Kernel::mu is not held
    // across the jump; the thread that switches back here has made t the running one.
    while (t->state != TState::Running) {
        SimThread* next = m.current;
        lk.unlock();
        tls_self = next;
        fiber_switch(t->fiber, next->fiber);
        lk.lock();
    }
}


// ---- scheduler primitives ------------------------------------------------------------------------

Kernel* machine_if_booted() { return g_machine; }

Kernel& machine()
{
    if (g_machine == nullptr)
        sim::boot();
    return *g_machine;
}

SimThread* self() { return tls_self; }

SimThread* self_checked(const char* routine)
{
    SimThread* t = tls_self;
    if (t == nullptr || g_machine == nullptr)
        violation(Rule::ForeignThread, fmt("%s called from a thread outside the simulated machine", routine));
    return t;
}

void trace_locked(Kernel& m, std::string text)
{
    std::string entry = std::to_string(m.now.load(std::memory_order_relaxed)) + " " + text;
    for (unsigned char c : entry) {
        m.trace_hash ^= c;
        m.trace_hash *= 1099511628211ULL;
    }
    m.trace_hash ^= 0xFF;
    m.trace_hash *= 1099511628211ULL;
    ++m.trace_count;
    if (m.config.echo_trace)
        std::fprintf(stderr, "simkernel trace: %s\n", entry.c_str());
    if (m.trace.size() < m.config.trace_limit)
        m.trace.push_back(std::move(entry));
}

EventKey add_event(Kernel& m, uint64_t when, const TimedEvent& e)
{
    EventKey key{when, ++m.event_seq};
    m.events.emplace(key, e);
    return key;
}

void set_deadline(Kernel& m, SimThread* t, uint64_t when)
{
    TimedEvent e;
    e.kind = EventKind::ThreadTimeout;
    e.thread = t;
    t->deadline_key = add_event(m, when, e);
    t->has_deadline = true;
}

void wake(Kernel& m, SimThread* t, NTSTATUS status)
{
    if (t->has_deadline) {
        m.events.erase(t->deadline_key);
        t->has_deadline = false;
    }
    t->wait_kind = WaitKind::None;
    t->wait_object = nullptr;
    t->wait_status = status;
    t->state = TState::Ready;
}

void wake_idle(Kernel& m, SimThread* t)
{
    if (t != nullptr && t->state == TState::Blocked && t->wait_kind == WaitKind::Idle)
        wake(m, t, STATUS_SUCCESS);
}

void wake_context(Kernel& m, Processor& p)
{
    SimThread* c = p.context;
    if (m.deterministic()) {
        wake_idle(m, c);
        return;
    }
    // Free-running, its OS thread sleeps on while its work waits for the processor's owner, or while a
    // thread of the processor runs as it (that thread looks for work left when it gives the context back).
    if (c == nullptr || c->state != TState::Blocked || c->wait_kind != WaitKind::Idle)
        return;
    if (!c->stop && !context_work_runnable(m, p))
        return;
    GateLock g(p);
    if (!c->borrowed)
        wake(m, c, STATUS_SUCCESS);
}

void dispatch(Kernel& m)
{
    for (;;) {
        fire_due_events(m);
        if (m.deterministic() && m.running > 0)
            return;
        // A processor context that went idle while its work could not run yet looks again.
        for (auto& p : m.procs)
            if (p.dpc_count != 0 || !p.interrupts.empty())
                wake_context(m, p);
        for (SimThread* tp : m.live)
            if (tp->state == TState::Blocked && tp->wait_kind == WaitKind::Idleness && is_idle(m, tp))
                wake(m, tp, STATUS_SUCCESS);
        SimThread* pick = nullptr;
        size_t count = 0;
        for (SimThread* tp : m.live)
            if (eligible(m, tp))
                ++count;
        if (count > 0) {
            if (m.deterministic()) {
                size_t n = size_t(m.rng() % count);
                for (SimThread* tp : m.live)
                    if (eligible(m, tp) && n-- == 0) {
                        pick = tp;
                        break;
                    }
                run_thread(m, pick);
            } else {
                for (SimThread* tp : m.live)
                    if (eligible(m, tp))
                        run_thread(m, tp);
            }
            return;
        }
        if (m.running > 0)
            return;
        if (m.config.real_time)
            return;  // the clock thread moves time and comes back; devices outside may still answer
        bool only_limits = true;  // nothing timed but the limits of threads waiting for the machine
        for (auto& ev : m.events)
            if (ev.second.kind != EventKind::ThreadTimeout ||
                (ev.second.thread->wait_kind != WaitKind::Idleness && ev.second.thread->wait_kind != WaitKind::Join)) {
                only_limits = false;
                break;
            }
        if (!m.events.empty() && !only_limits) {
            uint64_t when = m.events.begin()->first.first;
            if (m.config.time_limit != 0 && when - m.config.clock_start > m.config.time_limit) {
                std::string who = describe_threads(m);
                violation(Rule::Deadlock, "virtual time ran past the machine's limit:" + who);
                std::fprintf(stderr, "simkernel: virtual time ran past the limit of %" PRIu64
                             " (100 ns) with every thread waiting:%s\n", m.config.time_limit, who.c_str());
                std::abort();
            }
            if (when > m.now.load())
                m.now.store(when);
            trace_locked(m, "clock");
            continue;
        }
        handle_deadlock(m);
    }
}

namespace {

// A thread running as a borrowed processor context, inside the scheduler as it (Kernel::mu held).
class BorrowerInScheduler {
public:
    explicit BorrowerInScheduler(SimThread* t) : t_(tls_borrowing && t->kind == ThreadKind::CpuContext ? t : nullptr)
    {
        if (t_ != nullptr)
            t_->borrower_in_scheduler = true;
    }
    ~BorrowerInScheduler()
    {
        if (t_ != nullptr)
            t_->borrower_in_scheduler = false;
    }
    BorrowerInScheduler(const BorrowerInScheduler&) = delete;
    BorrowerInScheduler& operator=(const BorrowerInScheduler&) = delete;

private:
    SimThread* t_;
};

}  // namespace

NTSTATUS block(Kernel& m, SimThread* t, Lock& lk)
{
    BorrowerInScheduler in(t);
    if (t->state != TState::Running) {
        // A processor context borrowed without Kernel::mu (machine.cpp) keeps the state its sleeping OS
        // thread left; a routine of it that waits makes it count as running first.
        t->state = TState::Running;
        ++m.running;
    }
    t->state = TState::Blocked;
    t->wait_seq = ++m.wait_seq;
    --m.running;
    // What its processor has pending runs here before the thread sleeps, most often the very DPC that
    // ends the wait; a stall or a spin wait keeps the processor, so they do not.
    if (t->wait_kind == WaitKind::Object || t->wait_kind == WaitKind::Sleep || t->wait_kind == WaitKind::Join ||
        t->wait_kind == WaitKind::Idleness)
        run_pending_here(m, t, lk);
    dispatch(m);
    wait_running(m, t, lk);
    return t->wait_status;
}

void switch_point(Kernel& m, SimThread* t, Lock& lk)
{
    if (t == nullptr || t->state != TState::Running)
        return;
    BorrowerInScheduler in(t);
    run_pending_here(m, t, lk);
    t->state = TState::Ready;
    --m.running;
    if (!m.deterministic() && eligible(m, t)) {
        t->state = TState::Running;
        ++m.running;
        dispatch(m);
        return;
    }
    dispatch(m);
    wait_running(m, t, lk);
}

void take_processor(Kernel& m, SimThread* t, Lock& lk)
{
    if (t == nullptr || t->processor == kNoProcessor || t->kind == ThreadKind::CpuContext)
        return;
    Processor& p = m.procs[t->processor];
    {
        GateLock g(p);
        if (p.owner == nullptr || p.owner == t) {
            p.owner = t;
            return;
        }
        p.wanted = true;
    }
    // Only in free-running mode: another thread of this processor is at DISPATCH_LEVEL.
    t->wait_kind = WaitKind::Processor;
    t->wait_object = &p;
    block(m, t, lk);
}

void release_processor(Kernel& m, SimThread* t)
{
    if (t == nullptr || t->processor == kNoProcessor)
        return;
    Processor& p = m.procs[t->processor];
    if (p.owner != t)
        return;
    SimThread* next = nullptr;
    for (SimThread* tp : m.live)
        if (tp->state == TState::Blocked && tp->wait_kind == WaitKind::Processor && tp->wait_object == &p &&
            (next == nullptr || tp->wait_seq < next->wait_seq))
            next = tp;
    {
        // Whoever still waits marks the processor wanted again at the dispatch that follows.
        GateLock g(p);
        p.owner = next;
        p.wanted = next != nullptr;  // others may wait behind it
    }
    if (next != nullptr)
        wake(m, next, STATUS_SUCCESS);
}

uint64_t deadline_from(Kernel& m, int64_t timeout)
{
    uint64_t now = m.now.load();
    if (timeout < 0)
        return now + uint64_t(-(timeout + 1)) + 1;
    if (timeout == 0)
        return now;
    int64_t delta = timeout - system_time(m);
    return delta <= 0 ? now : now + uint64_t(delta);
}

}  // namespace sim::detail
