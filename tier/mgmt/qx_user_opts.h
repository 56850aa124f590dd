// Option walks shared by the commands: an option letter inside the parameter text, its value after '='.
#pragma once

#include <cstdint>

struct qx_cmd_params;

// The value after "x=" at `at`; NULL when the letter is not followed by '='.
const char* qx_opt_value(const char* at);

// What an option's number is read into. The number parsers read a text without a digit as 0 and wrap a
// larger value; a command must not act on either, so every value an option is given is checked against
// its field first.
enum qx_num_field : uint8_t {
    QX_NUM_DEC31,  // decimal 0..7FFFFFFFh: codes, drive numbers, values a negative result would stand for
    QX_NUM_DEC32,  // decimal 0..FFFFFFFFh
    QX_NUM_DEC64,  // decimal, at most 19 digits
    QX_NUM_HEX32,  // 0-9 and A-F, 0..FFFFFFFFh
    QX_NUM_HEX64,  // 0-9 and A-F, 0..2^64-1
};
// The number `v` (the text after "x=" of option `letter`) as `field` holds it: 0 and `*out`; -22 with
// the parser's error line when it is none: no digit where it starts (after the parser's blanks), a sign,
// 20 digits or more, or a larger value. What follows the digits ends the number, as in the parsers.
int32_t qx_opt_read(char letter, const char* v, qx_num_field field, uint64_t* out);
// A list "n,n,..." as a list walk reads it (`walk` characters, leading blanks skipped or not, at most
// `most` numbers looked at): 0, or -22 with the error line when it holds no number, a number is not one
// of `field`, or something other than a digit stands where a number starts (a sign, a letter).
int32_t qx_opt_check_list(char letter, const char* v, uint32_t walk, bool blanks_first, uint32_t most,
                          qx_num_field field);
// The tier-device list qx_user_parse_list reads, checked as above.
int32_t qx_opt_check_vdisks(char letter, const char* v);
// A decimal value 0..highest: 0, or -22 (no '=', out of range; not a number: with the error line). The
// field is a signed one for `highest` up to 7FFFFFFFh.
int32_t qx_opt_number(const char* at, uint32_t highest, uint32_t* out);
// "n=": the rest of the text as the name (at most 47 characters): 0; -22.
int32_t qx_opt_name(const char* at, qx_cmd_params* cp);
// The f option: the command's force and the root's force switches, cleared when the command ends.
void qx_opt_force(qx_cmd_params* cp);
