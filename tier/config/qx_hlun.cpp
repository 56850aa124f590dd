// Host LUN entries, device identity, registration with the host layer (see qx_hlun.h).
//
// Identity texts are fixed-width fields without a terminator: every formatted text is written through a
// terminated scratch buffer and cut at the field's end, and every read of an engine text is bounded by its
// width.
#include "qx_hlun.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qx_create.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_mgmt.h"

namespace {

// Every field given to put_text must be at most this wide. vsnprintf returns the length before
// truncation, so with a wider field a long text would make the copy read beyond tmp.
constexpr uint32_t kTextMax = 64;
constexpr uint32_t kProductBytes = 40;
constexpr uint32_t kVendorId = 0x7E51;
// An entry's t above this is turned away before it is used as an index into tdisks.
constexpr uint32_t kHighestTdisk = QX_MAX_TDISKS - 1;

// Formats into a field of n bytes; the bytes after the text are `fill` (0 or a blank).
void put_text(char* field, uint32_t n, char fill, const char* format, ...) __attribute__((format(printf, 4, 5)));
// The format's strings often come from unterminated fields, so a caller bounds them in the format,
// as in %.8s.
void put_text(char* field, uint32_t n, char fill, const char* format, ...) {
    char tmp[kTextMax + 1];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(tmp, sizeof tmp, format, ap);
    va_end(ap);
    // The smaller of text length and n is copied and the rest filled. With n = 40, a 13-character
    // text leaves 27 fill bytes and a 50-character one is cut to 40 with no fill. A negative
    // length, a formatting error, leaves the whole field as fill.
    uint32_t used = len < 0 ? 0 : (uint32_t)len < n ? (uint32_t)len : n;
    memcpy(field, tmp, used);
    memset(field + used, fill, n - used);
}

// A drive's 40-character product text spans its product field and the 8 bytes after it.
void put_td_product(tdisk* td, const char* text40) {
    // text40 is copied by width, not up to a terminator, so the caller must supply the full 40
    // bytes.
    memcpy(td->productid, text40, sizeof td->productid);
    memcpy(td->spare_text, text40 + sizeof td->productid, sizeof td->spare_text);
}
// Inverse of put_td_product: text40 receives 40 characters and no terminator.
void get_td_product(const tdisk* td, char* text40) {
    memcpy(text40, td->productid, sizeof td->productid);
    memcpy(text40 + sizeof td->productid, td->spare_text, sizeof td->spare_text);
}

// Depends on the reference alone, so a drive or device that moves to another slot keeps its WWN.
uint64_t naa_wwn(uint32_t ref) { return (QX_NAA_COMPANY_PREFIX << QX_NAA_SHIFT) | ref; }

// The number in a drive's or tier device's product id. The host knows a disk by what INQUIRY says, and a
// path a command holds goes back only to the same identity: a number from the slot would change whenever a
// rescan, a reset or a start numbers the slots anew (another drive deleted, members found in another
// order), and the host would lose the disk it reads. It comes from the reference the records keep. A
// drive's stays one digit: " T0" and a digit is how the discovery of other drivers' disks knows our drives.
constexpr uint32_t kDriveProductNumbers = 10, kDeviceProductNumbers = 100;
// Reference 0x1A2B is 6699, which gives 9 for a drive and 99 for a tier device. The number is not
// unique, since 6699 and 6709 both give 9 for a drive; the WWN, built from the whole reference,
// still tells such disks apart.
uint32_t product_number(uint32_t ref, uint32_t numbers) { return ref % numbers; }

// The limit is compared in sectors, whatever the sector size, and a size exactly at the limit
// passes uncut.
uint64_t limit_size(zid* z, uint64_t sectors) {
    if (!z->limit_2tb || sectors <= QX_LIMIT_2TB_SECTORS) return sectors;
    qx_printk_level("  Limiting size to 2TB\n");
    return QX_LIMIT_2TB_SECTORS;
}

// The prep functions ask this before they write anything, so a refused entry and its disk stay as
// they were. They return void, so the log line is the only sign of it.
bool refuse_lun(hlun* e) {
    if (e->lun <= QX_MAX_HLUNS - 1) return false;
    qx_printk_level("qx_tier: *** error during lun prep, bad lun num %d\n", (int)e->lun);
    return true;
}

void clear_sysname(hlun* e) { memset(e->sysname, 0, sizeof e->sysname); }

}  // namespace

// Marks the entry free and without an owner. The type, sector sizes, name, WWN and trim are not
// touched; unregister_entry is where the type goes back to QX_LUN_NONE.
void qx_init_hlun(hlun* e, uint32_t n) {
    if (!e || n >= QX_MAX_HLUNS) return;
    e->mode = 0;
    e->size = 0;
    e->dev_ptr = nullptr;
    e->lun = n;
    e->t = e->v = e->p = QX_NONE;
    // In the status QX_NONE means free, and both find functions below go by it. In t, v and p the
    // same value means no owner of that kind.
    e->status = QX_NONE;
    memset(e->serialnum, ' ', sizeof e->serialnum);
    memset(e->vendor, ' ', sizeof e->vendor);
    memset(e->product, ' ', sizeof e->product);
    memset(e->revision, ' ', sizeof e->revision);
    clear_sysname(e);
}

// Gives null for a missing controller, a missing table or a number out of range, so callers can
// test one result.
hlun* qx_get_hlun(zid* z, uint32_t n) { return z && z->hluns && n < QX_MAX_HLUNS ? &z->hluns[n] : nullptr; }

