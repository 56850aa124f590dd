#include "workload.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "simkernel.h"

namespace simmachine {
namespace {

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

constexpr size_t kProblemsKept = 8;

void note_problem(DiskState& d, const std::string& text)
{
    if (d.problems.size() < kProblemsKept)
        d.problems.push_back(text);
}

std::string describe_stamp(uint64_t stamp)
{
    char buf[64];
    if (stamp == kNeverWritten)
        return "never written (zeros)";
    if (stamp == kTrimmed)
        return "unmapped (zeros)";
    std::snprintf(buf, sizeof buf, "write #%" PRIu64 " of run %" PRIu64, stamp & 0xFFFFFFFFu, stamp >> 32);
    return buf;
}

// Compares `count` blocks read at `lba` with the expectation; the caller holds the range (nothing changes
// it meanwhile). Returns the number of mismatching blocks.
uint64_t check_blocks(DiskState& d, uint64_t lba, uint32_t count, const uint8_t* data, const char* what)
{
    const uint32_t bs = d.disk.block_size;
    std::vector<uint8_t> want(bs);
    uint64_t bad = 0, checked = 0;
    std::lock_guard<std::mutex> g(d.mu);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t e = d.expect[lba + i];
        if (e == kUnknown)
            continue;
        checked++;
        fill_block(want.data(), bs, d.index, lba + i, e);
        const uint8_t* got = data + uint64_t(i) * bs;
        if (std::memcmp(want.data(), got, bs) == 0)
            continue;
        bad++;
        uint64_t got_lba = 0, got_stamp = 0;
        std::memcpy(&got_lba, got, 8);
        std::memcpy(&got_stamp, got + 8, 8);
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "%s: %s LBA %" PRIu64 ": expected %s, block names LBA %" PRIu64 " stamp 0x%" PRIx64, what,
                      d.name.c_str(), lba + i, describe_stamp(e).c_str(), got_lba, got_stamp);
        note_problem(d, buf);
    }
    d.stats.mismatches += bad;
    d.stats.verified_blocks += checked;
    return bad;
}

std::string status_text(const sim::HostStatus& s)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "SRB status 0x%02X, SCSI status 0x%02X, sense %X/%02X/%02X", s.srb_status,
                  s.scsi_status, s.sense_key, s.asc, s.ascq);
    return buf;
}

struct Shared {
    uint64_t total = 0;
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> next_report{0};
    uint64_t start_vt = 0;
    std::chrono::steady_clock::time_point start_rt;
    std::mutex print_mu;
};

void report_progress(Shared& sh)
{
    uint64_t done = sh.done.fetch_add(1) + 1;
    uint64_t step = sh.total / 10 == 0 ? 1 : sh.total / 10;
    uint64_t next = sh.next_report.load();
    if (done < next)
        return;
    std::lock_guard<std::mutex> g(sh.print_mu);
    if (done < sh.next_report.load())
        return;
    sh.next_report.store((done / step + 1) * step);
    double vt = double(sim::now() - sh.start_vt) / double(sim::kSecond);
    double rt = std::chrono::duration<double>(std::chrono::steady_clock::now() - sh.start_rt).count();
    std::printf("simmachine: progress %3" PRIu64 "%%: %" PRIu64 "/%" PRIu64
                " requests, %.3f s virtual (%.0f IOPS), %.2f s real (%.0f IOPS)\n",
                done * 100 / sh.total, done, sh.total, vt, vt > 0 ? double(done) / vt : 0.0, rt,
                rt > 0 ? double(done) / rt : 0.0);
    std::fflush(stdout);
}

bool overlaps(const std::vector<std::pair<uint64_t, uint64_t>>& busy, uint64_t first, uint64_t end)
{
    for (auto& r : busy)
        if (first < r.second && r.first < end)
            return true;
    return false;
}

