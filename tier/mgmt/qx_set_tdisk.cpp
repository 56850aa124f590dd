// Set codes of one drive: identity, geometry, page map, mode, mount, conversions and region groups.
//
// Each code checks its own option count (c= included), takes its drive by the look-up step (-75 when
// none) and answers through the return log. Maintenance of the page map stops promotion first and puts
// the drive's saved promote switch (`promote_saved`) back afterwards; the page map is marked loaded only once a
// load validated without any error.
#include <cstring>

#include "qx_autodrive.h"
#include "qx_config.h"
#include "qx_convert.h"
#include "qx_create.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_pqueue.h"
#include "qx_quiesce.h"
#include "qx_rgngp.h"
#include "qx_reports.h"
#include "qx_set.h"
#include "qx_set_rows.h"
#include "qx_teardown.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"


#define QX_DRIVE_CODE_OPTIONS 3u  // c=, t= and the value
// Highest s= that code 87 passes on: s=13 reaches qx_convert_init_mode, s=14 is refused with the
// out-of-range line.
#define QX_INIT_MODE_LAST 13u
#define QX_MIGRATE_INIT_A 6u      // init modes a detach or linear conversion runs in
#define QX_MIGRATE_INIT_B 7u
// Shared upper bound of s= for both the detach and the linear codes: 0, 1 and 2 pass, 3 is
// refused.
#define QX_MIGRATE_CMD_LAST 2u
#define QX_LINEAR_NONE 2u         // the linear direction byte: no conversion
// Limits in bytes, both ends accepted.
#define QX_XFER_MIN 4096u
#define QX_XFER_MAX 2097152u
#define QX_PAGESIZE_MIN 128u      // sectors
#define QX_PAGESIZE_MAX 8192u
// A count, not a last value: s= may be 0, 1 or 2.
#define QX_OVERRIDE_MODES 3u
// The whole-drive and the one-member check wait on the same countdown but with their own limits,
// 20 and 30 seconds.
#define QX_CHECK_WAIT_ALL_MS 20000u
#define QX_CHECK_WAIT_ONE_MS 30000u
#define QX_PDISKS_MOUNTED_CONFIG 32u
// Both levels must hold, one on the engine and one on the drive, before code 170 changes a serial
// number.
#define QX_SERIAL_DISPLAY_LVL 2
#define QX_SERIAL_DEBUG_LVL 3
#define QX_RGNGP_DEFINE_OPTIONS 5u
#define QX_RGNGP_CLEAR_OPTIONS 3u
#define QX_CREATE_BOOT_IMAGE 1u
#define QX_HIDE_OWN_PATH 1u

