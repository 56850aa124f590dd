// One engine root on the test host for the whole run, with two initialised members so that commands reach
// the creation code.
#pragma once

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "testhost.h"

inline zid* fuzz_root() {
    static zid* z = [] {
        zid* root = th::boot_root();
        for (int i = 0; i < 2; i++) th::bind_new_member(th::make_member((uint64_t)3 << 21, 512), 1);
        return root;
    }();
    return z;
}
