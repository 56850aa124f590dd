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
        {"-g c=4294967297 t=0", {}},  // the driver reads it modulo 2^32: code 1
        {"-g c=4294968295", {code("get", 999)}},
        {"-g c=12345678901234567890", {}},  // a value the driver refuses runs no code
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
    } cases[] = {{"42", 42}, {"  7 t=0", 7}, {"x", 0}, {"", 0}, {"4294967296", 0}, {"2147483648", INT32_MIN},
                 {"1111111111111111111", int32_t(uint32_t(1111111111111111111ull))}, {"11111111111111111111", -22}};
    for (const auto& c : cases) EXPECT_EQ(parse_code(c.text), c.code) << c.text;
    EXPECT_EQ(parse_code(std::string(kParamMax, ' ') + "5"), 5);
    EXPECT_EQ(parse_code(std::string(kParamMax + 1, ' ') + "5"), -22);
}

}  // namespace
