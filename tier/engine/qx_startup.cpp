// Engine start-up and bind: the root and its tables, the member devices the host found, the controller
// type, the scan of every member's metadata, the import, and the host LUNs. Runs once per driver
// instance on the host's post-initialisation step, at passive level, with nothing else in the engine.
#include <cstring>

#include "qx_autodrive.h"
#include "qx_create.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_hlun.h"
#include "qx_import.h"
#include "qx_intent.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_skel.h"

namespace {

// Build-time parameters of the start-up.
constexpr int32_t kParamDisplayLevel = 0;
// A count of 0 together with kParamAuto set to 1 is what makes qx_zid_bind_members probe for
// devices. With another count the probe is skipped and the bind ends with no members.
constexpr uint8_t kParamDeviceCount = 0;
constexpr uint32_t kParamAuto = 1;
constexpr uint8_t kParamLimit2tb = 0;
constexpr uint32_t kParamClearMetadata = 0;

constexpr uint16_t kPellmorVendorId = 0x7E51;
constexpr uint8_t kControllerPellmor = 3;
constexpr uint32_t kTimerMs = 2000;
constexpr uint32_t kZfDdfErrors = 0x100;
constexpr int32_t kDumpDisplayLevel = 3;  // a member's settings as the scan reads it
constexpr uint64_t kSectorsPerGiBShift = 30;
// Divides a difference of 100 ns ticks into milliseconds: 25,000,000 ticks give 2,500 ms.
constexpr uint32_t kMsPer100ns = 10000;

// One bound member: inspection, scan, the stale-metadata rule, the automatic drive and the leftovers.
void scan_member(zid* z, pdisk* pd, uint32_t pnum) {
    // raw_size counts logical sectors, so it is shifted up to bytes before the shift down to GiB.
    // For example, 1,953,525,168 sectors with addr_shift 9 make about 1,000.2 billion bytes,
    // printed as 931 GiB.
    qx_printk_level("qx_setup: --- pDisk port[%d] ref=%Xh size=%llXh, name=%.16s, %lluGiB ---\n", (int)pnum, pd->ref,
                    (unsigned long long)pd->raw_size, pd->name,
                    (unsigned long long)((pd->raw_size << pd->addr_shift) >> kSectorsPerGiBShift));
    // An erase replaces the whole scan of this member: neither the partition check nor the
    // automatic drive runs on it, so nothing is built from metadata that is being removed.
    if (z->clear_metadata) {
        qx_printk_level("    clear_metadata flag set - erasing DDF anchor on pDisk[%d]\n", (int)pnum);
        qx_ddf_clear_meta(z, pd, 0);
        return;
    }
    qx_diskpart_check_mbr(pd, 0, 0, 1);
    qx_ddf_scan_pdisk(z, pd, pnum);
    bool relocation_stopped = false;
    // Foreign partitions over a configured member: its metadata is stale. The engine's own boot image
    // (legacy 2) is not foreign.
    if (pd->legacy == QX_LEGACY_FOREIGN && pd->status == QX_PD_CONFIGURED) {
        qx_printk_level("qx_setup: stale DDF detected on a pdisk[%u] st=%Xh legacy=%d....\n", pnum, pd->status,
                        (int)pd->legacy);
        qx_printk_level("qx_setup: skipping full DDF load for pdisk[%u] and set to pass through\n", pnum);
        pd->passthru = 1;
        pd->config = 0;
        pd->status = QX_PD_BOUND;
    } else {
        // Only a result of 1 means that a drive was made and the metadata must be written again.
        // QX_AUTO_ERR_RELOCATE is remembered separately because it decides below whether the
        // member's relocation request may be dropped.
        int32_t made = qx_setup_auto_create_pdisk(z, pnum);
        if (made == 1) z->meta_changed = 1;
        relocation_stopped = made == QX_AUTO_ERR_RELOCATE;
    }
    if (pd->ddf_errors) {
        qx_printk_level("qx_setup: *** DDF errors detected on pdisk[%d]\n", (int)pnum);
        z->qx_zid_flags |= kZfDdfErrors;
    }
    if (pd->foreign) qx_ddf_scan_extended(z, pd);
    if (z->display_lvl >= kDumpDisplayLevel) qx_syslog_pdisk_settings(pd, pnum);
    // A relocation that stopped has put the data back at its old place: its request stays for the next
    // start, which moves the data again from the start.
    if (pd->ddf_remap_con && !relocation_stopped) {
        // The request is finished, so both marks go. Setting meta_changed asks for a rewrite, so
        // that the members' metadata follows the cleared marks and the request is not found again
        // at the next start.
        pd->ddf_remap_con = 0;
        pd->ddf_remap = 0;
        z->meta_changed = 1;
    }
}

void reset_tdisk_slots(zid* z) {
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) qx_reset_tdisk_slot(z, t);
}

