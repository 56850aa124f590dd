// The clock, sleep, processor number and random bytes the engine reads through the host interface, and the
// hooks by which the tiered-drive layer takes part in the engine's sleeps and teardowns.
#include "ntddk.h"
#include "ntkrnl.h"
#include "qx_host.h"

static constexpr int64_t HundredNsPerMs = 10000;

uint32_t NtkrnlQueryTimeIncrement(void) { return KeQueryTimeIncrement(); }

uint64_t NtkrnlQueryTickCount(void)
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<uint64_t>(ticks.QuadPart);
}

// 100-ns units since boot, wrapping every 2^32 units: consumers subtract readings modulo 2^32.
uint32_t qx_get_time(void)
{
    return static_cast<uint32_t>(NtkrnlQueryTickCount() * static_cast<uint64_t>(NtkrnlQueryTimeIncrement()));
}

// The system-wide processor index, across groups.
uint32_t qx_current_processor(void) { return KeGetCurrentProcessorNumberEx(nullptr); }

NtkrnlEngineSleepRoutine* NtkrnlEngineSleepHook = nullptr;

void qx_let_host_through(void)
{
    if (NtkrnlEngineSleepRoutine* hook = __atomic_load_n(&NtkrnlEngineSleepHook, __ATOMIC_ACQUIRE)) {
        hook();
    }
}

NtkrnlEngineHoldLunRoutine* NtkrnlEngineHoldLunHook = nullptr;

void qx_hold_host_lun(tdisk* td)
{
    if (NtkrnlEngineHoldLunRoutine* hook = __atomic_load_n(&NtkrnlEngineHoldLunHook, __ATOMIC_ACQUIRE)) {
        hook(td);
    }
}

void qx_msleep(uint32_t ms)
{
    qx_let_host_through();
    // Nobody sets this event: the wait is the sleep. The interval is formed in 64 bits so that a long
    // sleep stays a relative wait instead of turning into an absolute time in the past.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<int64_t>(ms) * HundredNsPerMs;
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &interval);
}

// Each reading of the performance counter, folded to 32 bits, gives four bytes; two readings make one
// group of eight. Callers get exactly the bytes they asked for.
void qx_get_random_bytes(void* buffer, uint32_t n)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        uint32_t folded[2];
        for (uint32_t& f : folded) {
            const uint64_t reading = static_cast<uint64_t>(KeQueryPerformanceCounter(NULL).QuadPart);
            f = static_cast<uint32_t>(reading >> 32) ^ static_cast<uint32_t>(reading);
        }
        const uint32_t take = n < sizeof(folded) ? n : static_cast<uint32_t>(sizeof(folded));
        memcpy(out, folded, take);
        out += take;
        n -= take;
    }
}
