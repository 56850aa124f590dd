// The engine's arithmetic host services: widths and wrap-around are what the engine relies on.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qx_host.h"

// Pins the exact results of the host arithmetic calls: fixed inputs and expected values cover time
// conversion, byte order, logarithm and atomics on one thread, then four threads update two shared
// words at once. Each test uses its own local operands, so the tests can run in any order.
TEST(HostNumbers, ClockConversionsWrapIn32Bits)
{
    EXPECT_EQ(qx_100ns_to_msecs(9999), 0u);
    EXPECT_EQ(qx_100ns_to_msecs(10000), 1u);
    EXPECT_EQ(qx_100ns_to_msecs(0xFFFFFFFFu), 429496u);
    // 429496 is the largest millisecond count whose product still fits in 32 bits.
    EXPECT_EQ(qx_msecs_to_100ns(429496), 4294960000u);
    EXPECT_EQ(qx_msecs_to_100ns(429497), 2704u);  // 429,497 x 10,000 - 2^32
    EXPECT_EQ(qx_msecs_to_100ns(0), 0u);
}

TEST(HostNumbers, ByteOrder)
{
    EXPECT_EQ(qx_swab16(0x1234), 0x3412);
    EXPECT_EQ(qx_swab32(0x12345678u), 0x78563412u);
    EXPECT_EQ(qx_swab64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(qx_swab32(qx_swab32(0xDEADBEEFu)), 0xDEADBEEFu);
    EXPECT_EQ(qx_swab64(0xFF00000000000000ull), 0xFFull);
    // The little-endian conversions must leave values unchanged, which holds for a little-endian
    // CPU.
    EXPECT_EQ(qx_le16_to_cpu(0xABCD), 0xABCD);
    EXPECT_EQ(qx_le32_to_cpu(0x89ABCDEFu), 0x89ABCDEFu);
    EXPECT_EQ(qx_le64_to_cpu(0x0123456789ABCDEFull), 0x0123456789ABCDEFull);
}

TEST(HostNumbers, Ilog2)
{
    struct Case {
        uint32_t x, log;
    };
    // The result rounds down, so 4095 gives 11, and 0 gives 0 just as 1 does.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{4, 2}, Case{4095, 11}, Case{4096, 12},
                         Case{0x7FFFFFFFu, 30}, Case{0x80000000u, 31}, Case{0xFFFFFFFFu, 31}}) {
        EXPECT_EQ(qx_ilog2(c.x), c.log) << c.x;
    }
}

TEST(HostNumbers, AtomicResults)
{
    uint32_t v = 5;
    // And, or and set return the value held before the update.
    EXPECT_EQ(qx_atomic_and(&v, 0), 5u);
    EXPECT_EQ(v, 0u);
    v = 5;
    EXPECT_EQ(qx_atomic_or(&v, 2), 5u);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(qx_atomic_set(&v, 9), 7u);
    EXPECT_EQ(qx_atomic_read(&v), 9u);
    // The _return calls give the value after the update.
    EXPECT_EQ(qx_atomic_inc_return(&v), 10u);
    EXPECT_EQ(qx_atomic_dec_return(&v), 9u);
    EXPECT_EQ(qx_atomic_add_return(&v, 0xFFFFFFFFu), 8u);  // adding -1 wraps
    v = 0;
    qx_atomic_dec(&v);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    qx_atomic_inc(&v);
    EXPECT_EQ(v, 0u);
}

// Mixed updates from several threads lose nothing: the engine's reference words rely on it.
TEST(HostNumbers, AtomicsUnderContention)
{
    uint32_t counter = 0;
    uint32_t bits = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                qx_atomic_inc(&counter);
                qx_atomic_add_return(&counter, 2);
                qx_atomic_dec(&counter);
                qx_atomic_or(&bits, 1u << t);
                // Bits 8 to 11 are never set, so this only contends with the or.
                qx_atomic_and(&bits, ~(1u << (t + 8)));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // A round nets 1 + 2 - 1 = 2, giving 160,000 in total.
    EXPECT_EQ(counter, 2u * kThreads * kRounds);
    EXPECT_EQ(bits, (1u << kThreads) - 1);
}
