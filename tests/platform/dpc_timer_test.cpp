// DPCs and kernel timers.
#include <gtest/gtest.h>

#include <vector>

#include "simkernel.h"

namespace {

// Collects what a DPC sees while it runs. The tests keep it on their stack and pass its address as
// the DPC context, so it must outlive every queued run.
struct DpcLog {
    struct Run {
        KIRQL irql;
        ULONG cpu;
        PVOID arg1;
        uint64_t time;
    };
    std::vector<Run> runs;
};

void log_dpc(PKDPC, PVOID ctx, PVOID a1, PVOID)
{
    // Level, processor and time are read inside the routine, since after it returns they would
    // describe the caller.
    static_cast<DpcLog*>(ctx)->runs.push_back({KeGetCurrentIrql(), KeGetCurrentProcessorNumber(), a1, sim::now()});
}

TEST(KernelDpcs, RunAtDispatchOnTheTargetProcessorAndCannotBeQueuedTwice)
{
    sim::Machine m;
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, log_dpc, &log);
    KeSetTargetProcessorDpc(&dpc, 3);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // keeps it queued while we look
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(1), nullptr));
    // The refused second insert leaves the first one's arguments in place, which is why the log
    // later shows 1 and not 2.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(2), nullptr));
    KeInitializeDpc(&dpc, log_dpc, &log);  // while queued: refused and reported
    EXPECT_EQ(sim::violation_count(sim::Rule::Other), 1u);
    KeLowerIrql(old);
    EXPECT_TRUE(sim::run_until_idle());
    ASSERT_EQ(log.runs.size(), 1u);
    EXPECT_EQ(log.runs[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(log.runs[0].cpu, 3u);
    EXPECT_EQ(log.runs[0].arg1, reinterpret_cast<PVOID>(1));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // may be queued again once it ran
    // The DPC still targets processor 3, so the insert alone does not promise that it has run; the
    // flush waits for it.
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.runs.size(), 2u);
}

TEST(KernelDpcs, QueuedAtPassiveOnOwnProcessorRunsBeforeTheCallerGoesOn)
{
    sim::Machine m;
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, log_dpc, &log);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // No flush is needed: at passive level the DPC runs on this processor within the insert call.
    EXPECT_EQ(log.runs.size(), 1u);
    EXPECT_EQ(log.runs[0].cpu, 0u);
}

TEST(KernelDpcs, RemovedBeforeItRuns)
{
    sim::Machine m;
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, log_dpc, &log);
    KIRQL old;
    // At dispatch level the DPC stays queued, which leaves it there to be removed.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeLowerIrql(old);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_TRUE(log.runs.empty());
}

TEST(KernelTimers, OneShotPeriodicCancelAndReset)
{
    sim::Machine m;
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, log_dpc, &log);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -int64_t(10 * sim::kMillisecond);
    EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
    // The result tells whether the timer was already set. Setting it again replaces the first due
    // time, so there is one run at 10 ms, not two.
    EXPECT_TRUE(KeSetTimer(&timer, due, &dpc));  // was still set: replaced
    sim::run_for(20 * sim::kMillisecond);
    ASSERT_EQ(log.runs.size(), 1u);
    EXPECT_EQ(log.runs[0].time, 10 * sim::kMillisecond);
    EXPECT_TRUE(KeReadStateTimer(&timer));

    // Periodic: every 5 ms after the first 1 ms.
    due.QuadPart = -int64_t(sim::kMillisecond);
    // The period is in milliseconds, while the due time is in units of 100 ns.
    KeSetTimerEx(&timer, due, 5, &dpc);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    sim::run_for(12 * sim::kMillisecond);
    // The periodic runs fall 1, 6 and 11 ms after setting, and the next at 16 ms lies outside the
    // 12 ms window: three runs plus the earlier one make four.
    ASSERT_EQ(log.runs.size(), 4u);
    EXPECT_EQ(log.runs[3].time - log.runs[2].time, 5 * sim::kMillisecond);
    // A periodic timer stays set after it expires, so the first cancel finds it and the second
    // does not.
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    sim::run_for(50 * sim::kMillisecond);
    EXPECT_EQ(log.runs.size(), 4u);
    EXPECT_TRUE(m.shutdown().clean());
}

TEST(KernelTimers, WaitableAndSynchronizationTimerResetsOnWait)
{
    sim::Machine m;
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -int64_t(sim::kSecond);
    KeSetTimer(&timer, due, nullptr);
    // With no time-out given, only the timer can end this wait, which carries the virtual clock to
    // its due time.
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(sim::now(), sim::kSecond);
    // The satisfied wait consumed the signal; the notification timer in the test above stays
    // signalled after expiry.
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST(KernelTimers, StillSetAtShutdownIsReported)
{
    sim::boot();
    // Static storage keeps the timer valid beyond this function, as it is deliberately never
    // cancelled.
    static KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -int64_t(sim::kSecond);
    KeSetTimer(&timer, due, nullptr);
    sim::ShutdownReport r = sim::shutdown();
    ASSERT_EQ(r.leaks.size(), 1u);
    EXPECT_NE(r.leaks[0].find("timer"), std::string::npos);
    EXPECT_EQ(sim::violation_count(sim::Rule::LeftAtShutdown), 1u);
}

}  // namespace
