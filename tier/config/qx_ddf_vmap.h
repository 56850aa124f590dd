// The on-disk page map: one big-endian word per tPage on every member of a drive (tier, vPage, move
// flag, lock), loaded into memory with a census of flagged pages, updated word by word on every member
// with read-modify-write-verify, validated against memory, and written whole.
//
// The load, the word and flag updates, the drive check and the whole-drive map write are entry points:
// each holds the engine's metadata guard (qx_meta_update.h) around its buffer work and answers busy
// (-16) when it cannot get it. The per-member routines are helpers for callers that hold it.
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
#define QX_VMAP_MSG_BUDGET 20

static inline uint32_t qx_vmap_word(uint32_t tier, uint32_t vpage) {
    return (vpage << QX_VMAP_VPAGE_SHIFT) | (tier << QX_VMAP_TIER_SHIFT);
}
static inline uint32_t qx_vmap_word_tier(uint32_t w) { return (w & QX_VMAP_TIER_MASK) >> QX_VMAP_TIER_SHIFT; }
static inline uint32_t qx_vmap_word_vpage(uint32_t w) { return w >> QX_VMAP_VPAGE_SHIFT; }

int32_t qx_read_metadata_vmap(tdisk* td, pdisk* pd);
int32_t qx_capture_flag_settings(tdisk* td, pdisk* pd, uint32_t vpage, uint32_t* budget, uint32_t tpage, uint32_t word);
int64_t qx_ddf_read_vmap_entry(pdisk* pd, uint32_t tpage);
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
// Clears the census of a member before a load (flag slots free, recovery flags, delta table).
void qx_ddf_reset_vmap_census(pdisk* pd);
