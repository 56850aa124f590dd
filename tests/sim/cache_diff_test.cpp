// The volatile cache against the block-by-block cache it replaced (kept here as it was): random writes of
// every length, overwrites, FUA writes, trims, flushes, disabling, capacity write-backs and power cuts that
// drop or tear, on equal seeds, must leave equal media and read back equal data at every step.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "storage.h"

namespace {

using namespace sim;

// Runs a simple write-back cache that tracks each block separately and the library's
// VolatileCacheStorage through the same random operations, and stops at the first difference. Both
// sit on media of their own and get the same seed, because the random choices of a power cut must
// match for the media to stay equal. The reference keeps dirty blocks in one map by address and
// their age in a second map, and every change has to update both. After each step the test
// compares the dirty counts and the whole media.
class ReferenceCache final : public StorageFilter {
public:
    ReferenceCache(std::shared_ptr<Storage> lower, size_t capacity, uint64_t seed, VolatileCacheStorage::CutMode mode)
        : StorageFilter(std::move(lower)), capacity_(capacity), rng_(seed), mode_(mode) {}
    IoResult read(uint64_t lba, uint32_t count, void* buf) override {
        if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
        IoResult r = lower_->read(lba, count, buf);
        if (!r.ok()) return r;
        const uint32_t bs = block_size();
        // Dirty blocks are newer than the media and are laid over what was read. lower_bound makes
        // it->first at least lba, so the unsigned difference cannot wrap, and comparing it with
        // count ends the loop at the end of the range.
        for (auto it = dirty_.lower_bound(lba); it != dirty_.end() && it->first - lba < count; ++it)
            std::memcpy(static_cast<uint8_t*>(buf) + (it->first - lba) * bs, it->second.second.data(), bs);
        return r;
    }
    IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override {
        if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
        if (fua || !enabled_) {
            IoResult r = lower_->write(lba, count, buf, true);
            // The cached copies are dropped only once the newer data is on the media; after a
            // failed write they stay. Left in place after a success, they would hide the new data
            // on reads and later overwrite it.
            if (r.ok()) erase(lba, lba + count);
            return r;
        }
        const uint32_t bs = block_size();
        const uint8_t* in = static_cast<const uint8_t*>(buf);
        for (uint32_t i = 0; i < count; ++i, in += bs) {
            auto& slot = dirty_[lba + i];
            // operator[] creates an empty entry for a block that was not cached, and only a filled
            // one has an age to remove. An overwritten block gets a new sequence number and so
            // becomes the youngest.
            if (!slot.second.empty()) order_.erase(slot.first);
            slot.first = seq_++;
            slot.second.assign(in, in + bs);
            order_[slot.first] = lba + i;
        }
        // Eviction comes after the whole write is cached and takes the oldest block first: with
        // capacity 1, a write of blocks 5 to 8 sends 5, 6 and 7 down and keeps 8.
        while (dirty_.size() > capacity_) {
            uint64_t l = order_.begin()->second;
            lower_->write(l, 1, dirty_[l].second.data(), false);
            erase(l, l + 1);
        }
        return {};
    }
    IoResult flush() override {
        write_back_all();
        return lower_->flush();
    }
    IoResult trim(uint64_t lba, uint32_t count) override {
        if (!in_range(lba, count)) return {IoStatus::kOutOfRange, 0};
        // The cached copies go first, or a later write-back would bring the trimmed data back.
        erase(lba, lba + count);
        return lower_->trim(lba, count);
    }
    void power_cut() override {
        if (mode_ == VolatileCacheStorage::CutMode::kTear && !dirty_.empty()) {
            const uint32_t bs = block_size();
            std::vector<uint64_t> lbas;
            for (auto& [l, v] : dirty_) lbas.push_back(l);
            // The number and order of random draws decide the outcome for a seed: one draw picks
            // the torn block, then each block takes one more in address order. Adding or moving a
            // draw would change which blocks survive.
            uint64_t torn = lbas[rng_() % lbas.size()];
            for (uint64_t l : lbas) {
                auto& data = dirty_[l].second;
                if (l == torn && bs > 512) {
                    // With 4096-byte blocks k is 0 to 7; k = 3 puts 1536 new bytes in front of
                    // 2560 old ones. A 512-byte block cannot tear and takes the coin flip below
                    // instead.
                    uint32_t k = uint32_t(rng_() % (bs / 512));
                    std::vector<uint8_t> merged(bs);
                    if (lower_->read(l, 1, merged.data()).ok()) {
                        std::memcpy(merged.data(), data.data(), size_t(k) * 512);
                        lower_->write(l, 1, merged.data(), false);
                    }
                } else if (rng_() & 1) {
                    lower_->write(l, 1, data.data(), false);
                }
            }
        }
        dirty_.clear();
        order_.clear();
        lower_->power_cut();
    }
    void set_enabled(bool on) {
        // Written back before the switch, so no dirty data is left behind once writes bypass the
        // cache.
        if (!on) write_back_all();
        enabled_ = on;
    }
    size_t dirty_blocks() const { return dirty_.size(); }

private:
    // Takes the half-open range [first, end). The ages are removed first because they are found
    // through the entries of dirty_.
    void erase(uint64_t first, uint64_t end) {
        auto a = dirty_.lower_bound(first), b = dirty_.lower_bound(end);
        for (auto it = a; it != b; ++it) order_.erase(it->second.first);
        dirty_.erase(a, b);
    }
    void write_back_all() {
        for (auto& [l, v] : dirty_) lower_->write(l, 1, v.second.data(), false);
        dirty_.clear();
        order_.clear();
    }
    size_t capacity_;
    std::mt19937_64 rng_;
    VolatileCacheStorage::CutMode mode_;
    bool enabled_ = true;
    uint64_t seq_ = 0;
    // Maps an LBA to its sequence number and data; order_ is the reverse, from sequence number to
    // LBA, so its first entry is the oldest dirty block.
    std::map<uint64_t, std::pair<uint64_t, std::vector<uint8_t>>> dirty_;
    std::map<uint64_t, uint64_t> order_;
};

TEST(VolatileCacheDiff, SameMediaAndReadsAsTheBlockCache) {
    struct Case {
        uint32_t block_size;
        size_t capacity;
        VolatileCacheStorage::CutMode mode;
    };
    // The capacities reach both extremes: 1 forces write-backs on any longer cached write, and 300
    // exceeds the 96 blocks, so that case never evicts for space.
    const Case cases[] = {{512, 16, VolatileCacheStorage::CutMode::kDrop},
                          {512, 64, VolatileCacheStorage::CutMode::kTear},
                          {4096, 8, VolatileCacheStorage::CutMode::kTear},
                          {512, 1, VolatileCacheStorage::CutMode::kTear},
                          {4096, 300, VolatileCacheStorage::CutMode::kDrop}};
    constexpr uint64_t kBlocks = 96;
    for (const Case& c : cases) {
        for (uint64_t seed = 1; seed <= 12; ++seed) {
            auto ref_media = std::make_shared<MemoryStorage>(c.block_size, kBlocks);
            auto new_media = std::make_shared<MemoryStorage>(c.block_size, kBlocks);
            ReferenceCache ref(ref_media, c.capacity, seed, c.mode);
            VolatileCacheStorage cache(new_media, c.capacity, seed, c.mode);
            // The operations use a generator separate from those inside the caches, so a power cut
            // does not disturb the sequence of steps.
            std::mt19937 rng(uint32_t(seed * 977 + c.block_size));
            std::vector<uint8_t> a(kBlocks * c.block_size), b(a.size());
            for (int step = 0; step < 400; ++step) {
                uint32_t op = rng() % 100;
                uint64_t lba = rng() % kBlocks;
                // Three draws in four limit the length to 4 blocks and the rest to 40, and never
                // past the end: at LBA 95 the count is always 1.
                uint32_t count = 1 + uint32_t(rng() % std::min<uint64_t>(kBlocks - lba, rng() % 4 ? 4 : 40));
                if (op < 55) {
                    for (size_t i = 0; i < size_t(count) * c.block_size; ++i) a[i] = uint8_t(rng());
                    // The values 0 to 4 are FUA writes and 5 to 54 cached ones; reads, trims,
                    // flushes, switching and power cuts share the rest up to 99.
                    bool fua = op < 5;
                    ASSERT_TRUE(ref.write(lba, count, a.data(), fua).ok());
                    ASSERT_TRUE(cache.write(lba, count, a.data(), fua).ok());
                } else if (op < 75) {
                    ASSERT_TRUE(ref.read(lba, count, a.data()).ok());
                    ASSERT_TRUE(cache.read(lba, count, b.data()).ok());
                    ASSERT_EQ(0, std::memcmp(a.data(), b.data(), size_t(count) * c.block_size))
                        << "seed " << seed << " step " << step;
                } else if (op < 82) {
                    ref.trim(lba, count);
                    cache.trim(lba, count);
                } else if (op < 88) {
                    ref.flush();
                    cache.flush();
                } else if (op < 91) {
                    bool on = rng() % 2;
                    ref.set_enabled(on);
                    cache.set_enabled(on);
                } else {
                    ref.power_cut();
                    cache.power_cut();
                }
                // A differing dirty count shows a divergence before it reaches the media. The
                // media are read below the caches, so the check itself changes nothing.
                ASSERT_EQ(ref.dirty_blocks(), cache.dirty_blocks()) << "seed " << seed << " step " << step;
                ASSERT_TRUE(ref_media->read(0, kBlocks, a.data()).ok());
                ASSERT_TRUE(new_media->read(0, kBlocks, b.data()).ok());
                ASSERT_EQ(a, b) << "media differ: block size " << c.block_size << " seed " << seed << " step " << step;
            }
        }
    }
}

}  // namespace
