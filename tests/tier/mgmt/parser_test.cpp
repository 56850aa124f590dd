// The command-line parser: the option scan, each command's option walk and its refusals, with the replies
// written out by hand.
#include "mgmt_fixture.h"
#include "set_tdisk_fixture.h"
#include "value_cases.h"

namespace mgmt_test {
namespace {

using Parser = MgmtTest;

const char* const kHelpTail =
    "  -c (create) v (vdisk) r=zz (vmode) d=p1 (pdisks) using whole disk\n"
    "              v (vdisk) r=zz (vmode) d=p1 (pdisk) b=<base_address> s=<size> partial disk\n"
    "              t (tdisk) m=xx (tmode) v=v1,v2 (vdisks) i=<init mode>\n"
    "  -d (delete) t=n (tnum)\n"
    "              v=n (vdisk)\n"
    "              d=n (devicenum)\n"
    "  -g (get parameter) c=<get_code> t=<tnum> v=<vnum> d=<devicenum> p=<pagenum> s=<value>\n"
    "  -i (init parameter) c=<set_code> d=<devicenum>\n"
    "  -s (set parameter) c=<set_code> t=<tnum> v=<vnum> d=<devicenum> s=<value>\n"
    "  -r (reset parameter) c=<reset_code> {t=<tnum>} {s=<value>}\n"
    "  optional flags:\n"
    "          f - force\n";

TEST_F(Parser, Help) {
    Reply r = send("-h");
    EXPECT_EQ(last_rc, 0);
    size_t head = r.text.find(" Low Level Command Line Help\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(r.text.substr(head + strlen(" Low Level Command Line Help\n")), kHelpTail);
    EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 13);

    // Help lets the scan go on: the delete after it runs (and is refused: no drive exists).
    r = send("-h -d t=0");
    EXPECT_EQ(last_rc, -1);
    EXPECT_NE(r.text.find(kHelpTail), std::string::npos);
    EXPECT_NE(r.text.find("*** cannot delete, no tDrives defined\n"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, 0u);
}

struct LineCase {
    std::string line;
    int32_t rc;
    std::string reply;  // the whole return-log text
};

// " f f f ...": `n` characters of flags, each standing alone.
std::string flags(size_t n) {
    std::string text;
    while (text.size() < n) text += text.size() % 2 ? "f" : " ";
    return text;
}

TEST_F(Parser, Refusals) {
    const std::string no_command = "Error, the line holds no command - nothing done\n  The way: -c, -d, -g, -i, -r and -s "
                                   "are the commands, -h the help (docs/operator.md)\nError [  22] Bad Command\n\r";
    const std::string codes_way = "  The way: qxmgmt --codes lists each code with its options\n";
    const LineCase cases[] = {
        {"", -22, no_command},
        {"no option here", -22, no_command},
        {"-g", -22, "*** qx_user: error, get_param_string\nError [  22] Bad Command\n\r"},
        {"-c -d", -22, "*** qx_user: error, -d is not an option of the command\nError [  22] Bad Command\n\r"},
        {"-c-d", -22, "*** qx_user: error, get_param_string\nError [  22] Bad Command\n\r"},
        {std::string(80, ' ') + "-h", -22, no_command},  // beyond the scan's 80 steps
        {"-c" + flags(79), -22, "*** qx_user: error, no params found\nError [  22] Bad Command\n\r"},
        {"-c" + flags(80), -22, "*** qx_user: error, get_param_string\nError [  22] Bad Command\n\r"},
        {"-c", -22, "*** qx_user: error, get_param_string\nError [  22] Bad Command\n\r"},
        {"-c f", -22, "*** qx_user: error, no params found\nError [  22] Bad Command\n\r"},
        {"-c m32", -22,
         "*** qx_user: error, m32 is not an option of the command: m takes a value after '='\nError [  22] Bad Command\n\r"},
        {"-c v i=2 r=15 d=0", -22, "  pDisks = 1: [0]\nBad vdisk parameter i=2\nError [  22] Bad Command\n\r"},
        {"-- anything", -22,
         "Error, no such command - nothing done\n  The way: -c, -d, -g, -i, -r and -s are the commands (qxmgmt --codes "
         "lists their codes)\nError [  22] Bad Command\n\r"},
        {"--attach t=0", -22,
         "Error, no such command - nothing done\n  The way: -c, -d, -g, -i, -r and -s are the commands (qxmgmt --codes "
         "lists their codes)\nError [  22] Bad Command\n\r"},
        {"-g c=1", -22, "Error, -g c=1 takes t= - nothing done\n" + codes_way + "Error [  22] Bad Command\n\r"},
        {"-d t=9", -22, "Error, t=9 is out of range: tDrives are numbered 0 to 6 - nothing done\nError [  22] Bad Command\n\r"},
        {"-d", -22, "*** qx_user: error, get_param_string\nError [  22] Bad Command\n\r"},
        {"-d f", -22, "*** missing parameter t=\nError [  22] Bad Command\n\r"},
        {"-r c=5", -11, "Error, -r c=5 takes t= - nothing done\n" + codes_way + "Error [  11] Bad Command\n\r"},
        {"-r c=5 t=9", -22, "Error, t=9 is out of range: tDrives are numbered 0 to 6 - nothing done\nError [  22] Bad Command\n\r"},
        {"-r c=5 t=3", -75, "Error, tDrive not defined\nError [  75] Bad Command\n\r"},
        {"-r c5 t=3", -22,
         "*** qx_user: error, c5 is not an option of the command: c takes a value after '='\nError [  22] Bad Command\n\r"},
        {"-r c=8 t=0", -22, "Error, insufficient params - need at least 3. Provided 2\nError [  22] Bad Command\n\r"},
        {"-r c=300 t=0", -22,
         "Error, -r has no code 300 - nothing done\n  The way: qxmgmt --codes lists every code of each command\nError [  22] Bad Command\n\r"},
        {"-i c=3 s=0", -22,
         "  init_code = 3\n  param = 0\nInitialize tdrive boot sector ... [0h]\nError, tdisk ref 0 names no tDrive - not "
         "written (-g c=1 t=N shows its tref)\nError [  22] Bad Command\n\r"},
        {"-i c=2 v=15", -22,
         "  init_code = 2\nError, v=15 is out of range: vDrives are numbered 0 to 14 - nothing done\nError [  22] Bad Command\n\r"},
        {"-i c=2 v=1 d=0", -22, "  init_code = 2\n  vDisk = 1\n  pDisk = 0\nError, insufficient params - need c= v=\nError [  22] Bad Command\n\r"},
    };
    for (const LineCase& c : cases) {
        Reply r = send(c.line);
        EXPECT_EQ(last_rc, c.rc) << c.line;
        EXPECT_EQ(r.text, c.reply) << c.line;
        EXPECT_EQ(r.status, c.rc < 0 ? -c.rc : 0) << c.line;
        EXPECT_EQ(z->force_switch, 0u) << c.line;
    }
}

// A tiered-drive delete that names no drive is refused before the drive table is reached.
TEST_F(Parser, DeleteWithoutDriveNumber) {
    z->numt = 1;
    Reply r = send("-d s=2 f");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "*** missing parameter t=\nError [  22] Bad Command\n\r");
    EXPECT_EQ(z->force_switch, 0u);
    z->numt = 0;
}

// Every counted option stops the create walk at five, the f flag aside: with six options the sixth is
// not read.
TEST_F(Parser, CreateCountsItsOptionLettersTowardFive) {
    bind(512);
    bind(512);
    Reply r = send("-c v r=15 d=0 f i=1 p=1048576 z=4096");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(z->vdisks[0].pagesize, 2048u);  // p= read: 1 MiB pages of 512-byte sectors
    EXPECT_EQ(z->vdisks[0].sector_size, 512u);  // z= was the sixth option
}

TEST_F(Parser, InitMembers) {
    pdisk* a = bind(512, false);
    pdisk* b = bind(512, false);
    Reply r = send("-i c=1 d=1");
    EXPECT_EQ(last_rc, 0);
    EXPECT_EQ(r.text, "  init_code = 1\n  pDisk = 1\nqx_user: INIT DISK command: d=1 \nInitializing pDrive[1]\n"
                      "Initialized pDrive[1] " + std::string(b->name, sizeof b->name) + " ok\n");
    EXPECT_NE(b->status, QX_PD_BOUND);
    EXPECT_EQ(a->status, QX_PD_BOUND);
    r = send("-i c=1 f");
    EXPECT_EQ(last_rc, 0);
    EXPECT_NE(r.text.find("Initializing all unconfigured disks\n"), std::string::npos);
    EXPECT_NE(r.text.find("Initialized pDrive[0] " + std::string(a->name, sizeof a->name) + " ok\n"), std::string::npos);
    EXPECT_NE(r.text.find("pDrive[1] " + std::string(b->name, sizeof b->name) + " already initialized\n"), std::string::npos);
    r = send("-i f");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "Error, insufficient params - need c= d= or f c= d=\nError [  22] Bad Command\n\r");
    r = send("-i c=1 d=5");
    EXPECT_EQ(r.text, "  init_code = 1\n  pDisk = 5\nqx_user: INIT DISK command: d=5 \nError, no disk at location d=5\n"
                      "Error [  22] Bad Command\n\r");
}

// With the maker's small metadata reserve, a member that could never take a drive's page-map area is
// refused by init with its size and the size needed; the others are initialised. The command answers the
// first refusal's code.
TEST_F(Parser, InitRefusesMembersTooSmallForADrive) {
    qx_set_controller_type(z, 3);
    struct {
        uint64_t mib;
        bool initialised;
    } cases[] = {{128, false}, {1024, false}, {1100, true}, {2048, true}};
    std::vector<pdisk*> pds;
    for (auto& c : cases) pds.push_back(th::bind_new_member(th::make_member(c.mib * kMiB / 512, 512), 1, false));
    Reply r = send("-i c=1");
    EXPECT_EQ(last_rc, QX_ERROR_RANGE) << r.text;
    for (size_t i = 0; i < pds.size(); i++) {
        SCOPED_TRACE(cases[i].mib);
        ASSERT_NE(pds[i], nullptr);
        const std::string name(pds[i]->name, 16), num = std::to_string(pds[i]->num);
        EXPECT_EQ(pds[i]->status != QX_PD_BOUND, cases[i].initialised);
        const bool refused = r.text.find("pDrive[" + num + "] " + name + " size too small to accomodate metadata\n  (" +
                                         std::to_string(cases[i].mib) + " MiB; a tDrive member needs more than 1024 MiB)\n") !=
                             std::string::npos;
        EXPECT_EQ(refused, !cases[i].initialised) << r.text;
    }
    qx_set_controller_type(z, 0);
}

TEST_F(Parser, ResetsOnADrive) {
    th::CreateDesc d;
    d.tier[0].members = {member(64)};
    d.tier[1].members = {member(256)};
    th::Created c = th::create_drive(d);
    ASSERT_EQ(c.rc, 0);
    tdisk* td = c.td;
    Reply r = send("-r c=4 t=0");
    EXPECT_EQ(r.text, "tDrive[0] promote queue will be reset at next scan period\n");
    EXPECT_EQ(td->reset_promote_q, 1u);
    td->reset_promote_q = 0;
    r = send("-r c=4 t=0 f");
    EXPECT_EQ(r.text, "Force reset tDrive[0] promote queue\n");
    EXPECT_EQ(td->reset_promote_q, 0u);
    r = send("-r c=11 t=0");
    EXPECT_EQ(last_rc, -71);
    EXPECT_EQ(r.text, "Error, tDrive[0] is online - take it offline first\n  The way: -s c=121 t=0 takes it offline, -s c=120 t=0 brings it back (docs/operator.md)\n"
                      "Error [  71] Bad Command\n\r");
    r = send("-r c=15 t=0");
    EXPECT_EQ(last_rc, -22);
    EXPECT_EQ(r.text, "Error, tDrive needs to be offline to reset host refs\nError [  22] Bad Command\n\r");
    r = send("-r c=16 t=0");
    EXPECT_EQ(last_rc, -59);  // the reserve reset needs a reserve init mode
    r = send("-r c=20 b=FF");
    EXPECT_EQ(r.text, "Reset ZID error flags\n");
}

// The engine reset rebuilds the engine from its members: the drive back online on a host path, the engine
// answering and scanning, and the next start finding the drive again. A refused reset leaves the global
// switch as it was.
TEST_F(Parser, EngineResetBringsTheDriveBack) {
    ASSERT_NO_FATAL_FAILURE(make_tiered_drive());
    const uint32_t tref = z->tdisks[0].tref;
    z->updating_meta = 1;  // a metadata update under way
    EXPECT_NE(send("-r c=99 t=0").text.find("try again"), std::string::npos);
    EXPECT_EQ(last_rc, QX_ERROR_BUSY);
    EXPECT_EQ(z->tiering, 1u) << "a refused reset turned promotion off";
    EXPECT_EQ(z->tdisks[0].status, (uint32_t)QX_TD_ONLINE);
    z->updating_meta = 0;

    Reply r = send("-r c=99 t=0");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_NE(r.text.find("Restarting ZID ...\n"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("No disks to register with host"), std::string::npos) << r.text;
    EXPECT_EQ(z->init_complete, 1u);
    EXPECT_EQ(z->tiering, 1u);
    EXPECT_EQ(z->nump, 2u);
    EXPECT_EQ(z->tdisks[0].status, (uint32_t)QX_TD_ONLINE);
    EXPECT_EQ(z->tdisks[0].tref, tref);
    ASSERT_LT(z->tdisks[0].lun, QX_MAX_HLUNS);
    EXPECT_EQ(th::path(0).lun, &z->hluns[z->tdisks[0].lun]) << "the drive is not on a host path";
    EXPECT_EQ(send("-g c=70 s=2").text, "2.1.22.18167\n");

    stop_service();
    th::shutdown_root();
    z = th::start_engine();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->tdisks[0].status, (uint32_t)QX_TD_ONLINE);
    EXPECT_EQ(z->tdisks[0].tref, tref);
}

// Without a drive the reset binds the same members again and leaves global promotion as it was.
TEST_F(Parser, EngineResetWithoutDrivesKeepsItsMembersAndTheSwitch) {
    bind(64);
    bind(256);
    Reply r = send("-r c=99 t=0");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(z->nump, 2u);
    EXPECT_EQ(z->tiering, 1u);
}

// With the echo switch on, the reply is echoed to the debug output character by character, exactly as the
// return log holds it.
TEST_F(Parser, EchoOfTheReply) {
    z->log_echo = 1;
    z->display_lvl = 0;
    th::clear_printed();
    Reply r = send("-g c=407");
    ASSERT_EQ(r.text, "LBA watch mode is OFF\n  LBA low : 0 (0x0)\n  LBA high: 0 (0x0)\n");
    std::string echoed;
    for (const std::string& l : th::printed_lines())
        if (l.size() == 1) echoed += l;
    EXPECT_EQ(echoed, r.text);
    z->log_echo = 0;
    th::clear_printed();
    send("-g c=49");
    EXPECT_TRUE(th::printed_lines().empty());
}


// A value given that is no number of its option's field refuses the whole line before anything is done:
// -22, the parser's error line naming the option, and the drive, its settings and the engine's as they
// were; the drive whose deletions were refused is found again by the next start.
using ParserNumbers = SetTdisk;

TEST_F(ParserNumbers, AValueThatIsNoNumberRefusesTheLineAndChangesNothing) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const uint32_t tref = td->tref, threshold = td->threshold, numt = z->numt;
    const int32_t debug = td->debug;
    const uint32_t tiering = qx_stat_get(z->tiering);
    auto refusal = [](const std::string& option) {
        return std::string("*** qx_user: error, ") + option + " is not a number the option takes\n";
    };
    const std::string bad = "Error [  22] Bad Command\n\r";
    const struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"-d t=-1", refusal("t=-1") + bad},
        {"-d t=", refusal("t=") + bad},
        {"-d t=4294967296", refusal("t=4294967296") + bad},
        {"-d t=" + std::string(20, '0'), refusal("t=" + std::string(20, '0')) + bad},
        {"-d t=0 s=x", refusal("s=x") + bad},
        {"-d v=+1", refusal("v=+1") + bad},
        {"-s c=3 t=-1 s=1", refusal("t=-1") + bad},
        {"-s c=1 t=0 s=-5", refusal("s=-5") + bad},
        {"-s c=1 t=0 s=4294967296", refusal("s=4294967296") + bad},
        {"-s c=-1 t=0 s=5", refusal("c=-1") + bad},
        {"-s c=2147483648 t=0 s=5", refusal("c=2147483648") + bad},
        {"-s c=0 s=", refusal("s=") + bad},
        {"-s c=65 s=100000000", refusal("s=100000000") + bad},
        {"-s c=29 s=1,-2", refusal("s=1,-2") + bad},
        {"-s c=85 t=0 v=x", refusal("v=x") + bad},
        {"-s c=85 t=0 p=ff", refusal("p=ff") + bad},
        {"-s c=200 t=0 r=0 s=0 e=" + std::string(20, '9'), refusal("e=" + std::string(20, '9')) + bad},
        {"-g c=-1", refusal("c=-1") + bad},
        {"-g c=11 t=x", refusal("t=x") + bad},
        {"-g c=7 t=0 p=100000000", refusal("p=100000000") + bad},
        {"-c t m=32 v=-1", refusal("v=-1") + bad},
        {"-c v r=15 d=0,+1", refusal("d=0,+1") + bad},
        {"-c v r=x d=0", refusal("r=x") + bad},
        {"-r c=4 t=-1", refusal("t=-1") + bad},
        {"-r c=4294967300 t=0", refusal("c=4294967300") + bad},
        {"-r c=20 b=G", refusal("b=G") + bad},
        {"-i c=1 d=-1", refusal("d=-1") + bad},
        {"-i c=3 s=-1", refusal("s=-1") + bad},
        {"-i c=x", refusal("c=x") + bad},
    };
    for (const auto& k : cases) {
        Reply r = send(k.line);
        EXPECT_EQ(last_rc, -22) << k.line;
        EXPECT_EQ(r.text, k.reply) << k.line;
        EXPECT_EQ(z->force_switch, 0u) << k.line;
    }
    EXPECT_EQ(z->numt, numt);
    EXPECT_EQ(td->status, QX_TD_ONLINE);
    EXPECT_EQ(td->threshold, threshold);
    EXPECT_EQ(td->debug, debug);
    EXPECT_EQ(qx_stat_get(z->tiering), tiering);
    EXPECT_EQ(td->reset_promote_q, 0u);
    td = restart(tref);
    ASSERT_TRUE(td) << "the drive is found again";
    EXPECT_EQ(td->status, QX_TD_ONLINE);
}

