// Set codes of tier devices, host LUNs and members, and the test and diagnostic codes.
//
// Contract: the dispatcher has checked the device number's range and, from each code's row (below), the
// option count. Member settings change the member's record in memory; the rows that end in an overwrite
// save all metadata at once. A refused value changes nothing and answers non-zero. Test codes are trusted callers: they overwrite
// state the engine keeps itself and write straight to members, so they are never run on a drive with I/O
// in flight.
#include <cstring>

#include "qx_autodrive.h"
#include "qx_config.h"
#include "qx_convert.h"
#include "qx_ddf.h"
#include "qx_ddf_init.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_hlun.h"
#include "qx_hotplug.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_moves.h"
#include "qx_quiesce.h"
#include "qx_remap.h"
#include "qx_reports.h"
#include "qx_set.h"
#include "qx_set_rows.h"
#include "qx_teardown.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

#define QX_NO_DEVICE (-1)
#define QX_DISK_NUMBER_CODE 9
#define QX_ADD_DISK_CODE 28
#define QX_DISK_NAME_CODE 29
#define QX_SCSI_ADDR_MAX 126u
#define QX_HLUN_SYSNAME_MAX 39u  // characters; the field keeps its terminator
#define QX_REMAP_THRESHOLD_BYTES 0x8000000ull  // 128 MiB kept between the remap base and the data end
#define QX_PERF_BLOCKS 8u
#define QX_PERF_CHECK_MAX_MS 60000u
#define QX_FILL_MAX_SECTORS 128u
#define QX_MEMBER_XFER_MIN 4096u     // bytes
#define QX_MEMBER_XFER_MAX 2097152u
#define QX_VMAP_FLAG_MAX 15u
#define QX_TDISK_SLOT_MAX 6u
#define QX_INIT_TO_FAST 10u
#define QX_INIT_TO_SLOW 6u
#define QX_INJECT_MAX 12u
#define QX_FAIL_MODE_MAX 7u
#define QX_ACTIVITY_MODE_MAX 10u
#define QX_DDF_SHIFT_MAX 16u

namespace {

zid* root() { return qx_global_zid; }

bool has_device(const qx_cmd_params* cp) { return cp->devicenum >= 0 && cp->devicenum < (int32_t)QX_MAX_PDISKS; }
pdisk* device(const qx_cmd_params* cp) { return has_device(cp) ? &root()->pdisks[cp->devicenum] : nullptr; }
bool has_name(const qx_cmd_params* cp) { return cp->name_len > 0 && cp->name[0] != 0; }
uint32_t name_len(const qx_cmd_params* cp) {
    return cp->name_len < QX_CMD_NAME_BYTES ? cp->name_len : QX_CMD_NAME_BYTES - 1;
}

// A text field of a member: the given name cut to the field and blank padded, as the device's own
// identity is kept.
void set_text(char* field, uint32_t width, const qx_cmd_params* cp) {
    uint32_t n = name_len(cp);
    qx_copy_blank_padded(cp->name, field, n < width ? n : width, width);
}

// Characters of the given name that a field of `width` keeps.
int shown_len(const qx_cmd_params* cp, uint32_t width) {
    uint32_t n = name_len(cp);
    return (int)(n < width ? n : width);
}

int32_t out_of_range_line() {
    qx_log_ret_printf("Error, device num out of range\n");
    return QX_ERROR_INVALID;
}

uint64_t capacity_sectors(const pdisk* pd) { return pd->raw_size; }
void set_capacity(pdisk* pd, uint64_t sectors) { pd->raw_size = pd->avail_size = sectors; }
uint32_t logical_size(const pdisk* pd) { return pd->logical_sectsize ? pd->logical_sectsize : pd->secsize; }

// log2 of a sector-size ratio; 0 when the new size is not larger (or nothing is known yet).
uint32_t ratio_shift(uint32_t larger, uint32_t smaller) {
    if (smaller == 0) return 0;
    uint32_t ratio = larger / smaller;
    return ratio > 1 ? qx_ilog2(ratio) : 0;
}

bool sector_size_ok(uint32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096 || s == 8192; }

// ---- member identity and address ----------------------------------------------------------------------

int32_t set_identity(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return out_of_range_line();
    const int d = cp->devicenum;
    const char* shown = cp->name;
    switch (cp->set_code) {
    case 10:
        set_text(pd->vendor, sizeof pd->vendor, cp);
        qx_log_ret_printf("Set pDrive[%d] vendor to %.*s\n", d, shown_len(cp, sizeof pd->vendor), shown);
        break;
    case 11:
        set_text(pd->product, sizeof pd->product, cp);
        qx_log_ret_printf("Set pDrive[%d] productid to %.*s\n", d, shown_len(cp, sizeof pd->product), shown);
        break;
    case 12:
        set_text(pd->rev, sizeof pd->rev, cp);
        qx_log_ret_printf("Set pDrive[%d] productrev to %.*s\n", d, shown_len(cp, sizeof pd->rev), shown);
        break;
    default:
        set_text(pd->serialnum, sizeof pd->serialnum, cp);
        qx_log_ret_printf("Set pDrive[%d] serialnum to %.*s\n", d, shown_len(cp, sizeof pd->serialnum), shown);
        break;
    }
    return 0;
}

int32_t set_scsi_number(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    if (cp->value > QX_SCSI_ADDR_MAX) {
        qx_log_ret_printf("Error, bad value %u - a SCSI address part is 0 to %u - nothing done\n", cp->value,
                          (unsigned)QX_SCSI_ADDR_MAX);
        return QX_ERROR_INVALID;
    }
    pd->scsi_addr[cp->set_code - 20] = cp->value;
    qx_log_ret_printf("Set pDrive[%d] SCSI address part %d to %u\n", (int)cp->devicenum, (int)(cp->set_code - 20),
                      cp->value);
    return 0;
}

// Names the one member at a SCSI address; several or none change nothing.
int32_t name_by_scsi_address(qx_cmd_params* cp) {
    zid* z = root();
    int32_t found = -1;
    uint32_t matches = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        const pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_UNUSED || memcmp(pd->scsi_addr, cp->s_list, sizeof pd->scsi_addr) != 0) continue;
        found = (int32_t)p;
        matches++;
    }
    if (matches != 1) {
        const char* line = matches == 0 ? "  * No SCSI ID match found - no changes made to device name\n"
                                        : "  * Multiple SCSI ID matches found - no changes made to device name\n";
        qx_log_ret_printf("%s", line);
        qx_printk_level("%s", line);
        return QX_ERROR_INVALID;
    }
    pdisk* pd = &z->pdisks[found];
    set_text(pd->name, sizeof pd->name, cp);
    pd->name_set = 1;
    qx_log_ret_printf("Set pDrive[%d] device name to %.*s\n", (int)found, shown_len(cp, sizeof pd->name), cp->name);
    return 0;
}

int32_t set_device_name(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) {
        qx_log_ret_printf("Error, pDrive number %d out of range\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    if (pd->status == QX_PD_UNPLUGGED && !cp->force) {
        qx_log_ret_printf("Cannot set device name field as disk is missing\n");
        return QX_SET_MISSING_PDISK;
    }
    set_text(pd->name, sizeof pd->name, cp);
    qx_log_ret_printf("Set pDrive[%d] device name to %.*s\n", (int)cp->devicenum, shown_len(cp, sizeof pd->name),
                          cp->name);
    return 0;
}

// The member named by n= (error line 29 when unknown) or by d= (error line 9 when outside the table).
pdisk* named_or_numbered(qx_cmd_params* cp) {
    if (has_name(cp)) {
        int32_t p = qx_user_pdisk_by_name(root(), cp->name);
        if (p >= 0) return &root()->pdisks[p];
        qx_log_ret_error(QX_DISK_NAME_CODE, -1, "Disk name not recognized");
        return nullptr;
    }
    if (pdisk* pd = device(cp)) return pd;
    qx_log_ret_error(QX_DISK_NUMBER_CODE, -1, "Disk number not recognized");
    return nullptr;
}

