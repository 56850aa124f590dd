// The engine root and its tables: the records every engine and configuration module reads and writes
// directly, their numbering, sentinels, status and mode values, return codes, and the small lookups and
// helpers everyone uses.
//
// Fields shared by host I/O and the background work (reference words, in-flight counts, promote
// `active`) are plain 32-bit words changed only through the qx_atomic_* routines; the loose statistics
// counters that host I/O bumps go through qx_stat_* below (relaxed atomics, same layout).
//
// Calls between the engine (this folder) and the drive configuration (tier/config), one library:
// - engine -> config: metadata writes and reads the engine's own steps need: map entries and flags of
//   the exchange and the recovery (qx_ddf_vmap.h), the counter record with the recovery pointers
//   (update_metadata_cnt, qx_ddf_io.h), the metadata requests served by the scan pass and the guard
//   around the shared metadata buffers (qx_meta_update.h); the teardown's host LUN removal and the reset's
//   member rescan and import (qx_hlun.h, qx_import.h).
// - config -> engine: the tables and lookups of this header, the allocator (qx_malloc.h), the page-map
//   accessors and layouts (qx_vmap.h, qx_vmap_layout.h), the quiesce switches (qx_quiesce.h), the error
//   flags (qx_error.h) and the scan defaults of a new drive (qx_pscan.h).
// Neither side calls the host except through qx_host.h; the management interface (tier/mgmt) calls both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qx_host.h"
#include "qx_intent.h"

// ---- table sizes -------------------------------------------------------------------------------
#define QX_MAX_TDISKS 7
#define QX_MAX_VDISKS 15
#define QX_MAX_PDISKS 127
#define QX_MINIMAL_PDISKS 2u  // member slots of minimal mode: one per tier
#define QX_MAX_HLUNS 8
#define QX_MAX_VDISK_MEMBERS 16
#define QX_PDISK_PART_SLOTS 8
#define QX_MAX_LOADED_CONTROLLERS 16
#define QX_VMAP_MAX_REGIONS 1024
#define QX_NUM_PREGIONS 64
#define QX_RGNGP_COUNT 4
#define QX_PROMOTE_Q_MAX_DEPTH 32768
#define QX_PQ_INDEX_SLOTS (2 * QX_PROMOTE_Q_MAX_DEPTH)  // a power of two, at most half full
#define QX_PROMOTE_HIST_MAX 1024
#define QX_HIST_WORDS 7

#define QX_DEFAULT_SECTOR_BYTES 512u  // sector size taken when a record shows none; RAM tier devices count in it

// ---- sentinels ---------------------------------------------------------------------------------
#define QX_NONE 255u          // index- and status-valued fields: none / unconfigured
#define QX_OFFLINE 254u       // drive loaded but not registered
#define QX_DETACHED 253u      // tier device or member detached from its drive
#define QX_FAILED 240u        // drive failed to load
#define QX_NO_REF 0xFFFFFFFFu // missing ref
#define QX_REF_PENDING 0xFFFFFFFEu
#define QX_REF_ADJUSTED 0xFFFFFFF5u  // stands in for a drawn 0xFFFFFFFF member ref
#define QX_RIGIDITY_LOCKED 254u   // never moved
#define QX_RIGIDITY_INVALID 255u  // a rigidity getter's failure value; sums take only values below it
#define QX_RIGIDITY_AGEING_MAX 63u  // ageing lowers rigidities 1 to 63 by one; 0, 254 and others stay
#define QX_ERR_LINES 20u          // an error counter prints its line only while below this
#define QX_PCOUNT_UNSET 0xFFFFFFu

// ---- drive status (tdisk.status) ---------------------------------------------------------------
#define QX_TD_CREATED 0u
#define QX_TD_ONLINE 1u
#define QX_TD_DEGRADED 3u
#define QX_TD_RAM_STATUS 238u
#define QX_TD_FAILED 240u
#define QX_TD_OFFLINE 254u
#define QX_TD_UNCONFIGURED 255u

// ---- drive mode (tdisk.mode) and engine mode (zid.mode) ----------------------------------------
#define QX_MODE_SINGLE 15u
#define QX_MODE_CONCAT 31u
#define QX_MODE_TIERED 32u
#define QX_MODE_COPYTIER 48u
#define QX_MODE_RESERVE 49u
#define QX_MODE_RAM 238u
#define QX_ENGINE_TIERING 32u
#define QX_ENGINE_PASSTHROUGH 15u

// ---- detach and linear conversion (tdisk.detach_mode, tdisk.linear_mode) ----------------------
#define QX_MIGRATION_NONE 0u
#define QX_MIGRATION_RUNNING 1u
#define QX_MIGRATION_DONE 2u
#define QX_EBOOT_EXECUTED 0xFFu  // zid.eboot_state: the boot-image command ran, acknowledge it

// ---- tier-device mode (vdisk.mode) -------------------------------------------------------------
#define QX_VD_STRIPE 0u
#define QX_VD_MIRROR 1u
#define QX_VD_SINGLE 15u
#define QX_VD_LINEAR 31u
#define QX_VD_RAM237 237u
#define QX_VD_RAM 238u

// ---- tier-device configuration (vdisk.config) ------------------------------------------------
#define QX_VD_CONFIG_TIER 2u         // member of a tier of a tiered drive
#define QX_VD_CONFIG_STANDALONE 253u // stand-alone or detached; 255 (QX_NONE) unconfigured

// ---- tier-device status (vdisk.status) ---------------------------------------------------------
#define QX_VD_STATUS_OK 0u        // created, or bound to a drive
#define QX_VD_STATUS_MOUNTED 1u   // shown as its own host LUN
#define QX_VD_STATUS_FAILED 240u  // errors or a partial device found at load
#define QX_VD_STATUS_OFFLINE 254u
#define QX_VD_STATUS_NONE 255u    // free slot

// ---- member status (pdisk.status) --------------------------------------------------------------
#define QX_PD_UNUSED 0xFFFFFFFFu
#define QX_HOST_WRITE_LOG_ENTRIES 32u  // slots of a drive's host write page access log
#define QX_PD_BOUND 0u
#define QX_PD_INITIALISED 1u
#define QX_PD_CONFIGURED 2u
#define QX_PD_FOREIGN 3u
#define QX_PD_PASSTHROUGH 5u
#define QX_PD_RETURNING 6u
#define QX_PD_MOVED 7u
#define QX_PD_UNPLUGGED 249u
#define QX_PD_STALE_HELD 1u    // held_stale: a tier device deleted or moved while it was away
#define QX_PD_STALE_DRIVES 2u  // held_stale: only drives changed; its devices taken as stand-alone
#define QX_PD_ERROR_FAILED 252u

#define QX_MEDIA_SSD 1u  // pdisk.media, vdisk.media: solid state (trim is sent only there)

// ---- member bus type (pdisk.type) ----------------------------------------------------------------
#define QX_BUS_SATA 1u
#define QX_BUS_SAS 2u
#define QX_BUS_PCI 3u
#define QX_BUS_VIRTUAL 4u
#define QX_BUS_USB 5u

// ---- host LUN types (hlun.type) ----------------------------------------------------------------
#define QX_LUN_NONE 0u
#define QX_LUN_TDISK 1u
#define QX_LUN_VDISK 2u
#define QX_LUN_PDISK 3u
#define QX_LUN_RAM 4u

// ---- host request kinds passed to the remap ----------------------------------------------------
#define QX_RW_READ 0
#define QX_RW_WRITE 1
#define QX_RW_VERIFY 2
#define QX_RW_TRIM 3

// ---- engine return codes -----------------------------------------------------------------------
#define QX_ERROR_GENERIC (-1)
#define QX_ERROR_TIER (-2)
#define QX_ERROR_NO_TIER_VDISK (-3)
#define QX_ERROR_CONCAT_TIER (-4)
#define QX_ERROR_NODEV (-6)
#define QX_ERROR_RANGE (-7)
#define QX_ERROR_NOMEM (-12)
#define QX_ERROR_RAM_WRITE (-13)
#define QX_ERROR_METADATA_GUARD (-14)
#define QX_ERROR_BUSY (-16)
#define QX_ERROR_NOROOT (-19)
#define QX_ERROR_INVALID (-22)
#define QX_ERROR_NO_MEMBERS (-58)
#define QX_ERROR_CONCAT_PAGE (-60)
#define QX_ERROR_UNREGISTER (-61)
#define QX_ERROR_MODE (-68)
#define QX_ERROR_UNCONFIGURED (-71)
#define QX_ERROR_MEMBER (-73)
#define QX_ERROR_DRIVE_FAILED (-76)
#define QX_ERROR_HOST_ACTIVE (-77)
#define QX_ERROR_QUIESCE_TIMEOUT (-100)
#define QX_ERROR_TIMEOUT (-101)
// A host request reaches a page whose move failed half way and waits for its placement (the pair stays
// locked): refused at once, never served from a place the placement may not keep.
#define QX_ERROR_PAGE_HELD (-117)
// A change of several members' metadata that a member refused: put back on every member (taken back), or
// kept by the members a start-up reads it from (the next start finishes it). The reply names which.
#define QX_ERROR_TAKEN_BACK (-126)
#define QX_ERROR_TO_FINISH (-127)

