// Page moves besides the background exchange: the copy-tier promote of modes 48 and 49 (with the demote
// of a fast host page that frees its copy-tier page), the directed exchange of two given pages, the
// linear migration of a single-mode drive, the relocation of a member's data area, the promote-immediate
// worker over the ring and the page-range commands (lock, unlock, copy).
//
// Contract (mechanism beside the exchange, qx_exchange.h; the scan and the commands are the policy):
// - Every move takes the drive's promote `active` word with qx_promote_take_active and backs off when it
//   was held; only the taker releases it. The pages moved are held by their promote-lock bits.
// - Every move that rewrites map entries stages them like the exchange: the recovery pointers in the
//   counter record first, data stable on the members before the entry that publishes it, each entry
//   flagged until the move is complete. A crash at any point is rolled back or forward by the import's
//   recovery (qx_error_vmap_restore dispatches by mode); a failed step at run time goes through the same
//   decision. Pointer use per mode (the counter record carries six words):
//     copy tier (48, 49): matp MA (or the demoted page for a demote alone), mavp MA's slow vpage, latp the
//       copy-tier page taken, lavp the fast vpage MA goes to, hvp the demoted fast page or maxpages, cvp
//       the demoted page's slow vpage or maxpages.
//     single (15), one swap with the cache page: matp the page swapped, mavp its old vpage, latp `cbase`,
//       lavp the cache page's old vpage, hvp the tier, cvp maxpages.
//     any mode, the page swap of the copies (qx_promote_copy.cpp): matp and mavp the first page and its
//       old vpage, latp and lavp the second page and its old vpage, hvp QX_MV_SWAP_MARK with the three
//       tiers and whether data moves, cvp the spare slot's vpage; the mark comes first at the recovery.
// - The map-only immediate moves (controls 242, 243) change only the in-memory map and request a full
//   metadata rewrite when their entry is done: host writes in that window are not crash-safe until it.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;

#define QX_MOVE_BUSY (-16)
#define QX_MOVE_OUT_OF_RANGE (-2)
#define QX_MOVE_NOT_ON_TIERS (-255)
#define QX_MOVE_PROMOTES_ON (-70)
// A move's failed roll-back left its record and pages for the import's recovery: nothing may overwrite
// the record until the next start, and the host's requests to its locked pages are refused meanwhile
// (QX_ERROR_PAGE_HELD, the same value). The move is placed by the scan's next period or the next copy,
// whichever comes first, once its members take the writes (qx_promote_place_left_move).
#define QX_MOVE_LEFT_TO_IMPORT (-117)
#define QX_CT_NO_DETACH (-4)
#define QX_CT_HOST_IO (-1)
#define QX_CT_ENTRY (-114)

// ---- copy tier -------------------------------------------------------------------------------------
int32_t qx_promote_ct(zid* z, tdisk* td, uint32_t index);
int32_t qx_promote_ct_commit(zid* z, tdisk* td, uint32_t page_bytes);
void qx_promote_ct_unlock(zid* z, tdisk* td);
// Copy-tier page of a fast vpage.
uint32_t qx_ct_page_of(tdisk* td, uint32_t fast_vpage);

// ---- directed exchange (management; the drive's promotes are off) -----------------------------------
// 0 done; -70 the drive's promotes are on; -2 a page the host does not address; -16 busy (a page, or the
// promote `active` word held); -117 an earlier move waits for the import; -255 not slow/fast; else the
// failed exchange's stage code (negative), after its roll-back. Nothing is moved but on 0.
int32_t qx_promote_directed(zid* z, tdisk* td, uint32_t matp, uint32_t latp);

// ---- linear migration of a single-mode drive --------------------------------------------------------
int32_t qx_promote_linear_check(zid* z, tdisk* td);
int32_t qx_promote_linear_cycle(zid* z, tdisk* td, uint32_t index);
int32_t qx_promote_linear_step(zid* z, tdisk* td, uint32_t tp, uint32_t index);
int32_t qx_promote_swap_cache(zid* z, tdisk* td, uint32_t tp, uint32_t tier);
int32_t qx_promote_test_fault_linear(zid* z, tdisk* td);

// ---- relocation of a member's data area ---------------------------------------------------------------
// -1 member unused; -2 nothing pending; else 0 or the first failed transfer's code. Callers: the engine
// start-up calls it for every bound member whose `ddf_remap_con` is set, before it imports the member's
// drives; taking a device into a drive (creation mode 13) calls it once the member's remap fields are set.
int32_t qx_promote_relocate_pdisk(zid* z, pdisk* pd);

// ---- promote-immediate worker and page-range commands --------------------------------------------------
int32_t qx_promote_immediate(zid* z, tdisk* td, uint32_t index);
int32_t qx_tier_lock_pages(tdisk* td, uint32_t first, uint32_t count);
int32_t qx_tier_lock_pages_ram(tdisk* td, uint32_t first, uint32_t count);
int32_t qx_tier_unlock_pages(tdisk* td, uint32_t first, uint32_t count);
// The copies' refusals (nothing copied) and their one failure after work (-13: the pairs before the failing
// one are done). A run that reaches a cache or copy-tier page is out of range (qx_tpage_moves_end). Each
// pair of the two runs trades places through a staged swap that a power cut leaves for the import's
// recovery (qx_promote_copy.cpp); the map is on every member when the copy returns. -95: the drive has no
// spare page to carry the data of a pair through, or its mode places no pages by the map; -117 (above):
// an earlier move is left for the next start and cannot be placed now; -16: a page stayed busy with host
// I/O (pairs before it are done);
// -86: a pair's data would be written over a fast vpage whose slow copy mode 48 keeps for its demote.
#define QX_COPY_PROMOTES_ON (-68)
#define QX_COPY_RANGE (-56)
#define QX_COPY_OVERLAP (-60)
#define QX_COPY_TIER (-84)
#define QX_COPY_TRANSFER (-13)
#define QX_COPY_NOT_STAGED (-95)
#define QX_COPY_SLOW_COPY (-86)
int32_t qx_promote_copy_tpages(tdisk* td, uint32_t src, uint32_t dst, uint32_t count, uint32_t copy_mode,
                               uint32_t lock, uint32_t force);
// A move of any kind left for the next start (its pages held from the host), placed now as the start would
// place it, once its members take the writes: the scan tries each period. 0: no move left; -16 another move
// holds the drive; -117 still left.
int32_t qx_promote_place_left_move(zid* z, tdisk* td);
int32_t qx_promote_copy_vpages(tdisk* td, uint32_t src, uint32_t src_tier, uint32_t dst, uint32_t dst_tier,
                               uint32_t count, uint32_t copy_mode, uint32_t lock, uint32_t force);

// ---- recovery of the moves above (called by qx_error_vmap_restore) ----------------------------------
int32_t qx_error_restore_copy_tier(zid* z, tdisk* td);
int32_t qx_error_restore_linear(zid* z, tdisk* td);
// The record names a page swap of the copies (whatever the drive's mode), and its recovery.
#define QX_MV_SWAP_MARK 0xF5A00000u
#define QX_MV_SWAP_MARK_MASK 0xFFF00000u
bool qx_mv_swap_recorded(const tdisk* td);
int32_t qx_error_restore_swap(zid* z, tdisk* td);
