// Initial page-map layouts of a drive by mode and init mode (cache and copy-tier pages, custom and remap
// tables), the check values that make the map a permutation, and the checks that guard it afterwards.
#pragma once

#include <cstdint>

struct zid;
struct tdisk;
struct pdisk;

#define QX_VMAP_INIT_ENTRIES 32

// The custom init table kept after the creation fields of the root's `tdisk_setup` block.
#pragma pack(push, 1)
struct qx_vmap_init_table {
    uint32_t entries;
    uint32_t start_tpage[QX_VMAP_INIT_ENTRIES];
    uint32_t pages[QX_VMAP_INIT_ENTRIES];  // 0: entry not in use
    uint8_t tier[QX_VMAP_INIT_ENTRIES];
    uint32_t start_vpage[QX_VMAP_INIT_ENTRIES];
};
#pragma pack(pop)
static_assert(sizeof(qx_vmap_init_table) == 420);
// Where the table lies in `tdisk_setup`: its last 420 bytes.
#define QX_VMAP_INIT_TABLE_OFFSET (1024u - sizeof(qx_vmap_init_table))
qx_vmap_init_table* qx_vmap_init_table_of(zid* z);

int32_t qx_vmap_init(tdisk* td);
int32_t qx_vmap_init_tiers(tdisk* td);
void qx_vmap_init_copy_tier(tdisk* td, int32_t print);
// Cache and copy-tier entries of the custom and remap layouts, as drive creation places them.
void qx_map_cache_pages(tdisk* td, int32_t print);
int32_t qx_vmap_init_linear(tdisk* td, uint32_t start_tpage, uint32_t count, uint32_t tier, uint32_t start_vpage);
int32_t qx_vmap_init_custom(tdisk* td);
int32_t qx_vmap_init_remap(tdisk* td);
// A copy-tier drive's fast copies given up, in memory: every page on the copy tier goes back to the slow
// vpage its copy-tier page records (which its duplicate writes kept current), and that copy-tier page is
// free again. The number of pages no copy-tier page records a slow vpage for (left where they are, and
// said). The region counts follow the map.
uint32_t qx_vmap_drop_copies(tdisk* td);
int32_t qx_vmap_check_init_table(zid* z, tdisk* td);
void qx_vmap_calc_checksums(tdisk* td);
// Pairs of tpages sharing one (tier, vpage), each pair counted from both sides; linear in the pages.
// -12 when the count table cannot be allocated.
int32_t qx_vmap_find_duplicates(tdisk* td, uint32_t count);
// Every tPage of the map in memory on a page of its tiers and no page taken twice (a permutation).
bool qx_vmap_whole(tdisk* td);
// A single-mode drive's linear layout: tpage 0 on the vpage `cbase`, tpage tp (1 to `pages` - 1) on vpage tp
// (those at or above the tier's excluded pages), and the cache page on the vpage of tier t these leave
// free, the highest one when several do. The tier's page count when none is left.
uint32_t qx_linear_cache_vpage(const tdisk* td, uint32_t t);
uint32_t qx_get_none_linear_pages_single_mode(tdisk* td);
int32_t qx_vmap_background_check(tdisk* td);
int32_t qx_vmap_check_tdisk(tdisk* td, pdisk* pd);
