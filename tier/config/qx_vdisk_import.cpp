// Tier devices completed from their members' configuration records (geometry, member map, partition
// slots and bookings, ready or failed by the members present), a drive entry applied to its drive, the VS
// log header applied to the root, and the DDF errors of a tier device's members.
#include <cstring>

#include "qx_create.h"
#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_import.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_vmap.h"

namespace {

constexpr uint8_t kTierFlagFirst = 1;
constexpr uint8_t kTierFlagTdisk = 2;
constexpr uint8_t kTierFlagStandalone = 253;
// This stands in tnum for a tier member whose tier device number is not known yet; mark_member
// writes it only over QX_NONE.
constexpr uint32_t kTnumTierPending = 254;
constexpr uint32_t kConfigVdiskMember = 15;
constexpr uint32_t kLockedAlertPercent = 80;
constexpr uint32_t kPageBytesMin = QX_PAGE_BYTES_READ_MIN;
constexpr uint32_t kPageBytesMax = QX_PAGE_BYTES_READ_MAX;
constexpr uint32_t kSectorMin = 512;
constexpr uint32_t kSectorMax = 32768;
// The two threshold pairs serve different policies in import_promotes_per_scan: the small one for
// policies 0, 1 and 4, the block one for 2, 3 and 5.
constexpr uint32_t kThresholdLow = 1, kThresholdMid = 4;
constexpr uint32_t kBlockThresholdLow = 0x100000, kBlockThresholdMid = 0x400000;
constexpr uint32_t kPromotesMany = 32, kPromotesSome = 16, kPromotesFew = 2;
constexpr uint32_t kConfiguredType = 2;
const char* const kRefusedLine = "vDrive[%d] ref %Xh refused: its member pDrive[%d] does not record it (creation cut short)\n";

// Each user in this file calls qx_ddf_read_vd_config for the member first and looks through this
// pointer after, so a record pointer taken from it belongs to the member read last.
ddf_vdconfig_record* vd_config(zid* z) { return static_cast<ddf_vdconfig_record*>(z->ddf_vdconfig_record); }

// The member joins the tier device's number: a tier member stays pending its drive, others stand alone.
// The device's slot is taken whatever the member holds besides: a stand-alone device on a drive's member
// left free would be handed to the next creation while the host still reads it.
void mark_member(zid* z, vdisk* vd, pdisk* pd) {
    // A tnum from 0 up to QX_MAX_TDISKS - 1 is a real tier device number. Neither branch below
    // overwrites one, so a member shared with a tier device keeps pointing at it.
    const bool drives_member = pd->tnum >= 0 && pd->tnum < (int32_t)QX_MAX_TDISKS;
    if (vd->config == kTierFlagTdisk) {
        z->active_vdisks[vd->num] = vd->num;
        if (pd->tnum == (int32_t)QX_NONE) pd->tnum = (int32_t)kTnumTierPending;
    } else {
        z->active_vdisks[vd->num] = QX_DETACHED;
        if (!drives_member) pd->tnum = (int32_t)QX_DETACHED;
    }
}

// All the slots are searched, not just the first numparts, so a number is found wherever it sits.
bool slot_holds(pdisk* pd, uint32_t vnum) {
    for (uint32_t s = 0; s < QX_PDISK_PART_SLOTS; s++)
        if (pd->vnum[s] == vnum) return true;
    return false;
}

// Partition slot and booking of one record's partition; true when both succeeded.
bool take_partition(zid* z, vdisk* vd, pdisk* pd, uint32_t index, int32_t* rc) {
    // The slot call refuses only when the drive already holds this device. That returns false with
    // *rc untouched, while a failed booking sets *rc to -1; callers tell a harmless repeat from an
    // error by that difference.
    if (qx_ddf_set_vnum_slot(vd, pd) != 0) return false;
    pd->vd_ptr = vd;
    pd->config = kConfigVdiskMember;
    if (qx_ddf_book_partition(z, vd->num, pd, index) != 0) {
        *rc = -1;
        return false;
    }
    return true;
}

pdisk* pdisk_by_ref(zid* z, uint32_t ref) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status != QX_PD_UNUSED && pd->status != QX_NONE && pd->ref == ref) return pd;
    }
    return nullptr;
}