// What a line may change on a drive, taken before and after lines that must change nothing.
struct DriveState {
    uint32_t tref, status, init, threshold, numt, tiering, reset_q, pi_reset_q;
    int32_t debug;
    std::vector<uint64_t> map;  // tier, place and rigidity of every page
    bool operator==(const DriveState&) const = default;
};

DriveState state_of(zid* z, tdisk* td) {
    DriveState s{td->tref, td->status, td->init, td->threshold, z->numt, qx_stat_get(z->tiering),
                 td->reset_promote_q, td->reset_promote_immediate_q, td->debug, {}};
    for (uint32_t tp = 0; tp < td->maxpages; tp++)
        s.map.push_back((uint64_t)(uint32_t)qx_tpage_get_tier(td, tp) << 40 | (uint64_t)qx_tpage_get_vpage(td, tp) << 8 |
                        qx_tpage_get_rigidity(td, tp));
    return s;
}

// Every option of every command that takes a number or a list, with digits followed by a character of
// every other kind: each line refused whole with -22 and the error line naming the option, before any
// command acts (the reply holds nothing else), no force switch left on, the drive and its map as they
// were; the next start finds the drive.
TEST_F(ParserNumbers, AValueIsWhollyANumberOrTheLineIsRefused) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const DriveState before = state_of(z, td);
    const std::vector<value_cases::ValueCase> cases = value_cases::cases();
    ASSERT_GT(cases.size(), 1000u);
    for (const auto& k : cases) {
        Reply r = send(k.line);
        ASSERT_EQ(last_rc, -22) << k.line << "\n" << r.text;
        ASSERT_EQ(r.text, "*** qx_user: error, " + k.option + " is not a number the option takes\nError [  22] Bad Command\n\r")
            << k.line;
        ASSERT_EQ(z->force_switch, 0u) << k.line;
    }
    EXPECT_TRUE(state_of(z, td) == before);
    td = restart(before.tref);
    ASSERT_TRUE(td) << "the drive is found again";
    EXPECT_EQ(td->status, QX_TD_ONLINE);
}

