// The create command: tier devices on members, tiered drives from tier devices or straight from members,
// and the maker's single-device drives; the quiesce of promotion around a drive change; the tier-device
// mount and the member search by name.
//
// Contract with the creation code (tier/config): the command fills the root's setup blocks and calls the
// creation synchronously; the creation refuses bad setups and gives back what it took. The command checks
// everything it can before it changes anything, and every way out after the quiesce puts the promote
// switches back as they were.
#include <cstring>

#include "qx_create.h"
#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "qx_autodrive.h"
#include "qx_import.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_set_rows.h"
#include "qx_user_opts.h"

#define QX_CREATE_MAX_OPTIONS 5u
#define QX_CREATE_MAX_MEMBERS 16u
#define QX_CREATE_WRONG_STATE (-68)  // numbers of a d= list (the walk refuses more)
#define QX_PROMOTE_STOP_MS 35000u
#define QX_NAME_COMPARE_MAX 40u
#define QX_NAME_NOT_FOUND_CODE 29
#define QX_VD_CONFIG_READY 1u  // a tier device ready for a drive (besides stand-alone)
#define QX_CONTROLLER_PRODUCT 3u  // the maker's own controller type

namespace {

void take_members(const qx_opt& o, qx_cmd_params* cp) {
    for (uint32_t i = 0; i < o.list_count; i++) cp->pdisks[i] = (int32_t)o.list[i];
    cp->pdisk_count = (int32_t)o.list_count;
    qx_log_ret_printf("  pDisks = %d: [", (int)o.list_count);
    for (uint32_t i = 0; i < o.list_count; i++) qx_log_ret_printf(i ? ",%d" : "%d", (int)cp->pdisks[i]);
    qx_log_ret_printf("]\n");
}

void take_vdisk_list(const qx_opt& o, qx_cmd_params* cp) {
    for (uint32_t i = 0; i < o.list_count; i++) cp->vdisks[i] = o.list[i];
    cp->vdisk_count = (int32_t)o.list_count;
    qx_log_ret_printf("  vDisks = %d: [", (int)cp->vdisk_count);
    for (int32_t i = 0; i < cp->vdisk_count; i++) qx_log_ret_printf(i ? ",%u" : "%u", cp->vdisks[i]);
    qx_log_ret_printf("]\n");
}

int32_t take_member_name(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp) {
    qx_opt_name(w, o, cp);
    int32_t p = qx_user_pdisk_by_name(qx_global_zid, cp->name);
    if (p < 0) {
        qx_log_ret_error(QX_NAME_NOT_FOUND_CODE, -1, "Disk name not recognized");
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf("  pnum = %d\n", (int)p);
    cp->pdisks[0] = p;
    cp->pdisk_count = 1;
    cp->devicenum = p;
    return 0;
}

// One option of create; `ctx` says whether a member was named.
int32_t create_option(const qx_opt_walk* w, const qx_opt& o, qx_cmd_params* cp, void* ctx) {
    bool* member_given = static_cast<bool*>(ctx);
    const uint32_t n = (uint32_t)o.number;
    switch (o.letter) {
    case 't': cp->target = QX_TARGET_TDISK; break;
    case 'v':
        if (o.form == QX_OPT_LIST) {
            take_vdisk_list(o, cp);
            break;
        }
        cp->target = QX_TARGET_VDISK;
        cp->init_mode = QX_NONE;
        break;
    case 'h': cp->target = QX_TARGET_HYBRID; break;
    case 'x': cp->target = QX_TARGET_STRIPE; break;
    case 'd':
        take_members(o, cp);
        *member_given = true;
        break;
    case 'n': {
        *member_given = true;
        int32_t rc = take_member_name(w, o, cp);
        return rc < 0 ? rc : QX_WALK_LAST;
    }
    case 'm': cp->tmode = n; break;
    case 'r': cp->vmode = n; break;
    case 'i': cp->init_mode = n; break;
    case 'l': cp->init_code = (int32_t)n; break;
    case 'p': cp->page_size = n; break;
    case 'z': cp->z_param = n; break;
    case 'b': cp->base_address[0] = o.number; break;
    case 's': cp->size[0] = o.number; break;
    case 'f': qx_opt_force(cp); return QX_WALK_SKIP;
    default: return QX_WALK_SKIP;
    }
    return QX_WALK_TAKEN;
}

// The option walk of create: every option counts toward the limit but the f flag.
int32_t create_walk(qx_cmd_params* cp) {
    bool member_given = false;
    if (int32_t rc = qx_user_walk('c', cp, QX_CREATE_MAX_OPTIONS, create_option, &member_given)) return rc;
    if (cp->target == QX_TARGET_TDISK && cp->vdisk_count == 0 && member_given) cp->target = QX_TARGET_TDISK_PDISKS;
    if (cp->target == QX_TARGET_VDISK && cp->init_mode != QX_NONE && cp->init_mode > 1) {
        qx_log_ret_printf("Bad vdisk parameter i=%u\n", cp->init_mode);
        return QX_ERROR_INVALID;
    }
    return 0;
}

bool duplicate_member(const qx_cmd_params* cp, int32_t* which) {
    for (int32_t i = 0; i < cp->pdisk_count; i++)
        for (int32_t j = i + 1; j < cp->pdisk_count; j++)
            if (cp->pdisks[i] == cp->pdisks[j]) {
                *which = cp->pdisks[i];
                return true;
            }
    return false;
}

uint32_t page_bytes(zid* z, const qx_cmd_params* cp) { return cp->page_size ? cp->page_size : z->default_page_size; }

// Fills the tier-device setup for `count` members from list index `first`, each with the base and size of
// entry `entry` of the command.
void setup_vdisk(zid* z, const qx_cmd_params* cp, uint32_t mode, uint32_t first, uint32_t count, uint32_t entry) {
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    memset(s, 0, sizeof *s);
    s->mode = mode;
    s->count = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        s->pdisk[i] = (uint32_t)cp->pdisks[first + i];
        s->base[i] = cp->base_address[entry];  // all ones: the engine places it
        s->size[i] = cp->size[entry];
    }
    s->page_size = page_bytes(z, cp);
    s->sector_size = (uint16_t)cp->z_param;
    s->tier = 2;
}

int32_t space_refused(int32_t rc) {
    if (rc == QX_ERROR_NO_MEMBERS) {
        qx_log_ret_printf("  Error, pDrive already in use or no initialized disks available (rc=%d)\n", (int)rc);
        qx_log_ret_printf("  (Make sure any new pDrives have been initialized first)\n");
    } else if (rc == QX_CREATE_ERR_NOT_INIT) {
        qx_log_ret_printf("  Error, pDrive not initialized or already in use (rc=%d)\n", (int)rc);
    } else {
        qx_log_ret_printf("  Error, bad pDrive parameters or size (rc=%d)\n", (int)rc);
    }
    return QX_ERROR_INVALID;
}

const char* const kDeviceCreation = "tier device creation";
const char* const kDriveCreation = "drive creation";

// The creation proper in memory, for modes that live on members; the device made is noted in `tb`. Its
// number, or the creation's failure.
int32_t make_device(zid* z, uint32_t mode, qx_take_back* tb) {
    int32_t rc = mode == QX_VD_SINGLE ? qx_create_single_vdisk(z) : qx_create_vdisk(z);
    if (rc) {
        qx_log_ret_printf("Error %d creating vDrive\n", (int)rc);
        return rc;
    }
    uint32_t v = qx_vdisk_setup_of(z)->assigned;
    if (tb->nvdisks < QX_TAKE_BACK_VDISKS) tb->vdisks[tb->nvdisks++] = v;
    return (int32_t)v;
}

// The creation and its metadata. A device made is noted in `tb` (also when its records could not be
// written: the caller takes it back). Its creation is recorded in `intent` on the device's members before
// its records, and marked made once they all hold them; a member refusing the intent leaves nothing
// written (`tb->unwritten`).
int32_t create_on_members(zid* z, uint32_t mode, qx_take_back* tb, qx_intent* intent) {
    const int32_t made = make_device(z, mode, tb);
    if (made < 0) return made;
    const uint32_t v = (uint32_t)made;
    qx_intent_of_device(z, &z->vdisks[v], intent);
    if (qx_intent_write(z, intent) != 0) {
        tb->unwritten = true;
        return qx_change_said_taken_back(kDeviceCreation);
    }
    int32_t rc = qx_ddf_update_vd_config(z, v);
    if (rc) {
        qx_log_ret_printf("Error %d writing vDrive[%d] metadata\n", (int)rc, (int)v);
        return rc;
    }
    if (!qx_intent_creation_made(z, intent)) {
        qx_log_ret_printf("*** Error, no member of vDrive[%d] took the mark that its creation is made\n", (int)v);
        return QX_ERROR_MEMBER;
    }
    return 0;
}

// A creation whose records may have reached members, taken back in memory and on every member. Its intent
// goes once every member took that; else it stays, and the next start takes the creation back.
int32_t take_back_recorded(zid* z, const qx_take_back* tb, const qx_intent* in, const char* what) {
    return qx_user_creation_taken_back(z, in, qx_take_back_creation(z, tb), what);
}

int32_t exit_vdisk_create() {
    qx_log_ret_printf("Exiting vDrive create ...\n");
    return QX_ERROR_INVALID;
}

}  // namespace

