// Configuration, device and statistics reports: host LUNs, the pDrive, vDrive and tDrive tables, the
// system summary, the device tree, attached devices, I/O statistics, member error counts and partitions.
// Records read here carry fixed-width text without terminators; every such field is printed bounded.
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_reports.h"
#include "qx_user_print.h"
#include "qx_vmap.h"

// Byte counts shifted by this become whole GiB, rounded down: 1.5 GiB prints as 1.
#define QX_GIB_SHIFT 30u
#define QX_PERCENT 100u
#define QX_SMALL_SECTOR_BYTES 512u
#define QX_RAM_CACHE_CODES 12u
#define QX_PRODUCT_ID_CHARS 16u
#define QX_REV_CHARS 4u
#define QX_DEV_NAME_PREFIX 5u  // "/dev/" of a device name, shown without it
// Values of td->init, which is also the index into tdrive_fmt::kInit, where 6 and 7 print as RL
// and RF. For a tiered drive, hlun_rsvd_column works out a share under these two values and prints
// "--" under the others.
#define QX_INIT_RESERVE_LOW 6u
#define QX_INIT_RESERVE_HIGH 7u
// One of these bits set in td->flags is enough for tdrive_notes to print the flags under the
// warning text; flags with none of them go under the error text.
#define QX_TD_WARNING_MASK 0x9C40ull
#define QX_SIZE_CLASSES 8u
// Upper bound of the partition number that qx_user_show_partition accepts. The array bound,
// QX_PDISK_PART_SLOTS, is tested separately in qx_user_partition_member.
#define QX_PART_SHOWN 16u

namespace {

// ---- shared pieces ----

void put(const char* text) { qx_log_ret_printf("%s", text); }

// Shared by the LUN and tDrive tables. Each outcome fills three characters, so the next column
// stays in place: a code without a name is printed in hexadecimal and padded, 1Fh as "1F ".
void print_status(uint32_t status) {
    switch (status) {
        case QX_TD_ONLINE: put("OK "); break;
        case QX_TD_FAILED: put("KO "); break;
        case QX_TD_OFFLINE: put("OF "); break;
        default: qx_log_ret_printf("%-3X", (unsigned)status);
    }
}

// A fixed field of `width` characters: bytes outside 32-126 as blanks, no terminator needed.
void print_fixed(const char* text, uint32_t width) {
    // The loop runs the full width and does not stop at a NUL. NUL bytes are below 32 and come out
    // as blanks, so a short text is padded and the columns after it stay aligned.
    for (uint32_t i = 0; i < width; i++) {
        uint8_t c = (uint8_t)text[i];
        qx_log_ret_printf("%c", c >= 32 && c <= 126 ? (char)c : ' ');
    }
}

// Drops one trailing blank at 100 so that it takes the same seven characters as a two-digit share:
// "100%   " and "50%    ".
void print_percent(uint32_t pct) { qx_log_ret_printf(pct == QX_PERCENT ? "%u%%   " : "%u%%    ", (unsigned)pct); }

// ---- host LUN table ----
namespace hlun_fmt {
constexpr char kTitle[] = "Host Luns:\n";
constexpr char kHead1[] = " ID ST TYPE      NAME     PRODUCTID        SIZE     SECT RAM   FAST  RSVD  PAGE\n";
constexpr char kHead2[] = "                                           GiB      SIZE CACHE PAGES PAGES SIZE\n";
constexpr char kRule[] = " ==============================================================================\n";
constexpr char kNum[] = " %-3d";
constexpr char kTdrive[] = "tDrive %-2d ";
constexpr char kVdrive[] = "vDrive %-2d ";
constexpr char kPdrive[] = "pDrive %-2d ";
constexpr char kRam[] = "RAMdrv     ";
constexpr char kType[] = "%-6u";
constexpr char kSize[] = "%-8llu ";
constexpr char kSect[] = "%-5u";
constexpr char kSectK[] = "%3uK ";
constexpr char kNone[] = "--    ";
constexpr char kUnknown[] = "??    ";
// Indexed by td->ram_cache. Code 0 is off and code c from 1 on stands for 128M doubled c - 1
// times, so code 4 is 1G. The array takes its size from QX_RAM_CACHE_CODES, which hlun_row tests
// before indexing; raising the constant without adding a string would leave a null pointer for
// put.
constexpr const char* kRamCache[QX_RAM_CACHE_CODES] = {"OFF   ", "128M  ", "256M  ", "512M  ", "1G    ", "2G    ",
                                                       "4G    ", "8G    ", "16G   ", "32G   ", "64G   ", "128G  "};
constexpr char kRamCacheOther[] = "      ";
}  // namespace hlun_fmt

// Modes whose drives can have a share in the FAST column; the others, such as single and
// concatenated drives, get "--" there.
bool tiered_mode(uint32_t mode) { return mode == QX_MODE_TIERED || mode == QX_MODE_COPYTIER || mode == QX_MODE_RESERVE; }

// A drive whose slow tier has no pages gets no FAST share: the column is "--".
void hlun_fast_column(tdisk* td) {
    // The test for pages == 0 also guards the division below. Index 0 of vpages is the fast tier
    // and index 1 the slow one.
    if (td->status == QX_TD_UNCONFIGURED || !tiered_mode(td->mode) || td->vpages[1] == 0 || td->pages == 0) {
        put(hlun_fmt::kNone);
        return;
    }
    // 250 fast pages of 1000 give 25%, and the division rounds down, so 1 page of 1000 shows as
    // 0%. The widening comes before the multiplication because a 32-bit product would wrap from
    // 42,949,673 pages on.
    print_percent((uint32_t)((uint64_t)td->vpages[0] * QX_PERCENT / td->pages));
}

// The column has two meanings. For a tiered drive with one of the two reserve init values it is
// the part of the fast tier not in use: 200 fast pages with 150 used give 25%. For the copy-tier
// and reserve modes it is free_page_count as a share of ct_pages. Other drives get "--".
void hlun_rsvd_column(tdisk* td) {
    if (td->mode == QX_MODE_TIERED && (td->init == QX_INIT_RESERVE_LOW || td->init == QX_INIT_RESERVE_HIGH)) {
        uint32_t fast = td->vpages[0];
        uint32_t used = qx_count_tier_pages(td);
        if (!fast || used > fast) {
            put(hlun_fmt::kUnknown);
            return;
        }
        print_percent((uint32_t)((uint64_t)(fast - used) * QX_PERCENT / fast));
    } else if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
        // ct_pages is the divisor of the share, so zero has to leave before the division.
        if (!td->ct_pages) {
            put(hlun_fmt::kUnknown);
            return;
        }
        print_percent((uint32_t)((uint64_t)td->free_page_count * QX_PERCENT / td->ct_pages));
    } else {
        put(hlun_fmt::kNone);
    }
}

