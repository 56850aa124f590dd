// Option walks shared by the commands: an option letter inside the parameter text, its value after '='.
#pragma once

#include <cstdint>

struct qx_cmd_params;

// The value after "x=" at `at`; NULL when the letter is not followed by '='.
const char* qx_opt_value(const char* at);
// A decimal value 0..highest: 0, or -22 (no '=', not a number, out of range).
int32_t qx_opt_number(const char* at, uint32_t highest, uint32_t* out);
// "n=": the rest of the text as the name (at most 47 characters): 0; -22.
int32_t qx_opt_name(const char* at, qx_cmd_params* cp);
// The f option: the command's force and the root's force switches, cleared when the command ends.
void qx_opt_force(qx_cmd_params* cp);
