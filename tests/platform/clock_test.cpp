// The virtual clock as the kernel routines show it, the 32-bit wrap of tick count x increment, absolute
// and relative time-outs, calendar fields, processors and nodes.
#include <gtest/gtest.h>

#include "simkernel.h"

namespace {

// The product is formed in 64 bits and only then cut to 32, so the result runs modulo 2^32. With
// an increment of 156250, tick 27487 gives 4294843750 and tick 27488 gives 4295000000, which is
// cut to 32704.
uint32_t engine_clock()  // what the driver's 32-bit clock computes from the kernel's tick count
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return uint32_t(uint64_t(ticks.QuadPart) * KeQueryTimeIncrement());
}

TEST(KernelClock, TickCountFollowsVirtualTimeInWholeIncrements)
{
    sim::Machine m;
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 0);
    // One unit of 100 ns short of a full increment: the count is rounded down, so it stays 0 here
    // and becomes 1 with the single unit added next.
    sim::run_for(156249);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 0);
    sim::run_for(1);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 1);
    EXPECT_EQ(KeQueryInterruptTime(), 156250u);
}

TEST(KernelClock, StartJustBeforeTheThirtyTwoBitWrap)
{
    sim::MachineConfig c;
    // The start belongs to the configuration, so the machine is built already standing near the
    // wrap. From zero it would take 2^32 units of 100 ns, about 429 seconds of virtual time.
    c.clock_start = sim::clock_start_before_wrap(1);
    sim::Machine m(c);
    uint32_t before = engine_clock();
    // The distance to the wrap needs 64 bits, since 2^32 itself does not fit in 32. A reading of
    // 4294843750 leaves 123546, which is within one increment.
    EXPECT_LE((uint64_t{1} << 32) - before, sim::kTimeIncrement);  // one tick below the wrap
    sim::run_for(sim::kTimeIncrement);
    uint32_t after = engine_clock();
    EXPECT_LT(after, before);                               // wrapped
    // Unsigned subtraction bridges the wrap: 32704 - 4294843750 is 156250 modulo 2^32. Elapsed
    // time must therefore be taken as a 32-bit difference, because comparing the two readings
    // gives the wrong order.
    EXPECT_EQ(uint32_t(after - before), sim::kTimeIncrement);  // modulo 2^32 the difference is one tick
}

TEST(KernelClock, PerformanceCounterIsStrictlyIncreasingAtTenMegahertz)
{
    sim::Machine m;
    LARGE_INTEGER f;
    LARGE_INTEGER a = KeQueryPerformanceCounter(&f);
    LARGE_INTEGER b = KeQueryPerformanceCounter(nullptr);
    EXPECT_EQ(f.QuadPart, 10000000);
    // No virtual time is run between the two reads, so the increase has to come from reading the
    // counter itself.
    EXPECT_GT(b.QuadPart, a.QuadPart);
    sim::run_for(sim::kSecond);
    LARGE_INTEGER c = KeQueryPerformanceCounter(nullptr);
    EXPECT_EQ(c.QuadPart, 10000000);  // follows the clock again once it has moved on
}

TEST(KernelClock, SystemTimeLocalTimeAndFields)
{
    sim::MachineConfig c;
    // Two hours in 100 ns units. The system clock starts at midnight, so 90.25 s of running plus
    // this offset gives the local time 02:01:30.250 checked below.
    c.local_time_offset = 2 * 3600 * int64_t(sim::kSecond);
    sim::Machine m(c);
    sim::run_for(90 * sim::kSecond + 250 * sim::kMillisecond);
    LARGE_INTEGER sys, local;
    KeQuerySystemTime(&sys);
    EXPECT_EQ(sys.QuadPart, sim::kDefaultSystemTimeStart + 90 * int64_t(sim::kSecond) + 250 * int64_t(sim::kMillisecond));
    ExSystemTimeToLocalTime(&sys, &local);
    TIME_FIELDS tf;
    RtlTimeToTimeFields(&local, &tf);
    EXPECT_EQ(tf.Year, 2026);
    EXPECT_EQ(tf.Month, 1);
    EXPECT_EQ(tf.Day, 5);
    EXPECT_EQ(tf.Hour, 2);
    EXPECT_EQ(tf.Minute, 1);
    EXPECT_EQ(tf.Second, 30);
    EXPECT_EQ(tf.Milliseconds, 250);
    EXPECT_EQ(tf.Weekday, 1);  // Monday
}

