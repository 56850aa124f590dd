// The machine: boot and shutdown, the system threads (one context per processor for interrupts and DPCs,
// the workers of IO work items, the device context for scheduled callbacks) and the control API that
// tests and the other simulators drive it with.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_internal.h"

namespace sim::detail {
namespace {

// Machines whose threads never finished: kept alive so that those threads stay blocked harmlessly. Never
// destroyed, so the leak checker still finds them at exit (a fiber's stack is not scanned as a thread's is).
std::vector<Kernel*>& g_zombies = *new std::vector<Kernel*>;

SimThread* new_thread(Kernel& m, ThreadKind kind, std::string name, uint32_t processor, TState state)
{
    auto t = std::make_unique<SimThread>();
    t->id = static_cast<uint32_t>(m.threads.size());
    t->kind = kind;
    t->name = name.empty() ? "t" + std::to_string(t->id) : std::move(name);
    t->processor = processor;
    t->state = state;
    if (state == TState::Blocked)
        t->wait_kind = WaitKind::Idle;
    SimThread* raw = t.get();
    m.threads.push_back(std::move(t));
    m.live.push_back(raw);
    return raw;
}


void thread_entry(Kernel* m, SimThread* t)
{
    tls_self = t;
    {
        Lock lk(m->mu);
        wait_running(*m, t, lk);
    }
    t->fn();
    Lock lk(m->mu);
    run_deferred(t, lk, true);
    if (!lk.owns_lock())
        lk.lock();
    thread_exit(*m, t, lk);
}

// A fiber is first switched to when the scheduler has made its thread the running one.
void fiber_entry(void* arg)
{
    thread_entry(g_machine, static_cast<SimThread*>(arg));
}


// ---- system thread loops -------------------------------------------------------------------------

// An interrupt waits on the processor and may preempt what runs there (no routine of a higher IRQL owns it).
bool isr_pending(Kernel& m, const Processor& p)
{
    if (p.interrupts.empty() || p.isr_thread != nullptr)
        return false;
    SimThread* owner = p.owner;
    KIRQL owner_irql = owner ? KIRQL(owner->irql) : KIRQL(PASSIVE_LEVEL);
    return owner_irql < m.interrupt_sources[p.interrupts.front()].irql;
}

bool dpc_pending(const Processor& p)
{
    return p.dpc_count != 0 && p.owner == nullptr && p.isr_thread == nullptr;
}

// What the context's own OS thread takes: not an interrupt its processor's running owner will take.
bool isr_ready(Kernel& m, const Processor& p)
{
    return isr_pending(m, p) && !interrupt_left_to_owner(m, p);
}

// Gate held: context t may start a routine; nobody else runs as it (its own OS thread, or the thread
// that borrowed it, whichever calls).
bool claimable(const SimThread* t)
{
    return !t->in_isr && !t->busy && (!t->borrowed || tls_borrowing);
}

// Kernel::mu held: what an interrupt routine left behind, reported and let go.
void isr_returned(Kernel& m, SimThread* t, const InterruptSource& src)
{
    if (!t->held.empty() || t->irql != src.irql) {
        violation(Rule::ThreadExitRaised, fmt("interrupt routine of %s returned at IRQL %d holding %zu spin locks",
                                              src.name.c_str(), KIRQL(t->irql), t->held.size()));
        release_all_locks(m, t);
    }
    t->irql = PASSIVE_LEVEL;
}

// Kernel::mu held: the same for a DPC routine.
void dpc_returned(Kernel& m, SimThread* t)
{
    if (!t->held.empty() || t->irql != DISPATCH_LEVEL) {
        violation(Rule::ThreadExitRaised, fmt("DPC routine returned at IRQL %d holding %zu spin locks",
                                              KIRQL(t->irql), t->held.size()));
        release_all_locks(m, t);
    }
    t->irql = PASSIVE_LEVEL;
}

// Runs the first interrupt pending on p as p's context t. False, having run nothing, when another
// thread runs as the context now.
bool run_isr(Kernel& m, SimThread* t, Processor& p, Lock& lk)
{
    InterruptSource* src = nullptr;
    bool took = false;
    {
        GateLock g(p);
        if (!claimable(t) || p.interrupts.empty() || p.isr_thread != nullptr)
            return false;
        src = &m.interrupt_sources[p.interrupts.front()];
        p.interrupts.pop_front();
        note_pending_gated(p);
        if (!src->live)
            return true;
        took = p.owner == nullptr;
        if (took)
            p.owner = t;
        t->in_isr = true;
        p.isr_thread = t;
    }
    t->irql = src->irql;
    ++src->delivered;
    if (m.trace_all)
        trace_locked(m, "isr " + src->name + " cpu" + std::to_string(p.index));
    lk.unlock();
    src->isr();
    lk.lock();
    isr_returned(m, t, *src);
    {
        GateLock g(p);
        t->in_isr = false;
        p.isr_thread = nullptr;
    }
    if (took)
        release_processor(m, t);
    return true;
}

// Gate held: the processor's next DPC taken off its queue, or nullptr when none is queued or an
// interrupt waits (it comes first).
KDPC* take_dpc_gated(Processor& p)
{
    if (p.dpcs.empty() || p.irq_count != 0)
        return nullptr;
    KDPC* dpc = p.dpcs.front();
    p.dpcs.pop_front();
    note_pending_gated(p);
    return dpc;
}

// Runs `first` and, free-running, the DPCs queued after it while the processor is kept: unless an
// interrupt waits (it comes first) or a routine broke the rules (the caller reports it).
void run_dpcs(Kernel& m, SimThread* t, Processor& p, KDPC* first)
{
    for (KDPC* dpc = first;;) {
        __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_SEQ_CST);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
        routine(dpc, ctx, a1, a2);
        if (m.deterministic() || !t->held.empty() || t->irql != DISPATCH_LEVEL)
            return;
        GateLock g(p);
        dpc = take_dpc_gated(p);
        if (dpc == nullptr)
            return;
    }
}

// Threads in KeFlushQueuedDpcs go on once no processor has a DPC queued or running.
void wake_dpc_flushers(Kernel& m)
{
    for (auto& q : m.procs)
        if (q.dpc_count != 0 || (q.context && q.context->busy))
            return;
    for (SimThread* tp : m.live)
        if (tp->state == TState::Blocked && tp->wait_kind == WaitKind::FlushDpcs)
            wake(m, tp, STATUS_SUCCESS);
}

// Runs the DPCs queued on p as p's context t. False, having run nothing, when another thread runs as
// the context now or the processor is taken.
bool run_dpc(Kernel& m, SimThread* t, Processor& p, Lock& lk)
{
    KDPC* dpc = nullptr;
    {
        GateLock g(p);
        if (!claimable(t) || p.dpcs.empty() || p.owner != nullptr || p.isr_thread != nullptr)
            return false;
        dpc = p.dpcs.front();
        p.dpcs.pop_front();
        note_pending_gated(p);
        p.owner = t;
        t->busy = true;
    }
    t->irql = DISPATCH_LEVEL;
    if (m.trace_all)
        trace_locked(m, "dpc cpu" + std::to_string(p.index));
    lk.unlock();
    run_dpcs(m, t, p, dpc);
    lk.lock();
    dpc_returned(m, t);
    {
        GateLock g(p);
        t->busy = false;
    }
    release_processor(m, t);
    wake_dpc_flushers(m);
    return true;
}

// The context of one virtual processor: interrupts first, then DPCs, idle when there is neither (or
// when a thread of its processor runs them as the context meanwhile).
void processor_loop(Kernel& m, SimThread* t)
{
    Processor& p = m.procs[t->processor];
    Lock lk(m.mu);
    for (;;) {
        bool ran = false;
        if (isr_ready(m, p))
            ran = run_isr(m, t, p, lk);
        else if (dpc_pending(p))
            ran = run_dpc(m, t, p, lk);
        if (ran) {
            switch_point(m, t, lk);
            continue;
        }
        if (t->stop && p.dpc_count == 0 && p.interrupts.empty())
            break;
        t->wait_kind = WaitKind::Idle;
        block(m, t, lk);
    }
}

// ---- free-running paths without Kernel::mu ---------------------------------------------------------
// A user thread runs its own processor's interrupt and DPC routines, as the processor's context, without
// Kernel::mu while the context's own OS thread sleeps. It borrows the context under the processor's gate,
// where the context's own thread and the borrowers under Kernel::mu claim it too (claimable), so one
// thread at a time runs as the context; the scheduler sees a context inside a routine. The context's
// state stays as its sleeping thread left it: a routine that waits counts it as running (block), and
// giving it back wakes that thread when the scheduler made it run meanwhile.

// A running user thread: while one runs the machine is not idle, whatever run_until_idle sees of the
// context between the borrower's steps.
bool may_borrow_fast(Kernel& m, SimThread* t)
{
    return !m.trace_all && t != nullptr && t == tls_self && !tls_borrowing && t->kind == ThreadKind::User &&
           t->processor != kNoProcessor && t->held.empty() && t->state == TState::Running;
}

// Gate held.
bool borrow_gated(SimThread* c)
{
    if (c == nullptr || c->borrowed || c->in_isr || c->busy)
        return false;
    c->borrowed = true;
    return true;
}

// Gate held. Without Kernel::mu, only a context whose OS thread sleeps between jobs (idle, or ready at
// its switch point): the scheduler lets a borrowed one sleep on (wake_context, eligible).
bool borrow_fast_gated(SimThread* c)
{
    return c != nullptr && c->state != TState::Running && borrow_gated(c);
}

// The calling OS thread runs as context c while it lives.
class AsContext {
public:
    AsContext(SimThread* t, SimThread* c) : t_(t)
    {
        tls_self = c;
        tls_borrowing = true;
    }
    ~AsContext()
    {
        tls_borrowing = false;
        tls_self = t_;
    }
    AsContext(const AsContext&) = delete;
    AsContext& operator=(const AsContext&) = delete;

private:
    SimThread* t_;
};

// Runs the DPCs queued on p as its borrowed context c, which owns p, until none is left or an
// interrupt waits. Called as c.
void run_dpcs_borrowed(Kernel& m, Processor& p, SimThread* c)
{
    KDPC* first = nullptr;
    {
        GateLock g(p);
        first = take_dpc_gated(p);
        if (first == nullptr)
            return;
        c->busy = true;
    }
    c->irql = DISPATCH_LEVEL;
    run_dpcs(m, c, p, first);
    if (!c->held.empty() || c->irql != DISPATCH_LEVEL) {
        Lock lk(m.mu);
        dpc_returned(m, c);
    }
    c->irql = PASSIVE_LEVEL;
    GateLock g(p);
    c->busy = false;
}

// Gives p's borrowed context back, and with `release_owner` the processor it held for its routines.
// Kernel::mu only where the scheduler has something to do: a thread waits for the processor, work is
// left that borrower t will not run on, the context's own thread was made to run meanwhile (it waited
// for the borrower), or a thread waits for the DPCs to drain.
void return_context(Kernel& m, Processor& p, SimThread* t, bool release_owner)
{
    SimThread* c = p.context;
    bool returned = false, left = false;
    {
        GateLock g(p);
        if (!release_owner || !p.wanted) {
            if (release_owner)
                p.owner = nullptr;
            c->borrowed = false;
            returned = true;
            left = p.irq_count != 0 || (p.dpc_count != 0 && p.owner != t);
        }
    }
    if (returned && !left && c->state != TState::Running && m.dpc_flushers == 0)
        return;
    Lock lk(m.mu);
    if (!returned) {
        release_processor(m, c);
        GateLock g(p);
        c->borrowed = false;
    }
    wake_dpc_flushers(m);
    c->cv.notify_all();
    dispatch(m);
}

// raise_interrupt by a user thread for its own processor, below the interrupt's level and holding no
// spin lock, with no interrupt pending there: the routine runs at once on the caller's OS thread, as on
// hardware, and then (the caller below DISPATCH_LEVEL) the DPCs it queued. False where the scheduler
// must decide; the caller takes the path under Kernel::mu.
bool raise_fast(Kernel& m, InterruptId id, uint32_t processor)
{
    SimThread* t = tls_self;
    if (!may_borrow_fast(m, t) || id >= m.interrupt_sources.size() || processor % m.procs.size() != t->processor)
        return false;
    InterruptSource& src = m.interrupt_sources[id];
    if (t->irql >= src.irql)
        return false;
    Processor& p = m.procs[t->processor];
    SimThread* c = p.context;
    bool took = false;
    {
        GateLock g(p);
        if (!src.live)
            return true;
        SimThread* owner = p.owner;
        if (p.irq_count != 0 || p.isr_thread != nullptr || p.wanted || (owner != nullptr && owner != t) ||
            !borrow_fast_gated(c))
            return false;
        took = owner == nullptr;
        if (took)
            p.owner = c;
        c->in_isr = true;
        p.isr_thread = c;
    }
    {
        AsContext as(t, c);
        c->irql = src.irql;
        ++src.delivered;
        src.isr();
        if (!c->held.empty() || c->irql != src.irql) {
            Lock lk(m.mu);
            isr_returned(m, c, src);
        }
        c->irql = PASSIVE_LEVEL;
        {
            GateLock g(p);
            c->in_isr = false;
            p.isr_thread = nullptr;
        }
        if (took)
            run_dpcs_borrowed(m, p, c);
    }
    return_context(m, p, t, took);
    return true;
}

}  // namespace

