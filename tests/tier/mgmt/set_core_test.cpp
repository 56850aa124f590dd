// The set command end to end through the channel: its option scan, the dispatcher's frame walked over the
// code tables, the engine-wide codes and the promotion and statistics codes of one drive, the counter
// saves with and without the scan pass serving them (on the virtual clock), and a restart over the same
// members. Expected replies are the lines the codes are meant to write, written out by hand.
#include <atomic>
#include <cstring>
#include <mutex>

#include "mgmt_fixture.h"
#include "qx_ddf.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_exchange.h"
#include "qx_malloc.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "qx_set.h"
#include "qx_set_rows.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"
#include "simkernel.h"

namespace mgmt_test {
namespace {

const std::string kBad22 = "Error [  22] Bad Command\n\r";

class SetCore : public MgmtTest {
  public:
    void SetUp() override {
        MgmtTest::SetUp();
        start_service();
    }
    tdisk* make_tdisk() {
        bind(256);
        bind(1024);
        EXPECT_EQ((send("-c v r=15 d=0"), last_rc), 0);
        EXPECT_EQ((send("-c v r=15 d=1"), last_rc), 0);
        Reply r = send("-c t m=32 v=0,1");
        EXPECT_EQ(last_rc, 0) << r.text;
        return &z->tdisks[0];
    }
    void tiering(bool on) {
        Reply r = send(on ? "-s c=0 s=1" : "-s c=0 s=0");
        ASSERT_EQ(last_rc, 0) << r.text;
    }
    static bool has(const Reply& r, const std::string& s) { return r.text.find(s) != std::string::npos; }
    // The engine stopped and started again from its members, its scan pass serving.
    void restart() {
        stop_service();
        th::shutdown_root();
        z = th::start_engine();
        ASSERT_NE(z, nullptr);
        z->run = 1;
        start_service();
    }
};

// ---- option scan and frame, without a drive ----------------------------------------------------------------

struct LineCase {
    const char* line;
    int32_t rc;
    const char* reply;
};

TEST_F(SetCore, EngineWideLines) {
    const std::string cache_old = std::to_string(z->default_cache_pages);
    char cache_line[128];
    snprintf(cache_line, sizeof cache_line, "Set Default CachePages = 0x41 (65) (old value = 0x%x)\n",
             (unsigned)z->default_cache_pages);
    const std::string cache =
        std::string(cache_line) + "Error, bad value 0x41. Valid range is 0x2 to 0x40\nError [  22] Bad Command\n\r";
    char period_line[128];
    snprintf(period_line, sizeof period_line, "Changing ZID page_scan_period from %u to 1000 (ms)\n", z->timer);
    const std::string period = period_line;
    const LineCase cases[] = {
        {"-s c=0 s=1", 0, "Global tiering ON (update meta to make permanent)\n"},
        {"-s c=0 s=2", -22, "Error, bad value 2\nError [  22] Bad Command\n\r"},
        {"-s c=0 s=1 r=5", -22, "Error, -s c=0 takes s= - nothing done\n  The way: qxmgmt --codes lists each code with its options\nError [  22] Bad Command\n\r"},  // three options
        {"-s c=0 s=0 f", 0, "Global tiering OFF (update meta to make permanent)\n"},  // f is not counted
        {"-s c=300", -22, "Error, -s has no code 300 - nothing done\n  The way: qxmgmt --codes lists every code of each command\nError [  22] Bad Command\n\r"},
        {"-s c=500", -22, "Error, -s has no code 500 - nothing done\n  The way: qxmgmt --codes lists every code of each command\nError [  22] Bad Command\n\r"},
        {"-s c=18", -22, "Error, -s has no code 18 - nothing done\n  The way: qxmgmt --codes lists every code of each command\nError [  22] Bad Command\n\r"},
        {"-s c=399", -22, "Error, -s has no code 399 - nothing done\n  The way: qxmgmt --codes lists every code of each command\nError [  22] Bad Command\n\r"},
        {"-s c=8 s=999", -22, "Error, bad value 999 - c=8 takes s=1000 to 604800000 - nothing done\nError [  22] Bad Command\n\r"},
        {"-s c=8 s=1000", 0, period.c_str()},
        {"-s c=185 s=100", -22,
         "Set Default Sectorsize = 100 (old value = 0)\nError, bad value 100. Valid range is 0 (off) or 512 to 32768\n" "Error [  22] Bad Command\n\r"},
        {"-s c=185 s=4096", 0, "Set Default Sectorsize = 4096 (old value = 0)\n"},
        {"-s c=41 p=41", -22, cache.c_str()},
        {"-s c=5 s=16", -22, "Error, bad value 16\n" "Error [  22] Bad Command\n\r"},
        {"-s c=6", -22, "Error, command no longer supported. Use -i d=<n> instead.\n" "Error [  22] Bad Command\n\r"},
        {"-s c=9", -22, "Error, command no longer supported. Use -i c=2 d=<n> instead.\n" "Error [  22] Bad Command\n\r"},
        {"-s c=5", -22, "Error, insufficient params - need at least 2. Provided 1\nError [  22] Bad Command\n\r"},
        {"-s c=98 s=1", -22, "Error, -s c=98 takes no other option - nothing done\n  The way: qxmgmt --codes lists each code with its options\nError [  22] Bad Command\n\r"},  // exactly one option
        {"-s c=97 s=2", -22, "Error, bad value 2\n" "Error [  22] Bad Command\n\r"},  // no rescan of that kind
        {"-s c=108 s=2", -22, "*** error, bad value 2\n" "Error [  22] Bad Command\n\r"},
        {"-s c=133 s=1", 0, "Global Counters Frozen (previous state was Unfrozen)\n"},
        {"-s c=3 s=7", -22, "Error, bad value 7\nError [  22] Bad Command\n\r"},
        {"-s c=3 s=2", 0, "qx_user: Set debug level\nSet ZID debug level = 2\n"},
        {"-s c=3 t=1 s=2", 0, "qx_user: Set debug level\nSet tDrive[1] debug level = 2\n"},
        {"-s t=1 c=3 s=4", 0, "qx_user: Set debug level\nSet tDrive[1] debug level = 4\n"},  // read by the line's code
        {"-s c=1 t=7 s=1", -19, "Error, Bad tdisk number 7\nError [  19] Bad Command\n\r"},
        {"-s c x=1", -22,  // an option letter without '='
         "*** qx_user: error, c is not an option of the command: c takes a value after '='\nError [  22] Bad Command\n\r"},
        {"-s c=1 t=0 s=1", -19, "Error, Bad tdisk number 0\nError [  19] Bad Command\n\r"},  // no drive in slot 0
        {"-s c=1 s=1 r=0", -75, "Error, c=1 needs t=, the tDrive it acts on - nothing done\n  The way: -g c=11 lists the tDrives\nError [  75] Bad Command\n\r"},  // no t= at all
        {"-s c=102 n=Fast Drive One", 0, "  Set ZID productid to Fast Drive One\n"},
        {"-s c=102 n=123456789012345678901234567890123456789012345678", -22,
         "*** qx_user: error, n= takes a name of at most 47 characters\nError [  22] Bad Command\n\r"},
    };
    for (const LineCase& c : cases) {
        Reply r = send(c.line);
        EXPECT_EQ(last_rc, c.rc) << c.line;
        EXPECT_EQ(r.text, c.reply) << c.line;
    }
    EXPECT_EQ(z->timer, 1000u);
    EXPECT_EQ(z->default_sector_size, 4096u);
    EXPECT_EQ(std::to_string(z->default_cache_pages), cache_old);  // refused: unchanged
    EXPECT_EQ(z->tdisks[1].debug, 4);
    EXPECT_EQ(std::string(z->product, 40), "Fast Drive One" + std::string(26, ' '));
}

TEST_F(SetCore, RefusedLunAndPageOptionsEndTheLineWithTheirErrorLine) {
    Reply r = send("-s c=0 l=9 s=0");
    EXPECT_EQ(last_rc, -12);
    EXPECT_TRUE(has(r, "Error [  12] Bad lun number")) << r.text;
    EXPECT_FALSE(has(r, "Global tiering"));  // the code did not run
    r = send("-s c=140 p=FFFFFFF t=0 n=1");  // p= is refused before t= is looked at
    EXPECT_EQ(last_rc, -13);
    EXPECT_TRUE(has(r, "Error [  13] Bad Pagenum")) << r.text;
    r = send("-s c=86 e=1FFFFFFF");
    EXPECT_TRUE(has(r, "Error [  13] Bad vPagenum")) << r.text;
}

// The root's force switches last one line: cmd_set clears them on every way out, option errors included.
TEST_F(SetCore, ForceSwitchesClearedOnEveryExit) {
    // The last two are refused before any option is taken: f is not seen.
    const char* lines[] = {"f c=1 t=5 s=1", "f c=300", "f c=0 s=1", "f c=0 s=9", "f c=0 l=8", "f c=1 q=", "f c x"};
    const size_t seen = 5;
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; i++) {
        const char* text = lines[i];
        qx_cmd_params cp;
        memset(&cp, 0, sizeof cp);
        cp.tnum = cp.vnum = cp.lun = cp.mode_sel = cp.init_mode = QX_NONE;
        cp.devicenum = -1;
        cp.base = ~0ull;
        strncpy(cp.param, text, sizeof cp.param - 1);
        cp.param_len = (uint32_t)strlen(cp.param);
        cmd_set(&cp);
        EXPECT_EQ(cp.force, i < seen ? 1u : 0u) << text;
        EXPECT_EQ(z->force_switch, 0u) << text;
        EXPECT_EQ(z->f_switch, 0u) << text;
    }
    // A device number beyond the table never reaches a code.
    qx_cmd_params cp;
    memset(&cp, 0, sizeof cp);
    cp.devicenum = 127;
    cp.set_code = 1;
    EXPECT_EQ(qx_user_set_code(&cp), -22);
}

TEST_F(SetCore, CodesGoToTheirFamily) {
    for (int32_t c : {66, 82, 87, 96, 120, 145, 170, 183, 200, 233, 240, 246, 249}) EXPECT_TRUE(qx_set_is_tdisk_family(c)) << c;
    for (int32_t c : {4, 7, 10, 20, 29, 33, 35, 80, 93, 111, 112, 150, 160, 168, 190, 250, 400, 415, 416})
        EXPECT_TRUE(qx_set_is_device_family(c)) << c;
    for (int32_t c : {18, 19, 24, 26, 28, 57, 65, 67, 69, 72, 79, 106, 130, 131, 156, 159, 174, 177, 187, 193, 199, 203,
                      209, 212, 229, 255, 399})
        EXPECT_TRUE(qx_set_is_noop(c)) << c;
    // No code is in two places.
    uint32_t ne = 0, np = 0;
    const qx_set_row* e = qx_set_engine_rows(&ne);
    const qx_set_row* p = qx_set_promote_rows(&np);
    for (int32_t c = 0; c <= QX_SET_CODE_LAST; c++) {
        int places = (qx_set_find_row(e, ne, c) != nullptr) + (qx_set_find_row(p, np, c) != nullptr) +
                     qx_set_is_noop(c) + qx_set_is_tdisk_family(c) + qx_set_is_device_family(c);
        EXPECT_LE(places, 1) << c;
    }
}

// Every drive row: too few options, and a line without t= (-75, no line).
TEST_F(SetCore, DriveRowsCheckTheirOptionCountAndTheDrive) {
    uint32_t n = 0;
    const qx_set_row* rows = qx_set_promote_rows(&n);
    for (uint32_t i = 0; i < n; i++) {
        const qx_set_row& row = rows[i];
        std::string code = "-s c=" + std::to_string(row.code);
        Reply r = send(code);
        EXPECT_EQ(last_rc, -22) << row.code;
        if (row.count == QX_COUNT_AT_LEAST)
            EXPECT_EQ(r.text, "Error, insufficient params - need at least " + std::to_string(row.params) +
                                  ". Provided 1\n" + kBad22)
                << row.code;
        else if (row.count == QX_COUNT_EXACT)
            EXPECT_EQ(r.text, std::string(row.usage) + kBad22) << row.code;
        else
            EXPECT_EQ(r.text, kBad22) << row.code;
        r = send(code + " s=1 r=1 b=1 i=1 m=1 p=1 e=1");
        if (row.count == QX_COUNT_EXACT) continue;  // six options: the count refuses first
        EXPECT_EQ(last_rc, -75) << row.code;
        EXPECT_EQ(r.text, "Error, c=" + std::to_string(row.code) +
                              " needs t=, the tDrive it acts on - nothing done\n  The way: -g c=11 lists the tDrives\n"
                              "Error [  75] Bad Command\n\r")
            << row.code;
    }
}

TEST_F(SetCore, ExactRowsTakeNoMoreOptions) {
    uint32_t n = 0;
    const qx_set_row* rows = qx_set_engine_rows(&n);
    for (uint32_t i = 0; i < n; i++) {
        if (rows[i].count != QX_COUNT_EXACT) continue;
        send("-s c=" + std::to_string(rows[i].code) + " s=1 p=2 r=3");
        EXPECT_EQ(last_rc, -22) << rows[i].code;
    }
}

TEST_F(SetCore, MdListsCopyOnlyTheNumbersGiven) {
    for (uint32_t i = 0; i < QX_MAX_VDISKS; i++) z->active_mddisks[i] = QX_NONE;
    send("-s c=30 s=10");
    Reply r = send("-s c=31 s=4,5");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(z->active_mddisks[0], 4u);
    EXPECT_EQ(z->active_mddisks[1], 5u);
    for (uint32_t i = 2; i < QX_MAX_VDISKS; i++) EXPECT_EQ(z->active_mddisks[i], QX_NONE) << i;
    send("-s c=30 s=2");
    send("-s c=31 s=7,8,9,10,11");
    EXPECT_EQ(z->active_mddisks[1], 8u);
    EXPECT_EQ(z->active_mddisks[2], QX_NONE);  // two arrays: two numbers
    send("-s c=30 s=15");
    send("-s c=31 s=1");
    EXPECT_EQ(last_rc, -22);
}

// ---- one drive ----------------------------------------------------------------------------------------------

TEST_F(SetCore, DriveSettingsAndTheirChecks) {
    tdisk* td = make_tdisk();
    td->vpages[0] = 1000;
    td->vpages[1] = 2000;
    const LineCase cases[] = {
        {"-s c=42 t=0 s=3", -22, "Error, bad value 3 - c=42 takes s=4 to 32768 - nothing done\nError [  22] Bad Command\n\r"},
        {"-s c=42 t=0 s=64", 0, "Set tDrive[0] promote queue depth = 64\n"},
        {"-s c=233 t=0 s=1", -22,  // changes nothing, and says which line does
         "Changing single mode tDrive0 tier to tier 1 ...\nError, not changed - its device's tier number is, offline: "
         "-s c=153 v=N s=1\n" "Error [  22] Bad Command\n\r"},
        {"-s c=2 t=0 s=6", -22, "Error, bad value 6\n" "Error [  22] Bad Command\n\r"},
        {"-s c=52 t=0 s=0", -22, "Error, bad value 0\n" "Error [  22] Bad Command\n\r"},
        {"-s c=52 t=0 s=430", -22, "Error, bad value 430\n" "Error [  22] Bad Command\n\r"},  // the 100-ns count would wrap
        {"-s c=52 t=0 s=429", 0, "Set tDrive[0] page region touched flags to timeout in 429s\n"},
        {"-s c=44 t=0 s=40", -22, "Error, bad value 40\n" "Error [  22] Bad Command\n\r"},
        {"-s c=44 t=0 s=4 r=1", -22, "Error, incorrect params - need c= t= s=\nError [  22] Bad Command\n\r"},
        {"-s c=47 t=0 s=0", -22, "Host inactivity time 0 out of range (max=65536)\n" "Error [  22] Bad Command\n\r"},
        {"-s c=184 t=0 s=50", 0,
         "Locked page alert threshold tier0 = 1F4h pages, 50%\nLocked page alert threshold tier1 = 3E8h pages, 50%\n"},
        {"-s c=184 t=0 s=101", -22, "Error, bad value 101 - c=184 takes s=0 to 100 - nothing done\nError [  22] Bad Command\n\r"},
        {"-s c=202 t=0 r=4", -22, "Error, bad value 4: 0-3 or 255 for global\n" "Error [  22] Bad Command\n\r"},
        {"-s c=210 t=0 s=7", -22, "Error, Bad page count threshold mode value 7\nError [  22] Bad Command\n\r"},
        {"-s c=210 t=0 s=0", 0, "Page count threshold mode value 0\n"},
        {"-s c=234 t=0 s=64", -22, "Error, bad value 40h\n" "Error [  22] Bad Command\n\r"},
        {"-s c=144 t=0 s=2", -22, "Incorrect value s=2\n" "Error [  22] Bad Command\n\r"},
        {"-s c=50 t=0 s=3", -22, "Error, bad parameter: 3\n" "Error [  22] Bad Command\n\r"},
        {"-s c=140 t=0 p=1", -22, "Error, insufficient params - need at least 4. Provided 3\nError [  22] Bad Command\n\r"},
    };
    for (const LineCase& c : cases) {
        Reply r = send(c.line);
        EXPECT_EQ(last_rc, c.rc) << c.line;
        EXPECT_EQ(r.text, c.reply) << c.line;
    }
    EXPECT_EQ(td->promote_q.qdepth, 64u);
    EXPECT_EQ(td->touched_flag_timeout, 429u * 1000u * 10000u);
    EXPECT_EQ(td->lockedpagesalert[0], 500u);
}

// The percentage of a large tier's page count is taken in 64 bits.
TEST_F(SetCore, LockedPageAlertOfALargeTier) {
    tdisk* td = make_tdisk();
    td->vpages[1] = 0x3000000;
    Reply r = send("-s c=184 t=0 s=100");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(td->lockedpagesalert[1], 0x3000000u);
}

TEST_F(SetCore, PromotesRefusedOnADriveWithErrorsUnlessForced) {
    tdisk* td = make_tdisk();
    td->ddf_errors = 1;
    Reply r = send("-s c=50 t=0 s=0");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(td->on, 0u);
    r = send("-s c=50 t=0 s=1");
    EXPECT_EQ(last_rc, -76);
    EXPECT_EQ(r.text, "Cannot turn promotes ON as tDrive[0] has errors (errors=0, flags=0h, ddf_errors=1, flags_set=0, "
                      "vmap_chk_errors=0)\nError [  76] Bad Command\n\r");
    EXPECT_EQ(td->on, 0u);
    r = send("-s c=50 t=0 s=1 f");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_TRUE(has(r, "Set tDrive[0] promote ON\n"));
    EXPECT_EQ(td->on, 1u);
    EXPECT_EQ(td->promote_saved, 1u);

    td->ddf_errors = 0;
    r = send("-s c=50 t=0 s=0 i=1");
    EXPECT_TRUE(has(r, "Set tDrive[0] Counters to Frozen\nSet tDrive[0] promote OFF\n")) << r.text;
    EXPECT_EQ(td->freeze_counters, 1u);
    r = send("-s c=50 t=0 s=1 i=1");
    EXPECT_TRUE(has(r, "Set tDrive[0] Counters to Unfrozen\nSet tDrive[0] promote ON\n")) << r.text;
    EXPECT_EQ(td->freeze_counters, 0u);
    r = send("-s c=50 t=0 s=2");
    EXPECT_EQ(td->promote_request, 1u);
}

// Turning promotes off waits for the move in progress; one that never ends is a refusal that says so.
TEST_F(SetCore, PromotesOffBesideAMoveThatDoesNotEnd) {
    tdisk* td = make_tdisk();
    tiering(true);
    qx_set_tdisk_promotes(td, 1);
    td->active = 1;  // an exchange holds the drive
    Reply r = send("-s c=50 t=0 s=0");
    EXPECT_EQ(last_rc, -100);
    EXPECT_EQ(r.text, "tDrive[0] busy - try again\nError [ 100] Bad Command\n\r");
    qx_set_tdisk_promotes(td, 1);
    r = send("-s c=0 s=0");
    EXPECT_EQ(last_rc, -16);
    EXPECT_EQ(r.text, "Promotes busy - global tiering left ON - try again\nError [  16] Bad Command\n\r");
    EXPECT_EQ(z->tiering, 1);
    td->active = 0;
}

// Counter saves: a direct write while nothing is pending; otherwise the request is posted to the scan pass
// and m= decides the wait. A wait that times out leaves the request posted.
TEST_F(SetCore, CounterSaveBranches) {
    tdisk* td = make_tdisk();
    tiering(false);
    th::clear_printed();
    Reply r = send("-s c=1 t=0 s=9");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text, "Set tDrive[0] promote threshold = 9\n");
    EXPECT_TRUE(th::printed("qx_pscan: Updated metadata OK"));
    EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);

    tiering(true);  // an update is now pending: requests go to the scan pass
    r = send("-s c=1 t=0 s=10");
    EXPECT_EQ(last_rc, 0) << r.text;  // served
    EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);

    stop_service();
    struct MCase {
        const char* line;
        int32_t rc;
        bool posted;
    };
    const MCase cases[] = {
        {"-s c=50 t=0 s=0 m=1", 0, true},      // posts, no wait
        {"-s c=50 t=0 s=0 m=2", 0, false},     // neither posts nor writes
        {"-s c=50 t=0 s=0 m=0", -101, true},   // posts and waits in vain
        {"-s c=50 t=0 s=0", -101, true},       // m=255 as 0
        {"-s c=144 t=0 s=0 m=1", 0, true},
        {"-s c=144 t=0 s=0 m=5", 0, false},
        {"-s c=237 t=0 s=1 m=1", 0, true},     // post kind: m=1 does not wait
        {"-s c=237 t=0 s=1 m=2", -101, true},  // any other m waits
    };
    for (const MCase& c : cases) {
        z->update_meta_cnt_tdisk = QX_NONE;
        uint64_t t0 = th::time_100ns();
        r = send(c.line);
        EXPECT_EQ(last_rc, c.rc) << c.line;
        EXPECT_EQ(z->update_meta_cnt_tdisk, c.posted ? td->num : QX_NONE) << c.line;
        if (c.rc == -101) {
            EXPECT_TRUE(has(r, "Warning, timed out waiting for metadata to update ...\n")) << c.line;
            EXPECT_GE(th::time_100ns() - t0, 30000ull * 10000) << c.line;
        }
    }
    start_service();  // the request left posted is still served
    for (int i = 0; i < 100 && z->update_meta_cnt_tdisk != QX_NONE; i++) sim::run_for(100 * 10000);
    EXPECT_EQ(z->update_meta_cnt_tdisk, QX_NONE);
}

