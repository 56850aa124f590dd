// Region groups: user-chosen LBA ranges of a drive, each cut into regions of its own, whose reports show
// how host I/O, the pages on each tier and the promote candidates spread over that range.
//
// Contract: definitions and reports run on the management work item, one at a time; the summaries are
// built in the root's shared `ddf_user_buf` and read the page counters without a lock (a snapshot). A
// drive without its region-group entries, page regions or page size (never allocated, or released)
// has no groups: definitions and reports answer -6 and touch nothing.
#pragma once

#include <cstdint>

struct tdisk;

#define QX_RGNGP_END_BEFORE_START (-202)
#define QX_RGNGP_PAST_END (-200)
#define QX_RGNGP_TOO_FEW_PAGES (-201)
#define QX_RGNGP_NO_ARRAYS (-6)
#define QX_RGNGP_FORM_CSV 1u
#define QX_RGNGP_SUMMARY_BYTES 0x200000u  // the root's shared summary buffer

// One region of a summary (48 bytes, as the information logs copy it).
struct qx_rgngp_row {
    uint32_t tier0_pages;  // pages whose tier is not 1 (fast, or unreadable)
    uint32_t tier1_pages;
    uint64_t reads;
    uint64_t writes;
    uint64_t read_blocks;
    uint64_t write_blocks;
    uint64_t new_promotes;  // slow-tier pages whose activity is above the promote threshold
};
static_assert(sizeof(qx_rgngp_row) == 48, "summary rows are 48 bytes");

// 0, a QX_RGNGP_* refusal, or -6 for a drive without its arrays; nothing changes on a refusal.
int32_t qx_rgngp_define(uint64_t start_lba, uint64_t end_lba, tdisk* td, uint32_t group);
void qx_rgngp_clear(tdisk* td, uint32_t group);
// Fills `regions` rows (qx_rgngp_row) of the group; 0, or -6 without arrays, -22 for a group not in use.
int32_t qx_rgngp_sum_counts(uint32_t group, tdisk* td, uint8_t* rows);
// The reports: `regions` 0 shows all; `form` QX_RGNGP_FORM_CSV is comma-separated. Refusals of the group
// are lines of the report (result 0); -6 for a drive without its arrays.
int32_t qx_rgngp_show_blocks(tdisk* td, uint32_t group, uint32_t regions, uint32_t form);
int32_t qx_rgngp_show_io(tdisk* td, uint32_t group, uint32_t regions, uint32_t form);
int32_t qx_rgngp_show_pagemap(tdisk* td, uint32_t group, uint32_t regions, uint32_t form);
int32_t qx_rgngp_show_table(tdisk* td, uint32_t groups);
void qx_rgngp_show_header(tdisk* td, uint32_t group, const char* report, const char* prefix);
