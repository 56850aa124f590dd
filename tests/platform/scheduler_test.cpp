// The scheduler: running threads to completion, determinism by seed, virtual time, processor ownership
// at DISPATCH_LEVEL, interrupts, device callbacks, deadlock detection and free-running mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simkernel.h"

namespace {

// Boots a simulated machine from a seed and a processor count, runs small kernel workloads on it,
// and compares recorded events, virtual time and rule violations with what the scheduler promises.
// Work enters as spawned threads, DPCs, timers, registered interrupts or scheduled callbacks, and
// moves on when main calls run_until_idle, run_for or join, or itself waits, stalls or yields.
// Routines without captures reach their test through statics or a context pointer, so that state
// has to be set up again on each run. Results that belong to the machine, such as the trace, are
// read before shutdown. Some tests switch to free-running mode, where they check counts and
// exclusion and not an exact order.
sim::MachineConfig config(uint64_t seed = 1, uint32_t processors = 4)
{
    sim::MachineConfig c;
    c.seed = seed;
    c.processors = processors;
    return c;
}

TEST(KernelScheduler, RunsPassiveThreadsToCompletion)
{
    sim::Machine m(config());
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i)
        sim::spawn([&order, i] {
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            order.push_back("t" + std::to_string(i));
        });
    EXPECT_TRUE(sim::run_until_idle());
    // Which thread finishes first is up to the seed's schedule, so only the number of entries is
    // checked.
    EXPECT_EQ(order.size(), 3u);
    EXPECT_TRUE(m.shutdown().clean());
    EXPECT_TRUE(sim::violations().empty());
}

TEST(KernelScheduler, JoinWaitsForOneThread)
{
    sim::Machine m(config());
    bool done = false;
    sim::ThreadId id = sim::spawn([&] {
        LARGE_INTEGER d;
        // A negative due time is relative and in 100 ns units. sim::now() uses the same units, so
        // a sleep begun at time 0 ends at exactly 5 * kMillisecond.
        d.QuadPart = -int64_t(5 * sim::kMillisecond);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        done = true;
    });
    EXPECT_TRUE(sim::join(id));
    EXPECT_TRUE(done);
    EXPECT_EQ(sim::now(), 5 * sim::kMillisecond);
}

// A workload with many switch points: threads taking a spin lock and signalling each other.
std::pair<std::vector<std::string>, std::vector<int>> interleaving(uint64_t seed)
{
    sim::Machine m(config(seed));
    std::vector<int> order;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (int i = 0; i < 4; ++i)
        sim::spawn([&, i] {
            for (int k = 0; k < 5; ++k) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                order.push_back(i);
                KeReleaseSpinLock(&lock, old);
                // The stall is a switch point outside the lock. It differs per thread, 1 to 4
                // microseconds, so the threads drift apart and the seed has many orders to choose
                // from.
                KeStallExecutionProcessor(1 + i);
            }
        });
    EXPECT_TRUE(sim::run_until_idle());
    // Both parts are copied out while the machine still exists; it goes away when this function
    // returns.
    return {sim::trace(), order};
}

TEST(KernelScheduler, SameSeedGivesSameTraceAndDifferentSeedsExploreOthers)
{
    auto a = interleaving(42);
    auto b = interleaving(42);
    EXPECT_EQ(a.first, b.first);
    // The trace covers the scheduler's decisions and the order covers what the workload saw of
    // them; a repeated seed has to reproduce both.
    EXPECT_EQ(a.second, b.second);
    std::set<std::vector<int>> orders;
    for (uint64_t seed = 1; seed <= 8; ++seed)
        orders.insert(interleaving(seed).second);
    // At least four of the eight seeds must give a distinct order. Some may coincide, so asking
    // for eight would be too strict.
    EXPECT_GT(orders.size(), 3u);
}

// Everything at once: threads, a periodic timer DPC that queues a work item, interrupts from a device
// callback, one shared spin lock. Returns the trace and the order in which the lock was taken.
struct MixedRun {
    std::vector<std::string> trace;
    std::vector<int> order;
    // Counts of timer DPCs, work items and interrupt routines that ran. They are changed under the
    // lock in mixed().
    int dpcs = 0, items = 0, isrs = 0;
};