int32_t qx_user_creation_taken_back(zid* z, const qx_intent* in, bool written, const char* what) {
    if (written && qx_intent_clear(z, in) == 0) return qx_change_said_taken_back(what);
    qx_log_ret_printf("*** Error, not every member took the %s back - it is taken back at the next start\n", what);
    return QX_ERROR_TAKEN_BACK;
}

// ---- quiesce -------------------------------------------------------------------------------------------------

int32_t qx_user_quiesce_promotes(zid* z, qx_promote_quiesce* q, bool usable_only, uint32_t force) {
    q->tiering = qx_stat_get(z->tiering);
    qx_stat_put(z->tiering, (uint8_t)0);
    memset(q->saved, 0xFF, sizeof q->saved);
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        bool take = usable_only ? !qx_tdisk_unusable(td)
                                : td->status != QX_TD_UNCONFIGURED && td->status != QX_TD_FAILED;
        if (!take) continue;
        q->saved[t] = qx_stat_get(td->on) ? 1 : 0;
        qx_hold_tdisk_promotes(td);
        if (qx_wait_promotes_stop(td, QX_PROMOTE_STOP_MS) == QX_ERROR_QUIESCE_TIMEOUT && !force) {
            qx_log_ret_printf("*** Error, timed out waiting for promotes to stop tDrive[%d]...\n", (int)t);
            qx_user_restore_promotes(z, q);
            return QX_ERROR_BUSY;
        }
    }
    return 0;
}

