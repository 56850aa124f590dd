// The client's command round trip, multi-page replies and busy retries against a scripted driver that
// answers as the carriers do; the frame itself is exercised in the host tests.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "mgmt_client.h"

using namespace pellmor::mgmt;

namespace {

// Stands in for the driver behind both carriers. send_cdb and send_control each decode their own
// request layout and pass log number, page and size to run(), which keeps a single return log: a
// write page runs a command and builds its whole reply there, and later reads copy pieces of it
// out. The public fields are the script a test sets before calling the client; lines_run and
// pauses_ms record what the client did. State carries over between commands, so a test reusing a
// driver must clear what it wants to count afresh.
class ScriptedDriver : public Transport {
public:
    uint32_t busy_left = 0;        // requests answered busy before any runs
    // Has to fit in the kRetLogBytes log behind the header, as run() copies it there in one piece.
    std::string reply = "done\n";  // what a command writes to the return log
    uint16_t errors = 0;
    int32_t status = 0;
    bool steal_tag = false;        // another sender's command lands between write and read
    bool steal_after_read = false; // ... or after the first page of the reply was read
    uint8_t refuse_with = 0;       // SRB status of every answer, when set
    uint32_t fail_at = 0;          // the request (from 1) answered `fail_with` instead of running
    uint8_t fail_with = 0;
    bool busy_reads = false;       // every read answered busy
    bool lun_gone_after_write = false;  // the command took away the LUN it came through
    std::vector<uint32_t> pauses_ms;
    std::vector<uint8_t> log = std::vector<uint8_t>(kRetLogBytes, 0);
    std::vector<std::string> lines_run;
    std::vector<int32_t> statuses;  // of the commands in turn, before `status`

    uint8_t send_cdb(uint8_t, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length, bool) override
    {
        // Checked before the request is counted, so answers given through refuse_with do not move
        // the position fail_at refers to. With fail_at 0 the next test never matches, because the
        // count is already 1 on the first request.
        if (refuse_with) return refuse_with;
        if (++requests == fail_at) return fail_with;
        // Only reads through this carrier fail once the LUN is gone. send_control has no such
        // check, which leaves it as the one way to fetch the reply.
        if (lun_gone && cdb[14] == kAtaReadLogDmaExt) return 0x04;
        uint32_t word = kCarrierParked;
        if (busy_left > 0 || (busy_reads && cdb[14] == kAtaReadLogDmaExt)) {
            // Subtracts 1 or 0, so the unsigned counter stays at 0 when busy_reads alone made the
            // answer busy.
            busy_left -= busy_left > 0;
            word = kCarrierBusy;
            memcpy(data + kCarrierWord, &word, 4);
            return kSrbSuccess;
        }
        // Set before run(), because on a read run() fills the same buffer from the log, and the
        // log's bytes must win wherever the two overlap.
        memcpy(data + kCarrierWord, &word, 4);
        // The size is the smaller of the caller's buffer and the sector count in the request: 2
        // sectors with a 512-byte buffer copy 512 bytes, not 1024.
        run(cdb[14], (cdb[7] << 8) | cdb[8], (cdb[9] << 8) | cdb[10], data, std::min<uint32_t>(length, cdb[6] * 512u));
        // Worked out again after each request that is served, so the write itself still succeeds
        // and the loss shows from the next read on. A failed read returns earlier and leaves the
        // flag set.
        lun_gone = lun_gone_after_write && cdb[14] == kAtaWriteLogDmaExt;
        return kSrbSuccess;
    }

    // Same order of checks as send_cdb, but busy is told by a return code in the control block
    // instead of a carrier word in the data. The transport status is success in both cases, so the
    // client has to look inside the answer to see that nothing ran.
    uint8_t send_control(std::vector<uint8_t>& b) override
    {
        if (refuse_with) return refuse_with;
        if (++requests == fail_at) return fail_with;
        uint32_t rc = kReturnSuccess;
        if (busy_left > 0 || (busy_reads && b[kCtlAta] == kAtaReadLogDmaExt)) {
            busy_left -= busy_left > 0;
            rc = kReturnBusy;
        } else {
            uint16_t provided;
            // Copied out with memcpy because the field sits in a byte buffer with no promise of
            // alignment.
            memcpy(&provided, &b[kCtlProvided], 2);
            run(b[kCtlAta], (b[kCtlLogHigh] << 8) | b[kCtlLogLow], (b[kCtlPageHigh] << 8) | b[kCtlPageLow],
                &b[kCtlData], std::min<uint32_t>(provided, b[kCtlSectors] * 512u));
        }
        memcpy(&b[kCtlReturnCode], &rc, 4);
        return kSrbSuccess;
    }

