/*
 * Implements block storage for simulated devices: two media, one in sparse memory and one in a
 * host image file, and filters that wrap a lower Storage and act on requests on their way down and
 * on results on their way up. Nothing here sleeps: a result carries a status and a delay in
 * virtual time, to which the layers add. Cached writes reach the medium on eviction, flush or
 * write-back, and a power cut discards or tears what is still cached. build_member stacks the
 * layers in a fixed order, and that order decides which effects each layer can see. Mutable filter
 * state sits behind a lock per object.
 */
#include "storage.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace sim {

const char* to_string(IoStatus s) {
    switch (s) {
        case IoStatus::kOk: return "ok";
        case IoStatus::kOutOfRange: return "out of range";
        case IoStatus::kReadError: return "read error";
        case IoStatus::kWriteFault: return "write fault";
        case IoStatus::kNotReady: return "not ready";
    }
    // Reached for a value outside the enumerators above; with no default case, the compiler can
    // still warn when a new status is not handled.
    return "?";
}

// 64-bit FNV-1a, one byte at a time: XOR first, then multiply modulo 2^64. WriteCheckStorage
// compares these hashes in place of block contents, so it needs 8 bytes per remembered version.
// Zero bytes of input yield the start value.
uint64_t block_hash(const void* data, size_t bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < bytes; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// ---------------------------------------------------------------------------------------------------------
// MemoryStorage

namespace {
// Blocks per chunk: as many as fill kChunkBytes, rounded down to a power of two, at least one (at most 64:
// one bit each in a chunk's mask).
uint32_t chunk_blocks_for(uint32_t block_size, uint32_t chunk_bytes) {
    // With 512-byte blocks and chunk_bytes of 4096, n goes 1, 2, 4, 8 and stops, since 16 * 512
    // exceeds 4096. A block size of 0 leaves n at 1, so the divisions by chunk_blocks_ stay
    // defined. The product is taken in 64 bits so that large block sizes cannot wrap.
    uint32_t n = 1;
    while (block_size != 0 && uint64_t(n) * 2 * block_size <= chunk_bytes && n < 64) n *= 2;
    return n;
}
}  // namespace

// Builds a radix tree just deep enough for the last chunk number; nodes and chunks below the root
// are allocated when first written. The depth is fixed from here on, so readers can walk the tree
// without a lock.
MemoryStorage::MemoryStorage(uint32_t block_size, uint64_t block_count)
    : block_size_(block_size),
      block_count_(block_count),
      chunk_blocks_(chunk_blocks_for(block_size, kChunkBytes)),
      levels_(1),
      root_(std::make_unique<Node>()) {
    // An empty medium counts as having chunk 0, which avoids the wrap of 0 - 1. Below, a last
    // chunk of 1 << kSlotBits no longer fits one level and gets two; the bound of 64 keeps the
    // shift count valid.
    const uint64_t last_chunk = block_count == 0 ? 0 : (block_count - 1) / chunk_blocks_;
    while (levels_ * kSlotBits < 64 && (last_chunk >> (levels_ * kSlotBits)) != 0) ++levels_;
}

// The root is released from its unique_ptr because free_node deletes the node it is given; leaving
// it owned would free it twice.
MemoryStorage::~MemoryStorage() { free_node(root_.release(), levels_ - 1); }

// The slots are untyped, so the level alone tells what they point to: chunks at level 0, nodes
// above it. A wrong level would cast to the wrong type. Relaxed loads suffice because the
// destructor must not overlap any other use of the object.
void MemoryStorage::free_node(Node* node, uint32_t level) {
    for (std::atomic<void*>& s : node->slot) {
        void* p = s.load(std::memory_order_relaxed);
        if (p == nullptr) continue;
        if (level == 0)
            delete_chunk(static_cast<Chunk*>(p));
        else
            free_node(static_cast<Node*>(p), level - 1);
    }
    delete node;
}

// Header and data share one allocation: the Chunk object is constructed at its start, with room
// for chunk_blocks_ blocks behind it. It must be released through delete_chunk, not with a plain
// delete.
MemoryStorage::Chunk* MemoryStorage::new_chunk() const {
    const size_t bytes = size_t(chunk_blocks_) * block_size_;
    void* p = ::operator new(sizeof(Chunk) + bytes, std::align_val_t(alignof(Chunk)));
    Chunk* c = new (p) Chunk();
    // A write may fill just part of a new chunk; the other blocks must read as zeros, as they did
    // while the chunk did not exist.
    std::memset(c->data(), 0, bytes);
    return c;
}

// Mirrors new_chunk: the placement-new object is destroyed by hand, then the raw memory goes back
// through the operator delete that takes the same alignment.
void MemoryStorage::delete_chunk(Chunk* c) {
    c->~Chunk();
    ::operator delete(c, std::align_val_t(alignof(Chunk)));
}

// Walks from the top digit of the chunk number to the lowest, without a lock and without
// allocating. Null means that nothing was ever written there, which read turns into zeros. The
// acquire loads pair with the exchange in make, so a pointer seen here leads to a fully
// constructed node or chunk.
MemoryStorage::Chunk* MemoryStorage::find(uint64_t chunk) const {
    const Node* node = root_.get();
    for (uint32_t level = levels_ - 1; level > 0; --level) {
        node = static_cast<const Node*>(node->slot[digit(chunk, level)].load(std::memory_order_acquire));
        if (node == nullptr) return nullptr;
    }
    return static_cast<Chunk*>(node->slot[digit(chunk, 0)].load(std::memory_order_acquire));
}

// Like find, but creates what is missing on the way down. The reference stays valid until the
// storage is destroyed, because nodes and chunks are not removed before that.
MemoryStorage::Chunk& MemoryStorage::make(uint64_t chunk) {
    // A slot is set once, by whichever writer gets there first; the others take the winner's.
    auto fill = [](std::atomic<void*>& slot, auto made, auto unmade) {
        void* p = slot.load(std::memory_order_acquire);
        if (p != nullptr) return p;
        auto* fresh = made();
        // On failure the exchange loads the winner's pointer into p. The loser's object was never
        // published, so it can be deleted right here and the winner's used instead.
        if (slot.compare_exchange_strong(p, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
            return static_cast<void*>(fresh);
        unmade(fresh);
        return p;
    };
    Node* node = root_.get();
    for (uint32_t level = levels_ - 1; level > 0; --level)
        node = static_cast<Node*>(
            fill(node->slot[digit(chunk, level)], [] { return new Node(); }, [](Node* n) { delete n; }));
    return *static_cast<Chunk*>(
        fill(node->slot[digit(chunk, 0)], [this] { return new_chunk(); }, [](Chunk* c) { delete_chunk(c); }));
}

// Visits the existing chunks whose numbers lie in [first, end), in ascending order; base is the
// number of the first chunk under this node. Subtrees that were never made are skipped whole, so
// the cost follows what was written and not the size of the range.
template <typename Fn>
void MemoryStorage::for_made(const Node& node, uint32_t level, uint64_t base, uint64_t first, uint64_t end,
                             Fn& fn) const {
    const uint64_t span = uint64_t(1) << (kSlotBits * level);  // chunks under one slot
    for (uint64_t i = 0; i < kSlots; ++i) {
        const uint64_t lo = base + i * span;
        // Slots are in ascending order, so once one begins at or past the end, the rest of the
        // node does too.
        if (lo >= end) return;
        if (lo + span <= first) continue;
        void* p = node.slot[i].load(std::memory_order_acquire);
        if (p == nullptr) continue;
        if (level == 0)
            fn(lo, *static_cast<Chunk*>(p));
        else
            for_made(*static_cast<const Node*>(p), level - 1, lo, first, end, fn);
    }
}

// Splits a block range at chunk borders and calls fn(chunk, first block within the chunk, blocks).
// With 8 blocks per chunk, LBA 6 and count 12 give (0, 6, 2), (1, 0, 8) and (2, 0, 2). A count of
// 0 makes no call.
template <typename Fn>
void MemoryStorage::for_chunks(uint64_t lba, uint32_t count, Fn fn) const {
    while (count > 0) {
        const uint32_t at = static_cast<uint32_t>(lba % chunk_blocks_);
        const uint32_t n = std::min(count, chunk_blocks_ - at);
        fn(lba / chunk_blocks_, at, n);
        lba += n;
        count -= n;
    }
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a predefined macro, Clang through __has_feature; both end up
// in one 0-or-1 switch that selects the copy loops below.
#define SIM_STORAGE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_STORAGE_TSAN 1
#endif
#endif
#ifndef SIM_STORAGE_TSAN
#define SIM_STORAGE_TSAN 0
#endif

namespace {
constexpr size_t kWord = sizeof(uint64_t);
// Copies a read tries before it waits for the writer's lock instead: a chunk written again and again
// must not starve its readers.
constexpr int kOptimisticReads = 4;
}  // namespace

// A copy that races a write is thrown away (the sequence word moved), so the plain copy runs at memory
// speed. ThreadSanitizer cannot know that and would report the race: there the data go one atomic word at
// a time (head and tail bytes off the word grid one byte at a time), which is no race at all.
void MemoryStorage::copy_out(const Chunk& c, size_t offset, uint8_t* out, size_t bytes) {
    const uint8_t* from = c.data() + offset;
#if SIM_STORAGE_TSAN
    size_t i = 0;
    // Single bytes up to the first word-aligned address of the chunk's side, since the atomic word
    // loads need alignment. The caller's buffer may have any alignment and is therefore filled
    // with memcpy.
    for (; i < bytes && (reinterpret_cast<uintptr_t>(from + i) % kWord) != 0; ++i)
        out[i] = __atomic_load_n(from + i, __ATOMIC_RELAXED);
    for (; i + kWord <= bytes; i += kWord) {
        const uint64_t w = __atomic_load_n(reinterpret_cast<const uint64_t*>(from + i), __ATOMIC_RELAXED);
        std::memcpy(out + i, &w, kWord);
    }
    for (; i < bytes; ++i) out[i] = __atomic_load_n(from + i, __ATOMIC_RELAXED);
#else
    std::memcpy(out, from, bytes);
#endif
}

// The writer's half of a sequence lock: an odd sequence means that a write is in progress, and a
// changed one means that a copy made meanwhile is stale. The caller must hold the chunk's mutex,
// because two writers at once would break the odd/even scheme.
void MemoryStorage::copy_in(Chunk& c, size_t offset, const uint8_t* in, size_t bytes) {
    uint8_t* to = c.data() + offset;
    // A relaxed load is enough: the sequence changes under the chunk's mutex, which the caller
    // holds. A write that starts at 6 shows 7 while the data move and 8 afterwards.
    const uint64_t s = c.seq.load(std::memory_order_relaxed);
    c.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);  // the odd word before any data word
#if SIM_STORAGE_TSAN
    size_t i = 0;
    for (; i < bytes && (reinterpret_cast<uintptr_t>(to + i) % kWord) != 0; ++i)
        __atomic_store_n(to + i, in[i], __ATOMIC_RELAXED);
    for (; i + kWord <= bytes; i += kWord) {
        uint64_t w;
        std::memcpy(&w, in + i, kWord);
        __atomic_store_n(reinterpret_cast<uint64_t*>(to + i), w, __ATOMIC_RELAXED);
    }
    for (; i < bytes; ++i) __atomic_store_n(to + i, in[i], __ATOMIC_RELAXED);
#else
    std::memcpy(to, in, bytes);
#endif
    // The release order makes the data visible before the even value, so a reader that loads s + 2
    // with acquire also sees the bytes of this write.
    c.seq.store(s + 2, std::memory_order_release);
}

// Copies chunk by chunk, normally without a lock, and advances `out` once a piece is settled. Each
// chunk's piece is consistent in itself, but a read across several chunks may see a concurrent
// write in one and not yet in another.
IoResult MemoryStorage::read(uint64_t lba, uint32_t count, void* buf) {
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    uint8_t* out = static_cast<uint8_t*>(buf);
    for_chunks(lba, count, [&](uint64_t chunk, uint32_t at, uint32_t n) {
        const size_t bytes = size_t(n) * block_size_;
        const size_t offset = size_t(at) * block_size_;
        const Chunk* c = find(chunk);
        if (c == nullptr) {
            std::memset(out, 0, bytes);
            out += bytes;
            return;
        }
        for (int attempt = 0; attempt < kOptimisticReads; ++attempt) {
            const uint64_t before = c->seq.load(std::memory_order_acquire);
            // An odd value means that a writer is inside; a copy now would be wasted. The look
            // still uses up one of the attempts, so the loop ends even under constant writing.
            if (before & 1) continue;
            copy_out(*c, offset, out, bytes);
            std::atomic_thread_fence(std::memory_order_acquire);  // the data words before the second look
            // An unchanged sequence proves that no write overlapped the copy. Otherwise `out` has
            // not moved, and the next attempt overwrites the same bytes.
            if (c->seq.load(std::memory_order_relaxed) == before) {
                out += bytes;
                return;
            }
        }
        // With the mutex held no writer can be active, so this copy needs no sequence check.
        std::lock_guard<std::mutex> g(c->mu);
        copy_out(*c, offset, out, bytes);
        out += bytes;
    });
    return {};
}

// The unnamed last parameter, the FUA flag, makes no difference here: this medium keeps no
// volatile copy that a power cut could lose.
IoResult MemoryStorage::write(uint64_t lba, uint32_t count, const void* buf, bool) {
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    for_chunks(lba, count, [&](uint64_t chunk, uint32_t at, uint32_t n) {
        const size_t bytes = size_t(n) * block_size_;
        Chunk& c = make(chunk);
        std::lock_guard<std::mutex> g(c.mu);
        copy_in(c, size_t(at) * block_size_, in, bytes);
        // Marks the written blocks in the chunk's mask: at = 6 and n = 2 set bits 6 and 7, or
        // 0xC0. A full 64 blocks need their own case because shifting a 64-bit value by 64 is
        // undefined; `at` is then 0.
        c.held |= (n == 64 ? ~0ull : ((1ull << n) - 1)) << at;
        in += bytes;
    });
    return {};
}

// Trimmed blocks are overwritten with zeros and dropped from the mask, but their chunk stays
// allocated. Freeing it would pull the memory from under a reader, which uses the pointer from
// find without a lock.
IoResult MemoryStorage::trim(uint64_t lba, uint32_t count) {
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    // Only the chunks made are visited: a trim of a whole large medium costs what was written.
    const uint64_t end = lba + count;
    auto drop = [&](uint64_t chunk, Chunk& c) {
        // Clips the trim to this chunk. With 8 blocks per chunk, a trim of LBA 6 to 17 clears
        // blocks 6 and 7 of chunk 0, all of chunk 1 and blocks 0 and 1 of chunk 2.
        const uint64_t from = std::max(chunk * chunk_blocks_, lba);
        const uint64_t to = std::min((chunk + 1) * chunk_blocks_, end);
        const uint32_t at = uint32_t(from - chunk * chunk_blocks_), n = uint32_t(to - from);
        std::lock_guard<std::mutex> g(c.mu);
        c.held &= ~((n == 64 ? ~0ull : ((1ull << n) - 1)) << at);
        // One shared block of zeros serves all trims, so none has to allocate; the loop repeats it
        // when a chunk's data are larger than kChunkBytes.
        static const std::vector<uint8_t> zeros(kChunkBytes, 0);  // a chunk of one larger block: in pieces
        for (size_t done = 0, total = size_t(n) * block_size_; done < total;) {
            const size_t piece = std::min(total - done, zeros.size());
            copy_in(c, size_t(at) * block_size_ + done, zeros.data(), piece);
            done += piece;
        }
    };
    for_made(*root_, levels_ - 1, 0, lba / chunk_blocks_, (end - 1) / chunk_blocks_ + 1, drop);
    return {};
}

// Counts the blocks written and not trimmed since. The chunks are locked one after another, so
// with writers running the sum is not a snapshot of a single moment.
size_t MemoryStorage::blocks_held() const {
    size_t n = 0;
    auto count = [&](uint64_t, const Chunk& c) {
        std::lock_guard<std::mutex> g(c.mu);
        n += size_t(__builtin_popcountll(c.held));
    };
    for_made(*root_, levels_ - 1, 0, 0, UINT64_MAX, count);
    return n;
}

// ---------------------------------------------------------------------------------------------------------
// ImageFileStorage

ImageFileStorage::ImageFileStorage(const std::string& path, uint32_t block_size, uint64_t block_count, Open open)
    : path_(path), block_size_(block_size), block_count_(block_count) {
    // The division tests for overflow before the product is formed; a wrapped want_bytes would
    // make a file that is far too small pass the size check.
    if (block_size == 0 || block_count == 0 || block_count > UINT64_MAX / block_size) {
        error_ = "invalid geometry";
        return;
    }
    const uint64_t want_bytes = uint64_t(block_size) * block_count;
    bool made = false;
    if (open == Open::kCreate) {
        // O_EXCL tells a file made here apart from one that was already there. `made` then decides
        // whether the file may be resized, and whether it may be deleted after an error. If the
        // name exists, the code goes on and opens that file as kExisting would.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        made = fd_ >= 0;
        if (!made && errno != EEXIST) {
            error_ = std::string("cannot create ") + path + ": " + std::strerror(errno);
            return;
        }
    }
    if (!made) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        error_ = std::string("cannot stat ") + path + ": " + std::strerror(errno);
    } else if (made) {
        // Extending an empty file this way gives a sparse image whose blocks read as zeros.
        if (::ftruncate(fd_, static_cast<off_t>(want_bytes)) != 0)
            error_ = std::string("cannot size ") + path + ": " + std::strerror(errno);
    } else if (static_cast<uint64_t>(st.st_size) < want_bytes) {
        error_ = path + " holds " + std::to_string(st.st_size) + " bytes, " + std::to_string(want_bytes) +
                 " expected: left as it is";
    }
    // Each failure after the open ends here. fd_ returns to -1, which the I/O methods answer with
    // kNotReady, and the file is removed if this constructor made it; an image that existed before
    // is kept.
    if (!error_.empty()) {
        ::close(fd_);
        fd_ = -1;
        if (made) ::unlink(path.c_str());
    }
}

// Takes the geometry from the file's size. A partial block at the end is left out: 1300 bytes with
// 512-byte blocks give 2 blocks. Returns null for a block size of 0, for a file smaller than one
// block, or when the open fails.
std::shared_ptr<ImageFileStorage> ImageFileStorage::open_existing(const std::string& path, uint32_t block_size) {
    struct stat st{};
    if (block_size == 0 || ::stat(path.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(block_size))
        return nullptr;
    auto s = std::make_shared<ImageFileStorage>(path, block_size, static_cast<uint64_t>(st.st_size) / block_size);
    return s->ok() ? s : nullptr;
}

ImageFileStorage::~ImageFileStorage() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Repeats pread until n bytes have arrived, because one call may return fewer or be interrupted by
// a signal. On false, errno still holds the reason, which the caller passes on to note_host_error.
bool full_pread(int fd, uint8_t* p, size_t n, off_t off) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {  // past the end of a file shorter than its geometry: zeros
            std::memset(p, 0, n);
            return true;
        }
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

// The counterpart for writes. A failure may come after part of the data is already in the file, so
// false does not mean that nothing was written.
bool full_pwrite(int fd, const uint8_t* p, size_t n, off_t off) {
    while (n > 0) {
        ssize_t r = ::pwrite(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = EIO;  // no progress, no reason given
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

}  // namespace

// Keeps the text of the first host error and counts the later ones, so the original cause is not
// buried under its consequences. The error number comes in as an argument because later library
// calls may change errno.
void ImageFileStorage::note_host_error(const char* what, uint64_t lba, uint64_t count, int error) {
    std::lock_guard<std::mutex> g(host_errors_mu_);
    if (host_errors_.count++ == 0)
        host_errors_.first = std::string(what) + " of " + std::to_string(count) + " blocks at LBA " +
                             std::to_string(lba) + ": " + std::strerror(error);
}

ImageFileStorage::HostErrors ImageFileStorage::host_errors() const {
    std::lock_guard<std::mutex> g(host_errors_mu_);
    return host_errors_;
}

// The checks have an order: a storage that failed to open reports kNotReady whatever the range. A
// host failure becomes a device status for the caller, with its details kept in host_errors().
IoResult ImageFileStorage::read(uint64_t lba, uint32_t count, void* buf) {
    if (fd_ < 0) return {IoStatus::kNotReady, 0};
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    if (!full_pread(fd_, static_cast<uint8_t*>(buf), size_t(count) * block_size_, off_t(lba * block_size_))) {
        note_host_error("read", lba, count, errno);
        return {IoStatus::kReadError, 0};
    }
    return {};
}

IoResult ImageFileStorage::write(uint64_t lba, uint32_t count, const void* buf, bool) {
    if (fd_ < 0) return {IoStatus::kNotReady, 0};
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    if (!full_pwrite(fd_, static_cast<const uint8_t*>(buf), size_t(count) * block_size_, off_t(lba * block_size_))) {
        note_host_error("write", lba, count, errno);
        return {IoStatus::kWriteFault, 0};
    }
    return {};
}

IoResult ImageFileStorage::flush() {
    // The host's page cache outlives the simulated machine, which is all a restart needs; no fsync, so
    // that tests stay fast.
    if (fd_ < 0) return {IoStatus::kNotReady, 0};
    return {};
}

IoResult ImageFileStorage::trim(uint64_t lba, uint32_t count) {
    if (fd_ < 0) return {IoStatus::kNotReady, 0};
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    off_t off = off_t(lba * block_size_);
    off_t len = off_t(uint64_t(count) * block_size_);
    // A punched hole reads as zeros and frees the host's disk space, while KEEP_SIZE leaves the
    // file length, and so the geometry, alone. If the call fails, as on file systems without hole
    // support, the loop below writes zeros in pieces of at most 1 MiB.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0) return {};
    std::vector<uint8_t> zeros(std::min<uint64_t>(uint64_t(len), 1u << 20), 0);
    while (len > 0) {
        size_t n = size_t(std::min<off_t>(len, off_t(zeros.size())));
        if (!full_pwrite(fd_, zeros.data(), n, off)) {
            note_host_error("unmap (zeros written)", lba, count, errno);
            return {IoStatus::kWriteFault, 0};
        }
        off += off_t(n);
        len -= off_t(n);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// VolatileCacheStorage

VolatileCacheStorage::VolatileCacheStorage(std::shared_ptr<Storage> lower, size_t capacity_blocks, uint64_t seed,
                                           CutMode mode)
    : StorageFilter(std::move(lower)), capacity_(capacity_blocks ? capacity_blocks : 1), rng_(seed), mode_(mode) {}

// Reads the whole range from below and then lays the cached blocks over it, since they are newer.
// With an extent at LBA 10 of 4 blocks, a read of 4 blocks at 12 takes blocks 12 and 13 from the
// slab. A failure below fails the read even if the cache holds all its blocks.
IoResult VolatileCacheStorage::read(uint64_t lba, uint32_t count, void* buf) {
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    std::lock_guard<std::mutex> g(mu_);
    IoResult r = lower_->read(lba, count, buf);
    if (!r.ok()) return r;
    const uint32_t bs = block_size();
    const uint64_t end = lba + count;
    for (size_t i = first_ending_after_locked(lba); i < extents_.size() && extents_[i].lba < end; ++i) {
        const Extent& e = extents_[i];
        uint64_t from = std::max(e.lba, lba), to = std::min(e.lba + e.count, end);
        std::memcpy(static_cast<uint8_t*>(buf) + (from - lba) * bs, slab_.data() + e.offset + (from - e.lba) * bs,
                    (to - from) * bs);
    }
    return r;
}

// Binary search for the first extent that reaches beyond lba. It relies on the extents being
// sorted by LBA and not overlapping, so that their ends ascend too. Returns extents_.size() if
// there is none.
size_t VolatileCacheStorage::first_ending_after_locked(uint64_t lba) const {
    auto it = std::partition_point(extents_.begin(), extents_.end(),
                                   [lba](const Extent& e) { return e.lba + e.count <= lba; });
    return size_t(it - extents_.begin());
}

// Drops the blocks [first, end) from the cache without writing them. Their slab bytes are not
// reused at once but when store_locked compacts or the cache empties. dirty_ follows exactly,
// since eviction and compaction are sized by it.
void VolatileCacheStorage::erase_locked(uint64_t first, uint64_t end) {
    const uint32_t bs = block_size();
    size_t i = first_ending_after_locked(first);
    while (i < extents_.size() && extents_[i].lba < end) {
        Extent e = extents_[i];
        uint64_t e_end = e.lba + e.count;
        uint64_t cut_from = std::max(e.lba, first), cut_to = std::min(e_end, end);
        dirty_ -= cut_to - cut_from;
        // What stays of the extent on either side of the cut keeps its data and its blocks' write order.
        Extent left = e, right = e;
        left.count = cut_from - e.lba;
        right.lba = cut_to;
        right.count = e_end - cut_to;
        // Order numbers run along with the LBA inside an extent. Cutting blocks 13 to 15 out of an
        // extent at LBA 10 with 10 blocks and order 100 leaves 10 to 12 with order 100, and 16 to
        // 19 with order 106 and an offset 6 blocks further on.
        right.seq = e.seq + (cut_to - e.lba);
        right.offset = e.offset + size_t(cut_to - e.lba) * bs;
        if (left.count && right.count) {
            extents_[i] = left;
            extents_.insert(extents_.begin() + ptrdiff_t(i) + 1, right);
            return;
        }
        // The cut took the extent's tail, and the next extent may overlap the range too, so the
        // loop goes on. If just the right part remains, the range ended inside this extent and
        // nothing further can overlap.
        if (left.count) {
            extents_[i++] = left;
        } else if (right.count) {
            extents_[i] = right;
            return;
        } else {
            extents_.erase(extents_.begin() + ptrdiff_t(i));
        }
    }
}

// Appends data to the slab and returns its byte offset. Offsets handed out earlier change when the
// slab is compacted; the extents are updated then, but the entries in writes_ are not, so their
// offsets must not be used.
size_t VolatileCacheStorage::store_locked(const uint8_t* data, uint64_t count) {
    const size_t bs = block_size(), bytes = size_t(count) * bs;
    if (slab_used_ + bytes > slab_.size()) {
        // Compact: the live blocks move to the front of the spare slab, in LBA order.
        size_t need = size_t(dirty_) * bs + bytes;
        // At least twice the need, so that the same amount is free again after this write and
        // compaction does not recur at each call. The live blocks fit because dirty_ equals the
        // sum of the extents' counts.
        if (spare_.size() < 2 * need) spare_.resize(std::max(2 * need, slab_.size()));
        size_t at = 0;
        for (Extent& e : extents_) {
            std::memcpy(spare_.data() + at, slab_.data() + e.offset, size_t(e.count) * bs);
            e.offset = at;
            at += size_t(e.count) * bs;
        }
        slab_.swap(spare_);
        slab_used_ = at;
    }
    size_t offset = slab_used_;
    std::memcpy(slab_.data() + offset, data, bytes);
    slab_used_ += bytes;
    return offset;
}

// Writes back up to `blocks` cached blocks, oldest write first, and removes them from the cache.
// It stops at the first error from below; the blocks not yet written then stay cached. The delays
// of the lower writes add up in the result.
IoResult VolatileCacheStorage::evict_oldest_locked(uint64_t blocks) {
    IoResult total;
    const uint32_t bs = block_size();
    if (blocks && writes_.size() > 2 * extents_.size() + kWriteLogSlack) {
        // Most of the log is overwritten data: the extents alone say what is cached and in what order.
        writes_.clear();
        for (const Extent& e : extents_) writes_.push_back({e.lba, e.count, e.seq, 0});
        std::sort(writes_.begin(), writes_.end(), [](const Extent& a, const Extent& b) { return a.seq < b.seq; });
    }
    while (blocks > 0 && !writes_.empty()) {
        const Extent w = writes_.front();
        // The blocks of the oldest write still cached in that version: where an extent's write order lines
        // up with the write's (then it does for every block they share).
        uint64_t w_end = w.lba + w.count, done = 0;
        for (size_t i = first_ending_after_locked(w.lba); i < extents_.size() && extents_[i].lba < w_end && done < blocks;) {
            const Extent e = extents_[i];
            uint64_t from = std::max(e.lba, w.lba), to = std::min(e.lba + e.count, w_end);
            // Tells whether these blocks still come from write w. Write 8 blocks at LBA 0 with
            // order 0, then 2 at LBA 2 with order 8: blocks 2 and 3 now carry 8 and 9 where the
            // first write had 2 and 3, so they are passed over, while 4 to 7 still match.
            if (e.seq + (from - e.lba) != w.seq + (from - w.lba)) {
                ++i;
                continue;
            }
            uint64_t n = std::min(to - from, blocks - done);
            IoResult r = lower_->write(from, uint32_t(n), slab_.data() + e.offset + size_t(from - e.lba) * bs, false);
            total.delay += r.delay;
            if (!r.ok()) {
                total.status = r.status;
                return total;
            }
            erase_locked(from, from + n);
            done += n;
            // erase_locked may have removed, shortened or split extents, so the old index no
            // longer holds and the position is searched again.
            i = first_ending_after_locked(from + n);
        }
        blocks -= done;
        if (blocks == 0) break;  // the write may hold more blocks; it stays, to be looked at again
        // None of this write's blocks remain cached in its version, so its log entry can go.
        writes_.pop_front();
    }
    return total;
}

// Writes back all extents until one fails. That one and those behind it stay cached and dirty, so
// a later flush can try them again.
IoResult VolatileCacheStorage::write_back_all_locked() {
    IoResult total;
    // In LBA order, an extent per write below.
    size_t written = 0;
    for (; written < extents_.size(); ++written) {
        const Extent& e = extents_[written];
        IoResult r = lower_->write(e.lba, uint32_t(e.count), slab_.data() + e.offset, false);
        total.delay += r.delay;
        if (!r.ok()) {
            total.status = r.status;
            break;
        }
        dirty_ -= e.count;
    }
    extents_.erase(extents_.begin(), extents_.begin() + ptrdiff_t(written));
    // With nothing cached, the log has no meaning and no offset points into the slab, so both
    // start over from empty.
    if (extents_.empty()) {
        writes_.clear();
        slab_used_ = 0;
    }
    return total;
}

// A cached write replaces older copies of its blocks, goes to the slab and the log, and may then
// push the oldest blocks out. The result therefore carries the cost, and possibly the error, of
// writing back other blocks than its own.
IoResult VolatileCacheStorage::write(uint64_t lba, uint32_t count, const void* buf, bool fua) {
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    std::lock_guard<std::mutex> g(mu_);
    if (fua || !enabled_) {
        // Written through; cached copies of these blocks are older and must not come back later.
        IoResult r = lower_->write(lba, count, buf, true);
        // Dropped after success and not before: if the lower write fails, the cached version
        // remains the one that reads return.
        if (r.ok()) erase_locked(lba, lba + count);
        return r;
    }
    erase_locked(lba, lba + count);
    size_t offset = store_locked(static_cast<const uint8_t*>(buf), count);
    Extent e = {lba, count, seq_, offset};
    writes_.push_back(e);
    // Advancing by count gives each block its own order number, on which the version check in
    // evict_oldest_locked depends.
    seq_ += count;
    size_t i = first_ending_after_locked(lba);
    // A write that continues the one before it, in LBA, order and slab, joins its extent.
    if (i > 0) {
        Extent& prev = extents_[i - 1];
        // All three must continue. A neighbour with a gap in order would break the rule that order
        // numbers run with the LBA, and a gap in the slab would make the extent's single offset
        // wrong. Sequential writes thus stay one extent.
        if (prev.lba + prev.count == lba && prev.seq + prev.count == e.seq &&
            prev.offset + size_t(prev.count) * block_size() == offset) {
            prev.count += count;
            dirty_ += count;
            return evict_oldest_locked(dirty_ > capacity_ ? dirty_ - capacity_ : 0);
        }
    }
    extents_.insert(extents_.begin() + ptrdiff_t(i), e);
    dirty_ += count;
    // Over capacity: write back the oldest writes first.
    return evict_oldest_locked(dirty_ > capacity_ ? dirty_ - capacity_ : 0);
}

// The cached data must be below before the lower flush starts, or that flush would not cover them.
// If the write-back fails, the lower flush is not attempted.
IoResult VolatileCacheStorage::flush() {
    std::lock_guard<std::mutex> g(mu_);
    IoResult r = write_back_all_locked();
    if (!r.ok()) return r;
    IoResult f = lower_->flush();
    f.delay += r.delay;
    return f;
}

// Cached copies go first; a later write-back would otherwise put the old data back over the
// trimmed range.
IoResult VolatileCacheStorage::trim(uint64_t lba, uint32_t count) {
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    std::lock_guard<std::mutex> g(mu_);
    erase_locked(lba, lba + count);
    return lower_->trim(lba, count);
}

// Decides for each dirty block on its own whether it reaches the medium, so newer blocks may land
// while older ones are lost, as with a cache that reorders. The caller checks that dirty_ is not
// 0, because it is the divisor below.
void VolatileCacheStorage::tear_locked() {
    const uint32_t bs = block_size();
    // Pick the block that tears (if blocks have more than one sector): a random dirty one, counted in
    // LBA order.
    uint64_t torn_index = rng_() % dirty_, index = 0;
    for (const Extent& e : extents_) {
        for (uint64_t k = 0; k < e.count; ++k, ++index) {
            uint64_t l = e.lba + k;
            const uint8_t* data = slab_.data() + e.offset + size_t(k) * bs;
            if (index == torn_index && bs > 512) {
                // Sectors 0 .. k-1 of the new data land, the rest keeps the old contents.
                uint32_t sectors = bs / 512;
                // With 4096-byte blocks there are 8 sectors and keep is 0 to 7, so the last sector
                // of the torn block always stays old.
                uint32_t keep = uint32_t(rng_() % sectors);
                std::vector<uint8_t> merged(bs);
                if (lower_->read(l, 1, merged.data()).ok()) {
                    std::memcpy(merged.data(), data, size_t(keep) * 512);
                    lower_->write(l, 1, merged.data(), false);
                }
            } else if (rng_() & 1) {
                lower_->write(l, 1, data, false);
            }
        }
    }
}

// In kTear mode some dirty blocks land first; in any other mode they are all lost. The layer below
// gets its own cut after that, so that it still accepts the torn writes, and with mu_ released.
void VolatileCacheStorage::power_cut() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (mode_ == CutMode::kTear && dirty_) tear_locked();
        extents_.clear();
        writes_.clear();
        dirty_ = 0;
        slab_used_ = 0;
    }
    lower_->power_cut();
}

void VolatileCacheStorage::set_cut_mode(CutMode m) {
    std::lock_guard<std::mutex> g(mu_);
    mode_ = m;
}

void VolatileCacheStorage::set_enabled(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    // The write-back and the switch share one lock, so no write can enter the cache between them.
    if (!on) write_back_all_locked();
    enabled_ = on;
}

bool VolatileCacheStorage::enabled() const {
    std::lock_guard<std::mutex> g(mu_);
    return enabled_;
}

size_t VolatileCacheStorage::dirty_blocks() const {
    std::lock_guard<std::mutex> g(mu_);
    return size_t(dirty_);
}

// ---------------------------------------------------------------------------------------------------------
// LatencyStorage

LatencyStorage::Profile LatencyStorage::fast_tier() {
    Profile p;
    p.read_base = 80 * kVTimePerUs;
    p.read_per_block = 1 * kVTimePerUs;
    p.write_base = 20 * kVTimePerUs;
    p.write_per_block = 1 * kVTimePerUs;
    p.flush = 50 * kVTimePerUs;
    p.trim = 10 * kVTimePerUs;
    p.jitter = 5 * kVTimePerUs;
    return p;
}

// The cost by size is given as a byte rate, which add turns into transfer time, and not as a time
// per block.
LatencyStorage::Profile LatencyStorage::slow_ssd() {
    // SATA's 6 Gb/s carries about 600 MB/s of data; such drives deliver a little less.
    constexpr uint64_t kSataBytesPerSecond = 530'000'000;
    Profile p;
    p.read_base = 120 * kVTimePerUs;
    p.write_base = 60 * kVTimePerUs;
    p.flush = 1 * kVTimePerMs;
    p.trim = 200 * kVTimePerUs;
    p.jitter = 80 * kVTimePerUs;
    p.bytes_per_second = kSataBytesPerSecond;
    return p;
}

// An 8-block read gets 4 ms plus 8 * 5 us = 4.04 ms, and then up to 2 ms of jitter.
LatencyStorage::Profile LatencyStorage::hard_disk() {
    Profile p;
    p.read_base = 4 * kVTimePerMs;
    p.read_per_block = 5 * kVTimePerUs;
    p.write_base = 4 * kVTimePerMs;
    p.write_per_block = 5 * kVTimePerUs;
    p.flush = 10 * kVTimePerMs;
    p.trim = 1 * kVTimePerMs;
    p.jitter = 2 * kVTimePerMs;
    return p;
}

LatencyStorage::LatencyStorage(std::shared_ptr<Storage> lower, Profile p, uint64_t seed, const Scheduler* clock)
    : StorageFilter(std::move(lower)), p_(p), rng_(seed), clock_(clock) {}

LatencyStorage::LatencyStorage(std::shared_ptr<Storage> lower, Profile below, uint64_t split_lba, Profile above,
                               uint64_t seed, const Scheduler* clock)
    : StorageFilter(std::move(lower)), p_(below), split_lba_(split_lba), above_(above), rng_(seed), clock_(clock) {}

// Adds the modelled time to a result that the lower layer has already produced, so data move at
// once and just the reported delay grows. Failed requests are charged as well. mu_ guards the
// random generator and the time at which the link becomes free.
IoResult LatencyStorage::add(IoResult r, const Profile& p, VTime base, VTime per_block, uint32_t count,
                             bool moves_data) {
    std::lock_guard<std::mutex> g(mu_);
    VTime service = base + per_block * count;
    // The + 1 makes the full jitter value possible and adds a random 0 to p.jitter.
    if (p.jitter) service += rng_() % (p.jitter + 1);
    if (!moves_data || p.bytes_per_second == 0) {
        r.delay += service;
        return r;
    }
    const uint64_t bytes = uint64_t(count) * block_size();
    // Rounded up to the next 100-ns unit: 4096 bytes at 530,000,000 bytes per second take 77.3
    // units and count as 78.
    const VTime transfer = VTime((bytes * kVTimePerSec + p.bytes_per_second - 1) / p.bytes_per_second);
    if (clock_ == nullptr) {
        r.delay += service + transfer;
        return r;
    }
    // The medium's part runs beside other requests; the link carries one transfer at a time.
    const VTime now = clock_->now();
    // Say two requests arrive at 1000, each with 1200 of service and 78 of transfer. The first
    // ends at 2278, a delay of 1278; the second is ready at 2200, waits for the link until 2278
    // and ends at 2356, a delay of 1356. Without a clock there is no common time line, so no such
    // queue.
    link_free_ = std::max(now + r.delay + service, link_free_) + transfer;
    r.delay = link_free_ - now;
    return r;
}

IoResult LatencyStorage::read(uint64_t lba, uint32_t count, void* buf) {
    const Profile& p = at(lba);
    return add(lower_->read(lba, count, buf), p, p.read_base, p.read_per_block, count, true);
}
IoResult LatencyStorage::write(uint64_t lba, uint32_t count, const void* buf, bool fua) {
    const Profile& p = at(lba);
    return add(lower_->write(lba, count, buf, fua), p, p.write_base, p.write_per_block, count, true);
}
// A flush waits for the slower kind.
IoResult LatencyStorage::flush() {
    const Profile& p = above_.flush > p_.flush ? above_ : p_;
    return add(lower_->flush(), p, p.flush, 0, 0, false);
}
IoResult LatencyStorage::trim(uint64_t lba, uint32_t count) {
    const Profile& p = at(lba);
    return add(lower_->trim(lba, count), p, p.trim, 0, 0, false);
}

// ---------------------------------------------------------------------------------------------------------
// CountingStorage

void CountingStorage::set_observer(Observer o) {
    auto next = o ? std::make_shared<const Observer>(std::move(o)) : nullptr;
    std::lock_guard<std::mutex> g(mu_);
    observer_ = std::move(next);
}

CountingStorage::Counts CountingStorage::counts() const {
    std::lock_guard<std::mutex> g(mu_);
    return counts_;
}

// Runs after the lower layer has answered. A failed request counts as failed and not under its
// kind, so reads and writes are successes. The observer is copied under the lock and called
// outside it; it may therefore call counts() or set_observer without a deadlock.
IoResult CountingStorage::seen(IoOp op, uint64_t lba, uint32_t count, IoResult r) {
    std::shared_ptr<const Observer> observer;
    {
        std::lock_guard<std::mutex> g(mu_);
        observer = observer_;
        if (!r.ok()) {
            counts_.failed++;
        } else if (op == IoOp::kRead) {
            counts_.reads++;
            counts_.read_blocks += count;
        } else if (op == IoOp::kWrite) {
            counts_.writes++;
            counts_.written_blocks += count;
        } else if (op == IoOp::kFlush) {
            counts_.flushes++;
        } else {
            counts_.trims++;
        }
    }
    if (observer) (*observer)(op, lba, count, r);
    return r;
}

IoResult CountingStorage::read(uint64_t lba, uint32_t count, void* buf) {
    return seen(IoOp::kRead, lba, count, lower_->read(lba, count, buf));
}
IoResult CountingStorage::write(uint64_t lba, uint32_t count, const void* buf, bool fua) {
    return seen(IoOp::kWrite, lba, count, lower_->write(lba, count, buf, fua));
}
IoResult CountingStorage::flush() { return seen(IoOp::kFlush, 0, 0, lower_->flush()); }
IoResult CountingStorage::trim(uint64_t lba, uint32_t count) {
    return seen(IoOp::kTrim, lba, count, lower_->trim(lba, count));
}

// ---------------------------------------------------------------------------------------------------------
// FaultInjectStorage

void FaultInjectStorage::add_rule(const Rule& r) {
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back(r);
    rule_fired_.push_back(0);
}

// The counts by rule go with their rules, while fired_ keeps its total across the clearing.
void FaultInjectStorage::clear_rules() {
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
    rule_fired_.clear();
}

uint64_t FaultInjectStorage::fired() const {
    std::lock_guard<std::mutex> g(mu_);
    return fired_;
}

std::vector<uint64_t> FaultInjectStorage::fired_by_rule() const {
    std::lock_guard<std::mutex> g(mu_);
    return rule_fired_;
}

void FaultInjectStorage::set_fail_observer(FailObserver o) {
    std::lock_guard<std::mutex> g(mu_);
    fail_observer_ = o ? std::make_shared<const FailObserver>(std::move(o)) : nullptr;
}

void FaultInjectStorage::set_flushed_observer(std::function<void()> o) {
    std::lock_guard<std::mutex> g(mu_);
    flushed_observer_ = o ? std::make_shared<const std::function<void()>>(std::move(o)) : nullptr;
}

// Returns whether a rule fired, with its status and delay in `out`. A rule with an ok status also
// fires: it only slows or corrupts the request, so callers test the status as well. The fail
// observer hears of failing rules alone, and without the lock.
bool FaultInjectStorage::match(IoOp op, uint64_t lba, uint32_t count, IoResult& out, int64_t* corrupt_byte) {
    std::shared_ptr<const FailObserver> tell;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!match_locked(op, lba, count, out, corrupt_byte)) return false;
        if (!out.ok()) tell = fail_observer_;
    }
    if (tell) (*tell)(op, lba, count);
    return true;
}

// The first rule in order of addition that is ready wins, and later ones do not see the request. A
// skip of 2 with times of 1 lets two matching requests pass, fires on the third and is then spent.
// A negative times is never counted down and so has no limit.
bool FaultInjectStorage::match_locked(IoOp op, uint64_t lba, uint32_t count, IoResult& out, int64_t* corrupt_byte) {
    for (size_t i = 0; i < rules_.size(); i++) {
        Rule& r = rules_[i];
        if (r.op != op || r.times == 0) continue;
        // Flush has no range; others match when [lba, lba + count) meets [first, last].
        if (op != IoOp::kFlush && (lba > r.last_lba || (count && lba + count - 1 < r.first_lba))) continue;
        if (r.skip > 0) {
            // The skipped request is still offered to the rules after this one.
            --r.skip;
            continue;
        }
        if (r.times > 0) --r.times;
        ++fired_;
        ++rule_fired_[i];
        out = {r.status, r.extra_delay};
        if (corrupt_byte) *corrupt_byte = r.corrupt_byte;
        return true;
    }
    return false;
}

IoResult FaultInjectStorage::read(uint64_t lba, uint32_t count, void* buf) {
    IoResult f;
    int64_t corrupt = -1;
    if (match(IoOp::kRead, lba, count, f, &corrupt) && !f.ok()) return f;
    IoResult r = lower_->read(lba, count, buf);
    r.delay += f.delay;
    // The corruption is applied to the caller's buffer after a good read, so the medium keeps the
    // right data and a repeated read can succeed. The index counts bytes from the start of this
    // request; one beyond its end changes nothing.
    if (r.ok() && corrupt >= 0 && (uint64_t)corrupt < (uint64_t)count * block_size())
        static_cast<uint8_t*>(buf)[corrupt] ^= 0x5A;
    return r;
}

IoResult FaultInjectStorage::write(uint64_t lba, uint32_t count, const void* buf, bool fua) {
    IoResult f;
    // A failing rule returns before the lower layer is called, so an injected write fault leaves
    // the old contents in place.
    if (match(IoOp::kWrite, lba, count, f) && !f.ok()) return f;
    IoResult r = lower_->write(lba, count, buf, fua);
    r.delay += f.delay;
    return r;
}

IoResult FaultInjectStorage::flush() {
    IoResult f;
    if (match(IoOp::kFlush, 0, 0, f) && !f.ok()) return f;
    IoResult r = lower_->flush();
    r.delay += f.delay;
    // The observer is told once the lower flush has succeeded, and before the caller learns of it.
    // It is called on a copy, outside the lock.
    if (r.ok()) {
        std::shared_ptr<const std::function<void()>> tell;
        {
            std::lock_guard<std::mutex> g(mu_);
            tell = flushed_observer_;
        }
        if (tell) (*tell)();
    }
    return r;
}

IoResult FaultInjectStorage::trim(uint64_t lba, uint32_t count) {
    IoResult f;
    if (match(IoOp::kTrim, lba, count, f) && !f.ok()) return f;
    IoResult r = lower_->trim(lba, count);
    r.delay += f.delay;
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// WriteCheckStorage

void WriteCheckStorage::check_block(uint64_t lba, const uint8_t* data) {
    auto it = expect_.find(lba);
    if (it == expect_.end()) return;
    Expect& e = it->second;
    uint64_t h = block_hash(data, block_size());
    if (e.after_cut) {
        bool allowed = !e.stable_known ||
                       std::find(e.since_stable.begin(), e.since_stable.end(), h) != e.since_stable.end();
        if (!allowed) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "block %" PRIu64 ": after a power cut it holds none of the versions written since its "
                          "last flush or FUA write", lba);
            violations_.emplace_back(buf);
        }
        // What a read finds after the cut is on the medium: it is the stable version from now on.
        e.current = h;
        e.since_stable.assign(1, h);
        e.stable_known = true;
        e.after_cut = false;
    } else if (h != e.current) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "block %" PRIu64 ": read back differs from the last acknowledged write", lba);
        violations_.emplace_back(buf);
        e.current = h;  // report each loss once
    }
}

