// One two-cache-page exchange (and one one-cache-page exchange) of 4 MiB and 64 KiB pages between a fast and
// a slow member, each with its volatile write cache and the latency of its kind of device, in virtual time.
// Every operation reaching a member is counted and its device time summed (the engine's member calls are
// synchronous, so an exchange takes the sum). Next to it, the minimum its staging protocol needs on the
// same devices: the two page reads and two page writes, every map entry, flag and counter record write on
// each member, and a barrier after each step on each member written. Also the host time of the exchange,
// which the simulated storage must not dominate.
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
    sim::VTime time = 0;
};

class Meter final : public sim::StorageFilter {
  public:
    Meter(std::shared_ptr<sim::Storage> lower, uint32_t page_blocks)
        : StorageFilter(std::move(lower)), page_blocks_(page_blocks) {}
    Tally t;
    sim::IoResult read(uint64_t lba, uint32_t count, void* buf) override {
        sim::IoResult r = lower_->read(lba, count, buf);
        t.reads++;
        t.bytes += (uint64_t)count * block_size();
        t.time += r.delay;
        return r;
    }
    sim::IoResult write(uint64_t lba, uint32_t count, const void* buf, bool fua) override {
        sim::IoResult r = lower_->write(lba, count, buf, fua);
        t.writes++;
        t.bytes += (uint64_t)count * block_size();
        if (count < page_blocks_) {
            t.small_writes++;
            t.small_write_blocks += count;
        }
        t.time += r.delay;
        return r;
    }
    sim::IoResult flush() override {
        sim::IoResult r = lower_->flush();
        t.flushes++;
        t.time += r.delay;
        return r;
    }

  private:
    uint32_t page_blocks_;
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

void BM_Exchange(benchmark::State& state) {
    const uint32_t cpages = (uint32_t)state.range(0);
    const uint32_t page_sectors = (uint32_t)state.range(1);
    const uint32_t max_transfer = (uint32_t)state.range(2) * 1024;
    rig::Machine machine;
    rig::Options o;
    o.cpages = cpages;
    o.fast_vpages = 8;
    o.slow_vpages = 24;
    o.mirror_fast = false;
    o.page_sectors = page_sectors;
    rig::Drive d(o);
    d.td->max_transfer_size = max_transfer;  // the drive's largest piece to a member
    const sim::LatencyStorage::Profile fast = steady(sim::LatencyStorage::fast_tier());
    const sim::LatencyStorage::Profile slow = steady(sim::LatencyStorage::slow_tier());
    std::vector<Meter*> meters;
    for (size_t i = 0; i < d.members.size(); i++) {
        auto& top = d.members[i]->stack.top;
        auto lat = std::make_shared<sim::LatencyStorage>(top, i == 0 ? fast : slow);
        auto m = std::make_shared<Meter>(lat, std::min(page_sectors, max_transfer / 512));  // a page piece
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
        for (Meter* m : meters) m->t = {};
        auto t0 = std::chrono::steady_clock::now();
        int32_t rc = cpages == 2 ? rig::cycle_two(d, ma, la) : rig::cycle_one(d, ma, la);
        double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            state.SkipWithError("exchange failed");
            return;
        }
        host_s += host;
        for (int i = 0; i < 2; i++) {
            Tally& a = total[i];
            const Tally& b = meters[i]->t;
            a.reads += b.reads, a.writes += b.writes, a.flushes += b.flushes, a.bytes += b.bytes;
            a.small_writes += b.small_writes, a.small_write_blocks += b.small_write_blocks, a.time += b.time;
        }
        n++;
        state.SetIterationTime(host);
    }
    if (!n) return;
    // The protocol's minimum on these devices: every page moved in one command.
    const Protocol pr = protocol(cpages, d.td->cdev);
    const sim::LatencyStorage::Profile* prof[2] = {&fast, &slow};
    double min_time = 0, ex_time = 0;
    uint64_t want_reads = 0, want_writes = 0, want_flushes = 0, reads = 0, writes = 0, flushes = 0;
    const uint32_t barriers = pr.page_writes[0] + pr.page_writes[1] + pr.word_updates + pr.record_writes;
    for (int i = 0; i < 2; i++) {
        const Tally& t = total[i];
        // a record write is what is left of the small writes after the one-block word writes
        uint64_t word_writes = (uint64_t)pr.word_updates * n, record_writes = (uint64_t)pr.record_writes * n;
        double record_blocks = t.small_writes == word_writes + record_writes && record_writes
                                   ? (double)(t.small_write_blocks - word_writes) / (double)record_writes
                                   : 1;
        const sim::LatencyStorage::Profile& m = *prof[i];
        min_time += pr.page_reads[i] * (double)read_cost(m, page_sectors) +
                    pr.page_writes[i] * (double)write_cost(m, page_sectors) +
                    pr.word_updates * (2.0 * (double)read_cost(m, 1) + (double)write_cost(m, 1)) +
                    pr.record_writes * ((double)m.write_base + (double)m.write_per_block * record_blocks) +
                    barriers * (double)m.flush;
        want_reads += pr.page_reads[i] + 2 * pr.word_updates;
        want_writes += pr.page_writes[i] + pr.word_updates + pr.record_writes;
        want_flushes += barriers;
        reads += t.reads;
        writes += t.writes;
        flushes += t.flushes;
        ex_time += (double)t.time;
        const char* name = i == 0 ? "fast" : "slow";
        state.counters[std::string(name) + "_reads"] = (double)t.reads / n;
        state.counters[std::string(name) + "_writes"] = (double)t.writes / n;
        state.counters[std::string(name) + "_flushes"] = (double)t.flushes / n;
        state.counters[std::string(name) + "_MiB"] = (double)t.bytes / n / (1 << 20);
    }
    ex_time /= n;
    const double us = (double)sim::kVTimePerUs;
    state.counters["vtime_us"] = ex_time / us;
    state.counters["min_vtime_us"] = min_time / us;
    state.counters["ratio"] = ex_time / min_time;
    state.counters["host_us"] = host_s / n * 1e6;
    bool counts_ok = reads == want_reads * n && writes == want_writes * n && flushes == want_flushes * n;
    std::printf("VERDICT exchange, %u cache page(s), %u KiB pages in pieces of %u KiB: %.2fx the protocol's minimum "
                "in device time (%.0f us vs %.0f us); reads/writes/flushes %.1f/%.1f/%.1f per exchange %s the "
                "protocol's %llu/%llu/%llu; host time %.0f us\n",
                cpages, page_sectors / 2, max_transfer / 1024, ex_time / min_time, ex_time / us, min_time / us, (double)reads / n,
                (double)writes / n, (double)flushes / n, counts_ok ? "==" : "!=", (unsigned long long)want_reads,
                (unsigned long long)want_writes, (unsigned long long)want_flushes, host_s / n * 1e6);
}

BENCHMARK(BM_Exchange)
    ->ArgNames({"cache_pages", "page_sectors", "max_transfer_KiB"})
    ->Args({2, 8192, 4096})
    ->Args({2, 8192, 128})
    ->Args({2, 128, 128})
    ->Args({1, 8192, 4096})
    ->Args({1, 128, 128})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
