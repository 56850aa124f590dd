// Geometry of a tiered drive: sector sizes, page counts of the tier devices, cache pages, page buffers,
// page regions, the disk type and the size shown to the host. Creation, import and conversion share them.
#include <cstring>

#include "qx_create.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_pscan.h"
#include "qx_vmap.h"

namespace {
// Derives a drive's numbers from its tier devices: sector sizes as the largest found, page counts,
// the share of pages kept for cache, and from these the pages the host sees. The steps feed each
// other through fields of tdisk, so vpages, maxpages and the excluded counts must be set before
// the cache split, and the split before the size and the regions. Page subtractions go through
// sub_clamped, so a tier that is too small ends at zero pages instead of a huge wrapped count. The
// final check tries the metadata layout on each member.
constexpr uint32_t kRegionShift = 6;  // 64 page regions
constexpr uint32_t kMapEntryBytes = 4;

// These inits make the visible pages come from tier 1 alone; fast_reserve_init picks those that
// use tier 0 alone in tiered mode.
bool reserve_mode_init(uint32_t init) { return init == 6 || init == 7; }
bool fast_reserve_init(uint32_t init) { return init == 10 || init == 11; }

// The end of the member's highest partition, in member sectors.
uint64_t partitions_end(zid* z, pdisk* pd) {
    uint64_t end = 0;
    for (uint32_t k = 0; k < QX_PDISK_PART_SLOTS; k++) {
        uint32_t v = pd->vnum[k];
        if (v >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[v];
        // The partition's position is stored per member of its vdisk, so the member is looked up
        // by its ref. A slot whose vdisk does not list this member is skipped.
        int32_t m = qx_vdisk_member_index(vd, pd->ref);
        if (m < 0 || m >= (int32_t)QX_MAX_VDISK_MEMBERS) continue;
        uint64_t e = vd->disk_base[m] + vd->disk_size[m];
        // Takes the highest end, not the sum, so gaps count as used. Partitions at 0 with 1000
        // sectors and at 2000 with 500 give 2500, and a member without partitions gives 0.
        if (e > end) end = e;
    }
    return end;
}

// a - b - c in 32 bits, 0 where it would wrap.
uint32_t sub_clamped(uint32_t a, uint32_t b, uint32_t c) {
    // b + c is formed in 64 bits so that it cannot wrap. 100 - 30 - 20 gives 50, while 100 - 30 -
    // 80 gives 0.
    uint64_t s = (uint64_t)b + c;
    return a > s ? (uint32_t)(a - s) : 0;
}
}  // namespace

// Reads the devices from td->vdiskmap, so the map must be filled first. The three sizes are raised
// independently and may come from different devices.
int32_t qx_tdisk_sector_sizes(tdisk* td) {
    zid* z = qx_global_zid;
    if (!z || !td) return -1;
    // The default is a floor: a device can raise a size above it but not lower it.
    td->sector_size = td->raw_sectsize = td->logical_sectsize = QX_DEFAULT_RAM_SECTOR;
    for (uint32_t t = 0; t < 2; t++) {
        uint32_t v = td->vdiskmap[t];
        if (v == QX_NONE) continue;
        if (v >= QX_MAX_VDISKS) {
            qx_printk_level("qx_setup: *** error, bad vdevnum %d while setting sectorsize for tVdisk=%d map=%d\n", (int)v,
                            (int)td->num, (int)t);
            // A number out of range is logged and passed over, and the result then rests on the
            // other tier and the default.
            continue;
        }
        vdisk* vd = &z->vdisks[v];
        qx_printk_level("qx_setup: checking vdisk[%d] sector sizes ... slr={%d,%d,%d}\n", (int)v, (int)vd->sector_size,
                        (int)vd->logical_sectsize, (int)vd->p_sectsize);
        if (vd->sector_size > td->sector_size) {
            td->sector_size = vd->sector_size;
            qx_printk_level("  vdisk[%d] {%X} sectorsize is %d, tdisk working sectorsize updated\n", (int)v, vd->vref,
                            (int)vd->sector_size);
        }
        if (vd->p_sectsize > td->raw_sectsize) {
            td->raw_sectsize = vd->p_sectsize;
            qx_printk_level("  vdisk[%d] {%X} physical sectorsize is %d, tdisk raw sectorsize updated\n", (int)v,
                            vd->vref, (int)vd->p_sectsize);
        }
        if (vd->logical_sectsize > td->logical_sectsize) {
            td->logical_sectsize = vd->logical_sectsize;
            qx_printk_level("  vdisk[%d] {%X} logical sectorsize is %d, tdisk logical sectorsize updated\n", (int)v,
                            vd->vref, (int)vd->logical_sectsize);
        }
    }
    // The sizes stay in td even when this refuses them, so a caller must act on the return value.
    if (td->sector_size > QX_MAX_SECTOR_BYTES || td->raw_sectsize > QX_MAX_SECTOR_BYTES ||
        td->logical_sectsize > QX_MAX_SECTOR_BYTES) {
        qx_printk_level("*** Error, sector sizes: s,l,r [%d,%d,%d] - beyond limit %d\n", (int)td->sector_size,
                        (int)td->logical_sectsize, (int)td->raw_sectsize, (int)QX_MAX_SECTOR_BYTES);
        return -1;
    }
    return 0;
}

int32_t qx_vdisk_sector_ratio(tdisk* td, vdisk* vd, uint32_t tier) {
    if (!td || !vd) return -1;
    // The second condition guards the shift below: a device sector larger than the drive's would
    // make the integer ratio 0, which has no logarithm.
    if (vd->sector_size == 0 || vd->sector_size > td->sector_size) {
        qx_printk_level("qx_setup: *** vdisk sector size is zero: t=%d tier=%d v=%d\n", (int)td->num, (int)tier,
                        (int)vd->num);
        vd->lba_shift = 0;
        return -1;
    }
    // 4096-byte drive sectors on a 512-byte device give a ratio of 8 and a shift of 3. The shift
    // equals the ratio only when that is a power of two.
    vd->lba_shift = (uint8_t)qx_ilog2(td->sector_size / vd->sector_size);
    qx_printk_level("qx_setup: tier %d vdisk[%d] sector ratio set to %d\n", (int)tier, (int)vd->num, (int)vd->lba_shift);
    return 0;
}

// Works on the devices in td->vdiskmap and changes their sizes in place. A device without members
// or sector size is left as it is, since both are used as divisors.
void qx_vdisk_page_counts(tdisk* td, uint32_t page_bytes) {
    zid* z = qx_global_zid;
    if (!z || !td || page_bytes == 0) return;
    for (uint32_t t = 0; t < 2; t++) {
        uint32_t v = td->vdiskmap[t];
        if (v >= QX_MAX_VDISKS) continue;
        vdisk* vd = &z->vdisks[v];
        if (vd->nump == 0 || vd->sector_size == 0) continue;
        vd->pagesize = page_bytes / vd->sector_size;
        if (vd->pagesize == 0) continue;
        vd->maxpages = (uint32_t)(vd->config_size / vd->pagesize);
        // Trims the device to whole pages. With 1,000,000 sectors and pages of 2048 sectors,
        // maxpages is 488 and config_size becomes 999,424.
        vd->config_size = (uint64_t)vd->maxpages * vd->pagesize;
        // Whole pages per member, rounded down: 488 pages over 3 members give 162 each, and the 2
        // left over are not part of a striped member's size.
        uint32_t per_member = vd->maxpages / vd->nump;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) break;
            // Uses the member's own sector size, which may differ from the vdisk's, so a page can
            // be a different number of sectors on each member.
            pd->page_sectors = pd->secsize ? page_bytes / pd->secsize : 0;
            if (vd->nump == 1)
                vd->disk_size[m] = vd->config_size;
            else if (vd->mode == QX_VD_STRIPE)
                vd->disk_size[m] = (uint64_t)pd->page_sectors * per_member;
            else if (vd->mode == QX_VD_LINEAR)
                vd->disk_size[m] = pd->cfg_size;
        }
    }
}