int32_t clear_member_meta(qx_cmd_params* cp) {
    qx_printk_level("qx_user: CLEAR META DISK command: d=%d %s s=%u\n", (int)cp->devicenum, cp->name, cp->value);
    if (has_name(cp)) {
        qx_log_ret_printf("Clearing metadata on %s ...\n", cp->name);
        qx_printk_level("qx_user: Clearing disk %s\n", cp->name);
    } else {
        qx_log_ret_printf("Clearing metadata on pdisk %d ...\n", (int)cp->devicenum);
        qx_printk_level("qx_user: Clearing disk %d\n", (int)cp->devicenum);
    }
    pdisk* pd = named_or_numbered(cp);
    if (!pd) return QX_ERROR_INVALID;
    // The eraser leaves an unplugged member's records unless forced: not reported as cleared.
    if (pd->status == QX_PD_UNPLUGGED && !cp->force) {
        qx_log_ret_printf("Error, pDrive[%d] is unplugged: its records are left as they are - with f they are cleared\n",
                          (int)pd->num);
        return QX_ERROR_INVALID;
    }
    // A clear that failed is not reported as done: the member keeps its status.
    if (int32_t rc = qx_ddf_clear_meta(root(), pd, cp->value); rc < 0) {
        qx_log_ret_printf("*** Error %d clearing metadata on pdisk[%d]\n", (int)rc, (int)pd->num);
        return rc;
    }
    pd->status = QX_PD_BOUND;
    qx_log_ret_printf("Cleared metadata on pdisk[%d]\n", (int)pd->num);
    return 0;
}

int32_t set_legacy(qx_cmd_params* cp) {
    zid* z = root();
    if (cp->force && cp->devicenum == QX_NO_DEVICE && !has_name(cp) && cp->param_count == 2) {
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
            pdisk* pd = &z->pdisks[p];
            if (pd->status == QX_PD_UNUSED) continue;
            pd->legacy = (uint8_t)cp->value;
            qx_log_ret_printf("Set pDrive[%d] legacy mode to %d\n", (int)p, (int)cp->value);
        }
        return 0;
    }
    if (cp->param_count != 3) {
        qx_log_ret_printf("Error, insufficient params - need c= d= s= or c= s= f (all)\n");
        return QX_ERROR_INVALID;
    }
    pdisk* pd = named_or_numbered(cp);
    if (!pd) return QX_ERROR_INVALID;
    if (cp->value > 1) {
        qx_log_ret_printf("Error, incorrect value, not 0,1\n");
        return QX_ERROR_INVALID;
    }
    pd->legacy = (uint8_t)cp->value;
    qx_log_ret_printf("Set pDrive[%d] legacy mode to %d\n", (int)pd->num, (int)cp->value);
    return 0;
}

int32_t add_member(qx_cmd_params* cp) {
    qx_printk_level("qx_user: ADD DISK command: d=%d %s\n", (int)cp->devicenum, cp->name);
    if (cp->devicenum >= 0)
        qx_printk_level("to device number %d\n", (int)cp->devicenum);
    else
        qx_printk_level("to next available pdisk slot\n");
    qx_pdisk_add_desc desc;
    memset(&desc, 0, sizeof desc);
    desc.device_number = cp->devicenum >= 0 ? (uint32_t)cp->devicenum : QX_ADD_FIRST_FREE;
    uint32_t n = name_len(cp);
    memcpy(desc.name, cp->name, n < sizeof desc.name - 1 ? n : sizeof desc.name - 1);
    int32_t rc = qx_ddf_add_pdisk_to_controller(root(), &desc, 1);
    if (rc < 0) {
        qx_printk_level("qx_user: add disk failed error=%d\n", (int)rc);
        qx_log_ret_error(QX_ADD_DISK_CODE, -1, "Add Disk Failed");
        return QX_ERROR_INVALID;
    }
    qx_user_show_config_counts(root());
    return 0;
}

int32_t unplug_member(qx_cmd_params* cp) {
    zid* z = root();
    qx_printk_level("qx_user: UNPLUG DISK command: d=%d %s\n", (int)cp->devicenum, cp->name);
    pdisk* pd = device(cp);
    if (!pd && cp->devicenum == QX_NO_DEVICE && has_name(cp)) {
        int32_t p = qx_user_pdisk_by_name(z, cp->name);
        if (p >= 0) pd = &z->pdisks[p];
    }
    if (!pd || pd->status == QX_PD_UNUSED) {
        qx_printk_level("Error, pDisk%d %s not found when attempting removal\n", (int)cp->devicenum, cp->name);
        return QX_ERROR_INVALID;
    }
    z->user_rescan = 1;
    qx_ddf_unplug_pdisk(z, pd);
    z->user_rescan = 0;
    return 0;
}

// ---- member geometry and size --------------------------------------------------------------------------

int32_t set_logical_sector_size(pdisk* pd, uint32_t s) {
    int d = (int)pd->num;
    pd->ddf_sectsize_shift = ratio_shift(s, logical_size(pd));
    pd->p2l_shift = 0;
    pd->secsize = pd->logical_sectsize = (uint16_t)s;
    pd->addr_shift = (uint16_t)qx_ilog2(s);
    set_capacity(pd, pd->maxaddr >> pd->addr_shift);
    pd->p_sectsize = (uint16_t)s;
    qx_log_ret_printf("pDrive[%d] physical sector size set to %u (0x%x)\n", d, s, s);
    qx_log_ret_printf("pDrive[%d] logical sector size set to %u (0x%x)\n", d, s, s);
    qx_log_ret_printf("pDrive[%d] ddf sector shift set to %u\n", d, pd->ddf_sectsize_shift);
    qx_log_ret_printf("New LBA size now %llu (0x%llx)\n", (unsigned long long)capacity_sectors(pd),
                      (unsigned long long)capacity_sectors(pd));
    return 0;
}

int32_t set_geometry(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    const uint32_t s = cp->value;
    const int d = cp->devicenum;
    switch (cp->set_code) {
    case 112:
    case 113:
        if (!sector_size_ok(s)) {
            qx_log_ret_printf("Bad sector size parameter %u (512, 1024, 2048, 4096, 8192)\n", s);
            return QX_ERROR_INVALID;
        }
        if (cp->set_code == 112) {
            // Requests reach the device in its own sectors: metadata laid out in other ones cannot be written.
            if (s != pd->secsize) {
                qx_log_ret_printf("Error, pDrive[%d]'s device reads and writes %u-byte sectors - sector size %u not set\n",
                                  d, (unsigned)pd->secsize, s);
                qx_log_ret_printf("  The way: %u-byte sectors are a device of them; pDrive[%d] keeps its %u (-g c=9 lists "
                                  "the members)\n",
                                  s, d, (unsigned)pd->secsize);
                return QX_ERROR_INVALID;
            }
            return set_logical_sector_size(pd, s);
        }
        pd->p_sectsize = (uint16_t)s;
        pd->p2l_shift = (uint16_t)ratio_shift(s, logical_size(pd));
        qx_log_ret_printf("pDrive[%d] physical sector size set to %u (0x%x)\n", d, s, s);
        return 0;
    case 114:
        if (s != 1 && s != 2 && s != 4 && s != 8 && s != 16) {
            qx_log_ret_printf("Bad sector shift parameter %u (1,2,4,8 or 16)\n", s);
            return QX_ERROR_INVALID;
        }
        pd->sector_ratio = (uint16_t)s;
        qx_log_ret_printf("pDrive[%d] sector ratio set to %d\n", d, (int)s);
        return 0;
    case 115:
        if (s > QX_DDF_SHIFT_MAX) {
            qx_log_ret_printf("Bad sector ddf shift parameter %u (0-16)\n", s);
            return QX_ERROR_INVALID;
        }
        pd->ddf_sectsize_shift = s;
        qx_log_ret_printf("pDrive[%d] ddf sector ratio set to %d\n", d, (int)s);
        return 0;
    default:
        pd->exclude = s;
        qx_log_ret_printf("pDrive[%d] base page exclude set to %d\n", d, (int)s);
        return 0;
    }
}

// Force moves the end of a member that holds this engine's records and no tier device (the guard keeps
// the line off a member with one); a member of any other status but 0 keeps the size its device gives it,
// forced or not, and the refusal names what it is.
int32_t size_refused(const pdisk* pd, int d, bool force) {
    const bool records = pd->status == QX_PD_INITIALISED || pd->status == QX_PD_CONFIGURED;
    if (pd->status == QX_PD_BOUND || (records && force)) return 0;
    if (pd->status == QX_PD_CONFIGURED) {
        qx_log_ret_printf(
            "Error, pDrive is configured. Can only change size if not configured. Use force to override.\n");
    } else if (records) {
        qx_log_ret_printf("Error, pDrive[%d] holds its records (status %Xh) - size not changed\n", d, pd->status);
        qx_log_ret_printf("  The way: the same line with f, or -s c=4 d=%d clears the records first\n", d);
    } else {
        const char* what = pd->status == QX_PD_UNUSED         ? "not in use"
                           : pd->status == QX_PD_UNPLUGGED    ? "unplugged"
                           : pd->status == QX_PD_ERROR_FAILED ? "failed"
                           : pd->status == QX_PD_FOREIGN      ? "a member of a foreign volume"
                                                              : "no member this engine lays out";
        qx_log_ret_printf("Error, pDrive[%d] is %s (status %Xh) - its size is its device's, not changed\n", d, what,
                          pd->status);
        qx_log_ret_printf("  The way: a size is set on a member of status 0 (-g c=9 shows each member's)\n");
    }
    return QX_ERROR_INVALID;
}