bool lower_into_dpcs_fast(Kernel& m, SimThread* t, KIRQL irql)
{
    if (!may_borrow_fast(m, t) || t->irql < DISPATCH_LEVEL || irql >= DISPATCH_LEVEL)
        return false;
    Processor& p = m.procs[t->processor];
    SimThread* c = p.context;
    {
        GateLock g(p);
        if (p.owner != t || p.wanted || p.irq_count != 0 || p.isr_thread != nullptr || p.dpcs.empty() ||
            !borrow_fast_gated(c))
            return false;
        p.owner = c;
        t->irql = irql;
    }
    {
        AsContext as(t, c);
        run_dpcs_borrowed(m, p, c);
    }
    return_context(m, p, t, true);
    return true;
}

void run_deferred(SimThread* t, Lock& lk, bool anyway)
{
    if (t == nullptr || t->deferred.empty() || (!anyway && !t->held.empty()))
        return;
    std::vector<std::function<void()>> work;
    work.swap(t->deferred);
    lk.unlock();
    for (auto& fn : work)
        fn();
}

bool interrupt_left_to_owner(Kernel& m, const Processor& p)
{
    // Not while it holds spin locks: it may be spinning for what the interrupt routine will do.
    SimThread* owner = p.owner;
    return !m.deterministic() && owner != nullptr && owner->kind != ThreadKind::CpuContext &&
           owner->state == TState::Running && owner->held_count == 0;
}

