// Pool, MDLs, reserved mappings, contiguous memory, SLists and allocation failure injection.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "physmem.h"
#include "simkernel.h"
#include "storport.h"

namespace {

// Runs the simulated kernel's memory calls as a driver would and checks the outcome from the other
// side: through physical addresses and DMA on sim::PhysMem, the violation counts and the shutdown
// report. Tests of correct use give everything back and expect a clean shutdown, while tests of
// misuse leave something wrong and count the rule that fires. Mapped MDLs are taken down in a
// fixed order: mapping, pages, the MDL itself, then the reserved range. One test drives a PhysMem
// of its own from host threads, without a machine.
constexpr ULONG kTag = sim::tag("Test");

TEST(KernelPool, BlocksAreAlignedByTheirSizeAndNewBlocksAreNotZeroed)
{
    sim::Machine m;
    // The sizes sit on both sides of each step: up to 63 bytes a block is aligned to 16, from 64
    // to 4095 bytes to 64, and from a page upwards to 4096. The sizes around 1 MiB and above must
    // keep the page alignment.
    struct Case {
        size_t bytes;
        uintptr_t alignment;
    } cases[] = {{1, 16}, {63, 16}, {64, 64}, {100, 64}, {4095, 64}, {4096, 4096}, {4097, 4096}, {65536, 4096},
                  {(1u << 20) - 1, 4096}, {1u << 20, 4096}, {(3u << 20) + 1, 4096}};
    for (const Case& c : cases) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, c.bytes, kTag));
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.bytes;
        EXPECT_NE(p[0], 0) << "pool comes filled, not zeroed";
        EXPECT_NE(p[c.bytes - 1], 0) << c.bytes;
        // The last byte must translate as well, not just the first: a block of 4097 bytes ends on
        // a second page.
        EXPECT_NE(MmGetPhysicalAddress(p + c.bytes - 1).QuadPart, 0) << c.bytes;
        ExFreePoolWithTag(p, kTag);
    }
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX / 2, kTag), nullptr);  // refused, not a host abort
    PVOID sp = nullptr;
    uint8_t extension[64] = {};
    EXPECT_EQ(StorPortAllocatePool(extension, 256, kTag, &sp), STOR_STATUS_SUCCESS);
    // Pool taken through StorPort is counted under its tag with the rest of the pool.
    EXPECT_EQ(sim::pool_blocks_with_tag(kTag), 1u);
    EXPECT_EQ(StorPortFreePool(extension, sp), STOR_STATUS_SUCCESS);
    EXPECT_EQ(sim::pool_stats().blocks, 0u);
    EXPECT_TRUE(sim::violations().empty());
    // Without the miniport's extension, or above DISPATCH_LEVEL, the port's pool routines break its rules.
    EXPECT_EQ(StorPortAllocatePool(nullptr, 256, kTag, &sp), STOR_STATUS_SUCCESS);
    {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL + 1, &irql);
        // The block is released in spite of the violation; otherwise the shutdown at the end would
        // find it leaked.
        StorPortFreePool(extension, sp);
        KeLowerIrql(irql);
    }
    // Kept as a copy, since the list is cleared below. The entries stand in the order of the
    // calls: the missing extension first, then the raised IRQL.
    const std::vector<sim::Violation> broken = sim::violations();
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_EQ(broken[0].rule, sim::Rule::StorPort);
    EXPECT_EQ(broken[1].rule, sim::Rule::BadIrql);
    sim::clear_violations();
    EXPECT_TRUE(m.shutdown().clean());
}

