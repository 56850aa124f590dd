// Binds the device models' Scheduler to the simulated kernel's virtual clock: callbacks run in the
// kernel's device context at their virtual time, interleaved with everything else the seed decides.
#pragma once

#include "scheduler.h"
#include "simkernel.h"

namespace sim {

class KernelScheduler final : public Scheduler {
public:
    VTime now() const override { return sim::now(); }
    void schedule(VTime at, std::function<void()> fn) override { sim::schedule_at(at, std::move(fn)); }
    void run_when_unlocked(std::function<void()> fn) override { sim::run_when_unlocked(std::move(fn)); }
};

}  // namespace sim
