// The operator's way from a tiered drive to a single one and back to a linear layout, line by line with the
// scan running as the host's timer runs it: the detach, the conversion, the linear migration to its end,
// the progress each report gives on the way, and a restart that finds the drive and the host's data.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "drive_check.h"
#include "mgmt_fixture.h"
#include "qx_convert.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "qx_vmap_layout.h"

namespace mgmt_test {
namespace {

// Drive 0 tiered (init 0): a 16 MiB fast and a 48 MiB slow member, pages of 1 MiB; promotes off. Every
// page the slow tier's capacity keeps visible holds its own stamp in its first sector.
class MigrationLines : public MgmtTest {
  public:
    tdisk* td = nullptr;
    uint32_t tref = 0;
    uint32_t stamped = 0;
    uint32_t freed = QX_NONE;

    void SetUp() override {
        MgmtTest::SetUp();
        qx_set_vendor_info(z);
        z->run = 1;
        th::Created c = th::create_drive(th::one_member_per_tier(QX_MODE_TIERED, 16, 48, member));
        ASSERT_EQ(c.rc, 0);
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        td = c.td;
        td->on = 0;
        tref = td->tref;
        // init 6 shows the slow tier's pages less its cache page
        stamped = td->vpages[1] - 1;
        for (uint32_t tp = 0; tp < stamped; tp++) {
            std::vector<uint8_t> sector = stamp(tp);
            ASSERT_EQ(th::io(c.lun, QX_RW_WRITE, (uint64_t)tp * td->pagesize, sector), 0);
        }
        start_scan();
    }
    void TearDown() override {
        stop_scan();
        MgmtTest::TearDown();
    }
    std::vector<uint8_t> stamp(uint32_t tp) const {
        std::vector<uint8_t> sector(512, 0);
        snprintf((char*)sector.data(), sector.size(), "drive page %u", tp);
        return sector;
    }
    // The scan as the host's timer runs it; its pass serves the metadata requests too.
    void start_scan() {
        scan_stop_ = false;
        scan_ = sim::spawn([this] {
            while (!scan_stop_) {
                sim::run_for(uint64_t(z->timer) * 10000);
                qx_atomic_set(&z->scan_running, 1);
                qx_pscan_timer_tick(z);
                qx_atomic_set(&z->scan_running, 0);
            }
        });
    }
    void stop_scan() {
        if (!scan_) return;
        scan_stop_ = true;
        sim::join(scan_);
        scan_ = 0;
    }
    Reply ok(const std::string& line) {
        Reply r = send(line);
        EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
        return r;
    }
    // Scan periods until `done` holds (at most `periods`).
    bool scan_until(const std::function<bool()>& done, uint32_t periods) {
        for (uint32_t i = 0; i < periods && !done(); i++) sim::run_for(uint64_t(z->timer) * 10000);
        return done();
    }
    void convert_to_single();
    uint32_t start_linear();
    void expect_linear();
    // The engine stopped and started again over the same members: the same drive, map and host data.
    void restart() {
        stop_scan();
        std::vector<th::DriveImage> was = th::image_drives(z, true);
        th::shutdown_root();
        z = th::start_engine();
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(th::restart_difference(was, z, true), "");
        td = nullptr;
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (z->tdisks[t].tref == tref) td = &z->tdisks[t];
        ASSERT_NE(td, nullptr);
        z->run = 1;
        start_scan();
        expect_stamps();
    }
    void expect_stamps() {
        ASSERT_LT(td->lun, QX_MAX_HLUNS);
        hlun* lun = &z->hluns[td->lun];
        for (uint32_t tp = 0; tp < stamped; tp++) {
            std::vector<uint8_t> sector(512, 0);
            ASSERT_EQ(th::io(lun, QX_RW_READ, (uint64_t)tp * td->pagesize, sector), 0);
            EXPECT_EQ(sector, stamp(tp)) << "host page " << tp;
        }
    }

