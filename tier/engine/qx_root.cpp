// The engine root and its tables: lookups, counters, refs, identifiers, time tests and small helpers.
#include <cstdio>
#include <cstring>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"

// Holds the pointer to the engine root and the routines that look up, number, count and reset its
// fixed-size tables of tdisks, vdisks and pdisks. A tdisk names its two tier vdisks by table
// index, but a vdisk names its members by ref, so reaching a member means scanning the pdisk
// table. Refs therefore have to be unique: the drawing routines try again on a clash, and lookups
// by ref answer a duplicate with a negative code. The clearing routines write the empty marks that
// the lookups and free-slot searches test for, so the tables must be cleared before slots are
// searched.
zid* qx_global_zid = nullptr;

// While set, qx_random32 draws from this function instead of the platform's random bytes, so the
// refs made here follow whatever it returns.
uint32_t (*qx_random32_source)(void) = nullptr;

// ---- lookups -----------------------------------------------------------------------------------

tdisk* qx_get_tdisk_ptr(zid* z, uint32_t tnum) {
    // Checks only the pointers and the range. The slot returned may still be empty;
    // qx_get_configured_tdisk is the stricter lookup.
    if (!z || !z->tdisks || tnum >= QX_MAX_TDISKS) return nullptr;
    return &z->tdisks[tnum];
}

tdisk* qx_get_configured_tdisk(zid* z, uint32_t tnum) {
    tdisk* td = qx_get_tdisk_ptr(z, tnum);
    if (!td) return nullptr;
    // A drive counts as configured only when its status and its ref agree. A QX_REF_PENDING ref is
    // not filtered here.
    if (td->status == QX_TD_UNCONFIGURED || td->tref == 0 || td->tref == QX_NO_REF) return nullptr;
    return td;
}

vdisk* qx_get_tier_vdisk_ptr(zid* z, tdisk* td, uint32_t tier) {
    if (!z || !td || !z->vdisks || tier > 1) return nullptr;
    uint32_t v = td->vdiskmap[tier];
    // The map holds a table index, not a ref, and any value outside the table means the tier has
    // no device.
    if (v >= QX_MAX_VDISKS) return nullptr;
    return &z->vdisks[v];
}

int32_t qx_pdisk_index_by_ref(zid* z, uint32_t ref) {
    if (!z || !z->pdisks) return -1;
    int32_t found = -1;
    int32_t matches = 0;
    for (int32_t i = 0; i < (int32_t)QX_MAX_PDISKS; i++) {
        if (z->pdisks[i].ref == ref) {
            found = i;
            matches++;
        }
    }
    // Duplicates come back as minus their number, so two matches give -2. That keeps -1 free to
    // mean not found, and qx_get_pdisk_ptr relies on the difference for its messages.
    if (matches > 1) return -matches;
    return found;
}

// Answers in the same way as qx_pdisk_index_by_ref but searches the root's own pd_order list, so
// it works without a pdisk table.
int32_t qx_zid_pdisk_slot_by_ref(zid* z, uint32_t ref) {
    if (!z) return -1;
    int32_t found = -1;
    int32_t matches = 0;
    for (int32_t i = 0; i < (int32_t)QX_MAX_PDISKS; i++) {
        if (z->pd_order[i] == ref) {
            found = i;
            matches++;
        }
    }
    if (matches > 1) return -matches;
    return found;
}

pdisk* qx_get_pdisk_ptr(zid* z, vdisk* vd, uint32_t member) {
    if (!z || !vd || member >= QX_MAX_VDISK_MEMBERS) return nullptr;
    uint32_t pref = vd->disk_map[member];
    // An empty member slot is normal and returns silently. Only a real ref that resolves to no
    // pdisk, or to several, is logged below.
    if (pref == QX_NO_REF) return nullptr;
    int32_t i = qx_pdisk_index_by_ref(z, pref);
    if (i == -1) {
        qx_printk_level("qx_setup: qx_get_pdisk_ptr: pnum %d v_pdiskmap %xh pref %x not configured ...\n",
                        (int)member, pref, pref);
        return nullptr;
    }
    if (i < 0) {
        qx_printk_level(
            "qx_setup: *** error, qx_get_pdisk_ptr: multiple references %d for vdisk[%d:%d] pdiskmap_ref=%Xh "
            "pref=%Xh\n",
            (int)-i, (int)vd->num, (int)member, pref, pref);
        return nullptr;
    }
    return &z->pdisks[i];
}