// Prints one line in the column order of kHead1 and kHead2, so a column moved here has to move in
// the headings too. The columns up to SECT apply to each LUN type; those from RAM CACHE on come
// from the tDrive behind the LUN.
void hlun_row(zid* z, const hlun& e) {
    qx_log_ret_printf(hlun_fmt::kNum, (int)e.lun);
    print_status(e.status);
    switch (e.type) {
        case QX_LUN_TDISK: qx_log_ret_printf(hlun_fmt::kTdrive, (int)e.t); break;
        case QX_LUN_VDISK: qx_log_ret_printf(hlun_fmt::kVdrive, (int)e.v); break;
        case QX_LUN_PDISK: qx_log_ret_printf(hlun_fmt::kPdrive, (int)e.p); break;
        case QX_LUN_RAM: put(hlun_fmt::kRam); break;
        default: qx_log_ret_printf(hlun_fmt::kType, (unsigned)e.type);
    }
    // One byte longer than the field and zeroed first, so the copy ends in a NUL even when the
    // name fills the whole field.
    char sysname[sizeof e.sysname + 1] = {};
    for (uint32_t i = 0; i < sizeof e.sysname; i++) sysname[i] = e.sysname[i];
    qx_user_print_text(sysname, ' ', 8);
    print_fixed(e.product, QX_PRODUCT_ID_CHARS);
    put(" ");
    // e.size counts sectors, so it is turned into bytes before the shift: 2,097,152 sectors of 512
    // bytes print as 1, the same number of 4096-byte sectors as 8.
    qx_log_ret_printf(hlun_fmt::kSize, (unsigned long long)((e.size * e.sector_size) >> QX_GIB_SHIFT));
    // Both forms take five characters: 512 prints as "512  " and 4096 as "  4K ".
    if (e.sector_size <= QX_SMALL_SECTOR_BYTES)
        qx_log_ret_printf(hlun_fmt::kSect, (unsigned)e.sector_size);
    else
        qx_log_ret_printf(hlun_fmt::kSectK, (unsigned)(e.sector_size >> 10));
    // e.t is looked up just for a LUN of tDrive type. A LUN of another type, or a tDrive the
    // lookup does not find, ends its line after the sector size.
    tdisk* td = e.type == QX_LUN_TDISK ? qx_get_tdisk_ptr(z, e.t) : nullptr;
    if (!td) {
        put("\n");
        return;
    }
    put(td->ram_cache < QX_RAM_CACHE_CODES ? hlun_fmt::kRamCache[td->ram_cache] : hlun_fmt::kRamCacheOther);
    hlun_fast_column(td);
    hlun_rsvd_column(td);
    // pagesize counts sectors, so the product is the page size in bytes. Widening one factor first
    // makes the multiplication 64-bit.
    qx_user_print_size_short((uint64_t)td->pagesize * td->sector_size, 1);
    put("\n");
}

// ---- pDrives table ----
namespace pdrive_fmt {
constexpr char kTitle[] = "pDrives:\n";
constexpr char kHead1[] = " ID ST T  V  NAME     PRODUCTID        REV  SECTORS     SECTORS     SIZE\n";
constexpr char kHead2[] = "                                            AVAIL       USED        GiB\n";
constexpr char kRule[] = " =======================================================================\n";
constexpr char kIdState[] = " %-3d%-3X";
constexpr char kNone[] = "-- ";
constexpr char kT[] = "%-3x";
constexpr char kV1[] = "%-3u";
constexpr char kVMany[] = "%-2u+";
constexpr char kHidden[] = "hidden   ";
// Pads to 8 characters but cuts at 16, so a name of 9 to 16 characters is shown whole and pushes
// the rest of its row to the right.
constexpr char kName[] = "%-8.16s ";
constexpr char kSizes[] = "%-12llx%-12llx%-8llu";
}  // namespace pdrive_fmt

// Copies the device name into the caller's buffer without its prefix, "/dev/sda" becoming "sda",
// and returns that buffer so the call can stand as a printf argument. The copy stops at a NUL, at
// the end of the field or when one byte is left for the terminator. out_len must be at least 1,
// because the terminator is written even for an empty name.
const char* short_name(const pdisk* pd, char* out, uint32_t out_len) {
    uint32_t from = (pd->name[0] == '/' && pd->name[1] == 'd') ? QX_DEV_NAME_PREFIX : 0;
    uint32_t n = 0;
    for (uint32_t i = from; i < sizeof pd->name && pd->name[i] && n + 1 < out_len; i++) out[n++] = pd->name[i];
    out[n] = 0;
    return out;
}

void pdrive_row(const pdisk* pd) {
    qx_log_ret_printf(pdrive_fmt::kIdState, (int)pd->num, (unsigned)pd->status);
    // tnum is handled as a signed number here, so both markers are cast to the same type before
    // the comparison.
    if (pd->tnum == (int32_t)QX_DETACHED || pd->tnum == (int32_t)QX_NONE)
        put(pdrive_fmt::kNone);
    else
        qx_log_ret_printf(pdrive_fmt::kT, (unsigned)pd->tnum);
    // The V column names the vDrive of the first partition; a plus sign says that the pDrive has
    // more. With vnum[0] = 5, one partition prints "5  " and three print "5 +".
    if (pd->numparts == 0 || pd->vnum[0] == QX_NONE)
        put(pdrive_fmt::kNone);
    else
        qx_log_ret_printf(pd->numparts == 1 ? pdrive_fmt::kV1 : pdrive_fmt::kVMany, (unsigned)pd->vnum[0]);
    // A member whose own device the host reads is the host's disk, whatever its records say.
    if (!pd->visible_to_host && !qx_wrap_device_host_reads(pd)) {
        // "hidden" with its blanks takes nine characters, the same as a name padded to 8 and its
        // separator.
        put(pdrive_fmt::kHidden);
    } else {
        // One byte more than the field, so a name that fills it is still copied whole and
        // terminated.
        char name[sizeof pd->name + 1];
        qx_log_ret_printf(pdrive_fmt::kName, short_name(pd, name, sizeof name));
    }
    print_fixed(pd->product, QX_PRODUCT_ID_CHARS);
    put(" ");
    print_fixed(pd->rev, QX_REV_CHARS);
    put(" ");
    // Free and configured sizes are printed in hexadecimal as the records hold them, under the
    // SECTORS headings. maxaddr is in bytes and becomes GiB.
    qx_log_ret_printf(pdrive_fmt::kSizes, (unsigned long long)pd->free_size, (unsigned long long)pd->cfg_size,
                      (unsigned long long)(pd->maxaddr >> QX_GIB_SHIFT));
    put("\n");
}

// ---- attached devices ----
namespace attached_fmt {
constexpr char kTitle[] = "Attached Physical Devices [p:v:t]:\n";
// Indexed by the number attached_group returns, as is kEmpty. The order of the strings in both
// arrays has to follow that function's results.
constexpr char kGroups[3][40] = {" Configured in tDrive:\n", " Configured in standalone vDrive:\n", " Unconfigured:\n"};
constexpr char kEmpty[3][40] = {"  No tDrives defined\n", "  No vDrives defined\n",
                                "  No un-configured pDrives found:\n"};
constexpr char kIdent[] = "%.2x:%.2x:%.2x %.8s %.16s %.4s ";
constexpr char kName[] = "%.16s";
constexpr char kSize[] = " %4lluGiB %xh s=%d ";
// Indexed by pd->type up to QX_BUS_USB. Entry 0 also stands in for types beyond that, so a new bus
// type needs its string here before the limit in qx_user_print_bus_media is raised.
constexpr const char* kBus[] = {"---- ", "SATA ", "SAS  ", "PCI  ", "VDD  ", "USB  "};
}  // namespace attached_fmt

