// The engine's test host: the host interface (tier/qx_host.h) for engine and configuration tests, over
// the simulated kernel with the frame's real host services (virtmini/: prints into the debugger and the
// trace ring, the machine's virtual clock and sleeps, the tracked allocator, event-log entries).
//
// Lifetime: host_start() (called by boot_root) boots a simulated machine when none is running (the
// calling thread becomes its main thread) and sets up the frame's layer record; host_stop() (called by
// shutdown_root) undoes exactly what host_start did. A test that needs its own machine (a seed, free-running
// threads, a clock start near the wrap) boots it first and shuts it down itself after shutdown_root.
//
// Member devices sit on simulated storage stacks (sim/storage.h): sparse memory by default (capacities
// of terabytes cost only what is written), or an image file, a volatile write cache that a power cut
// tears, storage-level fault rules. A member outlives the engine root while the test holds it, so a test
// can cut power, shut the root down and build a drive again over the same stores.
//
// Fault model of a member, at the host layer: the next n submissions refused (qx_bio_set_range -16
// "busy"), the device gone (-16 "not seen"; block calls -1), pieces completing with an error status over
// an LBA range, pieces held back (time-outs) until the test releases them; and, for the block calls
// (qx_block_read/qx_block_write), a queue of per-call faults: a fixed result (-16, -6, -1, -101...), a
// short transfer, or (reads) data returned with one byte flipped, each after n clean calls. Below it,
// the storage stack's own faults (FaultInjectStorage rules, power cuts) answer -6 for media errors, -16
// for a medium not ready and -1 for a range the medium lacks.
//
// Pieces are queued on their request and run only when the test's piece-completion driver completes
// them, in order or in any order it chooses; the last completion calls qx_remap_io_end exactly as the
// frame does: once, when the request's remap returned 0 (at once when it issued no piece) or when a
// failed remap still had pieces in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qx_engine.h"
#include "simkernel.h"
#include "storage.h"

namespace th {

// ---- the host: machine, clock, prints, events, memory ----------------------------------------------
// Boots a machine (unless one runs) and starts the layer record (unless started); idempotent. The
// boot_root and the clock controls call it, so a test may set the clock before it boots a root.
void host_start(const sim::MachineConfig& config = {});
// Stops what host_start started; true when the machine it shut down (if any) was left clean.
bool host_stop();
// What the last machine host_stop shut down reported (empty again once host_start boots a new one).
const sim::ShutdownReport& last_shutdown();

// The clock is the machine's virtual clock; the 32-bit engine clock (qx_get_time) is the tick count
// times the time increment, truncated. set_time_100ns moves the clock forward (never back) to the first
// tick whose engine reading is within one tick at or above `t` (mod 2^32).
void set_time_100ns(uint64_t t);
uint64_t time_100ns();
void advance_ms(uint64_t ms);
// Virtual milliseconds on the machine's clock: with nothing else running, what sleeps and waits took.
uint64_t slept_ms();
void seed_random(uint64_t seed);  // random bytes follow the virtual clock: nothing to seed
// Lines captured by the machine's debugger.
std::vector<std::string> printed_lines();
bool printed(const std::string& fragment);
size_t count_printed(const std::string& fragment);
void clear_printed();
// Event-log entries written by the frame's event service (kind 1-4 and the entry's value).
struct Event {
    uint32_t kind, value;
};
std::vector<Event> events();
void clear_events();
// Blocks the frame's tracked allocator holds in use (its pool and large tables).
size_t live_blocks();
// The host context a new engine root gets (the frame's layer record).
void* root_host_context();

// ---- member devices --------------------------------------------------------------------------------
// The block calls refuse (-6, with the rule violation sim::Rule::UnmappedMemory) a buffer whose pages the
// port does not know, as the frame's member commands do: the engine's own buffers come from the host's
// allocator, whose blocks it knows. A test's own buffer handed to the engine for a member transfer is
// made known here first; a machine's boot forgets what was made known before it.
void port_knows(const void* buffer, size_t bytes);
template <class C>
void port_knows(const C& buffer) {
    port_knows(buffer.data(), buffer.size() * sizeof(*buffer.data()));
}
enum class Dir { read, write, any };
struct BlockFault {
    Dir when = Dir::any;
    int32_t result = 0;         // non-zero: returned as is, nothing transferred
    int32_t short_bytes = -1;   // >= 0: transfer only this many bytes and return it
    int32_t corrupt_byte = -1;  // >= 0 (reads): flip this byte of the returned data
    uint32_t after = 0;         // calls of its direction that pass before it fires
};

struct Member {
    uint32_t sector_size = 512;
    uint64_t sectors = 0;
    uint32_t max_transfer = 0;  // bytes, 0 none
    sim::MemberStack stack;     // top null: not backed (pieces are queued, never run)
    bool gone = false;
    std::atomic<int> refuse_next{0};  // next submissions refused busy
    uint64_t error_lba_first = ~0ull, error_lba_last = 0;  // pieces touching this range complete in error
    bool hold = false;  // pieces stay in flight until released (time-out)
    std::atomic<uint64_t> syncs{0};
    // Batches of block calls in flight together (qx_block_read_batch): the one being issued (0 none; each
    // batch has its own number) and how many have ended.
    std::atomic<uint64_t> batch{0};
    std::atomic<uint32_t> batches{0};
    // Block calls: queued faults and what the calls did.
    std::deque<BlockFault> faults;
    uint32_t reads = 0, writes = 0;
    std::vector<uint64_t> read_lbas, write_lbas;
    std::vector<uint32_t> read_sizes;
    std::mutex mu;  // faults and the call records