int32_t qx_find_tdisk_by_ref(zid* z, uint32_t ref) {
    // The two empty refs are refused up front, because many unused slots can carry them and would
    // be reported as duplicates.
    if (!z || !z->tdisks || ref == 0 || ref == QX_NO_REF) return QX_NONE;
    int32_t found = QX_NONE;
    int32_t matches = 0;
    for (int32_t i = 0; i < (int32_t)QX_MAX_TDISKS; i++) {
        if (z->tdisks[i].tref == ref) {
            found = i;
            matches++;
        }
    }
    return matches > 1 ? QX_ERROR_INVALID : found;
}

int32_t qx_find_vdisk_by_ref(zid* z, uint32_t ref) {
    if (!z || !z->vdisks) return QX_NONE;
    int32_t found = QX_NONE;
    int32_t matches = 0;
    for (int32_t i = 0; i < (int32_t)QX_MAX_VDISKS; i++) {
        uint32_t r = z->vdisks[i].vref;
        // Unused slots are passed over, so a search for 0 or QX_NO_REF finds nothing instead of
        // matching empty entries.
        if (r == 0 || r == QX_NO_REF) continue;
        if (r == ref) {
            found = i;
            matches++;
        }
    }
    return matches > 1 ? QX_ERROR_INVALID : found;
}

int32_t qx_get_vdisk_ref(zid* z, uint32_t vnum) {
    if (!z || !z->vdisks || vnum >= QX_MAX_VDISKS) return -1;
    // The stored ref is returned as it is, which for a cleared slot is QX_NO_REF. Callers have to
    // test for that as well as for -1.
    return (int32_t)z->vdisks[vnum].vref;
}

int32_t qx_vdisk_member_index(vdisk* vd, uint32_t pref) {
    if (!vd) return QX_NONE;
    int32_t found = QX_NONE;
    int32_t matches = 0;
    for (int32_t i = 0; i < (int32_t)QX_MAX_VDISK_MEMBERS; i++) {
        // Empty slots are compared too: a search for QX_NO_REF in a map with several free slots
        // ends as a duplicate error.
        if (vd->disk_map[i] == pref) {
            found = i;
            matches++;
        }
    }
    return matches > 1 ? QX_ERROR_INVALID : found;
}

int32_t qx_pdisk_partition_slot(pdisk* pd, uint32_t vnum) {
    if (!pd || pd->numpart_slots < 1) return QX_NONE;
    // The slot count comes from the record, so it is limited to the size of the array before it is
    // used as a bound.
    uint32_t n = pd->numpart_slots > QX_PDISK_PART_SLOTS ? QX_PDISK_PART_SLOTS : pd->numpart_slots;
    int32_t found = QX_NONE;
    for (uint32_t i = 0; i < n; i++) {
        // The loop does not stop at a match, so the last one wins: with the vdisk in slots 0 and 2
        // the answer is 2.
        if (pd->vnum[i] == vnum) found = (int32_t)i;
    }
    return found;
}

static bool qx_name_usable(const char* name, uint32_t len) {
    // A usable name has at least two characters and does not start with a blank. The zeroed name
    // of a cleared pdisk fails here, so empty records never match a search.
    if (len == 0 || name[0] == '\0' || name[0] == ' ') return false;
    if (len == 1 || name[1] == '\0') return false;
    return true;
}

int32_t qx_find_pdisk_by_name(zid* z, const char* name) {
    if (!z || !z->pdisks || !name) return -1;
    uint32_t len = (uint32_t)strnlen(name, 16);
    if (!qx_name_usable(name, len)) return -1;
    // Only the first seven characters are compared, so any name beginning with "missing" is
    // refused.
    if (strncmp(name, "missing", 7) == 0) return -1;
    for (int32_t i = 0; i < (int32_t)QX_MAX_PDISKS; i++) {
        pdisk* pd = &z->pdisks[i];
        // pd_order and the pdisk table are read at the same index: a slot without a ref in the
        // list is skipped even if its record still has a name.
        if (z->pd_order[i] == QX_NO_REF) continue;
        uint32_t plen = (uint32_t)strnlen(pd->name, sizeof pd->name);
        if (!qx_name_usable(pd->name, plen)) continue;
        if (strncmp(pd->name, name, sizeof pd->name) == 0) return i;
    }
    return -1;
}

// Finds a slot but does not claim it. Until the caller stores a ref in pd_order, another call
// returns the same slot.
int32_t qx_find_free_pdisk_slot(zid* z) {
    if (!z) return QX_ERROR_INVALID;
    for (int32_t i = 0; i < (int32_t)QX_MAX_PDISKS; i++) {
        if (z->pd_order[i] == QX_NO_REF) return i;
    }
    return QX_ERROR_INVALID;
}

