// The management client on the frame's tiered drive: command lines through both carriers into the
// simulated StorPort, the replies read back from the return log, and the busy answers of a parked request.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "decoder.h"
#include "host_rig.h"
#include "lun_range.h"
#include "mgmt_client.h"
#include "qx_exchange.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "simkernel.h"
#include "storport_transport.h"

using namespace pellmor::mgmt;

namespace {

// The help text, line by line, as the command line help is documented.
const std::vector<std::string> kHelpLines = {
    "  -c (create) v (vdisk) r=zz (vmode) d=p1 (pdisks) using whole disk",
    "              v (vdisk) r=zz (vmode) d=p1 (pdisk) b=<base_address> s=<size> partial disk",
    "              t (tdisk) m=xx (tmode) v=v1,v2 (vdisks) i=<init mode>",
    "  -d (delete) t=n (tnum)",
    "              v=n (vdisk)",
    "              d=n (devicenum)",
    "  -g (get parameter) c=<get_code> t=<tnum> v=<vnum> d=<devicenum> p=<pagenum> s=<value>",
    "  -i (init parameter) c=<set_code> d=<devicenum>",
    "  -s (set parameter) c=<set_code> t=<tnum> v=<vnum> d=<devicenum> s=<value>",
    "  -r (reset parameter) c=<reset_code> {t=<tnum>} {s=<value>}",
    "  optional flags:",
    "          f - force",
};

// The return log as the engine holds it: what the client read must be this, byte for byte.
std::string engine_text(HostRig& rig)
{
    const uint8_t* log = rig.root()->user_bufwrite;
    uint32_t length;
    memcpy(&length, log + kHdrTextLength, 4);
    return std::string(reinterpret_cast<const char*>(log + kHeaderBytes), length);
}

void sleep_ms(uint32_t ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<int64_t>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

class ClientOnTheFrame : public ::testing::TestWithParam<Carrier> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.ready()) << rig.failure();
        // The private interface serves log commands once the scan runs.
        VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    }
    void TearDown() override
    {
        EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
        VirtStorDrainScan(rig.ext());
        EXPECT_EQ(nvmetest::firstViolation(), "");
    }
    ClientOptions options(uint8_t lunOrNone)
    {
        ClientOptions o;
        o.carrier = GetParam();
        o.lun = GetParam() == Carrier::PassThrough ? rig.path() : lunOrNone;
        return o;
    }

    HostRig rig;
    StorPortTransport transport{rig.stack().adapter, 1, 0};
};

TEST_P(ClientOnTheFrame, HelpRepliesWithTheDocumentedLines)
{
    Client client(transport, options(kNoLun));
    Reply r = client.command("-h");
    ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome) << " srb " << int(r.srb_status);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.log.error_count, 0);
    EXPECT_EQ(r.log.text, engine_text(rig));
    ASSERT_EQ(r.lines.size(), kHelpLines.size() + 1) << r.log.text;
    EXPECT_NE(r.lines[0].find(" Low Level Command Line Help"), std::string::npos) << r.lines[0];
    EXPECT_EQ(std::vector<std::string>(r.lines.begin() + 1, r.lines.end()), kHelpLines);
}

// The first sector past the rig's tier devices on the member.
uint64_t end_of_tiers(HostRig& rig)
{
    uint64_t end = 0;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; ++v) {
        const vdisk& vd = rig.root()->vdisks[v];
        if (vd.disk_size[0] != 0) end = std::max(end, vd.disk_base[0] + vd.disk_size[0]);
    }
    return end;
}

