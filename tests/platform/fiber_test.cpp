// Deterministic mode on fibers: the simulated threads share the booting OS thread, the same seed gives the
// same run as the threads backend and across processes, and a fiber that overflows its stack says so.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simkernel.h"

namespace {

// SIMKERNEL_FIBERS=0 in the environment puts every machine on threads.
bool fibers_forced_off()
{
    const char* v = std::getenv("SIMKERNEL_FIBERS");
    return v != nullptr && v[0] == '0';
}

sim::MachineConfig config(uint64_t seed, bool fibers)
{
    sim::MachineConfig c;
    c.seed = seed;
    c.fibers = fibers;
    return c;
}

// Threads that wait on each other, take a lock, stall, queue DPCs and get interrupts from a device
// callback: every kind of switch point. Returns the trace hash.
uint64_t busy_run(const sim::MachineConfig& c, std::vector<int>* order = nullptr)
{
    static KEVENT ping, pong;
    static KSPIN_LOCK lock;
    static KDPC dpc;
    static std::vector<int> seen;
    seen.clear();
    sim::Machine m(c);
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&lock);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { seen.push_back(100); }, nullptr);
    sim::InterruptId irq = sim::register_interrupt("dev", 5, [] { seen.push_back(300); });
    for (int k = 0; k < 3; ++k)
        sim::schedule_after(3000 * (k + 1), [irq, k] { sim::raise_interrupt(irq, uint32_t(k)); });
    sim::spawn([] {
        for (int i = 0; i < 20; ++i) {
            KeSetEvent(&ping, 0, FALSE);
            KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        }
    }, {"pinger"});
    sim::spawn([] {
        for (int i = 0; i < 20; ++i) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&pong, 0, FALSE);
        }
    }, {"ponger"});
    for (int t = 0; t < 3; ++t)
        sim::spawn([t] {
            for (int k = 0; k < 10; ++k) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                seen.push_back(t);
                if (k == 5)
                    KeInsertQueueDpc(&dpc, nullptr, nullptr);
                KeReleaseSpinLock(&lock, old);
                KeStallExecutionProcessor(1 + t * 3);
            }
        });
    EXPECT_TRUE(sim::run_until_idle());
    sim::run_for(sim::kMillisecond);  // past the last interrupt
    EXPECT_TRUE(sim::run_until_idle());
    uint64_t hash = sim::trace_hash();
    EXPECT_TRUE(m.shutdown().clean());
    for (const auto& v : sim::violations())
        ADD_FAILURE() << sim::rule_name(v.rule) << ": " << v.text;
    if (order != nullptr)
        *order = seen;
    return hash;
}

TEST(KernelFibers, SimulatedThreadsRunOnTheBootingOsThread)
{
    if (fibers_forced_off())
        GTEST_SKIP() << "SIMKERNEL_FIBERS=0";
    for (bool fibers : {true, false}) {
        sim::Machine m(config(3, fibers));
        std::set<std::thread::id> os_threads;
        std::vector<std::string> names;
        for (int i = 0; i < 3; ++i)
            sim::spawn([&] {
                os_threads.insert(std::this_thread::get_id());
                KeStallExecutionProcessor(5);  // a switch point: the others run in between
                names.push_back(sim::current_thread_name());
                EXPECT_TRUE(sim::in_simulated_thread());
            }, {"w" + std::to_string(i)});
        EXPECT_TRUE(sim::run_until_idle());
        EXPECT_EQ(sim::current_thread_name(), "main");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"w0", "w1", "w2"}));
        if (fibers)
            EXPECT_EQ(os_threads, std::set<std::thread::id>{std::this_thread::get_id()});
        else
            EXPECT_EQ(os_threads.size(), 3u);
        EXPECT_TRUE(m.shutdown().clean());
    }
}

// The scheduler's rules do not depend on how a switch is carried out: both backends make the same choices.
TEST(KernelFibers, FibersAndThreadsGiveTheSameRunForASeed)
{
    std::vector<int> on_fibers, on_threads;
    std::set<uint64_t> hashes;
    for (uint64_t seed : {1, 2, 3}) {
        uint64_t h = busy_run(config(seed, true), &on_fibers);
        EXPECT_EQ(h, busy_run(config(seed, false), &on_threads)) << seed;
        EXPECT_EQ(on_fibers, on_threads) << seed;
        hashes.insert(h);
    }
    EXPECT_EQ(hashes.size(), 3u);
}

TEST(KernelFibers, SameSeedGivesTheSameHashInAnotherProcess)
{
    uint64_t here = busy_run(config(9, true));
    EXPECT_EQ(here, busy_run(config(9, true)));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(busy_run(config(9, true)) == here ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Many short threads one after the other: each fiber's stack goes back as it ends.
TEST(KernelFibers, ThousandsOfShortThreads)
{
    sim::Machine m(config(4, true));
    int done = 0;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 50; ++i)
            sim::spawn([&] {
                volatile char scratch[64 * 1024];  // touches pages of its stack
                scratch[0] = 1;
                scratch[sizeof scratch - 1] = scratch[0];
                KeStallExecutionProcessor(1);
                ++done;
            });
        ASSERT_TRUE(sim::run_until_idle());
    }
    EXPECT_EQ(done, 2000);
    EXPECT_TRUE(m.shutdown().clean());
}

// Death tests fork a process that ThreadSanitizer does not follow: the ThreadSanitizer build has none,
// rather than one that would only ever skip.
#if !defined(__SANITIZE_THREAD__)
volatile int g_depth_limit = 1 << 30;

[[gnu::noinline]] int recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth >= g_depth_limit)
        return frame[0];
    return recurse(depth + 1) + frame[0];
}

TEST(KernelFibersDeathTest, StackOverflowIsReportedWithTheThreadsName)
{
    if (fibers_forced_off())
        GTEST_SKIP() << "SIMKERNEL_FIBERS=0";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Machine m(config(1, true));
            sim::spawn([] { recurse(0); }, {"deep"});
            sim::run_until_idle();
        },
        "fiber stack overflow in simulated thread deep");
}
#endif

}  // namespace