int32_t qx_find_available_tdisk(zid* z) {
    if (!z || !z->tdisks) return QX_ERROR_INVALID;
    if (z->display_lvl) qx_printk_level("qx_setup: Searching for available tDisk: ");
    for (int32_t i = 0; i < (int32_t)QX_MAX_TDISKS; i++) {
        tdisk* td = &z->tdisks[i];
        if (z->display_lvl) qx_printk_level("{%d:%Xh:%Xh}", (int)i, z->active_tdisks[i], td->tref);
        // The root's active list and the drive's own status must both say the slot is free.
        if (z->active_tdisks[i] != QX_NONE || td->status != QX_TD_UNCONFIGURED) continue;
        if (td->tref == QX_NO_REF) return i;
        // A pending ref on an otherwise free slot is accepted with a warning. A slot with any
        // other ref is passed over and the search goes on.
        if (td->tref == QX_REF_PENDING) {
            qx_printk_level(
                "qx_setup: ** warning, while checking tDisk index %d, zid->active state is %X and tdisk->ref is %X\n",
                (int)i, z->active_tdisks[i], td->tref);
            return i;
        }
    }
    return QX_ERROR_INVALID;
}

int32_t qx_first_found_tdisk(zid* z) {
    if (!z) return QX_ERROR_INVALID;
    for (int32_t i = 0; i < (int32_t)QX_MAX_TDISKS; i++) {
        uint32_t r = z->tdisks_found[i];
        if (r != 0 && r != QX_NO_REF) return i;
    }
    return QX_ERROR_INVALID;
}

bool qx_pdisk_is_assigned(pdisk* pd) { return pd && pd->tnum != (int32_t)QX_NONE; }

bool qx_tdisk_holds_member(zid* z, tdisk* td, const pdisk* pd) {
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        // `nump` comes from the record and is bounded by the map size. `pd` must not be null: an
        // unresolved member also yields null and would compare equal, which is why
        // qx_member_map_holder tests it first.
        for (uint32_t m = 0; vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++)
            if (qx_get_pdisk_ptr(z, vd, m) == pd) return true;
    }
    return false;
}

// Both records count: the drive's tier devices name their members, and the member names its drive.
tdisk* qx_member_map_holder(zid* z, const pdisk* pd, const tdisk* self) {
    if (!z || !z->tdisks || !pd) return nullptr;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = qx_get_configured_tdisk(z, t);
        // `self` is left out so that a drive does not conflict with its own members, and drives in
        // RAM mode are not considered.
        if (!td || td == self || td->mode == QX_MODE_RAM) continue;
        if (pd->tnum == (int32_t)t || qx_tdisk_holds_member(z, td, pd)) return td;
    }
    return nullptr;
}

tdisk* qx_vdisk_map_holder(zid* z, vdisk* vd, const tdisk* self, pdisk** member) {
    for (uint32_t m = 0; z && vd && m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        // May be null for an empty or unresolved member; qx_member_map_holder then finds no holder
        // and the loop moves on.
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        tdisk* holder = qx_member_map_holder(z, pd, self);
        if (!holder) continue;
        // Written only when a holder is found, so the caller's pointer otherwise keeps its earlier
        // value.
        if (member) *member = pd;
        return holder;
    }
    return nullptr;
}

int32_t qx_refuse_member_map(zid* z, const pdisk* pd, const tdisk* self) {
    tdisk* holder = qx_member_map_holder(z, pd, self);
    // Zero lets the caller go on. A refusal has already printed its reason by the time the error
    // is returned.
    if (!holder) return 0;
    qx_log_ret_printf("*** Error, pDrive[%d] holds the page map of tDrive[%d] - a member keeps the map of one tDrive\n",
                      (int)pd->num, (int)holder->num);
    return QX_ERROR_MEMBER;
}

int32_t qx_refuse_shared_member(zid* z, vdisk* vd, const tdisk* self) {
    pdisk* pd = nullptr;
    if (!qx_vdisk_map_holder(z, vd, self, &pd)) return 0;
    qx_log_ret_printf("vDrive[%d] lies on pDrive[%d]\n", (int)vd->num, (int)pd->num);
    // `pd` is set whenever a holder was found. The holder is looked up again for this one member,
    // which prints the line naming the drive and supplies the error code.
    return qx_refuse_member_map(z, pd, self);
}

int32_t qx_err_invalid_tdisk(tdisk* td) {
    if (td && td->num < QX_MAX_TDISKS) return 0;
    // A null pointer is reported as number -1, so the log tells it apart from a number out of
    // range.
    qx_printk_level("*** qx_tier: invalid tdisk number %d\n", td ? (int)td->num : -1);
    return QX_ERROR_NODEV;
}

