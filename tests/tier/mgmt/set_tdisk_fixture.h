// Drives made through the product's creation on test-host members, the drive set codes run on them with a
// filled command block, the scan pass's metadata service on its own simulated thread, and the engine
// started again over the same members to see what a code saved.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "mgmt_fixture.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "qx_pscan.h"
#include "qx_set.h"
#include "simkernel.h"

namespace mgmt_test {

struct SetResult {
    int32_t rc = 0;
    std::string text;
};

class SetTdisk : public MgmtTest {
  public:
    std::shared_ptr<th::Member> fast_member, slow_member;  // of the drive made last

    void SetUp() override {
        MgmtTest::SetUp();
        qx_set_vendor_info(z);
        z->run = 1;  // the engine runs: counter records are written
        start_service();
    }

    // A command block as the option scan leaves it for a line with `options` accepted options.
    static qx_cmd_params block(int32_t code, uint32_t options) {
        qx_cmd_params cp;
        memset(&cp, 0, sizeof cp);
        cp.kind = QX_KIND_SET;
        cp.tnum = cp.vnum = cp.tmode = cp.vmode = cp.init_mode = QX_NONE;
        cp.devicenum = -1;
        cp.lun = cp.mode_sel = QX_NONE;
        cp.base = ~0ull;
        for (uint32_t i = 0; i < QX_CMD_MAX_PDISKS; i++) cp.base_address[i] = ~0ull;
        cp.set_code = code;
        cp.param_count = options;
        return cp;
    }
    // The code as the dispatcher runs it, past the command line's guard.
    SetResult run(qx_cmd_params cp) {
        qx_log_ret_clear(z);
        SetResult r;
        cp.kind = QX_KIND_SET;
        r.rc = qx_user_guard(&cp, 's', cp.set_code);
        if (r.rc == 0) r.rc = qx_user_set_tdisk_code(&cp);
        r.text = qx_log_ret_text(z);
        return r;
    }
    // The drive code with t= and the value s= (three options), plus what `more` adds.
    SetResult drive(int32_t code, uint32_t t, uint32_t s, const std::function<void(qx_cmd_params&)>& more = {}) {
        qx_cmd_params cp = block(code, 3);
        cp.tnum = t;
        cp.value = s;
        if (more) more(cp);
        return run(cp);
    }
    static void name(qx_cmd_params& cp, const std::string& n) {
        memset(cp.name, 0, sizeof cp.name);
        memcpy(cp.name, n.data(), std::min<size_t>(n.size(), QX_CMD_NAME_BYTES - 1));
        cp.name_len = (uint32_t)std::min<size_t>(n.size(), QX_CMD_NAME_BYTES - 1);
    }

    // Members with a metadata reserve; `usable` MiB of data space.
    static std::shared_ptr<th::Member> disk(uint64_t usable) { return member(usable); }

    th::Created tiered(uint32_t init, uint64_t fast_mib = 64, uint64_t slow_mib = 256) {
        th::CreateDesc d;
        d.mode = QX_MODE_TIERED;
        d.init = init;
        fast_member = disk(fast_mib);
        slow_member = disk(slow_mib);
        d.tier[0].members.push_back(fast_member);
        d.tier[1].members.push_back(slow_member);
        d.tier[1].media = 0;
        return finish(th::create_drive(d));
    }
    th::Created single(uint32_t init, uint64_t mib = 128) {
        th::CreateDesc d;
        d.mode = QX_MODE_SINGLE;
        d.init = init;
        fast_member = disk(mib);
        slow_member = nullptr;
        d.tier[0].members.push_back(fast_member);
        return finish(th::create_drive(d));
    }
    th::Created finish(th::Created c) {
        EXPECT_EQ(c.rc, 0);
        if (!c.td) return c;
        c.td->on = 0;
        EXPECT_EQ(qx_ddf_update_all(z), 0);  // as the create command leaves the members
        return c;
    }
    // The engine started again over the same members: the drive whose ref is `tref`.
    tdisk* restart(uint32_t tref) {
        stop_service();
        th::shutdown_root();
        z = th::start_engine();
        if (!z) return nullptr;
        z->run = 1;
        start_service();
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (z->tdisks[t].tref == tref) return &z->tdisks[t];
        return nullptr;
    }
    // A member of the drive's tier.
    pdisk* member_of(tdisk* td, uint32_t tier) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        return vd ? qx_get_pdisk_ptr(z, vd, 0) : nullptr;
    }
};

}  // namespace mgmt_test
