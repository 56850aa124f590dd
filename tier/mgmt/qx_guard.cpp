// The guard of the command line: run once a command has read its options and before it acts, forced or
// not. From the effect its code declares (qx_code_table.h) and the state of every drive the line reaches
// (the drives it names, or whose tier devices, members or host LUNs it names, and every drive with a tier
// device on a member it writes through the drive it names), it refuses a line that would change what a
// host reads of a drive on a host LUN, take such a drive off the host, or take away a place where a drive's
// pages live; and, on a drive the host does not read, a line after which the next start would not find the
// drive, or find it pointing at places it does not have. A stand-alone tier device or a member on its own
// host LUN is a drive the host reads: a line that writes over its member or takes it off the host is
// refused too; so is a member whose own device the host reads on its own path (a namespace or AHCI disk the
// driver shows as the host's disk), for every line that writes it, removes it, lays a device or records on
// it or shows it on a LUN of its own. A
// member's geometry is refused under any tier device on it, a stand-alone one off the host among them. A
// refusal is one line and a negative result; nothing has changed. (A number that names
// nothing reaches no drive: each command refuses it with its own line.)
//
// Policy: f is the operator's override of a code's own checks; it never passes the guard.
#include "qx_code_table.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_mgmt.h"

#define QX_GUARD_ONLINE (-71)     // the drive serves its host
#define QX_GUARD_WRONG_STATE (-68)

