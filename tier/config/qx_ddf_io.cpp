// Metadata sector I/O and the record readers and writers.
#include "qx_ddf_io.h"

#include "qx_cpustat.h"
#include "qx_ddf_init.h"
#include "qx_ddf_layout.h"
#include "qx_ddf_vmap.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_host.h"
#include "qx_malloc.h"

// The staging buffer the readers clamp to is the root's metadata buffer.
static_assert(QX_DDF_STAGING_BYTES == QX_DDF_BUF_BYTES);

namespace {

constexpr uint8_t kEbootResultTaken = 254;  // with QX_EBOOT_EXECUTED, the boot results the root takes over
constexpr uint8_t kOemVendorFirst = 2;      // OEM identity selectors taken over on import
constexpr uint8_t kOemVendorLast = 254;

// Without a root the level is 0, which keeps the detailed messages off.
int32_t display_lvl() { return qx_global_zid ? qx_global_zid->display_lvl : 0; }

// A decoder's result that leaves a copy to use (a CRC error fills it all the same): its counts fit.
bool decoded(int32_t d) { return d > 0 || d == DDF_ERR_CRC; }

// Up to 10 attempts: a busy answer waits 500 ms first, any other failure retries at once. A write the device
// refused (-6) is not tried again; a read is, since it changes nothing and a read error or a namespace not
// yet ready may pass: one failed read of a header must not give a member up. `rc` is the answer of attempt
// `first` - 1 when `first` is not 0 (a batch made it).
template <typename Op>
int32_t with_retries(bool read, Op op, int first = 0, int32_t rc = -1) {
    // A positive count ends the loop even if it is short, so callers must compare it with the size
    // they asked for. A result of 0 counts as a failure and is tried again.
    auto done = [read](int32_t r) { return r > 0 || (r == QX_ERROR_NODEV && !read); };
    if (first > 0 && done(rc)) return rc;
    if (first > 0 && rc == QX_ERROR_BUSY) qx_msleep(QX_DDF_BUSY_WAIT_MS);
    for (int attempt = first; attempt < QX_DDF_IO_ATTEMPTS; attempt++) {
        rc = op();
        if (done(rc)) break;
        // No wait after the last attempt, as nothing follows it. With the 10 attempts and 500 ms
        // given above, a device that stays busy costs 9 waits, 4.5 seconds.
        if (rc == QX_ERROR_BUSY && attempt + 1 < QX_DDF_IO_ATTEMPTS) qx_msleep(QX_DDF_BUSY_WAIT_MS);
    }
    return rc;
}

// Works in bytes: `maxaddr` is the device's size in bytes, and the LBA is shifted up to match.
// This test keeps that shift from losing high bits.
bool beyond_end(const pdisk* pd, uint64_t lba, uint64_t bytes) {
    if (lba > (~0ull >> pd->addr_shift)) return true;
    // Compared without the sum: an LBA from disk near the top would wrap it past the check.
    uint64_t at = lba << pd->addr_shift;
    // The first test makes the subtraction safe from wrapping. With maxaddr 1000, a transfer of
    // 100 bytes at 900 is allowed and one of 101 bytes is not.
    return bytes > pd->maxaddr || at > pd->maxaddr - bytes;
}

// Where a record of the end area lies; the foreign override reads in place for the readers that allow it.
uint64_t place(const zid* z, const pdisk* pd, uint32_t off, bool override_allowed) {
    // With the primary header at 10000, offset 64 and an anchor offset of 8, a record lies at
    // 10056, or at 10064 under the override. The writers that call this pass false, so the
    // override affects reads and not writes.
    uint64_t lba = pd->ddf_prihdr + off;
    if (!(override_allowed && z && z->foreign_override)) lba -= pd->ddf_anchor_offset;
    return lba;
}

// The boot references a member's controller record carries. A record naming the boot drive names its
// boot member with it (none included) and outranks an older record read before it; an older record
// (the drive's bytes all ones) holds only its writer's own reference, taken while the root has none.
void take_boot_refs(zid* z, const ddf_controller* c) {
    // Once a boot drive is known, later members change nothing, so the order in which members are
    // read decides between records that disagree.
    if (qx_ddf_ref_valid(z->boot_tier_ref)) return;
    if (qx_ddf_ref_valid(c->boot_tdisk_ref)) {
        z->boot_tier_ref = c->boot_tdisk_ref;
        // A named drive without a valid boot member clears the reference an older record may have
        // left, so the pair comes from one record.
        z->boot_pdisk_ref = qx_ddf_ref_valid(c->pdisk_ref_boot) ? c->pdisk_ref_boot : QX_NO_REF;
        qx_printk_level("qx_ddf_io: Updated ZID tDisk boot ref to %Xh, pDisk boot ref to %Xh\n", z->boot_tier_ref,
                        z->boot_pdisk_ref);
    } else if (qx_ddf_ref_valid(c->pdisk_ref_boot) && !qx_ddf_ref_valid(z->boot_pdisk_ref)) {
        z->boot_pdisk_ref = c->pdisk_ref_boot;
        qx_printk_level("qx_ddf_io: Updated ZID pDisk boot ref to %Xh\n", c->pdisk_ref_boot);
    }
}

// Chooses the character printed before a section's address in the detailed messages; it has no
// effect on the transfer.
char marker(const zid* z, const pdisk* pd, bool override_allowed) {
    if (override_allowed && z && z->foreign_override) return '_';
    if (pd->foreign && pd->ddf_anchor_offset == 0) return '_';
    return ' ';
}

// Reads `len` sectors of a record into the staging buffer, clamped to the buffer. The byte count read
// on success (and the count in *bytes), or a negative code after accounting and its message.
int32_t read_record(pdisk* pd, uint8_t* buffer, uint64_t lba, uint32_t len, const char* short_msg, uint32_t* bytes) {
    // The division below needs a sector size other than zero.
    if (pd->secsize == 0) return QX_ERROR_INVALID;
    uint32_t max_len = QX_DDF_STAGING_BYTES / pd->secsize;
    if (len > max_len) {
        qx_printk_level("*** warning, requested DDF record length %x exceeded buf size - limiting to %d bytes\n", len,
                        (int)QX_DDF_STAGING_BYTES);
        len = max_len;
    }
    // The same size qx_io_read_metadata works out: it raises a small request to one DDF sector, so
    // the result must be compared with the raised size. One 512-byte sector on a member with
    // 4096-byte DDF sectors is read as 4096 bytes.
    uint32_t want = (uint32_t)pd->secsize * len;
    if (want < pd->ddf_secsize) want = pd->ddf_secsize;
    if (want > QX_DDF_STAGING_BYTES) return QX_ERROR_INVALID;  // a DDF sector larger than the buffer
    memset(buffer, 0, want);
    int32_t rc = qx_io_read_metadata(pd, buffer, lba, len);
    if (rc < 0) {
        // Counted as a read (last argument 0); write_record passes 1 for a write.
        qx_error_count_io(nullptr, pd, rc, 0);
        return rc;
    }
    // A short transfer is refused, since the rest of the buffer holds the zeros stored above and
    // not the record.
    if ((uint32_t)rc != want) {
        qx_printk_level("%s", short_msg);
        return QX_ERROR_INVALID;
    }
    *bytes = want;
    return rc;
}

// Reads a record and decodes it (decode(bytes) into *d), reading it again while the decoder finds its bytes
// unsound (a CRC error, a malformed record): a flip on the way (the transfer, a cache) must not give a
// member's metadata up. What is still unsound after the last read is judged as read. The read's result.
// `sound(d)` may ask more of the bytes than the decoder does.
template <typename Decode, typename Sound>
int32_t read_sound(pdisk* pd, uint8_t* buffer, uint64_t lba, uint32_t len, const char* short_msg, uint32_t* bytes,
                   int32_t* d, Decode decode, Sound sound) {
    int32_t rc = 0;
    for (uint32_t read = 0; read < QX_DDF_HEADER_READS; read++) {
        rc = read_record(pd, buffer, lba, len, short_msg, bytes);
        // A failed transfer ends the loop at once: qx_io_read_metadata has already made its own
        // attempts. The repeats here are for reads that arrive with bad bytes.
        if (rc < 0) return rc;
        *d = decode(*bytes);
        if (sound(*d)) break;
    }
    return rc;
}

// The usual form, in which a decoder result of zero or more is sound enough.
template <typename Decode>
int32_t read_sound(pdisk* pd, uint8_t* buffer, uint64_t lba, uint32_t len, const char* short_msg, uint32_t* bytes,
                   int32_t* d, Decode decode) {
    return read_sound(pd, buffer, lba, len, short_msg, bytes, d, decode, [](int32_t r) { return r >= 0; });
}

bool all_bytes(const uint8_t* b, uint32_t n, uint8_t value) {
    for (uint32_t i = 0; i < n; i++)
        if (b[i] != value) return false;
    return true;
}

// Every slot of the VD config area holds a record or is blank (as written empty, or never written): a slot
// whose signature a flip changed would read as empty and drop its tier device.
bool vdconfig_slots_sound(const uint8_t* b, uint32_t bytes, uint32_t count) {
    // A slot is examined when it lies wholly within the bytes read. The product is widened so that
    // a large index cannot wrap it, and slots past the count the member's header gives are not
    // judged.
    for (uint32_t i = 0; i < count && i < DDF_VDCONFIG_MAX && (uint64_t)(i + 1) * DDF_VDCONFIG_BYTES <= bytes; i++) {
        const uint8_t* slot = b + i * DDF_VDCONFIG_BYTES;
        if (ddf_be32(slot) != DDF_VDCONFIG_SIG && !all_bytes(slot, DDF_VDCONFIG_BYTES, 0xFF) &&
            !all_bytes(slot, DDF_VDCONFIG_BYTES, 0))
            return false;
    }
    return true;
}

// The verdict of a decode: CRC errors (and a VS log without its signature) are ignored or abort by the
// member's switch; a record the decoder refused as malformed always aborts.
int32_t decode_verdict(pdisk* pd, int32_t rc, const char* crc_line) {
    // Counts and zero pass through unchanged. After a CRC error the member's load_on_crc_error
    // decides: 0 turns the error into 0, so the caller goes on with what was decoded, and other
    // values turn it into QX_ERROR_INVALID. `crc_line` is a format that receives the error code.
    if (rc >= 0) return rc;
    if (rc == DDF_ERR_CRC || rc == -1) {
        // Counted whether or not the error is then ignored, so the member's tally also shows the
        // errors it was allowed to load with.
        pd->ddf_crc++;
        qx_printk_level(crc_line, rc);
        if (pd->load_on_crc_error == 0) {
            qx_printk_level("Ignoring\n");
            return 0;
        }
        qx_printk_level("Aborting\n");
        return QX_ERROR_INVALID;
    }
    qx_printk_level("qx_ddf: *** error %d, malformed record on pdisk[%d]\n", rc, pd->num);
    pd->ddf_errors++;
    return QX_ERROR_INVALID;
}

// The common end of the writers: it limits the length, writes, and turns a short write into an
// error. On success it returns the byte count. `short_fmt` is a format that receives the count
// written and then the count expected.
int32_t write_record(pdisk* pd, const uint8_t* buffer, uint64_t lba, uint32_t len, const char* short_fmt) {
    if (pd->secsize == 0) return QX_ERROR_INVALID;
    // Multiplied in 64 bits, because a large length from disk could wrap a 32-bit product and pass
    // the test.
    if ((uint64_t)len * pd->secsize > QX_DDF_STAGING_BYTES) {
        // A length read from disk may exceed the staging buffer the record was built in.
        qx_printk_level("*** warning, requested DDF record length %x exceeded buf size - limiting to %d bytes\n", len,
                        (int)QX_DDF_STAGING_BYTES);
        len = QX_DDF_STAGING_BYTES / pd->secsize;
    }
    int32_t rc = qx_io_write_metadata(pd, buffer, lba, len);
    if (rc < 0) {
        qx_error_count_io(nullptr, pd, rc, 1);
        return rc;
    }
    uint32_t want = (uint32_t)pd->secsize * len;
    // Follows the raise in qx_io_write_metadata. The buffer must therefore hold at least one DDF
    // sector, even when the record's own length is smaller.
    if (want < pd->ddf_secsize) want = pd->ddf_secsize;
    if ((uint32_t)rc != want) {
        qx_printk_level(short_fmt, rc, (int)want);
        return QX_ERROR_INVALID;
    }
    return rc;
}

// Lets the readers and writers refuse a null member and an unused slot in one test. It has to come
// first in their conditions, before the member is used.
bool absent(const pdisk* pd) { return !pd || pd->status == QX_PD_UNUSED; }

// Whether the sector opens with the signature of one of the DDF sections this engine writes.
bool holds_ddf_section(const uint8_t* sector) {
    // Read big-endian, as the signatures are compared elsewhere in this file, whatever the byte
    // order of the machine.
    const uint32_t sig = ddf_be32(sector);
    for (uint32_t s : {DDF_ANCHOR_SIG, DDF_PRIMARY_SIG, DDF_CONTROLLER_SIG, DDF_PDDATA_SIG, DDF_PDRECORDS_SIG,
                       DDF_VDRECORDS_SIG, DDF_VDCONFIG_SIG, DDF_VSLOG_SIG})
        if (sig == s) return true;
    return false;
}

}  // namespace