namespace {

// The pointer may be null before the engine exists. qx_set_lookup tests for that and then finds no
// drive, so after a successful take_drive the result of root() can be used without another test.
zid* root() { return qx_global_zid; }

// The option count of the usual drive code and its drive: 0 and `*td`, or the failure.
int32_t take_drive(qx_cmd_params* cp, uint32_t options, tdisk** td) {
    // The count is tested before the look-up, so a line that is too short gets the parameter error
    // even when its t= is wrong too. On this return `*td` is left unset, so a caller must leave
    // before it reads it.
    if (int32_t rc = qx_set_need_at_least(cp, options)) return rc;
    *td = qx_set_lookup(cp);
    // `*td` is null on this failure, and the -75 comes without a reply line from here.
    return *td ? 0 : QX_SET_NO_TDISK;
}

const char* on_off(bool on) { return on ? "ON" : "OFF"; }

// The promote switch as the user last set it, back into the live switch after a maintenance step.
void restore_promote_switch(tdisk* td) { qx_set_tdisk_promotes(td, td->promote_saved ? 1u : 0u); }

// A text option into a blank-padded field of the drive's identity.
void put_identity(char* field, uint32_t width, const qx_cmd_params* cp) {
    // The stated length is capped at the option buffer, so the copy cannot read past cp->name.
    uint32_t n = cp->name_len < QX_CMD_NAME_BYTES ? cp->name_len : QX_CMD_NAME_BYTES;
    // The whole field is offered, with no byte kept back for a terminator, so the field must not
    // be printed as a plain string; the replies in set_inquiry print cp->name.
    qx_copy_blank_padded(cp->name, field, n, width);
}

// A name into a terminated field: a name longer than the field keeps what fits beside the terminator.
void put_name(char* field, uint32_t width, const qx_cmd_params* cp) {
    // With a width of 0, `width - 1` would wrap to the largest 32-bit value and the cap below
    // would no longer limit the copy.
    QX_ASSERT(width > 0);
    // The bounded search also ends when the option fills its buffer without a terminator.
    uint32_t n = (uint32_t)strnlen(cp->name, QX_CMD_NAME_BYTES);
    // In a 16-byte field a 20-character name keeps 15 characters and the last byte stays for the
    // terminator.
    if (n > width - 1) n = width - 1;
    memcpy(field, cp->name, n);
    // At least one byte is left here because n is at most width - 1. Clearing the whole rest also
    // removes the tail of a longer earlier name.
    memset(field + n, 0, width - n);
}

// ---- identity -------------------------------------------------------------------------------------------

int32_t set_eboot_prep(qx_cmd_params* cp) {
    // Stores s= as one byte and rewrites the controller data on the drive's members. The reply
    // shows the stored byte, so s=256 reads back as 0. The setting is already changed in memory
    // when the rewrite fails; the result then tells that the members did not take it.
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    uint8_t old = td->eboot_cmd;
    td->eboot_cmd = (uint8_t)cp->value;
    qx_log_ret_printf("Set tDrive[%d] eboot prep_cmd %X (old value = %X)\n", (int)td->num, (unsigned)td->eboot_cmd,
                      (unsigned)old);
    return qx_set_member_controller_rewrite(td);
}

// Names the drive and, when it is served to a host, its LUN as well. Everything that can refuse
// comes before the first put_name, so the two names change together or not at all. The change is
// made in memory; no metadata save is requested here.
int32_t set_system_name(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    // Either sign of an empty name is enough: no length, or a terminator as the first character.
    // Without this test the old name would be wiped.
    if (cp->name_len == 0 || cp->name[0] == 0) {
        qx_log_ret_printf("Set tDrive[%d] system name error - len = %d\n", (int)td->num, 0);
        return QX_ERROR_INVALID;
    }
    // The LUN is found before the name changes: a drive shown without one refuses the name whole.
    hlun* lun = nullptr;
    // The LUN number is tested against the table size before it is used. A drive that is not being
    // served skips this step, keeps `lun` null and has only its own name changed.
    if (qx_user_tdisk_serving(td)) {
        lun = td->lun < QX_MAX_HLUNS ? qx_get_hlun(root(), td->lun) : nullptr;
        if (!lun) return QX_SET_NO_HLUN;
    }
    put_name(td->Sysname, sizeof td->Sysname, cp);
    qx_log_ret_printf("Set tDrive[%d] system name to %s\n", (int)td->num, td->Sysname);
    // Null here means that the drive is not served, since a served one without a LUN has already
    // returned.
    if (!lun) return 0;
    put_name(lun->sysname, sizeof lun->sysname, cp);
    qx_log_ret_printf("Set lun[%d] system name to %s\n", (int)td->lun, lun->sysname);
    return 0;
}

// Serves four codes that differ only in the field they fill: 170 the serial number, 171 the model,
// 172 the revision and 173 the vendor. The shared count and look-up run once, then the set code
// picks the field. The fields change in memory, and no save is requested here.
int32_t set_inquiry(qx_cmd_params* cp) {
    tdisk* td;
    // Code 173 takes exactly three options while the other three codes accept more, so its
    // stricter test runs first and answers with a usage line of its own.
    if (cp->set_code == 173 && qx_set_need_exactly(cp, QX_DRIVE_CODE_OPTIONS)) {
        qx_log_ret_printf("Error, incorrect params - need c= t= n=\n");
        return QX_ERROR_INVALID;
    }
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    switch (cp->set_code) {
    case 170:
        // One level that differs is enough to refuse, because the serial number is what identifies
        // the drive to its host.
        if (root()->display_lvl != QX_SERIAL_DISPLAY_LVL || td->debug != QX_SERIAL_DEBUG_LVL) {
            qx_log_ret_printf("*** Error, set tDisk[%d] inquiry serialnum no longer supported\n", (int)td->num);
            return QX_ERROR_INVALID;
        }
        put_identity(td->serialnum, sizeof td->serialnum, cp);
        qx_log_ret_printf("Set tDrive[%d] inquiry serialnum to %s\n", (int)td->num, cp->name);
        return 0;
    case 171:
        put_identity(td->productid, sizeof td->productid, cp);
        qx_log_ret_printf("Set tDrive[%d] inquiry model to %s\n", (int)td->num, cp->name);
        return 0;
    case 172:
        put_identity(td->rev, sizeof td->rev, cp);
        qx_log_ret_printf("Set tDrive[%d] inquiry revision to %s\n", (int)td->num, cp->name);
        return 0;
    // The row table sends only codes 170 to 173 here, so this branch is 173, the vendor. A new
    // code given to this routine would need its own case or it would overwrite the vendor.
    default:
        put_identity(td->vendor, sizeof td->vendor, cp);
        qx_log_ret_printf("Set tDrive[%d] inquiry vendor to %s\n", (int)td->num, cp->name);
        return 0;
    }
}

// Stores the override, lets qx_set_disk_type work on the drive, and then copies the outcome to the
// LUN. The order matters: the helper is handed only the drive, so the override must be in place
// first, and the LUN's trim setting is read from td->type afterwards.
int32_t set_disk_type(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    if (cp->value >= QX_OVERRIDE_MODES) return QX_ERROR_INVALID;
    uint8_t old = td->override_mode;
    td->override_mode = (uint8_t)cp->value;
    qx_set_disk_type(td);
    // A drive without a LUN is no error here, unlike in set_system_name: the override is still
    // stored and saved, and only the trim update is left out.
    hlun* lun = td->lun < QX_MAX_HLUNS ? qx_get_hlun(root(), td->lun) : nullptr;
    if (lun) lun->trim = td->type ? 1 : 0;
    qx_log_ret_printf("Change default tDrive[%d] type override %u to %u\n", (int)td->num, (unsigned)old,
                      (unsigned)td->override_mode);
    // A full metadata update is posted to the scan pass and waited for, so the answer is the
    // result of that save and not just of the change in memory.
    return qx_set_scan_update();
}

// ---- geometry and small settings ------------------------------------------------------------------------

int32_t set_load_on_error(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    zid* z = root();
    uint8_t old = z->load_on_error;
    // The value goes to the engine as well as to the named drive, so the engine's copy follows
    // whichever drive was set last. The old value in the reply is the engine's, not the drive's.
    z->load_on_error = (uint8_t)cp->value;
    td->load_on_error = cp->value;
    qx_log_ret_printf("Set tDrive[%d] load on error %d (old value = %d)\n", (int)td->num, (int)cp->value, (int)old);
    return qx_set_member_controller_rewrite(td);
}

// Accepts a size only when it lies in the byte range and divides evenly into the drive's sectors.
// For example 6144 is twelve 512-byte sectors and passes, but on 4096-byte sectors it leaves 2048
// over and is refused. The test for a zero sector size stands before the remainder, which would
// otherwise divide by zero.
int32_t set_transfer_size(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    if (cp->value < QX_XFER_MIN || cp->value > QX_XFER_MAX) {
        qx_log_ret_printf("Error, value %d out of range (%d-%d)\n", (int)cp->value, (int)QX_XFER_MIN, (int)QX_XFER_MAX);
        return QX_ERROR_INVALID;
    }
    // Host pieces and map transfers are cut to this size: it must be whole sectors of the drive.
    if (td->sector_size == 0 || cp->value % td->sector_size != 0) {
        qx_log_ret_printf("Error, value %d is not a whole number of the drive's %u-byte sectors\n", (int)cp->value,
                          (unsigned)td->sector_size);
        return QX_ERROR_INVALID;
    }
    // Reached only after both checks, so a refused size leaves the old one in use.
    td->max_transfer_size = cp->value;
    qx_log_ret_printf("Set tDrive[%d] max_transfer_size = %u\n", (int)td->num, cp->value);
    return 0;
}

int32_t set_base_page(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    // Pages count from 0, so the last one accepted is maxpages - 1: with 1000h pages, FFFh passes
    // and 1000h is refused. A drive with no pages refuses them all.
    if (cp->page >= td->maxpages) {
        qx_log_ret_printf("Error, bad page value %Xh\n", cp->page);
        return QX_ERROR_INVALID;
    }
    uint32_t old = td->base_page_offset;
    td->base_page_offset = cp->page;
    qx_log_ret_printf("Set tDrive[%d] base page offset = %Xh (old %Xh)\n", (int)td->num, cp->page, old);
    return 0;
}

int32_t set_page_size(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    // The limits are in sectors, both ends accepted: with 512-byte sectors they stand for 64 KiB
    // to 4 MiB.
    if (cp->value < QX_PAGESIZE_MIN || cp->value > QX_PAGESIZE_MAX) return qx_set_bad_value(cp->value);
    // The page buffers, the page map and every host request are laid out in pages of the size the drive
    // was built with: while the drive holds its tables a new size would misplace host data and the
    // buffers given back, so only a drive without tables takes one.
    if (td->memalloc && cp->value != td->pagesize) return qx_set_bad_value(cp->value);
    // A drive that holds its tables gets here only with the size it already has, so for it the
    // store changes nothing.
    td->pagesize = cp->value;
    qx_log_ret_printf("Set tDrive[%d] pagesize = %u\n", (int)td->num, cp->value);
    return 0;
}

int32_t set_vmap_lock(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    // s= works the other way round from the lock: s=0 sets it and any other value clears it. The
    // replies print the resulting lock, so s=0 answers ON.
    td->vmap_write_locked = cp->value == 0 ? 1u : 0u;
    qx_log_ret_printf("Set tDrive[%d] vmap lock %s\n", (int)td->num, on_off(td->vmap_write_locked));
    qx_printk_level("qx_user: Set tDisk[%d] vmap lock %s\n", (int)td->num, on_off(td->vmap_write_locked));
    return 0;
}

// The count and the drive are still checked first, so a short line or an unknown drive gets that
// answer and not the advice below.
int32_t set_single_tier(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    qx_log_ret_printf("Changing single mode tDrive%d tier to tier %u ...\n", (int)td->num, cp->value);
    // Nothing here changes it: refused with the line that does, not answered done.
    qx_log_ret_printf("Error, not changed - its device's tier number is, offline: -s c=153 v=N s=%u\n", cp->value);
    return QX_ERROR_INVALID;
}

int32_t set_slow_detach(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    td->slo_detach = (uint8_t)cp->value;
    qx_log_ret_printf("Detach slow tier mode for tDisk[%u] is %d\n", (unsigned)td->num, (int)cp->value);
    // The mode is part of what the counter save carries to the members. With force, or when no
    // update is pending, it is written at once; otherwise the scan pass is asked for it and the
    // command waits.
    return qx_set_counter_save(cp, td, QX_SAVE_DIRECT);
}

int32_t set_create_time(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    td->create_time = cp->value;
    qx_log_ret_printf("Set tDisk[%u] date create to %u\n", (unsigned)td->num, cp->value);
    // This setting goes out with the VS log and not with the counter record, hence the other save
    // routine. Its failure is the command's result, though the new time stays in memory.
    return qx_set_vslog_save(cp, td);
}

// Changes no setting; it only has the counter record written again. The drive comes from
// qx_get_tdisk_ptr instead of the usual look-up, and a missing one answers -22, not -75.
int32_t rewrite_counters(qx_cmd_params* cp) {
    if (int32_t rc = qx_set_need_at_least(cp, 2)) return rc;
    tdisk* td = qx_get_tdisk_ptr(root(), cp->tnum);
    if (!td) return QX_ERROR_INVALID;
    qx_log_ret_printf("Rewriting counter log sectors for tDrive[%d]\n", (int)td->num);
    return qx_set_counter_save(cp, td, QX_SAVE_DIRECT);
}

// The custom layout of a new drive's first page map, one entry at a time.
int32_t set_vmap_init_entry(qx_cmd_params* cp) {
    if (cp->param_count < 4) return QX_ERROR_INVALID;
    // The entry's fields arrive in general options: s= is the index, v= the tier and b= the first
    // virtual page. Only the low byte of v= counts, so 101h means tier 1, and b= is cut to 32
    // bits.
    uint32_t i = cp->value, p = cp->page, n = cp->count, tier = cp->vnum & 0xFFu, v = (uint32_t)cp->base;
    qx_log_ret_printf("Set init vmap init_table[%d]: start_tpage=%X (%u) num_pages=%X (%u) tier=%u start_vpage=%X (%u)\n",
                      (int)i, p, p, n, n, tier, v, v);
    qx_printk_level("qx_user: Set init vmap init_table[%d]: start_tpage=%X (%u) num_pages=%X (%u) tier=%u "
                    "start_vpage=%X (%u)\n", (int)i, p, p, n, n, tier, v, v);
    // The table can be missing, so it is tested together with the index. Both tests come after the
    // two log lines, which therefore show the requested entry even when it is refused.
    qx_vmap_init_table* tab = qx_vmap_init_table_of(root());
    if (i >= QX_VMAP_INIT_ENTRIES || !tab) {
        qx_log_ret_printf("Error, entry %u is past the table's last entry %u - nothing set\n", i,
                          (unsigned)(QX_VMAP_INIT_ENTRIES - 1));
        return QX_ERROR_GENERIC;
    }
    // One entry is spread over four parallel arrays, so all four must be stored under the same
    // index.
    tab->start_tpage[i] = p;
    tab->pages[i] = n;
    tab->tier[i] = (uint8_t)tier;
    tab->start_vpage[i] = v;
    return 0;
}

// ---- mode and conversions -------------------------------------------------------------------------------

int32_t set_init_mode(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    // An unknown mode is stopped here. Whether a known one suits this drive is for
    // qx_convert_init_mode to decide, which also gets the force option.
    if (cp->value > QX_INIT_MODE_LAST) {
        qx_log_ret_printf("Error, init parameter %d out of range\n", (int)cp->value);
        return QX_ERROR_INVALID;
    }
    // The line reports the change made: a refusal answers alone, with its own line and result.
    int32_t rc = qx_convert_init_mode(td, cp->value, cp->force);
    if (rc == 0) qx_log_ret_printf("Set tDrive[%d] to init_mode %d\n", (int)td->num, (int)cp->value);
    return rc;
}

// The reason and the way of a conversion refused without a reply line of its own.
void convert_refusal(const tdisk* td, uint32_t m, uint32_t v, int32_t rc) {
    const int t = (int)td->num;
    // Each case gives two lines, the reason and the commands that lead out of it, and changes
    // nothing. convert_mode calls this only when the conversion failed without writing a line.
    switch (rc) {
    case QX_CONVERT_ERR_TIERING:
        qx_log_ret_printf("Error, tDrive[%d] moves pages (promotes on) - not converted\n", t);
        qx_log_ret_printf("  The way: -s c=50 t=%d s=0 first, -s c=50 t=%d s=1 after (docs/operator.md)\n", t, t);
        return;
    case QX_CONVERT_ERR_DETACH:
        qx_log_ret_printf("Error, tDrive[%d] is in detach mode - not converted\n", t);
        qx_log_ret_printf("  The way: -s c=88 t=%d s=0 first (docs/operator.md)\n", t);
        return;
    case QX_CONVERT_ERR_SCAN:
        qx_log_ret_printf("Error, tDrive[%d]'s page scan runs - not converted\n", t);
        qx_log_ret_printf("  The way: -s c=50 t=%d s=0, then the same line again\n", t);
        return;
    case QX_CONVERT_ERR_NOT_MIGRATED:
        qx_log_ret_printf("Error, tDrive[%d] keeps pages on the tier it would give up - not converted\n", t);
        qx_log_ret_printf("  The way: -s c=88 t=%d s=1, then -s c=89 t=%d s=2 until the reply says \"No pages to "
                          "migrate\", -s c=88 t=%d s=0 (docs/operator.md)\n", t, t, t);
        return;
    case QX_CONVERT_ERR_INIT:
        qx_log_ret_printf("Error, tDrive[%d]'s init mode %d keeps pages on both tiers - not converted\n", t, (int)td->init);
        qx_log_ret_printf("  The way: offline -s c=87 t=%d s=6 (f where it drops blocks), online, then the detach "
                          "mode's migration (docs/operator.md)\n", t);
        return;
    // One code covers two situations, told apart by the drive's present mode: it already has the
    // mode asked for, or there is no way from its mode to that one.
    case QX_ERROR_MODE:
        if (td->mode == m)
            qx_log_ret_printf("Error, tDrive[%d] is in mode %d already - not converted\n", t, (int)m);
        else
            qx_log_ret_printf("Error, tDrive[%d] in mode %d cannot be converted to mode %d - not converted\n", t,
                              (int)td->mode, (int)m);
        qx_log_ret_printf("  The way: m=15 from two tiers, m=32 or m=48 with v=N from one (-g c=11 shows its mode)\n");
        return;
    // The three codes share one answer because the way out is the same: name a tier device that
    // nothing else holds.
    case QX_CONVERT_ERR_SLOT:
    case QX_CONVERT_ERR_VDISK_BUSY:
    case QX_CONVERT_ERR_BIND:
        qx_log_ret_printf("Error, v=%u names no stand-alone tier device for tDrive[%d]'s empty tier - not converted\n",
                          v, t);
        qx_log_ret_printf("  The way: a tier device no drive or host LUN holds (-c v r=15 d=N; -g c=10 lists them)\n");
        return;
    case QX_CONVERT_ERR_SECTOR:
        qx_log_ret_printf("Error, vDrive[%u]'s sectors are larger than tDrive[%d]'s - not converted\n", v, t);
        qx_log_ret_printf("  The way: a tier device on a member of %u-byte sectors\n", (unsigned)td->sector_size);
        return;
    // A code without an explanation is not lost: convert_mode still writes its general error line
    // and returns the code.
    default: return;
    }
}

// Checks the requested mode, runs the conversion and makes sure that a refusal carries a reason.
// The result of qx_convert_tdisk is returned unchanged, also when extra lines were written.
int32_t convert_mode(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    uint32_t m = cp->mode_sel;
    if (m != QX_MODE_SINGLE && m != QX_MODE_TIERED && m != QX_MODE_COPYTIER) {
        qx_log_ret_printf("Error, m=%d is no drive mode - not converted\n", (int)m);
        qx_log_ret_printf("  The way: m=15 one tier, m=32 two tiers, m=48 a copy tier\n");
        return QX_ERROR_INVALID;
    }
    qx_printk_level("qx_user: convert tDrive[%d] to mode %d force=%d\n", (int)td->num, (int)m, (int)cp->force);
    // The line reports the conversion made: a refusal answers alone, with its own line and result.
    const uint32_t said = qx_log_ret_len(root());
    int32_t rc = qx_convert_tdisk(root(), td, cp->vnum, m, cp->force);
    // An unchanged log length means that the converter failed without a word. If the log held 40
    // bytes before and still holds 40, the reason is added here; if it grew, the converter has
    // explained itself and a second reason would only repeat it.
    if (rc && qx_log_ret_len(root()) == said) convert_refusal(td, m, cp->vnum, rc);
    if (rc)
        qx_log_ret_printf("*** Error converting tDrive[%d] to mode %d\n", (int)td->num, (int)m);
    else
        qx_log_ret_printf("Convert tDrive[%d] to mode %d\n", (int)td->num, (int)m);
    return rc;
}

bool migration_init_mode(const tdisk* td) { return td->init == QX_MIGRATE_INIT_A || td->init == QX_MIGRATE_INIT_B; }

// Shared first step of the migration modes: promotion and the scan must be idle.
int32_t migration_idle(tdisk* td) {
    // Both tests are needed: turning the switch off does not end a scan that is already running,
    // and an idle scan may start again while the switch is on.
    if (!qx_stat_get(td->on) && qx_atomic_read(&td->pscan_active) == 0) return 0;
    qx_log_ret_printf("Error, tDrive[%d] moves pages (promotes on) - not changed\n", (int)td->num);
    qx_log_ret_printf("  The way: -s c=50 t=%d s=0 first (docs/operator.md)\n", (int)td->num);
    return QX_SET_WRONG_STATE;
}

// Sets or ends the detach mode. The drive must be idle even with force, which waives only the init
// mode test. All refusals come before the first store, so a refused line leaves both migration
// modes as they were.
int32_t set_detach_mode(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    if (int32_t rc = migration_idle(td)) return rc;
    if (!cp->force && !migration_init_mode(td)) {
        qx_log_ret_printf("Wrong init_mode %d (needs to be %d or %d)\n", (int)td->init, (int)QX_MIGRATE_INIT_A,
                          (int)QX_MIGRATE_INIT_B);
        return QX_ERROR_INVALID;
    }
    if (cp->value > QX_MIGRATE_CMD_LAST) {
        qx_log_ret_printf("Error, s=%d is no detach mode - not changed\n", (int)cp->value);
        qx_log_ret_printf("  The way: s=1 starts the detach mode, s=0 ends it\n");
        return QX_SET_BAD_MODE;
    }
    td->detach_mode = cp->value;
    // Ending the detach mode also ends a linear conversion under way and takes back its direction,
    // so no target tier is left behind for a conversion that no longer runs.
    if (cp->value == QX_MIGRATION_NONE && td->linear_mode) {
        td->linear_target_tier = QX_LINEAR_NONE;
        td->linear_mode = QX_MIGRATION_NONE;
    }
    qx_log_ret_printf("Set tDisk[%d] detach mode %s\n", (int)td->num, on_off(cp->value != 0));
    qx_printk_level("qx_user: set tDisk[%d] detach mode %d\n", (int)td->num, (int)cp->value);
    // The promote queue is emptied after the mode has changed, so entries queued under the old
    // mode are not carried into the new one.
    qx_tier_flush_promote_q(td);
    // When the record cannot be written at once, m= decides: m=1 leaves the request with the scan
    // pass and returns, while m=0 or no m= waits for its result.
    return qx_set_counter_save(cp, td, QX_SAVE_BY_M);
}

int32_t set_linear_mode(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    if (int32_t rc = migration_idle(td)) return rc;
    // Force relaxes only the init mode here. A drive that is not in single mode is refused either
    // way.
    if (td->mode != QX_MODE_SINGLE || (!cp->force && !migration_init_mode(td))) {
        qx_log_ret_printf("Wrong tdisk mode %d , init mode %d (needs to be %d or %d)\n", (int)td->mode, (int)td->init,
                          (int)QX_MIGRATE_INIT_A, (int)QX_MIGRATE_INIT_B);
        return QX_ERROR_INVALID;
    }
    if (cp->value > QX_MIGRATE_CMD_LAST) {
        qx_log_ret_printf("Error, parameter %d out of range\n", (int)cp->value);
        return QX_SET_BAD_MODE;
    }
    // Only the mode is set. The direction is chosen later by set_linear_counters from the drive's
    // init mode.
    td->linear_mode = cp->value;
    qx_log_ret_printf("Set tDisk[%d] linear convert mode %s\n", (int)td->num, on_off(cp->value != 0));
    qx_printk_level("qx_user: set tDisk[%d] linear_convert_mode %d\n", (int)td->num, (int)cp->value);
    qx_tier_flush_promote_q(td);
    return qx_set_counter_save(cp, td, QX_SAVE_BY_M);
}

// Common answer of both counter codes to a wrong option count. The caller gets the expected
// options, and the system log also gets the line as it was typed.
int32_t migration_usage(const qx_cmd_params* cp) {
    qx_log_ret_printf("Error, incorrect params - need c= t= s={0,1,2}\n");
    qx_printk_level("qx_user: *** error, bad detach params : %s\n", cp->param);
    return QX_ERROR_INVALID;
}

// Counters of both migrations: s=0 resets, s=1 counts, s=2 counts and arms them; 0 left completes at once.
void migration_total(tdisk* td, uint32_t pages, uint32_t* remaining, uint32_t* total, uint32_t* mode) {
    *remaining = *total = pages;
    qx_log_ret_printf("Total pages to migrate: %u (%Xh)\n", pages, pages);
    qx_printk_level("qx_user: Total pages to migrate: %u (%Xh)\n", pages, pages);
    // With pages to move, the caller's mode stays as it is and the migration can go on. With none,
    // no page move would come to finish it, so the mode is set to done here.
    if (pages) return;
    qx_log_ret_printf("No pages to migrate, so setting state to complete ...\n");
    *mode = QX_MIGRATION_DONE;
    qx_printk_level("qx_user: ** tDisk[%d] page migration not started:  0h pages migrated **\n", (int)td->num);
}

int32_t set_detach_counters(qx_cmd_params* cp) {
    // Exactly three options are taken, while set_linear_counters accepts more.
    if (qx_set_need_exactly(cp, QX_DRIVE_CODE_OPTIONS)) return migration_usage(cp);
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_SET_NO_TDISK;
    if (td->detach_mode == QX_MIGRATION_NONE) {
        qx_log_ret_printf("Error, tDrive[%d] is not in detach mode - not changed\n", (int)td->num);
        qx_log_ret_printf("  The way: -s c=88 t=%d s=1 first (docs/operator.md)\n", (int)td->num);
        return QX_SET_WRONG_STATE;
    }
    qx_printk_level("qx_user: Setting detach params: t=%d mode=%u cmd: %s\n", (int)td->num, td->detach_mode, cp->param);
    uint32_t pages;
    switch (cp->value) {
    case 0:
        td->detachv0count = td->detach_migrated = 0;
        qx_log_ret_printf("Reset count\n");
        return 0;
    // Only counts and reports: neither the counters nor the mode change, so this step can be
    // repeated freely.
    case 1:
        pages = qx_count_tier_pages(td);
        qx_log_ret_printf("Total pages to move: %u (%Xh)\n", pages, pages);
        return 0;
    case 2:
        // Both counters start at the same total: with 1000 pages to move, each is 1000. With 0
        // pages the detach mode becomes done at once.
        migration_total(td, qx_count_tier_pages(td), &td->detachv0count, &td->detach_migrated, &td->detach_mode);
        return 0;
    default:
        qx_log_ret_printf("Error, s=%u is no step of the migration - not changed\n", cp->value);
        qx_log_ret_printf("  The way: s=0 resets the count, s=1 counts the pages, s=2 starts the migration\n");
        return QX_SET_BAD_MODE;
    }
}

int32_t set_linear_counters(qx_cmd_params* cp) {
    if (cp->param_count < QX_DRIVE_CODE_OPTIONS) return migration_usage(cp);
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_SET_NO_TDISK;
    if (td->linear_mode == QX_MIGRATION_NONE) {
        qx_log_ret_printf("Linear convert mode is disabled - please enable first\n");
        return QX_SET_WRONG_STATE;
    }
    // Tested before the direction is chosen, so an unknown step does not alter the target tier.
    if (cp->value > QX_MIGRATE_CMD_LAST) return QX_SET_BAD_MODE;
    // The init mode gives the direction: 0 and 7 go to tier 0, 1 and 6 to tier 1. Other modes have
    // no single tier to convert to and are refused, also when force let set_linear_mode accept
    // them.
    if (td->init == 0 || td->init == QX_MIGRATE_INIT_B)
        td->linear_target_tier = 0;
    else if (td->init == 1 || td->init == QX_MIGRATE_INIT_A)
        td->linear_target_tier = 1;
    else
        return QX_SET_WRONG_STATE;
    qx_printk_level("qx_user: Setting linear convert params: t=%d mode=%u cmd: %s\n", (int)td->num, td->linear_mode,
                    cp->param);
    uint32_t pages;
    switch (cp->value) {
    case 0:
        td->linear_convert_count = td->linear_migrated = 0;
        // Takes back the direction that was chosen just above, since a reset leaves no conversion
        // to steer.
        td->linear_target_tier = QX_LINEAR_NONE;
        qx_log_ret_printf("Reset linear page counts\n");
        return 0;
    case 1:
        pages = qx_get_none_linear_pages_single_mode(td);
        qx_log_ret_printf("Total pages to move: %u (%Xh)\n", pages, pages);
        // Unlike step 1 of the detach counters, this one stores its finding: the convert count
        // goes to 0 and the migrated field takes the number of pages found.
        td->linear_convert_count = 0;
        td->linear_migrated = pages;
        return 0;
    case 2:
        migration_total(td, qx_get_none_linear_pages_single_mode(td), &td->linear_convert_count, &td->linear_migrated,
                        &td->linear_mode);
        return 0;
    // Values above 2 were refused before the switch; this keeps an answer on each path should that
    // limit be raised.
    default: return QX_SET_BAD_MODE;
    }
}

}  // namespace

