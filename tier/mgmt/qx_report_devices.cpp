// Device reports: the device tree, the decoded metadata entries, the registered host LUN and the
// console echo of the return log.
#include "qx_ddf.h"
#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_reports.h"
#include "qx_user_print.h"

// Writes device state as text into the return log with qx_log_ret_printf, apart from the last
// function, which sends that log on to the console with qx_printk_level. The tree report goes from
// a tDrive through its two tier slots to a vDisk, then through the vDisk's references to its
// member pDisks, and prints an error line where a link is out of range. Page and size sums
// gathered on the way are printed beside the recorded totals when checks are asked for. The
// metadata and LUN reports work from the structure passed to them and touch no engine state.
#define QX_GIB_SHIFT 30u
#define QX_PD_ENTRIES 127u
#define QX_TD_ENTRIES 7u
#define QX_PRINTABLE_FIRST 32u
#define QX_PRINTABLE_LAST 126u
#define QX_ALL_ONES64 0xFFFFFFFFFFFFFFFFull

namespace {

void put(const char* text) { qx_log_ret_printf("%s", text); }

// Taking the byte as unsigned keeps values above 127 from turning negative in the range test. 41h
// prints as "A"; 0 and FFh both print as a blank, so a field keeps its width.
char printable_or_blank(uint8_t c) { return c >= QX_PRINTABLE_FIRST && c <= QX_PRINTABLE_LAST ? (char)c : ' '; }

// Prints exactly width characters and does not stop at a zero byte, so text must have width
// readable bytes. A four-byte field holding "AB" and two zeros prints "AB" and two blanks.
void print_field(const char* text, uint32_t width) {
    for (uint32_t i = 0; i < width; i++) qx_log_ret_printf("%c", printable_or_blank((uint8_t)text[i]));
}

namespace tree_fmt {
constexpr char kTitle[] = "Device Tree Summary: numt=%u numv=%u nump=%u\n";
constexpr char kNoDrives[] = "     no tDisks defined ... exiting\n";
constexpr char kNotConfigured[] = "tDrive[%d] is not configured\n";
constexpr char kInconsistent[] = "** warning invalid tDrive[%d] DDF is inconsistent\n";
constexpr char kRam[] = " tDrive[%d]: ZID RAMdisk ref=%Xh-----\n";
// The precision limits the read to 40 characters, so a Sysname that fills 40 bytes with no
// terminator still prints correctly.
constexpr char kDrive[] = " tDrive[%d]: %.40s ref=%Xh\n";
constexpr char kDriveChecks[] = "  cfg_size=%llXh maxp=%Xh pages=%Xh ssize=%d pssize=%d\n";
constexpr char kTier[] = "  +> %s [tV%d]: ";
constexpr char kBadVdrive[] = " *** error invalid vDrive number %d\n";
constexpr char kBadMembers[] = "*** error, vDrive num pDrives %u out of range\n";
constexpr char kVdrive[] = "vDrive[%d]: ref=%Xh\n";
constexpr char kVdriveChecks[] = "     cfg_size=%llXh pages=%Xh tvpages[%d]=%Xh\n";
constexpr char kMember[] = "    +> vp[%d]: ";
constexpr char kPdrive[] = "pDrive[%d]: %.16s ref=%Xh\n";
constexpr char kPdriveChecks[] = "        cfg_size=%llXh pages=%Xh\n";
constexpr char kBadPdrive[] = "*** error invalid pDrive at pv=%d pvref=%Xh\n";
constexpr char kVdriveSums[] = "    ~~ vDrive Checks: vppages=%Xh vpsize=%llXh\n";
// The bracketed figures are the drive's own maxpages and usedsize, set beside the sums taken over
// its tiers.
constexpr char kDriveSums[] = " ~~ tDrive Checks: tvpages=%Xh (tmaxp=%Xh) tvsize=%llXh (tsize=%llXh)\n";
}  // namespace tree_fmt

// Used at two levels: over the members of one vDisk in tree_members, and over the tiers of one
// drive in tree_drive.
struct tree_sums {
    uint32_t pages = 0;
    uint64_t size = 0;
};

// Expects nump to be range-checked by the caller, since it bounds the walk over disk_map. The base
// and size lines cover every member slot, the member list just the first nump.
void tree_members(zid* z, vdisk* vd, uint32_t checks) {
    put("  +> Disk Base={");
    for (uint32_t m = 0; m < QX_MAX_VDISK_MEMBERS; m++) {
        if (vd->disk_base[m] == QX_ALL_ONES64)
            put(" --");
        else
            qx_log_ret_printf(" %llx", (unsigned long long)vd->disk_base[m]);
    }
    put("}\n");
    put("  +> Disk Size={");
    for (uint32_t m = 0; m < QX_MAX_VDISK_MEMBERS; m++) {
        // A slot is judged empty here by its reference, while the base line above looks for an
        // all-ones base.
        if (vd->disk_map[m] != QX_NO_REF)
            qx_log_ret_printf(" %llx", (unsigned long long)vd->disk_size[m]);
        else
            put(" --");
    }
    put("}\n");
    tree_sums sums;
    for (uint32_t m = 0; m < vd->nump; m++) {
        qx_log_ret_printf(tree_fmt::kMember, (int)m);
        // disk_map holds references, not table positions, so each one is looked up; the range test
        // guards the subscript that follows.
        int32_t p = qx_pdisk_index_by_ref(z, vd->disk_map[m]);
        if (p < 0 || p >= QX_MAX_PDISKS) {
            qx_log_ret_printf(tree_fmt::kBadPdrive, (int)m, (unsigned)vd->disk_map[m]);
            // An unresolved member adds nothing to the sums, so the vDrive Checks line then covers
            // just the members that were found.
            continue;
        }
        const pdisk* pd = &z->pdisks[p];
        qx_log_ret_printf(tree_fmt::kPdrive, (int)pd->num, pd->name, (unsigned)pd->ref);
        if (checks) qx_log_ret_printf(tree_fmt::kPdriveChecks, (unsigned long long)pd->cfg_size, (unsigned)pd->pages);
        sums.pages += pd->pages;
        sums.size += pd->cfg_size;
    }
    if (checks) qx_log_ret_printf(tree_fmt::kVdriveSums, (unsigned)sums.pages, (unsigned long long)sums.size);
}

void tree_drive(zid* z, tdisk* td, uint32_t checks) {
    put("\n");
    // The inconsistency is a warning; the drive is still printed in full after it.
    if (td->ddf_inconsistent) qx_log_ret_printf(tree_fmt::kInconsistent, (int)td->num);
    // A RAM drive gets neither a name nor the drive's size line, but its tiers and the closing
    // sums are still reported.
    if (td->mode == QX_MODE_RAM) {
        qx_log_ret_printf(tree_fmt::kRam, (int)td->num, (unsigned)td->tref);
    } else {
        qx_log_ret_printf(tree_fmt::kDrive, (int)td->num, td->Sysname, (unsigned)td->tref);
        if (checks)
            qx_log_ret_printf(tree_fmt::kDriveChecks, (unsigned long long)td->usedsize, (unsigned)td->maxpages,
                              (unsigned)td->pages, (int)td->sector_size, (int)td->raw_sectsize);
    }
    tree_sums sums;
    for (uint32_t tier = 0; tier < 2; tier++) {
        uint32_t v = td->vdiskmap[tier];
        // QX_NONE is an empty tier slot and passes without a word; other values past the vDisk
        // table get an error line.
        if (v == QX_NONE) continue;
        qx_log_ret_printf(tree_fmt::kTier, tier ? "Slow Tier" : "Fast Tier", (int)tier);
        if (v >= QX_MAX_VDISKS) {
            qx_log_ret_printf(tree_fmt::kBadVdrive, (int)v);
            continue;
        }
        vdisk* vd = &z->vdisks[v];
        if (vd->nump >= QX_MAX_VDISK_MEMBERS) {
            qx_log_ret_printf(tree_fmt::kBadMembers, (unsigned)vd->nump);
            continue;
        }
        qx_log_ret_printf(tree_fmt::kVdrive, (int)v, (unsigned)vd->vref);
        if (checks)
            qx_log_ret_printf(tree_fmt::kVdriveChecks, (unsigned long long)vd->config_size, (unsigned)vd->maxpages,
                              (int)tier, (unsigned)td->vpages[tier]);
        tree_members(z, vd, checks);
        // The drive's sums use the vDisk's own maxpages and config_size, not the member sums. A
        // tier refused above is left out of them.
        sums.pages += vd->maxpages;
        sums.size += vd->config_size;
    }
    if (checks)
        qx_log_ret_printf(tree_fmt::kDriveSums, (unsigned)sums.pages, (unsigned)td->maxpages,
                          (unsigned long long)sums.size, (unsigned long long)td->usedsize);
}

}  // namespace