// A failed read checks nothing, as its buffer need not hold the block's data. The others are
// checked block by block under one lock.
IoResult WriteCheckStorage::read(uint64_t lba, uint32_t count, void* buf) {
    IoResult r = lower_->read(lba, count, buf);
    if (!r.ok()) return r;
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t i = 0; i < count; ++i) check_block(lba + i, static_cast<const uint8_t*>(buf) + size_t(i) * block_size());
    return r;
}

// Records h as the version that reads must now return. A stable write makes it the sole version
// that a power cut may leave; any other write adds it to the candidates.
void WriteCheckStorage::note_write_locked(uint64_t lba, uint64_t h, bool stable) {
    Expect& e = expect_[lba];
    e.after_cut = false;
    e.current = h;
    if (stable) {
        e.since_stable.assign(1, h);
        e.stable_known = true;
    } else {
        e.since_stable.push_back(h);
    }
}

IoResult WriteCheckStorage::write(uint64_t lba, uint32_t count, const void* buf, bool fua) {
    IoResult r = lower_->write(lba, count, buf, fua);
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.ok()) {
            expect_.erase(lba + i);  // a failed write leaves the block's contents unknown
            continue;
        }
        note_write_locked(lba + i, block_hash(static_cast<const uint8_t*>(buf) + size_t(i) * block_size(), block_size()),
                          fua);
    }
    return r;
}

