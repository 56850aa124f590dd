// The client's knowledge of the driver's parser held to the engine's own: the limits of a command page,
// the codes each command acts on, and the reading of a line (which command it runs, with which code),
// the line going to the engine's channel in the page the client builds.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "mgmt_commands.h"
#include "mgmt_protocol.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "testhost.h"

using namespace pellmor::mgmt;

namespace {

static_assert(kLineMax == QX_CMD_LINE_LIMIT, "the client refuses what the channel would cut");
static_assert(kScanSteps == QX_CMD_SCAN_STEPS);
static_assert(kParamMax + 1 == QX_CMD_PARAM_BYTES);
static_assert(kLogMagic == QX_LOG_MAGIC && kCmdLine == QX_CMD_LINE && kHeaderBytes == QX_LOG_HDR_BYTES);

TEST(ClientAgainstEngine, KnownCodesAreTheEnginesDispatchTables)
{
    const struct {
        CodeKind kind;
        bool (*engine)(int32_t);
    } kinds[] = {{CodeKind::Get, qx_user_get_code_known},
                 {CodeKind::Set, qx_user_set_code_known},
                 {CodeKind::Reset, qx_user_reset_code_known},
                 {CodeKind::Init, qx_user_init_code_known}};
    constexpr int32_t kBeyondEveryTable = 2000;
    for (const auto& k : kinds) {
        uint32_t known = 0;
        for (int32_t code = -2; code <= kBeyondEveryTable; ++code) {
            EXPECT_EQ(code_known(k.kind, code), k.engine(code)) << to_string(k.kind) << " code " << code;
            known += k.engine(code);
        }
        for (int32_t code : {INT32_MIN, INT32_MAX}) EXPECT_FALSE(code_known(k.kind, code)) << code;
        EXPECT_EQ(known_codes(k.kind).size(), known) << to_string(k.kind);
        EXPECT_GT(known, 0u) << to_string(k.kind);
    }
    EXPECT_TRUE(known_codes(CodeKind::None).empty());
}

class ClientReading : public ::testing::Test {
public:
    zid* z = nullptr;
    void SetUp() override { z = th::boot_root(); }
    void TearDown() override { th::shutdown_root(); }
    // The command block the engine filled for `line`.
    const qx_cmd_params& run(const std::string& line)
    {
        const std::vector<uint8_t> page = build_command_page(line, Tag{});
        EXPECT_FALSE(page.empty()) << line;
        qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), static_cast<uint32_t>(page.size()));
        return *static_cast<const qx_cmd_params*>(z->cmd_params[0]);
    }
};

uint32_t kind_of(char letter)
{
    switch (letter) {
    case 'c': return QX_KIND_CREATE;
    case 'd': return QX_KIND_DELETE;
    case 'g': return QX_KIND_GET;
    case 's': return QX_KIND_SET;
    case 'i': return QX_KIND_INIT;
    case 'r': return QX_KIND_RESET;
    case '-': return QX_KIND_OTHER;
    }
    return 0;
}

int32_t engine_code(const qx_cmd_params& cp)
{
    switch (cp.kind) {
    case QX_KIND_GET: return cp.get_code;
    case QX_KIND_SET: return cp.set_code;
    case QX_KIND_RESET: return cp.reset_code;
    case QX_KIND_INIT: return cp.init_code;
    }
    return 0;
}

