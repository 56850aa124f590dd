// Member storage backends: the media under a simulated controller's namespaces. One interface, and small
// decorators that stack on it (each states its own fault model below), in the manner of a VFS shim:
//
//   auto media = std::make_shared<ImageFileStorage>(path, 512, blocks);      // survives a restart
//   auto cache = std::make_shared<VolatileCacheStorage>(media, 64, seed);    // loses data on power cut
//   auto slow  = std::make_shared<LatencyStorage>(cache, LatencyStorage::slow_ssd());
//
// Every call acts on the data at once and returns, with its status, how long the operation takes in
// virtual time (`delay`); the caller (the controller model) posts its completion that much later. Nothing
// here sleeps or runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "adaptive_mutex.h"
#include "scheduler.h"

namespace sim {

enum class IoOp : uint8_t { kRead, kWrite, kFlush, kTrim };

enum class IoStatus : uint8_t {
    kOk,
    kOutOfRange,     // request past the end of the medium, or a zero-length or misdirected request
    kReadError,      // unrecovered read error
    kWriteFault,     // the medium refused the write
    kNotReady,       // the medium is not there (power cut, removed)
};

const char* to_string(IoStatus s);

struct IoResult {
    IoStatus status = IoStatus::kOk;
    VTime delay = 0;  // virtual time the operation takes
    bool ok() const { return status == IoStatus::kOk; }
};

class Storage {
public:
    virtual ~Storage() = default;
    virtual uint32_t block_size() const = 0;
    virtual uint64_t block_count() const = 0;

    // `count` blocks from `lba`; buffers hold count * block_size() bytes.
    virtual IoResult read(uint64_t lba, uint32_t count, void* buf) = 0;
    // fua: the data is on stable media when the call returns (a volatile cache writes it through).
    virtual IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) = 0;
    // Everything acknowledged before is on stable media afterwards.
    virtual IoResult flush() = 0;
    // The blocks are deallocated and read back as zeros.
    virtual IoResult trim(uint64_t lba, uint32_t count) = 0;

    // The power supply of the whole stack fails: volatile state is lost or torn per each layer's model.
    virtual void power_cut() {}

protected:
    bool in_range(uint64_t lba, uint32_t count) const {
        return count > 0 && lba < block_count() && count <= block_count() - lba;
    }
};

// Base of the decorators: forwards everything to the layer below.
class StorageFilter : public Storage {
public:
    explicit StorageFilter(std::shared_ptr<Storage> lower) : lower_(std::move(lower)) {}
    uint32_t block_size() const override { return lower_->block_size(); }
    uint64_t block_count() const override { return lower_->block_count(); }
    IoResult read(uint64_t lba, uint32_t count, void* buf) override { return lower_->read(lba, count, buf); }
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override {
        return lower_->write(lba, count, buf, fua);
    }
    IoResult flush() override { return lower_->flush(); }
    IoResult trim(uint64_t lba, uint32_t count) override { return lower_->trim(lba, count); }
    void power_cut() override { lower_->power_cut(); }
    Storage& lower() { return *lower_; }

protected:
    std::shared_ptr<Storage> lower_;
};

