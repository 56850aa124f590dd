// The commands' option walks over the command block's parameter text: the walk shared with the management
// client (qx_opt_walk.h), its refusals as the driver answers them, and the options every command takes
// the same way.
#pragma once

#include <cstdint>

#include "qx_opt_walk.h"

struct qx_cmd_params;

// Starts the walk of command `command` (its option letter) over the block's text, which is checked whole
// first: 0, or -22 after the refusal's error line, before the command has acted on any option. The
// block's code of the command is the line's code from here on, so an option read by the code is read by
// it wherever it stands.
int32_t qx_user_walk_start(qx_opt_walk* w, char command, qx_cmd_params* cp);
// The next option (qx_opt_next): 1, 0 at the end, -22 after the refusal's error line.
int32_t qx_user_walk_next(qx_opt_walk* w, qx_opt* o);
// n= (`o` a name): the name into the block.
void qx_opt_name(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp);
// The f option: the command's force and the root's force switches, cleared when the command ends.
void qx_opt_force(qx_cmd_params* cp);