// Runs the combined workload once on a machine built from c and returns a copy of the static
// result, so a later call cannot change a run the caller kept.
MixedRun mixed(sim::MachineConfig c)
{
    // The DPC, work item and interrupt routines capture nothing, so the state they share is
    // static. It outlives the call, which is why r is reset before each run.
    static MixedRun r;
    static KSPIN_LOCK lock;
    static KTIMER timer;
    static KDPC dpc;
    alignas(16) static unsigned char item_storage[sizeof(IO_WORKITEM)];
    r = MixedRun{};
    sim::Machine m(c);
    KeInitializeSpinLock(&lock);
    auto take = [](int who) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        r.order.push_back(who);
        KeReleaseSpinLock(&lock, old);
    };
    auto* item = reinterpret_cast<PIO_WORKITEM>(item_storage);
    IoInitializeWorkItem(nullptr, item);
    // Each expiry records 100 and queues the work item again until three items have run, so three
    // items need at least three DPCs. The item travels as the DPC's context.
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID ctx, PVOID, PVOID) {
            KeAcquireSpinLockAtDpcLevel(&lock);
            r.order.push_back(100);
            ++r.dpcs;
            KeReleaseSpinLockFromDpcLevel(&lock);
            if (r.items < 3)
                IoQueueWorkItem(
                    static_cast<PIO_WORKITEM>(ctx),
                    [](PDEVICE_OBJECT, PVOID) {
                        KIRQL old;
                        KeAcquireSpinLock(&lock, &old);
                        r.order.push_back(200);
                        ++r.items;
                        KeReleaseSpinLock(&lock, old);
                    },
                    DelayedWorkQueue, nullptr);
        },
        item);
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    // First expiry after 20 units of 100 ns, that is 2 microseconds; the period passed below is in
    // milliseconds, so it then fires every 1 ms.
    due.QuadPart = -20;
    KeSetTimerEx(&timer, due, 1, &dpc);
    sim::InterruptId irq = sim::register_interrupt("dev", 5, [] {
        KeAcquireSpinLockAtDpcLevel(&lock);
        r.order.push_back(300);
        ++r.isrs;
        KeReleaseSpinLockFromDpcLevel(&lock);
    });
    // Four interrupts, at 5000, 10000, 15000 and 20000 units after now, so 0.5 to 2 ms. They are
    // far enough apart not to coalesce, hence the expected count of 4.
    for (int k = 0; k < 4; ++k)
        sim::schedule_after(5000 * (k + 1), [irq, k] { sim::raise_interrupt(irq, uint32_t(k)); });
    for (int i = 0; i < 3; ++i)
        sim::spawn([take, i] {
            for (int k = 0; k < 20; ++k) {
                take(i);
                // Stalls of 1, 8 and 15 microseconds let the three threads fall out of step
                // between their 20 turns at the lock.
                KeStallExecutionProcessor(1 + i * 7);
            }
        });
    EXPECT_TRUE(sim::run_until_idle());
    // Idle does not wait for callbacks that are due later, so time is moved on explicitly. 5 ms
    // covers the last interrupt at 2 ms and several timer periods.
    sim::run_for(5 * sim::kMillisecond);
    // The order matters: cancelling stops new expiries, flushing finishes DPCs already queued, and
    // the idle run after that lets a work item queued by the last DPC complete.
    KeCancelTimer(&timer);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(sim::run_until_idle());
    r.trace = sim::trace();
    EXPECT_TRUE(m.shutdown().clean());
    EXPECT_TRUE(sim::violations().empty());
    return r;
}

TEST(KernelScheduler, MixedWorkloadIsReproducibleBySeed)
{
    sim::MachineConfig c = config(11);
    MixedRun a = mixed(c), b = mixed(c);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_EQ(a.order, b.order);
    EXPECT_EQ(a.isrs, 4);
    EXPECT_EQ(a.items, 3);
    c.seed = 12;
    // The new seed changes nothing but the schedule, so a different lock order shows that the seed
    // really steers the run.
    EXPECT_NE(mixed(c).order, a.order);
    MixedRun one = mixed(config(11, 1));  // everything shares one processor
    EXPECT_EQ(one.isrs, 4);
    EXPECT_EQ(one.items, 3);
}

