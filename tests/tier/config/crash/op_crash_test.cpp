// The crash matrix over the management operations that write metadata. For each operation: a clean run
// records its member writes and flushes and what a restart imports without it and after it; then the
// power fails at every one of those writes (all members at once, with caches dropped and torn), at seeded
// points with every member cut at its own count, and a device error is given at each member I/O. After
// every state a new engine starts over the members: the bystander drive comes back whole, the target as
// it was before or after the operation, or refused with a line naming drive and member and nothing
// written to its members; every map a permutation, every page where it was written. The figures are
// printed per operation ("explored" lines). PELLMOR_OPDUMP=1 prints the restart's lines of a failing state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <tuple>

#include "op_rig.h"
#include "qx_convert.h"
#include "qx_create.h"
#include "qx_ddf.h"
#include "qx_meta_update.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"
#include "sweep.h"

namespace oprig {
namespace {

// The machine the worlds of a test run on: each world's engine restarts, the machine need not.
struct Machine {
    Machine() { sim::boot({}); }
    ~Machine() { sim::shutdown(); }
};

int32_t slot_of(World& w, uint32_t member) {
    pdisk* pd = w.pdisk_of(member);
    return pd ? (int32_t)pd->tnum : -1;
}

// Members 0 and 1 carry the bystander drive in every world.
void bystander(World& w) { w.bystander_tref = w.make_drive(0, 1); }

// The bystander, and members 2 and 3 blank for a creation to take, every member's metadata written.
void bystander_and_blank_members(World& w) {
    bystander(w);
    th::bind_new_member(w.members[2]);
    th::bind_new_member(w.members[3]);
    if (qx_ddf_update_all(w.z) != 0) abort();
    w.flush_all();
}

// Tier devices on members 2 and 3 (fast, then slow), their metadata written; their numbers.
std::pair<int32_t, int32_t> tier_devices(World& w, uint32_t fast_pages = 16, uint32_t slow_pages = 32) {
    th::CreateTier f, s;
    f.members.push_back(w.members[2]);
    f.size.push_back(fast_pages * kPageSectors);
    s.members.push_back(w.members[3]);
    s.size.push_back(slow_pages * kPageSectors);
    s.media = 0;
    int32_t a = th::create_tier(f, 0, kPageBytes), b = th::create_tier(s, 1, kPageBytes);
    if (a < 0 || b < 0) abort();
    if (qx_ddf_update_all(w.z) != 0) abort();
    w.flush_all();
    return {a, b};
}

// The creations leave an intent: a cut or a refused write ends with the drive or device made on every
// member or on none, and a failed line says which.
Operation create_tdrive(uint32_t mode, uint32_t init) {
    Operation op;
    op.name = "create tDrive m=" + std::to_string(mode) + " i=" + std::to_string(init);
    op.new_target = true;
    op.keeps_data = false;
    op.settles = true;
    op.says_way = true;
    op.target_members = {2, 3};
    auto vds = std::make_shared<std::pair<int32_t, int32_t>>();
    op.setup = [vds](World& w) {
        bystander(w);
        *vds = tier_devices(w);
    };
    op.run = [vds, mode, init](World& w) {
        return w.send("-c t m=" + std::to_string(mode) + " v=" + std::to_string(vds->first) + "," +
                      std::to_string(vds->second) + " i=" + std::to_string(init));
    };
    return op;
}

// A drive straight from two initialised members: its tier devices and the drive reach the members in one
// rewrite.
Operation create_tdrive_from_members() {
    Operation op;
    op.name = "create tDrive from members (-c t d=)";
    op.new_target = true;
    op.keeps_data = false;
    op.settles = true;
    op.says_way = true;
    op.target_members = {2, 3};
    op.setup = bystander_and_blank_members;
    op.run = [](World& w) {
        return w.send("-c t m=32 i=0 d=" + std::to_string(w.pdisk_of(2)->num) + "," + std::to_string(w.pdisk_of(3)->num));
    };
    return op;
}

Operation create_vdrive(uint32_t vmode) {
    Operation op;
    op.name = "create vDrive r=" + std::to_string(vmode);
    op.keeps_data = false;
    op.settles = true;
    op.says_way = true;
    op.target_members = {2, 3};
    op.target_key = kConfigKey;
    op.setup = bystander_and_blank_members;
    op.run = [vmode](World& w) {
        std::string d = vmode == QX_VD_SINGLE ? std::to_string(w.pdisk_of(2)->num)
                                              : std::to_string(w.pdisk_of(2)->num) + "," + std::to_string(w.pdisk_of(3)->num);
        return w.send("-c v r=" + std::to_string(vmode) + " d=" + d + " s=65536");
    };
    return op;
}

// An operation on the target drive (members 2 and 3) beside the bystander.
Operation on_target(const std::string& name, std::function<std::string(int32_t)> line, bool gone_after = false) {
    Operation op;
    op.name = name;
    op.gone_after = gone_after;
    op.target_members = {2, 3};
    op.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3);
    };
    op.run = [line](World& w) { return w.send(line(slot_of(w, 2))); };
    return op;
}

std::string t_line(const std::string& head, int32_t t, const std::string& tail = "") {
    return head + " t=" + std::to_string(t) + tail;
}

// A spare member (4) bound and initialised beside the bystander.
Operation on_spare(const std::string& name, std::function<int32_t(World&)> run) {
    Operation op;
    op.name = name;
    op.keeps_data = false;
    op.target_members = {4, 5};
    op.target_key = kConfigKey;
    op.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3);
        th::bind_new_member(w.members[4]);
        if (qx_ddf_update_all(w.z) != 0) abort();
        w.flush_all();
    };
    op.run = std::move(run);
    return op;
}

std::string num(uint32_t n) { return std::to_string(n); }

constexpr uint64_t kBootImageSectors = (4ull << 20) / 512;  // the boot image's extent at a member's start

// Expansion of the slow tier (152) on a member laid out to grow. The grown map's tail reaches every
// member before a record names the new size, and the expansion leaves an intent recording both shapes,
// marked made once every member holds the grown one: whatever each member holds after a cut, the next
// start lays out the shape the mark names.
Operation expand_slow_tier() {
    Operation expand = on_target("expand slow tier (152)", [](int32_t) { return std::string(); });
    expand.settles = true;
    expand.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3);
        if (qx_ddf_update_all(w.z) != 0) abort();
        w.flush_all();
    };
    expand.run = [](World& w) {
        tdisk* td = &w.z->tdisks[slot_of(w, 2)];
        return w.send("-s c=152 v=" + num(td->vdiskmap[1]) + " s=8000");
    };
    return expand;
}

// The target drive taken offline first: its host LUN mounted again (120).
Operation mount_lun() {
    Operation op = on_target("mount host LUN (120)", [](int32_t t) { return t_line("-s c=120", t); });
    op.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3);
        if (w.send(t_line("-s c=121", slot_of(w, 2))) != 0) abort();
        w.flush_all();
    };
    op.restart_unchanged = true;  // the host LUN is the running engine's: a start-up mounts the drive anyway
    return op;
}

// The target imported by a start-up, so its page map counts as loaded (a drive just made has not read one),
// and taken offline: a new layout is laid only where the host does not read.
void imported_offline(World& w, uint32_t tref) {
    w.crash_and_restart(false);
    w.start_service();
    tdisk* td = w.drive(tref);
    if (!td || w.send(t_line("-s c=121", (int32_t)td->num)) != 0) abort();
}

Operation on_imported_target(const std::string& name, std::function<std::string(int32_t)> line) {
    Operation op = on_target(name, std::move(line));
    op.setup = [](World& w) {
        bystander(w);
        imported_offline(w, w.make_drive(2, 3));
    };
    return op;
}

// A tiered drive whose visible pages all live on the slow tier (init mode 6, the fast tier a reserve)
// gives up its fast tier (92 m=15): the only layout the conversion takes without a migration first.
Operation convert_tiered_to_single() {
    Operation op = on_target("convert tiered to single (92)", [](int32_t t) { return t_line("-s c=92", t, " m=15"); });
    op.after_key = 3;  // the single drive keeps the slow tier of member 3
    op.settles = true;
    op.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3, QX_MODE_TIERED, 6);
    };
    return op;
}

// A tier device for a conversion to take: one member, its metadata written; its number.
int32_t spare_tier_device(World& w, uint32_t member, uint32_t pages, uint32_t media, uint32_t tier) {
    th::CreateTier d;
    d.members.push_back(w.members[member]);
    d.size.push_back(pages * kPageSectors);
    d.media = media;
    int32_t v = th::create_tier(d, tier, kPageBytes);
    if (v < 0 || qx_ddf_update_all(w.z) != 0) abort();
    w.flush_all();
    return v;
}

