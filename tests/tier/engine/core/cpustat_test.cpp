// The host path's per-processor statistics: a request stream spread over 1, 2 and 8 simulated
// processors counts, once folded, exactly what the same stream counts on one thread; the host active
// counts stay exact when a request enters on one processor and leaves on another.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qx_cpustat.h"
#include "qx_engine.h"
#include "qx_vmap.h"
#include "simkernel.h"
#include "sim_layer.h"
#include "testhost.h"

namespace {

constexpr uint32_t kPageSectors = 32;  // 16 KiB pages
constexpr uint32_t kPages = 64;
constexpr uint32_t kMaxProcessors = 8;

struct Op {
    uint32_t rw;
    uint64_t lba;
    uint32_t bytes;
};

struct Stream {
    const char* name;
    uint64_t seed;
    uint32_t requests;
    uint32_t max_sectors;  // request sizes 1..max_sectors
    bool writes, trims;
};

std::vector<Op> make_ops(const Stream& s) {
    std::mt19937_64 rng(s.seed);
    std::vector<Op> ops;
    uint64_t sectors = (uint64_t)(kPages - 1) * kPageSectors;
    for (uint32_t i = 0; i < s.requests; i++) {
        Op op;
        uint32_t kind = (uint32_t)(rng() % 8);
        op.rw = QX_RW_READ;
        if (s.writes && kind < 3) op.rw = QX_RW_WRITE;
        if (s.trims && kind == 3) op.rw = QX_RW_TRIM;
        if (kind == 4) op.rw = QX_RW_VERIFY;
        op.bytes = (uint32_t)(1 + rng() % s.max_sectors) * 512;
        op.lba = rng() % (sectors - op.bytes / 512);
        ops.push_back(op);
    }
    return ops;
}

// Everything the host path counts that reports, dumps and the counter record show.
// The per-page words are loose statistics with many writers (a plain load and store, as on the real
// machine), so they are kept apart: exact only when the processors take turns.
struct Counts {
    std::vector<uint64_t> v;
    std::vector<uint64_t> page_words;
    void add(uint64_t x) { v.push_back(x); }
};

Counts read_counts(zid* z, tdisk* td) {
    qx_cpustat_fold(td);
    Counts c;
    for (uint64_t x : {td->rd_ios, td->wr_ios, td->rd_blocks, td->wr_blocks, td->trim_count}) c.add(x);
    c.add(td->touch);
    c.add(td->h_cnt_ref);
    for (auto& row : td->size_hist) c.add(row[0]), c.add(row[1]);
    for (uint32_t t = 0; t < 2; t++) {
        vdisk* vd = qx_get_tier_vdisk_ptr(z, td, t);
        for (uint64_t x : {vd->blocks, vd->rd_ios, vd->rd_blocks, vd->wr_ios, vd->wr_blocks}) c.add(x);
    }
    for (uint32_t r = 0; r < td->numpr; r++)
        for (uint64_t* a : {td->pageregionreads, td->pageregionwrites, td->pageregionrdblocks, td->pageregionwrblocks,
                            td->pageregionpolicycount})
            c.add(a[r]);
    for (uint32_t p = 0; p < td->pages; p++)
        for (uint32_t k : {1u, 3u, 5u}) c.page_words.push_back(qx_get_tpage_stats(td, p, k));
    c.add(qx_cpustat_host_active(td, false));
    c.add(qx_cpustat_host_active(td, true));
    return c;
}

struct Machine {
    explicit Machine(uint32_t processors, sim::Mode mode = sim::Mode::Deterministic) {
        sim::MachineConfig c;
        c.processors = processors;
        c.mode = mode;
        sim::boot(c);
        EXPECT_TRUE(th::sim_layer_start());
    }
    ~Machine() {
        th::shutdown_root();
        th::sim_layer_stop();
        sim::shutdown();
    }
};

struct Drive {
    zid* z;
    tdisk* td;
    hlun* hl;
    std::shared_ptr<th::Member> fast, slow;
};

Drive make_drive() {
    Drive d;
    d.z = th::boot_root();
    th::DriveDesc s;
    s.pages = kPages;
    s.page_sectors = kPageSectors;
    s.extra_pages = 0;
    s.ppr = 8;  // several page-map regions
    d.fast = th::make_member(kPages / 2 * kPageSectors + 64, 512, 0, true);
    d.slow = th::make_member(kPages / 2 * kPageSectors + 64, 512, 0, true);
    s.tier[0].members = {d.fast};
    s.tier[0].vpages = kPages / 2;
    s.tier[1].members = {d.slow};
    s.tier[1].vpages = kPages / 2;
    d.hl = th::make_drive(0, s);
    d.td = &d.z->tdisks[0];
    return d;
}

int32_t run_op(hlun* hl, const Op& op) {
    th::Request r;
    r.lun = hl;
    r.rw = op.rw;
    r.lba = op.lba;
    r.bytes = op.bytes;
    if (op.rw == QX_RW_READ || op.rw == QX_RW_WRITE) r.buffer.assign(op.bytes, (uint8_t)op.lba);
    return th::run(r);
}

// The stream's requests dealt round-robin to `processors` simulated threads, one on each processor.
Counts run_stream(const std::vector<Op>& ops, uint32_t processors, sim::Mode mode) {
    Machine m(kMaxProcessors, mode);
    Drive d = make_drive();
    EXPECT_NE(d.hl, nullptr);
    bool failed = false;
    std::vector<sim::ThreadId> threads;
    for (uint32_t p = 0; p < processors; p++) {
        sim::ThreadOptions o;
        o.processor = (int)p;
        threads.push_back(sim::spawn(
            [&, p] {
                for (size_t i = p; i < ops.size(); i += processors) {
                    if (run_op(d.hl, ops[i]) != 0) failed = true;
                    if (i % 3 == 0) sim::yield();
                }
            },
            o));
    }
    for (auto id : threads) EXPECT_TRUE(sim::join(id));
    EXPECT_FALSE(failed);
    return read_counts(d.z, d.td);
}

// The same stream on the test's own thread, one request after the other.
Counts run_single(const std::vector<Op>& ops) {
    Machine m(kMaxProcessors);
    Drive d = make_drive();
    EXPECT_NE(d.hl, nullptr);
    for (const Op& op : ops) EXPECT_EQ(run_op(d.hl, op), 0);
    return read_counts(d.z, d.td);
}

void expect_same_counts(sim::Mode mode) {
    const Stream streams[] = {
        {"small reads", 11, 400, 8, false, false},
        {"reads and writes across pages", 12, 300, 96, true, false},
        {"mixed with trims and verifies", 13, 300, 64, true, true},
    };
    for (const Stream& s : streams) {
        std::vector<Op> ops = make_ops(s);
        Counts single = run_single(ops);
        ASSERT_GT(single.v[0] + single.v[1], 0u) << s.name;
        for (uint32_t processors : {1u, 2u, 8u}) {
            Counts spread = run_stream(ops, processors, mode);
            ASSERT_EQ(spread.v.size(), single.v.size());
            for (size_t i = 0; i < single.v.size(); i++)
                EXPECT_EQ(spread.v[i], single.v[i]) << s.name << ", " << processors << " processors, count " << i;
            ASSERT_EQ(spread.page_words.size(), single.page_words.size());
            for (size_t i = 0; i < single.page_words.size(); i++) {
                if (mode == sim::Mode::Deterministic)
                    EXPECT_EQ(spread.page_words[i], single.page_words[i]) << s.name << ", page word " << i;
                else  // concurrent increments of one page may be lost, never invented
                    EXPECT_LE(spread.page_words[i], single.page_words[i]) << s.name << ", page word " << i;
            }
        }
    }
}

TEST(CpuStatTest, CountsSummedOverProcessorsEqualOneThreadsRun) { expect_same_counts(sim::Mode::Deterministic); }

// The processors run at once on threads of their own (the ThreadSanitizer run takes this one): each
// block still has one writer, so the sums stay exact.
TEST(CpuStatTest, CountsStayExactWithProcessorsRunningAtOnce) { expect_same_counts(sim::Mode::FreeRunning); }

// A read remapped on processor 0 is in flight until its completion on processor 1; the count is exact
// at each step, and a fold shows its totals without waiting for a scan.
TEST(CpuStatTest, HostActiveCountsFollowARequestAcrossProcessors) {
    Machine m(kMaxProcessors);
    Drive d = make_drive();
    ASSERT_NE(d.hl, nullptr);
    th::Request r;
    r.lun = d.hl;
    r.rw = QX_RW_READ;
    r.lba = 5;
    r.bytes = 4096;
    r.buffer.assign(r.bytes, 0);
    auto on = [](uint32_t processor, std::function<void()> fn) {
        sim::ThreadOptions o;
        o.processor = (int)processor;
        EXPECT_TRUE(sim::join(sim::spawn(std::move(fn), o)));
    };
    on(0, [&] { EXPECT_EQ(th::submit(r), 0); });
    EXPECT_EQ(qx_cpustat_host_active(d.td, false), 1u);
    EXPECT_EQ(qx_cpustat_host_active(d.td, true), 0u);
    on(1, [&] { th::complete_all(r); });
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(qx_cpustat_host_active(d.td, false), 0u);
    EXPECT_EQ(d.td->rd_ios, 0u);  // counted in the processors' blocks, not in the drive
    qx_cpustat_fold(d.td);
    EXPECT_EQ(d.td->rd_ios, 1u);
    EXPECT_EQ(d.td->rd_blocks, 8u);
    // A forced reset of a drive's counts takes what the blocks hold with it.
    on(2, [&] { EXPECT_EQ(th::submit(r), 0); });
    qx_cpustat_host_active_reset(d.td);
    EXPECT_EQ(qx_cpustat_host_active(d.td, false), 0u);
    on(3, [&] { th::complete_all(r); });
    qx_cpustat_host_active_reset(d.td);
    EXPECT_EQ(qx_cpustat_host_active(d.td, false), 0u);
}

}  // namespace
