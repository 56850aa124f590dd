#include "storage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <algorithm>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace {

using namespace sim;

std::vector<uint8_t> pattern(uint32_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    for (uint32_t i = 0; i < bytes; ++i) v[i] = uint8_t(seed * 31 + i * 7 + (i >> 9));
    return v;
}

std::vector<uint8_t> read_blocks(Storage& s, uint64_t lba, uint32_t n) {
    std::vector<uint8_t> v(size_t(n) * s.block_size());
    EXPECT_TRUE(s.read(lba, n, v.data()).ok());
    return v;
}

// Silently drops every write: a medium that lies, for the checker to catch.
class LosingStorage : public StorageFilter {
public:
    using StorageFilter::StorageFilter;
    IoResult write(uint64_t, uint32_t, const void*, bool) override { return {}; }
};

class TempDir {
public:
    TempDir() : folder_("pellmor-storage"), path(folder_.path()) {}
    testsupport::TempFolder folder_;
    std::string path;
};

TEST(MemoryStorage, SparseZerosTrimAndRange) {
    MemoryStorage m(512, 1ull << 40);  // 512 TiB costs nothing until written
    EXPECT_EQ(read_blocks(m, 123456789, 2), std::vector<uint8_t>(1024, 0));
    auto d = pattern(1024, 1);
    ASSERT_TRUE(m.write(10, 2, d.data(), false).ok());
    EXPECT_EQ(read_blocks(m, 10, 2), d);
    EXPECT_EQ(m.blocks_held(), 2u);
    ASSERT_TRUE(m.trim(11, 5).ok());
    auto after = read_blocks(m, 10, 2);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 512, after.begin()));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 512, after.end()), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(m.blocks_held(), 1u);

    struct { uint64_t lba; uint32_t n; } bad[] = {{(1ull << 40) - 1, 2}, {1ull << 40, 1}, {0, 0}, {~0ull, 2}};
    for (auto& b : bad) {
        EXPECT_EQ(m.read(b.lba, b.n, d.data()).status, IoStatus::kOutOfRange);
        EXPECT_EQ(m.write(b.lba, b.n, d.data(), false).status, IoStatus::kOutOfRange);
        EXPECT_EQ(m.trim(b.lba, b.n).status, IoStatus::kOutOfRange);
    }
}

// Random writes, trims and reads of unaligned runs that cross chunks and stripes, against a flat copy:
// blocks keep what was last written, trimmed parts of a chunk read zeros while the rest stays, and the
// count of blocks held follows. Block sizes of several blocks per chunk, one, and an odd one.
TEST(MemoryStorage, MatchesAFlatMediumUnderRandomRuns) {
    for (uint32_t bs : {512u, 520u, 4096u, 8192u}) {
        SCOPED_TRACE(bs);
        constexpr uint64_t kBlocks = 2048;
        MemoryStorage m(bs, kBlocks);
        std::vector<uint8_t> flat(size_t(kBlocks) * bs, 0);
        std::vector<bool> held(kBlocks, false);
        std::mt19937_64 rng(bs);
        for (int op = 0; op < 600; ++op) {
            const uint64_t lba = rng() % kBlocks;
            const uint32_t n = uint32_t(1 + rng() % std::min<uint64_t>(kBlocks - lba, op % 50 == 0 ? 1500 : 40));
            const size_t at = size_t(lba) * bs, bytes = size_t(n) * bs;
            switch (rng() % 3) {
                case 0: {
                    auto d = pattern(uint32_t(bytes), uint8_t(op));
                    ASSERT_TRUE(m.write(lba, n, d.data(), false).ok());
                    std::memcpy(&flat[at], d.data(), bytes);
                    std::fill(held.begin() + lba, held.begin() + lba + n, true);
                    break;
                }
                case 1:
                    ASSERT_TRUE(m.trim(lba, n).ok());
                    std::memset(&flat[at], 0, bytes);
                    std::fill(held.begin() + lba, held.begin() + lba + n, false);
                    break;
                default:
                    ASSERT_TRUE(std::equal(flat.begin() + at, flat.begin() + at + bytes, read_blocks(m, lba, n).begin()))
                        << "read of " << n << " blocks at " << lba;
            }
            ASSERT_EQ(m.blocks_held(), size_t(std::count(held.begin(), held.end(), true)));
        }
        EXPECT_EQ(read_blocks(m, 0, uint32_t(kBlocks)), flat);
    }
}

