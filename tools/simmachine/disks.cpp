// Finding the disks through the host: each controller's namespace, the maker's tiered drive, or the default
// machine's tiered drive, which the management client makes (its setup lines) where the images hold none.

#include "machine_internal.h"

#include <cinttypes>
#include <cstdio>

#include "host_transport.h"
#include "mgmt_client.h"
#include "nvmeStd.h"
#include "qx_engine.h"
#include "virtstor.h"

namespace simmachine {

namespace {

constexpr uint8_t kDiskDeviceType = 0;      // INQUIRY peripheral type of a disk
constexpr uint32_t kSetupBusyTries = 40;     // the private interface answers busy until the scan runs
constexpr uint64_t kVdriveBytes = 64ull << 20;
constexpr uint64_t kStandaloneBytes = 16ull << 20;  // --standalone: the tier device on a host LUN
constexpr uint32_t kFastMember = 0, kSlowMember = 1;  // the engine numbers the namespaces as it finds them
constexpr uint8_t kInquiryOp = 0x12;
constexpr uint8_t kInquiryEvpd = 0x01;
constexpr uint8_t kUnitSerialPage = 0x80;     // VPD page: the unit serial number
constexpr uint32_t kVpdPageBytes = 255;
constexpr uint32_t kVpdHeaderBytes = 4;

// The maker's device: the host sees the tiered drive the start-up made of it (its namespace is the
// drive's member, hidden), and the workload runs on the hot set within it.
bool find_product_drive(Run& run, Rig& rig)
{
    ControllerSlot& slot = rig.controllers[0];
    slot.host = std::make_shared<sim::Host>(slot.adapter);
    std::vector<const sim::Disk*> found;
    for (auto& d : slot.host->enumerate())
        if (d.device_type == kDiskDeviceType)
            found.push_back(&d);
    tdisk* td = found.size() == 1 ? product_drive(*slot.host, *found[0]) : nullptr;
    if (td == nullptr) {
        run.fail("the maker's device: the host found " + std::to_string(found.size()) +
                 " disks, expected the one tiered drive the start-up makes of it");
        return false;
    }
    const sim::Disk& d = *found[0];
    auto st = std::make_shared<DiskState>();
    st->name = "tdrive0";
    st->tier = "tiered";
    st->host = slot.host;
    st->disk = d;
    if (!hot_set_part(run, *st))
        return run.fail("the tiered drive is smaller than the hot set"), false;
    const uint64_t hot_blocks = st->disk.blocks;
    rig.drive = td;
    follow_host(*st);
    if (!note_identity(run, *st))
        return false;
    TierFigures f = tier_figures(td, st->lba_base, hot_blocks);
    rig.found = {f};
    say("tiered drive at %u:%u:%u \"%s\" \"%s\" rev \"%s\", %" PRIu64 " blocks of %u bytes, pages of %u blocks, "
        "fast tier %" PRIu64 " blocks",
        d.path, d.target, d.lun, d.vendor.c_str(), d.product.c_str(), d.revision.c_str(), d.blocks, d.block_size,
        f.page_blocks, f.fast_blocks);
    say("hot set: blocks %" PRIu64 "-%" PRIu64 " of the drive (%u MiB, %u pages), %u pages on the fast tier now",
        st->lba_base, st->lba_base + hot_blocks - 1, run.o.hot_mib, f.pages, f.fast_pages);
    rig.disks.push_back(std::move(st));
    return true;
}

// The disks the host finds beside the tiered drives and stand-alone tier devices, said once: the run
// neither uses nor checks them.
void say_other_disks(Rig& rig)
{
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        for (auto& d : slot.host ? slot.host->disks() : std::vector<sim::Disk>{})
            if (d.device_type == kDiskDeviceType && product_drive(*slot.host, d) == nullptr &&
                standalone_vdrive(*slot.host, d) < 0)
                say("%s at %u:%u:%u on controller %u, %" PRIu64 " blocks: %s; the run neither uses nor checks it",
                    d.target == 0 ? slot.name.c_str() : "a disk", d.path, d.target, d.lun, c, d.blocks,
                    other_disk(*slot.host, d).c_str());
    }
}

// The vDrive's size is given (hexadecimal sectors): with the maker's small metadata reserve a whole-member
// vDrive (no s=) would take the place the drive's page map needs, and the drive would be refused. 64 MiB,
// or the room below the metadata when smaller, in whole pages: the workload and its checks stay as large as
// a plain disk's.
std::string vdrive_line(uint32_t member)
{
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    uint64_t sectors = 0;
    if (z != nullptr) {
        const pdisk& pd = z->pdisks[member];
        const uint64_t page = pd.secsize ? z->default_page_size / pd.secsize : 0;
        const uint64_t room = std::min<uint64_t>({pd.free_size, pd.ddf_prihdr, kVdriveBytes / std::max<uint32_t>(pd.secsize, 1)});
        sectors = page ? room - room % page : room;
    }
    char line[64];
    std::snprintf(line, sizeof line, "-c v r=15 d=%u s=%" PRIX64, member, sectors);
    return line;
}

// The vDrive the drive takes on `member` (namespace `name`): one a deleted drive left there (stand-alone,
// on that member alone, bound to no drive and not mounted), or -1 when the member holds none and one is
// made. False, with `why`, where the member holds vDrives the machine does not take (the operator's own).
// A stand-alone device shown on a host LUN of its own (the --standalone device, a disk of the machine) lies
// beside such a vDrive without standing in its way; alone, it is the operator's, and the drive is not made.
bool member_vdrive(uint32_t member, const std::string& name, int32_t& vnum, std::string& why)
{
    vnum = -1;
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    if (z == nullptr || z->pdisks == nullptr || z->vdisks == nullptr)
        return true;
    const pdisk& pd = z->pdisks[member];
    std::string shown;  // why the first device on a host LUN would stand in the way
    for (uint32_t i = 0; pd.status != QX_PD_UNUSED && i < pd.numparts && i < QX_PDISK_PART_SLOTS; i++) {
        const uint32_t v = pd.vnum[i];
        if (v >= QX_MAX_VDISKS)
            continue;
        const vdisk& vd = z->vdisks[v];
        std::string taken;
        if (vd.owner != nullptr || vd.tdref != QX_NONE)
            taken = ", a tier of tDrive " + std::to_string(vd.tdref);
        else if (vd.status != QX_VD_STATUS_OK)
            taken = ", mounted or not usable (status " + std::to_string(vd.status) + ")";
        else if (vd.nump != 1)
            taken = ", over " + std::to_string(vd.nump) + " members";
        else if (vnum >= 0)
            taken = " beside vDrive " + std::to_string(vnum);
        if (taken.empty()) {
            vnum = int32_t(v);
            continue;
        }
        if (vd.status == QX_VD_STATUS_MOUNTED && vd.nump == 1 && vd.owner == nullptr && vd.tdref == QX_NONE) {
            shown = shown.empty() ? name + " holds vDrive " + std::to_string(v) + taken : shown;
            continue;
        }
        why = name + " holds vDrive " + std::to_string(v) + taken;
        return false;
    }
    if (vnum < 0 && !shown.empty())
        return why = shown, false;
    return true;
}

// The engine's member that controller `c` gives the driver; -1 when none.
int32_t member_of(const Rig& rig, uint32_t c)
{
    const void* key = c < rig.controllers.size() ? member_key(rig.controllers[c]) : nullptr;
    return key != nullptr ? controller_member(key) : -1;
}

// Where the machine's own drive `slot` lies: the fast controller 2 * slot and the slow one after it.
struct DriveSlot {
    uint32_t slot = 0;
    uint32_t controllers[2] = {};
    std::string names(const Geometry& g) const { return member_name(g, controllers[0], 0) + " and " + member_name(g, controllers[1], 0); }
};

// The management client sends the setup lines over the private control requests: no host LUN exists yet
// for the pass-through. Busy answers (before the scan runs) are waited out in virtual time. Members that
// hold the vDrives of a drive deleted earlier give them to the new drive; members that hold other vDrives
// are left as they are, and the run says what to do. `initialized`: the metadata line went already.
class SetupClient {
public:
    SetupClient(Run& run, Rig& rig) : run_(run), transport_(*rig.controllers[0].host, kDriveTarget), client_(transport_, options()) {}
    // One line, said with its reply; false (the run failed, saying what is not made) where it failed.
    bool send(const std::string& line, const std::string& what)
    {
        pellmor::mgmt::Reply r = client_.command(line);
        say_reply(line, r);
        drain_debug(run_.o);
        if (r.outcome == pellmor::mgmt::Outcome::Ok && r.status() == 0)
            return true;
        run_.fail(line_failure(line, r) + injected_so_far(run_) + "; " + what + " is not made: look at the members "
                  "with qxmgmt --images " + run_.o.images + " -g c=0, or start afresh");
        run_.afresh = true;
        return false;
    }

private:
    static pellmor::mgmt::ClientOptions options()
    {
        pellmor::mgmt::ClientOptions co;
        co.carrier = pellmor::mgmt::Carrier::Control;
        co.busy_tries = kSetupBusyTries;
        return co;
    }
    Run& run_;
    pellmor::mgmt::HostTransport transport_;
    pellmor::mgmt::Client client_;
};

// What stands in the way of a drive the machine would make: `why` on the members of `slot`.
struct InTheWay {
    DriveSlot slot;
    std::string what, why;
};

// The drive is made, or the run failed (false), or its members hold what the machine does not take (false,
// `in_way` set, nothing sent): the caller decides whether the run goes on without it.
bool make_drive_by_client(Run& run, Rig& rig, const DriveSlot& at, bool& initialized, std::vector<InTheWay>& in_way)
{
    const bool one = run.plan.geometry.drives == 1;
    if (one)
        say("stage: the management client makes the tiered drive (WETVLY control requests through the host)");
    else
        say("stage: the management client makes tiered drive %u of %u on %s (WETVLY control requests through the "
            "host)", at.slot + 1, run.plan.geometry.drives, at.names(run.plan.geometry).c_str());
    SetupClient client(run, rig);
    const auto send = [&client](const std::string& line) { return client.send(line, "the drive"); };
    const std::string what = one ? "the default tiered drive" : "the tiered drive on " + at.names(run.plan.geometry);
    // Both namespaces get metadata, a single vDrive each (the fast one first; the slow one alone for a drive
    // of --mode single) and the drive is made of them. The vDrive lines are made once the metadata is there (see vdrive_line).
    int32_t vdrives[2] = {-1, -1};
    std::string why;
    for (size_t i = 0; i < std::size(at.controllers); i++) {
        const int32_t member = member_of(rig, at.controllers[i]);
        if (member < 0 && initialized)
            return run.fail(what + " is not made: the driver holds no member for " + member_name(run.plan.geometry, at.controllers[i], 0) +
                            injected_so_far(run)), false;
        if (member >= 0 && !member_vdrive(uint32_t(member), member_name(run.plan.geometry, at.controllers[i], 0), vdrives[i], why)) {
            in_way.push_back({at, what, why});
            return false;
        }
    }
    if (!initialized && !send("-i c=1"))
        return false;
    initialized = true;
    const DriveMode mode = run.o.drive_mode;
    for (size_t i = mode == DriveMode::kSingle ? 1 : 0; i < std::size(at.controllers); i++) {
        const std::string name = member_name(run.plan.geometry, at.controllers[i], 0);
        const int32_t member = member_of(rig, at.controllers[i]);
        if (member < 0)
            return run.fail(what + " is not made: the driver holds no member for " + name + injected_so_far(run)), false;
        if (vdrives[i] >= 0)
            say("vDrive %d on %s, left by a drive deleted earlier, becomes a tier of the new drive", vdrives[i],
                name.c_str());
        else if (!send(vdrive_line(uint32_t(member))))
            return false;
        else if (!member_vdrive(uint32_t(member), name, vdrives[i], why) || vdrives[i] < 0)
            return run.fail("the vDrive made on " + name + " is not found" + (why.empty() ? "" : ": " + why)), false;
    }
    if (mode == DriveMode::kSingle)
        return send("-c t m=15 v=" + std::to_string(vdrives[1]));
    return send(std::string(mode == DriveMode::kCopyTier ? "-c t m=48 v=" : "-c t m=32 v=") + std::to_string(vdrives[0]) +
                "," + std::to_string(vdrives[1]));
}

// A tiered drive the host shows, with its identity.
struct FoundDrive {
    uint32_t controller = 0;
    sim::Disk disk;
    int32_t vdrive = -1;  // a stand-alone tier device: its vDrive number; -1: a tiered drive
    std::string serial;
    std::vector<std::string> members;  // the namespaces below it
};

// The tiered drives the host finds now, with their serials; false (the run failed) where one does not
// answer for its serial.
bool find_drives(Run& run, Rig& rig, std::vector<FoundDrive>& out)
{
    out.clear();
    for (const auto& [c, d] : machine_luns(rig)) {
        FoundDrive f;
        f.controller = c;
        f.disk = d;
        f.vdrive = standalone_vdrive(*rig.controllers[c].host, d);
        std::string error;
        if (!unit_serial(*rig.controllers[c].host, d, f.serial, error))
            return run.fail("tiered drive at " + std::to_string(d.path) + ":" + std::to_string(d.target) + ":" +
                            std::to_string(d.lun) + ": " + error), false;
        f.members = lun_members(rig, *rig.controllers[c].host, d);
        out.push_back(std::move(f));
    }
    return true;
}

// Where the free space after the vDrives on `member` starts (sectors of the member).
uint64_t extents_end(uint32_t member)
{
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    uint64_t end = 0;
    if (z == nullptr || z->pdisks == nullptr || z->vdisks == nullptr)
        return end;
    const pdisk& pd = z->pdisks[member];
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        for (uint32_t j = 0; z->vdisks[v].status != QX_VD_STATUS_NONE && j < z->vdisks[v].nump && j < QX_MAX_VDISK_MEMBERS; j++)
            if (z->vdisks[v].disk_map[j] == pd.ref)
                end = std::max(end, z->vdisks[v].disk_base[j] + z->vdisks[v].disk_size[j]);
    return end;
}

// The vDrive on `member` that starts at `base`; -1 when none does.
int32_t vdrive_at(uint32_t member, uint64_t base)
{
    const zid* z = VirtStorDevExt != nullptr ? VirtStorDevExt->zid : nullptr;
    for (uint32_t v = 0; z != nullptr && z->vdisks != nullptr && v < QX_MAX_VDISKS; v++)
        for (uint32_t j = 0; z->vdisks[v].status != QX_VD_STATUS_NONE && j < z->vdisks[v].nump && j < QX_MAX_VDISK_MEMBERS; j++)
            if (z->vdisks[v].disk_map[j] == z->pdisks[member].ref && z->vdisks[v].disk_base[j] == base)
                return int32_t(v);
    return -1;
}

// --standalone: a stand-alone tier device of kStandaloneBytes in the free space of the first drive's fast
// member, after what lies there, shown on a host LUN of its own.
bool make_standalone(Run& run, Rig& rig)
{
    const std::string name = namespace_name(0, 0);
    say("stage: the management client makes a stand-alone tier device on %s, on a host LUN of its own", name.c_str());
    const int32_t member = member_of(rig, 0);
    if (member < 0)
        return run.fail("the stand-alone tier device is not made: the driver holds no member for " + name +
                        injected_so_far(run)), false;
    const uint64_t sectors = kStandaloneBytes / run.plan.geometry.sector_bytes;
    const uint64_t base = extents_end(uint32_t(member));
    char line[96];
    std::snprintf(line, sizeof line, "-c v r=15 d=%d b=%" PRIX64 " s=%" PRIX64, member, base, sectors);
    SetupClient client(run, rig);
    const std::string what = "the stand-alone tier device";
    if (!client.send(line, what))
        return false;
    const int32_t v = vdrive_at(uint32_t(member), base);
    if (v < 0)
        return run.fail("the vDrive made on " + name + " at sector " + std::to_string(base) + " is not found"), false;
    return client.send("-s c=150 v=" + std::to_string(v), what);
}

// The machine's own drives the images lack: each slot neither of whose controllers carries a member of a
// tiered drive the host finds (a stand-alone device in a member's free space takes no slot).
std::vector<DriveSlot> empty_slots(const Run& run, const std::vector<FoundDrive>& found)
{
    std::vector<DriveSlot> empty;
    for (uint32_t i = 0; i < run.plan.geometry.drives; i++) {
        const DriveSlot at{i, {2 * i, 2 * i + 1}};
        bool taken = false;
        for (const FoundDrive& f : found)
            for (const uint32_t c : at.controllers)
                taken = taken || (f.vdrive < 0 && std::find(f.members.begin(), f.members.end(), member_name(run.plan.geometry, c, 0)) !=
                                                      f.members.end());
        if (!taken)
            empty.push_back(at);
    }
    return empty;
}

// A drive the manifest records as live (not gone at the end of a session) that the host does not show: its
// metadata lost, not a slot to set up again (its data would go unchecked). The first such, or null.
const DiskRecord* live_missing(const Run& run, const std::vector<FoundDrive>& found)
{
    if (!run.plan.have_manifest)
        return nullptr;
    for (const DiskRecord& r : run.plan.manifest.disks)
        if (r.gone_at == 0 && (found.empty() || (!r.identity.empty() &&
                                                 std::none_of(found.begin(), found.end(), [&](const FoundDrive& f) {
                                                     return f.serial == r.identity;
                                                 }))))
            return &r;
    return nullptr;
}

// Nothing the manifest records is on the images: said as lost (or as hidden by the fault rules).
void say_all_lost(Run& run, const DiskRecord& live)
{
    const Manifest& m = run.plan.manifest;
    if (hidden_by_faults(run, "the tiered drive the manifest recorded (serial \"" + live.identity + "\")"))
        return;
    if (m.running)
        run.fail("the tiered drive run " + std::to_string(m.generation) + " made and wrote through is gone "
                 "after that run was stopped before its end (" +
                 (m.volatile_cache ? "a power cut" : "a crash or a kill") + "): its data are lost");
    else
        run.fail("the tiered drive the manifest recorded (serial \"" + live.identity + "\", " +
                 std::to_string(live.blocks) + " blocks) is not on the images after run " +
                 std::to_string(m.generation) + " ended cleanly: its data are lost (it is not made again)");
    run.afresh = true;
}

// The management lines of the last run that removed a drive, named where a drive's members are found
// holding what stands in the way of the machine's own: " (the last run's ...)", or empty.
std::string removal_lines(const Run& run)
{
    const Manifest& m = run.plan.manifest;
    std::vector<OperatorLine> lines = m.operator_lines;
    if (m.running)
        for (const auto& [disk, l] : journaled_operator_lines(journal_path(run.o), m))
            lines.push_back(l);
    std::string named;
    for (const OperatorLine& l : lines)
        if (l.change == kChangeRemoves && named.find("\"" + l.text + "\"") == std::string::npos)
            named += (named.empty() ? "" : ", ") + ("\"" + l.text + "\"") +
                     (l.maybe ? " (sent, and the run ended before its outcome was recorded: a line cut on its way "
                                "may leave a drive half made)"
                              : "");
    return named.empty() ? "" : "; the last run's management lines removed a drive: " + named;
}

// Members holding what the machine does not take: with other tiered drives to run on, each such drive is named
// and left as it is (the run checks and serves the others); with none, the run fails. Either way the way
// offered keeps the images.
bool left_in_the_way(Run& run, const std::vector<InTheWay>& in_way, bool others)
{
    const std::string lines = removal_lines(run);
    for (const InTheWay& w : in_way) {
        const std::string what = w.what + " cannot be made: " + w.why + "; make the drive with qxmgmt --images " +
                                 run.o.images + " (-c t m=32 v=FAST,SLOW), delete what is in the way (-d v=N)";
        if (!others) {
            run.fail(what + ", or start afresh" + lines);
            run.afresh = true;
            return false;
        }
        say("warning: %s, and the next start makes it%s; this run checks and serves the other drives", what.c_str(),
            lines.c_str());
    }
    return true;
}

// The default machine's disks: every tiered drive the host finds, the machine's own made first where the
// images lack them.
bool find_client_drives(Run& run, Rig& rig, bool may_create)
{
    run.drive_made = false;
    // A drive a management line of a run that did not end removed is gone as the operator asked.
    Manifest& m = run.plan.manifest;
    if (m.running)
        for (const auto& [disk, l] : journaled_operator_lines(journal_path(run.o), m))
            if (l.change == kChangeRemoves && disk < m.disks.size() && m.disks[disk].gone_at == 0)
                m.disks[disk].gone_at = m.generation;
    std::vector<FoundDrive> found;
    if (!find_drives(run, rig, found))
        return false;
    const DiskRecord* lost = live_missing(run, found);
    if (found.empty() && lost != nullptr)
        return say_all_lost(run, *lost), false;
    // Nothing is made while a recorded drive is missing: the check says it is lost.
    std::vector<std::string> before;
    for (const FoundDrive& f : found)
        before.push_back(f.serial);
    bool initialized = false;
    std::vector<InTheWay> in_way;
    for (const DriveSlot& at : may_create && lost == nullptr ? empty_slots(run, found) : std::vector<DriveSlot>{})
        if (!make_drive_by_client(run, rig, at, initialized, in_way) && (in_way.empty() || in_way.back().slot.slot != at.slot))
            return false;
    if (initialized && !find_drives(run, rig, found))
        return false;
    // Other tiered drives to run on: a tier device on a host LUN of its own may be the operator's.
    if (!in_way.empty() &&
        !left_in_the_way(run, in_way, std::any_of(found.begin(), found.end(), [](const FoundDrive& f) { return f.vdrive < 0; })))
        return false;
    const auto device = [](const FoundDrive& f) { return f.vdrive >= 0; };
    if (run.o.standalone && may_create && lost == nullptr && std::none_of(found.begin(), found.end(), device) &&
        !found.empty()) {
        if (!make_standalone(run, rig) || !find_drives(run, rig, found))
            return false;
        initialized = true;
    }
    say_other_disks(rig);
    if (found.empty()) {
        run.fail("the host found no tiered drive, expected the " +
                 (run.plan.geometry.drives == 1 ? std::string("one") : std::to_string(run.plan.geometry.drives)) +
                 " the management client makes");
        return false;
    }
    rig.client_drive = true;
    for (const FoundDrive& f : found) {
        auto st = std::make_shared<DiskState>();
        st->index = uint32_t(rig.disks.size());
        st->host = rig.controllers[f.controller].host;
        st->disk = f.disk;
        st->identity = f.serial;
        st->members = f.members;
        st->made_now = initialized && std::find(before.begin(), before.end(), f.serial) == before.end();
        follow_host(*st);
        run.drive_made = run.drive_made || st->made_now;
        const sim::Disk& d = f.disk;
        const char* made = st->made_now ? " (made now)" : " (found on the images)";
        if (f.vdrive >= 0) {
            st->name = lun_name(*st->host, d);
            st->tier = "stand-alone";
            rig.found.push_back(TierFigures{});
            say("disk %u: stand-alone tier device %s at %u:%u:%u on controller %u \"%s\" \"%s\" rev \"%s\", %" PRIu64
                " blocks of %u bytes, on %s%s",
                st->index, st->name.c_str(), d.path, d.target, d.lun, f.controller, d.vendor.c_str(), d.product.c_str(),
                d.revision.c_str(), d.blocks, d.block_size, joined(st->members).c_str(), made);
            rig.disks.push_back(std::move(st));
            continue;
        }
        tdisk* td = product_drive(*rig.controllers[f.controller].host, f.disk);
        st->name = lun_name(*st->host, d);
        st->tier = "tiered";
        const TierFigures tf = tier_figures(td, 0, f.disk.blocks);
        rig.found.push_back(tf);
        say("disk %u: tiered drive %s at %u:%u:%u on controller %u \"%s\" \"%s\" rev \"%s\", %" PRIu64
            " blocks of %u bytes, pages of %u blocks, fast tier %" PRIu64 " blocks%s%s",
            st->index, st->name.c_str(), d.path, d.target, d.lun, f.controller, d.vendor.c_str(), d.product.c_str(),
            d.revision.c_str(), d.blocks, d.block_size, tf.page_blocks, tf.fast_blocks,
            found.size() == 1 ? "" : (", over " + joined(st->members)).c_str(), made);
        rig.disks.push_back(std::move(st));
    }
    const size_t drives = size_t(std::count_if(found.begin(), found.end(), [&](const FoundDrive& f) { return !device(f); }));
    if (drives > run.plan.geometry.drives)
        say("the images hold %zu tiered drives, the machine makes %u of its own: the run uses and checks every one",
            drives, run.plan.geometry.drives);
    return true;
}

}  // namespace