void qx_user_restore_promotes(zid* z, const qx_promote_quiesce* q) {
    char marks[QX_MAX_TDISKS + 1];
    uint32_t n = 0;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        bool touched = q->saved[t] <= 1;
        if (touched) {
            qx_set_tdisk_promotes(td, q->saved[t]);
            qx_release_tdisk_promotes(td);
        }
        marks[n++] = !touched || qx_tdisk_unusable(td) ? '_' : q->saved[t] ? '+' : '-';
    }
    marks[n] = 0;
    qx_printk_level("qx_user: Restoring tDisk Promotes %s\n", marks);
    qx_stat_put(z->tiering, q->tiering);
}

// ---- tier devices --------------------------------------------------------------------------------------------

int32_t qx_user_create_vdisk(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    qx_log_ret_printf("Creating vDrive: mode=%d (left=%d) f=%d\n", (int)cp->vmode, (int)z->nump_left, (int)cp->force);
    if (cp->vmode == QX_NONE) {
        qx_log_ret_printf("Error, cannot create vDrive - mode not set (missing r=)\n");
        return QX_ERROR_INVALID;
    }
    bool ram = cp->vmode == QX_VD_RAM || cp->vmode == QX_VD_RAM237;
    int32_t dup = 0;
    if (!ram && cp->pdisk_count <= 0) {
        qx_log_ret_printf("Error, cannot create vDrive - no pdisks provided\n");
        return exit_vdisk_create();
    }
    if (!ram && duplicate_member(cp, &dup)) {
        qx_log_ret_printf("Error, cannot create vDrive - found duplicate pdisk number d=%d\n", (int)dup);
        return exit_vdisk_create();
    }
    if (cp->vmode == QX_VD_RAM) {
        setup_vdisk(z, cp, cp->vmode, 0, 0, 0);
        qx_vdisk_setup* s = qx_vdisk_setup_of(z);
        s->base[0] = cp->base_address[0] == ~0ull ? 0 : cp->base_address[0];
        s->size[0] = cp->size[0];
        if (cp->size[0] == 0) {
            qx_log_ret_printf("  Error - no size specified! Aborting...\n");
            return QX_ERROR_INVALID;
        }
        int32_t rc = qx_create_ram_vdisk(z);
        if (rc) qx_log_ret_printf("Error %d creating RAM vDrive\n", (int)rc);
        return rc;
    }
    bool supported = cp->vmode == QX_VD_STRIPE || cp->vmode == QX_VD_MIRROR || cp->vmode == QX_VD_LINEAR ||
                     cp->vmode == QX_VD_SINGLE;
    if (!supported) {
        qx_log_ret_printf("  Mode not supported - aborting\n");
        return QX_ERROR_INVALID;
    }
    setup_vdisk(z, cp, cp->vmode, 0, (uint32_t)cp->pdisk_count, 0);
    if (int32_t rc = qx_find_vdisk_space(z, cp->vmode, (uint32_t)cp->pdisk_count, 0)) return space_refused(rc);
    // A device whose records did not reach every member is taken back: none is left half made.
    qx_take_back tb = {};
    qx_intent intent;
    int32_t rc = create_on_members(z, cp->vmode, &tb, &intent);
    if (rc == 0) return 0;
    if (tb.unwritten || tb.nvdisks == 0) {
        qx_take_back_creation(z, &tb);
        return rc;
    }
    return take_back_recorded(z, &tb, &intent, kDeviceCreation);
}

// ---- tiered drives -------------------------------------------------------------------------------------------

int32_t qx_user_pdisk_by_name(zid* z, const char* name) {
    if (!z || !name || !name[0]) return -1;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        const pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_UNUSED || pd->status == QX_REF_PENDING || !pd->name[0]) continue;
        uint32_t i = 0;
        for (; i < QX_NAME_COMPARE_MAX && i < sizeof pd->name; i++) {
            char want = name[i], have = pd->name[i];
            bool want_end = want == 0 || want == '\n' || want == ' ';
            // Member names may come blank-padded from the host's device record: a blank ends them too.
            if (want_end && (have == 0 || have == '\n' || have == ' ')) return (int32_t)p;
            if (want != have || want_end) break;
            bool allowed = (want >= '0' && want <= '9') || (want >= 'A' && want <= 'Z') || (want >= 'a' && want <= 'z') ||
                           strchr("#+-./:=@_", want) != nullptr;
            if (!allowed) break;
        }
        if (i == QX_NAME_COMPARE_MAX || (i == sizeof pd->name && (name[i] == 0 || name[i] == '\n' || name[i] == ' ')))
            return (int32_t)p;
    }
    return -1;
}

