// State dumps of the configuration's shape: what the metadata scan found, the device tree, a drive's
// summary, its tier boundaries and sample page-map entries, a member's metadata layout and the root's
// device lists. Each dump keeps its format strings in one table; all print through the level-gated
// print except the drive-entry list, which the metadata code prints whatever the level.
#include <cstring>

#include "qx_ddf.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_syslog_line.h"
#include "qx_vmap.h"

namespace {

// Turns the in-memory state of the root, its drives and their members into log text, and writes to
// none of those structures itself. The boundary dump and the page map check both rest on
// tier_ranges, which computes from the init mode and page counts where each tier's pages should
// lie. The check then reads the real map through map_entry, so computed boundaries can be held
// against stored entries. The tree dump walks from a drive to the virtual disk of each tier and on
// to the members, resolving stored references to physical disks along the way. The scan summary
// ends by calling two of the root's list dumps.
#define QX_GIB_SHIFT 30u
// The layout dump divides byte lengths by this to get entry counts, for the map and the counters
// alike, and multiplies by it to find where the cache entries start.
#define QX_MAP_ENTRY_BYTES 4u
// Counts the '=' characters alone; the buffer in the drive summary adds two more for the newline
// and the terminator.
#define QX_RULE_CHARS 80u
// Must be at least the largest number of runs tier_ranges writes, which is three for init mode 2.
// The callers size their arrays with it and tier_ranges does no bounds check of its own.
#define QX_TIER_RANGES_MAX 3u
#define QX_INIT_UNMAPPED 254u

namespace fmt {
// scan summary
constexpr char kScanTitle[] = "DDF Scan Summary:\n";
// The conversions here and the casts at the print calls belong together: variadic arguments are
// not converted to match the format, so changing %u to %llu, for example, needs the cast at the
// call changed too.
constexpr char kOwnFound[] = "  Found Quolbex Controller Info: tDisks = %u, vDisks = %u, pDisks = %u\n";
constexpr char kOwnMissing[] = "  Quolbex Controller DDF Info not found\n";
constexpr char kForeign[] = "  Found Foreign DDF Config Info: VendorID=%x DeviceID=%x MD disks found=%u\n";
constexpr char kVslogs[] = "  VS Logs found: tDisks found = %u\n";
constexpr char kConfigs[] = "  PD/VD Config: pDisks found = %u, vDisks found = %u\n";
constexpr char kPdData[] = "  PD Data: config=%u unconfig=%u foreign=%u new=%u missing=%u\n";
constexpr char kScanErrors[] = "  Errors: ddf_read=%u ddf_write=%u mismatch=%u\n";
// lists
constexpr char kPdOrder[] = "  pd_order={";
constexpr char kActiveTdisks[] = "  active_tdisks={";
constexpr char kVdisksFound[] = "  vdisks_found={";
constexpr char kTdisksFound[] = "  tDisks_found={";
// The slot index comes first in decimal, then the value in hex. This form serves the lists of
// small numbers, and kRefItem the lists of references.
constexpr char kItem[] = "%d:%2x ";
constexpr char kRefItem[] = "%d:%X ";
// device boundaries
constexpr char kBoundTitle[] = "qx_syslog: Initial Device Boundary Settings:\n";
// The number after vdisk is the tier from tier_range, 0 or 1, and not a slot in the root's vdisks
// array. The first pair is the tpage range, the pair in braces the byte range, and both ends are
// inclusive.
constexpr char kBoundRange[] = "     vdisk[%d] => 0x%lx to 0x%lx {0x%llx -> 0x%llx}\n";
constexpr char kBoundCustom[] = "qx_syslog: custom map defined - cannot display boundaries from here\n";
constexpr char kBoundCopy[] = "qx_syslog: copy tier map defined - cannot display boundaries from here\n";
constexpr char kBoundNoMap[] = "qx_syslog: vmap not initialized\n";
constexpr char kBoundBadMode[] = "qx_syslog: *** Error - unsupported tdisk[%d] init mode %d (tmode=%d)\n";
// page map check
constexpr char kCheckTitle[] = "  tDisk[%d] Page Map Check:\n";
// Reads as tpage = [tier:vpage]. A tpage outside the map shows QX_NONE as its tier and maxpages as
// its vpage, the values map_entry puts there.
constexpr char kCheckOne[] = "     pagemap[0x%x] = [%u:0x%x]\n";
constexpr char kCheckTwo[] = "     pagemap[0x%x] = [%u:0x%x] [%u:0x%x]\n";
constexpr char kCheckThree[] = "     pagemap[0x%x] = [%u:0x%x] [%u:0x%x] [%u:0x%x]\n";
constexpr char kCheckCopyTier[] = "     copy tier pagemap[0x%x] = [%u:0x%x]\n";
constexpr char kCheckBadMode[] = "qx_syslog: call to check print map - init mode not yet supported\n";
// drive summary
constexpr char kSumName[] = "  Name        : %.40s\n";
constexpr char kSumProduct[] = "  ProductID   : %.16s\n";
constexpr char kSumSerial[] = "  SerialNum   : %.20s\n";
constexpr char kSumMode[] = "  Mode        : %Xh %.40s\n";
constexpr char kSumDevices[] = "  Devices     : pDisks used=%u vDisks used=%u\n";
constexpr char kSumPages[] = "  Pages       : pages=0x%x maxpages=0x%x pagesize=0x%x sectors\n";
constexpr char kSumTierPages[] = "  Tier Pages  : tiered=0x%x copy_tier=0x%x\n";
constexpr char kSumSize[] = "  Size        : %lluGiB, usable=0x%llx raw=0x%llx sectors\n";
constexpr char kSumSector[] = "  Sector Size : %d, ByteShift=%d\n";
// device tree
constexpr char kTreeTitle[] = "Device Tree Summary: numt=%u numv=%u nump=%u\n";
constexpr char kTreeNone[] = "     no tDisks defined ... exiting\n";
constexpr char kTreeDrive[] = "  + tDisk[%d]: Size=%llXh Pages=%Xh MaxPages=%Xh %.40s --------\n";
constexpr char kTreeRam[] = "  + tDisk[%d]: ZID RAMdisk -----\n";
constexpr char kTreeTier[] = "    + %s: vDisk[%d] ref=%Xh nump=%u\n";
constexpr char kTreeNoTier[] = "    + %s: vDisk missing or not initialized !!!\n";
constexpr char kTreeBadMembers[] = "qx_tier: *** error, vdisk numpdisks %u out of range\n";
constexpr char kTreeBase[] = "        Disk Base={";
constexpr char kTreeSize[] = "        Disk Size={";
constexpr char kTreeMember[] = "          + [%d]: pDisk[%u] %.16s ref=%Xh\n";
constexpr char kTreeBadMember[] = "*** error invalid pDisk at pv=%d pvref=%Xh\n";
// metadata layout of a member
constexpr char kLayoutTitle[] = "pDisk[%d] DDF LBA (@ byte) addresses, (len=num sectors):\n";
constexpr char kLayoutAnchor[] = " Anchor              : 0x%llx (%lld) @%llx (%lld) {offset=0x%x (%u)}\n";
constexpr char kLayoutPrimary[] = " Primary Header LBA  : 0x%llx (%lld) @%llx (%lld) anch_off=%llx (%llu)\n";
constexpr char kLayoutSection[] = "%s: 0x%llx (%lld) @%llx (%lld) len=%u poff=%u\n";
constexpr char kLayoutVmap[] = " VMAP                : 0x%llx (%lld) @%llx len=%u bytes=%u entries=%u poff=%u\n";
constexpr char kLayoutCache[] = "   Cache Page Base   : 0x%llx (%lld) @%llx (%lld)\n";
constexpr char kLayoutCounters[] = " Counters            : 0x%llx (%lld) @%llx len=%u bytes=%u entries=%u poff=%u\n";
constexpr char kLayoutReserved[] = " Metadata Reserved   : 0x%x (%u) active=0x%x (%u)\n";
// drive entries of the VS log
constexpr char kTdTitle[] = "        Active TD Entries:\n";
constexpr char kTdEntry[] = "          [%d] ref=%x mode=%x status=%x numv=%d v0-ref=%x v1-ref=%x\n";
constexpr char kTdOffsets[] = "              vmap_lba_off=%Xh (%u) vmap_bytes=%u cnt_lba_off=%Xh (%u) cnt_bytes=%u\n";
// errors
constexpr char kBadZid[] = "*** error - invalid ZID pointer %p\n";
constexpr char kBadTdisk[] = "*** error - invalid tdisk pointer %p\n";
constexpr char kBadPdisk[] = "*** error - invalid pdisk pointer %p\n";
}  // namespace fmt

// Any nonzero tier counts as slow; the tree passes only 0 and 1.
const char* tier_name(uint32_t tier) { return tier ? "Slow Tier" : "Fast Tier"; }

// ---- the tier ranges of the standard layouts -----------------------------------------------------------

// One run of tpages on one tier device, in tpage order.
struct tier_range {
    // 0 is the fast tier and 1 the slow one, the same numbering that indexes vpages and vdiskmap.
    uint32_t tier;
    // Equals the sum of the pages of the runs before it, so the runs leave no gap and the last
    // run's first plus pages is one past the last visible page.
    uint32_t first;  // tpage
    uint32_t pages;
};

// The runs of the standard layout of the drive's init mode, as the initial map lays them out: 0 and 7
// fast tier first, 1 and 6 slow tier first, 2 a leading third of the fast tier, then the slow tier and
// the rest of the fast tier. -1 for any other mode.
int32_t tier_ranges(const tdisk* td, tier_range* out) {
    // Only visible pages count, so excluded and cache pages come off each tier's total. The
    // arithmetic is unsigned: with 100 vpages, 20 excluded and 90 cache pages the result wraps to
    // 4294967286 before the check below replaces it with 0.
    uint32_t f = td->vpages[0] - QX_EXCLUDED(td, 0) - td->h_cpages;
    uint32_t s = td->vpages[1] - QX_EXCLUDED(td, 1) - td->c_cpages;
    // Compares the operands and not the result, because a wrapped difference looks like a valid
    // large count.
    if (td->vpages[0] < QX_EXCLUDED(td, 0) + td->h_cpages) f = 0;
    if (td->vpages[1] < QX_EXCLUDED(td, 1) + td->c_cpages) s = 0;
    // The array is filled only for the listed modes; on -1 it stays uninitialised, so callers must
    // test the result before reading it.
    switch (td->init) {
    case 0:
    case 7:
        out[0] = {0, 0, f};
        out[1] = {1, f, s};
        return 2;
    case 1:
    case 6:
        out[0] = {1, 0, s};
        out[1] = {0, s, f};
        return 2;
    case 2: {
        // The leading third is taken from all fast vpages, while the remainder comes from the
        // visible ones. With vpages[0]=900, 100 cache pages, none excluded and s=2000, f is 800,
        // split 300 and rest 500, giving tpages 0-299 fast, 300-2299 slow and 2300-2799 fast.
        uint32_t split = td->vpages[0] / 3;
        uint32_t rest = f > split ? f - split : 0;
        out[0] = {0, 0, split};
        out[1] = {1, split, s};
        out[2] = {0, split + s, rest};
        return 3;
    }
    default: return -1;
    }
}

// Widens before multiplying so that a large page cannot overflow 32 bits. A sector size of zero is
// taken as 512: 0x2000 sectors then make a page of 0x400000 bytes.
uint64_t page_bytes(const tdisk* td) { return (uint64_t)td->pagesize * (td->sector_size ? td->sector_size : 512u); }

// Both lookups are made only below maxpages, so callers may pass a tpage past the end and still
// get printable values. A negative tier from the lookup also becomes QX_NONE.
void map_entry(tdisk* td, uint32_t tp, uint32_t* tier, uint32_t* vpage) {
    int32_t t = tp < td->maxpages ? qx_tpage_get_tier(td, tp) : -1;
    *tier = t < 0 ? QX_NONE : (uint32_t)t;
    *vpage = tp < td->maxpages ? qx_tpage_get_vpage(td, tp) : td->maxpages;
}

}  // namespace