// An entry kept for a drive or device not yet whole (its `t` or `v` set while free) goes to another only
// when no other entry is free.
int32_t qx_find_free_hlun(zid* z) {
    // Stays negative until the first kept entry is met, so the error comes back only when no entry
    // is free at all. With entry 0 online, 1 kept for drive 3 and 2 free of any owner, the result
    // is 2; if 2 and the rest were in use, it would be 1.
    int32_t kept = QX_ERROR_INVALID;
    for (uint32_t i = 0; z && z->hluns && i < QX_MAX_HLUNS; i++) {
        const hlun& e = z->hluns[i];
        if (e.status != QX_NONE) continue;
        if (e.t == QX_NONE && e.v == QX_NONE) return (int32_t)i;
        if (kept < 0) kept = (int32_t)i;
    }
    return kept;
}

// Looks for the entry kept for drive t, or for device v when t is QX_NONE; when t is given, v is
// ignored. Without a match it falls back to the general search, which may hand out an entry kept
// for another disk.
int32_t qx_find_hlun_for(zid* z, uint32_t t, uint32_t v) {
    for (uint32_t i = 0; z && z->hluns && i < QX_MAX_HLUNS; i++) {
        const hlun& e = z->hluns[i];
        if (e.status != QX_NONE) continue;
        if (t != QX_NONE ? e.t == t : v != QX_NONE && e.v == v) return (int32_t)i;
    }
    return qx_find_free_hlun(z);
}

// ---- identity ----------------------------------------------------------------------------------------

int32_t qx_set_vendor_info(zid* z) {
    z->oem_vendor_id[0] = kVendorId;
    z->oem_vendor_id[1] = 1;
    // The literals copied with length 8 are padded to exactly eight characters; a shorter one
    // would make the copy read past its end. These controller texts must be set before
    // qx_build_hlun_names, which builds drive identities from them.
    qx_copy_blank_padded("2.1     ", z->rev, 8, sizeof z->rev);
    qx_copy_blank_padded("BL000000", z->serialnum, 8, sizeof z->serialnum);
    const bool own = z->controller_type == 3;
    const char* vendor = own ? "NVMe    " : "QUOLBEX ";
    const char* product = own ? "QuolbexR410KTZ" : "Brantlock";
    qx_copy_blank_padded(vendor, z->vendor, 8, sizeof z->vendor);
    // The two product names differ in length, so the source length is measured here and not fixed
    // at 8.
    qx_copy_blank_padded(product, z->product, (uint32_t)strlen(product), sizeof z->product);
    return 0;
}

// Writes one of three identity styles, chosen by controller type and then by drive mode. The slot
// number n goes only into the name of the first style; products and serials are built from the
// reference or the controller's texts.
void qx_build_hlun_names(tdisk* td, uint32_t n) {
    zid* z = qx_global_zid;
    if (!z || !td) return;
    char product[kProductBytes];
    memset(td->name, ' ', sizeof td->name);
    memset(product, ' ', sizeof product);
    memset(td->serialnum, ' ', sizeof td->serialnum);
    memcpy(td->vendor, z->vendor, sizeof td->vendor);
    put_text(td->rev, sizeof td->rev, 0, "2.1 ");
    if (z->controller_type == 3) {
        put_text(td->name, sizeof td->name, ' ', "%.8s Pellmor%d", z->vendor, (int)n);
        memcpy(product, z->product, sizeof product);
        // Nine bytes take the eight hex digits and a zero; the blanks set above remain after them.
        // Reference 0x1A2B becomes 00001a2b here, in lower case, while the last branch writes
        // upper case.
        put_text(td->serialnum, 9, 0, "%08x", td->tref);
    } else if (td->mode == QX_MODE_RAM) {
        put_text(product, sizeof product, 0, "%.8s ZID %s", z->vendor, "0001");
        // A RAM drive takes the controller's serial: at least 8 characters wide, at most 20 read,
        // since that field has no terminator.
        put_text(td->serialnum, sizeof td->serialnum, ' ', "%8.20s", z->serialnum);
    } else {
        // Reference 0x1A2B with the product Brantlock gives "T09 Brantlock", padded with blanks.
        // The prefix takes four characters, so a product text of full 40 characters loses its last
        // four.
        put_text(product, sizeof product, ' ', "T%02d %.40s", (int)product_number(td->tref, kDriveProductNumbers),
                 z->product);
        put_text(td->serialnum, sizeof td->serialnum, 0, "%08X", td->tref);
    }
    put_td_product(td, product);
}

// Gives a drive the identity of the member behind it: vendor, product, revision and serial are the
// member's own, and only the name is made up here from n.
void qx_pdisk_name(tdisk* td, pdisk* pd, uint32_t n) {
    if (!td || !pd) return;
    put_text(td->name, sizeof td->name, ' ', "Quolbex pDisk%d", (int)n);
    memcpy(td->vendor, pd->vendor, sizeof td->vendor);
    char product[kProductBytes];
    // The member's product field is widened to 40 characters first, because put_td_product reads
    // that many.
    qx_copy_blank_padded(pd->product, product, sizeof pd->product, sizeof product);
    put_td_product(td, product);
    memcpy(td->rev, pd->rev, sizeof td->rev);
    memcpy(td->serialnum, pd->serialnum, sizeof td->serialnum);
}

// The number here is the slot, so this name can change when slots are renumbered. The product id
// made in qx_prep_vdisk_hlun uses the reference and does not.
void qx_vdisk_identity(vdisk* vd) {
    char text[kProductBytes];
    // Slot 3 gives "V03 Brantlock" and blanks up to 40 characters, all of which are then copied to
    // the device's name.
    put_text(text, sizeof text, ' ', "V%02d Brantlock   ", (int)vd->num);
    qx_copy_blank_padded(text, vd->name, sizeof text, kProductBytes);
}