int32_t qx_user_find_vdisks(void* setup) {
    zid* z = qx_global_zid;
    qx_tdisk_setup* s = static_cast<qx_tdisk_setup*>(setup);
    uint32_t found = 0;
    for (uint32_t i = 0; i < s->numv && i < 2; i++) {
        uint32_t v = s->vdisk[i];
        if (v >= QX_MAX_VDISKS || z->active_vdisks[v] == QX_NONE) continue;
        const vdisk* vd = &z->vdisks[v];
        bool available = vd->config == QX_VD_CONFIG_READY || vd->config == QX_VD_CONFIG_STANDALONE;
        if (vd->foreign) {
            if (!available) {
                qx_log_ret_printf("    Foreign vDrive[%d] is not initialized or not available\n", (int)v);
                continue;
            }
            qx_log_ret_printf("    found Foreign vdisk %d\n", (int)v);
        } else {
            if (!available) continue;
            qx_log_ret_printf(vd->mode == QX_VD_RAM ? "    found Quolbex vramdisk %d\n" : "    found Quolbex vdisk %d\n",
                              (int)v);
        }
        found++;
    }
    bool two = s->mode == QX_MODE_CONCAT || s->mode == QX_MODE_TIERED || s->mode == QX_MODE_COPYTIER ||
               s->mode == QX_MODE_RESERVE;
    if (two && found < 2) {
        qx_log_ret_printf("Error, insufficient vDrives, found %d\n", (int)found);
        if (s->init == 3 || s->init == 4) qx_log_ret_printf("*** make sure pDrive has it's legacy flag set\n");
        return QX_ERROR_INVALID;
    }
    if (!two && found < 1) {
        qx_log_ret_printf("Error, insufficient vDrives to make tDrive, found %d\n", (int)found);
        return QX_ERROR_INVALID;
    }
    return 0;
}

namespace {

uint32_t tdisk_init_mode(const qx_cmd_params* cp, uint32_t mode) {
    bool copy_tier = mode == QX_MODE_COPYTIER || mode == QX_MODE_RESERVE;
    if (cp->init_mode != QX_NONE) {
        uint32_t init = cp->init_mode;
        if (mode == QX_MODE_SINGLE && init == 0) init = 6;
        if (copy_tier && init != 5 && init != 9) init = 8;
        if (init != cp->init_mode)
            qx_printk_level("qx_user: forcing init mode %d (user provided %d)...\n", (int)init, (int)cp->init_mode);
        return init;
    }
    uint32_t init = mode == QX_MODE_SINGLE ? 6 : copy_tier ? 8 : 0;
    qx_printk_level("qx_user: no init mode provided: using init mode %d...\n", (int)init);
    return init;
}

uint32_t default_tdisk_mode(qx_cmd_params* cp) {
    if (cp->tmode != QX_NONE) return cp->tmode;
    qx_log_ret_printf("  Mode not specified, defaulting to tiered mode\n");
    return QX_MODE_TIERED;
}

void fill_tdisk_setup(zid* z, qx_cmd_params* cp, uint32_t mode, const uint32_t* vdisks, uint32_t count) {
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    s->mode = mode;
    s->init = tdisk_init_mode(cp, mode);
    if (mode == QX_MODE_TIERED && z->copy_tier_enable && (s->init == 6 || s->init == 7)) s->mode = QX_MODE_RESERVE;
    s->numv = (uint8_t)count;
    for (uint32_t i = 0; i < 2; i++) s->vdisk[i] = i < count ? vdisks[i] : QX_NONE;
    s->page_size = cp->page_size;
    s->sector_size = 0;
}

// A drive whose metadata did not reach every member is taken back before the host sees it: its tiers
// stand alone again and the members are rewritten without it, then what the creation made for it (`tb`:
// tier devices, members it initialised) goes too. Its intent goes once every member took that; else it
// stays and the next start takes the drive back.
int32_t take_back_drive(zid* z, tdisk* td, const qx_take_back* tb, const qx_intent* in) {
    qx_log_ret_printf("*** Error, tDrive[%d] metadata not written on every member\n", (int)td->num);
    bool written = qx_user_take_apart_new_tdisk(z, td) >= 0;
    if (!written) qx_log_ret_printf("*** Error, not every member could be rewritten without tDrive[%d]\n", (int)td->num);
    if (tb) written = qx_take_back_creation(z, tb) && written;
    return qx_user_creation_taken_back(z, in, written, kDriveCreation);
}

// The drive's records are written on every member, or the writer holds the request: armed, the writer
// marks the creation made once every member took them. 0 (made: its intent marked and cleared), the
// writer's time-out (the intent stays armed and the writer marks it), or a failure (not made).
int32_t write_new_drive(zid* z, const qx_cmd_params* cp, const qx_intent* in) {
    z->meta_intent = *in;
    z->meta_intent_made = 0;
    z->meta_intent_armed = 1;
    int32_t written = qx_wait_metadata_overwrite(z, (int32_t)cp->force);
    if (written == QX_ERROR_TIMEOUT) return written;
    z->meta_intent_armed = 0;
    // A member that refused only the mark leaves the drive whole on every member once another took it.
    if ((written == 0 || z->meta_intent_made) && qx_intent_creation_made(z, in)) return 0;
    return written < 0 ? written : QX_ERROR_MEMBER;
}

// The steps after a drive's creation shared by both tiered-drive creates: size, names, metadata, mount.
// `loaded`: the map came from the members (a failed drive is then said by its load's check).
int32_t finish_tdisk(zid* z, qx_cmd_params* cp, uint32_t slot, bool loaded, const qx_take_back* tb,
                     const qx_intent* in) {
    tdisk* td = &z->tdisks[slot];
    if (td->init == QX_INIT_FROM_DISK) td->init = 0;
    uint64_t size = cp->size[0];
    if (size && size <= td->usedsize) {
        qx_printk_level("qx_setup: user size override: %llXh ...\n", (unsigned long long)size);
        td->usedsize = size;
    }
    z->active_tdisks[slot] = 1;
    if (z->mode != QX_ENGINE_PASSTHROUGH) qx_build_hlun_names(td, slot);
    // A rewrite that did not reach the members is the answer once the drive is mounted: the drive stands
    // in memory and the request stays posted.
    const int32_t written = write_new_drive(z, cp, in);
    // A rewrite not served in time stays posted and writes the drive as memory holds it: only a member
    // that refused it leaves the drive half made.
    if (written < 0 && written != QX_ERROR_TIMEOUT) return take_back_drive(z, td, tb, in);
    if (td->status == QX_TD_FAILED && !cp->force) {
        if (loaded)
            qx_log_ret_printf("Errors were detected during vmap load or check\n");
        else
            qx_log_ret_printf("tDrive[%d] is in failed state\n", (int)slot);
        qx_log_ret_printf("tDrive will not be mounted%s\n", loaded ? "" : " (attach manually if needed)");
        return QX_ERROR_DRIVE_FAILED;
    }
    int32_t rc = 0;
    if (z->auto_mount)
        rc = qx_user_mount_tdisk_lun(td, 1);
    else
        td->status = QX_TD_OFFLINE;
    if (qx_stat_get(z->tiering)) qx_set_tdisk_promotes(td, 1);
    return rc ? rc : written;
}

int32_t create_tdisk_quiesced(zid* z, qx_cmd_params* cp, uint32_t mode) {
    fill_tdisk_setup(z, cp, mode, cp->vdisks, (uint32_t)cp->vdisk_count);
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    uint32_t wanted = mode == QX_MODE_SINGLE ? 1 : 2;
    if ((uint32_t)cp->vdisk_count != wanted) {
        qx_log_ret_printf("Command line error, only %d vDrives provided\n", (int)cp->vdisk_count);
        return QX_ERROR_INVALID;
    }
    int32_t rc = qx_user_find_vdisks(s);
    if (rc) {
        qx_log_ret_printf("Error %d creating tDrive - one or more vDrives don't exist\n", (int)rc);
        return rc;
    }
    rc = qx_create_tdisk(z);
    if (rc) {
        qx_log_ret_printf("Error %d creating tDrive\n", (int)rc);
        return rc;
    }
    // Every member records the creation before its records change: a cut anywhere after is settled by
    // the next start, the drive kept or taken back on every member.
    tdisk* td = &z->tdisks[s->assigned];
    qx_intent intent;
    qx_intent_of_new_drive(z, td, 0, &intent);
    if (qx_intent_write(z, &intent) != 0) {
        qx_user_drop_unwritten_tdisk(z, td);
        return qx_change_said_taken_back(kDriveCreation);
    }
    return finish_tdisk(z, cp, s->assigned, false, nullptr, &intent);
}

}  // namespace