// What may have made a step fail beside the driver: what the fault rules did to the members so far, if any.
// What may have made a step fail beside the driver: what the fault rules did to the members so far, if any.
std::string injected_so_far(Run& run)
{
    const uint64_t failed = run.tally.failures(), flipped = run.tally.flips();
    if (failed + flipped == 0)
        return "";
    std::string did = failed != 0 ? "failed " + std::to_string(failed) + " requests" : "";
    if (flipped != 0)
        did += (did.empty() ? "" : " and ") + std::string("flipped a byte of ") + std::to_string(flipped) + " reads";
    return "; the fault rules had " + did + " of the members by then";
}

// A line is said as answered with its status and errors, and as failed where its status is not 0: never
// "ok" beside an error.
void say_reply(std::string_view line, const pellmor::mgmt::Reply& r)
{
    const bool answered = r.outcome == pellmor::mgmt::Outcome::Ok;
    const bool failed = !answered || r.status() != 0;
    say("management: %.*s -> %s, status %d, %u errors%s", int(line.size()), line.data(),
        answered ? "answered" : pellmor::mgmt::to_string(r.outcome), r.status(), unsigned(r.log.error_count),
        failed ? ": FAILED" : "");
    for (auto& l : r.lines)
        say("management:   %s", l.c_str());
}