// Code 14: both blocks have the length in use; a failed allocation gives back what it took.
TEST_F(SetCore, CounterHistoryBlocks) {
    tdisk* td = make_tdisk();
    Reply r = send("-s c=14 t=0 s=16");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "Error, must set counter interval to 0 before changing buffer\n" + kBad22);
    r = send("-s c=15 t=0 s=0");
    EXPECT_EQ(r.text, "Set tDrive[0] counter_snapshot_interval (timer ticks) = 0\n");
    r = send("-s c=14 t=0 s=16");  // the drive's blocks hold a length already
    EXPECT_EQ(r.text, "Error, size already set, set to zero first before resizing\n" + kBad22);

    uint64_t mem = td->memalloc;
    uint32_t blocks = td->alloc_count;
    r = send("-s c=14 t=0 s=0");
    EXPECT_EQ(r.text, "Set tDrive[0] counter_snapshot_buffer_len = 0\n");
    EXPECT_EQ(td->vdisk_counter_history[0], nullptr);
    EXPECT_EQ(td->vdisk_counter_history[1], nullptr);
    EXPECT_EQ(td->hist_size, 0u);
    EXPECT_EQ(td->memalloc, mem - 2 * QX_VDISK_COUNTER_HISTORY_BYTES);
    EXPECT_EQ(td->alloc_count, blocks - 2);
    r = send("-s c=15 t=0 s=1");
    EXPECT_EQ(r.text, "Error, set counter history buffer len before enabling counter trace\n" + kBad22);

    r = send("-s c=14 t=0 s=600");
    EXPECT_EQ(r.text, "Error, bad value 600. Max allowed is 512\n" + kBad22);
    EXPECT_EQ(td->hist_size, 0u);

    size_t live = qx_malloc_live_blocks;
    qx_malloc_fail_after = 2;  // the second block cannot be had
    r = send("-s c=14 t=0 s=16");
    qx_malloc_fail_after = 0;
    EXPECT_EQ(last_rc, -12);
    EXPECT_EQ(r.text, "Error allocating memory for tDrive v1 counter_history\nError [  12] Bad Command\n\r");
    EXPECT_EQ(qx_malloc_live_blocks, live);
    EXPECT_EQ(td->hist_size, 0u);
    EXPECT_EQ(td->counter_history_entries, 0u);

    r = send("-s c=14 t=0 s=16");
    EXPECT_EQ(r.text, "Set tDrive[0] counter_snapshot_buffer_len = 16\n");
    EXPECT_EQ(td->counter_history_entries, 16u);
    EXPECT_EQ(td->memalloc, mem - 2 * QX_VDISK_COUNTER_HISTORY_BYTES + 2 * 16 * 32);
    r = send("-s c=14 t=0 s=16");
    EXPECT_EQ(r.text, "Error, size already set, set to zero first before resizing\n" + kBad22);
}

