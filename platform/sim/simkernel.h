// Control API of the simulated kernel, for tests, tools and the other simulators (StorPort stand-in,
// device models). Product code never includes this header; it sees only platform/include.
//
// The machine: virtual processors with an IRQL each, a virtual 100-ns clock, system worker threads, one
// context per processor that runs interrupts and DPCs, and one device context that runs the callbacks
// device models schedule at virtual times. The thread that boots the machine becomes its "main" simulated
// thread (passive level, processor 0) and stays one until shutdown.
//
// Deterministic mode (default): only the holder of a single baton runs. Every simulated thread is a fiber
// on the OS thread that booted the machine (MachineConfig::fibers, the default; SIMKERNEL_FIBERS=0 in the
// environment overrides it), so passing the baton is a jump in user space; or, with fibers off, a real
// std::thread each that waits for the baton. Either way the same seed gives the same run. Switch points are waits, sleeps, stalls, spin-lock acquisition and contention, IRQL
// drops, event signals and DPC queuing at passive level; the next holder is drawn from a generator seeded
// by MachineConfig::seed, so a seed replays a run. When no thread can run, the clock jumps to the next
// timed event. A thread at DISPATCH_LEVEL or above keeps other passive threads and DPCs of its processor
// from running. Free-running mode: the same rules, but every thread that may run does run, for real; a
// thread runs its own processor's pending interrupts and DPCs itself (as that processor's context) at a
// switch point below their level holding no spin lock, or before it waits, and a processor's owner holding
// no spin lock takes its interrupts that way instead of being preempted.
//
// Every kernel routine must be called from a simulated thread (main, a spawned thread, or a context the
// kernel runs: DPC, interrupt, work item, device callback). Pending DPCs of a processor run before its
// passive threads go on, and pending interrupts before anything below their IRQL, as on hardware.
// A run that only periodic timers keep going while every thread waits for ever stops at
// MachineConfig::time_limit with a description of its threads; SIMKERNEL_TRACE=1 prints the trace live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ntddk.h"

