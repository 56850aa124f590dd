// Simulated physical memory. Physical page numbers come from a seeded permutation-like generator so that
// consecutive host pages land on unrelated physical pages; a driver that assumes contiguity where it was
// not granted reads or writes the wrong page instead of working by accident.
#include "physmem.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace sim {

namespace {

// The header keeps the class free of data members (it is shared with product-side declarations), so the
// state of every instance lives here, keyed by the instance's address.
struct State {
    mutable std::mutex mu;
    uint64_t seed = 0;
    uint64_t rng = 0;
    std::unordered_map<uintptr_t, uint64_t> v2p;   // host page number -> physical page number
    std::unordered_map<uint64_t, uintptr_t> p2v;   // physical page number -> host page number
    std::vector<std::string> faults;
    static constexpr size_t kMaxFaults = 4096;     // bounded: a runaway device must not eat the host

    void record(std::string f) {
        std::fprintf(stderr, "physmem: %s\n", f.c_str());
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
    std::lock_guard<std::mutex> g(s.mu);
    s.seed = seed;
    s.rng = seed;
    s.v2p.clear();
    s.p2v.clear();
    s.faults.clear();
}

void PhysMem::map(const void* va, size_t bytes) {
    if (bytes == 0) return;
    State& s = state_of(this);
    std::lock_guard<std::mutex> g(s.mu);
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
    std::lock_guard<std::mutex> g(s.mu);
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

void PhysMem::unmap(const void* va, size_t bytes) {
    if (bytes == 0) return;
    State& s = state_of(this);
    std::lock_guard<std::mutex> g(s.mu);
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
    std::lock_guard<std::mutex> g(s.mu);
    uintptr_t a = reinterpret_cast<uintptr_t>(va);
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
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.p2v.find(pa / kPageSize);
    if (it == s.p2v.end()) return nullptr;
    return reinterpret_cast<void*>(it->second * kPageSize + (pa & kPageMask));
}

namespace {

// Translates every page of [pa, pa + bytes) first, so that a refused access touches no byte at all.
bool translate_all(State& s, uint64_t pa, size_t bytes, const char* what,
                   std::vector<std::pair<uint8_t*, size_t>>& out) {
    if (bytes == 0) return true;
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
    std::lock_guard<std::mutex> g(s.mu);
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
    std::lock_guard<std::mutex> g(s.mu);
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
    std::lock_guard<std::mutex> g(s.mu);
    return s.faults;
}

void PhysMem::clear_faults() {
    State& s = state_of(this);
    std::lock_guard<std::mutex> g(s.mu);
    s.faults.clear();
}

size_t PhysMem::mapped_pages() const {
    State& s = state_of(this);
    std::lock_guard<std::mutex> g(s.mu);
    return s.v2p.size();
}

}  // namespace sim
