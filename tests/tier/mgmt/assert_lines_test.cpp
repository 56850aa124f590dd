// Command lines that reached an engine assert, each after the lines that bring a drive into the state it
// needs: the line is now answered by its code (refused with the code's reply where its values are ones the
// engine's contracts forbid) and no driver assert fails on the way, nor in the lines after it (the test's
// assert listener fails a row that reaches one). The drives are those the sequence fuzzer starts from.
#include <functional>

#include "mgmt_fixture.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "simkernel.h"

namespace mgmt_test {
namespace {

const std::string kBad22 = "Error [  22] Bad Command\n\r";
// Page-map writes and the engine's mode are kept to drives the host does not read.
const std::string kOffline0 = "-s c=121 t=0", kOffline1 = "-s c=121 t=1";
// The engine to pass-through mode and back, which makes one drive of each of the five members.
const std::vector<std::string> kPassThroughAndBack = {
    kOffline0, kOffline1, "-s c=5 s=15", "-r c=99 t=0", kOffline0, kOffline1, "-s c=121 t=2", "-s c=121 t=3",
    "-s c=121 t=4", "-s c=5 s=32"};

struct AssertLine {
    const char* name;
    std::vector<std::string> before;  // lines that must succeed first
    std::string line;
    int32_t rc;                       // of the line
    std::vector<std::string> reply;   // each in its reply
    std::function<void(zid*)> prepare = nullptr;
    std::vector<std::string> after = {};  // lines that must succeed afterwards
};

void PrintTo(const AssertLine& c, std::ostream* os) { *os << c.name; }

// Drive 0 tiered (member 0 fast, member 1 slow), drive 1 single (member 2); promotes off on both; member 3
// initialised and free, member 4 bound without metadata.
class LinesThatReachedAnAssert : public MgmtTest, public ::testing::WithParamInterface<AssertLine> {
  public:
    void SetUp() override {
        MgmtTest::SetUp();
        qx_set_vendor_info(z);
        z->run = 1;
        ASSERT_TRUE(drive(QX_MODE_TIERED, 64, 256).td);
        ASSERT_TRUE(drive(QX_MODE_SINGLE, 128, 0).td);
        ASSERT_TRUE(bind(256));
        ASSERT_TRUE(bind(256, false));
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        z->tdisks[0].on = 0;
        z->tdisks[1].on = 0;
        start_service();
    }
    th::Created drive(uint32_t mode, uint64_t fast_mib, uint64_t slow_mib) {
        th::Created c = th::create_drive(th::one_member_per_tier(mode, fast_mib, slow_mib, member));
        EXPECT_EQ(c.rc, 0);
        return c;
    }
};

TEST_P(LinesThatReachedAnAssert, AnsweredByTheirCode) {
    const AssertLine& c = GetParam();
    if (c.prepare) c.prepare(z);
    for (const std::string& line : c.before) {
        Reply r = send(line);
        ASSERT_EQ(last_rc, 0) << line << "\n" << r.text;
    }
    Reply r = send(c.line);
    EXPECT_EQ(last_rc, c.rc) << r.text;
    for (const std::string& want : c.reply) EXPECT_NE(r.text.find(want), std::string::npos) << want << " in\n" << r.text;
    for (const std::string& line : c.after) {
        Reply a = send(line);
        EXPECT_EQ(last_rc, 0) << line << "\n" << a.text;
    }
}

const AssertLine kLines[] = {
    {"VmapEntryOfTier2", {"-s c=50 t=0 s=0", kOffline0}, "-s c=80 d=0 p=0 e=0 s=4", QX_ERROR_INVALID,
     {"Error, incorrect vdev-flag value (not 0x0-F)\n", kBad22}},
    {"VmapEntryOfTier3WithLock", {kOffline0}, "-s c=80 d=1 p=1 e=1 s=14", QX_ERROR_INVALID,
     {"Error, incorrect vdev-flag value (not 0x0-F)\n", kBad22}},
    // The single drive's device is its slow tier: its fast tier holds no page.
    {"VmapEntryOnASingleDrivesEmptyTier", {kOffline1}, "-s c=80 d=2 p=0 e=1 s=0", QX_ERROR_INVALID,
     {"Error, vpage value 1 out of range\n", kBad22}},
    // The ring's next entry lies beyond a shorter ring: the counter record, which copies the newest entries,
    // then starts from the ring's start.
    {"HistoryDepthBelowTheNextEntry", {}, "-s c=48 t=0 s=32", 0, {"Set tDrive[0] promote history depth = 32\n"},
     [](zid* z) {
         z->tdisks[0].promote_hist.hdepth = 128;
         z->tdisks[0].promote_hist.history_index = 100 * QX_HIST_WORDS;
     },
     {"-s c=1 t=0 s=5"}},
    {"ParameterResetBesideAQueuedImmediatePromote", {"-s c=142 t=0 p=1 n=1 s=0"}, "-r c=1 t=0", 0,
     {"Reset tDrive[0] paramters to defaults\n"}, nullptr, {"-s c=142 t=0 p=2 n=1 s=0"}},
    // Entries loaded while the engine was in pass-through mode (one drive per member of a drive), released after
// it went back to tiering; the mode changes while no drive is on a host LUN.
    {"EngineResetAfterTheModeWentBackToTiering", kPassThroughAndBack, "-r c=99 t=0", 0,
     {"Resetting ZID ...\n", "Restarting ZID ...\n"}},
    // The rewrite after it fails on the members (their page maps are not written, after their records went
    // out): said, not answered as done, each member named as holding either state.
    {"PassThroughEntryDeletedAfterTheModeWentBack", kPassThroughAndBack, "-d t=2 f", QX_ERROR_MEMBER,
     {"Deleted tDrive OK", "*** Error updating metadata\n",
      "*** Error, pDrive[0] took part of the delete and refused the old state: its records may hold either\n"}},
    {"MallocCountBelowWhatTheDriveHolds", {}, "-s c=405 t=0 s=0", -22, {"Error, bad value 0\n"}, nullptr,
     {"-d t=0"}},
};

// Resets of the pages' reference words, on a drive the host reaches (online, or degraded and still
// presented) with a request in flight: refused, and the request releases what it holds when it ends.
TEST_F(LinesThatReachedAnAssert, ReferenceResetsRefusedWhileTheHostReachesTheDrive) {
    tdisk* td = &z->tdisks[0];
    hlun* lun = qx_get_hlun(z, td->lun);
    ASSERT_NE(lun, nullptr);
    for (uint32_t status : {QX_TD_ONLINE, QX_TD_DEGRADED})
        for (const char* line : {"-r c=10 t=0", "-r c=15 t=0"}) {
            SCOPED_TRACE(std::string(line) + " status " + std::to_string(status));
            td->status = status;
            th::Request rq;
            rq.lun = lun;
            rq.rw = QX_RW_READ;
            rq.bytes = 4096;
            ASSERT_EQ(th::submit(rq), 0);
            ASSERT_FALSE(rq.pieces.empty());
            Reply r = send(line);
            EXPECT_EQ(last_rc, QX_ERROR_INVALID);
            EXPECT_EQ(r.text, "Error, tDrive needs to be offline to reset host refs\n" + kBad22);
            th::complete_all(rq);
            EXPECT_TRUE(rq.completed);
            EXPECT_EQ(th::held_refs(td), 0u);
        }
    td->status = QX_TD_ONLINE;
}

INSTANTIATE_TEST_SUITE_P(Table, LinesThatReachedAnAssert, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<AssertLine>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mgmt_test
