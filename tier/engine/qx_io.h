// Access accounting of host pieces.
#pragma once

#include <cstdint>

// Declares the access-counting calls and the promote stop, using forward-declared types only.
struct tdisk;
struct curvmap;

void qx_io_count_access(tdisk* td, const curvmap* cv, uint32_t tp);
void update_cnt(tdisk* td, const curvmap* cv);
void qx_io_count_policy(tdisk* td, const curvmap* cv, uint32_t region);
void qx_io_stop_promotes(void);
