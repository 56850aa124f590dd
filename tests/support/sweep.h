// How far a seeded or exhaustive test goes beyond its quick default: the factor in PELLMOR_SWEEP (1 when
// unset or not a number from 1 to 1000). A longer run than CI's raises it to explore more seeds and crash
// states (PELLMOR_SWEEP=4 bash scripts/test.sh).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pellmor {

inline uint32_t sweep_factor()
{
    const char* v = std::getenv("PELLMOR_SWEEP");
    if (v == nullptr)
        return 1;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    return (end != v && *end == 0 && n >= 1 && n <= 1000) ? uint32_t(n) : 1;
}

}  // namespace pellmor
