// A tiered drive over the test host with the scan's defaults, helpers to make pages hot or cold, and a
// scan driver that runs one tick per scan period on the virtual clock as the host's timer work item does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "ntddk.h"

#include "qx_engine.h"
#include "qx_pqueue.h"
#include "qx_promote.h"
#include "qx_pscan.h"
#include "qx_select.h"
#include "qx_vmap.h"
#include "testhost.h"

namespace pol {

// Passes started through the host seam since the last reset.
extern int g_passes;
extern bool g_run_pass;  // false: count the pass but do not run it

// One tick as the timer work item runs it: scan-running set around the tick; the caller's loop
// re-arms it only after the tick returned. Advances the virtual clock by one scan period first.
void tick(zid* z);

// The host's scan timer as a kernel timer whose DPC queues a work item; the work item runs one tick
// with scan-running set around it and re-arms the timer only after the tick has returned, so ticks never
// overlap. Ticks run while the test lets virtual time pass (th::advance_ms).
struct ScanDriver {
    zid* z = nullptr;
    DEVICE_OBJECT device{};
    PIO_WORKITEM item = nullptr;
    KTIMER timer{};
    KDPC dpc{};
    std::atomic<bool> stopping{false};
    std::atomic<int> ticks{0};
    void start(zid* root);
    void stop();
};

struct Layout {
    uint32_t pages = 256;   // visible pages; the first `fast` of them start on the fast tier
    uint32_t fast = 128;
    uint32_t cpages = 2;    // cold then hot cache page after the visible pages
};

// Builds drive 0: tpage t < fast on tier 0 page t, the others on tier 1 page t - fast; cache pages:
// cold (slow tier, page pages - fast) then hot (fast tier, page fast).
tdisk* make_policy_drive(zid* z, const Layout& l);

// Just enough metadata layout on each member (map words and counter record behind the data area) for
// the page moves to stage their steps.
void lay_out_metadata(zid* z, tdisk* td);

struct PageRef {
    uint32_t reg, off;
};
PageRef at(tdisk* td, uint32_t tp);
void set_activity(tdisk* td, uint32_t tp, uint32_t rd, uint32_t wr, uint32_t stamp);
void set_counts(tdisk* td, uint32_t tp, uint32_t reads, uint32_t writes);
uint32_t tier_of(tdisk* td, uint32_t tp);

struct PolicyTest : ::testing::Test {
    zid* z = nullptr;
    tdisk* td = nullptr;
    void SetUp() override;
    void TearDown() override;
};

}  // namespace pol
