// The sizes the machine's warnings give: each unit from where it is the largest whole one, so that room of
// 96 MiB is not said as a tenth of a GiB.
#include <gtest/gtest.h>

#include "figures.h"
#include "options.h"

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

namespace {

// Every option is taken as --opt=value as well as --opt value; a flag given a value is refused.
TEST(Options, GluedValuesAreTheSameAsSeparateOnes)
{
    auto parse = [](std::vector<std::string> words, simmachine::Options& o, std::string& error) {
        bool help = false;
        words.insert(words.begin(), "simmachine");
        return simmachine::parse_options(std::move(words), o, error, help);
    };
    simmachine::Options apart, glued, bad;
    std::string error;
    ASSERT_TRUE(parse({"--seed", "42", "--images", "x=y", "--fresh"}, apart, error)) << error;
    ASSERT_TRUE(parse({"--seed=42", "--images=x=y", "--fresh"}, glued, error)) << error;
    EXPECT_EQ(glued.seed, 42u);
    EXPECT_EQ(glued.images, apart.images);
    EXPECT_TRUE(glued.fresh);
    EXPECT_FALSE(parse({"--fresh=1"}, bad, error));
    EXPECT_EQ(error, "--fresh takes no value (--fresh=1)");
    EXPECT_FALSE(parse({"--seed="}, bad, error)) << "an empty value is the option's to refuse";
}

}  // namespace
