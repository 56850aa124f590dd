// What the check knows of a disk's blocks: how many are known, and what a drive keeps when its size
// changes.

#include "machine_internal.h"

namespace simmachine {

// Blocks of a disk whose contents are known, and so read by the check.
uint64_t known_blocks(const Expectation& e)
{
    uint64_t n = 0;
    for (uint64_t lba = 0; lba < e.expect.size(); lba++)
        n += e.expect[lba] != kUnknown || e.maybe.count(lba) != 0;
    return n;
}

// The expectations of a drive found with its identity but another size: a conversion of its mode or of
// its init mode keeps the blocks below both ends; blocks past its old end hold what the added tier held,
// unknown here.
std::vector<uint64_t> resized(const std::vector<uint64_t>& expect, uint64_t blocks)
{
    std::vector<uint64_t> out(expect.begin(), expect.begin() + int64_t(std::min<uint64_t>(expect.size(), blocks)));
    out.resize(blocks, kUnknown);
    return out;
}

}  // namespace simmachine