// ---- sector routines ---------------------------------------------------------------------------------

int32_t qx_io_read_metadata(pdisk* pd, void* buffer, uint64_t lba, uint32_t count) {
    if (!pd || !buffer) {
        qx_printk_level("*** read sector error - bad buffer (%p) or pdisk pointer (%p)\n", buffer, (void*)pd);
        return QX_ERROR_INVALID;
    }
    // Metadata transfers are held between the primary header and the device's end, so a wrong
    // offset cannot reach the data below. A member in vmapcnt_off_mode is excused from the lower
    // limit but not from the upper one.
    if ((!pd->vmapcnt_off_mode && lba < pd->ddf_prihdr) || lba >= pd->raw_size) {
        qx_printk_level("qx_io: *** metadata read error pdisk[%d] size %llx - DDF lba %llx < prihdr lba %llx\n", pd->num,
                        (unsigned long long)pd->raw_size, (unsigned long long)lba, (unsigned long long)pd->ddf_prihdr);
        return QX_ERROR_METADATA_GUARD;
    }
    // Formed in 64 bits so that a large count cannot wrap. A request smaller than a DDF sector is
    // raised to one, so the caller's buffer must have room for ddf_secsize bytes even when `count`
    // is 1.
    uint64_t s64 = (uint64_t)pd->secsize * count;
    if (s64 < pd->ddf_secsize) s64 = pd->ddf_secsize;
    int32_t rc;
    // The result comes back as a signed 32-bit byte count, so sizes above 7FFFFFFFh are refused
    // together with those past the device's end.
    if (s64 > 0x7FFFFFFFull || beyond_end(pd, lba, s64)) {
        qx_printk_level("qx_io: *** error, attempt to read lba beyond end of pdisk[%d]: req %llu+%u, max %llu, shift %d\n",
                        pd->num, (unsigned long long)lba, (uint32_t)s64, (unsigned long long)pd->maxaddr,
                        (int)pd->addr_shift);
        rc = QX_ERROR_METADATA_GUARD;
    } else {
        uint32_t s = (uint32_t)s64;
        rc = with_retries(true, [&] { return qx_block_read(pd->dev_handle, lba, buffer, s); });
    }
    // Reported here, but a short count is still returned as it is: judging it is left to the
    // caller.
    if (rc != (int32_t)s64) qx_printk_level("*** DDF read size %d error\n", rc);
    // Runs for failed and refused requests too. The length is turned into device sectors: 4096
    // bytes with a shift of 9 count as 8.
    qx_pdisk_io_stats(QX_PIO_META_READ, pd, lba, (uint32_t)(s64 >> pd->addr_shift), 0);
    return rc;
}

int32_t qx_io_write_metadata(pdisk* pd, const void* buffer, uint64_t lba, uint32_t count) {
    if (!pd || !buffer) {
        qx_printk_level("*** write sector error - bad buffer (%p) or pdisk pointer (%p)\n", buffer, (const void*)pd);
        return QX_ERROR_NOMEM;
    }
    // The same limits as for reads. For a write they stand between a wrong address and the user's
    // data.
    if ((!pd->vmapcnt_off_mode && lba < pd->ddf_prihdr) || lba >= pd->raw_size) {
        qx_printk_level("qx_io: *** metadata write error pdisk[%d] size %llx - DDF lba %llx < prihdr lba %llx\n",
                        pd->num, (unsigned long long)pd->raw_size, (unsigned long long)lba,
                        (unsigned long long)pd->ddf_prihdr);
        return QX_ERROR_METADATA_GUARD;
    }
    uint64_t s64 = (uint64_t)pd->secsize * count;
    // Here the raise means that bytes behind a short record are written as well, so the buffer
    // must hold defined contents up to ddf_secsize.
    if (s64 < pd->ddf_secsize) s64 = pd->ddf_secsize;
    int32_t rc;
    if (s64 > 0x7FFFFFFFull || beyond_end(pd, lba, s64)) {
        qx_printk_level("qx_io: *** error, sector write error lba beyond end of pdisk[%d]: req %llu+%u, max %llu\n",
                        pd->num, (unsigned long long)lba, (uint32_t)s64, (unsigned long long)pd->maxaddr);
        rc = QX_ERROR_METADATA_GUARD;
    } else {
        uint32_t s = (uint32_t)s64;
        // Passing false means that a write the device refused with QX_ERROR_NODEV is not repeated.
        rc = with_retries(false, [&] { return qx_block_write(pd->dev_handle, lba, buffer, s); });
    }
    if (rc != (int32_t)s64) {
        qx_printk_level("qx_io: *** error %d, d=%d, size requested %u, lba=%llx, buf=%p\n", rc, pd->num, (uint32_t)s64,
                        (unsigned long long)lba, buffer);
        // A short write counts as failed just like an error. The tally belongs to the member and
        // is kept apart from the statistics below.
        qx_stat_add(pd->md_wr_failed, 1);
    }
    qx_pdisk_io_stats(QX_PIO_META_WRITE, pd, lba, (uint32_t)(s64 >> pd->addr_shift), 0);
    return rc;
}