int32_t qx_user_create_tdisk(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    qx_log_ret_printf("Creating tDrive: mode=%d\n", (int)cp->tmode);
    if (z->numt >= QX_MAX_TDISKS) {
        qx_log_ret_printf("Cannot create, maximum tDrive[%d] configured. Exiting ...\n", (int)z->numt);
        return QX_CREATE_ERR_NO_SLOT;
    }
    uint32_t mode = default_tdisk_mode(cp);
    if (cp->vdisk_count <= 0) {
        qx_log_ret_printf("Error, cannot create tDrive - no vDrives provided\n");
        qx_log_ret_printf("Exiting tDrive create ...\n");
        return QX_ERROR_INVALID;
    }
    if (cp->vdisk_count == 2 && cp->vdisks[0] == cp->vdisks[1]) {
        qx_log_ret_printf("Error, cannot create tDrive - found duplicate vDrive number v=%d\n", (int)cp->vdisks[0]);
        return QX_ERROR_INVALID;
    }
    qx_promote_quiesce q;
    if (int32_t rc = qx_user_quiesce_promotes(z, &q, true, cp->force)) return rc;
    int32_t rc = create_tdisk_quiesced(z, cp, mode);
    qx_user_restore_promotes(z, &q);
    return rc;
}

namespace {

// One single tier device on member `i` of the list, with that member's own base and size, in memory: it
// stands alone until the drive takes it, and the drive's records carry it to the members. A member the
// force option initialised (blank before) and the device made are noted in `tb`.
int32_t create_member_vdisk(zid* z, qx_cmd_params* cp, uint32_t i, qx_take_back* tb) {
    pdisk* pd = cp->pdisks[i] >= 0 && cp->pdisks[i] < (int32_t)QX_MAX_PDISKS ? &z->pdisks[cp->pdisks[i]] : nullptr;
    if (cp->force && pd) {
        const bool blank = pd->status == QX_PD_BOUND;
        qx_log_ret_printf("Initializing pDrive[%d] ...\n", (int)pd->num);
        if (qx_user_init_pdisk(pd, cp->force) == 0 && blank && pd->status != QX_PD_BOUND)
            tb->members[tb->nmembers++] = pd;
    }
    qx_log_ret_printf("Creating vDrive mode=%d d=%d (left=%d)\n", (int)QX_VD_SINGLE, (int)cp->pdisks[i], (int)z->nump_left);
    setup_vdisk(z, cp, QX_VD_SINGLE, i, 1, i);
    if (qx_find_vdisk_space(z, QX_VD_SINGLE, 1, 0) != 0) {
        qx_log_ret_printf("  pDrive already in use or no initialized disks available\n");
        qx_log_ret_printf("  (Ensure that new pDrives have been initialized first)\n");
        return QX_ERROR_INVALID;
    }
    const int32_t v = make_device(z, QX_VD_SINGLE, tb);
    if (v < 0) return v;
    z->active_vdisks[v] = QX_DETACHED;
    z->vdisks[v].config = QX_DETACHED;
    z->vdisks[v].tdref = QX_NONE;
    return 0;
}

// Nothing is left of a creation refused before its drive exists: the tier devices it made and the members
// it initialised are taken back, in memory and on the members. The drive and its devices reach the members
// in one rewrite, behind the intent of the whole creation.
int32_t create_from_pdisks_quiesced(zid* z, qx_cmd_params* cp, uint32_t mode) {
    if (z->mode == QX_ENGINE_PASSTHROUGH) {
        qx_log_ret_printf("Error writing metadata - ZID mode set to single disk mode not tiered\n");
        return QX_ERROR_INVALID;
    }
    // Blank members the force option initialises record the creation before their first metadata: a cut
    // after their anchor leaves them to a start that makes them blank again.
    pdisk* blank[2];
    uint32_t nblank = 0;
    for (uint32_t i = 0; i < 2 && cp->force; i++)
        if (cp->pdisks[i] >= 0 && cp->pdisks[i] < (int32_t)QX_MAX_PDISKS && z->pdisks[cp->pdisks[i]].status == QX_PD_BOUND)
            blank[nblank++] = &z->pdisks[cp->pdisks[i]];
    if (qx_intent_before_init(z, blank, nblank, false) != 0) return qx_change_said_taken_back(kDriveCreation);
    qx_take_back tb = {};
    int32_t rc = 0;
    for (uint32_t i = 0; i < 2 && rc == 0; i++) rc = create_member_vdisk(z, cp, i, &tb);
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    if (rc == 0) {
        fill_tdisk_setup(z, cp, mode, tb.vdisks, 2);
        s->init = cp->init_mode;
        rc = qx_create_tdisk(z);
        if (rc) qx_log_ret_printf("Error %d creating tDrive\n", (int)rc);
    }
    tb.unwritten = true;  // the devices are in memory alone so far
    if (rc) {
        qx_take_back_creation(z, &tb);
        qx_intent_forget_blank(z, blank, nblank, false);  // a blank member its init did not reach keeps no intent
        return rc;
    }
    tdisk* td = &z->tdisks[s->assigned];
    qx_intent intent;
    qx_intent_of_new_drive(z, td, (1u << QX_TAKE_BACK_VDISKS) - 1, &intent);
    qx_intent_note_blank(&intent, tb.members, tb.nmembers, false);
    if (qx_intent_write(z, &intent) != 0) {
        qx_user_drop_unwritten_tdisk(z, td);
        qx_take_back_creation(z, &tb);
        qx_intent_forget_blank(z, blank, nblank, false);  // its refusal cleared the intent where it was written
        return qx_change_said_taken_back(kDriveCreation);
    }
    tb.unwritten = false;
    return finish_tdisk(z, cp, s->assigned, true, &tb, &intent);
}

}  // namespace