#if defined(__SANITIZE_ADDRESS__)
// A large block has a host mapping of its own, rounded up: the sanitizer must still see its end, and a
// later mapping at the same place must not inherit the marks.
TEST(KernelPool, ALargeBlocksEndIsItsOwnUnderTheSanitizer)
{
    sim::Machine m;
    // The second fills the mapping of the first, should the host give it the same place.
    for (size_t bytes : {(1u << 20) + 3, 2u << 20}) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTag));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(__asan_region_is_poisoned(p, bytes), nullptr) << bytes;
        // A size that fills its mapping, such as 2 MiB, has no tail to mark. The block of 1 MiB +
        // 3 bytes has one, so the byte right after its end must be poisoned.
        if (bytes % (2u << 20) != 0) {
            EXPECT_TRUE(__asan_address_is_poisoned(p + bytes)) << bytes;
        }
        ExFreePoolWithTag(p, kTag);
    }
    PHYSICAL_ADDRESS lo{}, hi{}, b{};
    // -1 sets all bits, which puts no upper limit on the physical address.
    hi.QuadPart = -1;
    void* contig = MmAllocateContiguousMemorySpecifyCache(3u << 20, lo, hi, b, MmCached);
    ASSERT_NE(contig, nullptr);
    // This block may be given the place of one freed above, so each of its bytes must be reachable
    // again.
    EXPECT_EQ(__asan_region_is_poisoned(contig, 3u << 20), nullptr);
    MmFreeContiguousMemory(contig);
    EXPECT_TRUE(m.shutdown().clean());
    EXPECT_TRUE(sim::violations().empty());
}
#endif

TEST(KernelPool, MisuseAndLeaksAreReported)
{
    sim::boot();
    void* p = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    ExFreePoolWithTag(p, sim::tag("Othr"));  // wrong tag (still freed)
    EXPECT_EQ(sim::violation_count(sim::Rule::PoolMisuse), 1u);
    // The free with the wrong tag already released the block, so this second free is reported as
    // misuse of its own.
    ExFreePool(p);  // twice
    EXPECT_EQ(sim::violation_count(sim::Rule::PoolMisuse), 2u);
    ExAllocatePoolWithTag(NonPagedPool, 64, kTag);  // never freed
    sim::ShutdownReport r = sim::shutdown();
    // Just one leak: the block freed with the wrong tag is gone, and only the last allocation
    // remains.
    ASSERT_EQ(r.leaks.size(), 1u);
    EXPECT_NE(r.leaks[0].find("'Test'"), std::string::npos);
    EXPECT_EQ(sim::violation_count(sim::Rule::PoolLeak), 1u);
}

TEST(KernelPool, PagedPoolAtDispatchIsReported)
{
    sim::Machine m;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* p = ExAllocatePoolWithTag(PagedPool, 16, kTag);
    // Lowered before the free, so that the allocation alone accounts for the one violation
    // expected below.
    KeLowerIrql(old);
    ExFreePool(p);
    EXPECT_EQ(sim::violation_count(sim::Rule::BadIrql), 1u);
}