// Threads at once, as free-running processors: writes that make the same fresh chunks together, reads
// and trims over the same blocks. Every block reads back whole, as one write left it or as zeros, and
// what the last writes left is there afterwards.
TEST(MemoryStorage, ThreadsAtOnceSeeWholeBlocks) {
    constexpr uint32_t kThreads = 4, kOps = 1500, kBlocks = 96;  // 12 chunks of 8 blocks
    MemoryStorage m(512, 1u << 20);
    const uint64_t base = (1u << 20) - kBlocks;  // chunks no one made yet, under one directory path
    std::vector<std::string> failures(kThreads);
    auto run = [&](uint32_t t) {
        std::mt19937_64 rng(t + 1);
        std::vector<uint8_t> buf(kBlocks * 512);
        for (uint32_t op = 0; op < kOps && failures[t].empty(); ++op) {
            const uint64_t lba = rng() % kBlocks;
            const uint32_t n = uint32_t(1 + rng() % std::min<uint64_t>(kBlocks - lba, 20));
            switch (rng() % 4) {
                case 0:
                    m.trim(base + lba, n);
                    break;
                case 1:
                case 2:
                    for (uint32_t b = 0; b < n; ++b) std::memset(&buf[b * 512], int(1 + t * 50 + b % 50), 512);
                    m.write(base + lba, n, buf.data(), false);
                    break;
                default:
                    m.read(base + lba, n, buf.data());
                    for (uint32_t b = 0; b < n; ++b)
                        if (std::count(&buf[b * 512], &buf[b * 512] + 512, buf[b * 512]) != 512)
                            failures[t] = "block " + std::to_string(lba + b) + " read torn";
            }
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) threads.emplace_back(run, t);
    for (auto& th : threads) th.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    auto last = pattern(kBlocks * 512, 9);
    ASSERT_TRUE(m.write(base, kBlocks, last.data(), false).ok());
    EXPECT_EQ(read_blocks(m, base, kBlocks), last);
    EXPECT_EQ(m.blocks_held(), size_t(kBlocks));
}

TEST(ImageFileStorage, ReopenedWithItsContents) {
    TempDir dir;
    std::string path = dir.path + "/member0.img";
    auto d = pattern(4096 * 3, 7);
    {
        ImageFileStorage f(path, 4096, 1024, ImageFileStorage::Open::kCreate);
        ASSERT_TRUE(f.ok()) << f.error();
        ASSERT_TRUE(f.write(1000, 3, d.data(), false).ok());
        ASSERT_TRUE(f.write(0, 1, d.data(), true).ok());
        ASSERT_TRUE(f.trim(1001, 1).ok());
    }
    EXPECT_EQ(std::filesystem::file_size(path), 4096u * 1024);
    auto again = ImageFileStorage::open_existing(path, 4096);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->block_count(), 1024u);
    auto back = read_blocks(*again, 1000, 3);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 4096, back.begin()));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4096, back.begin() + 8192), std::vector<uint8_t>(4096, 0));
    EXPECT_TRUE(std::equal(d.begin() + 8192, d.end(), back.begin() + 8192));
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 4096, read_blocks(*again, 0, 1).begin()));
    EXPECT_EQ(again->read(1023, 2, back.data()).status, IoStatus::kOutOfRange);

    // A geometry larger than the file is refused, whether or not images may be made: the file is the
    // user's and keeps its size and bytes.
    auto before = read_blocks(*again, 0, 1024);
    for (auto open : {ImageFileStorage::Open::kExisting, ImageFileStorage::Open::kCreate}) {
        ImageFileStorage bigger(path, 4096, 2048, open);
        EXPECT_FALSE(bigger.ok());
        EXPECT_NE(bigger.error().find("holds 4194304 bytes, 8388608 expected"), std::string::npos) << bigger.error();
    }
    EXPECT_EQ(std::filesystem::file_size(path), 4096u * 1024);
    EXPECT_EQ(read_blocks(*again, 0, 1024), before);
    // A missing image is made only when asked.
    ImageFileStorage absent(dir.path + "/absent.img", 512, 8);
    EXPECT_FALSE(absent.ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/absent.img"));
}

