// Internals shared by the files of the simulated kernel: the machine, its threads and processors, the
// scheduler's entry points. One mutex (Kernel::mu) guards every scheduling structure; the pool, the
// captured output and the file handles have locks of their own and never call the scheduler under them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adaptive_mutex.h"
#include "fiber.h"
#include "simkernel.h"

namespace sim::detail {

enum class ThreadKind { Main, User, CpuContext, Worker, Device };
enum class TState { Ready, Running, Blocked, Done };
enum class WaitKind {
    None,
    Object,     // KeWaitForSingleObject
    Sleep,      // KeDelayExecutionThread, run_for
    Stall,      // KeStallExecutionProcessor: keeps the processor
    SpinLock,   // contended spin lock; the releaser hands it over
    Processor,  // raising to DISPATCH_LEVEL while another thread holds the processor
    Idle,       // a system thread waiting for work
    Idleness,   // run_until_idle
    Join,       // join
    FlushDpcs,  // KeFlushQueuedDpcs
};

constexpr uint32_t kNoProcessor = 0xFFFFFFFF;

struct SimThread {
    uint32_t id = 0;
    std::string name;
    ThreadKind kind = ThreadKind::User;
    uint32_t processor = 0;
    // Written with Kernel::mu held; free-running, a thread that borrows a processor context without it
    // reads the context's (machine.cpp).
    std::atomic<TState> state{TState::Ready};
    std::condition_variable_any cv;
    // Written only by the thread itself; free-running, it changes without Kernel::mu (the fast paths of
    // sync.cpp) while the scheduler reads it for the owner of a processor.
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    // Free-running: ns this thread spun for spin locks another thread held (spin_wait_ns). Written only by
    // the thread itself.
    std::atomic<uint64_t> spin_wait_ns{0};

    WaitKind wait_kind = WaitKind::None;
    void* wait_object = nullptr;
    uint64_t wait_seq = 0;  // FIFO order among waiters
    NTSTATUS wait_status = STATUS_SUCCESS;
    bool has_deadline = false;
    std::pair<uint64_t, uint64_t> deadline_key{};  // key of its timeout in Kernel::events

    struct Held {
        KSPIN_LOCK* lock;
        uint32_t depth;
    };
    std::vector<Held> held;  // spin locks held; only the thread itself touches it
    std::atomic<uint32_t> held_count{0};  // held.size(), for the scheduler's look at a running owner
    std::vector<KMUTEX*> mutexes;  // mutexes owned