void run_pending_here(Kernel& m, SimThread* t, Lock& lk)
{
    if (m.deterministic() || t == nullptr || t != tls_self || t->kind == ThreadKind::CpuContext ||
        t->kind == ThreadKind::Device || t->processor == kNoProcessor || !t->held.empty())
        return;
    Processor& p = m.procs[t->processor];
    SimThread* c = p.context;
    // Only a context whose OS thread sleeps between jobs: not one inside a routine, waiting on a spin lock.
    if (c == nullptr || c->borrowed || c->busy || c->in_isr || c->stop)
        return;
    const bool idle = c->state == TState::Blocked && c->wait_kind == WaitKind::Idle;
    if (!idle && c->state != TState::Ready)
        return;
    if (!isr_pending(m, p) && !dpc_pending(p))
        return;
    {
        GateLock g(p);
        if (!borrow_gated(c))
            return;
    }
    const TState was = c->state;
    c->state = TState::Running;
    c->wait_kind = WaitKind::None;
    ++m.running;
    tls_self = c;
    tls_borrowing = true;
    for (;;) {
        bool ran = false;
        if (isr_pending(m, p))
            ran = run_isr(m, c, p, lk);
        else if (dpc_pending(p))
            ran = run_dpc(m, c, p, lk);
        if (!ran)
            break;
    }
    tls_borrowing = false;
    tls_self = t;
    --m.running;
    c->state = was;
    c->wait_kind = was == TState::Blocked ? WaitKind::Idle : WaitKind::None;
    GateLock g(p);
    c->borrowed = false;
}

