// What the images must hold, kept across runs of the machine. The manifest is written whole before a run's
// workload (and again at its end); while the workload runs, the journal next to it records each request
// before it is issued and again when it is acknowledged, so that a run that dies at any point (crash,
// kill, power cut) is checked on the next start: a block is its last stable contents, or, where the run
// was not done with it, one of the versions it may hold ("old or new").
#pragma once

#include <cstdint>
#include <istream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "check_state.h"

namespace simmachine {

// An image as the manifest knows it: a file of another size is foreign; another file in its place, or
// (after a run that ended) a file changed since, is foreign unless its contents have the fingerprint.
struct ImageRecord {
    std::string name;
    uint64_t bytes = 0, device = 0, inode = 0;
    uint64_t mtime_ns = 0;  // last modification, as the run that ended left it
    bool has_fingerprint = false;  // taken once the run that wrote the manifest had stopped its adapters
    uint64_t fingerprint = 0;      // image_fingerprint() of the contents
};

// Why blocks of a disk became unknown, as a set of bits kept with the disk across runs while any block
// of it is unknown: the check names what holds, never every reason there could be.
enum UnknownBy : uint8_t {
    kByLine = 1,       // a management line the operator sent
    kByFailed = 2,     // a write or unmap that failed
    kByOutside = 4,    // an outside tool's writes (an export session's client)
    kByGained = 8,     // blocks a conversion added to the drive
    kByTorn = 16,      // a tear across sectors, found by a check
    kByEarlyEnd = 32,  // requests under way when a run ended early
};
inline constexpr uint8_t kUnknownByAll = 63;
// "a management line, a failed write or unmap" ...; empty for none.
std::string unknown_by_text(uint8_t by);

// A disk as the manifest knows it, beside its expectations.
struct DiskRecord {
    uint64_t blocks = 0;
    // What the host sees of it (its unit serial number): the expectations belong to the drive of this
    // identity, and a drive found with another one is new. Empty when not recorded.
    std::string identity;
    uint64_t made_at = 0;  // the run that made the drive anew over images holding data; 0: none did
    uint64_t gone_at = 0;  // the run at whose end the drive was not found (its data lost unless it is back)
    // The seed of the drive's block pattern where it is not the disk's place in the manifest (a drive
    // recorded before it moved up); kPatternOfPlace: its place.
    static constexpr uint32_t kPatternOfPlace = UINT32_MAX;
    uint32_t pattern = kPatternOfPlace;
    uint8_t unknown_by = 0;  // UnknownBy bits (version 5); 0: not recorded, or nothing unknown
    uint32_t pattern_at(size_t place) const { return pattern == kPatternOfPlace ? uint32_t(place) : pattern; }
};

// A run of blocks with one expectation, as read, before the expectations are laid out.
struct ManifestRun {
    uint32_t disk = 0;
    uint64_t lba = 0, count = 0;
    Versions versions;
};

// A management line that changed what a drive holds, as the operator gave it: the next start names it and
// leaves what it changed unchecked.
struct OperatorLine {
    uint64_t run = 0;       // the run (or session) that served it
    std::string identity;   // the drive it changed (its serial); empty: every drive
    std::string change;     // kChange*: what of the drive it changed
    std::string text;       // the line, printable ASCII
    // Sent, and the run ended before its outcome was recorded: it may have changed the drive, or not.
    bool maybe = false;
    // The drive's page as the machine knew it when the line was sent (the journal's; 0: not known), by
    // which the pages a line keeps are found.
    uint64_t page_blocks = 0;
};
inline constexpr const char* kChangeMap = "map";          // the page map: what pages show
inline constexpr const char* kChangeSectors = "sectors";  // sectors of its members
inline constexpr const char* kChangeLeaves = "leaves";    // a tier device left it
inline constexpr const char* kChangeRemoves = "removes";  // the drive removed

constexpr uint32_t kManifestDrivesWhole = 3;  // the first version that records each disk at its size
constexpr uint32_t kManifestPatterns = 4;     // the first that records a drive's pattern apart from its place
constexpr uint32_t kManifestFolder = 5;       // the first that records the folder it was written in
constexpr uint32_t kMostPatterns = 64;        // pattern seeds a manifest may give (more than its disks)

struct Manifest {
    // 2: the maker's drive was recorded as its hot set alone (its blocks from the hot set's first); 3: each
    // disk at its size, with blocks in doubt and the members' failed flushes; 4: a drive's pattern where it
    // is not its place (several tiered drives); 5: the folder it was written in.
    uint32_t version = 0;
    std::string geometry;       // geometry_key() of the images
    uint64_t generation = 0;    // the last run that wrote the images
    bool running = false;       // that run did not end: its journal says what it did
    // Written as the images were made (running too, generation 0): no run has written through them yet.
    bool unused = false;
    bool volatile_cache = false;  // that run's members had volatile write caches
    // The folder the manifest was written in (device, inode; 0: not recorded): found in another, the
    // manifest came with its images in a copy of the whole folder.
    uint64_t folder_device = 0, folder_inode = 0;
    // Members whose flush failed in that run with writes in their volatile caches: why blocks are in doubt.
    std::vector<std::string> failed_flushes;
    // The management lines of that run that changed what its drives hold.
    std::vector<OperatorLine> operator_lines;
    std::vector<ImageRecord> images;
    std::vector<DiskRecord> disks;
    // Per disk; empty after read_manifest until lay_out_expectations() has measured the disks against what
    // the images can hold (`runs` holds them until then).
    std::vector<Expectation> expect;
    std::vector<ManifestRun> runs;
};

// false with `error` set when the file is unreadable or malformed (`malformed`: it was read, and is not a
// manifest of this machine); `exists` false when there is none. The disks' expectations are not laid out
// yet: what the file says is measured against the images first (lay_out_expectations).
bool read_manifest(const std::string& path, Manifest& m, bool& exists, std::string& error, bool& malformed);
bool parse_manifest(std::istream& in, Manifest& m, std::string& why);
// Fills `m.expect` from the runs read; false (with `why`) when the disk lines together claim more than
// `most_blocks`, or more than `most_disks` disks: an edited file, refused before anything is allocated.
bool lay_out_expectations(Manifest& m, uint64_t most_disks, uint64_t most_blocks, std::string& why);
std::string manifest_text(const Manifest& m);
// The files below are reached by their path, or (`folder`, an open descriptor of the folder the machine
// locked) by their name in that folder, wherever it is now: never in another folder given the path since.
struct FileAt {
    int folder;  // AT_FDCWD for a path
    std::string name;
};
FileAt file_at(int folder, const std::string& path);
// Written whole to a temporary file, synced and renamed over the old one; every failure is reported.
bool write_manifest(const std::string& path, const Manifest& m, std::string& error, int folder = -1);
// The identity of an image file now (false with `error` when it cannot be examined).
bool stat_image(const std::string& path, ImageRecord& r, std::string& error, int folder = -1);
// A fingerprint of the image's contents and size, whatever the file's place, times or layout: each 4 KiB
// chunk that is not all zeros adds a hash of its offset and bytes, so holes and written zeros count alike
// and only the allocated extents are read (a sparse 2 GiB image costs what it holds).
bool image_fingerprint(const std::string& path, uint64_t& fingerprint, std::string& error, int folder = -1);

// The journal of one run: appended with one write(2) per record, so that it survives the death of the
// process. Records are numbered in the order they were written.
class Journal {
public:
    enum Kind : char { kWrite = 'w', kFuaWrite = 'W', kTrim = 't', kFlush = 'f' };
    ~Journal();
    bool create(const std::string& path, uint64_t generation, std::string& error, int folder = -1);
    // Records a request about to be issued; false when the journal is frozen or failing (issue nothing).
    bool begin(uint32_t disk, Kind kind, uint64_t lba, uint32_t count, uint64_t stamp, uint64_t& id);
    void end(uint64_t id, bool ok);
    // Blocks an outside tool is about to change (the export): unknown from this record on.
    bool forget(uint32_t disk, uint64_t lba, uint64_t count);
    // The members below a disk, recorded before its first request: from then on a write held in a
    // volatile cache is stable once each of them has done a flush begun after its acknowledgement, whatever
    // the host's flushes were answered (a driver may answer one it could not do).
    bool members(uint32_t disk, const std::vector<std::string>& names);
    // A management line that may change what disk `disk` holds, recorded before it is sent (`line_sent`,
    // with the disk's page as the machine knows it, 0 where it does not), then its outcome: it changed it
    // (`operator_line`, its blocks forgotten beside) or the driver did not run it (`line_not_run`). `disk` is
    // kEveryDisk for a line that reaches every disk. A line sent whose outcome the journal lacks may have
    // changed the disk: the next start checks none of what it changes, and what it keeps as written.
    bool line_sent(uint32_t disk, uint64_t page_blocks, const std::string& change, const std::string& text);
    bool operator_line(uint32_t disk, const std::string& change, const std::string& text);
    bool line_not_run(uint32_t disk, const std::string& change, const std::string& text);
    static constexpr uint32_t kEveryDisk = UINT32_MAX;
    // A flush a member did (`ok`) or failed, as the member served it; not recorded for a member below no
    // disk (`members` named none such: a single drive's other member holds its records alone).
    void member_flush(const std::string& member, bool ok);
    // The members' volatile caches were lost (the power went off for a hibernation): what they held of
    // writes not yet stable may be old or new for ever.
    void caches_lost();
    // The machine lost power: nothing after this instant is recorded (acknowledgements that arrive later
    // were never seen by the host that died).
    void freeze();
    bool failed(std::string& error) const;
    void close();