// A tnum below QX_MAX_TDISKS selects that one drive; a larger value lists them all. The result is
// 0 in either case, so problems show in the text alone.
int32_t qx_user_show_device_tree(zid* z, uint32_t tnum, uint32_t checks) {
    qx_log_ret_printf(tree_fmt::kTitle, (unsigned)z->numt, (unsigned)z->numv, (unsigned)z->nump);
    // Must come before the next test, which already indexes tdisks.
    if (!z->numt || !z->tdisks) {
        put(tree_fmt::kNoDrives);
        return 0;
    }
    // Said just for a drive asked for by number; the full listing skips unconfigured drives
    // silently.
    if (tnum < QX_MAX_TDISKS && z->tdisks[tnum].status == QX_TD_UNCONFIGURED) {
        qx_log_ret_printf(tree_fmt::kNotConfigured, (int)tnum);
        return 0;
    }
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
        if (tnum < QX_MAX_TDISKS && t != tnum) continue;
        tdisk* td = &z->tdisks[t];
        if (z->active_tdisks[t] == QX_NONE || td->status == QX_TD_UNCONFIGURED) continue;
        tree_drive(z, td, checks);
    }
    return 0;
}

// ---- decoded metadata entries ----
void qx_user_show_ddf_pd_entries(const ddf_pd_entry* entries) {
    put("Active PD Entries:\n");
    // A null table yields the heading and a blank line. Otherwise entries must hold QX_PD_ENTRIES
    // slots, since no count is passed in.
    for (uint32_t i = 0; entries && i < QX_PD_ENTRIES; i++) {
        const ddf_pd_entry& e = entries[i];
        // Unused slots are skipped, but the printed index stays the slot number, so gaps in the
        // numbering are normal.
        if (e.ref == QX_NO_REF) continue;
        qx_log_ret_printf(" [%d] ref=%x type=%x state=%x cfgsize=%llXh: ", (int)i, (unsigned)e.ref, (unsigned)e.type,
                          (unsigned)e.state, (unsigned long long)e.cfg_size);
        for (uint32_t b = 0; b < sizeof e.guid; b++) qx_log_ret_printf("%c", printable_or_blank(e.guid[b]));
        put("\n");
    }
    put("\n");
}