// The configuration as the bind leaves it: the device tree, the root's settings and every bound member
// with its metadata layout.
void dump_configuration(zid* z) {
    qx_syslog_device_tree(z);
    qx_syslog_zid_settings(z);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_UNUSED) continue;
        qx_syslog_pdisk_settings(pd, p);
        qx_syslog_pdisk_ddf_layout(z, pd);
    }
}

// True when every member took the rewrite.
bool rewrite_metadata(zid* z) {
    qx_member_marks before, after;
    // The result of the update is not enough by itself: the members' error marks are taken before
    // and after, and a difference between the two also counts as a failed rewrite, even when
    // qx_ddf_update_all returned 0.
    qx_mark_member_errors(z, &before);
    const bool written = qx_ddf_update_all(z) == 0;
    if (!written) qx_printk_level("qx_setup: *** error writing metadata\n");
    qx_mark_member_errors(z, &after);
    // Cleared after a failed write as well. The failure reaches the caller through the return
    // value alone, so a caller that depends on the write has to use it.
    z->meta_changed = 0;
    return written && memcmp(&before, &after, sizeof before) == 0;
}

// Steps 8-11: every bound member in slot order.
void scan_members(zid* z) {
    qx_printk_level("qx_setup: Scanning %d disk(s) for any existing configurations\n", (int)z->nump);
    // Must come before the loop, which reads held_stale to leave out the members held back here.
    qx_ddf_hold_stale_members(z);
    uint32_t scanned = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status >= QX_REF_PENDING || z->pd_order[p] >= QX_REF_PENDING || pd->held_stale == QX_PD_STALE_HELD) continue;
        scan_member(z, pd, p);
        if (++scanned % 16 == 0) qx_printk_level("qx_setup: %u member(s) scanned\n", scanned);
    }
    // For this controller type the changes are written straight after the scan, which clears
    // meta_changed. The rewrite in qx_zid_init then runs only if a later step sets the flag again;
    // for other types the flag stays up until that point.
    if (z->controller_type == kControllerPellmor && z->meta_changed) rewrite_metadata(z);
    qx_printk_level("qx_setup:  DDF Scan complete: nump = %u used = %u, left = %u cfg_disks = %u zid_type = %u\n",
                    z->nump, z->nump_used, z->nump_left, z->nump_config, z->controller_type);
    qx_error_show_zid_flags(z);
    qx_syslog_zid_errors(z);
    // The erase request is good for one pass. It is dropped after the loop, not inside it, because
    // every scanned member has to see it.
    z->clear_metadata = 0;
    if (z->display_lvl) qx_syslog_ddf_scan_summary(z);
}

}  // namespace