int32_t set_size(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    if (const int32_t rc = size_refused(pd, (int)cp->devicenum, cp->force != 0)) return rc;
    uint64_t old = capacity_sectors(pd), s = cp->value_hex;
    if (s > old) {
        qx_log_ret_printf("Bad size parameter\n");
        return QX_ERROR_INVALID;
    }
    set_capacity(pd, s);
    pd->maxaddr = s << pd->addr_shift;
    qx_log_ret_printf("pDrive[%d] size changed from 0x%llx to 0x%llx (%llu) sectors\n", (int)cp->devicenum,
                      (unsigned long long)old, (unsigned long long)s, (unsigned long long)s);
    return 0;
}

// ---- member switches ----------------------------------------------------------------------------------

// The member's controller record rebuilt from its settings and written, under the metadata guard.
int32_t write_member_controller(zid* z, pdisk* pd) {
    if (!qx_meta_guard_enter(z, QX_META_GUARD_WAIT_MS)) return QX_ERROR_BUSY;
    qx_ddf_init_controller_meta(z, pd, static_cast<ddf_controller*>(z->ddf_controller));
    int32_t rc = qx_ddf_write_controller(z, pd, z->ddf_buf);
    qx_meta_guard_leave(z);
    return rc;
}

int32_t set_allow_crc_errors(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    // The setting lives in the member's controller record: a member without metadata has none to hold it.
    if (!qx_ddf_member_holds_metadata(pd)) {
        qx_log_ret_printf("Error, pDrive[%d] has no metadata to hold the setting (status %Xh)\n", (int)cp->devicenum,
                          pd->status);
        return QX_ERROR_INVALID;
    }
    uint32_t old = pd->load_on_crc_error;
    pd->load_on_crc_error = (uint8_t)cp->value;
    qx_log_ret_printf("Set pDrive[%d] allow CRC errors %d (old value = %d)\n", (int)cp->devicenum,
                      (int)pd->load_on_crc_error, (int)old);
    qx_log_ret_printf("Updating metadata on disk ...\n");
    if (write_member_controller(root(), pd) < 0) {
        qx_log_ret_printf("*** Error updating metadata\n");
        return QX_ERROR_INVALID;
    }
    return 0;
}

int32_t set_visible(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    pd->visible_to_host = (uint8_t)cp->value;
    qx_log_ret_printf("pDrive[%d] visible host bit set to %u\n", (int)cp->devicenum, cp->value);
    int32_t rc = qx_set_overwrite_now(cp);
    if (cp->mode_sel == 1 && cp->value == 0) qx_wrap_hide_device(pd);
    if (cp->mode_sel == 1 && cp->value == 1) qx_wrap_unhide_device(pd);
    return rc;
}

int32_t set_mount_bit(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    if (pd->status != QX_PD_INITIALISED) {
        qx_log_ret_printf("pDrive[%d] mount bit NOT set as status is %Xh\n", (int)cp->devicenum, pd->status);
        return QX_SET_WRONG_STATE;
    }
    pd->ddf_mount = (uint8_t)cp->value;
    qx_log_ret_printf("pDrive[%d] mount bit set to %u\n", (int)cp->devicenum, cp->value);
    return qx_set_overwrite_now(cp);
}

int32_t set_remap_mode(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    pd->ddf_remap = (uint8_t)cp->mode_sel;
    pd->remap_tresh = cp->value_hex;
    pd->remap_off = cp->base;
    qx_log_ret_printf("pDrive[%d] remap mode set to %u: base offset=%llXh threshold=%llXh\n", (int)cp->devicenum,
                      (unsigned)pd->ddf_remap, (unsigned long long)pd->remap_off, (unsigned long long)pd->remap_tresh);
    return qx_set_overwrite_now(cp);
}

// Remap conversion: the data end less one remap page and the 128 MiB threshold becomes the remap base.
// The page size divides the usable end, so a page size of 0 is refused before anything changes, and so
// is a member too small to hold the threshold and one page.
int32_t remap_convert(qx_cmd_params* cp) {
    zid* z = root();
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    if (pd->status != QX_PD_BOUND && pd->status != QX_PD_INITIALISED) {
        qx_log_ret_printf("Error - pdisk must be state 0 or 1\n");
        return QX_SET_WRONG_STATE;
    }
    uint64_t page = pd->page_sectors ? pd->page_sectors : (uint64_t)(z->default_page_size >> pd->addr_shift);
    uint64_t threshold = QX_REMAP_THRESHOLD_BYTES >> pd->addr_shift;
    uint64_t meta = (uint64_t)z->default_max_metadata_size >> pd->addr_shift;
    uint64_t usable = capacity_sectors(pd) > meta ? capacity_sectors(pd) - meta : 0;
    uint64_t configured = page ? usable - usable % page : 0;
    if (cp->value != 0 && page == 0) return qx_set_bad_value(0);
    if (cp->value != 0 && configured < page + threshold + page) return qx_set_bad_value(cp->value);
    pd->ddf_remap_con = (uint8_t)cp->value;
    qx_log_ret_printf("pDrive[%d] remap_convert bit set to %u\n", (int)cp->devicenum, cp->value);
    if (cp->value == 0) return qx_set_overwrite_now(cp);
    pd->remap_tresh = threshold;
    if (pd->split_lba == 0) qx_single_device_split(z, pd);
    pd->page_sectors = (uint32_t)page;
    pd->remap_off = configured - page - threshold;
    qx_log_ret_printf("pDrive[%d] remap params set to: base offset=%llXh threshold=%llXh\n", (int)cp->devicenum,
                      (unsigned long long)pd->remap_off, (unsigned long long)pd->remap_tresh);
    qx_log_ret_printf("pDrive[%d] reserve area LBA start: %llXh sectors\n", (int)cp->devicenum,
                      (unsigned long long)(pd->remap_off - page));
    return qx_set_overwrite_now(cp);
}

// Why a relocation off a member (253) did not run, and the way to one that does.
int32_t relocation_refused(const pdisk* pd, int32_t rc) {
    const int d = (int)pd->num;
    if (rc == QX_MOVE_OUT_OF_RANGE) {
        qx_log_ret_printf("Error, pDrive[%d] has no relocation set up - nothing moved\n", d);
        qx_log_ret_printf("  The way: -s c=252 d=%d s=1 sets it up, then -s c=253 d=%d moves the data\n", d, d);
    } else if (rc == QX_ERROR_BUSY) {
        qx_log_ret_printf("Error, the metadata of pDrive[%d] is busy - nothing moved, try again\n", d);
    } else {
        qx_log_ret_printf("Error, pDrive[%d] failed a read or write of the relocation - its data is back in place\n", d);
    }
    return rc;
}