// Before the import, disk_map lists the members the scan found recording the device. The import
// overwrites it with the list from the record, so this test has its meaning only while the device
// is not yet imported.
bool carries(const vdisk* vd, uint32_t ref) {
    for (uint32_t i = 0; i < vd->numpdisks_found && i < QX_MAX_VDISK_MEMBERS; i++)
        if (vd->disk_map[i] == ref) return true;
    return false;
}

// The device's own record as the first member that carries it holds it; null when unreadable.
const ddf_vdconfig_record* own_record(zid* z, vdisk* vd) {
    pdisk* pd = vd->numpdisks_found ? pdisk_by_ref(z, vd->disk_map[0]) : nullptr;
    // A failed read gives null, which dissenting_member takes as no dissent: a device is not
    // refused because its record could not be read.
    if (!pd || qx_ddf_read_vd_config(z, pd, z->ddf_buf) < 0) return nullptr;
    uint32_t count = pd->vdcfg_count < DDF_VDCONFIG_MAX ? pd->vdcfg_count : DDF_VDCONFIG_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const ddf_vdconfig_record* r = &vd_config(z)[i];
        if (r->signature == DDF_VDCONFIG_SIG && qx_ddf_guid_ref(r->guid) == vd->vref) return r;
    }
    return nullptr;
}

// A member the device's record names that is here, read whole, and does not carry the device; null when
// every member here agrees. A member that is not here leaves the device failed, as before.
pdisk* dissenting_member(zid* z, vdisk* vd) {
    const ddf_vdconfig_record* r = own_record(z, vd);
    // Only records flagged stand-alone are judged; a device with any other flag goes on to the
    // normal import.
    if (!r || r->tier_config != kTierFlagStandalone) return nullptr;
    uint32_t count = r->primary_element_count < QX_MAX_VDISK_MEMBERS ? r->primary_element_count : QX_MAX_VDISK_MEMBERS;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t ref = r->member_ref[i];
        // Suppose the record names refs A and B and the scan found only A carrying the device. A
        // is skipped here, and B is returned if its drive is present and initialised or
        // configured.
        if (!qx_ddf_ref_valid(ref) || carries(vd, ref)) continue;
        pdisk* pd = pdisk_by_ref(z, ref);
        if (pd && (pd->status == QX_PD_INITIALISED || pd->status == QX_PD_CONFIGURED)) return pd;
    }
    return nullptr;
}

// Compacts the list in place and keeps the order of the rest: with 5, 7, 9 and ref 7 the list
// becomes 5, 9, QX_NO_REF and the count 2. A ref that is not in the list changes nothing.
void drop_ref(uint32_t* list, uint8_t* count, uint32_t ref) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < *count && i < QX_MAX_VDISKS; i++)
        if (list[i] != ref) list[n++] = list[i];
    // The tail is cleared up to the old count, which is why *count is updated only after this
    // loop.
    for (uint32_t i = n; i < *count && i < QX_MAX_VDISKS; i++) list[i] = QX_NO_REF;
    *count = (uint8_t)n;
}

// The drive must be in QX_PD_CONFIGURED on entry, as both callers check. The counters move by one
// drive per call, so a call for a drive already released would count it twice.
void unconfigure_member(zid* z, pdisk* pd) {
    pd->status = QX_PD_INITIALISED;
    pd->config = 0;
    // Only the configured bit is cleared and the other type bits stay. qx_import_ddf_vdisk tests
    // this bit when it counts the members present.
    pd->ddf_type &= ~kConfiguredType;
    pd->tnum = (int32_t)QX_NONE;
    qx_dec_dev_count("nump_config", &z->nump_config);
    qx_dec_dev_count("nump_used", &z->nump_used);
    qx_inc_dev_count("nump_unconfig", &z->nump_unconfig);
}