// Puts one drive slot back to empty, in the root's lookup tables and in the entry itself. The
// transfer size and region size come from the root's defaults, so those must be set first; t is
// not checked and must be below QX_MAX_TDISKS.
void qx_reset_tdisk_slot(zid* z, uint32_t t) {
    z->active_tdisks[t] = QX_NONE;
    z->tdisks_found[t] = QX_NO_REF;
    tdisk* td = &z->tdisks[t];
    qx_clear_tdisk(td, t);
    td->max_transfer_size = z->default_max_transfer_size;
    td->vmap_numpages_per_region = z->numpagespermallocregion_default;
    // The shift stands in for a division by the region size and exists only for powers of two:
    // 4,096 pages per region give 12, while 3,000 give 0. A shift of 0 therefore also means that
    // the size is no power of two.
    td->vmap_region_shift = qx_is_power_of_two(td->vmap_numpages_per_region)
                                ? qx_ilog2(td->vmap_numpages_per_region)
                                : 0;
    td->sub_mode[0] = td->sub_mode[1] = QX_NONE;
    td->vmap_lock = QX_TD_VMAP_LOCKED;
    td->missing_tier = QX_MISSING_TIER_NONE;
}

int32_t qx_reset_bios_params(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    z->bios_rev[0] = z->bios_rev[1] = z->bios_rev[2] = 0;
    z->bios_int13 = 0x01;
    z->bios_opt = 0xEE;
    return 0;
}

// Wipes every member slot, device handles included, so it has to run before the devices are
// registered. qx_zid_init later uses qx_reset_pdisk_entry instead, which keeps what the probe
// found.
void qx_init_pdisk_table(zid* z) {
    if (!z || !z->pdisks) return;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        z->pd_order[p] = QX_NO_REF;
        qx_clear_pdisk(pd, p);
        pd->max_transfer_size = 0;
        pd->dev_handle = nullptr;
        pd->major = pd->minor = QX_NONE;
    }
}

// Keeps the identity, status, ref, sizes and device handle.
void qx_reset_pdisk_entry(pdisk* pd, uint32_t pnum) {
    if (!pd || pnum >= QX_PDISK_NUM_LIMIT) return;
    // The clear wipes the whole entry, so a copy is taken first and the device's own facts are put
    // back from it. A field that must survive qx_zid_init has to be restored here; whatever is not
    // restored stays as qx_clear_pdisk left it.
    pdisk keep = *pd;
    qx_clear_pdisk(pd, pnum);
    memcpy(pd->name, keep.name, sizeof pd->name);
    memcpy(pd->name2, keep.name2, sizeof pd->name2);
    memcpy(pd->model, keep.model, sizeof pd->model);
    memcpy(pd->vendor, keep.vendor, sizeof pd->vendor);
    memcpy(pd->product, keep.product, sizeof pd->product);
    memcpy(pd->rev, keep.rev, sizeof pd->rev);
    memcpy(pd->serialnum, keep.serialnum, sizeof pd->serialnum);
    pd->major = keep.major;
    pd->minor = keep.minor;
    pd->status = keep.status;
    pd->ref = keep.ref;
    pd->secsize = keep.secsize;
    pd->p_sectsize = keep.p_sectsize;
    pd->logical_sectsize = keep.logical_sectsize;
    pd->addr_shift = keep.addr_shift;
    pd->ddf_secsize = keep.ddf_secsize ? keep.ddf_secsize : keep.secsize;
    pd->ddf_sectsize_shift = 0;
    pd->max_transfer_size = keep.max_transfer_size;
    pd->media = keep.media;
    pd->passthru = keep.passthru;
    pd->lun = keep.lun;
    pd->maxaddr = keep.maxaddr;
    pd->raw_size = keep.raw_size;
    pd->dev_sectors = keep.dev_sectors;
    pd->dev_handle = keep.dev_handle;
    // Space already handed out is forgotten: the whole raw size counts as free again until the
    // scan and the import account for it.
    pd->avail_size = pd->free_size = pd->raw_size;
    pd->first_lba = 0;
    // The last address is one below the size, so 1,000 sectors end at 999. A size of 0 is kept at
    // 0, since subtracting one would wrap to the highest 64-bit value.
    pd->last_lba = pd->raw_size ? pd->raw_size - 1 : 0;
}

