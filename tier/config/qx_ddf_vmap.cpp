// The on-disk page map.
#include "qx_ddf_vmap.h"

#include "qx_ddf.h"
#include "qx_ddf_io.h"
#include "qx_ddf_layout.h"
#include "qx_engine.h"
#include "qx_error.h"
#include "qx_host.h"
#include "qx_malloc.h"
#include "qx_meta_update.h"
#include "qx_mgmt.h"
#include "qx_quiesce.h"
#include "qx_vmap.h"
#include "qx_vmap_layout.h"

namespace {

// Without a root the level reads as 0, so the load's messages gated on a level above 0 stay
// silent.
int32_t display_lvl() { return qx_global_zid ? qx_global_zid->display_lvl : 0; }

// Both tiers must be 0 or 1 before vpages is indexed. A tier argument above 1, or a drive that is
// not in single mode, falls back to the drive's total page count, which bounds a page without
// knowing its tier device.
uint32_t tier_limit(const tdisk* td, uint32_t tier_arg, uint32_t word_tier) {
    if (td->mode == QX_MODE_SINGLE && tier_arg <= 1 && word_tier <= 1) return td->vpages[word_tier];
    return td->maxpages;
}

// The block of one word: bs bytes holding bs / 4 words, at ddf_vmap_lba + block x r.
struct word_block {
    uint32_t bs;
    uint64_t lba;
    uint32_t index;  // the word inside the block
};

// Needs non-zero secsize and p_sectsize, since it divides by both the block size and secsize;
// callers test this first. With secsize 512 and p_sectsize 4096, a block is 4096 bytes or 1024
// words and r is 8. Then tPage 2500 lies in block 2, at ddf_vmap_lba + 16, index 2500 - 2048 =
// 452.
word_block block_of(const pdisk* pd, uint32_t tpage) {
    word_block b;
    // The larger of the two sector sizes makes a block that is a whole transfer in either unit, so
    // a one-word change can be read and written back as one block.
    b.bs = pd->secsize > pd->p_sectsize ? pd->secsize : pd->p_sectsize;
    uint32_t words = b.bs / 4;
    uint32_t r = pd->secsize <= pd->p_sectsize ? pd->p_sectsize / pd->secsize : 1;
    b.lba = pd->ddf_vmap_lba + (uint64_t)(tpage / words) * r;
    b.index = tpage % words;
    return b;
}

// The chunk of whole-map transfers: bounded by the drive's and the member's transfer limits, by one
// page, and by the drive's buffers; whole sectors.
uint32_t map_chunk(const tdisk* td, const pdisk* pd) {
    uint64_t b = td->max_transfer_size;
    // Widened before multiplying, because sector size times pages in sectors may pass 32 bits.
    uint64_t page = (uint64_t)td->sector_size * td->pagesize;
    if (page < b) b = page;
    // A member limit of 0 means that none is set, so it must not shrink the chunk to nothing.
    if (pd->max_transfer_size && pd->max_transfer_size < b) b = pd->max_transfer_size;
    NtkrnlDebugPrint("qx_read_metadata_vmap() bufsize %d  curpdisk->max_transfer_size %d\n", (int)b,
                     (int)pd->max_transfer_size);
    if (b > QX_DDF_BUF_BYTES) b = QX_DDF_BUF_BYTES;
    uint32_t unit = pd->secsize > pd->ddf_secsize ? pd->secsize : pd->ddf_secsize;
    // Rounding down keeps each full chunk on a sector boundary, so the next LBA is exact. With a
    // unit of 4096, 10000 becomes 8192. A limit below one unit gives 0, which both callers refuse
    // before they loop.
    if (unit) b -= b % unit;
    return (uint32_t)b;
}

// Looks up the table that qx_capture_flag_settings fills. It lets a rewrite of the map put back
// role flags, which are not part of the tier, vPage and rigidity kept in memory.
bool in_flag_slot(const pdisk* pd, uint32_t tpage) {
    for (int i = 0; i < QX_VMAP_FLAG_SLOTS; i++)
        if (pd->vmap_flagged_tpage[i] == tpage) return true;
    return false;
}

void param_line(const tdisk* td, const pdisk* pd, uint32_t tpage, uint32_t flag, uint32_t lock, uint32_t tier,
                uint32_t vpage) {
    qx_printk_level("qx_ddf: *** UMVE params: t=%d, p=%d, tp=%Xh, tf=%u, tlock=%u, vdev=%u, nvpage=%Xh\n", td->num,
                    pd->num, tpage, flag, lock, tier, vpage);
}

// A member bound to another drive (its `tnum` names one) rather than unbound or bound to this one.
bool member_of_other_drive(const pdisk* pd, const tdisk* td) {
    // The cast keeps the comparison signed, so a negative tnum stays below the limit test. A tnum
    // at or above QX_MAX_TDISKS names no drive and therefore does not count as bound elsewhere.
    return pd->tnum >= 0 && pd->tnum < (int32_t)QX_MAX_TDISKS && pd->tnum != (int32_t)td->num;
}

// A word never written (the erased value): a map grown without its tail reads so. It names no tier and
// stages no move, so it is a bad word of that copy, never a role flag of a cut exchange.
constexpr uint32_t kUnwrittenWord = 0xFFFFFFFFu;
// The erased value has every bit set, the flag bit included, so the bit test alone would take each
// unwritten word for a flagged one.
bool flagged(uint32_t w) { return (w & QX_VMAP_FLAG) && w != kUnwrittenWord; }

// A word is built only from fields that fit it: a wider tier or vPage would be cut silently and name
// another page.
uint32_t encode_word(uint32_t tier, uint32_t vpage) {
    // Callers must map a negative tier to a valid field value first; cast to unsigned it would be
    // huge and trip this assert.
    QX_ASSERT(tier <= QX_VMAP_TIER_MAX);
    QX_ASSERT(vpage <= QX_VMAP_VPAGE_MAX);
    return qx_vmap_word(tier, vpage);
}

// The fields taken out of a word put it back together: the decoders and the encoder agree on its layout.
void assert_decoded_pair(uint32_t w) {
    // Tier, vPage, flag and lock together must account for all the bits of the word. A bit outside
    // these fields, or a decoder that shifts differently from the encoder, breaks the equality.
    QX_ASSERT((qx_vmap_word(qx_vmap_word_tier(w), qx_vmap_word_vpage(w)) | (w & (QX_VMAP_FLAG | QX_VMAP_LOCK))) == w);
}

// The engine's metadata guard around an entry point: the drive's map buffers and the root's staging
// buffers are shared with the update operations and the management commands. Held only around the
// buffer work; never across a wait for the scan pass or for promotion to stop.
struct meta_hold {
    zid* z;
    bool held;
    // With a null root nothing is entered and held stays false. Entry points that may run before a
    // root exists therefore test the root and held together, and take only a real root with held
    // false as busy.
    explicit meta_hold(zid* root) : z(root), held(root && qx_meta_guard_enter(root, QX_META_GUARD_WAIT_MS)) {}
    ~meta_hold() {
        // A guard that was not gained may belong to another holder at this moment, so it must not
        // be released here.
        if (held) qx_meta_guard_leave(z);
    }
};

// Calls fn for the members of tier 0, then of tier 1. A member slot without a disk is passed on as
// null, so fn must test for it. The walk ignores any result of fn and cannot be stopped early;
// callers gather failures in captured variables.
template <typename Fn>
void for_each_member(zid* z, tdisk* td, Fn fn) {
    for (uint32_t tier = 0; tier < 2; tier++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, tier);
        // A tier without a device is skipped silently; it does not count as a missing member.
        if (!vd) continue;
        QX_ASSERT(vd->nump <= QX_MAX_VDISK_MEMBERS);
        // The clamp bounds the loop by itself, whatever the assert above does on a bad count.
        uint32_t n = vd->nump < QX_MAX_VDISK_MEMBERS ? vd->nump : QX_MAX_VDISK_MEMBERS;
        for (uint32_t i = 0; i < n; i++) fn(qx_get_pdisk_ptr(z, vd, i));
    }
}

}  // namespace

// Returns the member's census to its empty state before a load. The value 0xFFFFFFFF marks a free
// slot, which qx_capture_flag_settings searches for. The counter pd->vmap_flags is not touched
// here, so the caller clears it separately.
void qx_ddf_reset_vmap_census(pdisk* pd) {
    for (int i = 0; i < QX_VMAP_FLAG_SLOTS; i++) pd->vmap_flagged_tpage[i] = 0xFFFFFFFFu;
    pd->vmap_cache_flag = pd->vmap_c_flag = pd->vmap_h_flag = 0;
    pd->vmap_m_flag = pd->vmap_l_flag = pd->vmap_other_flag = 0;
    memset(pd->vmap_delta, 0xFF, sizeof pd->vmap_delta);
}

// ---- census ------------------------------------------------------------------------------------------

