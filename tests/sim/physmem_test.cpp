#include "physmem.h"
#include "simkernel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using sim::PhysMem;

struct Pages {
    explicit Pages(size_t n) : n(n), p(static_cast<uint8_t*>(std::aligned_alloc(PhysMem::kPageSize, n * PhysMem::kPageSize))) {}
    ~Pages() { std::free(p); }
    size_t n;
    uint8_t* p;
};

class PhysMemTest : public ::testing::Test {
protected:
    void SetUp() override { pm.reset(42); }
    PhysMem pm;
};

TEST_F(PhysMemTest, AdjacentPagesAreScrambledAndOffsetsKept) {
    Pages b(8);
    pm.map(b.p, 8 * PhysMem::kPageSize);
    EXPECT_EQ(pm.mapped_pages(), 8u);
    int contiguous = 0;
    for (size_t i = 0; i < 8; ++i) {
        uint64_t pa = pm.phys(b.p + i * PhysMem::kPageSize + 123);
        ASSERT_NE(pa, 0u);
        EXPECT_EQ(pa % PhysMem::kPageSize, 123u);
        EXPECT_EQ(pm.virt(pa), b.p + i * PhysMem::kPageSize + 123);
        if (i > 0 && pa == pm.phys(b.p + (i - 1) * PhysMem::kPageSize + 123) + PhysMem::kPageSize) ++contiguous;
    }
    EXPECT_EQ(contiguous, 0);
    // Mapping again keeps the numbers.
    uint64_t before = pm.phys(b.p);
    pm.map(b.p, 1);
    EXPECT_EQ(pm.phys(b.p), before);
    EXPECT_EQ(pm.mapped_pages(), 8u);
}

TEST_F(PhysMemTest, SameSeedSameNumbers) {
    Pages b(4);
    pm.map(b.p, 4 * PhysMem::kPageSize);
    std::vector<uint64_t> first;
    for (size_t i = 0; i < 4; ++i) first.push_back(pm.phys(b.p + i * PhysMem::kPageSize));
    pm.reset(42);
    pm.map(b.p, 4 * PhysMem::kPageSize);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(pm.phys(b.p + i * PhysMem::kPageSize), first[i]);
    pm.reset(43);
    pm.map(b.p, 4 * PhysMem::kPageSize);
    EXPECT_NE(pm.phys(b.p), first[0]);
}

TEST_F(PhysMemTest, ContiguousRangeAndDmaAcrossItsPages) {
    Pages b(2);
    ASSERT_TRUE(pm.map_contiguous(b.p, 2 * PhysMem::kPageSize));
    EXPECT_EQ(pm.phys(b.p + PhysMem::kPageSize), pm.phys(b.p) + PhysMem::kPageSize);
    EXPECT_FALSE(pm.map_contiguous(b.p + PhysMem::kPageSize, 1));  // already mapped
    std::memset(b.p, 0, 2 * PhysMem::kPageSize);
    std::vector<uint8_t> src(100);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    uint64_t pa = pm.phys(b.p + PhysMem::kPageSize - 40);
    ASSERT_TRUE(pm.dma_write(pa, src.data(), src.size()));
    EXPECT_EQ(0, std::memcmp(b.p + PhysMem::kPageSize - 40, src.data(), src.size()));
    std::vector<uint8_t> dst(100);
    ASSERT_TRUE(pm.dma_read(pa, dst.data(), dst.size()));
    EXPECT_EQ(src, dst);
    EXPECT_TRUE(pm.faults().empty());
}

TEST_F(PhysMemTest, UnmappedAccessFailsLoudlyAndTouchesNothing) {
    Pages b(2);
    pm.map(b.p, PhysMem::kPageSize);  // only the first page
    std::memset(b.p, 0x5A, 2 * PhysMem::kPageSize);
    uint64_t pa = pm.phys(b.p + PhysMem::kPageSize - 8);
    std::vector<uint8_t> src(16, 0xEE);
    EXPECT_FALSE(pm.dma_write(pa, src.data(), src.size()));  // runs off into a page nobody mapped
    EXPECT_EQ(b.p[PhysMem::kPageSize - 8], 0x5A);            // no partial write
    EXPECT_EQ(pm.faults().size(), 1u);

    const uint64_t violations = sim::violations_total(sim::Rule::UnmappedMemory);
    EXPECT_EQ(pm.phys(b.p + PhysMem::kPageSize), 0u);
    EXPECT_EQ(pm.faults().size(), 2u);
    EXPECT_EQ(sim::violations_total(sim::Rule::UnmappedMemory), violations + 1) << "a driver fault, not only a record";
    sim::acknowledge_violations(sim::Rule::UnmappedMemory);

    uint64_t old = pm.phys(b.p);
    pm.unmap(b.p, 1);
    EXPECT_EQ(pm.virt(old), nullptr);
    uint8_t x;
    EXPECT_FALSE(pm.dma_read(old, &x, 1));
    EXPECT_FALSE(pm.dma_read(~0ull - 2, &x, 8));  // wraps
    EXPECT_EQ(pm.faults().size(), 4u);
    pm.clear_faults();
    EXPECT_TRUE(pm.faults().empty());
    EXPECT_EQ(pm.mapped_pages(), 0u);
}


