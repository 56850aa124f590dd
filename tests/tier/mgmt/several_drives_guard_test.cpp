// The guard over a machine of several drives, walked from the code table: every code whose line may change
// members (any effect but reads, settings, the host's view and a restart; its variants and the members it
// writes through the drive it names), made to act on drive 1, on the stand-alone device on its own LUN and
// the member it shares with drive 0, or on a blank member the host reads (its own device, a disk of the
// host's as the driver shows a namespace; or whole on a LUN of its own), drive 1 online or offline, with and
// without f. Whatever the line does to what it names, drive 0 (named by none) stays online, on its LUN, with
// its data, and so does the stand-alone device unless the line takes that device itself off the host; the
// host's disks keep every byte, and a line that names one to write it is refused; the next start finds them
// so. CI walks one target,
// state and f per line, drawn per line; PELLMOR_SWEEP above 1 walks them all. Each refusal of the guard
// names the operator's way.
#include <string>
#include <vector>

#include "code_lines.h"
#include "several_drives.h"
#include "sweep.h"

namespace mgmt_test {
namespace {

using namespace codelines;

bool writes_members(qx_effect fx) {
    return fx != QX_FX_READS && fx != QX_FX_SETTINGS && fx != QX_FX_HOST && fx != QX_FX_RESTART;
}

bool row_writes_members(const qx_code_row& row) {
    bool any = writes_members(row.effect);
    for (const qx_code_variant& v : row.variants) any = any || (v.letter && writes_members(v.effect));
    for (const qx_code_variant& v : row.member_writes) any = any || v.letter != 0;
    return any;
}

// The option values that change what a line of `row` does: its variants' and those under which it writes
// the members of the drive it names.
std::vector<Choice> changing_choices(char command, const qx_code_row& row) {
    std::vector<Choice> out = variant_choices(command, row);
    for (const qx_code_variant& v : row.member_writes)
        if (v.letter && v.letter != 'f') out.push_back({v.letter, write_value(command, row.code, v.letter, v.lo), v.lo});
    return out;
}

struct Target {
    const char* name;
    bool lone;   // the stand-alone device and member 0 (drive 0's fast member)
    bool plain;  // a blank member the host reads: on its own path, or (lun) whole on a LUN of its own
    bool lun;
};
const Target kTargets[] = {{"drive 1", false, false, false},
                           {"the device on its own LUN", true, false, false},
                           {"the host's own disk", false, true, false},
                           {"a blank member on its own LUN", false, true, true}};
constexpr uint32_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// A shard of the walk: the rows [first, end) of one command's table.
struct Shard {
    char command;
    uint32_t first, end;
};
void PrintTo(const Shard& s, std::ostream* os) { *os << s.command << s.first; }

class GuardOverSeveral : public SeveralDrives, public ::testing::WithParamInterface<Shard> {
  public:
    static constexpr uint64_t kHostDiskMiB = 16;
    static constexpr uint64_t kEndSectors = 0x2000;  // 4 MiB at each end: where records, images and fills go

    void SetUp() override {
        SeveralDrives::SetUp();
        if (HasFatalFailure()) return;
        for (uint32_t k = 0; k < 2; k++) {
            pdisk* pd = bind(kHostDiskMiB, false);
            ASSERT_NE(pd, nullptr);
            host_disks[k] = pd->num;
            th::Member& m = *th::devices().at(pd->num).member;
            std::vector<uint8_t> data(kEndSectors * 512);
            for (uint64_t lba : {uint64_t(0), m.sectors - kEndSectors}) {
                for (size_t i = 0; i < data.size(); i += 512)
                    snprintf((char*)&data[i], 512, "host disk %u sector %llu", k, (unsigned long long)(lba + i / 512));
                m.write(lba, data.data(), data.size());
            }
            host_disk_hashes[k] = member_ends_hash(pd->num, kEndSectors);
        }
        th::set_host_reads(host_disks[0], true);
        ASSERT_EQ((send("-s c=108 s=1"), last_rc), 0);
        ASSERT_EQ((send("-s c=161 d=" + std::to_string(host_disks[1])), last_rc), 0);
    }