// ---- one entry ---------------------------------------------------------------------------------------

void qx_prep_tdisk_hlun(hlun* e, tdisk* td) {
    zid* z = qx_global_zid;
    // The caller must have set e->lun already: it is checked here and then copied to the drive.
    if (refuse_lun(e)) return;
    // Drive and entry now point at each other. qx_detach_tdisk_from_host finds the entry through
    // td->lun, and unregistration finds the drive through e->t.
    td->lun = e->lun;
    e->dev_ptr = td;
    e->t = td->num;
    // Just one of t, v and p names the owner. Clearing the other two drops what an earlier use or
    // a kept place left in the entry.
    e->v = e->p = QX_NONE;
    e->size = limit_size(z, td->usedsize);
    // A logical sector size of 0 means none was set, and the drive's own sector size is reported.
    e->sector_size = td->logical_sectsize ? td->logical_sectsize : td->sector_size;
    e->phys_sector_size = td->raw_sectsize;
    // Sizes of 512 and 4096 give shifts of 9 and 12. The shift stands for the size exactly only
    // when that is a power of two.
    e->sector_shift = (uint16_t)qx_ilog2(e->sector_size);
    e->type = QX_LUN_TDISK;
    char product[kProductBytes];
    get_td_product(td, product);
    qx_copy_blank_padded(td->vendor, e->vendor, sizeof td->vendor, sizeof e->vendor);
    qx_copy_blank_padded(product, e->product, sizeof product, sizeof e->product);
    qx_copy_blank_padded(td->rev, e->revision, sizeof td->rev, sizeof e->revision);
    qx_copy_blank_padded(td->serialnum, e->serialnum, sizeof td->serialnum, sizeof e->serialnum);
    qx_copy_blank_padded(td->name, e->name, sizeof td->name, sizeof e->name);
    clear_sysname(e);
    e->wwn = td->wwn = naa_wwn(td->tref);
    // Override 1 turns trim on, 0 leaves it to the drive's type, and any other value turns it off.
    e->trim = td->override_mode == 1 ? 1 : td->override_mode == 0 ? td->type : 0;
}

void qx_prep_vdisk_hlun(hlun* e, vdisk* vd) {
    zid* z = qx_global_zid;
    if (refuse_lun(e)) return;
    vd->lun = e->lun;
    // Set at preparation, before the host has accepted the LUN; the result of registration is kept
    // in the entry's status.
    vd->status = QX_VD_STATUS_MOUNTED;
    e->dev_ptr = vd;
    e->t = e->p = QX_NONE;
    e->v = vd->num;
    // The cast comes before the multiplication so that a large page count is multiplied in 64
    // bits.
    uint64_t excluded = (uint64_t)vd->excluded * vd->pagesize;
    // With config_size 1000 and pages of 100, 3 excluded pages leave 700. Eleven would exceed the
    // size, and the test then gives 0 where the unsigned subtraction would wrap to a huge size.
    e->size = limit_size(z, vd->config_size > excluded ? vd->config_size - excluded : 0);
    e->sector_size = vd->logical_sectsize ? vd->logical_sectsize : vd->sector_size;
    e->phys_sector_size = vd->p_sectsize;
    e->sector_shift = (uint16_t)qx_ilog2(e->sector_size);
    e->type = QX_LUN_VDISK;
    memcpy(e->vendor, z->vendor, sizeof e->vendor);
    put_text(e->product, sizeof e->product, ' ', "VDRIVE%.2d           ",
             (int)product_number(vd->vref, kDeviceProductNumbers));
    put_text(e->revision, sizeof e->revision, ' ', "000");
    memset(e->serialnum, ' ', sizeof e->serialnum);
    // Eight hex digits and a zero in the ninth byte; the blanks set just before fill the rest of
    // the field.
    put_text(e->serialnum, 9, 0, "%08X", vd->vref);
    // Must run before the copy below, which takes the name this call writes.
    qx_vdisk_identity(vd);
    memcpy(e->name, vd->name, sizeof e->name);
    clear_sysname(e);
    e->wwn = naa_wwn(vd->vref);
    uint8_t ssd = 0;
    // Members are matched by reference, not by slot, and one solid-state member is enough to set
    // the flag. A member that is not found counts as not solid-state.
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
        for (uint32_t p = 0; p < z->nump && p < QX_MAX_PDISKS; p++)
            if (z->pdisks[p].ref == vd->disk_map[m] && z->pdisks[p].media) ssd = 1;
    e->trim = ssd;
    vd->spare_flags[0] = ssd;  // the device's own solid-state flag
}

// The 2 TB limit cuts only what the LUN reports: the member's metadata is placed from its raw size.
void qx_prep_pdisk_hlun(hlun* e, pdisk* pd) {
    zid* z = qx_global_zid;
    if (refuse_lun(e)) return;
    pd->lun = e->lun;
    e->dev_ptr = pd;
    e->t = e->v = QX_NONE;
    e->p = pd->num;
    e->size = limit_size(z, pd->raw_size);
    e->sector_size = pd->logical_sectsize ? pd->logical_sectsize : pd->secsize;
    e->phys_sector_size = pd->p_sectsize;
    e->sector_shift = (uint16_t)qx_ilog2(e->sector_size);
    e->type = QX_LUN_PDISK;
    memcpy(e->vendor, pd->vendor, sizeof e->vendor);
    qx_copy_blank_padded(pd->product, e->product, sizeof pd->product, sizeof e->product);
    memcpy(e->revision, pd->rev, sizeof e->revision);
    memcpy(e->serialnum, pd->serialnum, sizeof e->serialnum);
    qx_copy_blank_padded(pd->name, e->name, sizeof pd->name, sizeof e->name);
    clear_sysname(e);
    // A member has an identity of its own, so its guid is used and no WWN is built from a
    // reference.
    e->wwn = pd->guid;
    e->trim = pd->media == 1;
}