namespace {

// ---- page-map checks ------------------------------------------------------------------------------------

void check_timed_out(tdisk* td) {
    qx_log_ret_printf("tDisk[%d] chk vmap did not complete within specific time- try again\n", (int)td->num);
}

// Reports on one member when one is given and on the whole drive otherwise. The result is 0 in
// both cases, so findings show only in the report.
int32_t vmap_report(tdisk* td, pdisk* pd, uint32_t verbose) {
    if (pd)
        qx_user_check_vmaps_pdisk(td, pd, verbose);
    else
        qx_user_check_vmaps(td, verbose);
    return 0;
}

// Stops promotion so that the map does not change while its entries are compared, counts the
// duplicates and puts the switch back. A count above 0 is a finding and not a failure: the command
// still answers 0, and only a negative result is passed on.
int32_t find_duplicates(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, 2, &td)) return rc;
    if (int32_t rc = qx_set_promote_stop(td, QX_ERROR_BUSY)) return rc;
    qx_log_ret_printf("Checking tDrive[%d] vmap for duplicates...\n", (int)td->num);
    int32_t n = qx_vmap_find_duplicates(td, td->maxpages);
    if (n > 0)
        qx_log_ret_printf("Duplicates found: %d\n. Check syslog for more details ...\n", (int)n);
    else if (n == 0)
        qx_log_ret_printf("No duplicates found\n");
    // qx_set_promote_stop also lets an idle failed drive through, so this can be reached with one;
    // its promotion must stay off.
    if (td->status != QX_TD_FAILED) restore_promote_switch(td);
    return n < 0 ? n : 0;
}

