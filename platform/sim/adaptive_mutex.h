// A mutex whose waiter spins a little before it sleeps (glibc's adaptive kind): for the simulator's locks
// that free-running processors take for a short while on every request, where sleeping would cost two
// OS thread switches each time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sim {

class AdaptiveMutex : public std::mutex {
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(native_handle(), &attr);
        pthread_mutexattr_destroy(&attr);
    }
};

}  // namespace sim

namespace sim {

// The same for a recursive mutex (glibc has no adaptive recursive kind): a few rounds of trying before
// the waiter sleeps.
class AdaptiveRecursiveMutex : public std::recursive_mutex {
public:
    void lock()
    {
        // The first try takes it again for its holder. The pause between tries keeps a waiter from
        // hammering the word its holder needs.
        if (try_lock())
            return;
        constexpr int kTries = 2000;
        for (int i = 0; i < kTries; ++i) {
            if (try_lock())
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::recursive_mutex::lock();
    }
};

}  // namespace sim

namespace sim {

// A reader-writer lock whose waiters spin (yielding now and then) instead of sleeping: for state that
// every free-running processor reads on every request and that changes for a short while at a time,
// where the OS lock's sleeping readers would cost two thread switches each. A waiting writer holds off
// new readers, so that a stream of readers does not starve it.
class SpinSharedMutex {
public:
    void lock()
    {
        for (uint32_t n = 0;; ++n) {
            uint32_t v = state_.load(std::memory_order_relaxed);
            if ((v & ~kWaiting) == 0) {
                if (state_.compare_exchange_weak(v, kWriter, std::memory_order_acquire))
                    return;
            } else if ((v & kWaiting) == 0) {
                state_.fetch_or(kWaiting, std::memory_order_relaxed);
            }
            back_off(n);
        }
    }
    // Clears a waiting writer's mark too; it sets it again while it still waits.
    void unlock() { state_.store(0, std::memory_order_release); }
    void lock_shared()
    {
        for (uint32_t n = 0;; ++n) {
            uint32_t v = state_.load(std::memory_order_relaxed);
            if ((v & (kWriter | kWaiting)) == 0 && state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire))
                return;
            back_off(n);
        }
    }
    void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

private:
    static constexpr uint32_t kWriter = 1u << 31;
    static constexpr uint32_t kWaiting = 1u << 30;
    static constexpr uint32_t kPausesPerYield = 64;

    static void back_off(uint32_t n)
    {
        if (n % kPausesPerYield == kPausesPerYield - 1) {
            std::this_thread::yield();  // the holder may have lost its OS processor
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<uint32_t> state_{0};  // kWriter, kWaiting, and the count of readers
};

}  // namespace sim

namespace sim {

// The adaptive mutex with a longer spin: for the simulated
// kernel's scheduling lock, which every free-running processor takes several times per request for a
// short while; a sleeping waiter costs two OS thread switches, and a waker one, each several times the
// sections it waits for.
class SpinningMutex : public AdaptiveMutex {
public:
    void lock()
    {
        constexpr uint32_t kSpins = 4000;
        constexpr uint32_t kPausesPerYield = 256;
        for (uint32_t i = 0; i < kSpins; ++i) {
            if (try_lock())
                return;
            if (i % kPausesPerYield == kPausesPerYield - 1)
                std::this_thread::yield();
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        AdaptiveMutex::lock();
    }
};

}  // namespace sim
