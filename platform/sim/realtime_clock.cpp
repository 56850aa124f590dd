// The real-time clock: a host thread that keeps the machine's interrupt time at the host's monotonic
// clock and lets the scheduler fire what has come due. With it the scheduler never jumps the clock, so a
// stall or a wait lasts as long in real time as it says, and a device outside the machine (an emulator
// answering in real time) can raise interrupts into a machine whose threads all wait.
#include <chrono>
#include <map>

#include "kernel_internal.h"

namespace sim::detail {

namespace {

// How often the clock thread advances time: the granularity of stalls and timers in real-time mode.
constexpr auto kTickPeriod = std::chrono::microseconds(50);

struct ClockThread {
    std::atomic<bool> stop{false};
    std::thread thread;
};

std::mutex g_clocks_mu;
std::map<Kernel*, std::unique_ptr<ClockThread>> g_clocks;

void clock_loop(Kernel* m, ClockThread* c)
{
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const uint64_t base = m->now.load();
    while (!c->stop.load()) {
        uint64_t elapsed_100ns = uint64_t(duration_cast<nanoseconds>(steady_clock::now() - start).count() / 100);
        {
            Lock lk(m->mu);
            if (base + elapsed_100ns > m->now.load())
                m->now.store(base + elapsed_100ns);
            dispatch(*m);
        }
        std::this_thread::sleep_for(kTickPeriod);
    }
}

}  // namespace

void start_real_time_clock(Kernel& m)
{
    auto c = std::make_unique<ClockThread>();
    ClockThread* raw = c.get();
    std::lock_guard<std::mutex> g(g_clocks_mu);
    raw->thread = std::thread(clock_loop, &m, raw);
    g_clocks[&m] = std::move(c);
}

void stop_real_time_clock(Kernel& m)
{
    std::unique_ptr<ClockThread> c;
    {
        std::lock_guard<std::mutex> g(g_clocks_mu);
        auto it = g_clocks.find(&m);
        if (it == g_clocks.end())
            return;
        c = std::move(it->second);
        g_clocks.erase(it);
    }
    c->stop.store(true);
    c->thread.join();
}

}  // namespace sim::detail