// 0 in a tDrive, 1 in a standalone vDrive, 2 unconfigured; -1 not listed.
int32_t attached_group(const pdisk* pd) {
    if (pd->status == QX_PD_UNUSED) return -1;
    if (pd->status == QX_PD_CONFIGURED) {
        // The offline marker counts as being in a tDrive along with a valid tDrive number, so a
        // configured member carrying it is listed in the first group and not among the standalone
        // vDrives.
        bool in_tdisk = (pd->tnum >= 0 && pd->tnum < QX_MAX_TDISKS) || pd->tnum == (int32_t)QX_OFFLINE;
        return in_tdisk ? 0 : 1;
    }
    // Unused and configured pDrives have already returned, so this test sees the remaining states.
    // One that is above 6 and not failed gets -1 and appears under no heading.
    bool unconfigured = pd->status <= 6 || pd->status == QX_FAILED;
    return unconfigured ? 2 : -1;
}

}  // namespace

// ---- host LUNs ----
void qx_user_show_host_luns(zid* z) {
    // Without a LUN table nothing is printed, not even the headings. The pDrive and vDrive reports
    // differ: they print their headings and then no rows.
    if (!z || !z->hluns) return;
    put(hlun_fmt::kTitle);
    put(hlun_fmt::kHead1);
    put(hlun_fmt::kHead2);
    put(hlun_fmt::kRule);
    for (uint32_t i = 0; i < QX_MAX_HLUNS; i++) {
        const hlun& e = z->hluns[i];
        // A slot is empty when either field says so. A LUN that qx_user_mount_tdisk_lun set to
        // QX_OFFLINE for a duplicate id is not left out by the status test, so it can still be
        // seen here.
        if (e.status == QX_NONE || e.type == QX_LUN_NONE) continue;
        hlun_row(z, e);
    }
}

int32_t qx_user_show_pdrives(zid* z) {
    put(pdrive_fmt::kTitle);
    put(pdrive_fmt::kHead1);
    put(pdrive_fmt::kHead2);
    put(pdrive_fmt::kRule);
    // The table pointer is tested in the loop condition, so an engine without pDrives gives an
    // empty table instead of a read through null. The other loops of this kind rely on the same
    // test.
    for (uint32_t i = 0; z->pdisks && i < QX_MAX_PDISKS; i++)
        if (z->pdisks[i].status != QX_PD_UNUSED) pdrive_row(&z->pdisks[i]);
    return 0;
}

// Ends the line itself, so a caller adds no newline of its own. Media other than SSD are shown as
// HDD.
void qx_user_print_bus_media(const pdisk* pd) {
    put(pd->type <= QX_BUS_USB ? attached_fmt::kBus[pd->type] : attached_fmt::kBus[0]);
    put(pd->media == QX_MEDIA_SSD ? "SSD\n" : "HDD\n");
}

// The device name goes into the reply line itself (the console echo shows the reply as it is).
int32_t qx_user_show_attached_devices(zid* z) {
    put(attached_fmt::kTitle);
    // One pass over the whole pDrive table for each group puts the rows under their headings
    // without sorting or a buffer. attached_group gives a pDrive a single number, so it is listed
    // once at most.
    for (int32_t g = 0; g < 3; g++) {
        put(attached_fmt::kGroups[g]);
        uint32_t shown = 0;
        for (uint32_t i = 0; z->pdisks && i < QX_MAX_PDISKS; i++) {
            const pdisk* pd = &z->pdisks[i];
            if (attached_group(pd) != g) continue;
            // The masks keep the vDrive and tDrive numbers to two hexadecimal digits, so a marker
            // does not widen the line: a tnum of -1 prints as ff. The precisions in kIdent and
            // kName bound the text fields, which need no terminator within that width.
            qx_log_ret_printf(attached_fmt::kIdent, (unsigned)pd->num, (unsigned)(pd->vnum[0] & 0xFF),
                              (unsigned)(pd->tnum & 0xFF), pd->vendor, pd->product, pd->rev);
            qx_log_ret_printf(attached_fmt::kName, pd->name);
            qx_log_ret_printf(attached_fmt::kSize, (unsigned long long)(pd->maxaddr >> QX_GIB_SHIFT), (unsigned)pd->ref,
                              (int)pd->status);
            // The first two groups need a newline here; for unconfigured pDrives
            // qx_user_print_bus_media has it in its own text.
            if (g == 2)
                qx_user_print_bus_media(pd);
            else
                put("\n");
            shown++;
        }
        if (!shown) put(attached_fmt::kEmpty[g]);
    }
    return 0;
}

// ---- vDrives table ----
namespace {
namespace vdrive_fmt {
constexpr char kTitle[] = "vDrives:\n";
constexpr char kHead1[] = " ID ST CFG T  D  SECTORS     SECTORS     SIZE     M  STR RQ CONFIG\n";
constexpr char kHead2[] = "                 AVAIL       CONFIG      GiB                \n";
constexpr char kRule[] = " ====================================================================== \n";
constexpr char kIdStatus[] = " %-3d%-3X";
constexpr char kCfg[] = "%-3X";
constexpr char kT[] = "%2d";
constexpr char kD[] = "%3d%c ";
constexpr char kDMissing[] = " **  ";
constexpr char kSizes[] = "%-12llx%-12llx%-8llu";
constexpr char kMode[] = "%3d";
constexpr char kStrRq[] = "%4d%3d ";
constexpr char kList[] = "  vdisk[%d]: ref=%x cfg=%x m=%d st=%x %lluGiB t=%x p=%x pdisks[";
constexpr char kListMember[] = "%d:%llx ";
constexpr char kPart[] = " : [%d] %.16s pDrive[%d]: partn %d, start lba %llXh, num sectors %llXh\n";
constexpr char kPartMissing[] = " : [%d] **missing or invalid**\n";
}  // namespace vdrive_fmt

// Each branch ends the line, the default one with a bare newline, so this has to stay the last
// column of the row. A standalone vDrive is "Online" once its status is mounted and "Unassigned"
// before that.
void vdrive_config_column(const vdisk* vd) {
    switch (vd->config) {
        case 1: put("Online\n"); break;
        case QX_VD_CONFIG_TIER: put(vd->tier ? "Tiered-Slow\n" : "Tiered-Fast\n"); break;
        case QX_VD_CONFIG_STANDALONE: put(vd->status == QX_VD_STATUS_MOUNTED ? "Online\n" : "Unassigned\n"); break;
        case QX_OFFLINE: put("Offline\n"); break;
        default: put("\n");
    }
}

// Walks the whole vDrive table and not just the vDrive of the current row. vdrive_row calls it at
// detail 2, before the member lines.
void vdrive_list(zid* z) {
    uint32_t shown = 0;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) {
        uint32_t a = z->active_vdisks[v];
        // active_vdisks holds a vDrive number for a slot in use, or the detached marker. Other
        // values mean an unused slot, whose record is not read.
        if (!(a < QX_MAX_VDISKS || a == QX_DETACHED)) continue;
        const vdisk* vd = &z->vdisks[v];
        qx_log_ret_printf(vdrive_fmt::kList, (int)v, (unsigned)vd->vref, (unsigned)vd->config, (int)vd->mode,
                          (unsigned)vd->status, (unsigned long long)(vd->maxaddr >> QX_GIB_SHIFT),
                          (unsigned)vd->tdref, (unsigned)vd->maxpages);
        for (uint32_t m = 0; m < QX_MAX_VDISK_MEMBERS; m++) {
            // Scans all the member slots rather than the first nump, so a gap in the map is passed
            // over and later members are still listed.
            if (vd->disk_map[m] == QX_NO_REF) continue;
            qx_log_ret_printf(vdrive_fmt::kListMember, (int)qx_pdisk_index_by_ref(z, vd->disk_map[m]),
                              (unsigned long long)vd->disk_base[m]);
        }
        put("]\n");
        shown++;
    }
    if (!shown) put("  No vDrives defined\n");
}

