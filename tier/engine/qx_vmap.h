// Per-page tables of a drive: accessors over the vmap memory regions, reference words, resets.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;

// The per-tier excluded count: `excluded` holds the total, then the fast and the slow tier's count.
#define QX_EXCLUDED(td, tier) ((td)->excluded[1 + (tier)])

int32_t qx_tpage_region(tdisk* td, uint32_t tp);
uint32_t qx_tpage_to_pageregion(tdisk* td, uint32_t tp);
uint32_t qx_tpage_pageregion(tdisk* td, uint32_t tp);
uint32_t qx_lba_to_tpage(tdisk* td, uint64_t lba);
uint32_t qx_vmap_find_tpage(tdisk* td, uint32_t vp, uint32_t tier);
int32_t qx_find_tpage_by_vpage(tdisk* td, uint32_t vp, uint32_t tier);
uint64_t qx_tier_page_to_byte_offset(tdisk* td, uint32_t vp, uint32_t tier);
// Member index (0-126) holding page vp of the device; 255 none (also beyond every concatenated member).
int32_t qx_vdisk_page_to_pdisk(vdisk* vd, uint32_t vp);
// Page on that member; -1 none or unsupported mode.
int64_t qx_vdisk_page_to_pdisk_page(vdisk* vd, uint32_t vp);
bool qx_concat_member(zid* z, vdisk* vd, uint32_t vp, uint32_t* slot, uint32_t* member_page);
uint32_t qx_tpage_copy_tier_vpage(tdisk* td, uint32_t index);

int32_t qx_tpage_get_tier(tdisk* td, uint32_t tp);
uint32_t qx_tpage_get_vpage(tdisk* td, uint32_t tp);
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

// Starts the fetch of the lines a host request of direction rw will touch for page tp: its map entry,
// its reference word and the counters the request adds to. Host pages are picked at random across
// processors, so these lines are mostly held by another processor: fetched one after the other they
// cost a transfer each, in series; asked for together they overlap. Touches no value.
void qx_tpage_prefetch(tdisk* td, uint32_t tp, uint32_t rw);
uint32_t qx_tpage_href_inc(tdisk* td, uint32_t tp);
uint32_t qx_tpage_href_add_collision(tdisk* td, uint32_t tp);
int32_t qx_tpage_href_dec(tdisk* td, uint32_t tp);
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