TEST(KernelFailureInjection, NthByTagAndBySize)
{
    sim::Machine m;
    auto alloc = [](size_t n, ULONG t) { return ExAllocatePoolWithTag(NonPagedPool, n, t); };
    std::vector<void*> keep;

    // Counts from here and fires once: the third allocation fails, the fourth and fifth succeed
    // again.
    sim::fail_nth_allocation(3);
    std::vector<bool> got;
    for (int i = 0; i < 5; ++i) {
        void* p = alloc(32, kTag);
        got.push_back(p != nullptr);
        if (p)
            keep.push_back(p);
    }
    EXPECT_EQ(got, (std::vector<bool>{true, true, false, true, true}));

    // Without a count the rule goes on failing this tag until it is removed by the id returned
    // here. Allocations with other tags pass.
    int rule = sim::fail_allocations_with_tag(sim::tag("qxtd"));
    EXPECT_EQ(alloc(32, sim::tag("qxtd")), nullptr);
    EXPECT_EQ(alloc(32, sim::tag("qxtd")), nullptr);
    void* other = alloc(32, kTag);
    EXPECT_NE(other, nullptr);
    keep.push_back(other);
    sim::remove_fail_rule(rule);
    void* again = alloc(32, sim::tag("qxtd"));
    EXPECT_NE(again, nullptr);
    keep.push_back(again);

    sim::fail_allocations_of_size(1 << 20, SIZE_MAX, 1);  // the next large one, once
    // 2 MiB lies inside the range from 1 MiB to SIZE_MAX, so this call uses up the rule's single
    // failure and the same request succeeds right after.
    EXPECT_EQ(alloc(2 << 20, kTag), nullptr);
    void* big = alloc(2 << 20, kTag);
    EXPECT_NE(big, nullptr);
    keep.push_back(big);

    // Other kinds: pages for an MDL, mapping addresses, work items, error-log entries, StorPort pool.
    sim::add_fail_rule(sim::FailRule{sim::kAllocMdlPages | sim::kAllocMappingAddress | sim::kAllocWorkItem |
                                         sim::kAllocErrorLog,
                                     0, false, 0, 0, SIZE_MAX, 0});
    PHYSICAL_ADDRESS lo{}, hi{}, skip{};
    hi.QuadPart = -1;
    EXPECT_EQ(MmAllocatePagesForMdlEx(lo, hi, skip, 8192, MmCached, 0), nullptr);
    EXPECT_EQ(MmAllocateMappingAddress(8192, kTag), nullptr);
    DEVICE_OBJECT dev{};
    EXPECT_EQ(IoAllocateWorkItem(&dev), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(&dev, 48), nullptr);
    // Removes the rule for the other kinds, so that the pool rule set next is the only one at
    // work.
    sim::clear_fail_rules();
    // The count is limited to pool allocations; the StorPort call below draws on that kind and is
    // the first to meet it.
    sim::fail_nth_allocation(1, sim::kAllocPool);
    PVOID sp = nullptr;
    uint8_t extension[64] = {};
    EXPECT_EQ(StorPortAllocatePool(extension, 64, kTag, &sp), STOR_STATUS_INSUFFICIENT_RESOURCES);
    // One from the third allocation, two by tag, one by size, four of the other kinds and one
    // through StorPort: 1 + 2 + 1 + 4 + 1 = 9.
    EXPECT_EQ(sim::injected_failures(), 9u);

    for (void* p : keep)
        ExFreePool(p);
    EXPECT_TRUE(m.shutdown().clean());
}

TEST(KernelMdl, NonPagedPoolMdlCarriesThePagesPhysicalNumbers)
{
    sim::Machine m;
    auto* buf = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, kTag));
    // Starting 100 bytes into a page, a length of two pages reaches into a third (100 + 8192 =
    // 8292), so the MDL needs three page numbers.
    char* va = buf + 100;
    ULONG len = 2 * PAGE_SIZE;
    PMDL mdl = IoAllocateMdl(va, len, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), va);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 100u);
    // Nonpaged pool is mapped already, so the call gives back the buffer's own address and there
    // is nothing to unmap later.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), va);
    PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pfn[i], PFN_NUMBER(MmGetPhysicalAddress(buf + i * PAGE_SIZE).QuadPart >> PAGE_SHIFT));
    // A device writing through the physical address lands in the buffer.
    uint64_t pa = uint64_t(pfn[1]) * PAGE_SIZE + 8;
    // pfn[1] is the buffer's second page, so the bytes must show up at buf + PAGE_SIZE + 8.
    ASSERT_TRUE(sim::PhysMem::instance().dma_write(pa, "hello", 5));
    EXPECT_EQ(std::memcmp(buf + PAGE_SIZE + 8, "hello", 5), 0);

    // A partial MDL of the second page.
    PMDL part = IoAllocateMdl(buf + PAGE_SIZE, PAGE_SIZE, FALSE, FALSE, nullptr);
    // The partial MDL copies its page numbers from the source, so its range must lie within the
    // source's. The page at buf + PAGE_SIZE is the source's entry 1, which becomes entry 0 here.
    IoBuildPartialMdl(mdl, part, buf + PAGE_SIZE, PAGE_SIZE);
    EXPECT_EQ(MmGetMdlPfnArray(part)[0], pfn[1]);
    EXPECT_TRUE(part->MdlFlags & MDL_PARTIAL);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), buf + PAGE_SIZE);
    IoFreeMdl(part);
    IoFreeMdl(mdl);
    ExFreePool(buf);
    EXPECT_TRUE(m.shutdown().clean());
}