int32_t member_setting(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    const int d = cp->devicenum;
    const uint32_t s = cp->value;
    const bool line_if_missing = cp->set_code == 37 || cp->set_code == 39 || cp->set_code == 117 ||
                                 cp->set_code == 118 || cp->set_code == 163;
    if (!pd) return line_if_missing ? out_of_range_line() : QX_ERROR_INVALID;
    switch (cp->set_code) {
    case 33:
        if (s > 1) return qx_set_bad_value(s);
        pd->meta_present = s;
        qx_log_ret_printf("Set pDrive[%d] metadata present to %u\n", d, s);
        break;
    case 37:
        pd->scsi_type = (uint8_t)s;
        pd->ddf_type = (pd->ddf_type & 0xFFFu) | ((s & 0xFFu) << 12);
        qx_log_ret_printf("Set pDrive[%d] disk type to %d\n", d, (int)s);
        break;
    case 39:
        pd->media = (uint16_t)s;
        qx_log_ret_printf("Set pDrive[%d] disk media rate to %u\n", d, (unsigned)pd->media);
        break;
    case 117:
        pd->major = s & 0xFFu;
        qx_log_ret_printf("Set pDrive[%d] disk major ID to %d\n", d, (int)pd->major);
        break;
    case 118:
        pd->minor = s & 0xFFu;
        qx_log_ret_printf("Set pDrive[%d] disk minor ID to %d\n", d, (int)pd->minor);
        break;
    case 163:
        pd->trim = (uint8_t)s;
        qx_log_ret_printf("Set pDrive[%d] trim support to %d\n", d, (int)pd->trim);
        break;
    case 164:
        pd->vmap_error_threshold = s;
        qx_log_ret_printf("Set pDrive[%d] vmap error threshold to %u\n", d, s);
        break;
    case 165:
        // Host requests reach the member in pieces of at most this size: whole sectors of a sane size, or 0
        // for the engine's default.
        if (s != 0 && (s < QX_MEMBER_XFER_MIN || s > QX_MEMBER_XFER_MAX || logical_size(pd) == 0 ||
                       s % logical_size(pd) != 0))
            return qx_set_bad_value(s);
        pd->max_transfer_size = s;
        qx_log_ret_printf("pDrive[%d] max transfer size set to %u\n", d, s);
        break;
    case 169:
        pd->vmapcnt_off_mode = s;
        qx_log_ret_printf("pDrive[%d] DDF VMAP-CNT offset flag set to %u\n", d, s);
        break;
    case 253:
        if (int32_t rc = qx_promote_relocate_pdisk(root(), pd); rc != 0) {
            qx_log_ret_printf("Error code %d ...\n", (int)rc);
            return relocation_refused(pd, rc);
        }
        qx_log_ret_printf("pDrive[%d] data relocated to its remap area\n", d);
        break;
    case 254:
        pd->secondary_pref[0] = (uint32_t)cp->base;
        pd->secondary_pref[1] = (uint32_t)cp->value_hex;
        qx_log_ret_printf("Updated pdrive[%u] secondary prefs=[%Xh, %Xh]\n", (unsigned)d, pd->secondary_pref[0],
                          pd->secondary_pref[1]);
        return qx_set_overwrite_now(cp);
    default:  // 416
        pd->ddf_vmap_cnt_disable = s;
        qx_log_ret_printf("pDrive[%d] disable VMAP/CNT update bit set to %u\n", d, s);
        break;
    }
    return 0;
}

// The member's pointers are placed for the drive's page count only when the placing succeeds: tried on a
// copy first, so that a map that does not fit leaves the member's metadata where it was, and the failure
// is the command's answer.
int32_t convert_pointers(qx_cmd_params* cp) {
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_SET_NO_TDISK;
    pdisk* pd = device(cp);
    if (!pd) return QX_SET_NO_PDISK;
    // A member's page-map pointers are its own drive's: placed for another drive, they would point the
    // member's drive at a map of another size at the next metadata write.
    if (!qx_tdisk_holds_member(root(), td, pd)) {
        qx_log_ret_printf("*** Error, pDrive[%d] holds no tier device of tDrive[%d]\n", (int)pd->num, (int)td->num);
        return QX_ERROR_INVALID;
    }
    pdisk trial = *pd;
    int32_t rc = qx_convert_metadata_pointers(&trial, td);
    if (rc == QX_ERROR_METADATA_GUARD)
        qx_log_ret_printf("*** Error, tDrive[%d] page map does not fit the metadata of pDrive[%d]\n", (int)td->num,
                          (int)pd->num);
    else if (rc < 0)
        qx_log_ret_printf("*** Error %d placing the metadata of pDrive[%d]\n", (int)rc, (int)pd->num);
    if (rc < 0) return rc;
    rc = qx_convert_metadata_pointers(pd, td);
    if (rc == 0)
        qx_log_ret_printf("pDrive[%d] metadata pointers placed for tDrive[%d]'s page map\n", (int)pd->num, (int)td->num);
    return rc;
}

// ---- host LUNs ----------------------------------------------------------------------------------------

int32_t mount_vdisk(qx_cmd_params* cp) {
    zid* z = root();
    if (cp->vnum >= QX_MAX_VDISKS) {
        qx_log_ret_printf("Error, bad vDrive number %d\n", (int)cp->vnum);
        return QX_ERROR_INVALID;
    }
    vdisk* vd = &z->vdisks[cp->vnum];
    if (vd->config != QX_VD_CONFIG_STANDALONE || vd->status != QX_VD_STATUS_OK) {
        qx_log_ret_printf("Error, vDrive[%d] not in standalone mode (config=%x status=%x, lun=%d)\n", (int)cp->vnum,
                          vd->config, vd->status, (int)vd->lun);
        // A device already on its LUN keeps its mount byte: cleared, the next metadata write would leave it
        // off the host at the next start, for a line that was refused.
        if (vd->status != QX_VD_STATUS_MOUNTED) vd->mount = 0;
        return QX_SET_WRONG_STATE;
    }
    // The shared mount gives the slot and the count back when the registration fails.
    if (int32_t rc = qx_user_mount_vdisk_lun(vd); rc != 0) return rc;
    vd->mount = 1;
    if (qx_ddf_update_vdisk_config(z, cp->vnum) != 0) {
        qx_log_ret_printf("*** Error updating vdrive metadata\n");
        return QX_ERROR_INVALID;
    }
    if (qx_ddf_update_controller(z, z->ddf_buf) != 0) {
        qx_log_ret_printf("*** Error updating control metadata\n");
        return QX_ERROR_INVALID;
    }
    // Every member's VD entries say the device is shown: a start whose members holding it come on a later
    // controller keeps its place in the LUN order by number.
    if (int32_t rc = qx_set_scan_update(); rc != 0) {
        qx_log_ret_printf("*** Error recording vDrive[%d] as shown on every member\n", (int)cp->vnum);
        return rc;
    }
    return 0;
}

int32_t vdisk_code(qx_cmd_params* cp) {
    zid* z = root();
    if (cp->set_code == 151 && cp->param_count != 2) {
        qx_log_ret_printf("Error, insufficient params - need c= v=\n");
        return QX_ERROR_INVALID;
    }
    if (cp->set_code == 155) {
        // Written as a stand-alone device's records (the guard keeps them off a drive's tier devices).
        int32_t rc = qx_ddf_update_vd_config(z, cp->vnum);
        if (rc == 0) qx_log_ret_printf("Updated VDISK metadata OK\n");
        return rc;
    }
    if (cp->vnum >= QX_MAX_VDISKS) {
        qx_log_ret_printf("Error, bad vDrive number %d\n", (int)cp->vnum);
        return QX_ERROR_INVALID;
    }
    vdisk* vd = &z->vdisks[cp->vnum];
    if (cp->set_code == 151) return qx_unmount_vdisk(vd, (int32_t)cp->force, 1);
    qx_log_ret_printf("Expanding vDrive[%d] capacity %llXh by %llXh ...\n", (int)cp->vnum,
                      (unsigned long long)vd->config_size, (unsigned long long)cp->value_hex);
    return qx_expand_drive(z, vd, cp->value_hex);
}

// A failed pass-through mount leaves the member as it found it: status, configuration byte and the
// host's view of its own path.
struct member_mount_undo {
    uint32_t status;
    uint32_t config;
    bool hid;
};

void undo_member_mount(pdisk* pd, const member_mount_undo& u) {
    pd->status = u.status;
    pd->config = u.config;
    if (u.hid) qx_wrap_unhide_device(pd);
}

