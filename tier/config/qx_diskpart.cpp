// Partition inspection: whether a member holds somebody else's file system (legacy 1), the engine's own
// boot image (legacy 2, its first GPT partition carries the boot image's name) or nothing foreign (0),
// with the partition types, boot flags and the engine's boot-loader partition of the MBR.
//
// The GPT entries are taken at LBA 2, their place on 512-byte sectors. On members with other logical
// sector sizes the GPT positions are not settled: such members' GPT is not inspected (the protective and
// EFI entries leave the verdict as it was) and the log says so.
#include <cstring>

#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_import.h"
#include "qx_malloc.h"
#include "qx_mgmt.h"
#include "qx_vmap.h"

namespace {

constexpr uint32_t kMbrSectorBytes = 512;
// Bytes 510 and 511 close the 512-byte sector; read low byte first, 0x55 then 0xAA give the
// expected 0xAA55.
constexpr uint32_t kSignatureOffset = 510;
constexpr uint16_t kMbrSignature = 0xAA55;
constexpr uint32_t kDiskSignatureOffset = 440;
// Four entries of 16 bytes from 446 end at 510, right where the signature starts.
constexpr uint32_t kEntriesOffset = 446;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kEntries = 4;
constexpr uint64_t kGptEntriesLba = 2;
constexpr uint32_t kMarkerFirstChar = 22;    // characters 22-27 of the first entry's name
constexpr uint32_t kMarkerChars = 6;
constexpr uint32_t kGptNameOffset = 56;      // name of a GPT entry, UTF-16
constexpr uint32_t kRamVdiskMode = 238;

// Builds the value byte by byte, so it works on any host order and at unaligned places such as
// byte 454, the start field of the first MBR entry. The casts come before the shifts so that a top
// byte of 0x80 or more does not land in the sign bit of an int.
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const uint8_t* p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

// Serves the log line only; the verdict is taken from the type byte itself, so a type absent here
// merely logs an empty name.
const char* type_name(uint8_t t) {
    switch (t) {
        case 0x04: case 0x06: case 0x0E: return "FAT16";
        case 0x07: return "NTFS";
        case 0x0B: case 0x0C: return "FAT32";
        case 0x41: case 0x42: case 0x43: case 0x82: case 0x83: case 0x85: case 0x88: case 0x8E: return "LINUX";
        case 0x7F: return "DOROV";
        case 0xA8: case 0xAB: case 0xAF: return "OS X";
        case 0xEE: return "PMBR (GPT)";
        case 0xEF: return "UEFI";
        case 0xFB: return "VMFS";
        default: return "";
    }
}

// The marker test's verdict on the first sector of the GPT entry array.
uint8_t marker_verdict(const uint8_t* s, char* found) {
    // The boot image's name must have at least 28 characters, since the comparison reads its
    // characters 22 to 27.
    static const char kName[] = QX_BOOT_ESP_NAME;
    const char* want = &kName[kMarkerFirstChar];
    bool match = true;
    for (uint32_t i = 0; i < kMarkerChars; i++) {
        // Takes the low byte of each UTF-16 unit: i = 0 reads byte 56 + 2 * 22 = 100 and i = 5
        // reads byte 110, so the sector buffer must hold at least 111 bytes.
        char c = (char)s[kGptNameOffset + 2 * (kMarkerFirstChar + i)];
        if (found) found[i] = c;
        // The loop goes on after a mismatch so that `found` gets all six characters for the
        // caller's log line. No terminator is added.
        if (c != want[i]) match = false;
    }
    return match ? QX_LEGACY_OWN_BOOT : QX_LEGACY_FOREIGN;
}

// Where the verdict's GPT sector comes from: a member read, or a buffer (the fuzz target's way).
struct gpt_source {
    // A set `pd` selects the member read and the log lines; with a null `pd` the walk does no I/O
    // and `sector` is used, which may itself be null.
    pdisk* pd;
    const uint8_t* sector;
    int32_t verbose;
};

// The marker verdict, or `legacy` unchanged when the sector cannot be had.
uint8_t gpt_marker(const gpt_source& g, uint8_t legacy) {
    if (!g.pd) return g.sector ? marker_verdict(g.sector, nullptr) : legacy;
    pdisk* pd = g.pd;
    // Gives up only when neither size is 512; a member with 512-byte logical sectors and a secsize
    // of 4096 is still inspected.
    if (pd->logical_sectsize != kMbrSectorBytes && pd->secsize != kMbrSectorBytes) {
        qx_printk_level("qx_diskpart: GPT positions on %u-byte sectors are not settled - disk %d not inspected\n",
                        (unsigned)pd->secsize, (int)pd->num);
        return legacy;
    }
    zid* z = qx_global_zid;
    qx_printk_level("qx_diskpart: Checking disk %d %.16s for pellmor header at sector %llx (sector size=%d)\n",
                    (int)pd->num, pd->name, (unsigned long long)kGptEntriesLba, (int)kMbrSectorBytes);
    // Reads into user_bufread because inspect_entries is still walking the MBR held in sector_buf;
    // using that buffer here would destroy the entries not yet visited.
    int32_t rc = qx_io_read_sectors(pd, z->user_bufread, kMbrSectorBytes, kGptEntriesLba);
    if (rc != (int32_t)kMbrSectorBytes) {
        qx_printk_level("Error reading disk at sector %lld (0x%llx), requested %d but returned %d bytes\n",
                        (long long)kGptEntriesLba, (unsigned long long)kGptEntriesLba, (int)kMbrSectorBytes, (int)rc);
        return legacy;
    }
    char name[kMarkerChars];
    uint8_t v = marker_verdict(z->user_bufread, name);
    qx_printk_level("qx_diskpart: Partition Name: %c%c%c%c%c%c\n", name[0], name[1], name[2], name[3], name[4], name[5]);
    if (v == QX_LEGACY_OWN_BOOT)
        qx_printk_level("qx_diskpart: REDARO FOUND! legacy=2\n");
    else
        qx_printk_level("qx_diskpart: REDARO NOT FOUND! legacy=1\n");
    return v;
}

// Logs the header fields and changes no verdict. It overwrites user_bufread, which is harmless to
// gpt_marker because that reads its own sector afterwards.
void print_gpt_header(pdisk* pd, uint64_t lba, int32_t verbose) {
    zid* z = qx_global_zid;
    if (pd->logical_sectsize != kMbrSectorBytes && pd->secsize != kMbrSectorBytes) return;
    qx_printk_level("qx_diskpart: Checking disk %d %.16s for GPT header at sector %llx (sector size=%d)\n", (int)pd->num,
                    pd->name, (unsigned long long)lba, (int)kMbrSectorBytes);
    // The LBA comes from the member's own partition entry, so it is checked against the raw size
    // first; one out of range becomes -1 and takes the read error path.
    int32_t rc = lba < pd->raw_size ? qx_io_read_sectors(pd, z->user_bufread, kMbrSectorBytes, lba) : -1;
    if (rc != (int32_t)kMbrSectorBytes) {
        qx_printk_level("Error reading disk at sector %lld (0x%llx), requested %d but returned %d bytes\n", (long long)lba,
                        (unsigned long long)lba, (int)kMbrSectorBytes, (int)rc);
        return;
    }
    const uint8_t* h = z->user_bufread;
    // The signature is eight bytes with no terminator, hence the bounded format.
    qx_printk_level("      EFI Signature: %.8s\n", (const char*)h);
    qx_printk_level("   First Usable LBA: %llx\n", (unsigned long long)le64(h + 40));
    qx_printk_level("    Last Usable LBA: %llx\n", (unsigned long long)le64(h + 48));
    qx_printk_level("        GPT Alt LBA: %llx\n", (unsigned long long)le64(h + 32));
    if (verbose) qx_log_ret_printf("      EFI Signature: %.8s\n", (const char*)h);
}

// Working copy of the partition facts, which lets the same walk serve a bare buffer and a real
// member; only qx_diskpart_check_mbr copies it back to the pdisk.
struct part_fields {
    uint8_t part_type[kEntries];
    uint8_t bootable[kEntries];
    uint8_t boot_f;
    uint32_t boot_lba, boot_sectors;
    uint8_t legacy;
};

// Step 3 of the MBR inspection over the four entries; later entries override earlier verdicts.
void inspect_entries(const uint8_t* mbr, part_fields& f, int32_t set_legacy, const gpt_source& g) {
    for (uint32_t i = 0; i < kEntries; i++) {
        const uint8_t* e = mbr + kEntriesOffset + kEntryBytes * i;
        uint8_t type = e[4];
        f.part_type[i] = type;
        // An empty slot has no say in the verdict, so a table with four empty slots leaves it as
        // it came in.
        if (type == 0) continue;
        if (g.pd) qx_printk_level("qx_diskpart:  Partition[%d]: %s (%x)\n", (int)i, type_name(type), type);
        f.bootable[i] = e[0];
        if (e[0] && g.pd) qx_printk_level("qx_diskpart:   Is bootable\n");
        uint32_t start = le32(e + 8), count = le32(e + 12);
        // Clears whatever earlier entries decided, so slot order matters: a foreign entry in slot
        // 0 followed by a reserved one in slot 1 ends as none, the reverse order ends as foreign.
        if (type == QX_PART_RESERVED) {
            if (set_legacy) f.legacy = QX_LEGACY_NONE;
        } else if (type == QX_PART_BOOTLOADER) {
            // The boot-loader location is recorded even when set_legacy is 0; with two such
            // entries the later one stays.
            f.boot_f = 1;
            f.boot_lba = start;
            f.boot_sectors = count;
            if (g.pd) {
                qx_printk_level("qx_diskpart:  Quolbex Bootloader StartLBA: %x\n", start);
                qx_printk_level("qx_diskpart:  Number of Sectors: %x\n", count);
            }
            if (set_legacy) f.legacy = QX_LEGACY_NONE;
        } else if (type == QX_PART_PROTECTIVE || type == QX_PART_EFI) {
            if (type == QX_PART_PROTECTIVE && g.pd) {
                if (start == 1)
                    qx_printk_level("qx_diskpart:  EFI StartLBA: %x\n", start);
                else
                    qx_printk_level("qx_diskpart:  ** Warning, EFI Partition GPT LBA offset at %llx not 1 as expected\n",
                                    (unsigned long long)start);
                print_gpt_header(g.pd, start, g.verbose);
            }
            // Passes the verdict reached so far, so a GPT sector that cannot be read keeps what
            // the earlier entries decided.
            if (set_legacy) f.legacy = gpt_marker(g, f.legacy);
        } else if (set_legacy) {
            f.legacy = QX_LEGACY_FOREIGN;
        }
    }
}

}  // namespace

