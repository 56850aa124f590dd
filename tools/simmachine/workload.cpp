#include "workload.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

#include "mix.h"
#include "options.h"
#include "simkernel.h"

namespace simmachine {
namespace {

constexpr size_t kProblemsKept = 8;
constexpr uint32_t kPercentSteps = 10;            // progress lines per workload
constexpr uint32_t kKindRange = 100;              // a request's kind is drawn from [0, 100)
constexpr uint32_t kWriteBelow = 45;              // 45 % writes
constexpr uint32_t kReadBelow = 92;               // 47 % reads
constexpr uint32_t kUnmapBelow = 97;              // 5 % unmaps, the rest flushes
constexpr uint32_t kFuaOneIn = 8;
constexpr uint32_t kLargeOneIn = 4;               // one request in four may reach the largest transfer
constexpr uint32_t kSmallBlocks = 8;
constexpr uint64_t kRangeRetry = sim::kMillisecond / 50;  // 20 us: let the holders of a range finish
constexpr uint64_t kWaitSlice = sim::kSecond;             // the main thread looks at progress this often
constexpr uint32_t kCheckChunkBytes = 256 * 1024;
constexpr uint32_t kTearSectorBytes = 512;                // a torn block lands in sectors of this size
constexpr uint8_t kPoison = 0xA5;                         // read buffers start as this, not as zeros
constexpr uint32_t kHeaderBytes = 16;                     // LBA and stamp at the start of a block

void note_mismatch(DiskState& d, const std::string& text)
{
    if (d.problems.size() < kProblemsKept)
        d.problems.push_back("FAULT: " + text);
}

std::string describe_stamp(uint64_t stamp)
{
    char buf[64];
    if (stamp == kNeverWritten)
        return "never written (zeros)";
    if (stamp == kTrimmed)
        return "unmapped (zeros)";
    std::snprintf(buf, sizeof buf, "write #%" PRIu64 " of run %" PRIu64, stamp & 0xFFFFFFFFu, stamp_run(stamp));
    return buf;
}

std::string status_text(const sim::HostStatus& s)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "SRB status 0x%02X, SCSI status 0x%02X, sense %X/%02X/%02X", s.srb_status,
                  s.scsi_status, s.sense_key, s.asc, s.ascq);
    return buf;
}

// The caller holds d.mu. Failures the fault rules asked for are kept apart from the faults of the run, so
// that many of them cannot crowd a data fault out of the report. A failure is theirs only where they
// failed a member request of its own.
std::string note_failure_locked(DiskState& d, const std::string& what, const sim::HostStatus& s,
                                bool errors_expected, const Below& below, bool* caught = nullptr)
{
    d.failed_total++;
    const bool left = d.removed_by.empty() && !d.left_by.empty() && d.off_host && d.off_host();
    const bool past_end = !d.end_moved_by.empty() && s.sense_key == SCSI_SENSE_ILLEGAL_REQUEST &&
                          s.asc == SCSI_ADSENSE_ILLEGAL_BLOCK;
    if (!d.removed_by.empty() || left || past_end) {  // the operator's doing: no fault of the run, nor the rules'
        const std::string line = "failed as the operator asked: " + what + " (\"" +
                                 (!d.removed_by.empty() ? d.removed_by + "\" removed the drive"
                                  : left                ? d.left_by + "\" took the drive off the host"
                                                        : d.end_moved_by + "\" moved the drive's end before it") +
                                 "): " + status_text(s);
        d.failed_by_operator++;
        if (caught != nullptr)
            *caught = true;
        if (d.problems.size() < kProblemsKept)
            d.problems.push_back(line);
        return line;
    }
    d.stats.errors++;
    const bool injected = errors_expected && d.rules_failed_own && d.rules_failed_own(below);
    const std::string held = !injected && errors_expected && d.held_by_rules ? d.held_by_rules(d, below) : "";
    if (caught != nullptr)
        *caught = injected || !held.empty();
    if (!held.empty()) {  // the rules' too, though no fire of its own: said apart from both
        d.failed_held++;
        const std::string line = "failed on held pages: " + what + " (" + held + "): " + status_text(s);
        if (d.injected.size() < kProblemsKept)
            d.injected.push_back(line);
        return line;
    }
    d.failed_not_injected += injected ? 0 : 1;
    const std::string refused = injected || !d.host_refusal ? "" : d.host_refusal();
    const std::string line = injected           ? "failed as injected: " + what + ": " + status_text(s)
                             : !refused.empty() ? "failed: " + what + ", the host's file system having refused the "
                                                  "images below it (the first: " + refused + "): " + status_text(s)
                                                : "FAULT: " + what + " failed: " + status_text(s);
    auto& kept = injected ? d.injected : d.problems;
    if (kept.size() < kProblemsKept)
        kept.push_back(line);
    return line;
}

