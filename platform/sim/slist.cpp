// Interlocked singly linked lists. The header's first entry and depth/sequence word change together; here
// a lock bit in the header's own word makes each operation atomic (no ABA), which is all the callers can
// observe. The lock lives in the header so that an operation fetches one line: pools that every processor
// pops and pushes on its request path would otherwise move a separate lock's line as well.
#include <sched.h>

#include "kernel_internal.h"

namespace {

constexpr ULONGLONG kDepthMask = 0xFFFF;
constexpr unsigned kSequenceShift = 16;
constexpr ULONGLONG kLockBit = 1ull << 63;                           // the sequence keeps the bits between
constexpr ULONGLONG kSequenceMask = (kLockBit - 1) >> kSequenceShift;
constexpr unsigned kSpinsBeforeYield = 1024;  // a holder descheduled by the host OS gets the processor back

ULONGLONG* word(PSLIST_HEADER h) { return &h->Sim.DepthAndSequence; }

// Takes the header's lock bit; returns the depth/sequence word as it was.
ULONGLONG lock(PSLIST_HEADER h)
{
    for (unsigned n = 1;; ++n) {
        ULONGLONG v = __atomic_load_n(word(h), __ATOMIC_RELAXED);
        if ((v & kLockBit) == 0 &&
            __atomic_compare_exchange_n(word(h), &v, v | kLockBit, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return v;
        if (n % kSpinsBeforeYield == 0)
            sched_yield();
#if defined(__x86_64__) || defined(__i386__)
        else
            __builtin_ia32_pause();
#endif
    }
}

// Sets the first entry and depth, advances the sequence and drops the lock bit, in that order.
void unlock_set(PSLIST_HEADER h, ULONGLONG was, PSLIST_ENTRY first, ULONGLONG depth)
{
    const ULONGLONG seq = (((was >> kSequenceShift) & kSequenceMask) + 1) & kSequenceMask;
    __atomic_store_n(&h->Sim.First, first, __ATOMIC_RELAXED);
    __atomic_store_n(word(h), (seq << kSequenceShift) | (depth & kDepthMask), __ATOMIC_RELEASE);
}

void unlock_unchanged(PSLIST_HEADER h, ULONGLONG was) { __atomic_store_n(word(h), was, __ATOMIC_RELEASE); }

}  // namespace

extern "C" {

void InitializeSListHead(PSLIST_HEADER SListHead)
{
    __atomic_store_n(&SListHead->Sim.First, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(word(SListHead), 0, __ATOMIC_RELEASE);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER SListHead, PSLIST_ENTRY SListEntry)
{
    const ULONGLONG was = lock(SListHead);
    PSLIST_ENTRY old = __atomic_load_n(&SListHead->Sim.First, __ATOMIC_RELAXED);
    __atomic_store_n(&SListEntry->Next, old, __ATOMIC_RELAXED);
    unlock_set(SListHead, was, SListEntry, (was & kDepthMask) + 1);
    return old;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER SListHead)
{
    const ULONGLONG was = lock(SListHead);
    PSLIST_ENTRY e = __atomic_load_n(&SListHead->Sim.First, __ATOMIC_RELAXED);
    if (e == nullptr) {
        unlock_unchanged(SListHead, was);
        return nullptr;
    }
    unlock_set(SListHead, was, __atomic_load_n(&e->Next, __ATOMIC_RELAXED), (was & kDepthMask) - 1);
    return e;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER SListHead)
{
    const ULONGLONG was = lock(SListHead);
    PSLIST_ENTRY e = __atomic_load_n(&SListHead->Sim.First, __ATOMIC_RELAXED);
    if (e == nullptr)
        unlock_unchanged(SListHead, was);
    else
        unlock_set(SListHead, was, nullptr, 0);
    return e;
}

USHORT QueryDepthSList(PSLIST_HEADER SListHead)
{
    return USHORT(__atomic_load_n(word(SListHead), __ATOMIC_RELAXED) & kDepthMask);
}

}  // extern "C"
