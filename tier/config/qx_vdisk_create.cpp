// Tier-device creation: stripe, mirror, single, concatenated and RAM tier devices on member partitions,
// the room checks before a creation and the member bookkeeping of configured and free space.
//
// Every refusal is decided before the first change: a creation either completes or leaves the slot free,
// the members' partition slots, sizes and the root's counters as they were.
#include <cstdio>
#include <cstring>

#include "qx_create.h"
#include "qx_ddf.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_hlun.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"

namespace {

// The last valid pDrive index, not a count, so the bound checks in this code read `p >
// kHighestPdisk` and accept an index equal to it.
constexpr uint32_t kHighestPdisk = QX_MAX_PDISKS - 1;

// One member's share of a device, decided by plan_members() or plan_single() and then carried out
// by book_partition(). It is filled while refusal is still possible, so nothing in it has touched
// the member yet.
struct member_plan {
    pdisk* pd;
    uint64_t base;  // member sectors
    uint64_t size;  // member sectors
    bool first;     // the member's first partition
};

// The words carry their own line end, so callers print them with a bare "%s" and must not add
// another newline.
const char* mode_word(uint32_t mode) {
    switch (mode) {
        case QX_VD_STRIPE: return "Stripe\n";
        case QX_VD_MIRROR: return "Mirror\n";
        case QX_VD_SINGLE: return "Single\n";
        case QX_VD_LINEAR: return "Linear\n";
        default: return "Unknown!\n";
    }
}

// Only reads the table: the slot stays QX_NONE until publish_vdisk() marks it, so a second call
// before that returns the same slot. A creation that gives up in between has nothing to hand back.
int32_t free_vdisk_slot(zid* z) {
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++)
        if (z->active_vdisks[v] == QX_NONE) return (int32_t)v;
    return -1;
}

uint16_t max16(uint16_t a, uint16_t b) { return a > b ? a : b; }


// The three sector sizes start at the default as a floor; the multi-member creation only raises
// them from here to the largest its members have. A RAM device passes 0 members.
void start_empty(vdisk* vd, uint32_t v, uint32_t members) {
    qx_clear_vdisk(vd, v);
    vd->nump = (uint8_t)members;
    vd->sector_size = vd->p_sectsize = vd->logical_sectsize = QX_DEFAULT_RAM_SECTOR;
}

// The vDisk's identity and slot: the last step of every creation.
void publish_vdisk(zid* z, vdisk* vd, uint32_t v) {
    vd->num = (uint8_t)v;
    vd->touched = 0;
    vd->status = QX_VD_STATUS_OK;
    vd->config = QX_DETACHED;
    vd->tdref = QX_NONE;
    vd->owner = nullptr;
    // The size in bytes, so sector_size and config_size must be final before this step. With
    // 512-byte sectors and a config_size of 2097152 it gives 1 GiB. The cast keeps the product in
    // 64 bits.
    vd->maxaddr = (uint64_t)vd->sector_size * vd->config_size;
    // From here free_vdisk_slot() passes over the slot.
    z->active_vdisks[v] = QX_DETACHED;
    qx_ddf_new_vdisk_guid(vd->ddf_guid, v);
    // The reference is derived from the GUID, so the GUID has to be made first.
    vd->vref = qx_ddf_guid_ref(vd->ddf_guid);
    qx_inc_dev_count("numv", &z->numv);
}

// Slot checks shared by the multi-member and single creations; the slot or -22.
int32_t take_slot(zid* z, const char* max_line) {
    // `max_line` is used as a format and has to hold exactly one %d, which receives the device
    // limit.
    if (z->numv >= QX_MAX_VDISKS) {
        qx_log_ret_printf(max_line, (int)QX_MAX_VDISKS);
        return QX_ERROR_INVALID;
    }
    // The count and the slot table are separate records, so a count below the limit does not by
    // itself prove a free slot; the scan decides.
    int32_t v = free_vdisk_slot(z);
    if (v < 0) qx_log_ret_printf("*** vDrive creation error - no unconfigured vDrive slots available\n");
    return v < 0 ? QX_ERROR_INVALID : v;
}

// Has to be asked for a member before book_partition(), which asserts that a partition slot is
// free and has no way to refuse.
bool partitions_full(pdisk* pd) {
    if (pd->numparts < QX_PDISK_PART_SLOTS) return false;
    qx_log_ret_printf("Aborting vDrive create as exceeded max number of partitions for pDrive[%d]\n", (int)pd->num);
    qx_printk_level("qx_tier: *** error, max partitions for pdisk[%d] exceeded\n", (int)pd->num);
    return true;
}

// The first sector of member `pd` its metadata holds (records, page map, counters: they lie from the primary
// header up); the end of the member when it holds none.
uint64_t metadata_start(const pdisk* pd) {
    if (!qx_ddf_member_holds_metadata(pd) || pd->ddf_prihdr == 0) return pd->raw_size;
    // An exclusive bound: a device may end exactly at the primary header's sector, but not take
    // that sector.
    return pd->ddf_prihdr;
}

// The sectors below which the metadata of a member at fixed offsets lies (its page map and counters); 0
// for the end layout.
uint64_t metadata_low_end(const pdisk* pd) {
    if (!qx_ddf_member_holds_metadata(pd) || !pd->vmapcnt_off_mode) return 0;
    // The constant is in bytes and the shift turns it into member sectors; a member with
    // addr_shift 9 gets it divided by 512.
    return (uint64_t)QX_DDF_OFFMODE_END_BYTES >> pd->addr_shift;
}

// Another tier device on member `pd` that sectors [base, end) would overlap: its number, or -1.
int32_t device_over(const zid* z, uint32_t v, const pdisk* pd, uint64_t base, uint64_t end, uint64_t* its_end) {
    // Compares half-open ranges, so touching is not overlapping: for sectors [100, 200) a device
    // at [200, 300) passes and one at [199, 300) is reported. `its_end` is written only when a
    // device is found. Slot `v`, the one being created, is skipped.
    for (uint32_t o = 0; o < QX_MAX_VDISKS; o++) {
        const vdisk* vd = &z->vdisks[o];
        if (o == v || vd->status == QX_VD_STATUS_NONE) continue;
        // The second bound keeps the walk inside the member arrays even if nump holds a larger
        // number.
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            const uint64_t b = vd->disk_base[m], e = b + vd->disk_size[m];
            // disk_map holds member references, not pDrive indexes, so the comparison is with
            // pd->ref. An entry of size 0 holds no sectors and cannot overlap.
            if (vd->disk_map[m] != pd->ref || vd->disk_size[m] == 0 || e <= base || b >= end) continue;
            *its_end = e;
            return (int32_t)o;
        }
    }
    return -1;
}

