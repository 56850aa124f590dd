// Tiered-drive creation over one or two tier devices: slot and ref, geometry, tables, initial page map,
// start state and the metadata areas of the members; the undo of a refused creation and the RAM drive.
//
// Every refusal gives the slot back and returns the tier devices to "created, unassigned" (253); a refusal
// after the tables were begun also releases every table and buffer. Engine-mode, mode/init and geometry
// refusals come before the first table is taken.
#include <cstring>

#include "qx_create.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"


namespace {

// Builds a tiered drive from the setup record in steps that depend on each other. Checks that
// change nothing run first, then the slot is claimed, the tier devices go into td->vdiskmap, and
// the geometry is worked out from those devices. Table sizes come from the resulting page counts,
// so the tables follow the geometry, and the map is filled and checked after that. The map check
// reports through td->status, and the drive enters active_tdisks and numt near the end. The undo
// finds the devices through td->vdiskmap, so it clears that map last. The RAM drive takes a short
// path of its own.
constexpr uint32_t kVpageCheckEnd = 0xFFFFFFFFu;

// QX_MODE_SINGLE takes one tier device and the other three modes take two. A mode added here also
// needs a case in qx_set_cache_base and qx_set_cache_pages, whose default branches give the drive
// no cache pages.
bool valid_mode(uint32_t m) {
    return m == QX_MODE_SINGLE || m == QX_MODE_TIERED || m == QX_MODE_COPYTIER || m == QX_MODE_RESERVE;
}

// Refusals that need no change to decide (engine mode, mode and init, region size, the tier devices).
int32_t precheck(zid* z, const qx_tdisk_setup* s) {
    if (z->mode != QX_ENGINE_TIERING) {
        qx_log_ret_printf("*** Error, tDrive creation needs the tiering engine mode (mode=%u)\n", z->mode);
        return QX_ERROR_INVALID;
    }
    if (!valid_mode(s->mode)) {
        qx_log_ret_printf("*** Error, bad tDrive mode %u\n", s->mode);
        return QX_ERROR_INVALID;
    }
    if (s->mode == QX_MODE_RESERVE && (s->init == 10 || s->init == 11)) {
        qx_log_ret_printf("*** Error, init mode %u is not supported in mode %u\n", s->init, s->mode);
        return QX_ERROR_INVALID;
    }
    // A drive with pages the next start does not read back is found with other pages, and fails.
    const uint32_t page_bytes = s->page_size ? s->page_size : z->default_page_size;
    if (page_bytes < QX_PAGE_BYTES_READ_MIN || page_bytes > QX_PAGE_BYTES_READ_MAX) {
        qx_log_ret_printf("*** Error, page size %u bytes out of range (%u-%u)\n", page_bytes, QX_PAGE_BYTES_READ_MIN,
                          QX_PAGE_BYTES_READ_MAX);
        return QX_ERROR_INVALID;
    }
    // claim_slot copies this value into the drive, and qx_layout_page_regions turns it into a
    // shift. 512 pages per region gives a shift of 9, while 500 has no exact shift and is refused.
    uint32_t ppr = z->numpagespermallocregion_default;
    if (ppr == 0 || !qx_is_power_of_two(ppr)) {
        qx_log_ret_printf("*** Error, pages per memory region %u is not a power of two\n", ppr);
        return QX_ERROR_INVALID;
    }
    uint32_t tiers = s->mode == QX_MODE_SINGLE ? 1 : 2;
    for (uint32_t t = 0; t < tiers; t++) {
        uint32_t v = s->vdisk[t];
        // The range test must come before the next check, which uses v as an index into
        // active_vdisks and vdisks.
        if (v >= QX_MAX_VDISKS) {
            qx_log_ret_printf("*** Error, bad vDrive number %d\n", (int)v);
            return QX_ERROR_INVALID;
        }
        // A device is free when both its active entry and its config are QX_DETACHED. The last
        // condition refuses the same device for both tiers, which the first two would let through
        // because nothing is bound yet.
        if (z->active_vdisks[v] != QX_DETACHED || z->vdisks[v].config != QX_DETACHED ||
            (t == 1 && s->vdisk[0] == v)) {
            qx_log_ret_printf("*** Error, vDrive %d is not available for a tDrive\n", (int)v);
            return QX_ERROR_INVALID;
        }
        // The new drive's registration would point the member's map pointers at itself.
        if (int32_t rc = qx_refuse_shared_member(z, &z->vdisks[v], nullptr)) return rc;
    }
    return 0;
}

// Puts the slot into a known starting state. The clear has to precede the field writes, and the
// mode must be stored before the geometry, because qx_set_cache_pages switches on td->mode.
void claim_slot(zid* z, tdisk* td, uint32_t slot, const qx_tdisk_setup* s) {
    qx_clear_tdisk(td, slot);
    qx_new_tdisk_ref(z, slot);
    td->memalloc = 0;
    td->alloc_count = 0;
    td->vmap_numpages_per_region = z->numpagespermallocregion_default;
    td->mode = s->mode;
    td->create_time = qx_get_time();
    td->scan_time = td->create_time;
    // A setup that leaves numv at zero gets the count its mode implies, 1 for a single drive and 2
    // otherwise. place_tiers later copies at most this many devices.
    td->numv = s->numv ? s->numv : (uint8_t)(s->mode == QX_MODE_SINGLE ? 1 : 2);
    // The member counts start at zero because bind_tier adds one per member. Tiers of 4 and 8
    // members end with nump at 12.
    td->nump = td->nump_used = 0;
    td->max_transfer_size = z->default_max_transfer_size;
    td->vmap_initialized = 0;
}

// Fills td->vdiskmap, which the sector size and geometry steps read, so it runs before
// set_geometry. The map index is the tier number.
void place_tiers(tdisk* td, const qx_tdisk_setup* s) {
    if (s->mode == QX_MODE_SINGLE) {
        // A single drive sits in tier 1 unless init is 10 or 11, which put it in tier 0. Init 0 is
        // stored as 6, so a setup with init 0 and device 3 gives vdiskmap[1] = 3 and td->init = 6.
        uint32_t slot = s->init == 0 ? 1 : (s->init == 10 || s->init == 11) ? 0 : 1;
        td->init = s->init == 0 ? 6 : s->init;
        td->vdiskmap[slot] = (uint8_t)s->vdisk[0];
        return;
    }
    td->init = s->init;
    for (uint32_t t = 0; t < td->numv && t < 2; t++) td->vdiskmap[t] = (uint8_t)s->vdisk[t];
}

int32_t set_sector_size(tdisk* td, const qx_tdisk_setup* s) {
    if (s->sector_size > QX_MAX_SECTOR_BYTES) {
        qx_log_ret_printf("*** Error, user specified sector size out of range: %u bytes (max=%d)\n", s->sector_size,
                          (int)QX_MAX_SECTOR_BYTES);
        return QX_ERROR_INVALID;
    }
    // A size given by the user is applied to all three sector fields without looking at the
    // devices. bind_tier later refuses a device whose sectors are larger than it.
    if (s->sector_size) {
        td->sector_size = td->raw_sectsize = td->logical_sectsize = s->sector_size;
    } else if (qx_tdisk_sector_sizes(td) != 0) {
        return QX_ERROR_INVALID;
    }
    // The shift turns drive sectors into bytes, so a sector of 4096 bytes gives 12.
    td->addr_shift = (int16_t)qx_ilog2(td->sector_size);
    return 0;
}

// One tier device of the drive: member books, counts, ratio, pages; the device is bound last.
int32_t bind_tier(zid* z, tdisk* td, uint32_t t, uint32_t page_bytes) {
    vdisk* vd = &z->vdisks[td->vdiskmap[t]];
    vd->excluded = vd->cpages = vd->media = 0;
    QX_EXCLUDED(td, t) = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd) {
            qx_log_ret_printf("  Error creating tDrive: bad pdisk pointer\n");
            return QX_ERROR_INVALID;
        }
        td->nump++;
        td->nump_used++;
        // Members point back to the drive by number and by ref. Both are set before the later
        // checks can refuse, and qx_reset_create_params clears both.
        pd->tnum = td->num;
        pd->pd_tref = td->tref;
        vd->excluded += pd->exclude;
        // Zero counts as not set yet, so the first member's value is taken and a smaller one
        // replaces it. Members with media 2 and 1 leave the device at 1.
        if (vd->media == 0 || pd->media < vd->media) vd->media = pd->media;
    }
    td->excluded[0] += vd->excluded;
    td->cpages = (uint16_t)(td->cpages + vd->cpages);
    QX_EXCLUDED(td, t) = vd->excluded;
    td->sub_mode[t] = vd->mode;
    if (vd->sector_size == 0) {
        qx_printk_level("qx_setup: *** vdisk sector size is zero: t=%d tier=%d v=%d\n", (int)td->num, (int)t,
                        (int)vd->num);
        vd->lba_shift = 0;
        qx_log_ret_printf("Error, vdisk[%d] sector size not set\n", (int)vd->num);
        return QX_ERROR_INVALID;
    }
    if (vd->media == 1) qx_log_ret_printf("  vDrive[%d] uses SSD in %s tier\n", (int)vd->num, t == 0 ? "fast" : "slow");
    // config_size is in device sectors and the shift makes it bytes. 2,097,152 sectors with a
    // shift of 9 are 1 GiB, which is 1024 pages of 1 MiB. A partial page at the end is dropped.
    uint64_t vbytes = vd->config_size << vd->addr_shift;
    td->vpages[t] = (uint32_t)(vbytes / page_bytes);
    // The cast above could wrap for a huge device and make it look small. Storing one more than
    // the limit keeps the count visibly too large.
    if (vbytes / page_bytes > QX_VPAGE_LIMIT) td->vpages[t] = QX_VPAGE_LIMIT + 1;
    // td->pagesize is zero when the page is smaller than one drive sector, because set_geometry
    // divides the two as integers.
    if (td->vpages[t] == 0 || td->pagesize == 0) {
        qx_log_ret_printf("Error, tDrive tier[%d] pagesize not set correctly, aborting create\n", (int)t);
        return QX_ERROR_INVALID;
    }
    // One drive sector has to cover one or more device sectors, because the ratio between them is
    // kept as a left shift.
    if (vd->sector_size > td->sector_size) {
        qx_log_ret_printf("Error, vdisk[%d] sector size not set\n", (int)vd->num);
        return QX_ERROR_INVALID;
    }
    td->vsize[t] = (uint64_t)td->vpages[t] * td->pagesize;
    // maxpages adds up over the tiers and already leaves out the excluded pages, while vpages[t]
    // still includes them. Later page sums depend on that difference.
    td->maxpages += td->vpages[t] - QX_EXCLUDED(td, t);
    // The product is taken in 64 bits because vpages times the percentage can exceed 32 bits on a
    // large tier.
    td->lockedpagesalert[t] = (uint32_t)((uint64_t)td->vpages[t] * QX_LOCKED_ALERT_PERCENT / 100);
    vd->owner = td;
    vd->tdref = td->num;
    vd->tier = (uint8_t)t;
    vd->status = QX_VD_STATUS_OK;
    // A config other than QX_DETACHED makes precheck refuse this device for another drive. All
    // checks are behind this point, so a device that fails one of them is not marked as taken
    // here.
    vd->config = 2;
    z->active_vdisks[vd->num] = vd->num;
    td->vdisks_found[t] = vd->vref;
    return 0;
}