int32_t qx_capture_flag_settings(tdisk* td, pdisk* pd, uint32_t vpage, uint32_t* budget, uint32_t t, uint32_t word) {
    (void)vpage;
    // A single-mode drive has no roles to record: neither slots nor pd->vmap_flags change, and a
    // load of such a drive therefore returns 0 flags.
    if (td->mode == QX_MODE_SINGLE) return 0;
    // Each flagged word costs one unit of the caller's budget, whether or not a line is printed.
    // In a validation this is the same budget that vmap_census::say draws on. It stops at 0 rather
    // than wrapping.
    if (budget && *budget) (*budget)--;
    // Printing is limited by a counter on the drive, separate from the budget, so the limit spans
    // all members of the drive.
    bool talk = td->vmap_flag_prints < QX_VMAP_FLAG_PRINTS;
    // Takes the first free slot. Once the table is full the tPage is not noted, but its role flag
    // and the count below are still updated.
    for (int i = 0; i < QX_VMAP_FLAG_SLOTS; i++) {
        if (pd->vmap_flagged_tpage[i] == 0xFFFFFFFFu) {
            pd->vmap_flagged_tpage[i] = t;
            break;
        }
    }
    if (t >= td->cbase) {
        // With one cache page count only cbase itself carries a role. Any other flagged tPage
        // above it sets no role here but is still counted at the end.
        if (td->cpages == 1 && td->mode == QX_MODE_TIERED) {
            if (t == td->cbase) {
                td->db_flag = 1;
                pd->vmap_cache_flag = 1;
                if (talk) qx_printk_level("       db_flag set at tpage %x => %x pflag_count=%u\n", t, word, pd->vmap_flags);
            }
        } else if (td->cpages == 2 && td->mode == QX_MODE_TIERED) {
            // Two positions carry roles here: cbase sets c_flag, and cbase + c_cpages sets h_flag.
            // With cbase 0x1000 and c_cpages 0x10 these are 0x1000 and 0x1010; a flagged 0x1005
            // matches neither and is only counted.
            if (t == td->cbase) {
                td->db_flag = 1;
                pd->vmap_c_flag = 1;
                if (talk) qx_printk_level("       c_flag set at tpage %x => %x pflag_count=%u\n", t, word, pd->vmap_flags);
            } else if (t == td->cbase + td->c_cpages) {
                td->db_flag = 1;
                pd->vmap_h_flag = 1;
                if (talk) qx_printk_level("       h_flag set at tpage %x => %x pflag_count=%u\n", t, word, pd->vmap_flags);
            }
        } else if (td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) {
            // In these two modes any flagged tPage from cbase up sets the cache flag, not just the
            // first one.
            td->db_flag = 1;
            pd->vmap_cache_flag = 1;
            if (talk) qx_printk_level("       cache_flag set at tpage %x => %x pflag_count=%u\n", t, word, pd->vmap_flags);
        } else {
            if (talk)
                qx_printk_level("*** error, invalid cache_pages %d in qx_capture_flag_settings at tpage %x\n",
                                (int)td->cpages, t);
            // This path leaves before pd->vmap_flags is raised, so the word is not counted
            // although its slot is already taken. Raising the print counter still keeps a map full
            // of such words from flooding the log.
            td->vmap_flag_prints++;
            return -1;
        }
    }
    // matp and latp are compared for any tPage, also one at or above cbase that has just set a
    // cache role, so one word can set flags in both groups.
    if (t == td->matp) {
        td->ma_flag = 1;
        pd->vmap_m_flag = 1;
        if (talk) qx_printk_level("       ma_flag set at tpage %x => %x pflag_count=%u\n", t, word, pd->vmap_flags);
    } else if (t == td->latp) {
        td->la_flag = 1;
        pd->vmap_l_flag = 1;
        if (talk) qx_printk_level("       la_flag set at tpage %x => %x pflag_count=%u\n", t, word, pd->vmap_flags);
    } else if (t < td->cbase) {
        // Below cbase, a flagged page that is neither matp nor latp has no known role; it is kept
        // apart so that the caller can see it.
        pd->vmap_other_flag = 1;
        if (talk) qx_printk_level("       other_flag set at tpage %x => %x pflag_count=%u\n", t, word, pd->vmap_flags);
    }
    td->vmap_flag_prints++;
    pd->vmap_flags++;
    return 0;
}

// ---- load ----------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kTopTier = 1;  // 0 fast, 1 slow

// Step 3.3: the chunk's words into memory from tPage `t` on; the next tPage, or maxpages + 1 when a word
// names a tier no drive has (the copy is not a map of this drive: what the area held before, or torn).
uint32_t load_words(tdisk* td, pdisk* pd, uint32_t words, uint32_t t, uint32_t* budget) {
    // Stops at the drive's last page even if the chunk has room for more, so padding behind the
    // map is not decoded.
    for (uint32_t i = 0; i < words && t < td->maxpages; i++, t++) {
        uint32_t w = ddf_be32(td->ddf_buf + 4 * i);
        uint32_t tier = qx_vmap_word_tier(w);
        if (tier > kTopTier) {
            qx_printk_level("qx_ddf_vmap: *** error, vmap word %x of tpage %x on pdisk[%d] names tier %u\n", w, t,
                            (int)pd->num, tier);
            // The normal loop ends with t at maxpages or less, so maxpages + 1 cannot be mistaken
            // for a next tPage. Words before the bad one have already replaced those in memory, so
            // a failed load leaves the map partly changed.
            return td->maxpages + 1;
        }
        qx_tpage_set_tier(td, t, tier);
        qx_tpage_set_vpage(td, t, qx_vmap_word_vpage(w));
        // The per-region count of fast pages is optional and is only added to here, so it is right
        // only if it starts at zero before the load. The bound on r protects the array if the page
        // falls outside the known regions.
        if (tier == 0 && td->pageregionfastpages) {
            uint32_t r = qx_tpage_to_pageregion(td, t);
            if (r < td->numpr) td->pageregionfastpages[r]++;
        }
        if (flagged(w)) {
            // This is the drive's total over its members, while qx_capture_flag_settings counts
            // per member and skips single mode.
            td->vmap_flags++;
            qx_capture_flag_settings(td, pd, qx_vmap_word_vpage(w), budget, t, w);
        }
        // The word stores just one bit for rigidity, so any other level held in memory for this
        // page is replaced by 0.
        qx_tpage_set_rigidity(td, t, (w & QX_VMAP_LOCK) ? QX_RIGIDITY_LOCKED : 0);
        assert_decoded_pair(w);
    }
    return t;
}

// Step 4: what the load found.
void report_load(const tdisk* td, const pdisk* pd, uint32_t pages, uint64_t last_lba) {
    if (display_lvl() > 0) {
        qx_printk_level("      Read %lu vmap values\n", (unsigned long)pages);
        qx_printk_level("      Last Sector Read: %llx\n", (unsigned long long)last_lba);
    }
    qx_printk_level("qx_ddf_vmap: Promote Restore Info: mapage=%x maflag=%d la_page=%x laflag=%d\n", td->matp,
                    td->ma_flag, td->latp, td->la_flag);
    if (pd->vmap_flags) qx_printk_level("qx_ddf_vmap: ** warning, %u vmap flags are set\n", pd->vmap_flags);
}

}  // namespace