namespace {

// A service thread: takes one job at a time from its queue while there is one, idles when there is
// none, and ends once asked to stop with the queue empty.
template <typename Queue, typename Run>
void service_loop(Kernel& m, SimThread* t, Queue& queue, Run run)
{
    Lock lk(m.mu);
    for (;;) {
        if (!queue.empty()) {
            auto job = std::move(queue.front());
            queue.pop_front();
            t->busy = true;
            run(job, lk);
            t->busy = false;
            switch_point(m, t, lk);
            continue;
        }
        if (t->stop)
            break;
        t->wait_kind = WaitKind::Idle;
        block(m, t, lk);
    }
}

void worker_loop(Kernel& m, SimThread* t)
{
    service_loop(m, t, m.work_queue, [&](IO_WORKITEM* item, Lock& lk) { run_work_item(m, t, item, lk); });
}

void device_loop(Kernel& m, SimThread* t)
{
    service_loop(m, t, m.due_callbacks, [&](auto& cb, Lock& lk) {
        if (m.trace_all)
            trace_locked(m, "callback " + std::to_string(cb.first));
        lk.unlock();
        cb.second();
        lk.lock();
    });
}

void start_thread(Kernel& m, SimThread* t)
{
    if (m.fibers)
        fiber_create(t->fiber, t->name.c_str(), fiber_entry, t);
    else
        t->th = std::thread(thread_entry, &m, t);
}

// Blocks the caller until `target` has ended or `limit` of virtual time has passed.
void join_locked(Kernel& m, SimThread* me, SimThread* target, Lock& lk, uint64_t limit)
{
    if (target->state == TState::Done)
        return;
    me->wait_kind = WaitKind::Join;
    me->wait_object = target;
    set_deadline(m, me, m.now.load() + limit);
    block(m, me, lk);
}


}  // namespace
}  // namespace sim::detail

