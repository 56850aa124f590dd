#include "mgmt_commands.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace pellmor::mgmt {

namespace {

// The driver's number parsers refuse this many leading blanks (decimal, hexadecimal, a list) and a run
// of this many digits.
constexpr uint32_t kBlanksMax = 80;
constexpr uint32_t kHexBlanksMax = 16;
constexpr uint32_t kListBlanksMax = 15;
constexpr uint32_t kDigitsMax = 20;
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

struct Rule {
    bool hex;
    uint64_t highest;
};

Rule rule_of(Field field)
{
    switch (field) {
    case Field::Dec31: return {false, 0x7FFFFFFFu};
    case Field::Dec32: return {false, 0xFFFFFFFFu};
    case Field::Dec64: return {false, ~uint64_t(0)};
    case Field::Hex32: return {true, 0xFFFFFFFFu};
    case Field::Hex64: break;
    }
    return {true, ~uint64_t(0)};
}

// The character at `i`, NUL beyond the text (the driver's text ends in one).
char at(std::string_view text, size_t i) { return i < text.size() ? text[i] : '\0'; }

int digit_of(char c, bool hex)
{
    if (is_digit(c)) return c - '0';
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digit run at the start of `text`: false when it is no number of `rule`'s field.
bool read_digits(std::string_view text, Rule rule, uint64_t* out)
{
    const uint64_t base = rule.hex ? 16 : 10;
    uint64_t value = 0;
    size_t n = 0;
    for (int d; (d = digit_of(at(text, n), rule.hex)) >= 0; ++n) {
        if (n + 1 >= kDigitsMax) return false;
        if (value > (rule.highest - uint64_t(d)) / base) return false;
        value = value * base + uint64_t(d);
    }
    *out = value;
    return n > 0;
}

// Leading blanks as the parser skips them: false when it meets `limit` of them.
bool skip_blanks(std::string_view* text, uint32_t limit)
{
    size_t n = 0;
    while (at(*text, n) == ' ')
        if (++n >= limit) return false;
    text->remove_prefix(std::min(n, text->size()));
    return true;
}

// A number as the driver's parsers read it, blanks first: false when it is none of `field`.
bool read_number(std::string_view text, Field field, uint64_t* out)
{
    const Rule rule = rule_of(field);
    return skip_blanks(&text, rule.hex ? kHexBlanksMax : kBlanksMax) && read_digits(text, rule, out);
}

// How the driver walks a list option: characters looked at, blanks skipped first, numbers read at most
// (beyond them the walk ends, refusing the line when `more_refused`).
struct ListForm {
    size_t walk;
    bool blanks_first;
    uint32_t most;
    bool more_refused;
};

constexpr ListForm kVDriveList = {15, true, 2, true};     // v= of create and set
constexpr ListForm kMemberList = {127, false, 16, true};  // d= of create
constexpr ListForm kCode29List = {16, false, 6, false};   // s= of set code 29
constexpr ListForm kMdList = {15, false, 16, false};      // s= of set codes 31 and 34

enum class ListRead { Ok, Fault, Refused };

// A list as its walk reads it: a number wherever one starts, each of `field`.
ListRead read_list(std::string_view text, const ListForm& form, Field field)
{
    if (form.blanks_first && !skip_blanks(&text, kListBlanksMax)) return ListRead::Fault;
    uint32_t count = 0;
    bool in_number = false;
    for (size_t i = 0; i < form.walk && at(text, i) != '\0' && text[i] != ' '; ++i) {
        if (text[i] == ',') {
            in_number = false;
            continue;
        }
        if (!is_digit(text[i])) {
            if (!in_number) return ListRead::Fault;
            break;
        }
        if (in_number) continue;
        in_number = true;
        if (count++ >= form.most) return form.more_refused ? ListRead::Refused : ListRead::Ok;
        uint64_t n = 0;
        if (!read_digits(text.substr(i), rule_of(field), &n)) return ListRead::Fault;
    }
    return count ? ListRead::Ok : ListRead::Fault;
}

// ---- the commands' option walks ----------------------------------------------------------------------

// One command's text as its walk reads it. Each step says whether the walk goes on.
class OptionWalk {
public:
    OptionWalk(std::string_view text, size_t offset, NumberFault* fault) : text_(text), offset_(offset), fault_(fault) {}

    std::string_view text() const { return text_; }
    bool has_value(size_t i) const { return at(text_, i + 1) == '='; }
    std::string_view value(size_t i) const { return text_.substr(std::min(i + 2, text_.size())); }
    bool faulted() const { return faulted_; }

    // The number of the option at `i`; false (the fault noted) when it is none.
    bool number(size_t i, Field field, uint64_t* out = nullptr)
    {
        uint64_t n = 0;
        if (!read_number(value(i), field, &n)) return fail(i, field, false);
        if (out != nullptr) *out = n;
        return true;
    }
    // The list of the option at `i`; false when the walk ends (a fault noted, or the driver refuses it).
    bool list(size_t i, const ListForm& form, Field field)
    {
        switch (read_list(value(i), form, field)) {
        case ListRead::Ok: return true;
        case ListRead::Fault: return fail(i, field, true);
        case ListRead::Refused: break;
        }
        return false;
    }

private:
    bool fail(size_t i, Field field, bool list)
    {
        const std::string_view v = value(i);
        fault_->at = offset_ + i;
        fault_->letter = text_[i];
        fault_->value = std::string(v.substr(0, v.find(' ')));
        fault_->field = field;
        fault_->list = list;
        faulted_ = true;
        return false;
    }

    std::string_view text_;
    size_t offset_;
    NumberFault* fault_;
    bool faulted_ = false;
};

constexpr uint32_t kCreateOptions = 5;
constexpr size_t kNameMax = 47;  // characters of an n= name
constexpr uint32_t kDeleteOptions = 3;

// Create: the kind letters t, h, x and v (v= a list), d= members, n= a name that ends the walk; the f
// flag is not counted toward the walk's five options.
void walk_create(OptionWalk& w)
{
    const std::string_view t = w.text();
    uint32_t counted = 0;
    for (size_t i = 0; i < t.size() && counted < kCreateOptions; ++i) {
        const char c = t[i];
        bool ok = true;
        if (c == 't' || c == 'h' || c == 'x') {
        } else if (c == 'v') {
            ok = w.has_value(i) ? w.list(i, kVDriveList, Field::Dec32) : at(t, i + 1) == ' ' || at(t, i + 1) == '\0';
        } else if (c == 'd') {
            ok = w.has_value(i) && w.list(i, kMemberList, Field::Dec31);
        } else if (c == 'n') {
            return;
        } else if (std::string_view("mrilpz").find(c) != std::string_view::npos) {
            ok = w.has_value(i) && w.number(i, Field::Dec31);
        } else if (c == 'b' || c == 's') {
            ok = w.has_value(i) && w.number(i, Field::Hex64);
        } else {
            continue;  // the f flag and every other character
        }
        if (!ok) return;
        ++counted;
    }
}

// Delete: t=, v=, d=, s= (numbers), n= a name that ends the walk; at most three options.
void walk_delete(OptionWalk& w)
{
    const std::string_view t = w.text();
    uint32_t counted = 0;
    for (size_t i = 0; i < t.size() && counted < kDeleteOptions; ++i) {
        const char c = t[i];
        if (c == 'n') return;
        if (std::string_view("tvds").find(c) == std::string_view::npos) continue;
        if (!w.has_value(i) || !w.number(i, Field::Dec31)) return;
        ++counted;
    }
}

// Reset: b= hexadecimal, c=, d=, t=, s= decimal; no name.
void walk_reset(OptionWalk& w)
{
    const std::string_view t = w.text();
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        Field field = Field::Dec31;
        if (c == 'b') field = Field::Hex64;
        else if (c == 's') field = Field::Dec32;
        else if (std::string_view("cdt").find(c) == std::string_view::npos) continue;
        if (!w.has_value(i) || !w.number(i, field)) return;
    }
}

// Init: c=, d=, v=, m= decimal, n= a name that ends the walk; s= read after the walk, in hexadecimal for
// init code 3 (the last c=, 1 without one).
void walk_init(OptionWalk& w)
{
    constexpr uint64_t kHexValueCode = 3;
    const std::string_view t = w.text();
    uint64_t code = 1;
    size_t s_at = std::string_view::npos;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == 'n') {
            if (!w.has_value(i) || w.value(i).size() > kNameMax) return;
            break;
        }
        if (c == 's') {
            if (!w.has_value(i)) return;
            s_at = i;
            continue;
        }
        if (std::string_view("cdvm").find(c) == std::string_view::npos) continue;
        uint64_t n = 0;
        if (!w.has_value(i) || !w.number(i, Field::Dec31, &n)) return;
        if (c == 'c') code = n;
    }
    if (s_at != std::string_view::npos) w.number(s_at, code == kHexValueCode ? Field::Hex32 : Field::Dec31);
}

