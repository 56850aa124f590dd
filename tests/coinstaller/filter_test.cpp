// TF_AddUpperFilter called directly: names of other lengths than our own, and its answers.
#include <gtest/gtest.h>

#include "machine.h"

namespace {

using fakewin::Bytes;
using fakewin::MultiSz;

struct FilterCase {
    const char* name;
    std::optional<Bytes> before;
    const char* filter;
    LONG result;
    std::optional<Bytes> after;
};

const FilterCase kCases[] = {
    // 16 spare bytes behind the list as read; the list's old final terminator is reused, so behind a
    // list a name of 15 characters fits, and 14 where there was no list at all.
    {"fifteen characters fit behind a list", MultiSz({"PartMgr"}), "Abcdefghijklmno", TF_FILTER_LISTED,
     MultiSz({"PartMgr", "Abcdefghijklmno"})},
    {"sixteen characters do not", MultiSz({"PartMgr"}), "Abcdefghijklmnop", TF_FILTER_NOT_LISTED,
     MultiSz({"PartMgr"})},
    {"no property, fourteen characters fit", std::nullopt, "Abcdefghijklmn", TF_FILTER_LISTED,
     MultiSz({"Abcdefghijklmn"})},
    {"no property, fifteen do not", std::nullopt, "Abcdefghijklmno", TF_FILTER_NOT_LISTED, std::nullopt},
    {"present", MultiSz({"a", "LongFilterName", "b"}), "longfiltername", TF_FILTER_LISTED,
     MultiSz({"a", "LongFilterName", "b"})},
    {"a prefix is not the name", MultiSz({"Part"}), "PartMgr", TF_FILTER_LISTED, MultiSz({"Part", "PartMgr"})},
    {"the name is not a prefix", MultiSz({"PartMgr"}), "Part", TF_FILTER_LISTED, MultiSz({"PartMgr", "Part"})},
    {"unterminated", Bytes{'a', 0, 'b'}, "c", TF_FILTER_NOT_LISTED, Bytes{'a', 0, 'b'}},
    {"empty name", MultiSz({"a"}), "", TF_FILTER_NOT_LISTED, MultiSz({"a"})},
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

class AddUpperFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(AddUpperFilter, AppendsOnlyWhenAllOfItFits)
{
    const FilterCase& c = GetParam();
    Machine m;
    if (c.before) m.SetFilters(*c.before);
    SP_DEVINFO_DATA data = m.w.InstallerData(m.installed);
    EXPECT_EQ(TF_AddUpperFilter(m.w.installer_set(), &data, c.filter), c.result);
    EXPECT_EQ(m.Filters(), c.after);
    EXPECT_EQ(m.w.live_blocks(), 0);
    EXPECT_EQ(m.w.misuse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddUpperFilter, ::testing::ValuesIn(kCases), RowName());

TEST(AddUpperFilterAnswers, MemoryAndReadFailuresGiveMinusTwo)
{
    Machine m;
    m.SetFilters(MultiSz({"PartMgr"}));
    SP_DEVINFO_DATA data = m.w.InstallerData(m.installed);
    m.w.Fail(fakewin::Api::HeapAlloc, 1, 0);
    EXPECT_EQ(TF_AddUpperFilter(m.w.installer_set(), &data, TF_FILTER_SERVICE_NAME), TF_FILTER_NOT_LISTED);
    // The first call queried the size only; the second's read is the third call.
    m.w.Fail(fakewin::Api::SetupDiGetDeviceRegistryPropertyA, 3, ERROR_INVALID_DATA);
    EXPECT_EQ(TF_AddUpperFilter(m.w.installer_set(), &data, TF_FILTER_SERVICE_NAME), TF_FILTER_NOT_LISTED);
    EXPECT_EQ(m.Filters(), MultiSz({"PartMgr"}));
    EXPECT_EQ(m.w.live_blocks(), 0);
}

}  // namespace
