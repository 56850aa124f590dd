// Promote passes and cycles: after each scan of a drive, take most-active and least-active pages from
// the promote queues in pairs and exchange them, within the pass's budget.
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

// The special moves, filled in by their own module: copy-tier cycle, linear-migrate pass, promote-
// immediate worker. Until then they report "nothing to do" (-1 no pair, 0 for the linear pass).
int32_t qx_promote_ct(zid* z, tdisk* td, uint32_t index);
int32_t qx_promote_linear_check(zid* z, tdisk* td);
int32_t qx_promote_immediate(zid* z, tdisk* td, uint32_t index);
