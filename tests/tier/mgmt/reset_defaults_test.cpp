// Reset code 1 puts a drive's settings back to their start state, and only those: what the operator set
// that the start state does not name (the promote switch above all) stays as set, through the scan ticks
// and through a restart.
#include "mgmt_fixture.h"

#include <functional>

namespace mgmt_test {
namespace {

class ResetDefaults : public MgmtTest {
  public:
    tdisk* td = nullptr;
    void SetUp() override {
        MgmtTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_tiered_drive());
        td = &z->tdisks[0];
        ASSERT_EQ(td->status, (uint32_t)QX_TD_ONLINE);
        ASSERT_LT(td->lun, QX_MAX_HLUNS);
    }
    void ok(const std::string& line, const std::string& reply) {
        Reply r = send(line);
        EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
        EXPECT_EQ(r.text, reply) << line;
    }
    void restart() {
        stop_service();
        th::shutdown_root();
        z = th::start_engine();
        ASSERT_NE(z, nullptr);
        start_service();
        td = &z->tdisks[0];
        ASSERT_EQ(td->status, (uint32_t)QX_TD_ONLINE);
    }
    // A page of the slow tier made hot by host reads through the drive's LUN, then the scan ticks as the
    // host's timer runs them: whether the page reached the fast tier.
    bool hot_slow_page_moves() {
        const uint32_t slow = first_on_tier(td, 1);
        EXPECT_LT(slow, td->pages);
        if (slow >= td->pages) return false;
        stop_service();  // the ticks' passes serve the metadata now
        std::vector<uint8_t> head((size_t)kReadSectors * td->sector_size);  // the reads count, not their length
        for (uint32_t i = 0; i < kReads; i++)
            EXPECT_EQ(th::io(&z->hluns[td->lun], QX_RW_READ, (uint64_t)slow * td->pagesize, head), 0);
        for (uint32_t i = 0; i < kTicks; i++) {
            th::advance_ms(z->timer);
            qx_atomic_set(&z->scan_running, 1);
            qx_pscan_timer_tick(z);
            qx_atomic_set(&z->scan_running, 0);
        }
        start_service();
        return qx_tpage_get_tier(td, slow) == 0;
    }

  private:
    static constexpr uint32_t kReads = 64;
    static constexpr uint32_t kReadSectors = 8;
    static constexpr uint32_t kTicks = 6;
};

TEST_F(ResetDefaults, PromotesTurnedOffStayOffThroughRestartsTheResetAndTheScan) {
    ok("-s c=50 t=0 s=0", "Set tDrive[0] promote OFF\n");
    restart();
    EXPECT_EQ(td->on, 0u) << "the start-up turned promotes back on";
    ok("-r c=1 t=0", "Reset tDrive[0] paramters to defaults\n");
    EXPECT_EQ(td->on, 0u);
    EXPECT_FALSE(hot_slow_page_moves()) << "a page moved on a drive whose promotes the operator turned off";
    restart();
    EXPECT_EQ(td->on, 0u);
    EXPECT_FALSE(hot_slow_page_moves()) << "a page moved after the restart";
    // The same page moves once the operator turns promotes on: the ticks above could have moved it.
    ok("-s c=50 t=0 s=1", "Set tDrive[0] promote ON\n");
    EXPECT_TRUE(hot_slow_page_moves());
}

// Each setting changed by its set code, then the reset: the start value where the drive's start state names
// the setting, the operator's value where it does not.
TEST_F(ResetDefaults, StartValuesWhereTheStartStateNamesThemAndTheOperatorsElsewhere) {
    struct Case {
        const char* line;
        std::function<uint64_t(const tdisk*)> field;
        uint64_t set, start;
        bool kept;
    };
    const Case cases[] = {
        {"-s c=42 t=0 s=100", [](const tdisk* d) { return d->promote_q.qdepth; }, 100, 256, false},
        {"-s c=176 t=0 s=1000", [](const tdisk* d) { return d->pi_q.qi_depth; }, 1000, 32768, false},
        {"-s c=48 t=0 s=64", [](const tdisk* d) { return d->promote_hist.hdepth; }, 64, 128, false},
        {"-s c=234 t=0 s=9", [](const tdisk* d) { return d->rigidity_freeze_threshold; }, 9, 5, false},
        {"-s c=235 t=0 s=3", [](const tdisk* d) { return d->rigidity_promote_value; }, 3, 10, false},
        {"-s c=125 t=0 s=7", [](const tdisk* d) { return d->scan_policy; }, 7, 255, false},
        {"-s c=122 t=0 s=3", [](const tdisk* d) { return d->least_weight_policy; }, 3, 0, false},
        {"-s c=127 t=0 s=1", [](const tdisk* d) { return d->leastpageregionweightcalcpolicy; }, 1, 2, false},
        {"-s c=231 t=0 s=77", [](const tdisk* d) { return d->max_region_la_weight; }, 77, 0x7FFFFFFF, false},
        {"-s c=45 t=0 s=0", [](const tdisk* d) { return d->promote_flush; }, 0, 1, false},
        {"-s c=46 t=0 s=1", [](const tdisk* d) { return d->page_look_ahead; }, 1, 0, false},
        {"-s c=40 t=0 s=1", [](const tdisk* d) { return d->skip_ma_copy; }, 1, 0, false},
        {"-s c=54 t=0 s=77", [](const tdisk* d) { return d->vmap_check_period; }, 77, 1800, false},
        {"-s c=55 t=0 s=77", [](const tdisk* d) { return d->rigidity_dec_period; }, 77, 360, false},
        {"-s c=52 t=0 s=7", [](const tdisk* d) { return d->touched_flag_timeout; }, 7ull * 10000000, 180000ull * 10000,
         false},
        {"-s c=56 t=0 s=77", [](const tdisk* d) { return d->lar_activity_window; }, 77, 86400000, false},
        {"-s c=232 t=0 s=77", [](const tdisk* d) { return d->policy_discard_page_time; }, 77, 43200000, false},
        {"-s c=50 t=0 s=0", [](const tdisk* d) { return d->on; }, 0, 1, true},
        {"-s c=238 t=0 s=12345", [](const tdisk* d) { return d->hi_activity_threshold; }, 12345, 100, true},
        {"-s c=237 t=0 s=0", [](const tdisk* d) { return d->hi_active_promote_skip; }, 0, 1, true},
        {"-s c=1 t=0 s=77", [](const tdisk* d) { return d->threshold; }, 77, 1, true},
        {"-s c=44 t=0 s=9", [](const tdisk* d) { return d->promotes_per_scan; }, 9, 16, true},
    };
    for (const Case& c : cases) {
        Reply r = send(c.line);
        ASSERT_EQ(last_rc, 0) << c.line << "\n" << r.text;
        ASSERT_EQ(c.field(td), c.set) << c.line << "\n" << r.text;
    }
    ok("-r c=1 t=0", "Reset tDrive[0] paramters to defaults\n");
    for (const Case& c : cases) EXPECT_EQ(c.field(td), c.kept ? c.set : c.start) << c.line;
    EXPECT_EQ(td->minv0, std::min(td->vpages[0] / td->numpr + 1, 256u)) << "the fast-page limit follows the depth";
    EXPECT_EQ(td->promote_hist.history_index % QX_HIST_WORDS, 0u);
    EXPECT_LT(td->promote_hist.history_index, 128u * QX_HIST_WORDS);
}

}  // namespace
}  // namespace mgmt_test