// A member configured for nothing but the refused device is what it was before the creation began.
void release_member(zid* z, uint32_t vref, pdisk* pd) {
    // The ref goes first, so that the test below sees only the devices that remain. The drive
    // stays configured if any is left or if tnum names a tier device.
    drop_ref(pd->vrefs, &pd->vdisks, vref);
    if (pd->vdisks != 0 || pd->status != QX_PD_CONFIGURED || (pd->tnum >= 0 && pd->tnum < (int32_t)QX_MAX_TDISKS))
        return;
    unconfigure_member(z, pd);
}

// Whether the member's configuration records were read and hold no record at all.
bool records_read_empty(zid* z, pdisk* pd) {
    // An unreadable drive counts as not empty, so the caller never unconfigures a member on
    // missing evidence.
    if (qx_ddf_read_vd_config(z, pd, z->ddf_buf) < 0) return false;
    const uint32_t count = pd->vdcfg_count < DDF_VDCONFIG_MAX ? pd->vdcfg_count : DDF_VDCONFIG_MAX;
    for (uint32_t i = 0; i < count; i++)
        if (vd_config(z)[i].signature == DDF_VDCONFIG_SIG) return false;
    return true;
}

// A device delete takes the device out of its member's own record first and out of the tables after: a
// member that refused the tables still says it is configured while its records hold no device. It is
// what the whole delete leaves, an initialised member, and the start's rewrite says so on every member.
// A member whose records could not be read keeps its mark.
void release_empty_members(zid* z) {
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        // numparts is the next slot index used by qx_ddf_set_vnum_slot, so zero says something
        // only once the imports have taken their slots. The cheap tests come before the record
        // read, which is done only for the drives left over.
        if (pd->status != QX_PD_CONFIGURED || pd->foreign || pd->numparts != 0) continue;
        if (pd->tnum >= 0 && pd->tnum < (int32_t)QX_MAX_TDISKS) continue;
        if (!records_read_empty(z, pd)) continue;
        qx_printk_level("qx_ddf: pdisk[%d] is marked configured but holds no tier device: initialised\n", (int)p);
        unconfigure_member(z, pd);
        // This function writes no record itself; the flag tells that the metadata in memory has
        // changed.
        z->meta_changed = 1;
    }
}

}  // namespace

// A power cut inside a stand-alone device's creation can leave some of its members recording it and others
// not. Such a device was never acknowledged and holds no data: it is refused, its slot freed, and nothing
// is written, so that a later creation finds its members as they were.
bool qx_ddf_refuse_split_vdisk(zid* z, vdisk* vd) {
    // Foreign devices and devices tied to a tier device through tdref are left to the normal
    // import, whatever their members record.
    if (!z || !vd || !qx_ddf_ref_valid(vd->vref) || vd->foreign || vd->tdref < QX_MAX_TDISKS) return false;
    pdisk* dissent = dissenting_member(z, vd);
    if (!dissent) return false;
    // Both messages read the number and ref from vd, so they must come before the slot is cleared.
    qx_printk_level("qx_ddf: *** vdisk[%d] ref %Xh refused: its member pdisk[%d] ref %Xh does not record it\n",
                    (int)vd->num, vd->vref, (int)dissent->num, dissent->ref);
    qx_log_ret_keep(z, kRefusedLine, (int)vd->num, vd->vref, (int)dissent->num);
    qx_ddf_forget_scanned_vdisk(z, vd);
    return true;
}

// The members are released while vd still holds disk_map and vref, and the slot is cleared after
// that. Only members that carry the device are touched; the dissenting one is not in the list and
// keeps its state.
void qx_ddf_forget_scanned_vdisk(zid* z, vdisk* vd) {
    for (uint32_t i = 0; i < vd->numpdisks_found && i < QX_MAX_VDISK_MEMBERS; i++)
        if (pdisk* pd = pdisk_by_ref(z, vd->disk_map[i])) release_member(z, vd->vref, pd);
    // The number is copied before the clear, so active_vdisks is indexed rightly whatever the
    // clear leaves in vd->num.
    uint32_t v = vd->num;
    qx_clear_vdisk(vd, v);
    z->active_vdisks[v] = QX_NONE;
}

