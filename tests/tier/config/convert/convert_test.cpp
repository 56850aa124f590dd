// Tiers added to and removed from a drive holding data: every row of the conversion matrix, a restart
// through the real import after each, and the refusals that must leave the drive as it was.
#include "convert_fixture.h"

#include "qx_exchange.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"

namespace convert_test {
namespace {

constexpr uint64_t kSlowMiB = 48;  // the single drive's device
constexpr uint64_t kFastMiB = 16;  // the added device
const uint32_t kPages[] = {0, 1, 20, 46};

class Convert : public ConvertTest {
  public:
    void fill(hlun* lun, uint8_t seed) {
        for (uint32_t p : kPages) write_page(lun, p, seed);
    }
    void expect_data(hlun* lun, uint8_t seed) {
        ASSERT_NE(lun, nullptr);
        for (uint32_t p : kPages) EXPECT_TRUE(page_holds(lun, p, seed)) << "page " << p;
    }
    // Every tpage names a distinct vpage inside its tier.
    static void expect_permutation(tdisk* td) {
        std::vector<uint32_t> m = map_of(td);
        for (uint32_t tp = 0; tp < m.size(); tp++) {
            uint32_t t = m[tp] >> 28, vp = m[tp] & 0x0FFFFFFF;
            ASSERT_LE(t, 1u) << tp;
            EXPECT_LT(vp, td->vpages[t]) << tp;
        }
        std::sort(m.begin(), m.end());
        EXPECT_TRUE(std::adjacent_find(m.begin(), m.end()) == m.end()) << "a vpage is named twice";
    }
};

TEST_F(Convert, SingleToTieredSlowReserveAndBack) {
    th::Created c = single(0, kSlowMiB);
    tdisk* td = c.td;
    ASSERT_EQ(td->vdiskmap[1], 0u);
    ASSERT_EQ(td->init, 6u);
    fill(c.lun, 0x31);
    uint32_t pages = td->pages, cache = entry(td, td->cbase);
    int32_t v = spare_vdisk(kFastMiB, 1);

    ASSERT_EQ(qx_convert_tdisk(z, td, (uint32_t)v, QX_MODE_TIERED, 0), 0);
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    EXPECT_EQ(td->init, 6u);
    EXPECT_EQ(td->vdiskmap[0], (uint32_t)v);
    EXPECT_EQ(td->pages, pages) << "the visible size stays the slow tier's";
    EXPECT_EQ(td->maxpages, 48u + 16u);
    EXPECT_EQ(td->cpages, 2u);
    EXPECT_EQ(td->cbase, td->maxpages - 2);
    // Cache pages as creation lays them: the cold slot on the slow tier, the hot one on the fast tier's top.
    EXPECT_EQ(entry(td, td->cbase), cache);
    EXPECT_EQ(entry(td, td->cbase + 1), E(0, 15));
    for (uint32_t tp = pages; tp < td->cbase; tp++) EXPECT_EQ(entry(td, tp), E(0, tp - pages)) << tp;
    expect_permutation(td);
    EXPECT_EQ(z->vdisks[v].tdref, td->num);
    EXPECT_EQ(z->update_meta_full, 0);
    expect_data(c.lun, 0x31);

    uint32_t tref = td->tref;
    std::vector<uint32_t> m = map_of(td);
    td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    EXPECT_EQ(td->init, 6u);
    EXPECT_EQ(td->pages, pages);
    EXPECT_EQ(map_of(td), m);
    expect_data(lun_of(td), 0x31);

    ASSERT_EQ(qx_convert_tdisk(z, td, 0, QX_MODE_SINGLE, 0), 0);
    EXPECT_EQ(td->mode, QX_MODE_SINGLE);
    EXPECT_EQ(td->init, 6u);
    EXPECT_EQ(td->maxpages, 48u);
    EXPECT_EQ(td->pages, 47u);
    EXPECT_EQ(td->vdiskmap[0], QX_NONE);
    EXPECT_EQ(z->active_vdisks[v], QX_DETACHED) << "the removed device is unassigned again";
    expect_permutation(td);
    expect_data(lun_of(td), 0x31);
    td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->mode, QX_MODE_SINGLE);
    EXPECT_EQ(td->maxpages, 48u);
    EXPECT_EQ(z->active_vdisks[v], QX_DETACHED);
    expect_data(lun_of(td), 0x31);
}

// A change of tiers whose rewrite the writer has not answered in time keeps its intent armed for the
// writer to mark. A second change meanwhile must not take that intent's place: the writer would mark only
// the second, and the next start would take the first drive back to the shape it had while the engine
// served (and the members hold) the new one.
TEST_F(Convert, ChangeAfterATimedOutOneLeavesItsIntentToTheWriter) {
    th::Created a = single(0, kSlowMiB);
    th::Created b = single(0, kSlowMiB);
    fill(a.lun, 0x41);
    const int32_t va = spare_vdisk(kFastMiB, 1), vb = spare_vdisk(kFastMiB, 1);
    stop_service();
    ASSERT_EQ(qx_convert_tdisk(z, a.td, (uint32_t)va, QX_MODE_TIERED, 0), QX_ERROR_TIMEOUT);
    ASSERT_EQ(a.td->mode, QX_MODE_TIERED) << "a time-out leaves the change standing";
    Frozen f = freeze(b.td);
    EXPECT_LT(qx_convert_tdisk(z, b.td, (uint32_t)vb, QX_MODE_TIERED, 0), 0)
        << "refused while the earlier change's intent waits for the writer";
    z->update_meta_full = 0;  // asked again for the earlier change: not the refused one's
    expect_unchanged(f, b.td);
    z->update_meta_full = 1;
    start_service();
    ASSERT_EQ(qx_wait_meta_update(&z->update_meta_full, QX_CONVERT_META_WAIT_MS), 0);
    EXPECT_EQ(z->meta_intent_armed, 0);
    // Once the writer has answered, the second change goes through.
    ASSERT_EQ(qx_convert_tdisk(z, b.td, (uint32_t)vb, QX_MODE_TIERED, 0), 0);
    const uint32_t tref_a = a.td->tref, tref_b = b.td->tref;
    tdisk* td = restart(tref_a);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->mode, QX_MODE_TIERED) << "the drive as the engine served it";
    EXPECT_EQ(td->vdiskmap[0], (uint32_t)va);
    expect_data(lun_of(td), 0x41);
    tdisk* tb = nullptr;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks[t].tref == tref_b) tb = &z->tdisks[t];
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->mode, QX_MODE_TIERED);
}