std::string request_text(const char* what, const DiskState& d, uint64_t lba, uint32_t count)
{
    if (count == 0)
        return std::string(what) + " of " + d.name;
    return std::string(what) + " of " + d.name + " LBA " + std::to_string(lba) + " x" + std::to_string(count);
}

// ---- what a block holds ----------------------------------------------------------------------------------

// What a block that matches none of its versions holds, for the report; `newer_run` is set when it is
// this very block as a run later than `known_run` wrote it. `lba` is the block's place in the pattern.
std::string identify(const DiskState& d, uint64_t lba, const uint8_t* got, uint64_t known_run, bool& newer_run)
{
    const uint32_t bs = d.disk.block_size;
    if (std::all_of(got, got + bs, [](uint8_t b) { return b == 0; }))
        return "zeros";
    uint64_t got_lba = 0, got_stamp = 0;
    std::memcpy(&got_lba, got, 8);
    std::memcpy(&got_stamp, got + 8, 8);
    if (got_lba < d.exp.blocks() && got_stamp > kTrimmed && got_stamp != kUnknown) {
        std::vector<uint8_t> want(bs);
        fill_block(want.data(), bs, d.pattern, got_lba, got_stamp);
        if (std::memcmp(want.data(), got, bs) == 0) {
            newer_run = got_lba == lba && stamp_run(got_stamp) > known_run;
            return describe_stamp(got_stamp) + (got_lba == lba ? "" : " meant for LBA " + std::to_string(got_lba));
        }
        if (std::memcmp(want.data(), got, kHeaderBytes) == 0)
            return describe_stamp(got_stamp) + " with its payload changed";
    }
    return "bytes no write of this machine made";
}

// True when every sector of the block is that sector of one of the versions (a torn write).
bool torn_between(const uint8_t* got, const std::vector<std::vector<uint8_t>>& versions, uint32_t bs)
{
    for (uint32_t at = 0; at < bs; at += kTearSectorBytes) {
        bool any = false;
        for (auto& v : versions)
            any = any || std::memcmp(v.data() + at, got + at, kTearSectorBytes) == 0;
        if (!any)
            return false;
    }
    return true;
}