// A device is made only in space that no metadata, page map or other device of the member holds.
bool range_refused(const zid* z, uint32_t v, const pdisk* pd, uint64_t base, uint64_t size) {
    // The sum can wrap: a base of 0xFFFFFFFFFFFFFFFF with size 2 gives end 1, which would pass
    // each upper bound below. `end < base` catches that, and the later checks rely on it having
    // been ruled out.
    const uint64_t end = base + size;
    if (end > qx_pdisk_usable_end(pd) || end < base) {
        qx_printk_level("qx_setup:  *** error, base and/or size out of range b=%llx s=%llx sz=%llx usz=%llx\n",
                        (unsigned long long)base, (unsigned long long)size, (unsigned long long)pd->raw_size,
                        (unsigned long long)qx_pdisk_usable_end(pd));
        qx_log_ret_printf("Error creating vDrive %d: bad base/size %llx/%llx\n", (int)v, (unsigned long long)base,
                          (unsigned long long)size);
        return true;
    }
    // Metadata can bound the room from above (`meta`) or below (`low`). The message names the side
    // that was hit: from `meta` to the member's last sector, or from 0 to `low - 1`.
    const uint64_t meta = metadata_start(pd), low = metadata_low_end(pd);
    if (end > meta || base < low) {
        qx_log_ret_printf("Error creating vDrive %d: sectors %llx-%llx of pDrive[%d] hold its metadata - give a base "
                          "and size within %llx-%llx\n",
                          (int)v, (unsigned long long)(end > meta ? meta : 0),
                          (unsigned long long)(end > meta ? pd->raw_size - 1 : low - 1), (int)pd->num,
                          (unsigned long long)low, (unsigned long long)(meta - 1));
        return true;
    }
    uint64_t other_end = 0;
    // Asked last, when the range is known to lie in the member's data area; what is left to find
    // is a clash with another device.
    if (int32_t o = device_over(z, v, pd, base, end, &other_end); o >= 0) {
        qx_log_ret_printf("Error creating vDrive %d: vDrive[%d] holds sectors of pDrive[%d] up to %llx - give a base "
                          "at or above %llx, or one whose sectors no device holds\n",
                          (int)v, (int)o, (int)pd->num, (unsigned long long)(other_end - 1),
                          (unsigned long long)other_end);
        return true;
    }
    return false;
}

// A member's partition is booked: slot, books, and the root's counters.
void book_partition(zid* z, vdisk* vd, uint32_t m, const member_plan& p) {
    // Carries out one planned partition and has no failure return, so all refusals must have come
    // before. p.first is the state at planning time; it is used below because the partition count
    // is raised on the way.
    pdisk* pd = p.pd;
    vd->disk_map[m] = pd->ref;
    vd->disk_base[m] = p.base;
    vd->disk_size[m] = p.size;
    z->pd_order[pd->num] = pd->ref;
    // The first free slot: a device deleted below others leaves its slot free, and the slot past the count
    // may be one that a device still holds.
    uint32_t slot = 0;
    while (slot < QX_PDISK_PART_SLOTS && pd->vnum[slot] != QX_NONE) slot++;
    QX_ASSERT(slot < QX_PDISK_PART_SLOTS);  // partitions_full() refused a member without one
    // qx_find_free_space() follows these numbers back from the member to its devices, and expects
    // the device's disk_map to name this member exactly once.
    pd->vnum[slot] = vd->num;
    // A member of a drive stays the drive's: its map pointers are the drive's (a device in its free space
    // stands alone beside it).
    if (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) pd->tnum = (int32_t)QX_DETACHED;
    pd->vdisk_seqnum = (int32_t)m;
    pd->ddf_type = 2;
    // One field for the whole device: with several members it ends as the slot taken on the member
    // booked last.
    vd->part_index = slot;
    vd->excluded += pd->exclude;
    qx_log_ret_printf("  vDrive[%d]: partition %d added to pDrive[%d] %.16s\n", (int)vd->num, (int)pd->numparts,
                      (int)pd->num, pd->name);
    qx_pdisk_inc_partitions(pd);
    if (z->mode != QX_ENGINE_PASSTHROUGH) {
        // The gap below a member's first partition is charged along with it: base 2048 and size
        // 10000 take 12048 sectors from free_size, while a later partition of the same size takes
        // 10000. The plans compare this same sum with free_size, so the subtraction does not go
        // below zero.
        uint64_t used = p.size + (p.first ? p.base : 0);
        pd->cfg_size += used;
        pd->free_size -= used;
    }
    // Counted on the first partition only, so a member that carries several devices is one used
    // member. Sequential creation takes nump_used as the index of its next member and depends on
    // this.
    if (p.first) {
        qx_inc_dev_count("nump_used", &z->nump_used);
        qx_dec_dev_count("nump_unconfig", &z->nump_unconfig);
    }
    // Tested after the books above have changed: a member whose last free sector was just taken is
    // no longer one with room left.
    if (pd->free_size == 0 && z->mode != QX_ENGINE_PASSTHROUGH) qx_dec_dev_count("nump_left", &z->nump_left);
}

}  // namespace

// The root keeps the setup blocks as untyped pointers and these accessors give them back their
// type. A null root or an unset block comes back as null, which the creation calls refuse.
qx_vdisk_setup* qx_vdisk_setup_of(zid* z) { return z ? static_cast<qx_vdisk_setup*>(z->vdisk_setup) : nullptr; }
qx_tdisk_setup* qx_tdisk_setup_of(zid* z) { return z ? static_cast<qx_tdisk_setup*>(z->tdisk_setup) : nullptr; }

// ---- room ----------------------------------------------------------------------------------------------

