// Simulated physical memory. Physical page numbers come from a seeded permutation-like generator so that
// consecutive host pages land on unrelated physical pages; a driver that assumes contiguity where it was
// not granted reads or writes the wrong page instead of working by accident.
#include "adaptive_mutex.h"
#include "physmem.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace sim {

namespace {

// The header keeps the class free of data members (it is shared with product-side declarations), so the
// state of every instance lives here, keyed by the instance's address.
struct State {
    // Shared by every DMA and address translation, from every processor at once; taken alone to change
    // the map. The faults have a lock of their own, since a refused DMA records one under the shared lock.
    mutable SpinSharedMutex mu;
    mutable std::mutex faults_mu;
    uint64_t seed = 0;
    uint64_t rng = 0;
    std::unordered_map<uintptr_t, uint64_t> v2p;   // host page number -> physical page number
    std::unordered_map<uint64_t, uintptr_t> p2v;   // physical page number -> host page number
    std::vector<std::string> faults;
    static constexpr size_t kMaxFaults = 4096;     // bounded: a runaway device must not eat the host

    // Shared-file mode: [file_low, file_bytes) of the file at file_base is physical memory.
    uint8_t* file_base = nullptr;
    std::atomic<bool> attached{false};  // file_base set: asked on every request, without the lock
    uint64_t file_bytes = 0, file_low = 0;
    std::map<uint64_t, uint64_t> file_free;        // offset -> bytes of a free run
    std::map<uint64_t, uint64_t> file_used;        // offset -> bytes of an allocated block
    uint64_t file_allocated = 0;
    std::vector<std::pair<uintptr_t, uintptr_t>> detached;  // host ranges of files no longer attached
    std::map<uintptr_t, std::pair<size_t, uint64_t>> aliases;  // host start -> bytes, file offset

    bool file_mode() const { return file_base != nullptr; }
    bool inside(uintptr_t va, size_t bytes) const {
        uintptr_t b = reinterpret_cast<uintptr_t>(file_base);
        return file_mode() && va >= b + file_low && bytes <= file_bytes && va - b <= file_bytes - bytes;
    }
    // File offset of [va, va + bytes) through the file itself or one alias of it; false when outside both.
    bool file_offset(uintptr_t va, size_t bytes, uint64_t& offset) const {
        if (inside(va, bytes)) {
            offset = va - reinterpret_cast<uintptr_t>(file_base);
            return true;
        }
        auto it = aliases.upper_bound(va);
        if (!file_mode() || it == aliases.begin()) return false;
        --it;
        uintptr_t into = va - it->first;
        if (bytes > it->second.first || into > it->second.first - bytes) return false;
        offset = it->second.second + into;
        return true;
    }
    bool pa_inside(uint64_t pa, size_t bytes) const {
        return pa >= file_low && bytes <= file_bytes && pa <= file_bytes - bytes;
    }

    void record(std::string f) {
        std::fprintf(stderr, "physmem: %s\n", f.c_str());
        std::lock_guard<std::mutex> g(faults_mu);
        if (faults.size() < kMaxFaults) faults.push_back(std::move(f));
    }