// The plain form, without the limits of the metadata area: it checks the device's end alone. It
// does not raise small sizes to a DDF sector and records no statistics, so callers such as
// qx_ddf_read_counters do that accounting themselves.
int32_t qx_io_read_sectors(pdisk* pd, void* buffer, uint32_t bytes, uint64_t lba) {
    if (!pd || !buffer) {
        qx_printk_level("*** read sector error - bad buffer (%p) or pdisk pointer (%p)\n", buffer, (void*)pd);
        return QX_ERROR_INVALID;
    }
    if (beyond_end(pd, lba, bytes)) {
        qx_printk_level("qx_io: *** error, attempt to read lba beyond end of pdisk[%d]: req %llu+%u, max %llu, shift %d\n",
                        pd->num, (unsigned long long)lba, bytes, (unsigned long long)pd->maxaddr, (int)pd->addr_shift);
        return QX_ERROR_METADATA_GUARD;
    }
    return with_retries(true, [&] { return qx_block_read(pd->dev_handle, lba, buffer, bytes); });
}

// Like qx_io_read_sectors, this may write below the primary header, so the caller answers for the
// address. qx_ddf_write_counter_log uses it after its own check of the layout.
int32_t qx_io_write_sectors(pdisk* pd, const void* buffer, uint32_t bytes, uint64_t lba) {
    if (!pd || !buffer) {
        qx_printk_level("*** write sector error - bad buffer (%p) or pdisk pointer (%p)\n", buffer, (const void*)pd);
        return QX_ERROR_NOMEM;
    }
    if (beyond_end(pd, lba, bytes)) {
        qx_printk_level("qx_io: *** error, sector write error lba beyond end of pdisk[%d]: req %llu+%u, max %llu\n",
                        pd->num, (unsigned long long)lba, bytes, (unsigned long long)pd->maxaddr);
        return QX_ERROR_METADATA_GUARD;
    }
    return with_retries(false, [&] { return qx_block_write(pd->dev_handle, lba, buffer, bytes); });
}

// Returns how many leading pieces went through whole, and leaves a result in each piece. If the
// third of five pieces fails for good the answer is 2, although the fourth and fifth may have been
// transferred in the batch. After a short answer the pieces past that count must be taken as
// undefined.
uint32_t qx_io_transfer_batch(pdisk* pd, qx_block_piece* pieces, uint32_t count, bool write) {
    QX_ASSERT(pieces != nullptr || count == 0);
    if (!pd || !pieces) return 0;
    // What the one-at-a-time routines would refuse stops the batch there: only the pieces before it go out.
    uint32_t issue = 0;
    while (issue < count && pieces[issue].buffer && !beyond_end(pd, pieces[issue].lba, pieces[issue].bytes)) issue++;
    if (issue < count && pieces[issue].buffer)
        qx_printk_level("qx_io: *** error, attempt to transfer lba beyond end of pdisk[%d]: req %llu+%u, max %llu\n",
                        pd->num, (unsigned long long)pieces[issue].lba, pieces[issue].bytes,
                        (unsigned long long)pd->maxaddr);
    // Pieces behind the refused one get an error even when they are sound themselves, so that a
    // result left from earlier use is not read as this transfer's.
    for (uint32_t i = issue; i < count; i++)
        pieces[i].result = pieces[i].buffer ? QX_ERROR_METADATA_GUARD : QX_ERROR_INVALID;
    if (issue > 0) {
        if (write)
            qx_block_write_batch(pd->dev_handle, pieces, issue);
        else
            qx_block_read_batch(pd->dev_handle, pieces, issue);
    }
    // The batch was every piece's first attempt; a failed piece gets the rest alone, in order, and the first
    // that still fails ends the transfer (what follows it is not tried again).
    uint32_t whole = 0;
    // The last argument pair of with_retries hands over the batch's answer as attempt 0, so a
    // piece that succeeded is not issued again.
    while (whole < issue) {
        qx_block_piece& p = pieces[whole];
        p.result = with_retries(
            !write, [&] { return write ? qx_block_write(pd->dev_handle, p.lba, p.buffer, p.bytes)
                               : qx_block_read(pd->dev_handle, p.lba, p.buffer, p.bytes); },
            1, p.result);
        // A positive but short count is not retried; it ends the run here.
        if (p.result != (int32_t)p.bytes) break;
        whole++;
    }
    return whole;
}

// ---- readers -------------------------------------------------------------------------------------------

namespace {

// One sector of the anchor's search, decoded into *anchor (*d the decoder's result): read again while its
// bytes are neither blank nor a sound anchor, so that one flipped read neither passes a member's anchor
// by (the member then taken for blank) nor brings it up from bytes that fail their CRC. The read's result.
int32_t read_anchor_sector(pdisk* pd, uint8_t* buffer, uint64_t lba, ddf_header* anchor, int32_t* d) {
    int32_t rc = 0;
    for (uint32_t read = 0; read < QX_DDF_HEADER_READS; read++) {
        // Both are cleared before each read, so that a short or failed read does not leave the
        // previous sector's anchor to be found.
        memset(buffer, 0, pd->ddf_secsize);
        memset(anchor, 0, sizeof *anchor);
        rc = qx_io_read_metadata(pd, buffer, lba, 1);
        // *d is not set on this path, so the caller gives it a value first.
        if (rc < 0 || (uint32_t)rc != pd->ddf_secsize) return rc;
        *d = ddf_get_header(buffer, (uint32_t)rc, anchor);
        // The signature is tested as well as the decoder's result, because a sector can decode
        // without being an anchor.
        bool sound = anchor->signature == DDF_ANCHOR_SIG && *d != DDF_ERR_CRC && *d != -1;
        // A sector of zeros is accepted as blank after one read. A sector with other contents that
        // is no sound anchor is read QX_DDF_HEADER_READS times, which makes a search through old
        // data slower.
        if (sound || all_bytes(buffer, (uint32_t)rc, 0)) break;
    }
    return rc;
}

}  // namespace

// Searches downward from the expected place, up to 64 sectors, and leaves what it finds in the
// root's anchor copy. A result of 0 covers both an anchor found and a search that read its sectors
// and met none; the signature in the copy tells the two apart. A negative result means that the
// search could not be trusted or the anchor cannot be used.
int32_t qx_ddf_read_anchor(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_anchor || pd->ddf_secsize == 0) return QX_ERROR_INVALID;
    // The sector goes into the caller's buffer whole, so it has to fit the staging size.
    if (pd->ddf_secsize > QX_DDF_STAGING_BYTES) return QX_ERROR_INVALID;
    ddf_header* anchor = static_cast<ddf_header*>(z->ddf_anchor);
    uint64_t lba = pd->ddf_anchor;
    // The foreign override searches from the recorded place; otherwise the member's anchor offset
    // is taken off, as place() does for the records.
    if (!z->foreign_override) lba -= pd->ddf_anchor_offset;
    int32_t remembered = 0;
    int32_t unreadable = 0;  // the first sector of the search that could not be read
    bool found = false;
    for (int i = 0; i < 64; i++, lba--) {
        if (display_lvl() > 0)
            qx_printk_level("      Reading anchor @ 0x%llx, size=%d, off=%x, sbs=%d\n", (unsigned long long)lba,
                            (int)pd->ddf_secsize, pd->ddf_anchor_offset, (int)pd->secsize);
        int32_t d = 0;
        int32_t rc = read_anchor_sector(pd, buffer, lba, anchor, &d);
        if (rc < 0) {
            // The anchor may lie further down; but a member whose search met a sector it could not read and
            // found none is not taken for a blank one (the anchor may be the sector that failed).
            qx_error_count_io(nullptr, pd, rc, 0);
            // The first failure is kept, not the last: it lies nearest to where the anchor was
            // expected.
            if (unreadable == 0) unreadable = rc;
            // A guard refusal ends the search, since going further down cannot bring the address
            // back above the lower limit. The test for sector 0 keeps the decrement from wrapping
            // to the top of the address range.
            if (rc == QX_ERROR_METADATA_GUARD || lba == 0) break;
            continue;
        }
        if ((uint32_t)rc != pd->ddf_secsize) {
            qx_printk_level("*** pdisk[%d] DDF read size error - Anchor @ sector 0x%llx\n", pd->num,
                            (unsigned long long)lba);
            return QX_ERROR_INVALID;
        }
        // Cleared for each sector, so that a CRC error met on the way is not charged to the anchor
        // found further down.
        remembered = 0;
        // Counted when the header address looks set. An anchor without one is reported below as
        // not initialised, which says more than its CRC would.
        if (d == DDF_ERR_CRC && anchor->pri_hdr_lba != 0 && anchor->pri_hdr_lba != ~0ull) {
            pd->ddf_crc++;
            remembered = DDF_ERR_CRC;
        }
        if (anchor->signature == DDF_ANCHOR_SIG) {
            found = true;
            break;
        }
        if (lba == 0) break;
    }
    // Zero when the sectors could be read; otherwise the first read error, so that a failing
    // member is not taken for a blank one.
    if (!found) return unreadable;
    if (display_lvl() > 0) {
        qx_printk_level("qx_ddf: Found DDF Anchor Header @ sector 0x%llx (0x%llx) => %d\n", (unsigned long long)lba,
                        (unsigned long long)(lba << pd->addr_shift), remembered);
        qx_printk_level("        Signature: 0x%x\n", anchor->signature);
        qx_printk_level("        PriHdr: 0x%llx\n", (unsigned long long)anchor->pri_hdr_lba);
        qx_printk_level("        SecHdr: 0x%llx\n", (unsigned long long)anchor->sec_hdr_lba);
    }
    // These are the values of an anchor that was prepared but not yet tied to a member;
    // qx_ddf_init_headers stores all ones.
    if (anchor->pri_hdr_lba == 0 || anchor->pri_hdr_lba == ~0ull) {
        qx_printk_level("qx_ddf_io: Anchor Signature Detected in p%d Last Sector, but not fully initialized\n", pd->num);
        return remembered;
    }
    // Checked here because the address comes from disk and the later reads are placed relative to
    // it.
    if (anchor->pri_hdr_lba >= pd->raw_size) {
        qx_printk_level("qx_ddf: *** DDF anchor error on pdisk[%d], primary header lba 0x%llx points past end of disk\n",
                        pd->num, (unsigned long long)anchor->pri_hdr_lba);
        return QX_ERROR_METADATA_GUARD;
    }
    // A damaged anchor is still used if its signature and address hold up: the error is counted
    // and logged, and the result is 0. The primary header has checks of its own.
    if (remembered == DDF_ERR_CRC) qx_printk_level("*** DDF CRC error on pdisk[%d] - Anchor\n", pd->num);
    return 0;
}