// On any error it returns without cleaning up, and qx_create_tdisk runs the undo.
int32_t set_geometry(zid* z, tdisk* td, const qx_tdisk_setup* s) {
    int32_t rc = set_sector_size(td, s);
    if (rc) return rc;
    uint32_t page_bytes = s->page_size ? s->page_size : z->default_page_size;
    td->pagesize = page_bytes / td->sector_size;
    qx_log_ret_printf("Setting up the tDrive using sector size %d page size %u sectors ...\n", (int)td->sector_size,
                      td->pagesize);
    // A page of 2048 sectors gives 11. A page size that is not a power of two stores 0, which is
    // also the value for a page of one sector.
    td->pshift = qx_is_power_of_two(td->pagesize) ? qx_ilog2(td->pagesize) : 0;
    // These sums are cleared here because bind_tier adds each tier to them.
    td->maxpages = 0;
    td->cpages = 0;
    td->excluded[0] = 0;
    for (uint32_t t = 0; t < 2; t++) {
        if (td->vdiskmap[t] == QX_NONE) {
            qx_printk_level("qx_setup: skipping tier %d as not configured\n", (int)t);
            continue;
        }
        if (page_bytes == 0) {
            qx_printk_level("qx_setup: *** error, pagesize is not set: %Xh\n", page_bytes);
            qx_log_ret_printf("Error, pagesize not set\n");
            return QX_ERROR_INVALID;
        }
        rc = bind_tier(z, td, t, page_bytes);
        if (rc) return rc;
    }
    qx_set_tdisk_pdisks_config(td, td->mode);
    if (qx_alloc_page_buffers(td) < 0) return QX_ERROR_RANGE;
    td->rawsize = (uint64_t)td->maxpages * td->pagesize;
    // The order is fixed: the cache split needs maxpages and vpages from bind_tier and sets
    // td->pages, and qx_set_tdisk_size then multiplies td->pages into the host size.
    qx_set_cache_base(td, s->mode, z->default_cache_pages);
    qx_set_tdisk_size(td);
    rc = qx_tdisk_geometry_check(z, td);
    if (rc) return rc;
    // The devices' own page geometry changes only once the drive's geometry is accepted.
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        qx_vdisk_sector_ratio(td, vd, t);
        // The drive's page is expressed in device sectors. With 4096-byte drive sectors on a
        // 512-byte device the shift is 3, so a page of 256 drive sectors is 2048 device sectors.
        vd->pagesize = td->pagesize << vd->lba_shift;
    }
    return 0;
}

