// The engine's arithmetic host services that need no kernel: 32-bit atomics, byte order, base-2
// logarithm and the conversions of its 32-bit 100-ns clock. Kept apart from the kernel-facing services
// so that anything may link them without the kernel.
#include "qx_host.h"

// Every atomic here is a full barrier, as the locked processor instructions the engine was written
// against are.
// A read is a sequentially consistent load: ordered with every other call here (the locked increments
// and exchanges before and after it), and it never takes the word's cache line for writing, so that
// processors that only read a shared word (the drive's fence, promote `active`) do not pass it around.
uint32_t qx_atomic_read(uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

uint32_t qx_atomic_set(uint32_t* p, uint32_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }

void qx_atomic_inc(uint32_t* p) { __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }

void qx_atomic_dec(uint32_t* p) { __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }

uint32_t qx_atomic_inc_return(uint32_t* p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }

uint32_t qx_atomic_dec_return(uint32_t* p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }

uint32_t qx_atomic_add_return(uint32_t* p, uint32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }

// Compare-and-swap loops: callers want the value the mask was applied to.
uint32_t qx_atomic_and(uint32_t* p, uint32_t mask)
{
    uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(p, &old, old & mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return old;
}

uint32_t qx_atomic_or(uint32_t* p, uint32_t mask)
{
    uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(p, &old, old | mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return old;
}

// The metadata on the members is big-endian; the management pages are little-endian like the host.
uint16_t qx_swab16(uint16_t x) { return static_cast<uint16_t>((x >> 8) | (x << 8)); }

uint32_t qx_swab32(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0x0000FF00u) | ((x << 8) & 0x00FF0000u) | (x << 24);
}

uint64_t qx_swab64(uint64_t x)
{
    return (static_cast<uint64_t>(qx_swab32(static_cast<uint32_t>(x))) << 32) |
           qx_swab32(static_cast<uint32_t>(x >> 32));
}

uint16_t qx_le16_to_cpu(uint16_t x) { return x; }
uint32_t qx_le32_to_cpu(uint32_t x) { return x; }
uint64_t qx_le64_to_cpu(uint64_t x) { return x; }

uint32_t qx_ilog2(uint32_t x)
{
    if (x <= 1) {
        return 0;
    }
    return 31u - static_cast<uint32_t>(__builtin_clz(x));
}

// Deliberately 32-bit: the engine compares these against its wrapping 32-bit clock. Waits longer than
// the clock can hold count milliseconds in 64 bits on their own.
static constexpr uint32_t HundredNsPerMs = 10000;

uint32_t qx_msecs_to_100ns(uint32_t ms) { return ms * HundredNsPerMs; }

uint32_t qx_100ns_to_msecs(uint32_t t) { return t / HundredNsPerMs; }