TEST(KernelMdl, PagesMappedAtAReservedRangeAliasTheMdlPages)
{
    sim::Machine m;
    constexpr ULONG kMapTag = sim::tag("Qxmd");
    constexpr size_t kBytes = 8 * PAGE_SIZE;
    // Reserves addresses only; they can be used once an MDL is mapped there.
    void* range = MmAllocateMappingAddress(kBytes, kMapTag);
    ASSERT_NE(range, nullptr);
    PHYSICAL_ADDRESS lo{}, hi{}, skip{};
    hi.QuadPart = -1;
    skip.QuadPart = PAGE_SIZE;
    PMDL mdl = MmAllocatePagesForMdlEx(lo, hi, skip, kBytes, MmCached, 0);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), kBytes);
    // The tag must be the one the range was reserved with, and the mapping lands at the start of
    // that range.
    auto* va = static_cast<unsigned char*>(MmMapLockedPagesWithReservedMapping(range, kMapTag, mdl, MmCached));
    ASSERT_EQ(va, range);
    EXPECT_EQ(va[0], 0);  // zeroed pages
    EXPECT_EQ(va[kBytes - 1], 0);
    std::memcpy(va + 5 * PAGE_SIZE + 3, "page5", 5);
    char back[5];
    // Pages of an MDL need not follow each other in physical memory, so the address is built from
    // entry 5 of the array and the offset 3 within that page, not from the first page.
    uint64_t pa = uint64_t(MmGetMdlPfnArray(mdl)[5]) * PAGE_SIZE + 3;
    ASSERT_TRUE(sim::PhysMem::instance().dma_read(pa, back, 5));
    EXPECT_EQ(std::memcmp(back, "page5", 5), 0);
    EXPECT_NE(MmGetPhysicalAddress(va + 3).QuadPart, 0);
    EXPECT_EQ(sim::live_mappings(), 1u);

    // The mapping goes first, while the pages behind it still exist. MmFreePagesFromMdl gives back
    // only the pages; the MDL is a pool block and needs its own ExFreePool. The range stays
    // reserved and is freed at the end of the test.
    MmUnmapReservedMapping(range, kMapTag, mdl);
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);

    // Short of memory: fewer pages than asked, which the caller must notice from the byte count.
    sim::FailRule partial;
    partial.kinds = sim::kAllocMdlPages;
    partial.partial = true;
    sim::add_fail_rule(partial);
    PMDL part = MmAllocatePagesForMdlEx(lo, hi, skip, kBytes, MmCached, 0);
    ASSERT_NE(part, nullptr);
    // The call still returns an MDL, but with 4 of the 8 pages. A null check alone would not
    // reveal the shortage.
    EXPECT_EQ(MmGetMdlByteCount(part), kBytes / 2);
    MmFreePagesFromMdl(part);
    ExFreePool(part);
    MmFreeMappingAddress(range, kMapTag);
    EXPECT_EQ(sim::live_mappings(), 0u);
    EXPECT_EQ(sim::live_mdls(), 0u);
    EXPECT_TRUE(m.shutdown().clean());
    EXPECT_TRUE(sim::violations().empty());
}