// Compares one block (`lba` on the disk as the host sees it) with its versions; settles the block on the one
// found. The caller holds d.mu.
bool check_one(DiskState& d, uint64_t lba, const uint8_t* got, const char* what, uint64_t known_run, CheckResult& r)
{
    const uint32_t bs = d.disk.block_size;
    const uint64_t place = d.pattern_lba(lba);
    const Versions& now = d.exp.at(lba);
    if (now.maybe.empty() && now.known()) {  // most blocks: one version, no allocation
        d.scratch.resize(bs);
        fill_block(d.scratch.data(), bs, d.pattern, place, now.expect);
        if (std::memcmp(d.scratch.data(), got, bs) == 0)
            return true;
    }
    const Versions held = now;
    std::vector<uint64_t> stamps{held.expect};
    stamps.insert(stamps.end(), held.maybe.begin(), held.maybe.end());
    const bool doubt = !held.maybe.empty();
    r.in_doubt += doubt ? 1 : 0;
    std::vector<std::vector<uint8_t>> versions;
    for (uint64_t s : stamps) {
        versions.emplace_back(bs);
        fill_block(versions.back().data(), bs, d.pattern, place, s);
        if (s != kUnknown && std::memcmp(versions.back().data(), got, bs) == 0) {
            if (doubt || s != held.expect)
                d.exp.set(lba, 1, s);
            return true;
        }
    }
    // A block whose contents were not known before the writes in doubt (a failed write or trim left it so)
    // may hold anything, and still none of them: it stays unknown.
    if (!held.known()) {
        d.exp.set(lba, 1, kUnknown);
        return true;
    }
    if (doubt && bs > kTearSectorBytes && torn_between(got, versions, bs)) {
        d.exp.set(lba, 1, kUnknown);  // no single version: unchecked until written again
        r.torn++;
        return true;
    }
    uint32_t at = 0;
    while (at < bs && versions[0][at] == got[at])
        at++;
    bool newer = false;
    std::string expected = describe_stamp(stamps[0]);
    for (size_t i = 1; i < stamps.size(); i++)
        expected += (i == 1 ? " or, in doubt, " : " or ") + describe_stamp(stamps[i]);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s: %s LBA %" PRIu64 ": expected %s; first differing byte %u: read 0x%02x, expected 0x%02x; "
                  "the block holds %s",
                  what, d.name.c_str(), lba, expected.c_str(), at, got[at], versions[0][at],
                  identify(d, place, got, known_run, newer).c_str());
    note_mismatch(d, buf);
    r.stale = r.stale || newer;
    d.stats.mismatches++;
    return false;
}

// Compares `count` blocks read at `lba` (of the workload's part) during the workload with their expectation
// (the caller holds the range: nothing changes it meanwhile).
void check_read(DiskState& d, uint64_t lba, uint32_t count, const uint8_t* data)
{
    CheckResult unused;
    std::lock_guard<std::mutex> g(d.mu);
    for (uint32_t i = 0; i < count; i++)
        if (d.exp.at(d.lba_base + lba + i).known())
            check_one(d, d.lba_base + lba + i, data + uint64_t(i) * d.disk.block_size, "read during the workload",
                      UINT64_MAX, unused);
}

// ---- the workload ----------------------------------------------------------------------------------------

struct Shared {
    WorkloadConfig cfg;
    uint64_t total = 0;
    std::atomic<uint64_t> done{0}, bytes{0};
    std::atomic<uint64_t> failed{0};  // requests that did not complete: no throughput
    std::atomic<bool> stop{false}, cut{false}, interrupted{false};
    std::atomic<uint64_t> cut_at{0};
    std::string cut_moved;  // set once, by whoever cuts
    // The sleep's gate: closed while the machine sleeps; `issuing` counts the workers past it.
    std::atomic<bool> gate_closed{false}, slept{false}, sleep_failed{false};
    std::atomic<uint32_t> issuing{0};
    std::mutex pauses_mu;
    std::vector<Pause> pauses;
    uint64_t start_vt = 0;
    std::chrono::steady_clock::time_point start_rt;
    std::mutex print_mu;
    uint64_t next_report = 0;
    Disks disks;
};

struct Request {
    Journal::Kind kind = Journal::kWrite;
    bool read = false;
    uint64_t lba = 0, stamp = 0;
    uint32_t count = 0;  // 0: flush
    bool fua = false;
};

void report_progress(Shared& sh, uint64_t done)
{
    uint64_t step = std::max<uint64_t>(1, sh.total / kPercentSteps);
    std::lock_guard<std::mutex> g(sh.print_mu);
    if (done < sh.next_report)
        return;
    sh.next_report = (done / step + 1) * step;
    std::string per_disk;
    for (auto& d : sh.disks) {
        std::lock_guard<std::mutex> dg(d->mu);
        const DiskStats& s = d->stats;
        uint64_t n = s.reads.ops + s.writes.ops + s.unmaps + s.flushes + s.errors;
        per_disk += " " + d->name + " " + std::to_string(d->requests ? n * 100 / d->requests : 100) + "%";
    }
    double vt = double(sim::now()) / double(sim::kSecond);
    double rt = std::chrono::duration<double>(std::chrono::steady_clock::now() - sh.start_rt).count();
    std::printf("simmachine: progress %3" PRIu64 "%%:%s; at %.3f s %s; %.2f s real, %.0f requests/s real\n",
                done * 100 / sh.total, per_disk.c_str(), vt, clock_word(), rt, rt > 0 ? double(done) / rt : 0.0);
    std::fflush(stdout);
}