void vdrive_row(zid* z, vdisk* vd, uint32_t detail) {
    qx_log_ret_printf(vdrive_fmt::kIdStatus, (int)vd->num, (unsigned)vd->status);
    if (vd->config == 0 || vd->config == QX_VD_CONFIG_STANDALONE || vd->config == QX_NONE)
        put("-- ");
    else
        qx_log_ret_printf(vdrive_fmt::kCfg, (unsigned)vd->config);
    // The tDrive number is shown for a vDrive that is attached, not standalone and in tier 0 or 1.
    // Both forms are two characters wide for numbers below 100.
    if (vd->tdref != QX_DETACHED && vd->tdref != QX_NONE && vd->config != QX_VD_CONFIG_STANDALONE && vd->tier < 2)
        qx_log_ret_printf(vdrive_fmt::kT, (int)vd->tdref);
    else
        put(" -");
    // The D column shows the pDrive of the first member, with a plus sign when there are two or
    // more: " 3" and "+" for pDrive 3 of a mirror-like pair would read as "  3+ ". A reference
    // that leads to no pDrive prints "**" in the same five characters.
    int32_t d = qx_pdisk_index_by_ref(z, vd->disk_map[0]);
    if (d >= 0 && d < QX_MAX_PDISKS)
        qx_log_ret_printf(vdrive_fmt::kD, (int)d, vd->nump >= 2 ? '+' : ' ');
    else
        put(vdrive_fmt::kDMissing);
    qx_log_ret_printf(vdrive_fmt::kSizes, (unsigned long long)vd->rawsize, (unsigned long long)vd->config_size,
                      (unsigned long long)(vd->maxaddr >> QX_GIB_SHIFT));
    if (vd->mode == QX_VD_RAM)
        put(" RD");
    else
        qx_log_ret_printf(vdrive_fmt::kMode, (int)vd->mode);
    // The records keep no stripe or request value of their own: 0 stands for both.
    qx_log_ret_printf(vdrive_fmt::kStrRq, 0, 0);
    // This finishes the row's line, so the detail output must come after it.
    vdrive_config_column(vd);
    if (detail == 2) vdrive_list(z);
    // Details 1 and 2 both print the members of this vDrive; other values give the bare row.
    if (detail == 1 || detail == 2) {
        qx_user_show_vdisk_partitions(z, vd);
        put("\n");
    }
}

}  // namespace

void qx_user_show_vdisk_partitions(zid* z, vdisk* vd) {
    // Bounded by nump and by the array size, so a nump larger than the map cannot take the loop
    // past its end.
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        int32_t p = qx_pdisk_index_by_ref(z, vd->disk_map[m]);
        // The index is checked before it addresses pdisks. A member that cannot be found still
        // gets a line, so the numbers in brackets remain the member's places in the map.
        if (p < 0 || p >= QX_MAX_PDISKS) {
            qx_log_ret_printf(vdrive_fmt::kPartMissing, (int)m);
            continue;
        }
        const pdisk* pd = &z->pdisks[p];
        qx_log_ret_printf(vdrive_fmt::kPart, (int)m, pd->name, (int)pd->num, (int)vd->part_index,
                          (unsigned long long)vd->disk_base[m], (unsigned long long)vd->disk_size[m]);
    }
}

int32_t qx_user_show_vdrives(zid* z, uint32_t detail) {
    put(vdrive_fmt::kTitle);
    put(vdrive_fmt::kHead1);
    put(vdrive_fmt::kHead2);
    put(vdrive_fmt::kRule);
    // A record whose config is QX_NONE is an empty slot.
    for (uint32_t v = 0; z->vdisks && v < QX_MAX_VDISKS; v++)
        if (z->vdisks[v].config != QX_NONE) vdrive_row(z, &z->vdisks[v], detail);
    return 0;
}