TEST_F(Convert, SingleToTieredFastReserveAndSlowDetach) {
    th::Created c = single(10, kSlowMiB);
    tdisk* td = c.td;
    ASSERT_EQ(td->vdiskmap[0], 0u);
    fill(c.lun, 0x42);
    int32_t v = spare_vdisk(64, 0);

    // Whether the host may be reading the drive is the management guard's (its walk tests it).
    ASSERT_EQ(qx_convert_tdisk(z, td, (uint32_t)v, QX_MODE_TIERED, 0), 0);
    EXPECT_EQ(td->mode, QX_MODE_TIERED);
    EXPECT_EQ(td->init, 10u);
    EXPECT_EQ(td->slo_detach, 1u);
    EXPECT_EQ(td->pages, td->vpages[0] - td->h_cpages - QX_EXCLUDED(td, 0));
    EXPECT_EQ(td->pages, 47u);
    expect_permutation(td);
    expect_data(c.lun, 0x42);
    uint32_t tref = td->tref;
    td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->init, 10u);
    EXPECT_EQ(td->slo_detach, 1u);
    expect_data(lun_of(td), 0x42);

    ASSERT_EQ(qx_convert_tdisk(z, td, 0, QX_MODE_SINGLE, 0), 0);
    EXPECT_EQ(td->init, 7u) << "the slow tier was detached";
    EXPECT_EQ(td->vdiskmap[1], QX_NONE);
    EXPECT_EQ(td->h_cpages, 1u) << "one hot cache page on tier 0";
    EXPECT_EQ(qx_tpage_get_tier(td, td->cbase), 0);
    expect_permutation(td);
    expect_data(lun_of(td), 0x42);
    td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->mode, QX_MODE_SINGLE);
    EXPECT_EQ(td->init, 7u);
    expect_data(lun_of(td), 0x42);
}