TEST(KernelScheduler, MixedWorkloadInFreeRunningMode)
{
    sim::MachineConfig c = config(11);
    c.mode = sim::Mode::FreeRunning;
    MixedRun a = mixed(c);
    EXPECT_EQ(a.isrs, 4);
    EXPECT_EQ(a.items, 3);
    // The number of expiries depends on timing here, so only the lower bound is fixed: each of the
    // three items was queued by a DPC of its own.
    EXPECT_GE(a.dpcs, 3);
    // Thread 0 records its number once per pass, 20 in all, however the others interleave with it.
    EXPECT_EQ(std::count(a.order.begin(), a.order.end(), 0), 20);
}

TEST(KernelScheduler, ClockJumpsToTheNextTimedEventWhenAllBlock)
{
    sim::Machine m(config());
    std::vector<uint64_t> woke;
    // Started out of order on purpose: the wake times must come back sorted as 10, 20, 30 ms. Each
    // is exact because the clock jumps to the next due time and running code adds nothing to it
    // here.
    for (int ms : {30, 10, 20})
        sim::spawn([&woke, ms] {
            LARGE_INTEGER d;
            d.QuadPart = -int64_t(ms * sim::kMillisecond);
            KeDelayExecutionThread(KernelMode, FALSE, &d);
            woke.push_back(sim::now());
        });
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(woke, (std::vector<uint64_t>{10 * sim::kMillisecond, 20 * sim::kMillisecond, 30 * sim::kMillisecond}));
}

TEST(KernelScheduler, DispatchLevelThreadHoldsItsProcessorAgainstDpcsAndThreads)
{
    sim::Machine m(config(3, 2));
    std::vector<std::string> events;
    static KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { static_cast<std::vector<std::string>*>(ctx)->push_back("dpc"); },
        &events);
    // The DPC is aimed at the processor the raised thread is pinned to. On the other processor it
    // could run at once and the test would show nothing.
    KeSetTargetProcessorDpc(&dpc, 1);
    sim::ThreadOptions on1;
    on1.processor = 1;
    sim::spawn(
        [&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            events.push_back("raised");
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            // Pinned to the same processor, the new thread also has to wait, since its creator
            // gives the processor up only after lowering its IRQL.
            sim::spawn([&] { events.push_back("passive"); }, on1);
            for (int i = 0; i < 10; ++i)
                KeStallExecutionProcessor(10);  // switch points: neither the DPC nor the thread may run
            events.push_back("lowering");
            KeLowerIrql(old);
        },
        on1);
    EXPECT_TRUE(sim::run_until_idle());
    // A fatal check, because the lines below index into the vector. The DPC and the passive thread
    // fill the last two places, and their relative order is left open.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "raised");
    EXPECT_EQ(events[1], "lowering");
}

TEST(KernelScheduler, InterruptRunsAtDeviceIrqlOnItsProcessorAndCoalesces)
{
    sim::Machine m(config());
    struct Seen {
        KIRQL irql;
        ULONG cpu;
    };
    std::vector<Seen> seen;
    sim::InterruptId id = sim::register_interrupt("msix0", 7, [&] {
        seen.push_back({KeGetCurrentIrql(), KeGetCurrentProcessorNumber()});
    });
    // Both raises happen inside one callback, so the routine cannot run between them and the
    // second finds the first still pending.
    sim::schedule_after(100, [&] {
        sim::raise_interrupt(id, 2);
        sim::raise_interrupt(id, 2);  // still pending: one delivery
    });
    sim::run_for(1000);
    // Fatal, since seen[0] is read next. The routine must have run at the registered level 7 and
    // on processor 2, the one named in the raise.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].irql, 7);
    EXPECT_EQ(seen[0].cpu, 2u);
    EXPECT_EQ(sim::interrupts_delivered(id), 1u);
}