// Sparse memory. Fault model: none; it is ideal, stable media. Blocks never written or trimmed read as
// zeros; memory is taken only for the chunks (4 KiB of blocks, or one larger block) that have held data,
// so a large medium costs about what is written, and a 4 KiB request finds its data in one lookup.
// Free-running processors reading and writing different places meet nowhere: the chunks are found
// through a directory whose slots are set once and read without a lock, and each chunk has a lock of its
// own that only writers take: a read checks the chunk's sequence word before and after its copy and copies
// again when a write came between, so that reads write nothing (a processor reading where another read last
// does not have to fetch the line from that processor's cache). A chunk, once made, stays until
// the medium goes (trimmed, it holds zeros), so a lookup never finds one going away. A request spanning
// chunks is not atomic across them (a real device is atomic per block only).
class MemoryStorage final : public Storage {
public:
    MemoryStorage(uint32_t block_size, uint64_t block_count);
    ~MemoryStorage() override;
    MemoryStorage(const MemoryStorage&) = delete;
    MemoryStorage& operator=(const MemoryStorage&) = delete;
    uint32_t block_size() const override { return block_size_; }
    uint64_t block_count() const override { return block_count_; }
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override { return {}; }
    IoResult trim(uint64_t lba, uint32_t count) override;
    size_t blocks_held() const;

private:
    static constexpr uint32_t kChunkBytes = 4096;
    static constexpr uint32_t kSlotBits = 9;  // a directory node of 512 slots (4 KiB)
    static constexpr uint64_t kSlots = 1u << kSlotBits;
    // Blocks of a chunk; those not held read as zeros (their bytes are kept zero). Its data follow it in
    // the same allocation, so that a request that misses the cache for its lock finds the data next to
    // it; on lines of its own: the processors whose requests meet in it are the only ones that write its
    // lock.
    struct alignas(64) Chunk {
        mutable sim::AdaptiveMutex mu;  // writers only
        std::atomic<uint64_t> seq{0};   // odd while a writer changes the data; bumped twice by each write
        uint64_t held = 0;  // bit i: block i of the chunk holds data; under mu
        uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
        const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    };
    Chunk* new_chunk() const;
    // The data are copied one atomic word at a time, so that a read racing a write is a retry, never
    // undefined behaviour.
    static void copy_out(const Chunk& c, size_t offset, uint8_t* out, size_t bytes);
    static void copy_in(Chunk& c, size_t offset, const uint8_t* in, size_t bytes);  // c.mu held
    static void delete_chunk(Chunk* c);
    // Level 0 nodes hold chunks, higher ones nodes; a slot, once set, never changes.
    struct Node {
        std::atomic<void*> slot[kSlots] = {};
    };
    static uint32_t digit(uint64_t chunk, uint32_t level) {
        return static_cast<uint32_t>((chunk >> (kSlotBits * level)) & (kSlots - 1));
    }
    Chunk* find(uint64_t chunk) const;  // nullptr: never made
    Chunk& make(uint64_t chunk);        // found, or made now
    // Calls fn(chunk number, chunk) for every chunk made in [first, end), in order.
    template <typename Fn>
    void for_made(const Node& node, uint32_t level, uint64_t base, uint64_t first, uint64_t end, Fn& fn) const;
    // Calls fn(chunk number, first block in it, blocks) for each piece of [lba, lba + count) in one chunk.
    template <typename Fn>
    void for_chunks(uint64_t lba, uint32_t count, Fn fn) const;
    void free_node(Node* node, uint32_t level);

    uint32_t block_size_;
    uint64_t block_count_;
    uint32_t chunk_blocks_;  // a power of two, at most 64
    uint32_t levels_;        // directory levels: enough digits for the last chunk number
    std::unique_ptr<Node> root_;
};

// An image file: a member that survives a restart of the simulated machine (opened again, it holds what
// was written). Fault model: none; everything written is durable (a power cut of the simulated machine is
// modelled by VolatileCacheStorage above it). The file is the user's data: it is never grown or shrunk.
// With `create` a missing file is made with the given size (sparse, reading zeros); an existing file, made
// or not, must hold at least block_size * block_count bytes, else it is refused untouched. Trim punches a
// hole (or writes zeros where the file system cannot). ok() is false when the file could not be opened;
// every operation then answers kNotReady, and error() says why. A read or write the host's file system
// refuses (a full file system, ENOSPC) is a media error to the device; host_errors() keeps the host's
// reason for whoever reports the run.
class ImageFileStorage final : public Storage {
public:
    enum class Open : uint8_t { kExisting, kCreate };
    ImageFileStorage(const std::string& path, uint32_t block_size, uint64_t block_count, Open open = Open::kExisting);
    // Opens an existing image, taking its block count from the file size.
    static std::shared_ptr<ImageFileStorage> open_existing(const std::string& path, uint32_t block_size);
    ~ImageFileStorage() override;
    ImageFileStorage(const ImageFileStorage&) = delete;
    ImageFileStorage& operator=(const ImageFileStorage&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    uint32_t block_size() const override { return block_size_; }
    uint64_t block_count() const override { return block_count_; }
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override;
    IoResult trim(uint64_t lba, uint32_t count) override;

    struct HostErrors {
        uint64_t count = 0;
        std::string first;  // "write of N blocks at LBA L: <strerror>"
    };
    HostErrors host_errors() const;

private:
    void note_host_error(const char* what, uint64_t lba, uint64_t count, int error);

    std::string path_;
    std::string error_;
    mutable std::mutex host_errors_mu_;
    HostErrors host_errors_;
    int fd_ = -1;
    uint32_t block_size_;
    uint64_t block_count_;
};

// A volatile write cache, as on a drive with its write cache enabled. Fault model: a write without FUA is
// acknowledged once it is in the cache; it reaches the medium below only on flush, on eviction (the cache
// holds at most `capacity_blocks`, oldest written back first) or, partly, at a power cut. A power cut
// either drops every cached block (kDrop) or tears the cache (kTear): each cached block independently
// reaches the medium or not, in no particular order, and when blocks are larger than 512 bytes one of the
// written blocks may land only as a prefix of its 512-byte sectors. FUA writes and flush are honoured:
// what they acknowledged survives any power cut. After a power cut the cache is empty and works again
// (power restored). Reads see the cache first. Which blocks survive a tear comes from the seed.
class VolatileCacheStorage final : public StorageFilter {
public:
    enum class CutMode : uint8_t { kDrop, kTear };
    VolatileCacheStorage(std::shared_ptr<Storage> lower, size_t capacity_blocks, uint64_t seed,
                         CutMode mode = CutMode::kDrop);
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override;
    IoResult trim(uint64_t lba, uint32_t count) override;
    void power_cut() override;
    void set_cut_mode(CutMode m);
    // Write-cache enable (the controller's volatile-write-cache feature); disabling writes the cache back.
    void set_enabled(bool on);
    bool enabled() const;
    size_t dirty_blocks() const;

private:
    // A run of cached blocks: consecutive LBAs written in one go (block i has write order seq + i), its data
    // contiguous in the slab. Extents are kept sorted by LBA and never overlap.
    struct Extent {
        uint64_t lba;
        uint64_t count;
        uint64_t seq;
        size_t offset;  // bytes into slab_
    };
    size_t first_ending_after_locked(uint64_t lba) const;  // index of the first extent that ends past lba
    void erase_locked(uint64_t first, uint64_t end);        // drops cached blocks [first, end)
    size_t store_locked(const uint8_t* data, uint64_t count);  // slab offset of a copy of the blocks
    IoResult evict_oldest_locked(uint64_t blocks);
    IoResult write_back_all_locked();
    void tear_locked();