// The allocation routine behind code 14 grows and shrinks both blocks, or leaves them as they were.
TEST_F(SetCore, CounterHistoryResize) {
    tdisk* td = make_tdisk();
    uint64_t mem = td->memalloc - 2 * QX_VDISK_COUNTER_HISTORY_BYTES;
    ASSERT_EQ(td->counter_history_entries, QX_COUNTER_HISTORY_ENTRIES);
    ASSERT_EQ(qx_malloc_counter_history(td, 8), 0);
    EXPECT_EQ(td->memalloc, mem + 2 * 8 * 32);
    ASSERT_EQ(qx_malloc_counter_history(td, 300), 0);
    EXPECT_EQ(td->memalloc, mem + 2 * 300 * 32);
    uint32_t* before = td->vdisk_counter_history[0];
    before[299 * 8] = 0xABCD;
    for (uint32_t fail : {1u, 2u}) {
        qx_malloc_fail_after = fail;
        EXPECT_EQ(qx_malloc_counter_history(td, 512), -12);
        qx_malloc_fail_after = 0;
        EXPECT_EQ(td->counter_history_entries, 300u);
        EXPECT_EQ(td->vdisk_counter_history[0], before);
        EXPECT_EQ(td->memalloc, mem + 2 * 300 * 32);
    }
    ASSERT_EQ(qx_malloc_counter_history(td, 0), 0);
    EXPECT_EQ(td->memalloc, mem);
}