int32_t qx_find_free_space(zid* z, uint32_t pnum, uint64_t base, uint64_t size) {
    // Three kinds of answer: 1 for room, 0 for none, and QX_ERROR_INVALID for a bad argument or
    // for books of member and device that disagree. Callers must compare with 1, as the error is
    // not room either.
    if (!z || pnum > kHighestPdisk) return QX_ERROR_INVALID;
    pdisk* pd = &z->pdisks[pnum];
    if (pd->numparts && pd->free_size == 0) {
        qx_printk_level("qx_setup: no free space exists on pdisk[%d]...\n", (int)pnum);
        return 0;
    }
    // With no partitions there is nothing to collide with, so only the amount is compared. The
    // base is not looked at here; range_refused() checks it when the device is planned.
    if (pd->numparts == 0 && size <= pd->free_size) {
        qx_printk_level("qx_setup: no partitions exist on pdisk[%d] (free=%llXh)...\n", (int)pnum,
                        (unsigned long long)pd->free_size);
        return 1;
    }
    qx_printk_level("qx_setup: %d partitions exist on pdisk[%d], checking for %llXh available space (free=%llXh)...\n",
                    (int)pd->numparts, (int)pnum, (unsigned long long)size, (unsigned long long)pd->free_size);
    // Enough free sectors in total is necessary but not sufficient, because they may lie in
    // separate stretches. The slot walk below then checks the requested place itself.
    if (size > pd->free_size) {
        qx_printk_level("qx_setup: Insufficient room on the disk. Req amount = 0x%llx, Avail=%llx\n",
                        (unsigned long long)size, (unsigned long long)pd->free_size);
        return 0;
    }
    // The recorded slot count is held between 1 and the size of the vnum array, so the walk looks
    // at one slot at least and stays inside the array.
    uint32_t slots = pd->numpart_slots < 1 ? 1 : pd->numpart_slots;
    if (slots > QX_PDISK_PART_SLOTS) slots = QX_PDISK_PART_SLOTS;
    for (uint32_t k = 0; k < slots; k++) {
        uint32_t vn = pd->vnum[k];
        // A deleted device can leave a hole below slots still in use, so an empty slot is passed
        // over and does not end the walk.
        if (vn == QX_NONE) continue;
        if (vn >= QX_MAX_VDISKS) {
            qx_printk_level("qx_setup: *** error, bad vnum %d in partition %d pdisk[%d]\n", (int)vn, (int)k, (int)pnum);
            return QX_ERROR_INVALID;
        }
        vdisk* vd = &z->vdisks[vn];
        int32_t slot = -1, found = 0;
        // Searches the whole map, not just the first nump entries. Exactly one entry must name
        // this member: with none or several, the base and size to compare with would be unknown,
        // so both cases are errors.
        for (uint32_t m = 0; m < QX_MAX_VDISK_MEMBERS; m++)
            if (vd->disk_map[m] == pd->ref) slot = (int32_t)m, found++;
        if (found > 1) {
            qx_printk_level("qx_setup: *** error, multiple entries for pdisk ref %x in vdisk pdiskmap\n", pd->ref);
            return QX_ERROR_INVALID;
        }
        if (found == 0) {
            qx_printk_level("qx_setup: *** error, can't find pdisk[%d] in vdisk\n", (int)pnum);
            return QX_ERROR_INVALID;
        }
        uint64_t b = vd->disk_base[slot], zs = vd->disk_size[slot];
        qx_printk_level("qx_setup: Part[%d] checking existing base+size 0x%llx+%llx vs. 0x%llx+%llx\n", (int)k,
                        (unsigned long long)b, (unsigned long long)zs, (unsigned long long)base,
                        (unsigned long long)size);
        // Room freed below a device (by a device deleted there) is room as much as room above it.
        if (b < base + size && base < b + zs) return 0;
    }
    return 1;
}

namespace {

// The sectors of member `pd` that tier devices may take: from the end of metadata kept low up to where its
// metadata starts, and below its reserve.
void data_area(const pdisk* pd, uint64_t* lo, uint64_t* hi) {
    const uint64_t meta = metadata_start(pd), usable = qx_pdisk_usable_end(pd);
    *lo = metadata_low_end(pd);
    *hi = meta < usable ? meta : usable;
    // When the low and high limits cross, the area becomes empty with both ends equal. Callers
    // then find no room, and `hi - lo` cannot wrap.
    if (*hi < *lo) *hi = *lo;
}

// The free stretch of member `pd` from sector `at`: its end, at most `hi`; `at` itself when a device holds
// `at` (*held_end then the end of what holds it).
uint64_t free_run_end(const zid* z, const pdisk* pd, uint64_t at, uint64_t hi, uint64_t* held_end) {
    // One pass over the devices does both jobs. With devices at [200, 300) and [600, 700) and `hi`
    // 1000, `at` 0 gives 200 and `at` 300 gives 600; `at` 200 is held, so it returns 200 with
    // *held_end 300.
    uint64_t end = hi;
    bool held = false;
    *held_end = at;
    for (uint32_t o = 0; o < QX_MAX_VDISKS; o++) {
        const vdisk* vd = &z->vdisks[o];
        if (vd->status == QX_VD_STATUS_NONE) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            const uint64_t b = vd->disk_base[m], e = b + vd->disk_size[m];
            // Devices that end at or before `at` lie behind the stretch and have no say in it.
            if (vd->disk_map[m] != pd->ref || vd->disk_size[m] == 0 || e <= at) continue;
            if (b <= at) {
                // The walk goes on after a hit, so that *held_end becomes the furthest end among
                // the devices that cover `at`.
                held = true;
                if (e > *held_end) *held_end = e;
            } else if (b < end) {
                end = b;
            }
        }
    }
    return held ? at : end;
}

}  // namespace

// Walks the free stretches from low to high. Take an area [0, 1000) with devices at [200, 300) and
// [600, 700): its stretches are 200, 300 and 300 sectors long. `want` 250 returns the first that
// fits, base 300 with length 300. `want` 0 returns the largest, and of equals the lowest, here
// again base 300.
bool qx_pdisk_free_room(const zid* z, const pdisk* pd, uint64_t want, uint64_t* base, uint64_t* len) {
    uint64_t lo = 0, hi = 0, best_base = 0, best_len = 0;
    data_area(pd, &lo, &hi);
    for (uint64_t at = lo; at < hi;) {
        uint64_t held_end = at;
        const uint64_t end = free_run_end(z, pd, at, hi, &held_end);
        if (end == at) {
            // Each turn has to move `at` forward or the loop would not end; a held sector jumps
            // straight to the end of the device that holds it.
            at = held_end > at ? held_end : at + 1;
            continue;
        }
        if (want && end - at >= want) {
            *base = at;
            *len = end - at;
            return true;
        }
        if (end - at > best_len) best_base = at, best_len = end - at;
        // The stretch ended at a device or at `hi`; the next turn either meets that device or
        // leaves the loop.
        at = end;
    }
    *base = best_base;
    *len = best_len;
    // A wanted size that did not fit returns false, yet base and length still describe the largest
    // stretch, which place_in_room() prints for the operator.
    return want == 0 && best_len > 0;
}

