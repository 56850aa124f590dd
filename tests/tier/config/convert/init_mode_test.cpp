// Init-mode changes between all pages and one tier held in reserve, and the reserve area laid out afresh.
#include "convert_fixture.h"

#include "qx_mgmt.h"

namespace convert_test {
namespace {

// Fast tier 24 pages, slow 64, one cache page each: 86 visible in the full modes.
constexpr uint32_t kFast = 23, kSlow = 63, kAll = 86;

class InitMode : public ConvertTest {
  public:
    th::Created c;
    void make(uint32_t init) {
        c = tiered(QX_MODE_TIERED, init, 24, 64);
        ASSERT_EQ(c.rc, 0);
        c.td->status = QX_TD_OFFLINE;
    }
};

// The host blocks past `pages` visible pages up to `shown`, as a refusal names them.
std::string dropped(uint32_t pages, uint32_t shown) {
    return "blocks " + std::to_string((uint64_t)pages * kPageSectors) + "-" +
           std::to_string((uint64_t)shown * kPageSectors - 1) + " (" +
           std::to_string((uint64_t)(shown - pages) * kPageSectors) + " blocks)";
}

// A change to fewer visible pages drops the host's last blocks: refused, naming them, unless forced.
TEST_F(InitMode, Table) {
    struct Case {
        uint32_t from, to;
        int32_t rc;
        uint32_t pages;  // after
        uint8_t slo;
        uint32_t init;   // after
    };
    const Case cases[] = {
        {0, 1, 0, kAll, 0, 1},           // a switch within the family: no size change
        {0, 6, 0, kAll - kFast, 0, 6},   // the fast tier held in reserve
        {0, 10, 0, kAll - kSlow, 1, 10}, // the slow tier held in reserve
        {6, 7, 0, kSlow, 0, 7},
        {6, 10, 0, kFast, 1, 10},
        {10, 7, 0, kSlow, 0, 7},
        {10, 0, 0, kAll, 1, 0},
        {6, 2, 0, kAll, 0, 2},
        {0, 3, QX_CONVERT_ERR_INIT, kAll, 0, 0},
        {0, 14, QX_CONVERT_ERR_INIT, kAll, 0, 0},
        {6, 6, 0, kSlow, 0, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.from) + " -> " + std::to_string(k.to));
        make(k.from);
        tdisk* td = c.td;
        td->slo_detach = k.from == 10 || k.from == 11;
        const uint32_t shown = td->pages;
        Frozen f = freeze(td);
        qx_log_ret_clear(z);
        int32_t rc = qx_convert_init_mode(td, k.to, 0);
        if (k.rc == 0 && k.pages < shown) {
            ASSERT_EQ(rc, QX_CONVERT_ERR_DROPS);
            const std::string reply = qx_log_ret_text(z);
            EXPECT_NE(reply.find("would lose " + dropped(k.pages, shown)), std::string::npos) << reply;
            EXPECT_NE(reply.find("The way: copy those blocks off through the host first"), std::string::npos) << reply;
            expect_unchanged(f, td);
            qx_log_ret_clear(z);
            rc = qx_convert_init_mode(td, k.to, 1);
            EXPECT_NE(std::string(qx_log_ret_text(z)).find(dropped(k.pages, shown) + " dropped as forced"),
                      std::string::npos);
        }
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(td->pages, k.pages);
        EXPECT_EQ(td->slo_detach, k.slo);
        EXPECT_EQ(td->init, k.init);
        EXPECT_EQ(td->usedsize, (uint64_t)td->pages * td->pagesize);
        EXPECT_EQ(td->maxaddr, td->usedsize * td->sector_size);
        EXPECT_EQ(z->update_meta_config, 0);
        TearDown();
        SetUp();
    }
}

TEST_F(InitMode, HiddenTierAsLargeAsTheVisiblePagesIsRefused) {
    make(0);
    c.td->pages = kFast;  // fewer visible pages than the fast tier holds
    Frozen f = freeze(c.td);
    EXPECT_EQ(qx_convert_init_mode(c.td, 6, 0), QX_CONVERT_ERR_INIT_SIZE);
    expect_unchanged(f, c.td);
}

TEST_F(InitMode, OnlineDriveIsRefusedUnlessForced) {
    make(0);
    c.td->status = QX_TD_ONLINE;
    Frozen f = freeze(c.td);
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_convert_init_mode(c.td, 6, 0), QX_CONVERT_ERR_ONLINE);
    EXPECT_NE(strstr(qx_log_ret_text(z), "Error, cannot convert when tdisk is online - take offline first\n"), nullptr);
    expect_unchanged(f, c.td);
    EXPECT_EQ(qx_convert_init_mode(c.td, 6, 1), 0);
    EXPECT_EQ(c.td->pages, kAll - kFast);
    EXPECT_EQ(c.lun->size, c.td->usedsize) << "the host LUN shows the new size";
}

