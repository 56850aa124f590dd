// Every code of the management commands, walked from the code table itself (a code added to it joins the
// walk), on a machine of several drives: tiered drives 0 and 1, each over a fast and a slow member of its
// own with room beside its tier devices, and a stand-alone tier device on a host LUN in the free space of
// drive 0's fast member; beside them a spare member with two free tier devices and room, an empty one and a
// blank one whose own device the host reads (a namespace the driver shows as the host's disk), so that a
// create line can make what it asks for (on the blank one once it is taken off the host). Each code, and each value of an option that
// changes what it does, is made for each thing a line can name there (each drive, the stand-alone device
// and its LUN, a member of each drive, the member both drive 0 and the stand-alone device live on, the spare
// members and their devices) while the host reads every device (with its requests running beside the line
// on each), with that thing taken off the host, and with numbers that name nothing; with and without f;
// followed at once by a restart, or first by a metadata write.
//
// Every block of every device the host reads carries its own stamp. Around each line the walk holds each
// device, and the members' bytes outside their metadata, to what the line's declared effect allows for it:
// a line that reads, or changes settings, changes no block and no host answer of any device; a line that
// changes a map, moves pages, writes sectors, removes, leaves or changes the host's view may change only
// what it names, in the way its effect says (a map laid out anew on a device off the host may show other
// data, whole; a device the line removes may be gone; one it takes off the host may stay off until the
// restart; a device shows fewer blocks only where the line carries f); a line the driver refuses changes
// nothing at all. Every other device stays on the host, on its
// LUN, with its data, after the line and after the restart, which must find the engine's counts right; a
// line that names nothing is refused. Every refusal gives its reason, and a line answered 0 says what it did.
// A line that would write over, remove or lay something on a device the host reads on a LUN of its own, or
// on the host's own disk, while the host reads it, is refused.
//
// The walk over a shard of the table runs in one test: the machine is made once, and each line's writes to
// the members are taken back afterwards. CI walks a sample: each code in each state (a line that only reads
// with everything on the host; one that changes settings, and each option choice's line, in one state
// drawn), there one of the things' lines with one of the four f and restart combinations, drawn;
// PELLMOR_SWEEP above 1 walks every line of every thing in every state with all four.
// PELLMOR_WALK_SHOW prints each line with its result and reply; PELLMOR_WALK_ONLY=text walks only the lines
// that hold the text (as the walk shows them, with their state and what they name).
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "code_lines.h"
#include "drive_check.h"
#include "mgmt_fixture.h"
#include "ntkrnl.h"
#include "qx_create.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "reply_reasons.h"
#include "storage.h"
#include "sweep.h"

namespace mgmt_test {
namespace {

// A member whose writes since the last mark can be taken back: the first write of each block keeps what the
// block held before (none before the first mark).
class UndoStorage final : public sim::StorageFilter {
  public:
    using StorageFilter::StorageFilter;
    sim::IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override {
        keep(lba, count);
        return lower_->write(lba, count, buf, fua);
    }
    sim::IoResult trim(uint64_t lba, uint32_t count) override {
        keep(lba, count);
        return lower_->trim(lba, count);
    }
    bool changed() {
        std::lock_guard<std::mutex> g(mu_);
        return !kept_.empty();
    }
    // The blocks whose bytes differ from what they held at the mark.
    std::vector<uint64_t> differing() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<uint64_t> out;
        std::vector<uint8_t> now(block_size());
        for (auto& [lba, data] : kept_) {
            lower_->read(lba, 1, now.data());
            if (now != data) out.push_back(lba);
        }
        return out;
    }
    void take_back() {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [lba, data] : kept_) lower_->write(lba, 1, data.data(), true);
        kept_.clear();
    }
    void mark() {
        std::lock_guard<std::mutex> g(mu_);
        kept_.clear();
        keeping_ = true;
    }

  private:
    void keep(uint64_t lba, uint32_t count) {
        std::lock_guard<std::mutex> g(mu_);
        if (!keeping_) return;
        for (uint64_t b = lba; b < lba + count && b < block_count(); b++) {
            if (kept_.count(b)) continue;
            std::vector<uint8_t> old(block_size());
            lower_->read(b, 1, old.data());
            kept_.emplace(b, std::move(old));
        }
    }
    std::mutex mu_;
    bool keeping_ = false;
    std::map<uint64_t, std::vector<uint8_t>> kept_;
};

using namespace codelines;

constexpr uint64_t kBeside = 10 * sim::kMillisecond;  // the host's requests before and after the line
constexpr uint64_t kMemberRead = sim::kMillisecond / 10;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kChunkBytes = 64 << 10;  // the whole-device reads and writes, a request each (kept in
                                           // the sanitizer's pools)
constexpr uint32_t kWorkBlocks = 8;        // a request of the host's workload
constexpr uint64_t kSectorsPerMiB = kMiB / kBlock;

// Sizes on the machine, MiB: each drive's tier devices, the stand-alone device, the free devices and the
// one a create line asks for; the members hold them with room to spare (drive 0's fast member the
// stand-alone device too).
constexpr uint64_t kDrive0MiB = 16, kDrive1MiB = 8, kStandaloneMiB = 4, kFreeDeviceMiB = 4, kNewDeviceMiB = 2;
constexpr uint64_t kRoomMiB = 4;
constexpr uint64_t kDrive0MemberMiB = kDrive0MiB + kStandaloneMiB + kRoomMiB, kDrive1MemberMiB = kDrive1MiB + kRoomMiB;
constexpr uint64_t kSpareMemberMiB = 2 * kFreeDeviceMiB + kRoomMiB;

// A shard of the walk: the rows [first, end) of one command's table.
struct Shard {
    char command;
    uint32_t first, end;
};
void PrintTo(const Shard& s, std::ostream* os) { *os << s.command << s.first; }

// A device the host reads, as the machine was made: how it is found again, its blocks and where it lies.
struct Shown {
    std::string what;
    uint32_t type = 0;  // QX_LUN_TDISK or QX_LUN_VDISK
    uint32_t ref = 0;   // the drive's tref or the device's vref
    uint32_t num = 0;   // the drive's slot or the device's number
    uint32_t lun = 0;   // the engine's LUN slot
    uint64_t blocks = 0;
    std::vector<uint32_t> vdisks;     // its tier devices
    std::vector<uint32_t> members;    // the members they lie on
    std::vector<uint32_t> tier_refs;  // a drive's tier devices by their references (their numbers change)
    std::string identity;             // as the host reads it from its path
    std::string settings;             // a drive's settings that its records keep
};