// ---- device lists of the root ---------------------------------------------------------------------------

void qx_syslog_active_tdisks(zid* z) {
    if (!z) {
        qx_printk_level(fmt::kBadZid, (void*)z);
        return;
    }
    // Empty slots in this list hold QX_NONE, the same mark the device tree tests, whereas the two
    // found lists below use QX_NO_REF. Passing the wrong marker would misjudge which slots are
    // empty.
    qx_syslog_list(fmt::kActiveTdisks, z->active_tdisks, QX_MAX_TDISKS, QX_NONE, fmt::kItem);
}

void qx_syslog_vdisks_found(zid* z) {
    if (!z) {
        qx_printk_level(fmt::kBadZid, (void*)z);
        return;
    }
    qx_syslog_list(fmt::kVdisksFound, z->vdisks_found, QX_MAX_VDISKS, QX_NO_REF, fmt::kRefItem);
}

void qx_syslog_tdisks_found(zid* z) {
    if (!z) {
        qx_printk_level(fmt::kBadZid, (void*)z);
        return;
    }
    qx_syslog_list(fmt::kTdisksFound, z->tdisks_found, QX_MAX_TDISKS, QX_NO_REF, fmt::kRefItem, true);
}

// ---- what the metadata scan found -----------------------------------------------------------------------

