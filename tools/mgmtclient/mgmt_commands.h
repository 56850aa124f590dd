// The command grammar as the driver's parser reads a command line, so that the client can say what the
// driver will pass over: an option letter it knows no command for, a code its command does not act on,
// or a line in which its scan finds no option at all. The line is still sent as written and the driver's
// answer shown as it is; these are warnings. What the driver refuses whole (a value that is not wholly a
// number of its option's field, a word that is no option of the command, an option given twice) is found
// here too (find_option_fault), so that a script holding one is refused before anything is sent.
//
// Contract: the options of each command, the reading of their values and the line's code come from the
// driver's own option walk (tier/mgmt/qx_opt_walk.h), and the codes each command acts on from the driver's
// code table (tier/mgmt/qx_code_table.h), both compiled into the client; the letters of the commands are the
// client's copy of the driver's, held to the engine's by tests. No warning names a letter or a code the
// driver acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellmor::mgmt {

// Steps of the driver's scan for an option (a character, or a '-' and its letter), and the characters of
// the text after an option that it takes.
inline constexpr uint32_t kScanSteps = 80;
inline constexpr uint32_t kParamMax = 79;

enum class CodeKind { None, Get, Set, Reset, Init };
const char* to_string(CodeKind kind);

struct CommandForm {
    char letter;     // after the '-'
    CodeKind codes;  // the command's c= family, None for commands without codes
};
// The command of an option letter; null for a letter the driver passes over. 'h' (help, which takes no
// text) is no command here: the scan goes on after it.
const CommandForm* find_command(char letter);
bool code_known(CodeKind kind, int32_t code);
// Every code of the family the driver acts on, ascending (the tests walk them).
std::vector<int32_t> known_codes(CodeKind kind);

// The code table as the operator reads it: a line per code of each command (get, set, reset, init, and the
// targets of create and delete), with the effect its rows declare, the options whose values change it, and
// the options a line of it takes. "-s c=87  map: what its pages show changes  (options t s)".
std::vector<std::string> code_table_lines();
// What a line of the effect changes, as the table declares it: "reads only", ...
const char* effect_text(uint8_t effect);

// What the driver reads an option's number into. A value an option is given must be wholly a number of
// its field, or the driver refuses the whole line (-22) and acts on none of it: a digit first (after
// blanks, at most 79 for decimal, 15 for hexadecimal), no sign, fewer than 20 digits, a value the field
// holds, and a blank or the end of the line right after its last digit. Hexadecimal digits are 0-9 and
// A-F.
enum class Field { Dec31, Dec32, Dec64, Hex32, Hex64 };
// "a decimal number 0-2147483647" and the like.
std::string describe(Field field);

// The first thing of a line that the driver refuses the whole line for, walking its command's options as
// the driver does: a value that is not wholly a number (or list) of its field, a value option without
// '=', a word that is no option of the command (a flag glued to something among them), an option given
// twice, a name too long, an n= standing before the c= that says whether it is a count or a name. Options
// past a name are not looked at; a number beyond a table (t=9) is the driver's to refuse.
struct OptionFault {
    size_t at = 0;      // the offending word's offset in the line (the option letter's, for a value)
    char letter = 0;    // its first character
    bool number = false;  // a value that is no number (list) of its field; else another fault of the words
    std::string value;  // a number fault: the value as written, up to a blank
    Field field = Field::Dec32;
    bool list = false;  // a list "n,n,...", each number of `field`
    std::string text;   // the driver's sentence for the fault
};
bool find_option_fault(std::string_view line, OptionFault* fault);

struct LineReading {
    std::string unknown_letters;           // option letters passed over, in order, each once
    bool help = false;
    bool option_seen = false;              // any '-' and letter within the scan's reach
    const CommandForm* command = nullptr;  // the command the line runs, with its text
    size_t text_length = 0;                // the text's characters: the rest of the line
    bool runs = false;                     // the driver takes the text (not empty, no '-' first, short enough)
    bool code_given = false;
    int32_t code = 0;                      // the code the command runs (its default without c=); negative:
                                           // a c= the driver refuses, so it runs none
};
LineReading read_command_line(std::string_view line);

// One sentence per thing the driver will pass over, without the program's prefix.
std::vector<std::string> command_line_warnings(std::string_view line);

}  // namespace pellmor::mgmt
