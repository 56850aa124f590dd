// The command grammar as the driver's parser reads a command line, so that the client can say what the
// driver will pass over: an option letter it knows no command for, a code its command does not act on,
// or a line in which its scan finds no option at all. The line is still sent as written and the driver's
// answer shown as it is; these are warnings, not refusals (the refusals are check_command_line's).
//
// Contract: the letters and codes here are the client's copy of the driver's dispatch tables. A test
// holds them equal to the engine's own, so a code added to the engine fails it until it is added here.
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

// The driver's reading of the number after "c=": blanks skipped, the run of digits modulo 2^32 as a
// signed number, 0 without digits, -22 for 20 digits or more. A negative code is refused: none runs.
int32_t parse_code(std::string_view text);

struct LineReading {
    std::string unknown_letters;           // option letters passed over, in order, each once
    bool help = false;
    bool option_seen = false;              // any '-' and letter within the scan's reach
    const CommandForm* command = nullptr;  // the command the line runs, with its text
    bool runs = false;                     // the driver takes the text (not empty, no '-' first, short enough)
    bool code_given = false;
    int32_t code = 0;                      // the code the command runs (its default without c=); negative:
                                           // a c= the driver refuses, so it runs none
};
LineReading read_command_line(std::string_view line);

// One sentence per thing the driver will pass over, without the program's prefix.
std::vector<std::string> command_line_warnings(std::string_view line);

}  // namespace pellmor::mgmt