TEST_F(PhysMemTest, ParkedPageFaultsUntilMappedAgainWithItsNumber) {
    Pages b(2);
    pm.map(b.p, 2 * PhysMem::kPageSize);
    uint64_t pa = pm.phys(b.p + 10), other = pm.phys(b.p + PhysMem::kPageSize);
    pm.park(b.p, 1);
    EXPECT_EQ(pm.mapped_pages(), 1u);
    uint8_t x = 0;
    EXPECT_FALSE(pm.dma_write(pa, &x, 1));  // given up: a late DMA faults as after unmap
    EXPECT_EQ(pm.virt(pa), nullptr);
    EXPECT_EQ(pm.phys(b.p), 0u);
    EXPECT_EQ(pm.faults().size(), 2u);
    sim::acknowledge_violations(sim::Rule::UnmappedMemory);  // asked of a parked page on purpose
    // Its number stays reserved meanwhile: no fresh page gets it.
    Pages c(64);
    pm.map(c.p, 64 * PhysMem::kPageSize);
    for (size_t i = 0; i < 64; ++i) EXPECT_NE(pm.phys(c.p + i * PhysMem::kPageSize) / PhysMem::kPageSize, pa / PhysMem::kPageSize);
    pm.map(b.p, 1);
    EXPECT_EQ(pm.phys(b.p + 10), pa);
    EXPECT_TRUE(pm.dma_write(pa, &x, 1));
    // A contiguous run over a parked page takes it over; unmap forgets a parked page for good.
    pm.park(b.p, 2 * PhysMem::kPageSize);
    ASSERT_TRUE(pm.map_contiguous(b.p, 2 * PhysMem::kPageSize));
    EXPECT_EQ(pm.phys(b.p + PhysMem::kPageSize), pm.phys(b.p) + PhysMem::kPageSize);
    EXPECT_EQ(pm.virt(other), nullptr);
    pm.park(b.p, 2 * PhysMem::kPageSize);
    pm.unmap(b.p, 2 * PhysMem::kPageSize);
    pm.unmap(c.p, 64 * PhysMem::kPageSize);
    EXPECT_EQ(pm.mapped_pages(), 0u);
    pm.map(b.p, 1);
    EXPECT_NE(pm.phys(b.p), 0u);
    EXPECT_EQ(pm.mapped_pages(), 1u);
}


// The pool and the port map pages on their own (a small pool block and a request's buffer share a page):
// the page stays mapped, with its number, until the last owner lets go, by unmap or by park.
TEST_F(PhysMemTest, PageOfTwoOwnersStaysMappedUntilBothLetGo) {
    Pages b(1);
    for (bool park : {false, true}) {
        SCOPED_TRACE(park ? "the second owner parks" : "the second owner unmaps");
        pm.map(b.p, 64);         // the pool block
        pm.map(b.p + 512, 512);  // the request's buffer on the same page
        const uint64_t pa = pm.phys(b.p + 512);
        pm.unmap(b.p, 64);  // the block given back while the request is out
        EXPECT_EQ(pm.phys(b.p + 512), pa);
        uint8_t x = 7;
        EXPECT_TRUE(pm.dma_write(pa, &x, 1));
        EXPECT_EQ(b.p[512], 7);
        park ? pm.park(b.p + 512, 512) : pm.unmap(b.p + 512, 512);
        EXPECT_EQ(pm.virt(pa), nullptr);
        EXPECT_EQ(pm.mapped_pages(), 0u);
        pm.unmap(b.p, 1);  // a parked page forgotten for good
    }
    EXPECT_TRUE(pm.faults().empty());
}

// Enough pages that every stripe's table grows and long probe runs form, then unmapped in a scattered
// order: every page left keeps its number both ways, and every page gone is gone both ways.
TEST_F(PhysMemTest, ManyPagesUnmappedInScatteredOrderLeaveTheRestFindable) {
    constexpr uintptr_t kBase = uintptr_t(1) << 44;  // addresses only: nothing here is read or written
    constexpr size_t kPages = 20000;
    auto va = [](size_t i) { return reinterpret_cast<void*>(kBase + i * PhysMem::kPageSize); };
    std::vector<uint64_t> pa(kPages);
    for (size_t i = 0; i < kPages; ++i) {
        pm.map(va(i), 1);
        pa[i] = pm.phys(va(i));
    }
    auto gone = [](size_t i) { return i % 3 == 0 || (i * 7919) % 11 < 4; };
    for (size_t k = 0; k < kPages; ++k) {
        size_t i = (k * 7757) % kPages;  // 7757 is prime to kPages: every page once, scattered
        if (gone(i)) pm.unmap(va(i), 1);
    }
    size_t left = 0;
    for (size_t i = 0; i < kPages; ++i) {
        if (gone(i)) {
            ASSERT_EQ(pm.virt(pa[i]), nullptr) << i;
            continue;
        }
        ++left;
        ASSERT_EQ(pm.phys(va(i)), pa[i]) << i;
        ASSERT_EQ(pm.virt(pa[i]), va(i)) << i;
    }
    EXPECT_EQ(pm.mapped_pages(), left);
    // A reset empties the grown tables to their first size, which must still hold pages.
    pm.reset(42);
    for (size_t i = 0; i < 100; ++i) pm.map(va(i), 1);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(pm.virt(pm.phys(va(i))), va(i)) << i;
    EXPECT_TRUE(pm.faults().empty());
}

}  // namespace
