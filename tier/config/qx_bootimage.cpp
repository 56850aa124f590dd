// The boot image and the boot-sector image (see qx_bootimage.h).
#include "qx_bootimage.h"

#include <cstring>

#include "ntddk.h"  // the engine's one direct platform call: ExUuidCreate
#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_host.h"

namespace {

// MBR and GPT places (little-endian fields, UEFI layout).
constexpr uint32_t kMbrSignature = 440;
// The first of the four partition entries starts here; the type and sector-count constants below
// are offsets inside that entry, while the signature constants are offsets from the start of the
// sector.
constexpr uint32_t kMbrEntry0 = 446;
constexpr uint32_t kMbrEntryType = 4;
constexpr uint32_t kMbrEntryCount = 12;
constexpr uint32_t kMbrBootSig = 510;
// Ceiling for the 32-bit sector count in the protective entry. A device of 0x100000000 sectors has
// n - 1 = 0xFFFFFFFF, which is above it, so patch_mbr stores 0xFFFFFFFE.
constexpr uint32_t kMbrMaxCount = 0xFFFFFFFEu;
constexpr uint32_t kHdrSize = 12, kHdrCrc = 16, kHdrMyLba = 24, kHdrAltLba = 32, kHdrLastUsable = 48;
constexpr uint32_t kHdrDiskGuid = 56, kHdrEntryLba = 72, kHdrEntryCount = 80, kHdrEntrySize = 84;
constexpr uint32_t kHdrEntryCrc = 88;
constexpr uint32_t kEntryUnique = 16, kEntryLast = 40, kEntryAttrs = 48;
constexpr uint64_t kRequiredPartition = 1;
constexpr uint32_t kUuidBytes = 16;
// Bounds the retry loop in qx_create_uuid, so a generator that keeps answering STATUS_RETRY cannot
// hold up the caller for ever.
constexpr uint32_t kUuidCalls = 1000;
constexpr uint32_t kRandomPiece = 8;  // the host's random source gives at most 8 bytes per call
constexpr uint32_t kReadbackPoison = 2;

// Assembled byte by byte, so p needs no alignment; each byte is widened to unsigned before its
// shift, which keeps p[3] << 24 out of the sign bit of an int.
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, (uint32_t)v);
    put32(p + 4, (uint32_t)(v >> 32));
}

// The table of the reflected polynomial 0xEDB88320, built by the compiler.
struct crc_table {
    uint32_t v[256];
    // Entry i is the remainder of byte i after eight shifts. For i = 128, seven shifts bring the
    // set bit down to 1 and the eighth gives 0xEDB88320; entry 0 stays 0.
    constexpr crc_table() : v() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};
constexpr crc_table kCrcTable;

// GPT stores the CRC with its final inversion, which qx_crc32 leaves out, so it is applied here.
uint32_t stored_crc(const uint8_t* p, uint32_t n) { return ~qx_crc32(0, p, n); }

const char* uuid_status_name(NTSTATUS s) {
    if (s == STATUS_SUCCESS) return "STATUS_SUCCESS";
    if (s == STATUS_RETRY) return "STATUS_RETRY";
    if (s == RPC_NT_UUID_LOCAL_ONLY) return "RPC_NT_UUID_LOCAL_ONLY";
    return "unexpected";
}

// ---- the device-specific patches -------------------------------------------------------------------

struct gpt_place {
    // check_fit fills in the sector count and size; last_usable stays 0 until patch_gpt has read
    // the entry array's size from the template.
    uint64_t n;            // device sectors
    uint64_t last_usable;  // L
    uint32_t sector;       // S, bytes
};