// A driver that frees its heaps (mapping, pages, range) and makes them again, as each start does, may get
// the same range and pages back: they come zeroed, reachable by DMA at their new numbers, and mirrored as
// fresh ones are, also when the pages are mapped at another range than before; kept, they are out of
// reach of the sanitizer-checked code.
TEST(KernelMdl, HeapsFreedAndMadeAgainComeZeroedAndAliasedAsNew)
{
    sim::Machine m;
    constexpr ULONG kMapTag = sim::tag("Qxmd");
    constexpr size_t kBytes = 16 * PAGE_SIZE;
    PHYSICAL_ADDRESS lo{}, hi{}, skip{};
    hi.QuadPart = -1;
    skip.QuadPart = PAGE_SIZE;
    // A reserved range with the MDL that is mapped there. release() unmaps h.mdl from h.range, so
    // the two must be paired as they were mapped, not as they were made.
    struct Heap {
        void* range;
        PMDL mdl;
    };
    auto make = [&] {
        Heap h{MmAllocateMappingAddress(kBytes, kMapTag), MmAllocatePagesForMdlEx(lo, hi, skip, kBytes, MmCached, 0)};
        return h;
    };
    auto map = [&](const Heap& h) {
        return static_cast<unsigned char*>(MmMapLockedPagesWithReservedMapping(h.range, kMapTag, h.mdl, MmCached));
    };
    auto release = [&](const Heap& h) {
        MmUnmapReservedMapping(h.range, kMapTag, h.mdl);
        MmFreePagesFromMdl(h.mdl);
        ExFreePool(h.mdl);
        MmFreeMappingAddress(h.range, kMapTag);
    };
    std::vector<void*> ranges;  // of the round before
    for (int round = 0; round < 3; ++round) {
        Heap a = make(), b = make();
        ASSERT_TRUE(a.range && a.mdl && b.range && b.mdl) << round;
        if (round > 0) {  // the case this walks
            // The first heap must get one of the two ranges freed in the round before, or the
            // checks below would only ever see new memory. The list is replaced after this check,
            // never before it.
            EXPECT_NE(std::find(ranges.begin(), ranges.end(), a.range), ranges.end()) << "a range kept and given again";
        }
        ranges = {a.range, b.range};
        // The last round maps each MDL at the other's range.
        const bool crosswise = round == 2;
        // In round 2 the pages of b lie behind a's range and those of a behind b's, so whatever
        // the simulator keeps about a range must not assume its former pages.
        unsigned char* va = map(crosswise ? Heap{a.range, b.mdl} : a);
        unsigned char* vb = map(crosswise ? Heap{b.range, a.mdl} : b);
        ASSERT_TRUE(va && vb) << round;
        for (unsigned char* v : {va, vb}) {
            // Samples two bytes in each page, 32 for the 16 pages.
            for (size_t at = 0; at < kBytes; at += PAGE_SIZE / 2)
                ASSERT_EQ(v[at], 0) << "round " << round << ", byte " << at << ": pages come zeroed";
            // Dirties each page, so that memory reused in the next round without being cleared
            // fails the zero check above.
            std::memset(v, 0x6b, kBytes);
        }
        std::memcpy(va + 7 * PAGE_SIZE + 1, "seven", 5);
        char back[5];
        // The page numbers must come from the MDL whose pages are mapped at va, which in the
        // crosswise round is b's.
        PMDL under_a = crosswise ? b.mdl : a.mdl;
        ASSERT_TRUE(sim::PhysMem::instance().dma_read(uint64_t(MmGetMdlPfnArray(under_a)[7]) * PAGE_SIZE + 1, back, 5));
        EXPECT_EQ(std::memcmp(back, "seven", 5), 0) << round;
        // The read above showed that a device sees the driver's writes; this covers the other
        // direction.
        ASSERT_TRUE(sim::PhysMem::instance().dma_write(uint64_t(MmGetMdlPfnArray(under_a)[3]) * PAGE_SIZE, "three", 5));
        EXPECT_EQ(std::memcmp(va + 3 * PAGE_SIZE, "three", 5), 0) << round;
        if (crosswise) {
            // The calls after this one do for b.range and a.mdl what release() does, so both pairs
            // are taken down as they were mapped.
            release(Heap{a.range, b.mdl});  // unmapped where they were mapped; freed as made
            MmUnmapReservedMapping(b.range, kMapTag, a.mdl);
            MmFreePagesFromMdl(a.mdl);
            ExFreePool(a.mdl);
            MmFreeMappingAddress(b.range, kMapTag);
        } else {
            release(a);
            release(b);
        }
#if defined(__SANITIZE_ADDRESS__)
        if (!crosswise) {
            // The address is only asked about, not read. The first byte of one range and the last
            // byte of the other are tested.
            EXPECT_TRUE(__asan_address_is_poisoned(va)) << "a kept range is out of reach";
            EXPECT_TRUE(__asan_address_is_poisoned(vb + kBytes - 1));
        }
#endif
    }
    EXPECT_EQ(sim::live_mappings(), 0u);
    EXPECT_EQ(sim::live_mdls(), 0u);
    EXPECT_TRUE(m.shutdown().clean());
    EXPECT_TRUE(sim::violations().empty());
}

