// One two-cache-page exchange (and one one-cache-page exchange) of 4 MiB and 64 KiB pages between a fast and
// a slow member, each with its volatile write cache and the latency of its kind of device, in virtual time.
// Every command reaching a member is counted and its device time charged on a queue per member: a command
// alone takes its whole latency (the profile's access time plus its blocks' transfer time); the commands of
// one batch (the pieces of a page transfer, sent together) overlap their access time and move their data
// one after another, as a device with a command queue does. The engine waits for each batch, flush and
// metadata write before the next, so an exchange takes the sum of these. Next to it, the minimum its
// staging protocol needs on the same devices: the two page reads and two page writes each in one command,
// every map entry, flag and counter record write on each member, and a barrier after each step on each
// member written. Also the host time of the exchange, which the simulated storage must not dominate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "rig.h"

namespace {

// Device time and counts of what reaches one member.
struct Tally {
    uint64_t reads = 0, writes = 0, flushes = 0, bytes = 0;
    uint64_t small_writes = 0;  // writes shorter than a page piece: map entries, flags, counter records
    uint64_t small_write_blocks = 0;
    uint64_t batches = 0;  // page transfers: groups of commands sent together
    sim::VTime time = 0;
};

// Above the member's latency model: counts what reaches it and keeps its device time. The member's batch
// mark (set by the test host while it issues a batch) groups the commands that were in flight together.
class Meter final : public sim::StorageFilter {
  public:
    Meter(std::shared_ptr<sim::Storage> lower, const th::Member* member, const sim::LatencyStorage::Profile& p,
          uint32_t piece_blocks)
        : StorageFilter(std::move(lower)), member_(member), p_(p), piece_blocks_(piece_blocks) {}
    Tally t;
    sim::IoResult read(uint64_t lba, uint32_t count, void* buf) override {
        sim::IoResult r = lower_->read(lba, count, buf);
        t.reads++;
        t.bytes += (uint64_t)count * block_size();
        charge(r.delay, p_.read_per_block * count);
        return r;
    }
    sim::IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override {
        sim::IoResult r = lower_->write(lba, count, buf, fua);
        t.writes++;
        t.bytes += (uint64_t)count * block_size();
        if (count < piece_blocks_) {
            t.small_writes++;
            t.small_write_blocks += count;
        }
        charge(r.delay, p_.write_per_block * count);
        return r;
    }
    sim::IoResult flush() override {
        sim::IoResult r = lower_->flush();
        t.flushes++;
        charge(r.delay, 0);
        return r;
    }
    // The batch under way, if any, has ended.
    void settle() {
        if (!group_) return;
        t.time = group_end_;
        t.batches++;
        group_ = 0;
    }
    void reset() {
        settle();
        t = {};
    }