// Entries of other types pass with 0. The drive's lun must be set already, so this works only
// after qx_prep_tdisk_hlun; register_tdisk_entry refuses the drive on any nonzero result.
int32_t qx_check_hlun_id(hlun* e) {
    zid* z = qx_global_zid;
    if (!z || (e->type != QX_LUN_TDISK && e->type != QX_LUN_RAM)) return 0;
    if (e->t > kHighestTdisk) {
        qx_printk_level("qx_setup: *** error, invalid hlun tdisknum %d\n", (int)e->t);
        return QX_ERROR_GENERIC;
    }
    tdisk* td = &z->tdisks[e->t];
    if (td->lun >= QX_MAX_HLUNS) {
        qx_printk_level("qx_setup: *** error, tdisk %d lun ID %d not valid\n", (int)e->t, (int)td->lun);
        return QX_ERROR_GENERIC;
    }
    // A duplicate is another slot with the same reference, whatever that slot's status. Two such
    // drives would get the same WWN from naa_wwn.
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (t != e->t && z->tdisks[t].tref == td->tref) {
            qx_printk_level("qx_setup: ** warning, tdisk %d lun ID %d already exists\n", (int)e->t, (int)td->lun);
            return QX_LUN_ERR_DUPLICATE;
        }
    }
    return 0;
}

// ---- preparation ---------------------------------------------------------------------------------------

namespace {

// Decides whether a drive gets a LUN in this pass. A drive already online is not taken, and
// neither is any status not named here, without a message; only a failed drive is logged.
bool tdisk_taken(zid* z, tdisk* td, uint32_t t) {
    if (td->status == QX_TD_OFFLINE || td->status == QX_TD_DEGRADED) return true;
    if (td->status != QX_TD_FAILED) return false;
    // A failed drive is mounted only if all of this holds: load on error is set, its records are
    // consistent, at least one of its two tiers was found, and its map is initialized.
    if (td->load_on_error && td->ddf_inconsistent == 0 && (td->vdisks_found[0] != QX_NO_REF ||
                                                            td->vdisks_found[1] != QX_NO_REF) && td->vmap_initialized) {
        qx_printk_level("qx_setup: ** warning, mounting failed tdisk[%d] as load on error flag is set ...\n", (int)t);
        return true;
    }
    qx_printk_level("  tDisk[%d] => Errors detected during load. Tiered Disk will not be mounted.\n", (int)t);
    if (z->log_call_active)
        qx_log_ret_printf("tDrive[%d] %.40s => Errors detected during load. Tiered Disk will not be mounted.\n", (int)t,
                          td->name);
    return false;
}

// A drive or device the records hold that cannot be shown yet (its members come one controller at a time,
// or one is missing) keeps its place in the order: its LUN is left free, so that those after it take the
// LUNs they had, and it takes its own once it is whole (qx_find_hlun_for). Without it a start numbered the
// LUNs by the order the members arrived in: a device whose members came first took a drive's LUN.
uint32_t keep_place(zid* z, uint32_t n, bool drive, uint32_t num) {
    hlun* e = &z->hluns[n];
    // An entry in use is left alone and n comes back unchanged, so no place is kept.
    if (e->status != QX_NONE) return n;
    // The owner mark must follow this call, which clears both t and v.
    qx_init_hlun(e, n);
    const char* what = drive ? "tDisk" : "vDisk";
    (drive ? e->t : e->v) = (uint8_t)num;
    qx_printk_level("  lun[%d] => kept free for %s[%d] until it is whole\n", (int)n, what, (int)num);
    return n + 1;
}

// Takes the next LUN number and returns the one after the last used or kept, which the next prep
// function continues from. Drives beyond the last LUN are left out.
uint32_t prep_tdisks(zid* z, uint32_t n) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS && n < QX_MAX_HLUNS; t++) {
        tdisk* td = &z->tdisks[t];
        // Drives of the pass-through engine are named after their member by the import.
        if (z->mode != QX_ENGINE_PASSTHROUGH && td->status != QX_TD_UNCONFIGURED) qx_build_hlun_names(td, t);
        if (!tdisk_taken(z, td, t)) {
            // The valid reference tells a recorded drive from an empty slot. With drives 0 and 2
            // whole and 1 failed, they get LUNs 0 and 2 and LUN 1 is kept, so drive 2 does not
            // move when drive 1 comes back.
            if (td->status == QX_TD_FAILED && qx_ddf_ref_valid(td->tref)) n = keep_place(z, n, true, t);
            continue;
        }
        char kind = z->mode == QX_ENGINE_PASSTHROUGH ? 'p' : 't';
        qx_printk_level("qx_setup: lun[%d] => %cDisk[%d] %.40s sectors %llu ssize %d raw_ssize %d %lluGiB status %Xh "
                        "loe=%u ddf_inc=%d\n", (int)n, kind, (int)t, td->name, (unsigned long long)td->usedsize,
                        (int)td->sector_size, (int)td->raw_sectsize, (unsigned long long)(td->maxaddr >> 30),
                        td->status, td->load_on_error, (int)td->ddf_inconsistent);
        hlun* e = &z->hluns[n];
        // Set before the call, which checks this number and copies it to the drive.
        e->lun = n;
        qx_prep_tdisk_hlun(e, td);
        n++;
    }
    return n;
}