TEST_F(Convert, SingleToCopyTierAndBack) {
    th::Created c = single(0, kSlowMiB);
    tdisk* td = c.td;
    fill(c.lun, 0x53);
    uint32_t pages = td->pages;
    std::vector<uint32_t> m = map_of(td);
    int32_t v = spare_vdisk(kFastMiB, 1);

    ASSERT_EQ(qx_convert_tdisk(z, td, (uint32_t)v, QX_MODE_COPYTIER, 0), 0);
    EXPECT_EQ(td->mode, QX_MODE_COPYTIER);
    EXPECT_EQ(td->init, 8u);
    EXPECT_EQ(td->pages, pages);
    EXPECT_EQ(td->ct_pages, 16u);
    EXPECT_EQ(td->cbase, 48u);
    for (uint32_t tp = 0; tp < 48; tp++) EXPECT_EQ(entry(td, tp), m[tp]) << tp;
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(entry(td, 48 + i), E(0, i));
    expect_data(c.lun, 0x53);
    uint32_t tref = td->tref;
    td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->mode, QX_MODE_COPYTIER);
    expect_data(lun_of(td), 0x53);

    ASSERT_EQ(qx_convert_tdisk(z, td, 0, QX_MODE_SINGLE, 0), 0);
    EXPECT_EQ(td->mode, QX_MODE_SINGLE);
    EXPECT_EQ(td->init, 6u);
    EXPECT_EQ(td->maxpages, 48u);
    EXPECT_EQ(map_of(td), m);
    expect_data(lun_of(td), 0x53);
    td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->mode, QX_MODE_SINGLE);
    expect_data(lun_of(td), 0x53);
}

