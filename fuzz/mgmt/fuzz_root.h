// One engine root on the test host for the whole run, with two initialised members so that commands reach
// the creation code, and the scan pass's metadata service, which the commands' metadata rewrites wait on.
#pragma once

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "simkernel.h"
#include "testhost.h"

inline zid* fuzz_root() {
    static zid* z = [] {
        zid* root = th::boot_root();
        for (int i = 0; i < 2; i++) th::bind_new_member(th::make_member((uint64_t)3 << 21, 512), 1);
        constexpr uint64_t kServicePeriod = 10 * 10000;  // 10 ms in 100-ns units
        sim::spawn([root] {
            for (;;) {
                qx_pscan_service_metadata(root);
                sim::run_for(kServicePeriod);
            }
        });
        return root;
    }();
    return z;
}
