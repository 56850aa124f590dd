// splitmix64's finaliser: a cheap 64-bit mix whose outputs spread well, for the workload's block patterns
// and seeds and for the images' fingerprints (neither has to withstand an adversary).
#pragma once

#include <cstdint>

namespace simmachine {

inline uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace simmachine