bool one_of(int64_t code, std::initializer_list<int64_t> codes)
{
    for (int64_t c : codes)
        if (c == code) return true;
    return false;
}

constexpr int64_t kGetLbaMapCode = 158;
constexpr int64_t kGetRawCountCode = 141;

// Get: each of b c d l n o p r s t v takes a value; n= is a count for the codes that take one (the code
// read so far), else a name that ends the walk.
void walk_get(OptionWalk& w)
{
    const std::string_view t = w.text();
    uint64_t code = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (std::string_view("bcdlnoprstv").find(c) == std::string_view::npos) continue;
        if (!w.has_value(i)) return;
        Field field = Field::Dec31;
        if (c == 'b') field = Field::Hex64;
        else if (c == 'p') field = Field::Hex32;
        else if (c == 's') field = code == uint64_t(kGetLbaMapCode) ? Field::Hex64 : Field::Dec32;
        else if (c == 'o' || c == 'r') field = Field::Dec32;
        else if (c == 'n') {
            const bool rows = one_of(int64_t(code), {4, 7, 8, 38, 48, 53, 80, 81, 104, 157, 201, 202, 210, 5, 15, 39, 42});
            if (!rows && code != uint64_t(kGetRawCountCode)) return;
            field = rows ? Field::Dec31 : Field::Dec32;
        }
        uint64_t n = 0;
        if (!w.number(i, field, &n)) return;
        if (c == 'c') code = n;
    }
}