// Undo and release everything the tables took.
int32_t fail_release(tdisk* td, qx_tdisk_setup* s, int32_t rc) {
    // The tables go first, while td still holds its page counts and page size, which the undo sets
    // to zero.
    qx_free_tdisk_all(td, td->num);
    qx_undo_tdisk_create(td, s);
    return rc;
}

int32_t lay_out_map(zid* z, tdisk* td) {
    switch (td->init) {
        case QX_INIT_CUSTOM: return qx_vmap_init_custom(td);
        case QX_INIT_REMAP: return qx_vmap_init_remap(td);
        case QX_INIT_FROM_DISK: {
            qx_printk_level("qx_setup: ** warning: creating tdisk without initializing VMAP tables. Reading VMAPs "
                            "from disk ....\n");
            // The metadata areas are sized before the maps are read from them. The other init
            // modes do this at the end of qx_create_tdisk, so it happens once on either path.
            int32_t rc = qx_resize_ddf_tdisk(td);
            if (rc) return rc;
            rc = qx_load_tdisk_vmaps_for_create(z, td);
            if (rc) return rc;
            qx_vmap_calc_checksums(td);
            td->count = 0;
            return 0;
        }
        default: return qx_vmap_init(td);
    }
}

// Every tpage names tier 0 or 1 and a vpage inside that tier; the drive fails (240) otherwise.
void check_map(tdisk* td) {
    uint32_t end = td->maxpages;
    // In these two modes the walk ends at the visible pages when they are fewer than maxpages, so
    // map entries beyond them are not judged.
    if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) end = td->pages < end ? td->pages : end;
    qx_page_progress progress;
    qx_page_progress_start(&progress, td, "page map check", end);
    for (uint32_t tp = 0; tp < end; tp++) {
        qx_page_progress_tick(&progress, tp + 1);
        int32_t tier = qx_tpage_get_tier(td, tp);
        if (tier != 0 && tier != 1) {
            qx_printk_level("qx_tier: *** error, t[%d] bad device %u in vmap at tpage %u (0x%x)\n", (int)td->num,
                            (unsigned)tier, tp, tp);
            td->status = QX_TD_FAILED;
            return;
        }
        uint32_t vp = qx_tpage_get_vpage(td, tp);
        // Valid vpages run from 0 to vpages[tier] - 1, so a tier of 1000 pages accepts 999 and
        // fails the drive on 1000.
        if (vp >= td->vpages[tier] || vp == kVpageCheckEnd) {
            qx_printk_level("qx_tier: *** error, t[%d] bad vpage %u (0x%x) in vmap at tpage %u (0x%x) dev %d\n",
                            (int)td->num, vp, vp, tp, tp, (int)tier);
            td->status = QX_TD_FAILED;
            return;
        }
    }
}