qx_controller_kept qx_user_take_product_controller(zid* z) {
    qx_controller_kept k = {z->controller_type, z->default_max_metadata_size};
    qx_set_controller_type(z, QX_CONTROLLER_PRODUCT);
    return k;
}

void qx_user_give_back_controller(zid* z, const qx_controller_kept& k) {
    qx_set_controller_type(z, k.type);
    z->default_max_metadata_size = k.reserve;
}

namespace {

// The automatic drive's records, written as the line's: the creation marked made once every member holds them.
int32_t write_auto_drive(zid* z, const qx_intent* in, void* cp) {
    return write_new_drive(z, static_cast<const qx_cmd_params*>(cp), in);
}

}  // namespace

// The automatic drive's creation has run with result `rc` (its metadata rewrite waited for): its reply lines.
static int32_t finish_auto_create(zid* z, int32_t rc, const qx_controller_kept& kept) {
    if (rc && rc != QX_ERROR_TIMEOUT) {
        if (rc != QX_ERROR_TAKEN_BACK) qx_log_ret_printf("Error creating tdrive...\n");
        qx_user_give_back_controller(z, kept);
        return rc == QX_ERROR_TAKEN_BACK ? rc : QX_ERROR_NOROOT;
    }
    qx_log_ret_printf("Create success!\n");
    if (rc) return rc;  // the rewrite stays posted
    qx_log_ret_printf("Updated metadata OK\n");
    return 0;
}

// The member count and the init mode are checked before any tier device is made, so a refused line leaves
// no stray tier device behind.
int32_t qx_user_create_tdisk_from_pdisks(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    qx_log_ret_printf("Creating tDrive: mode=%d\n", (int)cp->tmode);
    if (cp->vmode != QX_NONE) {
        qx_log_ret_printf("Error, incorrect parameters.\n");
        qx_log_ret_printf("Use m= not r= for setting tDrive mode or missing v parameter if creating vDisk\n");
        return QX_ERROR_INVALID;
    }
    int32_t dup = 0;
    if (cp->pdisk_count <= 0) {
        qx_log_ret_printf("Error, cannot create tDrive - no pDrives ...\n");
        return QX_ERROR_INVALID;
    }
    if (duplicate_member(cp, &dup)) {
        qx_log_ret_printf("Error, cannot create tDrive - found duplicate pDrive number d=%d\n", (int)dup);
        return QX_ERROR_INVALID;
    }
    if (cp->pdisk_count != 2) {
        qx_log_ret_printf("Incorrect number of vDrive[%d] created - aborting\n", (int)cp->pdisk_count);
        return QX_ERROR_INVALID;
    }
    if (cp->init_mode > 2) {
        qx_log_ret_printf("Wrong init mode %d - aborting\n", (int)cp->init_mode);
        // The option is asked for even though a line may leave it out: the way names it.
        qx_log_ret_printf("  The way: the same line with i=0, i=1 or i=2 (the drive's init mode)\n");
        return QX_ERROR_INVALID;
    }
    for (int32_t i = 0; i < cp->pdisk_count; i++)
        if (cp->pdisks[i] >= 0 && cp->pdisks[i] < (int32_t)QX_MAX_PDISKS)
            if (int32_t rc = qx_refuse_member_map(z, &z->pdisks[cp->pdisks[i]], nullptr)) return rc;
    uint32_t mode = default_tdisk_mode(cp);
    qx_promote_quiesce q;
    if (int32_t rc = qx_user_quiesce_promotes(z, &q, false, cp->force)) return rc;
    int32_t rc = create_from_pdisks_quiesced(z, cp, mode);
    qx_user_restore_promotes(z, &q);
    return rc;
}

