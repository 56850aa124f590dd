// Creation of tier devices, tiered drives and their start state: the creation parameter blocks of the
// engine root, the tier-device and drive creations with their refusals and undo, and the geometry
// operations that import and conversion call again.
//
// Contract with the callers: a creation runs on the management work item or the start-up path, never two
// at once, and changes only in-memory tables; the caller writes the metadata afterwards. A refused
// creation changes nothing that it did not give back (slots free, members' books as they were).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qx_malloc.h"
#include "qx_vmap_layout.h"

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;

#define QX_VD_SETUP_MEMBERS 127u
#define QX_CREATE_ERR_NO_SLOT (-53)
#define QX_CREATE_ERR_SECTOR (-57)
#define QX_CREATE_ERR_NOT_INIT (-59)
#define QX_CREATE_ERR_REGIONS (-67)
#define QX_MAX_SECTOR_BYTES 32768u
#define QX_PAGE_BUFFER_BYTES 0x100000u     // one page buffer: 1 MiB
#define QX_PAGE_BUFFERS_MAX 128u           // 128 or more buffers are refused
#define QX_PAGE_BYTES_MAX 0x8000000u       // 128 MiB
// The page sizes a start reads back from a drive's records (any other is taken as 4 MiB there): a drive
// is made with one of them only.
#define QX_PAGE_BYTES_READ_MIN 0x10000u
#define QX_PAGE_BYTES_READ_MAX 0x400000u
#define QX_PREGION_MAP_BYTES_MAX 0x400000u // one page region's map when regions follow page regions
#define QX_RAM_TDISK_BYTES 0x200000u
#define QX_RAM_TDISK_FILL 0xEEu
#define QX_RAM_VDISK_BYTES_LIMIT 0x100000000ull  // RAM tier devices stay below 4 GiB
#define QX_BASE_ALL_ONES 0xFFFFFFFFFFFFFFFFull
#define QX_INIT_FROM_DISK 254u
#define QX_INIT_CUSTOM 5u
#define QX_INIT_REMAP 13u
#define QX_DEFAULT_RAM_SECTOR 512u
#define QX_LOCKED_ALERT_PERCENT 80u

// The tier-device creation block (`zid.vdisk_setup`).
struct qx_vdisk_setup {
    uint32_t mode;        // 0 stripe, 1 mirror, 15 single, 31 concatenation, 238 RAM
    uint8_t count;        // member pDisks
    uint8_t sequential;   // 1: members from the root's first unused pDisk on
    uint32_t pdisk[QX_VD_SETUP_MEMBERS];
    uint64_t base[QX_VD_SETUP_MEMBERS];  // member sectors; 0 at the start
    uint64_t size[QX_VD_SETUP_MEMBERS];  // member sectors; 0 all free space
    uint32_t page_size;    // bytes
    uint16_t sector_size;  // bytes; 0 the largest of the members
    uint8_t assigned;      // written by the creation
    uint8_t tier;          // 0 fast, 1 slow, 2 or more unassigned
};
static_assert(sizeof(qx_vdisk_setup) <= QX_VDISK_SETUP_BYTES, "the root's block holds the vDisk setup");

// The drive creation block (`zid.tdisk_setup`); the custom init table lies in its last bytes.
struct qx_tdisk_setup {
    uint32_t mode;  // 15, 32, 48, 49
    uint32_t init;  // page-map init mode; 254 the map on disk
    uint8_t numv;
    uint32_t vdisk[2];     // tier 0, tier 1
    uint32_t page_size;    // bytes; 0 the root's default
    uint16_t sector_size;  // bytes; 0 from the tier devices
    uint8_t assigned;      // written by the creation
    uint8_t reserved[QX_VMAP_INIT_TABLE_OFFSET - 27];  // the creation fields take 27 bytes
    qx_vmap_init_table init_table;
};
static_assert(sizeof(qx_tdisk_setup) == QX_TDISK_SETUP_BYTES, "the root's block is the tDisk setup");
static_assert(offsetof(qx_tdisk_setup, init_table) == QX_VMAP_INIT_TABLE_OFFSET, "init table at its place");

qx_vdisk_setup* qx_vdisk_setup_of(zid* z);
qx_tdisk_setup* qx_tdisk_setup_of(zid* z);