// ---- control API -----------------------------------------------------------------------------------
namespace sim {
using namespace detail;

void boot(const MachineConfig& config)
{
    if (g_machine != nullptr)
        shutdown();
    if (g_machine != nullptr) {  // not shut down from its main thread: abandon it
        g_zombies.push_back(g_machine);
        g_machine = nullptr;
    }
    MachineConfig c = config;
    if (c.processors < 1)
        c.processors = 1;
    if (c.processors > 64)
        c.processors = 64;
    if (c.nodes < 1)
        c.nodes = 1;
    if (c.nodes > c.processors)
        c.nodes = c.processors;
    if (c.worker_threads < 1)
        c.worker_threads = 1;
    if (const char* e = std::getenv("SIMKERNEL_TRACE"); e != nullptr && *e != 0 && *e != '0')
        c.echo_trace = true;
    // The driver's debugger output on stderr too: a start's settling, read where a test kept its images.
    if (const char* e = std::getenv("SIMKERNEL_DEBUG_ECHO"); e != nullptr && *e != 0 && *e != '0')
        c.echo_debug_output = true;
    if (const char* e = std::getenv("SIMKERNEL_FIBERS"); e != nullptr && *e != 0)
        c.fibers = *e != '0';
    bool refused_real_time = c.real_time && c.mode == Mode::Deterministic;
    if (refused_real_time)
        c.real_time = false;  // a seed could not replay a run that follows the host's clock

    reset_captures();
    clear_boot_disk();
    reset_memory(c.seed);

    auto* m = new Kernel();
    m->config = c;
    m->rng.seed(c.seed);
    m->uuid_rng.seed(c.seed ^ 0x5555AAAA12345678ULL);
    m->now.store(c.clock_start);
    m->fibers = c.mode == Mode::Deterministic && c.fibers;
    m->trace_all = c.mode == Mode::Deterministic || c.full_trace || c.echo_trace;
    for (uint32_t i = 0; i < c.processors; ++i)
        m->procs.emplace_back();
    for (uint32_t i = 0; i < c.processors; ++i) {
        m->procs[i].index = i;
        m->procs[i].node = uint16_t(uint64_t(i) * c.nodes / c.processors);
    }
    g_machine = m;

    Lock lk(m->mu);
    m->main = new_thread(*m, ThreadKind::Main, "main", 0, TState::Running);
    m->running = 1;
    m->last_pick = m->main;
    m->current = m->main;
    tls_self = m->main;
    if (m->fibers)
        fiber_adopt_current(m->main->fiber, m->main->name.c_str());
    for (uint32_t i = 0; i < c.processors; ++i) {
        SimThread* t = new_thread(*m, ThreadKind::CpuContext, "cpu" + std::to_string(i), i, TState::Blocked);
        m->procs[i].context = t;
        t->fn = [m, t] { processor_loop(*m, t); };
    }
    for (uint32_t i = 0; i < c.worker_threads; ++i) {
        SimThread* t = new_thread(*m, ThreadKind::Worker, "worker" + std::to_string(i), i % c.processors,
                                  TState::Blocked);
        t->fn = [m, t] { worker_loop(*m, t); };
        m->workers.push_back(t);
    }
    m->device = new_thread(*m, ThreadKind::Device, "device", kNoProcessor, TState::Blocked);
    m->device->fn = [m] { device_loop(*m, m->device); };
    for (auto& tp : m->threads)
        if (tp->kind != ThreadKind::Main)
            start_thread(*m, tp.get());
    if (refused_real_time)
        violation(Rule::Other, "the real-time clock needs free-running mode; the machine keeps virtual time");
    if (c.real_time)
        start_real_time_clock(*m);
    trace_locked(*m, fmt("boot processors=%u nodes=%u seed=%" PRIu64 " mode=%s", c.processors, c.nodes, c.seed,
                         c.mode == Mode::Deterministic ? "deterministic" : "free-running"));
}

bool booted() { return g_machine != nullptr; }

const MachineConfig& config() { return machine().config; }

namespace {

// What must not outlive the machine: armed timers, callbacks not yet run, queued work. Dropped, and
// reported as left over.
void drop_pending_work(Kernel& m, ShutdownReport& report)
{
    for (KTIMER* timer : m.armed_timers)
        report.leaks.push_back(fmt("timer %p still set", static_cast<void*>(timer)));
    m.armed_timers.clear();
    if (!m.callbacks.empty())
        report.leaks.push_back(fmt("%zu device callbacks never ran", m.callbacks.size()));
    m.callbacks.clear();
    for (auto it = m.events.begin(); it != m.events.end();)
        it = (it->second.kind == EventKind::ThreadTimeout) ? std::next(it) : m.events.erase(it);
    if (!m.work_queue.empty())
        report.leaks.push_back(fmt("%zu work items still queued", m.work_queue.size()));
    m.work_queue.clear();
    for (auto& p : m.procs) {
        GateLock g(p);
        if (!p.dpcs.empty())
            report.leaks.push_back(fmt("%zu DPCs still queued on processor %u", p.dpcs.size(), p.index));
        for (KDPC* d : p.dpcs)
            __atomic_store_n(&d->Inserted, 0, __ATOMIC_SEQ_CST);
        p.dpcs.clear();
        p.interrupts.clear();
        note_pending_gated(p);
    }
}

// The processor contexts, workers and the device thread asked to stop and joined; user threads still
// running, and system threads that would not end, go into the report.
void stop_threads(Kernel& m, SimThread* me, ShutdownReport& report, Lock& lk)
{
    std::vector<SimThread*> system;
    for (SimThread* t : m.live) {
        if (t->kind == ThreadKind::User && t->state != TState::Done)
            report.threads.push_back(t->name);
        if (t->kind == ThreadKind::CpuContext || t->kind == ThreadKind::Worker || t->kind == ThreadKind::Device) {
            t->stop = true;
            wake_idle(m, t);
            system.push_back(t);
        }
    }
    for (SimThread* t : system)
        join_locked(m, me, t, lk, kDefaultRunLimit);
    for (SimThread* t : system)
        if (t->state != TState::Done)
            report.threads.push_back(t->name);
}

// Every leak and unfinished thread becomes a rule violation, of the rule its kind breaks.
void report_left_over(const ShutdownReport& report)
{
    for (auto& s : report.threads)
        violation(Rule::LeftAtShutdown, "thread " + s + " had not finished at shutdown");
    for (auto& s : report.leaks) {
        Rule r = Rule::LeftAtShutdown;
        if (s.rfind("pool", 0) == 0)
            r = Rule::PoolLeak;
        else if (s.rfind("mapping", 0) == 0 || s.rfind("contiguous", 0) == 0)
            r = Rule::MappingLeak;
        else if (s.rfind("MDL", 0) == 0)
            r = Rule::MdlLeak;
        else if (s.rfind("handle", 0) == 0)
            r = Rule::HandleLeak;
        else if (s.rfind("IRP", 0) == 0)
            r = Rule::IrpLeak;
        violation(r, s);
    }
}

}  // namespace

ShutdownReport shutdown()
{
    ShutdownReport report;
    Kernel* m = g_machine;
    if (m == nullptr)
        return report;
    SimThread* me = tls_self;
    if (me != m->main) {
        violation(Rule::Other, "shutdown called from a thread other than the machine's main thread");
        return report;
    }
    run_until_idle();
    if (me->irql != PASSIVE_LEVEL || !me->held.empty())
        violation(Rule::ThreadExitRaised, fmt("shutdown at IRQL %d holding %zu spin locks", KIRQL(me->irql), me->held.size()));
    {
        Lock lk(m->mu);
        drop_pending_work(*m, report);
        stop_threads(*m, me, report, lk);
        me->state = TState::Done;
        --m->running;
    }
    for (auto& tp : m->threads) {
        if (!tp->th.joinable())
            continue;
        if (tp->state == TState::Done)
            tp->th.join();
        else
            tp->th.detach();
    }

    // Error-log entries and handles first: their pool is theirs, not a leak of its own.
    for (auto& s : errorlog_leaks_and_free())
        report.leaks.push_back(s);
    for (auto& s : file_leaks_and_close())
        report.leaks.push_back(s);
    for (auto& s : irp_leaks_and_free())
        report.leaks.push_back(s);
    for (auto& s : memory_leaks_and_free())
        report.leaks.push_back(s);
    report_left_over(report);
    stop_real_time_clock(*m);

    tls_self = nullptr;
    g_machine = nullptr;
    if (report.threads.empty())
        delete m;
    else
        g_zombies.push_back(m);
    return report;
}

ThreadId spawn(std::function<void()> fn, ThreadOptions options)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    uint32_t proc;
    if (options.processor >= 0 && uint32_t(options.processor) < m.procs.size())
        proc = uint32_t(options.processor);
    else
        proc = m.next_processor++ % uint32_t(m.procs.size());
    SimThread* t = new_thread(m, ThreadKind::User, options.name, proc, TState::Ready);
    t->fn = std::move(fn);
    start_thread(m, t);
    trace_locked(m, "spawn " + t->name);
    if (!m.deterministic())
        dispatch(m);
    return t->id;
}