// A single drive on member `own` (init mode `init`) gains a tier: a new device on member `added` (`pages`
// pages of media `media`), converted to `mode` by 92; `extra` ends the command line.
struct AddTier {
    const char* name;
    uint32_t own, added, init, pages, media, mode;
    bool offline;        // the drive taken off the host first (a new layout of its map)
    uint32_t after_key;  // the member the drive is found by afterwards: the one holding its fast tier
};

Operation add_tier_conversion(const AddTier& a) {
    Operation op;
    op.name = a.name;
    op.settles = true;
    op.target_members = {a.own, a.added};
    if (a.after_key != a.own) op.after_key = a.after_key;
    auto vnum = std::make_shared<int32_t>(-1);
    op.setup = [vnum, a](World& w) {
        bystander(w);
        w.make_drive(a.own, -1, QX_MODE_SINGLE, a.init);
        *vnum = spare_tier_device(w, a.added, a.pages, a.media, 2);
        if (a.offline) w.send(t_line("-s c=121", slot_of(w, a.own)));
    };
    op.run = [vnum, a](World& w) {
        return w.send(t_line("-s c=92", slot_of(w, a.own),
                             " m=" + num(a.mode) + " v=" + num((uint32_t)*vnum)));
    };
    return op;
}

// Either reserve form is a new layout of the map: the drive is taken off the host first. Init mode 6 keeps
// the device in the slow slot and the added one takes the fast slot (slow reserve);
// init mode 10 keeps it in the fast slot (fast reserve: the drive shows its fast pages and holds the slow
// tier in reserve, a new layout of the map that a drive takes only offline); mode 48 adds a copy tier.
Operation convert_single_to_tiered() {
    return add_tier_conversion({"convert single to tiered (92)", 2, 3, 6, 32, 0, QX_MODE_TIERED, true, 3});
}

Operation convert_single_to_tiered_fast_reserve() {
    return add_tier_conversion(
        {"convert single to tiered, fast reserve (92)", 2, 3, 10, 32, 0, QX_MODE_TIERED, true, 2});
}

Operation convert_single_to_copy() {
    return add_tier_conversion({"convert single to copy tier (92)", 3, 2, 6, 16, 1, QX_MODE_COPYTIER, false, 2});
}

// A copy-tier drive (init mode 8) gives up its copy tier (92 m=15): its visible pages live on the slow
// tier of member 3, which the single drive keeps.
Operation convert_copy_to_single() {
    Operation op = on_target("convert copy tier to single (92)", [](int32_t t) { return t_line("-s c=92", t, " m=15"); });
    op.after_key = 3;
    op.settles = true;
    op.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3, QX_MODE_COPYTIER, 8);
    };
    return op;
}

// A tiered drive showing its fast tier with the slow tier in reserve (init mode 10, slow detach set)
// gives up its slow tier (92 m=15) and keeps the fast one.
Operation convert_tiered_to_single_detach() {
    Operation op =
        on_target("convert tiered to single, slow detach (92)", [](int32_t t) { return t_line("-s c=92", t, " m=15"); });
    op.settles = true;
    op.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3, QX_MODE_TIERED, 10);
        if (w.send(t_line("-s c=244", slot_of(w, 2), " s=1")) != 0) abort();
        w.flush_all();
    };
    return op;
}

// A new page-map layout for the whole drive (reset 8); the drive's data moves with it.
Operation reset_page_maps() {
    Operation op = on_imported_target("reset page maps (-r c=8)", [](int32_t t) { return t_line("-r c=8", t, " s=1"); });
    op.keeps_data = false;
    op.settles = true;
    return op;
}

// A custom layout (reset 8 with s=5): the runs of the drive's map put in another order. The init mode
// stays as it was, so only the maps themselves tell the members apart; a slow tier of 200 pages spreads
// each member's map over several sectors, which a torn cache can land in part.
Operation reset_page_maps_to_table() {
    Operation op = on_imported_target("reset page maps to a custom table (-r c=8 s=5)",
                                      [](int32_t t) { return t_line("-r c=8", t, " s=5"); });
    op.keeps_data = false;
    op.settles = true;
    op.setup = [](World& w) {
        bystander(w);
        uint32_t tref = w.make_drive(2, 3, QX_MODE_TIERED, 0, 16, 200);
        imported_offline(w, tref);
        tdisk* td = w.drive(tref);
        struct Run {
            uint32_t tpage, pages, tier, vpage;
        };
        std::vector<Run> runs;
        for (uint32_t tp = 0; tp < td->pages; tp++) {  // the visible pages; the cache pages stay
            uint32_t tier = (uint32_t)qx_tpage_get_tier(td, tp), vp = qx_tpage_get_vpage(td, tp);
            Run* r = runs.empty() ? nullptr : &runs.back();
            if (r && r->tier == tier && r->vpage + r->pages == vp) r->pages++;
            else runs.push_back({tp, 1, tier, vp});
        }
        if (runs.size() < 2 || runs.size() > QX_VMAP_INIT_ENTRIES) abort();
        std::rotate(runs.begin(), runs.begin() + 1, runs.end());  // the first run goes last
        uint32_t at = 0;
        for (size_t i = 0; i < runs.size(); i++) {
            char line[128];  // p=, n= and b= are hexadecimal
            snprintf(line, sizeof line, "-s c=82 s=%zu p=%X n=%X v=%u b=%X", i, at, runs[i].pages, runs[i].tier,
                     runs[i].vpage);
            if (w.send(line) != 0) abort();
            at += runs[i].pages;
        }
    };
    return op;
}

// The deletes, which leave an intent: the target is the second drive (t=1) beside the bystander, its tier
// devices kept, deleted (s=1), or its members cleared (s=2).
std::vector<Operation> deletes() {
    std::vector<Operation> ops;
    ops.push_back(on_target("delete tDrive", [](int32_t t) { return t_line("-d", t); }, true));
    ops.push_back(on_target("teardown (delete, members cleared)", [](int32_t t) { return t_line("-d", t, " s=2"); }, true));
    ops.push_back(on_target("delete tDrive, devices deleted", [](int32_t t) { return t_line("-d", t, " s=1"); }, true));
    for (Operation& op : ops) op.settles = true;
    return ops;
}

// A new layout changes what the host reads: only a drive taken off its host LUN takes one. The members'
// entries name the init mode, and the start takes the copy the rewrite's order makes the drive's: a cut
// at any write is settled, never refused.
Operation init_mode_change() {
    Operation op = on_target("init mode (87)", [](int32_t t) { return t_line("-s c=87", t, " s=6 f"); });
    op.settles = true;
    op.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3);
        if (w.send(t_line("-s c=121", slot_of(w, 2))) != 0) abort();
        w.flush_all();
    };
    return op;
}