// The directed exchange leaves the promote `active` word to whoever holds it.
TEST_F(SetCore, DirectedExchangeLeavesTheActiveWordAlone) {
    tdisk* td = make_tdisk();
    send("-s c=50 t=0 s=0");
    td->active = 1;  // a promote cycle or page scan holds the drive: nothing moves, and the reply says so
    Reply r = send("-s c=147 t=0 p=1 b=2");
    EXPECT_EQ(last_rc, QX_ERROR_BUSY);
    EXPECT_EQ(r.text, "tDrive[0] busy - try again\nError [  16] Bad Command\n\r");
    EXPECT_EQ(td->active, 1u);
    EXPECT_EQ(td->directed_exchange, 0u);
    td->active = 0;
    r = send("-s c=147 t=0 p=1 b=2");
    EXPECT_EQ(td->active, 0u);  // taken and given back by the move
    r = send("-s c=147 t=0");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "Error, insufficient params - need at least 3. Provided 2\n" + kBad22);
}

TEST_F(SetCore, PageLockAndImmediate) {
    tdisk* td = make_tdisk();
    send("-s c=50 t=0 s=0");
    Reply r = send("-s c=140 t=0 p=2 n=3");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text, "Pages 2-4 locked ok\n");
    r = send("-s c=141 t=0 p=2 n=3");
    EXPECT_EQ(r.text, "Pages 2-4 unlocked ok\n");
    td->detach_mode = 1;
    for (const char* line : {"-s c=140 t=0 p=2 n=3", "-s c=141 t=0 p=2 n=3", "-s c=142 t=0 p=2 n=3 s=5"}) {
        r = send(line);
        EXPECT_EQ(last_rc, -79) << line;
        EXPECT_EQ(r.text, "Detach mode is on - please disable first\nError [  79] Bad Command\n\r") << line;
    }
    td->detach_mode = 0;
    r = send("-s c=140 t=0 p=" + std::to_string(td->maxpages + 1) + " n=1");
    EXPECT_LT(last_rc, 0);
    EXPECT_TRUE(has(r, "locking page")) << r.text;
    r = send("-s c=142 t=0 p=2 n=2 s=5");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "Pages 2-3 inserted into high priority promote ok\n");
}

