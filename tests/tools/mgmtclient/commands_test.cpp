// The client's warnings for what the driver's parser passes over: option letters, codes and lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mgmt_commands.h"

using namespace pellmor::mgmt;

namespace {

std::string letter(char c) { return std::string("unknown option '-") + c + "': the driver passes over it"; }
std::string code(const char* kind, int32_t c, bool given = true)
{
    return std::string("unknown ") + kind + " code " + std::to_string(c) + (given ? "" : " (the line gives no c=)") +
           ": the driver acts on no such code";
}
const std::string kNoOption =
    "no option (a '-' and a letter) within the first 80 characters, where the driver looks: it does nothing with "
    "the line";

TEST(MgmtCommands, WarningsByTable)
{
    const struct {
        std::string line;
        std::vector<std::string> warnings;
    } cases[] = {
        {"-g c=0", {}},
        {"-h -d t=0", {}},
        {"--x", {}},
        {"-c v r=15 d=0", {}},
        {"-x -x -y -g c=1 t=0", {letter('x'), letter('y')}},
        {"-h -z", {letter('z')}},
        {"-g c=999", {code("get", 999)}},
        {"-g c=  14 t=0", {code("get", 14)}},
        {"-s c=300", {code("set", 300)}},  // a code the engine lists as doing nothing
        {"-s c=417 s=1", {code("set", 417)}},
        {"-s c=416", {}},
        {"-r c=3 t=0", {code("reset", 3)}},
        {"-r c=210 t=0", {}},
        {"-r t=0", {code("reset", 0, false)}},
        {"-i c=4", {code("init", 4)}},
        {"-i d=1", {}},  // init's code without c= is 1
        {"-g c=4294967297 t=0", {}},  // no code's number: the driver refuses the line, no code runs
        {"-g c=4294968295", {}},
        {"-g c=12345678901234567890", {}},
        {"-g c=x", {}},
        {"-s c=102 n=c=999", {}},          // the name takes the rest
        {"-s c=999 n=x", {code("set", 999)}},
        {"-r n=x c=19", {code("reset", 19)}},  // reset has no n=
        {"-g", {}},                              // no text: the driver refuses the line
        {"-g" + std::string(kParamMax, ' ') + "c=999", {}},
        {"-g" + std::string(kParamMax - 5, ' ') + "c=999", {code("get", 999)}},
        {"g c=999", {kNoOption}},
        {"-", {kNoOption}},
        {std::string(kScanSteps, ' ') + "-g c=999", {kNoOption}},
        {std::string(kScanSteps - 1, ' ') + "-g c=999", {code("get", 999)}},
    };
    for (const auto& c : cases) EXPECT_EQ(command_line_warnings(c.line), c.warnings) << c.line;
}

TEST(MgmtCommands, CodesAsTheDriverReadsThem)
{
    const struct {
        const char* text;
        int32_t code;
    } cases[] = {{"42", 42}, {"  7 t=0", 7}, {"2147483647", INT32_MAX}, {"00000000000000000007", -22}, {"x", -22},
                 {"", -22}, {"-1", -22}, {"4294967296", -22}, {"2147483648", -22}, {"11111111111111111111", -22}};
    for (const auto& c : cases) EXPECT_EQ(parse_code(c.text), c.code) << c.text;
    EXPECT_EQ(parse_code(std::string(kParamMax, ' ') + "5"), 5);
    EXPECT_EQ(parse_code(std::string(kParamMax + 1, ' ') + "5"), -22);
}

// Where a line's first value that is no number of its field stands, by command and field; values the
// driver's walk never reads (a name's text, options past a command's count) are not looked at.
TEST(MgmtCommands, NumberFaultsByTable)
{
    const struct {
        std::string line;
        std::string option;  // "" none
        size_t at;
        Field field;
        bool list;
    } cases[] = {
        {"-d t=-1", "t=-1", 3, Field::Dec31, false},
        {"-d t=", "t=", 3, Field::Dec31, false},
        {"-d t=4294967296", "t=4294967296", 3, Field::Dec31, false},
        {"-d t=0 s=2147483648", "s=2147483648", 7, Field::Dec31, false},
        {"-d t=0 s=2147483647", "", 0, Field::Dec31, false},
        {"-d n=x t=-1", "", 0, Field::Dec31, false},        // the name takes the rest
        {"-d t=0 v=1 d=2 s=-1", "", 0, Field::Dec31, false},  // three options: s is not read
        {"-h -g c=-1", "c=-1", 6, Field::Dec31, false},
        {"-g c=7 t=0 p=1f", "", 0, Field::Dec31, false},  // hexadecimal ends at a lower-case letter
        {"-g c=7 t=0 p=ff", "p=ff", 11, Field::Hex32, false},
        {"-g c=158 s=FFFFFFFFFFFFFFFF", "", 0, Field::Dec31, false},
        {"-g c=11 s=FFFF", "s=FFFF", 8, Field::Dec32, false},
        {"-g c=7 n=0x", "", 0, Field::Dec31, false},  // a count of code 7: 0 (refused by its range, not here)
        {"-g c=7 n=x", "n=x", 7, Field::Dec31, false},
        {"-g c=11 n=-1", "", 0, Field::Dec31, false},  // a name for code 11
        {"-s c=1 t=0 s=  5", "", 0, Field::Dec31, false},
        {"-s c=1 t=0 s=+5", "s=+5", 11, Field::Dec32, false},
        {"-s c=200 t=0 r=0 s=0 e=9999999999999999999", "", 0, Field::Dec31, false},
        {"-s c=200 t=0 r=0 s=0 e=99999999999999999999", "e=99999999999999999999", 21, Field::Dec64, false},
        {"-s c=85 t=0 e=100000000", "e=100000000", 12, Field::Hex32, false},
        {"-s c=65 s=FFFFFFFF", "", 0, Field::Dec31, false},
        {"-s c=65 s=100000000", "s=100000000", 8, Field::Hex32, false},
        {"-s c=119 s=FFFFFFFFFFFFFFFF", "", 0, Field::Dec31, false},
        {"-s c=119 s=10000000000000000", "s=10000000000000000", 9, Field::Hex64, false},
        {"-s c=29 s=1,2,3,4,5,6,99999999999", "", 0, Field::Dec31, false},  // six numbers read, not the seventh
        {"-s c=29 s=1,-2", "s=1,-2", 8, Field::Dec32, true},
        {"-s c=31 s=1,,2", "", 0, Field::Dec31, false},
        {"-s c=81 t=0 n=x", "n=x", 12, Field::Dec32, false},
        {"-s c=82 t=0 n=FFFFFFFF", "", 0, Field::Dec31, false},
        {"-s c=102 t=0 n=-1 s=-1", "", 0, Field::Dec31, false},  // a name
        {"-s c=500 s=-1", "s=-1", 9, Field::Dec32, false},
        {"-s c=85 t=0 v=1,x", "v=1,x", 12, Field::Dec32, true},
        {"-s c=85 t=0 v=1,2,3 s=x", "", 0, Field::Dec31, false},  // the list is refused first
        {"-s c=85 t=0 v=1x s=x", "s=x", 17, Field::Dec32, false},
        {"-c t m=32 v=0,1", "", 0, Field::Dec31, false},
        {"-c t m=32 v=", "v=", 10, Field::Dec32, true},
        {"-c v r=15 d=0,126,-3", "d=0,126,-3", 10, Field::Dec31, true},
        {"-c v r=15 d= 0", "d=", 10, Field::Dec31, true},  // no blank before a member number
        {"-c v r=15 d=0 b=0 s=100 z=-1", "", 0, Field::Dec31, false},  // five options: z is not read
        {"-c v r=15 d=0 s=1f", "", 0, Field::Dec31, false},
        {"-c v r=15 d=0 s=-1", "s=-1", 14, Field::Hex64, false},
        {"-r c=4 t=0 s=4294967295", "", 0, Field::Dec31, false},
        {"-r c=4 t=0 s=4294967296", "s=4294967296", 11, Field::Dec32, false},
        {"-r c=20 b=" + std::string(16, ' ') + "1", "b=", 8, Field::Hex64, false},
        {"-i c=3 s=FF", "", 0, Field::Dec31, false},
        {"-i s=FF c=3", "", 0, Field::Dec31, false},  // s= is read after the walk, with the last code
        {"-i s=FF", "s=FF", 3, Field::Dec31, false},
        {"-i s=-1 c=-1", "c=-1", 8, Field::Dec31, false},
        {"-i n=x s=-1", "", 0, Field::Dec31, false},
        {"-- t=-1", "", 0, Field::Dec31, false},
        {"-g c=-1" + std::string(kParamMax, ' '), "", 0, Field::Dec31, false},  // too long: never read
    };
    for (const auto& c : cases) {
        NumberFault f;
        const bool found = find_number_fault(c.line, &f);
        EXPECT_EQ(found, !c.option.empty()) << c.line;
        if (!found || c.option.empty()) continue;
        EXPECT_EQ(std::string(1, f.letter) + "=" + f.value, c.option) << c.line;
        EXPECT_EQ(f.at, c.at) << c.line;
        EXPECT_EQ(f.field, c.field) << c.line;
        EXPECT_EQ(f.list, c.list) << c.line;
    }
}

}  // namespace