std::vector<Operation> operations() {
    std::vector<Operation> ops;
    ops.push_back(create_tdrive(QX_MODE_TIERED, 0));
    ops.push_back(create_tdrive(QX_MODE_TIERED, 6));
    std::vector<Operation> dels = deletes();
    ops.push_back(dels[0]);
    ops.push_back(dels[1]);
    ops.push_back(on_target("set promote threshold (1)", [](int32_t t) { return t_line("-s c=1", t, " s=9"); }));
    ops.push_back(on_target("set create date (245)", [](int32_t t) { return t_line("-s c=245", t, " s=" + num(kUserDate)); }));
    ops.push_back(on_target("set load on error (126)", [](int32_t t) { return t_line("-s c=126", t, " s=1"); }));
    Operation lock = on_target("lock page range (140)", [](int32_t t) { return t_line("-s c=140", t, " p=2 n=4"); });
    lock.per_page = true;
    ops.push_back(lock);
    ops.push_back(convert_single_to_tiered());
    Operation init = on_spare("init a member (-i c=1)", [](World& w) { return w.send("-i c=1 d=" + num(w.pdisk_of(4)->num)); });
    init.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3);
        th::bind_new_member(w.members[4], 1, false);  // bound, no metadata yet
        w.flush_all();
    };
    ops.push_back(init);
    Operation rescan = on_target("rescan after a member returns", [](int32_t) { return std::string(); });
    auto slot3 = std::make_shared<uint32_t>(0);
    rescan.setup = [slot3](World& w) {
        bystander(w);
        w.make_drive(2, 3);
        pdisk* pd = w.pdisk_of(3);
        *slot3 = pd->num;
        if (th::hot_remove(pd) != 0) abort();
        w.flush_all();
    };
    rescan.via_channel = false;
    rescan.run = [slot3](World& w) {
        int32_t rc = th::hot_add(w.members[3], *slot3, 0);
        if (rc < 0) return rc;
        return th::bus_rescan() < 0 ? QX_ERROR_GENERIC : 0;
    };
    ops.push_back(rescan);
    ops.push_back(init_mode_change());
    Operation add = on_spare("member add (hot add)", [](World& w) {
        int32_t rc = th::hot_add(w.members[5]);
        return rc < 0 ? rc : 0;
    });
    add.via_channel = false;
    ops.push_back(add);
    ops.push_back(on_spare("member removal (-d d=)", [](World& w) { return w.send("-d d=" + num(w.pdisk_of(4)->num)); }));
    ops.push_back(expand_slow_tier());
    ops.push_back(mount_lun());
    Operation unmount = on_target("unmount host LUN (121)", [](int32_t t) { return t_line("-s c=121", t); });
    unmount.restart_unchanged = true;
    ops.push_back(unmount);
    // A drive holding its tables keeps its page size: the code writes nothing.
    Operation page_size = on_target("page size (149)", [](int32_t t) { return t_line("-s c=149", t, " s=" + num(kPageSectors)); });
    page_size.restart_unchanged = true;
    ops.push_back(page_size);
    // The boot image goes in front of the tier data (a drive whose data starts inside it is refused without
    // f): the drives, their maps and their data stay as they were.
    Operation boot = on_target("init with the boot image (-i c=3)", [](int32_t) { return std::string(); });
    boot.setup = [](World& w) {
        bystander(w);
        w.make_drive(2, 3, QX_MODE_TIERED, 0, 16, 32, kBootImageSectors);
    };
    boot.run = [](World& w) {
        char ref[16];
        snprintf(ref, sizeof ref, "%X", w.z->tdisks[slot_of(w, 2)].tref);
        return w.send(std::string("-i c=3 m=1 s=") + ref);
    };
    boot.restart_unchanged = true;
    boot.sweep_cap = 1;  // 4 MiB written and read back on two members in every state
    ops.push_back(boot);
    ops.push_back(convert_single_to_tiered_fast_reserve());
    ops.push_back(convert_single_to_copy());
    ops.push_back(convert_copy_to_single());
    ops.push_back(convert_tiered_to_single_detach());
    ops.push_back(dels[2]);
    ops.push_back(create_tdrive_from_members());
    return ops;
}

std::string budgets_text(const std::vector<int64_t>& b) {
    std::string s;
    for (int64_t x : b) s += std::to_string(x) + " ";
    return s;
}

// Steps through `n` points so that at most `budget` of them are taken (every point when n <= budget).
uint64_t stride(uint64_t n, uint64_t budget) { return n <= budget ? 1 : (n + budget - 1) / budget; }

// How many states a matrix takes: every write (and every I/O) of the operations seen so far fits, larger
// ones are sampled evenly; PELLMOR_SWEEP widens it (CI runs 4).
constexpr uint64_t kCutsPerMode = 48;
constexpr uint64_t kFaultsPerOp = 24;
constexpr uint32_t kApartRuns = 6;
constexpr uint64_t kRefusalsPerOp = 16;  // singles and pairs each, in CI

uint32_t sweep_of(const Operation& op) {
    const uint32_t sweep = pellmor::sweep_factor();
    return op.sweep_cap && sweep > op.sweep_cap ? op.sweep_cap : sweep;
}

// The parts of an operation's matrix. Each is a test of its own where the matrix is long, so that ctest
// runs them side by side; together they are the whole matrix.
enum class Part { kCutsDropped, kCutsTorn, kMembersApart, kDeviceErrors, kRefusals };
constexpr Part kAllParts[] = {Part::kCutsDropped, Part::kCutsTorn, Part::kMembersApart, Part::kDeviceErrors};

const char* part_name(Part p) {
    switch (p) {
        case Part::kCutsDropped: return "power cuts, caches dropped";
        case Part::kCutsTorn: return "power cuts, caches torn";
        case Part::kMembersApart: return "members cut apart";
        case Part::kDeviceErrors: return "device errors";
        case Part::kRefusals: return "members refusing writes";
    }
    return "?";
}

void PrintTo(Part p, std::ostream* os) { *os << part_name(p); }

struct Matrix {
    Operation& op;
    Reference ref;
    Measure m;
    uint32_t sweep;
    Figures f;

    explicit Matrix(Operation& o) : op(o), sweep(sweep_of(o)) {
        // PELLMOR_OPTRACE=1 prints the operation's member writes and flushes in the order it issues them.
        const bool trace = std::getenv("PELLMOR_OPTRACE") != nullptr;
        m = measure(op, ref, trace);
        for (size_t i = 0; i < m.trace.size(); i++) printf("%s: %zu %s\n", op.name.c_str(), i, m.trace[i].c_str());
    }
    // An operation whose states cost much takes a few of each part at the default level.
    bool quick() const { return sweep == 1 && op.quick_cuts != 0; }
    uint64_t sample(uint64_t usual) const { return quick() ? std::min<uint64_t>(usual, op.quick_cuts) : usual * sweep; }

    void account(const Verdict& v, const std::string& where) {
        f.states++;
        f.refused += v.refused;
        EXPECT_EQ(v.fault, "") << op.name << ": " << where;
    }

    // Every member write of the operation as the cut (a quick run alternates dropped and torn caches
    // between the writes), then the acknowledged run cut just after it returned.
    void cuts(CutMode mode) {
        // A quick run alternates the modes between the points: twice the points, each mode taking half.
        const uint64_t step = stride(m.ops, quick() ? 2 * sample(kCutsPerMode) : sample(kCutsPerMode));
        for (uint64_t k = 0; k < m.ops; k += step) {
            if (sweep == 1 && ((k / step) & 1) != (mode == CutMode::kTear ? 1u : 0u)) continue;
            Cut c;
            c.at = (int64_t)k;
            c.mode = mode;
            c.seed = k + 1;
            account(run_state(op, c, ref), "cut at write " + std::to_string(k) + " of " + std::to_string(m.ops) +
                                               (mode == CutMode::kTear ? ", caches torn" : ", caches dropped"));
        }
        Cut c;
        c.mode = mode;
        account(run_state(op, c, ref), "cut just after the acknowledged operation");
    }

    // Seeded cuts with every member at its own count.
    void apart() {
        std::mt19937_64 rng(std::hash<std::string>{}(op.name));
        for (uint32_t run = 0; run < sample(kApartRuns); run++) {
            Cut c;
            c.mode = run & 1 ? CutMode::kTear : CutMode::kDrop;
            c.seed = rng();
            for (uint64_t n : m.per_member) c.budgets.push_back(n ? (int64_t)(rng() % (n + 1)) : -1);
            account(run_state(op, c, ref), "members cut apart at " + budgets_text(c.budgets));
        }
    }

    // A device error at member I/Os of the operation (every one, or an even sample of a long operation),
    // then a power cut: the operation fails with its code and the return log says why, or it finished
    // around the error; the restart imports an allowed outcome.
    void device_errors() {
        const uint64_t step = stride(m.ios, sample(kFaultsPerOp));
        for (uint64_t i = 0; i < m.ios; i += step) {
            Cut c;
            c.fail_io = (int64_t)i;
            int32_t rc = 0;
            std::string reply;
            Verdict v = run_state(op, c, ref, &rc, &reply);
            f.faults_injected++;
            account(v, "device error at I/O " + std::to_string(i) + " of " + std::to_string(m.ios) + " (rc " +
                           std::to_string(rc) + ")");
            if (rc != 0 && op.via_channel) {
                EXPECT_NE(reply.find("rror"), std::string::npos) << op.name << ": I/O " << i << ": " << reply;
            }
        }
    }

    // Members refusing writes of the operation, then a power cut: one refusal at each write of each member,
    // and two, the second on any member (the drive's own or another drive's) at any of its writes after
    // the first was given, where a take-back or a second rewrite runs. CI takes an even sample of the
    // singles and a drawn one of the pairs; PELLMOR_SWEEP above 1 walks them all.
    void refusals() {
        std::vector<Refusal> singles;
        for (uint32_t mem = 0; mem < m.writes_of.size(); mem++)
            for (uint64_t k = 0; k < m.writes_of[mem]; k++) singles.push_back({mem, k, -1, false});
        const bool whole = sweep > 1;
        const uint64_t step = whole ? 1 : stride(singles.size(), quick() ? sample(kRefusalsPerOp) : kRefusalsPerOp);
        for (size_t i = 0; i < singles.size(); i += step) refused({singles[i]});
        auto pair = [&](size_t a, size_t b) {
            Refusal second = singles[b];
            second.after = 0;
            refused({singles[a], second});
        };
        if (whole) {
            for (size_t a = 0; a < singles.size(); a++)
                for (size_t b = 0; b < singles.size(); b++) pair(a, b);
            return;
        }
        std::mt19937_64 rng(std::hash<std::string>{}(op.name) ^ 0x2e);
        for (uint64_t i = 0; i < (quick() ? sample(kRefusalsPerOp) : kRefusalsPerOp) && !singles.empty(); i++)
            pair(rng() % singles.size(), rng() % singles.size());
    }