void qx_syslog_ddf_scan_summary(zid* z) {
    if (!z) {
        qx_printk_level(fmt::kBadZid, (void*)z);
        return;
    }
    qx_printk_level(fmt::kScanTitle);
    if (z->ddf_found_own)
        qx_printk_level(fmt::kOwnFound, (unsigned)z->ctl_numt, (unsigned)z->ctl_numv, (unsigned)z->ctl_nump);
    else
        qx_printk_level(fmt::kOwnMissing);
    // A nonzero vendor or device ID is enough to print this line, even when the found flag is
    // clear.
    if (z->ddf_found_foreign || z->foreign_vendor_id || z->foreign_device_id)
        qx_printk_level(fmt::kForeign, (unsigned)z->foreign_vendor_id, (unsigned)z->foreign_device_id,
                        (unsigned)z->nummddisks_found);
    qx_printk_level(fmt::kVslogs, (unsigned)z->numt_f);
    // Physical disks come before virtual ones here, the reverse of the controller line above, so
    // the arguments must keep this order.
    qx_printk_level(fmt::kConfigs, (unsigned)z->nump_f, (unsigned)z->numv_f);
    qx_printk_level(fmt::kPdData, (unsigned)z->nump_config, (unsigned)z->nump_unconfig, (unsigned)z->nump_foreign,
                    (unsigned)z->nump_new, (unsigned)z->nump_missing);
    qx_printk_level(fmt::kScanErrors, (unsigned)z->ddf_read, (unsigned)z->ddf_write, (unsigned)z->mismatch);
    qx_syslog_list(fmt::kPdOrder, z->pd_order, QX_MAX_PDISKS, QX_NO_REF, fmt::kItem);
    qx_syslog_vdisks_found(z);
    qx_syslog_tdisks_found(z);
}

