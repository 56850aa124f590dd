// What the check knows of a disk's blocks, kept as runs: every change drawn at random against a model that
// keeps one entry per block, on a small disk; the size of the maker's drive costing what was written on it;
// the replay of a journal that names the members below a disk, whose own flushes (not the host's answers)
// make a write held in a volatile cache stable; blocks in doubt in the manifest, and the manifest replaced
// whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "manifest.h"
#include "temp_folder.h"

namespace {

using simmachine::Expectation;
using simmachine::kNeverWritten;
using simmachine::kTrimmed;
using simmachine::kUnknown;
using simmachine::Versions;

std::vector<Versions> blocks_of(const Expectation& e)
{
    std::vector<Versions> out;
    e.for_each_run([&](uint64_t lba, uint64_t n, const Versions& v) {
        EXPECT_EQ(lba, out.size()) << "runs leave a gap or overlap";
        out.insert(out.end(), n, v);
    });
    return out;
}

// Neighbouring runs always differ, and together they cover the disk.
void expect_well_formed(const Expectation& e)
{
    Versions last;
    bool first = true;
    uint64_t covered = 0;
    e.for_each_run([&](uint64_t, uint64_t n, const Versions& v) {
        EXPECT_TRUE(first || !(v == last)) << "equal neighbours not joined";
        EXPECT_GT(n, 0u);
        first = false;
        last = v;
        covered += n;
    });
    EXPECT_EQ(covered, e.blocks());
}

TEST(CheckState, EveryChangeAgreesWithABlockByBlockModel)
{
    std::mt19937_64 rng(57);
    constexpr uint64_t kBlocks = 97;
    for (int round = 0; round < 40; round++) {
        Expectation e(kBlocks, round % 2 ? kUnknown : kNeverWritten);
        std::vector<Versions> model(kBlocks, Versions{round % 2 ? kUnknown : kNeverWritten, {}});
        for (int step = 0; step < 200; step++) {
            const uint64_t size = e.blocks();
            const uint64_t lba = size ? rng() % size : 0, count = 1 + rng() % 9;
            const uint64_t stamp = 0x100000000ull + rng() % 5;  // few stamps: runs meet and join
            switch (rng() % 6) {
            case 0:
            case 1:
                e.set(lba, count, stamp);
                for (uint64_t b = lba; b < std::min(size, lba + count); b++) model[b] = Versions{stamp, {}};
                break;
            case 2:
                e.update(lba, count, [&](Versions& v) { v.maybe.push_back(stamp); });
                for (uint64_t b = lba; b < std::min(size, lba + count); b++) model[b].maybe.push_back(stamp);
                break;
            case 3:
                e.update(lba, count, [&](Versions& v) { v.maybe.clear(); });
                for (uint64_t b = lba; b < std::min(size, lba + count); b++) model[b].maybe.clear();
                break;
            case 4: {
                const uint64_t to = kBlocks / 2 + rng() % kBlocks;
                e.resize(to);
                model.resize(to, Versions{});
                break;
            }
            default:
                e.set(lba, count, kTrimmed);
                for (uint64_t b = lba; b < std::min(size, lba + count); b++) model[b] = Versions{kTrimmed, {}};
            }
            ASSERT_EQ(blocks_of(e), model) << "round " << round << ", step " << step;
            expect_well_formed(e);
            uint64_t known = 0, from = rng() % (e.blocks() + 1), first = 0, run = 0;
            for (const Versions& v : model) known += v.known();
            EXPECT_EQ(e.known_blocks(), known);
            uint64_t want = from;
            while (want < model.size() && !model[want].known()) want++;
            ASSERT_EQ(e.next_known(from, first, run), want < model.size());
            if (want < model.size()) {
                EXPECT_EQ(first, want);
                uint64_t end = want;
                while (end < model.size() && model[end].known()) end++;
                EXPECT_EQ(run, end - want);
            }
        }
    }
}

// The maker's drive (1.46 billion blocks) with its hot set written costs its runs, not its blocks; moved to
// the hot set's place (as a manifest of version 2 recorded it), the same runs.
TEST(CheckState, TheMakersDriveCostsWhatWasWritten)
{
    constexpr uint64_t kDrive = 1464868864, kBase = 134086656, kHot = 131072;
    Expectation hot(kHot, kNeverWritten);
    for (uint64_t lba = 0; lba < kHot; lba += 64) hot.set(lba, 8, 0x100000000ull + lba);
    const Expectation drive = hot.moved(0, kHot, kBase, kDrive);
    EXPECT_EQ(drive.blocks(), kDrive);
    EXPECT_EQ(drive.known_blocks(), kHot);
    EXPECT_EQ(drive.known_blocks(0, kBase), 0u);
    EXPECT_EQ(drive.at(kBase + 64).expect, 0x100000000ull + 64);
    EXPECT_LE(drive.runs(), hot.runs() + 2);
}

simmachine::Manifest manifest_of(const std::string& text)
{
    simmachine::Manifest m;
    std::string why;
    std::istringstream in(text);
    EXPECT_TRUE(simmachine::parse_manifest(in, m, why)) << why;
    EXPECT_TRUE(simmachine::lay_out_expectations(m, 4, 1 << 20, why)) << why;
    return m;
}

// A write acknowledged into a volatile cache, then a host flush answered as done: where the journal names
// the members, the write is stable only once each member below the disk has done a flush after it; a
// member's failed flush (or none) leaves it old or new, and so do caches lost before a good flush.
TEST(Replay, MembersFlushesMakeWritesStableNotTheHostsAnswers)
{
    const simmachine::Manifest m = manifest_of(
        "simmachine-manifest 3\ngeometry g\ngeneration 2 running cache 1\ndisk 0 64\n10 2 100000001\nend\n");
    const std::string begin = "simmachine-journal 2\nm 0 nvme0n1 nvme1n1\nb 1 0 w 10 2 200000001\na 1\n"
                              "b 2 0 f 0 0 0\n";
    const struct {
        const char* name;
        std::string records;
        uint64_t expect;
        std::vector<uint64_t> maybe;
        std::vector<std::string> failed;
    } cases[] = {
        {"both members flushed", begin + "F nvme0n1 a\nF nvme1n1 a\na 2\n", 0x200000001, {}, {}},
        {"one member's flush failed, the host's answered done", begin + "F nvme0n1 a\nF nvme1n1 x\na 2\n",
         0x100000001, {0x200000001}, {"nvme1n1"}},
        {"one member not flushed at all", begin + "F nvme0n1 a\na 2\n", 0x100000001, {0x200000001}, {}},
        {"caches lost before the good flush", begin + "F nvme0n1 a\nF nvme1n1 x\na 2\nP\nF nvme1n1 a\n",
         0x100000001, {0x200000001}, {"nvme1n1"}},
        {"a good flush after the failed one", begin + "F nvme1n1 x\nF nvme0n1 a\nF nvme1n1 a\na 2\n",
         0x200000001, {}, {"nvme1n1"}},
        {"a flush begun before the acknowledgement",
         "simmachine-journal 2\nm 0 nvme0n1 nvme1n1\nb 1 0 w 10 2 200000001\nF nvme0n1 a\nF nvme1n1 a\na 1\n",
         0x100000001, {0x200000001}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Expectation> disks = m.expect;
        uint64_t records = 0;
        std::string why;
        simmachine::ReplayNotes notes;
        std::istringstream in(c.records);
        ASSERT_TRUE(simmachine::replay_journal_text(in, m, {16, 8}, disks, records, why, &notes)) << why;
        for (uint64_t lba : {10, 11}) {
            EXPECT_EQ(disks[0].at(lba).expect, c.expect) << "block " << lba;
            EXPECT_EQ(disks[0].at(lba).maybe, c.maybe) << "block " << lba;
        }
        EXPECT_EQ(notes.failed_flushes, c.failed);
    }
}

// Records about members are held to what a journal can say: a member named once per disk, before the
// first request, flushes only of members named.
TEST(Replay, MemberRecordsOutOfPlaceAreRefused)
{
    const simmachine::Manifest m =
        manifest_of("simmachine-manifest 3\ngeometry g\ngeneration 2 running cache 1\ndisk 0 64\nend\n");
    for (const char* bad : {"m 0 nvme0n1 nvme0n1\n", "m 1 nvme0n1\n", "m 0\n", "F nvme0n1 a\n",
                            "m 0 nvme0n1\nF nvme1n1 a\n", "m 0 nvme0n1\nF nvme0n1 y\n",
                            "m 0 nvme0n1\nb 1 0 f 0 0 0\nm 0 nvme1n1\n", "m 0 nvme0n1\nm 0 nvme1n1\n",
                            "m 0 nvme/0\n", "P x\n"}) {
        std::vector<Expectation> disks = m.expect;
        uint64_t records = 0;
        std::string why;
        std::istringstream in(std::string("simmachine-journal 2\n") + bad);
        EXPECT_FALSE(simmachine::replay_journal_text(in, m, {16, 8}, disks, records, why)) << bad;
    }
}

// Blocks in doubt survive the manifest: written and read back, a known block with its other versions; an
// unknown block keeps none; version 2 took no versions in doubt.
TEST(Manifest, BlocksInDoubtAndFailedFlushesRoundTrip)
{
    simmachine::Manifest m =
        manifest_of("simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 1\nfailed-flush nvme1n1\n"
                    "disk 0 64\n3 2 0 200000001\n5 1 100000001 1 200000002\n9 4 u\nend\n");
    EXPECT_EQ(m.failed_flushes, std::vector<std::string>{"nvme1n1"});
    EXPECT_EQ(m.expect[0].at(3).maybe, std::vector<uint64_t>{0x200000001});
    EXPECT_EQ(m.expect[0].at(5).maybe, (std::vector<uint64_t>{kTrimmed, 0x200000002}));
    const simmachine::Manifest again = manifest_of(simmachine::manifest_text(m));
    EXPECT_EQ(again.expect, m.expect);
    EXPECT_EQ(again.failed_flushes, m.failed_flushes);
    for (const char* bad : {"simmachine-manifest 2\ngeometry g\ngeneration 2 done cache 1\ndisk 0 64\n5 1 100000001 1\nend\n",
                            "simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 1\ndisk 0 64\n5 1 u 1\nend\n",
                            "simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 1\ndisk 0 64\n5 1 0\nend\n",
                            "simmachine-manifest 2\ngeometry g\ngeneration 2 done cache 1\nfailed-flush nvme1n1\nend\n"}) {
        simmachine::Manifest out;
        std::string why;
        std::istringstream in(bad);
        EXPECT_FALSE(simmachine::parse_manifest(in, out, why)) << bad;
    }
}

// The manifest is replaced whole: written beside, then renamed over the last one. A write that cannot be
// made (here the file beside it cannot be opened) leaves the last manifest as it was, and nothing beside.
TEST(Manifest, AFailedWriteLeavesTheLastOneWhole)
{
    const testsupport::TempFolder folder("manifest-write");
    const std::string path = folder / "simmachine.manifest";
    simmachine::Manifest m = manifest_of(
        "simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64\n3 2 100000001\nend\n");
    std::string error;
    ASSERT_TRUE(simmachine::write_manifest(path, m, error)) << error;
    const std::string first = simmachine::manifest_text(m);
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    m.generation = 3;
    std::filesystem::create_directory(path + ".new");  // in the way of the file beside
    EXPECT_FALSE(simmachine::write_manifest(path, m, error));
    EXPECT_NE(error.find("simmachine.manifest.new"), std::string::npos) << error;
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), first);
    std::filesystem::remove(path + ".new");
    ASSERT_TRUE(simmachine::write_manifest(path, m, error)) << error;
    std::ifstream again(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), simmachine::manifest_text(m));
}

}  // namespace