// ---- reference word of a tpage -----------------------------------------------------------------
#define QX_HREF_IO_MASK 0x0000FFFFu
#define QX_HREF_COLLISION 0x00010000u
#define QX_HREF_COLLISION_MASK 0x0FFF0000u
#define QX_HREF_HELD_MASK 0x7FFF0000u  // bits 16-30: collisions or the promote lock
#define QX_HREF_LOCK 0x40000000u
#define QX_HREF_COLLISION_LIMIT 20u

// ---- per-member I/O statistics kinds (qx_pdisk_io_stats) ---------------------------------------
#define QX_PIO_META_READ 1u
#define QX_PIO_META_WRITE 2u
#define QX_PIO_VMAP_READ 3u
#define QX_PIO_VMAP_WRITE 5u
#define QX_PIO_PROMOTE_READ 6u
#define QX_PIO_PROMOTE_WRITE 7u

// ---- tDisk error flags (tdisk.flags) -----------------------------------------------------------
#define QX_TDF_DDF 0x1ull
#define QX_TDF_PROMOTE 0x2ull
#define QX_TDF_OUTOFRANGE 0x4ull
#define QX_TDF_VMAP 0x8ull
#define QX_TDF_VMAP_CHKSUM 0x10ull
#define QX_TDF_VMAP_RECOVERABLE 0x20ull
#define QX_TDF_VMAP_FLAGS 0x40ull
#define QX_TDF_PREGION 0x80ull
#define QX_TDF_MEMORY 0x100ull
#define QX_TDF_DEGRADED 0x400ull
#define QX_TDF_LOCK_FULL 0x800ull
#define QX_TDF_LOCK_ALERT 0x1000ull
#define QX_TDF_IO_COMP 0x4000ull
#define QX_TDF_VPAGE0 0x8000ull
#define QX_TDF_PASS17 0x10000ull

#define QX_VPAGE0_ERROR 1u    // tdisk.vpage0_error_flag: a page of the loaded map lies in the excluded range
#define QX_VPAGE0_ALLOWED 2u  // only the locked top pages do, as they may
#define QX_MAX_PROMOTE_ERRORS 50u  // tdisk.promotes above this turns tiering off (with stop_on_error)

// ---- engine error flags (zid.qx_zid_flags) -----------------------------------------------------
#define QX_ZF_FATAL 0x1ull
#define QX_ZF_VMAP 0x2ull
#define QX_ZF_MEMORY 0x4ull
#define QX_ZF_TDISK_FAILURE 0x8ull
#define QX_ZF_VMAP_RECOVERABLE 0x10ull
#define QX_ZF_DDF 0x80ull
#define QX_ZF_DDF_CRC 0x100ull
#define QX_ZF_EBOOT 0x1000ull
#define QX_ZF_PDISK 0x2000ull
#define QX_ZF_PROMOTE 0x4000ull
#define QX_ZF_TDISK_WARNING 0x10000ull
#define QX_ZF_PASSED17 0x20000ull

typedef uint64_t qx_tdisk_error_flags;
typedef uint64_t qx_zid_flags_t;

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct hlun;
struct curvmap;
struct qx_cpu_stats;

// ---- the per-page words of the host path ---------------------------------------------------------
// A host request adds to its page's reference word, request and block counts, activity value and access
// time. Kept in arrays of their own these were five cache lines a request, each mostly last written by
// another processor (pages are picked at random across processors). They live in one record per page
// instead, two pages a line, and each array the engine names is a view of one field of the records:
// td->pagereads[r][o] is the read count of the page at memory region r, offset o, as it always was.
struct qx_page_words {
    uint32_t ref;        // page_ref_count
    uint32_t reads;      // pagereads
    uint32_t rdblocks;   // pageblockcount
    uint32_t active_rd;  // pagecuractivevalueRD
    uint32_t last_ms;    // pagelastaccesstime
    uint32_t writes;     // pagewrites
    uint32_t wrblocks;   // pagewrblockcount
    uint32_t active_wr;  // pagecuractivevalueWR
};
#define QX_PAGE_WORDS_PER_LINE 2u
static_assert(sizeof(qx_page_words) * QX_PAGE_WORDS_PER_LINE == 64, "a page's words share one cache line");

// One memory region's run of a field: row[o] is the field of the page at offset o.
template <uint32_t qx_page_words::*Field>
struct qx_page_row {
    qx_page_words* base;
    uint32_t& operator[](uint32_t o) const { return base[o].*Field; }
    explicit operator bool() const { return base != nullptr; }
    bool operator==(std::nullptr_t) const { return base == nullptr; }
    const void* ptr() const { return base; }
};
// A field across the drive's memory regions; every view of a drive holds the same region table, the
// records' (NULL: no records).
template <uint32_t qx_page_words::*Field>
struct qx_page_table {
    qx_page_words** rows;
    qx_page_row<Field> operator[](uint32_t r) const { return {rows[r]}; }
    explicit operator bool() const { return rows != nullptr; }
    bool operator==(std::nullptr_t) const { return rows == nullptr; }
    const void* ptr() const { return rows; }
};