// ---- a drive: boundaries, sample map entries, summary ---------------------------------------------------

void qx_syslog_device_boundaries(tdisk* td) {
    if (!td) {
        qx_printk_level(fmt::kBadTdisk, (void*)td);
        return;
    }
    qx_printk_level(fmt::kBoundTitle);
    // Modes with no computable layout leave here with their own message. The others go on to
    // tier_ranges, whose -1 is then reported as an unsupported mode, so a new standard layout has
    // to be added there and not in this switch.
    switch (td->init) {
    case 5:
    case 13: qx_printk_level(fmt::kBoundCustom); return;
    case 8:
    case 9: qx_printk_level(fmt::kBoundCopy); return;
    case QX_INIT_UNMAPPED: qx_printk_level(fmt::kBoundNoMap); return;
    default: break;
    }
    tier_range r[QX_TIER_RANGES_MAX];
    int32_t n = tier_ranges(td, r);
    if (n < 0) {
        qx_printk_level(fmt::kBoundBadMode, (int)td->num, (int)td->init, (int)td->mode);
        return;
    }
    uint64_t bytes = page_bytes(td);
    for (int32_t i = 0; i < n; i++) {
        // Without this skip, first + 0 - 1 would give a last page before the first, or 0xffffffff
        // when first is 0.
        if (r[i].pages == 0) continue;  // a tier without visible pages has no range
        uint32_t last = r[i].first + r[i].pages - 1;
        // The products are 64-bit because bytes is, and 1ull keeps last + 1 from wrapping. A run
        // of 1000 pages from tpage 0 with pages of 0x400000 bytes prints tpages 0x0 to 0x3e7 and
        // bytes 0x0 to 0xf9ffffff.
        qx_printk_level(fmt::kBoundRange, (int)r[i].tier, (unsigned long)r[i].first, (unsigned long)last,
                        (unsigned long long)(r[i].first * bytes), (unsigned long long)((last + 1ull) * bytes - 1));
    }
}

