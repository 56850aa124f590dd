// A mutex whose waiter spins a little before it sleeps (glibc's adaptive kind): for the simulator's locks
// that free-running processors take for a short while on every request, where sleeping would cost two
// OS thread switches each time.
#pragma once

#include <pthread.h>

#include <mutex>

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
        constexpr int kTries = 200;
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