    void pause(uint32_t ms) override { pauses_ms.push_back(ms); }

private:
    bool lun_gone = false;
    uint32_t requests = 0;
    // Returns void because ASSERT_EQ needs that: a wrong log number fails the test and leaves
    // run() early, while the carrier still answers success.
    void run(uint8_t ata, uint32_t lognum, uint32_t page, uint8_t* data, uint32_t size)
    {
        ASSERT_EQ(lognum, kLogCommand);
        if (ata == kAtaWriteLogDmaExt) {
            // Wipes the previous reply, so a shorter one cannot be followed by leftover text.
            std::fill(log.begin(), log.end(), 0);
            // Echoes the sender's tag bytes at the same offset of the log. The client recognises
            // its own reply by them, and flipping one byte is enough to make the reply look like
            // another sender's.
            memcpy(&log[8], data + 8, 12);
            if (steal_tag) log[kHdrTag] ^= 0xFF;
            // Reads up to the first NUL, so the client's page must end its line with one.
            lines_run.emplace_back(reinterpret_cast<const char*>(data + kHeaderBytes));
            memcpy(&log[kHdrErrors], &errors, 2);
            // The line was just added, so the first command takes statuses[0]. Clearing lines_run
            // starts the list again from its beginning; commands past its end get `status`.
            const int32_t st = lines_run.size() <= statuses.size() ? statuses[lines_run.size() - 1] : status;
            memcpy(&log[kHdrStatus], &st, 4);
            const uint32_t n = static_cast<uint32_t>(reply.size());
            memcpy(&log[kHdrTextLength], &n, 4);
            memcpy(&log[kHeaderBytes], reply.data(), reply.size());
            memcpy(&log[0], &kLogMagic, 4);
        } else if (page * 512u + size <= kRetLogBytes) {
            memcpy(data, &log[page * 512u], size);
            // Changes the tag after this piece was copied, and only once: the first read still
            // shows our tag, and the client can notice the change only by checking the tag again.
            if (steal_after_read) log[kHdrTag] ^= 0xFF;
            steal_after_read = false;
        }
    }
};

// Runs each test once per carrier. The driver is declared before the client because members are
// built in that order and the client is given the driver. The options set LUN 2, four tries, a
// first pause of 5 ms and a longest pause of 20 ms.
class ClientOnBothCarriers : public ::testing::TestWithParam<Carrier> {
protected:
    ScriptedDriver driver;
    Client client{driver, ClientOptions{GetParam(), 2, 4, 5, 20, 60}};
};

TEST_P(ClientOnBothCarriers, CommandRoundTripEchoesOurTagAndReadsEveryPage)
{
    // 1527 bytes of text, more than two 512-byte sectors hold. The closing line feed and carriage
    // return stay in log.text but add no entry after the error line in r.lines.
    driver.reply = std::string(1500, 'a') + "\nError [  22] Bad Command\n\r";
    driver.errors = 5;  // an error count of 5 in the log is no busy answer
    driver.status = 22;
    Reply r = client.command("-c v d=0");
    ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
    EXPECT_EQ(driver.lines_run, (std::vector<std::string>{"-c v d=0"}));
    EXPECT_EQ(r.log.text, driver.reply) << "three pages of text read back";
    EXPECT_TRUE(r.log.complete);
    EXPECT_EQ(r.status(), 22);
    EXPECT_EQ(r.log.error_count, 5);
    EXPECT_EQ(r.lines.back(), "Error [  22] Bad Command");
    EXPECT_EQ(r.busy_answers, 0u);
    // A second command carries a new tag.
    Reply again = client.command("-h");
    ASSERT_EQ(again.outcome, Outcome::Ok);
    // Compares the first id byte alone, so two commands in a row must already differ there.
    EXPECT_NE(again.log.tag.id[0], r.log.tag.id[0]);
}

TEST_P(ClientOnBothCarriers, BusyIsRetriedWithGrowingPausesThenGivenBack)
{
    // Three busy answers use up three of the four tries; the fourth send runs the command. That
    // gives three pauses, each twice the one before.
    driver.busy_left = 3;
    Reply r = client.command("-h");
    ASSERT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.busy_answers, 3u);
    EXPECT_EQ(driver.lines_run.size(), 1u) << "a busy answer ran nothing";
    EXPECT_EQ(driver.pauses_ms, (std::vector<uint32_t>{5, 10, 20}));
    driver.pauses_ms.clear();
    driver.busy_left = 100;
    r = client.command("-h");
    EXPECT_EQ(r.outcome, Outcome::Busy);
    EXPECT_EQ(r.busy_answers, 4u) << "four sends, then busy goes back to the caller";
    EXPECT_EQ(driver.pauses_ms, (std::vector<uint32_t>{5, 10, 20})) << "capped at 20 ms, no pause after the last";
    EXPECT_EQ(driver.lines_run.size(), 1u);
}