// The refusals made before anything is written; 0 when the template fits the device.
int32_t check_fit(const pdisk* pd, gpt_place* g) {
    if (pd->secsize != QX_BOOT_SECTOR_BYTES) {
        qx_printk_level("qx_setup: *** error, EFI boot image not written to pdisk[%u]: sector size %u is not %u\n",
                        (unsigned)pd->num, (unsigned)pd->secsize, QX_BOOT_SECTOR_BYTES);
        return QX_BOOT_ERR_SECTOR_SIZE;
    }
    g->sector = pd->secsize;
    g->n = pd->raw_size;
    if (g->n < (uint64_t)QX_BOOT_TEMPLATE_SECTORS + QX_BOOT_GPT_TAIL_SECTORS) {
        qx_printk_level("qx_setup: *** error, EFI boot image not written to pdisk[%u]: %llu sectors, at least %u needed\n",
                        (unsigned)pd->num, (unsigned long long)g->n, QX_BOOT_TEMPLATE_SECTORS + QX_BOOT_GPT_TAIL_SECTORS);
        return QX_BOOT_ERR_TOO_SMALL;
    }
    return 0;
}

// Step 4: the primary header and the entries, for this device.
int32_t patch_gpt(uint8_t* image, gpt_place* g) {
    // The header lives at LBA 1, one sector into the image. Only the buffer is changed in this
    // function, so each error return here leaves the device untouched.
    uint8_t* h = image + g->sector;
    uint64_t entry_lba = get64(h + kHdrEntryLba);
    uint32_t entry_bytes = get32(h + kHdrEntryCount) * get32(h + kHdrEntrySize);
    // The template is ours: its header names an entry array inside the first half.
    QX_ASSERT(entry_lba * g->sector + entry_bytes <= QX_BOOT_HALF_BYTES && get32(h + kHdrSize) <= g->sector);
    // Tested before any pointer into the entries is formed: the patches and both CRCs below run
    // over lengths taken from this header and must stay within the buffer.
    if (entry_lba * g->sector + entry_bytes > QX_BOOT_HALF_BYTES || get32(h + kHdrSize) > g->sector)
        return QX_BOOT_ERR_EXPAND_A;
    uint8_t* entries = image + entry_lba * g->sector;
    // Sectors kept free after the data area, plus one because last_usable is itself an inclusive
    // address. With 128 entries of 128 bytes and 512-byte sectors this is 32 + 2 = 34: last_usable
    // is n - 34, the backup entries start at n - 33 and the backup header sits at n - 1.
    uint32_t tail = entry_bytes / g->sector + 2;  // in 32 bits before the subtraction from N
    g->last_usable = g->n - tail;
    if (g->last_usable < QX_BOOT_DATA_FIRST_LBA) {
        qx_printk_level("qx_setup: *** error, EFI boot image not written: data area would end at %llu before %u\n",
                        (unsigned long long)g->last_usable, QX_BOOT_DATA_FIRST_LBA);
        return QX_BOOT_ERR_LAYOUT;
    }
    put64(h + kHdrMyLba, 1);
    put64(h + kHdrAltLba, g->n - 1);
    put64(h + kHdrLastUsable, g->last_usable);
    // The status can be ignored, because qx_create_uuid fills the 16 bytes from random data when
    // no UUID is to be had. Fresh identifiers keep two devices made from the same template from
    // carrying equal GUIDs.
    qx_create_uuid(h + kHdrDiskGuid);
    qx_create_uuid(entries + kEntryUnique);
    // The second entry is the data partition: it is stretched to the end of the usable area, while
    // the first keeps the extent the template gives it.
    uint8_t* data = entries + get32(h + kHdrEntrySize);
    qx_create_uuid(data + kEntryUnique);
    put64(data + kEntryLast, g->last_usable);
    put64(data + kEntryAttrs, kRequiredPartition);
    // The order matters from here on: the entry CRC needs the finished entries, and the header CRC
    // covers the entry CRC, so a later change to either makes the stored sums wrong.
    put32(h + kHdrEntryCrc, stored_crc(entries, entry_bytes));
    // The header's CRC is defined over the header with this field zero, so the template's old
    // value has to go before the sum is taken.
    put32(h + kHdrCrc, 0);
    put32(h + kHdrCrc, stored_crc(h, get32(h + kHdrSize)));
    return 0;
}