// Has two ways to check. While promotes are on and force is not given, the running scan is made to
// do the check and its findings are reported. Otherwise promotion is stopped and the map is
// checked directly from here.
int32_t check_vmap_all(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, 2, &td)) return rc;
    if (!cp->force && qx_stat_get(td->on)) {
        // A countdown of 0 makes the check due now. It must be set before the wait, which would
        // otherwise last until the check's normal turn.
        qx_stat_put(td->vmap_check_countdown, 0u);
        if (qx_wait_vmap_check(td, QX_CHECK_WAIT_ALL_MS)) {
            check_timed_out(td);
            return QX_ERROR_BUSY;
        }
        vmap_report(td, nullptr, cp->value);
        return 0;
    }
    if (int32_t rc = qx_set_promote_stop(td, QX_ERROR_BUSY)) return rc;
    // A failed check returns before the switch is put back, so promotion stays off on a map that
    // did not pass.
    if (int32_t rc = qx_ddf_vmap_check_tdisk(td, 1)) return rc;
    if (td->status != QX_TD_FAILED) restore_promote_switch(td);
    return 0;
}

int32_t check_vmap_quiet(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, 2, &td)) return rc;
    if (int32_t rc = qx_set_promote_stop(td, QX_ERROR_BUSY)) return rc;
    // The result is dropped on purpose of the code's answer: once promotion has stopped, this code
    // answers 0, and the switch comes back unless the drive is failed.
    qx_ddf_vmap_check_tdisk(td, 1);
    if (td->status != QX_TD_FAILED) restore_promote_switch(td);
    return 0;
}