    // splitmix64: cheap, full-period, and the same seed gives the same sequence.
    uint64_t next() {
        uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A fresh physical page number: never 0 (physical address 0 means "no address"), kept below 2^36
    // pages (a 48-bit physical space) so addresses stay plausible, and never one already in use.
    uint64_t fresh_ppn() {
        for (;;) {
            uint64_t ppn = (next() & ((1ull << 36) - 1));
            if (ppn == 0 || p2v.count(ppn)) continue;
            return ppn;
        }
    }
};

std::mutex g_registry_mu;
std::unordered_map<const PhysMem*, std::unique_ptr<State>> g_registry;

State& registry_state(const PhysMem* pm) {
    std::lock_guard<std::mutex> g(g_registry_mu);
    auto& s = g_registry[pm];
    if (!s) s = std::make_unique<State>();
    return *s;
}

State& state_of(const PhysMem* pm) {
    // The shared instance is on every DMA's path: skip the registry for it.
    static const PhysMem* shared = &PhysMem::instance();
    static State& shared_state = registry_state(shared);
    return pm == shared ? shared_state : registry_state(pm);
}

constexpr uintptr_t kPageMask = PhysMem::kPageSize - 1;

// First and last virtual page number of a non-empty range.
std::pair<uintptr_t, uintptr_t> page_span(const void* va, size_t bytes) {
    uintptr_t start = reinterpret_cast<uintptr_t>(va);
    return {start / PhysMem::kPageSize, (start + bytes - 1) / PhysMem::kPageSize};
}

}  // namespace

PhysMem& PhysMem::instance() {
    static PhysMem* pm = new PhysMem();  // never destroyed: device threads may outlive static teardown
    return *pm;
}

void PhysMem::reset(uint64_t seed) {
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    s.seed = seed;
    s.rng = seed;
    s.v2p.clear();
    s.p2v.clear();
    std::lock_guard<std::mutex> f(s.faults_mu);
    s.faults.clear();
}

void PhysMem::map(const void* va, size_t bytes) {
    if (bytes == 0) return;
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    if (s.file_mode()) return;  // the file's pages are mapped as they are; others are not device memory
    auto [first, last] = page_span(va, bytes);
    for (uintptr_t vpn = first; vpn <= last; ++vpn) {
        if (s.v2p.count(vpn)) continue;
        uint64_t ppn = s.fresh_ppn();
        s.v2p[vpn] = ppn;
        s.p2v[ppn] = vpn;
    }
}

bool PhysMem::map_contiguous(const void* va, size_t bytes) { return map_contiguous_below(va, bytes, 1ull << 48); }

bool PhysMem::map_contiguous_below(const void* va, size_t bytes, uint64_t limit) {
    if (bytes == 0) return true;
    uint64_t limit_pages = limit / kPageSize;
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    if (s.file_mode()) {
        uint64_t offset = 0;
        if (s.file_offset(reinterpret_cast<uintptr_t>(va), bytes, offset)) return true;
        char buf[128];
        std::snprintf(buf, sizeof buf, "contiguous memory at %p length %zu lies outside the shared RAM file", va, bytes);
        s.record(buf);
        return false;
    }
    auto [first, last] = page_span(va, bytes);
    uint64_t count = last - first + 1;
    for (uintptr_t vpn = first; vpn <= last; ++vpn)
        if (s.v2p.count(vpn)) return false;
    // Pick a random start whose whole run is free; the space is sparse, so a few tries are enough.
    uint64_t base = 0;
    bool found = false;
    for (int tries = 0; tries < 1024 && !found; ++tries) {
        base = s.fresh_ppn();
        if (limit_pages < (1ull << 36)) base %= limit_pages;
        if (base == 0 || base + count >= (1ull << 36) || base + count > limit_pages) continue;
        found = true;
        for (uint64_t i = 0; i < count && found; ++i) found = !s.p2v.count(base + i);
    }
    if (!found) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "no free run of %" PRIu64 " physical pages", count);
        s.record(buf);
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        s.v2p[first + i] = base + i;
        s.p2v[base + i] = first + i;
    }
    return true;
}

void PhysMem::alias(const void* va, const void* of, size_t bytes) {
    if (bytes == 0) return;
    {
        State& s = state_of(this);
        std::unique_lock<SpinSharedMutex> g(s.mu);
        if (s.file_mode()) {
            uintptr_t target = reinterpret_cast<uintptr_t>(of);
            if (s.inside(target, bytes))
                s.aliases[reinterpret_cast<uintptr_t>(va)] = {bytes, target - reinterpret_cast<uintptr_t>(s.file_base)};
            return;
        }
    }
    map(va, bytes);
}