namespace {

zid* root() { return qx_global_zid; }

// How the line reaches a drive or a device the host reads.
enum reach : uint8_t {
    REACH_SELF,   // it names the drive
    REACH_VDISK,  // one of its tier devices
    REACH_PDISK,  // a member holding one of its tier devices (or the device itself)
    REACH_LUN,    // the host LUN that shows it
    REACH_EVERY,  // an engine-wide effect
};

struct touch {
    tdisk* td;       // the drive reached; null for a device on a host LUN or a member the host reads
    const hlun* h;   // the host LUN of a device reached
    reach how;
    qx_effect fx;    // what the line does there
    uint32_t part;   // the tier device or member number
    uint32_t td_member = 0;  // a member the host reads on its own path: its number
};

uint32_t option_value(const qx_cmd_params* cp, char letter) {
    switch (letter) {
    case 's': return cp->value;
    case 'm': return cp->kind == QX_KIND_INIT ? cp->init_mode : cp->mode_sel;
    case 'o': return cp->override;
    case 'f': return cp->force;
    default: return QX_VALUE_ANY;
    }
}

qx_effect line_effect(const qx_code_row& row, const qx_cmd_params* cp) {
    return qx_line_effect(row, [cp](char letter) { return option_value(cp, letter); });
}

qx_effect member_writes(const qx_code_row& row, const qx_cmd_params* cp) {
    return qx_line_member_writes(row, [cp](char letter) { return option_value(cp, letter); });
}

bool serving(const tdisk* td) { return qx_user_tdisk_serving(td); }

// ---- what the line names ---------------------------------------------------------------------------------

bool pdisk_exists(zid* z, int32_t d) {
    if (d < 0 || d >= (int32_t)QX_MAX_PDISKS) return false;
    const uint32_t s = z->pdisks[d].status;
    return s != QX_PD_UNUSED && s != QX_REF_PENDING;
}

hlun* lun_in_use(zid* z, uint32_t l) {
    hlun* h = l < QX_MAX_HLUNS ? qx_get_hlun(z, l) : nullptr;
    return h && h->status != QX_NONE ? h : nullptr;
}

// The members a line names: its d= (a list for create) and, where the code takes a member by name, n=.
uint32_t named_members(zid* z, const qx_code_row& row, const qx_cmd_params* cp, int32_t* out, uint32_t most) {
    uint32_t n = 0;
    if (cp->kind == QX_KIND_CREATE) {
        for (int32_t i = 0; i < cp->pdisk_count && n < most; i++) out[n++] = cp->pdisks[i];
        return n;
    }
    if (cp->devicenum >= 0) out[n++] = cp->devicenum;
    if ((row.names & QX_NAMES_N) && cp->name_len && n < most) {
        const int32_t p = qx_user_pdisk_by_name(z, cp->name);
        if (p >= 0) out[n++] = p;
    }
    return n;
}

// The drive the line names by t=, by its name (a delete's t=241 n=), or by its reference, when configured.
tdisk* named_drive(zid* z, const qx_code_row& row, const qx_cmd_params* cp) {
    if ((row.names & QX_NAMES_T) && cp->tnum < QX_MAX_TDISKS) return qx_get_configured_tdisk(z, cp->tnum);
    if ((row.names & QX_NAMES_T) && cp->kind == QX_KIND_DELETE && cp->tnum == QX_TNUM_BY_NAME && cp->name_len) {
        const int32_t t = qx_user_tdisk_by_name(z, cp->name, nullptr);
        if (t >= 0) return qx_get_configured_tdisk(z, (uint32_t)t);
    }
    if (row.names & QX_NAMES_TREF) {
        const int32_t t = qx_find_tdisk_by_ref(z, cp->value);
        if (t >= 0 && t < (int32_t)QX_MAX_TDISKS) return qx_get_configured_tdisk(z, (uint32_t)t);
    }
    return nullptr;
}

// ---- the drives and devices the line reaches ------------------------------------------------------------

bool holds_vdisk(tdisk* td, uint32_t v) { return td->vdiskmap[0] == v || td->vdiskmap[1] == v; }

// What the line names, found once.
struct reach_walk {
    const qx_code_row* row;
    const qx_cmd_params* cp;
    qx_effect fx;
    int32_t members[QX_CMD_MAX_PDISKS];
    uint32_t member_count;
    tdisk* named;          // the drive named by t= or s=
    qx_effect member_fx;   // what the line writes on the named drive's members (QX_FX_READS: nothing)
    uint32_t vdisks[QX_CMD_MAX_VDISKS];  // the tier devices it names (v=, a create's list)
    uint32_t vdisk_count;
};

// The tier devices a line names: its v= (a list for create), and the device a drive's mode change takes in
// (v= of a line that adds to a drive or lays its map out anew).
uint32_t named_vdisks(const qx_code_row& row, const qx_cmd_params* cp, qx_effect fx, uint32_t* out, uint32_t most) {
    uint32_t n = 0;
    const bool takes_device = qx_code_takes(row, 'v') && (fx == QX_FX_ADDS || fx == QX_FX_MAP);
    if (!(row.names & QX_NAMES_V) && !takes_device) return 0;
    if (cp->kind == QX_KIND_CREATE) {
        for (int32_t i = 0; i < cp->vdisk_count && n < most; i++)
            if (cp->vdisks[i] < QX_MAX_VDISKS) out[n++] = cp->vdisks[i];
        return n;
    }
    if (cp->vnum < QX_MAX_VDISKS && n < most) out[n++] = cp->vnum;
    return n;
}

bool names_vdisk(const reach_walk& w, uint32_t v) {
    for (uint32_t i = 0; i < w.vdisk_count; i++)
        if (w.vdisks[i] == v) return true;
    return false;
}

bool names_member(const reach_walk& w, int32_t p) {
    for (uint32_t i = 0; i < w.member_count; i++)
        if (w.members[i] == p) return true;
    return false;
}

// A tier device the line names that lies on member `pd`: its number, or -1.
int32_t named_vdisk_on(zid* z, const reach_walk& w, const pdisk* pd) {
    for (uint32_t i = 0; i < w.vdisk_count; i++) {
        const vdisk* vd = &z->vdisks[w.vdisks[i]];
        if (vd->status == QX_VD_STATUS_NONE) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
            if (vd->disk_map[m] == pd->ref && pd->ref != 0 && pd->ref != QX_NO_REF) return (int32_t)w.vdisks[i];
    }
    return -1;
}

// A member the line writes through the drive it names: one of that drive's members.
bool written_through_named(zid* z, const reach_walk& w, const pdisk* pd) {
    return w.member_fx != QX_FX_READS && w.named && qx_tdisk_holds_member(z, w.named, pd);
}

// A member the line names (`by_name`), or writes through the drive it names, held by `holds(pd)`: its
// number (what the line does there in *fx), or -1.
template <typename Holds>
int32_t touched_member(zid* z, const reach_walk& w, bool by_name, Holds holds, qx_effect* fx) {
    for (uint32_t i = 0; by_name && i < w.member_count; i++) {
        if (!pdisk_exists(z, w.members[i]) || !holds(&z->pdisks[w.members[i]])) continue;
        *fx = w.fx;
        return w.members[i];
    }
    for (uint32_t p = 0; w.member_fx != QX_FX_READS && p < QX_MAX_PDISKS; p++) {
        if (!pdisk_exists(z, (int32_t)p) || !holds(&z->pdisks[p]) || !written_through_named(z, w, &z->pdisks[p]))
            continue;
        *fx = w.member_fx;
        return (int32_t)p;
    }
    return -1;
}

// Whether the line reaches drive `td`, and how. A line that names its drive (t=) acts on that drive: the
// tier device or member it names beside is one of that drive's (the code checks it), or a source it reads;
// other drives it reaches only through the members it writes of the drive it names.
bool reaches(zid* z, const reach_walk& w, tdisk* td, touch* t) {
    const qx_code_row& row = *w.row;
    const qx_cmd_params* cp = w.cp;
    *t = {td, nullptr, REACH_SELF, w.fx, 0};
    if (row.names & QX_NAMES_EVERY) return t->how = REACH_EVERY, true;
    if (w.named == td) return true;
    auto holds = [z, td](const pdisk* pd) { return qx_tdisk_holds_member(z, td, pd); };
    if ((row.names & QX_NAMES_T) && cp->tnum < QX_MAX_TDISKS) {
        int32_t p = touched_member(z, w, false, holds, &t->fx);
        t->part = (uint32_t)p;
        return p >= 0 ? (t->how = REACH_PDISK, true) : false;
    }
    if ((row.names & QX_NAMES_V) && cp->vnum < QX_MAX_VDISKS && holds_vdisk(td, cp->vnum)) {
        t->part = cp->vnum;
        return t->how = REACH_VDISK, true;
    }
    if (int32_t p = touched_member(z, w, true, holds, &t->fx); p >= 0) {
        t->part = (uint32_t)p;
        return t->how = REACH_PDISK, true;
    }
    if ((row.names & QX_NAMES_UNNAMED) && w.member_count == 0) return t->how = REACH_EVERY, true;
    if ((row.names & QX_NAMES_L) && cp->lun != QX_NONE) {
        hlun* h = lun_in_use(z, cp->lun);
        if (h && h->type == QX_LUN_TDISK && h->t == td->num) return t->how = REACH_LUN, true;
    }
    return false;
}

// A stand-alone tier device or a member shown on host LUN `h`: the member it lies on, or the member itself.
bool lun_device_on(zid* z, const hlun* h, const pdisk* pd) {
    if (h->type == QX_LUN_PDISK) return h->dev_ptr == pd;
    if (h->type != QX_LUN_VDISK || h->v >= QX_MAX_VDISKS) return false;
    vdisk* vd = &z->vdisks[h->v];
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
        if (qx_get_pdisk_ptr(z, vd, m) == pd) return true;
    return false;
}

// Whether the line names the device on host LUN `h` itself: the tier device or member it shows, or the LUN.
bool names_lun_device(const reach_walk& w, const hlun* h) {
    if ((w.row->names & QX_NAMES_L) && w.cp->lun == h->lun) return true;
    if (h->type == QX_LUN_VDISK) return names_vdisk(w, h->v);
    return h->type == QX_LUN_PDISK && names_member(w, (int32_t)h->p);
}

// Whether the line reaches the device on host LUN `h` (a drive the host reads, without a page map): by
// naming it, by an engine-wide effect, through a member it writes, or through a tier device it names on the
// member the LUN shows whole.
bool reaches_lun_device(zid* z, const reach_walk& w, const hlun* h, touch* t) {
    *t = {nullptr, h, REACH_EVERY, w.fx, 0};
    if (names_lun_device(w, h)) return t->how = REACH_SELF, true;
    if (w.row->names & QX_NAMES_EVERY) return true;
    if ((w.row->names & QX_NAMES_UNNAMED) && w.member_count == 0) return true;
    if (h->type == QX_LUN_PDISK && h->dev_ptr) {
        if (int32_t v = named_vdisk_on(z, w, static_cast<const pdisk*>(h->dev_ptr)); v >= 0) {
            t->part = (uint32_t)v;
            return t->how = REACH_VDISK, true;
        }
    }
    int32_t p = touched_member(z, w, true, [z, h](const pdisk* pd) { return lun_device_on(z, h, pd); }, &t->fx);
    t->part = (uint32_t)p;
    t->how = REACH_PDISK;
    return p >= 0;
}

// Whether the line reaches member `pd`, whose own device the host reads: by name, through a tier device it
// names there, or as one of every member where the code writes or removes blank members too.
bool reaches_host_disk(zid* z, const reach_walk& w, const pdisk* pd, touch* t) {
    *t = {nullptr, nullptr, REACH_SELF, w.fx, pd->num};
    if (names_member(w, (int32_t)pd->num)) return true;
    if (int32_t v = named_vdisk_on(z, w, pd); v >= 0) return t->how = REACH_VDISK, t->part = (uint32_t)v, true;
    const uint16_t names = w.row->names;
    t->how = REACH_EVERY;
    if (!(names & QX_NAMES_BLANK)) return false;
    return (names & QX_NAMES_EVERY) || ((names & QX_NAMES_UNNAMED) && w.member_count == 0);
}

// ---- the decision ---------------------------------------------------------------------------------------

int32_t online(const tdisk* td) {
    qx_log_ret_printf("Error, tDrive[%d] is online - take it offline first\n", (int)td->num);
    return QX_GUARD_ONLINE;
}

// A tier device or member the drive needs: refused whether the host reads the drive or not.
int32_t part_of(const touch& t, const char* what) {
    if (t.how == REACH_VDISK)
        qx_log_ret_printf("Error, vDrive[%d] belongs to tDrive[%d] - %s\n", (int)t.part, (int)t.td->num, what);
    else
        qx_log_ret_printf("Error, pDrive[%d] holds tier devices of tDrive[%d] - %s\n", (int)t.part, (int)t.td->num, what);
    return QX_GUARD_WRONG_STATE;
}

int32_t lost(const tdisk* td) {
    qx_log_ret_printf("Error, tDrive[%d] lives on the members this line writes - delete the drive first\n", (int)td->num);
    return QX_GUARD_WRONG_STATE;
}

bool is_part(reach how) { return how == REACH_VDISK || how == REACH_PDISK; }

// Set codes a refusal names its own way for.
#define QX_SET_PROMOTE 50          // a drive's promotes (page moves) on or off
#define QX_SET_ONLINE 120          // a drive onto the host
#define QX_SET_OFFLINE 121         // a drive off the host
#define QX_SET_GEOMETRY_FIRST 112  // a member's sector sizes, ratios and page exclude: 112-116
#define QX_SET_GEOMETRY_LAST 116
#define QX_SET_CAPACITY 119        // a member's capacity
#define QX_SET_MAP_UPDATES 415     // map updates of every member
#define QX_SET_MEMBER_MAP_UPDATES 416
#define QX_SET_MEMBER_LUN 161      // a member shown whole on a host LUN of its own

bool is_map_updates(char command, int32_t code) {
    return command == 's' && (code == QX_SET_MAP_UPDATES || code == QX_SET_MEMBER_MAP_UPDATES);
}

// Map updates turned off under a drive: a page moved afterwards would be found at its old place by the next
// start, whether the drive is on the host or not (offline does not help); the way is to stop the moves.
int32_t map_updates_refused(const touch& t) {
    qx_log_ret_printf("Error, tDrive[%d] would lose its moved pages at the next start - map updates not turned off\n",
                      (int)t.td->num);
    return QX_GUARD_WRONG_STATE;
}

bool is_geometry(char command, int32_t code) {
    return command == 's' &&
           ((code >= QX_SET_GEOMETRY_FIRST && code <= QX_SET_GEOMETRY_LAST) || code == QX_SET_CAPACITY);
}

// After a refusal's own line: the way the maintenance it refused is done, one line, the operator's page
// named (docs/operator.md). The refusal's line stays as it was: programs may read it.
void say_way(char command, int32_t code, const touch& t, int32_t rc) {
    if (!t.td) return;
    const int n = (int)t.td->num;
    if (rc == QX_GUARD_ONLINE)
        qx_log_ret_printf("  The way: -s c=%d t=%d takes it offline, -s c=%d t=%d brings it back (docs/operator.md)\n",
                          QX_SET_OFFLINE, n, QX_SET_ONLINE, n);
    else if (command == 's' && (code == QX_SET_MAP_UPDATES || code == QX_SET_MEMBER_MAP_UPDATES))
        qx_log_ret_printf("  The way: stop its page moves instead, -s c=%d t=%d s=0 (docs/operator.md)\n",
                          QX_SET_PROMOTE, n);
    else if (is_geometry(command, code))
        qx_log_ret_printf("  The way: a member's geometry is set before a drive is made on it (docs/operator.md)\n");
    else if (is_part(t.how))
        qx_log_ret_printf("  The way: take tDrive[%d]'s tier off this device first (docs/operator.md)\n", n);
    else
        qx_log_ret_printf("  The way: delete the drive first, -d t=%d, its data copied off (docs/operator.md)\n", n);
}


int32_t decide(const touch& t) {
    const bool on = serving(t.td);
    switch (t.fx) {
    case QX_FX_LEAVES:
        // A drive's own tier device leaves it only where the code finds no page of the drive (no host page,
        // for a change of mode): the host reads on as before.
        if (t.how == REACH_SELF) return 0;
        return on ? online(t.td) : 0;
    case QX_FX_MAP:
        return on ? online(t.td) : 0;
    case QX_FX_SECTORS:
        if (is_part(t.how)) return part_of(t, "not written");
        return on ? online(t.td) : lost(t.td);
    case QX_FX_REMOVES:
        if (t.how == REACH_SELF) return 0;  // the operator's deletion of the drive itself
        if (is_part(t.how)) return part_of(t, "not removed");
        return on ? online(t.td) : lost(t.td);
    case QX_FX_HOST:
        if (t.how == REACH_SELF) return 0;  // the drive's own online and offline
        return on ? online(t.td) : 0;
    default:
        return 0;
    }
}

// The way to a member's geometry under tier device `v`: the device goes first, its data copied off.
void say_device_way(uint32_t v, bool on_lun) {
    if (on_lun)
        qx_log_ret_printf("  The way: copy vDrive[%d]'s data off, -s c=151 v=%d and -d v=%d, then the geometry "
                          "(docs/operator.md)\n",
                          (int)v, (int)v, (int)v);
    else
        qx_log_ret_printf("  The way: copy vDrive[%d]'s data off, delete it (-d v=%d), then the geometry "
                          "(docs/operator.md)\n",
                          (int)v, (int)v);
}

// A member's geometry lays out every tier device on it: a stand-alone device off the host (no drive, no
// LUN) keeps its data there as much as one on a LUN.
int32_t decide_geometry(zid* z, const reach_walk& w) {
    for (uint32_t i = 0; i < w.member_count; i++) {
        if (!pdisk_exists(z, w.members[i])) continue;
        const pdisk* pd = &z->pdisks[w.members[i]];
        for (uint32_t k = 0; k < QX_PDISK_PART_SLOTS; k++) {
            const uint32_t v = pd->vnum[k];
            if (v >= QX_MAX_VDISKS || z->vdisks[v].status == QX_VD_STATUS_NONE) continue;
            qx_log_ret_printf("Error, pDrive[%d] holds vDrive[%d] - its geometry is not changed under a device\n",
                              (int)pd->num, (int)v);
            say_device_way(v, false);
            return QX_GUARD_WRONG_STATE;
        }
    }
    return 0;
}

// The way off the host of the device on LUN `h`, and back.
void say_lun_way(const hlun* h) {
    if (h->type == QX_LUN_PDISK)
        qx_log_ret_printf("  The way: -s c=162 d=%d takes it off the host, -s c=161 d=%d brings it back (docs/operator.md)\n",
                          (int)h->p, (int)h->p);
    else
        qx_log_ret_printf("  The way: -s c=151 v=%d takes it off the host, -s c=150 v=%d brings it back (docs/operator.md)\n",
                          (int)h->v, (int)h->v);
}

// Effects that leave what the host reads of a device, and the device, where they were.
bool keeps_device(qx_effect fx) {
    return fx == QX_FX_READS || fx == QX_FX_SETTINGS || fx == QX_FX_RESTART || fx == QX_FX_SPARE;
}

// A device the host reads on its own LUN: its sectors are written over, its member goes, or it leaves the
// host. A member shown whole is the host's from its first sector to its last: any line that lays a device
// or metadata on it, or moves pages over it, writes the host's data. Named itself, the device may go off
// and onto the host and grow (the operator's own acts); anything else the line does to it is refused.
int32_t decide_lun_device(const touch& t, char command, int32_t code) {
    const bool pdisk_lun = t.h->type == QX_LUN_PDISK;
    bool written;
    if (t.how == REACH_SELF)
        written = !keeps_device(t.fx) && t.fx != QX_FX_HOST && !(t.fx == QX_FX_PLACES && !pdisk_lun);
    else
        written = (pdisk_lun && !keeps_device(t.fx)) || t.fx == QX_FX_SECTORS || t.fx == QX_FX_REMOVES ||
                  t.fx == QX_FX_HOST;
    if (!written) return 0;
    const char* what = pdisk_lun ? "pDrive" : "vDrive";
    const uint32_t dev = pdisk_lun ? t.h->p : t.h->v;
    if (t.how == REACH_PDISK && is_geometry(command, code) && !pdisk_lun) {
        qx_log_ret_printf("Error, pDrive[%d] holds vDrive[%d] on host LUN %d - its geometry is not changed under a "
                          "device\n",
                          (int)t.part, (int)dev, (int)t.h->lun);
        say_device_way(dev, true);
        return QX_GUARD_ONLINE;
    }
    if (t.how == REACH_PDISK)
        qx_log_ret_printf("Error, pDrive[%d] holds %s[%d] on host LUN %d - not %s\n", (int)t.part, what, (int)dev,
                          (int)t.h->lun, t.fx == QX_FX_REMOVES ? "removed" : "written");
    else if (t.how == REACH_VDISK)
        qx_log_ret_printf("Error, vDrive[%d] lies on pDrive[%d], which is on host LUN %d - take it off the host first\n",
                          (int)t.part, (int)dev, (int)t.h->lun);
    else
        qx_log_ret_printf("Error, %s[%d] is on host LUN %d - take it off the host first\n", what, (int)dev,
                          (int)t.h->lun);
    say_lun_way(t.h);
    return QX_GUARD_ONLINE;
}

// A member whose own device the host reads on its own path: the host's disk, from its first sector to its
// last. The operator may show or hide it (the host keeps its data there); any other line that writes it,
// lays a device or records on it, removes it, or puts it or a device of it on a host LUN (which hides the
// path the host reads it on) is refused.
int32_t decide_host_disk(const touch& t, char command, int32_t code) {
    if (keeps_device(t.fx) && t.fx != QX_FX_SPARE) return 0;
    if (t.how == REACH_SELF && t.fx == QX_FX_HOST && !(command == 's' && code == QX_SET_MEMBER_LUN)) return 0;
    if (t.how == REACH_VDISK)
        qx_log_ret_printf("Error, vDrive[%d] lies on pDrive[%d], the host's own disk - take it off the host first\n",
                          (int)t.part, (int)t.td_member);
    else
        qx_log_ret_printf("Error, pDrive[%d] is the host's own disk - take it off the host first\n", (int)t.td_member);
    qx_log_ret_printf("  The way: -s c=167 d=%d s=0 m=1 takes it off the host, -s c=167 d=%d s=1 m=1 gives it back "
                      "(docs/operator.md)\n",
                      (int)t.td_member, (int)t.td_member);
    return QX_GUARD_ONLINE;
}

}  // namespace