// Each failure path here has already undone the creation before it returns, so the caller must
// pass the error on and not undo again. The region layout comes before the allocation because it
// sets the region counts and sizes.
int32_t build_tables(zid* z, tdisk* td, qx_tdisk_setup* s) {
    if (qx_layout_page_regions(td) != 0) {
        qx_log_ret_printf("*** error, insuffient memory to create tDrive[%d]. Try larger page size\n", (int)td->num);
        qx_undo_tdisk_create(td, s);
        return QX_CREATE_ERR_REGIONS;
    }
    if (qx_malloc_tdisk_all(td, td->num) != 0) {
        qx_log_ret_printf("*** error assigning memory for tDrive globals .. exiting setup\n");
        qx_undo_tdisk_create(td, s);
        return QX_ERROR_NOMEM;
    }
    qx_log_ret_printf("  Total Memory Allocated for tDrive[%d]: %llu bytes, %lluMB\n", (int)td->num,
                      (unsigned long long)td->memalloc, (unsigned long long)(td->memalloc >> 20));
    qx_log_ret_printf("Initializing vDrive Page Maps for tDrive[%d], Init Mode = %d ...\n", (int)td->num, (int)td->init);
    td->status = QX_TD_UNCONFIGURED;  // not online: the start state may clear every count
    int32_t rc = lay_out_map(z, td);
    if (rc) {
        if (td->init != QX_INIT_FROM_DISK) qx_log_ret_printf("*** error %d initializing pagemap\n", (int)rc);
        return fail_release(td, s, rc);
    }
    // Set for a map generated here; a drive whose map was read from disk leaves the flag as it is.
    if (td->init != QX_INIT_FROM_DISK && td->memalloc) td->vmap_initialized = 1;
    if (qx_init_prv0_counters(td) != 0) {
        qx_log_ret_printf("*** error %d initializing pageregion counters\n", -1);
        return fail_release(td, s, QX_ERROR_GENERIC);
    }
    init_tdisk(z, td->num, 1);
    qx_vmap_reset_rigidity(td);
    return 0;
}

}  // namespace

