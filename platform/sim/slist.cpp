// Interlocked singly linked lists. The header's first entry and depth/sequence word change together; here
// one lock makes each operation atomic (no ABA), which is all the callers can observe.
#include "kernel_internal.h"

namespace {

std::mutex g_mu;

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
    std::lock_guard<std::mutex> g(g_mu);
    __atomic_store_n(&SListHead->Sim.First, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&SListHead->Sim.DepthAndSequence, 0, __ATOMIC_SEQ_CST);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER SListHead, PSLIST_ENTRY SListEntry)
{
    std::lock_guard<std::mutex> g(g_mu);
    PSLIST_ENTRY old = first(SListHead);
    __atomic_store_n(&SListEntry->Next, old, __ATOMIC_SEQ_CST);
    set(SListHead, SListEntry, depth(SListHead) + 1);
    return old;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER SListHead)
{
    std::lock_guard<std::mutex> g(g_mu);
    PSLIST_ENTRY e = first(SListHead);
    if (e == nullptr)
        return nullptr;
    set(SListHead, __atomic_load_n(&e->Next, __ATOMIC_SEQ_CST), depth(SListHead) - 1);
    return e;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER SListHead)
{
    std::lock_guard<std::mutex> g(g_mu);
    PSLIST_ENTRY e = first(SListHead);
    if (e != nullptr)
        set(SListHead, nullptr, 0);
    return e;
}

USHORT QueryDepthSList(PSLIST_HEADER SListHead) { return USHORT(depth(SListHead)); }

}  // extern "C"