// Step 6: the header in the buffer becomes the backup header.
void make_backup_header(uint8_t* image, const gpt_place& g) {
    // Works in place, so the primary header must already be on the device. The disk GUID and entry
    // CRC carry over unchanged, since both headers describe the same entries.
    uint8_t* h = image + g.sector;
    put32(h + kHdrCrc, 0);
    put64(h + kHdrMyLba, g.n - 1);
    put64(h + kHdrAltLba, 1);
    // The backup header points at its own copy of the entries, placed directly behind the last
    // usable sector.
    put64(h + kHdrEntryLba, g.last_usable + 1);
    put32(h + kHdrCrc, stored_crc(h, get32(h + kHdrSize)));
}

void patch_mbr(uint8_t* image, const pdisk* pd, uint64_t n) {
    put32(image + kMbrSignature, pd->ref);
    put32(image + kMbrEntry0 + kMbrEntryCount, n - 1 > kMbrMaxCount ? kMbrMaxCount : (uint32_t)(n - 1));
}

// Succeeds only when the packed data fills the half exactly. Malformed data makes qx_boot_expand
// return 0, so it ends in the same error as a short image.
bool expand_half(const uint8_t* packed, uint32_t bytes, uint8_t* image, const pdisk* pd, const char* half) {
    memset(image, 0, QX_BOOT_HALF_BYTES);
    uint32_t on = qx_boot_expand(packed, bytes, image, QX_BOOT_HALF_BYTES);
    if (on == QX_BOOT_HALF_BYTES) return true;
    qx_printk_level("qx_setup: *** error %s pdisk[%u]: on=%u != %u\n", half, (unsigned)pd->num, on, QX_BOOT_HALF_BYTES);
    return false;
}

// One piece: up to 3 attempts of write, read back and compare; true when one compared equal.
bool write_piece(pdisk* pd, uint64_t lba, const uint8_t* src, uint8_t* rd, uint32_t piece) {
    for (uint32_t i = 0; i < QX_BOOT_CHUNK_ATTEMPTS; i++) {
        rd[kReadbackPoison] = 0xFF;  // a read that fills nothing cannot compare equal
        // The sector I/O calls give back the number of bytes moved, so anything but the full
        // piece, a short transfer included, uses up an attempt.
        int32_t rc = qx_io_write_sectors(pd, src, piece, lba);
        if (rc != (int32_t)piece) {
            qx_printk_level("qx_setup: *** error %d writing bootimage to d=%d, amount=%u, lba=%llx, ptrWr=%p, i=%d\n",
                            (int)rc, (int)pd->num, piece, (unsigned long long)lba, (const void*)src, (int)i);
            continue;
        }
        // Statistics count sectors, hence the shift, and only complete transfers; a piece that
        // needs a second attempt is counted again.
        qx_pdisk_io_stats(QX_PIO_META_WRITE, pd, lba, piece >> pd->addr_shift, 0);
        rc = qx_io_read_sectors(pd, rd, piece, lba);
        if (rc != (int32_t)piece) {
            qx_printk_level("qx_setup: *** error %d reading bootimage from d=%d, amount=%u, lba=%llx, ptrRd=%p, i=%d\n",
                            (int)rc, (int)pd->num, piece, (unsigned long long)lba, (void*)rd, (int)i);
            continue;
        }
        qx_pdisk_io_stats(QX_PIO_META_READ, pd, lba, piece >> pd->addr_shift, 0);
        if (memcmp(src, rd, piece) == 0) {
            if (i) qx_printk_level("qx_setup: bootimage piece at lba=%llx written on attempt %d\n", (unsigned long long)lba, (int)i + 1);
            return true;
        }
        qx_printk_level("qx_setup: *** error %d miscompare bootimage from d=%d, amount=%u, lba=%llx, ptrWr=%p, ptrRd=%p, "
                        "i=%d\n", (int)rc, (int)pd->num, piece, (unsigned long long)lba, (const void*)src, (void*)rd, (int)i);
    }
    return false;
}