// Replaces the drive's in-memory map with the copy on one member, one chunk at a time through
// td->ddf_buf. Returns the number of flags found, or a negative error. The caller must hold the
// metadata guard, since the buffer is shared with other metadata work.
static int32_t read_metadata_vmap(tdisk* td, pdisk* pd) {
    if (!td || !pd || !td->ddf_buf) return QX_ERROR_INVALID;
    uint32_t b = map_chunk(td, pd);
    if (b == 0) {
        qx_printk_level("qx_ddf_vmap: *** error, zero size for vmap buffer\n");
        return QX_ERROR_INVALID;
    }
    if (pd->ddf_vmap_bytelen > (uint64_t)td->maxpages * 4) {
        // Words beyond the drive's pages have no place in memory: the entry does not belong to this drive.
        qx_printk_level("qx_ddf_vmap: *** error, vmap length %u exceeds tdisk[%d] pages 0x%x\n", pd->ddf_vmap_bytelen,
                        td->num, td->maxpages);
        return QX_ERROR_INVALID;
    }
    // Both resets must come before the walk, because the census only adds to the counter and fills
    // free slots; leftovers of an earlier load would mix in.
    pd->vmap_flags = 0;
    qx_ddf_reset_vmap_census(pd);
    qx_vmap_calc_checksums(td);
    // The census can set db_flag but does not clear it, so it has to start at 0 for its value to
    // reflect this load.
    td->db_flag = 0;
    if (display_lvl() > 0) {
        qx_printk_level("      Getting DDF vmap data for tdisk[%d], total pages = 0x%x (%u)\n", td->num, td->maxpages,
                        td->maxpages);
        qx_printk_level("         vmap_lba = %llx vmap_blen = %u vmap_lba_len = %u bufsize=%d\n",
                        (unsigned long long)pd->ddf_vmap_lba, pd->ddf_vmap_bytelen, pd->vmap_len, (int)b);
    }
    uint64_t lba = pd->ddf_vmap_lba;
    uint32_t left = pd->ddf_vmap_bytelen;
    uint32_t t = 0;
    uint32_t budget = QX_VMAP_LOAD_BUDGET;
    // The second test holds as long as the remaining words fit behind t. The length check above
    // makes it true at the start, and each chunk moves the same number of words from left to t.
    while (left > 0 && t + left / 4 <= td->maxpages) {
        uint32_t a = left < b ? left : b;
        // The short last chunk is raised to the next sector boundary above it. With addr_shift 9,
        // 1000 bytes become 1024, and 1024 become 1536. The extra bytes are not decoded, because
        // load_words is given the count from a, not from xfer.
        uint32_t xfer = a < b ? ((a >> pd->addr_shift) + 1) << pd->addr_shift : a;
        if (xfer > QX_DDF_BUF_BYTES) xfer = QX_DDF_BUF_BYTES;
        if (xfer < pd->p_sectsize)
            qx_printk_level("qx_ddf_vmap: *** error, amount to get %d is smaller than raw sector size %d\n", (int)xfer,
                            (int)pd->p_sectsize);
        // A whole chunk must arrive before any of it is decoded: an error or a short count ends
        // the load with the words of earlier chunks already in memory.
        int32_t rc = qx_io_read_sectors(pd, td->ddf_buf, xfer, lba);
        if (rc < 0) {
            qx_printk_level("qx_ddf_vmap: *** error %d reading vmap at sect %llXh\n", rc, (unsigned long long)lba);
            qx_error_count_io(td, pd, rc, 0);
            return rc;
        }
        if ((uint32_t)rc != xfer) {
            qx_printk_level("qx_ddf_vmap: *** error reading %d (min %d) amount from disk -> %d\n", (int)xfer, (int)a, rc);
            return QX_ERROR_INVALID;
        }
        qx_pdisk_io_stats(QX_PIO_VMAP_READ, pd, lba, a >> pd->addr_shift, 0);
        t = load_words(td, pd, (a + 3) / 4, t, &budget);
        // Catches the maxpages + 1 that load_words returns for a word naming no tier.
        if (t > td->maxpages) return QX_ERROR_INVALID;
        if (td->debug >= QX_VMAP_TRACE_LEVEL)
            qx_printk_level("DDF read %d @ pdisk[%d]:%llx -> %d, left = %u\n", (int)xfer, pd->num,
                            (unsigned long long)lba, rc, left);
        left -= a;
        // A chunk with a below b is the last one, so a shift that drops a partial sector here
        // affects the logged LBA but no further read.
        lba += a >> pd->addr_shift;
    }
    report_load(td, pd, t, lba);
    // Set after the whole copy has been taken in; the error returns above leave it as it was.
    td->vmap_loaded = 1;
    return (int32_t)pd->vmap_flags;
}

// ---- single words ------------------------------------------------------------------------------------

int64_t qx_ddf_read_vmap_entry(pdisk* pd, uint32_t tpage) {
    // Reads one word as the member holds it, through the root's sector_buf. No guard is taken
    // here, so the caller must keep other users of that buffer out while it runs.
    zid* z = qx_global_zid;
    if (!pd || !z || !z->sector_buf) return -1;
    if (pd->secsize == 0 || pd->p_sectsize == 0) {
        qx_printk_level("qx_ddf: *** error sector size not set for pdisk[%d] (t=%d) during vmap update: ss=%u rss=%u\n",
                        pd->num, (int)pd->tnum, (unsigned)pd->secsize, (unsigned)pd->p_sectsize);
        return -1;
    }
    // The product is taken in 64 bits: for tPage 0x40000000 a 32-bit product would wrap to 0 and
    // pass as inside the map.
    if ((uint64_t)tpage * 4 >= pd->ddf_vmap_bytelen) return -1;
    word_block b = block_of(pd, tpage);
    int32_t rc = qx_io_read_sectors(pd, z->sector_buf, b.bs, b.lba);
    if (rc < 0) {
        qx_printk_level("qx_ddf: *** GVED error during vmap metadata disk %d read: %d\n", pd->num, rc);
        // No drive is at hand here, so the error is counted with a null drive and the member
        // alone.
        qx_error_count_io(nullptr, pd, rc, 0);
        pd->vslog_errors++;
        return -1;
    }
    if ((uint32_t)rc != b.bs) {
        qx_printk_level("qx_ddf: *** GVED partial promote vmap disk %d read: %d/%u\n", pd->num, rc, b.bs);
        pd->vslog_errors++;
        return -1;
    }
    qx_pdisk_io_stats(QX_PIO_VMAP_READ, pd, b.lba, b.bs >> pd->addr_shift, 0);
    uint32_t w = ddf_be32(z->sector_buf + 4 * b.index);
    // An unwritten word gives the same -1 as a failed read, so the caller sees one answer for "no
    // usable word". The 64-bit result keeps any other 32-bit word, even one with its top bit set,
    // from looking negative.
    return w == 0xFFFFFFFFu ? -1 : (int64_t)w;
}

namespace {

// One member's word update: the block of the word, the arguments for the parameter line.
struct word_update {
    tdisk* td;
    pdisk* pd;
    uint32_t t, flag, lock, tier, vpage;
    word_block b;
    // The leading :: is needed: inside the struct the bare name would find this member, not the
    // free function that takes the arguments.
    void param_line() const { ::param_line(td, pd, t, flag, lock, tier, vpage); }
};

// The block is read twice, before the change and to check it; each read names itself on failure.
int32_t read_word_block(const word_update& u, uint8_t* buf, const char* error_format, const char* partial_format) {
    // Both formats are filled from here and must match: the error format takes the disk number and
    // the result, the partial format also the block size. The drive's I/O error count is left to
    // the caller, which counts the whole update once.
    int32_t got = qx_io_read_sectors(u.pd, buf, u.b.bs, u.b.lba);
    if (got < 0) {
        qx_printk_level(error_format, u.pd->num, got);
        u.param_line();
        u.pd->vslog_errors++;
        return QX_ERROR_NODEV;
    }
    if ((uint32_t)got != u.b.bs) {
        qx_printk_level(partial_format, u.pd->num, got, u.b.bs);
        u.param_line();
        u.pd->vslog_errors++;
        return QX_ERROR_INVALID;
    }
    qx_pdisk_io_stats(QX_PIO_VMAP_READ, u.pd, u.b.lba, u.b.bs >> u.pd->addr_shift, 0);
    return 0;
}

// Steps 3-4: the new word from the old one and the arguments; -22 when it names no page of the drive.
int32_t build_word(const word_update& u, uint32_t old, uint32_t* word) {
    // A word given whole is the caller's: a tier device of the drive and a page within its limit.
    QX_ASSERT(u.tier == QX_VMAP_KEEP || (u.tier <= 1 && u.vpage <= tier_limit(u.td, u.tier, u.tier)));
    // With QX_VMAP_KEEP the old word is the base, so its page and both bits carry over unless an
    // argument changes them. With a tier given the base is a fresh word, and flag and lock come
    // from the arguments alone.
    uint32_t w = u.tier == QX_VMAP_KEEP ? old : qx_vmap_word(u.tier, u.vpage);
    // The arguments are three-way: 1 sets the bit, 0 clears it, and anything else, such as
    // QX_VMAP_KEEP, leaves it as the base word has it.
    if (u.flag == 1) w |= QX_VMAP_FLAG;
    if (u.flag == 0) w &= ~QX_VMAP_FLAG;
    if (u.lock == 1) w |= QX_VMAP_LOCK;
    if (u.lock == 0) w &= ~QX_VMAP_LOCK;
    uint32_t wt = qx_vmap_word_tier(w), wv = qx_vmap_word_vpage(w);
    uint32_t limit = tier_limit(u.td, u.tier, wt);
    // The test covers a kept word too, so changing a bit in an erased or damaged word is refused.
    // Nothing has been written at this point, and the member still holds the old block.
    if (wt > 1 || wv > limit) {
        qx_printk_level("qx_ddf: *** error in updated vmap, vdev=%x vpage=%x\n", wt, wv);
        qx_printk_level("qx_ddf: *** UMVE params: t=%d, p=%d, tp=%Xh, tf=%u, tlock=%u, vdev=%u, nvpage=%Xh maxvp=%Xh\n",
                        u.td->num, u.pd->num, u.t, u.flag, u.lock, u.tier, u.vpage, limit);
        return QX_ERROR_INVALID;
    }
    *word = w;
    return 0;
}

// Step 5: the block back with the new word; busy is handed back without a message.
int32_t write_word_block(const word_update& u) {
    int32_t rc = qx_io_write_sectors(u.pd, u.td->ddf_buf, u.b.bs, u.b.lba);
    // Busy raises no error counter here, as the block was not taken and the caller may try again.
    if (rc == QX_ERROR_BUSY) return rc;
    if (rc == QX_ERROR_NODEV) {
        qx_printk_level("qx_ddf: *** UMVE error in promote metadata disk %d write: %d\n", u.pd->num, rc);
        u.param_line();
        u.pd->vslog_errors++;
        return QX_ERROR_NODEV;
    }
    // Any other result lands here, including negative codes besides busy and no device, so
    // QX_VMAP_ERR_SHORT_WRITE does not prove that part of the block was written.
    if (rc != (int32_t)u.b.bs) {
        qx_printk_level("qx_ddf: *** UMVE partial promote metadata disk %d write: %d/%u\n", u.pd->num, rc, u.b.bs);
        u.param_line();
        u.pd->vslog_errors++;
        return QX_VMAP_ERR_SHORT_WRITE;
    }
    qx_pdisk_io_stats(QX_PIO_VMAP_WRITE, u.pd, u.b.lba, u.b.bs >> u.pd->addr_shift, 0);
    return 0;
}

// Step 6: the read-back must hold every byte written.
int32_t verify_word_block(const word_update& u) {
    // Reads into the second buffer, because ddf_buf still holds the block as written and is the
    // reference. The whole block is compared, so damage to neighbouring words is caught as well as
    // a wrong new word.
    int32_t rc = read_word_block(u, u.td->sector_buf, "qx_ddf: *** UMVE error during vmap metadata disk %d check read: %d\n",
                                 "qx_ddf: *** UMVE partial promote vmap disk %d check read: %d/%u\n");
    if (rc < 0) return rc;
    for (uint32_t i = 0; i < u.b.bs; i++) {
        if (u.td->ddf_buf[i] != u.td->sector_buf[i]) {
            qx_printk_level("qx_ddf: *** UMVE error during vmap update check tdisk %d disk %d @ lba 0x%llX => %u, byte %d\n",
                            u.td->num, u.pd->num, (unsigned long long)u.b.lba, u.t, (int)i);
            u.param_line();
            return QX_ERROR_INVALID;
        }
    }
    return 0;
}

}  // namespace