int32_t check_vmap_member_now(tdisk* td, pdisk* pd) {
    if (int32_t rc = qx_set_promote_stop(td, QX_ERROR_BUSY)) return rc;
    qx_log_ret_printf("Checking tDrive[%d], pDrive[%d] vmap for errors...\n", (int)td->num, (int)pd->num);
    // Cleared first, so that the errors counted below belong to this check and not to an earlier
    // one.
    pd->vmap_chksum_errors = 0;
    int32_t miscompares = qx_vmap_check_tdisk(td, pd);
    if (miscompares)
        qx_log_ret_printf(" Error - vmap validation failed with %d miscompares\n", (int)miscompares);
    else
        qx_log_ret_printf("  Page table vmap values compared OK\n");
    if (pd->vmap_chksum_errors > 0)
        qx_log_ret_printf(" Error - vmap checksum fail [vdev=%xh, vpage=%llxh]\n", pd->vmap_vdev_sum,
                          (unsigned long long)pd->vmap_vpage_sum);
    if (pd->vmap_flags > 0) qx_log_ret_printf(" Warning - vmap flags are set...\n");
    // Promotion comes back only after a check without miscompares, checksum errors or flags. Any
    // one of them leaves it off, while the command itself still answers 0 and the reply lines
    // carry the findings.
    if (td->status != QX_TD_FAILED && miscompares == 0 && pd->vmap_chksum_errors == 0 && pd->vmap_flags == 0)
        restore_promote_switch(td);
    return 0;
}