// Reads the member's primary header into the root's copy. The member must have its ddf_prihdr set,
// which comes from the anchor, so qx_ddf_read_anchor goes first.
int32_t qx_ddf_read_header(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_primary_hdr) return QX_ERROR_INVALID;
    ddf_header* h = static_cast<ddf_header*>(z->ddf_primary_hdr);
    uint64_t lba = place(z, pd, 0, true);
    int32_t d = 0;
    // The header is the member's only way to its records: bytes that fail their signature or CRC are read
    // again, so that a flip on the way (the transfer, a cache) does not give the member up. What is still
    // bad after the last read is judged as read.
    for (uint32_t read = 0; read < QX_DDF_HEADER_READS; read++) {
        // Cleared for each read, so the signature test below cannot pass on what an earlier read
        // left.
        memset(h, 0, sizeof *h);
        uint32_t bytes = 0;
        // One DDF sector, counted in device sectors: a shift of 3 asks for 8 sectors, 4096 bytes
        // at 512 each.
        int32_t rc = read_record(pd, buffer, lba, 1u << pd->ddf_sectsize_shift,
                                 "*** DDF read size error - Pri Header\n", &bytes);
        if (rc < 0) return rc;
        // read_record accepts what it asked for; this also requires that to be exactly one DDF
        // sector, which fails if the shift and the sector sizes of the member disagree.
        if ((uint32_t)rc != pd->ddf_secsize) {
            qx_printk_level("*** DDF read size error - Pri Header\n");
            return QX_ERROR_INVALID;
        }
        d = ddf_get_header(buffer, bytes, h);
        if (h->signature == DDF_PRIMARY_SIG && d != DDF_ERR_CRC && d != -1) break;
    }
    if (display_lvl() > 0) {
        qx_printk_level("     %cDDF Primary Header @ sector 0x%llx (0x%llx) => %d\n", marker(z, pd, true),
                        (unsigned long long)lba, (unsigned long long)(lba << pd->addr_shift), d);
        qx_printk_level("        Signature: 0x%x\n", h->signature);
        qx_printk_level("        PD Data: %u @ 0x%x\n", h->physical_data_len, h->physical_data);
        qx_printk_level("        PD Records: %u @ 0x%x\n", h->physical_record_len, h->physical_record);
    }
    // Tested before the verdict, because decode_verdict may ignore a CRC error by the member's
    // switch. A sector that is not a primary header at all must not pass that way, as the section
    // addresses would be taken from it.
    if (h->signature != DDF_PRIMARY_SIG) {
        qx_printk_level("qx_ddf: *** error, Pri Header signature error 0x%x\n", h->signature);
        return QX_ERROR_INVALID;
    }
    return decode_verdict(pd, d, "*** DDF read error %d (CRC) - Pri Header: ");
}

// Besides decoding the record, this carries identity, boot references, reserved size, page size
// and preferences from it into the root and the member. The root's values are shared, so members
// read later can replace the ones that are not protected by a test of their own.
int32_t qx_ddf_read_controller(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_controller) return QX_ERROR_INVALID;
    ddf_controller* c = static_cast<ddf_controller*>(z->ddf_controller);
    memset(c, 0, sizeof *c);
    uint64_t lba = place(z, pd, pd->ctrl_off, true);
    uint32_t bytes = 0;
    int32_t d = 0;
    // The member's foreign mark goes to the decoder as well, so it has to be settled before this
    // call.
    int32_t rc = read_sound(pd, buffer, lba, pd->ctrl_len, "*** DDF read size error - Controller\n", &bytes, &d,
                            [&](uint32_t n) { return ddf_get_controller(buffer, n, c, pd->foreign); });
    if (rc < 0) return rc;
    if (display_lvl() > 0)
        qx_printk_level("     %cDDF Controller @ sector 0x%llx (0x%llx) => %d\n", marker(z, pd, true),
                        (unsigned long long)lba, (unsigned long long)(lba << pd->addr_shift), d);
    // A malformed record is left out, and so is one of another vendor. A CRC error does not stop
    // the import here; whether the member is then used follows from the verdict at the end.
    if (d != DDF_ERR_INVAL && c->vendor_id == DDF_VENDOR_ID) {
        // Selectors 0, 1 and 255 leave the root's identity as it is.
        if (c->oem_vendor >= kOemVendorFirst && c->oem_vendor <= kOemVendorLast) {
            z->oem_byte0 = c->oem_byte0;
            z->oem_vendor = c->oem_vendor;
            z->oem_word = c->oem_word;
            z->oem_half = c->oem_half;
            if (display_lvl() > 0) qx_printk_level("qx_ddf_io: Updated OEM info to vendor %u\n", c->oem_vendor);
        }
        if (c->subvendor_id != DDF_VENDOR_ID) {
            // Another maker's identity: the root shows it from now on.
            z->oem_vendor_id[0] = c->subvendor_id;
            z->oem_vendor_id[1] = c->subdevice_id;
            qx_copy_blank_padded(c->product, z->product, sizeof c->product, sizeof z->product);
            if (c->subvendor_id == 0xFFFF) {
                qx_copy_blank_padded(c->vendor, z->vendor, sizeof c->vendor, sizeof z->vendor);
                qx_printk_level("qx_ddf_io: Updated OEM info to vendor %.8s %.16s\n", z->vendor, z->product);
            } else if (c->subvendor_id == 0x6D2B) {
                qx_copy_blank_padded("VQN", z->vendor, 3, sizeof z->vendor);
                qx_printk_level("qx_ddf_io: Updated OEM info to vendor %.8s %.16s\n", z->vendor, z->product);
            } else {
                qx_printk_level("qx_ddf_io: Updated OEM info to vendor %Xh %.16s\n", c->subvendor_id, z->product);
            }
        }
        take_boot_refs(z, c);
        // The three excluded values leave the member's reserved size unchanged. Others are bytes
        // and are turned into sectors: 10000000h with a shift of 9 gives 80000h, or 524288
        // sectors.
        if (c->rsvd_meta_bytes != 0 && c->rsvd_meta_bytes != 0x45454545u && c->rsvd_meta_bytes != 0x80000000u) {
            pd->rsvd_meta_size = c->rsvd_meta_bytes >> pd->addr_shift;
            if (display_lvl() > 0)
                qx_printk_level("qx_ddf_io: Updated pdisk[%d] metadata reserved size to %Xh (%d) sectors (bytes=0x%x)\n",
                                pd->num, pd->rsvd_meta_size, (int)pd->rsvd_meta_size, c->rsvd_meta_bytes);
        }
        // Works like the reserved size, with its own list of values that change nothing; 400000h
        // is one of them. A page of 200000h bytes with a shift of 9 gives 4096 sectors.
        if (c->page_bytes != 0 && c->page_bytes != 0xFFFFFFFFu && c->page_bytes != 0x45454545u && c->page_bytes != 0x400000u) {
            pd->page_sectors = c->page_bytes >> pd->addr_shift;
            qx_printk_level("qx_ddf_io: Updated pdisk[%d] default pagesize to %Xh (%d)\n", pd->num, pd->page_sectors,
                            (int)pd->page_sectors);
        }
        // Other results in the record leave the root's state alone.
        if (c->eboot_result == kEbootResultTaken || c->eboot_result == QX_EBOOT_EXECUTED) {
            z->eboot_state = c->eboot_result;
            qx_printk_level("qx_ddf_io: Detected eboot result: %u (%x)\n", c->eboot_result, c->eboot_result);
        }
        // Taken over as recorded, without a check. When the record is written again, pref_or_none
        // brings 0 and all ones to one form.
        pd->secondary_pref[0] = c->secondary_pref[0];
        pd->secondary_pref[1] = c->secondary_pref[1];
        qx_printk_level("qx_ddf_io: pdisk[%u] import secondary prefs = [%Xh, %Xh]\n", pd->num, c->secondary_pref[0],
                        c->secondary_pref[1]);
    }
    return decode_verdict(pd, d, "*** DDF read error %d (CRC) - Controller: ");
}