// ---- tDrives table ----
namespace {
namespace tdrive_fmt {
constexpr char kSummary[] = "tDrive Summary:\n";
constexpr char kSumRow[] = "  tDrive[%d]: %4lluGiB %.40s %X m=%d plcy=%u s=%x pmts=%u ";
constexpr char kSumTiers[] = "vDrives=%d,%d\n";
constexpr char kSumSingle[] = "v=%d\n";
constexpr char kNone[] = "  No tDrives defined\n";
constexpr char kTitle[] = "tDrives:\n";
constexpr char kHead1[] = " ID ST NAME             SIZE  M   VD   IN PLCY ------------ PROMOTE ----------- \n";
constexpr char kHead2[] = "                        GiB       F,S            THR NEW     COUNT      HSTIO_T \n";
constexpr char kNum[] = " %-3u";
constexpr char kSize[] = "%-6llu";
constexpr char kModeOther[] = "%-2x";
constexpr char kVd[] = " %2x,%2x ";
constexpr char kNewCount[] = " %-8d%-12d";
constexpr char kHstio[] = "%-8d";
constexpr char kWarnings[] = " ^-- Warnings Detected code=0x%llX\n";
constexpr char kErrors[] = " ^-- Errors Detected code=0x%llX\n";
constexpr char kImmediate[] = "%u [%Xh]";
constexpr char kCounters1[] = "   Counters: Read IOs = %llu, Write IOs = %llu\n";
constexpr char kCounters2[] = "             Read Blocks = %llu, Write Blocks = %llu\n";
constexpr char kPages1[] = "      Pages: Sectors per Page = %u\n";
constexpr char kPages2[] = "             In Use = %u (0x%X) Max Pages = %u (0x%X)\n";
constexpr char kErr1[] = "     Errors: %d, BitFlags = %llX\n";
constexpr char kErr2[] = "             VMAP = %d, VMAP Chk = %d\n";
constexpr char kErr3[] = "             Out of range = %u, PR Errors = %u, Promote = %u Corrected Promotes = %u\n";
// Indexed by td->init. Several codes share a string, for example 1 and 8 both print FL, so the
// column does not always identify the code. QX_TD_INIT_NAMES must match the number of strings
// here, because tdrive_row tests against it before indexing.
constexpr const char* kInit[] = {"FF ", "FL ", "FS ", "L1 ", "L0 ", "CU ", "RL ", "RF ", "FL ", "FF ", "SL ", "SF ",
                                 "~~ ", "CU "};
// Indexed by td->policy: codes ending in IO count requests and those ending in BK or BLK count
// blocks. QX_TD_POLICIES has to equal the number of strings, as with kInit.
constexpr const char* kPolicy[] = {"RDIO ", "RWIO ", "RBLK ", "RWBK ", "WRIO ", "WBLK "};
}  // namespace tdrive_fmt

#define QX_TD_INIT_NAMES 14u
#define QX_TD_POLICIES 6u
#define QX_DASH_LINE 75u

// A migration takes precedence over the drive's mode, and a running one over a finished one: with
// one migration running and the other done the column shows "M ", not "M*". Each named form is two
// characters wide.
void tdrive_mode_column(const tdisk* td) {
    if (td->detach_mode == QX_MIGRATION_RUNNING || td->linear_mode == QX_MIGRATION_RUNNING) return put("M ");
    if (td->detach_mode == QX_MIGRATION_DONE || td->linear_mode == QX_MIGRATION_DONE) return put("M*");
    switch (td->mode) {
        case QX_MODE_SINGLE: put("S "); break;
        case QX_MODE_CONCAT: put("L "); break;
        case QX_MODE_TIERED: put("T "); break;
        case QX_MODE_COPYTIER: put("C "); break;
        case QX_MODE_RESERVE: put("R "); break;
        default: qx_log_ret_printf(tdrive_fmt::kModeOther, (unsigned)td->mode);
    }
}

// Prints the "^--" lines that point up at the drive's row, so it has to be called straight after
// that row's newline. The conditions are independent, and one drive can get several notes.
void tdrive_notes(tdisk* td) {
    if (td->flags) {
        qx_log_ret_printf((td->flags & QX_TD_WARNING_MASK) ? tdrive_fmt::kWarnings : tdrive_fmt::kErrors,
                          (unsigned long long)td->flags);
        qx_error_log_tdisk_flags(td);
    }
    if (!td->on) put(" ^-- Promotes are turned off\n");
    if (td->status == QX_TD_DEGRADED && td->mode == QX_MODE_COPYTIER) put(" ^-- Fast Tier is Missing or Detached\n");
    if (td->freeze_counters) put(" ^-- Statistics counters are turned off\n");
    const qx_promote_immediate_q& q = td->pi_q;
    // page_counts is tested before the loop reads through it, so a queue without its counts gets
    // no note.
    if (q.qi_avail && q.page_counts) {
        uint32_t pages = 0;
        // The depth comes from the queue and is capped by QX_PROMOTE_Q_MAX_DEPTH. The sum is
        // printed in decimal and hexadecimal, 26 pages as "26 [1Ah]".
        for (uint32_t i = 0; i < q.qi_depth && i < QX_PROMOTE_Q_MAX_DEPTH; i++) pages += q.page_counts[i];
        put(" ^-- Promoting pages in high priority queue: ");
        qx_log_ret_printf(tdrive_fmt::kImmediate, (unsigned)pages, (unsigned)pages);
        put("\n");
    }
    // A nonzero detach_mode is enough, so a finished migration is reported as well as a running
    // one. The same holds for linear_mode below.
    if (td->detach_mode) {
        put(" ^-- ");
        qx_user_show_migrate_stage(td);
    }
    if (td->linear_mode) {
        put(" ^-- ");
        qx_user_show_migrate_counter(td);
    }
}

// Levels add up: 2 gives the I/O counters, 3 adds the pages and 4 the errors. Level 1 does not
// arrive here from qx_user_show_tdrives, which answers it with the summary.
void tdrive_details(tdisk* td, uint32_t detail) {
    if (detail >= 2) {
        qx_log_ret_printf(tdrive_fmt::kCounters1, (unsigned long long)td->rd_ios, (unsigned long long)td->wr_ios);
        qx_log_ret_printf(tdrive_fmt::kCounters2, (unsigned long long)td->rd_blocks, (unsigned long long)td->wr_blocks);
    }
    if (detail >= 3) {
        qx_log_ret_printf(tdrive_fmt::kPages1, (unsigned)td->pagesize);
        qx_log_ret_printf(tdrive_fmt::kPages2, (unsigned)td->pages, (unsigned)td->pages, (unsigned)td->maxpages,
                          (unsigned)td->maxpages);
    }
    if (detail >= 4) {
        qx_log_ret_printf(tdrive_fmt::kErr1, (int)td->errors, (unsigned long long)td->flags);
        qx_log_ret_printf(tdrive_fmt::kErr2, (int)td->vmap_errors, (int)td->vmap_chksum);
        qx_log_ret_printf(tdrive_fmt::kErr3, (unsigned)td->rq_outofrange, (unsigned)td->pregion_errors,
                          (unsigned)td->promotes, (unsigned)td->corr_promotes);
    }
    // Tested again at the end so that the dashes close the block after whichever parts were
    // printed.
    if (detail >= 2) {
        for (uint32_t i = 0; i < QX_DASH_LINE; i++) put("-");
        put("\n");
    }
}

void tdrive_row(tdisk* td, uint32_t detail) {
    qx_log_ret_printf(tdrive_fmt::kNum, (unsigned)td->num);
    print_status(td->status);
    print_fixed(td->productid, QX_PRODUCT_ID_CHARS);
    put(" ");
    qx_log_ret_printf(tdrive_fmt::kSize, (unsigned long long)(td->maxaddr >> QX_GIB_SHIFT));
    tdrive_mode_column(td);
    qx_log_ret_printf(tdrive_fmt::kVd, (unsigned)td->vdiskmap[0], (unsigned)td->vdiskmap[1]);
    put(td->init < QX_TD_INIT_NAMES ? tdrive_fmt::kInit[td->init] : "~~ ");
    put(td->policy < QX_TD_POLICIES ? tdrive_fmt::kPolicy[td->policy] : "     ");
    uint64_t thr = td->threshold;
    // For these two policies the threshold counts sectors and is shown in bytes: 8192 sectors of
    // 512 bytes are 4 MiB. The product goes into a 64-bit local, so the drive's own threshold
    // stays as it was.
    if (td->policy == 2 || td->policy == 3) thr *= td->sector_size;
    qx_user_print_size_short(thr, 0);
    qx_log_ret_printf(tdrive_fmt::kNewCount, (int)td->last_new, (int)td->count);
    // The threshold means something just while the skip is switched on; otherwise the column reads
    // OFF.
    if (td->hi_active_promote_skip)
        qx_log_ret_printf(tdrive_fmt::kHstio, (int)td->hi_activity_threshold);
    else
        put("OFF");
    put("\n");
    tdrive_notes(td);
    tdrive_details(td, detail);
}

}  // namespace