// Pure buffer form of the inspection: no I/O and no engine state. `mbr` must hold 512 bytes;
// `gpt_entries` may be null, and then protective and EFI entries leave the verdict alone. Without
// the boot signature `legacy` comes back unchanged.
uint8_t qx_diskpart_verdict(const uint8_t* mbr, const uint8_t* gpt_entries, uint8_t legacy) {
    uint16_t sig = (uint16_t)(mbr[kSignatureOffset] | mbr[kSignatureOffset + 1] << 8);
    if (sig != kMbrSignature) return legacy;
    part_fields f = {};
    f.legacy = legacy;
    inspect_entries(mbr, f, 1, gpt_source{nullptr, gpt_entries, 0});
    return f.legacy;
}

// Returns 1 when a boot record was found and its facts stored, 0 when the signature is absent,
// QX_ERROR_NODEV when a buffer or member is missing or the read fails. The pdisk changes only in
// the first case. With set_legacy 0 its verdict is kept, but types, boot flags and boot-loader
// fields are still stored.
int32_t qx_diskpart_check_mbr(pdisk* pd, uint64_t lba, int32_t verbose, int32_t set_legacy) {
    zid* z = qx_global_zid;
    if (!z || !pd || !z->sector_buf || !z->user_bufread) return QX_ERROR_NODEV;
    uint32_t ss = pd->logical_sectsize ? pd->logical_sectsize : pd->secsize;
    qx_printk_level("qx_diskpart: Checking disk %d %.16s for legacy file system at sector %llu (0x%llX) (size=%d)\n",
                    (int)pd->num, pd->name, (unsigned long long)lba, (unsigned long long)lba, (int)ss);
    if (verbose)
        qx_log_ret_printf("Checking disk %d %.16s for legacy file system at sector %llu (0x%llX) (size=%d)\n", (int)pd->num,
                          pd->name, (unsigned long long)lba, (unsigned long long)lba, (int)ss);
    // A sector larger than the buffer is never read; the -1 sends it down the same path as a
    // failed read.
    int32_t rc = ss <= QX_DDF_BUF_BYTES ? qx_io_read_sectors(pd, z->sector_buf, ss, lba) : -1;
    if (rc != (int32_t)ss) {
        qx_printk_level("qx_diskpart: Error reading disk at sector %lld (0x%llx), requested %d but returned %d bytes\n",
                        (long long)lba, (unsigned long long)lba, (int)ss, (int)rc);
        return QX_ERROR_NODEV;
    }
    const uint8_t* s = z->sector_buf;
    if ((uint16_t)(s[kSignatureOffset] | s[kSignatureOffset + 1] << 8) != kMbrSignature) {
        if (verbose) qx_log_ret_printf("  No MBR signature found\n");
        return 0;
    }
    qx_printk_level("qx_diskpart: Master Boot Record Found: Disk Signature %x\n", le32(s + kDiskSignatureOffset));
    if (verbose) qx_log_ret_printf("  Master Boot Record Found: Disk Signature %8X\n", le32(s + kDiskSignatureOffset));
    // Starts from the pdisk's present values because the walk writes only what it finds: the
    // verdict and the boot-loader fields must survive a table that says nothing about them.
    part_fields f = {};
    memcpy(f.part_type, pd->part_type, kEntries);
    memcpy(f.bootable, pd->bootable, kEntries);
    f.boot_f = pd->boot_f;
    f.boot_lba = pd->boot_lba;
    f.boot_sectors = pd->boot_sectors;
    f.legacy = pd->legacy;
    inspect_entries(s, f, set_legacy, gpt_source{pd, nullptr, verbose});
    memcpy(pd->part_type, f.part_type, kEntries);
    memcpy(pd->bootable, f.bootable, kEntries);
    pd->boot_f = f.boot_f;
    pd->boot_lba = f.boot_lba;
    pd->boot_sectors = f.boot_sectors;
    pd->legacy = f.legacy;
    if (pd->legacy && verbose)
        qx_log_ret_printf("qx_diskpart: ** Warning, pdisk %d %.16s has legacy file system - legacy flag is set\n",
                          (int)pd->num, pd->name);
    return 1;
}

