// The sizes the machine's warnings give: each unit from where it is the largest whole one, so that room of
// 96 MiB is not said as a tenth of a GiB.
#include <gtest/gtest.h>

#include "figures.h"

namespace {

TEST(BinarySize, TheLargestWholeUnit)
{
    constexpr uint64_t kKiB = 1024, kMiB = kKiB * kKiB, kGiB = kMiB * kKiB;
    const struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {kKiB - 1, "1023 bytes"},
        {kKiB, "1 KiB"},
        {kMiB - 1, "1023 KiB"},
        {96 * kMiB, "96 MiB"},
        {kGiB - 1, "1023 MiB"},
        {kGiB, "1.0 GiB"},
        {uint64_t(698.6 * double(kGiB)), "698.6 GiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(simmachine::binary_size(c.bytes), c.text) << c.bytes << " bytes";
}

}  // namespace
