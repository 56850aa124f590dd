// What the check knows of a disk's blocks, kept as runs: every change drawn at random against a model that
// keeps one entry per block, on a small disk; the size of the maker's drive costing what was written on it;
// the replay of a journal that names the members below a disk, whose own flushes (not the host's answers)
// make a write held in a volatile cache stable; blocks in doubt in the manifest, and the manifest replaced
// whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "manifest.h"
#include "operator_lines.h"
#include "qx_map_keeps.h"
#include "qx_code_table.h"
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

// Each text is refused as a manifest.
void expect_refused(std::initializer_list<const char*> texts)
{
    for (const char* bad : texts) {
        simmachine::Manifest out;
        std::string why;
        std::istringstream in(bad);
        EXPECT_FALSE(simmachine::parse_manifest(in, out, why)) << bad;
    }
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
    expect_refused({"simmachine-manifest 2\ngeometry g\ngeneration 2 done cache 1\ndisk 0 64\n5 1 100000001 1\nend\n",
                    "simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 1\ndisk 0 64\n5 1 u 1\nend\n",
                    "simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 1\ndisk 0 64\n5 1 0\nend\n",
                    "simmachine-manifest 2\ngeometry g\ngeneration 2 done cache 1\nfailed-flush nvme1n1\nend\n"});
}