void worker(DiskState& d, uint64_t seed, uint64_t ops, uint32_t max_kib, Shared& sh)
{
    std::mt19937_64 rng(seed);
    const uint32_t bs = d.disk.block_size;
    const uint64_t blocks = d.disk.blocks;
    uint32_t max_blocks = uint32_t(uint64_t(max_kib) * 1024 / bs);
    if (max_blocks == 0)
        max_blocks = 1;
    if (max_blocks > blocks)
        max_blocks = uint32_t(blocks);
    std::vector<uint8_t> buf(uint64_t(max_blocks) * bs);

    for (uint64_t n = 0; n < ops; n++) {
        uint32_t kind = uint32_t(rng() % 100);
        // Small transfers dominate, as on a real disk; some reach the largest size.
        uint32_t count = (rng() % 4 == 0) ? 1 + uint32_t(rng() % max_blocks) : 1 + uint32_t(rng() % (max_blocks < 8 ? max_blocks : 8));
        if (kind >= 97)
            count = 0;  // flush
        uint64_t lba = 0;
        bool fua = rng() % 8 == 0;
        if (count != 0) {
            // Take a range no other worker of this disk has outstanding; while every choice collides, let
            // the holders finish (a small disk with large transfers can be taken whole).
            for (;;) {
                lba = rng() % (blocks - count + 1);
                {
                    std::lock_guard<std::mutex> g(d.mu);
                    if (!overlaps(d.busy, lba, lba + count)) {
                        d.busy.push_back({lba, lba + count});
                        break;
                    }
                }
                sim::run_for(20 * sim::kMillisecond / 1000);  // 20 us of virtual time
            }
        }
        sim::HostStatus s;
        const char* what = "";
        if (count == 0) {
            what = "flush";
            s = d.host->flush(d.disk);
        } else if (kind < 45) {
            what = "write";
            uint64_t stamp;
            {
                std::lock_guard<std::mutex> g(d.mu);
                stamp = (d.generation << 32) | d.next_write++;
            }
            for (uint32_t i = 0; i < count; i++)
                fill_block(buf.data() + uint64_t(i) * bs, bs, d.index, lba + i, stamp);
            s = d.host->write(d.disk, lba, count, buf.data(), fua);
            std::lock_guard<std::mutex> g(d.mu);
            if (s.ok()) {
                for (uint32_t i = 0; i < count; i++)
                    d.expect[lba + i] = stamp;
            } else {
                // What a failed write left is unknown.
                for (uint32_t i = 0; i < count; i++)
                    d.expect[lba + i] = kUnknown;
            }
        } else if (kind < 92) {
            what = "read";
            std::memset(buf.data(), 0xA5, uint64_t(count) * bs);
            s = d.host->read(d.disk, lba, count, buf.data());
            if (s.ok())
                check_blocks(d, lba, count, buf.data(), "read during the workload");
        } else {
            what = "unmap";
            s = d.host->unmap(d.disk, lba, count);
            std::lock_guard<std::mutex> g(d.mu);
            for (uint32_t i = 0; i < count; i++)
                d.expect[lba + i] = s.ok() ? kTrimmed : kUnknown;
        }
        {
            std::lock_guard<std::mutex> g(d.mu);
            if (count != 0) {
                for (size_t i = 0; i < d.busy.size(); i++) {
                    if (d.busy[i].first == lba) {
                        d.busy.erase(d.busy.begin() + std::ptrdiff_t(i));
                        break;
                    }
                }
            }
            DiskStats& st = d.stats;
            if (!s.ok()) {
                st.errors++;
                char text[200];
                std::snprintf(text, sizeof text, "%s of %s LBA %" PRIu64 " x%u failed: %s", what, d.name.c_str(), lba,
                              count, status_text(s).c_str());
                note_problem(d, text);
            } else if (count == 0) {
                st.flushes++;
            } else if (what[0] == 'w') {
                st.writes++;
                st.blocks_written += count;
            } else if (what[0] == 'r') {
                st.reads++;
                st.blocks_read += count;
            } else {
                st.unmaps++;
            }
            uint64_t t = sim::now();
            if (t > st.last_op_at)
                st.last_op_at = t;
        }
        report_progress(sh);
    }
}

bool clean(std::vector<DiskState*>& disks)
{
    for (DiskState* d : disks)
        if (d->stats.errors != 0 || d->stats.mismatches != 0)
            return false;
    return true;
}

}  // namespace

void fill_block(uint8_t* block, uint32_t block_size, uint32_t disk, uint64_t lba, uint64_t stamp)
{
    if (stamp == kNeverWritten || stamp == kTrimmed) {
        std::memset(block, 0, block_size);
        return;
    }
    std::memcpy(block, &lba, 8);
    std::memcpy(block + 8, &stamp, 8);
    uint64_t x = mix(stamp ^ mix(lba ^ (uint64_t(disk) << 56)));
    for (uint32_t i = 16; i + 8 <= block_size; i += 8) {
        x = mix(x);
        std::memcpy(block + i, &x, 8);
    }
}

bool run_workload(std::vector<DiskState*>& disks, const WorkloadConfig& cfg)
{
    Shared sh;
    sh.total = cfg.ios * disks.size();
    if (sh.total == 0)
        return true;
    sh.next_report = sh.total / 10 == 0 ? 1 : sh.total / 10;
    sh.start_vt = sim::now();
    sh.start_rt = std::chrono::steady_clock::now();
    std::vector<sim::ThreadId> threads;
    uint32_t qd = cfg.queue_depth == 0 ? 1 : cfg.queue_depth;
    for (DiskState* d : disks) {
        d->stats.first_op_at = sh.start_vt;
        d->stats.last_op_at = sh.start_vt;
        for (uint32_t w = 0; w < qd; w++) {
            uint64_t ops = cfg.ios / qd + (w < cfg.ios % qd ? 1 : 0);
            uint64_t seed = mix(cfg.seed ^ mix(uint64_t(d->index) << 32 | w) ^ mix(d->generation));
            sim::ThreadOptions t;
            t.name = d->name + "-w" + std::to_string(w);
            threads.push_back(sim::spawn([d, seed, ops, &cfg, &sh] { worker(*d, seed, ops, cfg.max_kib, sh); }, t));
        }
    }
    bool joined = true;
    for (sim::ThreadId id : threads)
        joined = sim::join(id) && joined;
    if (!joined)
        std::printf("simmachine: the workload did not finish (stuck or out of virtual time)\n");
    return joined && clean(disks);
}