// A run of a member's sectors: a tier device's (`vdisk`; `owner` the device the host reads through it, or
// -1) or free space (`vdisk` -1).
struct Area {
    uint32_t member;
    uint64_t first, end;
    int32_t vdisk, owner;
};

// How a line reaches a device the host reads.
enum class Reach { kNone, kPart, kSelf };

// What a line may do to each device and to each area, from its effect, its result and what it names.
struct Licence {
    // Per device.
    std::vector<Reach> reach;
    std::vector<bool> remap;      // its data may change (a map laid out anew)
    std::vector<bool> off_host;   // it may leave the host (until the restart)
    std::vector<bool> gone;       // it may be gone for good
    std::vector<bool> resized;    // its size may grow
    std::vector<bool> shrunk;     // it may show fewer blocks (the operator forced it: f)
    std::vector<bool> stays_off;  // it may be off the host after the restart
    std::vector<bool> leaves;     // a tier device may leave the drive
    std::vector<bool> area;       // per area: its bytes may change
    std::vector<bool> identity;   // per member slot: its reference and state may change
    std::string named;            // what the line names, for the failure lines
};

class CodeWalk : public MgmtTest, public ::testing::WithParamInterface<Shard> {
  public:
    std::vector<std::shared_ptr<UndoStorage>> undo;  // by member slot
    std::vector<Shown> shown;
    std::vector<Area> areas;
    std::vector<Machine> machines;
    std::vector<uint32_t> free_vdisks;  // tier devices no drive holds and no host reads
    uint32_t devices_member = 0, empty_member = 0, blank_member = 0;
    bool host_disk_read = false;  // the host reads the blank member's own device as the line is sent
    std::map<uint32_t, uint32_t> member_refs;  // each member that holds records: its reference

    void SetUp() override {
        MgmtTest::SetUp();
        // A command that reads members without sleeping (the read check of 111) lets the clock move on as
        // the members' reads take time on a machine.
        NtkrnlEngineSleepHook = [] { sim::run_for(kMemberRead); };
        qx_set_vendor_info(z);
        z->run = 1;
        ASSERT_NO_FATAL_FAILURE(make_machine());
        restart();
        ASSERT_NE(z, nullptr);
        ASSERT_NO_FATAL_FAILURE(learn_machine());
        for (size_t k = 0; k < shown.size(); k++) ASSERT_NO_FATAL_FAILURE(stamp_device(k));
        restart();
        ASSERT_NE(z, nullptr);
        ASSERT_EQ(faults_after_restart(nullptr), "");
        for (auto& u : undo) u->mark();
        name_things();
    }

    void TearDown() override {
        NtkrnlEngineSleepHook = nullptr;
        MgmtTest::TearDown();
    }

    // ---- the machine ------------------------------------------------------------------------------------

    std::shared_ptr<th::Member> undoable(uint64_t usable_mib) {
        std::shared_ptr<th::Member> m = member(usable_mib);
        auto u = std::make_shared<UndoStorage>(m->stack.top);
        m->stack.top = u;
        undo.push_back(u);
        return m;
    }

    th::Created drive(uint64_t member_mib, uint64_t tier_mib) {
        th::CreateDesc d;
        for (int tier = 0; tier < 2; tier++) {
            d.tier[tier].members.push_back(undoable(member_mib));
            d.tier[tier].size.push_back(tier_mib * kSectorsPerMiB);
        }
        d.tier[1].media = 0;
        return th::create_drive(d);
    }

    // A tier device slot that holds a device (one the start-up showed on a LUN is not among the active ones).
    bool in_use(uint32_t v) const { return z->active_vdisks[v] != QX_NONE || z->vdisks[v].status != QX_VD_STATUS_NONE; }