TEST(KernelScheduler, InterruptPreemptsDispatchLevelButItsDpcWaitsForTheIrqlDrop)
{
    sim::Machine m(config(5, 2));
    static std::vector<std::string> events;
    // The vector is static for the routines' sake and would keep its entries if the test were
    // repeated in one process.
    events.clear();
    static KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { events.push_back("dpc"); }, nullptr);
    sim::InterruptId irq = sim::register_interrupt("dev", 6, [] {
        events.push_back("isr");
        KeInsertQueueDpc(&dpc, nullptr, nullptr);  // on the interrupted processor
    });
    sim::ThreadOptions on1;
    on1.processor = 1;
    sim::spawn(
        [irq] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // Due 10 units (1 microsecond) from now, so it lands inside the 100 microsecond stall
            // while this processor is at DISPATCH_LEVEL.
            sim::schedule_after(10, [irq] { sim::raise_interrupt(irq, 1); });
            KeStallExecutionProcessor(100);
            events.push_back("stall done");
            KeLowerIrql(old);
            events.push_back("lowered");
        },
        on1);
    EXPECT_TRUE(sim::run_until_idle());
    // Level 6 is above DISPATCH_LEVEL, so the routine cuts into the stall. Its DPC is held back
    // until KeLowerIrql, which runs it before returning, so "dpc" comes ahead of "lowered".
    EXPECT_EQ(events, (std::vector<std::string>{"isr", "stall done", "dpc", "lowered"}));
}

TEST(KernelScheduler, InterruptHeldOffByARaisedIrqlRunsWhenItDrops)
{
    sim::Machine m(config());
    std::vector<std::string> events;
    sim::InterruptId irq = sim::register_interrupt("dev", 5, [&] { events.push_back("isr"); });
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    // Aimed at processor 0, where main has to be running for its HIGH_LEVEL to hold the interrupt
    // off. It stays pending and is not lost.
    sim::raise_interrupt(irq, 0);
    events.push_back("high");
    KeLowerIrql(DISPATCH_LEVEL);  // below the device's level: the interrupt comes in here
    events.push_back("dispatch");
    // old still holds the level from before the raise to HIGH_LEVEL, so this second step ends the
    // raise completely.
    KeLowerIrql(old);
    EXPECT_EQ(events, (std::vector<std::string>{"high", "isr", "dispatch"}));
}

TEST(KernelScheduler, DeviceCallbacksRunAtTheirTimesInOrder)
{
    sim::Machine m(config());
    std::vector<std::pair<int, uint64_t>> ran;
    sim::schedule_at(500, [&] { ran.push_back({2, sim::now()}); });
    sim::schedule_at(200, [&] { ran.push_back({1, sim::now()}); });
    sim::CallbackId gone = sim::schedule_at(300, [&] { ran.push_back({9, sim::now()}); });
    sim::schedule_at(500, [&] { ran.push_back({3, sim::now()}); });
    EXPECT_TRUE(sim::cancel_callback(gone));
    // A callback can be cancelled once; the second attempt finds nothing and says so.
    EXPECT_FALSE(sim::cancel_callback(gone));
    bool now_ran = false;
    sim::schedule_at(0, [&] { now_ran = true; });  // already due: runs before the machine is idle
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_TRUE(now_ran);
    // The callbacks at 200 and 500 are still outstanding, yet the clock has not moved: future
    // callbacks alone do not keep the machine from being idle.
    EXPECT_EQ(sim::now(), 0u);
    sim::run_for(1000);
    // The two callbacks due at 500 run in the order they were scheduled, 2 before 3, and the
    // cancelled 9 is absent.
    EXPECT_EQ(ran, (std::vector<std::pair<int, uint64_t>>{{1, 200}, {2, 500}, {3, 500}}));
    // run_for spends its whole span, even though the last callback was at 500.
    EXPECT_EQ(sim::now(), 1000u);
}