// The exchange through the converted drive's cache pages: a visible slow page moves to the fast tier
// with its data, and the move is on the members after a restart.
TEST_F(Convert, ConvertedDriveServesAnExchange) {
    th::Created c = single(0, kSlowMiB);
    tdisk* td = c.td;
    fill(c.lun, 0x64);
    int32_t v = spare_vdisk(kFastMiB, 1);
    ASSERT_EQ(qx_convert_tdisk(z, td, (uint32_t)v, QX_MODE_TIERED, 0), 0);
    uint32_t ma = 20, la = td->pages;  // a visible slow page, a free reserve page on the fast tier
    ASSERT_EQ(qx_tpage_get_tier(td, ma), 1);
    ASSERT_EQ(qx_tpage_get_tier(td, la), 0);
    td->on = 1;
    ASSERT_TRUE(qx_promote_take_active(td));
    ASSERT_EQ(qx_promote_lock_pair(td, ma, la), 0u);
    td->ma_promote_page = ma;
    td->la_promote_page = la;
    EXPECT_EQ(qx_promote_exchange(z, td, 1, ma, 0, la, 0, QX_PX_KIND_IMMEDIATE), 0);
    qx_promote_unlock_pair(td, ma, la);
    qx_promote_release_active(td);
    td->on = 0;
    // Through the cache slots: each page of the pair lands on the other tier.
    EXPECT_EQ(qx_tpage_get_tier(td, ma), 0);
    EXPECT_EQ(qx_tpage_get_tier(td, la), 1);
    uint32_t moved = entry(td, ma);
    expect_permutation(td);
    expect_data(c.lun, 0x64);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    td = restart(td->tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(entry(td, ma), moved);
    expect_data(lun_of(td), 0x64);
}

// A converted drive is laid out as one created in its new shape, cache pages included, so the exchange
// and its recovery meet the same map: an exchange cut off at each numbered point (its on-disk state
// kept) comes back from a restart the same way on both drives.
struct Outcome {
    std::vector<uint32_t> laid, after;
    bool lun = false;
    bool data = false;
};

class ConvertedAsCreated : public Convert {
  public:
    Outcome run(bool converted, uint32_t point) {
        Outcome o;
        th::Created c = converted ? single(0, kSlowMiB) : tiered(QX_MODE_TIERED, 6, kFastMiB, kSlowMiB);
        tdisk* td = c.td;
        fill(c.lun, 0x70);
        if (converted) {
            int32_t v = spare_vdisk(kFastMiB, 1);
            EXPECT_EQ(qx_convert_tdisk(z, td, (uint32_t)v, QX_MODE_TIERED, 0), 0);
        }
        o.laid = map_of(td);
        uint32_t ma = 20, la = td->pages;
        z->promote_test_fail_mode = point;
        z->promote_test_fail_recovery_mode = 1;
        td->on = 1;
        EXPECT_TRUE(qx_promote_take_active(td));
        EXPECT_EQ(qx_promote_lock_pair(td, ma, la), 0u);
        td->ma_promote_page = ma;
        td->la_promote_page = la;
        qx_promote_exchange(z, td, 1, ma, 0, la, 0, QX_PX_KIND_IMMEDIATE);
        td = restart(td->tref);
        if (!td) return o;
        o.after = map_of(td);
        o.lun = lun_of(td) != nullptr;
        o.data = o.lun;
        for (uint32_t p : kPages) o.data = o.data && page_holds(lun_of(td), p, 0x70);
        TearDown();
        SetUp();
        return o;
    }
};

TEST_F(ConvertedAsCreated, SameMapAndSameRecovery) {
    for (uint32_t point = 0; point <= 7; point++) {
        SCOPED_TRACE(point);
        Outcome conv = run(true, point);
        Outcome made = run(false, point);
        EXPECT_EQ(conv.laid, made.laid);
        EXPECT_EQ(conv.after, made.after);
        EXPECT_EQ(conv.lun, made.lun);
        EXPECT_EQ(conv.data, made.data);
        if (point == 0 || point == 1 || point >= 5) {
            EXPECT_TRUE(conv.data);
        }
    }
}

// Each refused with its reason, a non-zero result.
TEST_F(Convert, NoTierSlotPatternOrUnsupportedPairDoesNothing) {
    th::Created c = single(0, kSlowMiB);
    int32_t v = spare_vdisk(kFastMiB, 1);
    EXPECT_EQ(qx_convert_tdisk(z, c.td, (uint32_t)v, QX_MODE_SINGLE, 0), QX_ERROR_MODE);
    Frozen f = freeze(c.td);
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_convert_tdisk(z, c.td, (uint32_t)v, QX_MODE_RESERVE, 0), QX_ERROR_MODE);
    EXPECT_NE(strstr(qx_log_ret_text(z), "cannot be converted to mode"), nullptr) << qx_log_ret_text(z);
    expect_unchanged(f, c.td);
    c.td->vdiskmap[1] = QX_NONE;  // both slots empty
    f = freeze(c.td);
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_convert_tdisk(z, c.td, (uint32_t)v, QX_MODE_TIERED, 0), QX_ERROR_MODE);
    EXPECT_NE(strstr(qx_log_ret_text(z), "one tier device and one empty tier"), nullptr) << qx_log_ret_text(z);
    expect_unchanged(f, c.td);
    c.td->vdiskmap[1] = 0;
}