    void refused(const std::vector<Refusal>& rs) {
        Cut c;
        c.refusals = rs;
        int32_t rc = 0;
        std::string reply, where = "refusals at";
        for (const Refusal& r : rs)
            where += " member " + std::to_string(r.member) + (r.after < 0 ? " write " : " write after it ") +
                     std::to_string(r.skip);
        Verdict v = run_state(op, c, ref, &rc, &reply);
        f.faults_injected++;
        account(v, where + " (rc " + std::to_string(rc) + ")");
        if (rc != 0 && op.via_channel) {
            EXPECT_NE(reply.find("rror"), std::string::npos) << op.name << ": " << where << ": " << reply;
        }
    }

    void run(Part p) {
        switch (p) {
            case Part::kCutsDropped: cuts(CutMode::kDrop); break;
            case Part::kCutsTorn: cuts(CutMode::kTear); break;
            case Part::kMembersApart: apart(); break;
            case Part::kDeviceErrors: device_errors(); break;
            case Part::kRefusals: refusals(); break;
        }
    }
};

// One part of the operation's matrix, with the figures line the CI log collects.
void explore(Operation& op, Part p) {
    Matrix x(op);
    x.run(p);
    printf("crash states explored (%s; %s): %llu, %llu refused\n", op.name.c_str(), part_name(p),
           (unsigned long long)x.f.states, (unsigned long long)x.f.refused);
}

// Every power cut and every device error of the operation.
void explore(Operation& op) {
    for (Part p : kAllParts) explore(op, p);
}

std::string part_suffix(Part p) {
    std::string n;
    for (const char* c = part_name(p); *c; c++)
        if (isalnum((unsigned char)*c)) n += *c;
        else if (!n.empty() && n.back() != '_') n += '_';
    return n;
}

class OpCrash : public ::testing::TestWithParam<std::tuple<size_t, Part>> {};
TEST_P(OpCrash, PowerCutsAndDeviceErrors) {
    Machine machine;
    auto ops = operations();
    Operation& op = ops[std::get<0>(GetParam())];
    explore(op, std::get<1>(GetParam()));
}

// A delete the members keep half made (the drive's own member refused the take-back, then the rewrite that
// finishes it) answers that the next start finishes it, and its intent stays for that start. A drive made
// over the deleted drive's tier devices in the same session is not the drive the intent names: the next
// start finishes the delete and finds the new drive whole beside the bystander.
TEST(OpSettlesIntent, ADriveMadeOverTheDevicesOfADeleteLeftToTheStart) {
    Machine machine;
    bool reached = false;
    // The fast member's writes after the first refusal: those of the delete's rewrite, then the take-back's;
    // the walk stops at the first that the take-back meets.
    for (uint64_t k = 0; k < 16 && !reached; k++) {
        World w(Cut{});
        bystander(w);
        const uint32_t tref = w.make_drive(2, 3);
        tdisk* td = w.drive(tref);
        ASSERT_NE(td, nullptr);
        const uint32_t fast = td->vdiskmap[0], slow = td->vdiskmap[1];
        // The bystander's member refuses the delete, the drive's fast member its take-back and the
        // rewrite after it.
        w.shared->refusals = {{0, 0, -1, false}, {2, k, 0, false}, {2, 0, 1, false}};
        std::fill(w.shared->writes_of.begin(), w.shared->writes_of.end(), 0);
        w.shared->counting = true;
        const int32_t rc = w.send(t_line("-d", (int32_t)td->num));
        w.shared->counting = false;
        if (rc != QX_ERROR_TO_FINISH) continue;
        reached = true;
        EXPECT_NE(w.reply.find("kept the delete when it was taken back - the delete is finished"), std::string::npos)
            << w.reply;
        EXPECT_EQ(w.drive(tref), nullptr) << "a delete the next start finishes is not served";
        ASSERT_EQ(w.send("-c t m=32 v=" + num(fast) + "," + num(slow)), 0) << w.reply;
        w.flush_all();
        w.crash_and_restart(false);
        auto now = w.view();
        ASSERT_TRUE(now.count(2)) << "the drive made over the deleted drive's devices is lost";
        EXPECT_TRUE(now[2].online);
        EXPECT_EQ(now[2].map_error, "");
        ASSERT_TRUE(now.count(0));
        EXPECT_TRUE(now[0].online);
        for (size_t tp = 0; tp < now[0].tags.size(); tp++) EXPECT_EQ(now[0].tags[tp], page_tag(1, (uint32_t)tp));
    }
    EXPECT_TRUE(reached) << "no refusals left the delete to the next start";
}

// The tier device the engine imported whose first member is `member`; -1 none.
int32_t device_on(World& w, uint32_t member) {
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        vdisk* vd = &w.z->vdisks[v];
        if (w.z->active_vdisks[v] != QX_NONE && qx_ddf_ref_valid(vd->vref) && vd->nump > 0 &&
            qx_get_pdisk_ptr(w.z, vd, 0) == w.pdisk_of(member))
            return (int32_t)v;
    }
    return -1;
}

// The drives a cut delete is walked over: each mode, on members 2 and 3 (a single drive on member 2).
struct DeletedShape {
    const char* name;
    uint32_t mode;
    int32_t slow;   // the slow tier's member; -1 none
    uint32_t init;  // the drive's init mode
};
const DeletedShape kDeletedShapes[] = {{"tiered", QX_MODE_TIERED, 3, 0},
                                       {"copy_tier", QX_MODE_COPYTIER, 3, 8},
                                       {"single", QX_MODE_SINGLE, -1, 0}};

struct DeleteWalk {
    uint64_t states = 0, gone = 0, freed = 0;
};

// One state a start left after the cut: the bystander whole; the target whole with its pages, or gone on
// every member with each tier device standing alone, free for a new drive (a member cut before its anchor
// moved still records the drive: its device is read as that anchor names it).
void judge_delete_state(World& w, const DeletedShape& shape, uint32_t tref, const std::string& state, DeleteWalk* walk) {
    auto now = w.view();
    ASSERT_TRUE(now.count(0)) << state;
    EXPECT_EQ(tags_intact(now[0], 1, now[0].tags.size()), "") << state << ": the bystander";
    if (now.count(2)) {
        EXPECT_EQ(tags_intact(now[2], w.tags_of[tref], now[2].tags.size()), "") << state;
        return;
    }
    // Found but not served: neither whole nor gone, what the start must never leave.
    ASSERT_EQ(w.drive(tref), nullptr) << state << ": the drive is half made";
    walk->gone++;
    std::vector<int32_t> devices = {device_on(w, 2)};
    if (shape.slow >= 0) devices.push_back(device_on(w, (uint32_t)shape.slow));
    std::string list;
    for (const int32_t v : devices) {
        ASSERT_GE(v, 0) << state << ": a tier device of the deleted drive is lost";
        EXPECT_TRUE(w.z->active_vdisks[v] == QX_DETACHED && w.z->vdisks[v].config == QX_DETACHED)
            << state << ": vDrive " << v << " is held for a drive that is gone";
        list += (list.empty() ? "" : ",") + num((uint32_t)v);
    }
    walk->freed++;
    const uint32_t mode = devices.size() == 1 ? QX_MODE_SINGLE : QX_MODE_TIERED;
    EXPECT_EQ(w.send("-c t m=" + num(mode) + " v=" + list), 0) << state << ": the deleted drive's tier devices are not free\n"
                                                  << w.reply;
}