int32_t qx_err_invalid_vdisk(vdisk* vd) {
    if (vd && vd->num < QX_MAX_VDISKS) return 0;
    qx_printk_level("*** qx_tier: invalid vdisk number %d\n", vd ? (int)vd->num : -1);
    return QX_ERROR_NODEV;
}

int32_t qx_err_invalid_pdisk(pdisk* pd) {
    if (pd && pd->num < QX_MAX_PDISKS) return 0;
    qx_printk_level("*** qx_tier: invalid pdisk number %d\n", pd ? (int)pd->num : -1);
    return QX_ERROR_NODEV;
}

// ---- counters and helpers ----------------------------------------------------------------------

void qx_inc_dev_count(const char* label, uint8_t* counter) {
    uint8_t old = *counter;
    *counter = (uint8_t)(old + 1);
    qx_printk_level("qx_setup: incrementing dev count %s: %u->%u\n", label, (unsigned)old, (unsigned)*counter);
}

void qx_dec_dev_count(const char* label, uint8_t* counter) {
    // The counter stays at zero, since an 8-bit value would otherwise wrap to 255. The warning is
    // held back until set-up has completed.
    if (*counter == 0) {
        if (qx_global_zid && qx_global_zid->init_complete)
            qx_printk_level("qx_setup: ** warning, attempt to decrement %s counter when zero\n", label);
        return;
    }
    *counter = (uint8_t)(*counter - 1);
    qx_printk_level("qx_setup: Decrementing dev count %s: %d\n", label, (int)*counter);
}

void qx_pdisk_inc_partitions(pdisk* pd) {
    pd->numparts++;
    qx_printk_level("qx_setup: incrementing pdisk %d num vdisk partitions to %d\n", (int)pd->num, (int)pd->numparts);
}

void qx_pdisk_io_stats(uint32_t kind, pdisk* pd, uint64_t lba, uint32_t blocks, uint32_t tier) {
    (void)lba;
    if (!pd) return;
    switch (kind) {
    case QX_PIO_META_READ:
        qx_stat_add(pd->md_rd_ios, 1);
        qx_stat_add(pd->md_rd_blocks, blocks);
        break;
    case QX_PIO_META_WRITE:
        qx_stat_add(pd->md_wr_ios, 1);
        qx_stat_add(pd->md_wr_blocks, blocks);
        break;
    case QX_PIO_VMAP_READ:
        qx_stat_add(pd->vm_rd_ios, 1);
        qx_stat_add(pd->vm_rd_blocks, blocks);
        break;
    case QX_PIO_VMAP_WRITE:
        qx_stat_add(pd->vm_wr_ios, 1);
        qx_stat_add(pd->vm_wr_blocks, blocks);
        break;
    case QX_PIO_PROMOTE_READ:
        // The promote counters are kept per tier and indexed directly, so a tier above 1 is
        // dropped here. The metadata and vmap kinds ignore the tier.
        if (tier > 1) return;
        qx_stat_add(pd->pr_rd_ios[tier], 1);
        qx_stat_add(pd->pr_rd_blocks[tier], blocks);
        break;
    case QX_PIO_PROMOTE_WRITE:
        if (tier > 1) return;
        qx_stat_add(pd->pr_wr_ios[tier], 1);
        qx_stat_add(pd->pr_wr_blocks[tier], blocks);
        break;
    // Kinds not listed are not counted.
    default:
        break;
    }
}

void qx_copy_blank_padded(const char* source, char* destination, uint32_t source_len, uint32_t destination_len) {
    uint32_t i = 0;
    for (; i < destination_len && i < source_len; i++) {
        // Control characters and bytes above 0x7E become blanks. A zero byte does not end the
        // copy: it turns into a blank and the bytes after it are still read, up to source_len.
        unsigned char c = (unsigned char)source[i];
        destination[i] = (c < 0x20 || c > 0x7E) ? ' ' : (char)c;
    }
    // Pads to the full width and adds no terminator: "AB" with lengths 2 and 4 gives "AB" and two
    // blanks.
    for (; i < destination_len; i++) destination[i] = ' ';
}

// The block must be at least 80 bytes long.
void qx_clear_guid_block(void* block) { memset(block, 0, 80); }

uint32_t qx_div_round_up(uint32_t a, uint32_t b) {
    if (b == 0) return 0;
    // 7 by 3 gives 2 plus 1, so 3. Testing the remainder avoids the a + b - 1 form, which could
    // overflow near the top of the range.
    return a / b + (a % b ? 1 : 0);
}