int32_t check_vmap_member(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    int32_t rc = 0;
    // The member must be configured and belong to this very drive; the helper has already written
    // the reason and set `rc` when it returns null.
    pdisk* pd = qx_set_drive_member(cp, td, &rc);
    if (!pd) return rc;
    // Force checks from here with promotion stopped. Without it the check is left to the scan,
    // whatever the promote switch says.
    if (cp->force) return check_vmap_member_now(td, pd);
    qx_stat_put(td->vmap_check_countdown, 0u);
    if (qx_wait_vmap_check(td, QX_CHECK_WAIT_ONE_MS)) {
        check_timed_out(td);
        return QX_ERROR_BUSY;
    }
    vmap_report(td, pd, cp->value);
    return 0;
}

// Refuses while promotes are on and does not stop them itself, so the switch needs no restoring.
// The answer 0 says that the comparison ran, not that the maps agree.
int32_t verify_vmaps(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, 2, &td)) return rc;
    if (qx_stat_get(td->on)) {
        qx_log_ret_printf("Error, tDrive[%d]'s promotes are on - its page maps not checked\n", (int)td->num);
        qx_log_ret_printf("  The way: -s c=50 t=%d s=0 stops them, -s c=50 t=%d s=1 starts them again\n", (int)td->num,
                          (int)td->num);
        return QX_SET_PROMOTES_ON;
    }
    qx_ddf_verify_tdisk_vmaps(root(), td, td->num);
    qx_log_ret_printf("tDrive[%d]'s page maps checked against its members: the debug output has the result\n",
                      (int)td->num);
    return 0;
}

// A load that cannot be used: the map is not marked loaded and the errors are counted.
int32_t load_refused(tdisk* td) {
    // Both marks go together, so that no user of either one takes the map as usable.
    td->vmap_loaded = td->vmap_initialized = 0;
    qx_stat_or(root()->qx_zid_flags, QX_ZF_VMAP);
    return QX_ERROR_GENERIC;
}

// The read and the validation, inside the caller's hold of the metadata guard (they use the drive's map
// buffers). The validation's count in `validated`; a non-zero result stops the load.
int32_t read_member_map(qx_cmd_params* cp, tdisk* td, pdisk* pd, int32_t* validated) {
    zid* z = root();
    // Done before the read, so what was derived from the old map does not mix with the new one.
    qx_vmap_reset_rigidity(td);
    if (qx_read_metadata_vmap_held(td, pd) < 0) {
        qx_log_ret_printf("*** Error getting vmap data from pDrive[%d]\n", (int)pd->num);
        // With s=1 a failed read ends the load at once with a device error. With another value the
        // validation still runs, and its count decides whether the map is taken.
        if (cp->value == 1) {
            qx_stat_add(z->ddf_read, 1u);
            td->ddf_errors++;
            qx_stat_or(td->flags, QX_TDF_VMAP);
            pd->vmap_read_errors++;
            td->vmap_loaded = td->vmap_initialized = 0;
            return QX_ERROR_NODEV;
        }
    }
    qx_log_ret_printf("Checking vmaps for pDrive[%d]\n", (int)pd->num);
    *validated = qx_ddf_vmap_validate(td, pd, 1);
    return 0;
}