// Why a management line failed, in one line: the carrier's outcome, or the driver's status with its own
// reason (the reply's first error line).
std::string line_failure(const std::string& line, const pellmor::mgmt::Reply& r)
{
    if (r.outcome != pellmor::mgmt::Outcome::Ok)
        return "management: \"" + line + "\" was not answered (" + pellmor::mgmt::to_string(r.outcome) + ")";
    std::string reason;
    for (const std::string& l : r.lines)
        if (reason.empty() && (l.find("Error") != std::string::npos || l.find("error") != std::string::npos))
            reason = l.substr(l.find_first_not_of(' '));
    return "management: \"" + line + "\" failed: the driver answered status " + std::to_string(r.status()) +
           (reason.empty() ? "" : " (" + reason + ")");
}

// What the host sees of a disk as its identity: the unit serial number (VPD page 80h), without the blanks
// that pad it. False (with `error`) when the disk does not answer it.
bool unit_serial(sim::Host& host, const sim::Disk& d, std::string& serial, std::string& error)
{
    uint8_t page[kVpdPageBytes] = {};
    const std::vector<uint8_t> cdb{kInquiryOp, kInquiryEvpd, kUnitSerialPage, 0, uint8_t(kVpdPageBytes), 0};
    const sim::HostStatus s = host.command(d, cdb, page, sizeof page, true);
    if (!s.ok() || page[1] != kUnitSerialPage) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%u:%u:%u did not answer INQUIRY for its unit serial number (SRB status 0x%02X, page 0x%02X)",
                      d.path, d.target, d.lun, unsigned(s.srb_status), unsigned(page[1]));
        return error = text, false;
    }
    const size_t length = std::min<size_t>(page[3], kVpdPageBytes - kVpdHeaderBytes);
    serial.assign(reinterpret_cast<const char*>(page + kVpdHeaderBytes), length);
    const size_t first = serial.find_first_not_of(std::string(" \0", 2));
    const size_t last = serial.find_last_not_of(std::string(" \0", 2));
    serial = first == std::string::npos ? std::string() : serial.substr(first, last - first + 1);
    return true;
}

