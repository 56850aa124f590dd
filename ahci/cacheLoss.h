// A volatile write cache that may have lost acknowledged writes: power went (or was about to go) before a
// flush made it stable. The rule, kept by an AHCI port for its disk and by the tiered-drive layer for each
// member: from the loss on, every flush (and every START STOP UNIT) is refused, and the refusal is how
// whoever issues them is told; the loss ends once a flush sent after it was known succeeds on the device
// while a refusal has been answered. A loss marked while that flush was out keeps the refusals going.
#pragma once

#include "ntddk.h"

typedef struct _CACHE_LOSS {
    volatile LONG Marked;   // losses seen
    volatile LONG Told;     // the value of Marked when a refusal was last answered
    volatile LONG Cleared;  // the value of Marked when the loss last ended
} CACHE_LOSS;

// Power goes with writes in the cache that no flush made stable.
FORCEINLINE void CacheLossMark(CACHE_LOSS* s) { InterlockedIncrement(&s->Marked); }

FORCEINLINE BOOLEAN CacheLossPending(CACHE_LOSS* s)
{
    return InterlockedCompareExchange(&s->Cleared, 0, 0) != InterlockedCompareExchange(&s->Marked, 0, 0);
}

// Taken when a flush is sent: which losses it came after.
FORCEINLINE LONG CacheLossTicket(CACHE_LOSS* s) { return InterlockedCompareExchange(&s->Marked, 0, 0); }

// A flush or START STOP UNIT is being answered with the refusal.
FORCEINLINE void CacheLossTold(CACHE_LOSS* s) { InterlockedExchange(&s->Told, InterlockedCompareExchange(&s->Marked, 0, 0)); }

// The device did the flush sent with `ticket`: the loss ends when nothing was lost since it was sent and
// the loss has been told.
FORCEINLINE void CacheLossFlushed(CACHE_LOSS* s, LONG ticket)
{
    if (ticket == InterlockedCompareExchange(&s->Marked, 0, 0) && InterlockedCompareExchange(&s->Told, 0, 0) == ticket) {
        InterlockedExchange(&s->Cleared, ticket);
    }
}

// The refusal's sense: acknowledged writes did not reach the medium (MEDIUM ERROR, WRITE ERROR).
#define CACHE_LOSS_SENSE_KEY 0x03
#define CACHE_LOSS_ASC 0x0C