// Turns the validation's count into the load's outcome. Below 0 the validation could not be done,
// above 0 it found that many errors, and 0 still has to pass the checksum test. Each failure
// leaves its own count and flag on the drive before load_refused clears the loaded marks.
int32_t validated_map_result(tdisk* td, pdisk* pd, int32_t n) {
    zid* z = root();
    if (n < 0) {
        // A read or memory failure leaves nothing validated: the map must not be taken as loaded.
        qx_log_ret_printf("*** Error, read or memalloc error pDrive[%d]\n", (int)pd->num);
        td->ddf_errors++;
        qx_stat_or(td->flags, QX_TDF_VMAP);
        qx_stat_add(z->ddf_read, 1u);
        return load_refused(td);
    }
    if (n > 0) {
        qx_log_ret_printf("*** Error, vmap load errors - see syslog\n");
        td->flags_set = (uint32_t)n;
        qx_stat_or(td->flags, QX_TDF_VMAP_FLAGS);
        pd->p_vmap_error++;
        return load_refused(td);
    }
    // Checksum errors are kept on the member and not in `n`, so a count of 0 alone does not prove
    // the map good.
    if (pd->vmap_chksum_errors > 0) {
        qx_log_ret_printf("*** Error - pDrive[%d] tDisk[%d] vmap validation failed with checksum errors=%d\n",
                          (int)pd->num, (int)td->num, (int)pd->vmap_chksum_errors);
        td->vmap_chksum++;
        qx_stat_or(td->flags, QX_TDF_VMAP_CHKSUM);
        return load_refused(td);
    }
    // Reached only when all three tests have passed; no other place here marks a map as loaded.
    td->vmap_loaded = td->vmap_initialized = 1;
    qx_log_ret_printf("Loaded OK\n");
    return 0;
}

int32_t load_vmap(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, QX_DRIVE_CODE_OPTIONS, &td)) return rc;
    // Answers a bad d= without a line, before qx_set_drive_member would write one.
    if (cp->devicenum < 0 || cp->devicenum >= (int32_t)QX_MAX_PDISKS) return QX_SET_NO_PDISK;
    // Another drive's map loaded into this one would send its host I/O to the wrong pages.
    int32_t rc = 0;
    pdisk* pd = qx_set_drive_member(cp, td, &rc);
    if (!pd) return rc;
    zid* z = root();
    qx_log_ret_printf("Loading vmaps from pDrive[%d] @%llx => %u\n", (int)pd->num, (unsigned long long)pd->ddf_vmap_lba,
                      pd->ddf_vmap_bytelen);
    // One hold for the read and the validation: a guard busy elsewhere is answered before anything
    // changes, never taken for a read error.
    if (!qx_meta_guard_enter(z, QX_META_GUARD_WAIT_MS)) {
        qx_log_ret_printf("tDrive[%d] busy - try again\n", (int)td->num);
        return QX_ERROR_BUSY;
    }
    int32_t validated = 0;
    rc = read_member_map(cp, td, pd, &validated);
    // The guard is left before the result is looked at, so a failed read releases it too. The
    // bookkeeping that follows runs without it.
    qx_meta_guard_leave(z);
    return rc ? rc : validated_map_result(td, pd, validated);
}

// ---- online and offline -----------------------------------------------------------------------------------

int32_t bring_online(qx_cmd_params* cp) {
    // Runs its refusals from the cheapest to the most thorough and mounts last. The members are
    // marked as mounted only after the mount succeeded, so a failed attempt does not leave them
    // looking in use.
    tdisk* td;
    if (int32_t rc = take_drive(cp, 2, &td)) return rc;
    // A drive on a host LUN (degraded ones too) is never given a second one.
    if (qx_user_tdisk_serving(td)) {
        qx_log_ret_printf("Error, tDrive[%d] is currently online (status=%x, lun=%d)\n", (int)td->num, td->status,
                          (int)td->lun);
        return QX_SET_ALREADY_ONLINE;
    }
    // Force opens the way only for a failed drive. The map test below applies with force as well.
    if (td->status == QX_TD_FAILED && !cp->force) {
        qx_log_ret_printf("Error, tDrive[%d] is currently failed - use force to bring online (status=%x, lun=%d)\n",
                          (int)td->num, td->status, (int)td->lun);
        return QX_SET_CANNOT_ONLINE;
    }
    if (!qx_user_map_whole(td, "not brought online")) return QX_SET_CANNOT_ONLINE;
    if (qx_user_mount_tdisk_lun(td, 1)) return QX_SET_CANNOT_ONLINE;
    qx_set_tdisk_pdisks_config(td, QX_PDISKS_MOUNTED_CONFIG);
    return 0;
}

int32_t take_offline(qx_cmd_params* cp) {
    tdisk* td;
    if (int32_t rc = take_drive(cp, 2, &td)) return rc;
    // The dismount's own result is the answer; force is passed on and not judged here.
    return qx_dismount_tdisk(td, (int32_t)cp->force, 1);
}

// ---- a drive on a blank member ----------------------------------------------------------------------------

int32_t create_on_blank(qx_cmd_params* cp) {
    // Makes a new drive on one member. Without force the member must be bound and found blank. The
    // controller identity is taken first and given back on each failure after that point; on
    // success the metadata is written out.
    if (int32_t rc = qx_set_need_at_least(cp, 2)) return rc;
    zid* z = root();
    if (cp->devicenum < 0 || cp->devicenum >= (int32_t)QX_MAX_PDISKS) {
        qx_log_ret_printf("No pDrive %d\n", (int)cp->devicenum);
        return QX_SET_NO_PDISK;
    }
    pdisk* pd = &z->pdisks[cp->devicenum];
    if (!cp->force && pd->status != QX_PD_BOUND) {
        qx_log_ret_printf("Error, pdrive %d must be intialized first ...\n", (int)cp->devicenum);
        return QX_SET_WRONG_STATE;  // a refusal, not a creation
    }
    qx_diskpart_check_mbr(pd, 0, 1, 1);
    // What was there before is kept, because the creation runs under the product's controller and
    // a failure has to put the old one back.
    const qx_controller_kept kept = qx_user_take_product_controller(z);
    // Force sets the code to 1 and skips the blank test. Otherwise 0 means that the member is not
    // blank, and nothing is created.
    int32_t code = cp->force ? 1 : qx_check_single_device_drive(z, pd);
    qx_log_ret_printf("Creating Pellmor ... (force=%d, create_code=%d pd_state=%u  pd_legacy=%u)\n", (int)cp->force,
                      (int)code, pd->status, (unsigned)pd->legacy);
    int32_t rc = 0;
    if (code == 0) {
        qx_log_ret_printf("Error, cannot create as Pellmor is not completely blank...(mode=%u)\n", cp->mode_sel);
    } else if (qx_auto_create_tdrive(z, pd->num, cp->base, cp->value_hex, cp->init_mode, QX_CREATE_BOOT_IMAGE)) {
        // b= moves the fast tier's base, s= the split between the tiers.
        qx_printk_level("qx_setup: *** error creating pellmor\n");
        qx_log_ret_printf("Error creating tdrive...\n");
        rc = QX_SET_BAD_OPTION;
    }
    // Both failures meet here so that the controller is given back in one place: a member that is
    // not blank answers wrong state, a creation that failed answers bad option.
    if (code == 0 || rc != 0) {
        qx_user_give_back_controller(z, kept);
        return code == 0 ? QX_SET_WRONG_STATE : rc;
    }
    qx_printk_level("qx_setup: created pellmor ok!\n");
    qx_log_ret_printf("Create success!\n");
    if (cp->mode_sel == QX_HIDE_OWN_PATH) qx_wrap_hide_device(pd);
    // The drive exists by now, but the command answers 0 only if the metadata write succeeds too.
    return qx_set_overwrite_now(cp);
}

