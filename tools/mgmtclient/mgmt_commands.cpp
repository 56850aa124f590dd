#include "mgmt_commands.h"

#include <iterator>

namespace pellmor::mgmt {

namespace {

constexpr uint32_t kBlanksMax = 80;  // the driver's number parser refuses this many leading blanks
constexpr uint32_t kDigitsMax = 20;  // and a run of this many digits
constexpr int32_t kCodeRefused = -22;
constexpr char kHelpLetter = 'h';

const CommandForm kCommands[] = {
    {'c', CodeKind::None, 0, false},  // create
    {'d', CodeKind::None, 0, false},  // delete
    {'g', CodeKind::Get, 0, true},
    {'s', CodeKind::Set, 0, true},
    {'i', CodeKind::Init, 1, true},
    {'r', CodeKind::Reset, 0, false},  // n is no option of reset: its walk sees every c=
    {'-', CodeKind::None, 0, false},   // "--": the driver answers that it has no such commands
};

struct CodeRange {
    int32_t first, last;
};

const CodeRange kGetCodes[] = {{0, 13},    {15, 24},   {26, 29},   {32, 39},   {41, 42},   {44, 57},   {60, 64},
                               {70, 71},   {80, 82},   {89, 89},   {94, 94},   {104, 104}, {110, 114}, {117, 130},
                               {132, 138}, {140, 144}, {146, 152}, {157, 158}, {180, 181}, {190, 190}, {192, 192},
                               {200, 204}, {210, 210}, {245, 245}, {266, 266}, {402, 402}, {407, 407}, {410, 410}};
const CodeRange kSetCodes[] = {{0, 17},    {20, 23},   {27, 27},   {29, 56},   {66, 66},   {70, 71},
                               {80, 105},  {107, 129}, {132, 155}, {160, 173}, {175, 176}, {178, 186},
                               {188, 192}, {200, 202}, {210, 211}, {230, 254}, {400, 416}};
const CodeRange kResetCodes[] = {{1, 1}, {4, 18}, {20, 22}, {82, 82}, {99, 99}, {210, 210}};
const CodeRange kInitCodes[] = {{1, 3}};

struct CodeTable {
    const CodeRange* ranges;
    size_t count;
};

CodeTable table_of(CodeKind kind)
{
    switch (kind) {
    case CodeKind::Get: return {kGetCodes, std::size(kGetCodes)};
    case CodeKind::Set: return {kSetCodes, std::size(kSetCodes)};
    case CodeKind::Reset: return {kResetCodes, std::size(kResetCodes)};
    case CodeKind::Init: return {kInitCodes, std::size(kInitCodes)};
    case CodeKind::None: break;
    }
    return {nullptr, 0};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code of a command's text: the last c= its option walk sees, as the walk sees them (every character,
// so a c= stands wherever it stands, up to an n= whose text runs to the end).
void read_code(const CommandForm& form, std::string_view text, LineReading* r)
{
    r->code = form.default_code;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i + 1] != '=') continue;
        if (text[i] == 'n' && form.name_ends_scan) return;
        if (text[i] != 'c') continue;
        r->code_given = true;
        r->code = parse_code(text.substr(i + 2));
        if (r->code < 0) return;  // refused: the walk ends there
    }
}

}  // namespace

const char* to_string(CodeKind kind)
{
    switch (kind) {
    case CodeKind::Get: return "get";
    case CodeKind::Set: return "set";
    case CodeKind::Reset: return "reset";
    case CodeKind::Init: return "init";
    case CodeKind::None: break;
    }
    return "no";
}

const CommandForm* find_command(char letter)
{
    for (const CommandForm& f : kCommands)
        if (f.letter == letter) return &f;
    return nullptr;
}

bool code_known(CodeKind kind, int32_t code)
{
    const CodeTable t = table_of(kind);
    for (size_t i = 0; i < t.count; ++i)
        if (code >= t.ranges[i].first && code <= t.ranges[i].last) return true;
    return false;
}

std::vector<int32_t> known_codes(CodeKind kind)
{
    std::vector<int32_t> codes;
    const CodeTable t = table_of(kind);
    for (size_t i = 0; i < t.count; ++i)
        for (int32_t c = t.ranges[i].first; c <= t.ranges[i].last; ++c) codes.push_back(c);
    return codes;
}

int32_t parse_code(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && text[at] == ' ')
        if (++at >= kBlanksMax) return kCodeRefused;
    uint64_t value = 0;
    for (size_t n = 0; at + n < text.size() && is_digit(text[at + n]); ++n) {
        if (n + 1 >= kDigitsMax) return kCodeRefused;
        value = value * 10 + uint64_t(text[at + n] - '0');
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// The driver's scan: a step per character, a '-' and its letter one step; it looks at no more than
// kScanSteps steps, passes over letters it knows no command for, and gives a command the rest of the line.
LineReading read_command_line(std::string_view line)
{
    LineReading r;
    size_t at = 0;
    for (uint32_t steps = 0; at < line.size() && steps < kScanSteps; ++steps) {
        if (line[at] != '-') {
            ++at;
            continue;
        }
        if (at + 1 >= line.size()) break;
        const char letter = line[at + 1];
        at += 2;
        r.option_seen = true;
        if (letter == kHelpLetter) {
            r.help = true;
            continue;
        }
        const CommandForm* form = find_command(letter);
        if (form == nullptr) {
            if (r.unknown_letters.find(letter) == std::string::npos) r.unknown_letters += letter;
            continue;
        }
        const std::string_view text = line.substr(at);
        r.command = form;
        r.runs = !text.empty() && text.front() != '-' && text.size() <= kParamMax;
        if (r.runs && form->codes != CodeKind::None) read_code(*form, text, &r);
        break;
    }
    return r;
}

std::vector<std::string> command_line_warnings(std::string_view line)
{
    std::vector<std::string> warnings;
    const LineReading r = read_command_line(line);
    if (!r.option_seen)
        warnings.push_back("no option (a '-' and a letter) within the first " + std::to_string(kScanSteps) +
                           " characters, where the driver looks: it does nothing with the line");
    for (char letter : r.unknown_letters)
        warnings.push_back(std::string("unknown option '-") + letter + "': the driver passes over it");
    if (r.command != nullptr && r.runs && r.command->codes != CodeKind::None && r.code >= 0 &&
        !code_known(r.command->codes, r.code))
        warnings.push_back(std::string("unknown ") + to_string(r.command->codes) + " code " + std::to_string(r.code) +
                           (r.code_given ? "" : " (the line gives no c=)") + ": the driver acts on no such code");
    return warnings;
}

}  // namespace pellmor::mgmt
