// Simulated physical memory. Physical page numbers come from a seeded permutation-like generator so that
// consecutive host pages land on unrelated physical pages; a driver that assumes contiguity where it was
// not granted reads or writes the wrong page instead of working by accident.
#include "adaptive_mutex.h"
#include "physmem.h"
#include "simkernel.h"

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
#include <vector>

namespace sim {

namespace {

constexpr uint64_t kPage = PhysMem::kPageSize;
constexpr uintptr_t kPageMask = kPage - 1;
constexpr uint64_t kPpnLimit = 1ull << 36;  // a 48-bit physical space

// Both maps are striped by page number, each stripe with its own lock: every processor maps, unmaps and
// DMAs at once, mostly to pages of its own. One bit per stripe in a 64-bit mask (see PhysLocks).
constexpr size_t kStripes = 64;
// Parked pages a host stripe keeps at most; past that a page given up is forgotten as by unmap.
constexpr size_t kMaxParkedPerStripe = 1024;

// The stripe of a page number: mixed, since the low bits alone are alike across threads whose allocator
// arenas lay out their blocks alike; consecutive pages still spread over the stripes.
constexpr size_t stripe_of(uint64_t page) { return size_t((page * 0x9E3779B97F4A7C15ull) >> 58); }
static_assert(kStripes == 64, "stripe_of keeps six bits");

// A host page mapped (live) or parked: a parked page keeps its physical number, reserved, for a later map
// of the same host page, but DMA to it and phys() of it fail as if it were unmapped.
// A page mapped by several owners at once (a pool block and a request's buffer on one page, say) stays
// mapped until the last of them lets go.
struct HostPage {
    uint64_t ppn;
    bool live;
    uint32_t holders;  // maps not yet undone; 0 while parked
};
struct PhysPage {
    uintptr_t vpn;
    bool live;
};

// Page number -> V, open addressing with linear probing: no allocation per page and one cache line for
// most lookups, since every request maps, unmaps and translates pages.
template <typename V>
class PageTable {
public:
    PageTable() : slots_(kInitialSlots) {}
    V* find(uint64_t key) {
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == kEmpty) return nullptr;
        }
    }
    bool count(uint64_t key) { return find(key) != nullptr; }
    // The entry of key, made from `value` when absent (then second is true). Earlier pointers into the
    // table may be stale after it.
    std::pair<V*, bool> try_emplace(uint64_t key, V value) {
        if ((size_ + 1) * kMaxLoadDivisor > slots_.size()) grow();
        for (size_t i = home(key);; i = (i + 1) & mask()) {
            if (slots_[i].key == key) return {&slots_[i].value, false};
            if (slots_[i].key == kEmpty) {
                slots_[i] = Slot{key, value};
                ++size_;
                return {&slots_[i].value, true};
            }
        }
    }
    void erase(uint64_t key) {
        size_t hole = home(key);
        for (;; hole = (hole + 1) & mask()) {
            if (slots_[hole].key == key) break;
            if (slots_[hole].key == kEmpty) return;
        }
        // Backward shift: a later entry of the run moves into the hole when the hole lies between its
        // home and its slot, so that every probe still finds it.
        for (size_t j = (hole + 1) & mask(); slots_[j].key != kEmpty; j = (j + 1) & mask()) {
            if (((j - home(slots_[j].key)) & mask()) >= ((j - hole) & mask())) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole].key = kEmpty;
        --size_;
    }
    void clear() {
        slots_.assign(kInitialSlots, Slot{});
        bits_ = kInitialBits;
        size_ = 0;
    }
    size_t size() const { return size_; }

private:
    static constexpr uint64_t kEmpty = ~0ull;  // no page number: host and physical ones are far smaller
    static constexpr unsigned kInitialBits = 6;
    static constexpr size_t kInitialSlots = size_t(1) << kInitialBits;
    static constexpr size_t kMaxLoadDivisor = 2;  // at most half full
    struct Slot {
        uint64_t key = kEmpty;
        V value{};
    };

    size_t mask() const { return slots_.size() - 1; }
    // Another multiplier than stripe_of's: a stripe's keys share that one's top bits.
    size_t home(uint64_t key) const { return static_cast<size_t>((key * 0xD6E8FEB86659FD93ull) >> (64 - bits_)); }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        ++bits_;
        size_ = 0;
        for (const Slot& s : old)
            if (s.key != kEmpty) try_emplace(s.key, s.value);
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    unsigned bits_ = kInitialBits;  // log2 of the slots
};