// Detail 1 is a separate short format, one line per configured tDrive. Other values print the
// table, with extra lines under each row from detail 2 on.
int32_t qx_user_show_tdrives(zid* z, uint32_t detail) {
    if (detail == 1) {
        put(tdrive_fmt::kSummary);
        uint32_t shown = 0;
        for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) {
            tdisk* td = qx_get_configured_tdisk(z, t);
            if (!td) continue;
            qx_log_ret_printf(tdrive_fmt::kSumRow, (int)t, (unsigned long long)(td->maxaddr >> QX_GIB_SHIFT), td->name,
                              (unsigned)td->tref, (int)td->mode, (unsigned)td->policy, (unsigned)td->status,
                              (unsigned)td->count);
            // A single-mode drive has one vDrive, so the second entry of vdiskmap is left out.
            if (td->mode == QX_MODE_SINGLE)
                qx_log_ret_printf(tdrive_fmt::kSumSingle, (int)td->vdiskmap[0]);
            else
                qx_log_ret_printf(tdrive_fmt::kSumTiers, (int)td->vdiskmap[0], (int)td->vdiskmap[1]);
            shown++;
        }
        if (!shown) put(tdrive_fmt::kNone);
        return 0;
    }
    put("\n");
    put(tdrive_fmt::kTitle);
    put(tdrive_fmt::kHead1);
    put(tdrive_fmt::kHead2);
    put(hlun_fmt::kRule);
    for (uint32_t t = 0; z->tdisks && t < QX_MAX_TDISKS; t++) {
        tdisk* td = &z->tdisks[t];
        // A slot is skipped when both its active entry and its status say unused. A drive refused
        // by qx_user_mount_tdisk_lun for a duplicate id has lost its active entry but is offline,
        // so it still gets a row, marked OF.
        if (z->active_tdisks[t] == QX_NONE && td->status == QX_TD_UNCONFIGURED) continue;
        tdrive_row(td, detail);
    }
    return 0;
}

// What the engine holds now; the scan's found counts are working values of an import, 0 once it is done.
void qx_user_show_config_counts(zid* z) {
    qx_log_ret_printf("Configuration Detected:  Physical: %d  Virtual: %d  Tiered: %d\n", (int)z->nump, (int)z->numv,
                      (int)z->numt);
}

// ---- system summary ----
namespace {
namespace summary_fmt {
constexpr char kVersion[] = "Host Ostrafold Engine, Version %s\n";
constexpr char kTiered[] = "  Tiered Disks        : ";
constexpr char kPhysical[] = "  Physical Disks      : ";
constexpr char kPhysCounts[] = "%d total, %d used";
constexpr char kGlobal[] = "  Global Tiering      : %s\n";
constexpr char kTime[] = "  Time Running        : ";
constexpr char kPeriod[] = "  Global Scan Period  : %d seconds\n";
constexpr char kTotal[] = "  Total Capacity      : ";
constexpr char kFast[] = "  Fast Capacity       : ";
constexpr char kMemory[] = "  Page Map Memory     : %lld MBytes (%lld KBytes)\n";
constexpr char kPageSize[] = "  Default Page Size   : ";
constexpr char kNoRoot[] = "*** program error - invalid ZID pointer %p\n";
constexpr char kWarn1[] = "** Warning - Global Tiering Currently Turned OFF **\n";
constexpr char kWarn2[] = "   Use --promote on to turn back on ....\n";
}  // namespace summary_fmt

#define QX_SUMMARY_DASHES 51u
#define QX_MS_PER_SECOND 1000u

void dash_line(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) put("-");
    put("\n");
}

}  // namespace

int32_t qx_user_show_page_map_memory(zid* z) {
    if (!z) {
        // The pointer's value is no part of a compared reply: only its absence is said.
        qx_log_ret_printf(summary_fmt::kNoRoot, (void*)nullptr);
        return 0;
    }
    // Adds up the map memory of the active tDrives in bytes. Both figures are rounded down from
    // the same sum: 3,670,016 bytes print as 3 MBytes (3584 KBytes).
    uint64_t bytes = 0;
    for (uint32_t t = 0; z->tdisks && t < QX_MAX_TDISKS; t++)
        if (z->active_tdisks[t] != QX_NONE) bytes += z->tdisks[t].memalloc;
    qx_log_ret_printf(summary_fmt::kMemory, (long long)(bytes >> 20), (long long)(bytes >> 10));
    put(summary_fmt::kPageSize);
    unsigned long long ps = z->default_page_size;
    // Takes the largest unit that gives at least 1 and rounds down: 2,097,152 prints as 2M and
    // 1536 as 1K.
    if (ps < (1ull << 10))
        qx_log_ret_printf("%llu ", ps);
    else if (ps < (1ull << 20))
        qx_log_ret_printf("%lluK", ps >> 10);
    else if (ps < (1ull << 30))
        qx_log_ret_printf("%lluM", ps >> 20);
    else
        qx_log_ret_printf("%lluG", ps >> 30);
    put("\n");
    return 0;
}

// z must not be null: its fields are read directly, before the helpers that test the pointer are
// reached.
int32_t qx_user_show_system_summary(zid* z) {
    qx_log_ret_printf(summary_fmt::kVersion, QX_ENGINE_VERSION);
    put(summary_fmt::kTiered);
    qx_log_ret_printf("%d", (int)z->numt);
    put("\n");
    put(summary_fmt::kPhysical);
    qx_log_ret_printf(summary_fmt::kPhysCounts, (int)z->nump, (int)z->nump_used);
    put("\n");
    // Read once into a local, so the Enabled or Disabled line and the warning further down agree
    // even if the setting changes while the report is printed.
    uint8_t tiering = qx_stat_get(z->tiering);
    qx_log_ret_printf(summary_fmt::kGlobal, tiering ? "Enabled" : "Disabled");
    put(summary_fmt::kTime);
    qx_user_print_dhms(z->clock_ms);
    put("\n");
    // The timer is in milliseconds; a fraction of a second is dropped, so 1500 shows as 1.
    qx_log_ret_printf(summary_fmt::kPeriod, (int)(z->timer / QX_MS_PER_SECOND));
    put(summary_fmt::kTotal);
    qx_user_print_size(qx_sum_tdisk_capacity());
    put("\n");
    put(summary_fmt::kFast);
    qx_user_print_size(qx_sum_fast_tier_capacity());
    put("\n");
    qx_user_show_page_map_memory(z);
    put("\n\n");
    if (!tiering) {
        dash_line(QX_SUMMARY_DASHES);
        put(summary_fmt::kWarn1);
        put(summary_fmt::kWarn2);
        dash_line(QX_SUMMARY_DASHES);
    }
    qx_user_show_host_luns(z);
    if (z->qx_zid_flags) qx_error_log_zid_flags(z);
    return 0;
}