// The header goes to the root's copy and the entries to the caller's array, which must have room
// for DDF_MAX_PD_ENTRIES. The root's copy is reused for the next member, so its counts have to be
// used before then.
int32_t qx_ddf_read_pd_records(zid* z, pdisk* pd, uint8_t* buffer, ddf_pd_entry* entries) {
    if (absent(pd) || !buffer || !z || !z->ddf_pd_record || !entries) return QX_ERROR_INVALID;
    if (pd->ddf_secsize == 0) {
        qx_printk_level("qx_ddf: *** error, pdisk[%d] ddf_sectsize=%u\n", pd->num, pd->ddf_secsize);
        return QX_ERROR_INVALID;
    }
    ddf_section_header* h = static_cast<ddf_section_header*>(z->ddf_pd_record);
    memset(h, 0, sizeof *h);
    uint64_t lba = place(z, pd, pd->pdrec_off, true);
    uint32_t bytes = 0;
    int32_t d = 0;
    int32_t rc = read_sound(pd, buffer, lba, pd->pdrec_len, "*** DDF read size error - PD records and entries\n", &bytes,
                            &d, [&](uint32_t n) { return ddf_get_pdrecords(buffer, n, h, entries); });
    if (rc < 0) return rc;
    // Code that walks the entries relies on the header's counts, so they are asserted for a CRC
    // error too, which may be ignored and the copy used.
    QX_ASSERT(!decoded(d) || ddf_section_fits(h, DDF_MAX_PD_ENTRIES));
    // Same outcome as decode_verdict, with a message of its own. As both codes are dealt with
    // here, the empty format passed below is not printed.
    if (d == DDF_ERR_CRC || d == -1) {
        pd->ddf_crc++;
        qx_printk_level("*** DDF read error (CRC) - PDisk records\n");
        return pd->load_on_crc_error ? QX_ERROR_INVALID : 0;
    }
    return decode_verdict(pd, d, "");
}

// Follows the PD records' path, with tier device entries and room for DDF_MAX_VD_ENTRIES in the
// caller's array.
int32_t qx_ddf_read_vd_records(zid* z, pdisk* pd, uint8_t* buffer, ddf_vd_entry* entries) {
    if (absent(pd) || !buffer || !z || !z->ddf_vd_record || !entries) return QX_ERROR_INVALID;
    if (pd->ddf_secsize == 0) {
        qx_printk_level("qx_ddf: *** error, pdisk[%d] ddf_sectsize=%u\n", pd->num, pd->ddf_secsize);
        return QX_ERROR_INVALID;
    }
    ddf_section_header* h = static_cast<ddf_section_header*>(z->ddf_vd_record);
    memset(h, 0, sizeof *h);
    uint64_t lba = place(z, pd, pd->vdrec_off, true);
    uint32_t bytes = 0;
    int32_t d = 0;
    int32_t rc = read_sound(pd, buffer, lba, pd->vdrec_len, "*** DDF read size error - VD records and entries\n", &bytes,
                            &d, [&](uint32_t n) { return ddf_get_vdrecords(buffer, n, h, entries); });
    if (rc < 0) return rc;
    QX_ASSERT(!decoded(d) || ddf_section_fits(h, DDF_MAX_VD_ENTRIES));
    if (display_lvl() > 0)
        qx_printk_level("     %cDDF VD Record @ sector 0x%llx (0x%llx) => %d\n", marker(z, pd, true),
                        (unsigned long long)lba, (unsigned long long)(lba << pd->addr_shift), d);
    return decode_verdict(pd, d, "*** DDF read error %d (CRC) - VDisk records: ");
}

// Reads the configuration records of the tier devices this member belongs to, as an array of up to
// DDF_VDCONFIG_MAX records in the root's copy. The count of slots comes from the member, so its
// primary header must have been taken in first.
int32_t qx_ddf_read_vd_config(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_vdconfig_record) return QX_ERROR_INVALID;
    ddf_vdconfig_record* t = static_cast<ddf_vdconfig_record*>(z->ddf_vdconfig_record);
    uint64_t lba = place(z, pd, pd->vdcfg_off, true);
    if (pd->configrecord_len == 0) {
        qx_printk_level("qx_ddf: *** zero priheader configrecord length\n");
        return QX_ERROR_INVALID;
    }
    uint32_t bytes = 0;
    int32_t d = 0;
    // Asks more than the other readers do: a slot whose signature was damaged decodes as empty
    // without an error, so the raw slots are checked as well and the area read again. `bytes` is
    // set by the read before this test looks at it. If the slots still look wrong after the last
    // read, the decoder's result stands.
    int32_t rc = read_sound(
        pd, buffer, lba, pd->vdcfg_len, "qx_ddf: *** DDF read size error - VD config record\n", &bytes, &d,
        [&](uint32_t n) { return ddf_get_vdconfig(buffer, n, t, pd->vdcfg_count); },
        [&](int32_t r) { return r >= 0 && vdconfig_slots_sound(buffer, bytes, pd->vdcfg_count); });
    if (rc < 0) return rc;
    // Slots without the signature are empty and are not held to the limits.
    for (uint32_t i = 0; decoded(d) && i < DDF_VDCONFIG_MAX; i++)
        QX_ASSERT(t[i].signature != DDF_VDCONFIG_SIG || ddf_vdconfig_fits(&t[i]));
    if (display_lvl() > 0)
        qx_printk_level("     %cDDF VD Config @ sector 0x%llx (0x%llx) => %d\n", marker(z, pd, true),
                        (unsigned long long)lba, (unsigned long long)(lba << pd->addr_shift), d);
    return decode_verdict(pd, d, "*** DDF read error %d (CRC) - Vdisk Cfg: ");
}

// Reads the member's own data record, through the same steps as the controller record but without
// taking values over into the root or the member.
int32_t qx_ddf_read_pddata(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_pd_data) return QX_ERROR_INVALID;
    ddf_pd_data* p = static_cast<ddf_pd_data*>(z->ddf_pd_data);
    memset(p, 0, sizeof *p);
    uint64_t lba = place(z, pd, pd->pddata_off, true);
    if (display_lvl() > 0)
        qx_printk_level("qx_ddf_io: Reading PD data @ 0x%llx, size=%d, off=%x\n", (unsigned long long)lba,
                        (int)pd->pddata_len, pd->pddata_off);
    uint32_t bytes = 0;
    int32_t d = 0;
    int32_t rc = read_sound(pd, buffer, lba, pd->pddata_len, "*** DDF read size error - PD data\n", &bytes, &d,
                            [&](uint32_t n) { return ddf_get_pddata(buffer, n, p); });
    if (rc < 0) return rc;
    if (display_lvl() > 0)
        qx_printk_level("      DDF PD Data @ sector 0x%llx (0x%llx) => %d\n", (unsigned long long)lba,
                        (unsigned long long)(lba << pd->addr_shift), d);
    return decode_verdict(pd, d, "*** DDF read error %d (CRC) - PDData: ");
}

// Fills the root's log header and the caller's drive entries. The address is formed without the
// foreign override, unlike the other sections, so the member's anchor offset is taken off in both
// cases.
int32_t qx_ddf_read_vslog(zid* z, pdisk* pd, uint8_t* buffer, tdentry* entries) {
    if (absent(pd) || !buffer || !z || !z->ddf_vslog || !entries) return QX_ERROR_INVALID;
    ddf_vslog* h = static_cast<ddf_vslog*>(z->ddf_vslog);
    memset(h, 0, sizeof *h);
    uint64_t lba = place(z, pd, pd->vslog_off, false);
    uint32_t bytes = 0;
    int32_t d = 0;
    int32_t rc = read_sound(pd, buffer, lba, pd->vslog_len, "*** DDF read size error - VS log\n", &bytes, &d,
                            [&](uint32_t n) { return ddf_get_vslog(buffer, n, h, entries); });
    if (rc < 0) return rc;
    QX_ASSERT(!decoded(d) || ddf_vslog_fits(h, entries));
    if (display_lvl() > 0)
        qx_printk_level("      DDF VS Log @ sector 0x%llx (0x%llx) => %d\n", (unsigned long long)lba,
                        (unsigned long long)(lba << pd->addr_shift), d);
    return decode_verdict(pd, d, "*** DDF read error %d (CRC) - Vendor Spf Log: ");
}

