// The main job's workload: random reads, writes (some FUA), unmaps and flushes on every disk, with every
// read checked against what the disk must hold. Each written block is a pattern of (stamp, LBA, disk), so
// the expected contents of a whole disk are one stamp per block (manifest.h keeps them across runs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "figures.h"
#include "host.h"
#include "manifest.h"
#include "storage.h"

namespace simmachine {

// No request completed for this long (virtual time, 100 ns): the workload or a check is stuck.
constexpr uint64_t kStallLimit = 120 * 10'000'000ull;

// A block's contents for a stamp (zeros for kNeverWritten and kTrimmed). The first 16 bytes name the LBA
// and stamp so that a misdirected or stale block is recognisable in a report.
void fill_block(uint8_t* block, uint32_t block_size, uint32_t disk, uint64_t lba, uint64_t stamp);

// Which member requests a host request may have made: a bit per operation.
inline constexpr uint8_t op_bit(sim::IoOp op) { return uint8_t(1u << unsigned(op)); }
inline constexpr uint8_t kAnyOp = 0x0F;

// What a host request that failed met below its disk: issued at `since`, it made member requests of `ops`
// (op_bit) on the disk's own members, or on every member (a shutdown saves on them all); `saves`: it
// flushes the members (a host flush, a shutdown), which fails on one whose flushes the driver refuses.
struct Below {
    uint64_t since = 0;
    uint8_t ops = 0;
    bool any_member = false;
    bool saves = false;
    uint64_t lba = 0;     // the host request's first block and count (count 0: a flush)
    uint32_t count = 0;
};
// ... for a read, a write, an unmap or a flush (count 0) of the host.
Below below_of(bool read, bool unmap, uint32_t count, uint64_t since, uint64_t lba = 0);

struct DiskState {
    uint32_t index = 0;      // machine-wide disk number: its place in this run's manifest and journal
    // The seed of the disk's block pattern: its place in the manifest that first recorded it, kept with the
    // drive while it lives, so that a drive whose place moves (another one gone) reads what it wrote.
    uint32_t pattern = 0;
    std::string name;        // nvme<controller>n<namespace>, or tdrive<the driver's number>
    // The namespaces below the disk: a tiered drive's members, or the namespace itself (empty).
    std::vector<std::string> members;
    bool made_now = false;   // a tiered drive this start's management client made
    std::string tier;
    std::shared_ptr<sim::Host> host;  // shared with the workers, which may outlive a stuck workload
    sim::Disk disk;          // blocks: what the workload uses, from lba_base on
    uint64_t lba_base = 0;   // where the workload's block 0 lies on the disk
    sim::Disk whole;         // the disk as the host knows it, when the workload uses a part (blocks 0: all)
    const sim::Disk& host_disk() const { return whole.blocks ? whole : disk; }
    std::string identity;    // what the host sees of the disk: its unit serial number (VPD 80h)
    // What each block of the disk as the host sees it must hold (host_disk's blocks, from its block 0).
    Expectation exp;
    // A block's place in its pattern: counted from the workload's part, so that the maker's hot set holds
    // the same bytes wherever the drive lays it.
    uint64_t pattern_lba(uint64_t lba) const { return lba - lba_base; }
    uint64_t generation = 1;
    uint64_t made_at = 0;    // the run that made the drive anew over images holding data (0: none)
    uint8_t unknown_by = 0;  // UnknownBy: why blocks of it became unknown (under mu)
    uint64_t removed_at = 0; // the run in which a management line removed the drive (0: none did)
    // The management line that removes the drive (under mu): set as it is sent, kept where it ran. The
    // drive's requests that fail meanwhile and after fail as the operator asked.
    std::string removed_by;
    std::atomic<bool> removed{false};  // the line ran: the workload issues nothing more to the drive
    // A line whose declared effect is the host's, reaching the drive (under mu; set as it is sent, kept where
    // it ran): the drive may leave the host. Its requests that fail while `off_host` says it is gone fail as
    // the operator asked.
    std::string left_by;
    std::function<bool()> off_host;
    // A line that moves the drive's end (a conversion; under mu, set as it is sent, kept where it ran): the
    // drive's requests the driver refuses as past its end fail as the operator asked.
    std::string end_moved_by;
    bool vanished = false;  // said to have left the host where no line declared it (its failures with it)
    int32_t drive_number = -1;  // the driver's number of the tiered drive, as last looked up (-1: none)
    std::string drive_sysname, drive_product;  // its system name and product id, looked up with it
    int32_t device_number = -1;  // a stand-alone tier device's number, as last looked up (-1: none)
    uint32_t page_blocks = 0;  // the drive's page, as the driver last showed it (0: not known)
    uint64_t next_write = 1;
    uint64_t requests = 0;   // the workload's share of this disk