TEST(ImageFileStorage, UnopenableFileAnswersNotReady) {
    ImageFileStorage f("/nonexistent-dir/x.img", 512, 8);
    EXPECT_FALSE(f.ok());
    EXPECT_NE(f.error().find("cannot open"), std::string::npos);
    uint8_t b[512];
    EXPECT_EQ(f.read(0, 1, b).status, IoStatus::kNotReady);
    EXPECT_EQ(f.write(0, 1, b, true).status, IoStatus::kNotReady);
    EXPECT_EQ(ImageFileStorage::open_existing("/nonexistent-dir/x.img", 512), nullptr);
}

struct CacheStack {
    explicit CacheStack(VolatileCacheStorage::CutMode mode, uint32_t bs = 512, size_t cap = 64, uint64_t seed = 1)
        : media(std::make_shared<MemoryStorage>(bs, 256)),
          cache(std::make_shared<VolatileCacheStorage>(media, cap, seed, mode)),
          check(std::make_shared<WriteCheckStorage>(cache)) {}
    std::shared_ptr<MemoryStorage> media;
    std::shared_ptr<VolatileCacheStorage> cache;
    std::shared_ptr<WriteCheckStorage> check;
};

TEST(VolatileCacheStorage, PowerCutDropsWhatWasNotFlushedButKeepsFuaAndFlushed) {
    CacheStack s(VolatileCacheStorage::CutMode::kDrop);
    auto a = pattern(512, 1), b = pattern(512, 2), c = pattern(512, 3), old = pattern(512, 9);
    ASSERT_TRUE(s.check->write(0, 1, a.data(), false).ok());
    ASSERT_TRUE(s.check->flush().ok());                        // a is stable
    ASSERT_TRUE(s.check->write(1, 1, b.data(), true).ok());    // FUA: stable at once
    ASSERT_TRUE(s.check->write(2, 1, old.data(), true).ok());
    ASSERT_TRUE(s.check->write(2, 1, c.data(), false).ok());   // cached over a stable old version
    ASSERT_TRUE(s.check->write(3, 1, c.data(), false).ok());   // cached, never stable
    EXPECT_EQ(read_blocks(*s.check, 2, 1), c);                 // the cache is read first
    EXPECT_EQ(s.cache->dirty_blocks(), 2u);
    EXPECT_EQ(read_blocks(*s.media, 2, 1), old);

    s.check->power_cut();
    EXPECT_EQ(s.cache->dirty_blocks(), 0u);
    EXPECT_EQ(read_blocks(*s.check, 0, 1), a);
    EXPECT_EQ(read_blocks(*s.check, 1, 1), b);
    EXPECT_EQ(read_blocks(*s.check, 2, 1), old);
    EXPECT_EQ(read_blocks(*s.check, 3, 1), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(s.check->violations().empty());
    // Power is back: the cache works again.
    ASSERT_TRUE(s.check->write(3, 1, a.data(), false).ok());
    EXPECT_EQ(s.cache->dirty_blocks(), 1u);
}

// The machine's power fails in the middle of a page move: the page's data was in the cache, the move's
// barrier and its map entry come after the cut. Nothing after the cut reaches the media: the next start
// finds the state the cut left (the old map entry, the page's data lost), while the machine that winds
// down still reads what it wrote. A power cut before the failure (a hibernation) passes through.
TEST(PowerSupplyStorage, NothingAfterThePowerFailedReachesTheMedia) {
    CacheStack s(VolatileCacheStorage::CutMode::kDrop);
    auto supply = std::make_shared<PowerSupplyStorage>(s.check);
    auto entry_old = pattern(512, 1), entry_new = pattern(512, 2), page = pattern(512 * 4, 3), zeros = std::vector<uint8_t>(512, 0);
    ASSERT_TRUE(supply->write(0, 1, entry_old.data(), true).ok());
    ASSERT_TRUE(supply->write(10, 1, page.data(), false).ok());
    supply->power_cut();  // powered off and on again, as at a hibernation: the stack goes on
    EXPECT_EQ(read_blocks(*s.media, 10, 1), zeros);
    ASSERT_TRUE(supply->write(10, 4, page.data(), false).ok());
    EXPECT_FALSE(supply->failed());

    supply->fail();
    EXPECT_TRUE(supply->failed());
    EXPECT_EQ(s.cache->dirty_blocks(), 0u);
    ASSERT_TRUE(supply->flush().ok());                           // the move's barrier
    ASSERT_TRUE(supply->write(0, 1, entry_new.data(), true).ok());  // its entry, written through
    ASSERT_TRUE(supply->trim(11, 1).ok());
    supply->power_cut();  // nothing more to cut
    EXPECT_EQ(read_blocks(*supply, 0, 1), entry_new);
    EXPECT_EQ(read_blocks(*supply, 11, 1), zeros);
    ASSERT_TRUE(supply->write(11, 1, page.data(), false).ok());  // written again after its trim
    EXPECT_EQ(read_blocks(*supply, 10, 1), zeros);                // the page the cut took
    EXPECT_EQ(read_blocks(*supply, 11, 1), std::vector<uint8_t>(page.begin(), page.begin() + 512));
    // Below: what the cut left.
    EXPECT_EQ(read_blocks(*s.media, 0, 1), entry_old);
    EXPECT_EQ(read_blocks(*s.media, 10, 4), std::vector<uint8_t>(4 * 512, 0));
    EXPECT_EQ(s.check->verify_all(), 0u);
    EXPECT_TRUE(s.check->violations().empty());
}

TEST(VolatileCacheStorage, CapacityWritesBackOldestAndDisableWritesThrough) {
    CacheStack s(VolatileCacheStorage::CutMode::kDrop, 512, 2);
    auto d = pattern(512 * 3, 4);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(s.cache->write(i, 1, d.data() + i * 512, false).ok());
    EXPECT_EQ(s.cache->dirty_blocks(), 2u);
    s.cache->power_cut();
    auto back = read_blocks(*s.media, 0, 3);
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 512, back.begin()));      // evicted, so it survived
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 512, back.end()), std::vector<uint8_t>(1024, 0));

    ASSERT_TRUE(s.cache->write(5, 1, d.data(), false).ok());
    s.cache->set_enabled(false);  // written back on disable
    EXPECT_EQ(s.cache->dirty_blocks(), 0u);
    ASSERT_TRUE(s.cache->write(6, 1, d.data(), false).ok());
    EXPECT_EQ(s.cache->dirty_blocks(), 0u);
    s.cache->power_cut();
    std::vector<uint8_t> twice(d.begin(), d.begin() + 512);
    twice.insert(twice.end(), d.begin(), d.begin() + 512);
    EXPECT_EQ(read_blocks(*s.media, 5, 2), twice);
}