Request draw(std::mt19937_64& rng, uint32_t max_blocks)
{
    Request q;
    uint32_t kind = uint32_t(rng() % kKindRange);
    // Small transfers dominate, as on a real disk; some reach the largest size.
    q.count = (rng() % kLargeOneIn == 0) ? 1 + uint32_t(rng() % max_blocks)
                                         : 1 + uint32_t(rng() % std::min(max_blocks, kSmallBlocks));
    q.fua = rng() % kFuaOneIn == 0;
    if (kind >= kUnmapBelow) {
        q.count = 0;
        q.kind = Journal::kFlush;
    } else if (kind < kWriteBelow) {
        q.kind = q.fua ? Journal::kFuaWrite : Journal::kWrite;
    } else if (kind < kReadBelow) {
        q.read = true;
    } else {
        q.kind = Journal::kTrim;
    }
    return q;
}

// Takes a range no other worker of this disk has outstanding; while every choice collides, lets the holders
// finish (a small disk with large transfers can be taken whole). False when the workload stops meanwhile.
bool reserve(DiskState& d, std::mt19937_64& rng, Request& q, const Shared& sh)
{
    for (;;) {
        {
            // The drive's end may move under a management line meanwhile: drawn within it as it is now.
            std::lock_guard<std::mutex> g(d.mu);
            q.count = uint32_t(std::min<uint64_t>(q.count, d.disk.blocks));
            q.lba = rng() % (d.disk.blocks - q.count + 1);
            bool taken = std::any_of(d.busy.begin(), d.busy.end(), [&](auto& r) {
                return q.lba < r.second && r.first < q.lba + q.count;
            });
            if (!taken) {
                d.busy.push_back({q.lba, q.lba + q.count});
                return true;
            }
        }
        if (sh.stop)
            return false;
        sim::run_for(kRangeRetry);
    }
}

void release(DiskState& d, const Request& q)
{
    std::lock_guard<std::mutex> g(d.mu);
    auto it = std::find(d.busy.begin(), d.busy.end(), std::make_pair(q.lba, q.lba + q.count));
    if (it != d.busy.end())
        d.busy.erase(it);
}

sim::HostStatus issue(DiskState& d, Request& q, std::vector<uint8_t>& buf)
{
    const uint32_t bs = d.disk.block_size;
    sim::Disk disk;  // as the host knows it now: a management line may move its end
    {
        std::lock_guard<std::mutex> g(d.mu);
        disk = d.host_disk();
    }
    if (q.count == 0)
        return d.host->flush(disk);
    if (q.read) {
        std::memset(buf.data(), kPoison, uint64_t(q.count) * bs);
        sim::HostStatus s = d.host->read(disk, d.lba_base + q.lba, q.count, buf.data());
        if (s.ok())
            check_read(d, q.lba, q.count, buf.data());
        return s;
    }
    if (q.kind == Journal::kTrim)
        return d.host->unmap(disk, d.lba_base + q.lba, q.count);
    for (uint32_t i = 0; i < q.count; i++)
        fill_block(buf.data() + uint64_t(i) * bs, bs, d.pattern, d.pattern_lba(d.lba_base + q.lba + i), q.stamp);
    return d.host->write(disk, d.lba_base + q.lba, q.count, buf.data(), q.fua);
}