namespace {

// Where a device goes on member `pd` when the line leaves it to the engine: no base, the first free stretch
// of its size (no size, the largest); a base without a size, the free stretch from there. A single device
// takes whole pages of the member, as its creation rounds it. A stretch that cannot hold it is refused by
// the room check after, with the reason in the return log.
bool place_in_room(zid* z, const pdisk* pd, uint32_t mode, qx_vdisk_setup* s, uint32_t i) {
    // Past this line at least one of the two is open. So a base that was given means the size is
    // still to be found.
    if (s->size[i] != 0 && s->base[i] != QX_BASE_ALL_ONES) return true;
    // The page in member sectors: 1 MiB on a member with addr_shift 9 is 2048. Zero means no
    // rounding, and also avoids dividing by it below.
    const uint64_t page = mode == QX_VD_SINGLE ? (uint64_t)s->page_size >> pd->addr_shift : 0;
    // For these members no stretch is searched: the base falls back to 0 and the size to the free
    // count. Whether such a member can be used at all is decided in qx_find_vdisk_space().
    if (pd->legacy || (pd->status != QX_PD_INITIALISED && pd->status != QX_PD_CONFIGURED)) {
        if (s->base[i] == QX_BASE_ALL_ONES) s->base[i] = 0;
        if (s->size[i] == 0) s->size[i] = page ? pd->free_size - pd->free_size % page : pd->free_size;
        return true;
    }
    uint64_t base = 0, len = 0;
    if (s->base[i] != QX_BASE_ALL_ONES) {
        uint64_t lo = 0, hi = 0, held_end = 0;
        data_area(pd, &lo, &hi);
        base = s->base[i];
        // A base outside the data area gives length 0. The size then stays 0 and the base as
        // given, for the later checks to judge.
        len = base >= lo && base < hi ? free_run_end(z, pd, base, hi, &held_end) - base : 0;
    } else if (!qx_pdisk_free_room(z, pd, s->size[i], &base, &len)) {
        qx_log_ret_printf("  Error, pDrive[%d] has no free room of %llX sectors: its largest is %llX sectors at %llX\n",
                          (int)pd->num, (unsigned long long)s->size[i], (unsigned long long)len,
                          (unsigned long long)base);
        qx_log_ret_printf("  The way: an s= within it, or a device of it deleted first (-g c=10 lists them)\n");
        return false;
    }
    s->base[i] = base;
    if (s->size[i] == 0 && len) {
        // The first partition's base counts as taken in the member's books.
        const uint64_t books = pd->numparts == 0 ? (pd->free_size > base ? pd->free_size - base : 0) : pd->free_size;
        const uint64_t size = len < books ? len : books;
        s->size[i] = page ? size - size % page : size;
    }
    return true;
}

}  // namespace

// A member with foreign partitions is never partitioned by this engine; it may carry only a whole-disk
// single vDisk (engine mode 15), which takes it as it is, and only when it is the member the setup names.
int32_t qx_find_vdisk_space(zid* z, uint32_t mode, uint32_t count, uint32_t sequential) {
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    if (!s || count > QX_VD_SETUP_MEMBERS) return QX_ERROR_INVALID;
    // With `sequential` set no member is looked at here; the creation itself picks them, starting
    // from nump_used.
    if (!sequential) {
        uint32_t usable = 0;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t p = s->pdisk[i];
            if (p > kHighestPdisk) return QX_ERROR_INVALID;
            pdisk* pd = &z->pdisks[p];
            if (pd->raw_size == 0 || pd->secsize == 0 || pd->status == QX_PD_UNUSED) {
                qx_printk_level("qx_setup: *** error, disk %d has zero size or sectorsize - exiting setup\n", (int)p);
                return QX_ERROR_INVALID;
            }
            if (pd->status == QX_PD_BOUND) {
                qx_printk_level("qx_setup: *** error, disk %d uninitialized st=%d - exiting setup\n", (int)p,
                                (int)pd->status);
                return QX_CREATE_ERR_NOT_INIT;
            }
            // Called for each listed member, foreign ones included, because it writes the chosen
            // base and size into the setup that the creation reads afterwards.
            const bool room = place_in_room(z, pd, mode, s, i);
            if (pd->legacy) {
                if (z->mode == QX_ENGINE_PASSTHROUGH && mode == QX_VD_SINGLE && p == s->pdisk[0]) usable++;
            } else if (pd->status == QX_PD_INITIALISED || pd->status == QX_PD_CONFIGURED) {
                qx_printk_level(" qx_setup: disk %d, num_part=%d, blocks_avail=%llx : setup base=%llx size=%llx\n",
                                (int)p, (int)pd->numparts, (unsigned long long)pd->free_size,
                                (unsigned long long)s->base[i], (unsigned long long)s->size[i]);
                if (room && qx_find_free_space(z, p, s->base[i], s->size[i]) == 1) usable++;
            }
        }
        // One usable member is enough to pass. Whether each member can hold its part is settled by
        // plan_members(), which refuses the whole device if one cannot.
        if (usable == 0) {
            qx_printk_level("qx_setup: *** error, not enough disks available creating vdisk\n");
            return QX_ERROR_NO_MEMBERS;
        }
    }
    // Written only once the checks have passed. After a refusal these three keep their old values,
    // though bases and sizes may already have been filled in. Passthrough mode overrides the
    // request: one member, single.
    s->sequential = (uint8_t)sequential;
    s->mode = z->mode == QX_ENGINE_PASSTHROUGH ? QX_VD_SINGLE : mode;
    s->count = (uint8_t)(z->mode == QX_ENGINE_PASSTHROUGH ? 1 : count);
    return 0;
}

// ---- sector sizes --------------------------------------------------------------------------------------