// Applies the marker test to a sector the caller chooses, without looking at an MBR. It returns
// the read's own result, so 512 means success, and a short or failed read leaves the verdict
// untouched.
int32_t qx_diskpart_check_marker(pdisk* pd, uint64_t lba, int32_t verbose) {
    zid* z = qx_global_zid;
    if (!z || !pd || !z->user_bufread) return QX_ERROR_NODEV;
    (void)verbose;
    int32_t rc = qx_io_read_sectors(pd, z->user_bufread, kMbrSectorBytes, lba);
    if (rc == (int32_t)kMbrSectorBytes) pd->legacy = marker_verdict(z->user_bufread, nullptr);
    return rc;
}

namespace {

// The member and member LBA holding the tier device's page `vp`; -3 when it cannot be resolved.
int32_t locate_page(zid* z, vdisk* vd, uint32_t vp, pdisk** out, uint64_t* plba) {
    // Widened before multiplying, since page size times page number can exceed 32 bits.
    uint64_t vlba = (uint64_t)vd->pagesize * vp;
    if (vd->mode == QX_VD_STRIPE) {
        if (vd->nump == 0) return QX_ERROR_NO_TIER_VDISK;
        // Pages are dealt out in turn: with 3 members, page 7 falls on member 7 % 3 = 1, in its
        // row 7 / 3 = 2, which starts at twice that member's page_sectors.
        uint32_t m = vp % vd->nump;
        pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
        if (!pd) return QX_ERROR_NO_TIER_VDISK;
        *out = pd;
        *plba = (uint64_t)pd->page_sectors * (vp / vd->nump);
        return 0;
    }
    if (vd->mode == QX_VD_SINGLE || vd->mode == QX_VD_MIRROR) {
        // A mirror is looked up through member 0 alone, the same way as a single device.
        pdisk* pd = qx_get_pdisk_ptr(z, vd, 0);
        if (!pd) return QX_ERROR_NO_TIER_VDISK;
        qx_printk_level("qx_diskpart: Single mode vdisk using pdisk %d, pref = %X\n", (int)pd->num, pd->ref);
        *out = pd;
        *plba = (vlba << vd->lba_shift) + vd->disk_base[0];
        return 0;
    }
    uint64_t sum = 0;
    for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
        // `sum` is where member m begins. With sizes 100 and 200, address 150 fails 100 > 150 and
        // passes 300 > 150, so member 1 is taken; address 100 also belongs to member 1 because the
        // comparison is strict.
        if (sum + vd->disk_size[m] > vlba) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd) return QX_ERROR_NO_TIER_VDISK;
            *out = pd;
            *plba = vd->disk_base[m] + (vlba << vd->lba_shift) - sum;
            return 0;
        }
        sum += vd->disk_size[m];
    }
    // The address lies beyond the last member.
    return QX_ERROR_NO_TIER_VDISK;
}

}  // namespace