// Splits n cache pages between the two tiers according to td->mode. The copy-tier and reserve
// cases read vpages[0] and the excluded pages, so both must be set before the call.
void qx_set_cache_pages(tdisk* td, uint32_t n, int32_t print) {
    td->cdev = 0;
    td->h_dev = 0;
    td->c_dev = 1;
    td->h_cpages = 0;
    td->cpages = 0;
    td->c_cpages = 0;
    switch (td->mode) {
        case QX_MODE_SINGLE:
            td->cpages = (uint16_t)n;
            if (td->init == QX_INIT_CUSTOM || td->init == 6) {
                td->cdev = 1;
                td->c_cpages = n;
            } else {
                td->h_cpages = n;
            }
            if (print) qx_printk_level("    cachepages = 0x%x (%u)\n", n, n);
            break;
        case QX_MODE_TIERED:
            td->cpages = (uint16_t)n;
            td->cdev = 1;
            td->h_cpages = n / 2;
            // The cold side gets the remainder so that no page is lost when n is odd: 5 pages
            // split into 2 hot and 3 cold.
            td->c_cpages = n - n / 2;
            if (print) qx_printk_level("    cachepages = %d: cold=%d hot=%d\n", (int)n, (int)td->c_cpages, (int)td->h_cpages);
            break;
        case QX_MODE_COPYTIER:
        case QX_MODE_RESERVE:
            td->cpages = (uint16_t)n;
            td->c_cpages = n;
            // Tier 0 as a whole counts as hot pages in these modes. ct_pages is the same tier
            // without its excluded pages, and qx_set_cache_base takes it off maxpages to find
            // cbase.
            td->h_cpages = td->vpages[0];
            td->ct_pages = sub_clamped(td->vpages[0], QX_EXCLUDED(td, 0), 0);
            td->c_dev = QX_NONE;
            qx_printk_level(td->mode == QX_MODE_COPYTIER
                                ? "qx_setup: copy_tier pages = %u (%Xh): cold=%d hot=%d, cache (promote buffer) pages = %Xh\n"
                                : "qx_setup: new_reserve_mode pages = %u (%Xh): cold=%d hot=%d, cache (promote buffer) pages = %Xh\n",
                            td->ct_pages, td->ct_pages, (int)td->c_cpages, (int)td->h_cpages, (unsigned)td->cpages);
            break;
        default:
            if (print) qx_printk_level("    cachepages = 0x%x (%u)\n", 0u, 0u);
            break;
    }
}

