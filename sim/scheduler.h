// Virtual time for simulated devices. Devices never run on threads of their own: they act when the driver
// touches them (a register access, a doorbell) and, for anything that takes time (RDY after enable, a late
// completion, a slow medium), they ask the scheduler to call them back at a virtual instant. Tests drive a
// ManualScheduler by advancing it; the simulated machine binds the same interface to the kernel's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace sim {

// Virtual instants and spans, in 100-ns units (the kernel's unit).
using VTime = uint64_t;
constexpr VTime kVTimePerUs = 10;
constexpr VTime kVTimePerMs = 10'000;
constexpr VTime kVTimePerSec = 10'000'000;

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual VTime now() const = 0;
    // Calls fn once the virtual clock has reached `at` (at once-ish, on the next advance, when `at` is not
    // in the future). fn may schedule further callbacks. Callbacks due at the same instant run in the
    // order they were scheduled, so a run is reproducible.
    virtual void schedule(VTime at, std::function<void()> fn) = 0;
    // Work a device starts when touched (a doorbell) that it may do a little later on the toucher's own
    // thread, outside the toucher's locked section. Here: at once.
    virtual void run_when_unlocked(std::function<void()> fn) { fn(); }
};

// A clock that only moves when told to. Thread-safe; callbacks run on the advancing thread with no lock
// of the scheduler held.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(VTime start = 0) : now_(start) {}

    VTime now() const override {
        std::lock_guard<std::mutex> g(mu_);
        return now_;
    }

    void schedule(VTime at, std::function<void()> fn) override {
        std::lock_guard<std::mutex> g(mu_);
        events_.emplace(std::make_pair(at, seq_++), std::move(fn));
    }

    // Moves the clock forward by `span`, running every callback that falls due on the way, in time order;
    // the clock reads each callback's own instant while it runs.
    void advance(VTime span) { run_until(now() + span); }

    // Runs callbacks due by `until` and leaves the clock there.
    void run_until(VTime until) {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> g(mu_);
                auto it = events_.begin();
                if (it == events_.end() || it->first.first > until) {
                    if (until > now_) now_ = until;
                    return;
                }
                if (it->first.first > now_) now_ = it->first.first;
                fn = std::move(it->second);
                events_.erase(it);
            }
            fn();
        }
    }

    // Runs what is due now (callbacks scheduled for the present or the past) without moving the clock.
    void run_due() { run_until(now()); }

    // Jumps to each next event until none is left or `limit` callbacks ran; returns how many ran.
    size_t run_all(size_t limit = 1'000'000) {
        size_t n = 0;
        for (; n < limit; ++n) {
            VTime next;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (events_.empty()) break;
                next = events_.begin()->first.first;
            }
            run_until(next < now() ? now() : next);
        }
        return n;
    }

    size_t pending() const {
        std::lock_guard<std::mutex> g(mu_);
        return events_.size();
    }

private:
    mutable std::mutex mu_;
    VTime now_;
    uint64_t seq_ = 0;
    std::map<std::pair<VTime, uint64_t>, std::function<void()>> events_;
};

}  // namespace sim