// The tier serves both as argument and as word tier, which gives the bound that build_word applies
// to a word given whole.
uint32_t qx_ddf_vmap_vpage_limit(const tdisk* td, uint32_t tier) { return tier_limit(td, tier, tier); }

// Changes one word on one member by reading its block, altering the word, writing the block and
// reading it back. Returns 0 or a negative error. It takes no guard and works in both of the
// drive's buffers, so the caller must hold the guard. After a failed check the member may already
// hold the new word.
int32_t qx_ddf_update_vmap_entry_pdisk(tdisk* td, pdisk* pd, uint32_t t, uint32_t flag, uint32_t lock, uint32_t tier,
                                       uint32_t vpage) {
    // Two separate buffers are required: one keeps the written block while the other receives the
    // check read.
    if (!td || !pd || !td->ddf_buf || !td->sector_buf) return QX_ERROR_INVALID;
    if (pd->secsize == 0 || pd->p_sectsize == 0) {
        qx_printk_level("qx_ddf: *** error sector size not set for pdisk[%d] (t=%d) during vmap update: ss=%u rss=%u\n",
                        pd->num, (int)pd->tnum, (unsigned)pd->secsize, (unsigned)pd->p_sectsize);
        return QX_ERROR_INVALID;
    }
    if ((uint64_t)t * 4 >= pd->ddf_vmap_bytelen || t >= td->maxpages) {
        // A word outside the member's map would land in the counters or beyond.
        qx_printk_level("qx_ddf: *** error, tpage %x outside vmap of pdisk[%d] (%u bytes)\n", t, pd->num,
                        pd->ddf_vmap_bytelen);
        return QX_ERROR_INVALID;
    }
    const word_update u = {td, pd, t, flag, lock, tier, vpage, block_of(pd, t)};
    // The device transfers whole blocks, so the block is fetched first to keep the other words in
    // it unchanged.
    int32_t rc = read_word_block(u, td->ddf_buf, "qx_ddf: *** UMVE error during vmap metadata disk %d read: %d\n",
                                 "qx_ddf: *** UMVE partial promote vmap disk %d read: %d/%u\n");
    if (rc < 0) return rc;
    uint32_t w = 0;
    rc = build_word(u, ddf_be32(td->ddf_buf + 4 * u.b.index), &w);
    if (rc < 0) return rc;
    ddf_put_be32(td->ddf_buf + 4 * u.b.index, w);
    rc = write_word_block(u);
    if (rc < 0) return rc;
    return verify_word_block(u);
}

// Returns 0, or minus the number of members that did not take the word, such as -2 for two. A
// failure on one member does not stop the others, so copies may differ afterwards. Needs the
// guard, which qx_ddf_update_vmap_entry takes.
static int32_t update_vmap_entry(tdisk* td, uint32_t t, uint32_t flag, uint32_t tier, uint32_t vpage) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_NOROOT;
    int32_t failures = 0;
    for_each_member(z, td, [&](pdisk* pd) {
        if (!pd) {
            failures++;
            return;
        }
        // A member with its map disabled holds no copy to update, so leaving it out is not a
        // failure.
        if (pd->ddf_vmap_cnt_disable) return;
        if (pd->tnum != (int32_t)td->num) {
            qx_printk_level("qx_ddf: *** error, umve pdisk[%d] tnum=%d vs. tdisk[%d] mismatch\n", pd->num, (int)pd->tnum,
                            td->num);
            // Another drive's member holds that drive's map: leave it. A member of this drive's tier
            // device that is not bound to it cannot take the word, and the update must not read as done.
            if (!member_of_other_drive(pd, td)) failures++;
            return;
        }
        // The lock is passed as keep, and build_word applies that to the base word it has chosen.
        int32_t rc = qx_ddf_update_vmap_entry_pdisk(td, pd, t, flag, QX_VMAP_KEEP, tier, vpage);
        if (rc < 0) {
            qx_error_count_io(td, pd, rc, 1);
            failures++;
        }
    });
    return -failures;
}

namespace {

// Flag and lock setters: a member that is missing or whose update fails both count, so that a failed
// write never reads as success.
int32_t set_bits(zid* z, tdisk* td, uint32_t t, uint32_t flag, uint32_t lock) {
    // Takes the guard itself, unlike update_vmap_entry, and holds it over all members so that no
    // other update gets between the copies.
    if (!z || !td) return QX_ERROR_NOROOT;
    meta_hold g(z);
    if (!g.held) return QX_ERROR_BUSY;
    int32_t failures = 0;
    for_each_member(z, td, [&](pdisk* pd) {
        if (!pd) {
            failures++;
            return;
        }
        if (pd->ddf_vmap_cnt_disable) return;
        // Just members bound to another drive are left out. An unbound member of this drive's tier
        // device is still updated here, whereas update_vmap_entry counts it as a failure.
        if (member_of_other_drive(pd, td)) return;  // its map area is that drive's
        // With the tier kept, the vPage argument is not used, so the 0 passed for it does not move
        // the page.
        int32_t rc = qx_ddf_update_vmap_entry_pdisk(td, pd, t, flag, lock, QX_VMAP_KEEP, 0);
        if (rc < 0) {
            qx_error_count_io(td, pd, rc, 1);
            failures++;
        }
    });
    return -failures;
}

}  // namespace

// A flag of 1 marks the word on the drive's members and 0 clears the mark; the page it names and
// its lock stay. Returns 0, a root or guard error, or minus the number of failed members.
int32_t qx_ddf_set_vmap_flag(zid* z, tdisk* td, uint32_t t, uint32_t flag) {
    return set_bits(z, td, t, flag, QX_VMAP_KEEP);
}

// The counterpart for the lock bit. It changes the words on disk alone; the page's rigidity in
// memory is left to the caller.
int32_t qx_ddf_set_vmap_lock(zid* z, tdisk* td, uint32_t t, uint32_t lock) {
    return set_bits(z, td, t, QX_VMAP_KEEP, lock);
}

// ---- validation ------------------------------------------------------------------------------------------