// The counter record lies at an address of its own, ddf_cnt, not at an offset from the primary
// header, so neither place() nor the metadata routines are used. `copy` is cleared first and holds
// zeros on the paths that do not decode a record.
int32_t qx_ddf_read_counters(pdisk* pd, qx_cnt_log* copy, uint8_t* buffer) {
    if (absent(pd) || !copy || !buffer) return QX_ERROR_INVALID;
    uint64_t want = (uint64_t)pd->cnt_len * pd->secsize;
    if (want > QX_DDF_STAGING_BYTES) want = QX_DDF_STAGING_BYTES;  // the length came from disk
    memset(buffer, 0, (size_t)want);
    memset(copy, 0, sizeof *copy);
    int32_t rc = qx_io_read_sectors(pd, buffer, (uint32_t)want, pd->ddf_cnt);
    if (rc < 0) {
        qx_error_count_io(nullptr, pd, rc, 0);
        return rc;
    }
    // A short read is logged and its count returned with `copy` still zero, so a caller that needs
    // the counters has to look at the count and not just at its sign.
    if ((uint64_t)rc == want) {
        qx_pdisk_io_stats(QX_PIO_VMAP_READ, pd, pd->ddf_cnt, pd->cnt_len, 0);
        // A member that left a drive puts its own records where the drive's counter record was; until its
        // anchor says so, the place still reads as the drive's. A section of ours there is no counter record.
        if (holds_ddf_section(buffer)) {
            qx_printk_level("qx_ddf_io: *** error, pdisk[%d] holds a DDF section (%08Xh) where its counter record "
                            "belongs @ sector 0x%llx\n", (int)pd->num, ddf_be32(buffer), (unsigned long long)pd->ddf_cnt);
            // A code of its own, so the caller can tell a record that has moved from a device that
            // failed.
            return QX_DDF_ERR_CNT_MOVED;
        }
        // A record that cannot be decoded gives zero counters and not an error: the byte count is
        // still returned.
        if (ddf_get_counters(buffer, (uint32_t)want, copy) < 0) memset(copy, 0, sizeof *copy);
    } else {
        qx_printk_level("qx_ddf_io: *** error, size %d != %u\n", rc, (uint32_t)want);
    }
    return rc;
}

// ---- writers ---------------------------------------------------------------------------------------------

int32_t qx_ddf_write_anchor(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_anchor) return QX_ERROR_INVALID;
    // Both addresses are checked before the copy is serialised, although the write goes to
    // anchor2_lba.
    if (pd->ddf_anchor > pd->raw_size) {
        qx_printk_level("qx_ddf: *** error, DDF Anchor LBA %llx out of range\n", (unsigned long long)pd->ddf_anchor);
        return QX_ERROR_INVALID;
    }
    if (pd->anchor2_lba > pd->raw_size) {
        qx_printk_level("qx_ddf: *** error, DDF Anchor2 LBA %llx out of range\n", (unsigned long long)pd->anchor2_lba);
        return QX_ERROR_INVALID;
    }
    // The anchor copy must have been set up for this member, for instance by qx_ddf_init_anchor,
    // because it carries the address of the member's primary header.
    ddf_serialize_header(static_cast<ddf_header*>(z->ddf_anchor), buffer);
    uint64_t lba = pd->anchor2_lba - pd->ddf_anchor_offset;
    // One DDF sector in device sectors, as for the primary header.
    int32_t rc = write_record(pd, buffer, lba, 1u << pd->ddf_sectsize_shift, "*** warning failed writing DDF Anchor rc=%d\n");
    if (rc >= 0 && display_lvl() > 0)
        qx_printk_level("      DDF Anchor2 @ sector 0x%llx (0x%llx) => %d\n", (unsigned long long)lba,
                        (unsigned long long)(lba << pd->addr_shift), rc);
    return rc;
}

// Writes the root's primary header copy, which must describe this member: its section offsets are
// what later readers find the records by.
int32_t qx_ddf_write_header(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_primary_hdr) return QX_ERROR_INVALID;
    // Zero and all ones are the unset forms. The first would send the header towards the start of
    // the device, the second past its end.
    if (pd->ddf_prihdr == 0 || pd->ddf_prihdr == ~0ull) {
        qx_printk_level("qx_ddf: *** error, DDF Header not initialized\n");
        return QX_ERROR_INVALID;
    }
    ddf_serialize_header(static_cast<ddf_header*>(z->ddf_primary_hdr), buffer);
    uint64_t lba = pd->ddf_prihdr - pd->ddf_anchor_offset;
    int32_t rc = write_record(pd, buffer, lba, 1u << pd->ddf_sectsize_shift,
                              "qx_ddf: *** failed writing DDF Header rc=%d vs. %d\n");
    if (rc >= 0 && display_lvl() > 0)
        qx_printk_level("      DDF PriHeader @ sector 0x%llx (0x%llx) => %d\n", (unsigned long long)lba,
                        (unsigned long long)(lba << pd->addr_shift), rc);
    return rc;
}

int32_t qx_ddf_write_controller(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_controller) return QX_ERROR_INVALID;
    uint64_t span = (uint64_t)pd->ctrl_len * pd->secsize;
    // The span is at least the size of the record being built and at most the buffer. Filling it
    // with 0xFF first means that the part of the section behind the record goes out as 0xFF and
    // not as what the buffer last held.
    if (span < DDF_CONTROLLER_BYTES) span = DDF_CONTROLLER_BYTES;
    if (span > QX_DDF_STAGING_BYTES) span = QX_DDF_STAGING_BYTES;
    memset(buffer, 0xFF, (size_t)span);
    ddf_serialize_ctlr_data(static_cast<ddf_controller*>(z->ddf_controller), buffer);
    return write_record(pd, buffer, place(z, pd, pd->ctrl_off, false), pd->ctrl_len,
                        "*** failed writing DDF Controller rc=%d bs=%d\n");
}

// Writes the header copy and the caller's entries as one section. The assertion comes before
// serialising, because the header's counts must match the room there is for entries.
int32_t qx_ddf_write_pd_records(zid* z, pdisk* pd, uint8_t* buffer, const ddf_pd_entry* entries) {
    if (absent(pd) || !buffer || !z || !z->ddf_pd_record || !entries) return QX_ERROR_INVALID;
    QX_ASSERT(ddf_section_fits(static_cast<ddf_section_header*>(z->ddf_pd_record), DDF_MAX_PD_ENTRIES));
    ddf_serialize_pdrecords(static_cast<ddf_section_header*>(z->ddf_pd_record), entries, buffer);
    return write_record(pd, buffer, place(z, pd, pd->pdrec_off, false), pd->pdrec_len,
                        "qx_ddf_io: *** error, failed writing DDF PD Records rc=%d\n");
}

// As for the PD records: the root's header copy must be filled and its counts fit before this is
// called.
int32_t qx_ddf_write_vd_records(zid* z, pdisk* pd, uint8_t* buffer, const ddf_vd_entry* entries) {
    if (absent(pd) || !buffer || !z || !z->ddf_vd_record || !entries) return QX_ERROR_INVALID;
    QX_ASSERT(ddf_section_fits(static_cast<ddf_section_header*>(z->ddf_vd_record), DDF_MAX_VD_ENTRIES));
    ddf_serialize_vdrecords(static_cast<ddf_section_header*>(z->ddf_vd_record), entries, buffer);
    return write_record(pd, buffer, place(z, pd, pd->vdrec_off, false), pd->vdrec_len,
                        "*** failed writing DDF VD Records\n");
}

int32_t qx_ddf_write_pddata(zid* z, pdisk* pd, uint8_t* buffer) {
    if (absent(pd) || !buffer || !z || !z->ddf_pd_data) return QX_ERROR_INVALID;
    // Despite its name, this serialiser takes the PD data copy; the controller record goes through
    // ddf_serialize_ctlr_data.
    ddf_serialize_controller(static_cast<ddf_pd_data*>(z->ddf_pd_data), buffer);
    return write_record(pd, buffer, place(z, pd, pd->pddata_off, false), pd->pddata_len,
                        "*** failed writing DDF PD Data rc=%d\n");
}

// The entries have to be filled by then, since the assertion looks at them together with the
// header.
int32_t qx_ddf_write_vslog(zid* z, pdisk* pd, uint8_t* buffer, const tdentry* entries) {
    if (absent(pd) || !buffer || !z || !z->ddf_vslog || !entries) return QX_ERROR_INVALID;
    QX_ASSERT(ddf_vslog_fits(static_cast<ddf_vslog*>(z->ddf_vslog), entries));
    ddf_serialize_vslog(static_cast<ddf_vslog*>(z->ddf_vslog), entries, buffer);
    return write_record(pd, buffer, place(z, pd, pd->vslog_off, false), pd->vslog_len,
                        "*** failed writing DDF VS Records rc=%d\n");
}