uint32_t prep_vdisks(zid* z, uint32_t n) {
    for (uint32_t v = 0; v < QX_MAX_VDISKS && n < QX_MAX_HLUNS; v++) {
        vdisk* vd = &z->vdisks[v];
        // A device no member here holds yet, shown on its own LUN when its records were written: its
        // member comes on a later controller, and it keeps its place as a device not yet whole does.
        if (!qx_ddf_ref_valid(vd->vref)) {
            if (qx_ddf_ref_valid(z->shown_vrefs[v])) n = keep_place(z, n, false, v);
            continue;
        }
        if (vd->status == QX_VD_STATUS_FAILED) {
            qx_printk_level("  vDisk[%d] => Errors or partial vdisk detected during load. vDisk will not be mounted.\n",
                            (int)v);
            // Only a failed device that is detached and marked for mounting keeps a place, since
            // once whole it would pass the test below. Other failed devices use up no LUN.
            if (vd->config == QX_DETACHED && vd->mount && qx_ddf_ref_valid(vd->vref)) n = keep_place(z, n, false, v);
            continue;
        }
        // Shown when its config is whole, or when it is detached with its mount flag set.
        // register_other_entry tests the same condition again, so the two must be changed
        // together.
        if (vd->config != QX_PD_CONFIG_WHOLE && !(vd->config == QX_DETACHED && vd->mount)) continue;
        qx_printk_level("  lun[%d] => vDisk[%d] %.40s sectors %llu ssize %d raw_ssize %d %lluGiB\n", (int)n, (int)v,
                        vd->name, (unsigned long long)vd->config_size, (int)vd->sector_size, (int)vd->p_sectsize,
                        (unsigned long long)(vd->maxaddr >> 30));
        z->hluns[n].lun = n;
        qx_prep_vdisk_hlun(&z->hluns[n], vd);
        n++;
    }
    return n;
}

uint32_t prep_pdisks(zid* z, uint32_t n) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS && n < QX_MAX_HLUNS; p++) {
        if (z->pd_order[p] == QX_NO_REF) continue;
        pdisk* pd = &z->pdisks[p];
        // A member is shown whole while it holds no device (config 239), as its registration requires: a
        // mount bit on a member that took a tier device since, or whose records the scan could not take,
        // would be counted as a LUN the host is never shown.
        const bool unconfigured = pd->config == QX_PD_CONFIG_WHOLE;
        const bool whole = unconfigured && z->unconfig_passthrough;
        // An unconfigured member is shown either because the controller passes all such members
        // through, or because its own mount flag is set and ddf_remap_con is 0.
        if (!whole && !(unconfigured && pd->ddf_mount && pd->ddf_remap_con == 0)) continue;
        qx_printk_level("  lun[%d] => pDisk[%d] %.16s sectors %llu ssize %d raw_ssize %d %lluGiB\n", (int)n, (int)p,
                        pd->name, (unsigned long long)pd->raw_size, (int)pd->secsize, (int)pd->p_sectsize,
                        (unsigned long long)(pd->maxaddr >> 30));
        z->hluns[n].lun = n;
        qx_prep_pdisk_hlun(&z->hluns[n], pd);
        n++;
    }
    return n;
}

}  // namespace

// Fills the entries without telling the host; qx_register_host_luns does that afterwards. The
// result is the number of LUN numbers used up, kept places included, so it can exceed the number
// of disks.
int32_t qx_prep_host_luns(zid* z) {
    if (!z || !z->hluns) return 0;
    if (z->display_lvl) qx_printk_level("Host LUN setup:\n");
    uint32_t n = 0;
    // The RAM drive is used only when there are no members at all, and it is then the only LUN,
    // number 0.
    if (z->nump == 0 && z->ram_disk) {
        int32_t t = qx_create_ram_tdisk(z);
        if (t < 0) return 0;
        tdisk* td = &z->tdisks[t];
        qx_build_hlun_names(td, (uint32_t)t);
        hlun* e = &z->hluns[0];
        e->lun = 0;
        qx_prep_tdisk_hlun(e, td);
        e->size = td->usedsize;  // the RAM drive is never cut
        // These settings must follow qx_prep_tdisk_hlun, which has just written the ordinary drive
        // type, a size that may be cut and a trim taken from the drive.
        e->type = QX_LUN_RAM;
        e->trim = 0;
        return 1;
    }
    // The order gives the LUN numbers: drives first, then tier devices, then members. Changing it
    // would renumber the disks the host sees.
    n = prep_tdisks(z, n);
    n = prep_vdisks(z, n);
    n = prep_pdisks(z, n);
    if (z->display_lvl) qx_user_show_host_luns(z);
    return (int32_t)n;
}

// ---- registration --------------------------------------------------------------------------------------

int32_t qx_register_hlun(hlun* e) {
    qx_printk_level("qx_setup: Registering with block IO engine:\n");
    qx_printk_level("qx_setup:  lun                : %.40s lun=%d\n", e->name, (int)e->lun);
    qx_printk_level("qx_setup:  vendor             : %.8s\n", e->vendor);
    qx_printk_level("qx_setup:  product            : %.40s\n", e->product);
    qx_printk_level("qx_setup:  revision           : %.8s\n", e->revision);
    qx_printk_level("qx_setup:  serial number      : %.20s\n", e->serialnum);
    // The second figure is in KiB, also in hex: 2048 sectors of 512 bytes print as 800h {400h}.
    qx_printk_level("qx_setup:  size {ksize}       : %llXh {%llXh}\n", (unsigned long long)e->size,
                    (unsigned long long)(e->size * e->sector_size / 1024));
    qx_printk_level("qx_setup:  sectsize {kssize}  : %d {%d}\n", (int)e->sector_size, (int)e->sector_size);
    qx_printk_level("qx_setup:  trim               : %u\n", (unsigned)e->trim);
    // The descriptor is a local that holds pointers into the entry, whose texts have no
    // terminator.
    qx_hlun_descriptor d = {e, e->vendor, e->product, e->revision, e->serialnum, e->wwn, e->trim};
    int32_t rc = qx_register_tdisk(e, e->size, e->sector_size, &d);
    if (rc == 0) {
        e->status = QX_TD_ONLINE;
        qx_printk_level("qx_setup: Registered OK\n");
    } else {
        // QX_OFFLINE and not QX_NONE: an entry that failed to register is not offered as free by
        // the find functions.
        e->status = QX_OFFLINE;
        qx_printk_level("qx_setup: *** error %d registering lun[%d] %.40s\n", (int)rc, (int)e->lun, e->name);
    }
    return rc;
}