// What the request did to the expectations and the figures.
void account(DiskState& d, const Request& q, const sim::HostStatus& s, uint64_t latency, const char* what,
             bool injected)
{
    std::lock_guard<std::mutex> g(d.mu);
    DiskStats& st = d.stats;
    const uint64_t bytes = uint64_t(q.count) * d.disk.block_size;
    // What a failed write or unmap left is unknown; blocks past an end a line moved meanwhile left the drive.
    const uint64_t end = std::min(d.exp.blocks(), d.lba_base + q.lba + q.count);
    if (!q.read && q.count != 0 && end > d.lba_base + q.lba)
        d.exp.set(d.lba_base + q.lba, end - d.lba_base - q.lba,
                  !s.ok() ? kUnknown : q.kind == Journal::kTrim ? kTrimmed : q.stamp);
    if (!q.read && q.count != 0 && !s.ok())
        d.unknown_by |= kByFailed;
    if (!s.ok()) {
        note_failure_locked(d, request_text(what, d, d.lba_base + q.lba, q.count), s, injected,
                            below_of(q.read, q.kind == Journal::kTrim, q.count, sim::now() - latency, d.lba_base + q.lba));
    } else if (q.count == 0) {
        st.flushes++;
    } else if (q.read) {
        st.reads.add(bytes, latency);
    } else if (q.kind == Journal::kTrim) {
        st.unmaps++;
    } else {
        st.writes.add(bytes, latency);
    }
    uint64_t t = sim::now();
    if (s.ok() && (q.read || (q.count && q.kind != Journal::kTrim)))
        st.timeline.add(t, bytes, latency);
    st.last_op_at = std::max(st.last_op_at, t);
}

// Waits until the workers' requests have ended, then lets the machine sleep and wake.
void sleep_machine(Shared& sh)
{
    sh.gate_closed = true;
    while (sh.issuing != 0)
        sim::run_for(kRangeRetry);
    Pause pause;
    pause.from = sim::now();
    if (!sh.cfg.sleep())
        sh.sleep_failed = true;
    pause.to = sim::now();
    {
        std::lock_guard<std::mutex> g(sh.pauses_mu);
        sh.pauses.push_back(pause);
    }
    sh.slept = true;
    sh.gate_closed = false;
}

// Past the sleep's gate; false when the workload stops meanwhile.
bool enter_gate(Shared& sh)
{
    for (;;) {
        sh.issuing++;
        if (!sh.gate_closed)
            return true;
        sh.issuing--;
        while (sh.gate_closed && !sh.stop)
            sim::run_for(kRangeRetry);
        if (sh.stop)
            return false;
    }
}

// The power fails now; `moved` says why here rather than at the cut's own point (empty: it is that point).
// The caller has set `stop`.
void cut_now(Shared& sh, const char* moved)
{
    sh.cut_at = sim::now();
    sh.cut_moved = moved;
    sh.cut = true;
    sh.cfg.cut();
}