IoResult WriteCheckStorage::flush() {
    IoResult r = lower_->flush();
    if (!r.ok()) return r;
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [lba, e] : expect_) {
        // A block not read since a power cut holds one of its versions since then, unknown which: a flush
        // keeps that one, whichever it is.
        if (e.after_cut) continue;
        // Of the versions written so far, the newest is now the only one that may appear after a
        // cut.
        e.since_stable.assign(1, e.current);
        e.stable_known = true;
    }
    return r;
}

IoResult WriteCheckStorage::trim(uint64_t lba, uint32_t count) {
    IoResult r = lower_->trim(lba, count);
    std::lock_guard<std::mutex> g(mu_);
    // Only blocks already tracked change their expectation: a trim may cover a whole medium, and a block
    // never written is not checked anyway.
    auto first = expect_.lower_bound(lba);
    auto last = expect_.lower_bound(lba + count);
    // As with a failed write, the blocks may hold either content, so nothing is expected of them
    // until they are written again.
    if (!r.ok()) {
        expect_.erase(first, last);
        return r;
    }
    std::vector<uint8_t> zeros(block_size(), 0);
    uint64_t hz = block_hash(zeros.data(), zeros.size());
    std::vector<uint64_t> lbas;
    for (auto it = first; it != last; ++it) lbas.push_back(it->first);
    // A trimmed block is expected to read as zeros. It is recorded as not stable, so until the
    // next flush a cut may also bring back the earlier data.
    for (uint64_t l : lbas) note_write_locked(l, hz, false);
    return r;
}