    mutable std::mutex mu_;
    size_t capacity_;
    std::mt19937_64 rng_;
    CutMode mode_;
    bool enabled_ = true;
    uint64_t seq_ = 0;
    std::vector<Extent> extents_;
    std::deque<Extent> writes_;  // cached writes oldest first (offset unused); entries may be overwritten since
    static constexpr size_t kWriteLogSlack = 64;
    uint64_t dirty_ = 0;                   // blocks held
    std::vector<uint8_t> slab_, spare_;  // cached data; spare_ takes the live data when the slab is compacted
    size_t slab_used_ = 0;
};

// Latency in virtual time, so that a fast and a slow tier differ. Fault model: none on data; every
// operation's delay grows by a fixed cost plus a cost per block (per operation kind), with a seeded jitter
// of up to the profile's `jitter` per operation. A profile with a bandwidth cap (`bytes_per_second`) also
// has a link: the data of reads and writes cross it one transfer at a time, in the order the requests
// came, after the medium's own time; with a clock (the scheduler of the device above) requests queue for
// the link, so that the device never moves more than the cap however many are outstanding; without one,
// each request is charged its own transfer time only.
class LatencyStorage final : public StorageFilter {
public:
    struct Profile {
        VTime read_base = 0, read_per_block = 0;
        VTime write_base = 0, write_per_block = 0;
        VTime flush = 0, trim = 0;
        VTime jitter = 0;
        uint64_t bytes_per_second = 0;  // the link's cap; 0: none
    };
    // A flash-like fast tier (tens of microseconds per request, no cap).
    static Profile fast_tier();
    // A slow SSD, SATA and QLC class: reads of 0.1-0.3 ms, writes into its SLC cache a little faster, a
    // link near SATA's 6 Gb/s. The default slow tier.
    static Profile slow_ssd();
    // A disk-like device: milliseconds per request.
    static Profile hard_disk();