bool hot_set_part(const Run& run, DiskState& st)
{
    const tdisk* td = product_drive(*st.host, st.disk);
    const uint64_t hot_blocks = uint64_t(run.o.hot_mib) * kBytesPerMiB / st.disk.block_size;
    if (td == nullptr || st.disk.blocks < hot_blocks)
        return false;
    st.whole = st.disk;
    st.lba_base = hot_set_base(td, st.disk.blocks, hot_blocks);
    st.disk.blocks = hot_blocks;
    return true;
}

std::vector<std::string> disk_members(const Run& run, const Rig& rig, const DiskState& d)
{
    if (!d.members.empty())
        return d.members;
    if (rig.client_drive || rig.drive != nullptr)
        return namespace_names(run.plan.geometry);
    return {d.name};
}

void follow_host(DiskState& d)
{
    DiskState* p = &d;  // the function lives in the disk's own record
    d.off_host = [p] { return p->host && !lun_present(*p->host, p->disk); };
}

std::string lun_name(const sim::Host& host, const sim::Disk& d)
{
    if (const tdisk* td = product_drive(host, d))
        return "tdrive" + std::to_string(drive_number(td));
    return "vdrive" + std::to_string(standalone_vdrive(host, d));
}

tdisk* disk_drive(const Rig& rig, const DiskState& d)
{
    if (rig.drive != nullptr)
        return rig.drive;
    return rig.client_drive && d.host ? product_drive(*d.host, d.disk) : nullptr;
}