// ---- the maker's single-device drives ---------------------------------------------------------------------------

namespace {

struct single_device_size {
    uint64_t sectors;
    uint64_t split_lba;
};
const single_device_size kSingleDeviceSizes[] = {
    {0x168F57330ull, 0x20080000ull},
    {0xB47AE2F0ull, 0x10040000ull},
    {0x68CB9E30ull, 0x300C000ull},
};

bool set_known_split(pdisk* pd) {
    for (const single_device_size& e : kSingleDeviceSizes)
        if (pd->raw_size == e.sectors) {
            pd->split_lba = e.split_lba;
            return true;
        }
    return false;
}

uint64_t first_base(const qx_cmd_params* cp) { return cp->base_address[0]; }

}  // namespace

static int32_t create_hybrid(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    uint32_t p = (uint32_t)cp->pdisks[0];
    qx_log_ret_printf("qx_user: creating pellmor: d=%u\n", p);
    if (cp->pdisk_count <= 0 || p >= QX_MAX_PDISKS) {
        qx_log_ret_printf("No pDrive %u\n", p);
        return QX_ERROR_MEMBER;
    }
    pdisk* pd = &z->pdisks[p];
    if (pd->status != QX_PD_BOUND && !cp->force) {
        qx_log_ret_printf("Error, pdrive %d must be intialized first ...\n", (int)p);
        return QX_CREATE_WRONG_STATE;  // a refusal, not a creation
    }
    qx_diskpart_check_mbr(pd, 0, 1, 0);
    int32_t create_code = 1;
    if (cp->force) {
        if (!set_known_split(pd)) {
            qx_log_ret_printf("Error, pDrive[%u] has %llu sectors, no size the forced create knows - nothing made\n", p,
                              (unsigned long long)pd->raw_size);
            return QX_ERROR_NOROOT;
        }
    } else {
        create_code = qx_check_single_device_drive(z, pd);
    }
    qx_log_ret_printf("Creating Pellmor ... (force=%d, create_code=%d pd_state=%u  pd_legacy=%u)\n", (int)cp->force,
                      (int)create_code, pd->status, (unsigned)pd->legacy);
    if (create_code == 0) {
        qx_log_ret_printf("Error, cannot create as Pellmor is not completely blank...(mode=%u)\n", cp->tmode);
        return QX_CREATE_WRONG_STATE;
    }
    const qx_controller_kept kept = qx_user_take_product_controller(z);
    // The command's value and base address are the creation's base and split overrides.
    const qx_auto_record rec = {write_auto_drive, cp};
    return finish_auto_create(z, qx_auto_create_tdrive(z, pd->num, cp->value, first_base(cp), cp->init_mode,
                                                       (uint32_t)cp->init_code, &rec), kept);
}

int32_t qx_user_create_stripe_drive(qx_cmd_params* cp) {
    zid* z = qx_global_zid;
    int32_t members[QX_CREATE_MAX_MEMBERS];
    memset(members, 0xFF, sizeof members);  // -1: no member
    uint32_t unconfigured = 0, accepted = 0;
    for (int32_t i = 0; i < cp->pdisk_count && i < (int32_t)QX_CREATE_MAX_MEMBERS; i++) {
        if (cp->pdisks[i] < 0 || cp->pdisks[i] >= (int32_t)QX_MAX_PDISKS) return QX_ERROR_MEMBER;
        pdisk* pd = &z->pdisks[cp->pdisks[i]];
        if (pd->status != QX_PD_BOUND && !cp->force) {
            qx_log_ret_printf("Error, cannot use pDrive%d as it is configured (state=%Xh)\n", (int)pd->num, pd->status);
            return QX_ERROR_MEMBER;
        }
        qx_diskpart_check_mbr(pd, 0, 1, 0);
        members[i] = (int32_t)pd->num;
        if (pd->status == QX_PD_BOUND) unconfigured++;
        if (cp->force) {
            if (!set_known_split(pd)) {
                qx_log_ret_printf("qx_user: *** error, bad size ...\n");
                return QX_ERROR_NOROOT;
            }
            accepted++;
        } else if (pd->status == QX_PD_BOUND) {
            accepted += (uint32_t)qx_check_single_device_drive(z, pd);
        }
    }
    if (unconfigured == 0 && !cp->force) {
        qx_log_ret_printf("No pDrives or pDrives are configured\n");
        return QX_ERROR_MEMBER;
    }
    if (accepted != unconfigured && !cp->force) {
        qx_log_ret_printf("Exiting as some devices are not configured correctly ...\n");
        return QX_CREATE_WRONG_STATE;
    }
    qx_log_ret_printf("Creating Pellmor ... (force=%d, create_code=%d num_drives=%d)\n", (int)cp->force,
                      (int)accepted, (int)cp->pdisk_count);
    const qx_controller_kept kept = qx_user_take_product_controller(z);
    z->default_max_metadata_size = 0x10000;
    const qx_auto_record rec = {write_auto_drive, cp};
    return finish_auto_create(z, qx_create_stripe_tdrive(z, members, cp->value, first_base(cp), cp->init_mode,
                                                         (uint32_t)cp->init_code, &rec), kept);
}

