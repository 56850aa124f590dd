// Configuration changes through the management client survive a restart: each step runs its command
// lines in a machine booted from the images, records the configuration the engine holds, and the next
// boot on the same images must find the same one. Steps: create, then each delete form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine.h"
#include "machine_options.h"
#include "mgmt_client.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "temp_folder.h"
#include "virtstor.h"

using namespace pellmor::mgmt;

namespace {

// What a restart must find again: drives online, tier devices present, the states of members with metadata
// and where their primary headers lie (the records of a change must be where the anchor leads the scan).
struct Config {
    std::vector<uint32_t> drives, vdrives, pdrive_states;
    std::vector<uint64_t> headers;
    bool operator==(const Config&) const = default;
};

std::string show(const Config& c)
{
    auto list = [](const std::vector<uint32_t>& v) {
        std::string s;
        for (uint32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
        return "[" + s + "]";
    };
    std::string headers;
    for (uint64_t h : c.headers) headers += (headers.empty() ? "" : ",") + std::to_string(h);
    return "tDrives " + list(c.drives) + " vDrives " + list(c.vdrives) + " pDrive states " + list(c.pdrive_states) +
           " primary headers [" + headers + "]";
}

Config engine_config()
{
    Config c;
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    if (z == nullptr) return c;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
        if (z->tdisks[t].status == QX_TD_ONLINE) c.drives.push_back(t);
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        if (z->vdisks[v].status != QX_VD_STATUS_NONE) c.vdrives.push_back(v);
    // A member taken out is a blank disk to the next boot: only members with metadata count.
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
        if (z->pdisks[p].status != QX_PD_BOUND && z->pdisks[p].status != QX_PD_UNUSED) {
            c.pdrive_states.push_back(z->pdisks[p].status);
            c.headers.push_back(z->pdisks[p].ddf_prihdr);
        }
    return c;
}

using qxmgmt_test::machine_options;

struct Step {
    const char* what;
    Carrier carrier;
    std::vector<const char*> lines;
    size_t drives, vdrives, members;  // what the engine holds afterwards
    bool layout_of_first = false;     // the members' primary headers where the first step put them
};

const std::vector<const char*> kCreate = {"-i c=1", "-c v r=15 d=0 s=20000", "-c v r=15 d=1 s=20000",
                                          "-c t m=32 v=0,1"};

// Each scenario starts on fresh images.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

const Scenario kScenarios[] = {
    {"EachDeleteFormInTurn",
     {{"create", Carrier::Control, kCreate, 1, 2, 2},
      {"delete the tDrive", Carrier::PassThrough, {"-d t=0"}, 0, 2, 2},
      {"delete a vDrive", Carrier::Control, {"-d v=1"}, 0, 1, 2},
      {"delete a pDrive", Carrier::Control, {"-d d=1"}, 0, 1, 1}}},
    {"TDriveWithItsVDrivesAndMembersMetadata",
     {{"create", Carrier::Control, kCreate, 1, 2, 2},
      {"delete all of it", Carrier::PassThrough, {"-d t=0 s=2"}, 0, 0, 0}}},
    {"VDriveAlone",
     {{"create", Carrier::Control, {"-i c=1", "-c v r=15 d=0 s=20000"}, 0, 1, 2}}},
    {"TDriveMadeAgainFromTheSameVDrives",
     {{"create", Carrier::Control, kCreate, 1, 2, 2},
      {"delete and make again, twice", Carrier::Control,
       {"-d t=0", "-c t m=32 v=0,1", "-d t=0", "-c t m=32 v=0,1"}, 1, 2, 2, true},
      {"delete and make again", Carrier::Control, {"-d t=0", "-c t m=32 v=0,1"}, 1, 2, 2, true}}},
    {"NewVDriveOnAMemberTakenOutAndInitialisedAgain",
     {{"create", Carrier::Control, kCreate, 1, 2, 2},
      {"take the member out", Carrier::Control, {"-d t=0", "-d v=1", "-d d=1"}, 0, 1, 1},
      {"initialise it and make a vDrive on it", Carrier::Control, {"-i c=1", "-c v r=15 d=1 s=20000"}, 0, 2, 2},
      {"and the tDrive", Carrier::Control, {"-c t m=32 v=0,1"}, 1, 2, 2}}},
};

class ManagementRestart : public ::testing::TestWithParam<Scenario> {};

TEST_P(ManagementRestart, EachChangeIsFoundAgainOnTheSameImages)
{
    const testsupport::TempFolder folder(std::string("qxmgmt-restart-") + GetParam().name);
    const std::string images = folder / "images";
    bool fresh = true;
    Config first;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.what);
        Config after;
        int rc = simmachine::run_management(machine_options(images, fresh), [&](simmachine::ManagementAccess& m) {
            ClientOptions o;
            o.carrier = step.carrier;
            if (step.carrier == Carrier::PassThrough) {
                EXPECT_GE(m.drive_path, 0) << "no drive LUN for the pass-through";
                o.lun = static_cast<uint8_t>(m.drive_path);
            }
            o.busy_tries = 40;
            Client client(m.transport, o);
            for (const char* line : step.lines) {
                Reply r = client.command(line);
                EXPECT_EQ(r.outcome, Outcome::Ok) << line;
                EXPECT_EQ(r.status(), 0) << line << ":\n" << r.log.text;
                for (const std::string& l : r.lines)
                    EXPECT_NE(l.rfind("Error", 0), 0u) << line << " reports an error:\n" << r.log.text;
            }
            after = engine_config();
            return 0;
        });
        fresh = false;
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(after.drives.size(), step.drives) << show(after);
        EXPECT_EQ(after.vdrives.size(), step.vdrives) << show(after);
        EXPECT_EQ(after.pdrive_states.size(), step.members) << show(after);
        if (first.headers.empty()) first = after;
        if (step.layout_of_first) {
            EXPECT_EQ(after.headers, first.headers) << "first: " << show(first);
        }
        Config found;
        rc = simmachine::run_management(machine_options(images, false), [&](simmachine::ManagementAccess&) {
            found = engine_config();
            return 0;
        });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(found, after) << "after the command: " << show(after) << "\nafter the restart: " << show(found);
    }
}