// Passing QX_NO_REF drops only empty entries from the member's list. A member with a real ref left
// stays configured; one with none and no tier device number becomes initialised.
void qx_ddf_release_bare_member(zid* z, pdisk* pd) { release_member(z, QX_NO_REF, pd); }

// Returns -1 only when the drive already holds the device. Both warning paths return 0 without
// taking a slot, so take_partition still goes on to the booking.
int32_t qx_ddf_set_vnum_slot(vdisk* vd, pdisk* pd) {
    if (slot_holds(pd, vd->num)) return -1;
    // numparts doubles as the index of the next slot: with numparts 2 the device goes into
    // vnum[2], provided that entry is still QX_NONE.
    uint32_t s = pd->numparts;
    if (s >= QX_PDISK_PART_SLOTS) {
        qx_printk_level("qx_ddf: ** warning, pdisk[%d] vnum[%d] already set to v=%d (vdisk->num=%d)\n", (int)pd->num,
                        (int)s, -1, (int)vd->num);
        return 0;
    }
    if (pd->vnum[s] != QX_NONE) {
        qx_printk_level("qx_ddf: ** warning, pdisk[%d] vnum[%d] already set to v=%d (vdisk->num=%d)\n", (int)pd->num,
                        (int)s, (int)pd->vnum[s], (int)vd->num);
        return 0;
    }
    pd->vnum[s] = vd->num;
    qx_printk_level("qx_ddf: pdisk[%d] vnum[%d] set to v=%d\n", (int)pd->num, (int)s, (int)vd->num);
    qx_pdisk_inc_partitions(pd);
    return 0;
}

void qx_ddf_import_vdisk_cfg_fields(const ddf_vdconfig_record* r, vdisk* vd) {
    vd->nump = (uint8_t)(r->primary_element_count <= QX_MAX_VDISK_MEMBERS ? r->primary_element_count : 0);
    vd->mode = r->raid_level;
    vd->config_size = r->vd_size;
    // A foreign device keeps the rawsize it already has; only config_size follows the record.
    if (!vd->foreign) vd->rawsize = r->vd_size;
    uint8_t flag = r->tier_config;
    if (flag == kTierFlagFirst || flag == kTierFlagTdisk || flag == kTierFlagStandalone) {
        vd->config = flag;
        vd->tier = r->tier;
        if (qx_global_zid && qx_global_zid->display_lvl >= 1)
            qx_printk_level("qx_ddf_init: tDisk config detected: %x\n", flag);
    } else {
        // Without a known tier flag the device is cut loose from any tier device. The branch above
        // leaves tdref as it was.
        vd->config = QX_NONE;
        vd->tdref = QX_NONE;
        vd->tier = QX_NONE;
        vd->maxpages = r->maxpages;
    }
    // DDF fills unused bytes with 0xFF, so that value is stored as zero.
    vd->mount = r->vd_byte == 0xFF ? 0 : r->vd_byte;
    // The loop runs over every map entry, not just nump of them, so refs left by the scan beyond
    // the record's list are replaced too.
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) {
        if (r->member_ref[i] != QX_NO_REF) {
            vd->disk_map[i] = r->member_ref[i];
            vd->disk_base[i] = r->member_base[i];
            vd->disk_size[i] = r->extent_size;
        } else {
            vd->disk_map[i] = QX_NO_REF;
            vd->disk_base[i] = 0;
        }
    }
}

