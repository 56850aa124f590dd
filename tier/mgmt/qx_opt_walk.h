// The option walk of a command's parameter text: which options each command takes, how each value is
// read (by the command's code where the reading depends on it) and what refuses the line. One source for
// the driver's commands and for the management client, which checks a line with it before sending.
// No engine state, no allocation; the text comes with its length and need not end in a NUL.
//
// The text is words between blanks (the space). Each word is one option of the command: "x=value", whose
// value ends at a blank or the end of the text (blanks right after the '=' aside, as the number parsers
// skip them); a flag letter standing alone; or n= with a name, which takes the rest of the text. Anything
// else refuses the whole line before a command acts on any of it: a value that is not wholly a number (or
// a list of numbers) of its option's field, a value option without '=', a word that is no option of the
// command (a flag glued to something among them), an option given twice, a name too long, or an n= that
// stands before the c= deciding whether it is a count or a name. Letters inside a value are never options.
//
// The code (c=) is found before the walk starts, so an option read by the code (s=, e=, n=) is read the
// same wherever it stands on the line.
#pragma once

#include <cstddef>
#include <cstdint>

// What an option's number is read into.
enum qx_num_field : uint8_t {
    QX_NUM_DEC31,  // decimal 0..7FFFFFFFh: codes, drive numbers, values a negative result would stand for
    QX_NUM_DEC32,  // decimal 0..FFFFFFFFh
    QX_NUM_DEC64,  // decimal, at most 19 digits
    QX_NUM_HEX32,  // 0-9 and A-F, 0..FFFFFFFFh
    QX_NUM_HEX64,  // 0-9 and A-F, 0..2^64-1
};

enum qx_opt_form : uint8_t {
    QX_OPT_NONE,          // no option of the command
    QX_OPT_FLAG,          // a letter standing alone
    QX_OPT_NUMBER,        // x= and a number of the field
    QX_OPT_LIST,          // x= and numbers of the field separated by commas
    QX_OPT_NAME,          // n= and the rest of the text
    QX_OPT_FLAG_OR_LIST,  // create's v: alone the tier-device kind, with '=' a list
};

#define QX_OPT_LIST_MAX 16u  // numbers a list option may hold
#define QX_OPT_NAME_MAX 47u  // characters of a name
#define QX_OPT_NO_CODE (-1)  // the code of a command without codes

// A list as its option reads it: characters from its first digit, numbers, blanks before it.
struct qx_opt_list_form {
    uint8_t chars;
    uint8_t most;
    bool blanks_first;
};

struct qx_opt_reading {
    qx_opt_form form;
    qx_num_field field;
    const qx_opt_list_form* list;  // QX_OPT_LIST and QX_OPT_FLAG_OR_LIST
};

// What refuses a line.
enum qx_opt_fault : uint8_t {
    QX_OPT_OK,
    QX_OPT_NOT_NUMBER,   // a value that is not wholly a number (or list) of its field
    QX_OPT_NO_VALUE,     // a value option without '='
    QX_OPT_NOT_OPTION,   // a word that is no option of the command
    QX_OPT_TWICE,        // a value option given again
    QX_OPT_BEFORE_CODE,  // n= before the c= that says whether it is a count or a name
    QX_OPT_NAME_LONG,    // a name of more than QX_OPT_NAME_MAX characters
};

// One option the walk found.
struct qx_opt {
    char letter;
    qx_opt_form form;     // QX_OPT_FLAG, QX_OPT_NUMBER, QX_OPT_LIST or QX_OPT_NAME
    qx_num_field field;   // numbers and lists
    uint32_t at;          // the letter's offset in the text
    uint32_t value_at;    // the value's first character (past the '=')
    uint32_t value_len;   // up to the blank or the end that ends it; a name: the rest of the text
    uint64_t number;      // QX_OPT_NUMBER
    uint32_t list[QX_OPT_LIST_MAX];
    uint32_t list_count;  // QX_OPT_LIST
};

struct qx_opt_walk {
    const char* text;
    uint32_t len;  // up to a NUL within the given length
    uint32_t pos;
    char command;  // the command's option letter: c d g s i r
    int32_t code;  // the code the line runs: its c=, else the command's default
    bool code_given;
    bool code_refused;        // a c= that is no code: the walk refuses the line there
    uint32_t before_code_at;  // offset of an n= standing before its c=, or len
    uint32_t given;           // value letters met, a bit each
    bool ended;
    qx_opt_fault fault;
    char fault_letter;
    uint32_t fault_at;        // the faulty word's first character
    uint32_t fault_value_at;  // QX_OPT_NOT_NUMBER: the value past the '='
    qx_num_field fault_field;
    bool fault_list;
};

// How option `letter` of command `command` reads its value under `code`.
qx_opt_reading qx_opt_reading_of(char command, char letter, int32_t code);
// The count a get code's n= may reach (1 up to it), 0 when its n= is not such a count.
uint32_t qx_opt_get_count_most(int32_t code);

// Starts a walk of `text`, the parameter text of command `command`: finds the code first.
void qx_opt_walk_start(qx_opt_walk* w, char command, const char* text, uint32_t len);
// The next option: 1 with `*o` filled, 0 at the end of the options, -22 with the walk's fault set.
int32_t qx_opt_next(qx_opt_walk* w, qx_opt* o);
// Walks the whole text: QX_OPT_OK, or the first fault (in `w`).
qx_opt_fault qx_opt_check(qx_opt_walk* w, char command, const char* text, uint32_t len);
// The fault as one sentence ("t=0x1 is not a number the option takes"), at most `size` - 1 characters and
// a NUL; a shown value or word stops at `shown_max` characters. The characters it needs.
uint32_t qx_opt_describe(const qx_opt_walk* w, char* out, uint32_t size, uint32_t shown_max);