bool join(ThreadId id, uint64_t limit)
{
    Kernel& m = machine();
    SimThread* me = self_checked("sim::join");
    if (me == nullptr)
        return false;
    Lock lk(m.mu);
    if (id >= m.threads.size())
        return false;
    SimThread* target = m.threads[id].get();
    if (target == me)
        return false;
    join_locked(m, me, target, lk, limit);
    return target->state == TState::Done;
}

bool run_until_idle(uint64_t limit)
{
    Kernel& m = machine();
    SimThread* me = self_checked("sim::run_until_idle");
    if (me == nullptr)
        return false;
    Lock lk(m.mu);
    dispatch(m);  // fires what is due now
    if (is_idle(m, me))
        return true;
    m.deadlocked = false;
    me->wait_kind = WaitKind::Idleness;
    set_deadline(m, me, m.now.load() + limit);
    return block(m, me, lk) == STATUS_SUCCESS;
}

bool run(std::function<void()> fn, ThreadOptions options)
{
    spawn(std::move(fn), std::move(options));
    return run_until_idle();
}

void run_for(uint64_t duration)
{
    Kernel& m = machine();
    SimThread* me = self_checked("sim::run_for");
    if (me == nullptr)
        return;
    Lock lk(m.mu);
    me->wait_kind = WaitKind::Sleep;
    set_deadline(m, me, m.now.load() + duration);
    block(m, me, lk);
}

