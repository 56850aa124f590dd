// The commands' option walks over the command block's parameter text: the walk shared with the management
// client (qx_opt_walk.h), its refusals as the driver answers them, and the options every command takes
// the same way.
#pragma once

#include <cstdint>

#include "qx_opt_walk.h"

struct qx_cmd_params;

// What a command did with one option: how its walk goes on. A negative value is the command's result.
enum qx_walk_step : int32_t {
    QX_WALK_SKIP = 0,   // not counted (the f flag)
    QX_WALK_TAKEN = 1,  // counted in param_count
    QX_WALK_LAST = 2,   // counted, and the walk ends (a name took the rest)
    QX_WALK_STOP = 3,   // not counted, and the walk ends (refused after its own line)
};
typedef int32_t (*qx_user_take)(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp, void* ctx);

// Walks the options of command `command` (its option letter) in the block's text, each handed to `take`
// with `ctx`, up to `most` counted options (0: all). The text is checked whole first: a line the walk
// refuses gets -22 after the refusal's error line, before `take` has seen any option. The block's code
// of the command is the line's code from the start, so an option read by the code is read by it wherever
// it stands. 0, or the first negative step.
int32_t qx_user_walk(char command, qx_cmd_params* cp, uint32_t most, qx_user_take take, void* ctx);
// n= (`o` a name): the name into the block.
void qx_opt_name(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp);
// The f option: the command's force and the root's force switches, cleared when the command ends.
void qx_opt_force(qx_cmd_params* cp);
// A number option past the slots it names (t= v= d= l=): its line, and -22.
int32_t qx_opt_out_of_range(char letter, uint64_t n, uint32_t slots);