// Returns 2 when the device is complete and no further drive need be read, 0 when the caller
// should go on to the next drive, and -1 when the drive is not in use, its records cannot be read
// or a booking fails.
int32_t qx_import_ddf_vdisk_cfg(zid* z, vdisk* vd, pdisk* pd, uint32_t slot) {
    if (pd->status == QX_NONE || pd->status == QX_PD_UNUSED) return -1;
    // Bound drives and those with a status above configured are passed over without counting as
    // errors.
    if (pd->status == QX_PD_BOUND || pd->status > QX_PD_CONFIGURED) return 0;
    int32_t rc = qx_ddf_read_vd_config(z, pd, z->ddf_buf);
    if (rc < 0) {
        qx_printk_level("*** import vdisk read error %d - VD config\n", (int)rc);
        return -1;
    }
    bool first = true;
    uint32_t parts = 0;
    uint32_t count = pd->vdcfg_count < DDF_VDCONFIG_MAX ? pd->vdcfg_count : DDF_VDCONFIG_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const ddf_vdconfig_record* r = &vd_config(z)[i];
        if (r->signature != DDF_VDCONFIG_SIG || qx_ddf_guid_ref(r->guid) != vd->vref) continue;
        int32_t book = 0;
        // The first matching record on each drive fills the device's fields, so every member
        // visited writes them again. Further matches on the same drive only try to take a
        // partition.
        if (first) {
            first = false;
            qx_ddf_import_vdisk_cfg_fields(r, vd);
            if (take_partition(z, vd, pd, slot, &book)) {
                parts++;
            } else if (book) {
                return -1;
            }
            // The page size must be set before the division below. Pages are whole: a config_size
            // of 1000000 with a pagesize of 2048 gives 488, and the last 576 are left out. This
            // replaces the maxpages copied from the record.
            if (vd->pagesize == 0) vd->pagesize = z->default_page_size / QX_DEFAULT_SECTOR_BYTES;
            vd->maxpages = (uint32_t)(vd->config_size / vd->pagesize);
            mark_member(z, vd, pd);
            // A device of one member is complete with its first record, so the search over the
            // drives ends here.
            if (vd->nump < 2) return 2;
            continue;
        }
        if (slot_holds(pd, vd->num) && vd->nump == 1) {
            qx_printk_level("qx_ddf: ** ignoring duplicate vdisk entry[%d]: vref=%Xh on p=%d part=%d v=%d...\n", (int)i,
                            vd->vref, (int)pd->num, (int)pd->numparts, (int)vd->num);
            continue;
        }
        pd->vd_ptr = vd;
        if (take_partition(z, vd, pd, slot, &book)) {
            mark_member(z, vd, pd);
            if (++parts >= vd->nump) return 2;
        } else if (book) {
            return -1;
        }
    }
    return 0;
}

int32_t qx_import_ddf_vdisk(zid* z, vdisk* vd, uint32_t vnum) {
    if (!z || !vd) return QX_ERROR_INVALID;
    if (vd->num != vnum) qx_printk_level("qx_ddf: ** warning, v=%d != vdisk->num %d\n", (int)vnum, (int)vd->num);
    if (vd->status < 2) {
        qx_printk_level("qx_ddf: vdisk[%d] already configured .. exiting import\n", (int)vnum);
        return 0;
    }
    vd->sector_size = vd->p_sectsize = vd->logical_sectsize = QX_DEFAULT_SECTOR_BYTES;
    int32_t errors = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (pd->status == QX_PD_UNUSED || pd->status == QX_NONE || pd->status == QX_PD_UNPLUGGED) continue;
        int32_t rc = qx_import_ddf_vdisk_cfg(z, vd, pd, p);
        // Ending early saves reading the other drives' records. An error does not stop the loop:
        // it is counted and the remaining members are still tried.
        if (rc == 2) break;
        if (rc == -1) errors++;
    }
    qx_vdisk_sector_size(vd);
    qx_vdisk_sector_shift(vd);
    // The shift turns sectors into bytes, so addr_shift has to be settled first. With a shift of
    // 9, a config_size of 2048 gives 1048576.
    vd->maxaddr = vd->config_size << vd->addr_shift;
    // Presence is counted afresh from the drives' refs, independently of the results above. A
    // drive must have the configured bit and not be failed, and the break counts it once at most.
    uint32_t present = 0;
    vd->excluded = 0;
    for (uint32_t p = 0; p < QX_MAX_PDISKS; p++) {
        pdisk* pd = &z->pdisks[p];
        if (!qx_ddf_ref_valid(pd->ref) || pd->status == QX_PD_UNUSED || !(pd->ddf_type & kConfiguredType)) continue;
        if (pd->status == QX_PD_ERROR_FAILED) continue;  // refused by the scan
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            if (vd->disk_map[m] != pd->ref) continue;
            present++;
            vd->excluded += pd->exclude;
            break;
        }
    }
    // A device that needs two members and finds one is marked failed here, but keeps its slot and
    // its fields.
    if (present != vd->nump) {
        qx_printk_level("qx_ddf: *** error loading vdisk[%d] - %d disks found, but %d required to form vdisk\n",
                        (int)vnum, (int)present, (int)vd->nump);
        vd->status = QX_VD_STATUS_FAILED;
    } else {
        if (z->display_lvl >= 1) qx_printk_level("qx_ddf: found all pdisks for vdisk[%d]\n", (int)vnum);
        vd->status = QX_VD_STATUS_OK;
    }
    return -errors;
}