// The rest of the image is on stable media before sector 0 names it, and sector 0 before success is told.
// Sector 0 is built again in the image buffer, which half B has taken over since: a member write goes
// only from memory the port can map, and the root's other buffers belong to other writers.
int32_t write_protective_mbr(zid* z, pdisk* pd, uint8_t* image, uint8_t* readback, uint64_t n) {
    // A missing device handle counts as a failed flush, because without the flush nothing shows
    // that the headers and both halves are stable. Sector 0 is left unwritten then.
    if (!pd->dev_handle || qx_wrap_sync_pdisk(pd->dev_handle) != 0) {
        qx_printk_level("qx_setup: *** error flushing the boot image on pdisk[%u] - protective MBR not written\n",
                        (unsigned)pd->num);
        return QX_BOOT_ERR_WRITE_A;
    }
    if (!expand_half(qx_boot_image_a, qx_boot_image_a_bytes, image, pd, "ESP_A")) return QX_BOOT_ERR_EXPAND_A;
    // Only sector 0 of the rebuilt half is written, so the GPT header and entries, back to their
    // template values in the buffer, need no second patch.
    patch_mbr(image, pd, n);
    if (qx_write_boot_chunks(z, pd, 0, image, readback, QX_BOOT_SECTOR_BYTES)) return QX_BOOT_ERR_WRITE_A;
    if (qx_wrap_sync_pdisk(pd->dev_handle) != 0) return QX_BOOT_ERR_WRITE_A;
    // Set only after the second flush, so the in-memory partition type does not announce a GPT
    // whose sector 0 may still be lost.
    pd->part_type[0] = QX_MBR_TYPE_PROTECTIVE;
    return 0;
}

}  // namespace

// Returns the running register without the final inversion. To continue over a further block, pass
// the inverted result as the seed: the inversion on entry then restores the register. For the
// ASCII digits 1 to 9 with seed 0 it returns 0x340BC6D9, and stored_crc gives the familiar
// 0xCBF43926.
uint32_t qx_crc32(uint32_t seed, const uint8_t* bytes, uint32_t length) {
    uint32_t r = ~seed;
    for (uint32_t i = 0; i < length; i++) r = kCrcTable.v[(r ^ bytes[i]) & 0xFF] ^ (r >> 8);
    return r;
}

// The packed form is pairs of a run length and a byte value: 03 41 02 00 expands to 41 41 41 00 00
// and returns 5. Zero means failure or empty input, and the output may be partly filled by then.
uint32_t qx_boot_expand(const uint8_t* packed, uint32_t packed_bytes, uint8_t* out, uint32_t capacity) {
    uint32_t on = 0;
    for (uint32_t i = 0; i + 1 < packed_bytes; i += 2) {
        uint32_t count = packed[i];
        // Since no accepted run exceeds the room left, on never passes capacity and the
        // subtraction cannot wrap.
        if (count == 0 || count > capacity - on) return 0;
        memset(out + on, packed[i + 1], count);
        on += count;
    }
    // The loop stops before an unpaired last byte, so an odd length is rejected here.
    return packed_bytes % 2 ? 0 : on;
}

int32_t qx_create_uuid(uint8_t* uuid) {
    UUID u;
    NTSTATUS s = STATUS_RETRY;
    for (uint32_t call = 0; call < kUuidCalls && s == STATUS_RETRY; call++) {
        s = ExUuidCreate(&u);
        if (s == STATUS_RETRY) qx_printk_level("qx_setup: ExUuidCreate %s\n", uuid_status_name(s));
    }
    // A local-only UUID is accepted too: it is still unique on this computer. Any other status,
    // including retries until the limit, takes the random bytes.
    if (s == STATUS_SUCCESS || s == RPC_NT_UUID_LOCAL_ONLY) {
        memcpy(uuid, &u, kUuidBytes);
    } else {
        for (uint32_t i = 0; i < kUuidBytes; i += kRandomPiece) qx_get_random_bytes(uuid + i, kRandomPiece);
    }
    // The bytes are printed in memory order, so the first three groups appear byte-swapped against
    // the usual text form of a GUID.
    qx_printk_level("qx_setup: ExUuidCreate %s (%Xh): %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n",
                    uuid_status_name(s), (unsigned)s, uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6],
                    uuid[7], uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
    return (int32_t)s;
}

