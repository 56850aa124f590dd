// The client's warnings for what the driver's parser passes over: option letters, codes and lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "../../tier/mgmt/value_cases.h"
#include "mgmt_client.h"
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
        std::string text;
        int32_t code;
    } cases[] = {{"42", 42}, {"  7 t=0", 7}, {"2147483647", INT32_MAX}, {"00000000000000000007", -22}, {"x", -22},
                 {"", -22}, {"-1", -22}, {"4294967296", -22}, {"2147483648", -22}, {"11111111111111111111", -22},
                 {"7x", -22}, {"10A", -22}, {std::string(kParamMax - 4, ' ') + "5", 5}};
    for (const auto& c : cases) {
        const LineReading r = read_command_line("-g c=" + c.text);
        EXPECT_TRUE(r.code_given) << c.text;
        EXPECT_EQ(r.code, c.code) << c.text;
    }
    // The code is the line's wherever its c= stands; before an n= that takes the rest as a name.
    EXPECT_EQ(read_command_line("-s t=0 s=5 c=87").code, 87);
    EXPECT_EQ(read_command_line("-i s=FF c=3").code, 3);
    EXPECT_EQ(read_command_line("-s c=102 n=c=999").code, 102);
    EXPECT_EQ(read_command_line("-g n=a c=999").code, 0);
    EXPECT_EQ(read_command_line("-i d=1").code, 1);
}

