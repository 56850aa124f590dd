/*
 * Reads a command line as the driver's scan does and derives from it warnings, the first fault the
 * whole line is refused for, and a printable table of codes. Both line checks start from
 * read_command_line, which finds the command and how much of the line is its text. Option values,
 * codes and effects come from the driver's own walk and code table, so a change there shows here
 * after a rebuild, while the command letters must be kept in step by hand. Nothing is kept between
 * calls, so their order does not matter.
 */
#include "mgmt_commands.h"

#include <algorithm>
#include <iterator>

#include "qx_code_table.h"
#include "qx_opt_walk.h"

namespace pellmor::mgmt {

namespace {

// Not a row of kCommands, because the scan goes on after it, whereas a command takes the rest of
// the line and ends the scan.
constexpr char kHelpLetter = 'h';
// Must stay negative: command_line_warnings looks up only codes from 0 up, so a refused c= is not
// also reported as an unknown code.
constexpr int32_t kCodeRefused = -22;
constexpr uint32_t kShownMax = 24;  // characters of a value or word the driver's error line repeats
constexpr uint32_t kSentenceMax = 160;

// LineReading keeps pointers to these rows, so the table needs static storage. Without the '-'
// row, "--x" would list '-' as an unknown letter and the scan would go on to the x.
const CommandForm kCommands[] = {
    {'c', CodeKind::None},  // create
    {'d', CodeKind::None},  // delete
    {'g', CodeKind::Get},
    {'s', CodeKind::Set},
    {'i', CodeKind::Init},
    {'r', CodeKind::Reset},
    {'-', CodeKind::None},  // "--": the driver answers that it has no such commands
};

// Gives 0 for a kind without codes, which code_known tests before it asks the table.
char letter_of(CodeKind kind)
{
    switch (kind) {
    case CodeKind::Get: return 'g';
    case CodeKind::Set: return 's';
    case CodeKind::Reset: return 'r';
    case CodeKind::Init: return 'i';
    case CodeKind::None: break;
    }
    return 0;
}

Field field_of(qx_num_field field)
{
    switch (field) {
    case QX_NUM_DEC31: return Field::Dec31;
    case QX_NUM_DEC32: return Field::Dec32;
    case QX_NUM_DEC64: return Field::Dec64;
    case QX_NUM_HEX32: return Field::Hex32;
    case QX_NUM_HEX64: break;
    }
    return Field::Hex64;
}

// The walk of a command's text as the driver starts it: the line's code found.
void start_walk(const CommandForm& form, std::string_view text, qx_opt_walk* w)
{
    // The text is passed with its length since a view has no closing NUL. The cast loses nothing:
    // the caller has already held the text to kParamMax characters.
    qx_opt_walk_start(w, form.letter, text.data(), static_cast<uint32_t>(text.size()));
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
    const char letter = letter_of(kind);
    // Row index 0 is a hit too, hence the comparison with >= 0.
    return letter != 0 && qx_code_index(letter, code) >= 0;
}

std::vector<int32_t> known_codes(CodeKind kind)
{
    std::vector<int32_t> codes;
    const qx_code_table t = qx_code_table_of(letter_of(kind));
    for (uint32_t i = 0; i < t.count; ++i) codes.push_back(t.rows[i].code);
    std::sort(codes.begin(), codes.end());
    return codes;
}

const char* effect_text(uint8_t effect)
{
    switch (effect) {
    case QX_FX_READS: return "reads only";
    case QX_FX_SETTINGS: return "settings (what the host reads stays)";
    case QX_FX_PLACES: return "page places (pages move with their data)";
    case QX_FX_MAP: return "the page map (what pages show changes)";
    case QX_FX_SECTORS: return "sectors of members, written as the line gives them";
    case QX_FX_SPARE: return "sectors of members that no drive uses";
    case QX_FX_ADDS: return "adds a tier device, member or drive";
    case QX_FX_LEAVES: return "a tier device leaves its drive";
    case QX_FX_REMOVES: return "removes what it names";
    case QX_FX_HOST: return "a drive or device leaves or joins the host";
    case QX_FX_RESTART: return "the engine restarts from the members' metadata";
    // An effect value without a case here still gets a visible word in the listing instead of an
    // empty one.
    default: break;
    }
    return "undeclared";
}

namespace {

// How a line reaches a row of create and delete: the kind it names.
const char* target_form(char command, int32_t target)
{
    // The rows of create and delete carry a target where the other commands carry a c= code.
    // QX_TARGET_TDISK needs the command letter as well, since its text differs between the two.
    switch (target) {
    case QX_TARGET_TDISK: return command == 'c' ? "-c t (a tiered drive)" : "-d t=N (a tiered drive)";
    case QX_TARGET_VDISK: return "-c v (a tier device)";
    case QX_TARGET_DEL_VDISK: return "-d v=N (a tier device)";
    case QX_TARGET_DEL_PDISK: return "-d d=N (a member)";
    case QX_TARGET_TDISK_PDISKS: return "-c t d=... (a drive over whole members)";
    case QX_TARGET_HYBRID: return "-c h (a hybrid drive)";
    case QX_TARGET_STRIPE: return "-c x (a striped drive)";
    default: break;
    }
    return "(target)";
}

// A letter of 0 marks an empty slot and adds nothing. With letter t, lo 1 and hi 3 the range reads
// "t=1-3", with hi equal to lo just "t=1", and with QX_VALUE_ANY as hi "t=1 and up"; f is a flag
// and has no range.
std::string variant_text(const qx_code_variant& v, const char* lead)
{
    if (v.letter == 0) return {};
    std::string range = v.letter == 'f' ? std::string("f") : std::string(1, v.letter) + "=" + std::to_string(v.lo);
    if (v.letter != 'f' && v.hi != v.lo)
        range += v.hi == QX_VALUE_ANY ? " and up" : "-" + std::to_string(v.hi);
    return std::string("; ") + lead + range + ": " + effect_text(v.effect);
}

}  // namespace

std::vector<std::string> code_table_lines()
{
    std::vector<std::string> lines;
    for (const char command : {'g', 's', 'r', 'i', 'c', 'd'}) {
        const qx_code_table t = qx_code_table_of(command);
        std::vector<const qx_code_row*> rows;
        for (uint32_t i = 0; i < t.count; ++i) rows.push_back(&t.rows[i]);
        // Pointers are sorted, not rows, so the driver's table keeps its own order.
        std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->code < b->code; });
        for (const qx_code_row* row : rows) {
            std::string line = command == 'c' || command == 'd'
                                   ? std::string(target_form(command, row->code))
                                   : std::string("-") + command + " c=" + std::to_string(row->code);
            line += "  " + std::string(effect_text(row->effect));
            for (const qx_code_variant& v : row->variants) line += variant_text(v, "with ");
            for (const qx_code_variant& v : row->member_writes) line += variant_text(v, "members' other devices with ");
            if (row->options != nullptr && row->options[0] != 0) line += "  (options " + std::string(row->options) + ")";
            lines.push_back(line);
        }
    }
    return lines;
}