namespace {

// What a validation gathers while it walks a member's map against memory.
struct vmap_census {
    uint32_t budget = QX_VMAP_MSG_BUDGET;  // messages left; the flag census draws on it too
    uint32_t mismatches = 0, excl_hits = 0, deltas = 0;
    // Sums over all words walked, 64 bits wide so that adding up many vPage numbers does not wrap.
    // They are compared with the drive's expected checksums after the walk.
    uint64_t disk_tiers = 0, disk_vpages = 0, ram_tiers = 0, ram_vpages = 0;
    // Spends a message each time it is evaluated, so in a condition it must come last, after the
    // tests that decide whether there is anything to report.
    bool say() { return budget > 0 ? (budget--, true) : false; }
};

// Chunk of a validation read in bytes: 32 physical sectors, bounded by the engine's transfer limit and
// the drive's buffer, in whole physical sectors.
uint32_t validate_chunk(const pdisk* pd) {
    zid* z = qx_global_zid;
    uint64_t k = (uint64_t)pd->p_sectsize * QX_VMAP_CHECK_SECTORS;
    // A default limit of 0 counts as no limit, and without a root the sector count and the buffer
    // alone decide.
    if (z && z->default_max_transfer_size && z->default_max_transfer_size < k) k = z->default_max_transfer_size;
    if (k > QX_DDF_BUF_BYTES) k = QX_DDF_BUF_BYTES;
    // With 4096-byte physical sectors, 32 of them make 131072 bytes; a transfer limit of 100000
    // then gives 98304, which is 24 sectors. A limit below one sector gives 0, which the caller
    // refuses. Requires a non-zero p_sectsize.
    k -= k % pd->p_sectsize;
    return (uint32_t)k;
}

// One chunk of the member's map into the drive's first buffer; 0 or the failure.
int32_t validate_read(tdisk* td, pdisk* pd, uint64_t lba, uint32_t amount, vmap_census& c) {
    if (amount < pd->p_sectsize && c.say())
        qx_printk_level("qx_ddf_vmap: *** error, amount to get %d is smaller than raw sector size %d\n", (int)amount,
                        (int)pd->p_sectsize);
    int32_t rc = qx_io_read_sectors(pd, td->ddf_buf, amount, lba);
    if (rc < 0) {
        if (c.say()) qx_printk_level("qx_ddf_vmap: *** MVM error during vmap metadata t=%d p=%d read: %d\n", td->num, pd->num, rc);
        qx_error_count_io(td, pd, rc, 0);
        // Raised for failed and short reads alike. It has its own counter, apart from the checksum
        // errors, so the final message can tell the two apart.
        pd->p_vmap_error++;
        return QX_ERROR_NODEV;
    }
    if ((uint32_t)rc != amount) {
        if (c.say())
            qx_printk_level("qx_ddf_vmap: *** MVM partial promote vmap t=%d p=%d read: %d/%u\n", td->num, pd->num, rc,
                            amount);
        pd->p_vmap_error++;
        return QX_ERROR_INVALID;
    }
    qx_pdisk_io_stats(QX_PIO_VMAP_READ, pd, lba, amount >> pd->addr_shift, 0);
    return 0;
}

// The disk word's own fields: range, flag, lock and exclusion.
void validate_disk_word(tdisk* td, pdisk* pd, uint32_t tp, uint32_t w, vmap_census& c) {
    uint32_t t = qx_vmap_word_tier(w), v = qx_vmap_word_vpage(w);
    // The tier is tested first because it indexes vpages, which here has entries for tiers 0 and
    // 1.
    if (t <= 1 && v >= td->vpages[t]) {
        if (c.say())
            qx_printk_level("qx_ddf_vmap: *** error @tpage %x tier=%d vpage=%x cflag=%d out of range: t=%d p=%d vmaxp=%x\n",
                            tp, t, v, w & QX_VMAP_FLAG, td->num, pd->num, td->vpages[t]);
    } else if (t > 1) {
        if (c.say())
            qx_printk_level("qx_ddf_vmap: *** error @tpage %xh vdev value %d out of range t=%d p=%d\n", tp, t, td->num,
                            pd->num);
    }
    // The census shares this walk's message budget, so many flagged words also use up the room for
    // other messages.
    if (flagged(w)) qx_capture_flag_settings(td, pd, v, &c.budget, tp, w);
    // A difference in the lock is a warning: it counts neither as a mismatch nor as a checksum
    // error, since the sums cover tier and vPage alone.
    if ((w & QX_VMAP_LOCK) && qx_tpage_get_rigidity(td, tp) != QX_RIGIDITY_LOCKED && c.say())
        qx_printk_level("qx_ddf_vmap: ** warning @tpage %xh rigid flag set but page rigidity set to %x\n", tp,
                        qx_tpage_get_rigidity(td, tp));
    if (v < pd->exclude) {
        c.excl_hits++;
        // A locked word among the last QX_VMAP_TAIL_PAGES tPages may name an excluded vPage: it
        // sets the flag to 2 without a message. Any other such word sets 1 and warns. The flag
        // keeps the latest hit, and both kinds count in excl_hits.
        if (tp < td->maxpages - QX_VMAP_TAIL_PAGES || !(w & QX_VMAP_LOCK)) {
            td->vpage0_error_flag = 1;
            if (c.say())
                qx_printk_level("qx_ddf_vmap: ** warning @tpage %xh vpage value %Xh in exclude range t=%d p=%d excluded=%d\n",
                                tp, v, td->num, pd->num, (int)pd->exclude);
        } else {
            td->vpage0_error_flag = 2;
        }
    }
    // Out-of-range words are summed too, so a bad word also shows up as a checksum difference.
    c.disk_tiers += t;
    c.disk_vpages += v;
}

// The disk word against memory: a mismatch is counted and the first few kept in the delta table.
void validate_against_memory(tdisk* td, pdisk* pd, uint32_t tp, uint32_t w, vmap_census& c) {
    uint32_t t = qx_vmap_word_tier(w), v = qx_vmap_word_vpage(w);
    uint32_t mt = (uint32_t)qx_tpage_get_tier(td, tp);
    uint32_t mv = qx_tpage_get_vpage(td, tp);
    // Just tier and vPage are compared; a word that differs in its flag or lock bit alone is no
    // mismatch.
    if (mt != t || mv != v) {
        c.mismatches++;
        if (c.say())
            qx_printk_level("qx_ddf: *** error mismatch tpage 0x%x vmap=0x%x [%d,%lx] != vmap_ddf=0x%x [%d,0x%x] t=%d p=%d\n",
                            tp, qx_vmap_word(mt, mv), (int)mt, (unsigned long)mv, w, (int)t, v, td->num, pd->num);
        // Counting goes on when the table is full, so mismatches may exceed deltas. Each entry
        // holds the tPage, the word rebuilt from memory and the word from disk, in this order,
        // which report_deltas relies on.
        if (c.deltas < QX_VMAP_DELTA_SLOTS) {
            pd->vmap_delta[c.deltas][0] = tp;
            pd->vmap_delta[c.deltas][1] = qx_vmap_word(mt, mv);
            pd->vmap_delta[c.deltas][2] = w;
            c.deltas++;
        }
    }
    if (mv < pd->exclude) {
        c.excl_hits++;
        // Depends on validate_disk_word having run first for this word, as that call sets the
        // flag. A hit in the permitted tail leaves 2 there and so prints nothing here.
        if (td->vpage0_error_flag == 1 && c.say())
            qx_printk_level("qx_ddf_vmap: ** warning @tpage %xh vpage RAM value %Xh in exclude range t=%d p=%d excluded=%d\n",
                            tp, mv, td->num, pd->num, (int)pd->exclude);
    }
    c.ram_tiers += mt;
    c.ram_vpages += mv;
}

// Steps 3-4: the member's map chunk by chunk, every word checked; 0 or the read failure.
int32_t validate_walk(tdisk* td, pdisk* pd, uint32_t k, vmap_census& c) {
    uint64_t lba = pd->ddf_vmap_lba;
    // Counts words, not bytes as in the load, and covers all pages of the drive.
    uint32_t left = td->maxpages;
    uint32_t tp = 0;
    while (left > 0) {
        // Rounds the remaining bytes up to the sector boundary above them. With 4096-byte sectors,
        // 1000 words are 4000 bytes and give 4096, while 1024 words give 8192. The chunk size then
        // caps the result.
        uint64_t whole = ((uint64_t)left * 4) - ((uint64_t)left * 4) % pd->p_sectsize + pd->p_sectsize;
        uint32_t amount = (uint32_t)(whole < k ? whole : k);
        int32_t rc = validate_read(td, pd, lba, amount, c);
        if (rc < 0) return rc;
        uint32_t step = k / 4 < left ? k / 4 : left;
        // Limits the check to words that belong to the map and were read, so the padding that
        // rounding added is not taken for entries.
        uint32_t words = amount / 4 < step ? amount / 4 : step;
        for (uint32_t i = 0; i < words && tp < td->maxpages; i++, tp++) {
            uint32_t w = ddf_be32(td->ddf_buf + 4 * i);
            assert_decoded_pair(w);
            // The order matters: this call sets vpage0_error_flag, which the comparison with
            // memory reads next.
            validate_disk_word(td, pd, tp, w, c);
            validate_against_memory(td, pd, tp, w, c);
        }
        // Advances by a full chunk even after a short last one; that is harmless, as left has then
        // reached 0 and no read follows.
        lba += k >> pd->addr_shift;
        left -= step;
    }
    return 0;
}

// Step 5: the member's sums against the drive's expected checksums, then memory's for the log only.
void report_checksums(tdisk* td, pdisk* pd, const vmap_census& c) {
    // The tier sum is cut to 32 bits to match the width in which the expected value is compared,
    // while the vPage sum is compared in 64 bits.
    if ((uint32_t)c.disk_tiers == td->vdevchk && c.disk_vpages == td->vpagechk) {
        qx_printk_level("     p[%d] vmap checksums OK: vdevchk=0x%lx vs 0x%lx, vpagechk=0x%llx vs 0x%llx\n", pd->num,
                        (unsigned long)c.disk_tiers, (unsigned long)td->vdevchk, (unsigned long long)c.disk_vpages,
                        (unsigned long long)td->vpagechk);
    } else {
        qx_printk_level("qx_ddf: *** p[%d] -> vmap checksum mismatch error:\n", pd->num);
        qx_printk_level("         *** vdevchk=0x%X vs 0x%X, vpagechk=0x%llX vs 0x%llX\n", (uint32_t)c.disk_tiers,
                        td->vdevchk, (unsigned long long)c.disk_vpages, (unsigned long long)td->vpagechk);
        // Subtracted as signed so that a lower sum prints with a minus sign. The vPage difference
        // below stays unsigned and takes the smaller from the larger instead.
        int64_t dv = (int64_t)c.disk_tiers - (int64_t)td->vdevchk;
        if (dv >= 0)
            qx_printk_level("         *** vdev_diff=%X\n", (uint32_t)dv);
        else
            qx_printk_level("         *** vdev_diff=-%X\n", (uint32_t)-dv);
        if (c.disk_vpages >= td->vpagechk)
            qx_printk_level("         *** vpage_diff=0x%llX\n", (unsigned long long)(c.disk_vpages - td->vpagechk));
        else
            qx_printk_level("         *** vpage_diff=-0x%llX\n", (unsigned long long)(td->vpagechk - c.disk_vpages));
        // This counter can fail the validation even when disk and memory agree word for word,
        // namely when both differ from the drive's expected sums.
        pd->vmap_chksum_errors++;
    }
    if ((uint32_t)c.ram_tiers != td->vdevchk || c.ram_vpages != td->vpagechk) {
        qx_printk_level("qx_ddf: *** vmap_ram checksum mismatch error:\n");
        qx_printk_level("        *** vdevchk_ram=0x%lx vs 0x%lx, vpagechk_ram=0x%llx vs 0x%llx\n",
                        (unsigned long)c.ram_tiers, (unsigned long)td->vdevchk, (unsigned long long)c.ram_vpages,
                        (unsigned long long)td->vpagechk);
    } else if (td->debug > 0) {
        qx_printk_level("     RAM vmap checksums OK: vdevchk_ram=0x%lx vs 0x%lx, vpagechk_ram=0x%llx vs 0x%llx\n",
                        (unsigned long)c.ram_tiers, (unsigned long)td->vdevchk, (unsigned long long)c.ram_vpages,
                        (unsigned long long)td->vpagechk);
    }
}

// One side of a delta: where the word places the page, or why it cannot.
void report_delta_side(tdisk* td, const char* side, uint32_t w) {
    uint32_t dev = qx_vmap_word_tier(w), dpage = qx_vmap_word_vpage(w);
    if (dev > 1) {
        // The first letter of the side chooses the message, so callers must pass a name starting
        // with r for memory's word and another letter for the disk's.
        qx_printk_level(side[0] == 'r' ? "*** error, invalid vdev_ram value %d (vmap=%X)\n"
                                       : "*** error, invalid vdev value %d (vmap=%X)\n",
                        (int)dev, w);
        return;
    }
    // Widened before multiplying, as page number times page size may pass 32 bits. With a pagesize
    // of 2048 sectors, dpage 16 gives plba 32768, or 0x8000.
    uint64_t plba = (uint64_t)dpage * td->pagesize;
    qx_printk_level("       %s => dev=%d dpage=%x (%u) plba=0x%llx (%llu)\n", side, (int)dev, dpage, dpage,
                    (unsigned long long)plba, (unsigned long long)plba);
}

// Step 6: the captured deltas.
void report_deltas(tdisk* td, pdisk* pd, const vmap_census& c) {
    qx_printk_level("qx_ddf: *** total errors = %d, tpage_errors captured = %d\n", (int)c.mismatches, (int)c.deltas);
    // Runs over the captured entries alone; the rest of the table still holds the 0xFF fill and
    // would print as nonsense.
    for (uint32_t i = 0; i < c.deltas; i++) {
        qx_printk_level("     [%d] tpage=0x%x tlba=0x%llx (%llu) vmap_ram=0x%x vmap_ddf=0x%x\n", (int)i,
                        pd->vmap_delta[i][0], (unsigned long long)pd->vmap_delta[i][0] * td->pagesize,
                        (unsigned long long)pd->vmap_delta[i][0] * td->pagesize, pd->vmap_delta[i][1],
                        pd->vmap_delta[i][2]);
        report_delta_side(td, "ram", pd->vmap_delta[i][1]);
        report_delta_side(td, "ddf", pd->vmap_delta[i][2]);
    }
    qx_printk_level("qx_ddf: *** Dumping last 8 recent promote pages:\n");
    qx_syslog_recent_promotes(td, 8);
    qx_printk_level("qx_ddf: *** Dumping vmap ram vs. ddf deltas (16 max) for t=%d, p=%d:\n", td->num, pd->num);
}

}  // namespace