// A setting saved with the counter record is found again by the next start over the same members.
TEST_F(SetCore, CounterSettingSurvivesARestart) {
    make_tdisk();
    tiering(false);
    z->run = 1;  // metadata writes are made by a running engine only
    Reply r = send("-s c=238 t=0 s=12345");  // posted to the scan pass even with tiering off
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "Set tDrive[0] host IO hi threshold = 3039h\n");
    r = send("-s c=237 t=0 s=0 m=1");
    ASSERT_EQ(last_rc, 0) << r.text;
    for (int i = 0; i < 100 && z->update_meta_cnt_tdisk != QX_NONE; i++) sim::run_for(100 * 10000);
    r = send("-s c=1 t=0 s=77");  // nothing pending: written at once
    ASSERT_EQ(last_rc, 0) << r.text;
    stop_service();
    th::shutdown_root();
    z = th::start_engine();
    ASSERT_NE(z, nullptr);
    ASSERT_NE(z->tdisks[0].status, QX_TD_UNCONFIGURED);
    EXPECT_EQ(z->tdisks[0].hi_activity_threshold, 12345u);
    EXPECT_EQ(z->tdisks[0].hi_active_promote_skip, 0u);
    EXPECT_EQ(z->tdisks[0].threshold, 77u);
}


std::string name_of(const pdisk* pd) { return std::string(pd->name, strnlen(pd->name, sizeof pd->name)); }