TEST(KernelScheduler, DeadlockIsReportedAndRunUntilIdleGivesUp)
{
    sim::Machine m(config());
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // No timeout and nobody to set the event: with no timed event left that could wake the thread,
    // the scheduler can tell that it is stuck.
    sim::spawn([] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, {"stuck", -1});
    EXPECT_FALSE(sim::run_until_idle());
    EXPECT_EQ(sim::violation_count(sim::Rule::Deadlock), 1u);
    // Let it finish so the machine shuts down cleanly.
    KeSetEvent(&never, 0, FALSE);
    EXPECT_TRUE(sim::run_until_idle());
    // The report is clean although a Deadlock violation was recorded, so a clean shutdown and an
    // empty violation list are separate checks.
    EXPECT_TRUE(m.shutdown().clean());
}

TEST(KernelScheduler, SpinningWithYieldLetsTimedEventsHappen)
{
    sim::Machine m(config());
    bool flag = false;
    sim::schedule_after(1000, [&] { flag = true; });
    // Main never blocks here, so YieldProcessor is what lets virtual time reach the callback. The
    // atomic load keeps the compiler from reading the flag once and looping forever.
    while (!__atomic_load_n(&flag, __ATOMIC_SEQ_CST))
        YieldProcessor();
    EXPECT_GE(sim::now(), 1000u);
    // Main must notice the flag within one time unit of the callback, so the spinning may not make
    // the clock run ahead.
    EXPECT_LE(sim::now(), 1001u);
}

TEST(KernelScheduler, RunKeptAliveOnlyByPeriodicTimersStopsAtTheTimeLimit)
{
    // The threadsafe style starts the test binary afresh for the child, so the child does not
    // inherit the state of threads left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The timer first fires after 1 ms and then every 5 ms, so there is always a next event and
    // the wait never counts as a deadlock. The 10 s limit of virtual time is what ends it, and the
    // message must show what main was waiting for.
    EXPECT_DEATH(
        {
            sim::MachineConfig c = config();
            c.time_limit = 10 * sim::kSecond;
            sim::boot(c);
            static KTIMER timer;
            KeInitializeTimer(&timer);
            LARGE_INTEGER due;
            due.QuadPart = -int64_t(sim::kMillisecond);
            KeSetTimerEx(&timer, due, 5, nullptr);
            static KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "ran past the limit.*main: object");
}

TEST(KernelScheduler, ShutdownReportsAThreadThatNeverEnds)
{
    sim::boot(config());
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    sim::spawn([] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, {"forever", -1});
    // Called without run_until_idle, which would report the stuck thread as a deadlock. Shutdown
    // has to return by itself, name the thread and leave no machine booted.
    sim::ShutdownReport r = sim::shutdown();
    EXPECT_EQ(r.threads, std::vector<std::string>{"forever"});
    EXPECT_FALSE(sim::booted());
}

TEST(KernelScheduler, FreeRunningModeKeepsMutualExclusion)
{
    sim::MachineConfig c = config(7, 2);  // two threads per processor: they contend for it, too
    c.mode = sim::Mode::FreeRunning;
    sim::Machine m(c);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    int64_t counter = 0;  // guarded by the spin lock only
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 4; ++i)
        sim::spawn([&] {
            for (int k = 0; k < 200; ++k) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                // fetch_add returns the value from before the addition, so anything but 0 means
                // another thread is between the acquire and the release.
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                ++counter;
                inside.fetch_sub(1);
                KeReleaseSpinLock(&lock, old);
                // True for k = 0, 50, 100 and 150, so each thread pauses four times outside the
                // lock.
                if (k % 50 == 0)
                    KeStallExecutionProcessor(5);
            }
        });
    LARGE_INTEGER d;
    d.QuadPart = -int64_t(sim::kSecond);
    KeDelayExecutionThread(KernelMode, FALSE, &d);  // virtual time also passes in this mode
    EXPECT_TRUE(sim::run_until_idle());
    // Four threads times 200 additions. The counter is not atomic, so a gap in the exclusion could
    // lose an increment.
    EXPECT_EQ(counter, 800);
    EXPECT_FALSE(overlap);
    EXPECT_GE(sim::now(), sim::kSecond);
    EXPECT_TRUE(m.shutdown().clean());
    EXPECT_TRUE(sim::violations().empty());
}