void qx_user_show_ddf_td_entries(const tdentry* entries) {
    put("        Active TD Entries:\n");
    // Same rules as the PD table: null prints the heading alone, and free slots leave gaps in the
    // index.
    for (uint32_t i = 0; entries && i < QX_TD_ENTRIES; i++) {
        const tdentry& e = entries[i];
        if (e.ref == QX_NO_REF) continue;
        qx_log_ret_printf("          [%d] ref=%Xh mode=%Xh status=%Xh numv=%u nump=%u v0-ref=%Xh v1-ref=%Xh\n", (int)i,
                          (unsigned)e.ref, (unsigned)e.mode, (unsigned)e.status, (unsigned)e.numv, (unsigned)e.nump,
                          (unsigned)e.vref[0], (unsigned)e.vref[1]);
        qx_log_ret_printf("              vmap_lba_off=%Xh (%u) vmap_bytes=%u cnt_lba_off=%Xh (%u) cnt_bytes=%u\n",
                          (unsigned)e.vmap_lba_off, (unsigned)e.vmap_lba_off, (unsigned)e.vmap_bytes,
                          (unsigned)e.cnt_lba_off, (unsigned)e.cnt_lba_off, (unsigned)e.cnt_bytes);
    }
}

// ---- registered host LUN ----
void qx_user_show_registered_hlun(const hlun* lun) {
    qx_log_ret_printf("Registered hlun[%d] with host system:\n", (int)lun->lun);
    put("  ID          : ");
    print_field(lun->vendor, sizeof lun->vendor);
    put(" ");
    print_field(lun->product, 16);
    put("\n");
    put("  Serialnum   : ");
    print_field(lun->serialnum, sizeof lun->serialnum);
    put("\n");
    put("  Rev         : ");
    print_field(lun->revision, 4);
    put("\n");
    // Size is held in sectors, and the shift rounds down to whole GiB: 3000000 sectors of 512
    // bytes are 1536000000 bytes, shown as 1GiB.
    qx_log_ret_printf("  Size        : %lldGiB, %lld Sectors\n", (long long)((lun->size * lun->sector_size) >> QX_GIB_SHIFT),
                      (long long)lun->size);
    qx_log_ret_printf("  Sector Size : %d  Physical Sector Size : %d\n", (int)lun->sector_size,
                      (int)lun->phys_sector_size);
}

// ---- console echo ----
// Through the return log's own accessors: the log is the reply buffer the channel hands back, whatever
// buffer that is, and its length word is read as the log keeps it.
void qx_user_echo_return_log(zid* z) {
    if (!z) return;
    uint32_t len = qx_log_ret_len(z);
    // Rejects an empty log and a length word at or beyond the buffer limit before any text is
    // read.
    if (len < 1 || len >= QX_RET_LOG_MAX) return;
    const char* text = qx_log_ret_text(z);
    // Going character by character lets the length decide where the text ends, and a percent sign
    // in the log is not taken as a format.
    for (uint32_t i = 0; i < len; i++) qx_printk_level("%c", text[i]);
}