struct alignas(64) HostStripe {
    SpinSharedMutex mu;
    PageTable<HostPage> pages;  // host page number -> physical page
    size_t parked = 0;
};
struct alignas(64) PhysStripe {
    SpinSharedMutex mu;
    PageTable<PhysPage> pages;  // physical page number -> host page
};

// The header keeps the class free of data members (it is shared with product-side declarations), so the
// state of every instance lives here, keyed by the instance's address.
//
// Locks: a host stripe before a physical one, physical stripes in ascending order, never a host stripe
// while a physical one is held. A single page's change takes its host stripe and then its physical
// stripe; a DMA takes the physical stripes of its pages shared for the whole copy (an unmap waits for
// it); what changes the whole state (reset, contiguous runs, the shared file, aliases) takes them all.
// The shared-file fields below change only with every stripe held, so any one stripe guards a reader.
struct State {
    HostStripe host[kStripes];
    PhysStripe phys[kStripes];
    mutable std::mutex faults_mu;  // a refused DMA records its fault under the stripes' shared locks
    uint64_t seed = 0;
    std::vector<std::string> faults;
    static constexpr size_t kMaxFaults = 4096;     // bounded: a runaway device must not eat the host
    // Drawn by every processor that maps a fresh page: apart from what every request reads below.
    alignas(64) std::atomic<uint64_t> rng{0};

    // Shared-file mode: [file_low, file_bytes) of the file at file_base is physical memory.
    alignas(64) uint8_t* file_base = nullptr;
    std::atomic<bool> attached{false};      // file_base set: asked on every request, without a lock
    std::atomic<bool> ever_attached{false}; // release() of a block needs a look only once a file was
    uint64_t file_bytes = 0, file_low = 0;
    std::map<uint64_t, uint64_t> file_free;        // offset -> bytes of a free run
    std::map<uint64_t, uint64_t> file_used;        // offset -> bytes of an allocated block
    uint64_t file_allocated = 0;
    std::vector<std::pair<uintptr_t, uintptr_t>> detached;  // host ranges of files no longer attached
    std::map<uintptr_t, std::pair<size_t, uint64_t>> aliases;  // host start -> bytes, file offset

    HostStripe& host_of(uintptr_t vpn) { return host[stripe_of(vpn)]; }
    PhysStripe& phys_of(uint64_t ppn) { return phys[stripe_of(ppn)]; }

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

