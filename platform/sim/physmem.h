// Simulated physical memory: a page-granular map from host (virtual) pages to physical page numbers that
// are deliberately scrambled, so that a wrong PRP, scatter-gather or MDL entry reads or writes visibly
// wrong data instead of working by accident. Device models reach memory only through dma_read/dma_write;
// an access to a physical page that is not mapped fails loudly (the access is refused and recorded).
// Every member may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class PhysMem {
public:
    static constexpr uint64_t kPageSize = 4096;

    // The process-wide instance the simulated kernel and the device models share.
    static PhysMem& instance();

    // Seeds the scrambling of physical page numbers (same seed, same numbers).
    void reset(uint64_t seed);

    // Gives every page of [va, va + bytes) a physical page (va need not be aligned; whole pages are
    // mapped). Mapping an already mapped page keeps its number and counts one more owner of it: the pool
    // and the port map pages independently (a small pool block and a request's buffer may share a page),
    // and each map is undone by one unmap or park.
    void map(const void* va, size_t bytes);
    // Like map, but the pages of the range get consecutive physical page numbers (contiguous memory for
    // device queues and common buffers). false when a page of the range is already mapped (or, recorded
    // as a fault, when no free run is left).
    bool map_contiguous(const void* va, size_t bytes);
    // Like map_contiguous, with every physical address of the run below `limit` (bytes).
    bool map_contiguous_below(const void* va, size_t bytes, uint64_t limit);
    // [va, va + bytes) is a second host mapping of the pages at `of` (a reserved mapping of an MDL's
    // pages). In shared-file mode it translates to the file offsets of `of`; otherwise it is map(va, bytes).
    void alias(const void* va, const void* of, size_t bytes);
    // Undoes one map of the pages of [va, va + bytes) (or forgets the alias at va); a page no owner maps
    // any more is forgotten, and later DMA to it fails.
    void unmap(const void* va, size_t bytes);
    // Like unmap (later DMA to the pages and phys() of them fail), but the pages keep their physical
    // numbers, reserved, for the next map of the same pages: cheap for a buffer that requests map again
    // and again. A bounded number of pages is kept so; past that a page is unmapped.
    void park(const void* va, size_t bytes);
    // Physical address of va, or 0 with a recorded fault and a rule violation (sim::Rule::UnmappedMemory)
    // when va's page is not mapped.
    uint64_t phys(const void* va);
    // Host address of a physical address, or nullptr when not mapped.
    void* virt(uint64_t pa);

    // Device access by physical address; may cross pages (each page translated on its own).
    // false (and a recorded fault) when any byte lies on an unmapped page.
    bool dma_read(uint64_t pa, void* dst, size_t bytes);
    bool dma_write(uint64_t pa, const void* src, size_t bytes);

    // ---- shared-file mode ------------------------------------------------------------------------------
    // Physical memory is a file that a device outside this process (an emulator) maps as its RAM: the
    // physical address of a byte is its offset in the file, without scrambling, and the lowest
    // `reserved_low` bytes are never handed out. While attached, memory a device reaches must come from
    // allocate(); map() changes nothing, map_contiguous() accepts only ranges inside the file (or an
    // alias of it), and phys() of memory outside both, like a DMA outside the file, is a recorded fault.
    void attach_file(void* base, uint64_t bytes, uint64_t reserved_low);
    // Back to scrambled pages. Blocks still allocated are forgotten; release() of one is then a no-op.
    void detach_file();
    bool file_attached() const;
    bool in_file(const void* va, size_t bytes) const;
    // Page-aligned, zeroed pages of the file; nullptr when no file is attached or (recorded) it is full.
    void* allocate(size_t bytes);
    // Gives back a block of allocate(); false when p is no such block (nor one of a detached file).
    bool release(void* p);
    size_t file_bytes_allocated() const;

    // Faults recorded so far (unmapped accesses), for tests to assert on; clear_faults empties the list.
    std::vector<std::string> faults() const;
    void clear_faults();
    size_t mapped_pages() const;
};

}  // namespace sim