// Words that are no option of their command, options given twice or read before the code that says how:
// refused whole with their line, nothing changed. A standing f, upper-case hexadecimal digits, lists and a
// c= written last keep working.
TEST_F(ParserNumbers, WordsThatAreNoOptionRefuseTheLine) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    tdisk* td = c.td;
    const DriveState before = state_of(z, td);
    const std::string bad = "Error [  22] Bad Command\n\r";
    auto error = [&](const std::string& what) { return "*** qx_user: error, " + what + "\n" + bad; };
    auto no_option = [&](const std::string& word) { return error(word + " is not an option of the command"); };
    auto no_number = [&](const std::string& option) { return error(option + " is not a number the option takes"); };
    const std::string before_code =
        error("n= stands before c=, whose code says whether n= is a count or a name: give c= first");
    const struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"-d t=0x1", no_number("t=0x1")},
        {"-d t=0O", no_number("t=0O")},
        {"-s c=87 t=0 s=6 p=0f", no_number("p=0f")},
        {"-s c=86 t=0 p=1a e=8 n=2 m=2 s=0", no_number("p=1a")},
        {"-r c=4x t=0", no_number("c=4x")},
        {"-g c=10A", no_number("c=10A")},
        {"-d t=0f", no_number("t=0f")},
        {"-d t= 0x1", no_number("t=")},  // the value past its blanks is still no number
        {"-s c=85 t=0 v=0, 1", no_number("v=0,")},
        {"-c t v=0,1,2", no_number("v=0,1,2")},  // a list of more numbers than the option takes
        {"-s c=29 s=1,2,3,4,5,6,7", no_number("s=1,2,3,4,5,6,7")},
        {"-d t=0 0f", no_option("0f")},
        {"-r c=4 t=0 xf", no_option("xf")},
        {"-s c=1 t=0 s=5 ft", no_option("ft")},
        {"-r c=12 t=0 F", no_option("F")},
        {"-r c=4 t=0 f=1", no_option("f=1")},
        {"-d T=0", no_option("T=0")},
        {"-d x t=0", no_option("x")},
        {"-c t h=1", no_option("h=1")},
        {"-c vx d=0", no_option("vx")},
        {"-r n=x c=4 t=0", no_option("n=x")},
        {"-s c=1 t=0 s=5 c=2", error("c= is given twice")},
        {"-d t=1 t=0", error("t= is given twice")},
        {"-c v r=15 d=0 d=1", error("d= is given twice")},
        {"-g n=5 c=7 t=0", before_code},
        {"-s n=1 c=140 t=0 p=0", before_code},
        {"-i n=" + std::string(48, 'x'), error("n= takes a name of at most 47 characters")},
    };
    for (const auto& k : cases) {
        Reply r = send(k.line);
        EXPECT_EQ(last_rc, -22) << k.line;
        EXPECT_EQ(r.text, k.reply) << k.line;
        EXPECT_EQ(z->force_switch, 0u) << k.line;
    }
    EXPECT_TRUE(state_of(z, td) == before);

    // What keeps working: c= last (the value read as its code reads it), a standing f, upper-case hexadecimal.
    Reply r = send("-s t=0 s=77 c=1");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(td->threshold, 77u);
    r = send("-r c=4 t=0 f");
    EXPECT_EQ(r.text, "Force reset tDrive[0] promote queue\n");
    r = send("-g c=7 t=0 p=1A n=1");
    EXPECT_EQ(last_rc, 0) << r.text;
    EXPECT_EQ(r.text.find("Bad"), std::string::npos) << r.text;
    r = send("-g  c=7   t=0  n=1 ");  // blanks between and after the options
    EXPECT_EQ(last_rc, 0) << r.text;
}