TEST_F(Convert, RefusalsChangeNothing) {
    th::Created c = single(0, kSlowMiB);
    th::Created other = single(0, 16);
    int32_t v = spare_vdisk(kFastMiB, 1);
    tdisk* td = c.td;
    struct Case {
        const char* what;
        std::function<void(tdisk*)> set;
        uint32_t vnum, mode;
        int32_t rc;
    };
    uint32_t sv = (uint32_t)v, busy = other.td->vdiskmap[1];
    const Case cases[] = {
        {"promotion on", [](tdisk* t) { t->on = 1; }, sv, QX_MODE_TIERED, QX_CONVERT_ERR_TIERING},
        {"detach mode", [](tdisk* t) { t->detach_mode = 1; }, sv, QX_MODE_TIERED, QX_CONVERT_ERR_DETACH},
        {"scan active", [](tdisk* t) { t->pscan_active = 1; }, sv, QX_MODE_TIERED, QX_CONVERT_ERR_SCAN},
        {"no map", [](tdisk* t) { t->vmap_initialized = 0; }, sv, QX_MODE_TIERED, QX_CONVERT_ERR_NO_MAP},
        {"bad vdisk", [](tdisk*) {}, QX_MAX_VDISKS, QX_MODE_TIERED, QX_CONVERT_ERR_SLOT},
        {"its own vdisk", [](tdisk*) {}, 0, QX_MODE_TIERED, QX_CONVERT_ERR_SLOT},
        {"vdisk of another drive", [](tdisk*) {}, busy, QX_MODE_TIERED, QX_CONVERT_ERR_VDISK_BUSY},
        {"copy tier from init 7", [](tdisk* t) { t->init = 7; }, sv, QX_MODE_COPYTIER, QX_CONVERT_ERR_INIT},
        {"single from a single drive", [](tdisk*) {}, sv, QX_MODE_SINGLE, QX_ERROR_MODE},
        {"past the page limit", [](tdisk* t) { t->maxpages = QX_VPAGE_LIMIT - 4; }, sv, QX_MODE_TIERED,
         QX_ERROR_INVALID},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Frozen keep = freeze(td);
        k.set(td);
        Frozen f = freeze(td);
        EXPECT_EQ(qx_convert_tdisk(z, td, k.vnum, k.mode, 0), k.rc);
        expect_unchanged(f, td);
        memcpy((void*)td, keep.td.data(), sizeof(tdisk));
    }
}

// A member whose counter record sits at a fixed place above its map (the offset layout) cannot take
// a map of 32 Mi pages: found before the drive changes, not when the areas are re-placed.
TEST_F(Convert, MemberWithoutRoomForTheLargerMapIsRefused) {
    th::Created c = single(0, kSlowMiB);
    constexpr uint64_t kHugeMiB = 32ull << 20;  // 32 Mi pages of 1 MiB, sparse
    int32_t v = spare_vdisk(kHugeMiB, 1);
    pdisk* pd = qx_get_pdisk_ptr(z, &z->vdisks[v], 0);
    ASSERT_NE(pd, nullptr);
    pd->vmapcnt_off_mode = 1;
    Frozen f = freeze(c.td);
    EXPECT_EQ(qx_convert_tdisk(z, c.td, (uint32_t)v, QX_MODE_TIERED, 0), QX_ERROR_METADATA_GUARD);
    expect_unchanged(f, c.td);
}

TEST_F(Convert, FailedMemoryGrowthKeepsTheDriveAsItWas) {
    th::Created c = single(0, kSlowMiB, 0, 16);
    int32_t v = spare_vdisk(kFastMiB, 1);
    Frozen f = freeze(c.td);
    for (uint32_t n = 1; n <= 4; n++) {
        SCOPED_TRACE(n);
        qx_malloc_fail_after = n;
        int32_t rc = qx_convert_tdisk(z, c.td, (uint32_t)v, QX_MODE_TIERED, 0);
        qx_malloc_fail_after = 0;
        if (rc == 0) break;
        EXPECT_EQ(rc, QX_ERROR_NOMEM);
        expect_unchanged(f, c.td);
    }
}

