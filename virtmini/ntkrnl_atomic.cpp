// The engine's arithmetic host services that need no kernel: byte order, base-2
// logarithm and the conversions of its 32-bit 100-ns clock. Kept apart from the kernel-facing services
// so that anything may link them without the kernel.
#include "qx_host.h"

// The 32-bit atomics are inline in qx_host.h.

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
