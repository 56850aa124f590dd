// What the check knows of a disk's blocks: for each block the contents it must hold and, while it is in
// doubt, the other versions it may hold. Kept as runs of blocks alike, as the manifest records them, so
// that what it costs follows what was written, not the size of the drive (the maker's device has 1.46
// billion blocks, of which a run writes a hot set of some thousands).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace simmachine {

// A block's expected contents: the stamp of the write that put it there, or one of these.
constexpr uint64_t kNeverWritten = 0;          // zeros: as the image was made
constexpr uint64_t kTrimmed = 1;               // zeros: unmapped
constexpr uint64_t kUnknown = UINT64_MAX;      // not known here: not checked

constexpr uint32_t kStampWriteBits = 32;  // a stamp is (run << 32) | write number within the run
inline uint64_t stamp_run(uint64_t stamp) { return stamp >> kStampWriteBits; }

// What a block may hold: `expect`, or while in doubt one of `maybe` (oldest first). A block whose expected
// contents are unknown is not known whatever else it may hold.
struct Versions {
    uint64_t expect = kUnknown;
    std::vector<uint64_t> maybe;
    bool known() const { return expect != kUnknown; }
    bool operator==(const Versions&) const = default;
};

// The versions of every block of a disk of `blocks()` blocks (its size as the host sees it), as runs of
// blocks with equal versions; neighbouring runs always differ.
class Expectation {
public:
    Expectation() = default;
    Expectation(uint64_t blocks, uint64_t stamp);

    uint64_t blocks() const { return blocks_; }
    const Versions& at(uint64_t lba) const;
    // Blocks [lba, lba + count) hold `stamp`, in no doubt.
    void set(uint64_t lba, uint64_t count, uint64_t stamp);
    // `change` is applied to the versions of each run of blocks within [lba, lba + count).
    void update(uint64_t lba, uint64_t count, const std::function<void(Versions&)>& change);
    // The disk's size changed: blocks past the new end go, blocks it gains are unknown.
    void resize(uint64_t blocks);
    // Blocks [from, from + count) of `other` become blocks [to, to + count) of a disk of `blocks`, every
    // other block unknown.
    Expectation moved(uint64_t from, uint64_t count, uint64_t to, uint64_t blocks) const;
    // Each run in order: visit(first block, blocks, versions).
    void for_each_run(const std::function<void(uint64_t, uint64_t, const Versions&)>& visit) const;
    // The first known block at or after `from` and how many known blocks follow it; false when none.
    bool next_known(uint64_t from, uint64_t& lba, uint64_t& count) const;
    uint64_t known_blocks() const { return known_blocks(0, blocks_); }
    uint64_t known_blocks(uint64_t lba, uint64_t count) const;
    uint64_t doubtful_blocks() const;  // known blocks with versions in doubt
    size_t runs() const { return runs_.size(); }
    // Versions in doubt are only kept for known blocks: a block unknown may hold anything.
    void forget_doubt_of_unknown();
    bool operator==(const Expectation&) const = default;

private:
    using Runs = std::map<uint64_t, Versions>;  // by first block; each lasts until the next or the end
    Runs::iterator split(uint64_t at);          // a run starts at `at` (< blocks_)
    void merge(uint64_t from, uint64_t to);     // joins equal neighbours among the runs over [from, to]

    uint64_t blocks_ = 0;
    Runs runs_;
};

}  // namespace simmachine