uint64_t qx_round_up(uint64_t value, uint64_t n) {
    if (n == 0) return 0;
    // The mask works only when n is a power of two: 5000 with n 4096 becomes 9095, then 8192.
    return (value + n - 1) & ~(n - 1);
}

uint64_t qx_round_down_ratio(uint64_t sectors, uint32_t small_size, uint32_t large_size) {
    if (small_size == 0 || large_size <= small_size) return sectors;
    // Sizes 512 and 4096 give a ratio of 8, so 1003 small sectors are cut to 1000, the largest
    // count that fills whole large sectors.
    uint64_t ratio = large_size / small_size;
    return sectors - sectors % ratio;
}

uint64_t qx_round_up_ratio(uint64_t sectors, uint32_t small_size, uint32_t large_size) {
    if (small_size == 0 || large_size <= small_size) return sectors;
    uint64_t ratio = large_size / small_size;
    uint64_t rem = sectors % ratio;
    // The counterpart of the cut above: 1003 with ratio 8 has remainder 3, so 5 are added and the
    // result is 1008. A count already on a boundary is unchanged.
    return rem ? sectors + (ratio - rem) : sectors;
}

bool qx_is_power_of_two(uint64_t value) {
    uint32_t v = (uint32_t)value;
    return v != 0 && (v & (v - 1)) == 0;
}

uint32_t qx_random32(void) {
    if (qx_random32_source) return qx_random32_source();
    uint32_t v = 0;
    qx_get_random_bytes(&v, 4);
    return v;
}

// The window runs from start to end = start + length on the wrapping 32-bit clock. When it wraps, the
// time left is [start, 2^32) and [0, end): expired exactly when end <= now < start.
bool qx_time_window_expired(uint32_t start, uint32_t now, uint32_t end) {
    // Without a wrap, a time before `start` counts as not yet expired.
    if (end >= start) return now >= end;
    // With start 0xFFFFFF00 and end 0x100, a time of 0x50 still lies in the window, while 0x200
    // has expired.
    return now >= end && now < start;
}

bool qx_outside_circular_range(uint32_t start, uint32_t now, uint32_t end) {
    // The plain negation of the test above, so true means that time is left.
    return !qx_time_window_expired(start, now, end);
}

// Two default pages and 128 MiB below the metadata reserve, on a whole default page. A member too small
// for that has no reserve area: 0, which callers refuse.
uint64_t qx_get_reserve_area_base_lba(pdisk* pd) {
    zid* z = qx_global_zid;
    if (!pd || !z) return 0;
    uint32_t s = pd->addr_shift;
    if (s >= 32) return 0;
    // These sizes are kept in bytes and shifted into the member's own sectors. With addr_shift 9,
    // a 4 MiB page is 8192 sectors and a 2 GiB metadata reserve is 4194304.
    uint64_t P = (uint64_t)z->default_page_size >> s;
    uint64_t M = (uint64_t)z->default_max_metadata_size >> s;
    uint64_t guard = (uint64_t)0x8000000 >> s;
    if (P == 0 || pd->raw_size <= M) return 0;
    // With those sizes and a raw_size of 100000000 sectors, 11695 whole pages lie below the
    // reserve. Two fewer put the base at 95789056, and taking off the 262144 sectors of the guard
    // gives 95526912.
    uint64_t pages = (pd->raw_size - M) / P;
    if (pages < 2) return 0;
    uint64_t base = (pages - 2) * P;
    // Keeps the unsigned subtraction below from wrapping, and keeps 0 reserved for the answer that
    // there is no area.
    if (base <= guard) return 0;
    return base - guard;
}

// ---- refs and identifiers ----------------------------------------------------------------------

static uint32_t qx_draw_valid_ref(void) {
    uint32_t r = qx_random32();
    // The redraws are bounded so that a source which keeps returning an empty mark cannot hang the
    // caller. The two lines below then replace the mark with a usable value.
    for (uint32_t tries = 0; (r == 0 || r == QX_NO_REF) && tries < 65536; tries++) r = qx_random32();
    if (r == 0) r = 1;
    if (r == QX_NO_REF) r = QX_REF_ADJUSTED;
    return r;
}