// The driver's scan: a step per character, a '-' and its letter one step; it looks at no more than
// kScanSteps steps, passes over letters it knows no command for, and gives a command the rest of the line.
LineReading read_command_line(std::string_view line)
{
    LineReading r;
    size_t at = 0;
    // Steps and position drift apart, as an option is one step but two characters. In "ab -g c=5"
    // the command is met on the fourth step and its text is the four characters " c=5", leading
    // blank included.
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
        // The command and the text length are set even when this is false, so callers must test
        // runs before they rely on the code. "-g" alone fails as empty, "-g-x" for its leading
        // '-'.
        r.runs = !text.empty() && text.front() != '-' && text.size() <= kParamMax;
        if (r.runs && form->codes != CodeKind::None) {
            qx_opt_walk w;
            start_walk(*form, text, &w);
            // A refused c= still counts as given, so that only a missing one is described as the
            // default.
            r.code_given = w.code_given || w.code_refused;
            r.code = w.code_refused ? kCodeRefused : w.code;
        }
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

bool find_option_fault(std::string_view line, OptionFault* fault)
{
    const LineReading r = read_command_line(line);
    if (r.command == nullptr || !r.runs || r.command->letter == '-') return false;
    // The text is the tail of the line, so the difference in length is its offset: 9 - 4 = 5 for
    // "ab -g c=5". The walk counts from the start of the text, and adding the offset turns its
    // position into one in the line.
    const size_t offset = line.size() - r.text_length;
    const std::string_view text = line.substr(offset);
    qx_opt_walk w;
    if (qx_opt_check(&w, r.command->letter, text.data(), static_cast<uint32_t>(text.size())) == QX_OPT_OK)
        return false;
    char sentence[kSentenceMax];
    qx_opt_describe(&w, sentence, sizeof sentence, kShownMax);
    *fault = OptionFault{};
    fault->at = offset + w.fault_at;
    fault->letter = w.fault_letter;
    fault->text = sentence;
    if (w.fault == QX_OPT_NOT_NUMBER) {
        const std::string_view v = text.substr(w.fault_value_at);
        fault->number = true;
        // A value that runs to the end of the line has no blank after it; find then gives npos and
        // substr takes all that is left.
        fault->value = std::string(v.substr(0, v.find(' ')));
        fault->field = field_of(w.fault_field);
        fault->list = w.fault_list;
    }
    return true;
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
    // The code may be the walk's default, not one from the line, and the sentence then says so. A
    // text the driver does not take gets no warning here, because its code was not read.
    if (r.command != nullptr && r.runs && r.command->codes != CodeKind::None && r.code >= 0 &&
        !code_known(r.command->codes, r.code))
        warnings.push_back(std::string("unknown ") + to_string(r.command->codes) + " code " + std::to_string(r.code) +
                           (r.code_given ? "" : " (the line gives no c=)") + ": the driver acts on no such code");
    return warnings;
}

}  // namespace pellmor::mgmt
