// Interlocked singly linked lists. The header's first entry and depth/sequence word change together; here
// a lock makes each operation atomic (no ABA), which is all the callers can observe. The locks are striped
// by header: pools that every processor pops on its request path must not meet in one process-wide lock.
#include "adaptive_mutex.h"
#include "kernel_internal.h"

namespace {

constexpr size_t kStripes = 64;
struct alignas(64) Stripe {
    sim::AdaptiveMutex mu;
};
Stripe g_stripes[kStripes];

sim::AdaptiveMutex& lock_of(PSLIST_HEADER h)
{
    // Headers are 16-byte aligned: drop those bits, and mix so that headers a page apart spread too.
    uint64_t k = uint64_t(reinterpret_cast<uintptr_t>(h)) >> 4;
    k ^= k >> 7;
    return g_stripes[k % kStripes].mu;
}

constexpr ULONGLONG kDepthMask = 0xFFFF;

PSLIST_ENTRY first(PSLIST_HEADER h) { return __atomic_load_n(&h->Sim.First, __ATOMIC_SEQ_CST); }

void set(PSLIST_HEADER h, PSLIST_ENTRY entry, ULONGLONG depth)
{
    ULONGLONG seq = (__atomic_load_n(&h->Sim.DepthAndSequence, __ATOMIC_SEQ_CST) >> 16) + 1;
    __atomic_store_n(&h->Sim.First, entry, __ATOMIC_SEQ_CST);
    __atomic_store_n(&h->Sim.DepthAndSequence, (seq << 16) | (depth & kDepthMask), __ATOMIC_SEQ_CST);
}

ULONGLONG depth(PSLIST_HEADER h) { return __atomic_load_n(&h->Sim.DepthAndSequence, __ATOMIC_SEQ_CST) & kDepthMask; }

}  // namespace

extern "C" {

void InitializeSListHead(PSLIST_HEADER SListHead)
{
    std::lock_guard<sim::AdaptiveMutex> g(lock_of(SListHead));
    __atomic_store_n(&SListHead->Sim.First, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&SListHead->Sim.DepthAndSequence, 0, __ATOMIC_SEQ_CST);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER SListHead, PSLIST_ENTRY SListEntry)
{
    std::lock_guard<sim::AdaptiveMutex> g(lock_of(SListHead));
    PSLIST_ENTRY old = first(SListHead);
    __atomic_store_n(&SListEntry->Next, old, __ATOMIC_SEQ_CST);
    set(SListHead, SListEntry, depth(SListHead) + 1);
    return old;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER SListHead)
{
    std::lock_guard<sim::AdaptiveMutex> g(lock_of(SListHead));
    PSLIST_ENTRY e = first(SListHead);
    if (e == nullptr)
        return nullptr;
    set(SListHead, __atomic_load_n(&e->Next, __ATOMIC_SEQ_CST), depth(SListHead) - 1);
    return e;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER SListHead)
{
    std::lock_guard<sim::AdaptiveMutex> g(lock_of(SListHead));
    PSLIST_ENTRY e = first(SListHead);
    if (e != nullptr)
        set(SListHead, nullptr, 0);
    return e;
}

USHORT QueryDepthSList(PSLIST_HEADER SListHead) { return USHORT(depth(SListHead)); }

}  // extern "C"