    std::mutex mu;  // exp, busy, stats, problems, injected, next_write, scratch (workers of one disk share them)
    std::vector<std::pair<uint64_t, uint64_t>> busy;  // [first, end) ranges with a request outstanding
    DiskStats stats;
    std::vector<std::string> problems;  // the first few faults of the run (mismatches, failed requests)
    std::vector<std::string> injected;  // the first few requests that failed as the fault rules ask
    uint64_t failed_total = 0;          // every failed request since the disk was found (figures reset apart)
    uint64_t failed_said = 0;           // failed_total when the last stage said its failures
    std::vector<uint8_t> scratch;       // a block's expected bytes, while checked
    // Why the host's file system refused requests on the images below the disk (a full disk, the file
    // size limit), once it has: a request that failed then is not said as a fault of the driver. Empty: none.
    std::function<std::string()> host_refusal;
    // Claims a member request the rules failed for a host request of the disk that failed now (see
    // FireLog::claim): its failure is then said as injected. Empty: no rules.
    std::function<bool(const Below& below)> rules_failed_own;
    // Why the driver holds the blocks of a host request that failed (pages a broken page move left to the
    // next start's recovery, its metadata writes failed by the rules), or empty. Empty function: no rules.
    std::function<std::string(const DiskState& d, const Below& below)> held_by_rules;
    uint64_t failed_not_injected = 0;   // failed requests no rule explains (under mu): they fail the run
    uint64_t failed_held = 0;           // failed on pages held_by_rules names (under mu)
    uint64_t failed_by_operator = 0;    // failed as a line the operator sent made them (under mu)
};
using Disks = std::vector<std::shared_ptr<DiskState>>;

struct WorkloadConfig {
    uint64_t seed = 1;
    uint64_t ios = 1000;        // per disk
    uint32_t queue_depth = 4;   // workers per disk
    uint32_t max_kib = 64;
    uint64_t time_limit = 0;    // virtual time (100 ns) the workload may take; 0: none
    std::shared_ptr<Journal> journal;  // null: nothing recorded
    // Contract: a cut or crash asked for falls inside the workload. A point the workload does not reach is
    // moved: to the time limit when that stops it first, and an instant past the last request to that
    // request; `WorkloadResult::cut_moved` says so.
    uint64_t cut_after = 0;     // requests (all disks) after which `cut` runs once; 0: never
    uint64_t cut_at_vt = 0;     // or: virtual time (100 ns) into the workload at which `cut` runs; 0: never
    std::function<void()> cut;  // the machine loses power
    uint64_t crash_after = 0;   // requests (all disks) after which the process dies; 0: never
    // Or: looked at every `due_step` (virtual) while the workload runs; `cut` (without it, a crash) falls at
    // the first look that answers true.
    std::function<bool()> due;
    uint64_t due_step = 0;
    // The machine sleeps once after this many requests (all disks): no request is issued from the
    // moment `sleep` is due until it returns, and those outstanding end first. 0: never.
    uint64_t sleep_after = 0;
    std::function<bool()> sleep;  // false: the sleep or the wake failed
    bool errors_expected = false;  // faults are injected: failed requests are counted, not failures
    std::function<bool()> interrupted;  // true: stop issuing, as at the time limit (a signal asked the machine to stop)
};

struct WorkloadResult {
    bool finished = false;       // every worker ended
    bool stuck = false;          // no request completed for the stall limit
    bool limit_reached = false;  // stopped at the time limit
    bool interrupted = false;    // stopped because `interrupted` said so
    bool cut = false;            // the power was cut
    bool slept = false;          // the machine slept and woke
    bool sleep_failed = false;   // ... and a step of it failed
    uint64_t requests = 0;  // issued
    uint64_t bytes = 0;     // of the requests that completed
    uint64_t failed = 0;    // requests that failed (or ended after a power cut): no throughput
    uint64_t completed() const { return requests - failed; }
    uint64_t started_at = 0;     // virtual time (the machine's clock) of the first request
    uint64_t cut_at = 0;         // virtual time (the machine's clock) of the cut
    std::string cut_moved;       // why the cut fell elsewhere than at its own point; empty: it did not
    std::vector<Pause> pauses;   // the machine's sleep, when it slept
    double real_s = 0;
};

// Runs the workload on every disk at once (one simulated thread per worker) and waits for it while it
// makes progress. Progress goes to stdout every tenth of the requests, at instants of the machine's
// virtual clock as every line of the run prints them. The workers own what they use, so
// a worker that cannot be joined is harmless.
WorkloadResult run_workload(const Disks& disks, const WorkloadConfig& cfg);
bool disks_clean(const Disks& disks, bool errors_expected);
// A request outside the workload's own (a flush before the hibernation or at the end of the run) that
// failed: counted and reported with the workload's. With fault rules given (`errors_expected`) and where
// they failed a member request it made (`below`), the failure is theirs (`*injected`: said so, not a fault
// of the run). Returns the report's line for it.
std::string note_failure(DiskState& d, const std::string& what, const sim::HostStatus& s, bool errors_expected,
                         const Below& below, bool* injected = nullptr);

// Reads every block of the disks whose contents are known (anywhere on the disk as the host sees it) and
// checks it against its expectation, the versions in doubt settling on what is found. `known_run`: the last
// run the expectations know of (a block written by a later run means they are stale). Runs on simulated
// threads, one per disk.
struct CheckResult {
    bool ok = true;
    bool stale = false;      // a block holds a write newer than the expectations
    uint64_t blocks = 0, in_doubt = 0, torn = 0;
    uint64_t unread = 0;     // blocks whose reads failed as the fault rules ask: not checked, not wrong
};
// `errors_expected`: fault rules are given, and a read they fail leaves its blocks unread.
CheckResult check_disks(const Disks& disks, const char* what, uint64_t known_run, bool errors_expected = false);

}  // namespace simmachine
