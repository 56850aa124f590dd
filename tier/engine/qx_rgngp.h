// Region groups: user-chosen LBA ranges of a drive, each cut into regions of its own, whose reports show
// how host I/O, the pages on each tier and the promote candidates spread over that range.
#pragma once

#include <cstdint>

struct tdisk;

#define QX_RGNGP_END_BEFORE_START (-202)
#define QX_RGNGP_PAST_END (-200)
#define QX_RGNGP_TOO_FEW_PAGES (-201)
#define QX_RGNGP_FORM_CSV 1u

int32_t qx_rgngp_define(uint64_t start_lba, uint64_t end_lba, tdisk* td, uint32_t group);
void qx_rgngp_clear(tdisk* td, uint32_t group);
void qx_rgngp_sum_counts(uint32_t group, tdisk* td, uint8_t* rows);
void qx_rgngp_show_blocks(tdisk* td, uint32_t group, uint32_t regions, uint32_t form);
void qx_rgngp_show_io(tdisk* td, uint32_t group, uint32_t regions, uint32_t form);
void qx_rgngp_show_pagemap(tdisk* td, uint32_t group, uint32_t regions, uint32_t form);
void qx_rgngp_show_table(tdisk* td, uint32_t groups);
void qx_rgngp_show_header(tdisk* td, uint32_t group, const char* report, const char* prefix);