bool verify_disks(std::vector<DiskState*>& disks)
{
    std::vector<sim::ThreadId> threads;
    for (DiskState* dp : disks) {
        sim::ThreadOptions t;
        t.name = dp->name + "-verify";
        threads.push_back(sim::spawn(
            [dp] {
                DiskState& d = *dp;
                const uint32_t bs = d.disk.block_size;
                const uint32_t chunk = (256 * 1024) / bs;
                std::vector<uint8_t> buf(uint64_t(chunk) * bs);
                uint64_t lba = 0;
                const uint64_t blocks = d.disk.blocks;
                while (lba < blocks) {
                    uint64_t e = d.expect[lba];
                    if (e == kNeverWritten || e == kUnknown) {
                        lba++;
                        continue;
                    }
                    uint32_t n = 1;
                    while (n < chunk && lba + n < blocks && d.expect[lba + n] != kNeverWritten &&
                           d.expect[lba + n] != kUnknown)
                        n++;
                    std::memset(buf.data(), 0xA5, uint64_t(n) * bs);
                    sim::HostStatus s = d.host->read(d.disk, lba, n, buf.data());
                    if (!s.ok()) {
                        std::lock_guard<std::mutex> g(d.mu);
                        d.stats.errors++;
                        char text[200];
                        std::snprintf(text, sizeof text, "verify read of %s LBA %" PRIu64 " x%u failed: %s",
                                      d.name.c_str(), lba, n, status_text(s).c_str());
                        note_problem(d, text);
                    } else {
                        check_blocks(d, lba, n, buf.data(), "verify");
                    }
                    lba += n;
                }
            },
            t));
    }
    bool joined = true;
    for (sim::ThreadId id : threads)
        joined = sim::join(id) && joined;
    if (!joined)
        std::printf("simmachine: the verify pass did not finish (stuck or out of virtual time)\n");
    return joined && clean(disks);
}

// ---- manifest ------------------------------------------------------------------------------------------
// Text: a header, then per disk its block count and runs of equal stamps ("lba count stamp", "u" for
// unknown); never-written runs are left out.

bool read_manifest(const std::string& path, Manifest& m, std::string& error)
{
    error.clear();
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line, word;
    auto bad = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    if (!std::getline(in, line) || line != "simmachine-manifest 1")
        return bad("not a manifest of this machine");
    if (!std::getline(in, line) || line.rfind("geometry ", 0) != 0)
        return bad("no geometry line");
    m.geometry = line.substr(9);
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "generation %" SCNu64, &m.generation) != 1)
        return bad("no generation line");
    m.expect.clear();
    while (std::getline(in, line)) {
        if (line == "end")
            return true;
        std::istringstream ls(line);
        if (line.rfind("disk ", 0) == 0) {
            uint64_t index = 0, blocks = 0;
            ls >> word >> index >> blocks;
            if (!ls || index != m.expect.size() || blocks == 0 || blocks > (uint64_t(1) << 34))
                return bad("bad disk line: " + line);
            m.expect.emplace_back(blocks, kNeverWritten);
            continue;
        }
        if (m.expect.empty())
            return bad("run before any disk: " + line);
        uint64_t lba = 0, count = 0, stamp = 0;
        std::string s;
        ls >> lba >> count >> s;
        if (!ls || count == 0)
            return bad("bad run: " + line);
        if (s == "u") {
            stamp = kUnknown;
        } else {
            char* end = nullptr;
            stamp = std::strtoull(s.c_str(), &end, 16);
            if (end == nullptr || *end != 0 || stamp == kUnknown)
                return bad("bad stamp: " + line);
        }
        auto& e = m.expect.back();
        if (lba >= e.size() || count > e.size() - lba)
            return bad("run past the end of the disk: " + line);
        for (uint64_t i = 0; i < count; i++)
            e[lba + i] = stamp;
    }
    return bad("truncated (no end line)");
}

bool write_manifest(const std::string& path, const Manifest& m, std::string& error)
{
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) {
            error = "cannot write " + tmp;
            return false;
        }
        out << "simmachine-manifest 1\ngeometry " << m.geometry << "\ngeneration " << m.generation << "\n";
        for (size_t d = 0; d < m.expect.size(); d++) {
            const auto& e = m.expect[d];
            out << "disk " << d << " " << e.size() << "\n";
            for (uint64_t lba = 0; lba < e.size();) {
                uint64_t n = 1;
                while (lba + n < e.size() && e[lba + n] == e[lba])
                    n++;
                if (e[lba] == kUnknown) {
                    out << lba << " " << n << " u\n";
                } else if (e[lba] != kNeverWritten) {
                    char s[24];
                    std::snprintf(s, sizeof s, "%" PRIx64, e[lba]);
                    out << lba << " " << n << " " << s << "\n";
                }
                lba += n;
            }
        }
        out << "end\n";
        out.flush();
        if (!out) {
            error = "cannot write " + tmp;
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + tmp + " to " + path;
        return false;
    }
    return true;
}

}  // namespace simmachine