uint32_t qx_new_tdisk_ref(zid* z, uint32_t tnum) {
    if (!z || !z->tdisks || tnum >= QX_MAX_TDISKS) return QX_NO_REF;
    tdisk* td = &z->tdisks[tnum];
    td->tref = qx_draw_valid_ref();
    uint32_t comparisons = 0;
    uint32_t i = 0;
    // The cap on comparisons bounds the work when clashes keep occurring; when it is reached the
    // last ref drawn stands.
    while (i < QX_MAX_TDISKS && comparisons < 65536) {
        if (i != tnum) {
            comparisons++;
            if (z->tdisks[i].tref == td->tref) {
                td->tref = qx_draw_valid_ref();
                // A fresh ref has not been compared with the slots already passed, so the scan
                // starts again from the first one.
                i = 0;
                continue;
            }
        }
        i++;
    }
    return td->tref;
}

// A new member ref must differ from every other slot's ref (lower and higher), since lookups by ref
// cannot tell duplicates apart. Stored refs of other slots are never changed, so draw again on a clash.
int32_t qx_assign_pdisk_ref(zid* z, uint32_t slot) {
    const uint32_t slots = qx_pdisk_slots(z);
    if (!z || !z->pdisks || slot >= slots) return QX_ERROR_INVALID;
    pdisk* pd = &z->pdisks[slot];
    pd->ref_changed = 0;
    for (uint32_t tries = 0; tries < 65536; tries++) {
        uint32_t drawn = qx_random32();
        uint32_t r = drawn;
        if (r == 0) r = 1;
        if (r == QX_NO_REF) r = QX_REF_ADJUSTED;
        bool clash = false;
        for (uint32_t i = 0; i < slots && !clash; i++) {
            // The slot's own old ref is not compared, as it is about to be replaced.
            if (i != slot && z->pdisks[i].ref == r) clash = true;
        }
        // Marks that the stored ref is not simply the first number drawn: either an empty mark was
        // replaced or an earlier draw clashed.
        if (r != drawn || tries) pd->ref_changed = 1;
        pd->ref = r;
        if (!clash) return 0;
    }
    return 0;
}

void qx_make_ddf_guid(zid* z, uint8_t guid[24]) {
    char text[40];
    uint8_t rnd[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < 65536; i++) {
        qx_get_random_bytes(rnd, 4);
        // One nonzero byte is enough. The bytes are later printed as a string, so a zero byte
        // among them ends the random tail early.
        if (rnd[0] | rnd[1] | rnd[2] | rnd[3]) break;
    }
    uint32_t vendor = z ? z->vendor_id[0] : 0x7E51;
    if (vendor == 0) vendor = 0x7E51;
    char tail[5] = {(char)rnd[0], (char)rnd[1], (char)rnd[2], (char)rnd[3], 0};
    // The time part is padded with blanks, not zeros, to four places: 0x2A prints as two blanks
    // and 2a. With a four-digit vendor the text is at most 21 characters.
    snprintf(text, sizeof text, "%s%x%x%4x%s", "QUOLBEX ", vendor, 1u, qx_get_time() & 0xFFFFu, tail);
    memset(guid, 0, 24);
    // The guid is a fixed field, not a string: shorter text is followed by zeros and nothing
    // beyond 24 bytes is copied.
    size_t n = strnlen(text, 24);
    memcpy(guid, text, n);
}

// ---- small set-up routines ---------------------------------------------------------------------

int32_t qx_set_controller_type(zid* z, uint8_t type) {
    if (!z) return QX_ERROR_NOROOT;
    // An unknown type is logged and the stored type stays. The metadata size below is then set
    // again from that stored type, and the result is still 0.
    if (type == 0 || type == 3)
        z->controller_type = type;
    else
        qx_printk_level("qx_setup: set controller called with unknown type %d\n", (int)type);
    qx_printk_level("qx_setup: Controller set to type %d\n", (int)z->controller_type);
    if (z->controller_type == 3)
        z->default_max_metadata_size = 0x10000;
    else
        z->default_max_metadata_size = 0x80000000u;
    return 0;
}

void qx_tier_reset_counter_history(tdisk* td) {
    if (!td) return;
    td->hist_pos = 0;
    td->hist_last = 0;
    td->hist_count = 0;
    td->hist_wraps = 0;
    // The interval restarts at 1, not 0. hist_size is left alone here; qx_init_tdisk_xfer_defaults
    // sets it.
    td->hist_interval = 1;
    zid* z = qx_global_zid;
    // The tier devices keep history positions of their own, which have to go back to the start
    // together with the drive's.
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (vd) vd->history_pos = 0;
    }
}

void qx_init_tdisk_xfer_defaults(tdisk* td) {
    if (!td) return;
    td->hist_size = 512;
    td->hist_pos = 0;
    td->hist_wraps = 0;
    td->hist_interval = 1;
}