    std::function<void()> fn;
    std::thread th;  // threads backend
    Fiber fiber;     // fibers backend
    bool stop = false;         // system threads: leave the loop
    // Processor context: running an interrupt over the processor's owner. Set and cleared with the
    // processor's gate held: with `busy`, it says that someone runs a routine as the context.
    std::atomic<bool> in_isr{false};
    std::atomic<bool> busy{false};  // processor context, worker, device: running a DPC, item or callback
    // Processor context, free-running mode: a thread of its processor is running the context's interrupts
    // and DPCs on its own OS thread, as the context; the context's OS thread stays asleep meanwhile. Taken
    // and given back with the processor's gate held (with Kernel::mu too, or without it: machine.cpp).
    std::atomic<bool> borrowed{false};
    // Kernel::mu held: the thread that borrowed it waits or switches in the scheduler as it.
    bool borrower_in_scheduler = false;
    // Free-running mode: device work it started while holding spin locks (run_when_unlocked), run on its
    // own OS thread once it holds none.
    std::vector<std::function<void()>> deferred;
};

struct PendingInterrupt {
    InterruptId id;
};

// Free-running, a thread takes and gives up its processor without Kernel::mu when nothing waits on the
// processor (sync.cpp). `gate` orders those changes of `owner` with the scheduler's: every write of
// owner, pending and wanted happens with the gate held (and, but for the fast paths, Kernel::mu too),
// so a fast path that sees neither pending work nor a waiter under the gate may change the owner
// without the scheduler having anything to decide.
// Lines of its own: its owner and queues change on every request its threads make.
struct alignas(64) Processor {
    uint32_t index = 0;
    uint16_t node = 0;
    std::atomic<SimThread*> owner{nullptr};  // thread at DISPATCH_LEVEL or above on it
    std::atomic<bool> gate{false};
    std::atomic<bool> pending{false};  // DPCs or interrupts queued
    std::atomic<uint32_t> dpc_count{0};  // dpcs.size(), for looks without the gate
    std::atomic<uint32_t> irq_count{0};  // interrupts.size(), the same
    std::atomic<bool> wanted{false};   // a thread or the context waits for the owner to let go
    std::atomic<SimThread*> isr_thread{nullptr};  // its context while an interrupt routine runs
    std::deque<KDPC*> dpcs;  // gate held: a processor's own context queues DPCs without Kernel::mu
    std::deque<InterruptId> interrupts;
    SimThread* context = nullptr;
};

// Name, level and routine never change once registered: free-running, a raise reads them without Kernel::mu.
// A line of its own, and the count that every delivery writes apart from what every raise reads: the
// sources of queues on different processors sit side by side in their chunk.
struct alignas(64) InterruptSource {
    std::string name;
    KIRQL irql = 0;
    std::function<void()> isr;
    std::atomic<bool> live{true};
    alignas(64) std::atomic<uint64_t> delivered{0};
};

// The interrupt sources by id. Entries never move once added (chunks of doubling size), so that a raise
// without Kernel::mu may read one while another is registered; `count_` publishes them.
class SourceTable {
public:
    size_t size() const { return count_.load(std::memory_order_acquire); }
    InterruptSource& operator[](size_t id)
    {
        const Place at = place(id);
        return chunks_[at.chunk][at.index];
    }
    // Kernel::mu held. The new entry, filled in by the caller and then published by publish().
    InterruptSource& add()
    {
        const Place at = place(count_.load(std::memory_order_relaxed));
        if (!chunks_[at.chunk])
            chunks_[at.chunk] = std::make_unique<InterruptSource[]>(kFirstChunk << at.chunk);
        return chunks_[at.chunk][at.index];
    }
    void publish() { count_.fetch_add(1, std::memory_order_release); }

private:
    static constexpr size_t kFirstChunkShift = 6;
    static constexpr size_t kFirstChunk = size_t(1) << kFirstChunkShift;
    struct Place {
        size_t chunk, index;
    };
    static Place place(size_t id)
    {
        const size_t n = id + kFirstChunk;
        const size_t chunk = size_t(63 - __builtin_clzll(n)) - kFirstChunkShift;
        return {chunk, n - (kFirstChunk << chunk)};
    }
    std::unique_ptr<InterruptSource[]> chunks_[64 - kFirstChunkShift];
    std::atomic<size_t> count_{0};
};

enum class EventKind { ThreadTimeout, Timer, Callback };
struct TimedEvent {
    EventKind kind;
    SimThread* thread = nullptr;
    KTIMER* timer = nullptr;
    CallbackId callback = 0;
};
using EventKey = std::pair<uint64_t, uint64_t>;  // (time, sequence)

struct Kernel {
    MachineConfig config;
    // The lock, the clock (read on every request, set by the clock thread) and the looks of the fast
    // paths below each sit on lines of their own, apart from the scheduler's state written under mu.
    alignas(64) SpinningMutex mu;
    alignas(64) std::atomic<uint64_t> now{0};
    alignas(64) std::mt19937_64 rng;
    std::mt19937_64 uuid_rng;

    std::vector<std::unique_ptr<SimThread>> threads;  // index = id
    std::vector<SimThread*> live;  // those not Done, in id order: what the scheduler looks through
    std::deque<Processor> procs;  // never resized once booted
    SimThread* main = nullptr;
    SimThread* device = nullptr;
    std::vector<SimThread*> workers;
    uint32_t next_processor = 1;
    uint32_t running = 0;  // threads in TState::Running
    SimThread* last_pick = nullptr;
    uint64_t wait_seq = 0;
    uint64_t event_seq = 0;
    bool stopping = false;
    bool deadlocked = false;
    // Free-running: threads asleep waiting for a spin lock; a release without Kernel::mu looks here
    // for whom to wake.
    alignas(64) std::atomic<uint32_t> spin_sleepers{0};
    // Threads in KeFlushQueuedDpcs: a DPC run without Kernel::mu looks here for whom to wake.
    std::atomic<uint32_t> dpc_flushers{0};