namespace {

// Takes the drive off the active list and puts it back to offline, a status tdisk_taken accepts at
// a later preparation. The links between drive and entry stay.
void refuse_tdisk_lun(zid* z, hlun* e, tdisk* td) {
    e->status = QX_OFFLINE;
    td->status = QX_TD_OFFLINE;
    z->active_tdisks[td->num] = QX_NONE;
}

int32_t register_tdisk_entry(zid* z, hlun* e) {
    if (e->t > kHighestTdisk) return 0;
    tdisk* td = &z->tdisks[e->t];
    qx_printk_level("qx_setup: %cDisk[%d]: %.40s %lluGiB ... ", z->mode == QX_ENGINE_PASSTHROUGH ? 'p' : 't', (int)e->t,
                    e->name, (unsigned long long)(td->maxaddr >> 30));
    if (td->status == QX_TD_FAILED && !td->load_on_error) {
        qx_printk_level("qx_setup: *** tDisk %d in failed state\n", (int)e->t);
        refuse_tdisk_lun(z, e, td);
        return 0;
    }
    // Done before anything is marked online, so a duplicate never enters the active list.
    if (qx_check_hlun_id(e) != 0) {
        qx_printk_level("qx_setup: *** tDisk %d has duplicate\n", (int)e->t);
        refuse_tdisk_lun(z, e, td);
        return 0;
    }
    // A degraded drive keeps that status while it is mounted. Every other one becomes online,
    // including a failed drive let through by load on error.
    if (td->status == QX_TD_DEGRADED)
        qx_printk_level("qx_setup: ** warning, mounting tDisk %d in degraded state ...\n", (int)e->t);
    else
        td->status = QX_TD_ONLINE;
    // The entry and the active list are set before the host call, and refuse_tdisk_lun takes both
    // back if the call fails.
    e->status = QX_TD_ONLINE;
    z->active_tdisks[td->num] = td->num;
    int32_t rc = qx_register_hlun(e);
    if (rc == 0) {
        qx_printk_level(" => tDisk[%d] online, promotes: %s\n", (int)e->t, td->on ? "on" : "off");
    } else {
        qx_printk_level("qx_setup: *** error, failed to register hlun[%d]: %d\n", (int)e->lun, (int)rc);
        refuse_tdisk_lun(z, e, td);
    }
    return rc;
}

int32_t register_other_entry(zid* z, hlun* e) {
    const char* online = e->type == QX_LUN_VDISK ? " => vDisk[%d] online\n" : " => pDisk[%d] online\n";
    int32_t num = e->type == QX_LUN_VDISK ? e->v : e->p;
    if (e->type == QX_LUN_VDISK) {
        vdisk* vd = static_cast<vdisk*>(e->dev_ptr);
        qx_printk_level("  vDisk[%d]: %.40s %lluGiB ... ", num, e->name, (unsigned long long)(vd->maxaddr >> 30));
        // An entry whose device no longer qualifies is skipped with 0, and its status is not set
        // to online.
        if (!(vd->config == QX_DETACHED && vd->mount) && vd->config != QX_PD_CONFIG_WHOLE) {
            qx_printk_level("\nqx_setup: *** error mounting, host is vdisk type but config mode is incorrect\n");
            return 0;
        }
    } else {
        pdisk* pd = static_cast<pdisk*>(e->dev_ptr);
        qx_printk_level("  pDisk[%d]: %.40s %lluGiB ... ", num, e->name, (unsigned long long)(pd->maxaddr >> 30));
        if (pd->visible_to_host)
            qx_wrap_unhide_device(pd);
        else
            qx_wrap_hide_device(pd);
        // A maximum transfer size of 0 means not set; a value the member already has is kept.
        if (pd->max_transfer_size == 0) pd->max_transfer_size = z->default_max_transfer_size;
        if (pd->config != QX_PD_CONFIG_WHOLE) {
            qx_printk_level("\nqx_setup: *** error, host is pdisk type but pass-through mode not set\n");
            return 0;
        }
    }
    e->status = QX_TD_ONLINE;
    int32_t rc = qx_register_hlun(e);
    // A member the start shows is on the host as one mounted by its set code is: its unmount takes it off.
    if (rc == 0 && e->type == QX_LUN_PDISK) static_cast<pdisk*>(e->dev_ptr)->lun_mounted = 1;
    if (rc == 0)
        qx_printk_level(online, num);
    else
        qx_printk_level("qx_setup: *** error, failed to register hlun[%d]: %d\n", (int)e->lun, (int)rc);
    return rc;
}

}  // namespace