// Builds the record in the root's metadata buffer, overwriting what is there, so `copy` must not
// lie in that buffer. Unlike the other record writers it returns 0 on success, not a byte count.
int32_t qx_ddf_write_counter_log(zid* z, pdisk* pd, const qx_cnt_log* copy) {
    if (absent(pd) || !z || !copy) return QX_ERROR_INVALID;
    // The counters belong to a drive, so a member without one has no place for them. The unset
    // number is tested as a value of its own, beside the negative ones.
    if (pd->tnum == (int32_t)QX_NONE || pd->tnum < 0) {
        qx_printk_level("qx_ddf: *** error, no tdisk configured on this drive - not writing counter metadata\n");
        return QX_ERROR_INVALID;
    }
    uint32_t want = (uint32_t)pd->secsize * pd->cnt_len;
    if (want < pd->ddf_secsize)
        qx_printk_level("qx_ddf: *** error, write cnt log req size %d is less than the raw sector size %d\n", (int)want,
                        (int)pd->ddf_secsize);
    // The area must hold a whole record and must not exceed the buffer. Here a length that is too
    // large is refused, where write_record would shorten it.
    if (want < DDF_CNT_BYTES || want > QX_DDF_STAGING_BYTES || !z->ddf_buf) return QX_ERROR_INVALID;
    // The member's layout is checked before the write, because qx_io_write_sectors does not keep
    // it inside the metadata area.
    if (!qx_ddf_vmap_fits(pd)) return QX_ERROR_METADATA_GUARD;
    qx_printk_level("qx_ddf_io: cnt setup: lba=%lld (0x%llx) lba_len=%d len=%d bytes\n", (long long)pd->ddf_cnt,
                    (unsigned long long)pd->ddf_cnt, (int)pd->cnt_len, (int)want);
    // The area may be longer than the record; the rest is written as 0xFF.
    memset(z->ddf_buf, 0xFF, want);
    ddf_serialize_counters(copy, z->ddf_buf);
    int32_t rc = qx_io_write_sectors(pd, z->ddf_buf, want, pd->ddf_cnt);
    if (rc < 0) {
        qx_printk_level("qx_ddf: *** error %d writing stats metadata on p%d, t%d\n", rc, pd->num, (int)pd->tnum);
        qx_error_count_io(nullptr, pd, rc, 1);
        return rc;
    }
    if ((uint32_t)rc != want) {
        qx_printk_level("qx_ddf: *** error writing stats metadata on p%d, t%d\n", pd->num, (int)pd->tnum);
        return QX_ERROR_INVALID;
    }
    qx_pdisk_io_stats(QX_PIO_VMAP_WRITE, pd, pd->ddf_cnt, pd->cnt_len, 0);
    return 0;
}

// ---- helpers ------------------------------------------------------------------------------------------

namespace {
// Prints a field that need not be terminated. At most 8 blanks and 24 characters are used, which
// with the terminator fit the two arrays. Bytes outside 20h to 7Eh are shown as dots, so that
// damaged text from disk cannot disturb the log.
void print_bounded(uint32_t indent, const char* label, const uint8_t* bytes, uint32_t n) {
    char text[32];
    uint32_t i = 0;
    for (; i < indent && i < 8; i++) text[i] = ' ';
    char shown[25];
    for (uint32_t k = 0; k < n && k < 24; k++) shown[k] = (bytes[k] >= 0x20 && bytes[k] <= 0x7E) ? (char)bytes[k] : '.';
    shown[n < 24 ? n : 24] = 0;
    text[i] = 0;
    qx_printk("%s%s: %s\n", text, label, shown);
}
}  // namespace

void qx_ddf_print_guid(uint32_t indent, const uint8_t* guid) { print_bounded(indent, "GUID", guid, 24); }

void qx_ddf_print_rev(uint32_t indent, const char* rev) {
    print_bounded(indent, "REV", reinterpret_cast<const uint8_t*>(rev), 8);
}

// Returns the index of the one entry with this reference, QX_DDF_PD_REF_NONE if there is none, or
// QX_DDF_REF_DUPLICATE if there are several. The special values share the return type with the
// index, so callers must test for them before indexing.
uint32_t qx_ddf_dup_pd_ref(const ddf_pd_entry* entries, uint32_t ref, uint32_t count) {
    if (!qx_ddf_ref_valid(ref)) return QX_DDF_PD_REF_NONE;
    // The count may come from a record on disk, so it is cut to the size of the array.
    if (count > DDF_MAX_PD_ENTRIES) count = DDF_MAX_PD_ENTRIES;
    int32_t first = -1;
    uint32_t dups = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (entries[i].ref != ref) continue;
        if (first < 0) {
            first = (int32_t)i;
        } else {
            // Counts matches after the first: a reference at indexes 2, 5 and 9 gives 2
            // duplicates.
            dups++;
            qx_printk_level("qx_ddf: *** error %d duplicate(s), found at index %d, maxpd=%d\n", (int)dups, (int)i,
                            (int)count);
        }
    }
    if (first < 0) {
        qx_printk_level("* No match found in PD records for ref %x\n", ref);
        return QX_DDF_PD_REF_NONE;
    }
    if (dups) {
        qx_printk_level("qx_ddf: *** error %d duplicates found in PD records, first one at index %d\n", (int)dups, first);
        return QX_DDF_REF_DUPLICATE;
    }
    return (uint32_t)first;
}

// The same search within the member list of one tier device. It goes through the whole array and
// not just the recorded member count; qx_ddf_init_vdconfig stores all ones in the slots behind the
// last member.
uint32_t qx_ddf_dup_vd_seq_ref(const ddf_vdconfig_record* r, uint32_t ref) {
    if (!qx_ddf_ref_valid(ref)) return QX_DDF_SEQ_REF_NONE;
    int32_t first = -1;
    uint32_t dups = 0;
    for (uint32_t i = 0; i < DDF_MAX_PRIMARY_ELEMENTS; i++) {
        if (r->member_ref[i] != ref) continue;
        if (first < 0)
            first = (int32_t)i;
        else
            dups++;
    }
    if (first < 0) {
        qx_printk_level("No match found in VD seq records for ref %x\n", ref);
        return QX_DDF_SEQ_REF_NONE;
    }
    if (dups) {
        qx_printk_level("qx_ddf: *** error %d duplicates found in VD seq records, first one at index %d\n", (int)dups,
                        first);
        return QX_DDF_REF_DUPLICATE;
    }
    return (uint32_t)first;
}

// ---- writers that build from engine records ---------------------------------------------------------

int32_t qx_ddf_write_vd_config(zid* z, pdisk* pd, uint8_t* buffer) {
    // The records are built from the engine's tables, not from what was last read. `buffer` must
    // have room for DDF_VDCONFIG_MAX slots, as the loop writes by slot before a length is checked.
    if (absent(pd) || !buffer || !z || !z->ddf_vdconfig_record || !z->vdisks) return QX_ERROR_INVALID;
    if (pd->configrecord_len == 0) {
        qx_printk_level("qx_ddf: *** error, pdisk ddf_ptr.configrecord_len is zero\n");
        return QX_ERROR_INVALID;
    }
    ddf_vdconfig_record* copy = static_cast<ddf_vdconfig_record*>(z->ddf_vdconfig_record);
    for (uint32_t slot = 0; slot < DDF_VDCONFIG_MAX; slot++) {
        uint8_t* out = buffer + slot * DDF_VDCONFIG_BYTES;
        uint32_t v = pd->vnum[slot];
        if (v == QX_NONE) {
            // A blank slot is all ones, one of the forms vdconfig_slots_sound accepts when the
            // area is read back.
            memset(out, 0xFF, DDF_VDCONFIG_BYTES);
            continue;
        }
        if (v >= QX_MAX_VDISKS) {
            qx_printk_level("qx_ddf: *** error bad vnum %d in pdisk's vnum[%d]\n", (int)v, (int)slot);
            continue;
        }
        vdisk* vd = &z->vdisks[v];
        // qx_ddf_init_vdconfig expects a record filled with ones. The one copy serves the slots in
        // turn, so it is also refilled to keep the previous tier device's values out.
        memset(copy, 0xFF, sizeof *copy);
        qx_ddf_init_vdconfig(vd, copy);
        int32_t pos = qx_vdisk_member_index(vd, pd->ref);
        // The size used on this very member, so the records of one tier device can differ between
        // its members. A member not listed in the tier device gets 0.
        copy->extent_size = (pos >= 0 && pos < (int32_t)QX_MAX_VDISK_MEMBERS) ? vd->disk_size[pos] : 0;
        // A record the import would refuse must not be written: its tier device has 1 to 16 members.
        QX_ASSERT(ddf_vdconfig_fits(copy));
        ddf_serialize_vdconfig(copy, out);
    }
    uint64_t lba = place(z, pd, pd->vdcfg_off, false);
    int32_t rc = write_record(pd, buffer, lba, pd->vdcfg_len, "*** failed writing DDF VD Config Records\n");
    if (rc >= 0 && display_lvl() > 0)
        qx_printk_level("        DDF VD config [%d] @ sector 0x%llx (0x%llx) => %d\n", 0, (unsigned long long)lba,
                        (unsigned long long)(lba << pd->addr_shift), rc);
    return rc;
}