// A drive keeps its block pattern when its place in the manifest moves (a drive before it gone): the disk
// line says it where it is not the place, from version 4 on, and it survives the manifest; a version 3
// line or a pattern past the bound is refused.
TEST(Manifest, APatternApartFromItsPlaceRoundTrips)
{
    simmachine::Manifest m = manifest_of("simmachine-manifest 4\ngeometry g\ngeneration 2 done cache 0\n"
                                         "disk 0 64 id A pattern 1\ndisk 1 64 id B\ndisk 2 64 id C pattern 2\nend\n");
    ASSERT_EQ(m.disks.size(), 3u);
    EXPECT_EQ(m.disks[0].pattern_at(0), 1u);
    EXPECT_EQ(m.disks[1].pattern_at(1), 1u);  // its place: two drives may not be told apart by it alone
    EXPECT_EQ(m.disks[2].pattern_at(2), 2u);
    const std::string text = simmachine::manifest_text(m);
    EXPECT_NE(text.find("disk 0 64 id A pattern 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("disk 1 64 id B\n"), std::string::npos) << text;
    EXPECT_NE(text.find("disk 2 64 id C\n"), std::string::npos) << text;  // its place: not written
    const simmachine::Manifest again = manifest_of(text);
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ(again.disks[k].pattern_at(k), m.disks[k].pattern_at(k)) << k;
    expect_refused({"simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64 pattern 1\nend\n",
                    "simmachine-manifest 4\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64 pattern 64\nend\n",
                    "simmachine-manifest 4\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64 pattern -1\nend\n",
                    "simmachine-manifest 4\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64 pattern 1 pattern 2\nend\n",
                    "simmachine-manifest 6\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64\nend\n"});
}

// The folder a manifest was written in and why a disk's blocks became unknown survive the manifest from
// version 5 on, and an older manifest reads without them; a malformed or earlier line is refused.
TEST(Manifest, TheFolderAndWhyBlocksAreUnknownRoundTrip)
{
    const simmachine::Manifest m = manifest_of("simmachine-manifest 5\ngeometry g\ngeneration 2 done cache 0\n"
                                               "folder 2049 77\ndisk 0 64 id A unknown 6\n3 2 u\nend\n");
    EXPECT_EQ(m.folder_device, 2049u);
    EXPECT_EQ(m.folder_inode, 77u);
    EXPECT_EQ(m.disks[0].unknown_by, simmachine::kByFailed | simmachine::kByOutside);
    EXPECT_EQ(simmachine::unknown_by_text(m.disks[0].unknown_by), "a write or unmap that failed and an outside tool's writes");
    const simmachine::Manifest again = manifest_of(simmachine::manifest_text(m));
    EXPECT_EQ(again.folder_inode, 77u);
    EXPECT_EQ(again.disks[0].unknown_by, m.disks[0].unknown_by);
    const simmachine::Manifest old = manifest_of("simmachine-manifest 4\ngeometry g\ngeneration 2 done cache 0\n"
                                                 "disk 0 64 id A\nend\n");
    EXPECT_EQ(old.folder_inode, 0u);
    EXPECT_EQ(old.disks[0].unknown_by, 0u);
    expect_refused({"simmachine-manifest 4\ngeometry g\ngeneration 2 done cache 0\nfolder 1 2\nend\n",
                    "simmachine-manifest 5\ngeometry g\ngeneration 2 done cache 0\nfolder 1\nend\n",
                    "simmachine-manifest 5\ngeometry g\ngeneration 2 done cache 0\nfolder 1 0\nend\n",
                    "simmachine-manifest 5\ngeometry g\ngeneration 2 done cache 0\nfolder 1 2 3\nend\n",
                    "simmachine-manifest 4\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64 unknown 1\nend\n",
                    "simmachine-manifest 5\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64 unknown 64\nend\n",
                    "simmachine-manifest 5\ngeometry g\ngeneration 2 done cache 0\ndisk 0 64 unknown 0\nend\n"});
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

namespace {

// The operator's lines survive the manifest and the journal of a run that did not end, and a malformed one
// is refused; the journal's lines are read alone too (before the disks are found).
TEST(Manifest, OperatorLinesRoundTrip)
{
    simmachine::Manifest m = manifest_of(
        "simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 0\n"
        "operator 2 map 00728fbc -s c=86 t=0 p=4 e=12 n=6 m=3 s=0 f\noperator 0 removes A%20B -d t=1\n"
        "operator 2 map * -s c=5 s=1\ndisk 0 64\nend\n");
    ASSERT_EQ(m.operator_lines.size(), 3u);
    EXPECT_EQ(m.operator_lines[0].text, "-s c=86 t=0 p=4 e=12 n=6 m=3 s=0 f");
    EXPECT_EQ(m.operator_lines[1].identity, "A B");
    EXPECT_EQ(m.operator_lines[2].identity, "");
    const simmachine::Manifest again = manifest_of(simmachine::manifest_text(m));
    ASSERT_EQ(again.operator_lines.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(again.operator_lines[i].text, m.operator_lines[i].text);
        EXPECT_EQ(again.operator_lines[i].identity, m.operator_lines[i].identity);
        EXPECT_EQ(again.operator_lines[i].change, m.operator_lines[i].change);
        EXPECT_EQ(again.operator_lines[i].run, m.operator_lines[i].run);
    }
    for (const char* bad : {"operator 3 map x -d t=0", "operator 2 copies x -d t=0",
                            "operator 2 map x", "operator 2 map %zz -d t=0"}) {
        simmachine::Manifest out;
        std::string why;
        std::istringstream in(std::string("simmachine-manifest 3\ngeometry g\ngeneration 2 done cache 0\n") + bad +
                              "\ndisk 0 64\nend\n");
        EXPECT_FALSE(simmachine::parse_manifest(in, out, why)) << bad;
    }

    const simmachine::Manifest running =
        manifest_of("simmachine-manifest 3\ngeometry g\ngeneration 2 running cache 0\ndisk 0 64\n3 2 100000001\nend\n");
    const std::string journal = "simmachine-journal 2\nu 0 0 64\no 0 removes -d t=0\no * map -s c=5 s=1\n";
    std::vector<Expectation> disks = running.expect;
    uint64_t records = 0;
    std::string why;
    simmachine::ReplayNotes notes;
    std::istringstream in(journal);
    ASSERT_TRUE(simmachine::replay_journal_text(in, running, {16, 8}, disks, records, why, &notes)) << why;
    EXPECT_EQ(disks[0].known_blocks(), 0u);
    ASSERT_EQ(notes.operator_lines.size(), 2u);
    EXPECT_EQ(notes.operator_lines[0].first, 0u);
    EXPECT_EQ(notes.operator_lines[0].second.change, simmachine::kChangeRemoves);
    EXPECT_EQ(notes.operator_lines[1].first, simmachine::Journal::kEveryDisk);
    EXPECT_EQ(notes.operator_lines[1].second.text, "-s c=5 s=1");
    for (const char* bad : {"o 1 removes -d t=0\n", "o 0 copies -d t=0\n", "o 0 map\n", "o x map -d t=0\n",
                            "O 0/0 map -s c=5 s=1\n", "O 0/ map -s c=5 s=1\n", "O 0/x map -s c=5 s=1\n",
                            "O -1 map -s c=5 s=1\n", "O 0/8/8 map -s c=5 s=1\n", "O 0/99999999999 map -s c=5 s=1\n"}) {
        std::vector<Expectation> d = running.expect;
        std::istringstream bin(std::string("simmachine-journal 2\n") + bad);
        EXPECT_FALSE(simmachine::replay_journal_text(bin, running, {16, 8}, d, records, why)) << bad;
    }
    const testsupport::TempFolder folder("operator-journal");
    std::ofstream(folder / "journal") << journal << "o 0 map cut sh";  // the last record cut short
    const auto lines = simmachine::journaled_operator_lines(folder / "journal", running);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second.text, "-d t=0");
}

// A line is journaled as sent before it goes: one whose outcome the journal lacks (the machine ended
// meanwhile) may have changed what it reaches, and is named so: what it changes is not checked (as after a
// line that ran), what its code keeps is, by the drive's page as the record gives it (all of a copy's drive
// where it gives none); one the driver did not run leaves everything checked; one it ran is the operator's
// change.
TEST(Replay, ALineSentWithoutAnOutcomeMayHaveChangedItsDisk)
{
    const simmachine::Manifest running = manifest_of(
        "simmachine-manifest 3\ngeometry g\ngeneration 2 running cache 0\ndisk 0 64\n0 64 100000001\n"
        "disk 1 64\n0 64 100000002\nend\n");
    const struct {
        const char* records;
        uint64_t known0, known1;
        size_t lines;
        bool maybe;
    } cases[] = {
        {"O 0 map -s c=86 t=0 p=0 e=2 n=1 s=0\n", 0, 64, 1, true},
        {"O 0/8 map -s c=86 t=0 p=0 e=2 n=1 s=0\n", 48, 64, 1, true},  // pages 0 and 2 of 8 blocks
        {"O 1/8 map -s c=86 t=1 p=1 e=4 n=3 s=0\n", 64, 16, 1, true},  // pages 1-3 and 4-6
        {"O 0/16 map -s c=87 t=0 s=6\n", 64, 64, 1, true},              // keeps every block below its end
        {"O 0/8 map -s c=86 t=0 p=0 e=2 n=1 s=0\no 0 map -s c=86 t=0 p=0 e=2 n=1 s=0\n", 64, 64, 1, false},
        // Two lines in flight, one refused: the other alone may have changed its drive.
        {"O 0/8 map -s c=86 t=0 p=0 e=2 n=1 s=0\nO 1/8 map -s c=86 t=1 p=0 e=4 n=1 s=0\n"
         "n 0 map -s c=86 t=0 p=0 e=2 n=1 s=0\n", 64, 48, 1, true},
        // Written after it was sent: the line may have come after the write.
        {"O 0/8 map -s c=86 t=0 p=0 e=2 n=1 s=0\nb 1 0 w 0 8 200000001\na 1\n", 48, 64, 1, true},
        {"O 0 map -s c=86 t=0 p=0 e=2 n=1 s=0\nn 0 map -s c=86 t=0 p=0 e=2 n=1 s=0\n", 64, 64, 0, false},
        {"O 0 map -s c=87 t=0 s=6\nu 0 0 64\no 0 map -s c=87 t=0 s=6\n", 0, 64, 1, false},
        {"O * map -s c=5 s=1\n", 0, 0, 1, true},
        {"O 1 removes -d t=1\n", 64, 0, 1, true},
        // Two lines alike, one answered: the other is still in doubt.
        {"O 0 sectors -s c=404 t=0 s=1\nO 0 sectors -s c=404 t=0 s=1\nn 0 sectors -s c=404 t=0 s=1\n", 0, 64, 1,
         true},
    };
    for (const auto& k : cases) {
        std::vector<Expectation> disks = running.expect;
        uint64_t records = 0;
        std::string why;
        simmachine::ReplayNotes notes;
        std::istringstream in(std::string("simmachine-journal 2\n") + k.records);
        ASSERT_TRUE(simmachine::replay_journal_text(in, running, {16, 8}, disks, records, why, &notes)) << why;
        EXPECT_EQ(disks[0].known_blocks(), k.known0) << k.records;
        EXPECT_EQ(disks[1].known_blocks(), k.known1) << k.records;
        ASSERT_EQ(notes.operator_lines.size(), k.lines) << k.records;
        if (k.lines != 0)
            EXPECT_EQ(notes.operator_lines[0].second.maybe, k.maybe) << k.records;
        const testsupport::TempFolder folder("sent-journal");
        std::ofstream(folder / "journal") << "simmachine-journal 2\n" << k.records;
        EXPECT_EQ(simmachine::journaled_operator_lines(folder / "journal", running).size(), k.lines) << k.records;
    }
}

// What a line changes comes from the effect its code declares in the driver's table, walked whole: every
// code of every command whose effect changes a page map reaches the drive it names (or every drive), a
// line that keeps data or only reads changes nothing, and variants decide by their option's value.
// Each declaration of what a map code keeps names a map row of the driver's table; a copy's pages outside
// its pairs and a conversion's blocks below its end stay checked, whatever else a map line reaches does not.
TEST(OperatorLines, MapCodesKeepWhatTheTableDeclares)
{
    for (const qx_map_keeps_row& k : kQxMapKeeps) {
        const qx_code_row* row = qx_code_row_of(k.command, k.code);
        ASSERT_NE(row, nullptr) << k.command << k.code;
        // A row picked by an option's value names that variant of the code, one whose device leaves or
        // whose map changes.
        const qx_effect fx = qx_line_effect(*row, [&k](char letter) {
            return letter == k.letter ? k.value : uint32_t(QX_VALUE_ANY);
        });
        EXPECT_TRUE(k.letter == 0 ? row->effect == QX_FX_MAP : fx == QX_FX_MAP || fx == QX_FX_LEAVES)
            << k.command << k.code;
    }
    for (char command : {'g', 's', 'r', 'i'}) {
        const qx_code_table t = qx_code_table_of(command);
        for (uint32_t i = 0; i < t.count; i++)
            if (t.rows[i].effect == QX_FX_MAP) {
                bool declared = false;
                for (const qx_map_keeps_row& k : kQxMapKeeps)
                    declared = declared || (k.command == command && k.code == t.rows[i].code);
                EXPECT_TRUE(declared) << command << t.rows[i].code << ": a map code without its kept range";
            }
    }
    constexpr uint64_t kPage = 8192, kBlocks = 30 * kPage;
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    const struct {
        const char* line;
        Ranges changed;
    } cases[] = {
        {"-s c=86 t=0 p=4 e=12 n=6 m=3 s=0 f", {{4 * kPage, 6 * kPage}, {0x12 * kPage, 6 * kPage}}},
        {"-s c=86 t=0 p=1A e=1C n=6 m=3 s=0 f", {{0x1A * kPage, 4 * kPage}, {0x1C * kPage, 2 * kPage}}},  // cut at the end
        {"-s c=86 t=0 p=40 e=1 n=1 m=3 s=0", {{1 * kPage, kPage}}},  // a page past the end reaches nothing
        {"-s c=87 t=0 s=6", {}},
        {"-s c=92 t=0 m=15", {}},  // a tier given up: the pages kept in their order
        {"-s c=92 t=0 m=32 v=1", {}},  // a reserve tier added: the pages below the old cache page kept
        {"-r c=8 t=0 s=0", {{0, kBlocks}}},
        {"-s c=241 t=0 d=0 f", {{0, kBlocks}}},
        {"-s c=404 t=0 s=1", {{0, kBlocks}}},  // sectors: no map code, nothing kept
    };
    for (const auto& k : cases) {
        Ranges got;
        for (const simmachine::BlockRange& r : simmachine::changed_blocks(simmachine::line_change(k.line), kPage, kBlocks))
            got.push_back({r.lba, r.count});
        EXPECT_EQ(got, k.changed) << k.line;
    }
}

TEST(OperatorLines, ChangesFollowTheCodeTable)
{
    for (char command : {'g', 's', 'r', 'i'}) {
        const qx_code_table t = qx_code_table_of(command);
        for (uint32_t i = 0; i < t.count; i++) {
            const qx_code_row& row = t.rows[i];
            const std::string line = std::string("-") + command + " c=" + std::to_string(row.code) +
                                     ((row.names & QX_NAMES_T) ? " t=1" : "");
            const simmachine::LineChange c = simmachine::line_change(line);
            SCOPED_TRACE(line);
            const bool drive_named = (row.names & QX_NAMES_T) != 0;
            switch (row.effect) {
            case QX_FX_MAP:
            case QX_FX_LEAVES:
                ASSERT_NE(c.change, nullptr);
                EXPECT_EQ(c.drive, drive_named ? 1 : -1);
                break;
            case QX_FX_READS:
            case QX_FX_SETTINGS:
            case QX_FX_PLACES:
            case QX_FX_HOST:
            case QX_FX_RESTART:
            case QX_FX_ADDS:
            case QX_FX_SPARE:
                if (row.variants[0].letter == 0)  // no variant of the default values changes the effect
                    EXPECT_EQ(c.change, nullptr);
                break;
            default: break;
            }
        }
    }
    const struct {
        const char* line;
        const char* change;
        int32_t drive;
    } cases[] = {
        {"-s c=86 t=0 p=4 e=12 n=6 m=3 s=0 f", simmachine::kChangeMap, 0},
        {"-s c=86 t=2 p=4 e=12 n=6 m=2 s=0 f", nullptr, -1},  // copy mode 2 moves pages with their data
        {"-s c=154 v=1 t=0 s=1", simmachine::kChangeLeaves, 0},
        {"-s c=92 t=0 m=15", simmachine::kChangeLeaves, 0},
        {"-s c=154 v=1 t=0 s=0", nullptr, -1},
        {"-d t=3", simmachine::kChangeRemoves, 3},
        {"-d t= 3", simmachine::kChangeRemoves, 3},
        {"-d v=1", nullptr, -1},  // the guard keeps it off the drives' tier devices
        {"-s c=81 b=0 s=1 n=8 d=0", nullptr, -1},
        {"-s c=5 s=1", simmachine::kChangeMap, -1},
        {"-g c=11", nullptr, -1},
        {"-c t m=32 v=0,1", nullptr, -1},  // a new drive is found as new
        {"-s c=86 t=0x1", nullptr, -1},    // refused by the driver's walk: it runs no code
    };
    for (const auto& c : cases) {
        const simmachine::LineChange got = simmachine::line_change(c.line);
        EXPECT_EQ(std::string(got.change == nullptr ? "" : got.change), std::string(c.change == nullptr ? "" : c.change))
            << c.line;
        if (c.change != nullptr)
            EXPECT_EQ(got.drive, c.drive) << c.line;
    }
}

// A delete that names its drive by name (t=241 n=) removes the drive whose system name it is, or whose
// product id starts with it, as the driver finds it; a number alone names the drive of that number.
TEST(OperatorLines, ADeleteByNameNamesTheDriveItFinds)
{
    const simmachine::LineChange by_name = simmachine::line_change("-d t=241 n=QuolbexR410KTZ  ");
    ASSERT_NE(by_name.change, nullptr);
    EXPECT_EQ(std::string(by_name.change), simmachine::kChangeRemoves);
    EXPECT_EQ(by_name.name, "QuolbexR410KTZ");
    const struct {
        int32_t number;
        const char* sysname;
        const char* product;
        bool named;
    } drives[] = {
        {0, "", "QuolbexR410KTZ0001", true}, {1, "", "QuolbexR510", false}, {2, "QuolbexR410KTZ", "X", true},
        {3, "QuolbexR410KTZ1", "", false},   {241, "", "Other", false},     {-1, "", "QuolbexR410KTZ", false},
    };
    for (const auto& d : drives)
        EXPECT_EQ(simmachine::names_drive(by_name, d.number, d.sysname, d.product), d.named) << d.number;
    const simmachine::LineChange by_number = simmachine::line_change("-d t=3");
    EXPECT_TRUE(simmachine::names_drive(by_number, 3, "", "QuolbexR410KTZ"));
    EXPECT_FALSE(simmachine::names_drive(by_number, 241, "", "QuolbexR410KTZ"));
}

}  // namespace
