// Page exchange between the tiers through the cache pages, staged on disk so that a crash at any point
// is rolled back or completed by the recovery (qx_recover.h), and its roll-back handler.
//
// Staging of the two-cache-page exchange (flag bits m l h c of the MA, LA, hot and cold cache entries):
// 0000 recovery record written; 1000 MA entry names the hot cache slot; 1100 LA entry names the cold
// cache slot; 1110 hot cache entry names LA's old slot; 1111 cold cache entry names MA's old slot; then
// the flags are cleared l, m, (recovery pointers cleared), h, c. Every data copy reaches stable media
// before the entry that publishes it, and every entry update before the next one.
//
// Callers hold the pair's promote locks (qx_promote_lock_pair) and the drive's promote `active` word
// (qx_promote_take_active); the exchange neither takes nor releases them.
//
// Contract (mechanism; the promoter of qx_promote.h is the policy):
// - Asks of the caller: promote `active` and both pages' promote locks held (asserted), the MA page on
//   the slow tier and the LA page on the fast tier; pages and vpages are checked and refused with
//   -QX_PX_BAD_PAGES or -QX_PX_INVALID_PAIR before anything is written.
// - Writes: the recovery pointers (matp, mavp, latp, lavp, hvp, cvp) in the counter record first, the
//   page data through qx_pio.h, the map entries on every member through the configuration code, and the
//   in-memory map only after the last on-disk step; rigidity, activity and the promote history.
// - May fail: a negative stage code (QX_PX_*); the caller then runs qx_error_promote_handler, which
//   rewrites the entries written so far (each rewrite tried again before it counts as failed). A failed
//   roll-back sets exchange_rollback_failed, turns promotion off and keeps the pair locked until the
//   import's recovery (qx_recover.h) decides; the host's requests to the pair are refused meanwhile.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;

// Stage codes: the exchange returns the negative, the roll-back handler takes the positive value.
#define QX_PX_BAD_PAGES 101
#define QX_PX_RECOVERY_WRITE 102
#define QX_PX_MA_READ 103
#define QX_PX_LA_READ 104
#define QX_PX_HOT_WRITE 105
#define QX_PX_LA_ENTRY 106
#define QX_PX_HOT_ENTRY 107
#define QX_PX_COLD_ENTRY 108
#define QX_PX_COLD_WRITE 109
#define QX_PX_MA_ENTRY 110
#define QX_PX_COUNTER_WRITE 111
#define QX_PX_LA_RESTORE 112
#define QX_PX_CACHE_RESET 113
#define QX_PX_INVALID_PAIR 255
#define QX_PX_NO_VDISK (-74)
#define QX_PX_NO_DEVICE (-1)  // the handler's device argument: no member named
#define QX_PX_PROMOTES_OFF (-1)

#define QX_PX_KIND_CYCLE 0u
#define QX_PX_KIND_IMMEDIATE 1u

// The drive's promote `active` word. Take: interlocked exchange; true when this caller set it (it was
// clear); false when someone else holds it (back off, do not clear it). Only the taker releases.
bool qx_promote_take_active(tdisk* td);
void qx_promote_release_active(tdisk* td);

// Two-cache-page exchange of MA (slow tier) and LA (fast tier): 0; -74 no tier device; -1 promotes went
// off after the reads; else the negative stage code.
int32_t qx_promote_exchange(zid* z, tdisk* td, uint32_t ma_tier, uint32_t matp, uint32_t la_tier, uint32_t latp,
                            uint32_t index, uint32_t kind);
int32_t qx_promote_exchange_ext(zid* z, tdisk* td, uint32_t ma_tier, uint32_t matp, uint32_t la_tier,
                                uint32_t latp, uint32_t htp, uint32_t ctp, uint32_t index, uint32_t kind);
// One-cache-page exchange of the pair (the cycle has locked it and set ma/la_promote_page and `active`):
// 0 or the negative stage code (-6 cache entry write); the pair is unlocked on return either way.
int32_t qx_promote_exchange_one_cache(zid* z, tdisk* td, uint32_t matp, uint32_t latp);

// 0 both locked (or either is maxpages: nothing locked); else the sum of the old reference words and
// neither page locked.
uint32_t qx_promote_lock_pair(tdisk* td, uint32_t matp, uint32_t latp);
void qx_promote_unlock_pair(tdisk* td, uint32_t matp, uint32_t latp);

int32_t qx_promote_save_recovery(zid* z, tdisk* td, uint32_t matp, uint32_t mavp, uint32_t latp, uint32_t lavp,
                                 uint32_t hvp, uint32_t cvp);
// The steps after a successful two-cache-page exchange, in this order: clear the MA flag
// (qx_promote_clear_ma_flag), qx_promote_reset_cache_flags, qx_promote_reset_vmap_flag (ctp).
// Each returns 0 or a negative result that the caller must treat as a failed exchange.
int32_t qx_promote_clear_ma_flag(zid* z, tdisk* td, uint32_t matp);
int32_t qx_promote_reset_cache_flags(zid* z, tdisk* td, uint32_t matp, uint32_t latp, uint32_t htp, uint32_t unused);
int32_t qx_promote_reset_vmap_flag(zid* z, tdisk* td, uint32_t ctp, uint32_t unused);
int32_t qx_promote_reset_hot_flag(zid* z, tdisk* td, uint32_t latp, uint32_t matp, uint32_t htp, uint32_t unused);
// The whole post-exchange sequence for a two-cache-page exchange; 0 or the first failure.
int32_t qx_promote_finish_exchange(zid* z, tdisk* td, uint32_t matp, uint32_t latp, uint32_t htp, uint32_t ctp);

// Roll-back handler: always 0. device: member number 0-126 or -1. The caller still holds the pair's
// promote locks; the handler releases them when the roll-back is complete. When a rewrite fails it keeps
// the recovery pointers, the flags and the pair's locks, turns the drive's promotion off and sets
// `exchange_rollback_failed` (the import's recovery finishes the job); callers then skip their resets
// and unlock and end the pass. As a backstop for every caller, while the flag is set the flag and
// pointer resets below refuse (-1) and unlocking the recorded pair does nothing.
int32_t qx_error_promote_handler(tdisk* td, int32_t stage, int32_t device, uint32_t matp, uint32_t latp);
int32_t qx_promote_test_fault(tdisk* td, uint32_t point);
void qx_promote_abort(tdisk* td);

// Hot and cold cache tpages of a two-cache-page drive.
uint32_t qx_promote_htp(tdisk* td);
uint32_t qx_promote_ctp(tdisk* td);