// With an emulator's RAM file as physical memory, an MDL's pages are pages of the file, and their reserved
// mapping translates to the same file offsets: what the driver writes there the device reads.
TEST(KernelMdl, InSharedFileModeThePagesAndTheirMappingAreInTheFile)
{
    sim::Machine m;
    constexpr ULONG kMapTag = sim::tag("Qxmd");
    constexpr size_t kBytes = 8 * PAGE_SIZE, kFileBytes = 64 * PAGE_SIZE, kReservedLow = 4 * PAGE_SIZE;
    // Shared anonymous memory plays the part of the RAM file.
    void* file = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(file, MAP_FAILED);
    sim::PhysMem& pm = sim::PhysMem::instance();
    // Attached before pages are allocated, so that they are taken from the file. The first 4 of
    // its 64 pages are reserved and must not be handed out.
    pm.attach_file(file, kFileBytes, kReservedLow);
    void* range = MmAllocateMappingAddress(kBytes, kMapTag);
    PHYSICAL_ADDRESS lo{}, hi{}, skip{};
    hi.QuadPart = -1;
    skip.QuadPart = PAGE_SIZE;
    PMDL mdl = MmAllocatePagesForMdlEx(lo, hi, skip, kBytes, MmCached, 0);
    ASSERT_NE(mdl, nullptr);
    // Only the MDL's 8 pages count; the reserved range takes nothing from the file.
    EXPECT_EQ(pm.file_bytes_allocated(), kBytes);
    auto* va = static_cast<unsigned char*>(MmMapLockedPagesWithReservedMapping(range, kMapTag, mdl, MmCached));
    ASSERT_EQ(va, range);
    std::memcpy(va + 5 * PAGE_SIZE + 3, "page5", 5);
    uint64_t pa = uint64_t(MmGetMdlPfnArray(mdl)[5]) * PAGE_SIZE + 3;
    // The page must lie above the reserved start and inside the file.
    EXPECT_GE(pa, kReservedLow);
    EXPECT_LT(pa, kFileBytes);
    EXPECT_EQ(uint64_t(MmGetPhysicalAddress(va + 5 * PAGE_SIZE + 3).QuadPart), pa);
    // In this mode a physical address is the offset into the file, so the bytes are found at file
    // + pa.
    EXPECT_EQ(std::memcmp(static_cast<unsigned char*>(file) + pa, "page5", 5), 0) << "the file holds the bytes";
    EXPECT_TRUE(pm.in_file(va, kBytes));
    EXPECT_TRUE(pm.faults().empty()) << pm.faults()[0];
    MmUnmapReservedMapping(range, kMapTag, mdl);
    EXPECT_FALSE(pm.in_file(va, 1)) << "the mapping is gone";
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    EXPECT_EQ(pm.file_bytes_allocated(), 0u) << "the pages went back to the file";
    MmFreeMappingAddress(range, kMapTag);
    // PhysMem::instance() outlives this test, so it has to let go of the file before the memory
    // behind it is unmapped.
    pm.detach_file();
    pm.clear_faults();
    munmap(file, kFileBytes);
    EXPECT_TRUE(m.shutdown().clean());
    EXPECT_TRUE(sim::violations().empty());
}

TEST(KernelMdl, MappingAndPagesLeftAtShutdownAreReported)
{
    sim::boot();
    void* range = MmAllocateMappingAddress(PAGE_SIZE, sim::tag("Qxmd"));
    PHYSICAL_ADDRESS lo{}, hi{}, skip{};
    hi.QuadPart = -1;
    PMDL mdl = MmAllocatePagesForMdlEx(lo, hi, skip, PAGE_SIZE, MmCached, 0);
    ASSERT_NE(MmMapLockedPagesWithReservedMapping(range, sim::tag("Qxmd"), mdl, MmCached), nullptr);
    sim::shutdown();
    // A single forgotten heap breaks three rules, because the mapping, the pages and the pool
    // block of the MDL are tracked separately.
    EXPECT_EQ(sim::violation_count(sim::Rule::MappingLeak), 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::MdlLeak), 1u);
    EXPECT_EQ(sim::violation_count(sim::Rule::PoolLeak), 1u);  // the MDL itself
}