// Each device is checked for a split creation before it is imported, because the import replaces
// the scan's member list that the check relies on. The result is zero or the negated number of
// member errors.
int32_t qx_import_ddf_vdisks(zid* z) {
    if (!z) return QX_ERROR_NOROOT;
    int32_t sum = 0;
    uint32_t refused = 0;
    // Every slot the scan filled: a device keeps the number its records hold, so the slots need not be dense.
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        if (!qx_ddf_ref_valid(z->vdisks[v].vref)) continue;
        if (qx_ddf_refuse_split_vdisk(z, &z->vdisks[v])) {
            refused++;
            continue;
        }
        sum += qx_import_ddf_vdisk(z, &z->vdisks[v], v);
    }
    // This has to follow the loop: by then refused devices have left their members' lists and
    // imported ones have taken their slots.
    release_empty_members(z);
    // The refusals are taken off numv together at the end, since qx_ddf_refuse_split_vdisk does
    // not adjust it.
    z->numv = (uint8_t)(z->numv - refused);
    return sum;
}

void qx_ddf_import_vslog_header(const ddf_vslog* h, zid* z) {
    // These ctl_ counts hold what the header stored and are kept apart from z->numv, which
    // qx_import_ddf_vdisks lowers for refused devices.
    z->ctl_numt = (uint8_t)h->numt;
    z->ctl_numv = (uint8_t)h->numv;
    z->ctl_nump = (uint8_t)h->nump_used;
    // The switch the scan and the promoter obey: a rescan turns promotion back on (or off) as stored.
    qx_stat_put(z->tiering, (uint8_t)(h->tiering ? 1 : 0));
    z->mode = h->mode;
}