// ---- the command -------------------------------------------------------------------------------------------------

int32_t qx_user_create_options(qx_cmd_params* cp, bool* act) {
    zid* z = qx_global_zid;
    *act = false;
    if (!z) return QX_ERROR_NOROOT;
    if (int32_t rc = create_walk(cp)) return rc;
    if (cp->param_count == 0) {
        qx_log_ret_printf("*** qx_user: error, no params found\n");
        return QX_ERROR_INVALID;
    }
    if (z->display_lvl >= 1) qx_printk_level("QX-CMD Create:  %s, len=%d\n", cp->param, (int)cp->param_len);
    *act = true;
    return 0;
}

int32_t cmd_create(qx_cmd_params* cp) { return qx_user_run_command(QX_KIND_CREATE, cp); }

namespace {

int32_t create_tdisk_line(qx_cmd_params* cp) {
    qx_printk_level("qx_user: CREATE TDISK command: mode=%d init=%d\n", (int)cp->tmode, (int)cp->init_mode);
    return qx_user_create_tdisk(cp);
}

int32_t create_vdisk_line(qx_cmd_params* cp) {
    qx_printk_level("qx_user: CREATE VDISK command: mode=%d\n", (int)cp->vmode);
    return qx_user_create_vdisk(cp);
}

int32_t create_tdisk_pdisks_line(qx_cmd_params* cp) {
    qx_printk_level("qx_user: CREATE TDISK-PDISK command: mode=%d init=%d\n", (int)cp->tmode, (int)cp->init_mode);
    return qx_user_create_tdisk_from_pdisks(cp);
}

int32_t create_hybrid_line(qx_cmd_params* cp) {
    qx_printk_level("qx_user: CREATE TDISK-HYBRID command: mode=%d init=%d\n", (int)cp->tmode, (int)cp->init_mode);
    return create_hybrid(cp);
}

int32_t create_stripe_line(qx_cmd_params* cp) {
    qx_printk_level("qx_user: CREATE TDISK-STRIPE PELLMOR command: mode=%d init=%d\n", (int)cp->tmode,
                    (int)cp->init_mode);
    return qx_user_create_stripe_drive(cp);
}

constexpr qx_set_row kTargetRows[] = {
    qx_set_own_row(QX_TARGET_TDISK, qx_set_by_line<create_tdisk_line>),
    qx_set_own_row(QX_TARGET_VDISK, qx_set_by_line<create_vdisk_line>),
    qx_set_own_row(QX_TARGET_TDISK_PDISKS, qx_set_by_line<create_tdisk_pdisks_line>),
    qx_set_own_row(QX_TARGET_HYBRID, qx_set_by_line<create_hybrid_line>),
    qx_set_own_row(QX_TARGET_STRIPE, qx_set_by_line<create_stripe_line>),
};
static_assert(qx_code_rows_match(kTargetRows, 'c', QX_FAM_OWN), "the rows are the code table's");

}  // namespace

int32_t qx_user_create_action(qx_cmd_params* cp) {
    return qx_set_run_code(kTargetRows, (int32_t)cp->target, cp);
}

// ---- tier-device mount -------------------------------------------------------------------------------------------

int32_t qx_user_mount_vdisk_lun(vdisk* vd) {
    zid* z = qx_global_zid;
    int32_t n = qx_find_hlun_for(z, QX_NONE, vd->num);
    if (n < 0) {
        qx_log_ret_printf("*** lun creation error - all available luns are configured\n");
        return -65;
    }
    qx_printk_level("qx_user: Mounting lun[%x] => vDisk[%d] %s %llu sectors %u ssize %lluGiB\n", (unsigned)n,
                    (int)vd->num, vd->name, (unsigned long long)vd->config_size, (unsigned)vd->sector_size,
                    (unsigned long long)(vd->maxaddr >> 30));
    hlun* e = qx_get_hlun(z, (uint32_t)n);
    e->lun = (uint32_t)n;
    qx_prep_vdisk_hlun(e, vd);
    qx_inc_dev_count("Numluns", &z->luns);
    int32_t rc = qx_register_hlun(e);
    if (rc) {
        // The slot and the count go back: a failed registration leaves nothing shown or counted.
        qx_log_ret_printf("*** failed to register lun %d: error %d\n", n, (int)rc);
        qx_init_hlun(e, (uint32_t)n);
        qx_dec_dev_count("Numluns", &z->luns);
        vd->status = QX_VD_STATUS_OK;
        vd->lun = QX_NONE;
        return rc;
    }
    vd->status = QX_VD_STATUS_MOUNTED;
    if (z->numt == 0) z->vdisk_boot = 1;
    return 0;
}