// Free-running, the time a thread spins for a spin lock that another holds is counted, and only that.
TEST(KernelScheduler, FreeRunningCountsTheSpinForAHeldSpinLock)
{
    sim::MachineConfig c = config(7, 2);
    c.mode = sim::Mode::FreeRunning;
    sim::Machine m(c);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The counter may already be above zero, so everything below is measured against this value.
    const uint64_t before = sim::spin_wait_ns();
    sim::join(sim::spawn([&] {
        for (int k = 0; k < 1000; ++k) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeReleaseSpinLock(&lock, old);
        }
    }));
    EXPECT_EQ(sim::spin_wait_ns(), before) << "a lock nobody else holds costs no spin";

    // The holder keeps the lock until the waiter's spin has been counted (it gave up spinning and went on
    // to sleep), then a while longer: that sleep must not count.
    std::atomic<bool> held{false};
    constexpr auto kSleepingHold = std::chrono::milliseconds(200);
    // A bound in real time: if the spin is never counted, the holder lets go after 30 s and the
    // test fails instead of hanging.
    constexpr auto kGiveUp = std::chrono::seconds(30);
    sim::ThreadOptions first, second;
    // Separate processors are needed. The holder stays at DISPATCH_LEVEL, so a waiter on the same
    // processor would never get to try the lock.
    first.processor = 0;
    second.processor = 1;
    bool counted = false;
    sim::ThreadId holder = sim::spawn([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        held = true;
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (!counted && std::chrono::steady_clock::now() < give_up)
            counted = sim::spin_wait_ns() != before;
        // Burns real time in a loop, because a thread that holds a spin lock may not sleep.
        for (auto until = std::chrono::steady_clock::now() + kSleepingHold; std::chrono::steady_clock::now() < until;) {
        }
        KeReleaseSpinLock(&lock, old);
    }, first);
    sim::ThreadId waiter = sim::spawn([&] {
        // Waits until the holder owns the lock, so that the acquire below is sure to find it
        // taken.
        while (!held) {
        }
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }, second);
    sim::join(holder);
    sim::join(waiter);
    EXPECT_TRUE(counted) << "the waiter's spin was counted while the lock was held";
    // The holder kept the lock for 200 ms after the spin was counted. Had the waiter's sleep been
    // added, the difference would reach 200,000,000 ns or more.
    EXPECT_LT(sim::spin_wait_ns() - before, uint64_t(std::chrono::nanoseconds(kSleepingHold).count()))
        << "the waiter's sleep is not counted";
    EXPECT_TRUE(m.shutdown().clean());
}

// Free-running, a thread that raises an interrupt for its own processor runs the routine itself, and the
// DPC it queues when it lowers its IRQL: the rules hold as on the context's own thread.
struct OwnInterrupts {
    static constexpr int kProcessors = 2;
    static constexpr int kRounds = 300;
    static constexpr KIRQL kDeviceIrql = 6;
    struct PerCpu {
        KDPC dpc;
        sim::InterruptId irq = 0;
        // True while the raising thread is at DISPATCH_LEVEL. A DPC that sees it set has run too
        // early on that processor.
        std::atomic<bool> raiser_at_dispatch{false};
        // bad counts routine calls that saw a wrong level, processor or moment; on_raiser counts
        // interrupt routines that ran on the raising thread itself.
        std::atomic<int> isrs{0}, dpcs{0}, on_raiser{0}, bad{0};
        std::thread::id raiser;
        uint64_t delivered = 0;
    } cpu[kProcessors];
    uint64_t trace_isrs = 0;

    static void dpc_routine(PKDPC, PVOID ctx, PVOID, PVOID)
    {
        auto* c = static_cast<PerCpu*>(ctx);
        // The whole || expression is added as 0 or 1, so a call that breaks both conditions counts
        // once.
        c->bad += KeGetCurrentIrql() != DISPATCH_LEVEL || c->raiser_at_dispatch;
        ++c->dpcs;
    }

