// Per-page tables of a drive: accessors over the vmap memory regions, reference words, resets.
#pragma once

#include <cstdint>

#include "qx_engine.h"

// The per-tier excluded count: `excluded` holds the total, then the fast and the slow tier's count.
#define QX_EXCLUDED(td, tier) ((td)->excluded[1 + (tier)])

int32_t qx_tpage_region(tdisk* td, uint32_t tp);
uint32_t qx_tpage_to_pageregion(tdisk* td, uint32_t tp);
uint32_t qx_tpage_pageregion(tdisk* td, uint32_t tp);
inline uint32_t qx_lba_to_tpage(const tdisk* td, uint64_t lba) {
    if (lba >= td->usedsize) return td->pages ? td->pages - 1 : 0;
    if (td->pshift) return (uint32_t)(lba >> td->pshift);
    const uint32_t pagesize = td->pagesize;  // read once: a teardown may clear it under an uncounted request
    if (pagesize == 0) return 0;
    return (uint32_t)(lba / pagesize);
}
// The tpages a page command may copy, swap, lock or queue are 0 to this - 1. Beyond lie the cache pages
// and, on a copy-tier drive, its promote buffer and copy-tier pages, whose entries keep a fixed shape: a
// command that moves one puts two tpages on one place (or a cache page on a host's data) and the next
// start does not mount the drive. A reserve's pages below the cache pages are the promoter's own exchange
// partners and stay movable.
inline uint32_t qx_tpage_moves_end(const tdisk* td) {
    const uint32_t below_cache = td->maxpages > td->cpages ? td->maxpages - td->cpages : 0;
    if ((td->mode == QX_MODE_COPYTIER || td->mode == QX_MODE_RESERVE) && td->pages < below_cache) return td->pages;
    return below_cache;
}
uint32_t qx_vmap_find_tpage(tdisk* td, uint32_t vp, uint32_t tier);
int32_t qx_find_tpage_by_vpage(tdisk* td, uint32_t vp, uint32_t tier);
uint64_t qx_tier_page_to_byte_offset(tdisk* td, uint32_t vp, uint32_t tier);
// Member index (0-126) holding page vp of the device; 255 none (also beyond every concatenated member).
int32_t qx_vdisk_page_to_pdisk(vdisk* vd, uint32_t vp);
// Page on that member; -1 none or unsupported mode.
int64_t qx_vdisk_page_to_pdisk_page(vdisk* vd, uint32_t vp);
bool qx_concat_member(zid* z, vdisk* vd, uint32_t vp, uint32_t* slot, uint32_t* member_page);
uint32_t qx_tpage_copy_tier_vpage(tdisk* td, uint32_t index);

// The map entry's tier (0, 1; -1 or -2 no such page, -3 bad entry) and vpage (maxpages none): inline
// below; these are the checked lookups they fall back to, which count and print a failure.
int32_t qx_tpage_get_tier_checked(tdisk* td, uint32_t tp);
uint32_t qx_tpage_get_vpage_checked(tdisk* td, uint32_t tp);
int32_t qx_tpage_set_tier(tdisk* td, uint32_t tp, uint32_t tier);
int32_t qx_tpage_set_vpage(tdisk* td, uint32_t tp, uint32_t vp);
int32_t qx_vmap_set_tier_range(tdisk* td, uint32_t start, uint32_t end, uint32_t tier);

uint8_t qx_tpage_get_rigidity(tdisk* td, uint32_t tp);
uint8_t qx_tpage_read_rigidity(tdisk* td, uint32_t tp);
int32_t qx_tpage_is_locked(tdisk* td, uint32_t tp);
int32_t qx_tpage_set_rigidity(tdisk* td, uint32_t tp, uint8_t value);
int32_t qx_tpage_inc_rigidity(tdisk* td, uint32_t tp, uint8_t inc);
int32_t qx_vmap_reset_rigidity(tdisk* td);