// Three entries at the start, the two either side of each boundary between runs, the last page; then
// the first and last cache or copy-tier page.
void qx_syslog_page_map_check(tdisk* td) {
    if (!td) {
        qx_printk_level(fmt::kBadTdisk, (void*)td);
        return;
    }
    qx_printk_level(fmt::kCheckTitle, (int)td->num);
    tier_range r[QX_TIER_RANGES_MAX];
    int32_t n = tier_ranges(td, r);
    // Custom, copy-tier and unmapped drives also end here, since tier_ranges returns -1 for them;
    // a missing or empty map gives the same message.
    if (n < 0 || !td->vpagemap || td->maxpages == 0) {
        qx_printk_level(fmt::kCheckBadMode);
        return;
    }
    uint32_t t[3], v[3];
    // Filling all three is fine on a map of one or two pages because map_entry checks the bound;
    // the print below then shows page 0 alone.
    for (uint32_t i = 0; i < 3; i++) map_entry(td, i, &t[i], &v[i]);
    if (td->maxpages >= 3) qx_printk_level(fmt::kCheckThree, 0u, t[0], v[0], t[1], v[1], t[2], v[2]);
    else qx_printk_level(fmt::kCheckOne, 0u, t[0], v[0]);
    // Starts at the second run, as a boundary needs a run before it. With f=1000 in mode 0 it
    // prints tpages 999 and 1000, where the tier should change from 0 to 1.
    for (int32_t i = 1; i < n; i++) {
        uint32_t b = r[i].first;
        // At 0 the earlier runs are empty and b - 1 would wrap; at maxpages or beyond the boundary
        // lies outside the map.
        if (b == 0 || b >= td->maxpages) continue;
        map_entry(td, b - 1, &t[0], &v[0]);
        map_entry(td, b, &t[1], &v[1]);
        qx_printk_level(fmt::kCheckTwo, b - 1, t[0], v[0], t[1], v[1]);
    }
    // One past the last visible tpage. It is 0 when both tiers have no visible pages, and the test
    // below then keeps end - 1 from wrapping.
    uint32_t end = r[n - 1].first + r[n - 1].pages;
    if (end > 0 && end <= td->maxpages) {
        map_entry(td, end - 1, &t[0], &v[0]);
        qx_printk_level(fmt::kCheckOne, end - 1, t[0], v[0]);
    }
    // Cache pages and copy-tier pages are treated as one block starting at cbase, and both print
    // under the copy tier label.
    uint32_t extra = (uint32_t)td->cpages + td->ct_pages;
    if (extra && td->cbase < td->maxpages) {
        // Clamps the block to the map: with cbase 3000, 100 extra pages and maxpages 3050, the
        // last entry shown is 3049 and not 3099.
        uint32_t last = td->cbase + extra - 1 < td->maxpages ? td->cbase + extra - 1 : td->maxpages - 1;
        map_entry(td, td->cbase, &t[0], &v[0]);
        qx_printk_level(fmt::kCheckCopyTier, td->cbase, t[0], v[0]);
        // A block of one page is printed once.
        if (last != td->cbase) {
            map_entry(td, last, &t[0], &v[0]);
            qx_printk_level(fmt::kCheckCopyTier, last, t[0], v[0]);
        }
    }
}

