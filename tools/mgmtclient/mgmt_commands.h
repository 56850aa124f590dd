// The command grammar as the driver's parser reads a command line, so that the client can say what the
// driver will pass over: an option letter it knows no command for, a code its command does not act on,
// or a line in which its scan finds no option at all. The line is still sent as written and the driver's
// answer shown as it is; these are warnings. What the driver refuses whole, a value that is no number of
// its option's field, is found here too (find_number_fault), so that a script holding one is refused
// before anything is sent.
//
// Contract: the letters, codes and fields here are the client's copy of the driver's dispatch tables and
// option walks. Tests hold them equal to the engine's own, so a code added to the engine, or an option
// read differently, fails them until it is changed here.
// The reading follows the driver's scan and each command's c=, not every check of its option walk: it
// stops at an n= (after a count's n= some walks go on, so a later c= may go without a warning), and a line
// the driver refuses for another option still hears of its unknown code. No warning names a letter or a
// code the driver acts on.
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
    char letter;           // after the '-'
    CodeKind codes;        // the command's c= family, None for commands without codes
    int32_t default_code;  // the code the command runs without a c=
    bool name_ends_scan;   // an n= takes the rest of the text, so a c= after it is no option
};
// The command of an option letter; null for a letter the driver passes over. 'h' (help, which takes no
// text) is no command here: the scan goes on after it.
const CommandForm* find_command(char letter);
bool code_known(CodeKind kind, int32_t code);
// Every code of the family the driver acts on, ascending (the tests walk them).
std::vector<int32_t> known_codes(CodeKind kind);

// What the driver reads an option's number into. A value an option is given must be a number of its
// field, or the driver refuses the whole line (-22) and acts on none of it: a digit first (after blanks,
// at most 79 for decimal, 15 for hexadecimal), no sign, fewer than 20 digits, a value the field holds.
// Hexadecimal digits are 0-9 and A-F; what follows the digits ends the number.
enum class Field { Dec31, Dec32, Dec64, Hex32, Hex64 };
// "a decimal number 0-2147483647" and the like.
std::string describe(Field field);

// The driver's reading of the number after "c=": the code, or -22 when it is no number of a code's
// field (Dec31). A negative code is refused: none runs.
int32_t parse_code(std::string_view text);

// The first value of a line the driver refuses as not a number of its option's field, walking each
// command's options as the driver does: every character; the walk ends where a name takes the rest of
// the text, the command's count of options is reached, an option lacks its '=' or a list holds more
// numbers than the option takes. Values the driver never reads are not looked at. A number beyond a
// table (t=9) is the driver's to refuse and does not end the walk here.
struct NumberFault {
    size_t at = 0;        // the option letter's offset in the line
    char letter = 0;
    std::string value;    // as written, up to a blank
    Field field = Field::Dec32;
    bool list = false;    // a list "n,n,...", each number of `field`
};
bool find_number_fault(std::string_view line, NumberFault* fault);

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