TEST(VolatileCacheStorage, TearKeepsSomeBlocksAndTearsOneAcrossSectorsAndCheckerSeesIt) {
    // Across seeds a tear keeps a subset of the cached blocks; with 4 KiB blocks one block may land as a
    // prefix of its sectors, which is no version ever written: the checker must report exactly that.
    bool saw_partial_subset = false, saw_torn = false;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        CacheStack s(VolatileCacheStorage::CutMode::kTear, 4096, 64, seed);
        auto old = pattern(4096 * 8, 50), fresh = pattern(4096 * 8, 60);
        ASSERT_TRUE(s.check->write(0, 8, old.data(), true).ok());
        ASSERT_TRUE(s.check->write(0, 8, fresh.data(), false).ok());
        ASSERT_TRUE(s.check->write(8, 1, fresh.data(), true).ok());
        s.check->power_cut();
        auto media = read_blocks(*s.media, 0, 8);
        int kept = 0, torn = 0;
        for (int i = 0; i < 8; ++i) {
            const uint8_t* m = media.data() + i * 4096;
            if (!std::memcmp(m, fresh.data() + i * 4096, 4096)) ++kept;
            else if (std::memcmp(m, old.data() + i * 4096, 4096)) ++torn;
        }
        EXPECT_LE(torn, 1);
        saw_partial_subset |= kept > 0 && kept + torn < 8;
        saw_torn |= torn == 1;
        EXPECT_EQ(read_blocks(*s.check, 8, 1), std::vector<uint8_t>(fresh.begin(), fresh.begin() + 4096));
        EXPECT_EQ(s.check->verify_all(), size_t(torn)) << "seed " << seed;
    }
    EXPECT_TRUE(saw_partial_subset);
    EXPECT_TRUE(saw_torn);
}