    // splitmix64: cheap, full-period, and the same seed gives the same sequence (in the order of the
    // draws, which the deterministic machine keeps).
    uint64_t next() {
        uint64_t z = rng.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // A fresh physical page number for host page vpn, claimed: never 0 (physical address 0 means "no
    // address"), below kPpnLimit so addresses stay plausible, and never one in use or parked. The caller
    // holds vpn's host stripe.
    uint64_t claim_ppn(uintptr_t vpn) {
        for (;;) {
            uint64_t ppn = next() & (kPpnLimit - 1);
            if (ppn == 0) continue;
            PhysStripe& p = phys_of(ppn);
            std::lock_guard<SpinSharedMutex> g(p.mu);
            if (p.pages.try_emplace(ppn, PhysPage{vpn, true}).second) return ppn;
        }
    }
    // The same draw with every stripe held (the whole-state path); the caller claims the number.
    uint64_t fresh_ppn_held() {
        for (;;) {
            uint64_t ppn = next() & (kPpnLimit - 1);
            if (ppn == 0 || phys_of(ppn).pages.count(ppn)) continue;
            return ppn;
        }
    }
    bool ppn_taken_held(uint64_t ppn) { return phys_of(ppn).pages.count(ppn) != 0; }

    // Drops host page vpn (live or parked) with every stripe or its host stripe held.
    void forget(HostStripe& h, uintptr_t vpn, bool phys_held) {
        HostPage page = *h.pages.find(vpn);
        uint64_t ppn = page.ppn;
        if (!page.live) --h.parked;
        h.pages.erase(vpn);
        PhysStripe& p = phys_of(ppn);
        if (phys_held) {
            p.pages.erase(ppn);
            return;
        }
        std::lock_guard<SpinSharedMutex> g(p.mu);
        p.pages.erase(ppn);
    }
};

// Every stripe held alone: host stripes first, then physical ones, each in ascending order.
class WholeLock {
public:
    explicit WholeLock(State& s) : s_(s) {
        for (HostStripe& h : s_.host) h.mu.lock();
        for (PhysStripe& p : s_.phys) p.mu.lock();
    }
    ~WholeLock() {
        for (PhysStripe& p : s_.phys) p.mu.unlock();
        for (HostStripe& h : s_.host) h.mu.unlock();
    }
    WholeLock(const WholeLock&) = delete;
    WholeLock& operator=(const WholeLock&) = delete;

private:
    State& s_;
};

// The physical stripes of a DMA's pages, held shared in ascending order for the whole access.
class PhysLocks {
public:
    PhysLocks(State& s, uint64_t first_ppn, uint64_t last_ppn) : s_(s) {
        if (last_ppn - first_ppn >= kStripes - 1) {
            mask_ = ~0ull;
        } else {
            for (uint64_t ppn = first_ppn; ppn <= last_ppn; ++ppn) mask_ |= 1ull << stripe_of(ppn);
        }
        for (uint64_t m = mask_; m != 0; m &= m - 1) s_.phys[__builtin_ctzll(m)].mu.lock_shared();
    }
    ~PhysLocks() {
        for (uint64_t m = mask_; m != 0; m &= m - 1) s_.phys[__builtin_ctzll(m)].mu.unlock_shared();
    }
    PhysLocks(const PhysLocks&) = delete;
    PhysLocks& operator=(const PhysLocks&) = delete;

private:
    State& s_;
    uint64_t mask_ = 0;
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

// First and last virtual page number of a non-empty range.
std::pair<uintptr_t, uintptr_t> page_span(const void* va, size_t bytes) {
    uintptr_t start = reinterpret_cast<uintptr_t>(va);
    return {start / kPage, (start + bytes - 1) / kPage};
}

}  // namespace

PhysMem& PhysMem::instance() {
    static PhysMem* pm = new PhysMem();  // never destroyed: device threads may outlive static teardown
    return *pm;
}

void PhysMem::reset(uint64_t seed) {
    State& s = state_of(this);
    WholeLock g(s);
    s.seed = seed;
    s.rng.store(seed, std::memory_order_relaxed);
    for (HostStripe& h : s.host) {
        h.pages.clear();
        h.parked = 0;
    }
    for (PhysStripe& p : s.phys) p.pages.clear();
    std::lock_guard<std::mutex> f(s.faults_mu);
    s.faults.clear();
}

void PhysMem::map(const void* va, size_t bytes) {
    if (bytes == 0) return;
    State& s = state_of(this);
    auto [first, last] = page_span(va, bytes);
    for (uintptr_t vpn = first; vpn <= last; ++vpn) {
        HostStripe& h = s.host_of(vpn);
        std::lock_guard<SpinSharedMutex> g(h.mu);
        if (s.file_mode()) return;  // the file's pages are mapped as they are; others are not device memory
        auto [page, fresh] = h.pages.try_emplace(vpn, HostPage{0, false, 0});
        if (fresh) {
            *page = HostPage{s.claim_ppn(vpn), true, 1};
        } else if (page->live) {
            ++page->holders;
        } else {
            // Parked: back with the number it had, which stayed reserved meanwhile.
            PhysStripe& p = s.phys_of(page->ppn);
            std::lock_guard<SpinSharedMutex> pg(p.mu);
            p.pages.find(page->ppn)->live = true;
            page->live = true;
            page->holders = 1;
            --h.parked;
        }
    }
}

bool PhysMem::map_contiguous(const void* va, size_t bytes) { return map_contiguous_below(va, bytes, 1ull << 48); }

bool PhysMem::map_contiguous_below(const void* va, size_t bytes, uint64_t limit) {
    if (bytes == 0) return true;
    uint64_t limit_pages = limit / kPageSize;
    State& s = state_of(this);
    WholeLock g(s);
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
    for (uintptr_t vpn = first; vpn <= last; ++vpn) {
        HostPage* page = s.host_of(vpn).pages.find(vpn);
        if (page != nullptr && page->live) return false;
    }
    // Pick a random start whose whole run is free; the space is sparse, so a few tries are enough.
    uint64_t base = 0;
    bool found = false;
    for (int tries = 0; tries < 1024 && !found; ++tries) {
        base = s.fresh_ppn_held();
        if (limit_pages < kPpnLimit) base %= limit_pages;
        if (base == 0 || base + count >= kPpnLimit || base + count > limit_pages) continue;
        found = true;
        for (uint64_t i = 0; i < count && found; ++i) found = !s.ppn_taken_held(base + i);
    }
    if (!found) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "no free run of %" PRIu64 " physical pages", count);
        s.record(buf);
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        HostStripe& h = s.host_of(first + i);
        if (h.pages.count(first + i)) s.forget(h, first + i, true);  // a parked number gives way to the run
        h.pages.try_emplace(first + i, HostPage{base + i, true, 1});
        s.phys_of(base + i).pages.try_emplace(base + i, PhysPage{first + i, true});
    }
    return true;
}