// A set line refused for its drive numbers, its count of options or the state of what it names says why before
// its status; init code 3 with no boot sector kind asked for says so for each member, not that the image
// would not fit.
TEST_F(ParserNumbers, RefusalsSayWhy) {
    th::Created c = tiered(0);
    ASSERT_TRUE(c.td);
    const struct {
        std::string line;
        int32_t rc;
        std::string reply;
    } cases[] = {
        {"-s c=152 v=15 s=100", -19, "Error, bad vDrive number 15\nError [  19] Bad Command\n\r"},
        {"-s c=152 v=9 s=100", -19, "Error, bad vDrive number 9\nError [  19] Bad Command\n\r"},  // none there
        {"-s c=140 t=0 p=0", -22, "Error, insufficient params - need at least 4. Provided 3\nError [  22] Bad Command\n\r"},
        {"-s c=85 t=0 p=0 v=0,1 e=6 m=2", -22,
         "Error, insufficient params - need at least 7. Provided 6\nError [  22] Bad Command\n\r"},
        {"-s c=152 v=0 s=100", -22,
         "Expanding vDrive[0] capacity 20000h by 100h ...\n*** Error, cannot add 256 sectors: pDrive[0] has 0 "
         "free\nError [  22] Bad Command\n\r"},
        {"-s c=1 t=5 s=1", -19, "Error, Bad tdisk number 5\nError [  19] Bad Command\n\r"},
        {"-s c=13 d=100", -19, "Error, bad pDrive number 100\nError [  19] Bad Command\n\r"},
    };
    for (const auto& k : cases) {
        Reply r = send(k.line);
        EXPECT_EQ(last_rc, k.rc) << k.line;
        EXPECT_EQ(r.text, k.reply) << k.line;
    }
    Reply r;
    const std::string ref = hex(c.td->tref);
    r = send("-i c=3 m=3 s=" + ref);  // no image asked for: nothing written, and the line says so
    EXPECT_EQ(last_rc, QX_ERROR_INVALID) << r.text;
    EXPECT_EQ(r.text, "  init_code = 3\n  param = " + std::to_string((int32_t)c.td->tref) +
                          "\nInitialize tdrive boot sector ... [" + ref + "h]\nInitializing tdrive 0 (tref=" + ref +
                          ")...\nNo boot sector option selected: code=3\nNo boot sector option selected: code=3\n"
                          "Error [  22] Bad Command\n\r");
    r = send("-i c=3 m=1 s=" + ref);  // an image asked for: a member whose data starts in its area is kept
    EXPECT_NE(r.text.find("holds tier data inside the boot image area - not written (use f)"), std::string::npos)
        << r.text;
    // The reports show the reference as init 3 takes it (upper-case hexadecimal): pasted, it names the drive.
    for (const char* report : {"-g c=1 t=0", "-g c=11 s=1"}) {
        r = send(report);
        const size_t at = r.text.find(ref);
        ASSERT_NE(at, std::string::npos) << report << ": " << r.text;
        r = send("-i c=3 m=3 s=" + r.text.substr(at, ref.size()));
        EXPECT_NE(r.text.find("Initializing tdrive 0 (tref=" + ref + ")"), std::string::npos) << report << ": " << r.text;
    }
}

}  // namespace
}  // namespace mgmt_test