void PhysMem::unmap(const void* va, size_t bytes) {
    if (bytes == 0) return;
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    if (s.file_mode()) {
        s.aliases.erase(reinterpret_cast<uintptr_t>(va));
        return;
    }
    auto [first, last] = page_span(va, bytes);
    for (uintptr_t vpn = first; vpn <= last; ++vpn) {
        auto it = s.v2p.find(vpn);
        if (it == s.v2p.end()) continue;
        s.p2v.erase(it->second);
        s.v2p.erase(it);
    }
}

uint64_t PhysMem::phys(const void* va) {
    State& s = state_of(this);
    std::shared_lock<SpinSharedMutex> g(s.mu);
    uintptr_t a = reinterpret_cast<uintptr_t>(va);
    if (s.file_mode()) {
        uint64_t offset = 0;
        if (s.file_offset(a, 1, offset)) return offset;
        char buf[128];
        std::snprintf(buf, sizeof buf, "phys() of %#" PRIxPTR ", outside the shared RAM file", a);
        s.record(buf);
        return 0;
    }
    auto it = s.v2p.find(a / kPageSize);
    if (it == s.v2p.end()) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "phys() of unmapped address %#" PRIxPTR, a);
        s.record(buf);
        return 0;
    }
    return it->second * kPageSize + (a & kPageMask);
}

void* PhysMem::virt(uint64_t pa) {
    State& s = state_of(this);
    std::shared_lock<SpinSharedMutex> g(s.mu);
    if (s.file_mode()) return s.pa_inside(pa, 1) ? s.file_base + pa : nullptr;
    auto it = s.p2v.find(pa / kPageSize);
    if (it == s.p2v.end()) return nullptr;
    return reinterpret_cast<void*>(it->second * kPageSize + (pa & kPageMask));
}

namespace {

// Translates every page of [pa, pa + bytes) first, so that a refused access touches no byte at all.
bool translate_all(State& s, uint64_t pa, size_t bytes, const char* what,
                   std::vector<std::pair<uint8_t*, size_t>>& out) {
    if (bytes == 0) return true;
    if (s.file_mode()) {
        if (s.pa_inside(pa, bytes)) {
            out.emplace_back(s.file_base + pa, bytes);
            return true;
        }
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s at %#" PRIx64 " length %zu outside the shared RAM file", what, pa, bytes);
        s.record(buf);
        return false;
    }
    if (pa + bytes < pa) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s at %#" PRIx64 " length %zu wraps the address space", what, pa, bytes);
        s.record(buf);
        return false;
    }
    uint64_t cur = pa;
    size_t left = bytes;
    while (left > 0) {
        size_t in_page = static_cast<size_t>(PhysMem::kPageSize - (cur & kPageMask));
        size_t n = left < in_page ? left : in_page;
        auto it = s.p2v.find(cur / PhysMem::kPageSize);
        if (it == s.p2v.end()) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "%s of unmapped physical address %#" PRIx64 " (access %#" PRIx64
                          " length %zu)", what, cur, pa, bytes);
            s.record(buf);
            return false;
        }
        out.emplace_back(reinterpret_cast<uint8_t*>(it->second * PhysMem::kPageSize + (cur & kPageMask)), n);
        cur += n;
        left -= n;
    }
    return true;
}

}  // namespace

bool PhysMem::dma_read(uint64_t pa, void* dst, size_t bytes) {
    State& s = state_of(this);
    std::shared_lock<SpinSharedMutex> g(s.mu);
    std::vector<std::pair<uint8_t*, size_t>> pieces;
    if (!translate_all(s, pa, bytes, "DMA read", pieces)) return false;
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (auto& [p, n] : pieces) {
        std::memcpy(d, p, n);
        d += n;
    }
    return true;
}

bool PhysMem::dma_write(uint64_t pa, const void* src, size_t bytes) {
    State& s = state_of(this);
    std::shared_lock<SpinSharedMutex> g(s.mu);
    std::vector<std::pair<uint8_t*, size_t>> pieces;
    if (!translate_all(s, pa, bytes, "DMA write", pieces)) return false;
    const uint8_t* p0 = static_cast<const uint8_t*>(src);
    for (auto& [p, n] : pieces) {
        std::memcpy(p, p0, n);
        p0 += n;
    }
    return true;
}