int32_t mount_member(qx_cmd_params* cp) {
    zid* z = root();
    pdisk* pd = device(cp);
    if (!pd) {
        qx_log_ret_printf("Error, bad pDrive number %d\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    bool allowed = (z->unconfig_passthrough && pd->status == QX_PD_BOUND) ||
                   (pd->ddf_mount && pd->status == QX_PD_INITIALISED);
    if (!allowed) {
        qx_log_ret_printf(
            "Error, pDrive[%d] not in correct mode (config=%x status=%x, lun=%d) or ZID pass through disabled\n",
            (int)cp->devicenum, pd->config, pd->status, (int)pd->lun);
        return QX_SET_WRONG_STATE;
    }
    // The slot is found before the member changes, so a refusal changes nothing.
    int32_t n = qx_find_free_hlun(z);
    if (n < 0) {
        qx_log_ret_printf("*** lun creation error - all available luns are configured\n");
        return QX_SET_NO_FREE_LUN;
    }
    member_mount_undo undo = {pd->status, pd->config, pd->visible_to_host == 0};
    // The member keeps its status: a blank one shown whole has no records, and a status that claimed them
    // would send every full metadata write to it (and fail there).
    pd->config = QX_PD_CONFIG_WHOLE;
    if (pd->max_transfer_size == 0) pd->max_transfer_size = z->default_max_transfer_size;
    if (undo.hid)
        qx_wrap_hide_device(pd);
    else
        qx_wrap_unhide_device(pd);
    qx_printk_level("qx_user: Mounting lun[%x] => vDisk[%d] %.16s %llu sectors %u ssize %lluGiB\n", (unsigned)n,
                    (int)pd->num, pd->name, (unsigned long long)capacity_sectors(pd), logical_size(pd),
                    (unsigned long long)(pd->maxaddr >> 30));
    hlun* e = qx_get_hlun(z, (uint32_t)n);
    e->lun = (uint32_t)n;
    qx_prep_pdisk_hlun(e, pd);
    qx_inc_dev_count("Numluns", &z->luns);
    if (int32_t rc = qx_register_hlun(e); rc != 0) {
        qx_log_ret_printf("*** failed to register lun %d: %d\n", (int)pd->lun, (int)rc);
        qx_init_hlun(e, (uint32_t)n);
        qx_dec_dev_count("Numluns", &z->luns);
        pd->lun = QX_NONE;
        undo_member_mount(pd, undo);
        return rc;
    }
    pd->lun_mounted = 1;
    return 0;
}

int32_t unmount_member(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) {
        qx_log_ret_printf("Error, bad pDrive number %d\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    // A member shown by a pass-through mount carries the LUN mark even when its mount byte was never set.
    if (!pd->ddf_mount && !pd->lun_mounted) {
        qx_log_ret_printf("Error, pDrive[%d] is on no host LUN - nothing to take off\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    return qx_unmount_pdisk(pd, (int32_t)cp->force, 1);
}

// The host LUN in slot `n` when it shows something; else null.
hlun* lun_in_use(zid* z, uint32_t n) {
    hlun* e = n < QX_MAX_HLUNS ? qx_get_hlun(z, n) : nullptr;
    return e && e->status != QX_NONE ? e : nullptr;
}

// The host LUN l= names; null after the line that says it names none.
hlun* named_lun(zid* z, uint32_t n) {
    hlun* e = lun_in_use(z, n);
    if (e) return e;
    if (n == QX_NONE)
        qx_log_ret_printf("Error, no lun given (l=)\n");
    else
        qx_log_ret_printf("Error, bad lun number %d\n", (int)n);
    return nullptr;
}

// A tier device or member shown on the LUN goes off it as its own unmount takes it (its records follow);
// a drive's LUN reaches here only when the guard let the line through.
int32_t unmount_lun(zid* z, uint32_t n) {
    hlun* e = qx_get_hlun(z, n);
    int32_t rc;
    if (e->type == QX_LUN_VDISK && e->dev_ptr)
        rc = qx_unmount_vdisk(static_cast<vdisk*>(e->dev_ptr), 0, 0);
    else if (e->type == QX_LUN_PDISK && e->dev_ptr)
        rc = qx_unmount_pdisk(static_cast<pdisk*>(e->dev_ptr), 0, 0);
    else
        rc = qx_unregister_hlun(e);
    if (rc == 0)
        qx_log_ret_printf("Unmounted lun%d\n", (int)n);
    else
        qx_log_ret_printf("Error unmounting lun%d\n", (int)n);
    return rc;
}

int32_t lun_code(qx_cmd_params* cp) {
    zid* z = root();
    if (cp->set_code == 190) {
        int32_t rc = 0;
        uint32_t off = 0;
        for (uint32_t n = 0; n < QX_MAX_HLUNS; n++) {
            if (!lun_in_use(z, n)) continue;
            if (unmount_lun(z, n) != 0) rc = rc ? rc : QX_ERROR_INVALID;
            else off++;
        }
        qx_log_ret_printf("%u host LUNs taken off the host\n", (unsigned)off);
        return rc;
    }
    hlun* e = named_lun(z, cp->lun);
    if (!e) return QX_SET_NO_HLUN;
    if (cp->set_code == 191) return unmount_lun(z, cp->lun) == 0 ? 0 : QX_ERROR_INVALID;
    uint32_t n = name_len(cp);
    if (n == 0) {
        qx_log_ret_printf("Set lun[%d] system name error - len = %d\n", (int)cp->lun, 0);
        return QX_ERROR_INVALID;
    }
    // Longer names are cut to the field, which keeps its terminator.
    if (n > QX_HLUN_SYSNAME_MAX) n = QX_HLUN_SYSNAME_MAX;
    memset(e->sysname, 0, sizeof e->sysname);
    memcpy(e->sysname, cp->name, n);
    qx_log_ret_printf("Set lun[%d] system name to %s\n", (int)cp->lun, e->sysname);
    return 0;
}

// ---- tier moves of a tier device ------------------------------------------------------------------------

void empty_tier_slot(tdisk* td, uint32_t tier) {
    td->vdiskmap[tier] = QX_NONE;
    td->vdisks_found[tier] = QX_NO_REF;
    td->vsize[tier] = 0;
    td->vpages[tier] = 0;
    QX_EXCLUDED(td, tier) = 0;
}

void take_tier_slot(tdisk* td, vdisk* vd, uint32_t to, uint32_t from) {
    td->vdiskmap[to] = vd->num;
    td->vdisks_found[to] = vd->vref;
    td->vsize[to] = td->vsize[from];
    td->vpages[to] = td->vpages[from];
    QX_EXCLUDED(td, to) = QX_EXCLUDED(td, from);
}

// Every refusal is decided before anything changes: the tier number, the drive's slots and its map stay
// as they were. Whether the drive's host may be reading it is the guard's (the code table declares the
// line a map change).
int32_t set_tier_number(qx_cmd_params* cp) {
    zid* z = root();
    if (cp->vnum >= QX_MAX_VDISKS) {
        qx_log_ret_printf("Error, bad vDrive number %d\n", (int)cp->vnum);
        return QX_SET_NO_VDISK;
    }
    vdisk* vd = &z->vdisks[cp->vnum];
    const uint32_t s = cp->value;
    if (vd->tdref >= QX_MAX_TDISKS) {
        if (s > 1) return QX_ERROR_INVALID;
        vd->tier = (uint8_t)s;
        qx_log_ret_printf("Set non-tiered vDrive[%d] tier num to %d\n", (int)cp->vnum, (int)s);
        return 0;
    }
    tdisk* td = qx_get_tdisk_ptr(z, vd->tdref);
    if (!td) {
        qx_log_ret_printf("Error, bad tDrive pointer ...\n");
        return QX_ERROR_INVALID;
    }
    if (td->mode == QX_MODE_TIERED || td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
        qx_log_ret_printf("Error, cannot set tiernum while part of dual media tDrive[%d] ... has to be single\n",
                          (int)td->num);
        return QX_SET_WRONG_STATE;
    }
    if (s > 1) return QX_ERROR_INVALID;
    const uint32_t from = vd->tier;
    if (from == s || from > 1 || td->vdiskmap[from] != vd->num) return QX_SET_NO_TIER_CHANGE;
    if (td->mode != QX_MODE_SINGLE) return QX_SET_WRONG_STATE;
    qx_log_ret_printf("Set non-tiered vDrive[%d] tier num to %d\n", (int)cp->vnum, (int)s);
    vd->tier = (uint8_t)s;
    td->init = s == 0 ? QX_INIT_TO_FAST : QX_INIT_TO_SLOW;
    take_tier_slot(td, vd, s, from);
    if (td->maxpages) qx_vmap_set_tier_range(td, 0, td->maxpages - 1, s);
    qx_vmap_calc_checksums(td);
    empty_tier_slot(td, from);
    return qx_wait_metadata_overwrite(z, (int32_t)cp->force);
}

// A tier device comes off a tier only where no page of the drive is mapped, and goes onto an empty tier
// only when no drive holds it: taken from under mapped pages, or put in another device's place, host data
// would be read from a device that does not hold it. Refused before anything changes, online or not.
int32_t tier_change_refused(tdisk* td, vdisk* vd, uint32_t tier, bool detach) {
    const uint32_t held = td->vdiskmap[tier];
    if (detach && held != vd->num) {
        qx_log_ret_printf("Error, vDrive[%d] is not tier %u of tDrive[%d]\n", (int)vd->num, tier, (int)td->num);
        return QX_SET_WRONG_STATE;
    }
    if (detach) {
        uint32_t n = qx_count_pages_on_tier(td, 0, td->maxpages, tier);
        if (n == 0) return 0;
        qx_log_ret_printf("Error, tDrive[%d] has %u pages mapped on tier %u - vDrive[%d] not detached\n", (int)td->num,
                          n, tier, (int)vd->num);
        return QX_SET_WRONG_STATE;
    }
    if (held != QX_NONE) {
        qx_log_ret_printf("Error, tier %u of tDrive[%d] holds vDrive[%d] - vDrive[%d] not attached\n", tier,
                          (int)td->num, (int)held, (int)vd->num);
        return QX_SET_WRONG_STATE;
    }
    if (vd->tdref < QX_MAX_TDISKS || vd->sector_size == 0 || vd->sector_size > td->sector_size) {
        qx_log_ret_printf("Error, vDrive[%d] cannot be attached to tDrive[%d] (tDrive %d, sector size %u)\n",
                          (int)vd->num, (int)td->num, (int)(vd->tdref < QX_MAX_TDISKS ? vd->tdref : -1),
                          (unsigned)vd->sector_size);
        return QX_SET_TIER_ATTACH;
    }
    return qx_refuse_shared_member(root(), vd, td);
}

int32_t attach_or_detach(qx_cmd_params* cp) {
    zid* z = root();
    if (cp->vnum >= QX_MAX_VDISKS) return QX_SET_NO_VDISK;
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_SET_NO_TDISK;
    vdisk* vd = &z->vdisks[cp->vnum];
    uint32_t tier = vd->tier;
    if (tier > 1) {
        qx_log_ret_printf("Error, invalid vdisk tiernum %X\n", tier);
        return QX_ERROR_INVALID;
    }
    if (cp->value > 1) {
        qx_log_ret_printf("Error, bad value %u - s=0 attaches the vDrive, s=1 detaches it - nothing done\n", cp->value);
        return QX_ERROR_INVALID;
    }
    if (int32_t rc = tier_change_refused(td, vd, tier, cp->value == 1)) return rc;
    if (vd->excluded == 0) qx_log_ret_printf("** Warning, vdrive[%d] exclude is zero\n", (int)vd->num);
    if (cp->value == 1) {
        if (qx_detach_vdisk_from_tier(z, td, vd, tier) != 0) return QX_SET_TIER_ATTACH;
        td->excluded[0] = td->excluded[0] > vd->excluded ? td->excluded[0] - vd->excluded : 0;
        QX_EXCLUDED(td, tier) = QX_NONE;
        qx_log_ret_printf("vDrive[%d] detached from tDrive[%d] tier %u\n", (int)vd->num, (int)td->num, tier);
        return 0;
    }
    if (qx_convert_vdisk_geometry(z, td, vd, tier) != 0) return QX_SET_TIER_ATTACH;
    QX_EXCLUDED(td, tier) = vd->excluded;
    td->excluded[0] += vd->excluded;
    qx_set_tdisk_pdisks_config(td, td->mode);
    qx_log_ret_printf("vDrive[%d] attached to tDrive[%d] tier %u\n", (int)vd->num, (int)td->num, tier);
    return 0;
}

// ---- test and diagnostic codes --------------------------------------------------------------------------

// Checks of a page-map write that change nothing.
int32_t vmap_write_refusal(qx_cmd_params* cp, tdisk* td) {
    if (qx_stat_get(td->on)) {
        qx_log_ret_printf("tDrive[%d] VMAP change not supported with tdrive %d promotes turn on\n\n", (int)td->num,
                          (int)td->num);
        return QX_ERROR_INVALID;
    }
    // The user's page-map lock (code 175), not the import's lock of the same name.
    if (td->vmap_write_locked) {
        qx_log_ret_printf("Error, VMAP locked\n");
        return QX_SET_VMAP_LOCKED;
    }
    // The tier bits name tier 0 or 1 only: 2 and 3 are no tier of the drive.
    const uint32_t tier = (cp->value >> 1) & 3u;
    if (cp->value > QX_VMAP_FLAG_MAX || tier > 1) {
        qx_log_ret_printf("Error, incorrect vdev-flag value (not 0x0-F)\n");
        return QX_ERROR_INVALID;
    }
    // The cache pages keep their entries: one written over, or a page put on a cache page's place, leaves
    // two tpages on one place and a drive that does not mount again.
    const uint32_t host_end = qx_tpage_moves_end(td);
    if (cp->page >= host_end) {
        qx_log_ret_printf("Error, tpage value %x out of range\n", cp->page);
        return QX_ERROR_INVALID;
    }
    // A single drive's tier may hold fewer pages than the drive maps; its page count is no page of it.
    const uint32_t holder = cp->end_page < td->maxpages ? qx_vmap_find_tpage(td, cp->end_page, tier) : td->maxpages;
    if (cp->end_page >= td->maxpages || cp->end_page >= qx_ddf_vmap_vpage_limit(td, tier) ||
        (holder >= host_end && holder < td->maxpages)) {
        qx_log_ret_printf("Error, vpage value %x out of range\n", cp->end_page);
        return QX_ERROR_INVALID;
    }
    // Another host page's place: two pages would read and write one place, and the drive would not mount.
    if (holder < host_end && holder != cp->page) {
        qx_log_ret_printf("Error, vpage %x of tier %u is tpage %x's place - not written\n", cp->end_page, tier, holder);
        return QX_ERROR_INVALID;
    }
    return 0;
}

int32_t write_vmap_entry(qx_cmd_params* cp) {
    zid* z = root();
    pdisk* pd = device(cp);
    if (!pd || pd->status == QX_PD_UNUSED) {
        qx_log_ret_printf("Error, pDrive not used\n");
        return QX_ERROR_INVALID;
    }
    if (pd->tnum < 0 || pd->tnum > (int32_t)QX_TDISK_SLOT_MAX) return QX_SET_NO_TDISK;  // no drive's member
    tdisk* td = &z->tdisks[pd->tnum];
    if (int32_t rc = vmap_write_refusal(cp, td); rc != 0) return rc;
    const uint32_t s = cp->value, p = cp->page, e = cp->end_page;
    const uint32_t flag = s & 1u, tier = (s >> 1) & 3u, lock = (s >> 3) & 1u;
    if (int32_t rc = qx_ddf_update_vmap_entry_pdisk(td, pd, p, flag, lock, tier, e); rc != 0) {
        qx_log_ret_printf("Error, cannot write to DDF vmap entry (error %d)\n", (int)rc);
        qx_printk_level("qx_user: *** error, cannot write to DDF vmap entry d=%d (error %d)\n", (int)pd->num, (int)rc);
        return QX_ERROR_INVALID;
    }
    const uint32_t vme = e * 16u + s;
    qx_log_ret_printf("Wrote tpage %x => vdev=%u, vpage=%x, flag=%u lock=%u [vme=%X] in metadata on pdrive %d\n", p,
                      tier, e, flag, lock, vme, (int)pd->num);
    if (qx_tpage_set_tier(td, p, tier) != 0) qx_log_ret_printf("Error setting l_dev: ma_tpage=%x, vdev=%u\n", p, tier);
    qx_tpage_set_vpage(td, p, e);
    if (lock && qx_tier_lock_pages_ram(td, p, 1) != 0) qx_log_ret_printf("Error when locking t[%d] tp=%Xh\n", (int)td->num, p);
    qx_log_ret_printf("Wrote tpage %x => vdev=%u, vpage=%x, flag=%u lock=%u [vme=%X] in RAM\n", p, tier, e, flag, lock,
                      vme);
    return 0;
}

int32_t fill_sectors(qx_cmd_params* cp) {
    if (cp->param_count != 5) {
        qx_log_ret_printf("Error, incorrect params %d - need c= b= s= n= d=\n", (int)cp->param_count);
        return QX_ERROR_INVALID;
    }
    pdisk* pd = device(cp);
    if (!pd) {
        qx_log_ret_printf("pDrive num %d out of range\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    if (pd->status == QX_PD_UNUSED) {
        qx_log_ret_printf("Error, pDrive not detected at %d\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    const uint32_t n = cp->count, sector = logical_size(pd);
    if (cp->base >= capacity_sectors(pd) || n == 0 || n > QX_FILL_MAX_SECTORS || sector == 0) return QX_ERROR_INVALID;
    qx_log_ret_printf("Writing %d sectors (size=%u) with value %0x\n", (int)n, sector, cp->value);
    const uint32_t bytes = n * sector;
    void* buffer = qx_wrap_malloc(nullptr, bytes, QX_MEM_TRACKED, 0);
    if (!buffer) return QX_ERROR_NOMEM;
    memset(buffer, (int)(cp->value & 0xFFu), bytes);
    int32_t rc = qx_io_write_sectors(pd, buffer, bytes, cp->base);
    qx_wrap_dealloc(nullptr, buffer);
    if (rc < 0) {
        qx_log_ret_printf("Error pDrive write: %d\n", (int)rc);
        return QX_ERROR_INVALID;
    }
    if ((uint32_t)rc < bytes) {
        qx_printk_level(" Partial disk write: %d/%u\n", (int)rc, bytes);
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf(" Written OK\n");
    return 0;
}

int32_t page_counter(qx_cmd_params* cp) {
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_SET_NO_TDISK;
    const uint32_t p = cp->page, s = cp->value;
    if (p >= td->pages) {
        qx_log_ret_printf("Error, page out of range %Xh > %Xh\n", p, td->pages);
        return QX_ERROR_INVALID;
    }
    if (cp->set_code == 83) {
        qx_set_tpage_stats(td, p, s, 1);
        qx_log_ret_printf("Set tDrive[%d] read counter @page %Xh = %u (%Xh)\n", (int)td->num, p, s, s);
    } else {
        qx_set_tpage_stats(td, p, s, 3);
        qx_log_ret_printf("Set tDrive[%d] write counter @page %Xh = %u (%Xh)\n", (int)td->num, p, s, s);
    }
    return 0;
}

int32_t threshold_counters(qx_cmd_params* cp) {
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_SET_NO_TDISK;
    const uint32_t p = cp->page, s = cp->value, n = cp->count, m = cp->mode_sel;
    if (p >= td->pages) {
        qx_log_ret_printf("Error, page out of range %Xh > %Xh\n", p, td->pages);
        return QX_ERROR_INVALID;
    }
    // The counters of the host's pages only: a run into the cache pages is refused whole.
    if (n > 0 && (uint64_t)p + n > td->pages) {
        qx_log_ret_printf("Error, pages %Xh-%llXh out of range (pages 0-%Xh only)\n", p,
                          (unsigned long long)((uint64_t)p + n - 1), td->pages - 1);
        return QX_ERROR_CONCAT_PAGE;
    }
    const uint32_t last = n > 0 ? p + n - 1 : p;
    for (uint32_t tp = p; tp <= last; tp++) {
        if (m == 0 || m == 2) qx_set_tpage_stats(td, tp, s, 11);
        if (m == 1 || m == 2) qx_set_tpage_stats(td, tp, s, 13);
    }
    if (n > 0)
        qx_log_ret_printf("Set tDrive[%d] current page threshold counter(s) @pages %Xh-%Xh = %u (%Xh) m=%u\n",
                          (int)td->num, p, last, s, s, m);
    else
        qx_log_ret_printf("Set tDrive[%d] current page threshold counter(s) @page %Xh = %u (%Xh) m=%u\n", (int)td->num,
                          p, s, s, m);
    return 0;
}

int32_t perf_check(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    if (pd->status == QX_PD_UNUSED) {
        qx_log_ret_printf("No pDrive at d=%d\n", (int)cp->devicenum);
        return QX_ERROR_INVALID;
    }
    // The check's rate divides by its duration, and the check holds the command channel for all of it.
    if (cp->value == 0 || cp->value > QX_PERF_CHECK_MAX_MS) return qx_set_bad_value(cp->value);
    const int32_t rc = qx_user_perf_check(pd, QX_PERF_BLOCKS, cp->value, cp->mode_sel);
    return rc < 0 ? rc : 0;
}

// s selects: events through the member's device, errors through the error accounting.
struct inject_row {
    bool error;
    int32_t code;  // event code, or the error result
    uint32_t kind;  // event kind, or the direction
};
const inject_row kInject[QX_INJECT_MAX + 1] = {
    {false, 6, 0},  {false, 6, 1},  {false, 0, 0},  {false, 6, 3},   {true, QX_ERROR_NODEV, 0},
    {true, QX_ERROR_NODEV, 1},      {true, QX_ERROR_BUSY, 0},       {true, QX_ERROR_BUSY, 1},
    {false, 13, 0}, {false, 13, 1}, {false, 77, 0}, {false, 77, 1}, {false, 77, 3},
};

int32_t inject(qx_cmd_params* cp) {
    pdisk* pd = device(cp);
    if (!pd) return QX_ERROR_INVALID;
    if (cp->value > QX_INJECT_MAX) {
        qx_log_ret_printf("Error, bad value %u - c=168 takes s=0 to %u - nothing done\n", cp->value, (unsigned)QX_INJECT_MAX);
        return QX_ERROR_INVALID;
    }
    const inject_row& r = kInject[cp->value];
    if (r.error)
        qx_error_count_io(nullptr, pd, r.code, (int32_t)r.kind);
    else if (r.code != 0)
        qx_count_pdisk_command(pd->dev_handle, (uint32_t)r.code, r.kind);
    qx_log_ret_printf("pDrive[%d] counted injected event %u\n", (int)cp->devicenum, cp->value);
    return 0;
}

int32_t tdisk_test_code(qx_cmd_params* cp) {
    zid* z = root();
    tdisk* td = qx_set_lookup(cp);
    if (!td) return QX_SET_NO_TDISK;
    const int t = (int)td->num;
    const uint32_t s = cp->value;
    switch (cp->set_code) {
    case 403: {
        uint64_t old = td->flags;
        td->flags = cp->base;
        qx_log_ret_printf("Set tDrive[%d] error flags = %llX (old value=%llX)\n", t, (unsigned long long)td->flags,
                          (unsigned long long)old);
        break;
    }
    case 404: {
        uint32_t old = td->status;
        td->status = s;
        qx_log_ret_printf("Test mode: Set tDrive[%d] status = %d (0x%X) (old value=%X)\n", t, (int)s, s, old);
        break;
    }
    case 405: {
        // Releasing the drive's memory counts down from here, one per block it holds: a count below
        // what it holds now would run past zero.
        if (td->memalloc != 0 && s < td->alloc_count) return qx_set_bad_value(s);
        uint32_t old = td->alloc_count;
        td->alloc_count = s;
        qx_log_ret_printf("Test mode: Set tDrive[%d] malloc count = %d (0x%X) (old value=%X)\n", t, (int)s, s, old);
        break;
    }
    default:  // 406
        z->active_tdisks[td->num] = s;
        qx_log_ret_printf("Test mode: Set tDrive[%d] status = %d (0x%X) (old value=%X)\n", t, (int)s, s, td->status);
        break;
    }
    return 0;
}

int32_t old_value_code(qx_cmd_params* cp, uint32_t* field, uint32_t highest, const char* line) {
    if (cp->value > highest) {
        qx_log_ret_printf("*** error, bad value %d\n", (int)cp->value);
        return QX_ERROR_INVALID;
    }
    uint32_t old = *field;
    *field = cp->value;
    qx_log_ret_printf(line, (int)cp->value, (int)old);
    return 0;
}

int32_t root_test_code(qx_cmd_params* cp) {
    zid* z = root();
    const uint32_t s = cp->value;
    switch (cp->set_code) {
    case 400:
        return old_value_code(cp, &z->promote_test_fail_mode, QX_FAIL_MODE_MAX,
                              "Set Promote Test Fail Mode = %d (old value = %d)\n");
    case 401:
        return old_value_code(cp, &z->promote_test_fail_recovery_mode, 1,
                              "Set Promote Test Fail Recovery Mode = %d (old value = %d)\n");
    case 402: {
        uint64_t old = z->qx_zid_flags;
        z->qx_zid_flags = cp->base;
        qx_log_ret_printf("Set Error Flags = %llXh (old value = %llXh)\n", (unsigned long long)cp->base,
                          (unsigned long long)old);
        return 0;
    }
    case 407:
        if (s > 1) return qx_set_bad_value(s);
        z->lba_watch = s;
        qx_log_ret_printf("Watch LBA mode is %s\n", s ? "ON" : "OFF");
        qx_printk_level("qx_user: watch lba mode is %s\n", s ? "ON" : "OFF");
        return 0;
    case 408:
        z->lba_watch_start = cp->base;
        qx_log_ret_printf("Watch LBA Low: %llu (0x%llX)\n", (unsigned long long)cp->base, (unsigned long long)cp->base);
        return 0;
    case 409:
        z->lba_watch_end = cp->base;
        qx_log_ret_printf("Watch LBA High: %llu (0x%llX)\n", (unsigned long long)cp->base, (unsigned long long)cp->base);
        return 0;
    case 410:
        z->unmount_tdisk_missing_pdisk = (uint8_t)s;
        qx_printk_level("qx_user: set zid->unmount_tdisk_missing_pdisk = %d\n", (int)z->unmount_tdisk_missing_pdisk);
        qx_log_ret_printf("Set tDrive dismount on pDrive fail to %d (0-off, 1-on [default])\n",
                          (int)z->unmount_tdisk_missing_pdisk);
        return 0;
    case 411:
        if (s > 1) return qx_set_bad_value(s);
        z->dismount_on_error = (uint8_t)s;
        qx_log_ret_printf("Test Mode: Dismount tDrive on Error %s\n", s ? "ON" : "OFF");
        qx_printk_level("qx_user: Test Mode - Dismount tDisk on Error %s\n", s ? "ON" : "OFF");
        return 0;
    case 412:
        return old_value_code(cp, &z->activity_test_display_mode, QX_ACTIVITY_MODE_MAX,
                              "Set Activity Test Display Mode = %d (old value = %d)\n");
    default:  // 413
        z->test_reserved_mode = (uint8_t)s;
        qx_log_ret_printf("Set tDrive test_reserved_mode to %d\n", (int)z->test_reserved_mode);
        return 0;
    }
}

// The hibernation range travels in the counter records of the LUN's drive, so it is saved at once.
int32_t hiber_lbas(qx_cmd_params* cp) {
    zid* z = root();
    if (cp->param_count != 4) return QX_ERROR_INVALID;
    hlun* e = named_lun(z, cp->lun);
    if (!e) return QX_ERROR_INVALID;
    qx_log_ret_printf("Updating hiber LBAs in DDF counter log for lun=%d: startLBA=%llu endLBA=%llu\n", (int)e->lun,
                      (unsigned long long)cp->start_lba, (unsigned long long)cp->end_lba);
    if (e->lun >= QX_MAX_HLUNS) {
        qx_log_ret_printf("Error, lun number %u invalid\n", e->lun);
        return QX_ERROR_INVALID;
    }
    z->hiber_start_lba = cp->start_lba;
    z->hiber_end_lba = cp->end_lba;
    if ((e->type != QX_LUN_TDISK && e->type != QX_LUN_RAM) || e->t >= QX_MAX_TDISKS) {
        qx_printk_level("qx_user: *** error no tdisk assigned to hlun %d (ptr=%p)\n", (int)e->lun, e->dev_ptr);
        return 0;
    }
    tdisk* td = &z->tdisks[e->t];
    qx_printk_level("qx_user: set lun=%d t=%d hiberLBA start: %llu (0x%llX) end: %llu (0x%llX)\n", (int)e->lun,
                    (int)e->t, (unsigned long long)cp->start_lba, (unsigned long long)cp->start_lba,
                    (unsigned long long)cp->end_lba, (unsigned long long)cp->end_lba);
    bool idle = !qx_stat_get(z->tiering) && qx_stat_get(z->update_meta_cnt_tdisk) == QX_NONE &&
                !qx_stat_get(z->update_meta_config) && !qx_stat_get(z->update_meta_full) &&
                !qx_stat_get(z->updating_meta);
    if (idle) {
        if (update_metadata_cnt(z, td, nullptr) != 0) {
            // Not saved: said so instead of the success line.
            qx_printk_level("qx_user: *** error updating metadata on tDisk[%d]\n", (int)td->num);
            qx_log_ret_printf("*** Error updating metadata\n");
            return QX_ERROR_INVALID;
        }
        qx_printk_level("qx_user: Updated metadata OK\n");
        qx_log_ret_printf("Updated hiber LBAs ok\n");
        return 0;
    }
    // Drive 0's request reads 0 until served: the wait takes only 255 as written.
    int32_t rc = qx_set_counter_save(cp, td, QX_SAVE_WAIT);
    if (rc != 0) {
        qx_printk_level("qx_user: Warning, timed out waiting for metadata to update ...\n");
        return rc;
    }
    qx_log_ret_printf("Updated hiber LBAs ok\n");
    return 0;
}

// The switch is engine-wide and lives in the controller records, rewritten here so it outlasts a restart.
int32_t vmap_update_disable(qx_cmd_params* cp) {
    zid* z = root();
    uint32_t old = z->vmap_ddf_update_disable;
    z->vmap_ddf_update_disable = (uint8_t)cp->value;
    qx_log_ret_printf("Set VMAP DDF Update Disable Flag = %u (old value = %u)\n", (unsigned)z->vmap_ddf_update_disable,
                      old);
    return qx_set_controller_rewrite();
}

// ---- the rows ------------------------------------------------------------------------------------------

// Each routine checks what its options name; the row gives the option count (c= included).
#define AT_LEAST(code, n, fn) {code, n, QX_COUNT_AT_LEAST, 0, QX_RANGE_NONE, 0, 0, qx_set_by_line<fn>, nullptr}
#define EXACTLY(code, n, fn) {code, n, QX_COUNT_EXACT, 0, QX_RANGE_NONE, 0, 0, qx_set_by_line<fn>, nullptr}
#define ROW(code, fn) AT_LEAST(code, 3, fn)
#define OWN_COUNT(code, fn) AT_LEAST(code, 0, fn)

constexpr qx_set_row kRows[] = {
    AT_LEAST(4, 2, clear_member_meta),   OWN_COUNT(7, set_legacy),
    ROW(10, set_identity),               ROW(11, set_identity),
    ROW(12, set_identity),               ROW(13, set_identity),
    ROW(20, set_scsi_number),            ROW(21, set_scsi_number),
    ROW(22, set_scsi_number),            ROW(23, set_scsi_number),
    ROW(29, name_by_scsi_address),       ROW(33, member_setting),
    ROW(35, set_device_name),            AT_LEAST(36, 2, add_member),
    ROW(37, member_setting),             AT_LEAST(38, 2, unplug_member),
    ROW(39, member_setting),
    ROW(112, set_geometry),              ROW(113, set_geometry),
    ROW(114, set_geometry),              ROW(115, set_geometry),
    ROW(116, set_geometry),              ROW(117, member_setting),
    ROW(118, member_setting),            ROW(119, set_size),
    AT_LEAST(150, 2, mount_vdisk),       OWN_COUNT(151, vdisk_code),
    ROW(152, vdisk_code),                ROW(153, set_tier_number),
    AT_LEAST(154, 4, attach_or_detach),  AT_LEAST(155, 2, vdisk_code),
    ROW(160, set_allow_crc_errors),      AT_LEAST(161, 2, mount_member),
    AT_LEAST(162, 2, unmount_member),    ROW(163, member_setting),
    ROW(164, member_setting),            ROW(165, member_setting),
    AT_LEAST(166, 4, convert_pointers),  ROW(167, set_visible),
    ROW(169, member_setting),            OWN_COUNT(190, lun_code),
    AT_LEAST(191, 2, lun_code),          ROW(192, lun_code),
    ROW(250, set_mount_bit),             AT_LEAST(251, 4, set_remap_mode),
    ROW(252, remap_convert),             AT_LEAST(253, 2, member_setting),
    AT_LEAST(254, 4, member_setting),    ROW(416, member_setting),
    AT_LEAST(80, 5, write_vmap_entry),   OWN_COUNT(81, fill_sectors),
    AT_LEAST(83, 4, page_counter),       AT_LEAST(84, 4, page_counter),
    AT_LEAST(93, 4, threshold_counters), AT_LEAST(111, 4, perf_check),
    ROW(168, inject),
    EXACTLY(400, 2, root_test_code),     EXACTLY(401, 2, root_test_code),
    EXACTLY(402, 2, root_test_code),     ROW(403, tdisk_test_code),
    ROW(404, tdisk_test_code),           ROW(405, tdisk_test_code),
    ROW(406, tdisk_test_code),           EXACTLY(407, 2, root_test_code),
    EXACTLY(408, 2, root_test_code),     EXACTLY(409, 2, root_test_code),
    EXACTLY(410, 2, root_test_code),     EXACTLY(411, 2, root_test_code),
    EXACTLY(412, 2, root_test_code),     OWN_COUNT(413, root_test_code),
    EXACTLY(414, 4, hiber_lbas),         EXACTLY(415, 2, vmap_update_disable),
};
static_assert(qx_set_rows_match(kRows, QX_FAM_DEVICE), "the rows are the code table's");

#undef AT_LEAST
#undef EXACTLY
#undef ROW
#undef OWN_COUNT

}  // namespace

const qx_set_row* qx_set_device_rows(uint32_t* count) {
    *count = (uint32_t)(sizeof kRows / sizeof kRows[0]);
    return kRows;
}