// ---- tier devices ----------------------------------------------------------------------------------
// 0; -22 bad pDisk or size; -58 no member has room; -59 a member not initialised.
int32_t qx_find_vdisk_space(zid* z, uint32_t mode, uint32_t count, uint32_t sequential);
// 1 the range fits; 0 it does not; -22 the member's partition table disagrees with the vDisks.
int32_t qx_find_free_space(zid* z, uint32_t pnum, uint64_t base, uint64_t size);
// Free room of member `pd` (sectors no metadata and no tier device holds): the first stretch of `want`
// sectors or more, or with `want` 0 the largest; false when there is none (base and len then the largest).
bool qx_pdisk_free_room(const zid* z, const pdisk* pd, uint64_t want, uint64_t* base, uint64_t* len);
int32_t qx_create_vdisk(zid* z);         // 0; -22
int32_t qx_create_single_vdisk(zid* z);  // 0; -22
int32_t qx_create_ram_vdisk(zid* z);     // 0; -22; -57; -12
int32_t qx_vdisk_sector_size(vdisk* vd);   // 0; -1
int32_t qx_vdisk_sector_shift(vdisk* vd);  // 0; -1
// The member's end as far as user data may go: the metadata reserve at its end is not for partitions. A
// member without partitions has all of it free.
uint64_t qx_pdisk_usable_end(const pdisk* pd);
void qx_print_vdisk_setup(vdisk* vd);

// What a refused creation made, taken back in memory and on the members: the tier devices it created come
// off their members, the members it initialised (blank before it) lose the metadata it gave them and are
// blank again, and every member that keeps metadata has its tables rewritten without them. A take-back
// that cannot write a member says so in the engine's print; the member then keeps records a start-up
// finds (the creation's own state, never a mix). The caller holds the tier devices out of every drive.
// `unwritten`: no record of the devices reached a member yet (their intent was refused): the take-back
// changes memory and the members it initialised only. True when every write of the take-back succeeded.
#define QX_TAKE_BACK_VDISKS 2u
#define QX_TAKE_BACK_MEMBERS 16u
struct qx_take_back {
    uint32_t vdisks[QX_TAKE_BACK_VDISKS];
    uint32_t nvdisks;
    pdisk* members[QX_TAKE_BACK_MEMBERS];
    uint32_t nmembers;
    bool unwritten;
};
bool qx_take_back_creation(zid* z, const qx_take_back* tb);

// ---- tiered drives ---------------------------------------------------------------------------------
int32_t qx_create_tdisk(zid* z);  // 0 (the slot in the setup block) or a negative code
int32_t qx_create_ram_tdisk(zid* z);  // the slot; -22; -12
// full: 1 creation, 0 import/reset/recovery, 2 a failed import (the move's recovery pointers are kept).
void init_tdisk(zid* z, uint32_t slot, uint32_t full);
void qx_set_cache_pages(tdisk* td, uint32_t count, int32_t print);
void qx_set_cache_base(tdisk* td, uint32_t mode, uint32_t count);
int32_t qx_alloc_page_buffers(tdisk* td);   // buffers; -1; -7
int32_t qx_layout_page_regions(tdisk* td);  // 0; -67
void qx_vdisk_page_counts(tdisk* td, uint32_t page_bytes);
int32_t qx_tdisk_sector_sizes(tdisk* td);  // 0; -1
int32_t qx_vdisk_sector_ratio(tdisk* td, vdisk* vd, uint32_t tier);  // 0; -1
bool qx_set_disk_type(tdisk* td);
int32_t qx_set_tdisk_size(tdisk* td);
int32_t qx_undo_tdisk_create(tdisk* td, qx_tdisk_setup* setup);
void qx_reset_create_params(tdisk* td);
int32_t qx_alloc_host_rq_history(tdisk* td, int32_t entries);  // 0; -12
// Geometry refusals that the tables would meet only later (regions, page limit, map against counters).
int32_t qx_tdisk_geometry_check(zid* z, tdisk* td);  // 0; -22; -14
// The page map and counters of a drive created with init mode 254, loaded from its members as the import
// loads them: 0; -22 when no member's map could be taken.
int32_t qx_load_tdisk_vmaps_for_create(zid* z, tdisk* td);