void PhysMem::alias(const void* va, const void* of, size_t bytes) {
    if (bytes == 0) return;
    State& s = state_of(this);
    if (s.attached.load(std::memory_order_acquire)) {
        WholeLock g(s);
        if (s.file_mode()) {
            uintptr_t target = reinterpret_cast<uintptr_t>(of);
            if (s.inside(target, bytes))
                s.aliases[reinterpret_cast<uintptr_t>(va)] = {bytes, target - reinterpret_cast<uintptr_t>(s.file_base)};
            return;
        }
    }
    map(va, bytes);
}

namespace {

// Unmaps (park == false) or parks the pages of [va, va + bytes); false when in shared-file mode, where
// the caller drops an alias instead.
bool give_up_pages(State& s, const void* va, size_t bytes, bool park) {
    auto [first, last] = page_span(va, bytes);
    for (uintptr_t vpn = first; vpn <= last; ++vpn) {
        HostStripe& h = s.host_of(vpn);
        std::lock_guard<SpinSharedMutex> g(h.mu);
        if (s.file_mode()) return false;
        HostPage* page = h.pages.find(vpn);
        if (page == nullptr) continue;
        if (page->live && --page->holders != 0) continue;  // another owner still maps it
        if (!park || (page->live && h.parked >= kMaxParkedPerStripe)) {
            s.forget(h, vpn, false);
            continue;
        }
        if (!page->live) continue;
        PhysStripe& p = s.phys_of(page->ppn);
        std::lock_guard<SpinSharedMutex> pg(p.mu);
        p.pages.find(page->ppn)->live = false;
        page->live = false;
        ++h.parked;
    }
    return true;
}

}  // namespace

namespace {

// The pages of [va, va + bytes) given up (parked: their numbers kept for the next map), or the alias at va.
void forget(State& s, const void* va, size_t bytes, bool park) {
    if (bytes == 0) return;
    if (give_up_pages(s, va, bytes, park)) return;
    WholeLock g(s);
    s.aliases.erase(reinterpret_cast<uintptr_t>(va));
}

}  // namespace

void PhysMem::unmap(const void* va, size_t bytes) { forget(state_of(this), va, bytes, false); }

void PhysMem::park(const void* va, size_t bytes) { forget(state_of(this), va, bytes, true); }

namespace {

// A physical address asked of memory the port does not know is the driver's fault (a device would move
// data to or from the wrong place): a rule violation beside the recorded fault.
uint64_t refuse_phys(State& s, const char* text) {
    s.record(text);
    report_violation(Rule::UnmappedMemory, text);
    return 0;
}

}  // namespace

uint64_t PhysMem::phys(const void* va) {
    State& s = state_of(this);
    uintptr_t a = reinterpret_cast<uintptr_t>(va);
    HostStripe& h = s.host_of(a / kPageSize);
    char buf[128];
    {
        std::shared_lock<SpinSharedMutex> g(h.mu);
        if (s.file_mode()) {
            uint64_t offset = 0;
            if (s.file_offset(a, 1, offset)) return offset;
            std::snprintf(buf, sizeof buf, "phys() of %#" PRIxPTR ", outside the shared RAM file", a);
        } else {
            const HostPage* page = h.pages.find(a / kPageSize);
            if (page != nullptr && page->live) return page->ppn * kPageSize + (a & kPageMask);
            std::snprintf(buf, sizeof buf, "phys() of unmapped address %#" PRIxPTR, a);
        }
    }
    return refuse_phys(s, buf);
}

void* PhysMem::virt(uint64_t pa) {
    State& s = state_of(this);
    PhysStripe& p = s.phys_of(pa / kPageSize);
    std::shared_lock<SpinSharedMutex> g(p.mu);
    if (s.file_mode()) return s.pa_inside(pa, 1) ? s.file_base + pa : nullptr;
    const PhysPage* page = p.pages.find(pa / kPageSize);
    if (page == nullptr || !page->live) return nullptr;
    return reinterpret_cast<void*>(page->vpn * kPageSize + (pa & kPageMask));
}

