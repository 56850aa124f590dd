// The on-disk page map: one big-endian word per tPage on every member of a drive (tier, vPage, move
// flag, lock), loaded into memory with a census of flagged pages, updated word by word on every member
// with read-modify-write-verify, validated against memory, and written whole.
//
// Contract.
// - Callers: the import (load, validate), the page exchange, copy-tier moves and their recovery (word,
//   flag and lock updates), the scan's periodic check and the management commands (check, whole-map
//   writes, single-word reads for reports), the full metadata update (whole-map write and validation).
// - Guard: the load, the word and flag updates, the drive check and the whole-drive map write are entry
//   points: each takes the engine's metadata guard (qx_meta_update.h) around its buffer work and answers
//   busy (-16) when it cannot get it. The per-member routines (qx_ddf_update_vmap_entry_pdisk,
//   qx_ddf_vmap_validate*, qx_ddf_write_vmap, qx_capture_flag_settings) take no guard: their callers hold
//   it, or own the drive alone (import, recovery at start-up). All of them use the drive's two map
//   buffers, so two of them must never run for one drive at once.
// - A single word changes only under the tPage's promote lock (bit 30 of its reference word), which
//   keeps host I/O off the page while its word is rewritten.
// - What may fail: member reads and writes (-6, -16 busy, -22 short, -57 short word write), a map that
//   does not fit where the layout puts it (-14), a word that names no page of the drive (-22). Members
//   already updated keep the new word when a later one fails; the page-move protocol undoes or redoes.
// - Words read from a member are outside input and get error codes; words this code builds are asserted
//   before they are encoded, and every word decoded is checked to re-encode to itself.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;

#define QX_VMAP_FLAG 0x1u
#define QX_VMAP_TIER_SHIFT 1
#define QX_VMAP_TIER_MASK 0x6u
#define QX_VMAP_LOCK 0x8u
#define QX_VMAP_VPAGE_SHIFT 4
#define QX_VMAP_KEEP 255u  // flag, lock or tier argument: keep what the word holds
#define QX_VMAP_FLAG_SLOTS 4
#define QX_VMAP_DELTA_SLOTS 4
#define QX_VMAP_MSG_BUDGET 20    // messages of one validation
#define QX_VMAP_LOAD_BUDGET 10   // flag messages of one load
#define QX_VMAP_FLAG_PRINTS 20   // flagged-page lines per drive
#define QX_VMAP_TIER_MAX 3u      // widest value of the 2-bit tier field (2 and 3 name no tier)
#define QX_VMAP_VPAGE_MAX 0x0FFFFFFFu  // widest vPage of the 28-bit field
#define QX_VMAP_CHECK_SECTORS 32u      // physical sectors per validation read
#define QX_VMAP_TAIL_PAGES 4u    // last tPages of a drive: a locked page there may sit in the exclusion
#define QX_VMAP_TRACE_LEVEL 4    // drive debug or display level of the per-chunk trace

// Results beyond the engine's common codes.
#define QX_VMAP_ERR_SHORT_WRITE (-57)  // a word's block written short
#define QX_VMAP_ERR_CHECK (-52)        // a member's map failed validation
#define QX_VMAP_ERR_BAD_VDISK (-74)    // a tier names a tier-device slot out of range
#define QX_VMAP_ERR_NO_DRIVE (-75)     // the drive (or the member's drive) is not configured
#define QX_VMAP_ERR_ANCHOR (-82)       // a member's anchor could not be read

static inline uint32_t qx_vmap_word(uint32_t tier, uint32_t vpage) {
    return (vpage << QX_VMAP_VPAGE_SHIFT) | (tier << QX_VMAP_TIER_SHIFT);
}
static inline uint32_t qx_vmap_word_tier(uint32_t w) { return (w & QX_VMAP_TIER_MASK) >> QX_VMAP_TIER_SHIFT; }
static inline uint32_t qx_vmap_word_vpage(uint32_t w) { return w >> QX_VMAP_VPAGE_SHIFT; }

int32_t qx_read_metadata_vmap(tdisk* td, pdisk* pd);
// The same with the metadata guard already held by the caller.
int32_t qx_read_metadata_vmap_held(tdisk* td, pdisk* pd);
int32_t qx_capture_flag_settings(tdisk* td, pdisk* pd, uint32_t vpage, uint32_t* budget, uint32_t tpage, uint32_t word);
int64_t qx_ddf_read_vmap_entry(pdisk* pd, uint32_t tpage);
// The highest vPage a word of `tier` (0 or 1) may name on the drive: the tier's page count on a single
// drive, else the drive's maxpages. A caller that passes a whole word checks its values against it first.
uint32_t qx_ddf_vmap_vpage_limit(const tdisk* td, uint32_t tier);
int32_t qx_ddf_update_vmap_entry_pdisk(tdisk* td, pdisk* pd, uint32_t tpage, uint32_t flag, uint32_t lock,
                                       uint32_t tier, uint32_t vpage);
int32_t qx_ddf_update_vmap_entry(tdisk* td, uint32_t tpage, uint32_t flag, uint32_t tier, uint32_t vpage);
int32_t qx_ddf_set_vmap_flag(zid* z, tdisk* td, uint32_t tpage, uint32_t flag);
int32_t qx_ddf_set_vmap_lock(zid* z, tdisk* td, uint32_t tpage, uint32_t lock);
int32_t qx_ddf_vmap_validate(tdisk* td, pdisk* pd, uint32_t mode);
int32_t qx_ddf_vmap_validate_tdisk(tdisk* td, pdisk* pd, uint32_t report);
int32_t qx_ddf_vmap_check_tdisk(tdisk* td, uint32_t report);
int32_t qx_ddf_write_vmap(zid* z, pdisk* pd);
int32_t qx_ddf_write_tdisk_vmaps(tdisk* td);
// The member's map words from tPage `first` up to the drive's maxpages, written from memory (whole blocks
// read, patched and written back; the words below `first` stay as the member holds them). Not flushed.
int32_t qx_ddf_write_vmap_tail(zid* z, tdisk* td, pdisk* pd, uint32_t first);
// The members holding a drive's page map, in the order the start-up loads it: tier 0 then tier 1 (a
// copy-tier drive its slow tier first, its fast tier left out while degraded), members that take no map
// updates left out. A whole-map rewrite goes through them in this order, and the start-up's choice between
// copies that disagree relies on it. The count put in `out` (at most `max`).
#define QX_VMAP_MAX_COPIES (2u * 16u)
uint32_t qx_tdisk_map_members(zid* z, tdisk* td, pdisk** out, uint32_t max);
// Clears the census of a member before a load (flag slots free, recovery flags, delta table).
void qx_ddf_reset_vmap_census(pdisk* pd);