// A delete cut anywhere, taken back or not, settled by a start that finds every member, and by one whose
// members come one at a time (a later controller's device joins through its add) once its last member
// comes, the one it reached first or the other; for each mode of drive, beside a bystander drive.
class OpSettlesDelete : public ::testing::TestWithParam<size_t> {};
TEST_P(OpSettlesDelete, CutAnywhereWithItsMembersAtTheStartOrLate) {
    Machine machine;
    const DeletedShape& shape = kDeletedShapes[GetParam()];
    std::vector<int32_t> lates = {-1, 2};  // -1: every member at the start
    if (shape.slow >= 0) lates.push_back(shape.slow);
    DeleteWalk walk;
    for (const bool taken_back : {false, true}) {
        // Every write of a take-back (its members' anchors rewritten over counters the delete moved: each
        // write leaves another mix); every fifth of a plain delete, every write under a sweep.
        const uint64_t stride = pellmor::sweep_factor() > 1 || taken_back ? 1 : 5;
        const std::vector<Refusal> refusals =
            taken_back ? std::vector<Refusal>{{0, 0, -1, false}} : std::vector<Refusal>{};  // the bystander's
        uint64_t writes = 0;
        for (uint64_t k = 0; k <= writes; k += k == 0 ? 1 : stride)
            for (const int32_t late : lates) {
                World w(Cut{});
                bystander(w);
                const uint32_t tref = w.make_drive(2, shape.slow, shape.mode, shape.init);
                w.shared->ops = 0;
                w.shared->refusals = refusals;
                w.shared->cut_at = k == 0 ? ~0ull : k;  // first a whole run, to count its writes
                w.shared->counting = true;
                w.send(t_line("-d", slot_of(w, 2)));
                w.shared->counting = false;
                if (k == 0) {
                    writes = w.shared->ops;
                    break;
                }
                w.crash_and_restart(true, late);
                w.start_service();
                walk.states++;
                judge_delete_state(w, shape, tref,
                                   std::string(taken_back ? "taken back" : "delete") + ", cut at write " + num((uint32_t)k) +
                                       (late < 0 ? ", every member" : ", member " + num((uint32_t)late) + " late"),
                                   &walk);
            }
        EXPECT_GT(writes, 0u);
    }
    printf("crash states explored (a %s drive's delete, its members at the start or late): %llu, %llu gone, %llu "
           "made again\n",
           shape.name, (unsigned long long)walk.states, (unsigned long long)walk.gone, (unsigned long long)walk.freed);
    EXPECT_GT(walk.freed, 0u);
}
INSTANTIATE_TEST_SUITE_P(Shapes, OpSettlesDelete, ::testing::Range<size_t>(0, std::size(kDeletedShapes)),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(kDeletedShapes[i.param].name); });

// The copy-tier drive over members 2 and 3 whole with its copy tier: online, every page as the host last
// wrote it (`written`), the bystander whole, and the copy tier taking copies again; then a clean restart.
void expect_copy_tier_back(World& w, uint32_t tref, uint32_t written, const std::string& state) {
    auto now = w.view();
    ASSERT_TRUE(now.count(2)) << state << ": the drive is not whole with its copy tier";
    EXPECT_TRUE(now[2].online) << state;
    EXPECT_EQ(now[2].map_error, "") << state;
    EXPECT_EQ(tags_intact(now[2], written, now[2].tags.size()), "") << state;
    ASSERT_TRUE(now.count(0)) << state;
    EXPECT_EQ(tags_intact(now[0], 1, now[0].tags.size()), "") << state << ": the bystander";
    EXPECT_GT(w.promote_copies(tref), 0u) << state << ": the copy tier takes no copies";
    w.crash_and_restart(false);
    w.start_service();
}

// A copy-tier drive whose copy tier's member comes after the start (a later controller's device), or not
// at all in that run, is served from its slow tier with what the host wrote over its copies before (the
// duplicate writes reached the slow copies), taking the host's writes there; with the member back
// (at its arrival, or at the next start) the copy tier is the drive's again: online, every page as the host
// last wrote it (never a copy the copy tier held from before), and so again after a start that finds every
// member. The copy tier on one member, and striped over two with either late (its device then fails at the
// import).
TEST(OpSettlesLate, ACopyTierComingAfterTheStartIsAttached) {
    Machine machine;
    struct Case {
        int32_t stripe;  // the copy tier's second member; -1 none
        int32_t late;
        bool comes;  // the member comes during the run, else at the next start
    };
    for (const Case c : {Case{-1, 2, true}, Case{4, 2, true}, Case{4, 4, true}, Case{-1, 2, false}, Case{4, 2, false},
                         Case{4, 4, false}}) {
        const std::string name = "copy tier on member 2" + (c.stripe < 0 ? "" : " and " + num((uint32_t)c.stripe)) +
                                 ", member " + num((uint32_t)c.late) + (c.comes ? " late" : " away for a run");
        World w(Cut{});
        bystander(w);
        const uint32_t tref = w.make_drive(2, 3, QX_MODE_COPYTIER, 8, 16, 32, 0, c.stripe);
        ASSERT_GT(w.promote_copies(tref), 0u) << name << ": nothing on the copy tier";
        const uint32_t copied = 66;  // the tags the host writes while pages are on the copy tier
        w.tag_pages(w.drive(tref), copied);
        w.flush_all();
        const uint32_t written = 77;  // the tags the host writes while the copy tier is away
        w.crash_and_restart(
            true, c.late,
            [&] {
                tdisk* td = w.drive(tref);
                ASSERT_NE(td, nullptr) << name << ": the drive is not imported without its copy tier";
                EXPECT_EQ(td->status, QX_TD_DEGRADED) << name;
                ASSERT_LT(td->lun, QX_MAX_HLUNS) << name << ": the drive is not served from its slow tier";
                EXPECT_EQ(tags_intact(w.page_tags(td), copied, td->pages), "")
                    << name << ": what the host wrote while its pages were on the copy tier";
                w.tag_pages(td, written);
                w.flush_all();
            },
            c.comes);
        if (c.comes) {
            EXPECT_TRUE(w.await_rewrite()) << name << ": the attach's rewrite is not written";
        }
        std::vector<const char*> whens = {": after the next start", ": after the start after"};
        if (c.comes) whens.insert(whens.begin(), ": when its member came");
        if (!c.comes) {
            w.crash_and_restart(false);
            w.start_service();
        }
        for (const char* when : whens) expect_copy_tier_back(w, tref, written, name + when);
    }
}

// The copy tier's member lost while the drive is served, the host writing on from the slow tier; the
// member back at a rescan or at the next start: every page as last written, never a copy the copy tier
// held from before, and the copy tier the drive's again, also after a start with every member.
TEST(OpSettlesLate, ACopyTierLostWhileServedComesBackWithoutCopiesOfBefore) {
    Machine machine;
    const uint32_t written = 77;
    for (const bool at_rescan : {true, false}) {
        const std::string name = at_rescan ? "back at a rescan" : "back at the next start";
        World w(Cut{});
        bystander(w);
        const uint32_t tref = w.make_drive(2, 3, QX_MODE_COPYTIER, 8);
        ASSERT_GT(w.promote_copies(tref), 0u) << name << ": nothing on the copy tier";
        w.start_service();
        const uint32_t slot = w.pdisk_of(2)->num;
        ASSERT_EQ(th::hot_remove(w.pdisk_of(2)), 0) << name;
        tdisk* td = w.drive(tref);
        ASSERT_TRUE(td && td->lun < QX_MAX_HLUNS) << name << ": the drive is not served from its slow tier";
        EXPECT_EQ(td->status, QX_TD_DEGRADED) << name;
        w.tag_pages(td, written);
        w.flush_all();
        if (at_rescan) {
            ASSERT_GE(th::hot_add(w.members[2], slot, 1), 0) << name;
            ASSERT_GE(th::bus_rescan(), 0) << name;
            EXPECT_TRUE(w.await_rewrite()) << name << ": the return's rewrite is not written";
        } else {
            w.members[2]->gone = false;  // plugged back in while the machine is down
            w.crash_and_restart(false);
            w.start_service();
        }
        for (const char* when : {": when it came back", ": after the start after"})
            expect_copy_tier_back(w, tref, written, name + when);
    }
}