// The process dies now, as a crash does.
[[noreturn]] void crash_now(uint64_t done, const char* when)
{
    std::printf("simmachine: crash after %" PRIu64 " requests%s, at %.3f s %s\n", done, when,
                double(sim::now()) / double(sim::kSecond), clock_word());
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

// A cut the workload has not reached yet, or a crash.
bool cut_pending(const Shared& sh) { return sh.cfg.cut && (sh.cfg.cut_after || sh.cfg.cut_at_vt) && !sh.cut; }

// After a request: the power cut, the sleep or the crash when their point is reached, and progress. Only
// a request that completed moved its bytes.
void after_request(Shared& sh, uint64_t bytes, bool completed)
{
    uint64_t done = sh.done.fetch_add(1) + 1;
    if (completed)
        sh.bytes += bytes;
    else
        sh.failed++;
    if (sh.cfg.sleep_after != 0 && done == sh.cfg.sleep_after && sh.cfg.sleep && !sh.stop)
        sleep_machine(sh);
    if (sh.cfg.cut_after != 0 && done == sh.cfg.cut_after && !sh.stop.exchange(true))
        cut_now(sh, "");
    else if (sh.cfg.cut_at_vt != 0 && done == sh.total && cut_pending(sh) && !sh.stop.exchange(true))
        cut_now(sh, sim::now() < sh.start_vt + sh.cfg.cut_at_vt
                        ? "its instant lies past the workload's last request: it falls with that request"
                        : "");
    if (sh.cfg.interrupted && sh.cfg.interrupted() && !sh.stop.exchange(true))
        sh.interrupted = true;
    if (sh.cfg.crash_after != 0 && done == sh.cfg.crash_after)
        crash_now(done, "");
    report_progress(sh, done);
}

void worker(std::shared_ptr<DiskState> dp, uint64_t seed, uint64_t ops, std::shared_ptr<Shared> shp)
{
    DiskState& d = *dp;
    Shared& sh = *shp;
    std::mt19937_64 rng(seed);
    const uint32_t bs = d.disk.block_size;
    uint32_t max_blocks = uint32_t(std::clamp<uint64_t>(uint64_t(sh.cfg.max_kib) * kBytesPerKiB / bs, 1, d.disk.blocks));
    std::vector<uint8_t> buf(uint64_t(max_blocks) * bs);
    for (uint64_t n = 0; n < ops && !sh.stop && !d.removed.load(); n++) {
        if (!enter_gate(sh))
            break;
        Request q = draw(rng, max_blocks);
        if (q.count != 0 && !reserve(d, rng, q, sh)) {
            sh.issuing--;
            break;
        }
        if (!q.read && q.count != 0 && q.kind != Journal::kTrim) {
            std::lock_guard<std::mutex> g(d.mu);
            q.stamp = (d.generation << kStampWriteBits) | d.next_write++;
        }
        uint64_t id = 0;
        if (!q.read && sh.cfg.journal &&
            !sh.cfg.journal->begin(d.index, q.kind, q.count ? d.lba_base + q.lba : 0, q.count, q.stamp, id)) {
            release(d, q);
            sh.issuing--;
            sh.stop = true;  // the power is cut or the journal fails: issue nothing more
            break;
        }
        const char* what = q.count == 0 ? "flush" : q.read ? "read" : q.kind == Journal::kTrim ? "unmap" : "write";
        uint64_t t0 = sim::now();
        sim::HostStatus s = issue(d, q, buf);
        if (!q.read && sh.cfg.journal)
            sh.cfg.journal->end(id, s.ok());
        if (!sh.cut)  // after the cut, nothing the host sees counts
            account(d, q, s, sim::now() - t0, what, sh.cfg.errors_expected);
        if (q.count != 0)
            release(d, q);
        sh.issuing--;
        after_request(sh, uint64_t(q.count) * bs, s.ok() && !sh.cut);
    }
}

// Waits for the workers while they make progress, stopping them at the time limit.
void wait_for(const std::vector<sim::ThreadId>& threads, Shared& sh, WorkloadResult& res)
{
    uint64_t last_done = sh.done, last_progress = sim::now();
    const uint64_t deadline = sh.cfg.time_limit ? sh.start_vt + sh.cfg.time_limit : UINT64_MAX;
    const uint64_t cut_time = sh.cfg.cut_at_vt ? sh.start_vt + sh.cfg.cut_at_vt : UINT64_MAX;
    for (sim::ThreadId id : threads) {
        for (;;) {
            uint64_t now = sim::now();
            // The power fails at its instant whatever the workers are doing (the scan pass and page moves
            // of the drive run beside them).
            if (now >= cut_time && !sh.stop.exchange(true))
                cut_now(sh, "");
            if (sh.cfg.due && !sh.stop && sh.cfg.due()) {
                if (!sh.cfg.cut)
                    crash_now(sh.done, " (inside a page move)");
                if (!sh.stop.exchange(true))
                    cut_now(sh, "");
            }
            // The time limit stops the workload before a cut or crash it has not reached: that falls now.
            if (now >= deadline && !sh.stop.exchange(true)) {
                if (cut_pending(sh))
                    cut_now(sh, "the workload reached its time limit before the cut's point: it falls there");
                else if (sh.cfg.crash_after != 0)
                    crash_now(sh.done, " (at the workload's time limit, before its point)");
                else
                    res.limit_reached = true;
            }
            uint64_t slice = std::min(kWaitSlice, deadline > now ? deadline - now : kWaitSlice);
            if (cut_time > now)
                slice = std::min(slice, cut_time - now);
            if (sh.cfg.due)
                slice = std::min(slice, sh.cfg.due_step);
            if (sim::join(id, slice))
                break;
            if (sh.done != last_done) {
                last_done = sh.done;
                last_progress = sim::now();
            } else if (sim::now() - last_progress >= kStallLimit) {
                res.stuck = true;
                sh.stop = true;
                return;
            }
        }
    }
    res.finished = true;
}

}  // namespace