// Visible pages subtract in 32 bits; a tier smaller than its cache and excluded pages shows none.
void qx_set_cache_base(tdisk* td, uint32_t mode, uint32_t n) {
    uint32_t init = td->init;
    switch (mode) {
        case QX_MODE_SINGLE:
            qx_set_cache_pages(td, 1, 1);
            td->pages = sub_clamped(td->maxpages, td->cpages, 0);
            td->cbase = td->pages;
            break;
        case QX_MODE_TIERED:
            qx_set_cache_pages(td, n, 1);
            // Take tiers of 1000 and 9000 pages, nothing excluded, and 100 cache pages split
            // 50/50. Init 6 shows 9000 - 50 = 8950 pages, init 10 shows 1000 - 50 = 950, and other
            // inits show 10000 - 100 = 9900.
            if (reserve_mode_init(init))
                td->pages = sub_clamped(td->vpages[1], td->c_cpages, QX_EXCLUDED(td, 1));
            else if (fast_reserve_init(init))
                td->pages = sub_clamped(td->vpages[0], td->h_cpages, QX_EXCLUDED(td, 0));
            else
                td->pages = sub_clamped(td->maxpages, td->cpages, 0);
            td->cbase = sub_clamped(td->maxpages, td->cpages, 0);
            break;
        case QX_MODE_COPYTIER:
            qx_set_cache_pages(td, 1, 1);
            // The host sees tier 1 less the one cache page: with tiers of 1000 and 9000 pages that
            // is 8999. cbase is 10000 - 1000 = 9000.
            td->pages = sub_clamped(td->vpages[1], td->cpages, QX_EXCLUDED(td, 1));
            td->cbase = sub_clamped(td->maxpages, td->ct_pages, 0);
            break;
        case QX_MODE_RESERVE:
            qx_set_cache_pages(td, reserve_mode_init(init) || fast_reserve_init(init) ? 1 : 2, 1);
            if (reserve_mode_init(init))
                td->pages = sub_clamped(td->vpages[1], td->c_cpages, QX_EXCLUDED(td, 1));
            else
                td->pages = sub_clamped(td->maxpages, td->cpages, 0);
            td->cbase = sub_clamped(td->maxpages, td->ct_pages, 0);
            break;
        default:
            qx_set_cache_pages(td, 0, 1);
            td->pages = td->maxpages;
            td->cbase = td->maxpages;
            break;
    }
    qx_printk_level("qx_setup: cache pages base page = %Xh, cpages = %u, copy_tier_pages=%Xh\n", td->cbase,
                    (unsigned)td->cpages, td->ct_pages);
}