void WriteCheckStorage::power_cut() {
    lower_->power_cut();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [lba, e] : expect_) {
        // More than one candidate, or no known stable version, means that the next read decides
        // what survived. A block with a single stable version has no such choice and must read
        // back as exactly that.
        e.after_cut = !e.stable_known || e.since_stable.size() > 1;
        if (!e.after_cut) e.current = e.since_stable.front();
    }
}

std::vector<std::string> WriteCheckStorage::violations() const {
    std::lock_guard<std::mutex> g(mu_);
    return violations_;
}

// Reads back each tracked block and returns how many violations that added. The LBAs are collected
// first because read takes mu_ itself and holding it here would deadlock. A block whose read fails
// adds no violation.
size_t WriteCheckStorage::verify_all() {
    std::vector<uint64_t> lbas;
    size_t before;
    {
        std::lock_guard<std::mutex> g(mu_);
        before = violations_.size();
        for (auto& [lba, e] : expect_) lbas.push_back(lba);
    }
    std::vector<uint8_t> buf(block_size());
    for (uint64_t lba : lbas) read(lba, 1, buf.data());
    std::lock_guard<std::mutex> g(mu_);
    return violations_.size() - before;
}

// ---------------------------------------------------------------------------------------------------------
// A member's stack

// ---------------------------------------------------------------------------------------------------------
// PowerSupplyStorage

