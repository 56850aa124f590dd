// One engine root on the test host for the whole run, with two initialised members so that commands reach
// the creation code.
#pragma once

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "simkernel.h"
#include "testhost.h"

inline zid* fuzz_root() {
    static zid* z = [] {
        // Commands wait out their bounded time-outs (a metadata rewrite no scan serves here) one input after
        // another for as long as the run lasts: no virtual-time limit on this machine.
        sim::MachineConfig config;
        config.time_limit = 0;
        th::host_start(config);
        zid* root = th::boot_root();
        for (int i = 0; i < 2; i++) th::bind_new_member(th::make_member((uint64_t)3 << 21, 512), 1);
        return root;
    }();
    return z;
}