TEST_P(ClientOnBothCarriers, RefusalsAndForeignRepliesAreNotReadAsReplies)
{
    driver.steal_tag = true;
    Reply stolen = client.command("-h");
    EXPECT_EQ(stolen.outcome, Outcome::NotOurReply);
    EXPECT_TRUE(stolen.outcome_unknown()) << "the command ran; its reply is gone";
    driver.steal_tag = false;
    // The first page was ours; the text read after another sender's write is not.
    driver.reply = std::string(1500, 'a') + "\n";
    // The text needs more than one read, so the tag changes while the client is still collecting
    // it.
    driver.steal_after_read = true;
    EXPECT_EQ(client.command("-h").outcome, Outcome::NotOurReply);
    driver.refuse_with = 0x04;
    Reply r = client.command("-h");
    EXPECT_EQ(r.outcome, Outcome::Refused);
    EXPECT_EQ(r.srb_status, 0x04);
    // refuse_with is still set, so anything sent would come back as Refused. BadRequest therefore
    // shows that the overlong line and the sector counts 0 and kMaxSectors + 1 are stopped before
    // sending.
    EXPECT_EQ(client.command(std::string(kLineMax + 1, 'x')).outcome, Outcome::BadRequest);
    EXPECT_EQ(client.read_log(kLogCommand, 0, 0).outcome, Outcome::BadRequest);
    EXPECT_EQ(client.read_log(kLogCommand, 0, kMaxSectors + 1).outcome, Outcome::BadRequest);
}