    LatencyStorage(std::shared_ptr<Storage> lower, Profile p, uint64_t seed = 0, const Scheduler* clock = nullptr);
    // A device of two kinds of flash: requests that start at or above `split_lba` take `above`.
    LatencyStorage(std::shared_ptr<Storage> lower, Profile below, uint64_t split_lba, Profile above, uint64_t seed,
                   const Scheduler* clock = nullptr);
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override;
    IoResult trim(uint64_t lba, uint32_t count) override;

private:
    IoResult add(IoResult r, const Profile& p, VTime base, VTime per_block, uint32_t count, bool moves_data);
    const Profile& at(uint64_t lba) const { return lba >= split_lba_ ? above_ : p_; }
    std::mutex mu_;
    Profile p_;
    uint64_t split_lba_ = UINT64_MAX;
    Profile above_;
    std::mt19937_64 rng_;
    const Scheduler* clock_ = nullptr;
    VTime link_free_ = 0;  // when the link has carried every transfer so far; under mu_
};

// Counts what passes through it, as the device under a controller sees it. Fault model: none; it only
// looks. Each operation that the layers below answered is counted and, when an observer is set, reported
// to it with its blocks and its delay (from the calling thread, with no lock of this layer held). The
// counts are the stack's own; what the observer keeps is the caller's.
class CountingStorage final : public StorageFilter {
public:
    struct Counts {
        uint64_t reads = 0, writes = 0, flushes = 0, trims = 0, failed = 0;
        uint64_t read_blocks = 0, written_blocks = 0;
    };
    using Observer = std::function<void(IoOp op, uint64_t lba, uint32_t count, const IoResult& r)>;
    explicit CountingStorage(std::shared_ptr<Storage> lower) : StorageFilter(std::move(lower)) {}
    void set_observer(Observer o);
    Counts counts() const;
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override;
    IoResult trim(uint64_t lba, uint32_t count) override;

private:
    IoResult seen(IoOp op, uint64_t lba, uint32_t count, IoResult r);
    mutable std::mutex mu_;
    Counts counts_;
    std::shared_ptr<const Observer> observer_;  // swapped whole under mu_, called outside it
};

// Per-command fault injection. Fault model: an operation that matches a rule (its kind, and an LBA range
// that the request overlaps) fails with the rule's status without touching the medium, or, with
// `extra_delay`, succeeds that much later (a hung or slow command), or, with `corrupt_byte` on a read,
// succeeds with one byte of the returned data flipped (silent corruption: the medium keeps its data). A
// rule can skip its first `skip` matches and then fire `times` times (negative: for ever). Rules are
// checked in the order added; each counts the operations it caught, so that whoever set them can say
// which fired and when.
class FaultInjectStorage final : public StorageFilter {
public:
    struct Rule {
        IoOp op = IoOp::kRead;
        uint64_t first_lba = 0;
        uint64_t last_lba = UINT64_MAX;  // inclusive
        IoStatus status = IoStatus::kReadError;
        VTime extra_delay = 0;            // with status kOk: only delay
        int64_t skip = 0;
        int64_t times = -1;
        int64_t corrupt_byte = -1;        // with status kOk on a read: this byte of the data (from the
                                          // request's start) reads back flipped
    };
    explicit FaultInjectStorage(std::shared_ptr<Storage> lower) : StorageFilter(std::move(lower)) {}
    void add_rule(const Rule& r);
    void clear_rules();
    uint64_t fired() const;  // how many operations a rule caught
    std::vector<uint64_t> fired_by_rule() const;  // the same per rule, in the order added
    // Told of each request a rule fails (not of delays or flipped bytes), as it fails, outside the lock.
    using FailObserver = std::function<void(IoOp op, uint64_t lba, uint32_t count)>;
    void set_fail_observer(FailObserver o);
    // Told of each flush that passed the rules and that the layers below did, as it ends, outside the lock.
    void set_flushed_observer(std::function<void()> o);
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override;
    IoResult trim(uint64_t lba, uint32_t count) override;

private:
    bool match(IoOp op, uint64_t lba, uint32_t count, IoResult& out, int64_t* corrupt_byte = nullptr);
    bool match_locked(IoOp op, uint64_t lba, uint32_t count, IoResult& out, int64_t* corrupt_byte);
    mutable std::mutex mu_;
    std::shared_ptr<const FailObserver> fail_observer_;  // swapped whole under mu_
    std::shared_ptr<const std::function<void()>> flushed_observer_;  // the same
    std::vector<Rule> rules_;
    std::vector<uint64_t> rule_fired_;  // beside rules_
    uint64_t fired_ = 0;
};

// A write checker: remembers what every block must read back and reports each read that differs. Fault
// model: it injects nothing; it detects lost, torn, misdirected or stale writes anywhere below it (and,
// placed above a volatile cache, checks that FUA and flush were honoured across a power cut). After an
// acknowledged write a block must read back that write; after a power cut a block written since its last
// stable point (FUA write, flush) may read back any of the versions written since then (the checker then
// settles on the version it saw). Trimmed blocks that were written before must read zeros. Blocks never written are not checked
// (the medium may hold older contents), nor, after a power cut, blocks never made stable since.
class WriteCheckStorage final : public StorageFilter {
public:
    explicit WriteCheckStorage(std::shared_ptr<Storage> lower) : StorageFilter(std::move(lower)) {}
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override;
    IoResult trim(uint64_t lba, uint32_t count) override;
    void power_cut() override;
    std::vector<std::string> violations() const;
    // Reads every tracked block and checks it; returns the number of violations found by this pass.
    size_t verify_all();

private:
    struct Expect {
        uint64_t current = 0;               // hash of the acknowledged contents
        std::vector<uint64_t> since_stable; // versions that may survive a power cut (first: the stable one)
        bool stable_known = false;          // false: written only without FUA since first seen
        bool after_cut = false;             // a power cut happened: any version of since_stable is fine
    };
    void check_block(uint64_t lba, const uint8_t* data);
    void note_write_locked(uint64_t lba, uint64_t h, bool stable);
    mutable std::mutex mu_;
    std::map<uint64_t, Expect> expect_;
    std::vector<std::string> violations_;
};

// The machine's power supply, on top of a member's stack. Fault model: a power failure the machine never
// comes back from: once fail() has cut the stack below (its volatile state dropped or torn as power_cut()
// does), the stack keeps what the cut left, and whatever the machine still does as it winds down (a page
// move that was under way, the scan's metadata update, the shutdown) reaches none of it: those writes and
// trims land in memory, which reads see over the stack, so the machine still sees a working device while
// nothing more reaches the media, as nothing would after a real machine lost its power. Before fail()
// everything passes through, a power_cut() too (the power removed and restored, as at a hibernation).
class PowerSupplyStorage final : public StorageFilter {
public:
    explicit PowerSupplyStorage(std::shared_ptr<Storage> lower) : StorageFilter(std::move(lower)) {}
    IoResult read(uint64_t lba, uint32_t count, void* buf) override;
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override;
    IoResult flush() override;
    IoResult trim(uint64_t lba, uint32_t count) override;
    void power_cut() override;
    void fail();
    bool failed() const;

private:
    mutable std::shared_mutex mu_;  // shared: a request; exclusive: the failure, and what comes after it
    bool failed_ = false;
    bool trimmed_locked(uint64_t lba) const;
    // After the failure: the blocks written since, by LBA, and the runs trimmed since ([first, end)); a
    // block written reads its data, one trimmed and not written again zeros.
    std::map<uint64_t, std::vector<uint8_t>> written_;
    std::vector<std::pair<uint64_t, uint64_t>> trimmed_;
};

// The usual stack of a simulated member, bottom to top: media (image file or sparse memory), an optional
// volatile write cache, fault injection, latency, an optional write checker, an optional counter and an
// optional power supply on top. Every layer
// stays reachable so that a test or the machine can cut power, add fault rules or read violations.
struct MemberOptions {
    std::string image_path;           // empty: sparse memory
    bool create_image = true;         // a missing image is made (sparse); false: it must exist
    uint32_t block_size = 512;
    uint64_t blocks = 0;              // an existing image of unknown size: 0 takes the file's size
    size_t cache_blocks = 0;          // 0: no volatile cache
    VolatileCacheStorage::CutMode cut = VolatileCacheStorage::CutMode::kDrop;
    LatencyStorage::Profile latency{};  // all zero: no latency
    uint64_t latency_split_lba = 0;     // nonzero: blocks from here on take `latency_above`
    LatencyStorage::Profile latency_above{};
    const Scheduler* clock = nullptr;   // the device's clock, for a latency profile's bandwidth cap
    bool checker = false;
    bool counter = false;               // a CountingStorage on top
    bool supply = false;                // a PowerSupplyStorage over everything: a power failure the run ends with
    uint64_t seed = 1;
};

struct MemberStack {
    std::shared_ptr<Storage> top;     // what a namespace is given
    std::shared_ptr<Storage> media;
    std::shared_ptr<ImageFileStorage> image;       // the media when it is an image file, else null
    std::shared_ptr<VolatileCacheStorage> cache;   // null without a cache
    std::shared_ptr<FaultInjectStorage> faults;
    std::shared_ptr<WriteCheckStorage> checker;    // null without a checker
    std::shared_ptr<CountingStorage> counter;      // null without a counter
    std::shared_ptr<PowerSupplyStorage> supply;    // null without a power supply
    std::string error;                // why the media could not be opened (top is null then)
};

MemberStack build_member(const MemberOptions& opt);

// Hash of one block's contents (FNV-1a over 64 bits); exposed for tests that compare media.
uint64_t block_hash(const void* data, size_t bytes);

}  // namespace sim