int32_t qx_vdisk_sector_size(vdisk* vd) {
    // Takes the largest value among the members, with the default as floor: members of 512 and
    // 4096 bytes give 4096. The sizes are changed while the walk runs, so after a return of -1
    // they may reflect only some of the members.
    zid* z = qx_global_zid;
    if (!z || !vd) return -1;
    vd->sector_size = vd->p_sectsize = vd->logical_sectsize = QX_DEFAULT_RAM_SECTOR;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        int32_t found = 0;
        pdisk* pd = nullptr;
        for (uint32_t p = 0; p < QX_MAX_PDISKS; p++)
            if (z->pdisks[p].ref == vd->disk_map[m]) pd = &z->pdisks[p], found++;
        // A reference must match exactly one pDrive; with none or two there is no telling whose
        // sector size counts.
        if (found != 1) return -1;
        vd->sector_size = max16(vd->sector_size, pd->secsize);
        vd->p_sectsize = max16(vd->p_sectsize, pd->p_sectsize);
        vd->logical_sectsize = max16(vd->logical_sectsize, pd->logical_sectsize);
    }
    return 0;
}

// Needs the final sector_size and a filled disk_map, since members are looked up through the
// device. For a 4096-byte device, addr_shift is 12; a 512-byte member gets lba_shift 3, eight of
// its sectors to one of the device's, and a 4096-byte member gets 0.
int32_t qx_vdisk_sector_shift(vdisk* vd) {
    zid* z = qx_global_zid;
    if (!z || !vd || vd->sector_size == 0) return -1;
    vd->addr_shift = (int16_t)qx_ilog2(vd->sector_size);
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd || pd->secsize == 0) return -1;
        pd->lba_shift = (uint16_t)(vd->sector_size > pd->secsize ? qx_ilog2(vd->sector_size / pd->secsize) : 0);
    }
    return 0;
}

// Shows maxaddr, which publish_vdisk() computes, so a creation calls this after publishing.
void qx_print_vdisk_setup(vdisk* vd) {
    zid* z = qx_global_zid;
    if (!z || !vd) return;
    qx_printk_level("qx_setup: vDisk setup complete: numt=%u numv=%u nump_used=%u/%u (left=%u)\n", z->numt, z->numv,
                    z->nump_used, z->nump, z->nump_left);
    qx_printk_level("  Mode        : %s", mode_word(vd->mode));
    qx_printk_level("  Size        : %lluGiB, 0x%llx Sectors, ConfigSize=0x%llx\n",
                    (unsigned long long)(vd->maxaddr >> 30), (unsigned long long)vd->rawsize,
                    (unsigned long long)vd->config_size);
    qx_printk_level("  Sector Size : %d, ByteShift=%d, LBARatio=%d\n", (int)vd->sector_size, (int)vd->addr_shift,
                    (int)vd->lba_shift);
    qx_printk_level("  Page Info   : maxpages=0x%x pagesize=0x%x exclude=%u cache_pages=%u\n", vd->maxpages,
                    vd->pagesize, vd->excluded, vd->cpages);
}

// ---- multi-member ----------------------------------------------------------------------------------------

namespace {

// Every member's partition, decided before anything is booked; -22 with the reason printed.
int32_t plan_members(zid* z, const qx_vdisk_setup* s, uint32_t v, member_plan* plan, uint16_t* sector_size) {
    *sector_size = QX_DEFAULT_RAM_SECTOR;
    for (uint32_t m = 0; m < s->count; m++) {
        // Nothing is booked while planning, so nump_used stands still through the loop and `+ m`
        // does the stepping: with 3 used, the members are 3, 4, 5 and so on.
        uint32_t p = s->sequential == 1 ? z->nump_used + m : s->pdisk[m];
        pdisk* pd = p <= kHighestPdisk ? &z->pdisks[p] : nullptr;
        if (!pd || pd->status == QX_PD_UNUSED || pd->raw_size == 0 || pd->secsize == 0) {
            qx_log_ret_printf("  Error creating vDrive %d: bad pDrive %u\n", (int)v, p);
            return QX_ERROR_INVALID;
        }
        // Each entry is checked against the member's free count as it stands now. A member listed
        // twice would pass both times and then be charged twice.
        for (uint32_t k = 0; k < m; k++)
            if (plan[k].pd == pd) {
                qx_log_ret_printf("  Error creating vDrive %d: pDrive %u listed twice\n", (int)v, p);
                return QX_ERROR_INVALID;
            }
        if (partitions_full(pd)) return QX_ERROR_INVALID;
        member_plan& e = plan[m];
        e.pd = pd;
        e.first = pd->numparts == 0;
        if (z->mode == QX_ENGINE_PASSTHROUGH) {
            e.base = 0;
            e.size = pd->raw_size;
        } else {
            e.base = s->base[m] == QX_BASE_ALL_ONES ? 0 : s->base[m];
            // A base at or past the free count is not subtracted, which keeps the value from
            // wrapping. The sum below then refuses it: with 10000 free and base 12000, the size is
            // 10000 and the need 22000.
            e.size = s->size[m] ? s->size[m] : pd->free_size - (e.first && e.base < pd->free_size ? e.base : 0);
            uint64_t need = e.size + (e.first ? e.base : 0);
            if (need > pd->free_size || e.size == 0) {
                qx_log_ret_printf("Error, vdisk size 0x%llx > pdisk available 0x%llx\n", (unsigned long long)e.size,
                                  (unsigned long long)pd->free_size);
                return QX_ERROR_INVALID;
            }
            // The check above compares amounts only; this one looks at where the sectors lie.
            if (range_refused(z, v, pd, e.base, e.size)) return QX_ERROR_INVALID;
        }
        *sector_size = max16(*sector_size, pd->secsize);
    }
    // A page must hold at least one sector of the largest member sector size. Otherwise the
    // device's pagesize would be 0, and size_vdisk() divides by it.
    if (*sector_size > QX_MAX_SECTOR_BYTES || s->page_size / *sector_size == 0) {
        qx_printk_level("qx_tier: *** error, vdisk %d pagesize is zero\n", (int)v);
        return QX_ERROR_INVALID;
    }
    return 0;
}

// config_size, maxpages and the members' sizes from the booked partitions.
void size_vdisk(vdisk* vd, const qx_vdisk_setup* s, const member_plan* plan) {
    // Adds up in bytes because the members may have different sector sizes. It relies on the
    // device's addr_shift and pagesize, so both must be set before the call.
    uint64_t total_bytes = 0, min_bytes = ~0ull;
    for (uint32_t m = 0; m < s->count; m++) {
        uint64_t bytes = plan[m].size << plan[m].pd->addr_shift;
        if (bytes < min_bytes) min_bytes = bytes;
        if (s->mode == QX_VD_MIRROR) {
            if (m == 0) total_bytes = bytes;
        } else if (s->mode == QX_VD_STRIPE || s->mode == QX_VD_SINGLE || s->mode == QX_VD_LINEAR) {
            total_bytes += bytes;
        }
    }
    vd->config_size = total_bytes >> vd->addr_shift;
    if (!vd->foreign) vd->rawsize = vd->config_size;
    uint64_t page_bytes = (uint64_t)vd->pagesize << vd->addr_shift;
    // Each member of a stripe gives the same number of whole pages, set by the smallest. With 1
    // MiB pages, members of 10.5 MiB and 20 MiB give 10 pages each: maxpages is 20, config_size
    // covers 20 MiB and each disk_size is cut to 10 MiB. rawsize, set above, keeps the uncut
    // total.
    if (s->mode == QX_VD_STRIPE) {
        uint32_t per_member = (uint32_t)(min_bytes / page_bytes);
        vd->maxpages = s->count * per_member;
        vd->config_size = (uint64_t)vd->maxpages * vd->pagesize;
        qx_printk_level("vDisk[%d] stripe setup - setting maxpages to 0x%x (%d x 0x%x)\n", (int)vd->num, vd->maxpages,
                        (int)s->count, per_member);
        for (uint32_t m = 0; m < s->count; m++)
            vd->disk_size[m] = ((uint64_t)per_member * page_bytes) >> plan[m].pd->addr_shift;
    } else {
        // A remainder smaller than a page is not counted in maxpages, though config_size still
        // includes it.
        vd->maxpages = (uint32_t)(vd->config_size / vd->pagesize);
    }
}

void report_created(vdisk* vd) {
    qx_print_vdisk_setup(vd);
    qx_log_ret_printf("vDrive[%d] Created Successfully:\n", (int)vd->num);
    qx_log_ret_printf("  Size : %lluGiB, %llu Sectors\n", (unsigned long long)(vd->maxaddr >> 30),
                      (unsigned long long)vd->config_size);
    qx_log_ret_printf("  Cache pages: %u, Exclude pages: %u\n", vd->cpages, vd->excluded);
    qx_log_ret_printf("  Mode : %s", mode_word(vd->mode));
    qx_log_ret_printf("  Page Size : %u (%Xh) sectors, %uKBytes\n", vd->pagesize, vd->pagesize,
                      (uint32_t)(((uint64_t)vd->sector_size * vd->pagesize) / 1024));
    qx_log_ret_printf("  Total Pages : %u (%Xh)\n", vd->maxpages, vd->maxpages);
    qx_log_ret_printf("  Sector Size : %d\n", (int)vd->sector_size);
    // Only 0 and 1 are shown as tiers; a larger value is reported as unassigned.
    if (vd->tier <= 1)
        qx_log_ret_printf("  Assigned Tier : Tier%d\n", (int)vd->tier);
    else
        qx_log_ret_printf("  Assigned Tier : Unassigned\n");
}

}  // namespace