    void run(sim::MachineConfig mc)
    {
        mc.mode = sim::Mode::FreeRunning;
        mc.processors = kProcessors;
        sim::Machine m(mc);
        for (int i = 0; i < kProcessors; ++i) {
            PerCpu* c = &cpu[i];
            KeInitializeDpc(&c->dpc, dpc_routine, c);
            c->irq = sim::register_interrupt("own" + std::to_string(i), kDeviceIrql, [c, i] {
                c->bad += KeGetCurrentIrql() != kDeviceIrql || KeGetCurrentProcessorNumber() != ULONG(i);
                c->on_raiser += std::this_thread::get_id() == c->raiser;
                ++c->isrs;
                // A DPC that is already queued is not queued again, so there may be fewer DPCs
                // than interrupts.
                KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
            });
            sim::ThreadOptions on;
            on.processor = i;
            sim::spawn(
                [c, i] {
                    // Stored before the first raise, because the interrupt routine compares its
                    // own thread with it.
                    c->raiser = std::this_thread::get_id();
                    for (int k = 0; k < kRounds; ++k) {
                        KIRQL old;
                        KeRaiseIrql(DISPATCH_LEVEL, &old);
                        c->raiser_at_dispatch = true;
                        sim::raise_interrupt(c->irq, uint32_t(i));
                        // Cleared before the lowering, since KeLowerIrql may run the queued DPC
                        // before it returns.
                        c->raiser_at_dispatch = false;
                        KeLowerIrql(old);
                        // Even rounds add a raise at passive level: 300 plus 150, so at most 450
                        // deliveries per processor.
                        if (k % 2 == 0)
                            sim::raise_interrupt(c->irq, uint32_t(i));  // at passive: routine and DPC at once
                    }
                },
                on);
        }
        EXPECT_TRUE(sim::run_until_idle());
        for (auto& c : cpu)
            c.delivered = sim::interrupts_delivered(c.irq);
        // Matches the entries of both interrupts, own0 and own1, and is read before the shutdown
        // below.
        for (auto& e : sim::trace())
            trace_isrs += e.find(" isr own") != std::string::npos;
        EXPECT_TRUE(m.shutdown().clean());
        EXPECT_TRUE(sim::violations().empty());
    }
};

TEST(KernelScheduler, FreeRunningThreadRunsItsOwnProcessorsInterruptsAndDpcs)
{
    for (bool full_trace : {false, true}) {
        SCOPED_TRACE(full_trace);
        // A new object for each pass, so the counters and trace_isrs start from zero.
        auto r = std::make_unique<OwnInterrupts>();
        sim::MachineConfig mc = config(5);
        mc.full_trace = full_trace;
        r->run(mc);
        int isrs = 0;
        for (auto& c : r->cpu) {
            EXPECT_EQ(c.bad, 0);
            EXPECT_EQ(uint64_t(c.isrs), c.delivered);
            EXPECT_GE(c.isrs, OwnInterrupts::kRounds);  // a raise coalesces only with one still pending
            EXPECT_GT(c.dpcs, 0);
            EXPECT_GT(c.on_raiser, 0);  // the raising thread ran routines itself
            isrs += c.isrs;
        }
        // Without full_trace the interrupts leave no entry; with it, every one does.
        EXPECT_EQ(r->trace_isrs, full_trace ? uint64_t(isrs) : 0u);
    }
}

TEST(KernelScheduler, FreeRunningOwnInterruptThatBreaksTheRulesIsReported)
{
    sim::MachineConfig mc = config(3, 1);
    mc.mode = sim::Mode::FreeRunning;
    sim::Machine m(mc);
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The routine returns with the lock still held. The checker files this under ThreadExitRaised,
    // the rule also used for threads that end at a raised level.
    sim::InterruptId irq = sim::register_interrupt("leaky", 6, [] { KeAcquireSpinLockAtDpcLevel(&lock); });
    sim::spawn([irq] { sim::raise_interrupt(irq, 0); }, {"raiser", 0});
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(sim::interrupts_delivered(irq), 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::ThreadExitRaised), 1u);
    KIRQL old;
    // Main can get the lock only if it was released on the routine's behalf; otherwise this
    // acquire would not return.
    KeAcquireSpinLock(&lock, &old);  // let go when the routine returned
    KeReleaseSpinLock(&lock, old);
    sim::clear_violations();
}

}  // namespace
