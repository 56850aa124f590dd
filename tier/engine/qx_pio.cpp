// Promote page I/O (see qx_pio.h).
#include "qx_pio.h"

#include <cstring>

#include "qx_ddf_io.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_host.h"
#include "qx_remap.h"

uint32_t qx_pr_io_page_bytes(tdisk* td) { return (uint32_t)td->sector_size * td->pagesize; }

namespace {

// First member sector the promoter must not reach: the data area ends where the metadata begins.
uint64_t data_end(pdisk* pd) {
    uint64_t end = pd->ddf_prihdr ? pd->ddf_prihdr : pd->raw_size;
    if (pd->last_lba != 0 && pd->last_lba + 1 < end) end = pd->last_lba + 1;
    return end;
}

uint32_t chunk_bytes(tdisk* td, pdisk* pd, uint32_t left) {
    uint32_t c = left;
    if (td->max_transfer_size && td->max_transfer_size < c) c = td->max_transfer_size;
    if (pd->max_transfer_size && pd->max_transfer_size < c) c = pd->max_transfer_size;
    uint32_t ss = pd->secsize ? pd->secsize : QX_DEFAULT_SECTOR_BYTES;
    c -= c % ss;  // whole sectors; a largest transfer below one sector moves one sector
    if (c == 0) c = ss < left ? ss : left;
    return c;
}

// Pieces of a page in flight together: a 4 MiB page in pieces of the default 128 KiB goes in one batch.
constexpr uint32_t kBatchPieces = 32;

// The next pieces of a page from `done`, up to a batch; false when a piece would leave the data area (the
// pieces before it are planned).
bool plan_batch(tdisk* td, pdisk* pd, uint64_t lba, uint8_t* buffer, uint32_t done, qx_block_piece* pieces,
                uint32_t* n) {
    uint32_t P = qx_pr_io_page_bytes(td);
    *n = 0;
    while (*n < kBatchPieces && done < P) {
        uint32_t chunk = chunk_bytes(td, pd, P - done);  // the last chunk is what is left
        uint64_t sectors = chunk >> pd->addr_shift;
        if (lba < pd->first_lba || lba + sectors > data_end(pd)) return false;
        pieces[(*n)++] = {lba, buffer + done, chunk, 0};
        done += chunk;
        lba += sectors;
    }
    return true;
}

// A page in batches of pieces sent together, each batch waited for before the next: the device overlaps
// the pieces' access time and moves their data one after another. Nothing orders the pieces of a batch;
// the page is stable only after the caller's barrier, as before. A failed or short piece ends the page at
// it (pieces after it in its batch may have landed too: the step fails all the same).
template <bool Write>
int32_t page_io(tdisk* td, pdisk* pd, uint64_t lba, uint8_t* buffer, uint32_t tier) {
    uint32_t P = qx_pr_io_page_bytes(td);
    if (P == 0) return 0;
    uint32_t done = 0;
    int32_t last = 0;
    while (done < P) {
        qx_block_piece pieces[kBatchPieces];
        uint32_t n = 0;
        bool in_range = plan_batch(td, pd, lba, buffer, done, pieces, &n);
        uint32_t whole = qx_io_transfer_batch(pd, pieces, n, Write);
        for (uint32_t i = 0; i < n; i++) {
            const qx_block_piece& p = pieces[i];
            if (p.result > 0)
                qx_pdisk_io_stats(Write ? QX_PIO_PROMOTE_WRITE : QX_PIO_PROMOTE_READ, pd, p.lba,
                                  (uint32_t)((uint32_t)p.result >> pd->addr_shift), tier);
            if (td->debug >= 3)
                qx_printk_level(Write ? "qx_pr_io: promote write %d @ pdisk[%d]:0x%llx -> %d\n"
                                      : "promote read %d @ pdisk[%d]:0x%llx -> %d\n",
                                (int)p.bytes, (int)pd->num, (unsigned long long)p.lba, (int)p.result);
        }
        for (uint32_t i = 0; i < whole; i++) {
            done += pieces[i].bytes;
            lba += pieces[i].bytes >> pd->addr_shift;
        }
        if (whole < n) {
            last = pieces[whole].result;
            if (last > 0) done += (uint32_t)last;  // a short piece: what it moved counts, nothing after it
            break;
        }
        if (!in_range) {
            qx_printk_level("qx_pr_io: *** error, out of range request\n");
            last = QX_PIO_RANGE;
            break;
        }
        last = n > 0 ? pieces[n - 1].result : 0;
    }
    if (last < 0) {
        // Counted once per failed page, with the device's own error (the read result below is generic).
        if (last != QX_PIO_RANGE) qx_error_count_io(td, pd, last, Write ? 1 : 0);
        if (Write) {
            qx_printk_level("qx_pr_io: *** error in promote tDisk[%d] disk[%d] write: %d\n", (int)td->num, (int)pd->num,
                            (int)last);
            return last;
        }
        qx_printk_level("qx_pr_io: *** error in promote tDisk[%d] disk[%d] read: %d\n", (int)td->num, (int)pd->num,
                        (int)last);
        return QX_ERROR_INVALID;
    }
    if (done != P)
        qx_printk_level(Write ? "qx_pr_io: *** error partial promote pdisk[%d] write: %d/%u @%llx\n"
                              : "qx_pr_io: *** error partial promote disk%d read: %d/%u @%llx\n",
                        (int)pd->num, (int)done, P, (unsigned long long)lba);
    return (int32_t)done;
}

vdisk* tier_vdisk(zid* z, tdisk* td, uint32_t tier) {
    if (tier > 1 || td->vdiskmap[tier] >= QX_MAX_VDISKS) return nullptr;
    return &z->vdisks[td->vdiskmap[tier]];
}

uint64_t page_stride(tdisk* td, vdisk* vd) {
    return (((uint64_t)td->pagesize) << vd->lba_shift) << vd->addr_shift;
}

template <bool Write>
int32_t buf_io(zid* z, tdisk* td, uint64_t offset, uint8_t* buffer, uint32_t tier) {
    if (!z || !td || !buffer) return QX_PIO_NO_MEMBER;
    vdisk* vd = tier_vdisk(z, td, tier);
    if (!vd) return QX_PIO_NO_MEMBER;
    uint32_t P = qx_pr_io_page_bytes(td);
    if (vd->mode == QX_VD_RAM || vd->mode == QX_VD_RAM237) {
        // A RAM tier device holds its pages in its own memory.
        if (!vd->ram_buf || offset + P > vd->maxaddr) return QX_PIO_NO_MEMBER;
        if (Write)
            memcpy(vd->ram_buf + offset, buffer, P);
        else
            memcpy(buffer, vd->ram_buf + offset, P);
        if (td->debug >= 3)
            qx_printk_level(Write ? "qx_pr_io: promote write %u @ vdisk[%d]:0x%llx -> %d\n"
                                  : "qx_pr_io: promote read %u @ vdisk[%d]:0x%llx -> %d\n",
                            P, (int)vd->num, (unsigned long long)offset, (int)P);
        return (int32_t)P;
    }
    uint64_t stride = page_stride(td, vd);
    if (stride == 0) {
        qx_printk_level("qx_pr_io: *** promote error, zero page size: vdisk[%d] => p=%u\n", (int)vd->num, 0u);
        return QX_PIO_ZERO_UNIT;
    }
    if (offset % stride != 0) return QX_ERROR_INVALID;  // whole pages only
    uint32_t vp = (uint32_t)(offset / stride);
    uint32_t copies = (Write && vd->mode == QX_VD_MIRROR) ? vd->nump : 1;
    if (copies == 0 || copies > QX_MAX_VDISK_MEMBERS) copies = 1;
    int32_t result = 0;
    for (uint32_t c = 0; c < copies; c++) {
        pdisk* pd = nullptr;
        uint64_t lba = 0;
        int32_t rc = qx_vdisk_page_member(z, td, vd, vp, c, &pd, &lba);
        if (rc != 0) {
            qx_printk_level(Write ? "qx_pr_io: *** error, bad vdisk[%d] mode %d during promote write_buf\n"
                                  : "qx_pr_io: *** error, bad vdisk[%d] mode %d during promote read_buf\n",
                            (int)vd->num, (int)vd->mode);
            return QX_PIO_NO_MEMBER;
        }
        int32_t n = page_io<Write>(td, pd, lba, buffer, tier);
        // Every copy must take the whole page; the first shortfall is the result.
        if (c == 0 || (result == (int32_t)P && n != (int32_t)P)) result = n;
    }
    return result;
}

}  // namespace