// Works in two halves. Up to plan_members() it can return at any point with members and slot
// untouched; from start_empty() on there is no failure return. A new check that may refuse belongs
// in the first half.
int32_t qx_create_vdisk(zid* z) {
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    if (!s || !z->vdisks || !z->pdisks) return QX_ERROR_INVALID;
    qx_printk_level("qx_setup: Creating vdisk, mode %d...\n", (int)s->mode);
    // Compares with all members, not with those left, because a listed member may already carry
    // other devices.
    if (z->mode != QX_ENGINE_PASSTHROUGH && z->nump < s->count) {
        qx_log_ret_printf("*** vDrive creation error - not enough disks: nump=%u left=%u\n", z->nump, z->nump_left);
        return QX_ERROR_INVALID;
    }
    // Also protects the plan array below, which has exactly QX_MAX_VDISK_MEMBERS entries.
    if (s->count == 0 || s->count > QX_MAX_VDISK_MEMBERS) {
        qx_log_ret_printf("*** vDrive creation error - bad member count %u\n", s->count);
        return QX_ERROR_INVALID;
    }
    int32_t v = take_slot(z, "*** vDrive creation error - max vDrive exceeded %d\n");
    if (v < 0) return v;
    member_plan plan[QX_MAX_VDISK_MEMBERS] = {};
    uint16_t ss = 0;
    int32_t rc = plan_members(z, s, (uint32_t)v, plan, &ss);
    if (rc) return rc;
    qx_log_ret_printf("  Assigned vDrive number %d\n", (int)v);
    s->assigned = (uint8_t)v;
    vdisk* vd = &z->vdisks[v];
    start_empty(vd, (uint32_t)v, s->count);
    for (uint32_t m = 0; m < s->count; m++) {
        pdisk* pd = plan[m].pd;
        vd->sector_size = max16(vd->sector_size, pd->secsize);
        vd->p_sectsize = max16(vd->p_sectsize, pd->p_sectsize);
        vd->logical_sectsize = max16(vd->logical_sectsize, pd->logical_sectsize);
        pd->status = QX_PD_CONFIGURED;
        pd->config = QX_VD_SINGLE;
        book_partition(z, vd, m, plan[m]);
        // The first member sets the media, and a later member with media 1 replaces any other
        // value. Members with 2 and 3 give 2; members with 2 and 1 give 1.
        if (vd->media == 0 || (pd->media == 1 && vd->media != 1)) vd->media = pd->media;
    }
    vd->mode = (uint8_t)s->mode;
    vd->tier = s->tier;
    // The order from here matters: the shift needs the booked members and the final sector size,
    // the page size needs that sector size, size_vdisk() needs both, and publish_vdisk() turns the
    // resulting config_size into maxaddr.
    qx_vdisk_sector_shift(vd);
    // The setup gives the page in bytes and the device keeps it in its own sectors: 1 MiB with
    // 4096-byte sectors is 256, and pshift is 8.
    vd->pagesize = s->page_size / vd->sector_size;
    vd->pshift = qx_ilog2(vd->pagesize);
    size_vdisk(vd, s, plan);
    publish_vdisk(z, vd, (uint32_t)v);
    report_created(vd);
    return 0;
}

// ---- single member ---------------------------------------------------------------------------------------