// ---- relaxed access to the loose statistics counters (lost updates allowed, data races not) -------
template <typename T>
inline T qx_stat_get(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <typename T>
inline void qx_stat_put(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
// A loose increment: a relaxed load and store, no locked instruction; concurrent adds may lose counts.
template <typename T, typename U>
inline void qx_stat_add(T& field, U value) {
    std::atomic_ref<T> a(field);
    a.store(static_cast<T>(a.load(std::memory_order_relaxed) + static_cast<T>(value)), std::memory_order_relaxed);
}
template <typename T, typename U>
inline void qx_stat_or(T& field, U bits) {
    std::atomic_ref<T> a(field);
    T old = a.load(std::memory_order_relaxed);
    if ((old & static_cast<T>(bits)) != static_cast<T>(bits))
        a.store(static_cast<T>(old | static_cast<T>(bits)), std::memory_order_relaxed);
}

// Asks for the cache line holding `p` ahead of a store, so that a line another processor wrote last
// comes over once, owned, and while other work runs (x86-64: prefetchw, present on every processor a
// 64-bit Windows since 8.1 runs on). A hint: no fault, no ordering, no effect on any value.
inline void qx_prefetch_write(const void* p) {
#if defined(__x86_64__)
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1, 3);
#endif
}
inline void qx_prefetch_read(const void* p) { __builtin_prefetch(p, 0, 3); }

// Bytes in sectors of ss bytes (ss > 0), rounded down or up: a shift for the usual power-of-two sizes,
// since a 64-bit division is tens of cycles and the host path takes several per request.
inline uint64_t qx_sectors_floor(uint64_t bytes, uint32_t ss) {
    return ss && (ss & (ss - 1)) == 0 ? bytes >> __builtin_ctz(ss) : bytes / ss;
}
inline uint64_t qx_sectors_ceil(uint64_t bytes, uint32_t ss) { return qx_sectors_floor(bytes + ss - 1, ss); }

// Adds one to an error counter; true while the counter is below QX_ERR_LINES, so its line is printed.
inline bool qx_count_error_line(uint32_t& counter) {
    uint32_t n = qx_stat_get(counter) + 1;
    qx_stat_put(counter, n);
    return n < QX_ERR_LINES;
}

// ---- promote queues, immediate ring, history, region groups ------------------------------------
struct qx_promote_q {
    uint32_t* ma_tpages;   // most-active (slow-tier) pages
    uint32_t* ma_weights;
    uint32_t* la_tpages;   // least-active (fast-tier) pages
    uint32_t* la_weights;
    uint32_t* las_tpages;  // least-active slow-tier pages of the pool region
    uint32_t* las_weights;
    uint32_t* ma2_tpages;  // the second pair of queues
    uint32_t* ma2_weights;
    // The scan's lookup tables over the queues (two of QX_PQ_INDEX_SLOTS entries: most/least active, and
    // least active slow); rebuilt from the arrays above, never the truth.
    uint64_t* slot_index;
    uint32_t qdepth;
    uint32_t q_busy;  // atomic
    uint32_t avail;
    uint32_t q_flush;
    uint32_t invalid_promote_q;
    uint32_t hostpage_hit;
};

struct qx_promote_immediate_q {
    uint32_t* tpages;      // maxpages marks a free entry
    uint8_t* page_counts;
    uint8_t* rigidities;
    uint32_t* tpages2;     // the second ring
    uint8_t* page_counts2;
    uint32_t qi_depth;
    uint32_t qi_avail;
    uint32_t qhead_ptr;
    uint32_t qtail_ptr;
    uint8_t qi_lock;
    uint32_t qi_count;
};

struct qx_promote_history {
    uint32_t* entries;  // hdepth x 7 words
    uint32_t hdepth;
    uint32_t history_index;
    uint32_t history_count;
};

struct qx_rgngp {
    uint64_t start_lba;
    uint64_t end_lba;
    uint32_t first_page;
    uint32_t last_page;
    uint32_t regions;
    uint32_t pages;
    uint32_t pages_per_region;
    uint32_t remainder;
    uint32_t used;
    uint32_t spare;
};
static_assert(sizeof(qx_rgngp) == 48, "region group entries are 48 bytes");

// ---- the engine root ---------------------------------------------------------------------------
#define QX_KEPT_RET_LINES 8u         // start-up lines kept for the return log; more are dropped
#define QX_KEPT_RET_LINE_BYTES 120u  // one kept line, terminator included (a return-log line)
struct zid {
    // identity (written by qx_set_vendor_info)
    char vendor[8];
    char product[40];
    char rev[8];
    char serialnum[20];
    uint8_t controller_type;  // 3: the maker's single-device product (vendor id 0x7E51)
    uint8_t auto_create;
    uint8_t auto_create_partitioned;
    void* host_context;  // the host layer's context handed to qx_tier_init
    uint32_t vendor_id[2];      // 0x7E51, 1: set with the defaults
    uint32_t oem_vendor_id[2];  // 0x7E51, 1: set by qx_set_vendor_info
    uint32_t mode;              // engine mode: 32 tiering, 15 pass-through
    uint8_t init_complete;
    // Return-log lines said before the log takes lines (the start-up's refusals), told once it does.
    char kept_ret_lines[QX_KEPT_RET_LINES][QX_KEPT_RET_LINE_BYTES];
    uint8_t kept_ret_line_count;
    uint8_t limit_2tb;
    uint8_t numt;
    tdisk* tdisks;
    uint32_t active_tdisks[QX_MAX_TDISKS];  // 255 free slot, else in use
    uint32_t tdisks_found[QX_MAX_TDISKS];  // refs found in metadata; 0xFFFFFFFF none
    uint8_t numv;
    vdisk* vdisks;
    uint32_t active_vdisks[QX_MAX_VDISKS];  // 255 none, 253 detached from its drive
    uint32_t vdisks_found[QX_MAX_VDISKS];  // refs found in metadata; 0xFFFFFFFF none
    // Devices the members' records show on a host LUN of their own, by number: the reference (0 or
    // 0xFFFFFFFF none). A start keeps their place in the LUN order until their own member comes.
    uint32_t shown_vrefs[QX_MAX_VDISKS];
    uint8_t nump;
    pdisk* pdisks;
    uint32_t pd_order[QX_MAX_PDISKS];
    uint32_t active_mddisks[QX_MAX_VDISKS];  // 255 none
    uint32_t active_mddisks_status[QX_MAX_VDISKS];  // 255 none
    uint8_t device_scan;
    uint8_t luns;
    hlun* hluns;
    uint8_t spare0;
    uint8_t ram_disk;  // with no member device a RAM tiered drive is shown as LUN 0
    uint8_t auto_mount;
    // found and use counters
    uint8_t numt_f;
    uint8_t nump_f;
    uint8_t numv_f;
    uint8_t nump_left;
    uint8_t nump_used;
    uint8_t nump_added;
    uint8_t nump_missing;
    uint8_t nump_returning;  // members put back into their slots (status 6) and not yet completed by a rescan
    uint8_t unmount_tdisk_missing_pdisk;  // a drive that cannot go on without a removed member is unmounted (1)
    // creation parameter blocks
    void* tdisk_setup;
    void* vdisk_setup;
    void* tdisk_vdisk_setup;
    // engine clock
    uint64_t clock_ms;  // engine clock, ms since start
    uint32_t clock_last;  // 100-ns stamp of the last clock update
    uint32_t cnt_reset_time;  // engine ms (low 32 bits) of the last counter reset
    uint32_t scans_active;  // scans in progress
    uint32_t timer;  // scan period in ms
    uint32_t default_page_size;  // bytes; 4 MiB
    uint32_t init_start_time;  // 100 ns
    uint32_t init_end_time;  // 100 ns
    uint32_t init_time_ms;  // ms
    int32_t display_lvl;  // prints are dropped above 2
    uint8_t tiering;
    uint16_t default_cache_pages;
    uint32_t default_promote_threshold;
    // metadata update requests
    uint8_t update_meta_full;
    uint8_t update_meta_config;
    uint8_t update_meta_cnt_tdisk;    // 255 none
    uint8_t update_meta_vslog_tdisk;  // 255 none
    uint8_t update_meta_import;
    // Result of the last full or config metadata write the scan served: 0, or the writer's negative code.
    // Stored before the request's flag is cleared (release), read after the flag is seen clear.
    int32_t meta_served_rc;
    // The same for the last counter-record (0) and VS-log (1) request of a drive; a drive offline or failed,
    // whose record the pass does not write, gives -6.
    int32_t meta_drive_served_rc[2];
    // Tier devices (bit per number) whose members a full update writes after every other member, and only
    // when every other member took it: a device a drive has just given up keeps recording the drive as it
    // was until the drive's own members record it as it is. Cleared by an update that wrote every member,
    // and for a device a drive takes again.
    uint16_t meta_last_vdisks;
    // Tier devices (bit per number) a drive has just taken: a full update writes their members before the
    // drive's other members, and those only when the taken devices' members took it, so the drive's own
    // members record it as it was until the new device records it as it is. Cleared with the above.
    uint16_t meta_first_vdisks;
    static_assert(QX_MAX_VDISKS <= 16, "a bit per tier device");
    // The intent of a change of tiers whose rewrite is under way: armed by the change before it asks for the
    // rewrite, disarmed by it once the rewrite is answered, and by a full update that wrote every member.
    // The update marks it "made" on the members it writes first; `meta_intent_made`: how many took that.
    qx_intent meta_intent;
    uint8_t meta_intent_armed;
    uint32_t meta_intent_made;
    uint32_t default_max_transfer_size;  // bytes; 128 KiB, copied into each new drive
    uint32_t default_max_metadata_size;  // bytes of metadata reserve at the end of each member
    uint32_t numpagespermallocregion_default;  // pages per vmap memory region of a new drive
    uint32_t promote_pass_param;
    uint32_t stop_on_error;
    uint32_t error_report;
    uint8_t run;
    uint32_t pscan_calls;
    uint32_t lba_watch;
    uint64_t lba_watch_start;  // host LBA, sectors
    uint64_t lba_watch_end;  // host LBA, sectors
    uint64_t* log_page_size;  // 256 log sizes
    uint32_t meta_hdr;
    // metadata buffers
    uint8_t* ddf_buf;
    uint8_t* ddf_update_buf;
    uint8_t* ddf_user_buf;
    uint8_t* sector_buf;
    uint8_t* user_bufread;
    uint8_t* user_bufwrite;
    void* cmd_params[2];
    void* ddf_anchor;
    void* ddf_primary_hdr;
    void* ddf_controller;
    void* ddf_pd_record;
    void* ddf_vd_record;
    void* ddf_pd_data;
    void* ddf_vdconfig_record;
    void* ddf_pd_entries;
    void* ddf_vd_entries;
    void* ddf_td_entries;
    void* ddf_vslog;
    void* ddf_cnt_logs;
    uint32_t zid_alloc_count;  // blocks held by the root
    uint32_t errors;
    qx_zid_flags_t qx_zid_flags;
    uint32_t ddf_read;
    uint32_t ddf_write;
    uint32_t recovery;
    uint32_t mismatch;
    uint32_t vmap;
    uint32_t mem;
    // metadata-scan tallies
    uint32_t ddf_found_own;
    uint32_t ddf_found_foreign;
    uint32_t foreign_override;
    uint32_t updating_meta;
    uint32_t clear_metadata;
    uint8_t nump_unconfig;
    uint8_t nump_config;
    uint8_t nump_foreign;
    uint32_t unconfig_passthrough;  // unconfigured members shown as pass-through LUNs
    uint32_t boot_tier_ref;  // 0xFFFFFFFF none
    uint32_t boot_pdisk_ref;  // 0xFFFFFFFF none
    uint8_t vdisk_boot;
    uint32_t retlog_full_count;  // return-log appends refused since the last log command
    uint8_t log_echo;            // echo each command's return log to the console
    uint8_t copy_tier_enable;    // new tiered drives of init mode 6 or 7 get the copy tier (mode 49)
    uint16_t bios_rev[3];        // major, minor, build
    uint8_t bios_int13;          // 0 or 1
    uint8_t bios_opt;            // 0-7
    uint8_t bios_cfg[208];       // configuration entries, kept as written
    uint8_t save;
    uint32_t auto_setup;  // "auto"
    uint32_t scan_running;     // set by the host's scan work item around each tick
    uint32_t counters_frozen;  // the counter freeze
    uint32_t log_call_active;
    uint8_t minimal_mode;
    // minimal mode (qx_skel.h): its drive, metadata buffer and page-map window, and the slot of the
    // member whose page map it reads (QX_NONE until an import succeeds)
    struct qx_skel_tdisk* skel_tdisk;
    uint8_t* skel_meta_buf;
    uint8_t* skel_window;
    uint32_t skel_vmap_pnum;
    uint8_t product_options[8];
    uint32_t invalid_lun_call;
    // scan tick
    uint32_t tick_count;
    uint32_t scan_reasons;
    uint32_t scan_idle_work;
    uint32_t live_tdisks;
    uint32_t host_active;
    uint8_t dismount_on_error;
    // test settings
    uint32_t promote_test_fail_mode;
    uint32_t promote_test_fail_recovery_mode;
    uint8_t meta_test_no_anchor_barrier;  // tests only: the metadata writer skips its flush after an anchor
    // promote passes and the scan
    uint32_t promote_immediate_max_per_cycle;
    uint8_t eboot_state;  // boot-image command result from the controller record; QX_EBOOT_EXECUTED to acknowledge
    // metadata updates: the root's metadata buffers and entry tables are in use (interlocked, see
    // qx_meta_update.h); the force switch (a forced delete runs) and the command's f option
    uint32_t meta_guard;
    uint8_t force_switch;
    uint8_t f_switch;
    // metadata: OEM identity of the controller record (bytes 160-167, taken over on import when
    // oem_vendor is 2-254), the default load-on-error carried in its byte 145, the hibernation file
    // range carried by the counter records, the global page-map update disable switch, and the
    // flag-restore suppression held while the quick page-map recovery rewrites maps
    uint8_t oem_byte0;
    uint8_t oem_vendor;
    uint32_t oem_word;
    uint16_t oem_half;
    uint8_t load_on_error;
    uint64_t hiber_start_lba;
    uint64_t hiber_end_lba;
    uint8_t vmap_ddf_update_disable;
    uint8_t vmap_flag_restore_off;
    // start-up and member scan
    uint8_t meta_changed;       // configuration changed at start-up: rewrite the metadata
    uint8_t nump_new;           // members without an anchor
    uint8_t nummddisks_found;   // tier devices of a foreign configuration
    uint8_t ctl_numt, ctl_numv, ctl_nump;  // counts of this engine's controller record
    uint16_t foreign_vendor_id, foreign_device_id;  // first foreign controller seen; 0 none
    int32_t vmap_member;        // slot of the member holding the first drive's map; -1 unset
    uint32_t inconsistent_tdisks;
    uint32_t vmap_copy_checks;  // copies validated at import: the one loaded and one more
    uint8_t device_count_param; // build-time: non-zero skips the automatic device probe
    uint32_t relocate_cp_area_bytes;  // default cache-page area of a relocated member; 0: QX_RELOCATE_CP_AREA_BYTES
    // engine-wide settings of the set command
    uint8_t keep_slow_tier_alive;
    uint8_t use_custom_ddf_header;
    uint8_t first_boot;
    uint8_t disk_type_override;  // default disk-type override of new drives, 0-2
    uint8_t scsi_hosts;
    uint8_t show_latency;
    uint8_t num_mdarrays;        // entries of active_mddisks in use
    uint8_t user_rescan;         // a rescan asked for by the user runs
    uint16_t default_sector_size;  // bytes; 0 off
    // test switches of the set command
    uint8_t test_reserved_mode;
    uint32_t activity_test_display_mode;
};

// ---- a tiered drive ----------------------------------------------------------------------------
struct tdisk {
    char name[40];
    char Sysname[40];
    char vendor[8];
    char productid[32];  // 16 used
    char spare_text[8];
    char rev[8];         // 4 used
    char serialnum[20];
    uint8_t num;
    uint32_t tref;
    uint32_t mode;
    uint32_t init;
    uint32_t status;
    uint8_t type;
    uint8_t override_mode;
    uint32_t activity_threshold;
    uint32_t activity_mode;
    // A command that stops the promotes for its while and puts the switch back holds it: 1 + the switch
    // (0: no hold). The records keep that switch meanwhile (qx_recorded_promotes).
    uint8_t promote_hold;
    uint32_t on;
    uint32_t scan_request;
    uint8_t reenable_promotes;
    uint32_t ram_cache;
    uint32_t State;  // QX_ST_* of qx_pscan.h, or a move's step; through qx_td_state only
    uint32_t changing_state;
    uint8_t ddf_on;
    uint8_t vpage0_error_flag;  // 0 none, QX_VPAGE0_ERROR, QX_VPAGE0_ALLOWED
    uint32_t errors;
    uint32_t create_time;
    uint32_t lun;  // host LUN slot; 255 none
    uint64_t usedsize;  // sectors
    uint64_t rawsize;  // sectors
    uint16_t sector_size;  // bytes per sector
    int16_t addr_shift;  // log2 of sector_size
    uint16_t raw_sectsize;
    uint16_t logical_sectsize;
    uint32_t pshift;  // log2 of pagesize when a power of two, else 0
    uint64_t maxaddr;  // bytes; the host request limit
    uint32_t maxpages;  // pages incl. cache and reserved; also the "none" tpage
    uint32_t pages;  // pages holding host data (tpages 0 to pages - 1)
    uint32_t pagesize;  // sectors
    uint64_t vsize[2];  // sectors of the fast (0) and slow (1) tier
    uint64_t tier_base[2];
    uint32_t vpages[2];  // pages of each tier
    uint32_t lockedpages[2];  // pages with rigidity 254, per tier
    uint32_t free_page_count;  // free copy-tier pages (modes 48, 49)
    uint32_t invalidate_ctpage_count;
    uint8_t vdiskmap[2];  // vnum of the fast and slow tier device; 255 none
    uint32_t vdisks_found[2];  // refs of the two tier devices; 0xFFFFFFFF none
    uint32_t excluded[3];  // total, fast, slow: QX_EXCLUDED(td, tier) in qx_vmap.h
    uint8_t sub_mode[2];
    uint32_t lockedpagesalert[2];  // pages, per tier
    // per-page tables: each a table of 1,024 region pointers (the views of the page records share one)
    uint32_t** vpagemap;
    uint8_t** vdevmap;
    qx_page_table<&qx_page_words::reads> pagereads;
    qx_page_table<&qx_page_words::writes> pagewrites;
    qx_page_table<&qx_page_words::rdblocks> pageblockcount;
    qx_page_table<&qx_page_words::wrblocks> pagewrblockcount;
    qx_page_table<&qx_page_words::active_rd> pagecuractivevalueRD;
    qx_page_table<&qx_page_words::active_wr> pagecuractivevalueWR;
    qx_page_table<&qx_page_words::last_ms> pagelastaccesstime;
    uint32_t** pagecountprogrammable;
    uint16_t** pagelowactivityweight;
    uint8_t** rigidity;
    uint32_t timedpageskipcount;  // pages whose activity expired (running total)
    uint8_t rd_shift;
    uint8_t wr_shift;
    uint32_t vdevchk;  // page-map checksum
    uint64_t vpagechk;  // page-map checksum
    uint32_t split_page;
    int32_t vmap_check_result;
    // I/O totals
    uint64_t rd_ios;
    uint64_t last_rd_ios;
    uint64_t wr_ios;
    uint64_t last_wr_ios;
    uint64_t rd_blocks;  // sectors
    uint64_t last_rd_blocks;  // sectors
    uint64_t wr_blocks;  // sectors
    uint64_t last_wr_blocks;  // sectors
    uint64_t diff_ios;
    uint64_t diff_blocks;  // sectors
    uint8_t hi_active_promote_skip;
    uint64_t hi_activity_threshold;
    uint64_t verify_count;  // "verify(rw2)"
    uint64_t trim_count;    // "trim(rw3)"
    // promote statistics
    uint32_t count;  // pages promoted
    uint32_t demote_count;
    uint32_t stall_count;
    uint32_t detachv0count;  // pages still to move in a detach
    uint32_t linear_convert_count;  // pages not at their linear place
    uint32_t linear_migrated;  // pages the linear migration was armed with (its setup count)
    uint32_t linear_queued;  // pages queued by this scan
    // I/O counter history
    uint32_t hist_size;
    uint32_t hist_pos;
    uint32_t hist_last;
    uint32_t hist_count;
    uint32_t hist_wraps;
    uint32_t hist_interval;
    uint32_t rd_busy;
    uint32_t wr_busy;
    uint32_t size_hist[8][2];  // read, write per size class
    uint32_t host_rq_hist_len;
    uint64_t* host_rq_hist_lba;
    uint8_t* host_rq_hist_rw;
    uint8_t* host_rq_hist_tier;
    uint32_t* host_rq_hist_bytes;
    uint16_t* host_rq_hist_time;
    int32_t host_rq_hist_ptr;
    uint32_t no_act_cnt;
    uint32_t no_act_limit;
    uint32_t host_wr_busy;
    qx_promote_immediate_q pi_q;
    qx_promote_q promote_q;
    qx_promote_history promote_hist;
    uint32_t lowactth;
    uint32_t least_weight_policy;
    uint32_t least_weight_pr_policy;
    uint32_t leastpageregionweightcalcpolicy;
    uint32_t max_region_la_weight;
    uint32_t minv0;
    uint32_t promote_history_exclude;
    uint32_t lar_activity_window;  // ms
    // scan and promote settings
    uint32_t Scans;
    uint32_t precount;
    uint32_t scan_divisor;  // scans skipped between two scans of the drive
    uint32_t threshold;  // page weight a promote candidate must exceed
    uint32_t RDio;
    uint32_t WRio;
    uint32_t RDBLK;
    uint32_t WRBLK;
    uint8_t flush;
    uint8_t promote_flush;
    uint32_t ftsc;
    uint32_t vmap_check_countdown;  // scans to the next page-map check
    uint32_t vmap_check_period;  // scans; 1800
    uint32_t vmap_check_request;
    uint32_t page_skip;  // scans skipped while a scan or an exchange ran
    uint32_t invalid_rq;
    uint32_t promotes_per_scan;
    uint32_t promotes_per_flush;
    uint32_t policy;
    uint32_t scan_policy;
    uint8_t page_look_ahead;
    // page regions
    uint32_t touch;
    uint8_t* global_touched_pregion_map;
    uint8_t* rd_touched_pregion_map;
    uint8_t* wr_touched_pregion_map;
    uint8_t* scanrdpregionmap;
    uint8_t* scanwrpregionmap;
    uint32_t* rd_touched_pregion_time;
    uint32_t* wr_touched_pregion_time;
    uint64_t rd_touched_pregion_bits;
    uint64_t wr_touched_pregion_bits;
    uint64_t touched_pregion_bits;
    uint32_t touched_flag_timeout;  // 100 ns
    uint32_t cur;
    uint32_t numpr;  // page regions (64)
    uint32_t pregion_size;  // pages per page region
    uint32_t pregion_last_size;  // pages of the last region
    uint64_t* pageregionreads;
    uint64_t* pageregionwrites;
    uint64_t* pageregionrdblocks;
    uint64_t* pageregionwrblocks;
    uint64_t* pageregionlastpolicycount;
    uint64_t* pageregionprogcount;
    uint64_t* pageregionlaweight;
    uint64_t* pageregionpolicycount;
    uint64_t* pageregionaccesstime;
    uint64_t* pageregionrigidity;
    uint32_t* pageregionfastpages;
    uint32_t* pageregionnewpromotes;
    uint32_t* pageregionpromotes;
    uint32_t* pageregionlacount;
    qx_rgngp* rgngp;
    uint32_t vmap_numpages_per_region;  // pages per vmap memory region
    uint32_t vmap_numregions;  // vmap memory regions in use
    uint32_t vmap_region_shift;  // log2 of vmap_numpages_per_region
    // least-active state
    uint8_t maq_force_fill;
    uint32_t curprregion;  // least-active pool region; numpr none
    uint64_t lowactregval;
    uint64_t pool_max_weight;
    uint64_t pool_best_weight;
    uint64_t clara;
    uint32_t curla;
    uint32_t chk_nr;
    uint32_t curlaregionv1;
    uint64_t curlapageregionv1val;
    uint16_t locked_scan_from_top;
    uint64_t memalloc;  // bytes of engine memory held by the drive
    uint32_t alloc_count;  // blocks held by the drive
    uint8_t* ram_buf;  // memory of a RAM drive
    // cache pages
    uint32_t cbase;  // first cache (or copy-tier) page
    uint16_t cpages;  // cache pages
    uint32_t cdev;
    uint32_t h_dev;
    uint32_t c_dev;
    uint32_t h_cpages;  // hot cache pages
    uint32_t c_cpages;  // cold cache pages
    uint32_t ct_pages;  // copy-tier pages
    uint8_t* ma_buf;
    uint8_t* la_buf;
    uint8_t* page_buffer;
    uint8_t* xfer_page_buffer;
    uint32_t num_page_buffers;
    uint8_t* ddf_buf;
    uint8_t* sector_buf;
    uint32_t* vdisk_counter_history[2];
    curvmap* cvmap;  // the drive's own mapping record ("curvmap")
    // recovery of a page move
    uint32_t flags_ml;
    uint32_t hits;
    uint32_t vmap_flags;
    uint32_t matp;  // MA tpage of the recorded exchange; maxpages none
    uint32_t latp;  // LA tpage of the recorded exchange; maxpages none
    uint32_t mavp;  // MA page's old vpage
    uint32_t lavp;  // LA page's old vpage
    uint32_t ctp;
    uint32_t cvp;  // cold cache slot's vpage
    uint32_t hvp;  // hot cache slot's vpage
    uint8_t slow_ssd_warning;
    uint8_t numv;
    uint8_t nump;
    uint8_t nump_used;
    uint32_t ddf_inconsistent;
    int32_t debug;
    uint32_t scan_time;  // ms of the last scan
    uint32_t scan_promote_time;  // ms of the last scan and promote phase
    uint32_t enable;
    uint32_t detach_mode;  // QX_MIGRATION_*
    uint32_t linear_mode;  // QX_MIGRATION_*
    uint8_t detach_fast_tier;  // a fast-tier detach is due at the next scan
    uint8_t slo_detach;
    uint8_t freeze_counters;
    uint8_t vmap_initialized;
    uint8_t vmap_loaded;
    // promote candidates
    uint32_t avail;
    uint32_t new_;  // "new"
    uint32_t last_new;
    uint32_t pmt_skip;
    uint32_t ma_promote_page;  // tpage being moved; maxpages none
    uint32_t la_promote_page;  // tpage being moved; maxpages none
    uint32_t ct_promote_page;  // tpage being moved; maxpages none
    uint32_t user_promote;
    uint8_t skip_ma_copy;
    // error counters
    qx_tdisk_error_flags flags;
    uint32_t promotes;  // promote errors
    uint32_t corr_promotes;  // promote errors rolled back
    uint32_t rq_outofrange;
    uint32_t pr_outofrange;
    uint32_t ddf_errors;
    uint32_t vmap_errors;
    uint32_t pregion_errors;
    uint32_t vmap_chksum;
    uint32_t href_errors;
    uint32_t load_on_error;
    uint32_t vmem_out_of_range;
    uint32_t remap_errors;  // remap error lines printed so far
    uint32_t max_transfer_size;  // bytes
    qx_page_table<&qx_page_words::ref> page_ref_count;  // reference words
    uint32_t host_read_active;   // atomic
    uint32_t host_write_active;  // atomic
    // The host write page access log, a debugging ring that no request path fills: pages, the entries
    // logged and the next slot. An entry not filled shows as empty.
    uint32_t host_write_log[QX_HOST_WRITE_LOG_ENTRIES];
    uint32_t host_write_log_count;
    uint32_t host_write_log_next;
    uint32_t h_cnt_ref;          // atomic
    uint32_t active;             // promote active, atomic
    uint32_t pscan_active;       // atomic
    // Set while a teardown drains the drive: the remap refuses new requests busy (atomic, see qx_teardown.h)
    uint32_t io_fence;
    uint64_t wwn;
    // flagged-page census of the last page-map load (the metadata code's)
    uint8_t db_flag;
    uint8_t ma_flag;
    uint8_t la_flag;
    uint32_t vmap_flag_prints;
    // actions scheduled for the next scan
    uint8_t reset_promote_q;
    // page exchange: a failed roll-back left the recovery pointers and the pair's locks for the import; the
    // locked pages are held against the host until the move is placed
    uint8_t exchange_rollback_failed;
    uint8_t left_promotes_on;     // the drive's promote switch when its move was left (see qx_mv_place_left)
    uint8_t pi_map_only;          // the promote-immediate worker moves pages in the map only
    uint8_t promote_handler_active;
    uint32_t promote_time;        // 100-ns stamp of the last exchange start
    // ---- scan, selection and promote passes ----
    uint32_t fast_active_pages;  // fast pages with read activity, summed by every full-table pass
    uint8_t reset_promote_immediate_q;
    uint8_t reset_rigidity;
    uint8_t reattach_fast_tier;
    uint8_t no_new_promote_regions;
    uint8_t force_lock_tier[2];
    uint8_t rigidity_freeze_threshold;
    uint8_t linear_target_tier;
    uint8_t eboot_cmd;
    uint32_t scan_pattern_index;
    uint32_t scan_countdown;
    uint32_t rigidity_dec_countdown;  // passes to the next rigidity ageing
    uint32_t rigidity_dec_period;  // passes; 360
    uint32_t activity_expiry;  // ms
    uint32_t pages_over_threshold;
    uint32_t pages_exceeding_thr;
    uint32_t pages_exceeding_thr_last;
    uint32_t fast_pages_in_slow_range;
    uint32_t detach_migrated;  // pages the detach was armed with (its setup count)
    uint32_t promote_immediate_prescan;
    uint32_t promote_immediate_only;
    uint32_t last_count;
    uint32_t new_since_scan;
    uint32_t scan_start_time;  // 100 ns
    uint32_t last_scan_time;   // 100 ns
    uint64_t last_promote_time;  // engine ms clock at the end of the last promote pass
    // Interlocked try-lock over queue edits and picks: commands and the promoter never edit one
    // drive's queues at the same time.
    uint32_t pq_lock;
    // copy tier: the limit word saved in the counter record while a copy-tier move is under way, and
    // the promoter's cache-page counter (reset by the initial page-map layout)
    uint32_t ct_limit;
    uint32_t promote_cpage_count;
    // import: the page-map lock (set at engine start, cleared when the drive's import ends; page-map
    // commands are refused while it is set), the entry-imported / map-loaded mark, the tier whose device
    // the drive entry named invalid (255 none) and the members reporting a degraded copy tier
    uint8_t vmap_lock;
    uint8_t entry_imported;
    // Set by the start for an expansion a cut left half made (kind 0: none): its intent, from which the
    // import lays out the shape the mark names; cleared by the import.
    qx_intent intent_expansion;
    // Set by the start for a change of tiers a cut left half made: the device given up or added, 1 when
    // added, and whether its first members were marked "made" (the drive takes the new shape); cleared by
    // the import.
    uint32_t intent_tier_vref;
    uint8_t intent_tier_added;
    uint8_t intent_tier_made;
    uint8_t missing_tier;
    uint8_t ct_degraded;
    uint8_t ssd_in_slow_tier;
    // promotion and statistics settings of the set command
    uint8_t promote_request;        // promotes asked for by the user; the scan turns them on
    uint8_t promote_saved;          // the promote switch the maintenance codes put back
    uint8_t directed_exchange;      // a directed exchange of the user runs
    uint8_t counter_wrap_buffer;
    uint8_t counter_snapshot_new;
    uint8_t dec_below_threshold_policy;
    uint8_t rigidity_promote_value;
    uint8_t fill_direction;
    uint8_t activity_region_select;  // region 0-3; 255 all
    uint8_t ram_cache_active;
    uint32_t counter_history_entries;  // entries each counter-history block holds; hist_size never exceeds it
    uint32_t flags_set;               // error flags set so far
    uint32_t page_count_threshold;
    uint32_t page_count_threshold_mode;
    uint32_t prog_lag_total;          // programmable-count lag of all regions
    uint32_t policy_discard_page_time;  // ms
    // management settings of the drive: the base page offset (a page number below maxpages) and the
    // page-map write lock (non-zero refuses the management page-map write; 0, the cleared state, allows it)
    uint32_t base_page_offset;
    uint32_t vmap_write_locked;
};

// The drive's state trace is written by the scan and by a command's move at once: a loose store.
inline void qx_td_state(tdisk* td, uint32_t state) { qx_stat_put(td->State, state); }

// ---- a tier device -----------------------------------------------------------------------------
struct vdisk {
    char name[64];
    uint32_t vref;
    uint8_t num;
    uint8_t mode;
    uint32_t status;
    uint32_t media;
    uint64_t rawsize;  // sectors
    uint64_t config_size;  // sectors
    uint32_t lun;  // host LUN slot; 255 none
    uint16_t sector_size;  // bytes per sector
    uint8_t lba_shift;    // log2(drive sector unit / device sector)
    int16_t addr_shift;   // log2 of the sector size
    uint16_t p_sectsize;
    uint16_t logical_sectsize;
    uint8_t spare_flags[2];
    uint64_t maxaddr;  // bytes
    uint32_t maxpages;  // pages of the device
    uint32_t pagesize;  // sectors
    uint32_t first_page;
    uint8_t nump;
    uint32_t disk_map[QX_MAX_VDISK_MEMBERS];   // "Disk Map": member refs
    uint64_t disk_base[QX_MAX_VDISK_MEMBERS];  // "Disk Base"
    uint64_t disk_size[QX_MAX_VDISK_MEMBERS];  // "Disk Size"
    uint32_t state3;
    uint32_t touched;
    uint32_t config;  // QX_VD_CONFIG_TIER, QX_VD_CONFIG_STANDALONE or 255 unconfigured
    tdisk* owner;
    uint8_t tdref;  // tnum of the owning drive; 255 none
    uint8_t tier;
    uint8_t foreign;
    uint8_t foreign_num;  // 255 none
    uint64_t rd_ios;
    uint64_t wr_ios;
    uint64_t blocks;
    uint64_t rd_blocks;
    uint64_t wr_blocks;
    uint32_t history_pos;  // counter history word
    uint8_t* ram_buf;
    uint32_t pshift;
    uint32_t excluded;
    uint32_t cpages;
    uint32_t part_index;
    uint8_t mount;  // auto-mount of a stand-alone device
    uint32_t vdisk_seqnum;
    uint32_t vmap_check_index;  // member whose page map the background check reads next
    uint8_t ddf_guid[24];       // VD GUID of the metadata records
    // Member index last found for each slot; checked against the slot's ref before use (remap path).
    uint8_t member_hint[QX_MAX_VDISK_MEMBERS];
    // import: members entered by the scan, the configuration record index, the SSD and extended marks
    uint8_t numpdisks_found;
    uint8_t vdcfg_index;
    uint8_t ssd;
    uint8_t extended;
    // A start finished the delete of its drive: it stands alone once imported, whatever the records its
    // members still hold of the drive say.
    uint8_t intent_dropped;
};

// ---- a member device ---------------------------------------------------------------------------
struct pdisk {
    char name[16];
    char name2[16];
    char model[40];
    char vendor[8];
    char product[16];
    char rev[8];
    char serialnum[20];
    uint32_t major;  // 255
    uint32_t minor;  // the host's device number
    uint32_t ddf_type;
    uint8_t foreign;
    uint8_t legacy;
    uint8_t part_type[4];
    uint8_t bootable[4];
    uint8_t boot_flag;
    uint16_t secsize;  // bytes per sector
    uint16_t p_sectsize;
    uint16_t logical_sectsize;
    uint16_t lba_shift;   // from the drive's sector unit to the member's
    uint16_t addr_shift;  // log2 of secsize
    uint32_t max_transfer_size;
    uint16_t media;  // QX_MEDIA_SSD or 0
    uint8_t type;
    uint32_t numparts;
    uint32_t numpart_slots;
    uint32_t vnum[QX_PDISK_PART_SLOTS];
    int32_t tnum;  // drive it belongs to; 255 none, 253 detached
    uint32_t pd_tref;  // ref of the drive in its metadata; 0xFFFFFFFF none
    // metadata layout
    uint64_t ddf_anchor;
    uint64_t anchor2_lba;
    uint32_t ddf_anchor_offset;
    uint64_t ddf_prihdr;  // LBA
    uint64_t ddf_vmap_lba;
    uint64_t ddf_cnt;
    uint32_t rsvd_meta_size;
    uint32_t active_meta_size;
    uint32_t ctrl_off;
    uint32_t pdrec_off;
    uint32_t vdrec_off;
    uint32_t vdcfg_off;
    uint32_t pddata_off;
    uint32_t vslog_off;
    uint32_t ctrl_len;
    uint32_t pdrec_len;
    uint32_t vdrec_len;
    uint32_t vdcfg_len;
    uint32_t pddata_len;
    uint32_t vslog_len;
    uint32_t vmap_lba_off;
    uint32_t cnt_lba_off;
    uint32_t vmap_len;
    uint32_t ddf_vmap_bytelen;
    uint32_t cnt_len;
    uint32_t cnt_bytelen;
    uint32_t configrecord_len;
    uint32_t vdcfg_count;
    uint32_t layout_version;
    uint32_t vmapcnt_off_mode;
    uint32_t ddf_vmap_cnt_disable;
    uint32_t ddf_secsize;
    uint32_t ddf_sectsize_shift;
    uint32_t ddf_state;
    // I/O statistics by kind
    uint64_t md_rd_ios, md_rd_blocks;
    uint64_t md_wr_ios, md_wr_blocks;
    uint64_t md_wr_failed;  // of md_wr_ios, those that did not land (page-map writes count only those that did)
    uint64_t vm_rd_ios, vm_rd_blocks;
    uint64_t vm_wr_ios, vm_wr_blocks;
    uint64_t pr_rd_ios[2], pr_rd_blocks[2];
    uint64_t pr_wr_ios[2], pr_wr_blocks[2];
    // error counters
    uint32_t ddf_errors;
    // Changes of several members that left this one out, held back while another member refused them: it
    // missed the change as a member that refused it did (not an error of its own).
    uint32_t ddf_held_back;
    uint8_t intent_settled;  // the start settled the change whose intent this member holds
    uint8_t intent_stale_map;  // holds the drive's map of the shape the start did not take: not loaded
    uint8_t intent_dropped;  // a member of a drive whose delete a start finished: rewritten without its map
    // Its records are of before it went away and the members that stayed hold otherwise (QX_PD_STALE_*):
    // held out of the scans, unplugged, until the operator clears it; or its drives not taken from it.
    uint8_t held_stale;
    uint32_t ddf_dup;
    uint32_t ddf_rdio_errors;
    uint32_t ddf_wrio_errors;
    uint32_t ddf_readio_busy_errors;
    uint32_t ddf_writeio_busy_errors;
    uint32_t ddf_metatimeout_errors;
    uint32_t ddf_crc;
    uint32_t vslog_errors;
    uint32_t io_comp_errors;
    uint32_t host_io_errors;
    uint32_t host_io_rd_errors;
    uint32_t host_io_wr_errors;
    uint32_t host_io_trim_errors;
    uint32_t host_io_other_errors;  // the further host I/O count
    uint32_t host_io_timeouts;
    uint32_t host_io_rd_timeouts;
    uint32_t host_io_wr_timeouts;
    uint32_t host_io_trim_timeouts;
    uint32_t host_io_port_resets;
    uint32_t vmap_flags;
    uint32_t vmap_chksum_errors;
    uint32_t vmap_chksum_total;
    uint32_t vmap_chksum_new;
    uint8_t lun_mounted;
    uint32_t config;
    uint32_t status;
    uint8_t num;
    uint8_t passthru;
    uint32_t ref;
    uint8_t ref_changed;
    uint32_t lun;
    uint64_t raw_size;  // sectors
    // The capacity the device itself reports (sectors); above raw_size when the host keeps its last
    // blocks for its own use. The product is recognised by this one.
    uint64_t dev_sectors;
    uint64_t avail_size;  // sectors
    uint64_t cfg_size;  // sectors
    uint64_t free_size;  // sectors
    uint64_t maxaddr;  // bytes
    uint64_t first_lba;  // sectors
    uint64_t last_lba;  // sectors
    uint32_t pages;  // default pages on the device
    int32_t rsvd_pages;
    uint32_t vmap_error_threshold;
    uint32_t io_comp_threshold;
    uint32_t ddf_error_threshold;
    // pass-through LBA remap
    uint8_t ddf_remap;
    uint64_t remap_tresh;
    uint64_t remap_off;
    uint8_t ddf_remap_con;  // a relocation of the data area is pending (qx_promote_relocate_pdisk)
    uint64_t remap_progress;    // sectors of the data area moved so far by the running relocation
    uint64_t remap_cp_sectors;  // the cache-page area moved with the data; 0: the root's default
    uint64_t remap_cp_end;      // LBA where that area ends
    void* dev_handle;  // the host's handle for block I/O
    // further state named by the configuration code
    uint64_t split_lba;
    uint8_t ddf_mount;
    uint8_t visible_to_host;
    uint32_t exclude;
    uint32_t page_sectors;
    uint64_t guid;  // 64-bit identifier (LUN wwn of a pass-through member)
    // event counters of qx_count_pdisk_command: total; codes 6, 13, 30, 77; codes 6 and 77 by kind 0, 1, 3
    uint32_t cmd_events;
    uint32_t cmd_code6, cmd_code13, cmd_code30, cmd_code77;
    uint32_t cmd_code6_kind[3], cmd_code77_kind[3];
    uint8_t ddf_guid[24];
    // on-disk page map: census of the last load and state of the last check (the metadata code's)
    uint32_t vmap_flagged_tpage[4];  // 0xFFFFFFFF free
    uint8_t vmap_cache_flag;         // recovery flags "mlhc": cache page, c, h, m, l, other
    uint8_t vmap_c_flag;
    uint8_t vmap_h_flag;
    uint8_t vmap_m_flag;
    uint8_t vmap_l_flag;
    uint8_t vmap_other_flag;
    uint32_t vmap_delta[4][3];  // tpage, memory word, disk word; all 0xFF when empty
    uint32_t vmap_vdev_sum;
    uint64_t vmap_vpage_sum;
    uint32_t p_vmap_error;
    uint8_t load_on_crc_error;
    uint32_t secondary_pref[2];
    uint64_t move_lo_sector;  // page-move window set with the page-map pointers
    uint64_t move_hi_sector;
    int32_t vdisk_seqnum;     // member slot of the partition booked last; -1 none
    uint8_t scsi_type;        // peripheral device type of the member's inquiry data (PD entry type >> 12)
    // scan and partition inspection
    uint8_t esp_error;        // boot-partition error code kept in the PD data
    uint8_t boot_f;           // an entry of the engine's boot-loader type (0x7F) was seen
    uint32_t boot_lba;        // that entry's start LBA and sector count
    uint32_t boot_sectors;
    uint32_t ref_mismatch;
    uint32_t ddf_bad_ref;
    uint32_t vmap_read_errors;
    uint32_t vrefs[QX_MAX_VDISKS];  // tier devices found on this member; 0xFFFFFFFF none
    uint8_t vdisks;
    uint32_t trefs[QX_MAX_TDISKS];  // drives found on this member; 0xFFFFFFFF none
    uint8_t tdisks;
    uint8_t pd_entry_found;
    vdisk* vd_ptr;            // the tier device of the partition booked last
    // set by management only: the SCSI address the operator gives the member (a:b:c:d) and whether its
    // name was set that way; trim support and metadata-present switch as set; the sector ratio and the
    // physical-to-logical sector shift of a geometry set by hand
    uint32_t scsi_addr[4];
    uint8_t name_set;
    uint8_t trim;
    uint32_t meta_present;  // 1 (the default): the drive's counter record is written to this member
    uint16_t sector_ratio;
    uint16_t p2l_shift;
};

// ---- a host LUN --------------------------------------------------------------------------------
struct hlun {
    char name[40];
    char sysname[40];
    uint32_t lun;
    uint32_t mode;
    uint32_t type;
    char vendor[8];
    char product[40];
    char revision[8];
    char serialnum[20];
    uint64_t wwn;
    uint8_t trim;
    void* host_handle;
    void* dev_ptr;
    uint8_t t;
    uint8_t v;
    uint8_t p;
    uint8_t status;
    uint16_t sector_size;
    uint16_t phys_sector_size;
    uint64_t size;
    uint16_t sector_shift;
    void* controller;
};

// ---- the mapping of one request onto drive, tier device and member -------------------------------
struct curvmap {
    uint64_t sz;      // request length in bytes
    uint64_t tl;      // start LBA in the drive's sectors
    uint64_t ta;      // current byte address in the drive
    uint32_t tp;      // current tpage
    uint32_t tpo;     // offset in the tpage, sectors
    uint64_t pbytes;  // page size in bytes
    void* req;        // the host request
    uint64_t vl;      // current LBA in the tier device
    uint64_t va;      // current byte address in the tier device
    uint32_t vp;      // current vpage
    uint32_t pr;      // ref of the current member
    uint64_t pl;      // current LBA on the member
    uint64_t pa;      // current byte address on the member
    uint64_t pmax;    // member size in bytes
    uint32_t dp;      // page number on the member
    uint32_t spare;
    uint64_t psz;     // tier size in tier-device sectors
    uint64_t vmax;    // tier size in bytes
    uint64_t veop;    // tier-device byte address where the current vpage ends
    uint64_t cl;      // current read chunk
    uint64_t wl;      // current write or trim chunk
    uint64_t nleft;   // bytes not yet mapped
    int32_t rc;       // error of the chunk-length step
    uint32_t cp;      // pages walked by the look-ahead
    uint32_t n;       // tpages the request touches
    uint32_t sp;
    uint32_t ep;
    uint8_t rw;
    uint8_t td;
    uint8_t curtier;
    uint8_t vd;       // 255 unset
    uint8_t pd;       // 255 unset, 238 RAM tier device
    uint8_t pn;       // member slot
    uint8_t xcross;   // concatenated drive: crosses into the slow tier device
    uint8_t pcnt;     // pieces issued
    qx_cpu_stats* cs; // the statistics block of the processor that began the remap; NULL: look it up
};
#define QX_LOOKASIDE_ELEMENT_BYTES 192u
static_assert(sizeof(curvmap) <= QX_LOOKASIDE_ELEMENT_BYTES, "curvmap must fit the lookaside element");
#define QX_PD_RAM 238u

// ---- lookups -----------------------------------------------------------------------------------
tdisk* qx_get_tdisk_ptr(zid* z, uint32_t tnum);
tdisk* qx_get_configured_tdisk(zid* z, uint32_t tnum);
vdisk* qx_get_tier_vdisk_ptr(zid* z, tdisk* td, uint32_t tier);
pdisk* qx_get_pdisk_ptr(zid* z, vdisk* vd, uint32_t member);
int32_t qx_pdisk_index_by_ref(zid* z, uint32_t ref);
int32_t qx_zid_pdisk_slot_by_ref(zid* z, uint32_t ref);
int32_t qx_find_tdisk_by_ref(zid* z, uint32_t ref);
int32_t qx_find_vdisk_by_ref(zid* z, uint32_t ref);
int32_t qx_get_vdisk_ref(zid* z, uint32_t vnum);
int32_t qx_vdisk_member_index(vdisk* vd, uint32_t pref);
int32_t qx_pdisk_partition_slot(pdisk* pd, uint32_t vnum);
int32_t qx_find_pdisk_by_name(zid* z, const char* name);
int32_t qx_find_free_pdisk_slot(zid* z);
int32_t qx_find_available_tdisk(zid* z);
int32_t qx_first_found_tdisk(zid* z);
bool qx_pdisk_is_assigned(pdisk* pd);
// Whether one of drive `td`'s tier devices lies on member `pd`.
bool qx_tdisk_holds_member(zid* z, tdisk* td, const pdisk* pd);
// A member keeps one page-map area and one set of map pointers, filled by the one drive whose tier device
// it holds: the configured drive other than `self` that holds member `pd` (by its tier devices or by the
// member's own drive number); null when none does.
tdisk* qx_member_map_holder(zid* z, const pdisk* pd, const tdisk* self);
// The first member of tier device `vd` whose map another drive than `self` holds: that drive (the member in
// *member); null when none.
tdisk* qx_vdisk_map_holder(zid* z, vdisk* vd, const tdisk* self, pdisk** member);
// The refusal of member `pd` for drive `self` (null: a new drive) when another drive's map fills its page-map
// area: the return-log line that says so and -73; 0 when no other drive holds it.
int32_t qx_refuse_member_map(zid* z, const pdisk* pd, const tdisk* self);
// The same for every member of tier device `vd` (a drive made over it, or a tier added to `self`).
int32_t qx_refuse_shared_member(zid* z, vdisk* vd, const tdisk* self);
int32_t qx_err_invalid_tdisk(tdisk* td);
int32_t qx_err_invalid_vdisk(vdisk* vd);
int32_t qx_err_invalid_pdisk(pdisk* pd);

// ---- counters and helpers ----------------------------------------------------------------------
void qx_inc_dev_count(const char* label, uint8_t* counter);
void qx_dec_dev_count(const char* label, uint8_t* counter);
void qx_pdisk_inc_partitions(pdisk* pd);
void qx_pdisk_io_stats(uint32_t kind, pdisk* pd, uint64_t lba, uint32_t blocks, uint32_t tier);
void qx_copy_blank_padded(const char* source, char* destination, uint32_t source_len, uint32_t destination_len);
void qx_clear_guid_block(void* block);  // 80 bytes
uint32_t qx_div_round_up(uint32_t a, uint32_t b);
uint64_t qx_round_up(uint64_t value, uint64_t n);
uint64_t qx_round_down_ratio(uint64_t sectors, uint32_t small_size, uint32_t large_size);
uint64_t qx_round_up_ratio(uint64_t sectors, uint32_t small_size, uint32_t large_size);
bool qx_is_power_of_two(uint64_t value);
uint32_t qx_random32(void);
// Tests may replace the host's random bytes as the source of refs; NULL: the host.
extern uint32_t (*qx_random32_source)(void);
bool qx_time_window_expired(uint32_t start, uint32_t now, uint32_t end);
bool qx_outside_circular_range(uint32_t start, uint32_t now, uint32_t end);
uint64_t qx_get_reserve_area_base_lba(pdisk* pd);
uint32_t qx_new_tdisk_ref(zid* z, uint32_t tnum);
int32_t qx_assign_pdisk_ref(zid* z, uint32_t slot);
// Member slots of the root's table: 127, or the 2 of minimal mode.
inline uint32_t qx_pdisk_slots(const zid* z) { return z && z->minimal_mode ? QX_MINIMAL_PDISKS : QX_MAX_PDISKS; }
void qx_make_ddf_guid(zid* z, uint8_t guid[24]);

// ---- small set-up routines needed early ---------------------------------------------------------
int32_t qx_set_controller_type(zid* z, uint8_t type);  // 0; -19 without a root
void qx_tier_reset_counter_history(tdisk* td);
void qx_init_tdisk_xfer_defaults(tdisk* td);
// Root defaults and empty tables (the sentinels of every slot); used by the bind and by the test host.
void qx_zid_set_defaults(zid* z);
// Every slot of the tables empty (their sentinels); the start-up's own resets do the same slot by slot.
void qx_zid_clear_tables(zid* z);
void qx_zid_clear_vdisk_slots(zid* z);
void qx_clear_tdisk(tdisk* td, uint32_t tnum);
// A drive slot as the start leaves it before the scan: free, with the root's defaults.
void qx_reset_tdisk_slot(zid* z, uint32_t t);
void qx_clear_vdisk(vdisk* vd, uint32_t vnum);
void qx_clear_pdisk(pdisk* pd, uint32_t pnum);

// ---- start-up and bind (qx_startup.cpp) --------------------------------------------------------
#define QX_ENGINE_VERSION "2.1.22.18167"
#define QX_BIND_VERSION "2.1 "
#define QX_PDISK_NUM_LIMIT 127u
// The engine root, or NULL when the root or its tables cannot be had (the driver runs without drives).
zid* qx_tier_init(void* host_context, uint32_t minimal);
int32_t qx_zid_bind(zid* z);
// The bind's settings of a new engine (mode, switches, defaults of new drives, scan period, BIOS fields).
void qx_zid_bind_params(zid* z);
int32_t qx_zid_init(zid* z);
// The member table emptied and every member device the host holds bound into it, as the start-up binds
// them before its metadata scan (qx_zid_init then scans and imports them).
void qx_zid_bind_members(zid* z);
void qx_init_pdisk_table(zid* z);
void qx_reset_pdisk_entry(pdisk* pd, uint32_t pnum);
void qx_fill_pdisk_from_device(pdisk* pd, const qx_device_desc* desc, uint32_t status);
pdisk* qx_add_pdisk(void* host_context, zid* z, void* handle, uint32_t device_number, const qx_device_desc* desc);
uint8_t qx_get_active_tdisk_pdisks(zid* z);
// A blank member of the single-device product (or one initialised by the maker's tools) made into the
// automatic drive, as at start-up; true when a drive was created.
bool qx_auto_create_member(zid* z, pdisk* pd, uint32_t pnum);
int32_t qx_reset_bios_params(zid* z);