// Works out how many buffers one page needs and stores the count; it allocates nothing itself. The
// count is also the return value, and creation takes a negative result as a range error.
int32_t qx_alloc_page_buffers(tdisk* td) {
    uint64_t bytes = (uint64_t)td->pagesize * td->sector_size;
    if (td->pagesize == 0 || td->sector_size == 0) {
        qx_printk_level("qx_setup: *** error, bad set num page buffers call: psize=%d, ssize=%u\n", (int)td->pagesize,
                        (unsigned)td->sector_size);
        return -1;
    }
    if (bytes > QX_PAGE_BYTES_MAX) {
        qx_printk_level("qx_setup: *** error, bad set num page buffers call: psize=%d x ssize=%u > max %u\n",
                        (int)td->pagesize, (unsigned)td->sector_size, QX_PAGE_BYTES_MAX);
        return -1;
    }
    // Rounds up, so a page of two and a half buffers' worth needs 3.
    uint64_t n = bytes / QX_PAGE_BUFFER_BYTES + (bytes % QX_PAGE_BUFFER_BYTES ? 1 : 0);
    if (n >= QX_PAGE_BUFFERS_MAX) return QX_ERROR_RANGE;
    td->num_page_buffers = (uint32_t)n;
    qx_printk_level("qx_setup: set num page buffers = %d\n", (int)n);
    return (int32_t)n;
}

// A drive with fewer non-cache pages than 63 regions' worth leaves the last region empty (size 0): every
// page lies in the regions before it.
int32_t qx_layout_page_regions(tdisk* td) {
    uint32_t avail = sub_clamped(td->maxpages, td->cpages, 0);
    td->numpr = QX_NUM_PREGIONS;
    // The added page makes the regions large enough for the remainder. 9900 available pages give
    // 154 + 1 = 155 per region, and the last holds 9900 - 63 * 155 = 135. With 100 pages the size
    // is 2, and the last region gets 0 because 126 exceeds 100.
    td->pregion_size = (avail >> kRegionShift) + 1;
    td->pregion_last_size = sub_clamped(avail, (QX_NUM_PREGIONS - 1) * td->pregion_size, 0);
    // With no memory region size set, each page region becomes one memory region, and its map, at
    // 4 bytes per entry, must fit the byte limit.
    if (td->vmap_numpages_per_region == 0) {
        if ((uint64_t)td->pregion_size * kMapEntryBytes > QX_PREGION_MAP_BYTES_MAX) return QX_CREATE_ERR_REGIONS;
        td->vmap_numpages_per_region = td->pregion_size;
        td->vmap_numregions = QX_NUM_PREGIONS;
    } else {
        // The extra region holds the remainder: 10,000 pages at 512 each give 19 + 1 = 20 regions.
        // An exact multiple still gets one more.
        td->vmap_numregions = td->maxpages / td->vmap_numpages_per_region + 1;
    }
    td->vmap_region_shift = qx_ilog2(td->vmap_numpages_per_region);
    qx_printk_level("  Page Region & VMAP Alloc Setup: regions=%u size=%u malloc_regions=%u malloc_ppr=%u\n", td->numpr,
                    td->pregion_size, td->vmap_numregions, td->vmap_numpages_per_region);
    return 0;
}

// Sets td->type and returns whether it is 1. An override of 1 or 2 decides without looking at the
// devices; otherwise one member with media 1 in either tier is enough.
bool qx_set_disk_type(tdisk* td) {
    zid* z = qx_global_zid;
    if (td->override_mode == 1) {
        td->type = 1;
        return true;
    }
    if (td->override_mode == 2) {
        td->type = 0;
        return false;
    }
    td->type = 0;
    for (uint32_t t = 0; t < 2 && z; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (pd && pd->media == 1) td->type = 1;
        }
    }
    return td->type == 1;
}

// Depends on td->pages, so it has to run again after anything that changes the visible pages. 9900
// pages of 256 sectors at 4096 bytes give 2,534,400 sectors, and the message shows 9 GiB because
// the shift drops the fraction.
int32_t qx_set_tdisk_size(tdisk* td) {
    td->usedsize = (uint64_t)td->pagesize * td->pages;
    td->maxaddr = (uint64_t)td->sector_size * td->usedsize;
    qx_log_ret_printf("  tDrive[%d]: %lld GiB sectors=%llu (%llXh) Sectorsize=%d Mode=%d\n", (int)td->num,
                      (long long)(td->maxaddr >> 30), (unsigned long long)td->usedsize,
                      (unsigned long long)td->usedsize, (int)td->sector_size, (int)td->mode);
    qx_log_ret_printf("          : Active Pages=%u (%Xh) Max Pages=%u (%Xh)\n", td->pages, td->pages, td->maxpages,
                      td->maxpages);
    return 0;
}