// Compares one member's map with memory without changing either. Returns a negative error, or else
// the number of mismatches for mode 0 and the number of flags for other modes. Checksum errors
// show in pd->vmap_chksum_errors, not in the result. The caller must keep td->ddf_buf free of
// other users.
int32_t qx_ddf_vmap_validate(tdisk* td, pdisk* pd, uint32_t mode) {
    if (!td || !pd || !td->ddf_buf) return QX_ERROR_INVALID;
    // A member without a map reports 0 before anything is read, in either mode.
    if (pd->ddf_vmap_cnt_disable) return 0;
    qx_printk_level("qx_ddf_vmap: Checking vmap for t%d, d%d ...\n", td->num, pd->num);
    if (pd->secsize == 0 || pd->p_sectsize == 0) {
        qx_printk_level("qx_ddf_vmap: *** error sector size not set for pdisk[%d] (t=%d) during vmap validate: ss=%u rss=%u\n",
                        pd->num, td->num, (unsigned)pd->secsize, (unsigned)pd->p_sectsize);
        return QX_ERROR_INVALID;
    }
    memset(pd->vmap_delta, 0xFF, sizeof pd->vmap_delta);
    // Cleared because the walk counts the member's flags anew; without this they would add to
    // those of the load.
    pd->vmap_flags = 0;
    uint32_t k = validate_chunk(pd);
    // A chunk too small for one word would give a step of 0, and the walk would not advance.
    if (k < sizeof(uint32_t)) return QX_ERROR_INVALID;
    vmap_census c;
    int32_t rc = validate_walk(td, pd, k, c);
    if (rc < 0) return rc;
    pd->vmap_vdev_sum = (uint32_t)c.disk_tiers;
    pd->vmap_vpage_sum = c.disk_vpages;
    report_checksums(td, pd, c);
    if (c.deltas) report_deltas(td, pd, c);
    // Raised once per run however many words are wrong, so it counts bad validations rather than
    // bad words.
    if (c.mismatches || c.excl_hits) td->vmap_errors++;
    return mode == 0 ? (int32_t)c.mismatches : (int32_t)pd->vmap_flags;
}

// Turns a validation into a verdict: 0 when the copy agrees, -1 otherwise, with the drive marked
// failed. The report argument additionally sends the messages to the caller's output.
int32_t qx_ddf_vmap_validate_tdisk(tdisk* td, pdisk* pd, uint32_t report) {
    if (!td || !pd) return -1;
    if (report) qx_log_ret_printf("Checking tDisk[%d], pDisk[%d] vmap for errors...\n", td->num, pd->num);
    // Both counters start at 0 so that errors of an earlier run do not decide this one; they are
    // tested below even when no word mismatched.
    pd->vmap_chksum_errors = 0;
    pd->p_vmap_error = 0;
    int32_t rc = qx_ddf_vmap_validate(td, pd, 0);
    if (rc < 0) {
        qx_printk_level("qx_ddf_vmap: *** error - tDisk[%d] vmap validation failed with read error on pDisk[%d]\n", td->num,
                        pd->num);
        if (report) qx_log_ret_printf("Error - tDisk[%d] vmap validation failed with read error on pDisk[%d]\n", td->num, pd->num);
    } else if (rc > 0) {
        qx_printk_level("qx_ddf_vmap: *** error - tDisk[%d] vmap validation failed with 0x%x (%d) mismatches on pDisk[%d]\n",
                        td->num, rc, rc, pd->num);
        if (report)
            qx_log_ret_printf("*** Error - tDisk[%d] vmap validation failed with 0x%x (%d) mismatches on pDisk[%d]\n",
                              td->num, rc, rc, pd->num);
    } else if (pd->vmap_chksum_errors == 0 && pd->p_vmap_error == 0) {
        qx_printk_level("qx_ddf_vmap: tDisk[%d] vmaps validated OK on pDisk[%d]\n", td->num, pd->num);
        if (report) qx_log_ret_printf("tDisk[%d] vmaps validated OK on pDisk[%d]\n", td->num, pd->num);
        // The one successful exit. The three failing branches fall through to the shared handling
        // below.
        return 0;
    } else {
        qx_printk_level("qx_ddf_vmap: *** error - p[%d] tDisk[%d] vmap validation failed with errors: p_vmap_error=%u p_chksum_err=%u\n",
                        pd->num, td->num, pd->p_vmap_error, pd->vmap_chksum_errors);
        if (report) qx_log_ret_printf("Error - p[%d] tDisk[%d] vmap validation failed with errors\n", pd->num, td->num);
    }
    // A single bad member fails the whole drive, and this happens whatever stop_on_error says;
    // that setting decides just whether promotion is switched off.
    td->status = QX_TD_FAILED;
    zid* z = qx_global_zid;
    if (z && z->stop_on_error) {
        qx_printk_level("qx_ddf_vmap: *** vmap check failed - disabling promotes\n");
        qx_set_tdisk_promotes(td, 0);
    }
    if (z) z->vmap++;
    return -1;
}

