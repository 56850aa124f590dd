// The engine's clock, sleep and random bytes on the simulated kernel's virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host_layer.h"

TEST(HostTime, ClockIsTickCountTimesIncrementAndWraps)
{
    sim::MachineConfig config;
    config.clock_start = sim::clock_start_before_wrap(2);
    HostLayer layer(config);

    EXPECT_EQ(NtkrnlQueryTimeIncrement(), sim::kTimeIncrement);
    const uint32_t before = qx_get_time();
    EXPECT_EQ(before, static_cast<uint32_t>(NtkrnlQueryTickCount() * sim::kTimeIncrement));
    EXPECT_GT(before, 0xFFFFFFFFu - 3 * sim::kTimeIncrement);

    sim::run_for(3 * sim::kTimeIncrement);
    const uint32_t after = qx_get_time();
    EXPECT_LT(after, before);  // wrapped to a small value
    EXPECT_LT(after, 2 * sim::kTimeIncrement);
    // Differences taken modulo 2^32 stay right across the wrap.
    EXPECT_EQ(after - before, 3 * sim::kTimeIncrement);
}

TEST(HostTime, SleepWaitsItsMillisecondsOfVirtualTime)
{
    HostLayer layer;
    for (const uint32_t ms : {0u, 1u, 100u, 214748u,
                              300000u /* beyond the 32-bit interval: still a relative wait */}) {
        const uint64_t start = sim::now();
        qx_msleep(ms);
        const uint64_t slept = sim::now() - start;
        EXPECT_GE(slept, uint64_t{ms} * sim::kMillisecond) << ms;
        EXPECT_LT(slept, uint64_t{ms} * sim::kMillisecond + sim::kSecond) << ms;
    }
    EXPECT_EQ(sim::violations().size(), 0u);
}

// Each group of four bytes is one reading of the performance counter folded to 32 bits, first reading
// first. The simulated counter stands still between these calls except that every reading is one above
// the last, so the readings to expect follow from one taken just before.
TEST(HostTime, RandomBytesFillExactlyTheBytesAskedFor)
{
    HostLayer layer;
    for (const uint32_t n : {0u, 3u, 8u, 20u}) {
        uint8_t buffer[32];
        memset(buffer, 0xA5, sizeof(buffer));
        const uint64_t before = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
        qx_get_random_bytes(buffer, n);
        uint8_t expected[32];
        memset(expected, 0xA5, sizeof(expected));
        for (uint32_t group = 0; group * 4 < n; ++group) {
            const uint64_t reading = before + 1 + group;
            const uint32_t folded = static_cast<uint32_t>(reading >> 32) ^ static_cast<uint32_t>(reading);
            memcpy(expected + group * 4, &folded, std::min<uint32_t>(4, n - group * 4));
        }
        EXPECT_EQ(memcmp(buffer, expected, sizeof(buffer)), 0) << "n " << n;
    }
}
