// The sizes the machine's warnings give: each unit from where it is the largest whole one, so that room of
// 96 MiB is not said as a tenth of a GiB.
#include <gtest/gtest.h>

#include <map>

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

bool parse_words(std::vector<std::string> words, std::string& error)
{
    simmachine::Options o;
    bool help = false;
    words.insert(words.begin(), "simmachine");
    error.clear();
    return simmachine::parse_options(std::move(words), o, error, help);
}

// Every option of the table, with its value left out (at the end, before another option, empty after =),
// glued as --opt=value, and misspelt: a forgotten value never takes the next word that is an option (a
// folder named --fresh), a glued value reads as a separate one, and a misspelling names the option meant.
TEST(Options, EveryOptionWithItsValueMissingGluedOrMisspelt)
{
    // A value each option takes; the walk fails for an option added without one here.
    const std::map<std::string, std::string> sample = {
        {"--controllers", "3"}, {"--namespaces", "2"}, {"--drives", "2"}, {"--size", "1600"}, {"--sector", "4096"},
        {"--slow-member", "ahci"}, {"--tiers", "fast,slow"}, {"--seed", "9"}, {"--processors", "2"},
        {"--ios", "10"}, {"--queue-depth", "2"}, {"--max-kib", "8"}, {"--time-limit", "100"},
        {"--crash-after", "5"}, {"--crash-in-moves", "1"}, {"--crash-in-lines", "3"}, {"--images", "some folder"}, {"--json", "run.json"},
        {"--plot", "run.svg"}, {"--backend", "model"}, {"--hot-mib", "8"}, {"--idle-periods", "3"},
        {"--slow-model", "hdd"}, {"--mgmt-socket", "m.sock"}, {"--mgmt-script", "/nonexistent/lines"},
        {"--cache", "16"}, {"--cut-window-ms", "50"}, {"--cut-in-moves", "2"}, {"--power-cut", "drop"},
        {"--faults", "write:0-9"}, {"--mode", "single"},
    };
    std::string error, apart_error;
    for (const simmachine::OptionName& opt : simmachine::option_names()) {
        const std::string& n = opt.name;
        SCOPED_TRACE(n);
        std::string misspelt = n;
        misspelt.insert(3, 1, misspelt[2]);  // a letter typed twice
        EXPECT_FALSE(parse_words({misspelt}, error));
        EXPECT_EQ(error, "unknown option " + misspelt + " (did you mean " + n + "?)");
        if (!opt.takes_value) {
            EXPECT_FALSE(parse_words({n + "=yes"}, error));
            EXPECT_EQ(error, n + " takes no value (" + n + "=yes)");
            continue;
        }
        ASSERT_TRUE(sample.count(n)) << "no sample value for " << n;
        EXPECT_FALSE(parse_words({n}, error));
        EXPECT_EQ(error, n + " needs a value");
        EXPECT_FALSE(parse_words({"--ios", "5", n, "--fresh"}, error));
        EXPECT_EQ(error, n + " needs a value, and the next word is the option --fresh (a value that starts with - is "
                             "given as " + n + "=VALUE)");
        EXPECT_FALSE(parse_words({n, "-h"}, error)) << "-h asks for the help, it is no value";
        EXPECT_FALSE(parse_words({n + "="}, error));
        EXPECT_EQ(error, n + " needs a value: " + n + "= gives none");
        EXPECT_FALSE(parse_words({n, ""}, error));
        const bool apart = parse_words({n, sample.at(n)}, apart_error);
        EXPECT_EQ(parse_words({n + "=" + sample.at(n)}, error), apart);
        EXPECT_EQ(error, apart_error);
    }
    EXPECT_TRUE(parse_words({"--images=--fresh"}, error)) << "a value that starts with -- is given glued: " << error;
}

}  // namespace