TEST_P(ClientOnTheFrame, CreateOnTheMemberAndABadCommandReportTheirStatus)
{
    Client client(transport, options(static_cast<uint8_t>(rig.lun()->lun)));
    const uint32_t before = rig.root()->numv;
    const uint32_t member = rig.root()->pdisks[0].num;
    char line[96];
    // No free stretch of the member holds 8000h sectors (the tiers and the metadata hold it): refused, naming
    // the largest, with the command's lines and then the channel's.
    const uint64_t tiers_end = end_of_tiers(rig), meta = rig.root()->pdisks[0].ddf_prihdr;
    snprintf(line, sizeof line, "-c v r=15 d=%u s=%llX", member, static_cast<unsigned long long>(meta - tiers_end + 1));
    Reply r = client.command(line);
    ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
    EXPECT_EQ(r.log.text, engine_text(rig));
    EXPECT_EQ(r.status(), 22);
    EXPECT_EQ(r.log.error_count, 1);
    char largest[128];
    snprintf(largest, sizeof largest, "  Error, pDrive[%u] has no free room of %llX sectors: its largest is %llX sectors at %llX",
             member, static_cast<unsigned long long>(meta - tiers_end + 1), static_cast<unsigned long long>(meta - tiers_end),
             static_cast<unsigned long long>(tiers_end));
    const std::vector<std::string> refusal = {
        "Creating vDrive: mode=15 (left=1) f=0",
        largest,
        "  The way: an s= within it, or a device of it deleted first (-g c=10 lists them)",
        "  Error, pDrive already in use or no initialized disks available (rc=-58)",
        "  (Make sure any new pDrives have been initialized first)",
        "Error [  22] Bad Command",
    };
    ASSERT_GE(r.lines.size(), refusal.size()) << r.log.text;
    EXPECT_EQ(std::vector<std::string>(r.lines.end() - refusal.size(), r.lines.end()), refusal);
    EXPECT_EQ(rig.root()->numv, before);
    // Past the tiers and below the drive's metadata (its page map from the primary header up) there is room
    // (base and size in sectors, upper-case hex).
    const uint64_t base = (end_of_tiers(rig) + 0xFFF) & ~0xFFFull;
    const uint64_t room = (rig.root()->pdisks[0].ddf_prihdr - base) & ~0xFFFull;
    const uint64_t size = std::min<uint64_t>(0x8000, room);
    ASSERT_GT(size, 0u);
    snprintf(line, sizeof line, "-c v r=15 d=%u b=%llX s=%llX", member, static_cast<unsigned long long>(base),
             static_cast<unsigned long long>(size));
    r = client.command(line);
    ASSERT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.log.text, engine_text(rig));
    EXPECT_EQ(r.status(), 0) << r.log.text;
    EXPECT_EQ(r.log.error_count, 0);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "Creating vDrive: mode=15 (left=1) f=0"), r.lines.end())
        << r.log.text;
    EXPECT_EQ(rig.root()->numv, before + 1) << r.log.text;
    // Without a mode nothing is made: the command's line, then the channel's error line.
    r = client.command("-c v d=0");
    ASSERT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.log.text, engine_text(rig));
    EXPECT_EQ(r.status(), 22);
    ASSERT_GE(r.lines.size(), 2u) << r.log.text;
    EXPECT_EQ(r.lines[r.lines.size() - 2], "Error, cannot create vDrive - mode not set (missing r=)");
    EXPECT_EQ(r.lines.back(), "Error [  22] Bad Command");
    EXPECT_EQ(rig.root()->numv, before + 1);
}

TEST_P(ClientOnTheFrame, ReadsTheDirectoryAndTheTestPattern)
{
    Client client(transport, options(kNoLun));
    LogRead dir = client.read_log(kLogDirectory, 0, 1);
    ASSERT_EQ(dir.outcome, Outcome::Ok);
    auto word = [&](size_t n) { return dir.data[2 * n] | (dir.data[2 * n + 1] << 8); };
    EXPECT_EQ(word(0), 1);
    EXPECT_EQ(word(0xAF), 96);
    EXPECT_EQ(word(0xB1), 512);
    LogRead pattern = client.read_log(kLogTestPattern, 63, 2);
    ASSERT_EQ(pattern.outcome, Outcome::Ok);
    EXPECT_EQ(pattern.data[0], 0x3F);
    EXPECT_EQ(pattern.data[511], 0x3F);
}

