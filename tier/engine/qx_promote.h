// Promote passes and cycles: after each scan of a drive, take most-active and least-active pages from
// the promote queues in pairs and exchange them, within the pass's budget.
//
// Contract (policy side of the exchange, qx_exchange.h):
// - Runs inside the scan's promote phase or the promote-immediate worker. For each pair it takes the
//   queue try-lock only to pick, then the pair's promote locks (qx_promote_lock_pair: a page with host
//   I/O in flight defers the pair), then the drive's promote `active` word, and hands the pair to the
//   exchange. Whoever took `active` releases it; the pair's locks are released by the exchange's
//   finishing steps or by the roll-back handler, except after a failed roll-back (left to the import).
// - Writes: ma_promote_page and la_promote_page (host writes to them are refused busy), State, count,
//   avail and the queues' entries of the pair moved.
// - Asks of the mechanism: a negative stage code for a failed exchange, which it passes to
//   qx_error_promote_handler; QX_PX_PROMOTES_OFF when promotion went off in the middle.
// - May fail: no pair (QX_PROMOTE_NO_PAIR), a bad queue (QX_PROMOTE_BAD_Q); a pass stops at its budget.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;

#define QX_PROMOTE_SKIPPED (-1)
#define QX_PROMOTE_NO_PAIR (-1)
#define QX_PROMOTE_BAD_Q (-2)

int32_t qx_promote_check(zid* z, tdisk* td);
int32_t qx_promote_immediate_check(zid* z, tdisk* td);
int32_t qx_promote_cycle(zid* z, tdisk* td, uint32_t index);
int32_t qx_promote_cycle_single(zid* z, tdisk* td, uint32_t index);
int32_t qx_promote_cycle_ext(zid* z, tdisk* td, uint32_t index);

// The special moves the passes call (qx_moves.h): copy-tier cycle, linear-migrate pass, promote-immediate
// worker. Each takes and releases the promote `active` word itself.
int32_t qx_promote_ct(zid* z, tdisk* td, uint32_t index);
int32_t qx_promote_linear_check(zid* z, tdisk* td);
int32_t qx_promote_immediate(zid* z, tdisk* td, uint32_t index);