// Where a command's round trip breaks decides what may be said of it: before its page reached the driver
// it did not run; once the page was sent without an answer, or taken, its outcome is unknown, never "not
// run", since only its effects can tell.
TEST_P(ClientOnBothCarriers, ARoundTripBrokenAfterThePageWasSentLeavesTheOutcomeUnknown)
{
    struct Case {
        const char* what;
        uint32_t fail_at;  // 1 the write, 2 the read of the reply
        uint8_t fail_with;
        uint32_t busy_left;
        bool busy_reads;
        Outcome outcome;
        Reach reach;
    };
    const Case cases[] = {
        {"write never delivered", 1, kSrbNotDelivered, 0, false, Outcome::NotDelivered, Reach::None},
        {"write refused by the carrier", 1, 0x04, 0, false, Outcome::Refused, Reach::None},
        {"write answered busy to every try", 0, 0, 100, false, Outcome::Busy, Reach::None},
        {"no answer to the write", 1, kSrbNoAnswer, 0, false, Outcome::Lost, Reach::Maybe},
        {"no answer to the read", 2, kSrbNoAnswer, 0, false, Outcome::Lost, Reach::Taken},
        {"read not delivered", 2, kSrbNotDelivered, 0, false, Outcome::NotDelivered, Reach::Taken},
        {"read answered busy to every try", 0, 0, 0, true, Outcome::Busy, Reach::Taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh driver for each row, since the request count that fail_at is compared with and
        // lines_run both accumulate.
        ScriptedDriver d;
        d.fail_at = c.fail_at;
        d.fail_with = c.fail_with;
        d.busy_left = c.busy_left;
        d.busy_reads = c.busy_reads;
        Client client{d, ClientOptions{GetParam(), 2, 4, 5, 20, 60}};
        const Reply r = client.command("-d t=0");
        EXPECT_EQ(r.outcome, c.outcome) << to_string(r.outcome);
        EXPECT_EQ(r.reach, c.reach);
        EXPECT_EQ(r.outcome_unknown(), c.reach != Reach::None);
        EXPECT_EQ(r.status(), 0) << "no status is read from a reply that is not the command's";
        // Only Taken means the driver ran the line. For "no answer to the write" the driver fails
        // request 1 before run(), so nothing ran, yet the client sees the same silence as if it
        // had and must report Maybe. For "no answer to the read" request 1 runs the line and
        // request 2 fails, giving Taken.
        EXPECT_EQ(d.lines_run.size(), c.reach == Reach::Taken ? 1u : 0u);
    }
}

// The generator names the runs; GoogleTest requires such names to be unique and free of
// punctuation and blanks.
INSTANTIATE_TEST_SUITE_P(Carriers, ClientOnBothCarriers, ::testing::Values(Carrier::PassThrough, Carrier::Control),
                         [](const auto& info) { return info.param == Carrier::PassThrough ? "PassThrough" : "Control"; });

TEST(MgmtClient, AReplyTheCommandsLunCannotCarryIsReadWithoutALun)
{
    ScriptedDriver driver;
    driver.lun_gone_after_write = true;
    driver.reply = "Deleted tDrive OK\n";
    Client client(driver, ClientOptions{Carrier::PassThrough, 0});
    Reply r = client.command("-d t=0");
    ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Deleted tDrive OK"}));
}

// Replies are told apart by their tags: clients in threads of one program, and programs (a forked child
// stands for one), never draw the same.
TEST(MgmtClient, TagsDifferAcrossThreadsAndPrograms)
{
    // Packs the tag's fields at bit offsets 0, 8, 16, 24 and 40 into one integer, so a tag can go
    // into a set and through the pipe as a single value.
    auto value = [](const Tag& t) {
        return uint64_t{t.id[0]} | uint64_t{t.id[1]} << 8 | uint64_t{t.id[2]} << 16 | uint64_t{t.word16} << 24 |
               uint64_t{t.word18} << 40;
    };
    constexpr int kThreads = 4, kEach = 500;
    // Each thread appends to its own vector, so no lock is needed; the vectors are merged only
    // after every thread has been joined.
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n) drawn[i].push_back(value(next_tag()));
        });
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& d : drawn) all.insert(d.begin(), d.end());
    // 4 threads with 500 tags each make 2000; a single repeated tag would leave the set smaller.
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Forked after the joins, when the threads started here have ended. The child begins with a
    // copy of the parent's memory, including whatever state next_tag() keeps there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uint64_t v = value(next_tag());
        // _exit ends the child without running exit handlers or flushing output buffers copied
        // from the parent, and keeps it from going on with the remaining tests.
        _exit(::write(pipe_fds[1], &v, sizeof v) == sizeof v ? 0 : 1);
    }
    uint64_t theirs = 0;
    ASSERT_EQ(::read(pipe_fds[0], &theirs, sizeof theirs), ssize_t(sizeof theirs));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The parent's first draw since the fork, as the child's was its own first. A counter merely
    // copied by the fork would give both the same number.
    const uint64_t ours = value(next_tag());
    EXPECT_FALSE(all.count(theirs)) << "a child program took a tag the parent used";
    EXPECT_NE(theirs, ours) << "a child program and its parent count from the same number";
}

TEST(MgmtClient, PassThroughNeedsAHostLun)
{
    ScriptedDriver driver;
    Client client(driver, ClientOptions{Carrier::PassThrough, kNoLun});
    EXPECT_EQ(client.command("-h").outcome, Outcome::BadRequest);
    EXPECT_TRUE(driver.lines_run.empty());
}

}  // namespace