// Translates the host's description into the member entry. The sector size is settled first
// because the physical and logical sizes fall back to it when the host reports 0, and the address
// shift is then derived from the logical size.
void qx_fill_pdisk_from_device(pdisk* pd, const qx_device_desc* d, uint32_t status) {
    if (!pd || !d) return;
    pd->status = status;
    qx_copy_blank_padded(d->name, pd->name, sizeof d->name, sizeof pd->name);
    qx_copy_blank_padded(d->name2, pd->name2, sizeof d->name2, sizeof pd->name2);
    qx_copy_blank_padded(d->model, pd->model, sizeof d->model, sizeof pd->model);
    qx_copy_blank_padded(d->vendor, pd->vendor, sizeof d->vendor, sizeof pd->vendor);
    qx_copy_blank_padded(d->product, pd->product, sizeof pd->product, sizeof pd->product);
    qx_copy_blank_padded(d->revision, pd->rev, sizeof d->revision, sizeof pd->rev);
    qx_copy_blank_padded(d->serialnum, pd->serialnum, sizeof d->serialnum, sizeof pd->serialnum);
    pd->minor = d->device_number;
    pd->secsize = d->sector_size ? d->sector_size : QX_DEFAULT_SECTOR_BYTES;
    pd->p_sectsize = d->phys_sector_size ? d->phys_sector_size : pd->secsize;
    pd->logical_sectsize = d->logical_sector_size ? d->logical_sector_size : pd->secsize;
    // Base-two logarithm of the logical sector size: 512 gives 9 and 4,096 gives 12.
    pd->addr_shift = (uint16_t)qx_ilog2(pd->logical_sectsize);
    pd->ddf_secsize = pd->secsize;  // metadata sectors are the member's own sectors
    pd->ddf_sectsize_shift = 0;
    pd->raw_size = pd->avail_size = pd->free_size = d->sectors;
    pd->dev_sectors = d->device_sectors > d->sectors ? d->device_sectors : d->sectors;
    pd->cfg_size = 0;
    pd->maxaddr = d->bytes;
    pd->media = d->solid_state == 1 ? QX_MEDIA_SSD : 0;
    // A host limit of 0 means none was given, and the value already in the entry stays.
    if (d->max_transfer) pd->max_transfer_size = d->max_transfer;
    pd->dev_handle = d->handle;
    pd->passthru = 1;
    pd->lun_mounted = 0;
    pd->secondary_pref[0] = QX_NO_REF;
}