TEST(VolatileCacheStorage, SameSeedSameTear) {
    std::vector<uint8_t> first;
    for (int run = 0; run < 2; ++run) {
        CacheStack s(VolatileCacheStorage::CutMode::kTear, 4096, 64, 77);
        auto d = pattern(4096 * 16, 3);
        ASSERT_TRUE(s.cache->write(0, 16, d.data(), false).ok());
        s.cache->power_cut();
        auto m = read_blocks(*s.media, 0, 16);
        if (run == 0) first = m;
        else EXPECT_EQ(m, first);
    }
}

TEST(LatencyStorage, FastAndSlowTiersDifferInVirtualTime) {
    auto fast = std::make_shared<LatencyStorage>(std::make_shared<MemoryStorage>(512, 1024), LatencyStorage::fast_tier(), 5);
    auto slow = std::make_shared<LatencyStorage>(std::make_shared<MemoryStorage>(512, 1024), LatencyStorage::hard_disk(), 5);
    auto d = pattern(512 * 8, 1);
    IoResult rf = fast->read(0, 8, d.data()), rs = slow->read(0, 8, d.data());
    auto pf = LatencyStorage::fast_tier(), ps = LatencyStorage::hard_disk();
    EXPECT_GE(rf.delay, pf.read_base + 8 * pf.read_per_block);
    EXPECT_LE(rf.delay, pf.read_base + 8 * pf.read_per_block + pf.jitter);
    EXPECT_GT(rs.delay, 10 * rf.delay);
    EXPECT_GT(slow->flush().delay, fast->flush().delay);
    // Latency adds to what the layers below already take, and errors keep their delay.
    LatencyStorage::Profile p{};
    p.write_base = 100;
    auto inner = std::make_shared<LatencyStorage>(std::make_shared<MemoryStorage>(512, 4), p);
    LatencyStorage outer(inner, p);
    EXPECT_EQ(outer.write(0, 1, d.data(), false).delay, 200u);
    IoResult bad = outer.write(4, 1, d.data(), false);
    EXPECT_EQ(bad.status, IoStatus::kOutOfRange);
    EXPECT_EQ(bad.delay, 200u);
    // Same seed, same jitter.
    LatencyStorage a(std::make_shared<MemoryStorage>(512, 4), ps, 9), b(std::make_shared<MemoryStorage>(512, 4), ps, 9);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.flush().delay, b.flush().delay);
}

TEST(LatencyStorage, SlowSsdReadsInTenthsOfAMillisecondAndItsLinkCapsTheBandwidth) {
    const LatencyStorage::Profile ssd = LatencyStorage::slow_ssd();
    ManualScheduler clock(1000);
    LatencyStorage s(std::make_shared<MemoryStorage>(512, 1 << 16), ssd, 3, &clock);
    std::vector<uint8_t> b(64 * 1024);
    // One 4 KiB read at a time: a tenth to three tenths of a millisecond, far below a disk's.
    for (int i = 0; i < 200; ++i) {
        IoResult r = s.read(uint64_t(i) * 8, 8, b.data());
        EXPECT_GE(r.delay, kVTimePerMs / 10);
        EXPECT_LE(r.delay, 3 * kVTimePerMs / 10);
        clock.advance(r.delay);
    }
    EXPECT_LT(s.read(0, 8, b.data()).delay * 10, LatencyStorage::hard_disk().read_base);
    // Many 64 KiB requests at one instant: the link carries them one after the other, at the cap.
    const uint64_t kRequests = 64, kBlocks = 128, bytes = kRequests * kBlocks * 512;
    clock.advance(kVTimePerSec);
    VTime last = 0;
    for (uint64_t i = 0; i < kRequests; ++i)
        last = std::max(last, (i % 2 ? s.write(i * kBlocks, uint32_t(kBlocks), b.data(), false)
                                     : s.read(i * kBlocks, uint32_t(kBlocks), b.data())).delay);
    const double mb_per_s = double(bytes) / (double(last) / double(kVTimePerSec)) / 1e6;
    EXPECT_LE(mb_per_s, double(ssd.bytes_per_second) / 1e6);
    EXPECT_GE(mb_per_s, 0.9 * double(ssd.bytes_per_second) / 1e6);
    // Without a clock a request pays its own transfer only; trims and flushes move no data.
    LatencyStorage alone(std::make_shared<MemoryStorage>(512, 1 << 16), ssd, 3);
    for (int i = 0; i < 4; ++i)
        EXPECT_LE(alone.read(0, uint32_t(kBlocks), b.data()).delay,
                  ssd.read_base + ssd.jitter + kBlocks * 512 * kVTimePerSec / ssd.bytes_per_second + 1);
    EXPECT_LE(s.trim(0, 8).delay, ssd.trim + ssd.jitter);
}