    // The records of a management line: sent, ran, not run.
    static constexpr char kLineSent = 'O', kLineRan = 'o', kLineNotRun = 'n';

private:
    bool append(const std::string& line);
    bool line_record(char kind, const std::string& disk, const std::string& change, const std::string& text);
    mutable std::mutex mu_;
    int fd_ = -1;
    uint64_t next_id_ = 1;
    bool frozen_ = false;
    std::string error_;
    std::vector<std::string> below_;  // the members `members` named
};

// What a journal of this machine can hold: each record is measured against it before it is applied.
struct JournalBounds {
    uint32_t request_blocks = 0;  // the largest request the workload issues
    uint32_t outstanding = 0;     // requests begun and not ended at once, on all disks
};

// What a replay found beyond the expectations: the members whose flushes failed, by name.
struct ReplayNotes {
    std::vector<std::string> failed_flushes;
    // The management lines it served that changed what its disks hold (`identity` left empty: the caller
    // knows the disks), by disk: Journal::kEveryDisk for every disk.
    std::vector<std::pair<uint32_t, OperatorLine>> operator_lines;
};

// The management lines the journal of run `m.generation` recorded, read alone (before the disks are
// found: a drive a line removed is no lost drive). Empty where there is none.
std::vector<std::pair<uint32_t, OperatorLine>> journaled_operator_lines(const std::string& path, const Manifest& m);

// Applies the journal of the unfinished run `m.generation` to the expectations of its disks. A last
// record cut short by the death of the process is ignored. `records` counts the records applied.
// Blocks whose versions are in doubt after the replay keep them (old or new); those left unknown keep none.
bool replay_journal(const std::string& path, const Manifest& m, const JournalBounds& bounds,
                    std::vector<Expectation>& disks, uint64_t& records, std::string& error, ReplayNotes* notes = nullptr);
bool replay_journal_text(std::istream& in, const Manifest& m, const JournalBounds& bounds,
                         std::vector<Expectation>& disks, uint64_t& records, std::string& why,
                         ReplayNotes* notes = nullptr);

}  // namespace simmachine