// Registers one device. Its metadata is first read through a temporary entry, so a returning
// member can be matched to its old slot before a new one is taken. Returns the slot's entry, or
// null when the description is missing, the table is not allocated, the size is zero or no slot is
// free.
pdisk* qx_add_pdisk(void*, zid* z, void* handle, uint32_t device_number, const qx_device_desc* d) {
    if (!d) return nullptr;
    qx_printk_level("qx_setup: block layer wants to register device ID: %d, %.40s... \n", (int)device_number, d->model);
    if (!z || !z->pdisks) {
        qx_printk_level("qx_setup: *** error, uninitialized library pdisk pointer ...\n");
        return nullptr;
    }
    if (d->sectors == 0) {
        qx_printk_level("qx_setup: *** error, %.40s device %d being added has zero size\n", d->model, (int)device_number);
        return nullptr;
    }
    pdisk scratch;
    qx_clear_pdisk(&scratch, QX_NONE);
    qx_fill_pdisk_from_device(&scratch, d, QX_PD_BOUND);
    // The reset refuses numbers out of range, so the temporary entry borrows the last slot's
    // number for the call. It belongs to no slot, and its number goes back to QX_NONE right after.
    qx_reset_pdisk_entry(&scratch, QX_MAX_PDISKS - 1);
    scratch.num = QX_NONE;
    qx_init_metadata_pointers(&scratch, 0, 0);
    uint32_t ref = qx_ddf_get_pdref(z, &scratch);
    uint32_t tref = qx_ddf_ref_valid(ref) ? qx_ddf_get_pdd_tref(z, &scratch) : QX_NO_REF;
    if (qx_ddf_ref_valid(ref)) {
        qx_printk_level("qx_setup: pref %Xh found on UI: %d ...\n", ref, (int)device_number);
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
            pdisk* pd = &z->pdisks[p];
            // Only an unplugged slot may be taken over. A device whose ref matches a slot in
            // another state falls through and gets a slot of its own.
            if (pd->status != QX_PD_UNPLUGGED || pd->ref != ref) continue;
            qx_printk_level("qx_setup: pref %Xh was previously loaded at pdisk[%d] ...\n", ref, (int)p);
            // The old entry keeps its configuration; just the handle, the device number and the
            // model are renewed.
            pd->dev_handle = handle;
            pd->minor = device_number;
            qx_copy_blank_padded(d->model, pd->model, sizeof d->model, sizeof pd->model);
            return pd;
        }
        qx_printk_level("qx_setup: UI: %d no missing pref found...\n", (int)device_number);
    } else {
        qx_printk_level("qx_setup: no DDF or pdisk ref detected on UI: %d ... \n", (int)device_number);
    }
    int32_t slot = qx_find_free_pdisk_slot(z);
    if (slot < 0) {
        qx_printk_level("qx_setup: *** error, maximum disk limit reached, cannot assign disknum\n");
        return nullptr;
    }
    pdisk* pd = &z->pdisks[slot];
    qx_clear_pdisk(pd, (uint32_t)slot);
    qx_fill_pdisk_from_device(pd, d, QX_PD_UNUSED);
    qx_reset_pdisk_entry(pd, (uint32_t)slot);
    pd->dev_handle = handle;
    qx_assign_pdisk_ref(z, (uint32_t)slot);
    qx_init_metadata_pointers(pd, 0, 0);
    qx_printk_level("qx_setup: Adding deviceID %d %.40s as pDisk[%d] to engine\n", (int)device_number, d->model,
                    (int)slot);
    // Set last, because the clear and the reset above would have wiped a drive ref read earlier
    // through the temporary entry.
    pd->pd_tref = tref;
    if (qx_ddf_ref_valid(tref)) qx_printk_level("qx_setup: pDisk[%d] is part of tDisk ref: %X\n", (int)slot, tref);
    return pd;
}

uint8_t qx_get_active_tdisk_pdisks(zid* z) {
    if (!z) return 0;
    qx_printk_level("qx_setup: qx_get_active_tdisk_pdisks: Determine port mask for hiber/dump ...\n");
    if (z->boot_tier_ref == QX_NO_REF) {
        qx_printk_level("qx_setup: qx_get_active_tdisk_pdisks (t0): t=%d active_port_mask=%Xh\n", (int)QX_NONE, 0u);
        return 0;
    }
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        if (td->tref != z->boot_tier_ref) continue;
        qx_printk_level("qx_setup: qx_get_active_tdisk_pdisks: tdisk ref %Xh currently set as boot tier ...\n", td->tref);
        uint8_t mask = 0;
        for (uint32_t tier = 0; tier < 2; tier++) {
            vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
            if (!vd) continue;
            for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
                pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
                // One bit per member number: members 1 and 3 give 0Ah. The mask has eight bits, so
                // members numbered 8 and above are not represented in it.
                if (pd && pd->num < 8) mask = (uint8_t)(mask | (1u << pd->num));
            }
        }
        qx_printk_level("qx_setup: qx_get_active_tdisk_pdisks (t0): t=%d active_port_mask=%Xh\n", (int)t, mask);
        return mask;
    }
    return 0;
}

void qx_zid_bind_params(zid* z) {
    z->auto_setup = kParamAuto;
    z->limit_2tb = kParamLimit2tb;
    z->clear_metadata = kParamClearMetadata;
    z->device_count_param = kParamDeviceCount;
    z->default_cache_pages = 2;
    z->mode = QX_ENGINE_TIERING;
    z->nump_f = 0;
    z->nump = 0;
    z->default_promote_threshold = 1;
    z->tiering = 1;
    z->timer = kTimerMs;
}