namespace {

// The member and its partition for a single-disk creation; -22 with the reason in the return log.
int32_t plan_single(zid* z, qx_vdisk_setup* s, uint32_t v, member_plan* e, uint32_t* page_sectors_pd) {
    uint32_t p = s->pdisk[0];
    if (s->sequential == 1) {
        if (z->nump_left < s->count) {
            qx_log_ret_printf("*** vDrive creation error - not enough disks: left=%d\n", (int)z->nump_left);
            return QX_ERROR_INVALID;
        }
        // Members are taken in index order, so the number already used is the index of the next
        // one.
        p = z->nump_used;
    }
    qx_log_ret_printf("  Setting up vdisk[%d] parameters: pdisk=%u\n", (int)v, p);
    pdisk* pd = p <= kHighestPdisk ? &z->pdisks[p] : nullptr;
    if (!pd || pd->status == QX_PD_UNUSED || pd->raw_size == 0 || pd->secsize == 0) return QX_ERROR_INVALID;
    if (partitions_full(pd)) return QX_ERROR_INVALID;
    e->pd = pd;
    e->first = pd->numparts == 0;
    e->base = s->base[0] == QX_BASE_ALL_ONES ? 0 : s->base[0];
    *page_sectors_pd = s->page_size >> pd->addr_shift;
    // The whole member is taken from sector 0, and neither the requested size nor the free count
    // is consulted.
    if (z->mode == QX_ENGINE_PASSTHROUGH) {
        e->base = 0;
        e->size = pd->raw_size;
        return 0;
    }
    // Rounds the free count down to whole pages, then takes off the base of a first partition:
    // 10000 free with pages of 2048 gives 8192, and with base 2048 leaves 6144. A page smaller
    // than a member sector gives 0 here and skips the division.
    uint64_t avail = *page_sectors_pd ? pd->free_size - pd->free_size % *page_sectors_pd : pd->free_size;
    if (e->first) avail = avail > e->base ? avail - e->base : 0;
    e->size = s->size[0];
    if (e->size == 0) {
        e->size = avail;
        qx_printk_level("qx_setup: vsize using all of pdisk avail: %llx\n", (unsigned long long)e->size);
    } else if (e->size > avail) {
        qx_printk_level("qx_setup: *** error, vdisk size 0x%llx > pdisk available 0x%llx\n",
                        (unsigned long long)e->size, (unsigned long long)avail);
        qx_log_ret_printf("Error, vdisk size 0x%llx > pdisk available 0x%llx\n", (unsigned long long)e->size,
                          (unsigned long long)avail);
        return QX_ERROR_INVALID;
    } else {
        qx_printk_level("qx_setup: vsize using provided: %llx\n", (unsigned long long)e->size);
    }
    // The size can still be 0 when it was taken from an `avail` that came out as 0, so it is
    // tested again.
    if (e->size == 0 || range_refused(z, v, pd, e->base, e->size)) return QX_ERROR_INVALID;
    return 0;
}

}  // namespace

// As in the multi-member creation, all refusals come before start_empty(). The sector size is
// checked after the plan because it depends on the member found there.
int32_t qx_create_single_vdisk(zid* z) {
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    if (!s || !z->vdisks || !z->pdisks) return QX_ERROR_INVALID;
    qx_printk_level("qx_setup: Creating single disk vdisk ...\n");
    int32_t v = take_slot(z, "*** vDrive creation error - max vDrives exceeded %d\n");
    if (v < 0) return v;
    qx_log_ret_printf("Assigned Single-disk vDrive number %d\n", (int)v);
    member_plan e = {};
    uint32_t pd_page = 0;
    int32_t rc = plan_single(z, s, (uint32_t)v, &e, &pd_page);
    if (rc) return rc;
    pdisk* pd = e.pd;
    uint16_t ss = s->sector_size ? s->sector_size : max16(QX_DEFAULT_RAM_SECTOR, pd->secsize);
    // The device's sector may not be smaller than the member's: the shift between them can only
    // express several member sectors per device sector.
    if (ss > QX_MAX_SECTOR_BYTES || ss < pd->secsize || s->page_size / ss == 0) {
        qx_printk_level("qx_tier: *** error, vdisk %d pagesize is zero\n", (int)v);
        return QX_ERROR_INVALID;
    }
    s->assigned = (uint8_t)v;
    vdisk* vd = &z->vdisks[v];
    start_empty(vd, (uint32_t)v, 1);
    vd->sector_size = ss;
    vd->p_sectsize = s->sector_size ? ss : max16(QX_DEFAULT_RAM_SECTOR, pd->p_sectsize);
    vd->logical_sectsize = s->sector_size ? ss : max16(QX_DEFAULT_RAM_SECTOR, pd->logical_sectsize);
    // Set ahead of book_partition(), which writes it again, because qx_vdisk_sector_shift() finds
    // the member through this entry.
    vd->disk_map[0] = pd->ref;
    qx_vdisk_sector_shift(vd);
    vd->pagesize = s->page_size / ss;
    vd->pshift = qx_ilog2(vd->pagesize);
    vd->mode = (uint8_t)s->mode;
    vd->tier = s->tier;
    vd->media = pd->media;
    if (pd_page) pd->pages = (uint32_t)(pd->free_size / pd_page);
    // book_partition() leaves cfg_size and free_size alone in passthrough mode, so they are set
    // here. The reserve is cleared as well, which makes qx_pdisk_usable_end() return the full raw
    // size.
    if (z->mode == QX_ENGINE_PASSTHROUGH) {
        pd->status = QX_PD_PASSTHROUGH;
        pd->pages = (uint32_t)(pd->raw_size / vd->pagesize);
        pd->cfg_size = pd->raw_size;
        pd->config = QX_PD_CONFIG_WHOLE;
        pd->rsvd_pages = (int32_t)(pd->raw_size % vd->pagesize);
        pd->rsvd_meta_size = 0;
        pd->free_size = 0;
    } else {
        // The same rounding as in plan_single(), now applied to the books. With 10000 free it
        // leaves 8192, so a partition of 6144 at base 2048 brings the count to exactly 0 and
        // book_partition() takes the member out of nump_left.
        if (pd_page) pd->free_size -= pd->free_size % pd_page;
        pd->status = QX_PD_CONFIGURED;
        pd->config = QX_VD_SINGLE;
        qx_log_ret_printf("  Setting vDrive[%d] size to %llu sectors (0x%llx) [pdisk left=%0llx])\n", (int)v,
                          (unsigned long long)e.size, (unsigned long long)e.size,
                          (unsigned long long)(pd->free_size - e.size - (e.first ? e.base : 0)));
        qx_log_ret_printf("  Starting vDrive[%d] at %llu sector (0x%llx) offset, size=0x%llx)\n", (int)v,
                          (unsigned long long)e.base, (unsigned long long)e.base, (unsigned long long)e.size);
    }
    book_partition(z, vd, 0, e);
    vd->maxpages = (uint32_t)(e.size / vd->pagesize);
    vd->config_size = e.size;
    if (!vd->foreign) vd->rawsize = e.size;
    publish_vdisk(z, vd, (uint32_t)v);
    qx_print_vdisk_setup(vd);
    qx_log_ret_printf("  vDrive[%d] Size : %lluGiB, %llu Sectors\n", (int)v, (unsigned long long)(vd->maxaddr >> 30),
                      (unsigned long long)vd->config_size);
    qx_log_ret_printf("     Page Size   : %u (%Xh)\n", vd->pagesize, vd->pagesize);
    qx_log_ret_printf("     Total Pages : %u (%Xh)\n", vd->maxpages, vd->maxpages);
    qx_log_ret_printf("     Sector Size : %d\n", (int)vd->sector_size);
    return 0;
}