  private:
    // A command of a batch starts its access when the batch is sent, and moves its data once that is done
    // and the command before it has moved its own.
    void charge(sim::VTime delay, sim::VTime transfer) {
        uint64_t batch = member_->batch.load();
        if (batch != group_) settle();
        if (batch == 0) {
            t.time += delay;
            return;
        }
        if (!group_) {
            group_ = batch;
            channel_free_ = group_end_ = t.time;
        }
        sim::VTime access = delay > transfer ? delay - transfer : 0;
        sim::VTime finish = std::max(t.time + access, channel_free_) + transfer;
        channel_free_ = finish;
        group_end_ = std::max(group_end_, finish);
    }
    const th::Member* member_;
    sim::LatencyStorage::Profile p_;
    uint32_t piece_blocks_;
    uint64_t group_ = 0;  // the batch being charged, 0 none; its commands were all sent at t.time
    sim::VTime channel_free_ = 0, group_end_ = 0;
};

// The device models without jitter, so that the minimum is exact.
sim::LatencyStorage::Profile steady(sim::LatencyStorage::Profile p) {
    p.jitter = 0;
    return p;
}

sim::VTime read_cost(const sim::LatencyStorage::Profile& p, uint64_t blocks) { return p.read_base + p.read_per_block * blocks; }
sim::VTime write_cost(const sim::LatencyStorage::Profile& p, uint64_t blocks) { return p.write_base + p.write_per_block * blocks; }

// The staging protocol on each member (0 fast, 1 slow): whole-page reads and writes; page-map word updates,
// each a read, a write and a read back of the word's block; counter record writes; and a barrier (a flush of
// every member) after each page write, word update and record write. Two cache pages: the MA page read from
// the slow member and written to the fast one's hot slot, the LA page the other way; entries MA, LA, hot and
// cold set, then the four flags cleared; the record written with the pointers and cleared. One cache page:
// the LA page read and written to the cache slot (on the cache tier), the MA page read and written over the
// LA page's slot, the LA copy written over the MA page's; entries cache, LA, MA, cache home, then the LA and
// MA flags cleared; the record twice.
struct Protocol {
    uint32_t page_reads[2], page_writes[2];
    uint32_t word_updates, record_writes;
};

Protocol protocol(uint32_t cpages, uint32_t cache_tier) {
    if (cpages == 2) return {{1, 1}, {1, 1}, 8, 2};
    Protocol p = {{1, 1}, {1, 1}, 6, 2};
    p.page_writes[cache_tier > 1 ? 1 : cache_tier]++;
    return p;
}

// The counts the protocol asks of both members together, in commands when each page transfer takes
// `pieces` commands.
struct Counts {
    uint64_t reads = 0, writes = 0, flushes = 0, transfers = 0;
    bool operator==(const Counts&) const = default;
};

Counts protocol_counts(const Protocol& pr, uint64_t pieces) {
    Counts c;
    const uint32_t barriers = pr.page_writes[0] + pr.page_writes[1] + pr.word_updates + pr.record_writes;
    for (int i = 0; i < 2; i++) {
        c.reads += pr.page_reads[i] * pieces + 2 * pr.word_updates;
        c.writes += pr.page_writes[i] * pieces + pr.word_updates + pr.record_writes;
        c.flushes += barriers;
        c.transfers += pr.page_reads[i] + pr.page_writes[i];
    }
    return c;
}

// The protocol's minimum on these devices: every page moved in one command. `record_blocks`: the length of
// a counter record write seen on each member.
double protocol_minimum(const Protocol& pr, const sim::LatencyStorage::Profile* prof[2], uint32_t page_sectors,
                        const double record_blocks[2]) {
    const uint32_t barriers = pr.page_writes[0] + pr.page_writes[1] + pr.word_updates + pr.record_writes;
    double t = 0;
    for (int i = 0; i < 2; i++) {
        const sim::LatencyStorage::Profile& m = *prof[i];
        t += pr.page_reads[i] * (double)read_cost(m, page_sectors) + pr.page_writes[i] * (double)write_cost(m, page_sectors) +
             pr.word_updates * (2.0 * (double)read_cost(m, 1) + (double)write_cost(m, 1)) +
             pr.record_writes * ((double)m.write_base + (double)m.write_per_block * record_blocks[i]) +
             barriers * (double)m.flush;
    }
    return t;
}

// What an exchange may cost over its protocol's minimum.
constexpr double kTargetRatio = 1.3;

void BM_Exchange(benchmark::State& state) {
    const uint32_t cpages = (uint32_t)state.range(0);
    const uint32_t page_sectors = (uint32_t)state.range(1);
    rig::Machine machine;
    rig::Options o;
    o.cpages = cpages;
    o.fast_vpages = 8;
    o.slow_vpages = 24;
    o.mirror_fast = false;
    o.page_sectors = page_sectors;
    rig::Drive d(o);
    // 0: the drive's largest piece to a member as created (the engine's default)
    if (state.range(2)) d.td->max_transfer_size = (uint32_t)state.range(2) * 1024;
    const uint32_t max_transfer = d.td->max_transfer_size;
    const bool is_default = max_transfer == qx_global_zid->default_max_transfer_size;
    const uint64_t page_bytes = (uint64_t)page_sectors * 512;
    const uint32_t piece_bytes = (uint32_t)std::min<uint64_t>(page_bytes, max_transfer);
    const uint64_t pieces = (page_bytes + piece_bytes - 1) / piece_bytes;
    const sim::LatencyStorage::Profile fast = steady(sim::LatencyStorage::fast_tier());
    const sim::LatencyStorage::Profile slow = steady(sim::LatencyStorage::hard_disk());
    std::vector<Meter*> meters;
    for (size_t i = 0; i < d.members.size(); i++) {
        auto& top = d.members[i]->stack.top;
        const sim::LatencyStorage::Profile& p = i == 0 ? fast : slow;
        auto lat = std::make_shared<sim::LatencyStorage>(top, p);
        auto m = std::make_shared<Meter>(lat, d.members[i].get(), p, piece_bytes / 512);
        meters.push_back(m.get());
        top = m;
    }
    std::mt19937 rng(5);
    Tally total[2];
    double host_s = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        std::vector<uint32_t> slowp, fastp;
        for (uint32_t tp = 0; tp < d.td->pages; tp++) (qx_tpage_get_tier(d.td, tp) ? slowp : fastp).push_back(tp);
        uint32_t ma = slowp[rng() % slowp.size()], la = fastp[rng() % fastp.size()];
        for (Meter* m : meters) m->reset();
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = cpages == 2 ? rig::cycle_two(d, ma, la) : rig::cycle_one(d, ma, la);
        double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            state.SkipWithError("exchange failed");
            return;
        }
        host_s += host;
        for (int i = 0; i < 2; i++) {
            meters[i]->settle();
            Tally& a = total[i];
            const Tally& b = meters[i]->t;
            a.reads += b.reads, a.writes += b.writes, a.flushes += b.flushes, a.bytes += b.bytes;
            a.small_writes += b.small_writes, a.small_write_blocks += b.small_write_blocks, a.time += b.time;
            a.batches += b.batches;
        }
        n++;
        state.SetIterationTime(host);
    }
    if (!n) return;
    const Protocol pr = protocol(cpages, d.td->cdev);
    const sim::LatencyStorage::Profile* prof[2] = {&fast, &slow};
    double record_blocks[2];
    Counts seen;
    double ex_time = 0;
    for (int i = 0; i < 2; i++) {
        const Tally& t = total[i];
        // a record write is what is left of the small writes after the one-block word writes
        uint64_t word_writes = (uint64_t)pr.word_updates * n, record_writes = (uint64_t)pr.record_writes * n;
        record_blocks[i] = t.small_writes == word_writes + record_writes && record_writes
                               ? (double)(t.small_write_blocks - word_writes) / (double)record_writes
                               : 1;
        seen.reads += t.reads, seen.writes += t.writes, seen.flushes += t.flushes, seen.transfers += t.batches;
        ex_time += (double)t.time;
        const char* name = i == 0 ? "fast" : "slow";
        state.counters[std::string(name) + "_reads"] = (double)t.reads / n;
        state.counters[std::string(name) + "_writes"] = (double)t.writes / n;
        state.counters[std::string(name) + "_flushes"] = (double)t.flushes / n;
        state.counters[std::string(name) + "_MiB"] = (double)t.bytes / n / (1 << 20);
    }
    ex_time /= n;
    const double min_time = protocol_minimum(pr, prof, page_sectors, record_blocks);
    const Counts whole = protocol_counts(pr, 1), want = protocol_counts(pr, pieces);
    Counts per = {seen.reads / n, seen.writes / n, seen.flushes / n, seen.transfers / n};
    const bool exact = seen.reads % n == 0 && seen.writes % n == 0 && seen.flushes % n == 0 && seen.transfers % n == 0;
    const bool counts_ok = exact && per == want;
    const double us = (double)sim::kVTimePerUs;
    state.counters["vtime_us"] = ex_time / us;
    state.counters["min_vtime_us"] = min_time / us;
    state.counters["ratio"] = ex_time / min_time;
    state.counters["host_us"] = host_s / n * 1e6;
    state.counters["pieces_per_page"] = (double)pieces;
    std::printf("VERDICT exchange, %u cache page(s), %llu KiB pages, largest transfer %u KiB%s: %.2fx the protocol's "
                "minimum in device time (%s the %.1fx target; %.0f us against a minimum of %.0f us that moves each page in one command); commands "
                "reads/writes/flushes %.1f/%.1f/%.1f per exchange %s the protocol's %llu/%llu/%llu, which are its "
                "%llu/%llu/%llu with each of its %llu page transfers as %llu command%s of %u KiB%s "
                "(page transfers seen: %.1f); host time %.0f us\n",
                cpages, (unsigned long long)(page_bytes >> 10), max_transfer >> 10, is_default ? " (the default)" : "",
                ex_time / min_time, ex_time <= kTargetRatio * min_time ? "within" : "over", kTargetRatio, ex_time / us,
                min_time / us, (double)seen.reads / n, (double)seen.writes / n,
                (double)seen.flushes / n, counts_ok ? "==" : "!=", (unsigned long long)want.reads,
                (unsigned long long)want.writes, (unsigned long long)want.flushes, (unsigned long long)whole.reads,
                (unsigned long long)whole.writes, (unsigned long long)whole.flushes, (unsigned long long)whole.transfers,
                (unsigned long long)pieces, pieces > 1 ? "s" : "", piece_bytes >> 10, pieces > 1 ? " in flight together" : "",
                (double)seen.transfers / n, host_s / n * 1e6);
}

BENCHMARK(BM_Exchange)
    ->ArgNames({"cache_pages", "page_sectors", "max_transfer_KiB"})
    ->Args({2, 8192, 4096})
    ->Args({2, 8192, 0})
    ->Args({2, 128, 4096})
    ->Args({2, 128, 0})
    ->Args({1, 8192, 4096})
    ->Args({1, 8192, 0})
    ->Args({1, 128, 0})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::printf("NOTE device time: a queue per member; the pieces of a page transfer are sent together, as the "
                "frame sends them to a local member (they overlap their access time, their data moves one after "
                "another). max_transfer_KiB 0: the drive's own, as created.\n");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
