// Events, mutexes, spin locks and the IRQL rules the checker enforces around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simkernel.h"

namespace {

// Checks how events, mutexes and spin locks wake, hand over and count, and that the rule checker
// reports their misuse. Each test has a machine of its own; main takes part as a simulated thread,
// and run_for or a stall lets the spawned threads reach their wait before main signals or
// releases. The misuse functions each break a rule and return, so one table can run them in turn
// and look up the violation count. relative() turns a span in 100 ns units into the negative due
// time that the wait calls take as relative.
LARGE_INTEGER relative(uint64_t units)
{
    LARGE_INTEGER t;
    t.QuadPart = -int64_t(units);
    return t;
}

TEST(KernelEvents, NotificationWakesEveryWaiterAndStaysSet)
{
    sim::Machine m;
    static KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    int woke = 0;
    for (int i = 0; i < 3; ++i)
        sim::spawn([&] {
            EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
            ++woke;
        });
    // Gives all three threads time to block, so the count of 0 shows that they are waiting and not
    // merely unstarted.
    sim::run_for(10);
    EXPECT_EQ(woke, 0);
    // KeSetEvent and KeResetEvent return the state from before the call: 0 here, and 1 at the
    // reset below.
    EXPECT_EQ(KeSetEvent(&ev, 0, FALSE), 0);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(woke, 3);
    EXPECT_EQ(KeReadStateEvent(&ev), 1);
    EXPECT_EQ(KeResetEvent(&ev), 1);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
}

TEST(KernelEvents, SynchronizationWakesOneWaiterPerSignalAndResets)
{
    sim::Machine m;
    static KEVENT ev;
    KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
    int woke = 0;
    for (int i = 0; i < 2; ++i)
        sim::spawn([&] {
            KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
            ++woke;
        });
    sim::run_for(10);
    KeSetEvent(&ev, 0, FALSE);
    // A short run and not run_until_idle: the second waiter is still blocked without a timeout,
    // which would be reported as a deadlock.
    sim::run_for(10);
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);  // consumed by the waiter it released
    KeSetEvent(&ev, 0, FALSE);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(woke, 2);
    // Set with nobody waiting: the next wait passes at once and resets it.
    KeSetEvent(&ev, 0, FALSE);
    // A timeout of zero polls without blocking. The first poll takes the signal and resets the
    // event, so the second one times out.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(KernelMutexes, RecursiveByOwnerAndExclusiveForOthers)
{
    sim::Machine m;
    static KMUTEX mx;
    KeInitializeMutex(&mx, 0);
    EXPECT_EQ(KeReadStateMutex(&mx), 1);
    EXPECT_EQ(KeWaitForSingleObject(&mx, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&mx, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // The state drops by one per acquire: 1 when free, 0 when held once, -1 after the owner's
    // second wait.
    EXPECT_EQ(KeReadStateMutex(&mx), -1);
    std::vector<std::string> log;
    sim::spawn([&] {
        LARGE_INTEGER t = relative(sim::kMillisecond);
        EXPECT_EQ(KeWaitForSingleObject(&mx, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
        KeWaitForSingleObject(&mx, Executive, KernelMode, FALSE, nullptr);
        log.push_back("other owns it");
        KeReleaseMutex(&mx, FALSE);
    });
    // Longer than the other thread's 1 ms timeout, so that wait has expired and the thread is in
    // its second, unlimited one.
    sim::run_for(5 * sim::kMillisecond);
    // Undoes one of the two acquires. The state goes from -1 to 0, so main still owns the mutex
    // and the other thread must stay blocked.
    KeReleaseMutex(&mx, FALSE);
    sim::run_for(5 * sim::kMillisecond);
    EXPECT_TRUE(log.empty());  // still held once
    log.push_back("main releases");
    KeReleaseMutex(&mx, FALSE);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(log, (std::vector<std::string>{"main releases", "other owns it"}));
    EXPECT_EQ(KeReadStateMutex(&mx), 1);
    // The mutex is free by now, so main has nothing to release. The checker files this under
    // Other.
    KeReleaseMutex(&mx, FALSE);  // not the owner
    EXPECT_EQ(sim::violation_count(sim::Rule::Other), 1u);
}

TEST(KernelSpinLocks, RaiseToDispatchAndHandOverInArrivalOrder)
{
    sim::MachineConfig c;
    c.processors = 4;
    sim::Machine m(c);
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<int> order;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&lock, &h);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    for (int i = 0; i < 3; ++i) {
        sim::ThreadOptions o;
        // Processors 1 to 3, away from main, which holds its own processor at DISPATCH_LEVEL until
        // it releases the lock.
        o.processor = 1 + i;
        sim::spawn(
            [&order, i] {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                order.push_back(i);
                KeReleaseSpinLock(&lock, old);
                EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            },
            o);
        // Without this pause the seed could start the threads in another order, and the arrival
        // order 0, 1, 2 would not be certain.
        KeStallExecutionProcessor(1);  // lets the new thread reach the lock
    }
    KeReleaseInStackQueuedSpinLock(&h);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(sim::violations().empty());
}

TEST(KernelSpinLocks, TryAcquireFailsWhileHeldElsewhere)
{
    sim::Machine m;
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Starts as TRUE so that the final check also fails if the thread never gets to try.
    BOOLEAN got = TRUE;
    sim::ThreadOptions o;
    o.processor = 1;
    sim::spawn(
        [&] {
            KIRQL o2;
            // The AtDpcLevel variant does not raise the IRQL itself; the caller must already be at
            // DISPATCH_LEVEL.
            KeRaiseIrql(DISPATCH_LEVEL, &o2);
            got = KeTryToAcquireSpinLockAtDpcLevel(&lock);
            KeLowerIrql(o2);
        },
        o);
    // Keeps the lock held in virtual time while the thread on processor 1 makes its attempt.
    KeStallExecutionProcessor(10);
    KeReleaseSpinLock(&lock, old);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_FALSE(got);
}

// Each rule of the checker, fired by a small misuse.
struct RuleCase {
    const char* name;
    sim::Rule rule;
    void (*misuse)();
};

// The event is never set, and the wait has a short timeout, so the function can return after the
// violation. Waiting at DISPATCH_LEVEL is allowed only with a timeout of zero.
void wait_at_dispatch()
{
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER t = relative(10);
    KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t);
    KeLowerIrql(old);
}

void sleep_holding_lock()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    LARGE_INTEGER t = relative(10);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    KeReleaseSpinLock(&lock, old);
}

// A real spin lock would hang at the second acquire. Here the checker records it and carries on,
// unless the machine was told to abort. The levels are restored in reverse order, ending with the
// first one saved.
void recursive_lock()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old, old2;
    KeAcquireSpinLock(&lock, &old);
    KeAcquireSpinLock(&lock, &old2);
    KeReleaseSpinLock(&lock, old2);
    KeReleaseSpinLock(&lock, old);
}

// Raises first because the FromDpcLevel release expects DISPATCH_LEVEL; the only fault left is
// that the lock is not held.
void release_not_held()
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
}