constexpr int64_t kSetCodeLast = 416;

// The field of set's s= for the code read so far; a list form for the codes that take one.
Field set_value_field(int64_t code, const ListForm** list)
{
    *list = nullptr;
    if (code > kSetCodeLast) return Field::Dec32;
    if (code == 200 || code == 414) return Field::Dec64;
    if (code == 29) *list = &kCode29List;
    if (code == 31 || code == 34) *list = &kMdList;
    if (one_of(code, {65, 93, 134})) return Field::Hex32;
    if (one_of(code, {119, 152, 246, 249, 251, 254})) return Field::Hex64;
    return Field::Dec32;
}

// Set: each of b c d e i l m n p r s t v takes a value, whose field may depend on the code read so far;
// n= is a count for a few codes, else a name that ends the walk.
void walk_set(OptionWalk& w)
{
    const std::string_view t = w.text();
    int64_t code = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (std::string_view("bcdeilmnprstv").find(c) == std::string_view::npos) continue;
        if (!w.has_value(i)) return;
        Field field = Field::Dec31;
        const ListForm* list = nullptr;
        switch (c) {
        case 'b': field = Field::Hex64; break;
        case 'p': field = Field::Hex32; break;
        case 'e': field = code == 200 || code == 414 ? Field::Dec64 : Field::Hex32; break;
        case 'r': field = Field::Dec32; break;
        case 's': field = set_value_field(code, &list); break;
        case 'v': field = Field::Dec32; list = &kVDriveList; break;
        case 'n':
            if (one_of(code, {81, 85, 86, 93, 140, 141, 142})) field = Field::Dec32;
            else if (code == 82) field = Field::Hex32;
            else return;
            break;
        default: break;
        }
        uint64_t n = 0;
        if (list != nullptr ? !w.list(i, *list, field) : !w.number(i, field, &n)) return;
        if (c == 'c') code = int64_t(n);
    }
}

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
    uint64_t code = 0;
    return read_number(text, Field::Dec31, &code) ? static_cast<int32_t>(code) : kCodeRefused;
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
        r.text_length = text.size();
        r.runs = !text.empty() && text.front() != '-' && text.size() <= kParamMax;
        if (r.runs && form->codes != CodeKind::None) read_code(*form, text, &r);
        break;
    }
    return r;
}

std::string describe(Field field)
{
    switch (field) {
    case Field::Dec31: return "a decimal number 0-2147483647";
    case Field::Dec32: return "a decimal number 0-4294967295";
    case Field::Dec64: return "a decimal number of at most 19 digits";
    case Field::Hex32: return "a hexadecimal number 0-FFFFFFFF (digits 0-9, A-F)";
    case Field::Hex64: break;
    }
    return "a hexadecimal number 0-FFFFFFFFFFFFFFFF (digits 0-9, A-F)";
}

bool find_number_fault(std::string_view line, NumberFault* fault)
{
    const LineReading r = read_command_line(line);
    if (r.command == nullptr || !r.runs) return false;
    const size_t offset = line.size() - r.text_length;
    OptionWalk w(line.substr(offset), offset, fault);
    switch (r.command->letter) {
    case 'c': walk_create(w); break;
    case 'd': walk_delete(w); break;
    case 'g': walk_get(w); break;
    case 's': walk_set(w); break;
    case 'r': walk_reset(w); break;
    case 'i': walk_init(w); break;
    default: break;
    }
    return w.faulted();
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