std::vector<std::string> lun_members(const Rig& rig, const sim::Host& host, const sim::Disk& d)
{
    const tdisk* td = product_drive(host, d);
    const int32_t v = standalone_vdrive(host, d);
    std::vector<std::string> names;
    for (const uint32_t member : td != nullptr ? drive_members(td) : v >= 0 ? vdrive_members(uint32_t(v)) : std::vector<uint32_t>{})
        for (uint32_t c = 0; c < rig.controllers.size(); c++)
            if (member_of(rig, c) == int32_t(member))
                names.push_back(rig.controllers[c].name);
    return names;
}

// Records the disk's identity; false (with the run failed) when the host cannot read it.
bool note_identity(Run& run, DiskState& st)
{
    std::string error;
    if (unit_serial(*st.host, st.host_disk(), st.identity, error))
        return true;
    run.fail(st.name + ": " + error);
    return false;
}

// The tiered drives and stand-alone tier devices the host finds on every controller, with the controller
// whose adapter shows each: the drives by the driver's number, then the devices by theirs.
std::vector<std::pair<uint32_t, sim::Disk>> machine_luns(Rig& rig)
{
    std::vector<std::pair<uint32_t, sim::Disk>> found;
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        // Another driver's disk has no adapter of this driver. The AHCI adapter shows a drive whose members
        // are on its ports (its fast member removed), never the port's disk itself.
        if (slot.adapter == nullptr)
            continue;
        if (!slot.host)
            slot.host = std::make_shared<sim::Host>(slot.adapter);
        for (auto& d : slot.host->enumerate())
            if (d.device_type == kDiskDeviceType &&
                (product_drive(*slot.host, d) != nullptr || standalone_vdrive(*slot.host, d) >= 0))
                found.emplace_back(c, d);
    }
    // Devices after drives: a number past every drive's.
    const auto order = [&rig](const std::pair<uint32_t, sim::Disk>& f) {
        const sim::Host& host = *rig.controllers[f.first].host;
        const tdisk* td = product_drive(host, f.second);
        return td != nullptr ? int32_t(drive_number(td)) : int32_t(QX_MAX_TDISKS) + standalone_vdrive(host, f.second);
    };
    std::stable_sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
    return found;
}

