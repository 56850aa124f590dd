// What the check knows of a disk's blocks, as runs of blocks alike.

#include "check_state.h"

#include <algorithm>

namespace simmachine {

// Keeps a sorted map from each run's first block to its versions; a run's length is not stored but
// follows from the next key or the disk's end. Changes to a range cut runs at its borders, alter
// what lies between and then join equal neighbours again. A disk with blocks has a run at key 0,
// so stepping back from upper_bound finds one for a block on the disk.
Expectation::Expectation(uint64_t blocks, uint64_t stamp) : blocks_(blocks)
{
    if (blocks_ != 0)
        runs_.emplace(0, Versions{stamp, {}});
}

const Versions& Expectation::at(uint64_t lba) const
{
    static const Versions kOutside{};
    if (lba >= blocks_)
        return kOutside;
    return std::prev(runs_.upper_bound(lba))->second;
}

Expectation::Runs::iterator Expectation::split(uint64_t at)
{
    auto next = runs_.upper_bound(at);
    auto run = std::prev(next);
    if (run->first == at)
        return run;
    // Both halves hold equal versions until the caller changes one, so a merge must follow.
    return runs_.emplace_hint(next, at, run->second);
}

void Expectation::merge(uint64_t from, uint64_t to)
{
    // Steps back twice: to the run holding `from`, then to its left neighbour, which a change at
    // `from` may now equal.
    auto it = runs_.upper_bound(from);
    if (it != runs_.begin())
        it = std::prev(it);
    if (it != runs_.begin())
        it = std::prev(it);
    while (it != runs_.end() && it->first <= to) {
        auto next = std::next(it);
        if (next == runs_.end())
            break;
        // After an erase `it` stays put, so three equal runs in a row become one.
        if (next->second == it->second)
            runs_.erase(next);
        else
            it = next;
    }
}

void Expectation::set(uint64_t lba, uint64_t count, uint64_t stamp)
{
    if (lba >= blocks_ || count == 0)
        return;
    // `count` is capped before the addition, so a huge one cannot overflow: 100 blocks, lba 90,
    // count 50 end at 100.
    const uint64_t end = std::min(blocks_, lba + std::min(count, blocks_ - lba));
    // Cut before the stamp is written; later, the blocks from `end` on would copy the new stamp.
    if (end < blocks_)
        split(end);
    auto first = split(lba);
    first->second = Versions{stamp, {}};
    runs_.erase(std::next(first), runs_.lower_bound(end));
    merge(lba, end);
}

void Expectation::update(uint64_t lba, uint64_t count, const std::function<void(Versions&)>& change)
{
    if (lba >= blocks_ || count == 0)
        return;
    const uint64_t end = std::min(blocks_, lba + std::min(count, blocks_ - lba));
    if (end < blocks_)
        split(end);
    // `change` is called once per run, not per block.
    for (auto it = split(lba); it != runs_.end() && it->first < end; ++it)
        change(it->second);
    merge(lba, end);
}

void Expectation::resize(uint64_t blocks)
{
    if (blocks == blocks_)
        return;
    if (blocks < blocks_) {
        // A run crossing the new end needs no edit, as its length follows `blocks_`.
        runs_.erase(runs_.lower_bound(blocks), runs_.end());
        blocks_ = blocks;
        return;
    }
    const uint64_t old = blocks_;
    blocks_ = blocks;
    runs_.emplace(old, Versions{});
    merge(old, old);
}

Expectation Expectation::moved(uint64_t from, uint64_t count, uint64_t to, uint64_t blocks) const
{
    Expectation out(blocks, kUnknown);
    for_each_run([&](uint64_t lba, uint64_t n, const Versions& v) {
        // Run 0-99 with `from` 50, `count` 20 and `to` 0 gives 50 to 70, landing on blocks 0-19.
        const uint64_t first = std::max(lba, from), last = std::min(lba + n, from + count);
        if (first < last && to + (first - from) < blocks)
            out.update(to + (first - from), last - first, [&](Versions& w) { w = v; });
    });
    return out;
}

void Expectation::for_each_run(const std::function<void(uint64_t, uint64_t, const Versions&)>& visit) const
{
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
        const auto next = std::next(it);
        visit(it->first, (next == runs_.end() ? blocks_ : next->first) - it->first, it->second);
    }
}

bool Expectation::next_known(uint64_t from, uint64_t& lba, uint64_t& count) const
{
    if (from >= blocks_)
        return false;
    auto it = std::prev(runs_.upper_bound(from));
    while (it != runs_.end() && !it->second.known())
        ++it;
    if (it == runs_.end())
        return false;
    lba = std::max(from, it->first);
    // Known runs with different versions count as one stretch: known runs at 0 and 10, unknown
    // from 20, `from` 5 gives lba 5, count 15.
    while (it != runs_.end() && it->second.known())
        ++it;
    count = (it == runs_.end() ? blocks_ : it->first) - lba;
    return true;
}

uint64_t Expectation::known_blocks(uint64_t lba, uint64_t count) const
{
    uint64_t n = 0;
    const uint64_t end = lba + std::min(count, blocks_ > lba ? blocks_ - lba : 0);
    for_each_run([&](uint64_t first, uint64_t blocks, const Versions& v) {
        const uint64_t from = std::max(first, lba), to = std::min(first + blocks, end);
        if (v.known() && from < to)
            n += to - from;
    });
    return n;
}

uint64_t Expectation::doubtful_blocks() const
{
    uint64_t n = 0;
    for_each_run([&](uint64_t, uint64_t blocks, const Versions& v) { n += v.known() && !v.maybe.empty() ? blocks : 0; });
    return n;
}

void Expectation::forget_doubt_of_unknown()
{
    for (auto& [lba, v] : runs_)
        if (!v.known())
            v.maybe.clear();
    // Unknown runs that differed only in `maybe` are now equal.
    merge(0, blocks_);
}

}  // namespace simmachine