// The copy tier's attach cut at any write of its rewrite (every third in CI, every one under a sweep): a
// start with every member finds the drive whole, online, with the pages the host wrote while the copy tier
// was away, never a copy the copy tier held from before, and its copy tier taking copies again.
TEST(OpSettlesLate, ACopyTierAttachCutAnywhereKeepsWhatTheHostWroteMeanwhile) {
    Machine machine;
    const uint32_t written = 77;
    uint64_t writes = 0, states = 0;
    const uint64_t stride = pellmor::sweep_factor() > 1 ? 1 : 3;
    for (uint64_t k = 0; k <= writes; k += k == 0 ? 1 : stride) {
        World w(Cut{});
        bystander(w);
        const uint32_t tref = w.make_drive(2, 3, QX_MODE_COPYTIER, 8);
        ASSERT_GT(w.promote_copies(tref), 0u) << "nothing on the copy tier";
        w.crash_and_restart(true, 2, [&] {
            tdisk* td = w.drive(tref);
            ASSERT_TRUE(td && td->lun < QX_MAX_HLUNS) << "the drive is not served from its slow tier";
            w.tag_pages(td, written);
            w.flush_all();  // the host's flush: what it wrote is on stable media before the cut
        });
        // The attach's rewrite, posted by the member's arrival, is written once the service runs.
        w.shared->ops = 0;
        w.shared->cut_at = k == 0 ? ~0ull : k;  // first a whole run, to count its writes
        w.shared->counting = true;
        const bool rewritten = w.await_rewrite();
        w.shared->counting = false;
        if (k == 0) {
            ASSERT_TRUE(rewritten) << "the attach's rewrite is not written";
            writes = w.shared->ops;
            continue;
        }
        w.crash_and_restart(true);
        w.start_service();
        states++;
        expect_copy_tier_back(w, tref, written, "cut at write " + num((uint32_t)k) + " of " + num((uint32_t)writes));
    }
    EXPECT_GT(writes, 0u);
    printf("crash states explored (a copy tier's attach): %llu of %llu writes\n", (unsigned long long)states,
           (unsigned long long)writes);
}

// An expansion cut anywhere, its members coming one at a time at the start: the first member's arrival
// cannot import the drive yet, and once the last comes the drive is imported whole in the shape the intent
// names, on either member coming late, with every page the host wrote before it.
TEST(OpSettlesIntent, AnExpansionSettledWhenItsLastMemberComesLate) {
    Machine machine;
    uint64_t states = 0, writes = 0;
    for (uint64_t k = 0; k <= writes; k++)
        for (const int32_t late : {2, 3}) {
            World w(Cut{});
            bystander(w);
            const uint32_t tref = w.make_drive(2, 3);
            const size_t pages_before = w.view()[2].tags.size();
            w.shared->ops = 0;
            w.shared->cut_at = k == 0 ? ~0ull : k;  // first a whole run, to count its writes
            w.shared->counting = true;
            const int32_t rc = w.send("-s c=152 v=" + num(w.drive(tref)->vdiskmap[1]) + " s=8000");
            w.shared->counting = false;
            if (k == 0) {
                EXPECT_EQ(rc, 0) << w.reply;
                writes = w.shared->ops;
                break;
            }
            w.crash_and_restart(true, late);
            w.start_service();
            states++;
            const std::string state = "cut at write " + num((uint32_t)k) + ", member " + num((uint32_t)late) + " late";
            auto now = w.view();
            ASSERT_TRUE(now.count(0)) << state;
            EXPECT_EQ(tags_intact(now[0], 1, now[0].tags.size()), "") << state << ": the bystander";
            ASSERT_TRUE(now.count(2)) << state << ": the drive is not found";
            EXPECT_EQ(now[2].map_error, "") << state;
            EXPECT_EQ(tags_intact(now[2], w.tags_of[tref], pages_before), "") << state;
        }
    EXPECT_GT(writes, 0u);
    printf("crash states explored (an expansion's member late at the start): %llu\n", (unsigned long long)states);
}

// An expansion cut while the grown device's own member (3) holds several of its writes in its cache, the
// cache torn as each seed draws it: the device's record, the drive's entry and its map land in any mix
// beside members that hold the whole change, and the next start settles the drive, before or after, on
// every member.
TEST(OpSettlesIntent, AnExpansionTornOnItsDevicesMemberIsSettled) {
    Machine machine;
    Operation op = expand_slow_tier();
    Reference ref;
    Measure m = measure(op, ref, true);
    const uint64_t seeds = 3 * pellmor::sweep_factor();
    uint64_t states = 0, pending = 0;
    for (uint64_t k = 0; k < m.trace.size(); k++) {
        const std::string& t = m.trace[k];
        if (t.compare(0, 3, "m3 ") != 0) continue;
        if (pending >= 2)  // the cut lands any part of the member's unflushed writes
            for (uint64_t seed = 1; seed <= seeds; seed++) {
                Cut c;
                c.at = (int64_t)k;
                c.mode = CutMode::kTear;
                c.seed = seed * 7919 + k;
                EXPECT_EQ(run_state(op, c, ref).fault, "") << "cut at write " << k << " (" << t << "), seed " << c.seed;
                states++;
            }
        pending = t.compare(3, 2, "F ") == 0 ? 0 : pending + 1;
    }
    printf("crash states explored (expansion torn on its device's member): %llu\n", (unsigned long long)states);
    EXPECT_GT(states, 0u);
}

// The mark decides, not what the members hold: an expansion cut after every member took the grown drive
// but before the first mark is taken back (no member holds the old map whole: the start lays it out from
// the intent), and one cut after the first member's mark is finished. The intent's sector is the first the
// expansion writes: its writes are the intent, the marks and the clears, on members 2 and 3.
TEST(OpSettlesIntent, AnExpansionFollowsItsMark) {
    Machine machine;
    Operation op = expand_slow_tier();
    Reference ref;
    Measure m = measure(op, ref, true);
    ASSERT_FALSE(m.trace.empty());
    const std::string sector = m.trace[0].substr(m.trace[0].find(" W ") + 3);
    std::vector<int64_t> at;
    for (uint64_t k = 0; k < m.trace.size(); k++)
        if (m.trace[k].size() == sector.size() + 5 && m.trace[k].substr(5) == sector) at.push_back((int64_t)k);
    ASSERT_EQ(at.size(), 6u) << "the intent, the mark and the clear on each of two members";
    const std::vector<uint32_t> before = ref.before.at(op.key()).map, after = ref.after.at(op.key()).map;
    ASSERT_NE(before, after);
    for (const auto& [cut_at, made] : {std::pair<int64_t, bool>{at[2], false}, {at[3], true}}) {
        Cut c;
        c.at = cut_at;
        TargetMaps maps;
        EXPECT_EQ(run_state(op, c, ref, nullptr, nullptr, &maps).fault, "") << "cut at write " << cut_at;
        EXPECT_EQ(maps.restarted, made ? after : before) << "cut at write " << cut_at;
        if (made) continue;
        bool laid_out = false;
        for (const std::string& l : th::printed_lines()) laid_out = laid_out || l.find("laid out from its intent") != std::string::npos;
        EXPECT_TRUE(laid_out) << "the old map laid out from the intent";
    }
}

// The runner can fail: with the metadata writer's flush after each anchor taken out (a switch only tests
// set), torn caches land anchors over records that never reached the media, and the matrix finds it. The
// line: a member's first metadata, which no intent covers (a creation's would settle the tear).
TEST(OpCrashRunner, FindsAMissingBarrier) {
    Machine machine;
    std::vector<Operation> ops = operations();
    auto it = std::find_if(ops.begin(), ops.end(), [](const Operation& o) { return o.name == "init a member (-i c=1)"; });
    ASSERT_NE(it, ops.end());
    Operation op = *it;
    op.no_anchor_barrier = true;
    Reference ref;
    Measure m = measure(op, ref);
    uint64_t found = 0, states = 0;
    for (uint64_t k = 0; k < m.ops; k++) {
        Cut c;
        c.at = (int64_t)k;
        c.mode = CutMode::kTear;
        c.seed = k + 1;
        found += !run_state(op, c, ref).fault.empty();
        states++;
    }
    Cut after;  // the power fails just after the acknowledged operation
    found += !run_state(op, after, ref).fault.empty();
    states++;
    printf("crash states explored (runner check, flush after the anchor removed): %llu, %llu found unsound\n",
           (unsigned long long)states, (unsigned long long)found);
    EXPECT_GT(found, 0u);
}

// A cut inside a tier device's creation can leave one member recording the new device and another not:
// the start-up refuses such a device (a line naming it and the member, nothing written) and its members
// come back as they were; the device record reaches each member before the PD entry that marks the member
// configured, so no member comes back configured for a device it does not hold.
class OpCrashVdrive : public ::testing::TestWithParam<uint32_t> {};
TEST_P(OpCrashVdrive, CreateTierDevice) {
    Machine machine;
    Operation op = create_vdrive(GetParam());
    explore(op);
}
INSTANTIATE_TEST_SUITE_P(Modes, OpCrashVdrive, ::testing::Values(QX_VD_SINGLE, QX_VD_MIRROR, QX_VD_STRIPE));