void qx_syslog_tdisk_summary(tdisk* td) {
    if (!td) {
        qx_printk_level(fmt::kBadTdisk, (void*)td);
        return;
    }
    char rule[QX_RULE_CHARS + 2];
    memset(rule, '=', QX_RULE_CHARS);
    rule[QX_RULE_CHARS] = '\n';
    rule[QX_RULE_CHARS + 1] = 0;
    // Passed as an argument to "%s", so the buffer is never interpreted as a format.
    qx_printk_level("%s", rule);
    qx_printk_level(fmt::kSumName, td->name);
    qx_printk_level(fmt::kSumProduct, td->productid);
    qx_printk_level(fmt::kSumSerial, td->serialnum);
    qx_printk_level(fmt::kSumMode, (unsigned)td->mode, td->Sysname);
    qx_printk_level(fmt::kSumDevices, (unsigned)td->nump_used, (unsigned)td->numv);
    qx_printk_level(fmt::kSumPages, (unsigned)td->pages, (unsigned)td->maxpages, (unsigned)td->pagesize);
    qx_printk_level(fmt::kSumTierPages, (unsigned)(td->vpages[0] + td->vpages[1]), (unsigned)td->ct_pages);
    // usedsize counts sectors. The 512 fallback applies to this calculation only, and the sector
    // size line below still prints the stored value, even 0. The shift rounds down, so 1.9 GiB
    // shows as 1GiB.
    uint64_t usable_bytes = td->usedsize * (td->sector_size ? td->sector_size : 512u);
    qx_printk_level(fmt::kSumSize, (unsigned long long)(usable_bytes >> QX_GIB_SHIFT), (unsigned long long)td->usedsize,
                    (unsigned long long)td->rawsize);
    qx_printk_level(fmt::kSumSector, (int)td->sector_size, (int)td->addr_shift);
    qx_printk_level("%s", rule);
}

// ---- the device tree ------------------------------------------------------------------------------------

namespace {

// Prints two lines of per-member values and then one line per member. The count is checked first
// because it bounds the indexing of disk_base, disk_size and disk_map; a rejected count prints
// only the error.
void tree_members(zid* z, const vdisk* vd) {
    if (vd->nump >= QX_MAX_VDISK_MEMBERS) {
        qx_printk_level(fmt::kTreeBadMembers, (unsigned)vd->nump);
        return;
    }
    // One line object builds both lists, so the flush between them must stay or the second list
    // would run on from the first.
    qx_syslog_line l;
    l.add("%s", fmt::kTreeBase);
    for (uint32_t m = 0; m < vd->nump; m++) l.add(" %llx", (unsigned long long)vd->disk_base[m]);
    l.add("}\n");
    l.flush();
    l.add("%s", fmt::kTreeSize);
    for (uint32_t m = 0; m < vd->nump; m++) l.add(" %llx", (unsigned long long)vd->disk_size[m]);
    l.add("}\n");
    l.flush();
    for (uint32_t m = 0; m < vd->nump; m++) {
        // disk_map holds references and not indexes, so each one is looked up. A root without a
        // pdisks array counts as a failed lookup, and a member that cannot be resolved gets an
        // error line while the remaining members are still listed.
        int32_t p = z->pdisks ? qx_pdisk_index_by_ref(z, vd->disk_map[m]) : -1;
        if (p < 0 || p >= QX_MAX_PDISKS) {
            qx_printk_level(fmt::kTreeBadMember, (int)m, (unsigned)vd->disk_map[m]);
            continue;
        }
        const pdisk& pd = z->pdisks[p];
        qx_printk_level(fmt::kTreeMember, (int)m, (unsigned)p, pd.name, (unsigned)pd.ref);
    }
}

// A RAM drive gets a single line and its tier slots are not looked at. Other drives get a heading
// followed by up to two tiers with their members.
void tree_drive(zid* z, tdisk* td) {
    if (td->mode == QX_MODE_RAM) {
        qx_printk_level(fmt::kTreeRam, (int)td->num);
        return;
    }
    qx_printk_level(fmt::kTreeDrive, (int)td->num, (unsigned long long)td->usedsize, (unsigned)td->pages,
                    (unsigned)td->maxpages, td->Sysname);
    for (uint32_t tier = 0; tier < 2; tier++) {
        uint32_t v = td->vdiskmap[tier];
        if (v == QX_NONE && td->mode == QX_MODE_SINGLE) continue;  // a single drive uses one tier slot
        // The order matters: the index and the array pointer are checked before the entry is read.
        // A config of QX_NONE marks a slot that is not in use.
        if (v >= QX_MAX_VDISKS || !z->vdisks || z->vdisks[v].config == QX_NONE) {
            qx_printk_level(fmt::kTreeNoTier, tier_name(tier));
            continue;
        }
        const vdisk* vd = &z->vdisks[v];
        qx_printk_level(fmt::kTreeTier, tier_name(tier), (int)v, (unsigned)vd->vref, (unsigned)vd->nump);
        tree_members(z, vd);
    }
}

}  // namespace

