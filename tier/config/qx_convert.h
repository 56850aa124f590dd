// Drives that change shape while they keep their data: a tier added to or removed from a drive, the init
// mode switched between showing all pages and holding one tier in reserve, the reserve tier laid out
// afresh, and a single-member tier device grown into the free space of its member.
//
// Contract with the callers (the management set codes, on the management work item):
// - Every refusal is decided before the first change: a refused call leaves the records, the page map
//   and the members' metadata exactly as they were. Map and counter memory is grown first, and given
//   back when a later check refuses.
// - A change that was made is put on every member through the scan's metadata writer (the full request;
//   the init-mode change only the configuration records) and awaited up to 30 s on the engine clock.
//   The metadata guard is never held across that wait: the scan work item takes it to serve the request.
//   A wait that times out leaves the change in memory and gives -101; the writer serves it later.
// - Promotion must be off (or the caller forces the conversion) and the scan idle: host I/O may go on,
//   and every tpage that holds host data keeps its (tier, vpage) across every operation here.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;

#define QX_CONVERT_META_WAIT_MS 30000u
#define QX_CONVERT_ERR_INIT_SIZE (-21)
#define QX_CONVERT_ERR_DROPS (-21)  // the host would lose blocks past the new end: refused unless forced
#define QX_CONVERT_ERR_NO_MAP (-52)
#define QX_CONVERT_ERR_NO_CACHE_VPAGE (-56)
#define QX_CONVERT_ERR_SECTOR (-57)
#define QX_CONVERT_ERR_INIT (-59)
#define QX_CONVERT_ERR_NOT_MIGRATED (-60)
#define QX_CONVERT_ERR_PARTITIONS (-64)
#define QX_CONVERT_ERR_LAYOUT_REV (-69)
#define QX_CONVERT_ERR_TIERING (-70)
#define QX_CONVERT_ERR_ONLINE (-71)  // the drive serves its host: take it offline first (or force)
#define QX_CONVERT_ERR_SLOT (-74)
#define QX_CONVERT_ERR_DETACH (-79)
#define QX_CONVERT_ERR_SCAN (-90)
#define QX_CONVERT_ERR_BIND (-91)
#define QX_CONVERT_ERR_VDISK_BUSY (-92)
#define QX_EXPAND_MIN_LAYOUT_REV 5u  // the first numbered layout whose page map grows in place

// 15 -> 32 (either reserve form), 15 -> 48, 48 -> 15, 32 -> 15; any other pair is refused (-68, with a
// return-log line). force skips the promotion, detach and scan refusals; whether the host may be reading the
// drive is the management guard's to decide. The host layer hears of the change whatever the result (but
// the same mode).
int32_t qx_convert_tdisk(zid* z, tdisk* td, uint32_t vnum, uint32_t new_mode, uint32_t force);
// 0; -21; -59; -101. An online drive is refused (-71 with a return-log line) unless forced.
int32_t qx_convert_init_mode(tdisk* td, uint32_t init, uint32_t force);
// Policy of every change that sets how many pages a drive shows (init modes, tiers given up or added, a new
// layout): one that would show the host fewer blocks than it does drops the blocks past the new end, which
// the host may have written. Refused (-21, nothing changed) unless the operator forces it, the reply naming
// the blocks and the way that keeps them; forced, the reply names the blocks dropped. 0: the change may go
// on. `change` says what the line does, for the reply.
int32_t qx_convert_drops_refused(const tdisk* td, uint32_t new_pages, uint32_t force, const char* change);
// The pages a drive of its mode and cache pages shows in init mode `init`, as its next start counts them.
uint32_t qx_convert_visible_pages(const tdisk* td, uint32_t init);
// Whether a tiered drive may give up its reserve tier: 0; -52; -59; -68; -70.
int32_t qx_convert_can_single(tdisk* td);
// Grows a single-member tier device by `sectors` of its member's free space, and its drive with it:
// 0; -12; -14; -19; -22; -64; -68; -69; -70; -101.
int32_t qx_expand_drive(zid* z, vdisk* vd, uint64_t sectors);
// tPages from `from` up to `to` (exclusive) that the map puts on `tier`.
uint32_t qx_count_pages_on_tier(tdisk* td, uint32_t from, uint32_t to, uint32_t tier);
// Lays the reserve tier's tpages out afresh once no visible page is left on it: 0; -52; -59; -60; -70; -101.
int32_t qx_reset_fast_vmap_area(tdisk* td);