int32_t qx_pr_io_read_pdisk(tdisk* td, pdisk* pd, uint64_t lba, uint8_t* buffer, uint32_t tier) {
    if (!td || !pd || !buffer) return QX_ERROR_INVALID;
    return page_io<false>(td, pd, lba, buffer, tier);
}

int32_t qx_pr_io_write_pdisk(tdisk* td, pdisk* pd, uint64_t lba, const uint8_t* buffer, uint32_t tier) {
    if (!td || !pd || !buffer) return QX_ERROR_INVALID;
    return page_io<true>(td, pd, lba, const_cast<uint8_t*>(buffer), tier);
}

int32_t qx_pr_io_read_buf(zid* z, tdisk* td, uint64_t offset, uint8_t* buffer, uint32_t tier) {
    return buf_io<false>(z, td, offset, buffer, tier);
}

int32_t qx_pr_io_write_buf(zid* z, tdisk* td, uint64_t offset, const uint8_t* buffer, uint32_t tier) {
    return buf_io<true>(z, td, offset, const_cast<uint8_t*>(buffer), tier);
}

int32_t qx_pr_io_flush_members(zid* z, tdisk* td) {
    if (!z || !td) return QX_ERROR_INVALID;
    int32_t failures = 0;
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = tier_vdisk(z, td, tier);
        if (!vd || vd->mode == QX_VD_RAM || vd->mode == QX_VD_RAM237) continue;
        uint32_t n = vd->nump < QX_MAX_VDISK_MEMBERS ? vd->nump : QX_MAX_VDISK_MEMBERS;
        for (uint32_t i = 0; i < n; i++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
            if (!pd || !pd->dev_handle) {
                failures++;
                continue;
            }
            if (qx_wrap_sync_pdisk(pd->dev_handle) != 0) {
                qx_error_count_io(td, pd, QX_ERROR_NODEV, 1);
                failures++;
            }
        }
    }
    return -failures;
}