int32_t qx_create_tdisk(zid* z) {
    qx_tdisk_setup* s = qx_tdisk_setup_of(z);
    if (!s || !z->tdisks || !z->vdisks) return QX_ERROR_NOROOT;
    qx_printk_level("qx_setup: Creating new tdisk ...\n");
    int32_t slot = qx_find_available_tdisk(z);
    if (slot < 0) {
        qx_log_ret_printf("*** tDrive creation error - all available tDrive are configured\n");
        return QX_CREATE_ERR_NO_SLOT;
    }
    int32_t rc = precheck(z, s);
    if (rc) return rc;
    tdisk* td = &z->tdisks[slot];
    claim_slot(z, td, (uint32_t)slot, s);
    place_tiers(td, s);
    rc = set_geometry(z, td, s);
    if (rc) {
        qx_undo_tdisk_create(td, s);
        return rc;
    }
    rc = build_tables(z, td, s);
    if (rc) return rc;
    check_map(td);
    if (z->display_lvl >= 1) {
        qx_syslog_device_boundaries(td);
        qx_syslog_page_map_check(td);
    }
    // A drive that failed the map check keeps its slot and devices and is still registered below.
    // The function can return 0 for it, so callers have to look at td->status.
    if (td->status == QX_TD_FAILED) {
        qx_printk_level("qx_tier: *** error, tDisk[%d] create failed status=%X\n", (int)slot, td->status);
    } else {
        qx_printk_level("qx_tier: tDisk[%d] created ok\n", (int)slot);
        td->status = QX_TD_CREATED;
    }
    qx_syslog_tdisk_summary(td);
    z->active_tdisks[slot] = (uint32_t)slot;
    s->assigned = (uint8_t)slot;
    qx_inc_dev_count("numt", &z->numt);
    if (td->init != QX_INIT_FROM_DISK) {
        rc = qx_resize_ddf_tdisk(td);
        if (rc) return rc;
    }
    qx_printk_level("qx_tier: tDisk setup complete: numt=%u numv=%u nump_used=%u/%u (left=%u)\n", z->numt, z->numv,
                    z->nump_used, z->nump, z->nump_left);
    if (z->display_lvl >= 1) qx_syslog_device_tree(z);
    return 0;
}

// Undoes a creation that was refused before the drive was registered; it leaves active_tdisks and
// numt alone and frees no tables. Without a setup record the first loop is skipped and the reset
// does the work.
int32_t qx_undo_tdisk_create(tdisk* td, qx_tdisk_setup* s) {
    zid* z = qx_global_zid;
    for (uint32_t t = 0; z && s && t < 2; t++) {
        if (td->vdiskmap[t] == QX_NONE) continue;
        // A single drive's device is in vdisk[0] of the setup even when it sits in tier 1 of the
        // drive, so the tier index cannot be used for it.
        uint32_t v = td->mode == QX_MODE_SINGLE ? s->vdisk[0] : s->vdisk[t];
        if (v >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[v];
        z->active_vdisks[v] = QX_DETACHED;
        vd->status = QX_VD_STATUS_OK;
        vd->config = QX_DETACHED;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) continue;
            pd->tnum = (int32_t)QX_NONE;
            pd->config = QX_VD_SINGLE;
        }
    }
    // Must come last, because it sets td->vdiskmap to QX_NONE and the loop above skips such
    // entries. It also visits the mapped devices itself, so their members end with tnum at
    // QX_DETACHED.
    qx_reset_create_params(td);
    return 0;
}

