// Input: a manifest, then a NUL byte and a journal, as anyone may have edited them. A manifest read and
// laid out within the bounds is written back to the same manifest; a journal replayed over it keeps
// every disk's size and holds no more versions in doubt than its records can have begun.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "manifest.h"

using namespace simmachine;

namespace {

constexpr uint64_t kMostDisks = 4;
constexpr uint64_t kMostBlocks = 1 << 16;
constexpr JournalBounds kBounds{16, 8};

bool same(const Manifest& a, const Manifest& b)
{
    if (a.geometry != b.geometry || a.generation != b.generation || a.running != b.running || a.unused != b.unused ||
        a.volatile_cache != b.volatile_cache || a.expect != b.expect || a.failed_flushes != b.failed_flushes ||
        a.images.size() != b.images.size() ||
        a.disks.size() != b.disks.size())
        return false;
    for (size_t i = 0; i < a.images.size(); i++) {
        const ImageRecord &x = a.images[i], &y = b.images[i];
        if (x.name != y.name || x.bytes != y.bytes || x.device != y.device || x.inode != y.inode ||
            x.mtime_ns != y.mtime_ns || x.has_fingerprint != y.has_fingerprint ||
            (x.has_fingerprint && x.fingerprint != y.fingerprint))
            return false;
    }
    for (size_t k = 0; k < a.disks.size(); k++)
        if (a.disks[k].blocks != b.disks[k].blocks || a.disks[k].identity != b.disks[k].identity ||
            a.disks[k].made_at != b.disks[k].made_at || a.disks[k].gone_at != b.disks[k].gone_at)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(std::memchr(text, 0, size));
    const std::string manifest(text, nul ? size_t(nul - text) : size);
    const std::string journal = nul ? std::string(nul + 1, size - size_t(nul - text) - 1) : std::string();

    Manifest m;
    std::string why;
    std::istringstream in(manifest);
    if (!parse_manifest(in, m, why) || !lay_out_expectations(m, kMostDisks, kMostBlocks, why))
        return 0;
    uint64_t blocks = 0;
    for (size_t k = 0; k < m.disks.size(); k++) {
        if (m.expect[k].blocks() != m.disks[k].blocks) __builtin_trap();
        blocks += m.disks[k].blocks;
    }
    if (m.disks.size() > kMostDisks || blocks > kMostBlocks) __builtin_trap();

    Manifest again;
    std::istringstream back(manifest_text(m));
    if (!parse_manifest(back, again, why) || !lay_out_expectations(again, kMostDisks, kMostBlocks, why) ||
        !same(m, again))
        __builtin_trap();

    std::vector<Expectation> disks = m.expect;
    uint64_t records = 0;
    std::istringstream records_in(journal);
    replay_journal_text(records_in, m, kBounds, disks, records, why);
    uint64_t versions = 0;
    for (size_t k = 0; k < disks.size(); k++) {
        if (disks[k].blocks() != m.expect[k].blocks()) __builtin_trap();
        const uint64_t before = m.expect[k].runs();
        disks[k].for_each_run([&](uint64_t, uint64_t blocks, const Versions& v) {
            versions += blocks * v.maybe.size();
        });
        // A record changes a few ranges: its own, and (a flush) those of writes acknowledged by records before.
        if (disks[k].runs() > before + 4 * records) __builtin_trap();
    }
    uint64_t recorded = 0;
    for (const Expectation& e : m.expect)
        e.for_each_run([&](uint64_t, uint64_t blocks, const Versions& v) { recorded += blocks * v.maybe.size(); });
    if (versions > recorded + records * kBounds.request_blocks) __builtin_trap();
    return 0;
}