// Checks the copies tier by tier and stops at the first member that fails, so later members may be
// left unchecked. The caller holds the guard, because the drive's and the root's buffers are both
// used.
static int32_t vmap_check_tdisk(tdisk* td, uint32_t report) {
    zid* z = qx_global_zid;
    if (!z || !td) return QX_ERROR_NOROOT;
    if (td->status == QX_TD_UNCONFIGURED) return QX_VMAP_ERR_NO_DRIVE;
    for (uint32_t tier = 0; tier < 2; tier++) {
        uint32_t vnum = td->vdiskmap[tier];
        // An empty tier is sorted out before the range test, so it is skipped rather than reported
        // as a bad device number.
        if (vnum == QX_NONE) continue;
        if (vnum >= QX_MAX_VDISKS) return QX_VMAP_ERR_BAD_VDISK;
        vdisk* vd = &z->vdisks[vnum];
        uint32_t n = vd->nump < QX_MAX_VDISK_MEMBERS ? vd->nump : QX_MAX_VDISK_MEMBERS;
        for (uint32_t i = 0; i < n; i++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, i);
            if (!pd) return QX_ERROR_MEMBER;
            // The member's anchor must read correctly before its map is judged. It goes into the
            // root's buffer, leaving the drive's buffer to the validation.
            if (qx_ddf_read_anchor(z, pd, z->ddf_buf) != 0) return QX_VMAP_ERR_ANCHOR;
            if (qx_ddf_vmap_validate_tdisk(td, pd, report) < 0) return QX_VMAP_ERR_CHECK;
        }
    }
    return 0;
}

// ---- whole map -------------------------------------------------------------------------------------------

namespace {

// Step 1: the map's sectors must lie where the layout puts it, clear of the anchor and the counters.
bool vmap_write_in_range(const pdisk* pd) {
    // This is the first LBA behind the map. The tests below demand that it lie below the limit, so
    // a map at 100 with length 28 needs an anchor at 129 or later.
    uint64_t end = pd->ddf_vmap_lba + pd->vmap_len;
    if (pd->vmapcnt_off_mode) {
        // In this mode the bounds are fixed byte offsets, shifted into the member's LBA unit, and
        // the anchor is not consulted.
        if (pd->ddf_vmap_lba < (QX_DDF_OFFMODE_VMAP_BYTES >> pd->addr_shift) ||
            end >= (QX_DDF_OFFMODE_END_BYTES >> pd->addr_shift)) {
            qx_printk_level("qx_ddf: *** error, vmap lba + len (%llu+%u) out of range\n",
                            (unsigned long long)pd->ddf_vmap_lba, pd->vmap_len);
            return false;
        }
    } else if (end >= pd->ddf_anchor) {
        qx_printk_level("qx_ddf: *** error, vmap lba + len (%llu+%u) overwrites anchor\n",
                        (unsigned long long)pd->ddf_vmap_lba, pd->vmap_len);
        return false;
    }
    // The counters are checked in both modes, after the mode's own bounds have passed.
    if (!qx_ddf_vmap_fits(pd)) {
        qx_printk_level("qx_ddf: *** error, vmap lba + len (%llu+%u) overwrites counters @%llu\n",
                        (unsigned long long)pd->ddf_vmap_lba, pd->vmap_len, (unsigned long long)pd->ddf_cnt);
        return false;
    }
    return true;
}

// Step 3: `words` words from memory, from tPage `t` on, big-endian into the drive's first buffer.
void fill_chunk(tdisk* td, const pdisk* pd, uint32_t t, uint32_t words, bool restore_flags) {
    // Words past the drive's last page are not stored, so the buffer keeps what the caller filled
    // it with.
    for (uint32_t i = 0; i < words && t + i < td->maxpages; i++) {
        uint32_t tp = t + i;
        int32_t tier = qx_tpage_get_tier(td, tp);
        // A page whose tier reads as negative is stored with QX_VMAP_TIER_MAX, as a negative value
        // has no place in the tier field.
        uint32_t w = encode_word(tier < 0 ? QX_VMAP_TIER_MAX : (uint32_t)tier, qx_tpage_get_vpage(td, tp));
        if (qx_tpage_get_rigidity(td, tp) == QX_RIGIDITY_LOCKED) w |= QX_VMAP_LOCK;
        // Flags come back from the slots noted by the census, so the map should have been read
        // from this member before it is rewritten; otherwise no flag is restored.
        if (restore_flags && in_flag_slot(pd, tp)) w |= QX_VMAP_FLAG;
        ddf_put_be32(td->ddf_buf + 4 * i, w);
    }
}

}  // namespace

// Writes the whole in-memory map to one member, for the drive that pd->tnum names. Returns 0 or a
// negative error; after an error the member may hold new words up to the failing chunk and old
// ones behind it. It takes no guard itself, though it fills the drive's shared buffer.
int32_t qx_ddf_write_vmap(zid* z, pdisk* pd) {
    if (!z || !pd || pd->status == QX_PD_UNUSED) return QX_ERROR_INVALID;
    // Tested before any buffer is touched, so a wrong location or length cannot overwrite the
    // anchor or the counters.
    if (!vmap_write_in_range(pd)) return QX_ERROR_METADATA_GUARD;
    if (pd->tnum < 0 || pd->tnum >= (int32_t)QX_MAX_TDISKS || !z->tdisks) return QX_VMAP_ERR_NO_DRIVE;
    tdisk* td = &z->tdisks[pd->tnum];
    if (!td->ddf_buf) return QX_ERROR_INVALID;
    qx_printk_level("qx_ddf: Writing vmap t=%d d=%d\n", td->num, pd->num);
    uint32_t b = map_chunk(td, pd);
    if (b == 0) {
        qx_printk_level("qx_ddf_vmap: *** error, zero size for vmap buffer\n");
        return QX_ERROR_INVALID;
    }
    if (pd->ddf_vmap_bytelen == 0) return 0;
    if (pd->ddf_vmap_bytelen > (uint64_t)td->maxpages * 4) {
        // Nothing of such a map would be written, yet the caller would see success.
        qx_printk_level("qx_ddf: *** error, vmap length %u exceeds tdisk[%d] pages 0x%x\n", pd->ddf_vmap_bytelen,
                        td->num, td->maxpages);
        return QX_ERROR_INVALID;
    }
    uint32_t unit = pd->secsize > pd->ddf_secsize ? pd->secsize : pd->ddf_secsize;
    uint64_t lba = pd->ddf_vmap_lba;
    uint32_t left = pd->ddf_vmap_bytelen;
    uint32_t t = 0;
    // The quick page-map recovery rewrites maps to clear the flags it has dealt with.
    const bool restore_flags = !z->vmap_flag_restore_off;
    while (left > 0 && left / 4 + t <= td->maxpages) {
        // Filling with 0xFF first makes the padding after the last word read as unwritten words,
        // not as remains of an earlier use of the buffer.
        memset(td->ddf_buf, 0xFF, b);
        uint32_t a = left < b ? left : b;
        // The last chunk grows to whole units: with a unit of 4096, 5000 bytes become 8192. As b
        // is itself a multiple of the unit, the rounded size cannot exceed b or the buffer.
        uint32_t xfer = a < b ? (a + unit - 1) / unit * unit : a;
        uint32_t words = (a + 3) / 4;
        fill_chunk(td, pd, t, words, restore_flags);
        int32_t rc = qx_io_write_sectors(pd, td->ddf_buf, xfer, lba);
        if (rc < 0) {
            qx_error_count_io(td, pd, rc, 1);
            return rc;
        }
        if ((uint32_t)rc != xfer) {
            qx_printk_level("qx_ddf: *** error during vmap write @%llu written=%u vs amount=%u\n", (unsigned long long)lba,
                            (uint32_t)rc, xfer);
            qx_printk_level("            amount_left=%d vmap_index=%u vmaplba=%llu vmapbytelen=%u\n", (int)left, t,
                            (unsigned long long)pd->ddf_vmap_lba, pd->ddf_vmap_bytelen);
            return QX_ERROR_INVALID;
        }
        qx_pdisk_io_stats(QX_PIO_VMAP_WRITE, pd, lba, xfer >> pd->addr_shift, 0);
        if (z->display_lvl >= QX_VMAP_TRACE_LEVEL)
            qx_printk_level("write %u @ pdisk[%d]:%llu -> %d, left = %u, vmap = 0x%x\n", xfer, pd->num,
                            (unsigned long long)lba, rc, left, ddf_be32(td->ddf_buf));
        t += words;
        lba += xfer >> pd->addr_shift;
        // The rounded last transfer may be larger than what is left. Leaving here keeps the
        // unsigned subtraction below from wrapping to a huge remainder.
        if (xfer >= left) break;
        left -= xfer;
    }
    return 0;
}