    Machine machine(const Target& t) {
        Machine m;
        m.drive = 1;
        m.tref = z->tdisks[1].tref;
        m.vdisk = t.lone ? kLoneVdisk : 3;
        m.member = t.lone ? 0 : t.plain ? host_disks[t.lun] : 2;
        m.lun = t.lone ? lone_lun()->lun : z->tdisks[1].lun;
        std::string n(z->pdisks[m.member].name, sizeof z->pdisks[m.member].name);
        m.member_name = n.substr(0, n.find_first_of(" \0", 0, 2));
        m.members = t.lone ? "0,1" : t.plain ? std::to_string(host_disks[t.lun]) : "2,3";
        m.vdisks = t.lone ? "5,2" : "3,4";
        return m;
    }
    // Whether a line of `row` with effect `fx` takes the stand-alone device off the host on purpose (named,
    // it goes off and comes back only by the operator's own lines; a line that would remove it or write it
    // over is refused while the host reads it).
    static bool takes_the_lone_device(const Target& t, const qx_code_row& row, qx_effect fx) {
        return t.lone && (row.names & (QX_NAMES_V | QX_NAMES_L | QX_NAMES_EVERY)) && fx == QX_FX_HOST;
    }
    // Whether the line names a host's disk to write it, remove it or lay something on it.
    bool writes_host_disk(const Target& t, const qx_code_row& row, qx_effect fx, const std::string& line) const {
        if (!t.plain || !writes_members(fx)) return false;
        const std::string d = "d=" + std::to_string(host_disks[t.lun]);
        const bool named = (row.names & QX_NAMES_D) && (line + " ").find(d + " ") != std::string::npos;
        const bool every = (row.names & QX_NAMES_BLANK) && (row.names & QX_NAMES_EVERY);
        return named || every;
    }
    std::string host_disks_whole() const {
        std::string out;
        for (uint32_t k = 0; k < 2; k++)
            if (member_ends_hash(host_disks[k], kEndSectors) != host_disk_hashes[k])
                out += "host disk " + std::to_string(k) + " was written\n";
        return out;
    }
    void fresh() {
        TearDown();
        SetUp();
    }

    uint32_t host_disks[2] = {};  // on its own path, whole on its own LUN
    uint64_t host_disk_hashes[2] = {};
    // Drive 1 is the lines' own: only drive 0 is held to what it was.
    void only_drive0() { drives.erase(drives.begin() + 1); }
};

TEST_P(GuardOverSeveral, NoLineReachesADriveOrDeviceItDoesNotName) {
    const bool all = pellmor::sweep_factor() > 1;
    uint32_t walked = 0;
    const char command = GetParam().command;
    {
        const qx_code_table table = qx_code_table_of(command);
        for (uint32_t i = GetParam().first; i < table.count && i < GetParam().end; i++) {
            const qx_code_row& row = table.rows[i];
            if (!row_writes_members(row)) continue;
            const std::vector<Choice> choices = changing_choices(command, row);
            for (int c = -1; c < (int)choices.size(); c++) {
                const Choice* choice = c < 0 ? nullptr : &choices[c];
                const uint32_t draw = (uint32_t)(row.code * 40503u + (c + 2) * 977u + command);
                for (uint32_t combo = 0; combo < 4 * kTargetCount; combo++) {
                    if (!all && combo != draw % (4 * kTargetCount)) continue;
                    const Target& target = kTargets[combo % kTargetCount];
                    const bool offline = (combo / kTargetCount) & 1, force = (combo / kTargetCount) & 2;
                    if (walked) fresh();
                    if (HasFatalFailure()) return;
                    only_drive0();
                    if (offline) ASSERT_EQ((send("-s c=121 t=1"), last_rc), 0);
                    const std::string line = line_text(command, row, State::kOnline, machine(target), choice, force);
                    const qx_effect fx = effect_of(row, choice, force);
                    SCOPED_TRACE(line + " [" + target.name + (offline ? ", drive 1 offline]" : "]"));
                    Reply r = send(line);
                    walked++;
                    // A refusal of the guard names the operator's way after its own line.
                    for (const char* refusal : {"online - take it offline first\n", "belongs to tDrive[",
                                                "holds tier devices of tDrive[", "lives on the members this line writes",
                                                "take it off the host first\n"})
                        if (r.text.find(refusal) != std::string::npos)
                            EXPECT_NE(r.text.find("\n  The way: "), std::string::npos) << r.text;
                    if (writes_host_disk(target, row, fx, line)) EXPECT_NE(last_rc, 0) << r.text;
                    const bool lone_stays = !takes_the_lone_device(target, row, fx);
                    for (int pass = 0; pass < 2; pass++) {
                        SCOPED_TRACE(pass ? "the next start" : "after the line");
                        EXPECT_EQ(drives_whole(), "") << r.text;
                        if (lone_stays) EXPECT_EQ(lone_whole(), "") << r.text;
                        EXPECT_EQ(host_disks_whole(), "") << r.text;
                        if (pass) break;
                        ASSERT_NO_FATAL_FAILURE(restart_serving());
                    }
                }
            }
        }
    }
    EXPECT_GT(walked, 0u) << "a shard without a line that may change members";
}

// The set table in shards of rows that take about as long; the other commands whole.
constexpr uint32_t kSetShard = 60;
INSTANTIATE_TEST_SUITE_P(
    Table, GuardOverSeveral,
    ::testing::Values(Shard{'s', 0, kSetShard}, Shard{'s', kSetShard, 2 * kSetShard}, Shard{'s', 2 * kSetShard, 3 * kSetShard},
                      Shard{'s', 3 * kSetShard, 10 * kSetShard}, Shard{'r', 0, 100}, Shard{'i', 0, 100}, Shard{'c', 0, 100},
                      Shard{'d', 0, 100}),
    [](const ::testing::TestParamInfo<Shard>& i) {
        return std::string(1, i.param.command) + std::to_string(i.param.first);
    });

}  // namespace
}  // namespace mgmt_test