namespace sim {

enum class Mode { Deterministic, FreeRunning };

// 100-ns units.
constexpr uint64_t kMillisecond = 10'000;
constexpr uint64_t kSecond = 10'000'000;
constexpr uint32_t kTimeIncrement = 156'250;          // KeQueryTimeIncrement: one clock tick
constexpr int64_t kPerformanceFrequency = 10'000'000;  // KeQueryPerformanceCounter counts per second
// System time at boot unless configured: 2026-01-05 00:00:00 UTC, in 100 ns since 1601-01-01.
constexpr int64_t kDefaultSystemTimeStart = 134120448000000000LL;
// How long run_until_idle and join let virtual time run before they give up.
constexpr uint64_t kDefaultRunLimit = 600 * kSecond;

// A clock start (interrupt time at boot) that puts the 32-bit product of tick count and time increment
// `ticks_before_wrap` ticks below its wrap at 2^32.
constexpr uint64_t clock_start_before_wrap(uint64_t ticks_before_wrap = 1)
{
    return ((uint64_t{1} << 32) / kTimeIncrement + 1 - ticks_before_wrap) * kTimeIncrement;
}

struct MachineConfig {
    uint32_t processors = 4;  // 1..64, one group
    uint32_t nodes = 1;       // NUMA nodes; processors are split into equal consecutive runs
    uint64_t seed = 1;
    Mode mode = Mode::Deterministic;
    // Deterministic mode: simulated threads as fibers on the booting OS thread (false: a std::thread each,
    // handing the baton over through the OS). Free-running mode always uses real threads.
    bool fibers = true;
    uint64_t clock_start = 0;                           // interrupt time at boot
    int64_t system_time_start = kDefaultSystemTimeStart;  // system time at boot
    int64_t local_time_offset = 0;                      // local time = system time + offset
    std::string file_root;     // "\DosDevices\F:\a\b" lands in <file_root>/F/a/b; empty: no files
    uint32_t worker_threads = 4;  // system worker threads running IO work items
    bool abort_on_violation = false;
    bool echo_debug_output = false;  // also copy captured debugger output to stderr (or SIMKERNEL_DEBUG_ECHO=1)
    bool echo_trace = false;         // also print each trace entry to stderr (or set SIMKERNEL_TRACE=1)
    size_t debug_line_limit = 1 << 18;  // captured debugger lines kept; older ones are dropped
    size_t trace_limit = 1 << 17;    // entries kept; the hash covers all of them
    // Free-running: trace every interrupt raised and run and every DPC queued and run, as the deterministic
    // machine always does. Off, those run without the scheduling lock and leave no entry (echo_trace
    // turns it on too).
    bool full_trace = false;
    // Virtual time since boot after which the run is taken to be stuck (periodic timers firing while every
    // thread waits for ever): the kernel describes its threads and aborts. 0: no limit.
    uint64_t time_limit = 24 * 3600 * kSecond;
    // The clock follows the host's monotonic clock instead of jumping to the next event when every thread
    // waits: waits and stalls take real time. For devices outside the machine that run in real time (an
    // emulator); free-running mode only (a deterministic machine boots with the virtual clock and a
    // violation). time_limit does not apply.
    bool real_time = false;
};

// ---- machine lifetime ----------------------------------------------------------------------------
// Boots a machine; the calling thread becomes its main thread. A machine already booted is shut down
// first. Kernel routines called before any boot boot a machine with the default configuration.
void boot(const MachineConfig& config = {});
bool booted();
const MachineConfig& config();

struct ShutdownReport {
    std::vector<std::string> leaks;    // pool blocks, mappings, MDLs, handles, queued work, armed timers
    std::vector<std::string> threads;  // simulated threads that had not finished (left blocked)
    bool clean() const { return leaks.empty() && threads.empty(); }
};
// Stops the machine (from its main thread): waits until work items, DPCs and interrupts are drained,
// stops the system threads, reports and frees what is left, and records each leak as a violation.
ShutdownReport shutdown();

// RAII wrapper: boots in the constructor, shuts down in the destructor unless shut down already.
class Machine {
public:
    explicit Machine(const MachineConfig& config = {}) { boot(config); }
    ~Machine()
    {
        if (!done_ && booted())
            sim::shutdown();
    }
    ShutdownReport shutdown()
    {
        done_ = true;
        return sim::shutdown();
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

private:
    bool done_ = false;
};

// ---- simulated threads ---------------------------------------------------------------------------
using ThreadId = uint32_t;
struct ThreadOptions {
    std::string name;    // empty: "t<id>"
    int processor = -1;  // -1: the next processor in turn
};

// Starts a simulated thread at passive level. It runs when the scheduler lets it.
ThreadId spawn(std::function<void()> fn, ThreadOptions options = {});
// Blocks the calling simulated thread until thread `id` is done; false when `limit` of virtual time
// passed or the machine deadlocked first.
bool join(ThreadId id, uint64_t limit = kDefaultRunLimit);
// Blocks the calling thread (normally main) until every spawned thread is done and no DPC, interrupt,
// work item or due device callback is left. Timers and callbacks set for later do not count. false on
// deadlock (every thread blocked and nothing timed left) or when `limit` of virtual time passed.
bool run_until_idle(uint64_t limit = kDefaultRunLimit);
// spawn + run_until_idle.
bool run(std::function<void()> fn, ThreadOptions options = {});
// Lets `duration` of virtual time pass for the caller while everything else runs.
void run_for(uint64_t duration);
// A switch point.
void yield();
bool in_simulated_thread();
std::string current_thread_name();

// ---- time ----------------------------------------------------------------------------------------
uint64_t now();  // interrupt time: 100-ns units since boot plus the clock start

// Runs `fn` in the device context at virtual time `when` (now if already past). Device models use this
// for delays; callbacks due at one time run in the order they were scheduled. The device context belongs
// to no processor and runs one callback at a time: a callback should not block (it would hold up every
// later callback); it may raise interrupts, schedule callbacks and signal events.
using CallbackId = uint64_t;
CallbackId schedule_at(uint64_t when, std::function<void()> fn);
CallbackId schedule_after(uint64_t delay, std::function<void()> fn);
bool cancel_callback(CallbackId id);  // false when it already ran or never existed
// Work a device starts when the driver touches it (a doorbell) that real hardware would do on its own
// time. Free-running, a caller holding spin locks has it run on its own OS thread once it holds none (or
// when it stalls or pauses, polling for the device), so that it does not lengthen the driver's locked
// sections; otherwise it runs at once. The deterministic machine always runs it at once.
void run_when_unlocked(std::function<void()> fn);

// ---- interrupts ----------------------------------------------------------------------------------
// A device interrupt source: raise() makes `isr` run at `irql` (above DISPATCH_LEVEL) in the context of
// a processor, as soon as that processor's IRQL is below it. Raising a source already pending on that
// processor is coalesced (edge-triggered).
using InterruptId = uint32_t;
InterruptId register_interrupt(std::string name, KIRQL irql, std::function<void()> isr);
void unregister_interrupt(InterruptId id);
void raise_interrupt(InterruptId id, uint32_t processor);
uint64_t interrupts_delivered(InterruptId id);

// ---- captured output -----------------------------------------------------------------------------
struct DebugLine {
    enum class Source { DbgPrint, DbgPrintEx, StorPort } source;
    uint32_t component;  // DbgPrintEx's component id
    uint32_t level;      // DbgPrintEx's or StorPortDebugPrint's level
    std::string text;    // as formatted (cut at 512 bytes, as the debugger does)
    uint64_t time;
};
std::vector<DebugLine> debug_lines();
std::string debug_text();  // every captured text, concatenated
void clear_debug_lines();
uint64_t debug_lines_dropped();  // lines dropped because the limit was reached
// The debugger's filter: DbgPrintEx and StorPortDebugPrint lines of a level above `max_level` are dropped
// before they are formatted, as the kernel's filter drops them when no debugger asks for them. Every
// level is kept by default and again after each boot; DbgPrint, assertions and the error log always are.
void set_debug_filter_level(uint32_t max_level);
// Runs with each captured line's text in the printing thread, after the line is kept and outside every
// lock of the kernel's, before the print returns: a test stops a thread at the line of its choosing (it
// may wait there at passive level). Empty: none; every boot clears it.
void set_debug_line_hook(std::function<void(const std::string&)> hook);
constexpr uint32_t kDebugKeepEveryLevel = 0xFFFFFFFFu;

struct Assertion {
    std::string expression, file, message;
    uint32_t line;
};
std::vector<Assertion> assertions();  // RtlAssert calls
void clear_assertions();
// Failed asserts since the process started (never reset, also not by a new machine): the tests' listener
// fails a test during which this grew, unless the test acknowledged them (it broke a contract on purpose).
uint64_t failed_asserts_total();
void acknowledge_failed_asserts();
uint64_t failed_asserts_acknowledged();
// A fuzz run has no test to fail: with this set, a failed assert ends the process at once (abort), after
// its place is printed.
void set_abort_on_failed_assert(bool abort);
uint32_t breakpoints();  // DbgBreakPoint calls

struct ErrorLogEntry {
    const void* io_object;
    IO_ERROR_LOG_PACKET packet;           // header fields (DumpData[0] included)
    std::vector<uint8_t> bytes;           // the whole entry as written
    std::vector<std::u16string> strings;  // insertion strings
    std::vector<std::string> strings_narrow;  // the same, each UTF-16 unit narrowed (ASCII text)
    uint64_t time;
};
std::vector<ErrorLogEntry> error_log();
void clear_error_log();

// ---- rule checker --------------------------------------------------------------------------------
enum class Rule {
    WaitAtRaisedIrql,
    WaitHoldingSpinLock,
    RecursiveSpinLock,
    SpinLockNotHeld,
    BadIrql,              // raise to lower, lower to higher, a routine called above its IRQL
    WorkItemQueuedTwice,
    WorkItemMisuse,       // freed or uninitialised while queued
    PoolMisuse,           // bad free, tag mismatch
    PoolLeak,
    MappingLeak,
    MdlLeak,
    HandleLeak,
    LeftAtShutdown,       // queued work, armed timers, unfinished threads, error-log entries never written
    ThreadExitRaised,     // a thread, DPC or work item ended at raised IRQL or holding a spin lock
    Deadlock,
    ForeignThread,        // a kernel routine called from a thread the machine does not know
    StorPort,             // rules of the StorPort stand-in
    FailedAssert,         // a driver's ASSERT / NT_ASSERT / QX_ASSERT that did not hold
    IrpMisuse,            // completed twice, freed while a driver holds it, completed above DISPATCH_LEVEL,
                          // run out of stack locations, completed to its top with nobody to take it back
    IrpLeak,              // an IRP never freed at shutdown
    UnmappedMemory,       // a physical address asked of memory the port does not know (stack, static data,
                          // memory given back): a device would transfer to or from the wrong place
    Other,
};
const char* rule_name(Rule rule);
// Whether the calling simulated thread holds `lock` (for the other simulators' rules).
bool current_thread_holds(const KSPIN_LOCK* lock);
struct Violation {
    Rule rule;
    std::string text;
    uint64_t time;
    std::string thread;
};
std::vector<Violation> violations();
size_t violation_count(Rule rule);
void clear_violations();
// For the other simulators (StorPort stand-in, device models).
void report_violation(Rule rule, const std::string& text);
void set_abort_on_violation(bool abort);
// Violations of a rule since the process started (never reset, also not by clear_violations or a new
// machine), and the total when a test last acknowledged them: the tests' listener fails a test during
// which the total of a rule that marks a driver fault (UnmappedMemory) grew, unless the test acknowledged
// it (it handed the port such memory on purpose, to see the refusal).
uint64_t violations_total(Rule rule);
void acknowledge_violations(Rule rule);
uint64_t violations_acknowledged(Rule rule);

// ---- scheduling trace ----------------------------------------------------------------------------
// One entry per scheduling event (switch, clock jump, DPC, interrupt, work item, callback); the same seed
// and program give the same trace in deterministic mode. Free-running, interrupts, DPCs and device
// callbacks are traced only with MachineConfig::full_trace or echo_trace.
std::vector<std::string> trace();
uint64_t trace_hash();
// Free-running machine: ns that its threads have spun, since boot, for spin locks another thread held
// (waits that went on to sleep count their spin only). What processors lose to meeting in a lock.
uint64_t spin_wait_ns();
void trace_event(const std::string& text);  // other simulators add their own events

// ---- allocation failure injection ----------------------------------------------------------------
enum AllocKind : uint32_t {
    kAllocPool = 1,            // ExAllocatePool*, StorPortAllocatePool, pool taken by other routines
    kAllocMdlPages = 2,        // MmAllocatePagesForMdlEx
    kAllocMappingAddress = 4,  // MmAllocateMappingAddress
    kAllocContiguous = 8,      // MmAllocateContiguousMemorySpecifyCache
    kAllocMdl = 16,            // IoAllocateMdl
    kAllocErrorLog = 32,       // IoAllocateErrorLogEntry
    kAllocWorkItem = 64,       // IoAllocateWorkItem
    kAllocAny = 0xFFFFFFFF,
};
struct FailRule {
    uint32_t kinds = kAllocAny;
    uint64_t nth = 0;  // fail the nth matching allocation from now (1-based); 0: every matching one
    bool match_tag = false;
    ULONG tag = 0;
    size_t min_size = 0;
    size_t max_size = std::numeric_limits<size_t>::max();
    uint64_t times = 1;  // how many failures before the rule is spent; 0: never spent
    // MmAllocatePagesForMdlEx only: instead of failing, give an MDL over fewer pages than asked (as the
    // kernel does when memory is short).
    bool partial = false;
};
int add_fail_rule(const FailRule& rule);  // returns an id for remove_fail_rule
void remove_fail_rule(int id);
void clear_fail_rules();
uint64_t injected_failures();
// Shorthands.
int fail_nth_allocation(uint64_t n, uint32_t kinds = kAllocAny);
int fail_allocations_with_tag(ULONG tag, uint64_t times = 0);
int fail_allocations_of_size(size_t min_size, size_t max_size = std::numeric_limits<size_t>::max(),
                             uint64_t times = 0);

// A pool tag as the four characters it shows in memory ("qxtd").
constexpr ULONG tag(const char (&s)[5])
{
    return ULONG(uint8_t(s[0])) | ULONG(uint8_t(s[1])) << 8 | ULONG(uint8_t(s[2])) << 16 |
           ULONG(uint8_t(s[3])) << 24;
}

// ---- boot disk -----------------------------------------------------------------------------------
// What IoGetBootDiskInformation reports; until a test chooses a boot disk it fails (STATUS_UNSUCCESSFUL),
// as on a machine that booted from no disk the kernel knows. Cleared at boot.
void set_boot_disk(const BOOTDISK_INFORMATION_EX& info);
void clear_boot_disk();
uint64_t boot_disk_queries();  // IoGetBootDiskInformation calls since boot

// ---- memory statistics ---------------------------------------------------------------------------
struct PoolStats {
    size_t blocks;         // live pool blocks
    uint64_t bytes;        // their bytes
    uint64_t allocations;  // successful allocations since boot
    uint64_t frees;
};
PoolStats pool_stats();
size_t pool_blocks_with_tag(ULONG tag);
size_t live_mappings();  // reserved mapping addresses not freed
size_t live_mdls();      // MDLs not freed (IoAllocateMdl and MmAllocatePagesForMdlEx)
// Gives back to the host the heap pages a machine's driver freed, which the kernel keeps for the next
// machine's (no machine booted). They are shared mappings: a process that forks after running a machine
// gives them back first, or its children would write into each other's heaps.
void release_kept_memory();

// ---- the UUID service (ExUuidCreate) ---------------------------------------------------------------
// Without a script every call succeeds with a version-4 UUID from a generator seeded by the machine's
// seed. A script answers the next calls in order, one step each: its status, and its 16 bytes (copied to
// the caller as they stand) or, without a value, the generator's. The script outlives a reboot until it
// is spent or cleared.
struct UuidStep {
    NTSTATUS status = STATUS_SUCCESS;
    bool has_value = false;
    uint8_t value[16] = {};
};
void script_uuids(std::vector<UuidStep> steps);
void clear_uuid_script();
uint64_t uuid_calls();  // ExUuidCreate calls since the process started

}  // namespace sim