// Words [first, first + count) from memory into the member's map, the other words of each block kept as
// the member holds them: a grown map's tail is laid down where the old size never reads.
static int32_t write_vmap_words(zid* z, tdisk* td, pdisk* pd, uint32_t first, uint32_t count) {
    if (!z->sector_buf || pd->secsize == 0 || pd->p_sectsize == 0) return QX_ERROR_INVALID;
    if (!vmap_write_in_range(pd)) return QX_ERROR_METADATA_GUARD;
    const uint32_t end = first + count;
    // The loop has no step of its own: the inner loop moves tp to the end of the block or of the
    // range, so each pass handles one block.
    for (uint32_t tp = first; tp < end;) {
        word_block b = block_of(pd, tp);
        // The block must be read first, since the range may start or end in the middle of it and
        // the words outside the range must survive the write.
        int32_t rc = qx_io_read_sectors(pd, z->sector_buf, b.bs, b.lba);
        if (rc < 0 || (uint32_t)rc != b.bs) return rc < 0 ? rc : QX_ERROR_INVALID;
        // The first tPage after this block. With 1024 words to a block, tPage 2500 has index 452,
        // so the block ends at 2500 - 452 + 1024 = 3072.
        const uint32_t block_end = tp - b.index + b.bs / 4;
        for (; tp < end && tp < block_end; tp++) {
            int32_t tier = qx_tpage_get_tier(td, tp);
            uint32_t w = encode_word(tier < 0 ? QX_VMAP_TIER_MAX : (uint32_t)tier, qx_tpage_get_vpage(td, tp));
            if (qx_tpage_get_rigidity(td, tp) == QX_RIGIDITY_LOCKED) w |= QX_VMAP_LOCK;
            // Subtracting the block's first tPage gives the position inside it: for 2500 it is
            // 2500 - 3072 + 1024 = 452. Just the lock bit is added to these words; no role flag is
            // restored.
            ddf_put_be32(z->sector_buf + 4 * (tp - block_end + b.bs / 4), w);
        }
        rc = qx_io_write_sectors(pd, z->sector_buf, b.bs, b.lba);
        if (rc < 0 || (uint32_t)rc != b.bs) {
            qx_error_count_io(td, pd, rc < 0 ? rc : QX_ERROR_INVALID, 1);
            return rc < 0 ? rc : QX_ERROR_INVALID;
        }
        qx_pdisk_io_stats(QX_PIO_VMAP_WRITE, pd, b.lba, b.bs >> pd->addr_shift, 0);
    }
    return 0;
}

static int32_t write_tdisk_vmaps(tdisk* td) {
    zid* z = qx_global_zid;
    if (!z || !td || td->status == QX_TD_UNCONFIGURED) return QX_ERROR_INVALID;
    // Both tiers are checked before any member is looked up, so a bad device number on tier 1
    // stops the call before tier 0 is written.
    for (uint32_t tier = 0; tier < 2; tier++)
        if (td->vdiskmap[tier] != QX_NONE && td->vdiskmap[tier] >= QX_MAX_VDISKS) return QX_ERROR_INVALID;
    bool missing = false;
    // A separate first pass looks for missing members, so that the drive is refused as a whole
    // instead of being written in part.
    for_each_member(z, td, [&](pdisk* pd) { missing |= (pd == nullptr); });
    if (missing) return QX_ERROR_INVALID;
    for_each_member(z, td, [&](pdisk* pd) {
        // A member that cannot be written does not stop the others. Its failure is recorded in
        // z->ddf_write and not in the return value.
        if (qx_ddf_write_vmap(z, pd) < 0) z->ddf_write++;
    });
    return 0;
}

// Lists the members that can hold a usable copy of the map, in order of preference, and returns
// how many were stored in out.
uint32_t qx_tdisk_map_members(zid* z, tdisk* td, pdisk** out, uint32_t max) {
    QX_ASSERT(z && td && out);
    // An array of QX_VMAP_MAX_COPIES entries has room for the members of both tiers; with a
    // smaller max, those that come later in the order are dropped.
    static_assert(QX_VMAP_MAX_COPIES == 2u * QX_MAX_VDISK_MEMBERS, "two tiers of members");
    const bool copy_tier = td->mode == QX_MODE_COPYTIER;
    uint32_t n = 0;
    for (uint32_t i = 0; i < 2; i++) {
        // A copy-tier drive lists its slow tier first: i = 0 gives tier 1 and i = 1 gives tier 0.
        // Other modes start with tier 0.
        const uint32_t t = copy_tier ? 1 - i : i;
        // With a degraded copy tier the members of tier 0 are left out, so their map is not
        // offered as a copy.
        if (copy_tier && t == 0 && td->ct_degraded) continue;
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        if (!vd) continue;
        for (uint32_t m = 0; m < vd->nump && m < QX_MAX_VDISK_MEMBERS; m++) {
            pdisk* pd = qx_get_pdisk_ptr(z, vd, m);
            if (!pd || pd->status != QX_PD_CONFIGURED || pd->ddf_vmap_cnt_disable) continue;
            if (n < max) out[n++] = pd;
        }
    }
    return n;
}

// ---- guarded entry points -------------------------------------------------------------------------------

int32_t qx_read_metadata_vmap(tdisk* td, pdisk* pd) {
    meta_hold g(qx_global_zid);
    // Without a root there is no guard to take, and the read goes ahead unguarded; only a guard
    // that exists and was not gained in time gives busy.
    if (qx_global_zid && !g.held) return QX_ERROR_BUSY;
    return read_metadata_vmap(td, pd);
}

// For callers that already hold the guard and so must not wait for it again. The assert sees that
// the guard's low bit is set, but not who holds it.
int32_t qx_read_metadata_vmap_held(tdisk* td, pdisk* pd) {
    QX_ASSERT(!qx_global_zid || (qx_atomic_read(&qx_global_zid->meta_guard) & 1u) != 0);
    return read_metadata_vmap(td, pd);
}

// Without a root the guard test is passed over and the inner call returns QX_ERROR_NOROOT. A
// negative result may also be a count of failed members.
int32_t qx_ddf_update_vmap_entry(tdisk* td, uint32_t t, uint32_t flag, uint32_t tier, uint32_t vpage) {
    meta_hold g(qx_global_zid);
    if (qx_global_zid && !g.held) return QX_ERROR_BUSY;
    return update_vmap_entry(td, t, flag, tier, vpage);
}

// The guard is held over the check of all members, including their anchor reads, so no update can
// change a copy between its read and the comparison with memory.
int32_t qx_ddf_vmap_check_tdisk(tdisk* td, uint32_t report) {
    meta_hold g(qx_global_zid);
    if (qx_global_zid && !g.held) return QX_ERROR_BUSY;
    return vmap_check_tdisk(td, report);
}

// Holding the guard across all members keeps guarded updates from changing one copy before the
// next has been written.
int32_t qx_ddf_write_tdisk_vmaps(tdisk* td) {
    meta_hold g(qx_global_zid);
    if (qx_global_zid && !g.held) return QX_ERROR_BUSY;
    return write_tdisk_vmaps(td);
}

// Expects the drive to have its new size and map in memory already. Growing from 1000 to 1500
// pages, the caller passes first = 1000 and 500 words are written. As first lies below maxpages,
// the count is at least 1 and the range ends exactly at maxpages.
int32_t qx_ddf_write_vmap_tail(zid* z, tdisk* td, pdisk* pd, uint32_t first) {
    if (!z || !td || !pd || !td->vpagemap || first >= td->maxpages) return QX_ERROR_INVALID;
    meta_hold g(z);
    if (!g.held) return QX_ERROR_BUSY;
    return write_vmap_words(z, td, pd, first, td->maxpages - first);
}
