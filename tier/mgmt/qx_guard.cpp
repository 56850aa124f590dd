// The guard of the command line: run once a command has read its options and before it acts, forced or
// not. From the effect its code declares (qx_code_table.h) and the state of the drives the line names, or
// whose tier devices, members or host LUNs it names, it refuses a line that would change what a host reads
// of a drive on a host LUN, take such a drive off the host, or take away a place where a drive's pages live;
// and, on a drive the host does not read, a line after which the next start would not find the drive, or
// find it pointing at places it does not have. A refusal is one line and a negative result; nothing has
// changed. (A number that names nothing reaches no drive: each command refuses it with its own line.)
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

// How the line reaches a drive.
enum reach : uint8_t {
    REACH_SELF,   // it names the drive
    REACH_VDISK,  // one of its tier devices
    REACH_PDISK,  // a member holding one of its tier devices
    REACH_LUN,    // the host LUN that shows it
    REACH_EVERY,  // an engine-wide effect
};

struct touch {
    tdisk* td;
    reach how;
    uint32_t part;  // the tier device or member number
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

// ---- the drives the line reaches ------------------------------------------------------------------------

bool holds_member(zid* z, tdisk* td, const pdisk* pd) {
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
            if (qx_get_pdisk_ptr(z, vd, m) == pd) return true;
    }
    return false;
}

bool holds_vdisk(tdisk* td, uint32_t v) { return td->vdiskmap[0] == v || td->vdiskmap[1] == v; }

// What the line names, found once.
struct reach_walk {
    const qx_code_row* row;
    const qx_cmd_params* cp;
    int32_t members[QX_CMD_MAX_PDISKS];
    uint32_t member_count;
};

// Whether the line reaches drive `td`, and how. A line that names its drive (t=) acts on that drive: the
// tier device or member it names beside is one of that drive's (the code checks it), or a source it reads.
bool reaches(zid* z, const reach_walk& w, tdisk* td, touch* t) {
    const qx_code_row& row = *w.row;
    const qx_cmd_params* cp = w.cp;
    t->td = td;
    if (row.names & QX_NAMES_EVERY) return t->how = REACH_EVERY, true;
    if ((row.names & QX_NAMES_T) && cp->tnum < QX_MAX_TDISKS) {
        t->how = REACH_SELF;
        return cp->tnum == td->num;
    }
    if ((row.names & QX_NAMES_V) && cp->vnum < QX_MAX_VDISKS && holds_vdisk(td, cp->vnum)) {
        t->part = cp->vnum;
        return t->how = REACH_VDISK, true;
    }
    for (uint32_t i = 0; i < w.member_count; i++) {
        if (!pdisk_exists(z, w.members[i]) || !holds_member(z, td, &z->pdisks[w.members[i]])) continue;
        t->part = (uint32_t)w.members[i];
        return t->how = REACH_PDISK, true;
    }
    if ((row.names & QX_NAMES_TREF) && cp->value == td->tref) return t->how = REACH_SELF, true;
    if ((row.names & QX_NAMES_UNNAMED) && w.member_count == 0) return t->how = REACH_EVERY, true;
    if ((row.names & QX_NAMES_L) && cp->lun != QX_NONE) {
        hlun* h = lun_in_use(z, cp->lun);
        if (h && h->type == QX_LUN_TDISK && h->t == td->num) return t->how = REACH_LUN, true;
    }
    return false;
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

int32_t decide(qx_effect fx, const touch& t) {
    const bool on = serving(t.td);
    switch (fx) {
    case QX_FX_MAP:
    case QX_FX_LEAVES:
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

}  // namespace

int32_t qx_user_guard(qx_cmd_params* cp, char command, int32_t code) {
    zid* z = root();
    QX_ASSERT(cp && z && z->tdisks);
    const qx_code_row* row = qx_code_row_of(command, code);
    if (!row) return 0;  // the command does nothing with it
    const qx_effect fx = line_effect(*row, cp);
    if (fx == QX_FX_READS) return 0;
    reach_walk w = {row, cp, {}, 0};
    if (row->names & QX_NAMES_D) w.member_count = named_members(z, *row, cp, w.members, QX_CMD_MAX_PDISKS);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_configured_tdisk(z, t);
        touch hit = {};
        if (!td || !reaches(z, w, td, &hit)) continue;
        if (int32_t rc = decide(fx, hit)) return rc;
    }
    return 0;
}
