// Error accounting, thresholds and the error flag words of drives and of the engine.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;

void qx_error_count_io(tdisk* td, pdisk* pd, int32_t rc, int32_t rw);
void qx_error_scan_check(zid* z, tdisk* td);
void qx_error_collect_zid_flags(zid* z);
void qx_error_show_tdisk_flags(tdisk* td);
void qx_error_log_tdisk_flags(tdisk* td);
void qx_error_show_zid_flags(zid* z);
void qx_error_log_zid_flags(zid* z);
void qx_error_reset_pdisk_counts(pdisk* pd, uint32_t value);
void qx_error_reset_tdisk_flags(tdisk* td, uint64_t mask);
void qx_error_reset_zid_flags(zid* z, uint64_t mask);
int32_t qx_error_show_promote_immediate(tdisk* td, int32_t err, int32_t pnum, int32_t pindex);