int32_t qx_write_boot_chunks(zid* z, pdisk* pd, uint64_t lba, const uint8_t* source, uint8_t* readback,
                             uint32_t length) {
    (void)z;
    if (length == 0 || pd->secsize == 0) {
        qx_printk_level("qx_setup: *** error while adding EFI boot image to pdisk[%u]: array size = %u sectorsize=%u\n",
                        (unsigned)pd->num, length, (unsigned)pd->secsize);
        return QX_ERROR_GENERIC;
    }
    qx_printk_level("qx_setup: adding EFI boot image to pdisk[%u]: size = %u\n", (unsigned)pd->num, length);
    // A failed piece does not end the loop: the remaining pieces are still tried, and the call
    // fails as a whole. The logged total counts only pieces that compared equal.
    bool all = true;
    uint64_t written = 0;
    for (uint32_t off = 0; off < length;) {
        uint32_t piece = length - off < QX_BOOT_CHUNK_BYTES ? length - off : QX_BOOT_CHUNK_BYTES;
        // Read-back uses the same offset as the source, so that buffer must be at least length
        // bytes long.
        if (write_piece(pd, lba, source + off, readback + off, piece))
            written += piece;
        else
            all = false;
        // The address moves on after a failure as well, keeping it in step with off. Pieces must
        // be whole sectors, or the shift would drop the remainder.
        lba += piece >> pd->addr_shift;
        off += piece;
    }
    qx_printk_level("%s", all ? "qx_setup: EFI boot image written to " : "qx_setup: *** Error writing EFI boot image to ");
    qx_printk_level("pdisk[%u]: bytes written = %llu\n", (unsigned)pd->num, (unsigned long long)written);
    return all ? 0 : QX_ERROR_GENERIC;
}

int32_t qx_write_boot_gpt(zid* z, pdisk* pd) {
    // Tested ahead of check_fit, which would report a zero sector size as a mere mismatch instead
    // of with its own code.
    if (pd->secsize == 0) {
        qx_printk_level("qx_setup: *** error while adding EFI boot image to pdisk[%u]: array size=(%u + %u) sectorsize=%u\n",
                        (unsigned)pd->num, qx_boot_image_a_bytes, qx_boot_image_b_bytes, 0u);
        return QX_BOOT_ERR_NO_SECTOR;
    }
    gpt_place g = {};
    if (int32_t rc = check_fit(pd, &g)) return rc;
    // Both are the root's shared metadata buffers, and their contents are lost here, so no
    // metadata update may be using them meanwhile.
    uint8_t* image = z->ddf_buf;
    uint8_t* readback = z->ddf_update_buf;
    QX_ASSERT(image && readback);  // the bind allocates the metadata buffers before any member is used
    if (!image || !readback) return QX_ERROR_NOMEM;
    if (!expand_half(qx_boot_image_a, qx_boot_image_a_bytes, image, pd, "ESP_A")) return QX_BOOT_ERR_EXPAND_A;
    if (int32_t rc = patch_gpt(image, &g)) return rc;
    // The protective MBR goes last: a member whose sector 0 names a GPT that is not all there is taken
    // for a foreign disk by the next start-up, and its drive is lost with it.
    qx_printk_level("qx_setup: Writing ESP_A pdisk[%u]: lba=%llu size=%u\n", (unsigned)pd->num, 0ull, QX_BOOT_HALF_BYTES);
    if (qx_write_boot_chunks(z, pd, 1, image + g.sector, readback, QX_BOOT_HALF_BYTES - g.sector))
        return QX_BOOT_ERR_WRITE_A;
    // From here the buffer holds the backup header, so the primary one can no longer be written
    // from it.
    make_backup_header(image, g);
    // Covers every sector from last_usable + 1 to n - 1, one more than the entries fill: 33 with
    // the 34-sector tail. The extra one lands on the backup header's place, so the header must be
    // written after this. The source is fixed at image sector 2, where the template's entries have
    // to start.
    uint32_t entries_bytes = (uint32_t)(g.n - g.last_usable - 1) * g.sector;
    if (qx_write_boot_chunks(z, pd, g.last_usable + 1, image + 2 * g.sector, readback, entries_bytes))
        return QX_BOOT_ERR_BACKUP_ENTRIES;
    if (qx_write_boot_chunks(z, pd, g.n - 1, image + g.sector, readback, g.sector)) return QX_BOOT_ERR_BACKUP_HEADER;
    // Replaces half A in the buffer, so everything taken from it except sector 0 must be on the
    // device by now.
    if (!expand_half(qx_boot_image_b, qx_boot_image_b_bytes, image, pd, "ESP_B")) return QX_BOOT_ERR_EXPAND_B;
    uint64_t lba_b = QX_BOOT_HALF_BYTES >> pd->addr_shift;
    qx_printk_level("qx_setup: Writing ESP_B pdisk[%u]: lba=%llu size=%u\n", (unsigned)pd->num, (unsigned long long)lba_b,
                    QX_BOOT_HALF_BYTES);
    if (qx_write_boot_chunks(z, pd, lba_b, image, readback, QX_BOOT_HALF_BYTES)) return QX_BOOT_ERR_WRITE_B;
    return write_protective_mbr(z, pd, image, readback, g.n);
}