void yield()
{
    Kernel& m = machine();
    Lock lk(m.mu);
    switch_point(m, self(), lk);
}

bool in_simulated_thread() { return g_machine != nullptr && tls_self != nullptr; }

std::string current_thread_name() { return tls_self ? tls_self->name : std::string("(outside)"); }

uint64_t now() { return machine().now.load(); }

CallbackId schedule_at(uint64_t when, std::function<void()> fn)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    CallbackId id = m.next_callback++;
    TimedEvent e;
    e.kind = EventKind::Callback;
    e.callback = id;
    EventKey key = add_event(m, std::max(when, m.now.load()), e);
    m.callbacks.emplace(id, std::make_pair(key, std::move(fn)));
    dispatch(m);
    return id;
}

void run_when_unlocked(std::function<void()> fn)
{
    Kernel* m = g_machine;
    SimThread* t = tls_self;
    // The caller's own spin locks and deferred work: no other thread touches them.
    if (m != nullptr && t != nullptr && !m->deterministic() && !t->held.empty()) {
        t->deferred.push_back(std::move(fn));
        return;
    }
    fn();
}

CallbackId schedule_after(uint64_t delay, std::function<void()> fn)
{
    return schedule_at(now() + delay, std::move(fn));
}

bool cancel_callback(CallbackId id)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    auto it = m.callbacks.find(id);
    if (it != m.callbacks.end()) {
        m.events.erase(it->second.first);
        m.callbacks.erase(it);
        return true;
    }
    for (auto dit = m.due_callbacks.begin(); dit != m.due_callbacks.end(); ++dit)
        if (dit->first == id) {
            m.due_callbacks.erase(dit);
            return true;
        }
    return false;
}