namespace {

TEST(MgmtScript, RunsEachLineAndStopsWhereTheDriverWasNotReached)
{
    ScriptedDriver driver;
    ClientOptions o{Carrier::Control};
    o.busy_tries = 2;
    Client client(driver, o);
    std::vector<std::string> seen;
    // Called for the command that stops a script too, not only for those answered with a reply, as
    // the busy case below relies on.
    auto collect = [&](const ScriptLine& line, const Reply&) { seen.push_back(line.text); };
    driver.status = 22;
    ScriptResult r = run_script(client, "# make the drive\n  -h  \n\n-c v d=0\r\n", collect);
    // A nonzero status is the command's own result and does not stop the script: both commands
    // answer 22, both run, and the outcome stays Ok.
    EXPECT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.commands, 2u);
    EXPECT_EQ(r.last_status, 22);
    EXPECT_EQ(driver.lines_run, (std::vector<std::string>{"-h", "-c v d=0"}));
    EXPECT_EQ(r.failed, 2u);
    EXPECT_EQ(r.first_failed.number, 2u);
    // A failure is not hidden by a later success: the first one is kept, with its line.
    driver.lines_run.clear();
    driver.statuses = {0, 1, 22, 0};
    r = run_script(client, "-g c=0\n# note\n-d t=0\n-d t=1\n-g c=0\n", collect);
    EXPECT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.commands, 4u);
    EXPECT_EQ(r.last_status, 0);
    EXPECT_EQ(r.failed, 2u);
    EXPECT_EQ(r.first_failed.number, 3u);
    EXPECT_EQ(r.first_failed.text, "-d t=0");
    EXPECT_EQ(r.first_failed_status, 1);
    driver.statuses.clear();
    driver.status = 0;
    seen.clear();
    // Equals busy_tries, so both sends of -h are answered busy and the script ends there. The
    // command that ended it is counted in r.commands, and -d t=0 is never sent.
    driver.busy_left = 2;
    r = run_script(client, "-h\n-d t=0\n", collect);
    EXPECT_EQ(r.outcome, Outcome::Busy);
    EXPECT_EQ(r.commands, 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"-h"})) << "nothing after the busy command";
    // A command whose page went out without an answer may have run: the script stops there, unknown.
    ScriptedDriver lost;
    lost.fail_at = 3;  // the second command's write
    lost.fail_with = kSrbNoAnswer;
    Client lost_client(lost, o);
    r = run_script(lost_client, "-h\n-d t=0\n-h\n", collect);
    EXPECT_EQ(r.outcome, Outcome::Lost);
    EXPECT_TRUE(r.outcome_unknown);
    // The lost command is counted although the driver never ran it, which is why lines_run holds
    // one line fewer.
    EXPECT_EQ(r.commands, 2u);
    EXPECT_EQ(lost.lines_run, (std::vector<std::string>{"-h"}));
}

TEST(MgmtScript, ALineTheDriverCannotTakeRefusesTheWholeScriptBeforeAnythingIsSent)
{
    const std::string script = "-s c=0 s=1\n"
                               "\t-g c=1\tt=0\n"                        // line 2: a tab inside the line
                               "# caf\xC3\xA9 is a comment\n"
                               "-r c=4 t=0\r\n" +                        // a CRLF line is whole
                               std::string(kLineMax + 1, 'x') + "\n" +   // line 5
                               std::string(kLineMax, 'y') + "\n"         // the limit itself
                               "  -d n=caf\xC3\xA9\n"                   // line 7
                               "   -d t=-1\n"                           // line 8: no number
                               "-s c=1 t=0 s=4294967296\n";            // line 9: beyond the field
    const Script s = read_script(script);
    ASSERT_EQ(s.lines.size(), 8u);
    EXPECT_EQ(s.lines[1].number, 2u);
    EXPECT_EQ(s.lines[1].text, "-g c=1\tt=0");
    EXPECT_EQ(s.lines[2].text, "-r c=4 t=0");
    EXPECT_EQ(s.lines[5].number, 7u);
    EXPECT_EQ(s.faults, (std::vector<std::string>{
                            "line 2: byte 0x09 (tab) at column 8; a command line holds printable ASCII only (0x20-0x7E)",
                            "line 5: 225 characters; a command line holds at most 224",
                            "line 6: no option (a '-' and a letter) within the first 80 characters (the commands are "
                            "-c -d -g -s -i -r, and -h); the driver would do nothing with the line",
                            "line 7: byte 0xC3 (not ASCII) at column 11; a command line holds printable ASCII only "
                            "(0x20-0x7E)",
                            "line 8: column 7: t=-1 is not a number the option takes (a decimal number 0-2147483647); "
                            "the driver would refuse the line",
                            "line 9: column 12: s=4294967296 is not a number the option takes (a decimal number "
                            "0-4294967295); the driver would refuse the line"}));
    ScriptedDriver driver;
    Client client(driver, ClientOptions{Carrier::Control});
    // Counts calls of both callbacks, so 0 shows that neither was told of any line.
    uint32_t heard = 0;
    ScriptResult r = run_script(client, s, [&](const ScriptLine&, const Reply&) { ++heard; },
                                [&](const ScriptLine&) { ++heard; });
    EXPECT_EQ(r.outcome, Outcome::BadRequest);
    EXPECT_EQ(r.commands, 0u);
    EXPECT_EQ(heard, 0u);
    EXPECT_TRUE(driver.lines_run.empty()) << "not even the good lines before the bad one";
    // A program's single line is not split at a line feed: the line feed is refused in it.
    const Script one = single_line_script("-h\n-d t=0");
    ASSERT_EQ(one.lines.size(), 1u);
    EXPECT_EQ(one.faults, (std::vector<std::string>{"line 1: byte 0x0A (line feed) at column 3; a command line "
                                                    "holds printable ASCII only (0x20-0x7E)"}));
}

}  // namespace