// A drive the manifest recorded that is not found while the fault rules acted on its members is not lost:
// they may have hidden its metadata, or failed what its start had to write. The images are kept for a run
// without them.
bool hidden_by_faults(Run& run, const std::string& drive)
{
    // The default drive keeps its members' data below their first 64 MiB and its metadata above: a rule
    // that stays below, or on trims, never reached the metadata. The maker's drive has no such line here.
    const bool client = run.o.client_drive(run.plan.geometry);
    const uint64_t data_blocks = kVdriveBytes / run.plan.geometry.sector_bytes;
    const auto touches_metadata = [&](const FaultOption& f) {
        return f.rule.op != sim::IoOp::kTrim &&
               (!client || f.rule.op == sim::IoOp::kFlush || f.rule.last_lba >= data_blocks);
    };
    if (run.tally.caught_by(touches_metadata) != 0) {
        run.fail(drive + " is not found" + injected_so_far(run) + ": they may have hidden its metadata from the "
                 "driver; run the machine again without them to check the drive");
        return true;
    }
    // A page move a stop cut is finished by the next start, which copies pages into the data area: a write
    // rule there keeps the drive from the host until its start can finish the move (its data kept).
    const auto writes = [](const FaultOption& f) { return f.rule.op == sim::IoOp::kWrite; };
    if (run.tally.caught_in(kBringUpStage, writes) + run.tally.caught_in(kCutBringUpStage, writes) == 0)
        return false;
    run.fail(drive + " is not found" + injected_so_far(run) + ": they failed writes of its start, which may have "
             "had a cut page move to finish; run the machine again without them to check the drive");
    return true;
}

