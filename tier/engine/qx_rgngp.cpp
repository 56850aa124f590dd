// Region groups (being built): the entry points answer as if no group were defined.
#include "qx_rgngp.h"

#include "qx_engine.h"

int32_t qx_rgngp_define(uint64_t, uint64_t, tdisk*, uint32_t) { return QX_ERROR_INVALID; }
void qx_rgngp_clear(tdisk*, uint32_t) {}
void qx_rgngp_sum_counts(uint32_t, tdisk*, uint8_t*) {}
void qx_rgngp_show_blocks(tdisk*, uint32_t, uint32_t, uint32_t) {}
void qx_rgngp_show_io(tdisk*, uint32_t, uint32_t, uint32_t) {}
void qx_rgngp_show_pagemap(tdisk*, uint32_t, uint32_t, uint32_t) {}
void qx_rgngp_show_table(tdisk*, uint32_t) {}
void qx_rgngp_show_header(tdisk*, uint32_t, const char*, const char*) {}