void qx_clear_tdisk(tdisk* td, uint32_t tnum) {
    // Array pointers such as rgngp are wiped as well and nothing is freed here, so the arrays must
    // be released before the slot is cleared.
    memset(td, 0, sizeof *td);
    // The text fields are filled with blanks to their full width and carry no terminator.
    memset(td->name, ' ', sizeof td->name);
    memset(td->Sysname, ' ', sizeof td->Sysname);
    memset(td->vendor, ' ', sizeof td->vendor);
    memset(td->productid, ' ', sizeof td->productid);
    memset(td->spare_text, ' ', sizeof td->spare_text);
    memset(td->rev, ' ', sizeof td->rev);
    memset(td->serialnum, ' ', sizeof td->serialnum);
    td->num = (uint8_t)tnum;
    // Counts of the drive that held the slot are not this one's.
    qx_cpustat_discard(td);
    qx_cpustat_host_active_reset(td);
    // Together with the unconfigured status, this ref is what qx_find_available_tdisk looks for in
    // a free slot.
    td->tref = QX_NO_REF;
    td->status = QX_TD_UNCONFIGURED;
    td->lun = QX_NONE;
    // Zero is a valid vdisk index, so the zeroed map would point both tiers at vdisk 0 without
    // this.
    td->vdiskmap[0] = td->vdiskmap[1] = QX_NONE;
    td->vdisks_found[0] = td->vdisks_found[1] = QX_NO_REF;
    td->hi_active_promote_skip = 1;
    td->hi_activity_threshold = 100;
    td->page_look_ahead = 1;
    // The region count is set even for an empty drive. Region groups still refuse it, because its
    // page size is zero after the wipe.
    td->numpr = QX_NUM_PREGIONS;
    td->curprregion = QX_NUM_PREGIONS;
}

void qx_clear_vdisk(vdisk* vd, uint32_t vnum) {
    memset(vd, 0, sizeof *vd);
    memset(vd->name, ' ', sizeof vd->name);
    vd->vref = QX_NO_REF;
    vd->num = (uint8_t)vnum;
    vd->status = QX_NONE;
    vd->lun = QX_NONE;
    // Unused members need the empty mark: qx_get_pdisk_ptr skips QX_NO_REF silently but would look
    // up a zero as a real ref and log it.
    for (uint32_t i = 0; i < QX_MAX_VDISK_MEMBERS; i++) vd->disk_map[i] = QX_NO_REF;
    vd->state3 = QX_NONE;
    vd->config = QX_NONE;
    vd->tdref = QX_NONE;
    vd->tier = QX_NONE;
    vd->foreign_num = QX_NONE;
}

void qx_clear_pdisk(pdisk* pd, uint32_t pnum) {
    memset(pd, 0, sizeof *pd);
    pd->major = QX_NONE;
    pd->num = (uint8_t)pnum;
    pd->numpart_slots = QX_PDISK_PART_SLOTS;
    // Zero is a valid vdisk number, so a zeroed slot would read as a partition of vdisk 0 in
    // qx_pdisk_partition_slot.
    for (uint32_t i = 0; i < QX_PDISK_PART_SLOTS; i++) pd->vnum[i] = QX_NONE;
    // For the same reason: qx_member_map_holder compares this with drive numbers, and a zero would
    // make the member belong to drive 0.
    pd->tnum = (int32_t)QX_NONE;
    pd->pd_tref = QX_NO_REF;
    pd->config = QX_NONE;
    pd->status = QX_PD_UNUSED;
    pd->ref = QX_NO_REF;
    pd->lun = QX_NONE;
    pd->vmap_error_threshold = 1;
    pd->io_comp_threshold = 50;
    pd->ddf_error_threshold = 1;
    // Members carry the counter record unless the operator turns it off for one (set code 33).
    pd->meta_present = 1;
}

void qx_zid_clear_vdisk_slots(zid* z) {
    for (uint32_t i = 0; i < QX_MAX_VDISKS; i++) {
        z->active_vdisks[i] = QX_NONE;
        z->vdisks_found[i] = QX_NO_REF;
        z->shown_vrefs[i] = QX_NO_REF;
        z->active_mddisks[i] = QX_NONE;
        z->active_mddisks_status[i] = QX_NONE;
        // The root's own index arrays are reset in any case, the device table only if it has been
        // allocated.
        if (z->vdisks) qx_clear_vdisk(&z->vdisks[i], i);
    }
}