InterruptId register_interrupt(std::string name, KIRQL irql, std::function<void()> isr)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    if (irql <= DISPATCH_LEVEL) {
        violation(Rule::BadIrql, fmt("interrupt %s registered at IRQL %d, not above DISPATCH_LEVEL", name.c_str(), irql));
        irql = DISPATCH_LEVEL + 1;
    }
    InterruptSource& src = m.interrupt_sources.add();
    src.name = std::move(name);
    src.irql = irql;
    src.isr = std::move(isr);
    m.interrupt_sources.publish();
    return InterruptId(m.interrupt_sources.size() - 1);
}

// The routine stays: a raise without Kernel::mu may be about to run it, as a routine already running
// may still be.
void unregister_interrupt(InterruptId id)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    if (id < m.interrupt_sources.size()) {
        m.interrupt_sources[id].live = false;
        for (auto& p : m.procs) {
            GateLock g(p);
            for (auto it = p.interrupts.begin(); it != p.interrupts.end();)
                it = (*it == id) ? p.interrupts.erase(it) : std::next(it);
            note_pending_gated(p);
        }
    }
}

void raise_interrupt(InterruptId id, uint32_t processor)
{
    Kernel& m = machine();
    if (raise_fast(m, id, processor))
        return;
    Lock lk(m.mu);
    if (id >= m.interrupt_sources.size() || !m.interrupt_sources[id].live)
        return;
    Processor& p = m.procs[processor % m.procs.size()];
    for (InterruptId q : p.interrupts)
        if (q == id)
            return;
    {
        GateLock g(p);
        p.interrupts.push_back(id);
        note_pending_gated(p);
    }
    if (m.trace_all)
        trace_locked(m, "raise " + m.interrupt_sources[id].name + " cpu" + std::to_string(p.index));
    wake_context(m, p);
    SimThread* t = self();
    // Delivery is asynchronous; let it happen at once when the caller sits on that processor below it.
    if (t != nullptr && t->state == TState::Running && t->processor == p.index &&
        t->irql < m.interrupt_sources[id].irql)
        switch_point(m, t, lk);
    else if (!m.deterministic() || m.running == 0)
        dispatch(m);
}

uint64_t interrupts_delivered(InterruptId id)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    return id < m.interrupt_sources.size() ? m.interrupt_sources[id].delivered.load() : 0;
}

std::vector<std::string> trace()
{
    Kernel& m = machine();
    Lock lk(m.mu);
    return m.trace;
}

uint64_t trace_hash()
{
    Kernel& m = machine();
    Lock lk(m.mu);
    return m.trace_hash;
}

uint64_t spin_wait_ns()
{
    Kernel& m = machine();
    Lock lk(m.mu);
    uint64_t ns = 0;
    for (const auto& t : m.threads)
        ns += t->spin_wait_ns.load(std::memory_order_relaxed);
    return ns;
}

void trace_event(const std::string& text)
{
    Kernel& m = machine();
    Lock lk(m.mu);
    trace_locked(m, text);
}

}  // namespace sim