// Where a line's first fault stands, by command and field; a name's text is not looked at.
TEST(MgmtCommands, OptionFaultsByTable)
{
    const std::string zline = "-c v r=15 d=0 b=0 s=100 z=-1";
    const struct {
        std::string line;
        std::string option;  // a value that is no number: "t=-1"; another fault: its sentence; "" none
        size_t at;
        Field field;
        bool list;
        bool number = true;
    } cases[] = {
        {"-d t=-1", "t=-1", 3, Field::Dec31, false},
        {"-d t=", "t=", 3, Field::Dec31, false},
        {"-d t=4294967296", "t=4294967296", 3, Field::Dec31, false},
        {"-d t=0 s=2147483648", "s=2147483648", 7, Field::Dec31, false},
        {"-d t=0 s=2147483647", "", 0, Field::Dec31, false},
        {"-d n=x t=-1", "", 0, Field::Dec31, false},        // the name takes the rest
        {"-d t=0 v=1 d=2 s=-1", "s=-1", 15, Field::Dec31, false},  // past the options delete reads: still checked
        {"-d t=0x1", "t=0x1", 3, Field::Dec31, false},
        {"-d t=0 0f", "0f is not an option of the command", 7, Field::Dec31, false, false},
        {"-d t=0 t=1", "t= is given twice", 7, Field::Dec31, false, false},
        {"-d t", "t is not an option of the command: t takes a value after '='", 3, Field::Dec31, false, false},
        {"-h -g c=-1", "c=-1", 6, Field::Dec31, false},
        {"-g c=7 t=0 p=1f", "p=1f", 11, Field::Hex32, false},  // hexadecimal digits are upper-case
        {"-g c=7 t=0 p=ff", "p=ff", 11, Field::Hex32, false},
        {"-g c=7 t=0 p=1F", "", 0, Field::Dec31, false},
        {"-g c=158 s=FFFFFFFFFFFFFFFF", "", 0, Field::Dec31, false},
        {"-g s=FFFF c=158", "", 0, Field::Dec31, false},  // read as the line's code reads it
        {"-g c=11 s=FFFF", "s=FFFF", 8, Field::Dec32, false},
        {"-g c=7 n=0x", "n=0x", 7, Field::Dec31, false},
        {"-g c=7 n=x", "n=x", 7, Field::Dec31, false},
        {"-g c=11 n=-1", "", 0, Field::Dec31, false},  // a name for code 11
        {"-g n=5 c=7", "n= stands before c=, whose code says whether n= is a count or a name: give c= first", 3,
         Field::Dec31, false, false},
        {"-s c=1 t=0 s=  5", "", 0, Field::Dec31, false},
        {"-s c=1 t=0 s=+5", "s=+5", 11, Field::Dec32, false},
        {"-s c=200 t=0 r=0 s=0 e=9999999999999999999", "", 0, Field::Dec31, false},
        {"-s c=200 t=0 r=0 s=0 e=99999999999999999999", "e=99999999999999999999", 21, Field::Dec64, false},
        {"-s c=85 t=0 e=100000000", "e=100000000", 12, Field::Hex32, false},
        {"-s c=65 s=FFFFFFFF", "", 0, Field::Dec31, false},
        {"-s c=65 s=100000000", "s=100000000", 8, Field::Hex32, false},
        {"-s c=119 s=FFFFFFFFFFFFFFFF", "", 0, Field::Dec31, false},
        {"-s c=119 s=10000000000000000", "s=10000000000000000", 9, Field::Hex64, false},
        {"-s c=29 s=1,2,3,4,5,6", "", 0, Field::Dec31, false},
        {"-s c=29 s=1,2,3,4,5,6,7", "s=1,2,3,4,5,6,7", 8, Field::Dec32, true},  // six numbers at most
        {"-s c=29 s=1,-2", "s=1,-2", 8, Field::Dec32, true},
        {"-s c=31 s=1,,2", "s=1,,2", 8, Field::Dec32, true},
        {"-s c=81 t=0 n=x", "n=x", 12, Field::Dec32, false},
        {"-s c=82 t=0 n=FFFFFFFF", "", 0, Field::Dec31, false},
        {"-s c=102 t=0 n=-1 s=-1", "", 0, Field::Dec31, false},  // a name
        {"-s c=500 s=-1", "s=-1", 9, Field::Dec32, false},
        {"-s c=85 t=0 v=1,x", "v=1,x", 12, Field::Dec32, true},
        {"-s c=85 t=0 v=1,2,3 s=x", "v=1,2,3", 12, Field::Dec32, true},  // two numbers at most
        {"-s c=85 t=0 v=1x s=x", "v=1x", 12, Field::Dec32, true},
        {"-s c=1 c=2", "c= is given twice", 7, Field::Dec31, false, false},
        {"-c t m=32 v=0,1", "", 0, Field::Dec31, false},
        {"-c t m=32 v=", "v=", 10, Field::Dec32, true},
        {"-c v r=15 d=0,126,-3", "d=0,126,-3", 10, Field::Dec31, true},
        {"-c v r=15 d= 0", "d=", 10, Field::Dec31, true},  // no blank before a member number
        {zline, "z=-1", zline.find("z="), Field::Dec31, false},  // past the five options create reads
        {"-c v r=15 d=0 s=1f", "s=1f", 14, Field::Hex64, false},
        {"-c v r=15 d=0 s=-1", "s=-1", 14, Field::Hex64, false},
        {"-c v r=15 d=0 ft", "ft is not an option of the command", 14, Field::Dec31, false, false},
        {"-r c=4 t=0 s=4294967295", "", 0, Field::Dec31, false},
        {"-r c=4 t=0 s=4294967296", "s=4294967296", 11, Field::Dec32, false},
        {"-r c=20 b=" + std::string(16, ' ') + "1", "b=", 8, Field::Hex64, false},
        {"-r n=x c=19", "n=x is not an option of the command", 3, Field::Dec31, false, false},
        {"-i c=3 s=FF", "", 0, Field::Dec31, false},
        {"-i s=FF c=3", "", 0, Field::Dec31, false},  // s= read by the line's code
        {"-i s=FF", "s=FF", 3, Field::Dec31, false},
        {"-i s=-1 c=-1", "s=-1", 3, Field::Dec31, false},
        {"-i n=x s=-1", "", 0, Field::Dec31, false},
        {"-- t=-1", "", 0, Field::Dec31, false},
        {"-g c=-1" + std::string(kParamMax, ' '), "", 0, Field::Dec31, false},  // too long: never read
    };
    for (const auto& c : cases) {
        OptionFault f;
        const bool found = find_option_fault(c.line, &f);
        EXPECT_EQ(found, !c.option.empty()) << c.line;
        if (!found || c.option.empty()) continue;
        EXPECT_EQ(f.at, c.at) << c.line;
        EXPECT_EQ(f.letter, c.line[c.at]) << c.line;
        EXPECT_EQ(f.number, c.number) << c.line;
        if (!c.number) {
            EXPECT_EQ(f.text, c.option) << c.line;
            continue;
        }
        EXPECT_EQ(std::string(1, f.letter) + "=" + f.value, c.option) << c.line;
        EXPECT_EQ(f.text, c.option + " is not a number the option takes") << c.line;
        EXPECT_EQ(f.field, c.field) << c.line;
        EXPECT_EQ(f.list, c.list) << c.line;
    }
}