TEST(KernelContiguous, PhysicallyContiguousAndFreed)
{
    sim::Machine m;
    PHYSICAL_ADDRESS lo{}, hi{}, b{};
    hi.QuadPart = -1;
    auto* p = static_cast<char*>(MmAllocateContiguousMemorySpecifyCache(5 * PAGE_SIZE, lo, hi, b, MmCached));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PAGE_SIZE, 0u);
    int64_t base = MmGetPhysicalAddress(p).QuadPart;
    // Each page's physical address must follow from the first: page 3 lies at base + 3 *
    // PAGE_SIZE.
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(MmGetPhysicalAddress(p + i * PAGE_SIZE).QuadPart, base + i * PAGE_SIZE);
    MmFreeContiguousMemory(p);
    EXPECT_TRUE(m.shutdown().clean());
}

// Processors of the free-running machine map, DMA to, park and unmap their own pages while all of them
// map pages they share and another maps contiguous runs: every DMA reaches its own page or faults,
// shared pages keep their numbers, and a page given up faults until it is mapped again (checked for
// races under ThreadSanitizer).
TEST(PhysMemThreads, MapDmaAndUnmapFromSeveralThreadsAtOnce)
{
    constexpr size_t kPage = sim::PhysMem::kPageSize;
    constexpr int kThreads = 4, kOwnPages = 6, kSharedPages = 3, kRounds = 300, kCheckFaultEvery = 25;
    sim::PhysMem pm;
    pm.reset(7);
    auto* shared = static_cast<uint8_t*>(std::aligned_alloc(kPage, kSharedPages * kPage));
    pm.map(shared, kSharedPages * kPage);
    // Recorded before the threads start, so the workers only read these numbers and compare
    // against them.
    uint64_t shared_pa[kSharedPages];
    for (int i = 0; i < kSharedPages; ++i)
        shared_pa[i] = pm.phys(shared + i * kPage);
    std::atomic<int> failures{0};
    // Counts the faults provoked on purpose, to be matched against the PhysMem's own list at the
    // end.
    std::atomic<size_t> expected_faults{0};
    auto worker = [&](int id) {
        auto* own = static_cast<uint8_t*>(std::aligned_alloc(kPage, kOwnPages * kPage));
        for (int round = 0; round < kRounds; ++round) {
            // Runs from 0 to 4, so that the page after it, mapped along with it, is still one of
            // the six.
            int page = round % (kOwnPages - 1);
            uint8_t* va = own + page * kPage;
            pm.map(va, 2 * kPage);  // two pages, so that a DMA may cross between them
            // The shared page is mapped already, perhaps by several workers at this moment;
            // mapping it again must keep its number. A length of 1 is enough to cover the page.
            pm.map(shared + (round % kSharedPages) * kPage, 1);
            if (pm.phys(shared + (round % kSharedPages) * kPage) != shared_pa[round % kSharedPages])
                ++failures;
            const uint8_t pattern[8] = {uint8_t(id), uint8_t(round), 1, 2, 3, 4, 5, uint8_t(page)};
            // pa is 4 bytes before the end of the first page and next_pa the start of the second.
            // The two need not be adjacent physically, so the 8 bytes of the pattern go out as two
            // transfers of 4, while the processor sees them in one piece.
            uint64_t pa = pm.phys(va + kPage - 4), next_pa = pm.phys(va + kPage);
            uint8_t back[8] = {};
            if (!pm.dma_write(pa, pattern, 4) || !pm.dma_write(next_pa, pattern + 4, 4) ||
                std::memcmp(va + kPage - 4, pattern, sizeof pattern) != 0 || pm.virt(pa) != va + kPage - 4)
                ++failures;
            if (!pm.dma_read(next_pa, back + 4, 4) || !pm.dma_read(pa, back, 4) ||
                std::memcmp(back, pattern, sizeof pattern) != 0)
                ++failures;
            // Parking and unmapping take turns, since the old physical address must stop working
            // after either.
            if (round % 2 == 0)
                pm.park(va, 2 * kPage);
            else
                pm.unmap(va, 2 * kPage);
            // Rounds 0, 25 and so on up to 275 make 12 checks per worker, on even and odd rounds,
            // so both ways of giving up a page are covered. Each check adds one fault, from the
            // DMA read; virt() answers null without adding another.
            if (round % kCheckFaultEvery == 0) {
                if (pm.dma_read(pa, back, 1) || pm.virt(pa) != nullptr)
                    ++failures;
                ++expected_faults;
            }
        }
        std::free(own);
    };
    auto contiguous = [&] {
        auto* run = static_cast<uint8_t*>(std::aligned_alloc(kPage, 2 * kPage));
        for (int round = 0; round < kRounds / 10; ++round) {
            uint8_t across[16] = {uint8_t(round)}, back[16] = {};
            // The second page must follow the first physically. Only then can one transfer of 16
            // bytes start 8 bytes before the boundary and run across it.
            if (!pm.map_contiguous(run, 2 * kPage) || pm.phys(run + kPage) != pm.phys(run) + kPage ||
                !pm.dma_write(pm.phys(run + kPage - 8), across, sizeof across) ||
                !pm.dma_read(pm.phys(run + kPage - 8), back, sizeof back) || std::memcmp(across, back, sizeof back) != 0)
                ++failures;
            pm.unmap(run, 2 * kPage);
        }
        std::free(run);
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id)
        threads.emplace_back(worker, id);
    threads.emplace_back(contiguous);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 workers with 12 checks each make 48. A higher number would mean that a DMA to a mapped
    // page faulted.
    EXPECT_EQ(pm.faults().size(), expected_faults.load());
    // The workers and the contiguous thread gave up all of their pages, parked ones included, so
    // only the shared pages are left.
    EXPECT_EQ(pm.mapped_pages(), size_t(kSharedPages));
    // Unmapped before the free, so that the PhysMem does not keep translating to memory that has
    // been given back.
    pm.unmap(shared, kSharedPages * kPage);
    std::free(shared);
}

