// IO work items.
#include <gtest/gtest.h>

#include <vector>

#include "simkernel.h"

namespace {

// Queues work items from raised or passive IRQL and checks where, when and how often their
// routines run. The routines copy what they observe into a Seen passed as the context, and
// sim::run_until_idle lets the workers finish before the test body reads it. Seen lives on the
// test's stack, so nothing may stay queued when the body returns. The last test keeps its events
// in static storage instead.
struct Seen {
    std::vector<std::string> threads;
    std::vector<KIRQL> irqls;
    PIO_WORKITEM item = nullptr;
    PVOID object = nullptr;
};

void routine(PDEVICE_OBJECT dev, PVOID ctx)
{
    auto* s = static_cast<Seen*>(ctx);
    // One entry is pushed per call, so the size of the vector also counts how often the routine
    // ran.
    s->threads.push_back(sim::current_thread_name());
    s->irqls.push_back(KeGetCurrentIrql());
    s->object = dev;
}

void routine_ex(PVOID obj, PVOID ctx, PIO_WORKITEM item)
{
    auto* s = static_cast<Seen*>(ctx);
    s->item = item;
    s->object = obj;
    s->irqls.push_back(KeGetCurrentIrql());
}

TEST(KernelWorkItems, RunAtPassiveOnAWorkerThread)
{
    sim::Machine m;
    DEVICE_OBJECT dev{};
    Seen seen;
    PIO_WORKITEM item = IoAllocateWorkItem(&dev);
    ASSERT_NE(item, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH_LEVEL, as a DPC would
    IoQueueWorkItem(item, routine, DelayedWorkQueue, &seen);
    KeLowerIrql(old);
    EXPECT_TRUE(sim::run_until_idle());
    ASSERT_EQ(seen.threads.size(), 1u);
    // rfind limited to position 0 can match only at the start, which makes this a prefix test that
    // leaves the rest of the worker's name open.
    EXPECT_EQ(seen.threads[0].rfind("worker", 0), 0u);
    EXPECT_EQ(seen.irqls[0], PASSIVE_LEVEL);
    EXPECT_EQ(seen.object, &dev);
    IoFreeWorkItem(item);
    EXPECT_TRUE(m.shutdown().clean());
}

TEST(KernelWorkItems, InitializedInPlaceAndExRoutineGetsTheItem)
{
    sim::Machine m;
    ASSERT_EQ(IoSizeofWorkItem(), sizeof(IO_WORKITEM));
    alignas(16) unsigned char storage[sizeof(IO_WORKITEM)];
    auto* item = reinterpret_cast<PIO_WORKITEM>(storage);
    // The routine only records the object's address, so a plain int can stand for the driver
    // object.
    int driver = 0;
    IoInitializeWorkItem(&driver, item);
    Seen seen;
    IoQueueWorkItemEx(item, routine_ex, CriticalWorkQueue, &seen);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(seen.item, item);
    EXPECT_EQ(seen.object, &driver);
    IoUninitializeWorkItem(item);
    EXPECT_TRUE(sim::violations().empty());
}

TEST(KernelWorkItems, QueuedWhileQueuedIsRefusedAndReported)
{
    sim::Machine m;
    DEVICE_OBJECT dev{};
    Seen seen;
    PIO_WORKITEM item = IoAllocateWorkItem(&dev);
    KIRQL old;
    // No worker gets to run while the IRQL is raised, so the second queue call and the free both
    // meet an item that is still queued.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(item, routine, DelayedWorkQueue, &seen);
    IoQueueWorkItem(item, routine, DelayedWorkQueue, &seen);
    IoFreeWorkItem(item);  // still queued: refused
    KeLowerIrql(old);
    EXPECT_TRUE(sim::run_until_idle());
    EXPECT_EQ(seen.irqls.size(), 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::WorkItemQueuedTwice), 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::WorkItemMisuse), 1u);
    // The first free was refused, so the item still exists and is released here, after its run.
    IoFreeWorkItem(item);
}

TEST(KernelWorkItems, TwoItemsRunSideBySideOnDifferentWorkers)
{
    sim::Machine m;
    DEVICE_OBJECT dev{};
    // Static because lambdas that convert to plain function pointers cannot capture locals.
    static KEVENT a_started, b_started;
    KeInitializeEvent(&a_started, NotificationEvent, FALSE);
    KeInitializeEvent(&b_started, NotificationEvent, FALSE);
    PIO_WORKITEM a = IoAllocateWorkItem(&dev), b = IoAllocateWorkItem(&dev);
    // Each waits for the other to have started: only possible with two workers at once.
    IoQueueWorkItem(
        a,
        [](PDEVICE_OBJECT, PVOID) {
            KeSetEvent(&a_started, 0, FALSE);
            KeWaitForSingleObject(&b_started, Executive, KernelMode, FALSE, nullptr);
        },
        DelayedWorkQueue, nullptr);
    IoQueueWorkItem(
        b,
        [](PDEVICE_OBJECT, PVOID) {
            KeSetEvent(&b_started, 0, FALSE);
            KeWaitForSingleObject(&a_started, Executive, KernelMode, FALSE, nullptr);
        },
        DelayedWorkQueue, nullptr);
    EXPECT_TRUE(sim::run_until_idle());
    IoFreeWorkItem(a);
    IoFreeWorkItem(b);
}

}  // namespace