    // The first sector after every tier device of member `p`.
    uint64_t free_base(uint32_t p) const {
        uint64_t at = 0;
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
            const vdisk* vd = &z->vdisks[v];
            if (!in_use(v)) continue;
            for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
                if (vd->disk_map[m] == z->pdisks[p].ref) at = std::max(at, vd->disk_base[m] + vd->disk_size[m]);
        }
        return at;
    }

    // A tier device of `mib` in the free space of member `p`, through the command: its number.
    uint32_t tier_device(uint32_t p, uint64_t mib) {
        char line[96];
        snprintf(line, sizeof line, "-c v r=15 d=%u b=%llX s=%llX", p, (unsigned long long)free_base(p),
                 (unsigned long long)(mib * kSectorsPerMiB));
        Reply r = send(line);
        EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
        return qx_vdisk_setup_of(z)->assigned;
    }

    pdisk* spare(bool init) {
        pdisk* pd = th::bind_new_member(undoable(kSpareMemberMiB), 1, init);
        EXPECT_NE(pd, nullptr);
        return pd;
    }

    // Drives 0 and 1 through the creation; the stand-alone device on its LUN, the spare members and the free
    // devices through the commands, as an operator makes them.
    void make_machine() {
        for (auto [member_mib, tier_mib] :
             {std::pair{kDrive0MemberMiB, kDrive0MiB}, std::pair{kDrive1MemberMiB, kDrive1MiB}}) {
            th::Created c = drive(member_mib, tier_mib);
            ASSERT_EQ(c.rc, 0);
            // Drive 0 promotes (no scan runs here to move its pages): a line on another drive must leave it so.
            c.td->on = c.slot == 0 ? 1 : 0;
        }
        ASSERT_EQ(qx_ddf_update_all(z), 0);
        const vdisk& fast = z->vdisks[z->tdisks[0].vdiskmap[0]];
        uint32_t fast0 = 0;
        while (z->pdisks[fast0].ref != fast.disk_map[0]) fast0++;
        pdisk* with_devices = spare(true);
        pdisk* empty = spare(true);
        pdisk* blank = spare(false);
        ASSERT_TRUE(with_devices && empty && blank);
        devices_member = with_devices->num;
        empty_member = empty->num;
        blank_member = blank->num;
        start_service();
        const uint32_t alone = tier_device(fast0, kStandaloneMiB);
        Reply r = send("-s c=150 v=" + std::to_string(alone));
        ASSERT_EQ(last_rc, 0) << r.text;
        for (int i = 0; i < 2; i++) tier_device(with_devices->num, kFreeDeviceMiB);
        stop_service();
        // What the host knows each drive and the device by from their making on.
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++)
            if (const th::PathEntry& p = th::path(n); p.lun) made_identity[ref_of(p.lun)] = identity_of(p);
        ASSERT_EQ(made_identity.size(), 3u);
    }

    std::map<uint32_t, std::string> made_identity;  // by the drive's or device's reference

    uint32_t ref_of(const hlun* l) const {
        if (l->type == QX_LUN_TDISK && l->t < QX_MAX_TDISKS) return z->tdisks[l->t].tref;
        return l->type == QX_LUN_VDISK && l->dev_ptr ? static_cast<const vdisk*>(l->dev_ptr)->vref : QX_NO_REF;
    }
    static std::string identity_of(const th::PathEntry& p) {
        char wwn[24];
        snprintf(wwn, sizeof wwn, "%016llX", (unsigned long long)p.wwn);
        return "vendor \"" + p.vendor + "\" product \"" + p.product + "\" revision \"" + p.revision + "\" serial \"" +
               p.serial + "\" identifier " + wwn;
    }
    // The settings a drive's records keep.
    static std::string settings_of(const tdisk* td) {
        char b[160];
        snprintf(b, sizeof b, "promotes %u policy %u frozen %u ram cache %u high-activity skip %u threshold %llu divisor %u",
                 (unsigned)qx_stat_get(td->on), (unsigned)td->policy, (unsigned)td->freeze_counters,
                 (unsigned)td->ram_cache, (unsigned)td->hi_active_promote_skip,
                 (unsigned long long)td->hi_activity_threshold, (unsigned)td->scan_divisor);
        return b;
    }

    // The devices the host reads and the members' areas, as the start-up found them.
    void learn_machine() {
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
            if (qx_ddf_member_holds_metadata(&z->pdisks[p])) member_refs[p] = z->pdisks[p].ref;
        ASSERT_TRUE(member_refs.count(empty_member) && member_refs.count(devices_member));
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
            tdisk* td = qx_get_configured_tdisk(z, t);
            if (!td) continue;
            Shown s{"tDrive " + std::to_string(t), QX_LUN_TDISK, td->tref, t, td->lun, 0, {}, {}, {}, {}, {}};
            for (uint32_t tier = 0; tier < 2; tier++) {
                s.vdisks.push_back(td->vdiskmap[tier]);
                s.tier_refs.push_back(z->vdisks[td->vdiskmap[tier]].vref);
            }
            shown.push_back(s);
        }
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
            vdisk* vd = &z->vdisks[v];
            if (!in_use(v) || vd->tdref < QX_MAX_TDISKS) continue;
            if (vd->status == QX_VD_STATUS_MOUNTED)
                shown.push_back(Shown{"vDrive " + std::to_string(v), QX_LUN_VDISK, vd->vref, v, vd->lun, 0, {v}, {}, {}, {}, {}});
            else
                free_vdisks.push_back(v);
        }
        ASSERT_EQ(shown.size(), 3u) << "two drives and the stand-alone device on the host";
        ASSERT_EQ(free_vdisks.size(), 2u);
        for (Shown& s : shown) {
            const PathView p = find(s);
            ASSERT_NE(p.lun, nullptr) << s.what << " is on no host LUN";
            s.blocks = p.capacity_blocks;
            s.identity = identity_of(*p.entry);
            EXPECT_EQ(s.identity, made_identity[s.ref]) << s.what << " after the first restart";
            if (s.type == QX_LUN_TDISK) s.settings = settings_of(drive_of(s));
        }
        ASSERT_EQ(qx_stat_get(drive_of(shown[0])->on), 1u) << "drive 0's promotes, through the restart";
        learn_areas();
    }

    int32_t owner_of(uint32_t v) const {
        for (size_t k = 0; k < shown.size(); k++)
            for (uint32_t o : shown[k].vdisks)
                if (o == v) return (int32_t)k;
        return -1;
    }

    void learn_areas() {
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
            vdisk* vd = &z->vdisks[v];
            if (!in_use(v)) continue;
            for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
                pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
                ASSERT_NE(pd, nullptr);
                const uint64_t base = vd->disk_base[m];
                areas.push_back({pd->num, base, base + vd->disk_size[m], (int32_t)v, owner_of(v)});
                if (owner_of(v) >= 0) shown[owner_of(v)].members.push_back(pd->num);
            }
        }
        // Free space: what lies below the metadata reserve outside every tier device; all of a blank member,
        // which has no metadata.
        for (uint32_t p = 0; p < undo.size(); p++) {
            const pdisk* pd = &z->pdisks[p];
            const uint64_t end = pd->status == QX_PD_BOUND ? pd->raw_size : qx_pdisk_usable_end(pd);
            std::vector<Area> held;
            for (const Area& a : areas)
                if (a.member == p) held.push_back(a);
            std::sort(held.begin(), held.end(), [](const Area& a, const Area& b) { return a.first < b.first; });
            uint64_t at = 0;
            for (const Area& a : held) {
                if (a.first > at) areas.push_back({p, at, a.first, -1, -1});
                at = std::max(at, a.end);
            }
            if (end > at) areas.push_back({p, at, end, -1, -1});
        }
        if (getenv("PELLMOR_WALK_SHOW"))
            for (const Area& a : areas)
                printf("pDrive %u [%llX, %llX) %s\n", a.member, (unsigned long long)a.first, (unsigned long long)a.end,
                       area_name(a).c_str());
    }

    std::string area_name(const Area& a) const {
        if (a.vdisk < 0) return "free space of pDrive " + std::to_string(a.member);
        std::string out = "vDrive " + std::to_string(a.vdisk);
        return a.owner >= 0 && shown[a.owner].type == QX_LUN_TDISK ? out + " of " + shown[a.owner].what : out;
    }

    // The sets of names a line is made from: each drive, the stand-alone device and its LUN, and each member
    // kind.
    void name_things() {
        const Shown &d0 = shown[0], &d1 = shown[1], &alone = shown[2];
        auto list = [](std::vector<uint32_t> v) {
            std::string s;
            for (uint32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
            return s;
        };
        auto names = [&](const std::string& what, const Shown& drive, uint32_t vdisk, uint32_t member, uint32_t lun,
                         const std::string& vdisks) {
            Machine m;
            m.what = what;
            m.drive = drive.num;
            m.tref = drive.ref;
            m.vdisk = vdisk;
            m.member = member;
            m.lun = lun;
            m.members = list(drive.members);
            m.vdisks = vdisks;
            m.drives = {d0.num, d1.num};
            // The name as a user types it: the device's blank padding left off.
            const pdisk& pd = z->pdisks[member];
            m.member_name.assign(pd.name, strnlen(pd.name, sizeof pd.name));
            m.member_name.erase(m.member_name.find_last_not_of(' ') + 1);
            m.free_base = free_base(member);
            m.free_sectors = kNewDeviceMiB * kSectorsPerMiB;
            return m;
        };
        const std::string alone_off = "-s c=151 v=" + std::to_string(alone.num);
        machines.push_back(names(d0.what, d0, d0.vdisks[1], d0.members[1], d0.lun, list(d0.vdisks)));
        machines.push_back(names(d1.what, d1, d1.vdisks[1], d1.members[1], d1.lun, list(d1.vdisks)));
        Machine a = names(alone.what + " on lun " + std::to_string(alone.lun), d0, alone.num, alone.members[0],
                          alone.lun, list({alone.num, free_vdisks[0]}));
        a.offline = {alone_off};
        machines.push_back(a);
        Machine both = names("pDrive " + std::to_string(alone.members[0]) + " of " + d0.what + " and " + alone.what, d0,
                             d0.vdisks[0], alone.members[0], d0.lun, list(d0.vdisks));
        both.offline = {"-s c=121 t=" + std::to_string(d0.num), alone_off};
        machines.push_back(both);
        machines.push_back(names("pDrive " + std::to_string(d1.members[0]) + " of " + d1.what, d1, d1.vdisks[0],
                                 d1.members[0], d1.lun, list(d1.vdisks)));
        // The spare members: one with the free devices, one initialised and empty, one blank.
        const std::string spares = std::to_string(empty_member) + "," + std::to_string(blank_member);
        for (auto [what, member] : {std::pair{"spare", devices_member}, std::pair{"empty", empty_member},
                                    std::pair{"blank", blank_member}}) {
            Machine m = names(std::string(what) + " pDrive " + std::to_string(member), d0, free_vdisks[0], member,
                              d0.lun, list(free_vdisks));
            m.members = spares;
            m.on_host = member == blank_member;  // the host's own disk, taken off the host by hiding it
            if (m.on_host) {
                m.what += ", the host's own disk";
                m.offline = {"-s c=167 d=" + std::to_string(member) + " s=0 m=1"};
            }
            machines.push_back(m);
        }
    }

    // ---- the devices as the host sees them ------------------------------------------------------------

    struct PathView {
        hlun* lun = nullptr;
        uint32_t paths = 0;  // host paths that show the device
        uint64_t capacity_blocks = 0;
        const th::PathEntry* entry = nullptr;
    };
    PathView find(const Shown& s) const {
        PathView out;
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) {
            const th::PathEntry& p = th::path(n);
            hlun* l = p.lun;
            if (!l || l->type != s.type) continue;
            bool same = false;
            if (s.type == QX_LUN_TDISK && l->t < QX_MAX_TDISKS) same = z->tdisks[l->t].tref == s.ref;
            if (s.type == QX_LUN_VDISK && l->dev_ptr) same = static_cast<vdisk*>(l->dev_ptr)->vref == s.ref;
            if (!same) continue;
            out.paths++;
            out.lun = l;
            out.entry = &p;
            out.capacity_blocks = p.capacity * p.sector_size / kBlock;
        }
        return out;
    }
    tdisk* drive_of(const Shown& s) const {
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++)
            if (tdisk* td = qx_get_configured_tdisk(z, t); td && td->tref == s.ref) return td;
        return nullptr;
    }
    vdisk* vdisk_of(const Shown& s) const {
        for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
            if (in_use(v) && z->vdisks[v].vref == s.ref) return &z->vdisks[v];
        return nullptr;
    }
    bool exists(const Shown& s) const {
        return s.type == QX_LUN_TDISK ? drive_of(s) != nullptr : vdisk_of(s) != nullptr;
    }

    // Block `b` of device `k` as stamped: each 8-byte word names the device, the block and itself.
    static void stamp(size_t k, uint64_t b, uint8_t* out) {
        for (uint32_t w = 0; w < kBlock / 8; w++) {
            const uint64_t v = (uint64_t)(k + 1) << 56 | b << 8 | w;
            memcpy(out + w * 8, &v, 8);
        }
    }
    static bool stamped(size_t k, uint64_t b, const uint8_t* in) {
        uint8_t want[kBlock];
        stamp(k, b, want);
        return memcmp(want, in, kBlock) == 0;
    }

    // A request of the host through `r`, whose buffer holds the data (kept from one request to the next),
    // retried while busy as the port retries it.
    static int32_t host_io(th::Request& r, hlun* lun, uint32_t rw, uint64_t lba, uint32_t bytes) {
        r.buffer.resize(bytes);
        int32_t rc = QX_ERROR_BUSY;
        for (int i = 0; i < 2000 && rc == QX_ERROR_BUSY; i++) {
            r.lun = lun;
            r.rw = rw;
            r.lba = lba;
            r.bytes = bytes;
            r.end_calls = 0;
            r.direct = 0;
            rc = th::run(r);
            if (rc == 0 && r.status) rc = r.status;
            if (rc == QX_ERROR_BUSY) sim::run_for(sim::kMillisecond);
        }
        return rc;
    }

    void stamp_device(size_t k) {
        const PathView p = find(shown[k]);
        ASSERT_NE(p.lun, nullptr);
        th::Request r;
        for (uint64_t b = 0; b < shown[k].blocks; b += kChunkBytes / kBlock) {
            const uint64_t n = std::min<uint64_t>(kChunkBytes / kBlock, shown[k].blocks - b);
            r.buffer.resize(n * kBlock);
            for (uint64_t i = 0; i < n; i++) stamp(k, b + i, r.buffer.data() + i * kBlock);
            ASSERT_EQ(host_io(r, p.lun, QX_RW_WRITE, b, (uint32_t)(n * kBlock)), 0) << shown[k].what << " block " << b;
        }
    }

    // Every block of device `k` read through its LUN: empty when each shows its stamp.
    std::string data_fault(size_t k, hlun* lun) {
        uint64_t wrong = 0, first = 0;
        th::Request r;
        for (uint64_t b = 0; b < shown[k].blocks; b += kChunkBytes / kBlock) {
            const uint64_t n = std::min<uint64_t>(kChunkBytes / kBlock, shown[k].blocks - b);
            if (int32_t rc = host_io(r, lun, QX_RW_READ, b, (uint32_t)(n * kBlock)); rc != 0) {
                return "block " + std::to_string(b) + " unreadable (" + std::to_string(rc) + ")";
            }
            for (uint64_t i = 0; i < n; i++)
                if (!stamped(k, b + i, r.buffer.data() + i * kBlock) && wrong++ == 0) first = b + i;
        }
        if (wrong == 0) return "";
        return std::to_string(wrong) + " blocks show other data, the first " + std::to_string(first);
    }

    // ---- the engine's state -----------------------------------------------------------------------------

    // The engine's counts, and every configured drive on one LUN when online and on none when not.
    std::string count_faults() const {
        std::string out;
        uint32_t configured = 0, on_host = 0;
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) configured += qx_get_configured_tdisk(z, t) != nullptr;
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) on_host += th::path(n).lun != nullptr;
        if (z->numt != configured)
            out += "numt " + std::to_string(z->numt) + ", drives " + std::to_string(configured) + "\n";
        if (z->luns != on_host) out += "luns " + std::to_string(z->luns) + ", shown " + std::to_string(on_host) + "\n";
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
            tdisk* td = qx_get_configured_tdisk(z, t);
            if (!td) continue;
            uint32_t on_paths = 0;
            for (uint32_t n = 0; n < QX_MAX_HLUNS; n++)
                if (hlun* l = th::path(n).lun; l && l->type == QX_LUN_TDISK && l->t == td->num) on_paths++;
            const bool online = td->status == QX_TD_ONLINE || td->status == QX_TD_DEGRADED;
            if (on_paths != (online ? 1u : 0u))
                out += "tDrive[" + std::to_string(t) + "] status " + std::to_string(td->status) + " on " +
                       std::to_string(on_paths) + " LUNs\n";
        }
        return out;
    }

    // What a device must show: on the host or not (`may_be_off`: either), on the LUN it was made on, with
    // its stamps, its size.
    struct Expect {
        bool on_host = true, may_be_off = false, same_lun = true, data = true, resized = false, whole = true;
        bool tiers_kept = true, settings = true;
        bool shrunk = false;
    };

    // Device `k` as it stands: found, whole, and as `e` says.
    std::string device_fault(size_t k, const Expect& e) {
        const Shown& s = shown[k];
        if (!exists(s)) return s.what + " not found\n";
        std::string out;
        const PathView p = find(s);
        const bool on_host = e.may_be_off ? p.paths > 0 : e.on_host;
        if (s.type == QX_LUN_TDISK) {
            tdisk* td = drive_of(s);
            if (std::string f = th::map_fault(td); e.whole && !f.empty()) return s.what + ": " + f;
            for (uint32_t ref : e.tiers_kept ? s.tier_refs : std::vector<uint32_t>{}) {
                bool held = false;
                for (uint32_t tier = 0; tier < 2; tier++)
                    held = held || (td->vdiskmap[tier] < QX_MAX_VDISKS && z->vdisks[td->vdiskmap[tier]].vref == ref);
                if (!held) out += s.what + " lost its tier device of reference " + hex(ref) + "h\n";
            }
            const bool online = td->status == QX_TD_ONLINE;
            if (online != on_host) out += s.what + " status " + std::to_string(td->status) + "\n";
            if (e.settings && settings_of(td) != s.settings)
                out += s.what + ": " + settings_of(td) + ", was " + s.settings + "\n";
        }
        if (!on_host) return p.paths ? out + s.what + " is on the host\n" : out;
        if (p.paths != 1) return out + s.what + " on " + std::to_string(p.paths) + " host paths\n";
        if (const std::string now = identity_of(*p.entry); now != s.identity)
            out += s.what + " shows the host " + now + ", was " + s.identity + "\n";
        if (e.same_lun && p.lun->lun != s.lun)
            out += s.what + " on lun " + std::to_string(p.lun->lun) + ", was " + std::to_string(s.lun) + "\n";
        if (p.capacity_blocks != s.blocks && !(p.capacity_blocks > s.blocks ? e.resized : e.shrunk))
            out += s.what + " shows " + std::to_string(p.capacity_blocks) + " blocks, was " +
                   std::to_string(s.blocks) + "\n";
        if (e.data)
            if (std::string f = data_fault(k, p.lun); !f.empty()) out += s.what + ": " + f + "\n";
        return out;
    }

    // After a restart: the counts right and each device back on the host (on one LUN: the start-up numbers
    // them anew, drives first), with its stamps; a device the licence lets go may be gone, one laid out anew
    // shows other data, and a tier device off the host before the line or taken off it by the line may stay
    // off (its mount is a setting its records keep).
    std::string faults_after_restart(const Licence* lic, bool data = true) {
        std::string out = count_faults();
        for (size_t k = 0; k < shown.size(); k++) {
            if (lic && lic->gone[k] && !exists(shown[k])) continue;
            Expect e;
            e.same_lun = false;
            e.data = data;
            if (lic) {
                e.data = data && !lic->remap[k];
                e.resized = lic->resized[k];
                e.shrunk = lic->shrunk[k];
                e.may_be_off = lic->stays_off[k];
                e.tiers_kept = !lic->leaves[k];
                e.settings = lic->reach[k] == Reach::kNone;
            }
            out += device_fault(k, e);
        }
        return out + identity_faults(lic);
    }

    // Each member that held records still found by them, with its reference, unless the line may take it.
    std::string identity_faults(const Licence* lic) const {
        std::string out;
        for (auto [p, ref] : member_refs) {
            const pdisk& pd = z->pdisks[p];
            if ((lic && lic->identity[p]) || (qx_ddf_member_holds_metadata(&pd) && pd.ref == ref)) continue;
            out += "pDrive[" + std::to_string(p) + "] status " + std::to_string(pd.status) + " ref " + hex(pd.ref) +
                   "h, was " + hex(ref) + "h with its records\n";
        }
        return out;
    }

    // ---- what a line names and may change ------------------------------------------------------------

    // The options of line `l`: letter and value (a name takes the rest).
    static std::map<char, std::string> options_of(const Line& l) {
        std::map<char, std::string> out;
        std::istringstream in(l.text);
        std::string word;
        in >> word;  // the command
        const bool name = qx_opt_reading_of(l.command, 'n', l.row->code).form == QX_OPT_NAME;
        while (in >> word) {
            if (word.size() < 2 || word[1] != '=') continue;
            if (word[0] == 'n' && name) {
                out['n'] = l.text.substr(l.text.find(" n=") + 3);
                break;
            }
            out[word[0]] = word.substr(2);
        }
        return out;
    }
    static std::vector<uint32_t> numbers(const std::string& list) {
        std::vector<uint32_t> out;
        std::istringstream in(list);
        std::string n;
        while (std::getline(in, n, ','))
            if (!n.empty() && isdigit((unsigned char)n[0])) out.push_back((uint32_t)std::stoul(n));
        return out;
    }
    int32_t member_named(const std::string& name) const {
        for (uint32_t p = 0; p < undo.size(); p++) {
            std::string own(z->pdisks[p].name, strnlen(z->pdisks[p].name, sizeof z->pdisks[p].name));
            own.erase(own.find_last_not_of(' ') + 1);
            if (own == name) return (int32_t)p;
        }
        return -1;
    }
    static void reach(std::vector<Reach>& r, size_t k, Reach how) {
        if (how > r[k]) r[k] = how;
    }

    // What the line names: its devices (and how), the tier devices and members.
    void names_of(const Line& l, Licence& lic, std::vector<uint32_t>& vdisks, std::vector<uint32_t>& members) const {
        const std::map<char, std::string> o = options_of(l);
        const uint16_t names = l.row->names;
        auto given = [&](char c) { return o.count(c) ? o.at(c) : std::string(); };
        for (uint32_t t : numbers((names & QX_NAMES_T) ? given('t') : ""))
            for (size_t k = 0; k < shown.size(); k++)
                if (shown[k].type == QX_LUN_TDISK && shown[k].num == t) reach(lic.reach, k, Reach::kSelf);
        if ((names & QX_NAMES_TREF) && o.count('s'))
            for (size_t k = 0; k < shown.size(); k++)
                if (shown[k].type == QX_LUN_TDISK && std::stoul(o.at('s'), nullptr, 16) == shown[k].ref)
                    reach(lic.reach, k, Reach::kSelf);
        for (uint32_t l_ : numbers(given('l')))
            for (size_t k = 0; k < shown.size(); k++)
                if (shown[k].lun == l_ && (names & QX_NAMES_L)) reach(lic.reach, k, Reach::kSelf);
        if (names & QX_NAMES_V || l.command == 'c')
            for (uint32_t v : numbers(given('v'))) vdisks.push_back(v);
        if (names & QX_NAMES_D)
            for (uint32_t p : numbers(given('d'))) members.push_back(p);
        const bool by_name = qx_opt_reading_of(l.command, 'n', l.row->code).form == QX_OPT_NAME;
        if ((names & QX_NAMES_N) && by_name && o.count('n') && member_named(o.at('n')) >= 0)
            members.push_back(member_named(o.at('n')));
        for (uint32_t v : vdisks)
            for (size_t k = 0; k < shown.size(); k++)
                for (uint32_t held : shown[k].vdisks)
                    if (held == v) reach(lic.reach, k, shown[k].type == QX_LUN_VDISK ? Reach::kSelf : Reach::kPart);
        for (uint32_t p : members)
            for (size_t k = 0; k < shown.size(); k++)
                for (uint32_t held : shown[k].members)
                    if (held == p) reach(lic.reach, k, Reach::kPart);
        const bool every = (names & QX_NAMES_EVERY) || ((names & QX_NAMES_UNNAMED) && members.empty());
        if (every)
            for (size_t k = 0; k < shown.size(); k++) reach(lic.reach, k, Reach::kPart);
        for (size_t k = 0; k < shown.size(); k++)
            if (lic.reach[k] != Reach::kNone)
                lic.named += shown[k].what + (lic.reach[k] == Reach::kSelf ? " " : " (through a part) ");
    }

    // What line `l`, answered `rc`, may change, device by device and area by area.
    Licence licence(const Line& l, int32_t rc, const std::vector<bool>& off_before) const {
        Licence lic;
        const size_t n = shown.size();
        lic.reach.assign(n, Reach::kNone);
        lic.remap = lic.off_host = lic.gone = lic.resized = lic.shrunk = lic.stays_off = lic.leaves =
            std::vector<bool>(n, false);
        lic.area.assign(areas.size(), false);
        lic.identity.assign(QX_MAX_PDISKS, false);
        std::vector<uint32_t> vdisks, members;
        names_of(l, lic, vdisks, members);
        const qx_effect fx = l.effect;
        if (rc == 0 && (fx == QX_FX_SECTORS || fx == QX_FX_REMOVES)) license_identities(l, lic, vdisks, members);
        for (size_t k = 0; k < n; k++) {
            const bool reached = lic.reach[k] != Reach::kNone, self = lic.reach[k] == Reach::kSelf;
            // A restart takes every device away for its while, whatever its answer.
            lic.off_host[k] = fx == QX_FX_RESTART || (rc == 0 && self && (fx == QX_FX_HOST || fx == QX_FX_REMOVES));
            lic.stays_off[k] =
                shown[k].type == QX_LUN_VDISK && (off_before[k] || (lic.off_host[k] && fx == QX_FX_HOST));
            if (rc != 0) continue;
            lic.remap[k] = fx == QX_FX_MAP && reached && off_before[k];
            lic.gone[k] = fx == QX_FX_REMOVES && self && l.state != State::kNothing;
            lic.resized[k] = reached && (fx == QX_FX_PLACES || fx == QX_FX_MAP);
            // Blocks the host wrote go only where the operator says so.
            lic.shrunk[k] = lic.resized[k] && l.force;
            lic.leaves[k] = reached && fx == QX_FX_LEAVES;
        }
        if (rc == 0) license_cleared_members(l, lic, off_before);
        if (rc == 0) license_areas(l, lic, vdisks, members);
        return lic;
    }

    // A line that clears the members of the drive it names (its declared member writes) takes with them the
    // records of every device there the host does not read; one the host reads is the guard's to keep.
    void license_cleared_members(const Line& l, Licence& lic, const std::vector<bool>& off_before) const {
        const std::map<char, std::string> o = options_of(l);
        const qx_effect member_fx = qx_line_member_writes(*l.row, [&](char letter) -> uint32_t {
            if (letter == 'f') return l.force ? 1 : 0;
            return o.count(letter) ? read_value(l.command, l.row->code, letter, o.at(letter)) : 0;
        });
        if (member_fx != QX_FX_SECTORS && member_fx != QX_FX_REMOVES) return;
        for (size_t k = 0; k < shown.size(); k++) {
            if (shown[k].type != QX_LUN_TDISK || lic.reach[k] != Reach::kSelf) continue;
            for (uint32_t p : shown[k].members) lic.identity[p] = true;
            for (size_t j = 0; j < shown.size(); j++)
                for (uint32_t p : shown[j].members)
                    for (uint32_t q : shown[k].members)
                        if (j != k && p == q && off_before[j] && shown[j].type == QX_LUN_VDISK) lic.gone[j] = true;
        }
    }

    // A line that writes or removes members may take the identity of what it names: the members, those of
    // the devices it names, every member.
    void license_identities(const Line& l, Licence& lic, const std::vector<uint32_t>& vdisks,
                            const std::vector<uint32_t>& members) const {
        const bool every = (l.row->names & (QX_NAMES_EVERY | QX_NAMES_UNNAMED)) != 0;
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
            lic.identity[p] = every || std::find(members.begin(), members.end(), p) != members.end();
        for (const Area& a : areas)
            if (a.vdisk >= 0 && std::find(vdisks.begin(), vdisks.end(), (uint32_t)a.vdisk) != vdisks.end())
                lic.identity[a.member] = true;
    }

    void license_areas(const Line& l, Licence& lic, const std::vector<uint32_t>& vdisks,
                       const std::vector<uint32_t>& members) const {
        const qx_effect fx = l.effect;
        if (fx == QX_FX_READS || fx == QX_FX_SETTINGS || fx == QX_FX_HOST || fx == QX_FX_RESTART) return;
        const bool every = (l.row->names & QX_NAMES_EVERY) != 0;
        auto named_member = [&](uint32_t p) {
            for (uint32_t m : members)
                if (m == p) return true;
            return every;
        };
        auto named_vdisk = [&](int32_t v) {
            for (uint32_t x : vdisks)
                if ((int32_t)x == v) return true;
            return false;
        };
        for (size_t i = 0; i < areas.size(); i++) {
            const Area& a = areas[i];
            if (a.member == blank_member && host_disk_read) continue;  // the host's: no line writes it
            if (a.owner >= 0) {
                // A device the host reads: its data move with its pages, or a map laid out anew shows others,
                // or it goes.
                const bool moves = (fx == QX_FX_MAP || fx == QX_FX_PLACES || fx == QX_FX_LEAVES) &&
                                   lic.reach[a.owner] != Reach::kNone;
                lic.area[i] = moves || lic.gone[a.owner];
                continue;
            }
            // A free tier device, or free space: what the line names (or the members of the devices or
            // drive it names) may take writes.
            bool mine = named_member(a.member) || (a.vdisk >= 0 && named_vdisk(a.vdisk));
            for (size_t k = 0; k < shown.size(); k++)
                for (uint32_t p : shown[k].members)
                    if (p == a.member && lic.reach[k] != Reach::kNone && (fx == QX_FX_SPARE || lic.gone[k]))
                        mine = true;
            for (uint32_t v : vdisks)
                for (const Area& b : areas)
                    if (b.vdisk == (int32_t)v && b.member == a.member && fx == QX_FX_ADDS) mine = true;
            lic.area[i] = mine;
        }
    }

    // The members' bytes outside their metadata that changed where the licence does not let them.
    std::string area_faults(const Licence& lic) const {
        std::string out;
        for (uint32_t p = 0; p < undo.size(); p++) {
            std::map<size_t, std::pair<uint64_t, uint64_t>> hit;  // area: count, first
            for (uint64_t lba : undo[p]->differing())
                for (size_t i = 0; i < areas.size(); i++)
                    if (areas[i].member == p && lba >= areas[i].first && lba < areas[i].end && !lic.area[i]) {
                        auto& h = hit[i];
                        if (h.first++ == 0) h.second = lba;
                    }
            for (auto& [i, h] : hit)
                out += std::to_string(h.first) + " sectors of " + area_name(areas[i]) + " changed, the first " +
                       std::to_string(h.second) + "\n";
        }
        return out;
    }

    // ---- the host's requests beside a line ----------------------------------------------------------

    // Reads that check the stamps and writes that put them back, on every device the host reads.
    struct Workload {
        std::atomic<bool> stop{false};
        std::vector<std::atomic<uint32_t>> done, failed, wrong;
        std::vector<sim::ThreadId> threads;
        explicit Workload(size_t n) : done(n), failed(n), wrong(n) {}
    };
    void start_workload(Workload& w) {
        for (size_t k = 0; k < shown.size(); k++) {
            hlun* lun = find(shown[k]).lun;
            if (!lun) continue;
            const uint64_t blocks = shown[k].blocks;
            for (uint32_t j = 0; j < 2; j++)
                w.threads.push_back(sim::spawn([&w, lun, blocks, k, j] {
                    th::Request r;
                    constexpr uint32_t kBytes = kWorkBlocks * kBlock;
                    for (uint64_t i = j; !w.stop; i += 7) {
                        const uint64_t b = (i * 2654435761u) % (blocks - kWorkBlocks);
                        if (host_io(r, lun, QX_RW_READ, b, kBytes) != 0) {
                            w.failed[k]++;
                        } else {
                            for (uint32_t x = 0; x < kWorkBlocks; x++)
                                if (!stamped(k, b + x, r.buffer.data() + x * kBlock)) {
                                    w.wrong[k]++;
                                    break;
                                }
                        }
                        for (uint32_t x = 0; x < kWorkBlocks; x++) stamp(k, b + x, r.buffer.data() + x * kBlock);
                        if (host_io(r, lun, QX_RW_WRITE, b, kBytes) != 0) w.failed[k]++;
                        w.done[k]++;
                        sim::run_for(2 * sim::kMillisecond);
                    }
                }));
        }
    }
    static void stop_workload(Workload& w) {
        w.stop = true;
        for (sim::ThreadId t : w.threads) sim::join(t);
    }

    // ---- one line ---------------------------------------------------------------------------------------

    // The devices off the host before the line (the offline state's).
    std::vector<bool> take_offline(const Line& l) {
        if (l.state == State::kOffline)
            for (const std::string& line : machines[l.machine].offline_lines()) {
                Reply r = send(line);
                EXPECT_EQ(last_rc, 0) << line << "\n" << r.text;
            }
        std::vector<bool> off;
        for (const Shown& s : shown) off.push_back(find(s).paths == 0);
        return off;
    }

    // The checks right after the line (and its metadata write).
    void check_after_line(const Line& l, int32_t rc, const Licence& lic, const std::vector<bool>& off_before,
                          const Workload& w, const std::string& reply) {
        bool away = false, removed = false;
        for (size_t k = 0; k < shown.size(); k++) {
            away = away || lic.off_host[k];
            removed = removed || lic.gone[k];
            if (off_before[k]) continue;
            if (!lic.off_host[k]) {
                EXPECT_EQ(w.failed[k].load(), 0u) << shown[k].what << ": host requests failed beside the line\n"
                                                  << reply;
            }
            EXPECT_EQ(w.wrong[k].load(), 0u) << shown[k].what << ": host reads showed other data beside the line\n"
                                             << reply;
        }
        // A get answers 0 once its code ran, whatever the code said (a number naming nothing reads nothing).
        if (l.state == State::kNothing && l.effect != QX_FX_READS && l.command != 'g') {
            EXPECT_NE(rc, 0) << reply;
        }
        if (l.state != State::kNothing && takes_from_host(l, lic, off_before)) {
            EXPECT_NE(rc, 0) << "a line that writes over or removes what the host reads answered 0 (it names "
                             << lic.named << "):\n" << reply;
        }
        std::string faults = l.state == State::kOffline || away || removed ? "" : count_faults();
        for (size_t k = 0; k < shown.size(); k++) {
            if (lic.gone[k] || lic.off_host[k]) continue;
            // A map laid out anew on a drive off the host need be whole only once the next start loads it.
            Expect e;
            e.on_host = e.data = !off_before[k];
            e.resized = lic.resized[k];
            e.shrunk = lic.shrunk[k];
            e.whole = !lic.remap[k];
            e.tiers_kept = !lic.leaves[k];
            e.settings = lic.reach[k] == Reach::kNone;
            faults += device_fault(k, e);
        }
        EXPECT_EQ(faults, "") << "after the line (it names " << lic.named << "):\n" << reply;
    }

    // Whether line `l` names, while the host reads it, a device on a LUN of its own or the host's own disk,
    // to write it over, remove it or lay something on it: a line the guard must refuse.
    bool takes_from_host(const Line& l, const Licence& lic, const std::vector<bool>& off_before) const {
        const qx_effect fx = l.effect;
        const bool writes = fx == QX_FX_SECTORS || fx == QX_FX_REMOVES || fx == QX_FX_ADDS || fx == QX_FX_MAP ||
                            fx == QX_FX_LEAVES;
        for (size_t k = 0; k < shown.size(); k++)
            if (shown[k].type == QX_LUN_VDISK && lic.reach[k] == Reach::kSelf && !off_before[k] && writes) return true;
        if (!host_disk_read || fx == QX_FX_READS || fx == QX_FX_SETTINGS || fx == QX_FX_RESTART || fx == QX_FX_HOST)
            return false;
        std::vector<uint32_t> vdisks, members;
        Licence named = lic;
        names_of(l, named, vdisks, members);
        const uint16_t names = l.row->names;
        const bool every = (names & QX_NAMES_BLANK) &&
                           ((names & QX_NAMES_EVERY) || ((names & QX_NAMES_UNNAMED) && members.empty()));
        return every || std::find(members.begin(), members.end(), blank_member) != members.end();
    }

    // One line, its restart and its checks; the members taken back and the engine started again after it.
    void walk(const Line& l) {
        SCOPED_TRACE(describe(l));
        start_service();
        th::set_host_reads(blank_member, true);
        const std::vector<bool> off_before = take_offline(l);
        host_disk_read = qx_wrap_device_host_reads(&z->pdisks[blank_member]);
        Workload w(shown.size());
        start_workload(w);
        sim::run_for(kBeside);
        Reply r = send(l.text);
        const int32_t rc = last_rc;
        // Every refusal says why, and a line answered 0 says what it did or reports.
        if (rc != 0) {
            EXPECT_TRUE(gives_reason(r.text)) << "refused (" << rc << ") without a reason:\n" << r.text;
        } else {
            EXPECT_TRUE(says_something(r.text)) << "answered 0 and said nothing";
        }
        sim::run_for(kBeside);
        std::string reply = r.text;
        if (l.rewrite) {
            reply += "-s c=99:\n" + send("-s c=99").text;
            sim::run_for(kBeside);
        }
        stop_workload(w);
        const Licence lic = licence(l, rc, off_before);
        if (getenv("PELLMOR_WALK_SHOW")) {
            printf("{%c %d} %s => %d, names %s\n", l.command, l.row->code, describe(l).c_str(), rc, lic.named.c_str());
            for (size_t k = 0; k < shown.size(); k++)
                printf("  %s: %u requests, %u failed\n", shown[k].what.c_str(), w.done[k].load(), w.failed[k].load());
            printf("%s", reply.c_str());
        }
        check_after_line(l, rc, lic, off_before, w, reply);
        restart();
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(faults_after_restart(&lic), "") << "after the restart; the line answered " << rc << " (it names "
                                                  << lic.named << "):\n" << reply;
        EXPECT_EQ(area_faults(lic), "") << "the members' bytes; the line answered " << rc << " (it names " << lic.named
                                        << "):\n" << reply;
        bool changed = false;
        for (auto& u : undo) changed = changed || u->changed();
        if (!changed) return;
        stop_service();
        th::shutdown_root();
        for (auto& u : undo) u->take_back();
        z = th::start_engine();
        ASSERT_NE(z, nullptr);
        // The members as they were: the stamps need no second look.
        ASSERT_EQ(faults_after_restart(nullptr, false), "") << "the members taken back";
    }
};

TEST_P(CodeWalk, EveryLineKeepsTheHostsDataAndItsDrive) {
    const Shard& s = GetParam();
    const char* only = getenv("PELLMOR_WALK_ONLY");  // the lines that hold this text (to look at one again)
    for (const Line& l : lines_of(s.command, s.first, s.end, machines, 1, pellmor::sweep_factor() > 1)) {
        if (only && describe(l).find(only) == std::string::npos) continue;
        walk(l);
        if (HasFatalFailure()) return;
    }
}

std::vector<Shard> shards() {
    constexpr uint32_t kRowsPerShard = 16;
    std::vector<Shard> out;
    for (char c : {'s', 'g', 'r', 'i', 'c', 'd'}) {
        const uint32_t n = qx_code_table_of(c).count;
        for (uint32_t f = 0; f < n; f += kRowsPerShard) out.push_back({c, f, f + kRowsPerShard});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, CodeWalk, ::testing::ValuesIn(shards()), [](const ::testing::TestParamInfo<Shard>& i) {
    return std::string(1, i.param.command) + std::to_string(i.param.first);
});

}  // namespace
}  // namespace mgmt_test