// The slot held by a request parked behind the deferred-operation mutex: the client hears busy, waits
// and gives up after its tries; freed during the waits, the same command goes through.
TEST_P(ClientOnTheFrame, BusyWhileAnotherRequestIsParked)
{
    VirtualDeviceExtension* ext = rig.ext();
    KeWaitForSingleObject(&ext->DeferredOpMutex, Executive, KernelMode, FALSE, nullptr);
    uint8_t* first = rig.buffer(512);
    Tag other{{0xEE, 0xEE, 0xEE}, 0, 0};
    std::vector<uint8_t> page = build_command_page("-h", other);
    memcpy(first, page.data(), page.size());
    sim::storport::Request q;
    q.path = rig.path();
    q.target = 1;
    auto cdb = build_log_cdb({kAtaWriteLogDmaExt, kLogCommand, 0, 1});
    q.cdb.assign(cdb.begin(), cdb.end());
    q.buffer = first;
    q.length = 512;
    q.srb_flags = SRB_FLAGS_DATA_OUT;
    bool firstDone = false;
    sim::storport::submit(rig.stack().adapter, q, [&](const sim::storport::Completion&) { firstDone = true; });
    for (int i = 0; i < 1000 && __atomic_load_n(&ext->pendingSrb, __ATOMIC_ACQUIRE) == nullptr; ++i) sleep_ms(1);
    ASSERT_NE(ext->pendingSrb, nullptr);

    ClientOptions o = options(kNoLun);
    o.busy_tries = 3;
    Client client(transport, o);
    Reply r = client.command("-h");
    EXPECT_EQ(r.outcome, Outcome::Busy);
    EXPECT_EQ(r.busy_answers, 3u);

    // Let the parked one go during the client's second wait.
    struct Releasing : Transport {
        Transport& inner;
        KMUTEX* mutex;
        uint32_t pauses = 0;
        Releasing(Transport& t, KMUTEX* m) : inner(t), mutex(m) {}
        uint8_t send_cdb(uint8_t p, const std::array<uint8_t, 16>& c, uint8_t* d, uint32_t l, bool in) override
        { return inner.send_cdb(p, c, d, l, in); }
        uint8_t send_control(std::vector<uint8_t>& b) override { return inner.send_control(b); }
        void pause(uint32_t ms) override
        {
            if (++pauses == 2) KeReleaseMutex(mutex, FALSE);
            inner.pause(ms);
        }
    } releasing(transport, &ext->DeferredOpMutex);
    o.busy_tries = 12;
    Client patient(releasing, o);
    r = patient.command("-h");
    ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
    EXPECT_GE(r.busy_answers, 2u);
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(r.lines.size(), kHelpLines.size() + 1);
    EXPECT_EQ(r.log.text, engine_text(rig));
    EXPECT_NE(r.log.tag, other) << "the reply is to our page, not the parked one";
}

// Command lines as the management documentation gives them, with their replies written out by hand: the
// status and the last lines of the return log (the options' echo lines come first). The rig's drive is
// tDrive 0; slot 3 is free. Destructive lines come last.
struct DocumentedLine {
    const char* line;
    int32_t status;
    std::vector<std::string> tail;
};

const DocumentedLine kDocumentedLines[] = {
    {"-r c=5", 11, {"Error [  11] Bad Command"}},
    {"-r c=5 t=9", 22, {"Error [  22] Bad Command"}},
    {"-r c=5 t=3", 75, {"Error, tDrive not defined", "Error [  75] Bad Command"}},
    {"-r c=8 t=0", 22, {"Error, insufficient params - need at least 3. Provided 2", "Error [  22] Bad Command"}},
    {"-r c=4 t=0", 0, {"tDrive[0] promote queue will be reset at next scan period"}},
    {"-r c=4 t=0 f", 0, {"Force reset tDrive[0] promote queue"}},
    {"-r c=14 t=0", 0, {"tDrive[0] promote immediate queue will be reset at next scan period"}},
    {"-r c=14 t=0 f", 0, {"Force reset tDrive[0] promote immediate queue"}},
    {"-r c=12 t=0", 0, {"Resetting tDrive Rigidity Table for tDisk[0] at next scan..."}},
    {"-r c=12 t=0 f", 0,
     {"Resetting tDrive Rigidity Table for tDisk[0] ...", "Updating tDrive DDF VMAP Table for tDisk[0] ..."}},
    {"-r c=5 t=0", 0, {"Reset tDrive[0] promote history"}},
    {"-i c=3 s=0", 22,
     {"Initialize tdrive boot sector ... [0h]", "Error, tdisk ref 0 names no tDrive - not written (-g c=1 t=N shows its tref)",
      "Error [  22] Bad Command"}},
    {"-d t=9", 22, {"Error [  22] Bad Command"}},
    {"-g", 22, {"Error [  22] Bad Command"}},
    {"-c t m=32 v=0,0", 22,
     {"Creating tDrive: mode=32", "Error, cannot create tDrive - found duplicate vDrive number v=0",
      "Error [  22] Bad Command"}},
    {"-c t m=15 v=0,1", 22, {"Command line error, only 2 vDrives provided", "Error [  22] Bad Command"}},
    {"-r c=11 t=0", 71,
     {"Error, tDrive[0] is online - take it offline first",
      "  The way: -s c=121 t=0 takes it offline, -s c=120 t=0 brings it back (docs/operator.md)", "Error [  71] Bad Command"}},
};