// Lines whose codes the engine does nothing for (or only reads), so that running them changes nothing.
TEST_F(ClientReading, ALineRunsTheCommandAndCodeTheEngineRuns)
{
    const std::string beyond_scan = std::string(kScanSteps, ' ') + "-g c=999";
    const std::string at_scan_end = std::string(kScanSteps - 1, ' ') + "-g c=999";
    const std::string long_text = "-g c=999" + std::string(kParamMax, ' ') + "t=0";
    const std::string lines[] = {
        "-x -q -g c=999",
        "-g c=  998 t=0",
        "-g c=4294967297 t=9",  // read modulo 2^32: code 1, refused for its drive
        "-g c=12345678901234567890",
        "-g t=9",
        "-g c=999 n=ab c=0",  // the name takes the rest
        "-r c=3 t=0",
        "-s t=0 c=999",  // the code wherever it stands
        "-r t=0",
        "-s c=300",
        "-s c=500 s=1",
        "-i c=7",
        "-i n=nobody",
        "-h -g c=997",
        "--x",
        "-g",
        "-g-s c=1",
        "-",
        "g c=999",
        beyond_scan,
        at_scan_end,
        long_text,
    };
    for (const std::string& line : lines) {
        const LineReading r = read_command_line(line);
        const qx_cmd_params& cp = run(line);
        EXPECT_EQ(r.command ? kind_of(r.command->letter) : 0u, cp.kind) << line;
        const bool ran = cp.param_len > 0;
        EXPECT_EQ(r.runs, ran) << line;
        if (ran && r.code >= 0) {
            EXPECT_EQ(r.code, engine_code(cp)) << line;
        } else if (ran) {
            EXPECT_NE(std::string(qx_log_ret_text(z)).find("c="), std::string::npos) << line << ": refused for its c=";
        }
    }
}

// The sentence of the engine's refusal of a line's options, "" when it refused none.
std::string engine_refusal(zid* z)
{
    static const std::string kHead = "*** qx_user: error, ";
    const std::string text = qx_log_ret_text(z);
    const size_t at = text.find(kHead);
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    return text.substr(at + kHead.size(), end - at - kHead.size());
}

// Every command's letters, each with values of every shape right after the command's code (all codes for
// the letters whose reading depends on it), then a word no command takes, so that the engine refuses
// every line before any command acts (after an n=, blanks enough that a name is refused too): the client
// finds the fault the engine refuses the line for, in the same words.
TEST_F(ClientReading, FaultsAreTheEnginesOwn)
{
    constexpr size_t kNameTooLong = QX_CMD_NAME_BYTES;
    const std::vector<std::string> values = {
        "", "-1", "+1", "x", " 5", "0", "7", "1f", "FF", "1F", "00000000000000000001", "0000000000000000001",
        "2147483647", "2147483648", "4294967295", "4294967296", "FFFFFFFF", "100000000", "9999999999999999999",
        "FFFFFFFFFFFFFFFF", "10000000000000000", "1,2", "1,-2", "1,,2", "1,x", "1,2,3", "1x", "0x1", "5A",
    };
    const struct {
        char command;
        CodeKind codes;
        const char* code_dependent;  // letters read by the code
    } forms[] = {
        {'c', CodeKind::None, ""}, {'d', CodeKind::None, ""}, {'g', CodeKind::Get, "sn"},
        {'s', CodeKind::Set, "sen"}, {'r', CodeKind::Reset, ""}, {'i', CodeKind::Init, "s"},
    };
    uint32_t at_value = 0, at_end = 0;
    for (const auto& form : forms) {
        std::vector<int32_t> codes = known_codes(form.codes);
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            const bool by_code = std::string(form.code_dependent).find(letter) != std::string::npos;
            std::vector<int32_t> sweep = {-1};
            if (form.codes != CodeKind::None) sweep = by_code ? codes : std::vector<int32_t>{codes.front(), codes.back()};
            if (by_code && form.codes != CodeKind::Init) sweep.push_back(999);
            for (int32_t code : sweep) {
                for (const std::string& value : values) {
                    std::string line = std::string("-") + form.command + " ";
                    if (code >= 0 && letter != 'c') line += "c=" + std::to_string(code) + " ";
                    line += std::string(1, letter) + "=" + value;
                    // Where n= is a name it takes the rest: one too long for a name is refused.
                    if (letter == 'n') line += std::string(kNameTooLong, ' ');
                    line += " %";
                    run(line);
                    const std::string engine = engine_refusal(z);
                    OptionFault f;
                    if (!read_command_line(line).runs) {  // too long: the engine takes no text of it
                        ASSERT_EQ(engine, "") << line;
                        ASSERT_FALSE(find_option_fault(line, &f)) << line;
                        continue;
                    }
                    ASSERT_TRUE(find_option_fault(line, &f)) << line;
                    ASSERT_EQ(f.text, engine) << line << "\n" << qx_log_ret_text(z);
                    (line[f.at] == '%' ? at_end : at_value)++;
                }
            }
        }
    }
    EXPECT_GT(at_value, 0u);
    EXPECT_GT(at_end, 0u);
}

}  // namespace