// Progress of a long pass over a drive's pages (a creation of millions of pages takes seconds per pass):
// a line at each tenth through the engine's print routine, none for a pass shorter than
// QX_PROGRESS_MIN_PAGES, so small drives print as they always did.
#define QX_PROGRESS_MIN_PAGES (1u << 20)  // pages of the shortest pass that reports
#define QX_PROGRESS_STEPS 10u             // lines of a pass: one at each tenth
struct qx_page_progress {
    const char* step;  // the pass, as its lines name it
    int32_t tnum;      // the drive's slot
    uint32_t total;    // pages the pass covers
    uint32_t next;     // pages done at which the next line is due; UINT32_MAX when none is
};
void qx_page_progress_start(qx_page_progress* p, const tdisk* td, const char* step, uint32_t total);
void qx_page_progress_report(qx_page_progress* p, uint32_t done);
// `done`: pages of the pass finished so far.
static inline void qx_page_progress_tick(qx_page_progress* p, uint32_t done) {
    if (done >= p->next) qx_page_progress_report(p, done);
}

int64_t qx_get_tpage_stats(tdisk* td, uint32_t tp, uint32_t id);
int32_t qx_set_tpage_stats(tdisk* td, uint32_t tp, uint32_t value, uint32_t id);
void qx_tpage_inc_counters(tdisk* td, uint32_t tp, uint32_t dir, uint32_t blocks);
int32_t qx_tpage_reset_activity(tdisk* td, uint32_t tp);

// Starts the fetch of the lines a host request of direction rw will touch for page tp: its map entry
// and its page record (reference word and counters). Host pages are picked at random across processors,
// so the record's line is mostly held by another processor: asked for early, it comes over owned while
// the request's other work runs. Touches no value.
void qx_tpage_prefetch(tdisk* td, uint32_t tp, uint32_t rw);
uint32_t qx_tpage_href_inc(tdisk* td, uint32_t tp);

// ---- the host path's view of a page's words ----------------------------------------------------
// A host request reaches several words of each of its pages; these find them inline, with the checks of
// the out-of-line accessors above. A miss (no tables, a page or region out of range) returns false or
// NULL, and the caller takes the accessor, which counts and prints the failure as it always did.