// Code 70 clears the metadata of every member, after which the DDF header reader finds none.
TEST_F(SetCore, ClearMetadataOnAllMembers) {
    pdisk* a = bind(256);
    pdisk* b = bind(256);
    ASSERT_EQ(qx_user_read_ddf_header(z, a, 0), 0);
    ASSERT_EQ(qx_user_read_ddf_header(z, b, 1), 0);
    Reply r = send("-s c=70");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "Turning off global promotes \n"  // the engine reset's own line
                      "Clearing metadata on all drives\n  pDrive[0] metadata: " + name_of(a) + "\n  pDrive[1] metadata: " +
                          name_of(b) + "\n");
    EXPECT_EQ(a->status, 0u);
    EXPECT_EQ(a->config, QX_NONE);
    qx_log_ret_clear(z);
    EXPECT_EQ(qx_user_read_ddf_header(z, a, 0), -22);
    EXPECT_EQ(std::string(qx_log_ret_text(z)), "*** no DDF data on this drive\n");

    const std::string na = (name_of(a) + std::string(40, ' ')).substr(0, 40);
    const std::string nb = (name_of(b) + std::string(40, ' ')).substr(0, 40);
    r = send("-s c=71");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "  removing pDrive[0]: " + na + "\nRemoved pDisk[0] from Tiering Driver\n"
                      "  removing pDrive[1]: " + nb + "\nRemoved pDisk[1] from Tiering Driver\n");
    EXPECT_EQ(z->pdisks[0].status, 0xFFFFFFFFu);  // the table starts again empty
}

TEST_F(SetCore, MetadataRequestsAndTheInitTable) {
    Reply r = send("-s c=53 s=1");  // the scan pass serves the full update
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text, "Set ZID stop promote on error = 1\nUpdating metadata on disks ...\n");
    EXPECT_EQ(z->stop_on_error, 1u);
    stop_service();
    r = send("-s c=98");
    EXPECT_EQ(r.text, "Updating metadata on next scan ...\n");
    EXPECT_EQ(z->update_meta_full, 1u);  // posted, not awaited
    r = send("-s c=53 s=0");
    EXPECT_EQ(last_rc, -101);
    EXPECT_EQ(r.text, "Set ZID stop promote on error = 0\nUpdating metadata on disks ...\n"
                      "Warning, timed out waiting for metadata to update ...\nError [ 101] Bad Command\n\r");
    EXPECT_EQ(z->update_meta_full, 1u);  // left for the scan pass

    qx_vmap_init_table* t = qx_vmap_init_table_of(z);
    for (uint32_t i = 0; i < QX_VMAP_INIT_ENTRIES; i++) t->start_tpage[i] = t->pages[i] = t->start_vpage[i] = t->tier[i] = 1;
    qx_user_clear_vmap_init_table(z);
    for (uint32_t i = 0; i < QX_VMAP_INIT_ENTRIES; i++)
        EXPECT_EQ(t->start_tpage[i] + t->pages[i] + t->start_vpage[i] + t->tier[i], 0u) << i;
}

// A full rewrite the scan could not carry to a member is answered with its error, not as done.
TEST_F(SetCore, MetadataWriteFailureIsAnsweredAsAFailure) {
    std::shared_ptr<th::Member> m = member(256);
    ASSERT_NE(th::bind_new_member(m, 1, true), nullptr);
    Reply r = send("-s c=53 s=1");
    ASSERT_EQ(last_rc, 0) << r.text;
    for (int i = 0; i < 64; i++) m->faults.push_back({th::Dir::write, -6, -1, -1, 0});
    r = send("-s c=53 s=0");
    EXPECT_LT(last_rc, 0) << r.text;
    EXPECT_NE(r.text.find("*** Error updating metadata\n"), std::string::npos) << r.text;
    m->faults.clear();
    r = send("-s c=53 s=1");  // the next rewrite that reaches the member answers done again
    EXPECT_EQ(last_rc, 0) << r.text;
}