namespace {

// The caller must have set td->mode and reset missing_tier, since both are used here. The virtual
// devices must already be in the table, because each tier is matched to one by ref.
void import_entry_tiers(zid* z, const tdentry* e, tdisk* td) {
    td->excluded[0] = 0;
    for (uint32_t t = 0; t < 2; t++) {
        uint32_t ref = e->vref[t];
        if (qx_ddf_ref_valid(ref)) {
            int32_t v = qx_find_vdisk_by_ref(z, ref);
            bool found = v >= 0 && v < (int32_t)QX_MAX_VDISKS;
            // When no device has this ref the map entry is QX_NONE, but the ref, size and page
            // count from the entry are still kept.
            td->vdiskmap[t] = found ? (uint8_t)v : QX_NONE;
            td->vdisks_found[t] = ref;
            td->vsize[t] = e->vsize[t];
            td->vpages[t] = e->vpages[t];
            // The alert level is 80 percent of the tier's pages, rounded down: 1000 pages give
            // 800.
            td->lockedpagesalert[t] = td->vpages[t] * kLockedAlertPercent / 100;
            if (!found) continue;
            vdisk* vd = &z->vdisks[v];
            uint8_t x = e->excluded[t];
            // Values 1 to 254 are taken as they are; 0 and 255 both become 0. This replaces the
            // sum over the members that qx_import_ddf_vdisk stored in vd->excluded.
            vd->excluded = (x >= 1 && x <= 254) ? x : 0;
            QX_EXCLUDED(td, t) = vd->excluded;
            // excluded[0] gathers the sum over the tiers whose device was found, which is why it
            // is zeroed before the loop.
            td->excluded[0] += vd->excluded;
        } else {
            td->vdiskmap[t] = QX_NONE;
            td->vdisks_found[t] = QX_NO_REF;
            QX_EXCLUDED(td, t) = e->excluded[t];
            // A single-mode device may lack a tier, so only the other modes record it. If both
            // refs are invalid, missing_tier ends as 1.
            if (td->mode != QX_MODE_SINGLE) {
                qx_printk_level("qx_ddf_init: ** warning, tdentry sequence %d is set to %Xh for non-single mode\n",
                                (int)t, ref);
                td->missing_tier = (uint8_t)t;
            }
        }
    }
}

void import_entry_geometry(const tdentry* e, tdisk* td) {
    if (e->sector_size >= kSectorMin && e->sector_size <= kSectorMax) {
        td->sector_size = td->raw_sectsize = td->logical_sectsize = (uint16_t)e->sector_size;
        qx_printk_level("qx_ddf_init:   Tiered Disk Sectorsize = %d\n", (int)e->sector_size);
    } else {
        td->sector_size = td->raw_sectsize = td->logical_sectsize = kSectorMin;
        qx_printk_level("qx_ddf_init: *** error, invalid tDisk[%d] sectorsize. Setting to default %d\n", (int)td->num,
                        (int)kSectorMin);
    }
    td->maxpages = e->maxpages;
    qx_printk_level("qx_ddf_init:   Maxpages = 0x%x\n", td->maxpages);
    if (td->maxpages == 0) qx_printk_level("qx_ddf_init: *** error, imported max pages is zero\n");
    // pagesize counts sectors, so the limits are checked on the product in bytes. It is held in 32
    // bits and can wrap for a huge count, hence the separate bound on pagesize itself.
    uint32_t bytes = (uint32_t)td->sector_size * e->pagesize;
    if (bytes >= kPageBytesMin && bytes <= kPageBytesMax && e->pagesize <= kPageBytesMax) {
        td->pagesize = e->pagesize;
        qx_printk_level("qx_ddf_init:   Tiered Pagesize = %d\n", (int)td->pagesize);
    } else {
        // The default is the largest allowed page expressed in sectors; with 4096-byte sectors the
        // shift is 12.
        td->pagesize = kPageBytesMax >> qx_ilog2(td->sector_size);
        qx_printk_level("qx_ddf_init:   Tiered Pagesize Not Valid Using Default = %d\n", (int)td->pagesize);
    }
}

// A higher threshold gives fewer promotions per scan. Under policy 0 a threshold of 3 is above 1
// but within 4, giving 16; under policy 2 a threshold of 0x200000 also gives 16. Any other policy
// leaves the field alone.
void import_promotes_per_scan(tdisk* td) {
    switch (td->policy) {
        case 0: case 1: case 4:
            td->promotes_per_scan = td->threshold <= kThresholdLow ? kPromotesMany
                                    : td->threshold <= kThresholdMid ? kPromotesSome : kPromotesFew;
            break;
        case 2: case 3: case 5:
            td->promotes_per_scan = td->threshold <= kBlockThresholdLow ? kPromotesMany
                                    : td->threshold <= kBlockThresholdMid ? kPromotesSome : kPromotesFew;
            break;
        default: break;
    }
}

}  // namespace