    bool backed() const { return stack.top != nullptr; }
    // The member's contents through its storage stack, past the block-call faults and records (sectors
    // never written read as zeros; a failed read gives zeros). A partial last sector is merged with what
    // the sector holds.
    void read(uint64_t lba, void* out, uint64_t bytes);
    void write(uint64_t lba, const void* in, uint64_t bytes);
    void fail_next(Dir d, int32_t result, int times = 1);
    // The power of the member's stack fails (a volatile cache loses or tears what it held).
    void power_cut();
};
// backed false: no storage (pieces are queued but never run; for benchmarks of the mapping alone).
std::shared_ptr<Member> make_member(uint64_t sectors, uint32_t sector_size = 512, uint32_t max_transfer = 0,
                                    bool backed = true);
// A member over a storage stack built from `options` (block size and count are the member's sectors);
// null when the stack could not be built (an image that cannot be opened).
std::shared_ptr<Member> make_member(const sim::MemberOptions& options, uint32_t max_transfer = 0);

// ---- host requests ---------------------------------------------------------------------------------
struct Piece {
    Member* member;
    uint64_t lba;
    uint32_t length;
    uint32_t offset;
    uint16_t tag;
    bool done = false;
    int status = 0;
};

struct Request {
    hlun* lun = nullptr;
    uint32_t rw = 0;
    uint64_t lba = 0;
    uint32_t bytes = 0;
    std::vector<uint8_t> buffer;  // the request's data
    std::vector<Piece> pieces;
    uint32_t max_pieces = 0;
    int32_t remap_rc = 0;
    uint32_t in_flight = 0;
    uint64_t transferred = 0;  // bytes of primary pieces completed
    uint32_t direct = 0;       // qx_bio_set_buffer copies
    int end_calls = 0;
    bool completed = false;
    int status = 0;  // first piece error
};

// Largest transfer the host advertises and the piece list it implies: a piece is at least 4 KiB (the
// smallest page and transfer the engine cuts at), and each chunk may need a mirror and a copy-tier
// copy besides its own piece, plus the two partial pages at the ends.
extern uint32_t g_max_transfer;
uint32_t piece_list_size(uint32_t max_transfer);

// qx_remap_io on a request (its buffer sized and, for writes, filled by the caller).
int32_t submit(Request& r);
// Completes the request's pending pieces in order (or those selected), moving data to and from the
// members; the last completion calls qx_remap_io_end as the frame does.
void complete_all(Request& r);
void complete_piece(Request& r, size_t index);
// submit + complete_all; the remap result.
int32_t run(Request& r);
// A whole read or write through the LUN, retried while busy (at most `tries`).
int32_t io(hlun* lun, uint32_t rw, uint64_t lba, std::vector<uint8_t>& buffer, int tries = 1);

// ---- an engine root and drives ---------------------------------------------------------------------
// Boots a root with its tables (through the engine's own allocator) and publishes it; forgets the devices
// and controllers of an earlier test.
zid* boot_root();
void shutdown_root();

// ---- the host layer's devices and controllers, and the engine's own start-up ------------------------
// A device the host layer binds at start-up: its member (slot = the description's device number) and
// description. bind_new_member records each member it binds here, so a test can stop the engine
// (shutdown_root keeps the list) and start a new one over the same images.
struct Device {
    std::shared_ptr<Member> member;
    qx_device_desc desc;
};
void plug_device(std::shared_ptr<Member> m, const qx_device_desc& desc);
std::vector<Device>& devices();
// The loaded-controller table behind qx_wrap_get_adapter (at most 16 entries are looked at).
void set_adapters(const std::vector<qx_adapter_ids>& adapters);
// Build-time parameters other than the product's, applied by the next starts after the engine's own
// (as a build with other values would); null for the product's. boot_root forgets them.
void set_start_params(std::function<void(zid*)> params);
// The host's post-initialisation: qx_tier_init over the devices and controllers above; the root or null.
zid* start_engine();

struct TierDesc {
    uint32_t mode = QX_VD_SINGLE;  // vdisk mode
    std::vector<std::shared_ptr<Member>> members;
    std::vector<uint64_t> base;   // Disk Base per member (member sectors); default 0
    std::vector<uint64_t> size;   // Disk Size per member; default the member's sectors
    std::vector<int32_t> rsvd_pages;  // concatenation: reserved pages per member
    uint32_t media = 1;
    uint32_t vpages = 0;  // pages of the tier
    uint32_t first_page = 0;
};

struct DriveDesc {
    uint32_t mode = QX_MODE_TIERED;
    uint32_t sector_size = 512;
    uint32_t page_sectors = 64;  // pagesize
    uint32_t pages = 0;          // visible pages; maxpages = pages + extra
    uint32_t extra_pages = 0;
    uint32_t ppr = 16;           // pages per vmap region
    uint32_t init = 0;
    uint32_t max_transfer_size = 0x20000;
    uint8_t look_ahead = 1;
    TierDesc tier[2];
    bool two_tiers = true;
    // tpage -> (tier, vpage); default: tpage t on tier (t & 1) page t / 2, or tier 0 page t with one tier
    std::function<std::pair<uint32_t, uint32_t>(uint32_t)> layout;
};

// Builds drive `tnum` (tiers, members, tables, map) online as host LUN `lun`; returns the LUN entry.
hlun* make_drive(uint32_t tnum, const DriveDesc& desc, uint32_t lun = 0);
void free_drive(uint32_t tnum);
// A tier device shown as its own LUN, and a member shown as its own LUN.
hlun* make_vdisk_lun(uint32_t vnum, const TierDesc& desc, uint32_t page_sectors, uint32_t lun);
hlun* make_pdisk_lun(std::shared_ptr<Member> m, uint32_t lun, uint32_t pnum = 100);

// ---- drives through the product's creation ---------------------------------------------------------
struct CreateTier {
    uint32_t mode = QX_VD_SINGLE;  // vdisk mode: stripe, mirror, single, concatenation
    std::vector<std::shared_ptr<Member>> members;
    std::vector<uint64_t> size;  // member sectors per member; 0 or missing: all free space
    std::vector<uint64_t> base;  // first member sector per member (with a size); missing: 0
    uint32_t media = 1;          // 1 solid state
};
struct CreateDesc {
    uint32_t mode = QX_MODE_TIERED;
    uint32_t init = 0;
    uint32_t page_bytes = 0x100000;
    uint16_t sector_size = 0;      // 0: from the tier devices
    uint16_t cache_pages = 2;
    uint32_t pages_per_region = 0;  // 0: the root's default
    CreateTier tier[2];
    bool mount = true;  // prepare and register a host LUN
};
struct Created {
    int32_t rc = 0;  // the first failing step's result
    int32_t slot = -1;
    tdisk* td = nullptr;
    hlun* lun = nullptr;
};
// A drive of `mode` over one member per tier: a solid-state fast member and, but for a single drive, a
// rotating slow member; `make` makes each member from its usable MiB.
CreateDesc one_member_per_tier(uint32_t mode, uint64_t fast_mib, uint64_t slow_mib,
                               const std::function<std::shared_ptr<Member>(uint64_t)>& make);
// Binds each member (qx_wrap_bind_pdisk), writes its fresh metadata, creates the tier devices and the
// drive through the product's creation, and (mount) prepares and registers its host LUN.
Created create_drive(const CreateDesc& desc);
// One tier device over new members through the creation: its number, or the creation's code.
int32_t create_tier(const CreateTier& tier, uint32_t tier_number, uint32_t page_bytes);
// Binds and (init) initialises one member into the first free slot; its pdisk or null.
pdisk* bind_new_member(std::shared_ptr<Member> m, uint32_t media = 1, bool init = true);

// ---- host LUN registration: 8 paths, a bus-change log and the hide/unhide record ---------------------
struct PathEntry {
    hlun* lun = nullptr;  // null: free
    uint64_t capacity = 0;
    uint32_t sector_size = 0;
    std::string vendor, product, revision, serial;
    uint64_t wwn = 0;
    uint8_t trim = 0;
};
struct BusChange {
    bool added;
    uint32_t path;
};
struct HideEvent {
    uint32_t pdisk;
    bool hidden;
};
// Fault switches: a non-zero result is returned by the next registration / unregistration.
struct HostLunFaults {
    int32_t register_result = 0;
    int32_t unregister_result = 0;
};
HostLunFaults& lun_faults();
const PathEntry& path(uint32_t n);
std::vector<BusChange> bus_changes();
std::vector<HideEvent> hide_events();
// A member's own device read by the host on its own path (a disk of the host's, as a namespace the driver
// shows): the host reads it until the engine hides it; reset_paths forgets it.
void set_host_reads(uint32_t pdisk, bool reads);
void reset_paths();

// ---- hot plug: devices that come and go while the engine runs, as the host layer sees them ----------
// The device is offered as the frame offers it (qx_add_pdisk, then the add to the controller) into slot
// `number` (0xFFFFFFFF: the first free); a device seen before keeps its name, so a removed member comes
// back with its identity and image. The add's result: the slot, or a negative code.
int32_t hot_add(std::shared_ptr<Member> m, uint32_t number = 0xFFFFFFFFu, uint32_t media = 1);
// The device goes away (its member answers as gone) and the engine is told: the unplug of the member.
int32_t hot_remove(pdisk* pd);
// The bus change announced after devices were added: the engine's rescan; its total.
int32_t bus_rescan();

// Sum of bits 0-15 of all reference words of a drive, and whether any is locked.
uint64_t held_refs(tdisk* td);

}  // namespace th