// The title shows the root's counters, but the walk covers all QX_MAX_TDISKS slots, because active
// drives need not fill the first numt of them. A drive is shown only if its active_tdisks slot is
// filled and its status is not unconfigured.
void qx_syslog_device_tree(zid* z) {
    if (!z) {
        qx_printk_level(fmt::kBadZid, (void*)z);
        return;
    }
    qx_printk_level(fmt::kTreeTitle, (unsigned)z->numt, (unsigned)z->numv, (unsigned)z->nump);
    if (!z->numt || !z->tdisks) {
        qx_printk_level(fmt::kTreeNone);
        return;
    }
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        if (z->active_tdisks[t] == QX_NONE || td->status == QX_TD_UNCONFIGURED) continue;
        tree_drive(z, td);
    }
}

// ---- a member's metadata layout ---------------------------------------------------------------------------

namespace {

// Prints the address as an LBA and in bytes, each in hex and decimal. LBA 0x1000 with a shift of 9
// gives byte 0x200000.
void layout_line(const char* label, uint64_t lba, uint32_t shift, uint32_t len, uint32_t offset) {
    qx_printk_level(fmt::kLayoutSection, label, (unsigned long long)lba, (long long)lba, (unsigned long long)(lba << shift),
                    (long long)(lba << shift), (unsigned)len, (unsigned)offset);
}

}  // namespace