void qx_ddf_import_tdisk_entry(const tdentry* e, tdisk* td) {
    zid* z = qx_global_zid;
    td->tref = e->ref;
    // The mode and the reset of missing_tier come before import_entry_tiers, which tests the one
    // and may set the other.
    td->mode = e->mode;
    td->init = e->init;
    td->status = e->status;
    td->missing_tier = QX_MISSING_TIER_NONE;
    td->create_time = ddf_create_time_stored(e->create_time);
    qx_printk_level("qx_ddf_init: Importing tdisk DDF entry table t=%d\n", (int)td->num);
    qx_printk_level("qx_ddf_init:   Mode = %d, Init Mode = %d\n", (int)td->mode, (int)td->init);
    // Without a global root the refs cannot be looked up, so the tier fields stay as they were
    // while the rest of the entry is applied.
    if (z) import_entry_tiers(z, e, td);
    // The sector and page sizes are settled here first, since the shifts and sizes further down
    // are computed from them.
    import_entry_geometry(e, td);
    td->numv = (uint8_t)(e->numv & 0xFF);
    td->nump = (uint8_t)(e->nump & 0xFF);
    // Only the low two bits are kept, so a stored 6 becomes 2.
    td->override_mode = (uint8_t)(e->override_mode & 3);
    qx_printk_level("qx_ddf_init:   Disk Type Override = %d\n", (int)td->override_mode);
    qx_set_disk_type(td);
    qx_printk_level("qx_ddf_init:   Disk Type = %d\n", (int)td->type);
    import_promotes_per_scan(td);
    qx_set_cache_pages(td, e->cpages, 0);
    qx_set_cache_base(td, td->mode, e->cpages);
    // A page size that is not a power of two has no shift, and 0 marks that.
    td->pshift = qx_is_power_of_two(td->pagesize) ? qx_ilog2(td->pagesize) : 0;
    // The cast widens before multiplying, so large devices do not wrap at 32 bits. With 100 pages
    // of 2048 sectors, usedsize is 204800, and at 512 bytes per sector maxaddr is 104857600.
    // rawsize uses maxpages instead of pages.
    td->usedsize = (uint64_t)td->pages * td->pagesize;
    td->maxaddr = (uint64_t)td->sector_size * td->usedsize;
    td->addr_shift = (int16_t)qx_ilog2(td->sector_size);
    td->rawsize = (uint64_t)td->maxpages * td->pagesize;
    qx_printk_level("qx_ddf_init: tDisk[%d] Import complete:\n", (int)td->num);
    qx_printk_level("qx_ddf_init:   Cache Pages = %d Active Pages = %Xh Max Pages = %Xh Page Size = %d\n", (int)td->cpages,
                    td->pages, td->maxpages, (int)td->pagesize);
    qx_printk_level("qx_ddf_init:   Size = %llXh MaxAddr = %llXh RawSize = %llXh\n", (unsigned long long)td->usedsize,
                    (unsigned long long)td->maxaddr, (unsigned long long)td->rawsize);
    for (uint32_t t = 0; t < 2; t++)
        qx_printk_level("qx_ddf_init:   Tier %d: v=%d, vref=%Xh\n", (int)t, (int)td->vdiskmap[t], td->vdisks_found[t]);
}

namespace {

// Members of the tier device with DDF errors (count) and their error total; -1 a member unresolved, -2 a
// member of another tier device.
int32_t member_error_walk(zid* z, vdisk* vd, uint64_t* total, bool report) {
    int32_t n = 0;
    *total = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd) {
            if (report) return -1;
            continue;
        }
        // A member with no vd_ptr passes; only a pointer to a different device ends the walk.
        if (report && pd->vd_ptr && pd->vd_ptr != vd) return -2;
        uint32_t e = qx_stat_get(pd->ddf_errors);
        if (!e) continue;
        if (report)
            qx_printk_level("qx_ddf_cfg: *** %d errors detected on vDisk[%d] pDisk[%d] DDF\n", (int)e, (int)vd->num,
                            (int)pd->num);
        *total += e;
        n++;
    }
    return n;
}

}  // namespace

// The result counts members, not errors: two members with 3 and 5 errors give 2. Null arguments
// give -1, the same as an unresolved member.
int32_t qx_ddf_vdisk_errors(zid* z, vdisk* vd) {
    uint64_t total = 0;
    return z && vd ? member_error_walk(z, vd, &total, true) : -1;
}

// Gives the sum of the errors, 8 for members with 3 and 5, and leaves out members that do not
// resolve. Null arguments give 0, so the result alone does not tell an absent device from one
// without errors.
uint64_t qx_ddf_vdisk_error_total(zid* z, vdisk* vd) {
    uint64_t total = 0;
    if (z && vd) member_error_walk(z, vd, &total, false);
    return total;
}