// Follows the drive's first page through its tier, tier device and member down to a member LBA,
// then inspects the boot record there. A result of 0 covers an unmapped page, a tier device of
// mode 238 and a missing signature alike.
int32_t qx_diskpart_tdisk_partinfo(tdisk* td, int32_t verbose) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_NOROOT;
    int32_t tier = qx_tpage_get_tier(td, 0);
    uint32_t vp = qx_tpage_get_vpage(td, 0);
    if (verbose) qx_log_ret_printf("  tLBA 0 is currently mapped to tier %d, page %u (0x%X)\n", (int)tier, vp, vp);
    // Also guards the vdiskmap index below, which is used only with tier 0 or 1.
    if (tier < 0 || tier > 1) return 0;
    uint32_t v = td->vdiskmap[tier];
    qx_printk_level("qx_diskpart: Looking for part info on tdisk %d, vdisk %d ....\n", (int)td->num, (int)v);
    if (v >= QX_MAX_VDISKS) {
        qx_printk_level("qx_diskpart: *** error, bad vdev %d\n", (int)v);
        return QX_ERROR_INVALID;
    }
    vdisk* vd = &z->vdisks[v];
    if (vd->mode == kRamVdiskMode) return 0;
    // locate_page treats every mode it does not name as linear, so other modes must be turned away
    // here.
    if (vd->mode != QX_VD_STRIPE && vd->mode != QX_VD_SINGLE && vd->mode != QX_VD_MIRROR && vd->mode != QX_VD_LINEAR) {
        qx_printk_level("qx_diskpart: *** error, bad vdisk mode t=%d, v=%d, mode=%d\n", (int)td->num, (int)v,
                        (int)vd->mode);
        return QX_ERROR_INVALID;
    }
    pdisk* pd = nullptr;
    uint64_t plba = 0;
    int32_t rc = locate_page(z, vd, vp, &pd, &plba);
    if (rc) {
        qx_printk_level("*** error, bad pdisk port num = %d, ref = %xh\n", -1, 0u);
        return rc;
    }
    if (verbose)
        qx_log_ret_printf("  tier is mapped to pDisk[%d] %.16s at pLBA %llu (0x%llX)\n", (int)pd->num, pd->name,
                          (unsigned long long)plba, (unsigned long long)plba);
    // This boot record belongs to the drive's contents, not to the member as a whole, so
    // set_legacy is 0 and the member's verdict stays.
    return qx_diskpart_check_mbr(pd, plba, verbose, 0);
}
