// Reports of the get command: pages, regions and promotes of one drive (qx_report_pages.cpp, and
// qx_report_regions.cpp), and configuration, devices and statistics (qx_report_config.cpp). Each prints
// into the return log and returns 0 or the code its get row passes on; none changes engine state except
// the full scan of the policy counts in mode 3.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct hlun;
struct ddf_pd_entry;
struct tdentry;

#define QX_REPORT_LIST_MAX 256u        // page numbers listed by the page lists
#define QX_REPORT_MAP_ROWS 64u         // rows of a page map
#define QX_REPORT_LOCKED_ROWS 63u      // rows of the locked page map
#define QX_REPORT_MISSING_LINES 128u   // missing-vpage lines
#define QX_REPORT_SEARCH_LINES 20u     // search and reference lines
#define QX_REPORT_RECOVERY_HISTORY 64u // promote history lines of the recovery text

// ---- page lists and page maps ----
int32_t qx_user_show_touched_pages(tdisk* td, uint32_t limit);
int32_t qx_user_show_rigid_pages(tdisk* td, uint32_t limit);
int32_t qx_user_show_locked_pages(tdisk* td, uint32_t limit);
int32_t qx_user_show_cache_pages(tdisk* td);
int32_t qx_user_show_page_map(tdisk* td, uint32_t first, uint32_t count, uint32_t filter);
int32_t qx_user_show_page_map_phys(tdisk* td, uint32_t first, uint32_t count);
int32_t qx_user_show_locked_page_map(tdisk* td, uint32_t first, uint32_t count);
int32_t qx_user_show_page_map_lba(hlun* lun, uint64_t lba, uint64_t sectors);
int32_t qx_user_show_host_io_pages(vdisk* vd, uint64_t lba, uint64_t sectors);

int32_t qx_user_show_pdisk_lba_tpage(zid* z, pdisk* pd, uint64_t lba, uint32_t count);
int32_t qx_user_show_ddf_page_map(zid* z, pdisk* pd, uint32_t first, uint32_t count);
int32_t qx_user_show_ddf_map_delta(zid* z, pdisk* pd, uint32_t first, uint32_t count);
int32_t qx_user_show_ddf_layout(zid* z, pdisk* pd);

// ---- regions ----
void qx_user_show_region_header(tdisk* td);
int32_t qx_user_show_region_io_counts(tdisk* td, uint32_t ignored, uint32_t regions);
int32_t qx_user_show_region_mb_counts(tdisk* td, uint32_t ignored, uint32_t regions);
int32_t qx_user_show_region_rigidity(tdisk* td, uint32_t ignored, uint32_t regions);
int32_t qx_user_show_region_activity(tdisk* td, uint32_t ignored, uint32_t regions);
int32_t qx_user_show_region_new_promotes(tdisk* td, uint32_t regions, uint32_t form);
int32_t qx_user_show_region_pagemap(tdisk* td, uint32_t regions, uint32_t form);
int32_t qx_user_show_touched_regions(tdisk* td);
int32_t qx_user_show_scan_masks(tdisk* td);

// ---- promotes, histories and searches ----
int32_t qx_user_show_promote_queue(tdisk* td, uint32_t show_all, uint32_t rows);
int32_t qx_user_show_promote_params(tdisk* td, uint32_t show_all, uint32_t rows);
int32_t qx_user_show_promote_history(tdisk* td, uint32_t entries);
int32_t qx_user_show_recent_promotes(tdisk* td, uint32_t entries);
int32_t qx_user_show_promote_immediate_q(tdisk* td, uint32_t entries);
int32_t qx_user_show_io_counter_history(tdisk* td, uint32_t entries);
int32_t qx_user_show_mb_counter_history(tdisk* td, uint32_t entries);
int32_t qx_user_show_vmap_init_table(zid* z);
int32_t qx_user_show_vpage_search(tdisk* td, uint32_t vpage);
int32_t qx_user_show_missing_vpages(tdisk* td, uint32_t first, uint32_t tier, uint32_t count);
int32_t qx_user_show_migrate_stage(tdisk* td);
int32_t qx_user_show_migrate_counter(tdisk* td);
// Pages a migration has moved: those it was armed with (`setup`) less those still to move.
inline uint32_t qx_pages_migrated(uint32_t setup, uint32_t remaining) { return setup > remaining ? setup - remaining : 0; }
int32_t qx_user_show_vmap_recovery(tdisk* td);
int32_t qx_user_check_vmaps(tdisk* td, uint32_t verbose);
int32_t qx_user_check_vmaps_pdisk(tdisk* td, pdisk* pd, uint32_t verbose);
int32_t qx_user_show_host_refs(tdisk* td);
int32_t qx_user_show_host_write_log(tdisk* td);
int32_t qx_user_show_policy_counts(tdisk* td, uint32_t mode);

// ---- configuration, devices and statistics ----
// qx_user_show_host_luns is declared in qx_mgmt.h (the engine's LUN preparation prints it).
int32_t qx_user_show_pdrives(zid* z);
int32_t qx_user_show_attached_devices(zid* z);
int32_t qx_user_show_vdrives(zid* z, uint32_t detail);
void qx_user_show_vdisk_partitions(zid* z, vdisk* vd);
int32_t qx_user_show_tdrives(zid* z, uint32_t detail);
void qx_user_show_config_counts(zid* z);
int32_t qx_user_show_system_summary(zid* z);
int32_t qx_user_show_page_map_memory(zid* z);
int32_t qx_user_show_device_tree(zid* z, uint32_t tnum, uint32_t checks);
int32_t qx_user_show_io_stats(zid* z, tdisk* td, uint32_t form);
int32_t qx_user_show_pdisk_errors(pdisk* pd);
int32_t qx_user_show_partitions(zid* z, pdisk* pd);
int32_t qx_user_show_partition(zid* z, pdisk* pd, uint32_t partition);  // get 113
int32_t qx_user_show_ddf_access_counts(zid* z);
// The class of the drive's promote threshold, as get code 121 prints it and byte 273 of log 0xA2 holds
// it: 1, 2 or 3 for the low, middle and high threshold of its policy, 0 for any other. A policy that
// counts blocks (2, 3, 5) is classed by its threshold in bytes (threshold x sector size: 1 MiB, 4 MiB,
// 50 MiB), one that counts I/Os (0, 1, 4) by the count itself (1, 4, 50), so that one class stands for
// about the same traffic under either; a block policy of a drive without a sector size, or any other
// policy, is class 0.
uint8_t qx_threshold_class(const tdisk* td);
void qx_user_print_bus_media(const pdisk* pd);
void qx_user_show_ddf_pd_entries(const ddf_pd_entry* entries);  // the 127 decoded entries
void qx_user_show_ddf_td_entries(const tdentry* entries);       // the 7 decoded entries
void qx_user_show_registered_hlun(const hlun* lun);
// The reply text, character by character, to the engine's print (the parser's echo switch).
void qx_user_echo_return_log(zid* z);
// The vDrive member index that partition `partition` of pd stands for; -1 when the partition names no
// vDrive or the vDrive does not list pd.
int32_t qx_user_partition_member(zid* z, pdisk* pd, uint32_t partition, vdisk** vd_out);