int32_t qx_user_guard(qx_cmd_params* cp, char command, int32_t code) {
    zid* z = root();
    QX_ASSERT(cp && z && z->tdisks);
    const qx_code_row* row = qx_code_row_of(command, code);
    if (!row && qx_code_table_of(command).count == 0) return 0;  // no command of codes: its own refusal
    if (!row) {
        // A code the command does not have would do nothing: refused, so no script takes it as done.
        qx_log_ret_printf("Error, -%c has no code %d - nothing done\n", command, (int)code);
        qx_log_ret_printf("  The way: qxmgmt --codes lists every code of each command\n");
        return QX_ERROR_INVALID;
    }
    reach_walk w = {row, cp, line_effect(*row, cp), {}, 0, named_drive(z, *row, cp), member_writes(*row, cp), {}, 0};
    if (w.fx == QX_FX_READS && w.member_fx == QX_FX_READS) return 0;
    if (row->names & QX_NAMES_D) w.member_count = named_members(z, *row, cp, w.members, QX_CMD_MAX_PDISKS);
    w.vdisk_count = named_vdisks(*row, cp, w.fx, w.vdisks, QX_CMD_MAX_VDISKS);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_configured_tdisk(z, t);
        touch hit = {};
        if (!td || !reaches(z, w, td, &hit)) continue;
        const bool updates_off = is_map_updates(command, code) && hit.fx == QX_FX_SECTORS;
        if (int32_t rc = updates_off ? map_updates_refused(hit) : decide(hit)) {
            say_way(command, code, hit, rc);
            return rc;
        }
    }
    for (uint32_t l = 0; l < QX_MAX_HLUNS; l++) {
        const hlun* h = lun_in_use(z, l);
        touch hit = {};
        if (!h || (h->type != QX_LUN_VDISK && h->type != QX_LUN_PDISK) || !reaches_lun_device(z, w, h, &hit)) continue;
        if (int32_t rc = decide_lun_device(hit, command, code)) return rc;
    }
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        const pdisk* pd = &z->pdisks[p];
        touch hit = {};
        if (!pdisk_exists(z, (int32_t)p) || !qx_wrap_device_host_reads(pd) || !reaches_host_disk(z, w, pd, &hit))
            continue;
        hit.td_member = p;
        if (int32_t rc = decide_host_disk(hit, command, code)) return rc;
    }
    return is_geometry(command, code) ? decide_geometry(z, w) : 0;
}