TEST_F(InitMode, SingleDriveKeepsItsSlot) {
    th::Created s = single(0, 32);
    Frozen f = freeze(s.td);
    EXPECT_EQ(qx_convert_init_mode(s.td, 10, 1), QX_CONVERT_ERR_INIT);
    EXPECT_EQ(qx_convert_init_mode(s.td, 7, 1), QX_CONVERT_ERR_INIT) << "7 would name the fast slot";
    expect_unchanged(f, s.td);
}

TEST_F(InitMode, NewModeAndSizeSurviveARestart) {
    make(0);
    ASSERT_EQ(qx_convert_init_mode(c.td, 6, 1), 0);
    uint32_t tref = c.td->tref;
    tdisk* td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->init, 6u);
    EXPECT_EQ(td->pages, kAll - kFast);
    ASSERT_NE(lun_of(td), nullptr);
    EXPECT_EQ(lun_of(td)->size, td->usedsize);
}

TEST_F(InitMode, TimeOutReportsButTheChangeStands) {
    make(0);
    stop_service();
    EXPECT_EQ(qx_convert_init_mode(c.td, 6, 1), QX_ERROR_TIMEOUT);
    EXPECT_EQ(c.td->init, 6u);
    EXPECT_EQ(c.td->changing_state, 0u);
    start_service();
}

// ---- the reserve area ----

class ReserveReset : public InitMode {};

TEST_F(ReserveReset, LaysTheReserveOutAfresh) {
    make(6);  // visible: the slow tier; reserve: the fast tier
    tdisk* td = c.td;
    std::vector<uint32_t> laid = map_of(td);
    // Moves through the reserve shuffle it: two reserve tpages and the cache slots trade places.
    auto swap = [&](uint32_t a, uint32_t b) {
        uint32_t x = entry(td, a), y = entry(td, b);
        qx_tpage_set_vpage(td, a, y & 0x0FFFFFFF);
        qx_tpage_set_vpage(td, b, x & 0x0FFFFFFF);
    };
    swap(kSlow, kSlow + 5);
    swap(kSlow + 1, td->cbase + 1);  // the hot cache slot holds a reserve vpage
    ASSERT_NE(map_of(td), laid);
    ASSERT_EQ(qx_reset_fast_vmap_area(td), 0);
    EXPECT_EQ(map_of(td), laid);
    EXPECT_EQ(z->update_meta_full, 0);
}

TEST_F(ReserveReset, Refusals) {
    make(6);
    tdisk* td = c.td;
    // A visible page still on the reserve tier.
    uint32_t a = entry(td, 2), b = entry(td, kSlow);
    qx_tpage_set_tier(td, 2, b >> 28);
    qx_tpage_set_vpage(td, 2, b & 0x0FFFFFFF);
    qx_tpage_set_tier(td, kSlow, a >> 28);
    qx_tpage_set_vpage(td, kSlow, a & 0x0FFFFFFF);
    Frozen f = freeze(td);
    EXPECT_EQ(qx_reset_fast_vmap_area(td), QX_CONVERT_ERR_NOT_MIGRATED);
    expect_unchanged(f, td);
    td->on = 1;
    EXPECT_EQ(qx_reset_fast_vmap_area(td), QX_CONVERT_ERR_TIERING);
    td->on = 0;
    td->init = 0;
    EXPECT_EQ(qx_reset_fast_vmap_area(td), QX_CONVERT_ERR_INIT);
}

}  // namespace
}  // namespace convert_test