// Brings root and device tables back to the empty state together. Clearing only one side would
// leave the two disagreeing, and qx_find_available_tdisk needs both to call a slot free.
void qx_zid_clear_tables(zid* z) {
    for (uint32_t i = 0; i < QX_MAX_TDISKS; i++) {
        z->active_tdisks[i] = QX_NONE;
        z->tdisks_found[i] = QX_NO_REF;
        if (z->tdisks) qx_clear_tdisk(&z->tdisks[i], i);
    }
    qx_zid_clear_vdisk_slots(z);
    for (uint32_t i = 0; i < QX_MAX_PDISKS; i++) {
        z->pd_order[i] = QX_NO_REF;
        if (z->pdisks) qx_clear_pdisk(&z->pdisks[i], i);
    }
    z->numt = z->numv = z->nump = 0;
}

namespace {
// The root's working fields: update requests, error counters and flags, found and use counters, scan
// bookkeeping, lba watch and the engine clock.
void clear_working_fields(zid* z) {
    z->update_meta_full = z->update_meta_config = z->update_meta_import = 0;
    // These two get the QX_NONE mark instead of the zero that the other update fields take, as 0
    // is also a valid drive number.
    z->update_meta_cnt_tdisk = QX_NONE;
    z->update_meta_vslog_tdisk = QX_NONE;
    z->meta_last_vdisks = 0;
    z->meta_first_vdisks = 0;
    z->meta_intent_armed = 0;
    z->meta_intent_made = 0;
    z->errors = 0;
    z->qx_zid_flags = 0;
    z->ddf_read = z->ddf_write = z->recovery = z->mismatch = z->vmap = z->mem = 0;
    z->numt_f = z->nump_f = z->numv_f = 0;
    z->nump_left = z->nump_used = z->nump_added = z->nump_missing = 0;
    z->nump_unconfig = z->nump_config = z->nump_foreign = z->nump_new = z->nummddisks_found = 0;
    z->ddf_found_own = z->ddf_found_foreign = 0;
    z->ctl_numt = z->ctl_numv = z->ctl_nump = 0;
    z->foreign_vendor_id = z->foreign_device_id = 0;
    z->inconsistent_tdisks = 0;
    z->meta_changed = 0;
    z->pscan_calls = z->tick_count = z->scan_reasons = z->scan_idle_work = 0;
    z->lba_watch = 0;
    z->lba_watch_start = z->lba_watch_end = 0;
    z->clock_ms = 0;
    z->clock_last = qx_get_time();
}
}  // namespace

// Keeps the controller type (taken from the loaded controllers before the defaults are set), with the
// metadata reserve that follows from it, and the member slots bound before the scan.
void qx_zid_set_defaults(zid* z) {
    clear_working_fields(z);
    z->vendor_id[0] = 0x7E51;
    z->vendor_id[1] = 1;
    z->auto_create = 1;
    z->auto_create_partitioned = 0;
    z->unmount_tdisk_missing_pdisk = 1;
    // The same rule as in qx_set_controller_type; the two have to stay in step, or the metadata
    // reserve would depend on which ran last.
    z->default_max_metadata_size = z->controller_type == 3 ? 0x10000u : 0x80000000u;
    z->numpagespermallocregion_default = 0x40000;
    z->default_max_transfer_size = 0x20000;
    // In bytes, 4 MiB. qx_get_reserve_area_base_lba shifts it to sectors, so changing it moves the
    // reserve area of the members.
    z->default_page_size = 0x400000;
    z->init_complete = 0;
    z->stop_on_error = 1;
    z->promote_pass_param = 256;
    z->promote_immediate_max_per_cycle = 256;
    z->meta_hdr = 0;
    z->run = 0;
    z->boot_tier_ref = QX_NO_REF;
    z->boot_pdisk_ref = QX_NO_REF;
    z->auto_mount = 1;
    z->vmap_member = -1;
    z->vmap_copy_checks = 2;
    // The first two options start on and the rest off. Using sizeof as the element count holds
    // only for one-byte elements.
    for (uint32_t i = 0; i < sizeof z->product_options; i++) z->product_options[i] = i < 2 ? 1 : 0;
    // In minimal mode the set-up tables are not cleared and the start time is not taken; the
    // defaults above still apply.
    if (z->minimal_mode) return;
    // The lengths are fixed constants, so each buffer must have been allocated with at least that
    // many bytes. A buffer that is absent is skipped.
    if (z->tdisk_setup) memset(z->tdisk_setup, 0, QX_TDISK_SETUP_BYTES);
    if (z->vdisk_setup) memset(z->vdisk_setup, 0, QX_VDISK_SETUP_BYTES);
    if (z->tdisk_vdisk_setup) memset(z->tdisk_vdisk_setup, 0, QX_TDISK_VDISK_SETUP_BYTES);
    z->init_start_time = qx_get_time();
}
