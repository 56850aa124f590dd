// The host interface: everything the engine and the configuration code ask of the operating system,
// provided by the driver frame (virtmini/) in the product and by the test host in the engine's tests.
// The engine includes nothing of the platform; this header is its only way out.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct zid;
struct tdisk;
struct vdisk;
struct pdisk;
struct hlun;

// The engine's one global root, published by qx_tier_init; NULL before it and after teardown. The host's
// print routines read its display level and host context through it.
extern zid* qx_global_zid;

// ---- printing ----------------------------------------------------------------------------------
// Lines are cut at 255 characters. qx_printk_level drops every line while the root's display_lvl is
// above 2; qx_printk does not look at it. Both share one print flag taken by compare-and-swap and drop
// the line after 2,048 failed tries.
void qx_printk_level(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qx_printk(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The operating-system layer's print: takes no flag.
void NtkrnlDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- contracts ---------------------------------------------------------------------------------
// A state the engine's own code can never reach (a broken invariant, never a bad input: input from disk,
// a command or a request gets an error code). The host reports it as a failed NT_ASSERT; execution goes on
// and the caller still gives its ordinary answer, so a free build behaves as it always did.
void qx_assert_failed(const char* expression, const char* file, uint32_t line);
#define QX_ASSERT(e) ((e) ? (void)0 : qx_assert_failed(#e, __FILE__, __LINE__))

// ---- time --------------------------------------------------------------------------------------
// 100-ns units since boot, truncated to 32 bits: wraps about every 429.5 s.
uint32_t qx_get_time(void);
// ms x 10,000 in 32 bits (wraps above 429,496 ms); waits longer than that count milliseconds in 64 bits.
uint32_t qx_msecs_to_100ns(uint32_t ms);
uint32_t qx_100ns_to_msecs(uint32_t t);
// Passive level only.
void qx_msleep(uint32_t ms);
// What qx_msleep lets through before it sleeps (a host flush waiting beside the running command), for a
// command that keeps its thread busy for long without sleeping. Passive level only.
void qx_let_host_through(void);

// ---- processors ----------------------------------------------------------------------------------
// The processor running the caller, numbered from 0 across every group. The engine keeps its loose
// statistics in a block per processor, chosen by this number; a caller may be moved to another
// processor right after the call, so the number chooses a block and never owns it.
uint32_t qx_current_processor(void);

// ---- numbers and byte order --------------------------------------------------------------------
// Fills exactly n bytes from readings of the performance counter.
void qx_get_random_bytes(void* buffer, uint32_t n);
uint32_t qx_ilog2(uint32_t x);
uint16_t qx_swab16(uint16_t x);
uint32_t qx_swab32(uint32_t x);
uint64_t qx_swab64(uint64_t x);
uint16_t qx_le16_to_cpu(uint16_t x);
uint32_t qx_le32_to_cpu(uint32_t x);
uint64_t qx_le64_to_cpu(uint64_t x);

// ---- atomics on 32-bit words (full barriers) ---------------------------------------------------
// Inline: the host path takes several per request, and a call around each locked instruction is a
// measurable share of a 4 KiB read's remap. Every one is a full barrier, as the locked processor
// instructions the engine was written against are. A read is a sequentially consistent load: ordered with
// every other call here (the locked increments and exchanges before and after it), and it never takes the
// word's cache line for writing, so that processors that only read a shared word (the drive's fence,
// promote `active`) do not pass it around.
inline uint32_t qx_atomic_read(uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline uint32_t qx_atomic_set(uint32_t* p, uint32_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }  // the previous value
inline void qx_atomic_inc(uint32_t* p) { __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline void qx_atomic_dec(uint32_t* p) { __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline uint32_t qx_atomic_inc_return(uint32_t* p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline uint32_t qx_atomic_dec_return(uint32_t* p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline uint32_t qx_atomic_add_return(uint32_t* p, uint32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
// Compare-and-swap loops: callers want the value the mask was applied to (the old value).
inline uint32_t qx_atomic_and(uint32_t* p, uint32_t mask) {
    uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(p, &old, old & mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return old;
}
inline uint32_t qx_atomic_or(uint32_t* p, uint32_t mask) {
    uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(p, &old, old | mask, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    return old;
}

// ---- memory ------------------------------------------------------------------------------------
// extension NULL: the engine root's host context.
#define QX_MEM_TRACKED 0  // tracked pool block, recycled by exact (8-rounded) size
#define QX_MEM_LARGE 1    // tracked large block, page granular, from the 8 MiB heaps
#define QX_MEM_UNTRACKED 2
void* qx_wrap_malloc(void* extension, uint32_t size, uint32_t type, uint32_t zero);
void qx_wrap_dealloc(void* extension, void* address);
// One 192-byte mapping element from the lookaside (the first call primes it and returns NULL).
void* qx_wrap_dynamic_malloc(void* extension, uint32_t size, uint32_t reserved1, uint32_t reserved2);
void qx_wrap_dynamic_free(void* extension, void* element);

// ---- block I/O to member devices ---------------------------------------------------------------
// `request` is the host request being remapped; `device` a member's device handle.
#define QX_BIO_TAG_SECONDARY 0x8000  // a secondary copy: its bytes do not count as transferred
// Queues one piece on the request. The piece list is sized from the largest transfer the host
// advertises (a request cut at every page end, with mirror and copy-tier copies, needs far more than 8).
// When the last piece of a request completes, the host calls qx_remap_io_end once, also when the remap
// failed after queuing pieces (the remap then leaves their release to the completion); a request whose
// remap returned 0 without a piece gets the call at once; a failed request with no piece gets none.
int32_t qx_bio_set_range(void* request, void* device, uint64_t lba, uint32_t length, uint32_t offset,
                         uint16_t tag);
int32_t qx_bio_set_buffer(void* request, const void* source, uint64_t lba, uint32_t length, uint32_t offset);
bool qx_srb_in_flight(void* request);
int32_t qx_wrap_sync_pdisk(void* device);
// The member's last flush of the layer's own was refused because its write cache may have lost writes.
bool qx_wrap_pdisk_flush_lost(void* device);
int32_t qx_block_read(void* device, uint64_t lba, void* buffer, uint32_t bytes);
int32_t qx_block_write(void* device, uint64_t lba, const void* buffer, uint32_t bytes);
// One transfer of a batch: the host sets `result` to what qx_block_read / qx_block_write answers for it.
struct qx_block_piece {
    uint64_t lba;
    uint8_t* buffer;
    uint32_t bytes;
    int32_t result;
};
// Transfers to one member that may be in flight together, as a driver sends the pieces of one large transfer:
// the host may issue every piece before it waits for any (a device then overlaps their access latency), or
// one after another; the call returns when every piece has ended, each with its own result, failed pieces
// too. The pieces' ranges do not overlap, so no order among them is promised or needed; a caller that needs
// one waits for the batch (and flushes) before its next step. Returns how many pieces failed.
uint32_t qx_block_read_batch(void* device, qx_block_piece* pieces, uint32_t count);
uint32_t qx_block_write_batch(void* device, qx_block_piece* pieces, uint32_t count);

// ---- events ------------------------------------------------------------------------------------
#define QX_EVENT_PROMOTE_ENABLED 1
#define QX_EVENT_PROMOTE_DISABLED 2
#define QX_EVENT_DDF_ERROR 3
#define QX_EVENT_AUTO_CREATE 4
void qx_wrap_log_event(uint32_t kind, uint32_t value);

// ---- member devices and host LUNs --------------------------------------------------------------
// The device description the host layer hands to the engine for each member device.
struct qx_device_desc {
    uint32_t device_number;
    char name[16];
    char name2[16];
    uint32_t word1;
    char model[40];
    char vendor[8];
    char product[32];
    uint32_t word2;
    char revision[8];
    char serialnum[20];
    uint16_t sector_size;
    uint16_t phys_sector_size;
    uint16_t logical_sector_size;
    uint64_t sectors;
    uint64_t bytes;
    uint32_t max_transfer;  // bytes, 0 unknown
    void* handle;
    void* handle2;
    uint32_t solid_state;  // 1 solid state
    uint64_t device_sectors;  // the device's own capacity when the host keeps blocks past `sectors`; 0 the same
};
// Binds every signed, current member device of the host layer into the engine's member table (slot =
// the host's device number); 0, non-zero ends the start-up.
int32_t qx_setup_backend_devices(zid* z);
// Fills the member slot of the device's number from its description: identity, sizes, sector size and
// shift, status 0, pd_order 0 and a new ref. Device numbers of 127 and above have no slot: -22.
int32_t qx_wrap_bind_pdisk(zid* z, const qx_device_desc* desc);
int32_t open_backend_file(zid* z, pdisk* pd, uint32_t slot);  // 0: the device is open
void close_backend_file(pdisk* pd);
// The engine lets go of a member device it bound; the host keeps it for the next bind (an engine rebuilt
// from its members), where close_backend_file gives the device up.
void qx_backend_release(void* device);
// The PCI ids of the controller in slot 0-15 of the loaded-controller table, or NULL.
struct qx_adapter_ids {
    uint16_t vendor_id;
    uint16_t device_id;
};
void* qx_wrap_get_adapter(uint32_t slot);
// Member devices the engine let go of while they stayed on the host (a member the operator removed or
// unplugged) are probed again and handed to the configuration as at their controller's arrival
// (qx_ddf_add_pdisk_to_controller: a returning one back into its old slot); the rescan that follows
// takes them in. The number handed over. Passive level, under a management command.
uint32_t qx_wrap_take_back_devices(zid* z);
void qx_wrap_hide_device(pdisk* pd);
void qx_wrap_unhide_device(pdisk* pd);
// Whether the host reads the member's own device on its own path: the path is shown to the host and the host
// has read or written through it since it was last shown. Such a member is the host's disk, whatever the
// engine's records say of it.
bool qx_wrap_device_host_reads(const pdisk* pd);
// 0; -1 all 8 paths taken; -2 in the minimal-mode instance for an entry that is not a tiered drive.
int32_t qx_register_tdisk(hlun* lun, uint64_t capacity_sectors, uint32_t sector_size, void* descriptor);
// 0; -1 no host handle; -2 on no path.
int32_t qx_unregister_tdisk(hlun* lun);
// The engine has fenced a drive off to take it down (qx_teardown_drain): under a management command the host
// holds the drive's LUN until the command has ended, so that new requests wait instead of being refused busy
// for longer than a host retries them, and then go on to the LUN, back by then or gone. Outside a command it
// does nothing. Passive level.
void qx_hold_host_lun(tdisk* td);
void qx_wrap_config_change(void);
// The scan work item's pass: counts it and runs the page-scan pass.
void qx_wrap_pscan_pass(zid* z);