// On entry z->luns is the span returned by preparation, and on return the number of entries
// holding a disk. The span is saved first because the loop below still needs it: with entries 0
// and 2 filled and 1 kept, luns becomes 2 but entries 0 to 2 are visited.
int32_t qx_register_host_luns(zid* z) {
    if (z->display_lvl) qx_printk_level("qx_setup: Host LUN Registration:\n");
    // Entries below `luns` may be kept free for a drive not yet whole: they are not counted.
    uint32_t span = z->luns < QX_MAX_HLUNS ? z->luns : QX_MAX_HLUNS;
    uint32_t held = 0;
    for (uint32_t i = 0; i < span; i++)
        if (z->hluns[i].type != QX_LUN_NONE) held++;
    z->luns = (uint8_t)held;
    if (z->luns == 0) {
        qx_printk_level("qx_setup: No disks to register with host\n");
        if (z->log_call_active) qx_log_ret_printf("No disks to register with host\n");
        return 0;
    }
    qx_printk_level("qx_setup: %d disk%sto register with host\n", (int)z->luns, z->luns > 1 ? "s " : " ");
    if (z->mode == QX_ENGINE_PASSTHROUGH)
        qx_printk_level("qx_setup: Global Pass-through Mode - Registering individual disks\n");
    int32_t rc = 0;
    for (uint32_t i = 0; i < span; i++) {
        hlun* e = &z->hluns[i];
        if (e->type == QX_LUN_TDISK || e->type == QX_LUN_RAM)
            rc = register_tdisk_entry(z, e);
        else if (e->type == QX_LUN_VDISK || e->type == QX_LUN_PDISK)
            rc = register_other_entry(z, e);
    }
    return rc;
}

// ---- unregistration ------------------------------------------------------------------------------------

namespace {

// The host's side of one entry by type; -61 when the host does not know it and no force is set.
int32_t unregister_by_type(zid* z, hlun* e) {
    // With force a host that does not know the LUN is only logged and the records are cleared all
    // the same. Without it the function returns at once, with the owner's lun and the entry's
    // index still set.
    bool force = z->force_switch != 0;
    int32_t rc = 0;
    if (e->type == QX_LUN_VDISK || e->type == QX_LUN_PDISK) {
        bool vdev = e->type == QX_LUN_VDISK;
        uint32_t num = vdev ? e->v : e->p;
        // A number out of range skips the host call and the device table, but the entry is still
        // released below.
        if (num < (vdev ? QX_MAX_VDISKS : QX_MAX_PDISKS)) {
            qx_printk_level(vdev ? "  unregistering vDisk[%d] with host\n" : "  unregistering pDisk[%d] with host\n",
                            (int)num);
            if (qx_unregister_tdisk(e) < 0) {
                qx_printk_level(vdev ? "qx_setup: *** error, lun%d ID:%p (vdisk%d) not recognized\n"
                                     : "qx_setup: *** error, lun%d ID:%p (pdisk%d) not recognized\n",
                                (int)e->lun, e->dev_ptr, (int)num);
                if (!force) return QX_ERROR_UNREGISTER;
            }
            if (vdev)
                z->vdisks[num].lun = QX_NONE;
            else
                z->pdisks[num].lun = QX_NONE;
        }
        if (vdev) e->v = QX_NONE;
        else e->p = QX_NONE;
        return 0;
    }
    if (e->type == QX_LUN_TDISK || e->type == QX_LUN_RAM) {
        // Both bad cases are only logged: the entry still loses its drive number and returns 0, so
        // unregister_entry frees it.
        if (e->t > kHighestTdisk) {
            qx_printk_level("qx_setup: *** error, could not unregister - invalid hlun tdisknum %d\n", (int)e->t);
        } else if (z->tdisks[e->t].lun >= QX_MAX_HLUNS) {
            qx_printk_level("qx_setup: *** error, could not unregister - tdisk %d lun ID %d not valid\n", (int)e->t,
                            (int)z->tdisks[e->t].lun);
        } else {
            tdisk* td = &z->tdisks[e->t];
            qx_printk_level("qx_setup: unregistering tDisk[%d] with host\n", (int)e->t);
            if (td->status != QX_TD_ONLINE)
                qx_printk_level("qx_setup: ** Warning, tDisk[%d] status not online st=%X\n", (int)e->t, td->status);
            if (qx_unregister_tdisk(e) < 0) {
                qx_printk_level("qx_setup: *** error, lun%d ID:%p (tdisk%d) not recognized\n", (int)e->lun, e->dev_ptr,
                                (int)e->t);
                if (!force) return QX_ERROR_UNREGISTER;
            }
            // With the lun cleared, a later qx_detach_tdisk_from_host stops at its range check and
            // does not reach an entry that may belong to another disk.
            td->lun = QX_NONE;
            memset(td->Sysname, 0, sizeof td->Sysname);
        }
        e->t = QX_NONE;
        return rc;
    }
    qx_printk_level("  *** error, could not unregister - invalid hlun\n");
    return QX_ERROR_UNREGISTER;
}

int32_t unregister_entry(zid* z, hlun* e) {
    qx_printk_level("qx_setup: Unregistering Host LUN:\n");
    // Set before the host call, and it stays if that call fails: the entry is then neither online
    // nor free.
    e->status = QX_OFFLINE;
    int32_t rc = unregister_by_type(z, e);
    if (rc) return rc;
    // Counted down only once the entry has been released, so a refused one stays in the count.
    qx_dec_dev_count("luns", &z->luns);
    e->size = 0;
    e->sector_size = 0;
    e->sector_shift = 0;
    // qx_register_host_luns counts and registers by type, so this takes the entry out of both.
    e->type = QX_LUN_NONE;
    e->dev_ptr = nullptr;
    // From here on the find functions can give the entry out again.
    e->status = QX_NONE;
    clear_sysname(e);
    return 0;
}

}  // namespace