// Gives the same pair of preferences to the usable members of both tiers, then writes the metadata
// once for all of them.
int32_t set_secondary_prefs(qx_cmd_params* cp) {
    if (int32_t rc = qx_set_need_at_least(cp, 4)) return rc;
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_ERROR_INVALID;
    zid* z = root();
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        // A drive with only one tier has no device for the other, which is no error.
        if (!vd) continue;
        // The stored member count is also held to the size of the member table, so a count that is
        // too large cannot run past it.
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) {
                qx_printk_level("qx_user: tDisk[%d] tier %u member %u not found - skipped\n", (int)td->num, tier, m);
                continue;
            }
            // Slots without a real member are passed over and get no reply line.
            if (pd->status == QX_PD_UNUSED || pd->status == QX_NONE) continue;
            // b= gives the first preference and s= the second, each cut to 32 bits.
            pd->secondary_pref[0] = (uint32_t)cp->base;
            pd->secondary_pref[1] = (uint32_t)cp->value_hex;
            qx_log_ret_printf("Updated pdrive[%u] secondary prefs=[%Xh, %Xh]\n", (unsigned)pd->num, pd->secondary_pref[0],
                              pd->secondary_pref[1]);
        }
    }
    return qx_set_overwrite_now(cp);
}

// ---- region groups ------------------------------------------------------------------------------------------

int32_t rgngp_usage(bool define) {
    qx_log_ret_printf(define ? "Error, incorrect params - need c= t= r= s= e=\n" : "Error, incorrect params - need c= t= r=\n");
    qx_log_ret_printf("Usage:\n");
    qx_log_ret_printf("  t - tdisk number\n");
    qx_log_ret_printf("  r - region group id\n");
    if (define) {
        qx_log_ret_printf("  s - starting LBA\n");
        qx_log_ret_printf("  e - ending LBA\n");
    }
    return QX_ERROR_INVALID;
}

int32_t region_group(qx_cmd_params* cp) {
    // Code 200 defines a group and takes exactly five options; 201 clears one and takes exactly
    // three. The flag picks both the count and the usage text.
    bool define = cp->set_code == 200;
    if (qx_set_need_exactly(cp, define ? QX_RGNGP_DEFINE_OPTIONS : QX_RGNGP_CLEAR_OPTIONS)) return rgngp_usage(define);
    tdisk* td = qx_set_lookup(cp);
    if (!td) {
        qx_log_ret_printf("Error, Bad tdisk number %d\n", (int)cp->tnum);
        return QX_SET_NO_TDISK;
    }
    // Tested before either branch, because clearing and defining both address the group by this
    // number.
    if (cp->region >= QX_RGNGP_COUNT) {
        qx_log_ret_printf("Error, Region group id %d out of range\n", (int)cp->region);
        return QX_ERROR_INVALID;
    }
    if (!define) {
        qx_rgngp_clear(td, cp->region);
        qx_log_ret_printf("Cleared region group %d\n", (int)cp->region);
        return 0;
    }
    int32_t rc = qx_rgngp_define(cp->start_lba, cp->end_lba, td, cp->region);
    // The switch only chooses the reply line. The result is returned as it came, also for a code
    // that has no line here.
    switch (rc) {
    case QX_RGNGP_END_BEFORE_START: qx_log_ret_printf("Error, specified end lba less than specified start lba\n"); break;
    case QX_RGNGP_TOO_FEW_PAGES: qx_log_ret_printf("Error, Region group requires at least %d pages\n", (int)td->numpr); break;
    case QX_RGNGP_PAST_END: qx_log_ret_printf("Error, end lba %u past end of tiered disk\n", (unsigned)cp->end_lba); break;
    case 0:
        qx_log_ret_printf("Wrote region group %d => start lba=%u, end lba=%u\n", (int)cp->region, (unsigned)cp->start_lba,
                          (unsigned)cp->end_lba);
        break;
    default: break;
    }
    return rc;
}

}  // namespace

namespace {

// A minimum of 0 options, no look-up and no range check let the dispatcher's steps pass any line
// through to the routine. The routine gets no drive from the row and must find its own.
#define ROW(code, fn) {code, 0, QX_COUNT_AT_LEAST, 0, QX_RANGE_NONE, 0, 0, qx_set_by_line<fn>, nullptr}

// Each routine checks its own option count and finds its own drive.
constexpr qx_set_row kRows[] = {
    ROW(66, set_eboot_prep),        ROW(82, set_vmap_init_entry),  ROW(87, set_init_mode),
    ROW(88, set_detach_mode),       ROW(89, set_detach_counters),  ROW(90, rewrite_counters),
    ROW(91, find_duplicates),       ROW(92, convert_mode),         ROW(94, check_vmap_all),
    ROW(95, check_vmap_quiet),      ROW(96, check_vmap_member),    ROW(120, bring_online),
    ROW(121, take_offline),         ROW(124, set_system_name),     ROW(126, set_load_on_error),
    ROW(145, set_transfer_size),    ROW(146, set_base_page),       ROW(149, set_page_size),
    ROW(170, set_inquiry),          ROW(171, set_inquiry),         ROW(172, set_inquiry),
    ROW(173, set_inquiry),          ROW(175, set_vmap_lock),       ROW(183, set_disk_type),
    ROW(188, set_linear_mode),      ROW(189, set_linear_counters), ROW(200, region_group),
    ROW(201, region_group),         ROW(233, set_single_tier),     ROW(240, verify_vmaps),
    ROW(241, load_vmap),            ROW(244, set_slow_detach),     ROW(245, set_create_time),
    ROW(246, create_on_blank),      ROW(249, set_secondary_prefs),
};
// Checked when compiling: a code added or removed here without the same change in the code table
// stops the build.
static_assert(qx_set_rows_match(kRows, QX_FAM_TDISK), "the rows are the code table's");

#undef ROW

}  // namespace

// Hands out the table together with its length, taken from the array itself so that it follows
// added rows.
const qx_set_row* qx_set_tdisk_rows(uint32_t* count) {
    *count = (uint32_t)(sizeof kRows / sizeof kRows[0]);
    // The rows are constant and last as long as the program, so the caller may keep the pointer
    // and must not free it.
    return kRows;
}