// The table the driver's tests refuse line by line, found here before anything would be sent: every
// option of every command with digits followed by a character of another kind.
TEST(MgmtCommands, AValueIsWhollyANumber)
{
    const std::vector<value_cases::ValueCase> cases = value_cases::cases();
    ASSERT_GT(cases.size(), 1000u);
    for (const auto& k : cases) {
        OptionFault f;
        ASSERT_TRUE(find_option_fault(k.line, &f)) << k.line;
        EXPECT_TRUE(f.number) << k.line;
        EXPECT_EQ(std::string(1, f.letter) + "=" + f.value, k.option) << k.line;
        EXPECT_EQ(f.at, k.line.find(k.option)) << k.line;
        // As qxmgmt checks a script: the line is its one fault, named with the option's column (a tab
        // inside a line is its byte's fault; one ending the line is not part of it).
        if (k.line.back() == '\t') continue;
        const Script script = read_script(k.line + "\n");
        ASSERT_EQ(script.faults.size(), 1u) << k.line;
        if (k.line.find('\t') != std::string::npos) continue;
        EXPECT_EQ(script.faults[0].find("line 1: column " + std::to_string(f.at + 1) + ": " + k.option +
                                        " is not a number the option takes ("),
                  0u)
            << script.faults[0];
    }
}

}  // namespace

namespace {

// The operator's list of codes holds each code of every command once, with a declared effect.
TEST(MgmtCommands, CodeListHoldsEveryCodeOfTheTable)
{
    const std::vector<std::string> lines = code_table_lines();
    for (const CodeKind kind : {CodeKind::Get, CodeKind::Set, CodeKind::Reset, CodeKind::Init}) {
        const char letter = to_string(kind)[0];
        for (const int32_t c : known_codes(kind)) {
            const std::string head = std::string("-") + letter + " c=" + std::to_string(c) + "  ";
            size_t found = 0;
            for (const std::string& l : lines) found += l.rfind(head, 0) == 0;
            EXPECT_EQ(found, 1u) << head;
        }
    }
    for (const std::string& l : lines) EXPECT_EQ(l.find("undeclared"), std::string::npos) << l;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "-d t=N (a tiered drive)  removes what it names; members' other "
                        "devices with s=1 and up: sectors of members, written as the line gives them  (options t s)"),
              lines.end());
}

// A line that runs no command (a mistyped letter, no option) refuses the script: the driver would answer
// status 0 for nothing done. A line that runs one beside an unknown letter is sent.
TEST(MgmtCommands, ALineRunningNoCommandIsRefused)
{
    const struct {
        std::string line;
        std::string fault;  // empty: taken
    } cases[] = {
        {"-q c=1", "line 1: -q is no command"},
        {"-Q -z", "line 1: -Q, -z are no commands"},
        {"g c=1", "line 1: no option (a '-' and a letter) within the first 80 characters"},
        {"-q -g c=1 t=0", ""},
        {"-h", ""},
        {"-- x", ""},
    };
    for (const auto& k : cases) {
        const Script s = single_line_script(k.line);
        if (k.fault.empty()) {
            EXPECT_TRUE(s.faults.empty()) << k.line;
            continue;
        }
        ASSERT_EQ(s.faults.size(), 1u) << k.line;
        EXPECT_EQ(s.faults[0].rfind(k.fault + " (the commands are -c -d -g -s -i -r, and -h)", 0), 0u) << s.faults[0];
    }
}

}  // namespace