TEST(CountingStorage, CountsWhatTheLayersBelowAnsweredAndTellsTheObserver) {
    auto faults = std::make_shared<FaultInjectStorage>(std::make_shared<MemoryStorage>(512, 64));
    LatencyStorage::Profile p{};
    p.read_base = 7;
    CountingStorage c(std::make_shared<LatencyStorage>(faults, p));
    struct Seen {
        IoOp op;
        uint64_t lba;
        uint32_t count;
        IoStatus status;
        VTime delay;
    };
    std::vector<Seen> seen;
    c.set_observer([&](IoOp op, uint64_t lba, uint32_t count, const IoResult& r) {
        seen.push_back({op, lba, count, r.status, r.delay});
    });
    auto d = pattern(512 * 4, 4);
    ASSERT_TRUE(c.write(2, 4, d.data(), false).ok());
    ASSERT_TRUE(c.read(2, 3, d.data()).ok());
    ASSERT_TRUE(c.trim(2, 1).ok());
    ASSERT_TRUE(c.flush().ok());
    faults->add_rule({IoOp::kRead, 0, ~0ull, IoStatus::kReadError, 0, 0, 1});
    EXPECT_EQ(c.read(9, 1, d.data()).status, IoStatus::kReadError);
    EXPECT_EQ(c.read(64, 1, d.data()).status, IoStatus::kOutOfRange);
    const CountingStorage::Counts n = c.counts();
    EXPECT_EQ(n.writes, 1u);
    EXPECT_EQ(n.written_blocks, 4u);
    EXPECT_EQ(n.reads, 1u);
    EXPECT_EQ(n.read_blocks, 3u);
    EXPECT_EQ(n.trims, 1u);
    EXPECT_EQ(n.flushes, 1u);
    EXPECT_EQ(n.failed, 2u);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1].op, IoOp::kRead);
    EXPECT_EQ(seen[1].lba, 2u);
    EXPECT_EQ(seen[1].count, 3u);
    EXPECT_EQ(seen[1].delay, 7u);  // the delay of the layers below
    EXPECT_EQ(seen[4].status, IoStatus::kReadError);
    c.set_observer(nullptr);
    ASSERT_TRUE(c.flush().ok());
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(c.counts().flushes, 2u);
}

TEST(FaultInjectStorage, RulesByKindRangeSkipAndTimes) {
    auto mem = std::make_shared<MemoryStorage>(512, 100);
    FaultInjectStorage f(mem);
    auto d = pattern(512 * 4, 2);
    f.add_rule({IoOp::kRead, 10, 19, IoStatus::kReadError, 0, 1, 2});   // skip one, then fail twice
    f.add_rule({IoOp::kWrite, 50, 50, IoStatus::kWriteFault, 0, 0, -1});
    f.add_rule({IoOp::kFlush, 0, 0, IoStatus::kOk, 12345, 0, 1});       // one slow flush
    std::vector<uint8_t> b(512 * 4);
    EXPECT_TRUE(f.read(6, 4, b.data()).ok());                  // 6..9: outside the range
    EXPECT_TRUE(f.read(7, 4, b.data()).ok());                  // touches 10: skipped match
    EXPECT_EQ(f.read(19, 1, b.data()).status, IoStatus::kReadError);
    EXPECT_EQ(f.read(15, 1, b.data()).status, IoStatus::kReadError);
    EXPECT_TRUE(f.read(15, 1, b.data()).ok());                 // used up
    EXPECT_EQ(f.write(48, 4, d.data(), false).status, IoStatus::kWriteFault);
    EXPECT_EQ(read_blocks(*mem, 48, 4), std::vector<uint8_t>(2048, 0));  // failed write touched nothing
    EXPECT_TRUE(f.write(51, 1, d.data(), false).ok());
    EXPECT_EQ(f.flush().delay, 12345u);
    EXPECT_EQ(f.flush().delay, 0u);
    EXPECT_EQ(f.fired(), 4u);
    EXPECT_EQ(f.fired_by_rule(), (std::vector<uint64_t>{2, 1, 1}));  // the skipped match is not counted
}

