// Fibers for the deterministic scheduler: each simulated thread runs on a stack of its own, all of them
// on the one OS thread that booted the machine, and a switch is a user-space jump (Boost.Context's
// fcontext), so it costs tens of nanoseconds instead of a futex wake and a kernel context switch.
//
// Stacks are mapped with a guard region below them: an overflow faults there, and a SIGSEGV handler on an
// alternate stack reports "fiber stack overflow" with the thread's name instead of a bare crash.
// AddressSanitizer and ThreadSanitizer are told of every switch, so they follow the fiber, not the OS
// thread.
#pragma once

#include <cstddef>

namespace sim::detail {

struct Fiber {
    void* ctx = nullptr;          // where the fiber resumes; valid only while it is suspended
    char* map = nullptr;          // the mapping: guard region, then the stack; null for the OS thread's own
    size_t map_bytes = 0;
    const void* stack_bottom = nullptr;  // usable stack, for AddressSanitizer (learnt on the first switch
    size_t stack_bytes = 0;              // away for the OS thread's own stack)
    void* tsan = nullptr;         // ThreadSanitizer's fiber
    const char* name = "";        // for the overflow report; owned by the thread
    bool finished = false;        // left for good: its stack is released by whoever runs next
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;

    Fiber() = default;
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();
};

// Bytes of the guard below each fiber's stack: big enough that a large frame does not jump over it.
constexpr size_t kFiberGuardBytes = 64 * 1024;

// Adopts the calling OS thread's own stack as a fiber (the machine's main thread).
void fiber_adopt_current(Fiber& f, const char* name);
// Maps a stack and prepares `entry(arg)` to run on it at the first switch to it. entry never returns:
// it ends with fiber_exit_to.
void fiber_create(Fiber& f, const char* name, void (*entry)(void*), void* arg);
// Suspends `from` (the running fiber) and resumes `to`; returns when something switches back to `from`.
void fiber_switch(Fiber& from, Fiber& to);
// Leaves `from` for good and resumes `to`; `from`'s stack is released once `to` runs.
[[noreturn]] void fiber_exit_to(Fiber& from, Fiber& to);
// Unmaps the stack (never the running fiber's).
void fiber_release(Fiber& f);

}  // namespace sim::detail