int32_t qx_clear_boot_gpt(zid* z, pdisk* pd) {
    gpt_place g = {};
    uint8_t* zeros = z->ddf_buf;
    // check_fit serves here to supply the sector size and device length; a device it refuses is
    // left alone, just as qx_write_boot_gpt leaves it.
    if (!zeros || check_fit(pd, &g) != 0) return QX_ERROR_INVALID;
    memset(zeros, 0, g.sector);
    // Holds the first error only; the other sectors are still cleared after one fails. The entry
    // arrays stay, but no header points to them once both are zero.
    int32_t rc = 0;
    // The protective MBR first: whatever else fails, it never stands over wiped headers. A sector 0 whose
    // read-back failed may still hold it.
    for (uint64_t lba : {uint64_t{0}, uint64_t{1}, g.n - 1}) {
        int32_t w = qx_io_write_sectors(pd, zeros, g.sector, lba);
        if (w != (int32_t)g.sector) {
            qx_printk_level("qx_setup: *** error %d clearing the boot image's partition table on pdisk[%u] at lba=%llx\n",
                            (int)w, (unsigned)pd->num, (unsigned long long)lba);
            // A short write returns a non-negative count, which must not be passed on as if it
            // were an error code.
            if (rc == 0) rc = w < 0 ? w : QX_ERROR_GENERIC;
        }
    }
    if (rc == 0 && (!pd->dev_handle || qx_wrap_sync_pdisk(pd->dev_handle) != 0)) rc = QX_ERROR_GENERIC;
    return rc;
}

bool qx_boot_refused(int32_t rc) {
    // These codes come back only before the first write, so the device is unchanged. A failed
    // expansion of half A is not listed, because write_protective_mbr returns that same code after
    // the rest of the image has been written.
    return rc == QX_BOOT_ERR_NO_SECTOR || rc == QX_BOOT_ERR_TOO_SMALL || rc == QX_BOOT_ERR_SECTOR_SIZE ||
           rc == QX_BOOT_ERR_LAYOUT;
}

int32_t qx_write_capmbr(zid* z, pdisk* pd) {
    uint8_t* image = z->ddf_buf;
    QX_ASSERT(image != nullptr);
    if (!image) return QX_ERROR_NOMEM;
    memset(image, 0, QX_BOOT_HALF_BYTES);
    // Only the type byte of the first entry is set; its start and length stay zero, so the sector
    // carries a partition type without describing an extent.
    image[kMbrEntry0 + kMbrEntryType] = QX_MBR_TYPE_RESERVED;
    image[kMbrBootSig] = 0x55;
    image[kMbrBootSig + 1] = 0xAA;
    int32_t rc = qx_io_write_sectors(pd, image, QX_BOOT_SECTOR_BYTES, 0);
    if (rc == (int32_t)QX_BOOT_SECTOR_BYTES) {
        pd->part_type[0] = QX_MBR_TYPE_RESERVED;
        return 0;
    }
    qx_printk_level("qx_setup: *** error %d writing capmbr image to d=%d, size requested %u, lba=%llx, buf=%p\n", (int)rc,
                    (int)pd->num, QX_BOOT_SECTOR_BYTES, 0ull, (void*)image);
    return rc;
}