// What the tables and the metadata would refuse only after the drive was counted, refused before.
int32_t qx_tdisk_geometry_check(zid* z, tdisk* td) {
    uint32_t ppr = td->vmap_numpages_per_region;
    if (ppr == 0 || !qx_is_power_of_two(ppr)) {
        qx_log_ret_printf("*** Error, pages per memory region %u is not a power of two\n", ppr);
        return QX_ERROR_INVALID;
    }
    // Uses the same formula as qx_layout_page_regions, so the two have to be changed together.
    if (td->maxpages / ppr + 1 > QX_VMAP_MAX_REGIONS) {
        qx_log_ret_printf("*** Error, tDrive[%d] needs more than %u memory regions. Try larger page size\n",
                          (int)td->num, (unsigned)QX_VMAP_MAX_REGIONS);
        return QX_ERROR_INVALID;
    }
    if (!qx_pscan_geometry_ok(td)) {
        qx_log_ret_printf("*** Error, tDrive[%d] has more pages than a map word holds (%Xh)\n", (int)td->num,
                          td->maxpages);
        return QX_ERROR_INVALID;
    }
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            // A member without a metadata sector size is left out of both metadata checks.
            if (!pd || pd->ddf_secsize == 0) continue;
            pdisk trial = *pd;  // the layout is tried on a copy: nothing changes before the drive exists
            // Just the guard error refuses the drive here; other results of the trial do not stop
            // the check.
            if (qx_add_metadata_pointers(&trial, td) == QX_ERROR_METADATA_GUARD) {
                qx_log_ret_printf("*** Error, tDrive[%d] page map does not fit the metadata of pDrive[%d]\n",
                                  (int)td->num, (int)pd->num);
                return QX_ERROR_METADATA_GUARD;
            }
            // Where the reserve is smaller than a drive's metadata, the vDrives may have taken the place the
            // page map would be written to: their data would be overwritten.
            uint64_t end = partitions_end(z, pd);
            // end is the first sector after the last partition, so a partition that ends exactly
            // where the metadata starts is accepted.
            if (!trial.vmapcnt_off_mode && end > trial.ddf_prihdr) {
                qx_log_ret_printf("*** Error, tDrive[%d] page map does not fit the metadata of pDrive[%d]\n",
                                  (int)td->num, (int)pd->num);
                qx_log_ret_printf("  (its vDrives end at sector %llu, the drive's metadata would start at %llu)\n",
                                  (unsigned long long)end, (unsigned long long)trial.ddf_prihdr);
                return QX_ERROR_METADATA_GUARD;
            }
        }
    }
    return 0;
}

// A length of 0 frees the buffer and clears its length and position. Changing the length of an
// existing history takes two calls, first 0 and then the new length.
int32_t qx_alloc_host_rq_history(tdisk* td, int32_t n) {
    qx_log_ret_printf("Set tDrive[%d] host_request_history_buffer_len = %u\n", (int)td->num, (unsigned)n);
    bool exists = td->host_rq_hist_lba != nullptr;
    if (n == 0) {
        if (exists) qx_free_host_rq_hist(td);
        td->host_rq_hist_len = 0;
        td->host_rq_hist_ptr = 0;
        return 0;
    }
    // A negative length, or a request while a buffer exists, changes nothing and still returns 0,
    // so 0 does not prove that the new length is in use.
    if (n < 0 || exists) return 0;
    if (qx_malloc_host_rq_hist(td, (uint32_t)n) != 0) {
        qx_log_ret_printf("*** Error allocating memory for tDrive[%d] host_rq_history\n", (int)td->num);
        td->host_rq_hist_len = 0;
        td->host_rq_hist_ptr = 0;
        return QX_ERROR_NOMEM;
    }
    // The fill length is in bytes, which matches the entry count n only while an entry of this
    // array is one byte wide.
    memset(td->host_rq_hist_rw, 0xFF, (uint32_t)n);
    return 0;
}