void lower_to_higher()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeLowerIrql(HIGH_LEVEL);
    KeLowerIrql(old);
}

// The misuse needs a thread that ends, so main cannot commit it itself. run_until_idle makes sure
// the thread is gone before the caller counts violations.
void end_thread_raised()
{
    sim::spawn([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    });
    sim::run_until_idle();
}

// Same rule as ending at a raised IRQL: a thread must have given back what it holds before it
// ends.
void end_thread_owning_mutex()
{
    static KMUTEX mx;
    KeInitializeMutex(&mx, 0);
    sim::spawn([] { KeWaitForSingleObject(&mx, Executive, KernelMode, FALSE, nullptr); });
    sim::run_until_idle();
}

// The counterpart to wait_at_dispatch: with a zero timeout the call cannot block, so it must leave
// no violation.
void zero_wait_at_dispatch_is_fine()
{
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero);
    KeLowerIrql(old);
}

TEST(KernelRuleChecker, EachRuleFires)
{
    const RuleCase cases[] = {
        {"wait at DISPATCH_LEVEL", sim::Rule::WaitAtRaisedIrql, wait_at_dispatch},
        {"sleep holding a spin lock", sim::Rule::WaitHoldingSpinLock, sleep_holding_lock},
        {"recursive spin lock", sim::Rule::RecursiveSpinLock, recursive_lock},
        {"release of a lock not held", sim::Rule::SpinLockNotHeld, release_not_held},
        {"lowering to a higher IRQL", sim::Rule::BadIrql, lower_to_higher},
        {"thread ends at DISPATCH_LEVEL", sim::Rule::ThreadExitRaised, end_thread_raised},
        {"thread ends owning a mutex", sim::Rule::ThreadExitRaised, end_thread_owning_mutex},
    };
    for (const RuleCase& c : cases) {
        // A new machine for each case keeps one misuse from being counted for the next.
        sim::Machine m;
        c.misuse();
        // At least one, because a misuse may trip its rule more than once.
        EXPECT_GE(sim::violation_count(c.rule), 1u) << c.name;
    }
    sim::Machine m;
    zero_wait_at_dispatch_is_fine();
    EXPECT_TRUE(sim::violations().empty());
}

TEST(KernelRuleChecker, AbortsWhenAskedTo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave simulated threads behind
    // The same misuse that EachRuleFires survives must end the process once abort_on_violation is
    // set, with the rule's text in the output.
    EXPECT_DEATH(
        {
            sim::MachineConfig c;
            c.abort_on_violation = true;
            sim::boot(c);
            recursive_lock();
        },
        "recursive spin lock");
}

}  // namespace