TEST_F(Convert, TierWithVisiblePagesLeftIsNotRemoved) {
    th::Created c = single(0, kSlowMiB);
    int32_t v = spare_vdisk(kFastMiB, 1);
    tdisk* td = c.td;
    ASSERT_EQ(qx_convert_tdisk(z, td, (uint32_t)v, QX_MODE_TIERED, 0), 0);
    // As an exchange leaves it: visible tpage 3 on the fast tier, its slow vpage in the reserve area.
    uint32_t a = entry(td, 3), b = entry(td, td->pages);
    qx_tpage_set_tier(td, 3, b >> 28);
    qx_tpage_set_vpage(td, 3, b & 0x0FFFFFFF);
    qx_tpage_set_tier(td, td->pages, a >> 28);
    qx_tpage_set_vpage(td, td->pages, a & 0x0FFFFFFF);
    Frozen f = freeze(td);
    EXPECT_EQ(qx_convert_tdisk(z, td, 0, QX_MODE_SINGLE, 0), QX_CONVERT_ERR_NOT_MIGRATED);
    expect_unchanged(f, td);
}

// A drive laid out with one cache page, cold, shows every fast page in the fast-reserve mode; made single it
// keeps a cache page of its own, which takes the host's last page: refused unless forced, and forced, every
// other page keeps its data through the restart.
TEST_F(Convert, TierGivenUpOverTheLastVisiblePageOnlyWhenForced) {
    th::CreateDesc d;
    d.init = 10;
    d.page_bytes = kPageBytes;
    d.cache_pages = 1;
    d.tier[0].members.push_back(member(kFastMiB));
    d.tier[1].members.push_back(member(kSlowMiB));
    d.tier[1].media = 0;
    th::Created c = th::create_drive(d);
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(qx_ddf_update_all(z), 0);
    tdisk* td = c.td;
    td->on = 0;
    td->slo_detach = 1;
    ASSERT_EQ(td->h_cpages, 0u);
    const uint32_t shown = td->pages;
    ASSERT_EQ(shown, kFastMiB);
    for (uint32_t p : {0u, shown / 2, shown - 2, shown - 1}) write_page(c.lun, p, 0x5A);
    Frozen f = freeze(td);
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_convert_tdisk(z, td, 0, QX_MODE_SINGLE, 0), QX_CONVERT_ERR_DROPS);
    const std::string last = std::to_string((uint64_t)(shown - 1) * kPageSectors) + "-" +
                             std::to_string((uint64_t)shown * kPageSectors - 1);
    EXPECT_NE(std::string(qx_log_ret_text(z)).find("would lose blocks " + last), std::string::npos)
        << qx_log_ret_text(z);
    expect_unchanged(f, td);

    ASSERT_EQ(qx_convert_tdisk(z, td, 0, QX_MODE_SINGLE, 1), 0);
    EXPECT_EQ(td->pages, shown - 1);
    expect_permutation(td);
    const uint32_t tref = td->tref;
    td = restart(tref);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(td->mode, QX_MODE_SINGLE);
    EXPECT_EQ(td->pages, shown - 1);
    for (uint32_t p : {0u, shown / 2, shown - 2}) EXPECT_TRUE(page_holds(lun_of(td), p, 0x5A)) << "page " << p;
}

TEST_F(Convert, CanSingleChecks) {
    th::Created c = tiered(QX_MODE_TIERED, 0, 16, 48);
    tdisk* td = c.td;
    EXPECT_EQ(qx_convert_can_single(td), QX_CONVERT_ERR_INIT);
    td->init = 6;
    EXPECT_EQ(qx_convert_can_single(td), 0);
    td->slo_detach = 1;
    EXPECT_EQ(qx_convert_can_single(td), QX_CONVERT_ERR_INIT);
    td->init = 11;
    EXPECT_EQ(qx_convert_can_single(td), 0);
    td->on = 1;
    EXPECT_EQ(qx_convert_can_single(td), QX_CONVERT_ERR_TIERING);
    td->on = 0;
    td->vmap_initialized = 0;
    EXPECT_EQ(qx_convert_can_single(td), QX_CONVERT_ERR_NO_MAP);
}

}  // namespace
}  // namespace convert_test