// Finds every controller's disk through the host and checks it against the geometry; the default machine's
// tiered drive is made first when `may_create` and it is not there.
bool find_disks(Run& run, Rig& rig, bool may_create)
{
    const Geometry& g = run.plan.geometry;
    if (g.product_blocks)
        return find_product_drive(run, rig);
    if (run.o.client_drive(g))
        return find_client_drives(run, rig, may_create);
    return find_plain_disks(run, rig);
}

bool holds_plain_disks(const Run& run, Rig& rig)
{
    const Manifest& m = run.plan.manifest;
    if (!run.plan.have_manifest || m.disks.empty() || run.plan.geometry.product_blocks || !machine_luns(rig).empty())
        return false;
    for (const DiskRecord& r : m.disks) {
        bool shown = false;
        for (ControllerSlot& slot : rig.controllers)
            for (const sim::Disk& d : slot.host && slot.adapter ? slot.host->enumerate() : std::vector<sim::Disk>{}) {
                std::string serial, error;
                shown = shown || (d.device_type == kDiskDeviceType && unit_serial(*slot.host, d, serial, error) &&
                                  serial == r.identity);
            }
        if (r.gone_at == 0 && (r.identity.empty() || !shown))
            return false;
    }
    return true;
}

bool find_plain_disks(Run& run, Rig& rig)
{
    const Geometry& g = run.plan.geometry;
    rig.plain = true;
    for (uint32_t c = 0; c < rig.controllers.size(); c++) {
        ControllerSlot& slot = rig.controllers[c];
        slot.host = std::make_shared<sim::Host>(slot.adapter);
        std::vector<const sim::Disk*> found;
        for (auto& d : slot.host->enumerate())
            if (d.device_type == kDiskDeviceType)
                found.push_back(&d);
        // The driver shows a controller's first namespace as its disk (path 0, target 0); further namespaces
        // are there for the tiered drives, which address them themselves.
        if (found.size() != 1) {
            run.fail("controller " + std::to_string(c) + ": the host found " + std::to_string(found.size()) +
                     " disks, expected 1");
            return false;
        }
        if (g.namespaces > 1)
            say("controller %u: namespaces 2-%u are on the controller, not shown as disks", c, g.namespaces);
        const sim::Disk& d = *found[0];
        if (product_drive(*slot.host, d) != nullptr) {
            run.fail("controller " + std::to_string(c) + ": the images in " + run.o.images + " hold a tiered drive "
                     "(the host finds it at " + std::to_string(d.path) + ":" + std::to_string(d.target) + ":" +
                     std::to_string(d.lun) + ", " + std::to_string(d.blocks) + " blocks), whose members are no disks"
                     " of their own: run without --plain-disks to use the drive, or give --plain-disks another "
                     "images folder");
            return false;
        }
        auto st = std::make_shared<DiskState>();
        st->index = uint32_t(rig.disks.size());
        st->name = slot.name;
        // The namespace is off the host while the driver hides its path (a line of the host's effect did).
        const auto* nvme = static_cast<const NVMeAdapterExtension*>(sp::device_extension(slot.adapter));
        st->off_host = [nvme] { return __atomic_load_n(&nvme->blockedPath[0], __ATOMIC_ACQUIRE) != 0; };
        st->tier = tier_name(g.tier(c));
        st->host = slot.host;
        st->disk = d;
        say("disk %u: %s at %u:%u:%u \"%s\" \"%s\" rev \"%s\", %" PRIu64 " blocks of %u bytes (%s tier)", st->index,
            st->name.c_str(), d.path, d.target, d.lun, d.vendor.c_str(), d.product.c_str(), d.revision.c_str(),
            d.blocks, d.block_size, st->tier.c_str());
        if (d.blocks != g.blocks() || d.block_size != g.sector_bytes) {
            run.fail("disk " + std::to_string(st->index) + ": capacity differs from the namespace (" +
                     std::to_string(g.blocks()) + " blocks of " + std::to_string(g.sector_bytes) + " bytes)");
            return false;
        }
        if (!note_identity(run, *st))
            return false;
        rig.disks.push_back(std::move(st));
    }
    return true;
}

}  // namespace simmachine