// ---- RAM -------------------------------------------------------------------------------------------------

// The buffer is one allocation whose size the host takes in 32 bits: a RAM tier device stays below 4 GiB.
int32_t qx_create_ram_vdisk(zid* z) {
    qx_vdisk_setup* s = qx_vdisk_setup_of(z);
    if (!s || !z->vdisks) return QX_ERROR_INVALID;
    if (z->mode != QX_ENGINE_PASSTHROUGH && z->nump_left < s->count) {
        qx_log_ret_printf("*** ram vDrive creation error - not enough disks\n");
        return QX_ERROR_INVALID;
    }
    if (z->numv >= QX_MAX_VDISKS) {
        qx_log_ret_printf("*** ram vDrive creation error - max vDrive %d exceeded\n", (int)QX_MAX_VDISKS);
        return QX_ERROR_INVALID;
    }
    int32_t v = free_vdisk_slot(z);
    if (v < 0) {
        qx_log_ret_printf("*** ram vDrive creation error - no unconfigured vDrive slots available\n");
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf("  Setting up ram vDrive[%d] parameters ...\n", (int)v);
    uint32_t ss = s->sector_size ? s->sector_size : QX_DEFAULT_RAM_SECTOR;
    // Without a page size in the setup, the root's default is used; both are in bytes.
    uint32_t page_bytes = s->page_size ? s->page_size : z->default_page_size;
    uint32_t pagesize = page_bytes / ss;
    if (pagesize == 0 || ss > QX_MAX_SECTOR_BYTES) {
        qx_log_ret_printf("*** Error, failed to create vDrive: ssize=%d ps_bytes=%u\n", (int)ss, page_bytes);
        return QX_CREATE_ERR_SECTOR;
    }
    // Only whole pages are kept: a size of 10000 sectors with pages of 2048 gives 4 pages, 8192
    // sectors, which is 4 MiB at 512 bytes. rawsize below still records the 10000 asked for.
    uint32_t maxpages = (uint32_t)(s->size[0] / pagesize);
    uint64_t bytes = (uint64_t)maxpages * pagesize * ss;
    // The allocation below takes its size as 32 bits, so this limit is what keeps the cast from
    // cutting the number short.
    if (maxpages == 0 || bytes >= QX_RAM_VDISK_BYTES_LIMIT) {
        qx_log_ret_printf("*** ram vDrive creation error - size %llu bytes outside 1 page to 4GiB\n",
                          (unsigned long long)bytes);
        return QX_ERROR_INVALID;
    }
    qx_log_ret_printf("  Allocating memory for RAMD vDrive: maxp=%Xh ps=%u sectors=%llu %lluMiB\n", maxpages, pagesize,
                      (unsigned long long)maxpages * pagesize, (unsigned long long)(bytes >> 20));
    // The last step that can fail, placed before the slot is touched, so a failed allocation
    // leaves nothing to undo.
    uint8_t* buf = static_cast<uint8_t*>(qx_wrap_malloc(nullptr, (uint32_t)bytes, QX_MEM_LARGE, 0));
    if (!buf) {
        qx_log_ret_printf("*** error allocating memory for vdisk[%d] ramdisk\n", (int)v);
        return QX_ERROR_NOMEM;
    }
    // Each byte gets the low 8 bits of its offset, a pattern that repeats after 256 bytes, so the
    // buffer has known contents before the device is published.
    for (uint64_t i = 0; i < bytes; i++) buf[i] = (uint8_t)i;
    vdisk* vd = &z->vdisks[v];
    // With no members, the walks over devices' partitions, such as device_over() and
    // free_run_end(), find nothing to compare for this device.
    start_empty(vd, (uint32_t)v, 0);
    vd->sector_size = vd->p_sectsize = vd->logical_sectsize = (uint16_t)ss;
    vd->addr_shift = (int16_t)qx_ilog2(ss);
    vd->pagesize = pagesize;
    vd->pshift = qx_ilog2(pagesize);
    vd->mode = QX_VD_RAM;
    vd->tier = s->tier;
    vd->rawsize = s->size[0];
    vd->maxpages = maxpages;
    vd->config_size = (uint64_t)maxpages * pagesize;
    // The device holds the only lasting pointer to the buffer from here on, so whoever removes the
    // device has to deal with the memory.
    vd->ram_buf = buf;
    s->assigned = (uint8_t)v;
    qx_log_ret_printf("  Allocated %llu sectors (%llu MiB)\n", (unsigned long long)vd->config_size,
                      (unsigned long long)(vd->config_size >> 11));
    publish_vdisk(z, vd, (uint32_t)v);
    qx_log_ret_printf("  Setup vRAMdisk complete: numt=%u numv=%u nump_used=%u/%u (left=%u)\n", z->numt, z->numv,
                      z->nump_used, z->nump, z->nump_left);
    return 0;
}

// An exclusive end in member sectors: raw size 1000 with a reserve of 100 gives 900. A reserve as
// large as the member or larger gives 0 instead of wrapping, and range_refused() then turns down
// any partition of nonzero size.
uint64_t qx_pdisk_usable_end(const pdisk* pd) {
    return pd->raw_size > pd->rsvd_meta_size ? pd->raw_size - pd->rsvd_meta_size : 0;
}
