// A failure the machine sees fails its run: a tiered drive that leaves the host, or a request of the
// machine's own that fails, where no management line declared that effect. The declaring lines are the
// machine's to watch; a stand-in reaches the driver behind the watch, as a line whose effect the driver
// does not declare would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_transport.h"
#include "machine.h"
#include "machine_internal.h"
#include "fault_tally.h"
#include "mgmt_client.h"
#include "storport_sim.h"
#include "temp_folder.h"

namespace {

using simmachine::DiskState;

constexpr uint8_t kDriveTarget = 1;

simmachine::Options options_of(std::vector<std::string> words)
{
    words.insert(words.begin(), "simmachine");
    words.insert(words.end(), {"--processors", "2", "--no-trace", "--no-hibernate"});
    simmachine::Options o;
    std::string error;
    bool help = false;
    EXPECT_TRUE(simmachine::parse_options(std::move(words), o, error, help)) << error;
    return o;
}

// A line sent to the driver behind the machine's watch: the machine does not see what it declares.
int unwatched_line(const std::string& line)
{
    sim::Host host(sim::storport::adapters().at(0));
    pellmor::mgmt::HostTransport transport(host, kDriveTarget);
    pellmor::mgmt::ClientOptions co;
    co.carrier = pellmor::mgmt::Carrier::Control;
    pellmor::mgmt::Client client(transport, co);
    const pellmor::mgmt::Reply r = client.command(line);
    return r.outcome == pellmor::mgmt::Outcome::Ok ? r.status() : -1;
}

// Runs a management session on the images, its output kept.
int session(const std::string& images, const std::function<void(simmachine::ManagementAccess&)>& lines,
            std::string& output)
{
    testing::internal::CaptureStdout();
    const int rc = simmachine::run_management(options_of({"--images", images}), [&](simmachine::ManagementAccess& a) {
        lines(a);
        return int(simmachine::kExitPassed);
    });
    output = testing::internal::GetCapturedStdout();
    return rc;
}

// Taken off the host by the operator's own line (declared: the host's effect), tdrive1 is said so and the
// session passes; the same line behind the watch leaves tdrive1 gone where nothing declared it, and the
// session fails, naming the drive. Either way the next start finds both drives and checks every block.
TEST(Verdict, ADriveOffTheHostFailsTheSessionUnlessALineDeclaredIt)
{
    const testsupport::TempFolder folder("verdict-host");
    const std::string images = folder / "images";
    ASSERT_EQ(simmachine::run_machine(options_of({"--images", images, "--fresh", "--drives", "2", "--ios", "20"})),
              simmachine::kExitPassed);
    std::string out;
    EXPECT_EQ(session(images, [](simmachine::ManagementAccess& a) {
                  pellmor::mgmt::ClientOptions co;
                  co.carrier = pellmor::mgmt::Carrier::Control;
                  EXPECT_EQ(pellmor::mgmt::Client(a.transport, co).command("-s c=121 t=1").status(), 0);
              }, out),
              simmachine::kExitPassed)
        << out;
    EXPECT_NE(out.find("is off the host after the management line \"-s c=121 t=1\", which declared that"),
              std::string::npos)
        << out;

    EXPECT_EQ(session(images, [](simmachine::ManagementAccess&) { EXPECT_EQ(unwatched_line("-s c=121 t=1"), 0); }, out),
              simmachine::kExitFailed)
        << out;
    EXPECT_NE(out.find("FAILED: tdrive1 (serial \""), std::string::npos) << out;
    EXPECT_NE(out.find("blocks) left the host under the management lines, and none declared that"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("FAILED: tdrive0"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(simmachine::run_machine(options_of({"--images", images, "--ios", "20", "--seed", "2"})),
              simmachine::kExitPassed);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("checked 491520 blocks (0 in doubt, 0 torn across sectors)"), std::string::npos) << out;
}

// The machine's own requests that fail after its workload: each disk's count since a point, and the run
// failed for each that has more where no rule nor line explains them (a removal, a line of the host's
// effect while the drive is off the host); a drive already said gone is not said again.
TEST(Verdict, FailedRequestsNoLineExplainsFailTheRun)
{
    const simmachine::Options o = options_of({"--images", "unused"});
    simmachine::Run run{.o = o};
    simmachine::Rig rig;
    for (const char* name : {"tdrive0", "tdrive1", "tdrive2", "tdrive3"}) {
        auto d = std::make_shared<DiskState>();
        d->name = name;
        d->identity = std::string("serial-") + name;
        rig.disks.push_back(d);
    }
    rig.disks[1]->removed_by = "-d t=1";
    rig.disks[2]->left_by = "-s c=121 t=2";
    rig.disks[2]->off_host = [] { return true; };
    rig.disks[3]->left_by = "-s c=120 t=3";  // a line of the host's effect, the drive still there
    rig.disks[3]->off_host = [] { return false; };
    const std::vector<uint64_t> before = simmachine::unexplained_failures(rig);
    sim::HostStatus busy;
    busy.srb_status = SRB_STATUS_BUSY;
    for (auto& d : rig.disks)
        for (int i = 0; i < 2; i++)
            simmachine::note_failure(*d, "flush of " + d->name, busy, false, simmachine::Below{});
    testing::internal::CaptureStdout();
    simmachine::fail_unexplained(run, rig, before, run.tally.failures(), "while the machine served");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(run.failures.size(), 2u) << out;
    EXPECT_EQ(run.failures[0].rfind("tdrive0 (serial \"serial-tdrive0\"): 2 of its host requests failed while the "
                                    "machine served, and no management line declared",
                                    0),
              0u)
        << run.failures[0];
    EXPECT_EQ(run.failures[1].rfind("tdrive3 (serial \"serial-tdrive3\"): 2 of its host requests failed", 0), 0u)
        << run.failures[1];
    // No rule failed a member's request meanwhile: the run says none did.
    EXPECT_EQ(run.failures[0].find("fault rules"), std::string::npos) << run.failures[0];
    EXPECT_NE(out.find("failed as the operator asked: flush of tdrive2 (\"-s c=121 t=2\" took the drive off the host)"),
              std::string::npos)
        << out;
    rig.disks[0]->vanished = true;
    run.failures.clear();
    const std::vector<uint64_t> again = simmachine::unexplained_failures(rig);
    simmachine::note_failure(*rig.disks[0], "flush of tdrive0", busy, false, simmachine::Below{});
    testing::internal::CaptureStdout();
    simmachine::fail_unexplained(run, rig, again, run.tally.failures(), "again");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(run.failures.empty());
}

// A member's flush the rules failed earlier in the run explains a save that fails at the stop (the
// shutdown saves on every member, the flush of a drive on its own): said so, even where the rules fail
// nothing more meanwhile. A read they failed explains nothing there.
TEST(Verdict, AFlushTheRulesFailedBeforeExplainsASaveFailedAtTheStop)
{
    for (const char* rule : {"nvme0n1:flush:all:write-fault", "nvme0n1:read:all:read-error"}) {
        SCOPED_TRACE(rule);
        const simmachine::Options o = options_of({"--images", "unused", "--faults", rule});
        simmachine::Run run{.o = o};
        auto member = std::make_shared<sim::FaultInjectStorage>(std::make_shared<sim::MemoryStorage>(512, 64));
        run.tally.arm("nvme0n1", member);
        run.tally.enter("workload");
        uint8_t block[512] = {};
        const bool fired = !member->flush().ok() || !member->read(0, 1, block).ok();  // the rule's one request
        EXPECT_TRUE(fired);
        simmachine::Rig rig;
        auto d = std::make_shared<DiskState>();
        d->name = "tdrive1";
        d->identity = "serial-tdrive1";
        rig.disks.push_back(d);
        const std::vector<uint64_t> before = simmachine::unexplained_failures(rig);
        const uint64_t rules_before = run.tally.failures();
        run.tally.enter(simmachine::kShutdownStage);
        sim::HostStatus failed;
        failed.srb_status = SRB_STATUS_ERROR;
        simmachine::note_failure(*d, "shutdown request to tdrive1", failed, true, simmachine::Below{0, simmachine::kAnyOp, true});
        testing::internal::CaptureStdout();
        simmachine::fail_unexplained(run, rig, before, rules_before, "as the machine stopped");
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(run.failures.size(), 1u);
        const bool flush = std::string(rule).find(":flush:") != std::string::npos;
        EXPECT_EQ(run.failures[0].find("; the fault rules failed 1 flushes of the members in this run (a save that "
                                       "reaches such a member may fail from then on) and 0 requests of the members "
                                       "meanwhile") != std::string::npos,
                  flush)
            << run.failures[0];
        EXPECT_EQ(run.failures[0].find("fault rules") != std::string::npos, flush) << run.failures[0];
    }
}

}  // namespace

// A disk's shutdown has the engine save on every member: where the rules failed a request of another
// member in the shutdown, the disk's failed shutdown is theirs; where they failed none, it is the
// driver's own and fails the run. A failure outside the shutdown counts only the disk's own members.
TEST(Verdict, AShutdownFailedByTheRulesOnAnyMemberIsTheirs)
{
    sim::FaultInjectStorage::Rule flush_error;
    flush_error.op = sim::IoOp::kFlush;
    flush_error.status = sim::IoStatus::kReadError;
    const struct {
        const char* stage;
        bool fired_elsewhere;
        bool drivers;  // the run fails, naming the driver
    } cases[] = {
        {simmachine::kShutdownStage, true, false},
        {simmachine::kShutdownStage, false, true},
        {"workload", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.fired_elsewhere ? ", fired on the other member" : ", fired nowhere"));
        simmachine::FaultTally tally({simmachine::FaultOption{"nvme1n1:flush:all:read-error", "nvme1n1", flush_error}});
        auto fast = std::make_shared<sim::FaultInjectStorage>(std::make_shared<sim::MemoryStorage>(512, 64));
        auto slow = std::make_shared<sim::FaultInjectStorage>(std::make_shared<sim::MemoryStorage>(512, 64));
        tally.arm("nvme0n1", fast);
        tally.arm("nvme1n1", slow);
        auto device = std::make_shared<DiskState>();
        device->name = "vdrive1";
        tally.watch(device, {"nvme0n1"});
        tally.enter(c.stage);
        if (c.fired_elsewhere) {
            EXPECT_FALSE(slow->flush().ok());
        }
        EXPECT_TRUE(fast->flush().ok());
        device->failed_total++;
        tally.end_boot();
        std::vector<std::string> lines, failures;
        tally.report(true, true, lines, failures);
        bool drivers = false;
        for (const std::string& f : failures)
            drivers = drivers || f.find("vdrive1: the host saw 1 of its requests fail") != std::string::npos;
        EXPECT_EQ(drivers, c.drivers) << testing::PrintToString(failures);
    }
}

// A host request's failure is the rules' only where they failed a member request of its own: one on its
// disk's members, while it was in flight, of an operation it makes below, that no other failure claimed
// first. A host flush also fails on a member whose flush they failed before, until a flush of that member
// is done (the driver refuses them while its cache may have lost writes). Everything else counts against the run, however much the rules did elsewhere.
TEST(Verdict, AHostFailureIsTheRulesOnlyWhereTheyFailedItsOwnMemberRequest)
{
    using sim::IoOp;
    const struct {
        const char* what;
        std::vector<std::pair<std::string, IoOp>> fires;  // at 100, in order
        simmachine::Below below;                           // of the host failures, each in turn
        std::vector<bool> injected;
        std::vector<std::pair<std::string, uint64_t>> flushed{};  // member flushes done, and when
    } cases[] = {
        {"its own write", {{"ahci1p0", IoOp::kWrite}}, simmachine::below_of(false, false, 8, 90), {true}},
        {"one fire, two failures", {{"ahci1p0", IoOp::kWrite}}, simmachine::below_of(false, false, 8, 90), {true, false}},
        {"two fires, two failures", {{"ahci1p0", IoOp::kWrite}, {"nvme0n1", IoOp::kWrite}},
         simmachine::below_of(false, false, 8, 90), {true, true, false}},
        {"fired before it was issued", {{"ahci1p0", IoOp::kWrite}}, simmachine::below_of(false, false, 8, 101), {false}},
        {"a write fire, a read failed", {{"ahci1p0", IoOp::kWrite}}, simmachine::below_of(true, false, 8, 90), {false}},
        {"another disk's member", {{"nvme2n1", IoOp::kWrite}}, simmachine::below_of(false, false, 8, 90), {false}},
        {"the shutdown saves on every member", {{"nvme2n1", IoOp::kWrite}}, simmachine::Below{90, simmachine::kAnyOp, true, true},
         {true}},
        {"a flush failed before: flushes refused", {{"nvme0n1", IoOp::kFlush}}, simmachine::below_of(false, false, 0, 200),
         {true, true}},
        {"a flush failed before, one done since: not refused", {{"nvme0n1", IoOp::kFlush}},
         simmachine::below_of(false, false, 0, 200), {false}, {{"nvme0n1", 150}}},
        {"a flush done since on another member", {{"nvme0n1", IoOp::kFlush}}, simmachine::below_of(false, false, 0, 200),
         {true}, {{"ahci1p0", 150}}},
        {"a flush done in the refused one's own window", {{"nvme0n1", IoOp::kFlush}},
         simmachine::below_of(false, false, 0, 200), {true}, {{"nvme0n1", 250}}},
        {"a shutdown after a failed flush and one done since", {{"nvme2n1", IoOp::kFlush}},
         simmachine::Below{200, simmachine::kAnyOp, true, true}, {false}, {{"nvme2n1", 150}}},
        {"a flush failed before: writes are not", {{"nvme0n1", IoOp::kFlush}}, simmachine::below_of(false, false, 8, 200),
         {false}},
        {"an unmap's map write", {{"nvme0n1", IoOp::kWrite}}, simmachine::below_of(false, true, 8, 100), {true}},
    };
    sim::HostStatus failed;
    failed.srb_status = SRB_STATUS_ERROR;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<simmachine::FireLog>();
        for (const auto& [member, op] : c.fires)
            log->failed(member, op, 100);
        for (const auto& [member, at] : c.flushed)
            log->flushed(member, at);
        DiskState d;
        d.name = "tdrive0";
        d.rules_failed_own = simmachine::own_failures(log, {"nvme0n1", "ahci1p0"});
        uint64_t real = 0;
        for (size_t i = 0; i < c.injected.size(); i++) {
            bool injected = false;
            simmachine::note_failure(d, "request of tdrive0", failed, true, c.below, &injected);
            EXPECT_EQ(injected, c.injected[i]) << "failure " << i;
            real += c.injected[i] ? 0 : 1;
        }
        EXPECT_EQ(d.failed_not_injected, real);
    }
}