void fill_block(uint8_t* block, uint32_t block_size, uint32_t disk, uint64_t lba, uint64_t stamp)
{
    if (stamp == kNeverWritten || stamp == kTrimmed || stamp == kUnknown) {
        std::memset(block, 0, block_size);
        return;
    }
    std::memcpy(block, &lba, 8);
    std::memcpy(block + 8, &stamp, 8);
    uint64_t x = mix64(stamp ^ mix64(lba ^ (uint64_t(disk) << 56)));
    for (uint32_t i = kHeaderBytes; i + 8 <= block_size; i += 8) {
        x = mix64(x);
        std::memcpy(block + i, &x, 8);
    }
}

bool disks_clean(const Disks& disks, bool errors_expected)
{
    for (auto& d : disks)
        if ((!errors_expected && d->stats.errors != 0) || d->stats.mismatches != 0 || d->failed_not_injected != 0)
            return false;
    return true;
}

Below below_of(bool read, bool unmap, uint32_t count, uint64_t since, uint64_t lba)
{
    using sim::IoOp;
    // A write may go down as a flush (FUA), an unmap as a write of the map, and a flush writes what the
    // engine holds before it flushes.
    const uint8_t ops = count == 0 ? op_bit(IoOp::kFlush) | op_bit(IoOp::kWrite)
                        : read     ? op_bit(IoOp::kRead)
                        : unmap    ? op_bit(IoOp::kTrim) | op_bit(IoOp::kWrite)
                                   : op_bit(IoOp::kWrite) | op_bit(IoOp::kFlush);
    return Below{since, ops, false, count == 0, lba, count};
}

std::string note_failure(DiskState& d, const std::string& what, const sim::HostStatus& s, bool errors_expected,
                         const Below& below, bool* injected)
{
    std::lock_guard<std::mutex> g(d.mu);
    return note_failure_locked(d, what, s, errors_expected, below, injected);
}

WorkloadResult run_workload(const Disks& disks, const WorkloadConfig& cfg)
{
    WorkloadResult res;
    auto sh = std::make_shared<Shared>();
    sh->cfg = cfg;
    sh->disks = disks;
    sh->total = cfg.ios * disks.size();
    if (sh->total == 0)
        return res.finished = true, res;
    sh->next_report = std::max<uint64_t>(1, sh->total / kPercentSteps);
    sh->start_vt = sim::now();
    sh->start_rt = std::chrono::steady_clock::now();
    std::vector<sim::ThreadId> threads;
    uint32_t qd = std::max<uint32_t>(1, cfg.queue_depth);
    for (auto& d : disks) {
        d->stats.first_op_at = d->stats.last_op_at = d->stats.timeline.start = sh->start_vt;
        d->requests = cfg.ios;
        for (uint32_t w = 0; w < qd; w++) {
            uint64_t ops = cfg.ios / qd + (w < cfg.ios % qd ? 1 : 0);
            uint64_t seed = mix64(cfg.seed ^ mix64(uint64_t(d->index) << 32 | w) ^ mix64(d->generation));
            sim::ThreadOptions t;
            t.name = d->name + "-w" + std::to_string(w);
            // The thread's function is kept by the kernel after it ends: the worker takes the references
            // with it, so that they go when it ends.
            threads.push_back(
                sim::spawn([d, seed, ops, sh]() mutable { worker(std::move(d), seed, ops, std::move(sh)); }, t));
        }
    }
    wait_for(threads, *sh, res);
    res.cut = sh->cut;
    res.cut_at = sh->cut_at;
    res.cut_moved = sh->cut_moved;
    res.started_at = sh->start_vt;
    {
        std::lock_guard<std::mutex> g(sh->pauses_mu);
        res.pauses = sh->pauses;
    }
    res.slept = sh->slept;
    res.sleep_failed = sh->sleep_failed;
    res.interrupted = sh->interrupted;
    res.failed = sh->failed;
    res.requests = sh->done;
    res.bytes = sh->bytes;
    res.real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - sh->start_rt).count();
    return res;
}