bool PowerSupplyStorage::trimmed_locked(uint64_t lba) const {
    for (const auto& t : trimmed_)
        if (lba >= t.first && lba < t.second) return true;
    return false;
}

// After fail() the medium below stays as the cut left it, and reads lay the later writes and trims
// over it from memory. written_ is asked first: a write that follows a trim leaves the trim's
// range in the list, and must win over it.
IoResult PowerSupplyStorage::read(uint64_t lba, uint32_t count, void* buf) {
    std::shared_lock<std::shared_mutex> g(mu_);
    IoResult r = lower_->read(lba, count, buf);
    if (!failed_ || !r.ok()) return r;
    const uint32_t bs = block_size();
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* out = static_cast<uint8_t*>(buf) + size_t(i) * bs;
        auto it = written_.find(lba + i);
        if (it != written_.end())
            std::memcpy(out, it->second.data(), bs);
        else if (trimmed_locked(lba + i))
            std::memset(out, 0, bs);
    }
    return r;
}

IoResult PowerSupplyStorage::write(uint64_t lba, uint32_t count, const void* buf, bool fua) {
    {
        // The shared lock is held across the lower write, so fail() waits for running requests,
        // and none can reach the medium after the cut. It has to be released before the exclusive
        // lock below, since a shared_mutex cannot be upgraded.
        std::shared_lock<std::shared_mutex> g(mu_);
        if (!failed_) return lower_->write(lba, count, buf, fua);
    }
    // The lower layer, which would otherwise check the range, is not asked on this path.
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    std::unique_lock<std::shared_mutex> g(mu_);
    const uint32_t bs = block_size();
    const uint8_t* data = static_cast<const uint8_t*>(buf);
    for (uint32_t i = 0; i < count; ++i) written_[lba + i].assign(data + size_t(i) * bs, data + size_t(i + 1) * bs);
    return {};
}