void qx_reset_create_params(tdisk* td) {
    zid* z = qx_global_zid;
    qx_printk_level("qx_setup: *** create error, resetting tDisk[%d] create params ...\n", (int)td->num);
    td->tref = QX_NO_REF;
    td->mode = td->init = td->maxpages = td->pages = td->pagesize = 0;
    for (uint32_t t = 0; t < 2; t++) {
        // The device number is read before the entry is cleared further down. The range test also
        // skips an unused tier.
        uint32_t v = td->vdiskmap[t];
        if (z && v < QX_MAX_VDISKS) {
            vdisk* vd = &z->vdisks[v];
            vd->tdref = QX_NONE;
            vd->owner = nullptr;
            vd->config = QX_DETACHED;
            z->active_vdisks[v] = QX_DETACHED;
            for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
                pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
                if (!pd) continue;
                pd->tnum = (int32_t)QX_DETACHED;
                pd->pd_tref = QX_NO_REF;
                pd->config = QX_VD_SINGLE;
            }
        }
        td->vdiskmap[t] = QX_NONE;
        td->vdisks_found[t] = QX_NO_REF;
        td->vsize[t] = 0;
        td->vpages[t] = 0;
        td->lockedpagesalert[t] = 0;
        QX_EXCLUDED(td, t) = 0;
    }
    td->usedsize = 0;
    td->excluded[0] = 0;
    td->sector_size = td->raw_sectsize = td->logical_sectsize = 0;
    td->maxaddr = 0;
    td->numv = td->nump = td->nump_used = 0;
    td->status = QX_TD_UNCONFIGURED;
}

// The RAM drive: 4,096 sectors of memory, no page map; the remap serves it from its buffer.
int32_t qx_create_ram_tdisk(zid* z) {
    int32_t slot = qx_find_available_tdisk(z);
    if (slot < 0) {
        qx_log_ret_printf("*** tdisk creation error - all available tdisks are configured\n");
        return QX_ERROR_INVALID;
    }
    tdisk* td = &z->tdisks[slot];
    qx_clear_tdisk(td, (uint32_t)slot);
    // The buffer is taken before the ref is issued and the drive is counted, so a failed
    // allocation has nothing to undo beyond the cleared slot. On success td->ram_buf holds it.
    uint8_t* buf = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, QX_RAM_TDISK_BYTES, QX_MEM_TRACKED, 0));
    if (!buf) {
        qx_log_ret_printf("*** error allocating memory for tdisk[%d]->sector_buf\n", (int)slot);
        return QX_ERROR_NOMEM;
    }
    memset(buf, QX_RAM_TDISK_FILL, QX_RAM_TDISK_BYTES);
    td->create_time = qx_get_time();
    td->mode = QX_MODE_RAM;
    td->numv = td->nump = 0;
    qx_new_tdisk_ref(z, (uint32_t)slot);
    td->ram_buf = buf;
    td->memalloc = QX_RAM_TDISK_BYTES;
    td->sector_size = td->raw_sectsize = td->logical_sectsize = QX_DEFAULT_RAM_SECTOR;
    td->addr_shift = (int16_t)qx_ilog2(QX_DEFAULT_RAM_SECTOR);
    // Sizes are in sectors here, while maxaddr below is in bytes.
    td->usedsize = td->rawsize = QX_RAM_TDISK_BYTES / QX_DEFAULT_RAM_SECTOR;
    td->maxaddr = QX_RAM_TDISK_BYTES;
    td->maxpages = td->pagesize = 0;
    td->init = 0;
    td->nump_used = 0;
    td->status = QX_TD_ONLINE;
    z->active_tdisks[slot] = (uint32_t)slot;
    qx_inc_dev_count("numt", &z->numt);
    qx_inc_dev_count("numt_f", &z->numt_f);
    qx_printk_level("tDisk RAMDisk Setup complete: numt=%u numv=%u nump_used=%u/%u (left=%u)\n", z->numt, z->numv,
                    z->nump_used, z->nump, z->nump_left);
    // Returns the slot number on success, unlike qx_create_tdisk, which returns 0 and puts the
    // slot in s->assigned.
    return slot;
}