TEST(KernelSList, PushPopFlushAndDepth)
{
    sim::Machine m;
    SLIST_HEADER head;
    InitializeSListHead(&head);
    SLIST_ENTRY e[3];
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    // A push returns the entry that was first before it, which is null on an empty list.
    EXPECT_EQ(InterlockedPushEntrySList(&head, &e[0]), nullptr);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &e[1]), &e[0]);
    EXPECT_EQ(ExInterlockedPushEntrySList(&head, &e[2], nullptr), &e[1]);
    EXPECT_EQ(QueryDepthSList(&head), 3);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &e[2]);
    EXPECT_EQ(ExQueryDepthSList(&head), 2);
    // Takes the whole chain in one step and leaves the list empty. The entries stay linked, newest
    // first: e[2] was popped, so e[1] leads to e[0].
    PSLIST_ENTRY all = InterlockedFlushSList(&head);
    EXPECT_EQ(all, &e[1]);
    EXPECT_EQ(all->Next, &e[0]);
    EXPECT_EQ(QueryDepthSList(&head), 0);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST(KernelSList, ConcurrentPushPopLosesNothing)
{
    sim::MachineConfig c;
    // In this mode the simulated threads really run at the same time, so the pushes and pops can
    // collide.
    c.mode = sim::Mode::FreeRunning;
    sim::Machine m(c);
    // Static, because the thread function captures nothing and still has to reach the list.
    static SLIST_HEADER head;
    InitializeSListHead(&head);
    static SLIST_ENTRY entries[400];
    for (auto& e : entries)
        InterlockedPushEntrySList(&head, &e);
    for (int t = 0; t < 4; ++t)
        sim::spawn([] {
            for (int k = 0; k < 1000; ++k) {
                // A thread holds at most one entry at a time and pushes it back before the next
                // pop, so all 400 must be on the list once the threads are done.
                PSLIST_ENTRY e = InterlockedPopEntrySList(&head);
                if (e)
                    InterlockedPushEntrySList(&head, e);
            }
        });
    EXPECT_TRUE(sim::run_until_idle());
    int n = 0;
    // Walks the flushed chain by its links. An entry lost in a collision would leave the count
    // below 400.
    for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e; e = e->Next)
        ++n;
    EXPECT_EQ(n, 400);
}

}  // namespace