// After the failure a flush reports success without doing anything, just as writes still succeed
// although they go nowhere but memory.
IoResult PowerSupplyStorage::flush() {
    std::shared_lock<std::shared_mutex> g(mu_);
    return failed_ ? IoResult{} : lower_->flush();
}

IoResult PowerSupplyStorage::trim(uint64_t lba, uint32_t count) {
    {
        std::shared_lock<std::shared_mutex> g(mu_);
        if (!failed_) return lower_->trim(lba, count);
    }
    if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
    std::unique_lock<std::shared_mutex> g(mu_);
    // Earlier writes in the range have to go, or reads would prefer them to the trim recorded
    // next.
    written_.erase(written_.lower_bound(lba), written_.lower_bound(lba + count));
    trimmed_.push_back({lba, lba + count});
    return {};
}

void PowerSupplyStorage::power_cut() {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (!failed_) lower_->power_cut();
}

// The exclusive lock makes the cut a single point in time: requests before it went to the medium,
// and those after it stay in memory. A second call returns early, so the lower layers see one cut
// from here.
void PowerSupplyStorage::fail() {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (failed_) return;
    failed_ = true;
    lower_->power_cut();
}

bool PowerSupplyStorage::failed() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return failed_;
}

// Builds from the medium upwards: cache, faults, latency, checker, counter, supply, with the
// faults layer always present and the others by option. Pointers to layers are kept in the result
// so that a test can reach them directly. On an error the function returns early with `error` set
// and no top.
MemberStack build_member(const MemberOptions& opt) {
    MemberStack m;
    if (opt.image_path.empty()) {
        if (opt.block_size == 0 || opt.blocks == 0) {
            m.error = "a memory member needs a block size and a block count";
            return m;
        }
        m.media = std::make_shared<MemoryStorage>(opt.block_size, opt.blocks);
    } else {
        // With a block count the image must hold at least that many blocks, or may be created;
        // without one the geometry is taken from the existing file's size.
        std::shared_ptr<ImageFileStorage> f =
            opt.blocks ? std::make_shared<ImageFileStorage>(opt.image_path, opt.block_size, opt.blocks,
                                                            opt.create_image ? ImageFileStorage::Open::kCreate
                                                                             : ImageFileStorage::Open::kExisting)
                        : ImageFileStorage::open_existing(opt.image_path, opt.block_size);
        if (!f || !f->ok()) {
            m.error = f ? f->error() : "cannot open " + opt.image_path;
            return m;
        }
        m.media = f;
        m.image = f;
    }
    std::shared_ptr<Storage> top = m.media;
    if (opt.cache_blocks) {
        m.cache = std::make_shared<VolatileCacheStorage>(top, opt.cache_blocks, opt.seed, opt.cut);
        top = m.cache;
    }
    // Sits above the cache, so a request failed by a rule changes neither the cache nor the
    // medium. Write-backs from the cache pass below this layer and do not match its rules.
    m.faults = std::make_shared<FaultInjectStorage>(top);
    top = m.faults;
    const LatencyStorage::Profile& p = opt.latency;
    // A split always adds the latency layer; without one it is added when at least one cost is not
    // zero. The seed is altered so that the jitter does not repeat the random sequence of the
    // cache's tearing.
    if (opt.latency_split_lba != 0)
        top = std::make_shared<LatencyStorage>(top, p, opt.latency_split_lba, opt.latency_above, opt.seed ^ 0x5EED,
                                               opt.clock);
    else if (p.read_base || p.read_per_block || p.write_base || p.write_per_block || p.flush || p.trim || p.jitter ||
             p.bytes_per_second)
        top = std::make_shared<LatencyStorage>(top, p, opt.seed ^ 0x5EED, opt.clock);
    // Above faults and latency, so it sees what the user of the stack sees: an injected corruption
    // shows up as a violation, and an injected write error makes it forget the block.
    if (opt.checker) {
        m.checker = std::make_shared<WriteCheckStorage>(top);
        top = m.checker;
    }
    // Above the checker, so the reads of verify_all are not counted.
    if (opt.counter) {
        m.counter = std::make_shared<CountingStorage>(top);
        top = m.counter;
    }
    if (opt.supply) {
        m.supply = std::make_shared<PowerSupplyStorage>(top);
        top = m.supply;
    }
    m.top = top;
    return m;
}

}  // namespace sim