  private:
    std::atomic<bool> scan_stop_{false};
    sim::ThreadId scan_ = 0;
};

bool has(const Reply& r, const std::string& s) { return r.text.find(s) != std::string::npos; }

// The operator's lines from the tiered drive to a single one on its slow tier, each report's progress on
// the way; the fast tier's device is left unassigned (its number in `freed`).
void MigrationLines::convert_to_single() {
    ok("-s c=50 t=0 s=0");
    ok("-s c=121 t=0");
    // The drive shows both tiers, the slow tier's capacity less: the host's last blocks go only when forced.
    const uint64_t shown = (uint64_t)td->pages * td->pagesize, kept = (uint64_t)stamped * td->pagesize;
    Reply r = send("-s c=87 t=0 s=6");
    EXPECT_EQ(last_rc, QX_CONVERT_ERR_DROPS) << r.text;
    EXPECT_TRUE(has(r, "Error, tDrive[0] would lose blocks " + std::to_string(kept) + "-" + std::to_string(shown - 1)))
        << r.text;
    EXPECT_EQ((uint64_t)td->pages * td->pagesize, shown) << "refused, yet the drive changed";
    ok("-s c=87 t=0 s=6 f");
    ok("-s c=120 t=0");
    ASSERT_EQ(td->pages, stamped);
    ok("-s c=88 t=0 s=1");
    ok("-s c=89 t=0 s=1");
    r = ok("-s c=89 t=0 s=2");
    ASSERT_EQ(td->detach_mode, 1u) << r.text;
    r = ok("-g c=89 t=0");
    EXPECT_TRUE(has(r, " Percent complete: 0%\n")) << "armed, nothing moved yet\n" << r.text;
    ok("-s c=50 t=0 s=1");
    ASSERT_TRUE(scan_until([&] { return td->detach_mode == QX_MIGRATION_DONE; }, 400)) << "the detach did not end";
    r = ok("-g c=89 t=0");
    EXPECT_TRUE(has(r, " Fast pages mapped into visible range: 0\n")) << r.text;
    ok("-s c=88 t=0 s=0");
    freed = td->vdiskmap[0];
    ok("-s c=92 t=0 m=15");
    ASSERT_EQ(td->mode, (uint32_t)QX_MODE_SINGLE);
    expect_stamps();
}

// Linear convert on, its counters armed and promotes on: the pages it starts with.
uint32_t MigrationLines::start_linear() {
    ok("-s c=188 t=0 s=1");
    ok("-s c=189 t=0 s=2");
    const uint32_t left = qx_get_none_linear_pages_single_mode(td);
    Reply r = ok("-g c=152 t=0");
    EXPECT_TRUE(has(r, " Percent complete: 0%\n")) << "armed, nothing moved yet\n" << r.text;
    ok("-s c=50 t=0 s=1");
    return left;
}

void MigrationLines::expect_linear() {
    EXPECT_EQ(qx_get_none_linear_pages_single_mode(td), 0u);
    EXPECT_EQ(qx_tpage_get_vpage(td, 0), td->cbase);
    for (uint32_t tp = 1; tp < td->pages; tp++) EXPECT_EQ(qx_tpage_get_vpage(td, tp), tp) << "tpage " << tp;
    EXPECT_EQ(th::map_fault(td), "");
}

TEST_F(MigrationLines, TieredToSingleThenLinearToItsEndThenTieredAgain) {
    ASSERT_NO_FATAL_FAILURE(convert_to_single());
    ASSERT_GT(start_linear(), 0u) << "the converted drive is already linear";
    ASSERT_TRUE(scan_until([&] { return td->linear_mode == QX_MIGRATION_DONE; }, 400))
        << "the linear migration did not end\n" << send("-g c=152 t=0").text;
    expect_linear();
    expect_stamps();
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(td->mode, (uint32_t)QX_MODE_SINGLE);
    expect_linear();

    // And back: the freed device as the fast tier of the same drive, the slow tier's pages kept visible. A
    // reserve tier lays the map out anew: the drive is taken off the host for it.
    ok("-s c=50 t=0 s=0");
    ok("-s c=121 t=0");
    ok("-s c=92 t=0 m=32 v=" + std::to_string(freed));
    ok("-s c=120 t=0");
    ASSERT_EQ(td->mode, (uint32_t)QX_MODE_TIERED);
    EXPECT_EQ(td->pages, stamped);
    EXPECT_EQ(th::map_fault(td), "");
    expect_stamps();
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(td->mode, (uint32_t)QX_MODE_TIERED);
}

// Stopped part way, the migration takes up again at the next start from what is left, counts its
// progress from there and ends.
TEST_F(MigrationLines, LinearMigrationCutByARestartEnds) {
    ASSERT_NO_FATAL_FAILURE(convert_to_single());
    const uint32_t first = start_linear();
    ASSERT_GT(first, 4u);
    ASSERT_TRUE(scan_until([&] { return qx_get_none_linear_pages_single_mode(td) < first / 2; }, 400));
    ASSERT_EQ(td->linear_mode, (uint32_t)QX_MIGRATION_RUNNING) << "ended before the restart";
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(td->linear_mode, (uint32_t)QX_MIGRATION_RUNNING);
    Reply r = ok("-g c=152 t=0");
    EXPECT_TRUE(has(r, " Percent complete: 0%\n")) << "counted again from what was left\n" << r.text;
    ASSERT_TRUE(scan_until([&] { return td->linear_mode == QX_MIGRATION_DONE; }, 400))
        << "the linear migration did not end\n" << send("-g c=152 t=0").text;
    expect_linear();
    expect_stamps();
}

}  // namespace
}  // namespace mgmt_test