namespace {

void check_disk(DiskState& d, const char* what, uint64_t known_run, bool errors_expected, CheckResult& r)
{
    const uint32_t bs = d.disk.block_size;
    const uint32_t chunk = std::max<uint32_t>(1, kCheckChunkBytes / bs);
    std::vector<uint8_t> buf(uint64_t(chunk) * bs);
    uint64_t lba = 0, known = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(d.mu);
            if (!d.exp.next_known(lba, lba, known))
                break;
        }
        const uint32_t n = uint32_t(std::min<uint64_t>(chunk, known));
        std::memset(buf.data(), kPoison, uint64_t(n) * bs);
        const uint64_t since = sim::now();
        sim::HostStatus s = d.host->read(d.host_disk(), lba, n, buf.data());
        std::lock_guard<std::mutex> g(d.mu);
        if (!s.ok()) {
            // A read the fault rules failed leaves its blocks unchecked, not wrong: said apart.
            bool injected = false;
            note_failure_locked(d, request_text((std::string(what) + " read").c_str(), d, lba, n), s, errors_expected,
                                below_of(true, false, n, since, lba), &injected);
            r.ok = r.ok && injected;
            r.unread += injected ? n : 0;
        } else {
            for (uint32_t i = 0; i < n; i++)
                r.ok = check_one(d, lba + i, buf.data() + uint64_t(i) * bs, what, known_run, r) && r.ok;
            d.stats.verified_blocks += n;
            r.blocks += n;
        }
        lba += n;
    }
}

}  // namespace

CheckResult check_disks(const Disks& disks, const char* what, uint64_t known_run, bool errors_expected)
{
    // Shared with the threads: a check that gets stuck must not leave them writing into a dead frame.
    auto per_disk = std::make_shared<std::vector<CheckResult>>(disks.size());
    std::vector<sim::ThreadId> threads;
    for (size_t i = 0; i < disks.size(); i++) {
        sim::ThreadOptions t;
        t.name = disks[i]->name + "-check";
        std::shared_ptr<DiskState> d = disks[i];
        threads.push_back(sim::spawn(
            [d, what, known_run, errors_expected, per_disk, i]() mutable {
                check_disk(*d, what, known_run, errors_expected, (*per_disk)[i]);
                d.reset();
            },
            t));
    }
    auto progress = [&] {
        uint64_t n = 0;
        for (auto& d : disks) {
            std::lock_guard<std::mutex> g(d->mu);
            n += d->stats.verified_blocks + d->stats.errors;
        }
        return n;
    };
    CheckResult total;
    uint64_t last = progress(), last_at = sim::now();
    for (sim::ThreadId id : threads) {
        while (total.ok && !sim::join(id, kWaitSlice)) {
            if (progress() != last) {
                last = progress();
                last_at = sim::now();
            } else if (sim::now() - last_at >= kStallLimit) {
                std::printf("simmachine: the %s made no progress for %.0f s %s: stuck\n", what,
                            double(kStallLimit) / double(sim::kSecond), clock_word());
                total.ok = false;
            }
        }
    }
    if (!total.ok)
        return total;
    for (auto& r : *per_disk) {
        total.ok = total.ok && r.ok;
        total.stale = total.stale || r.stale;
        total.blocks += r.blocks;
        total.in_doubt += r.in_doubt;
        total.torn += r.torn;
        total.unread += r.unread;
    }
    return total;
}

}  // namespace simmachine