// Every save a code waits for or makes itself answers done only when the members took it: a rewrite the
// scan did not serve in time (forced or not), one a member refused, a counter record or VS log written at
// once and refused, and a drive's record the scan could not write (the drive offline).
TEST_F(SetCore, MetadataWritesThatDidNotHappenAreNotAnsweredAsDone) {
    std::shared_ptr<th::Member> fast = member(256), slow = member(1024);
    ASSERT_NE(th::bind_new_member(fast, 1, true), nullptr);
    ASSERT_NE(th::bind_new_member(slow, 1, true), nullptr);
    for (const char* line : {"-c v r=15 d=0", "-c v r=15 d=1", "-c t m=32 v=0,1"})
        ASSERT_EQ((send(line), last_rc), 0) << line;
    z->run = 1;
    tiering(false);
    const std::string timed_out = "Warning, timed out waiting for metadata to update ...\n";
    const std::string failed = "*** Error updating metadata\n";
    const std::string all = "Updating metadata on all initialized disks...\n";  // the serving pass's
    const std::string bad6 = "Error [   6] Bad Command\n\r";
    const std::string recovery = "Reseting tDrive[0] vmap recovery info\nUpdating tDrive[0]'s pdisk vmap recovery info\n"
                                 "Updating tDrive[0] vmap recovery info metadata\n";
    // Writes refused on both members, or (one) on the slow member only.
    auto refuse_writes = [&](bool on, bool one = false) {
        for (auto* m : {fast.get(), slow.get()}) {
            std::lock_guard<std::mutex> g(m->mu);
            m->faults.clear();
            for (int i = 0; on && i < 256 && (!one || m == slow.get()); i++)
                m->faults.push_back({th::Dir::write, -6, -1, -1, 0});
        }
    };
    struct Row {
        const char* line;
        bool serving, refused;
        int32_t rc;  // 1: any negative result
        std::string text;
        bool one = false;  // refused on one member only
    } rows[] = {
        {"-s c=99", false, false, -101, timed_out},
        {"-s c=99 f", false, false, -101, timed_out},
        {"-s c=167 d=0 s=1", false, false, -101, "pDrive[0] visible host bit set to 1\n" + timed_out},
        {"-s c=99", true, true, 1, all + failed},
        {"-s c=244 t=0 s=1", true, true, 1, "Detach slow tier mode for tDisk[0] is 1\n" + failed},
        {"-s c=245 t=0 s=77", true, true, 1, "Set tDisk[0] date create to 77\n" + failed},
        // A counter record one member did not take is a device error with its error line, as on both.
        {"-s c=90 t=0", false, true, -6, "Rewriting counter log sectors for tDrive[0]\n" + failed + bad6, true},
        {"-s c=90 t=0", false, true, -6, "Rewriting counter log sectors for tDrive[0]\n" + failed + bad6},
        {"-r c=13 t=0", false, true, -6, recovery + failed + bad6, true},
        {"-s c=99", true, false, 0, all + "Updated metadata OK\n"},
    };
    for (const Row& k : rows) {
        SCOPED_TRACE(k.line);
        k.serving ? start_service() : stop_service();
        z->update_meta_full = 0;
        refuse_writes(k.refused, k.one);
        Reply r = send(k.line);
        refuse_writes(false);
        if (k.rc == 1) {
            EXPECT_LT(last_rc, 0) << r.text;
        } else {
            EXPECT_EQ(last_rc, k.rc) << r.text;
        }
        EXPECT_TRUE(r.text.starts_with(k.text)) << r.text;
        if (k.rc) {
            EXPECT_FALSE(has(r, "Updated metadata OK")) << r.text;
        }
    }
    // A counter save posted for a drive taken off its host: the scan writes it to the members the drive
    // keeps, and the line is answered done.
    start_service();
    ASSERT_EQ((send("-s c=121 t=0"), last_rc), 0);
    tiering(true);  // an update pending: the save is posted
    Reply r = send("-s c=244 t=0 s=0");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "Detach slow tier mode for tDisk[0] is 0\n");
}

TEST_F(SetCore, HistoryDepthsAndHostRequestTrace) {
    tdisk* td = make_tdisk();
    uint32_t old = td->promote_hist.hdepth;
    ASSERT_LT(old, 1024u);
    Reply r = send("-s c=48 t=0 s=1024");
    EXPECT_EQ(r.text, "Set tDrive[0] promote history depth = 1024\n");
    const uint32_t* e = td->promote_hist.entries + (uint64_t)1023 * 7;
    EXPECT_EQ(e[0], td->maxpages);
    EXPECT_EQ(e[1], 0u);
    EXPECT_EQ(e[2], td->maxpages);
    // A depth outside the ring's range changes nothing and says why.
    for (const char* depth : {"31", "1", "1025", "4294967295"}) {
        r = send(std::string("-s c=48 t=0 s=") + depth);
        EXPECT_EQ(last_rc, QX_ERROR_INVALID);
        EXPECT_EQ(r.text, std::string("Error, value ") + depth + " out of range (32-1024)\n" + kBad22);
        EXPECT_EQ(td->promote_hist.hdepth, 1024u);
    }

    r = send("-s c=43 t=0 s=2047");
    EXPECT_EQ(r.text, "Host request trace buffer size 2047 out of range (max=2047)\n" + kBad22);
    r = send("-s c=43 t=0 s=100");
    EXPECT_EQ(last_rc, 0);
    EXPECT_TRUE(has(r, "Set host request trace buffer size to 100\n")) << r.text;
    EXPECT_EQ(td->host_rq_hist_len, 100u);
    r = send("-s c=43 t=0 s=50");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "Error, must set history len (100) to 0 before changing buffer size to 50\n" + kBad22);
    r = send("-s c=43 t=0 s=0");
    EXPECT_EQ(td->host_rq_hist_len, 0u);
}