// Builds the counter record from the member's drive and passes it on. It goes through its
// serialised form and back into a structure, so that the hibernation range can be set before
// qx_ddf_write_counter_log serialises it for the disk.
int32_t qx_ddf_write_counters(zid* z, pdisk* pd) {
    if (absent(pd) || !z || !z->tdisks) return QX_ERROR_INVALID;
    if (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) {
        qx_printk_level("qx_ddf: *** error, no tdisk configured on this drive - not writing counter metadata\n");
        return QX_ERROR_INVALID;
    }
    uint8_t record[DDF_CNT_BYTES];
    // Sets the history area to a known value, which qx_ddf_serialize_counters keeps if the drive's
    // history ring cannot be read.
    memset(record, 0xFF, sizeof record);
    qx_cpustat_fold(&z->tdisks[pd->tnum]);  // the record shows what host I/O has counted so far
    // Must follow the folding above, or the record would miss what has been counted since the last
    // one.
    qx_ddf_serialize_counters(&z->tdisks[pd->tnum], record);
    qx_cnt_log copy;
    ddf_get_counters(record, sizeof record, &copy);
    copy.hiber_start_lba = z->hiber_start_lba;  // the root's, whatever the drive's record held
    copy.hiber_end_lba = z->hiber_end_lba;
    // The history area of a drive without a sound ring keeps what the record held: 0xFF.
    return qx_ddf_write_counter_log(z, pd, &copy);
}

int32_t qx_ddf_write_vmaps(zid* z, pdisk* pd) {
    if (absent(pd) || !z) return QX_ERROR_INVALID;
    if (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS) {
        qx_printk_level("qx_ddf: *** error, no tdisk configured on this drive - not writing vmap metadata\n");
        return QX_ERROR_INVALID;
    }
    // The switch is a choice and not a failure, so the answer is 0. A caller cannot tell from it
    // that the page maps on disk are unchanged.
    if (z->vmap_ddf_update_disable) {
        qx_printk_level("qx_ddf: ** warning global DDF vmap update turned OFF - vmaps NOT updated on d=%u\n", pd->num);
        return 0;
    }
    // The particular error is reduced to QX_ERROR_INVALID; callers learn that the write failed,
    // not why.
    if (qx_ddf_write_vmap(z, pd) < 0) {
        qx_printk_level("qx_ddf: *** error. failed writing DDF page maps on p=%d\n", pd->num);
        return QX_ERROR_INVALID;
    }
    qx_printk_level("qx_ddf: DDF VS/TD vmaps updated on tDisk[%d] @ sector 0x%llx (0x%llx) => %d\n", (int)pd->tnum,
                    (unsigned long long)pd->ddf_vmap_lba, (unsigned long long)(pd->ddf_vmap_lba << pd->addr_shift), 0);
    return 0;
}

// ---- identifiers and references -------------------------------------------------------------------------

void qx_ddf_new_vdisk_guid(uint8_t* guid, uint32_t vnum) {
    zid* z = qx_global_zid;
    qx_make_ddf_guid(z, guid);
    // Without a table or with a number outside it there is nothing to compare with, and the
    // identifier stays as generated.
    if (vnum >= QX_MAX_VDISKS || !z || !z->vdisks) return;
    // The stored reference (the GUID's last word) is the one tested: the text's zero padding makes 0 likely,
    // and a bump must not land on another device's reference.
    for (int round = 0; round < 256; round++) {
        uint32_t ref = qx_ddf_guid_ref(guid);
        bool taken = ref == 0 || ref == QX_NO_REF;
        // The slot the identifier is meant for is left out, so a reference it already holds does
        // not count as taken.
        for (uint32_t v = 0; v < QX_MAX_VDISKS && !taken; v++) taken = v != vnum && z->vdisks[v].vref == ref;
        if (!taken) return;
        // The last byte is the lowest of the big-endian reference, so this moves the reference on
        // by one. It wraps within the byte without a carry: 303030FFh is followed by 30303000h.
        // The 256 rounds try each value of that byte once.
        guid[23]++;
    }
}

// Reads back what qx_ddf_fill_pd_entry writes. Type 5022h with state 1 gives a configured member
// of device type 5; the same type with state 0 gives a returning one. With neither bit set the
// status becomes 0.
void qx_ddf_import_pd_state(const ddf_pd_entry* e, pdisk* pd) {
    if (!e || !pd) return;
    bool configured = e->type & 2, online = e->state & 1;
    pd->status = configured && online ? QX_PD_CONFIGURED : configured ? QX_PD_RETURNING : online ? QX_PD_INITIALISED : 0;
    pd->ddf_type = e->type >> 12;
    pd->scsi_type = (uint8_t)(e->type >> 12);
    pd->ddf_state = e->state;
    // Uses the reserved size the member has at this moment, which qx_ddf_read_controller may
    // change, so that record should be read first.
    pd->free_size = pd->raw_size - pd->rsvd_meta_size;
    // The legacy mark is taken from an entry with the member's own reference and when none is set
    // yet; an entry without the bit does not clear it.
    if ((e->type & 32) && e->ref == pd->ref && pd->legacy == 0) pd->legacy = 1;
}

// Tells whether a drive's record names this reference: 1 if one tier does, 0 if neither. Both
// tiers naming the same device is an error and not a count of 2.
int32_t qx_ddf_ref_in_record(tdisk* td, uint32_t ref) {
    if (!td || !qx_ddf_ref_valid(ref)) return QX_ERROR_INVALID;
    int32_t n = (td->vdisks_found[0] == ref) + (td->vdisks_found[1] == ref);
    return n > 1 ? QX_ERROR_INVALID : n;
}

// How many drives carry this reference, as 0 or 1; several give an error, because the reference
// would no longer pick out one drive. A missing table and an invalid reference share the code
// QX_ERROR_NOROOT.
int32_t qx_ddf_tdisk_ref_used(zid* z, uint32_t ref) {
    if (!z || !z->tdisks || !qx_ddf_ref_valid(ref)) return QX_ERROR_NOROOT;
    int32_t n = 0;
    for (uint32_t t = 0; t < QX_MAX_TDISKS; t++) n += z->tdisks[t].tref == ref;
    return n > 1 ? QX_ERROR_INVALID : n;
}

// Works on entries still in their on-disk form, 64 bytes apart with the GUID at the start, and
// compares the GUID's last word. Returns the index of the single match; no match and several
// matches both give an error. The buffer must hold the full DDF_MAX_VD_ENTRIES entries.
int32_t qx_ddf_ref_count_raw_vd(const uint8_t* entries, uint32_t ref) {
    if (!entries || !qx_ddf_ref_valid(ref)) return QX_ERROR_INVALID;
    int32_t found = -1, n = 0;
    for (uint32_t k = 0; k < DDF_MAX_VD_ENTRIES; k++) {
        if (qx_ddf_guid_ref(entries + 64 * k) == ref) {
            found = (int32_t)k;
            n++;
        }
    }
    return n == 1 ? found : QX_ERROR_INVALID;
}

// The tier device counterpart of qx_ddf_tdisk_ref_used. It returns a count of 0 or 1, not an index
// as the raw search above does.
int32_t qx_ddf_ref_count_vdisks(zid* z, uint32_t ref) {
    if (!z || !z->vdisks || !qx_ddf_ref_valid(ref)) return QX_ERROR_INVALID;
    int32_t n = 0;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; v++) n += z->vdisks[v].vref == ref;
    return n > 1 ? QX_ERROR_INVALID : n;
}

// Compares a member's list of members with those the root knows, and returns how many are missing.
// It goes through the full array and skips unused entries by their reference, so `entries` must
// have DDF_MAX_PD_ENTRIES initialised entries. Missing ones are logged at every display level.
uint32_t qx_ddf_print_pd_entries(zid* z, const ddf_pd_entry* entries, uint32_t pnum) {
    if (!z || !entries) return 0;
    if (display_lvl() > 0) qx_printk_level("  PD entries pDisk[%d]:\n", (int)pnum);
    uint32_t missing = 0;
    for (uint32_t k = 0; k < DDF_MAX_PD_ENTRIES; k++) {
        uint32_t ref = entries[k].ref;
        if (ref == DDF_NO_REF) continue;
        bool known = false;
        for (uint32_t i = 0; i < QX_MAX_PDISKS && !known; i++) known = z->pd_order[i] == ref;
        if (!known) {
            qx_printk_level("qx_ddf: *** pdref %Xh missing from system\n", ref);
            missing++;
        }
    }
    return missing;
}