std::vector<std::string> PhysMem::faults() const {
    State& s = state_of(this);
    std::lock_guard<std::mutex> g(s.faults_mu);
    return s.faults;
}

void PhysMem::clear_faults() {
    State& s = state_of(this);
    std::lock_guard<std::mutex> g(s.faults_mu);
    s.faults.clear();
}

void PhysMem::attach_file(void* base, uint64_t bytes, uint64_t reserved_low) {
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    s.file_base = static_cast<uint8_t*>(base);
    s.attached = true;
    s.file_bytes = bytes & ~kPageMask;
    s.file_low = (reserved_low + kPageMask) & ~kPageMask;
    s.file_free.clear();
    s.file_used.clear();
    s.aliases.clear();
    s.file_allocated = 0;
    if (s.file_bytes > s.file_low) s.file_free[s.file_low] = s.file_bytes - s.file_low;
}

void PhysMem::detach_file() {
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    if (!s.file_mode()) return;
    uintptr_t b = reinterpret_cast<uintptr_t>(s.file_base);
    s.detached.emplace_back(b, b + s.file_bytes);
    s.file_base = nullptr;
    s.attached = false;
    s.file_bytes = s.file_low = s.file_allocated = 0;
    s.file_free.clear();
    s.file_used.clear();
    s.aliases.clear();
}

bool PhysMem::file_attached() const {
    return state_of(this).attached;
}

bool PhysMem::in_file(const void* va, size_t bytes) const {
    State& s = state_of(this);
    std::shared_lock<SpinSharedMutex> g(s.mu);
    uint64_t offset = 0;
    return s.file_offset(reinterpret_cast<uintptr_t>(va), bytes == 0 ? 1 : bytes, offset);
}

void* PhysMem::allocate(size_t bytes) {
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    if (!s.file_mode()) return nullptr;
    uint64_t n = (uint64_t(bytes == 0 ? 1 : bytes) + kPageMask) & ~uint64_t(kPageMask);
    for (auto it = s.file_free.begin(); it != s.file_free.end(); ++it) {
        if (it->second < n) continue;
        uint64_t off = it->first, left = it->second - n;
        s.file_free.erase(it);
        if (left) s.file_free[off + n] = left;
        s.file_used[off] = n;
        s.file_allocated += n;
        std::memset(s.file_base + off, 0, n);
        return s.file_base + off;
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "the shared RAM file has no free run of %" PRIu64 " bytes", n);
    s.record(buf);
    return nullptr;
}

bool PhysMem::release(void* p) {
    State& s = state_of(this);
    std::unique_lock<SpinSharedMutex> g(s.mu);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (auto& [lo, hi] : s.detached)
        if (a >= lo && a < hi) return true;
    if (!s.file_mode() || !s.inside(a, 1)) return false;
    uint64_t off = a - reinterpret_cast<uintptr_t>(s.file_base);
    auto it = s.file_used.find(off);
    if (it == s.file_used.end()) return false;
    uint64_t n = it->second;
    s.file_used.erase(it);
    s.file_allocated -= n;
    // Merge with the free neighbours so that large blocks stay possible.
    auto next = s.file_free.find(off + n);
    if (next != s.file_free.end()) {
        n += next->second;
        s.file_free.erase(next);
    }
    auto prev = s.file_free.lower_bound(off);
    if (prev != s.file_free.begin()) {
        --prev;
        if (prev->first + prev->second == off) {
            prev->second += n;
            return true;
        }
    }
    s.file_free[off] = n;
    return true;
}

size_t PhysMem::file_bytes_allocated() const {
    State& s = state_of(this);
    std::shared_lock<SpinSharedMutex> g(s.mu);
    return size_t(s.file_allocated);
}

size_t PhysMem::mapped_pages() const {
    State& s = state_of(this);
    std::shared_lock<SpinSharedMutex> g(s.mu);
    return s.v2p.size();
}

}  // namespace sim
