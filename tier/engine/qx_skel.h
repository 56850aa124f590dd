// Minimal mode: the engine of the crash-dump and hibernation stack. One tiered drive on path 0, built
// from at most two members (one per tier), every host request mapped page by page through 16 KiB windows
// of the on-disk page map read from the member that holds it. Nothing is ever written to the metadata or
// the page map, and the whole state fits the host's fixed minimal arena (QX_SKEL_ENGINE_BYTES).
#pragma once

#include <cstdint>

#include "qx_engine.h"

#define QX_SKEL_PDISKS QX_MINIMAL_PDISKS
#define QX_SKEL_META_BUF_BYTES 2048u        // one metadata record read at a time
#define QX_SKEL_WINDOW_BYTES 16384u         // one stretch of the page map
#define QX_SKEL_WINDOW_ENTRIES (QX_SKEL_WINDOW_BYTES / 4u)
#define QX_SKEL_TABLES 5u                   // members, drive record, host LUN, metadata buffer, window
#define QX_SKEL_DATA_START_BYTES 0x400000u  // no data below 4 MiB: the boot area
#define QX_SKEL_DATA_START_OFFMODE_BYTES 0x8000000u  // 128 MiB with the page map at fixed offsets
#define QX_SKEL_MD_STATE_FOREIGN 239u       // metadata state of a member without this engine's metadata

// The drive of minimal mode (engine-owned; not the normal `tdisk`).
struct qx_skel_tdisk {
    char name[40];
    char model[40];
    char serialnum[20];
    char revision[8];
    char vendor[8];
    uint32_t tref;
    uint64_t capacity;          // sectors of the drive
    uint32_t sector_size;       // bytes
    uint16_t sector_size16[2];  // the two copies the host LUN takes
    uint32_t sector_shift;      // log2 of sector_size
    uint32_t maxpages;
    uint32_t pages_visible;     // maxpages less the cache pages
    uint32_t page_size;         // sectors per page
    uint32_t tier_ref[2];       // member reference of the fast and of the slow tier
    uint64_t tier_base[2];      // member LBA at which each tier's data starts
    uint64_t tier_size[2];      // kept from the controller record, not used
    uint32_t cur_tpage;
    uint64_t vmap_end;          // first sector after the page map, in metadata-read LBA terms
    uint64_t window_lba;        // sector of the last window read
    uint64_t sectors_per_window;
    uint32_t window_start;      // first tpage held; maxpages: no window
    uint64_t entries_per_window;
    uint32_t window_entries;    // entries the last load actually read (fewer at the end of the map)
    uint32_t window_index;      // the current tpage's place in the window
    uint32_t entries_per_sector;
};

// One host request being mapped (on the stack).
struct qx_skel_mapreq {
    void* request;
    uint64_t blocks_left;   // drive sectors still to issue
    uint64_t byte_addr;     // current byte address in the drive
    uint32_t req_offset;    // bytes of the request issued so far
    uint32_t tpage;
    uint32_t page_offset;   // drive sectors into the tpage
    uint32_t tier;
    uint32_t vpage;
    uint64_t vdisk_sector;
    uint32_t slot;          // member slot
    uint32_t pref;          // member reference
    uint64_t member_lba;
    uint64_t member_addr;   // bytes
    uint64_t page_end;      // member byte address where the page ends
    uint64_t member_bytes;  // the member's capacity, bytes
};

// Everything minimal mode takes from the host's allocator, with the allocator's 8-byte rounding.
constexpr uint32_t qx_skel_round8(uint64_t bytes) { return static_cast<uint32_t>((bytes + 7u) & ~7ull); }
constexpr uint32_t QX_SKEL_ENGINE_BYTES = qx_skel_round8(sizeof(zid)) + qx_skel_round8(QX_SKEL_PDISKS * sizeof(pdisk)) +
                                          qx_skel_round8(sizeof(qx_skel_tdisk)) + qx_skel_round8(sizeof(hlun)) +
                                          QX_SKEL_META_BUF_BYTES + QX_SKEL_WINDOW_BYTES;

zid* qx_skel_init_zid(zid* z);
void qx_skel_free_zid(zid* z);
int32_t qx_skel_setup(zid* z);
int32_t qx_skel_import_vmap(zid* z, pdisk* pd, uint32_t slot);
int32_t qx_skel_io(hlun* hl, void* request, uint32_t rw, uint64_t lba, uint64_t blocks);
int32_t qx_skel_map(qx_skel_mapreq* mr);
int32_t qx_skel_load_vmap_window(pdisk* pd, uint32_t tpage, qx_skel_mapreq* mr);
// The minimal start of qx_tier_init: the tables, the members the host found, the import and the LUN;
// the root, or nullptr with everything given back.
zid* qx_skel_start(zid* z);