// ---- I/O statistics ----
namespace {
namespace iostat_fmt {
constexpr char kTitle[] = "tDrive[%d] Host-Metadata access counts:\n";
constexpr char kHead[] = "                 Reads                        Writes\n";
constexpr char kFastTier[] = "Fast Tier (%d), %.16s %lluGiB:\n";
constexpr char kSlowTier[] = "Slow Tier (%d), %.16s %lluGiB:\n";
constexpr char kHostIos[] = "  Host IOs      : %-28llu %-28llu\n";
constexpr char kHostBlks[] = "  Host BLKs     : %-28llu %-28llu\n";
constexpr char kPromIos[] = "  Promote IOs   : %-28llu %-28llu\n";
constexpr char kPromBlks[] = "  Promote BLKs  : %-28llu %-28llu\n";
constexpr char kMetaIos[] = "  Metadata IOs  : %-28llu %-28llu\n";
constexpr char kMetaBlks[] = "  Metadata BLKs : %-28llu %-28llu\n";
constexpr char kVmapIos[] = "  VMAP-Cnt IOs  : %-28llu %-28llu\n";
constexpr char kVmapBlks[] = "  VMAP-Cnt BLKs : %-28llu %-28llu\n";
constexpr char kSizeTitle[] = "tDrive[%d] Host Total IOs by Size:\n";
// Entry c labels size_hist[c], so the strings have to stay in the order of the histogram. The
// limits double up to 128K and then jump to 1M: a 200K request belongs under "<=1M".
constexpr const char* kSizes[QX_SIZE_CLASSES] = {
    " <=4K            %-28u %-28u\n", " <=8K            %-28u %-28u\n", " <=16K           %-28u %-28u\n",
    " <=32K           %-28u %-28u\n", " <=64K           %-28u %-28u\n", " <=128K          %-28u %-28u\n",
    " <=1M            %-28u %-28u\n", "  >1M            %-28u %-28u\n"};
constexpr char kTrim[] = "tDrive[%d] Host Total Trim Commands: %llu\n";
}  // namespace iostat_fmt

#define QX_VD_RAWSIZE_GIB_SHIFT 21u  // 512-byte sectors to GiB
#define QX_CONTROLLER_SINGLE 3u

// The casts make both arguments match the %llu conversions of the formats; a format passed here
// must take exactly two such values.
void pair(const char* format, uint64_t a, uint64_t b) {
    qx_log_ret_printf(format, (unsigned long long)a, (unsigned long long)b);
}

// Host counts come from the vDrive, so they repeat for each of its members; the promote, metadata
// and VMAP counts are the pDrive's own. In the product form a fast member shows promote and VMAP
// lines and a slow one promote and metadata lines. Otherwise both tiers show metadata and VMAP
// lines and no promotes.
void iostat_member(zid* z, vdisk* vd, pdisk* pd, uint32_t tier, uint32_t form) {
    qx_log_ret_printf(tier ? iostat_fmt::kSlowTier : iostat_fmt::kFastTier, (int)tier, pd->product,
                      (unsigned long long)(vd->rawsize >> QX_VD_RAWSIZE_GIB_SHIFT));
    pair(iostat_fmt::kHostIos, vd->rd_ios, vd->wr_ios);
    pair(iostat_fmt::kHostBlks, vd->rd_blocks, vd->wr_blocks);
    bool product = z->controller_type == QX_CONTROLLER_SINGLE && form == 1;
    if (product) {
        pair(iostat_fmt::kPromIos, pd->pr_rd_ios[tier], pd->pr_wr_ios[tier]);
        pair(iostat_fmt::kPromBlks, pd->pr_rd_blocks[tier], pd->pr_wr_blocks[tier]);
    }
    if (!product || tier == 1) {
        pair(iostat_fmt::kMetaIos, pd->md_rd_ios, pd->md_wr_ios);
        pair(iostat_fmt::kMetaBlks, pd->md_rd_blocks, pd->md_wr_blocks);
    }
    if (!product || tier == 0) {
        pair(iostat_fmt::kVmapIos, pd->vm_rd_ios, pd->vm_wr_ios);
        pair(iostat_fmt::kVmapBlks, pd->vm_rd_blocks, pd->vm_wr_blocks);
    }
    put("\n");
}

}  // namespace

int32_t qx_user_show_io_stats(zid* z, tdisk* td, uint32_t form) {
    if (!td || td->status == QX_TD_UNCONFIGURED) return 0;
    qx_log_ret_printf(iostat_fmt::kTitle, (int)td->num);
    put(iostat_fmt::kHead);
    for (uint32_t tier = 0; tier < 2; tier++) {
        // A tier without a vDrive is passed over, so a drive with one tier prints one section.
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        if (!vd) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (pd && pd->status != QX_PD_UNUSED) iostat_member(z, vd, pd, tier, form);
        }
    }
    qx_log_ret_printf(iostat_fmt::kSizeTitle, (int)td->num);
    put(iostat_fmt::kHead);
    // The second index is the direction: 0 for reads and 1 for writes, in the order of the
    // heading.
    for (uint32_t c = 0; c < QX_SIZE_CLASSES; c++)
        qx_log_ret_printf(iostat_fmt::kSizes[c], (unsigned)qx_stat_get(td->size_hist[c][0]),
                          (unsigned)qx_stat_get(td->size_hist[c][1]));
    put("\n");
    qx_log_ret_printf(iostat_fmt::kTrim, (int)td->num, (unsigned long long)td->trim_count);
    return 0;
}

// ---- member error counts ----
int32_t qx_user_show_pdisk_errors(pdisk* pd) {
    struct line {
        const char* format;
        uint32_t value;
    };
    // Each entry's string is used directly as the printf format, so it must hold one %u and
    // nothing else that takes an argument. The order of the entries is the order of the report.
    const line lines[] = {
        {"  vmap                : %u\n", pd->p_vmap_error},
        {"  vmap cummulcative   : %u\n", pd->vmap_read_errors},
        {"  vmap flags set      : %u\n", pd->vmap_flags},
        {"  vmap checksum       : %u\n", pd->vmap_chksum_errors},
        {"  vmap checksum total : %u\n", pd->vmap_chksum_total},
        {"  ddf                 : %u\n", pd->ddf_errors},
        {"  ddf read            : %u\n", pd->ddf_rdio_errors},
        {"  ddf write           : %u\n", pd->ddf_wrio_errors},
        {"  ddf read busy       : %u\n", pd->ddf_readio_busy_errors},
        {"  ddf write busy      : %u\n", pd->ddf_writeio_busy_errors},
        {"  ddf crc             : %u\n", pd->ddf_crc},
        {"  ddf duplicate ref   : %u\n", pd->ddf_dup},
        {"  ddf vslog           : %u\n", pd->vslog_errors},
        {"  hostio completion   : %u\n", pd->io_comp_errors},
        {"  hostio              : %u\n", pd->host_io_errors},
        {"  hostio read         : %u\n", pd->host_io_rd_errors},
        {"  hostio write        : %u\n", pd->host_io_wr_errors},
        {"  hostio trim         : %u\n", pd->host_io_trim_errors},
        {"  hostio timeout      : %u\n", pd->host_io_timeouts},
        {"  hostio read timeout : %u\n", pd->host_io_rd_timeouts},
        {"  hostio write timeout: %u\n", pd->host_io_wr_timeouts},
        {"  hostio trim timeout : %u\n", pd->host_io_trim_timeouts},
        {"  hostio port reset   : %u\n", pd->host_io_port_resets},
    };
    qx_log_ret_printf("pDrive[%d] Error Counts:\n", (int)pd->num);
    for (const line& l : lines) qx_log_ret_printf(l.format, (unsigned)l.value);
    return 0;
}

