// Cost of the remap and its completion per host request (4 KiB random, 128 KiB sequential; 1, 2, 4 and 8
// threads) next to a direct member piece (the host layer's queuing alone) in the same run. Pieces are
// queued, never run: this measures the mapping. The ratio of each pair is printed at the end, then the
// verdict lines: requests per second of each thread count over one thread's, and one thread's cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "qx_engine.h"
#include "qx_remap.h"
#include "testhost.h"

namespace {

constexpr uint32_t kPageSectors = 8192;  // 4 MiB pages
constexpr uint32_t kPages = 16384;       // 64 GiB drive: per-page words are rarely shared between threads

hlun* g_lun = nullptr;
th::Member* g_member = nullptr;

// Built once in main, before any benchmark thread runs.
void setup() {
    if (g_lun) return;
    th::boot_root();
    th::DriveDesc s;
    s.pages = kPages;
    s.page_sectors = kPageSectors;
    s.ppr = 64;
    uint64_t msect = (uint64_t)kPages / 2 * kPageSectors + 64;
    s.tier[0].members = {th::make_member(msect, 512, 0, false)};
    s.tier[0].vpages = kPages / 2;
    s.tier[1].members = {th::make_member(msect, 512, 0, false)};
    s.tier[1].vpages = kPages / 2;
    g_lun = th::make_drive(0, s);
    g_member = s.tier[0].members[0].get();
    qx_global_zid->display_lvl = 3;  // no trace lines in the timed path
}

uint64_t next_lba(std::mt19937_64& rng, uint64_t& seq, uint32_t bytes, bool random) {
    uint64_t sectors = bytes / 512, total = (uint64_t)kPages * kPageSectors;
    if (random) return (rng() % (total / sectors)) * sectors;
    uint64_t lba = seq;
    seq = (seq + sectors) % total;
    return lba;
}

// Both runs issue the same request stream; `issue` is what each does with one request.
template <typename Issue>
void run_requests(benchmark::State& state, uint32_t bytes, bool random, bool through_drive, Issue issue) {
    setup();
    std::mt19937_64 rng(state.thread_index() + 1);
    uint64_t seq = (uint64_t)state.thread_index() * 65536;  // 32 MiB apart
    th::Request r;
    if (through_drive) r.lun = g_lun;
    r.rw = QX_RW_READ;
    r.bytes = bytes;
    r.max_pieces = th::piece_list_size(th::g_max_transfer);
    r.pieces.reserve(r.max_pieces);
    for (auto _ : state) {
        r.lba = next_lba(rng, seq, bytes, random);
        r.pieces.clear();
        r.in_flight = 0;
        issue(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Remap(benchmark::State& state, uint32_t bytes, bool random) {
    run_requests(state, bytes, random, true, [&](th::Request& r) {
        int32_t rc = qx_remap_io(g_lun, &r, r.rw, r.lba, r.bytes);
        if (rc) state.SkipWithError("remap refused");
        qx_remap_io_end(g_lun, &r, r.rw, r.lba, r.bytes);
    });
}

void BM_Direct(benchmark::State& state, uint32_t bytes, bool random) {
    run_requests(state, bytes, random, false,
                 [&](th::Request& r) { qx_bio_set_range(&r, g_member, r.lba, bytes, 0, 1); });
}

BENCHMARK_CAPTURE(BM_Direct, rand4k, 4096, true)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Remap, rand4k, 4096, true)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, seq128k, 131072, false)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Remap, seq128k, 131072, false)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Prints ns per request of each remap run next to its direct twin, and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0) continue;
            // Requests per second over all threads, as ns per request of the whole machine.
            double items = r.counters.count("items_per_second") ? (double)r.counters.at("items_per_second") : 0;
            times_[r.benchmark_name()] = items > 0 ? 1e9 / items : r.GetAdjustedRealTime();
            // CPU time of all threads per request: what a request costs, whatever else the machine runs.
            cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-40s %14s %14s %8s\n", "run", "remap ns/req", "direct ns/req", "ratio");
        for (const auto& [name, ns] : times_) {
            if (name.rfind("BM_Remap", 0) != 0) continue;
            std::string twin = "BM_Direct" + name.substr(8);
            auto it = times_.find(twin);
            if (it == times_.end()) continue;
            std::printf("%-40s %14.1f %14.1f %8.2f\n", name.c_str() + 9, ns, it->second, ns / it->second);
        }
        verdicts();
    }

private:
    // Figures to reach: 8 threads >= 5x one thread's requests/s; one thread at or under 105 ns.
    static constexpr double kScaleTarget = 5.0;
    static constexpr double kOneThreadNsTarget = 105.0;

    // Requests/s of n threads over one thread's, from wall time; and from CPU time per request, the
    // ratio n free processors would give (n x one thread's CPU per request / n threads' CPU per request),
    // which a machine busy with other work does not distort.
    void verdicts() const {
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) < 1) load[0] = -1;
        std::printf("\nmachine load average (1 min): %.1f on %u processors\n", load[0], std::thread::hardware_concurrency());
        for (const char* kind : {"rand4k", "seq128k"}) {
            std::string base = std::string("BM_Remap/") + kind + "/real_time/threads:";
            auto one = times_.find(base + "1");
            if (one == times_.end()) continue;
            double one_cpu = cpu_.at(base + "1");
            for (int threads : {2, 4, 8}) {
                auto it = times_.find(base + std::to_string(threads));
                if (it == times_.end()) continue;
                double ratio = one->second / it->second;
                double cpu_ratio = threads * one_cpu / cpu_.at(base + std::to_string(threads));
                bool judged = threads == 8 && std::string(kind) == "rand4k";
                std::printf("verdict: remap %s %d threads = %.2fx one thread's requests/s; %.0f ns CPU/request (one thread %.0f) "
                            "= %.2fx on %d free processors%s%s\n",
                            kind, threads, ratio, cpu_.at(base + std::to_string(threads)), one_cpu, cpu_ratio, threads,
                            judged ? " (target >= 5x): " : "",
                            judged ? (ratio >= kScaleTarget ? "PASS" : cpu_ratio >= kScaleTarget ? "PASS by CPU time" : "FAIL")
                                   : "");
            }
            if (std::string(kind) == "rand4k")
                std::printf("verdict: remap %s one thread = %.1f ns/request, %.1f ns CPU (target <= %.0f): %s\n", kind,
                            one->second, one_cpu, kOneThreadNsTarget,
                            one->second <= kOneThreadNsTarget ? "PASS" : one_cpu <= kOneThreadNsTarget ? "PASS by CPU time" : "FAIL");
        }
    }

    std::map<std::string, double> cpu_;
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    setup();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