// Memory region and offset of tpage tp in the per-page arrays.
struct qx_page_at {
    uint32_t r;
    uint32_t o;
};
inline bool qx_tpage_at(const tdisk* td, uint32_t tp, qx_page_at* at) {
    if (td->memalloc == 0 || tp >= td->maxpages || td->vmap_numregions == 0 || td->vmap_numpages_per_region == 0)
        return false;
    uint32_t r = tp >> td->vmap_region_shift;
    if (r >= QX_VMAP_MAX_REGIONS || r >= td->vmap_numregions) return false;
    uint32_t o = tp - r * td->vmap_numpages_per_region;
    if (o >= td->vmap_numpages_per_region) return false;
    at->r = r;
    at->o = o;
    return true;
}
// The word of a page at `at` in one of the per-page arrays; NULL when the array is not there.
template <typename T>
inline T* qx_tpage_word_at(T** table, qx_page_at at) {
    T* row = table ? table[at.r] : nullptr;
    return row ? &row[at.o] : nullptr;
}
template <typename T>
inline T* qx_tpage_word(const tdisk* td, T** table, uint32_t tp) {
    qx_page_at at;
    return qx_tpage_at(td, tp, &at) ? qx_tpage_word_at(table, at) : nullptr;
}
template <uint32_t qx_page_words::*Field>
inline uint32_t* qx_tpage_word_at(const qx_page_table<Field>& table, qx_page_at at) {
    qx_page_words* rec = qx_tpage_word_at(table.rows, at);
    return rec ? &(rec->*Field) : nullptr;
}
template <uint32_t qx_page_words::*Field>
inline uint32_t* qx_tpage_word(const tdisk* td, const qx_page_table<Field>& table, uint32_t tp) {
    qx_page_at at;
    return qx_tpage_at(td, tp, &at) ? qx_tpage_word_at(table, at) : nullptr;
}
// qx_tpage_href_inc and qx_tpage_href_dec of the host path.
inline uint32_t qx_tpage_href_take(tdisk* td, uint32_t tp) {
    uint32_t* w = qx_tpage_word(td, td->page_ref_count, tp);
    if (!w) return qx_tpage_href_inc(td, tp);
    uint32_t v = qx_atomic_inc_return(w);
    // Bits 0-15 count pieces in flight: a request's pieces are bounded far below 65,536.
    QX_ASSERT((v & QX_HREF_IO_MASK) != 0);
    return v;
}
int32_t qx_tpage_href_dec(tdisk* td, uint32_t tp);
inline void qx_tpage_href_release(tdisk* td, uint32_t tp) {
    uint32_t* w = qx_tpage_word(td, td->page_ref_count, tp);
    if (w) {
        // Only a held count is decremented (see qx_tpage_href_dec); a count at 0 goes there to be reported.
        // The line is asked for owned first: a completion comes long after the take, when another
        // processor may hold it, and the read would otherwise fetch it once shared and once owned.
        qx_prefetch_write(w);
        uint32_t old = qx_atomic_read(w);
        while (old & QX_HREF_IO_MASK) {
            if (__atomic_compare_exchange_n(w, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return;
        }
    }
    qx_tpage_href_dec(td, tp);
}
// The page's per-page counters for one read (dir 0) or write (dir 1) piece of `blocks` blocks, at `at`
// (qx_tpage_inc_counters with the page found).
void qx_tpage_inc_counters_at(tdisk* td, qx_page_at at, uint32_t dir, uint32_t blocks);
// The page's tier from its map entry, the page found at `at`.
inline int32_t qx_tpage_tier_at(tdisk* td, uint32_t tp, qx_page_at at) {
    uint8_t* e = qx_tpage_word_at(td->vdevmap, at);
    if (!e) return qx_tpage_get_tier_checked(td, tp);
    uint8_t t = qx_stat_get(*e);
    return t <= 1 ? (int32_t)t : qx_tpage_get_tier_checked(td, tp);
}
inline int32_t qx_tpage_get_tier(tdisk* td, uint32_t tp) {
    qx_page_at at;
    if (!td || !qx_tpage_at(td, tp, &at)) return qx_tpage_get_tier_checked(td, tp);
    return qx_tpage_tier_at(td, tp, at);
}
inline uint32_t qx_tpage_get_vpage(tdisk* td, uint32_t tp) {
    qx_page_at at;
    uint32_t* e = td && qx_tpage_at(td, tp, &at) ? qx_tpage_word_at(td->vpagemap, at) : nullptr;
    return e ? qx_stat_get(*e) : qx_tpage_get_vpage_checked(td, tp);
}
uint32_t qx_tpage_href_add_collision(tdisk* td, uint32_t tp);
int64_t qx_get_set_tpage_href(tdisk* td, uint32_t tp);
uint32_t qx_tpage_href_get_clear(tdisk* td, uint32_t tp);
int64_t qx_tpage_href_get(tdisk* td, uint32_t tp);
void qx_tpage_href_set(tdisk* td, uint32_t tp, uint32_t value);
int32_t qx_tier_clear_page_refs(tdisk* td);

// Resets keep bits 0-15 of every reference word (requests in flight release them at completion).
int32_t qx_tier_reset_page_counters(tdisk* td);
int32_t qx_tier_reset_prog_counts(tdisk* td);
void qx_tier_reset_region_stats(tdisk* td);
void qx_tier_reset_region_stats_single(tdisk* td);
void qx_tier_reset_region_prog_lag(tdisk* td);
void qx_tier_reset_region_new_promotes(tdisk* td);

// The page's count in the drive's activity mode (memory region and offset address the page).
uint32_t qx_tpage_count_by_mode(tdisk* td, uint32_t region, uint32_t offset);
int32_t qx_tier_init_prog_counts(tdisk* td);
int32_t qx_init_prv0_counters(tdisk* td);
uint32_t qx_count_tier_pages(tdisk* td);