int32_t qx_unregister_hlun(hlun* e) {
    zid* z = qx_global_zid;
    if (!z || !e) return QX_ERROR_UNREGISTER;
    // Without force only an online entry is unregistered; any other is logged and returns 0
    // unchanged. With force these status checks are skipped.
    if (!z->force_switch) {
        if (e->status == QX_NONE) {
            qx_printk_level("qx_setup: *** Error. Unregister Host LUN %d called but is unconfigured\n", (int)e->lun);
            return 0;
        }
        if (e->status != QX_TD_ONLINE) {
            qx_printk_level("qx_setup: ** Warning. Unregister Host LUN %d called in off-line state\n", (int)e->lun);
            return 0;
        }
    }
    return unregister_entry(z, e);
}

int32_t qx_unregister_all_hluns(zid* z) {
    int32_t sum = 0;
    for (uint32_t i = 0; z && z->hluns && i < QX_MAX_HLUNS; i++) {
        hlun* e = &z->hluns[i];
        if (e->status != QX_TD_ONLINE) continue;
        if (e->type != QX_LUN_TDISK && e->type != QX_LUN_VDISK && e->type != QX_LUN_PDISK) continue;
        // Each call returns 0 or QX_ERROR_UNREGISTER, so 0 means that none failed, and two
        // failures give -122.
        sum += unregister_entry(z, e);
    }
    // Entries that failed were not counted down, so the count is set to 0 outright.
    if (z) z->luns = 0;
    return sum;
}

int32_t qx_detach_tdisk_from_host(tdisk* td, int32_t force, int32_t verbose) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_UNREGISTER;
    if (td->tref == QX_NO_REF) {
        qx_printk_level("qx_setup: tDisk[%d] has bad ID: %X - nothing to unregister\n", (int)td->num, td->tref);
        return 0;
    }
    if (td->status == QX_TD_FAILED)
        qx_printk_level("qx_setup: ** warning, unmounting tdisk%d that is in failed state\n", (int)td->num);
    if (td->lun >= QX_MAX_HLUNS) {
        qx_printk_level("*** Error, cannot detach from host: invalid host lun ID %d for tDrive[%d] %.40s ...\n",
                        (int)td->lun, (int)td->num, td->name);
        if (verbose)
            qx_log_ret_printf("*** Error, cannot detach from host: invalid host lun ID %d for tDrive[%d] %.40s ...\n",
                              (int)td->lun, (int)td->num, td->name);
        return QX_ERROR_UNREGISTER;
    }
    hlun* e = &z->hluns[td->lun];
    // Without force the entry must be online and of the tiered drive type, so a RAM drive's entry
    // is turned away here.
    if ((e->status != QX_TD_ONLINE || e->type != QX_LUN_TDISK) && !force) {
        qx_printk_level("*** Error, host lun ID %d, tDrive[%d] %.40s is not online or not a tDrive... (st=%d, ty=%d)\n",
                        (int)td->lun, (int)td->num, td->name, (int)e->status, (int)e->type);
        return QX_ERROR_UNREGISTER;
    }
    // The switch belongs to the whole controller, so it is raised for this one call and then put
    // back. Without force it keeps its value, and a switch already set still takes effect.
    uint8_t saved = z->force_switch;
    if (force) z->force_switch = 1;
    // Read before the call, which may clear td->lun, so the message below can still name the LUN.
    uint32_t lun = td->lun;
    int32_t rc = qx_unregister_hlun(e);
    z->force_switch = saved;
    if (rc == 0) return 0;
    if (!force) {
        qx_printk_level("*** Error, cannot unregister (dismount) host lun ID %d, tDrive[%d] %.40s ...\n", (int)lun,
                        (int)td->num, td->name);
        return QX_ERROR_UNREGISTER;
    }
    // With force a remaining error, such as an entry that has no valid type, is logged and
    // reported as success.
    qx_printk_level("qx_setup: Force unload option detected for tDrive[%d] %.40s...\n", (int)td->num, td->name);
    return 0;
}

// Returns 1 when the drive cannot be used: wrong status, no valid reference (0 counts as none), or
// no memory or allocation count. Otherwise returns 0.
int32_t qx_tdisk_unusable(tdisk* td) {
    if (td->status == QX_TD_UNCONFIGURED || td->status == QX_TD_FAILED) return 1;
    if (td->tref == 0 || td->tref == QX_NO_REF) return 1;
    return td->memalloc == 0 || td->alloc_count == 0 ? 1 : 0;
}

// Goes through the members of both tiers, passing over a tier that is missing or has no members,
// and logs each member's layout before and after its metadata pointers are added.
int32_t qx_resize_ddf_tdisk(tdisk* td) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_INVALID;
    qx_printk_level("qx_tier: Resizing active DDF tDisk[%d]\n", (int)td->num);
    int32_t result = 0;
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd || vd->nump == 0) continue;
        for (uint32_t m = 0; m < vd->nump; m++) {
            // A position beyond the map or without a reference gives -1, so both end in the same
            // error as a reference no member carries.
            int32_t slot = m < QX_MAX_VDISK_MEMBERS && vd->disk_map[m] != QX_NO_REF
                               ? qx_pdisk_index_by_ref(z, vd->disk_map[m]) : -1;
            // Ends the whole resize at once. Members handled before this one are not rolled back.
            if (slot < 0) {
                qx_log_ret_printf("  Error creating tier: bad pDrive pointer\n");
                return QX_ERROR_INVALID;
            }
            pdisk* pd = &z->pdisks[slot];
            qx_syslog_pdisk_ddf_layout(z, pd);
            int32_t rc = qx_add_metadata_pointers(pd, td);
            qx_syslog_pdisk_ddf_layout(z, pd);
            // A metadata error does not stop the loop, and the first one is returned: results 0,
            // -5, -7 give -5.
            if (rc && !result) result = rc;
        }
    }
    return result;
}