// The maker's single-device drives, made by the line from blank members of its smallest size (forced, so
// that no identity is asked): `-c h` on member 2 (boot image, its metadata, both tier devices and the
// drive), `-c x` striped over members 2 and 3. They settle as the other creations do, and members they
// found blank are blank again, boot image and all, whenever the drive is taken back.
constexpr uint64_t kProductBlocks = 0x68CB9E30ull;

Operation auto_create(bool striped) {
    Operation op;
    op.name = striped ? "create striped single-device drive (-c x)" : "create single-device drive (-c h)";
    op.new_target = true;
    op.keeps_data = false;
    op.settles = true;
    op.says_way = true;
    op.target_members = striped ? std::vector<uint32_t>{2, 3} : std::vector<uint32_t>{2};
    op.blank_unless_made = op.target_members;
    for (uint32_t m : op.target_members) op.member_blocks[m] = kProductBlocks;
    op.quick_cuts = 2;  // each state writes and reads back a boot image and a map of 0.9 TB on every member
    op.maker_names = true;
    op.setup = [striped](World& w) {
        bystander(w);
        th::bind_new_member(w.members[2], 1, false);
        if (striped) th::bind_new_member(w.members[3], 1, false);
        if (qx_ddf_update_all(w.z) != 0) abort();
        w.flush_all();
    };
    op.run = [striped](World& w) {
        const std::string d = num(w.pdisk_of(2)->num) + (striped ? "," + num(w.pdisk_of(3)->num) : "");
        return w.send((striped ? "-c x d=" : "-c h d=") + d + " i=0 f");
    };
    return op;
}

class OpCrashAuto : public ::testing::TestWithParam<std::tuple<bool, Part>> {};
TEST_P(OpCrashAuto, PowerCutsAndDeviceErrors) {
    Machine machine;
    Operation op = auto_create(std::get<0>(GetParam()));
    explore(op, std::get<1>(GetParam()));
}
// A drive from blank members the force option initialises: taken back, they are blank again, also where
// a member refuses its erasure (it records that it was blank, for the next start to erase it).
TEST(OpCrashAuto, ForcedCreationFromBlankMembers) {
    Machine machine;
    Operation op = create_tdrive_from_members();
    op.name += ", blank members, forced";
    op.blank_unless_made = {2, 3};
    op.setup = [](World& w) {
        bystander(w);
        th::bind_new_member(w.members[2], 1, false);
        th::bind_new_member(w.members[3], 1, false);
        if (qx_ddf_update_all(w.z) != 0) abort();
        w.flush_all();
    };
    op.run = [](World& w) { return w.send("-c t m=32 i=0 d=" + num(w.pdisk_of(2)->num) + "," + num(w.pdisk_of(3)->num) + " f"); };
    explore(op, Part::kCutsDropped);
    explore(op, Part::kRefusals);
}

// CI takes the dropped caches and the refusals; PELLMOR_SWEEP above 1 every part.
std::vector<Part> auto_parts() {
    if (pellmor::sweep_factor() > 1)
        return {Part::kCutsDropped, Part::kCutsTorn, Part::kMembersApart, Part::kDeviceErrors, Part::kRefusals};
    return {Part::kCutsDropped, Part::kRefusals};
}
INSTANTIATE_TEST_SUITE_P(Creations, OpCrashAuto, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(auto_parts())),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Part>>& i) {
                             return std::string(std::get<0>(i.param) ? "striped_" : "single_") +
                                    part_suffix(std::get<1>(i.param));
                         });

// A drive whose data starts inside the boot image's extent: without f nothing is written to its members
// and the reply names each member it passed over in a whole line.
TEST(OpCrashBootImage, RefusedOverTierData) {
    Machine machine;
    World w(Cut{});
    bystander(w);
    w.make_drive(2, 3);
    char ref[16];
    snprintf(ref, sizeof ref, "%X", w.z->tdisks[slot_of(w, 2)].tref);
    w.shared->counting = true;
    EXPECT_EQ(w.send(std::string("-i c=3 m=1 s=") + ref), -68) << "refused: members hold tier data where it goes";
    w.shared->counting = false;
    EXPECT_EQ(w.shared->ops, 0u);
    for (uint32_t m : {2u, 3u}) {
        const std::string line = "pDrive[" + num(w.pdisk_of(m)->num) + "] mem" + num(m);
        size_t at = w.reply.find(line);
        ASSERT_NE(at, std::string::npos) << w.reply;
        size_t end = w.reply.find('\n', at);
        EXPECT_NE(w.reply.substr(at, end - at).find("holds tier data inside the boot image area - not written (use f)"),
                  std::string::npos)
            << w.reply;
    }
}

// What is sound already: a power cut at any write of the conversion with the members losing power
// together brings the drive back as it was or as the conversion left it.
TEST(OpCrashToSingle, PowerCutsWithTheMembersTogether) {
    Machine machine;
    Operation op = convert_tiered_to_single();
    for (Part p : {Part::kCutsDropped, Part::kCutsTorn}) explore(op, p);
}

// Every cut and every device error of the conversion, the members cut apart too: the fast member's
// device is rewritten after the slow member and only when that took the rewrite, so a failed fast member
// leaves the slow one recording the single drive beside a fast member that still records the tiered one;
// the start-up takes the entry every member of its devices holds, and the conversion answers the error.
class OpCrashToSingleApart : public ::testing::TestWithParam<Part> {};
TEST_P(OpCrashToSingleApart, PowerCutsAndDeviceErrors) {
    Machine machine;
    Operation op = convert_tiered_to_single();
    explore(op, GetParam());
}
INSTANTIATE_TEST_SUITE_P(Parts, OpCrashToSingleApart, ::testing::ValuesIn(kAllParts),
                         [](const ::testing::TestParamInfo<Part>& i) { return part_suffix(i.param); });