    alignas(64) std::map<EventKey, TimedEvent> events;
    std::map<CallbackId, std::pair<EventKey, std::function<void()>>> callbacks;  // not yet due
    std::deque<std::pair<CallbackId, std::function<void()>>> due_callbacks;
    CallbackId next_callback = 1;

    alignas(64) SourceTable interrupt_sources;

    alignas(64) std::deque<IO_WORKITEM*> work_queue;
    std::vector<KTIMER*> armed_timers;  // for the shutdown report

    uint64_t perf_last = 0;

    // trace
    std::vector<std::string> trace;
    uint64_t trace_hash = 1469598103934665603ULL;
    uint64_t trace_count = 0;
    // Every interrupt and DPC enters the trace: the deterministic machine, or one that was asked to
    // (MachineConfig::full_trace, echo_trace). Free-running otherwise, they run without Kernel::mu.
    bool trace_all = true;

    // Deterministic mode on fibers: every simulated thread runs on the OS thread that booted the machine.
    bool fibers = false;
    SimThread* current = nullptr;  // deterministic mode: the one thread running (holding the baton)

    bool deterministic() const { return config.mode == Mode::Deterministic; }
};

// The booted machine and the calling simulated thread (scheduler.cpp); machine.cpp sets them.
extern Kernel* g_machine;
extern thread_local SimThread* tls_self;
// The calling OS thread runs a processor context it borrowed (run_pending_here).
extern thread_local bool tls_borrowing;

// The machine (booting the default one when none is up). Never destroyed while booted.
Kernel& machine();
Kernel* machine_if_booted();
// The calling simulated thread, or nullptr for a thread the machine does not know.
SimThread* self();
// self(), recording a violation when the caller is not a simulated thread.
SimThread* self_checked(const char* routine);

// ---- scheduler (Kernel::mu held by the caller: `lk`) ----------------------------------------------
using Lock = std::unique_lock<SpinningMutex>;
void dispatch(Kernel& m);
// Blocks the calling thread with the wait already described in t (wait_kind, object, deadline); returns
// its wait status once woken and running again.
NTSTATUS block(Kernel& m, SimThread* t, Lock& lk);
// Makes a blocked thread ready with a status; cancels its timeout.
void wake(Kernel& m, SimThread* t, NTSTATUS status);
void switch_point(Kernel& m, SimThread* t, Lock& lk);
// Waits (lock held) until the scheduler lets t run: on fibers, runs the chosen thread meanwhile.
void wait_running(Kernel& m, SimThread* t, Lock& lk);
// Ends a simulated thread: checks what it still holds, wakes its joiners, passes the baton on. On fibers
// it does not return: the fiber leaves for the next thread.
void thread_exit(Kernel& m, SimThread* t, Lock& lk);
// Nothing left to do but what is timed for later (`waiter` itself not counted).
bool is_idle(Kernel& m, SimThread* waiter);
// The threads that are not idle and the processors' state, for deadlock and time-limit reports.
std::string describe_threads(Kernel& m);
// Adds a timed event; returns its key.
EventKey add_event(Kernel& m, uint64_t when, const TimedEvent& e);
void set_deadline(Kernel& m, SimThread* t, uint64_t when);
void wake_idle(Kernel& m, SimThread* t);  // a system thread waiting for work
// p's context, idle, for work queued on p: free-running, only when the work may run now and no thread
// runs as the context.
void wake_context(Kernel& m, Processor& p);
void trace_locked(Kernel& m, std::string text);
// Free-running mode: an interrupt pending on a processor whose owner is a running thread (not its
// context) waits for that owner to take it at its next switch point, on the owner's OS thread, instead
// of waking the context's.
bool interrupt_left_to_owner(Kernel& m, const Processor& p);
// Free-running mode: thread t (not a processor context, no spin lock held) runs the interrupts and DPCs
// pending on its processor itself, as the processor's context, when that context is idle. What they wake
// (t's own wait included) is ready when this returns.
void run_pending_here(Kernel& m, SimThread* t, Lock& lk);
// Runs (Kernel::mu let go, and not taken again) the work t put off while it held spin locks, once it
// holds none, or, with `anyway`, at a stall or pause, where a thread that polls waits for the device.
void run_deferred(SimThread* t, Lock& lk, bool anyway = false);
// Free-running, without Kernel::mu: thread t (a user thread holding no spin lock) owns its processor and
// lowers its IRQL below DISPATCH_LEVEL while DPCs are queued there; it hands the processor to them and
// runs them itself, as the processor's context, before it goes on at `irql`. False, having changed
// nothing, when the scheduler must decide (an interrupt waits, someone waits for the processor, the
// context is in use).
bool lower_into_dpcs_fast(Kernel& m, SimThread* t, KIRQL irql);
// Processor ownership when a thread's IRQL crosses DISPATCH_LEVEL.
void take_processor(Kernel& m, SimThread* t, Lock& lk);
void release_processor(Kernel& m, SimThread* t);
// Converts a kernel time-out (negative relative, positive absolute system time) to interrupt time.
uint64_t deadline_from(Kernel& m, int64_t timeout);

// ---- processor gate (kernel_internal.h users; Kernel::mu held but in the fast paths) ---------------
class GateLock {
public:
    explicit GateLock(Processor& p) : p_(p)
    {
        while (p_.gate.exchange(true, std::memory_order_acquire)) {
            while (p_.gate.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        }
    }
    ~GateLock() { p_.gate.store(false, std::memory_order_release); }
    GateLock(const GateLock&) = delete;
    GateLock& operator=(const GateLock&) = delete;

private:
    Processor& p_;
};
// After a change of p.dpcs or p.interrupts (gate held by the caller).
inline void note_pending_gated(Processor& p)
{
    p.dpc_count = uint32_t(p.dpcs.size());
    p.irq_count = uint32_t(p.interrupts.size());
    p.pending = !p.dpcs.empty() || !p.interrupts.empty();
}
inline void note_pending(Processor& p)
{
    GateLock g(p);
    note_pending_gated(p);
}
// Whether what is queued on p may want to run on a thread of p at `irql`: any interrupt, and DPCs below
// DISPATCH_LEVEL (at or above it they wait for the owner anyway). A look without the gate.
inline bool pending_for(const Processor& p, KIRQL irql)
{
    return p.irq_count != 0 || (irql < DISPATCH_LEVEL && p.dpc_count != 0);
}
// The processor whose ownership follows t's IRQL (nullptr for processor contexts and threads with none).
inline Processor* owned_processor(Kernel& m, SimThread* t)
{
    if (t->kind == ThreadKind::CpuContext || t->processor == kNoProcessor)
        return nullptr;
    return &m.procs[t->processor];
}

// ---- pieces implemented in the concern files ------------------------------------------------------
void fire_timer(Kernel& m, KTIMER* timer);                   // dpc_timer.cpp
void insert_dpc_locked(Kernel& m, KDPC* dpc, uint32_t processor);  // dpc_timer.cpp
void satisfy_waiters(Kernel& m, DISPATCHER_HEADER* object);  // sync.cpp
void release_all_locks(Kernel& m, SimThread* t);             // sync.cpp
// Reports mutexes `t` still owns where `where` ends (a thread, a work item); they stay owned.
void check_no_mutexes(SimThread* t, const char* where);       // sync.cpp
void run_work_item(Kernel& m, SimThread* worker, IO_WORKITEM* item, Lock& lk);  // workitem.cpp
std::vector<std::string> memory_leaks_and_free();  // memory.cpp: reports and frees what is left
std::vector<std::string> file_leaks_and_close();   // files.cpp
std::vector<std::string> irp_leaks_and_free();     // irp.cpp: IRPs never freed, then freed
std::vector<std::string> errorlog_leaks_and_free();  // debug.cpp
void reset_captures();                              // debug.cpp
void reset_memory(uint64_t seed);                   // memory.cpp
int64_t system_time(Kernel& m);                    // clock.cpp
// The real-time clock's thread (realtime_clock.cpp): started at boot when configured, stopped at shutdown.
void start_real_time_clock(Kernel& m);
void stop_real_time_clock(Kernel& m);

// Violation recording (rules.cpp); safe with or without Kernel::mu held.
void violation(Rule rule, const std::string& text);
void reset_violations();
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Pool used by the other routines (memory.cpp), subject to failure injection of `kind`.
void* pool_alloc(size_t bytes, ULONG tag, uint32_t kind, bool zero);
void pool_free(void* p);
bool should_fail(uint32_t kind, size_t size, ULONG tag);

}  // namespace sim::detail