// The first loaded controller of the maker sets the controller type (and with it the metadata reserve).
static void take_controller_type(zid* z) {
    for (uint32_t i = 0; i < QX_MAX_LOADED_CONTROLLERS; i++) {
        const qx_adapter_ids* a = static_cast<const qx_adapter_ids*>(qx_wrap_get_adapter(i));
        // The first empty index ends the search, so adapters are expected to be packed from index
        // 0.
        if (!a) return;
        if (a->vendor_id != kPellmorVendorId) continue;
        qx_printk_level("qx_zid_bind: setting controller type to Pellmor: %Xh %Xh ...\n", a->vendor_id, a->device_id);
        qx_set_controller_type(z, kControllerPellmor);
        return;
    }
}

// Runs in a fixed order: settings, memory, member devices, controller type, engine, host LUNs. The
// members must be bound before qx_zid_init scans them, and the controller type must be known
// because the scan acts on it.
int32_t qx_zid_bind(zid* z) {
    qx_printk_level("qx_zid_bind: version: %s...\n", QX_BIND_VERSION);
    qx_zid_bind_params(z);
    qx_set_controller_type(z, 0);
    // Nothing is freed here when a later allocation fails; qx_tier_init releases all three for any
    // failed bind.
    if (qx_malloc_zid(z) != 0 || qx_malloc_ddf_buffers(z) != 0 || qx_malloc_vslog(z) != 0) return QX_ERROR_GENERIC;
    qx_log_init_sizes(z);
    if (qx_set_vendor_info(z) != 0)
        qx_printk_level("qx_zid_bind: *** error loading ZID vendor info data from rootfs...\n");
    z->save = 1;
    qx_reset_bios_params(z);
    qx_zid_bind_members(z);
    take_controller_type(z);
    qx_printk_level("qx_zid_bind: initializing Quolbex tiering engine...\n");
    int32_t rc = qx_zid_init(z);
    if (rc) {
        qx_printk_level("qx_zid_bind: *** Error initializing engine: rc=%d...\n", (int)rc);
        return rc;
    }
    // LUN trouble does not fail the bind: it is logged, a negative count is stored as 0, and the
    // engine still starts.
    int32_t luns = qx_prep_host_luns(z);
    if (luns < 0) qx_printk_level("qx_zid_bind: *** Error preparing host luns...\n");
    z->luns = (uint8_t)(luns < 0 ? 0 : luns);
    if (qx_register_host_luns(z) < 0) qx_printk_level("qx_zid_bind: *** Error registering host luns...\n");
    if (z->display_lvl >= 0) dump_configuration(z);
    return 0;
}

void qx_zid_bind_members(zid* z) {
    qx_printk_level("qx_zid_bind: initializing backend block devices...\n");
    qx_init_pdisk_table(z);
    if (z->display_lvl)
        qx_printk_level("qx_zid_bind: params: devices=%d auto=%d display_lvl=%d\n", (int)z->device_count_param,
                        (int)z->auto_setup, (int)z->display_lvl);
    z->nump_f = 0;
    if (z->device_count_param == 0 && z->auto_setup) {
        qx_printk_level("qx_zid_bind: probing for compatible block devices... \n");
        z->device_scan = 0;
        qx_setup_backend_devices(z);
    }
    z->nump = z->nump_f;
}