TEST(KernelClock, TimeFieldsOfKnownDates)
{
    // Weekday counts from Sunday as 0. The rows cover the first day of the epoch, the Unix epoch
    // 11644473600 s later, the leap day of 2000 (divisible by 400), and 1 March 2100, which
    // directly follows 28 February because 2100 is no leap year.
    struct Case {
        int64_t seconds_since_1601;
        int year, month, day, weekday;
    } cases[] = {
        {0, 1601, 1, 1, 1},
        {11644473600LL, 1970, 1, 1, 4},
        {11644473600LL + 951782400LL, 2000, 2, 29, 2},
        {11644473600LL + 4107542400LL, 2100, 3, 1, 1},
    };
    for (const Case& c : cases) {
        LARGE_INTEGER t;
        t.QuadPart = c.seconds_since_1601 * 10000000;
        TIME_FIELDS tf;
        RtlTimeToTimeFields(&t, &tf);
        EXPECT_EQ(tf.Year, c.year) << c.seconds_since_1601;
        EXPECT_EQ(tf.Month, c.month) << c.seconds_since_1601;
        EXPECT_EQ(tf.Day, c.day) << c.seconds_since_1601;
        EXPECT_EQ(tf.Weekday, c.weekday) << c.seconds_since_1601;
    }
}

TEST(KernelClock, AbsoluteAndRelativeTimeouts)
{
    sim::Machine m;
    KEVENT ev;
    // Nothing sets this event, so the waits on it can end only by their time-out.
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    t.QuadPart += 3 * int64_t(sim::kSecond);  // absolute: 3 s from now
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(sim::now(), 3 * sim::kSecond);
    KeQuerySystemTime(&t);
    t.QuadPart -= 1;  // absolute, already past: times out at once
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(sim::now(), 3 * sim::kSecond);
    // A negative value is relative to now: 7 ms is -70000 units.
    t.QuadPart = -int64_t(7 * sim::kMillisecond);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(sim::now(), 3 * sim::kSecond + 7 * sim::kMillisecond);
    // The argument is in microseconds, so 50 moves the clock by 500 units of 100 ns.
    KeStallExecutionProcessor(50);
    EXPECT_EQ(sim::now(), 3 * sim::kSecond + 7 * sim::kMillisecond + 500);
}

TEST(KernelClock, ProcessorsAndNodes)
{
    sim::MachineConfig c;
    c.processors = 6;
    c.nodes = 2;
    sim::Machine m(c);
    KAFFINITY all;
    EXPECT_EQ(KeQueryActiveProcessorCount(&all), 6u);
    EXPECT_EQ(all, 0x3Fu);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 6u);
    // All six processors are in group 0, so group 1 has none.
    EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 0u);
    EXPECT_EQ(KeQueryHighestNodeNumber(), 1);
    GROUP_AFFINITY ga;
    USHORT count;
    EXPECT_EQ(KeQueryNodeActiveAffinity(1, &ga, &count), STATUS_SUCCESS);
    // Six processors over two nodes put 3, 4 and 5 on node 1: bits 3 to 5 make 0x38.
    EXPECT_EQ(ga.Mask, 0x38u);
    EXPECT_EQ(count, 3);
    PROCESSOR_NUMBER pn;
    EXPECT_EQ(KeGetProcessorNumberFromIndex(5, &pn), STATUS_SUCCESS);
    EXPECT_EQ(pn.Number, 5);
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&pn), 5u);
    // Indexes run from 0 to 5, so the processor count itself is the first one refused.
    EXPECT_EQ(KeGetProcessorNumberFromIndex(6, &pn), STATUS_INVALID_PARAMETER);
    sim::ThreadOptions on4;
    on4.processor = 4;
    sim::run(
        [] {
            EXPECT_EQ(KeGetCurrentProcessorNumber(), 4u);
            EXPECT_EQ(KeGetCurrentNodeNumber(), 1);
        },
        on4);
}

}  // namespace
