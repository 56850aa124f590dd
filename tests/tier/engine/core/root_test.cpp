// Engine root and tables: lookups, refs, helpers and the wrap-aware time tests.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <deque>

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "testhost.h"

namespace {

// Each test starts from a freshly booted root in z with the captured output emptied, so a match on
// printed text can only come from the test itself. The shutdown report has to come back clean,
// which makes anything a test leaves behind fail in TearDown.
struct RootTest : ::testing::Test {
    zid* z = nullptr;
    void SetUp() override {
        z = th::boot_root();
        th::clear_printed();
    }
    void TearDown() override {
        // The random hook is global and outlives the fixture. Left set, a later test would draw
        // through scripted_random from whatever is still in g_draws.
        qx_random32_source = nullptr;
        th::shutdown_root();
        EXPECT_TRUE(th::last_shutdown().clean());
    }
};

// Values are handed out front first. Popping an empty deque is undefined, so a test must list at
// least as many draws as the call under test will make.
std::deque<uint32_t> g_draws;
uint32_t scripted_random() {
    uint32_t v = g_draws.front();
    g_draws.pop_front();
    return v;
}

TEST_F(RootTest, ConfiguredTdiskLookupNeedsStatusAndRef) {
    tdisk* td = qx_get_tdisk_ptr(z, 2);
    ASSERT_NE(td, nullptr);
    EXPECT_EQ(qx_get_tdisk_ptr(z, 7), nullptr);
    td->status = QX_TD_OFFLINE;  // 254 but no ref
    EXPECT_EQ(qx_get_configured_tdisk(z, 2), nullptr);
    td->tref = 0x1234;
    EXPECT_EQ(qx_get_configured_tdisk(z, 2), td);
    EXPECT_EQ(qx_get_configured_tdisk(z, 7), nullptr);
}

TEST_F(RootTest, RefLookupsReportNoneAndDuplicates) {
    z->tdisks[3].tref = 0;  // an unconfigured slot holding 0 never matches
    EXPECT_EQ(qx_find_tdisk_by_ref(z, 0), (int32_t)QX_NONE);
    z->tdisks[1].tref = 0xAA;
    EXPECT_EQ(qx_find_tdisk_by_ref(z, 0xAA), 1);
    z->tdisks[4].tref = 0xAA;
    // Two slots with one ref give an error and not the first match, and that error differs from
    // the QX_NONE of a plain miss.
    EXPECT_EQ(qx_find_tdisk_by_ref(z, 0xAA), QX_ERROR_INVALID);

    z->pdisks[5].ref = 0x55;
    EXPECT_EQ(qx_pdisk_index_by_ref(z, 0x55), 5);
    z->pdisks[9].ref = 0x55;
    z->pdisks[11].ref = 0x55;
    // Slots 5, 9 and 11 now hold 0x55, and the result is the negated number of matches. A single
    // match returns its index, so -1 is left free to mean none.
    EXPECT_EQ(qx_pdisk_index_by_ref(z, 0x55), -3);
    EXPECT_EQ(qx_pdisk_index_by_ref(z, 0x66), -1);

    vdisk* vd = &z->vdisks[0];
    vd->num = 0;
    // disk_map holds member refs, not indexes. 0x55 is still held by the three slots set above, so
    // the lookup refuses it and prints the number of holders.
    vd->disk_map[2] = 0x55;
    EXPECT_EQ(qx_get_pdisk_ptr(z, vd, 2), nullptr);
    EXPECT_TRUE(th::printed("multiple references 3"));
    vd->disk_map[3] = 0x77;
    EXPECT_EQ(qx_get_pdisk_ptr(z, vd, 3), nullptr);
    EXPECT_TRUE(th::printed("not configured"));
    EXPECT_EQ(qx_get_pdisk_ptr(z, vd, 16), nullptr);
}

TEST_F(RootTest, FindPdiskByName) {
    z->pd_order[4] = 0x10;
    strcpy(z->pdisks[4].name, "disk4");
    z->pd_order[6] = 0x11;
    strcpy(z->pdisks[6].name, " blank");
    EXPECT_EQ(qx_find_pdisk_by_name(z, "disk4"), 4);
    EXPECT_EQ(qx_find_pdisk_by_name(z, "missing-disk4"), -1);
    // Only a whole name matches: neither a prefix of the stored name nor a longer name that ends
    // in it is accepted.
    EXPECT_EQ(qx_find_pdisk_by_name(z, "d"), -1);
    EXPECT_EQ(qx_find_pdisk_by_name(z, ""), -1);
    // Slot 6 holds exactly this text, so the miss shows that a name with a leading blank is
    // refused even when it is equal.
    EXPECT_EQ(qx_find_pdisk_by_name(z, " blank"), -1);
}

TEST_F(RootTest, SlotSearches) {
    EXPECT_EQ(qx_find_free_pdisk_slot(z), 0);
    // Storing i + 1 gives slot 0 a nonzero entry too, so no slot is left for the search to return.
    for (uint32_t i = 0; i < QX_MAX_PDISKS; i++) z->pd_order[i] = i + 1;
    EXPECT_EQ(qx_find_free_pdisk_slot(z), QX_ERROR_INVALID);
    EXPECT_EQ(qx_find_available_tdisk(z), 0);
    // Clearing this entry takes index 0 out of the search. Index 1 is then returned although its
    // ref is pending; the pending ref only causes a printed line.
    z->active_tdisks[0] = 0;
    z->tdisks[1].tref = QX_REF_PENDING;
    EXPECT_EQ(qx_find_available_tdisk(z), 1);
    EXPECT_TRUE(th::printed("while checking tDisk index 1"));
    EXPECT_EQ(qx_first_found_tdisk(z), QX_ERROR_INVALID);
    z->tdisks_found[5] = 0x99;
    EXPECT_EQ(qx_first_found_tdisk(z), 5);
    pdisk pd{};
    pd.numpart_slots = 8;
    // The empty initialiser leaves vnum at 0, which could pass for a real number, so unused
    // entries are set to QX_NONE first.
    for (auto& v : pd.vnum) v = QX_NONE;
    pd.vnum[1] = 3;
    pd.vnum[6] = 3;
    // Entries 1 and 6 both hold 3, and the highest one wins.
    EXPECT_EQ(qx_pdisk_partition_slot(&pd, 3), 6);
    // numpart_slots bounds the search: the entries still hold 3 but are no longer looked at.
    pd.numpart_slots = 0;
    EXPECT_EQ(qx_pdisk_partition_slot(&pd, 3), (int32_t)QX_NONE);
}

TEST_F(RootTest, Arithmetic) {
    // A unit of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(qx_round_up(5, 0), 0u);
    EXPECT_EQ(qx_round_up(5, 4), 8u);
    EXPECT_EQ(qx_div_round_up(7, 0), 0u);
    EXPECT_EQ(qx_div_round_up(7, 2), 4u);
    EXPECT_FALSE(qx_is_power_of_two(0));
    EXPECT_TRUE(qx_is_power_of_two(1));
    EXPECT_FALSE(qx_is_power_of_two(6));
    // 4096 / 512 makes groups of 8, so 13 goes down to 8 and up to 16. Equal sizes make groups of
    // 1 and leave 13 alone.
    EXPECT_EQ(qx_round_down_ratio(13, 512, 4096), 8u);
    EXPECT_EQ(qx_round_up_ratio(13, 512, 4096), 16u);
    EXPECT_EQ(qx_round_up_ratio(13, 4096, 4096), 13u);
    char dst[8];
    // The tab and the 0x7f each become a blank, and four more blanks fill the field to 8. No
    // terminator is expected, so the string is built with an explicit length.
    qx_copy_blank_padded("a\tb\x7f", dst, 4, 8);
    EXPECT_EQ(std::string(dst, 8), "a b     ");
}

TEST_F(RootTest, TimeWindowWrapsWithoutExpiringAtStart) {
    // The end is exclusive, and a window may run over the 32-bit wrap. From 0xFFFFFF00 to 0x100 is
    // 0x200 ticks: 0x10 lies 0x110 ticks in and is still open, 0x200 lies 0x300 ticks in and has
    // expired.
    struct Case {
        uint32_t start, now, end;
        bool expired;
    } cases[] = {
        {100, 150, 200, false},
        {100, 200, 200, true},
        {0xFFFFFF00, 0x10, 0x100, false},
        {0xFFFFFF00, 0x200, 0x100, true},
        {0xFFFFFF00, 0xFFFFFF00, 0x100, false},  // now == start in a wrapping window: just started
        {0xFFFFFF00, 0xFFFFFFF0, 0x100, false},
        {0xFFFFFF00, 0x100, 0x100, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(qx_time_window_expired(c.start, c.now, c.end), c.expired) << std::hex << c.start << " " << c.now;
        // On the same arguments this call gives the opposite answer, so it is true while the
        // window is still open.
        EXPECT_EQ(qx_outside_circular_range(c.start, c.now, c.end), !c.expired);
    }
}

TEST_F(RootTest, ReserveBaseRefusesSmallMembers) {
    pdisk pd{};
    // A shift of 9 means 512-byte sectors, which turns the two byte sizes below into sector
    // counts.
    pd.addr_shift = 9;
    z->default_page_size = 0x400000;      // 8192 sectors
    z->default_max_metadata_size = 0x10000;  // 128 sectors
    pd.raw_size = 1000000;
    uint64_t P = 8192, M = 128;
    // 999872 / 8192 is 122 whole pages; less two pages that is 120 * 8192 = 983040, and less the
    // 0x40000-sector guard 720896.
    EXPECT_EQ(qx_get_reserve_area_base_lba(&pd), ((1000000 - M) / P - 2) * P - 0x40000);
    // Taking 128 from 100 in unsigned sectors would wrap to a huge base, so 0 has to come back
    // instead.
    pd.raw_size = 100;  // below the metadata reserve
    EXPECT_EQ(qx_get_reserve_area_base_lba(&pd), 0u);
    // Three pages less two leave 8192 sectors, fewer than the 262144 of the guard, so this
    // subtraction would wrap as well.
    pd.raw_size = M + 3 * P;  // too small for two pages and the 128 MiB guard
    EXPECT_EQ(qx_get_reserve_area_base_lba(&pd), 0u);
}

TEST_F(RootTest, MemberRefsAreUniqueAmongAllSlots) {
    qx_random32_source = scripted_random;
    // A drawn 0xFFFFFFFF becomes 0xFFFFFFF5 with the changed flag.
    g_draws = {0xFFFFFFFFu};
    EXPECT_EQ(qx_assign_pdisk_ref(z, 0), 0);
    EXPECT_EQ(z->pdisks[0].ref, 0xFFFFFFF5u);
    EXPECT_EQ(z->pdisks[0].ref_changed, 1);
    // A drawn value that a higher slot already holds is drawn again; others' refs never change.
    z->pdisks[50].ref = 0x1234;
    z->pdisks[51].ref = 0x1235;
    // The first two draws are refused in turn and the third is kept, which uses up the list
    // exactly.
    g_draws = {0x1234, 0x1235, 0x4321};
    EXPECT_EQ(qx_assign_pdisk_ref(z, 7), 0);
    EXPECT_EQ(z->pdisks[7].ref, 0x4321u);
    EXPECT_EQ(z->pdisks[50].ref, 0x1234u);
    EXPECT_EQ(z->pdisks[51].ref, 0x1235u);
    g_draws = {0x7777};
    EXPECT_EQ(qx_assign_pdisk_ref(z, 8), 0);
    EXPECT_EQ(z->pdisks[8].ref_changed, 0);
    // The list of draws is empty here, so index 127 must be refused before any number is drawn.
    EXPECT_EQ(qx_assign_pdisk_ref(z, 127), QX_ERROR_INVALID);
}

TEST_F(RootTest, TdiskRefsAreUniqueAndValid) {
    qx_random32_source = scripted_random;
    z->tdisks[1].tref = 0x50;
    // 0 is not accepted as a ref and 0x50 belongs to tdisk 1, so the third draw is the first
    // usable one.
    g_draws = {0, 0x50, 0x60};
    EXPECT_EQ(qx_new_tdisk_ref(z, 3), 0x60u);
}

TEST_F(RootTest, DevCountsAndStats) {
    uint8_t c = 0;
    // At zero the 8-bit counter has to stay put and not wrap to 255.
    qx_dec_dev_count("numpdisks", &c);
    EXPECT_EQ(c, 0);
    EXPECT_TRUE(th::printed("attempt to decrement numpdisks counter when zero"));
    qx_inc_dev_count("numpdisks", &c);
    EXPECT_EQ(c, 1);
    pdisk pd{};
    qx_pdisk_io_stats(4, &pd, 0, 10, 0);
    qx_pdisk_io_stats(6, &pd, 0, 10, 2);
    pdisk zero{};
    // Comparing the whole record shows that neither call touched any field, not just the two
    // counters checked below.
    EXPECT_EQ(memcmp(&pd, &zero, sizeof pd), 0);
    qx_pdisk_io_stats(7, &pd, 0, 10, 1);
    EXPECT_EQ(pd.pr_wr_ios[1], 1u);
    EXPECT_EQ(pd.pr_wr_blocks[1], 10u);
}

TEST_F(RootTest, ControllerTypeAndGuid) {
    EXPECT_EQ(qx_set_controller_type(z, 3), 0);
    EXPECT_EQ(z->controller_type, 3);
    EXPECT_EQ(z->default_max_metadata_size, 0x10000u);
    // An unknown type still returns 0 and keeps the earlier type, so only the printed line tells
    // the caller.
    EXPECT_EQ(qx_set_controller_type(z, 5), 0);
    EXPECT_EQ(z->controller_type, 3);
    EXPECT_TRUE(th::printed("unknown type 5"));
    EXPECT_EQ(qx_set_controller_type(nullptr, 0), QX_ERROR_NOROOT);
    // The clock's low 16 bits, padded to 4: move the virtual clock tick by tick to a reading below 0x100.
    while ((qx_get_time() & 0xFFFFu) >= 0x100u) sim::run_for(sim::kTimeIncrement);
    char expect[24];
    // A reading below 0x100 has at most two hex digits, so the field must show blanks and not
    // zeros. The text is 13 + 4 = 17 characters, the length compared below.
    snprintf(expect, sizeof expect, "QUOLBEX 7e511%4x", qx_get_time() & 0xFFFFu);
    uint8_t g[24];
    qx_make_ddf_guid(z, g);
    EXPECT_EQ(std::string((char*)g, 17), expect);
}

}  // namespace

namespace {
TEST_F(RootTest, BindingRefusesDeviceNumbersWithoutASlot) {
    qx_device_desc d{};
    d.device_number = 127;
    d.sectors = 1000;
    d.bytes = 512000;
    EXPECT_EQ(qx_wrap_bind_pdisk(z, &d), QX_ERROR_INVALID);
    EXPECT_EQ(z->nump_f, 0);
    // 126 is the highest number with a slot. Binding stores the size and assigns a ref at once but
    // leaves pd_order at 0.
    d.device_number = 126;
    EXPECT_EQ(qx_wrap_bind_pdisk(z, &d), 0);
    EXPECT_EQ(z->pdisks[126].raw_size, 1000u);
    EXPECT_EQ(z->pd_order[126], 0u);
    EXPECT_NE(z->pdisks[126].ref, QX_NO_REF);
}
}  // namespace

namespace {
TEST_F(RootTest, ReturnLogKeepsItsLimit) {
    EXPECT_EQ(qx_log_ret_printf("line %d\n", 1), 0);
    EXPECT_STREQ(qx_log_ret_text(z), "line 1\n");
    // Before init is complete the text is dropped, yet the call still reports success.
    z->init_complete = 0;
    EXPECT_EQ(qx_log_ret_printf("dropped\n"), 0);
    EXPECT_STREQ(qx_log_ret_text(z), "line 1\n");
    z->init_complete = 1;
    std::string chunk(100, 'x');
    int32_t rc = 0;
    // Each line adds 101 characters, so the 49120 limit is reached after fewer than 500 rounds and
    // the bound of 1000 only stops a log that never fills.
    for (int i = 0; i < 1000 && rc == 0; i++) rc = qx_log_ret_printf("%s\n", chunk.c_str());
    EXPECT_EQ(rc, -7);
    EXPECT_LE(strlen(qx_log_ret_text(z)), 49120u);
    EXPECT_EQ(th::count_printed("return log is full"), 1u);
    // Another refused line must not print the notice again.
    qx_log_ret_printf("%s\n", chunk.c_str());
    EXPECT_EQ(th::count_printed("return log is full"), 1u);
    // The buffer is saved and put back so that the shutdown finds the one the root started with.
    uint8_t* log = z->user_bufwrite;
    z->user_bufwrite = nullptr;
    EXPECT_EQ(qx_log_ret_printf("x"), QX_ERROR_NOMEM);
    z->user_bufwrite = log;
}
}  // namespace