// Only pd is required; a null root just leaves out the cache line. An addr_shift of 64 or more is
// replaced by 0, since shifting a 64-bit value that far is undefined, and byte addresses then
// equal the LBAs.
void qx_syslog_pdisk_ddf_layout(zid* z, pdisk* pd) {
    if (!pd) {
        qx_printk_level(fmt::kBadPdisk, (void*)pd);
        return;
    }
    // Byte addresses are the member's LBAs in bytes of its sector size.
    uint32_t shift = pd->addr_shift < 64 ? pd->addr_shift : 0;
    qx_printk_level(fmt::kLayoutTitle, (int)pd->num);
    // An unsigned distance in sectors, meaningful when the anchor lies at or after the primary
    // header: anchor 0x1000 and header 0xf00 give 0x100. The anchor line prints the stored offset
    // field instead of this computed one.
    uint64_t a = pd->ddf_anchor, pri = pd->ddf_prihdr, anchor_off = a - pri;
    qx_printk_level(fmt::kLayoutAnchor, (unsigned long long)a, (long long)a, (unsigned long long)(a << shift),
                    (long long)(a << shift), (unsigned)pd->ddf_anchor_offset, (unsigned)pd->ddf_anchor_offset);
    qx_printk_level(fmt::kLayoutPrimary, (unsigned long long)pri, (long long)pri, (unsigned long long)(pri << shift),
                    (long long)(pri << shift), (unsigned long long)anchor_off, (unsigned long long)anchor_off);
    // Offsets and lengths are in sectors, and the offsets count from the primary header, which is
    // why the loop adds pri.
    const struct {
        const char* label;
        uint32_t offset, len;
    } sections[] = {
        {" Controller Data     ", pd->ctrl_off, pd->ctrl_len},   {" PD Records          ", pd->pdrec_off, pd->pdrec_len},
        {" VD Records          ", pd->vdrec_off, pd->vdrec_len}, {" VConfig Records     ", pd->vdcfg_off, pd->vdcfg_len},
        {" PD Data             ", pd->pddata_off, pd->pddata_len},
        {" Vendor Specific Rec ", pd->vslog_off, pd->vslog_len},
    };
    for (const auto& s : sections) layout_line(s.label, pri + s.offset, shift, s.len, s.offset);
    // Unlike the sections above, the map has its own absolute LBA. vmap_lba_off is only printed
    // and takes no part in the address.
    uint64_t vmap = pd->ddf_vmap_lba, vmap_at = vmap << shift;
    qx_printk_level(fmt::kLayoutVmap, (unsigned long long)vmap, (long long)vmap, (unsigned long long)vmap_at,
                    (unsigned)pd->vmap_len, (unsigned)pd->ddf_vmap_bytelen,
                    (unsigned)(pd->ddf_vmap_bytelen / QX_MAP_ENTRY_BYTES), (unsigned)pd->vmap_lba_off);
    // Stays null unless the root has drives and tnum is a valid slot, so a member that belongs to
    // no drive skips the cache line.
    tdisk* td = z && z->tdisks && pd->tnum >= 0 && pd->tnum < QX_MAX_TDISKS ? &z->tdisks[pd->tnum] : nullptr;
    if (td && td->mode == QX_MODE_TIERED) {
        // The cache entries are the last cpages entries of the map. With the map at byte 0x200000,
        // 4096 bytes long, and 16 cache pages, they start at 0x200fc0.
        uint64_t at = vmap_at + pd->ddf_vmap_bytelen - (uint64_t)QX_MAP_ENTRY_BYTES * td->cpages;
        // Rounds down to the sector holding the first cache entry: byte 0x200fc0 with a shift of 9
        // gives LBA 0x1007, although the entry starts inside that sector.
        uint64_t at_lba = at >> shift;
        qx_printk_level(fmt::kLayoutCache, (unsigned long long)at_lba, (long long)at_lba, (unsigned long long)at,
                        (long long)at);
    }
    // An absolute LBA like the map's, with the entry count again taken from the byte length.
    uint64_t cnt = pd->ddf_cnt;
    qx_printk_level(fmt::kLayoutCounters, (unsigned long long)cnt, (long long)cnt, (unsigned long long)(cnt << shift),
                    (unsigned)pd->cnt_len, (unsigned)pd->cnt_bytelen, (unsigned)(pd->cnt_bytelen / QX_MAP_ENTRY_BYTES),
                    (unsigned)pd->cnt_lba_off);
    qx_printk_level(fmt::kLayoutReserved, (unsigned)pd->rsvd_meta_size, (unsigned)pd->rsvd_meta_size,
                    (unsigned)pd->active_meta_size, (unsigned)pd->active_meta_size);
}

// ---- drive entries of the VS log ---------------------------------------------------------------------------

void qx_syslog_active_td_entries(const tdentry* entries, uint32_t count) {
    // Printed before the null check, so a missing list still leaves its heading in the log.
    qx_printk(fmt::kTdTitle);
    if (!entries) return;
    // Limits the walk to the drive maximum, whatever count the caller passes.
    if (count > QX_MAX_TDISKS) count = QX_MAX_TDISKS;
    for (uint32_t i = 0; i < count; i++) {
        const tdentry& e = entries[i];
        // Unused entries are skipped but not renumbered, so the printed index remains the entry's
        // position in the array.
        if (e.ref == QX_NO_REF) continue;
        qx_printk(fmt::kTdEntry, (int)i, (unsigned)e.ref, (unsigned)e.mode, (unsigned)e.status, (int)e.numv,
                  (unsigned)e.vref[0], (unsigned)e.vref[1]);
        qx_printk(fmt::kTdOffsets, (unsigned)e.vmap_lba_off, (unsigned)e.vmap_lba_off, (unsigned)e.vmap_bytes,
                  (unsigned)e.cnt_lba_off, (unsigned)e.cnt_lba_off, (unsigned)e.cnt_bytes);
    }
}