namespace {

// Host address of the live physical page ppn, or nullptr; its stripe is held.
uint8_t* host_page_held(State& s, uint64_t ppn) {
    const PhysPage* page = s.phys_of(ppn).pages.find(ppn);
    if (page == nullptr || !page->live) return nullptr;
    return reinterpret_cast<uint8_t*>(page->vpn * kPage);
}

// Copies between [pa, pa + bytes) and buf. Every page is translated first, so that a refused access
// touches no byte at all; the stripes stay held through the copy, so that no page goes away under it.
bool dma(State& s, uint64_t pa, uint8_t* buf, size_t bytes, bool to_memory) {
    const char* what = to_memory ? "DMA write" : "DMA read";
    if (bytes == 0) return true;
    const bool wraps = pa + bytes < pa;
    const uint64_t first = pa / kPage;
    PhysLocks g(s, first, wraps ? first : (pa + bytes - 1) / kPage);
    auto copy = [&](uint8_t* mem, size_t n) {
        if (to_memory) std::memcpy(mem, buf, n);
        else std::memcpy(buf, mem, n);
        buf += n;
    };
    if (s.file_mode()) {
        if (s.pa_inside(pa, bytes)) {
            copy(s.file_base + pa, bytes);
            return true;
        }
        char msg[160];
        std::snprintf(msg, sizeof msg, "%s at %#" PRIx64 " length %zu outside the shared RAM file", what, pa, bytes);
        s.record(msg);
        return false;
    }
    if (wraps) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "%s at %#" PRIx64 " length %zu wraps the address space", what, pa, bytes);
        s.record(msg);
        return false;
    }
    // The pages of one or two (the common accesses) are kept from the check for the copy.
    constexpr size_t kKept = 4;
    uint8_t* kept[kKept];
    const uint64_t last = (pa + bytes - 1) / kPage;
    for (uint64_t ppn = first; ppn <= last; ++ppn) {
        uint8_t* host = host_page_held(s, ppn);
        if (host == nullptr) {
            uint64_t at = ppn == first ? pa : ppn * kPage;
            char msg[160];
            std::snprintf(msg, sizeof msg, "%s of unmapped physical address %#" PRIx64 " (access %#" PRIx64
                          " length %zu)", what, at, pa, bytes);
            s.record(msg);
            return false;
        }
        if (ppn - first < kKept) kept[ppn - first] = host;
    }
    uint64_t cur = pa;
    size_t left = bytes;
    for (uint64_t ppn = first; ppn <= last; ++ppn) {
        size_t in_page = static_cast<size_t>(kPage - (cur & kPageMask));
        size_t n = left < in_page ? left : in_page;
        uint8_t* host = ppn - first < kKept ? kept[ppn - first] : host_page_held(s, ppn);
        copy(host + (cur & kPageMask), n);
        cur += n;
        left -= n;
    }
    return true;
}

}  // namespace

bool PhysMem::dma_read(uint64_t pa, void* dst, size_t bytes) {
    return dma(state_of(this), pa, static_cast<uint8_t*>(dst), bytes, false);
}

bool PhysMem::dma_write(uint64_t pa, const void* src, size_t bytes) {
    return dma(state_of(this), pa, const_cast<uint8_t*>(static_cast<const uint8_t*>(src)), bytes, true);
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
    WholeLock g(s);
    s.file_base = static_cast<uint8_t*>(base);
    s.attached = true;
    s.ever_attached = true;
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
    WholeLock g(s);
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
    std::shared_lock<SpinSharedMutex> g(s.host[0].mu);  // any one stripe guards the file's fields
    uint64_t offset = 0;
    return s.file_offset(reinterpret_cast<uintptr_t>(va), bytes == 0 ? 1 : bytes, offset);
}

void* PhysMem::allocate(size_t bytes) {
    State& s = state_of(this);
    WholeLock g(s);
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
    if (!s.ever_attached.load(std::memory_order_acquire)) return false;  // every free of a page block asks
    WholeLock g(s);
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
    std::shared_lock<SpinSharedMutex> g(s.host[0].mu);
    return size_t(s.file_allocated);
}

size_t PhysMem::mapped_pages() const {
    State& s = state_of(this);
    size_t live = 0;
    for (HostStripe& h : s.host) {
        std::shared_lock<SpinSharedMutex> g(h.mu);
        live += h.pages.size() - h.parked;
    }
    return live;
}

}  // namespace sim
