// Contracts the engine asserts: each deliberately broken call below is reported as a failed assert with
// the file and line of the check, execution goes on with the ordinary answer, and the test acknowledges
// the violation it caused on purpose.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qx_engine.h"
#include "qx_exchange.h"
#include "qx_malloc.h"
#include "qx_pqueue.h"
#include "qx_recover.h"
#include "qx_select.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"
#include "simkernel.h"
#include "small_drive.h"
#include "testhost.h"

// The scan pass is not run here; the test host's scan work item calls it.
extern "C++" __attribute__((weak)) void qx_wrap_pscan_pass(zid*) {}

namespace {

struct Broken {
    const char* name;
    const char* file;        // the file the violation must name
    const char* expression;  // the asserted expression
    std::function<void(zid*, tdisk*)> call;
};

struct AssertTest : ::testing::TestWithParam<Broken> {
    zid* z = nullptr;
    tdisk* td = nullptr;
    void SetUp() override {
        z = th::boot_root();
        td = make_small_drive(z);
        th::clear_printed();
    }
    void TearDown() override { th::shutdown_root(); }
};

TEST_P(AssertTest, ReportedWithFileAndLine) {
    const Broken& b = GetParam();
    size_t before = sim::violation_count(sim::Rule::FailedAssert);
    b.call(z, td);
    ASSERT_EQ(sim::violation_count(sim::Rule::FailedAssert), before + 1) << b.name;
    std::string text = sim::violations().back().text;
    // "file:line: expression"
    std::string where = std::string(b.file) + ":";
    size_t at = text.find(where);
    ASSERT_NE(at, std::string::npos) << text;
    size_t colon = text.find(':', at + where.size());
    ASSERT_NE(colon, std::string::npos) << text;
    EXPECT_GT(std::stoul(text.substr(at + where.size(), colon - at - where.size())), 0ul) << text;
    EXPECT_NE(text.find(b.expression), std::string::npos) << text;
    sim::acknowledge_failed_asserts();
}

// Selection works only while the drive and the engine are tiering.
void scanning(zid* z, tdisk* td) {
    z->tiering = 1;
    z->run = 1;
    td->on = 1;
}

// The exchange's own contract (promote `active` and the pair's locks held) is shown in the exchange tests.
// Not fired here, as no call can break them: qx_remap.cpp `L <= cv->nleft` (every chunk length is cut to
// what is left of the request) and `cv->sp <= cv->ep` (a request of 0 bytes returns before the pages are
// counted); qx_pqueue.cpp `pi.qi_avail <= qi_depth` (a full ring is refused under the same lock first).
const Broken kBroken[] = {
    {"region past the last", "qx_select.cpp", "r < td->numpr",
     [](zid* z, tdisk* td) {
         scanning(z, td);
         EXPECT_EQ(qx_pscan_update_la_region(td, td->numpr), 0);
     }},
    {"LA queue region past the last", "qx_select.cpp", "r < td->numpr",
     [](zid* z, tdisk* td) {
         scanning(z, td);
         EXPECT_EQ(qx_pscan_update_la_q(td, td->numpr, td->policy), -1);
     }},
    {"MA queue region past the last", "qx_select.cpp", "r < td->numpr",
     [](zid* z, tdisk* td) {
         scanning(z, td);
         qx_pscan_update_ma_q(td, td->numpr, td->policy);
     }},
    {"reference released twice", "qx_vmap.cpp", "(old & QX_HREF_IO_MASK) != 0",
     [](zid*, tdisk* td) { EXPECT_EQ(qx_tpage_href_dec(td, 2), 1); }},
    {"tier outside the map's two", "qx_vmap.cpp", "tier <= 1",
     [](zid*, tdisk* td) { qx_tpage_set_tier(td, 3, 2); }},
    {"hot cache tier out of range", "qx_vmap_layout.cpp", "td->h_dev <= 1",
     [](zid*, tdisk* td) {
         td->h_dev = 2;
         EXPECT_EQ(qx_vmap_init_tiers(td), QX_ERROR_NOROOT);
     }},
    {"hot tier device missing", "qx_vmap_layout.cpp", "td->vdiskmap[td->h_dev] < QX_MAX_VDISKS",
     [](zid*, tdisk* td) {
         td->vdiskmap[0] = QX_NONE;
         EXPECT_EQ(qx_vmap_init_tiers(td), QX_ERROR_NOROOT);
     }},
    {"roll-back names no member slot", "qx_exchange.cpp", "device_ok",
     [](zid*, tdisk* td) { EXPECT_EQ(qx_error_promote_handler(td, QX_PX_MA_READ, QX_MAX_PDISKS, 1, 30), 0); }},
    {"LA region past the last, in the region update", "qx_select.cpp", "r < td->numpr",
     [](zid* z, tdisk* td) {
         scanning(z, td);
         EXPECT_EQ(qx_update_la_region(td, td->numpr), -1);
     }},
    {"LA queue region beyond the pages before the cache", "qx_select.cpp", "start <= end",
     [](zid* z, tdisk* td) {
         scanning(z, td);
         ASSERT_GE(td->numpr, 2u);
         const uint32_t cpages = td->cpages;
         td->cpages = td->maxpages;  // no page left below the cache for the last region
         EXPECT_EQ(qx_pscan_update_la_q(td, td->numpr - 1, td->policy), -60);
         td->cpages = cpages;
     }},
    {"pieces in flight past the reference word's count", "qx_vmap.cpp", "(v & QX_HREF_IO_MASK) != 0",
     [](zid*, tdisk* td) {
         for (uint32_t i = 0; i < QX_HREF_IO_MASK; i++) qx_tpage_href_inc(td, 2);
         size_t before = sim::violation_count(sim::Rule::FailedAssert);
         EXPECT_EQ(qx_tpage_href_inc(td, 2) & QX_HREF_IO_MASK, 0u);  // the count carried out of its bits
         EXPECT_EQ(sim::violation_count(sim::Rule::FailedAssert), before + 1);
         qx_tpage_href_get_clear(td, 2);
     }},
    {"immediate ring's free tail entry occupied", "qx_pqueue.cpp", "pi.tpages[t] == td->maxpages",
     [](zid*, tdisk* td) {
         td->pi_q.qi_depth = 2;
         ASSERT_EQ(qx_tier_add_promote_immediate(td, 1, 1, 0), 0);
         td->pi_q.qi_avail = 0;  // counted empty, but the tail entry still holds a page
         td->pi_q.qtail_ptr = 0;
         EXPECT_EQ(qx_tier_add_promote_immediate(td, 3, 1, 0), QX_ERROR_INVALID);
         EXPECT_EQ(td->pi_q.qi_lock, 0);  // the ring's lock is given back
         td->pi_q.qi_avail = 1;
         td->pi_q.qtail_ptr = 1;
         EXPECT_EQ(qx_tier_flush_promote_immediate_q(td), 0);
     }},
    {"drive block given back beyond the drive's count", "qx_malloc.cpp", "td->memalloc >= size && td->alloc_count > 0",
     [](zid*, tdisk* td) {
         qx_free_touched_maps(td);
         ASSERT_EQ(qx_malloc_touched_maps(td), 0);
         const uint64_t held = td->memalloc;
         td->memalloc = 0;
         qx_free_touched_maps(td);
         EXPECT_EQ(td->rd_touched_pregion_time, nullptr);  // freed all the same
         EXPECT_EQ(td->wr_touched_pregion_time, nullptr);
         td->memalloc = held + td->memalloc;  // what the drive holds without the maps
     }},
    {"root block given back beyond the root's count", "qx_malloc.cpp", "z->zid_alloc_count > 0",
     [](zid* z, tdisk*) {
         if (!z->ddf_vslog) {
             ASSERT_EQ(qx_malloc_vslog(z), 0);
         }
         const uint32_t held = z->zid_alloc_count;
         z->zid_alloc_count = 1;  // one of the two blocks was never counted
         qx_free_vslog(z);
         EXPECT_EQ(z->ddf_vslog, nullptr);  // freed all the same
         EXPECT_EQ(z->ddf_cnt_logs, nullptr);
         z->zid_alloc_count = held + z->zid_alloc_count - 1;  // what the root holds without the two
     }},
    {"restore with a cache-page count it was not chosen for", "qx_recover.cpp", "td->cpages == cpages",
     [](zid* z, tdisk* td) {
         td->cpages = 3;
         EXPECT_EQ(qx_error_restore_single_cache(z, td), -1);
     }},
};

INSTANTIATE_TEST_SUITE_P(Contracts, AssertTest, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& i) { return std::to_string(i.index); });

}  // namespace