// The boot drive and its boot member outlast a restart in every member's controller record; a member that
// is not the drive's is refused and changes nothing; clearing them also outlasts a restart.
TEST_F(SetCore, BootReferences) {
    tdisk* td = make_tdisk();
    z->run = 1;
    const uint32_t tref = td->tref, fast_ref = z->pdisks[0].ref, slow_ref = z->pdisks[1].ref;
    char hex[16];
    auto X = [&](uint32_t v) { return snprintf(hex, sizeof hex, "%X", v), std::string(hex); };
    const std::string bitmap = "-g c=150";
    Reply r = send("-s c=180 t=0 d=1");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "Set tDrive[0] (ref=" + X(tref) + "h) and pdisk[1] (ref=" + X(slow_ref) + "h)\n"
                      "Updating controller metadata on all disks ...\n");
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(z->boot_tier_ref, tref);
    EXPECT_EQ(z->boot_pdisk_ref, slow_ref) << "the first member read is the fast one";
    r = send(bitmap);
    EXPECT_TRUE(has(r, "\nCurrent Boot tDrive Ref: " + X(tref) + "h\nCurrent Boot pDrive Ref: " + X(slow_ref) + "h\n"))
        << r.text;

    // d= naming no member of the drive: refused with its line, the references as they were.
    pdisk* loose = bind(256);
    ASSERT_NE(loose, nullptr);
    pdisk* other = bind(256);
    ASSERT_EQ((send("-c v r=15 d=" + std::to_string(other->num)), last_rc), 0);
    ASSERT_EQ((send("-c t m=15 v=2"), last_rc), 0);
    ASSERT_EQ(other->tnum, 1);
    const std::string d_loose = std::to_string(loose->num), d_other = std::to_string(other->num);
    const struct {
        std::string line;
        int32_t rc;
        std::string text;
    } refusals[] = {
        {"-s c=180 t=0 d=" + d_loose, -22,
         "pDrive[" + d_loose + "] not initialized or part of tiered volume (status=1)\n"},
        {"-s c=180 t=0 d=" + d_other, -75, "pDrive[" + d_other + "] is not part of this tDisk[0]\n"},
        {"-s c=180 t=0 d=126", -19, "Error, bad pDrive number 126\n"},  // no device there
        {"-s c=180 t=0 d=127", -19, ""},
        {"-s c=180 t=5 d=0", -19, ""},  // no drive 5
    };
    for (const auto& k : refusals) {
        r = send(k.line);
        EXPECT_EQ(last_rc, k.rc) << k.line << "\n" << r.text;
        EXPECT_TRUE(r.text.starts_with(k.text)) << k.line << "\n" << r.text;
        EXPECT_EQ(z->boot_tier_ref, tref) << k.line;
        EXPECT_EQ(z->boot_pdisk_ref, slow_ref) << k.line;
    }

    // The drive alone keeps the member already named.
    r = send("-s c=180 t=0");
    ASSERT_EQ(last_rc, 0) << r.text;
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(z->boot_tier_ref, tref);
    EXPECT_EQ(z->boot_pdisk_ref, slow_ref);
    r = send("-s c=180 t=0 d=0");
    ASSERT_EQ(last_rc, 0) << r.text;
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(z->boot_pdisk_ref, fast_ref);

    r = send("-s c=181");
    ASSERT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text, "Clearing tDrive and pDrive boot refs from all controller logs ...\n");
    EXPECT_EQ(z->boot_tier_ref, 0xFFFFFFFFu);
    EXPECT_EQ(z->boot_pdisk_ref, 0xFFFFFFFFu);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(z->boot_tier_ref, 0xFFFFFFFFu);
    EXPECT_EQ(z->boot_pdisk_ref, 0xFFFFFFFFu) << "cleared stays cleared";
}

// Members whose controller records an older version wrote (no boot drive there, the member field its writer's
// own reference): a newer record read after one keeps the references it carries; older records alone give no
// boot drive and the first member read, as they did.
TEST_F(SetCore, BootReferencesBesideRecordsOfAnOlderVersion) {
    make_tdisk();
    z->run = 1;
    const uint32_t tref = z->tdisks[0].tref, fast_ref = z->pdisks[0].ref, slow_ref = z->pdisks[1].ref;
    ASSERT_EQ((send("-s c=180 t=0 d=1"), last_rc), 0);
    auto write_as_older = [&](uint32_t n) {
        pdisk* pd = &z->pdisks[n];
        ddf_controller* c = static_cast<ddf_controller*>(z->ddf_controller);
        qx_ddf_init_controller_meta(z, pd, c);
        c->boot_tdisk_ref = 0xFFFFFFFF;
        c->pdisk_ref_boot = pd->ref;
        ASSERT_GE(qx_ddf_write_controller(z, pd, z->ddf_buf), 0);
    };
    ASSERT_NO_FATAL_FAILURE(write_as_older(0));  // the member read first
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(z->boot_tier_ref, tref);
    EXPECT_EQ(z->boot_pdisk_ref, slow_ref);

    ASSERT_NO_FATAL_FAILURE(write_as_older(0));
    ASSERT_NO_FATAL_FAILURE(write_as_older(1));
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(z->boot_tier_ref, 0xFFFFFFFFu);
    EXPECT_EQ(z->boot_pdisk_ref, fast_ref);
}

// Exchanges by hand while another taker (a promote cycle or page scan) takes and gives back the drive's
// `active` word: the command never clears it under its holder, and every exchange that ran moved both pages.
TEST_F(SetCore, DirectedExchangeBesideAnotherTakerOfTheActiveWord) {
    tdisk* td = make_tdisk();
    send("-s c=50 t=0 s=0");
    uint32_t slow = first_on_tier(td, 1), fast = first_on_tier(td, 0);
    ASSERT_LT(slow, td->pages);
    ASSERT_LT(fast, td->pages);
    std::atomic<bool> done{false};
    std::atomic<int> lost{0}, held{0};
    sim::ThreadId taker = sim::spawn([&] {
        while (!done) {
            if (qx_promote_take_active(td)) {
                held++;
                sim::run_for(3 * 10000);  // 3 ms of a scan
                if (qx_atomic_read(&td->active) == 0) lost++;
                qx_promote_release_active(td);
            }
            sim::run_for(2 * 10000);
        }
    });
    int moved = 0;
    for (int i = 0; i < 20; i++) {
        int32_t before = qx_tpage_get_tier(td, slow);
        Reply r = send("-s c=147 t=0 p=" + hex(slow) + " b=" + hex(fast));
        if (last_rc != 0) {  // the other taker held the drive: nothing moved, and the reply says so
            EXPECT_EQ(last_rc, QX_ERROR_BUSY) << r.text;
            EXPECT_EQ(r.text, "tDrive[0] busy - try again\nError [  16] Bad Command\n\r");
            EXPECT_EQ(qx_tpage_get_tier(td, slow), before);
        } else {
            EXPECT_NE(qx_tpage_get_tier(td, slow), before) << "answered done, so the pages moved";
            moved++;
            EXPECT_EQ(qx_tpage_get_tier(td, fast), before);  // the two pages traded tiers
            std::swap(slow, fast);
        }
        sim::run_for(1 * 10000);
    }
    done = true;
    sim::join(taker);
    EXPECT_GT(held.load(), 0);
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(qx_atomic_read(&td->active), 0u);
    EXPECT_GT(moved, 0);
}

}  // namespace
}  // namespace mgmt_test