// Deferred resets only mark the drive for the scan, which carries them out at its next pass; forced,
// they act at once and leave no mark. On the machine's own scan, over both carriers.
TEST(ManagementResets, DeferredOnesWaitForTheScanForcedOnesActAtOnce)
{
    struct Case {
        const char* deferred;
        const char* forced;
        uint8_t tdisk::*mark;
    };
    const Case cases[] = {
        {"-r c=4 t=0", "-r c=4 t=0 f", &tdisk::reset_promote_q},
        {"-r c=14 t=0", "-r c=14 t=0 f", &tdisk::reset_promote_immediate_q},
        {"-r c=12 t=0", "-r c=12 t=0 f", &tdisk::reset_rigidity},
    };
    const testsupport::TempFolder folder("qxmgmt-resets");
    const std::string images = folder / "images";
    const int rc = simmachine::run_management(machine_options(images, true), [&](simmachine::ManagementAccess& m) {
        ClientOptions control;
        control.busy_tries = 40;
        Client setup(m.transport, control);
        for (const char* line : kCreate) EXPECT_EQ(setup.command(line).status(), 0) << line;
        const zid* z = VirtStorDevExt->zid;
        tdisk* td = &z->tdisks[0];
        if (td->status != QX_TD_ONLINE) return ADD_FAILURE() << "no drive online", 1;
        int path = -1;
        for (uint32_t p = 0; p < VIRTSTOR_MAX_PATHS; p++)
            if (VirtStorDevExt->hostLun[p] != nullptr && VirtStorDevExt->hostLun[p]->dev_ptr == td) path = int(p);
        if (path < 0) return ADD_FAILURE() << "the drive has no host LUN", 1;
        ClientOptions ata = control;
        ata.carrier = Carrier::PassThrough;
        ata.lun = uint8_t(path);
        const uint32_t period_ms = z->timer;
        for (const ClientOptions& o : {control, ata}) {
            Client client(m.transport, o);
            for (const Case& c : cases) {
                SCOPED_TRACE(c.deferred);
                Reply r = client.command(c.forced);
                EXPECT_EQ(r.status(), 0) << r.log.text;
                EXPECT_EQ(__atomic_load_n(&(td->*c.mark), __ATOMIC_ACQUIRE), 0) << "forced: nothing left for the scan";
                r = client.command(c.deferred);
                EXPECT_EQ(r.status(), 0) << r.log.text;
                EXPECT_NE(__atomic_load_n(&(td->*c.mark), __ATOMIC_ACQUIRE), 0) << "deferred: marked for the scan";
                LARGE_INTEGER wait;
                wait.QuadPart = -int64_t(3 * period_ms) * 10000;
                KeDelayExecutionThread(KernelMode, FALSE, &wait);
                EXPECT_EQ(__atomic_load_n(&(td->*c.mark), __ATOMIC_ACQUIRE), 0) << "the scan carried it out";
            }
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A drive made again over the same vDrives serves the host, and a restart finds its data: the workload
// writes through it, and the next run checks every block it wrote.
TEST(ManagementRecreate, TheDriveMadeAgainKeepsItsDataOverARestart)
{
    const testsupport::TempFolder folder("qxmgmt-recreate-data");
    const std::string images = folder / "images";
    int rc = simmachine::run_management(machine_options(images, true), [&](simmachine::ManagementAccess& m) {
        ClientOptions o;
        o.busy_tries = 40;
        Client client(m.transport, o);
        std::vector<const char*> lines = kCreate;
        for (int round = 0; round < 3; round++) lines.insert(lines.end(), {"-d t=0", "-c t m=32 v=0,1"});
        for (const char* line : lines) EXPECT_EQ(client.command(line).status(), 0) << line;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(simmachine::run_machine(machine_options(images, false, "300")), 0) << "the workload on the drive";
    EXPECT_EQ(simmachine::run_machine(machine_options(images, false, "20")), 0) << "its data after a restart";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ManagementRestart, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
