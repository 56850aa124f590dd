// Fibers on Boost.Context's fcontext, with guard-page stacks and the sanitizer annotations of each switch.
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
void __tsan_set_fiber_name(void* fiber, const char* name);
}
#define SIM_FIBER_TSAN 1
#endif

namespace sim::detail {
namespace ctx = boost::context::detail;

namespace {

// As much as an OS thread gets by default: the simulated threads ran on those before, and sanitizer
// builds need the room. Only touched pages cost memory.
constexpr size_t kStackBytes = 8u << 20;
constexpr size_t kAltStackBytes = 64 * 1024;

// The fiber running on this OS thread: read by the overflow handler.
thread_local Fiber* tls_running = nullptr;

struct sigaction g_previous_segv;

void write_text(const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); }

// A fault in the running fiber's guard region is its stack overflowing: say so and whose, then abort.
// Any other fault goes to the handler that was there before (a sanitizer's, or the default).
void on_segv(int sig, siginfo_t* info, void* uctx)
{
    Fiber* f = tls_running;
    auto* addr = static_cast<char*>(info->si_addr);
    if (f != nullptr && f->map != nullptr && addr >= f->map && addr < f->map + kFiberGuardBytes) {
        write_text("fiber stack overflow in simulated thread ");
        write_text(f->name);
        write_text("\n");
        std::signal(SIGABRT, SIG_DFL);
        std::abort();
    }
    if (g_previous_segv.sa_flags & SA_SIGINFO) {
        g_previous_segv.sa_sigaction(sig, info, uctx);
        return;
    }
    if (g_previous_segv.sa_handler == SIG_IGN || g_previous_segv.sa_handler == SIG_DFL) {
        // Returning re-runs the faulting access, which now gets the default action.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &dfl, nullptr);
        return;
    }
    g_previous_segv.sa_handler(sig);
}

// The handler needs a stack of its own (the fiber's is the one that ran out), on every OS thread that
// runs fibers.
void install_overflow_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_segv;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_previous_segv);
    });
    thread_local bool has_alt_stack = false;
    if (has_alt_stack)
        return;
    has_alt_stack = true;
    stack_t old {};
    if (sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE) && old.ss_size >= kAltStackBytes / 2)
        return;  // a sanitizer's, or the program's own
    // Kept for the OS thread's lifetime; one per thread that ever booted a machine on fibers.
    void* mem = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss {};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackBytes;
    sigaltstack(&ss, nullptr);
}

// The second half of every switch, on the resumed fiber: tell the sanitizers where we are now, record
// where the fiber we came from will resume, and release its stack if it left for good.
void arrived(ctx::transfer_t t, Fiber* me, void* fake_stack)
{
    auto* from = static_cast<Fiber*>(t.data);
#ifdef SIM_FIBER_ASAN
    const void* from_bottom = nullptr;
    size_t from_bytes = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &from_bottom, &from_bytes);
    if (from->map == nullptr && from->stack_bottom == nullptr) {
        from->stack_bottom = from_bottom;
        from->stack_bytes = from_bytes;
    }
#else
    (void)fake_stack;
#endif
    tls_running = me;
    from->ctx = t.fctx;
    if (from->finished)
        fiber_release(*from);
}

[[noreturn]] void trampoline(ctx::transfer_t t)
{
    Fiber* me = tls_running;  // set by the switch that started us
    arrived(t, me, nullptr);
    me->entry(me->arg);
    write_text("simkernel: a fiber's entry returned\n");
    std::abort();
}

// The first half of a switch, on the fiber being left.
ctx::transfer_t jump(Fiber& from, Fiber& to, void** fake_stack)
{
#ifdef SIM_FIBER_ASAN
    __sanitizer_start_switch_fiber(fake_stack, to.stack_bottom, to.stack_bytes);
#else
    (void)fake_stack;
#endif
#ifdef SIM_FIBER_TSAN
    __tsan_switch_to_fiber(to.tsan, 0);
#endif
    tls_running = &to;
    void* target = to.ctx;
    to.ctx = nullptr;
    return ctx::jump_fcontext(target, &from);
}

}  // namespace

Fiber::~Fiber()
{
    fiber_release(*this);
    if (tls_running == this)
        tls_running = nullptr;
}

void fiber_adopt_current(Fiber& f, const char* name)
{
    install_overflow_handler();
    f.name = name;
#ifdef SIM_FIBER_TSAN
    f.tsan = __tsan_get_current_fiber();
#endif
    tls_running = &f;
}

void fiber_create(Fiber& f, const char* name, void (*entry)(void*), void* arg)
{
    size_t bytes = kFiberGuardBytes + kStackBytes;
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (mem == MAP_FAILED || mprotect(mem, kFiberGuardBytes, PROT_NONE) != 0) {
        std::fprintf(stderr, "simkernel: no memory for the stack of simulated thread %s\n", name);
        std::abort();
    }
    f.map = static_cast<char*>(mem);
    f.map_bytes = bytes;
    f.stack_bottom = f.map + kFiberGuardBytes;
    f.stack_bytes = kStackBytes;
    f.name = name;
    f.entry = entry;
    f.arg = arg;
    f.ctx = ctx::make_fcontext(f.map + bytes, kStackBytes, trampoline);
#ifdef SIM_FIBER_TSAN
    f.tsan = __tsan_create_fiber(0);
    __tsan_set_fiber_name(f.tsan, name);
#endif
}

void fiber_switch(Fiber& from, Fiber& to)
{
    void* fake_stack = nullptr;
    ctx::transfer_t t = jump(from, to, &fake_stack);
    arrived(t, &from, fake_stack);
}

void fiber_exit_to(Fiber& from, Fiber& to)
{
    from.finished = true;
    jump(from, to, nullptr);  // null: this fiber's fake frames go with it
    std::abort();
}

void fiber_release(Fiber& f)
{
    if (f.map == nullptr)
        return;
#ifdef SIM_FIBER_TSAN
    __tsan_destroy_fiber(f.tsan);
    f.tsan = nullptr;
#endif
#ifdef SIM_FIBER_ASAN
    // Frames that never returned leave their redzones poisoned; a later mapping at this address must not
    // inherit them.
    __asan_unpoison_memory_region(f.map + kFiberGuardBytes, f.map_bytes - kFiberGuardBytes);
#endif
    munmap(f.map, f.map_bytes);
    f.map = nullptr;
    f.ctx = nullptr;
}

}  // namespace sim::detail