// Builds the engine state from the bound members: entries are reset, the metadata is scanned,
// half-made changes are settled, and then the drives are imported. The three tables must exist
// already.
int32_t qx_zid_init(zid* z) {
    if (!z || !z->pdisks || !z->tdisks || !z->vdisks) return QX_ERROR_NOROOT;
    if (z->display_lvl) qx_printk_level("qx_setup: Initializing ZID ...\n");
    qx_zid_set_defaults(z);
    if (qx_set_vendor_info(z) != 0) qx_printk_level("qx_setup: *** error loading ZID vendor info data from rootfs\n");
    z->save = 1;
    qx_reset_bios_params(z);
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        qx_reset_pdisk_entry(pd, p);
        if (pd->status != QX_PD_UNUSED) qx_init_metadata_pointers(pd, 0, 0);
    }
    qx_zid_clear_vdisk_slots(z);
    reset_tdisk_slots(z);
    z->numt = z->numv = 0;
    for (uint32_t l = 0; l < QX_MAX_HLUNS && z->hluns; l++) qx_init_hlun(&z->hluns[l], l);
    z->luns = 0;
    scan_members(z);
    z->nump_used = z->nump_config;
    z->nump_left = z->nump_f;
    if (z->nump_f) qx_ddf_check_params(z);
    // A multi-member change a cut left half made is settled one way before any drive is imported (a
    // creation taken back takes its devices out of those found).
    if (z->mode == QX_ENGINE_TIERING) qx_intent_settle_scan(z);
    z->numv = z->numv_f;
    // A failed import is only a warning. The start goes on, so the engine can come up without the
    // drives that could not be loaded.
    int32_t rc = qx_ddf_import_config(z);
    if (rc < 0) qx_printk_level("qx_setup: ** warning, rc=%d loading metadata from disks\n", (int)rc);
    qx_intent_stand_alone_dropped(z);
    const bool needed = z->mode == QX_ENGINE_TIERING && z->meta_changed;
    // When no rewrite is needed the outcome counts as good. qx_intent_clear_settled is told the
    // outcome, so it has to follow the write.
    const bool rewritten = needed ? rewrite_metadata(z) : true;
    qx_intent_clear_settled(z, rewritten);
    // The found tables serve the scan and the import. They are emptied once the import is done,
    // along with their counters.
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) z->tdisks_found[t] = QX_NO_REF;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) z->vdisks_found[v] = QX_NO_REF;
    z->numt_f = z->numv_f = 0;
    qx_printk_level("qx_setup:  Total disks used = %u, available = %u\n", z->nump_used, z->nump_left);
    z->run = 1;
    uint32_t now = qx_get_time();
    uint32_t d = now >= z->init_start_time ? now - z->init_start_time : z->init_start_time - now;
    z->init_time_ms = d / kMsPer100ns;
    if (z->display_lvl) qx_printk_level("qx_setup: Initialization time: %lu ms\n", (unsigned long)z->init_time_ms);
    return 0;
}

// The automatic creation for callers outside the scan. Results other than 1 all become false, so a
// stopped relocation cannot be told apart here.
bool qx_auto_create_member(zid* z, pdisk* pd, uint32_t pnum) {
    QX_ASSERT(pd == &z->pdisks[pnum]);
    if (qx_setup_auto_create_pdisk(z, pnum) != 1) return false;
    z->meta_changed = 1;
    return true;
}

zid* qx_tier_init(void* host_context, uint32_t minimal) {
    zid* z = static_cast<zid*>(qx_wrap_malloc(host_context, sizeof(zid), QX_MEM_TRACKED, 1));
    if (!z) return nullptr;
    memset(z, 0, sizeof *z);
    // Published before the start because engine code, such as the dismount path, finds the root
    // through this pointer.
    qx_global_zid = z;
    z->display_lvl = kParamDisplayLevel;
    z->host_context = host_context;
    z->minimal_mode = (uint8_t)(minimal ? 1 : 0);
    qx_printk_level("qx_tier_init: driver version: initializing %s: %s...\n", "Quolbex tiering engine",
                    QX_ENGINE_VERSION);
    // The minimal-mode start (crash dump, hibernation) reads the page map window by window. A root that
    // failed to start is neither kept nor left published.
    const bool started = minimal ? qx_skel_start(z) != nullptr : qx_zid_bind(z) == 0;
    if (!started) {
        // The tables hang off the root, so they go first and the root's own memory last. The
        // global pointer is cleared before that memory is returned.
        qx_free_vslog(z);
        qx_free_ddf_buffers(z);
        qx_free_zid(z);
        qx_global_zid = nullptr;
        qx_wrap_dealloc(host_context, z);
        return nullptr;
    }
    z->init_complete = 1;
    qx_log_ret_tell_kept(z);
    return z;
}