// ---- partitions ----
namespace {
namespace part_fmt {
constexpr char kNone[] = "No partitions exist on this disk:\n";
constexpr char kTitle[] = "Disk %d Partition Info:\n";
constexpr char kHead1[] = "PART VDISK START_LBA        END_LBA          SIZE            SIZE\n";
constexpr char kHead2[] = "                                                             GiB\n";
constexpr char kRow[] = "%-4d %-5d %-16llx %-16llx %-16llx %llu\n";
constexpr char kRange[] = "*** Error, partition %u out of range (max=%u)\n";
constexpr char kOne[] = "v=%d base_lba=%llX last_lba=%llX vsize=%llX (%llu GiB)\n";
}  // namespace part_fmt
#define QX_PART_RULE 67u
}  // namespace

// A partition's start is the base of the vDrive's member that is this pDrive, found by the pDrive's
// reference; the partition's own index says nothing about the member's place in the vDrive.
int32_t qx_user_partition_member(zid* z, pdisk* pd, uint32_t partition, vdisk** vd_out) {
    *vd_out = nullptr;
    // The partition number is checked before it indexes vnum, and the vDrive number before it
    // indexes vdisks, so an unused partition's marker cannot be taken for an index. On this return
    // *vd_out is null.
    if (partition >= QX_PDISK_PART_SLOTS || pd->vnum[partition] >= QX_MAX_VDISKS || !z->vdisks) return -1;
    vdisk* vd = &z->vdisks[pd->vnum[partition]];
    *vd_out = vd;
    // By now *vd_out is set even if the pDrive is not a member of that vDrive, so callers must
    // test the returned index as well as the pointer.
    return qx_vdisk_member_index(vd, pd->ref);
}

int32_t qx_user_show_partitions(zid* z, pdisk* pd) {
    if (pd->numparts == 0) {
        put(part_fmt::kNone);
        return 0;
    }
    qx_log_ret_printf(part_fmt::kTitle, (int)pd->num);
    put(part_fmt::kHead1);
    put(part_fmt::kHead2);
    for (uint32_t i = 0; i < QX_PART_RULE; i++) put("=");
    put("\n");
    // numparts may exceed the slots the record has, so the loop is held to the array.
    uint32_t n = pd->numparts < QX_PDISK_PART_SLOTS ? pd->numparts : QX_PDISK_PART_SLOTS;
    for (uint32_t p = 0; p < n; p++) {
        vdisk* vd = nullptr;
        int32_t m = qx_user_partition_member(z, pd, p, &vd);
        // A partition that leads to no vDrive or no member is left out, and the rows after it keep
        // their own partition numbers.
        if (!vd || m < 0 || m >= QX_MAX_VDISK_MEMBERS) continue;
        uint64_t start = vd->disk_base[m];
        // The end address is the last sector inside the partition: a start of 800h and a size of
        // 1000h give 17FFh.
        qx_log_ret_printf(part_fmt::kRow, (int)p, (int)vd->num, (unsigned long long)start,
                          (unsigned long long)(start + vd->config_size - 1), (unsigned long long)vd->config_size,
                          (unsigned long long)(vd->maxaddr >> QX_GIB_SHIFT));
    }
    return 0;
}

int32_t qx_user_show_partition(zid* z, pdisk* pd, uint32_t partition) {
    if (partition >= QX_PART_SHOWN) {
        qx_log_ret_printf(part_fmt::kRange, (unsigned)partition, (unsigned)QX_PART_SHOWN);
        return 0;
    }
    vdisk* vd = nullptr;
    int32_t m = qx_user_partition_member(z, pd, partition, &vd);
    // A number in range whose partition cannot be resolved gives an empty reply and still returns
    // 0.
    if (!vd || m < 0 || m >= QX_MAX_VDISK_MEMBERS) return 0;
    uint64_t base = vd->disk_base[m];
    qx_log_ret_printf(part_fmt::kOne, (int)vd->num, (unsigned long long)base,
                      (unsigned long long)(base + vd->config_size - 1), (unsigned long long)vd->config_size,
                      (unsigned long long)(vd->maxaddr >> QX_GIB_SHIFT));
    return 0;
}

// Tells which of three preset thresholds the drive has: 1, 2 or 3 by position, or 0 when it
// matches none exactly. With an I/O policy a threshold of 4 gives 2 and a threshold of 10 gives 0.
uint8_t qx_threshold_class(const tdisk* td) {
    constexpr uint32_t kClasses = 3;
    constexpr uint64_t kMiB = 0x100000;
    static const uint64_t kIoCounts[kClasses] = {1, 4, 50};
    static const uint64_t kBlockBytes[kClasses] = {1 * kMiB, 4 * kMiB, 50 * kMiB};
    const uint64_t* classes = nullptr;
    uint64_t threshold = td->threshold;
    switch (td->policy) {
        case 0: case 1: case 4: classes = kIoCounts; break;  // reads, reads + writes, writes
        case 2: case 3: case 5:                               // read, read + write, write blocks
            // Without a sector size the bytes cannot be worked out, so no preset list is chosen
            // and the result is 0.
            classes = td->sector_size ? kBlockBytes : nullptr;
            // The block presets are in bytes and the threshold in sectors: 8192 sectors of 512
            // bytes make 4 MiB, which is class 2.
            threshold *= td->sector_size;
            break;
        default: break;
    }
    // A policy outside the known ones leaves classes null, and the loop then does not run.
    for (uint32_t c = 0; classes && c < kClasses; c++)
        if (threshold == classes[c]) return (uint8_t)(c + 1);
    return 0;
}

int32_t qx_user_show_ddf_access_counts(zid* z) {
    put("pDrive DDF access counts:\n");
    for (uint32_t i = 0; z->pdisks && i < QX_MAX_PDISKS; i++) {
        const pdisk* pd = &z->pdisks[i];
        if (pd->status == QX_PD_UNUSED) continue;
        // The request counts are cut to their low 32 bits, while the block counts are printed in
        // full 64-bit form.
        qx_log_ret_printf(" [%d] %.16s mt-reads=0x%x  mt-writes=0x%x  mt-read_blks=0x%llx  mt-write_blks=0x%llx\n",
                          (int)i, pd->name, (unsigned)(uint32_t)pd->md_rd_ios,
                          (unsigned)(uint32_t)pd->md_wr_ios, (unsigned long long)pd->md_rd_blocks,
                          (unsigned long long)pd->md_wr_blocks);
    }
    return 0;
}