// The fast member alone loses power once it recorded the conversion's intent: the conversion says the
// next start finishes it, the slow member records the single drive, and the start-up takes it, releasing
// the fast member's device with a line naming drive and member; the next full update records that device
// unassigned, and a further start-up finds nothing to set aside. A member that cannot record the intent
// at all leaves the drive as it was.
TEST(OpCrashToSingle, AFastMemberThatMissedTheRewriteIsReleased) {
    Machine machine;
    Operation op = convert_tiered_to_single();
    {
        World w(Cut{});
        op.setup(w);
        w.taps[2]->budget = 0;
        w.shared->counting = true;
        EXPECT_EQ(op.run(w), QX_ERROR_TAKEN_BACK);
        w.shared->counting = false;
        EXPECT_NE(w.reply.find("could not record the change before it - nothing changed"), std::string::npos) << w.reply;
        w.crash_and_restart(true);
        auto v = w.view();
        ASSERT_EQ(v.count(2), 1u);
        EXPECT_NE(v[2].desc.find("mode=32 "), std::string::npos) << v[2].desc;
    }
    World w(Cut{});
    op.setup(w);
    w.taps[2]->budget = 2;  // the intent's write and flush
    w.shared->counting = true;
    int32_t rc = op.run(w);
    w.shared->counting = false;
    EXPECT_EQ(rc, QX_ERROR_TO_FINISH);
    EXPECT_NE(w.reply.find("- it is finished at the next start"), std::string::npos) << w.reply;
    w.crash_and_restart(true);
    auto released = [] {
        for (const std::string& l : th::printed_lines())
            if (l.find("pDisk[2] released from the drive") != std::string::npos && l.find("tDisk[") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(released());
    auto v = w.view();
    ASSERT_EQ(v.count(3), 1u);
    EXPECT_EQ(v.count(2), 0u);
    EXPECT_NE(v[3].desc.find("mode=15 "), std::string::npos) << v[3].desc;
    EXPECT_EQ(v[3].map_error, "");
    ASSERT_TRUE(v[3].online);
    for (uint32_t tp = 0; tp < v[3].tags.size(); tp++) EXPECT_EQ(v[3].tags[tp], page_tag(3, tp)) << "page " << tp;
    const std::string config = v[kConfigKey].desc;
    EXPECT_EQ(qx_ddf_update_all(w.z), 0);
    w.flush_all();
    w.crash_and_restart(false);
    EXPECT_FALSE(released());
    auto again = w.view();
    ASSERT_EQ(again.count(3), 1u);
    EXPECT_EQ(again[3].desc, v[3].desc);
    EXPECT_EQ(again[kConfigKey].desc, config);
}

// The member of the tier a conversion adds loses power as the conversion begins: the conversion is taken
// back and says so, the drive's own member never records the tiered drive (it waits for the added one, then
// takes the single drive back), and the start-up takes the single drive as it was, its data in place.
TEST(OpCrashAddTier, TheDrivesOwnMemberWaitsForTheAddedOne) {
    Machine machine;
    struct Form {
        Operation op;
        uint32_t added;  // the member of the added tier device
    };
    Form forms[] = {{convert_single_to_tiered(), 3}, {convert_single_to_tiered_fast_reserve(), 3},
                    {convert_single_to_copy(), 2}};
    for (Form& f : forms) {
        SCOPED_TRACE(f.op.name);
        const uint32_t own = f.op.key();
        World w(Cut{});
        f.op.setup(w);
        w.taps[f.added]->budget = 0;
        w.shared->counting = true;
        int32_t rc = f.op.run(w);
        w.shared->counting = false;
        EXPECT_EQ(rc, QX_ERROR_TAKEN_BACK);
        EXPECT_NE(w.reply.find("- it is taken back"), std::string::npos) << w.reply;
        w.crash_and_restart(true);
        auto v = w.view();
        ASSERT_EQ(v.count(own), 1u);
        EXPECT_EQ(v.count(f.added), 0u);
        EXPECT_NE(v[own].desc.find("mode=15 "), std::string::npos) << v[own].desc;
        EXPECT_EQ(v[own].map_error, "");
        ASSERT_TRUE(v[own].online);
        for (uint32_t tp = 0; tp < v[own].tags.size(); tp++) EXPECT_EQ(v[own].tags[tp], page_tag(own + 1, tp)) << "page " << tp;
    }
}

// What is sound already: the reset's new maps are on the members when it is acknowledged (a power cut
// right after it brings them back, not the old ones under data written through the new).
// The next start finds the drive online with its new map (a failed drive would make any state "after").
void expect_online_after(const Operation& op, const Reference& ref) {
    auto it = ref.after.find(op.key());
    ASSERT_NE(it, ref.after.end()) << op.name;
    EXPECT_TRUE(it->second.online) << op.name << ": " << it->second.desc;
    EXPECT_EQ(it->second.map_error, "") << op.name;
}

TEST(OpCrashResetMaps, AcknowledgedMapsSurviveAPowerCut) {
    Machine machine;
    Operation op = reset_page_maps();
    Reference ref;
    measure(op, ref);
    expect_online_after(op, ref);
    for (CutMode mode : {CutMode::kDrop, CutMode::kTear}) {
        Cut after;
        after.mode = mode;
        EXPECT_EQ(run_state(op, after, ref).fault, "");
    }
}

// The new maps reach the members one after another in the start-up's load order, each member its map and
// then its entry with the init mode, stopping at the first failure; the start-up tells from the first and
// last member's entries (and, when the init mode stays, from which copy is whole) which copy is the
// drive's and rewrites the others with it.
class OpCrashResetMapsMatrix : public ::testing::TestWithParam<int> {};
TEST_P(OpCrashResetMapsMatrix, PowerCutsAndDeviceErrors) {
    Machine machine;
    Operation op = GetParam() == 0 ? reset_page_maps() : reset_page_maps_to_table();
    explore(op);
}
INSTANTIATE_TEST_SUITE_P(Layouts, OpCrashResetMapsMatrix, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 0 ? "InitMode" : "CustomTable"; });

// With the init mode unchanged, a cut inside the last member's map write (its sectors landing in part)
// leaves a copy that is not whole beside a first member that was done: the start-up takes the first
// member's copy. Seeded tears of that one write.
TEST(OpCrashResetMaps, TornLastCopyIsNotTaken) {
    Machine machine;
    Operation op = reset_page_maps_to_table();
    Reference ref;
    Measure m = measure(op, ref, true);
    expect_online_after(op, ref);
    ASSERT_EQ(m.ops, 8u);  // per member: map, flush, entry, flush
    ASSERT_EQ(m.trace[4].substr(0, 5), "m3 W ");
    for (uint64_t seed = 1; seed <= 12; seed++) {
        Cut c;
        c.at = 5;  // the flush after the last member's map: the map still in its cache
        c.mode = CutMode::kTear;
        c.seed = seed;
        EXPECT_EQ(run_state(op, c, ref).fault, "") << "seed " << seed;
    }
}

// A reset that fails at a member leaves the running engine on the map a start-up takes: the new one once
// it is committed, else the old one back, and the members made to agree (whatever the cache keeps).
TEST(OpCrashResetMaps, AFailedResetRunsOnTheMapARestartTakes) {
    Machine machine;
    for (int layout = 0; layout < 2; layout++) {
        Operation op = layout == 0 ? reset_page_maps() : reset_page_maps_to_table();
        Reference ref;
        Measure m = measure(op, ref);
        for (uint64_t i = 0; i < m.ios; i++) {
            for (CutMode mode : {CutMode::kDrop, CutMode::kTear}) {
                Cut c;
                c.fail_io = (int64_t)i;
                c.mode = mode;
                c.seed = i + 1;
                int32_t rc = 0;
                TargetMaps maps;
                Verdict v = run_state(op, c, ref, &rc, nullptr, &maps);
                EXPECT_EQ(v.fault, "") << op.name << ": I/O " << i;
                EXPECT_NE(rc, 0) << op.name << ": I/O " << i;
                EXPECT_FALSE(maps.running.empty()) << op.name << ": I/O " << i;
                EXPECT_EQ(maps.running, maps.restarted) << op.name << ": device error at I/O " << i;
            }
        }
    }
}

// A custom table that puts two tPages on one page is refused: nothing written, the map in use unchanged.
TEST(OpCrashResetMaps, TableWithoutOwnPlacesIsRefused) {
    Machine machine;
    World w(Cut{});
    bystander(w);
    uint32_t tref = w.make_drive(2, 3);
    imported_offline(w, tref);
    tdisk* td = w.drive(tref);
    ASSERT_NE(td, nullptr);
    std::vector<uint32_t> map;
    for (uint32_t tp = 0; tp < td->maxpages; tp++) map.push_back(qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp));
    // tPages 0-3 and 4-7 both on slow pages 0-3.
    ASSERT_EQ(w.send("-s c=82 s=0 p=0 n=4 v=1 b=0"), 0);
    ASSERT_EQ(w.send("-s c=82 s=1 p=4 n=4 v=1 b=0"), 0);
    w.shared->counting = true;
    EXPECT_EQ(w.send(t_line("-r c=8", (int32_t)td->num, " s=5")), -86);  // bad custom table
    w.shared->counting = false;
    EXPECT_NE(w.reply.find("Error, custom vmap init table does not give every page a place of its own"), std::string::npos)
        << w.reply;
    EXPECT_EQ(w.shared->ops, 0u);
    for (uint32_t tp = 0; tp < td->maxpages; tp++)
        EXPECT_EQ(qx_tpage_get_tier(td, tp) << 28 | qx_tpage_get_vpage(td, tp), map[tp]) << "tpage " << tp;
}

// The changes that leave an intent or that the start settles from the members' own records, under members
// refusing their writes once or twice: each ends with the target whole or gone on every member (a new
// layout of the maps: the old or the new on every member), and a target the running engine still serves
// is found by the restart.
std::vector<Operation> settling() {
    std::vector<Operation> ops = deletes();
    ops.push_back(expand_slow_tier());
    ops.push_back(init_mode_change());
    ops.push_back(reset_page_maps_to_table());  // the plain reset makes the same writes
    ops.push_back(convert_tiered_to_single());
    ops.push_back(convert_single_to_copy());
    ops.push_back(create_tdrive(QX_MODE_TIERED, 0));
    ops.push_back(create_vdrive(QX_VD_MIRROR));
    ops.push_back(create_tdrive_from_members());
    return ops;
}

class OpSettles : public ::testing::TestWithParam<size_t> {};
TEST_P(OpSettles, MembersRefusingWrites) {
    Machine machine;
    auto ops = settling();
    explore(ops[GetParam()], Part::kRefusals);
}
INSTANTIATE_TEST_SUITE_P(Changes, OpSettles, ::testing::Range<size_t>(0, settling().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return "change" + std::to_string(i.param); });

INSTANTIATE_TEST_SUITE_P(Operations, OpCrash,
                         ::testing::Combine(::testing::Range<size_t>(0, operations().size()), ::testing::ValuesIn(kAllParts)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Part>>& i) {
                             const size_t op = std::get<0>(i.param);
                             std::string n = "op" + std::to_string(op) + "_";
                             const std::string name = operations()[op].name;
                             for (char ch : name)
                                 if (isalnum((unsigned char)ch)) n += ch;
                                 else if (n.back() != '_') n += '_';
                             while (n.back() == '_') n.pop_back();
                             return n + "_" + part_suffix(std::get<1>(i.param));
                         });

}  // namespace
}  // namespace oprig