TEST(WriteCheckStorage, CatchesLostWritesAndLostFuaAcrossPowerCut) {
    auto mem = std::make_shared<MemoryStorage>(512, 16);
    auto lossy = std::make_shared<LosingStorage>(mem);
    WriteCheckStorage c(lossy);
    auto d = pattern(512, 5);
    ASSERT_TRUE(c.write(3, 1, d.data(), true).ok());
    std::vector<uint8_t> b(512);
    ASSERT_TRUE(c.read(3, 1, b.data()).ok());
    ASSERT_EQ(c.violations().size(), 1u);
    ASSERT_TRUE(c.read(3, 1, b.data()).ok());
    EXPECT_EQ(c.violations().size(), 1u);  // reported once

    // A FUA write must survive a power cut even when a later non-FUA write is lost.
    WriteCheckStorage good(mem);
    ASSERT_TRUE(good.write(4, 1, d.data(), true).ok());
    auto e = pattern(512, 6);
    ASSERT_TRUE(good.write(4, 1, e.data(), false).ok());
    ASSERT_TRUE(mem->write(4, 1, pattern(512, 99).data(), true).ok());  // medium loses both
    good.power_cut();
    EXPECT_EQ(good.verify_all(), 1u);
    ASSERT_TRUE(good.write(5, 1, d.data(), true).ok());
    ASSERT_TRUE(good.trim(5, 1).ok());
    ASSERT_TRUE(mem->write(5, 1, d.data(), true).ok());                  // trimmed block comes back non-zero
    EXPECT_EQ(good.verify_all(), 1u);
}

TEST(MemberStack, LayersStackAndStayReachable) {
    TempDir dir;
    MemberOptions opt;
    opt.image_path = dir.path + "/m.img";
    opt.blocks = 64;
    opt.cache_blocks = 8;
    opt.latency = LatencyStorage::hard_disk();
    opt.checker = true;
    opt.counter = true;
    opt.supply = true;
    MemberStack m = build_member(opt);
    ASSERT_TRUE(m.top) << m.error;
    EXPECT_EQ(m.top, m.supply);
    auto d = pattern(512, 3);
    IoResult w = m.top->write(5, 1, d.data(), false);
    ASSERT_TRUE(w.ok());
    EXPECT_GE(w.delay, opt.latency.write_base);
    EXPECT_EQ(m.cache->dirty_blocks(), 1u);
    m.faults->add_rule({IoOp::kRead, 5, 5, IoStatus::kReadError, 0, 0, 1});
    EXPECT_EQ(m.top->read(5, 1, d.data()).status, IoStatus::kReadError);
    EXPECT_EQ(m.counter->counts().writes, 1u);
    EXPECT_EQ(m.counter->counts().failed, 1u);
    m.top->power_cut();
    EXPECT_EQ(m.checker->verify_all(), 0u);  // a cached write may be lost, and was

    // Reopened from the image, taking its size from the file.
    MemberOptions again;
    again.image_path = opt.image_path;
    MemberStack r = build_member(again);
    ASSERT_TRUE(r.top) << r.error;
    EXPECT_EQ(r.top->block_count(), 64u);
    EXPECT_FALSE(r.cache);
    EXPECT_FALSE(r.checker);
    EXPECT_FALSE(r.counter);
    EXPECT_FALSE(r.supply);

    MemberOptions missing;
    missing.image_path = dir.path + "/none.img";
    EXPECT_FALSE(build_member(missing).top);
    EXPECT_FALSE(build_member(MemberOptions{}).top);
}

}  // namespace
