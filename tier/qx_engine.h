// The engine root and its tables. (Grows into the full records; the host layer relies only on the
// fields named here keeping their names.)
#pragma once

#include <cstdint>

#include "qx_host.h"

struct zid {
    void* host_context;   // the host layer's context handed to qx_tier_init
    int32_t display_lvl;  // prints are dropped above 2
};
