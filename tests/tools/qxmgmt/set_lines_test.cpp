// Set lines through the management client on the simulated machine: each reply as the operator reads it,
// and a drive setting saved with the counter record found again after a restart on the same images.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machine.h"
#include "machine_options.h"
#include "mgmt_client.h"
#include "qx_engine.h"
#include "temp_folder.h"
#include "virtstor.h"

using namespace pellmor::mgmt;

namespace {

using qxmgmt_test::machine_options;

// Both arguments are long long, so a format passed here must use %lld. With one conversion in the
// format, b is passed and ignored. A result longer than 255 characters is cut to fit the buffer.
std::string format(const char* fmt, long long a, long long b = 0)
{
    char text[256];
    snprintf(text, sizeof text, fmt, a, b);
    return text;
}

// Looks the engine root up through the global extension on every call and gives null while there
// is none. Each of the two runs asks for it again, so no pointer from before the restart is used
// after it.
zid* root() { return VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr; }

// Tier devices large enough for a region group over the whole drive (one page per region at least).
const std::vector<const char*> kCreate = {"-i c=1", "-c v r=15 d=0 s=100000", "-c v r=15 d=1 s=100000",
                                          "-c t m=32 v=0,1"};
// The same number as the s=77 of the "-s c=1 t=0" row in the table. Change the two together.
constexpr uint32_t kThreshold = 77;

// The reply is compared whole, so the line ends and the closing "\n\r" of the error line are part
// of what is checked.
struct Expect {
    std::string line;
    int32_t status;
    std::string text;
};

TEST(ManagementSetLines, RepliesAsWrittenAndASavedDriveSettingSurvivesARestart)
{
    const testsupport::TempFolder folder("qxmgmt-set-lines");
    const std::string images = folder / "images";
    int rc = simmachine::run_management(machine_options(images, true), [&](simmachine::ManagementAccess& m) {
        ClientOptions o;
        o.busy_tries = 40;
        Client client(m.transport, o);
        for (const char* line : kCreate) EXPECT_EQ(client.command(line).status(), 0) << line;
        zid* z = root();
        // ASSERT macros cannot be used in a lambda that returns int. The comma expression records
        // the failure and returns 1, which the check of rc after the run turns into the end of the
        // test.
        if (z == nullptr || z->tdisks[0].status != QX_TD_ONLINE) return ADD_FAILURE() << "no drive online", 1;
        tdisk* td = &z->tdisks[0];
        // Read before the table runs, because the c=8 row changes the timer and its reply has to
        // quote the old value.
        const uint32_t period_ms = z->timer;
        const int sector_size = z->default_sector_size;
        // The e= option is inclusive, hence the minus one: the region group ends on the last block
        // of the last page.
        const uint64_t last_lba = (uint64_t)td->pages * td->pagesize - 1;
        if (td->pages < td->numpr) return ADD_FAILURE() << "a drive of " << td->pages << " pages", 1;
        const uint64_t beyond = td->rawsize + td->pagesize;
        // A failing command page ends with the parser's error line and reports the code unsigned.
        const std::string bad = "Error [  22] Bad Command\n\r";
        const Expect cases[] = {
            {"-s c=0 s=1", 0, "Global tiering ON (update meta to make permanent)\n"},
            {"-s c=0 s=2", 22, "Error, bad value 2\n" + bad},
            {"-s c=0 s=1 r=5", 22,
             "Error, -s c=0 takes s= - nothing done\n  The way: qxmgmt --codes lists each code with its options\n" + bad},
            {"-s c=8 s=999", 22, "Error, bad value 999 - c=8 takes s=1000 to 604800000 - nothing done\n" + bad},
            {"-s c=8 s=1000", 0, format("Changing ZID page_scan_period from %lld to %lld (ms)\n", period_ms, 1000)},
            {"-s c=185 s=100", 22,
             format("Set Default Sectorsize = 100 (old value = %lld)\n", sector_size) +
                 "Error, bad value 100. Valid range is 0 (off) or 512 to 32768\n" + bad},
            {"-s c=1 t=0 s=77", 0, "Set tDrive[0] promote threshold = 77\n"},
            {"-s c=200 t=0 r=0 s=0", 22,
             "Error, incorrect params - need c= t= r= s= e=\nUsage:\n  t - tdisk number\n  r - region group id\n"
             "  s - starting LBA\n  e - ending LBA\n" + bad},
            {"-s c=200 t=0 r=0 s=0 e=" + std::to_string(last_lba), 0,
             format("Wrote region group 0 => start lba=0, end lba=%lld\n", (long long)last_lba)},
            {"-s c=200 t=0 r=0 s=0 e=" + std::to_string(beyond), 200,
             format("Error, end lba %lld past end of tiered disk\n", (long long)beyond) + "Error [ 200] Bad Command\n\r"},
        };
        // The rows share one drive and build on each other. The refused s=2 comes after s=1 has
        // turned tiering on, so the checks below the loop also show that a refused line leaves the
        // accepted value alone.
        for (const Expect& c : cases) {
            Reply r = client.command(c.line);
            EXPECT_EQ(r.outcome, Outcome::Ok) << c.line;
            EXPECT_EQ(r.status(), c.status) << c.line << ":\n" << r.log.text;
            EXPECT_EQ(r.log.text, c.text) << c.line;
        }
        EXPECT_EQ(qx_stat_get(z->tiering), 1u);
        EXPECT_EQ(z->timer, 1000u);
        EXPECT_EQ((int)z->default_sector_size, sector_size) << "a refused size leaves the default";
        EXPECT_EQ(td->threshold, kThreshold);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    uint32_t found = 0;
    rc = simmachine::run_management(machine_options(images, false), [&](simmachine::ManagementAccess&) {
        zid* z = root();
        if (z == nullptr || z->tdisks[0].status != QX_TD_ONLINE) return ADD_FAILURE() << "no drive after the restart", 1;
        // Copied out of the lambda so that it can be compared after the second run has ended. It
        // starts at 0, which differs from kThreshold, so a value that was never read cannot pass.
        found = z->tdisks[0].threshold;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(found, kThreshold) << "the counter record carries the promote threshold";
}

}  // namespace