TEST_P(ClientOnTheFrame, DocumentedLinesGetTheirDocumentedReplies)
{
    Client client(transport, options(kNoLun));
    for (const DocumentedLine& d : kDocumentedLines) {
        SCOPED_TRACE(d.line);
        Reply r = client.command(d.line);
        ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
        EXPECT_EQ(r.log.text, engine_text(rig));
        EXPECT_EQ(r.status(), d.status) << r.log.text;
        ASSERT_GE(r.lines.size(), d.tail.size()) << r.log.text;
        EXPECT_EQ(std::vector<std::string>(r.lines.end() - d.tail.size(), r.lines.end()), d.tail) << r.log.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Carriers, ClientOnTheFrame, ::testing::Values(Carrier::PassThrough, Carrier::Control),
                         [](const auto& info) { return info.param == Carrier::PassThrough ? "PassThrough" : "Control"; });

// The engine put in pass-through mode (set code 5, the tiered drive taken off the host first: the mode changes
// what the host would read of it) and its configuration imported again (set code 97, after the metadata is
// written with code 99): the member becomes drive 0. Its host path, or -1.
int member_drive_path(HostRig& rig, Client& client)
{
    for (const char* line : {"-s c=99", "-s c=121 t=0", "-s c=5 s=15", "-s c=97 s=1"}) {
        Reply r = client.command(line);
        EXPECT_EQ(r.outcome, Outcome::Ok) << line << ": " << to_string(r.outcome);
        EXPECT_EQ(r.status(), 0) << line << "\n" << r.log.text;
    }
    const tdisk* drive = &rig.root()->tdisks[0];
    EXPECT_EQ(std::string(drive->name, 14), "Quolbex pDisk0");
    for (uint32_t p = 0; p < VIRTSTOR_MAX_PATHS; ++p) {
        const hlun* lun = rig.ext()->hostLun[p];
        if (lun != nullptr && lun->dev_ptr == drive) return int(p);
    }
    return -1;
}

// The member's drive answers INQUIRY and VPD page 80h with the member's own vendor, product, revision and
// serial texts: those the NVMe driver gives for the controller's namespace, not the tiered drive's.
TEST(ClientOnTheFramePassThrough, MemberDriveAnswersWithTheMembersIdentity)
{
    HostRig rig(1u << 23, 0x100000, 1, [](sim::nvme::ControllerConfig& c) {
        c.model = "Acme Member Z9 Solid State";
        c.firmware = "FW7Q2B";
    });
    ASSERT_TRUE(rig.ready()) << rig.failure();
    VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    StorPortTransport transport{rig.stack().adapter, 1, 0};
    // The serial the member gave the layer when it was bound (its own VPD page 80h) and the tiered drive's.
    const std::string memberSerial(rig.root()->pdisks[0].serialnum, 8);
    const std::string tieredSerial(rig.lun()->serialnum, 8);
    ASSERT_NE(memberSerial, tieredSerial);
    Client client(transport, ClientOptions{});
    const int path = member_drive_path(rig, client);
    ASSERT_GE(path, 0) << "the member's drive has no host path";
    auto ask = [&](const std::vector<uint8_t>& cdb) {
        uint8_t* buffer = rig.buffer(96);
        memset(buffer, 0, 96);
        auto c = rig.scsi(cdb, buffer, 96, SRB_FLAGS_DATA_IN, path);
        EXPECT_EQ(SRB_STATUS(c.srb_status), SRB_STATUS_SUCCESS);
        return std::vector<uint8_t>(buffer, buffer + 96);
    };
    auto text = [](const std::vector<uint8_t>& d, size_t at, size_t n) {
        return std::string(d.begin() + at, d.begin() + at + n);
    };
    const std::vector<uint8_t> standard = ask({0x12, 0, 0, 0, 96, 0});
    EXPECT_EQ(text(standard, 8, 8), "NVMe    ");
    EXPECT_EQ(text(standard, 16, 16), "Acme Member Z9 S");
    EXPECT_EQ(text(standard, 32, 4), "7Q2B");
    EXPECT_EQ(text(standard, 36, 8), memberSerial);
    std::vector<uint8_t> serial = ask({0x12, 1, 0x80, 0, 96, 0});
    EXPECT_EQ(serial[1], 0x80);
    EXPECT_EQ(text(serial, 4, 8), memberSerial);
    // Read back by sg3_utils as well.
    const std::string inq = testtools::runDecoder("sg_inq --raw --inhex=", standard);
    EXPECT_NE(inq.find("Product identification: Acme Member Z9 S"), std::string::npos) << inq;
    EXPECT_NE(inq.find("Product revision level: 7Q2B"), std::string::npos) << inq;
    serial.resize(4 + serial[3]);
    const std::string vpd = testtools::runDecoder("sg_vpd --raw --inhex=", serial);
    EXPECT_NE(vpd.find("Unit serial number: " + memberSerial.substr(0, memberSerial.find_last_not_of(' ') + 1)),
              std::string::npos)
        << vpd;
    EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
    VirtStorDrainScan(rig.ext());
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// The member's drive refuses requests past its end as the tiered drive does: as a disk refuses them.
TEST(ClientOnTheFramePassThrough, MemberDriveRefusesRequestsPastItsEnd)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    StorPortTransport transport{rig.stack().adapter, 1, 0};
    Client client(transport, ClientOptions{});
    const int path = member_drive_path(rig, client);
    ASSERT_GE(path, 0) << "the member's drive has no host path";
    const hlun* lun = rig.ext()->hostLun[path];
    uint8_t* buffer = rig.buffer(2 * lunrange::kBlock);
    const lunrange::Send send = [&](const lunrange::Bytes& cdb, uint8_t* data, uint32_t length, uint32_t flags) {
        return rig.scsi(cdb, data, length, flags, path);
    };
    lunrange::expect_refusals(send, lun->size, buffer);
    EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
    VirtStorDrainScan(rig.ext());
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// A client over the drive's own LUN (ATA PASS-THROUGH).
ClientOptions pass_through(HostRig& rig)
{
    ClientOptions o;
    o.carrier = Carrier::PassThrough;
    o.lun = rig.path();
    return o;
}

// Before the scan runs the private interface answers busy: the client gives that back after its tries.
TEST(ClientOnTheFrameEarly, ControlCarrierBusyUntilTheScanRuns)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    StorPortTransport transport{rig.stack().adapter, 1, 0};
    ClientOptions o;
    o.busy_tries = 2;
    Client client(transport, o);
    Reply r = client.command("-h");
    EXPECT_EQ(r.outcome, Outcome::Busy);
    EXPECT_EQ(r.busy_answers, 2u);
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// A command that waits half a minute of virtual time for the scan: the recovery-info reset while a
// metadata update is pending and no scan serves it. It completes through its client with its time-out
// reply, while a second client hears busy and retries until the first is done; with force it writes at once.
TEST(ClientOnTheFrameLong, ALongCommandCompletesAndAnotherClientRetriesUntilItIsDone)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    StorPortTransport transport{rig.stack().adapter, 1, 0};
    ClientOptions o = pass_through(rig);
    qx_stat_put(rig.root()->tiering, uint8_t{1});  // an update counts as pending while tiering is on
    const uint64_t start = sim::now();
    Reply waited;
    const sim::ThreadId first = sim::spawn([&] { waited = Client(transport, o).command("-r c=13 t=0"); });
    for (int i = 0; i < 1000 && __atomic_load_n(&rig.ext()->pendingSrb, __ATOMIC_ACQUIRE) == nullptr; ++i) sleep_ms(1);
    ASSERT_NE(rig.ext()->pendingSrb, nullptr);
    ClientOptions patient = o;
    patient.busy_tries = 100;
    patient.backoff_max_ms = 1000;
    Reply help = Client(transport, patient).command("-h");
    ASSERT_TRUE(sim::join(first));
    EXPECT_GE(sim::now() - start, 30 * sim::kSecond);
    ASSERT_EQ(waited.outcome, Outcome::Ok) << to_string(waited.outcome);
    EXPECT_EQ(waited.status(), 101) << waited.log.text;
    const std::vector<std::string> tail = {"Warning, timed out waiting for metadata to update ...",
                                           "Error [ 101] Bad Command"};
    ASSERT_GE(waited.lines.size(), tail.size()) << waited.log.text;
    EXPECT_EQ(std::vector<std::string>(waited.lines.end() - tail.size(), waited.lines.end()), tail);
    ASSERT_EQ(help.outcome, Outcome::Ok) << to_string(help.outcome);
    EXPECT_GE(help.busy_answers, 10u) << "the second client waited the first one out";
    EXPECT_EQ(help.lines.size(), kHelpLines.size() + 1);
    // Forced, the counter record is written now.
    const uint64_t forcedAt = sim::now();
    Reply forced = Client(transport, o).command("-r c=13 t=0 f");
    ASSERT_EQ(forced.outcome, Outcome::Ok);
    EXPECT_EQ(forced.status(), 0) << forced.log.text;
    EXPECT_LT(sim::now() - forcedAt, 5 * sim::kSecond);
    ASSERT_FALSE(forced.lines.empty());
    EXPECT_EQ(forced.lines.back(), "Updating tDrive[0] vmap recovery info metadata");
    qx_stat_put(rig.root()->tiering, uint8_t{0});
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

}  // namespace

namespace {

// With the drive's promotes on, the page-map checks (94 all members, 96 one member) wait for the scan
// pass's own check: before the scan runs they answer busy once their limit has gone by, and with the scan
// running its next pass checks and they report.
TEST(ClientOnTheFrameLong, PageMapChecksAnswerWithinTheirLimits)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    StorPortTransport transport{rig.stack().adapter, 1, 0};
    ClientOptions o = pass_through(rig);
    Client client(transport, o);
    ASSERT_EQ(qx_ddf_update_all(rig.root()), 0) << "the members' metadata as the creation leaves it";
    rig.root()->run = 1;  // the engine runs, as after its start-up
    qx_stat_put(rig.root()->tiering, uint8_t{1});
    qx_set_tdisk_promotes(rig.drive(), 1);
    struct Case {
        const char* line;
        uint64_t limit_s;
    };
    const Case cases[] = {{"-s c=94 t=0", 20}, {"-s c=96 t=0 d=0", 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const uint64_t start = sim::now();
        Reply r = client.command(c.line);
        const uint64_t waited = sim::now() - start;
        ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
        EXPECT_EQ(r.status(), 16) << r.log.text;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.front(), "tDisk[0] chk vmap did not complete within specific time- try again");
        // The engine's clock counts timer ticks: its limit may end up to a tick before the host's reading.
        EXPECT_GE(waited + sim::kSecond / 10, c.limit_s * sim::kSecond);
        EXPECT_LT(waited, (c.limit_s + 2) * sim::kSecond);
    }
    VirtStorArmScanTimer(rig.ext(), rig.root()->timer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const uint64_t start = sim::now();
        Reply r = client.command(c.line);
        ASSERT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
        EXPECT_EQ(r.status(), 0) << r.log.text;
        EXPECT_NE(r.log.text.find("tDisk[0] vmaps validated OK on pDisk[0]"), std::string::npos) << r.log.text;
        EXPECT_LT(sim::now() - start, 3ull * rig.root()->timer * 10000) << "the next pass checked";
    }
    EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
    VirtStorDrainScan(rig.ext());
    qx_set_tdisk_promotes(rig.drive(), 0);
    qx_stat_put(rig.root()->tiering, uint8_t{0});
    EXPECT_EQ(nvmetest::firstViolation(), "");
}


// A management command that waits must not fail the host's flushes: each code that waits (85 and 86 for the
// scan pass's metadata update, 91 and 95 for promotion to stop) is made to wait for seconds, longer than the
// port retries a busy request, beside a writer that flushes after every write and flushers that send several
// flushes at once. Every write and flush succeeds while the command waits, the command answers, and the drive
// holds what was written.
TEST(ClientOnTheFrameLong, FlushesGoThroughWhileACommandWaits)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    ASSERT_EQ(qx_ddf_update_all(rig.root()), 0) << "the members' metadata as the creation leaves it";
    rig.root()->run = 1;
    qx_stat_put(rig.root()->tiering, uint8_t{1});
    tdisk* td = rig.drive();
    qx_set_tdisk_promotes(td, 1);
    StorPortTransport transport{rig.stack().adapter, 1, 0};
    ClientOptions o = pass_through(rig);
    constexpr uint32_t kBlocks = 8, kPageBlocks = 2048, kSpan = 10 * kPageBlocks, kHoldMs = 3000;
    std::vector<uint32_t> written(kSpan, 0);  // per block: the write that put it there, 0 none
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> flushes{0}, failures{0};
    uint8_t* out = rig.buffer(kBlocks * 512);
    const sim::ThreadId writer = sim::spawn([&] {
        for (uint32_t write = 1; !stop; write++) {
            const uint32_t lba = (write * (kPageBlocks + kBlocks)) % (kSpan - kBlocks);
            for (uint32_t b = 0; b < kBlocks; b++) memset(out + b * 512, 0, 512), memcpy(out + b * 512, &write, 4);
            if (SRB_STATUS(rig.rw(true, lba, kBlocks, out).srb_status) != SRB_STATUS_SUCCESS) failures++;
            for (uint32_t b = 0; b < kBlocks; b++) written[lba + b] = write;
            const uint8_t flush = SRB_STATUS(rig.scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, 0).srb_status);
            if (flush != SRB_STATUS_SUCCESS) failures++, ADD_FAILURE() << "flush answered SRB status " << int(flush);
            flushes++;
            sleep_ms(2);
        }
    });
    constexpr int kFlushers = 4;  // flushes outstanding together, beside the writer's
    std::vector<sim::ThreadId> flushers;
    for (int f = 0; f < kFlushers; ++f) {
        flushers.push_back(sim::spawn([&, f] {
            sleep_ms(f);
            while (!stop) {
                const uint8_t flush = SRB_STATUS(rig.scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, 0).srb_status);
                if (flush != SRB_STATUS_SUCCESS) failures++, ADD_FAILURE() << "flush answered SRB status " << int(flush);
                flushes++;
                sleep_ms(1);
            }
        }));
    }
    struct Case {
        const char* line;
        bool scanUpdate;  // waits for the pass's metadata update; else for an exchange in progress to end
    };
    const Case cases[] = {{"-s c=85 t=0 p=4 v=0,1 e=6 n=2 m=2 s=0 f", true},
                          {"-s c=86 t=0 p=4 e=6 n=2 m=2 s=0 f", true},
                          {"-s c=91 t=0", false},
                          {"-s c=95 t=0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        qx_set_tdisk_promotes(td, 1);
        std::atomic<bool> exchanging{false};
        sim::ThreadId exchange = 0;
        if (!c.scanUpdate) {
            exchange = sim::spawn([&] {
                if (!qx_promote_take_active(td)) return;
                exchanging = true;
                sleep_ms(kHoldMs);
                qx_promote_release_active(td);
            });
            for (int i = 0; i < 100 && !exchanging; ++i) sleep_ms(1);
            ASSERT_TRUE(exchanging);
        }
        const uint32_t flushesBefore = flushes;
        const uint64_t start = sim::now();
        Reply r;
        const sim::ThreadId command = sim::spawn([&] { r = Client(transport, o).command(c.line); });
        if (c.scanUpdate) {
            // The update is posted with the scan stopped; the pass that serves it takes its time.
            for (int i = 0; i < 1000 && __atomic_load_n(&rig.root()->update_meta_full, __ATOMIC_ACQUIRE) == 0; ++i)
                sleep_ms(1);
            __atomic_store_n(&HostRigPassDelayMs, kHoldMs, __ATOMIC_SEQ_CST);
            VirtStorRearmScan(rig.ext(), rig.root()->timer);
        }
        ASSERT_TRUE(sim::join(command));
        if (c.scanUpdate) {
            __atomic_store_n(&HostRigPassDelayMs, 0u, __ATOMIC_SEQ_CST);
            EXPECT_TRUE(VirtStorStopScan(rig.ext(), VIRTSTOR_SCAN_STOP_WAIT_MS));
            VirtStorDrainScan(rig.ext());
        } else {
            EXPECT_TRUE(sim::join(exchange));
        }
        EXPECT_GE(sim::now() - start, uint64_t(kHoldMs) * 10000) << "the command waited";
        EXPECT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
        EXPECT_EQ(r.status(), 0) << r.log.text;
        EXPECT_GT(flushes - flushesBefore, 10u) << "the host flushed while the command waited";
    }
    stop = true;
    ASSERT_TRUE(sim::join(writer));
    for (sim::ThreadId f : flushers) ASSERT_TRUE(sim::join(f));
    EXPECT_EQ(failures, 0u);
    uint8_t* in = rig.buffer(kPageBlocks * 512);
    for (uint32_t lba = 0; lba < kSpan; lba += kPageBlocks) {
        ASSERT_EQ(SRB_STATUS(rig.rw(false, lba, kPageBlocks, in).srb_status), SRB_STATUS_SUCCESS);
        for (uint32_t b = 0; b < kPageBlocks; b++) {
            uint32_t found;
            memcpy(&found, in + b * 512, 4);
            if (written[lba + b] != 0) {
                ASSERT_EQ(found, written[lba + b]) << "block " << lba + b;
            }
        }
    }
    qx_set_tdisk_promotes(td, 0);
    qx_stat_put(rig.root()->tiering, uint8_t{0});
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

// The member read check (set code 111) reads back to back for s= ms without sleeping: the host's flushes
// beside it go through between its reads, each answered long before the check ends.
TEST(ClientOnTheFrameLong, FlushesGoThroughWhileAReadCheckRuns)
{
    HostRig rig;
    ASSERT_TRUE(rig.ready()) << rig.failure();
    StorPortTransport transport{rig.stack().adapter, 1, 0};
    ClientOptions o = pass_through(rig);
    // Each read of the member takes a millisecond, so that the check's time goes by on the virtual clock.
    sim::nvme::FaultRule slowReads;
    slowReads.queue = sim::nvme::FaultRule::Queue::kIo;
    slowReads.opcode = 0x02;
    slowReads.action = sim::nvme::FaultRule::Action::kDelay;
    slowReads.delay = sim::kVTimePerMs;
    rig.stack().controller->add_fault(slowReads);
    constexpr uint32_t kCheckMs = 1000;
    std::atomic<bool> running{true};
    std::atomic<uint32_t> flushes{0}, failures{0};
    uint64_t slowest = 0;
    Reply r;
    const uint64_t start = sim::now();
    const sim::ThreadId command = sim::spawn([&] {
        r = Client(transport, o).command("-s c=111 d=0 s=" + std::to_string(kCheckMs) + " m=1");
        running = false;
    });
    const sim::ThreadId flusher = sim::spawn([&] {
        sleep_ms(10);  // the check is reading
        while (running) {
            const uint64_t asked = sim::now();
            const uint8_t flush = SRB_STATUS(rig.scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, 0).srb_status);
            if (!running) break;  // answered with the check's end: not counted
            if (flush != SRB_STATUS_SUCCESS) failures++;
            flushes++;
            slowest = std::max(slowest, sim::now() - asked);
            sleep_ms(5);
        }
    });
    ASSERT_TRUE(sim::join(command));
    ASSERT_TRUE(sim::join(flusher));
    // The engine's clock counts timer ticks: its end may come up to a tick before the host's reading.
    EXPECT_GE(sim::now() - start + 100 * sim::kMillisecond, uint64_t(kCheckMs) * sim::kMillisecond) << "ran its time";
    EXPECT_EQ(r.outcome, Outcome::Ok) << to_string(r.outcome);
    EXPECT_EQ(r.status(), 0) << r.log.text;
    EXPECT_NE(r.log.text.find("Measured IOPS = "), std::string::npos) << r.log.text;
    EXPECT_GT(flushes.load(), 10u) << "flushes answered while the check read";
    EXPECT_EQ(failures, 0u);
    EXPECT_LT(slowest, 100ull * sim::kMillisecond) << "a flush waited for most of the check";
    EXPECT_EQ(nvmetest::firstViolation(), "");
}

}  // namespace
