// Host I/O through a tiered drive beside the same I/O sent to its member namespace as a plain disk,
// measured side by side in every iteration of one run: what the layer's remap, piece issue and piece
// completion add per request. One NVMe controller on the controller model (which completes at once),
// 1, 2 and 4 processors, one submitting thread per processor keeping one request in flight. The verdict
// lines at the end give each pattern's IOPS on 2 and 4 processors over one processor's, tiered and direct,
// and how long a request holds its processor there and on one (free-running, with how much of it is spent
// spinning for spin locks other processors hold); free-running, the last line gives how long this
// machine takes to move a written cache line between two processors, the price of each line that
// requests on different processors both write.
//
// By default the machine is deterministic: its simulated processors take turns on one OS thread, so the
// per-request costs are exact but the processor ratios cannot pass 1x. --free_running boots a
// free-running machine (one OS thread per simulated thread) for the ratios; there a processor's submitting
// thread runs its interrupts and DPCs itself, as on hardware, without the kernel's scheduling lock, and the
// simulator keeps its per-request state per processor, per queue pair or in stripes. What processors still
// share counts in the ratios: the drivers' own (the controller's StartIo lock, the layer's pools and
// counters), whatever lines of the simulator every request still writes, the allocator, and whatever else
// runs on the host. The drivers' informational debug lines are filtered out, as with no debugger attached.
//
// The direct requests go to target 0 of path 0: the namespace as the miniport presents it without
// the layer, on the same adapter and the same model. A bound member is hidden from the host, so the
// bench shows it again for the run, as the layer does when a member leaves its drive. They are aimed at the member region the fast
// tier occupies, so they never touch the member's metadata. The tiered requests stay in the first
// 64 MiB of the drive, which maps onto the tier devices. Both windows are written once before timing:
// the model's media takes memory on a block's first write, which would otherwise be charged to
// whichever side touched it first.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_rig.h"
#include "qx_host.h"

namespace {

constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kSmallBlocks = 4096 / kBlockBytes;          // 4 KiB random
constexpr uint32_t kLargeBlocks = 128 * 1024 / kBlockBytes;    // 128 KiB sequential
// Per processor, per path, per iteration. Free-running, every round starts an OS thread per processor;
// rounds long enough that this start costs little next to the requests.
constexpr uint32_t kRequestsPerThread = 4096;
constexpr uint64_t kMemberBlocks = 1u << 23;                   // 4 GiB namespace
constexpr uint32_t kPageBytes = 0x100000;                      // the drive's page, as the rig's default
constexpr uint64_t kWindowBlocks = 64ull * 1024 * 1024 / kBlockBytes;  // 64 MiB each side
constexpr double kNsPerSecond = 1e9;

enum Pattern { RandomRead, RandomWrite, SequentialRead, SequentialWrite };

bool g_free_running = false;  // --free_running

bool is_write(Pattern p) { return p == RandomWrite || p == SequentialWrite; }
bool is_random(Pattern p) { return p == RandomRead || p == RandomWrite; }
uint32_t blocks_of(Pattern p) { return is_random(p) ? kSmallBlocks : kLargeBlocks; }

// The member region behind the drive's fast tier: first block, in namespace blocks.
bool fast_tier_base(HostRig& rig, uint64_t* base, uint64_t* blocks)
{
    if (rig.root()->vdisks == nullptr) return false;
    for (uint32_t v = 0; v < QX_MAX_VDISKS; ++v) {
        const vdisk& vd = rig.root()->vdisks[v];
        if (vd.owner == rig.drive() && vd.tier == 0 && vd.nump != 0) {
            *base = vd.disk_base[0];
            *blocks = vd.disk_size[0];
            return true;
        }
    }
    return false;
}

// Each processor's own stream of addresses inside a window of `windowBlocks`: random aligned requests,
// or a sequential run through its own slice of the window.
struct Stream {
    Stream(Pattern pattern, uint32_t processor, uint32_t processors, uint64_t windowBlocks)
        : pattern(pattern), gen(processor + 1)
    {
        const uint64_t slice = windowBlocks / processors;
        sliceFirst = slice * processor;
        sliceRequests = slice / blocks_of(pattern);
        requests = windowBlocks / blocks_of(pattern);
    }
    uint64_t next()
    {
        if (is_random(pattern)) return (gen() % requests) * blocks_of(pattern);
        const uint64_t lba = sliceFirst + (position % sliceRequests) * blocks_of(pattern);
        ++position;
        return lba;
    }
    Pattern pattern;
    std::mt19937_64 gen;
    uint64_t sliceFirst = 0;
    uint64_t sliceRequests = 0;
    uint64_t requests = 0;
    uint64_t position = 0;
};

bool fill_windows(HostRig& rig, uint64_t directBase, uint64_t window, uint8_t* buffer)
{
    for (uint64_t lba = 0; lba + kLargeBlocks <= window; lba += kLargeBlocks) {
        auto c = rig.stack().io(SCSIOP_WRITE, static_cast<uint32_t>(directBase + lba), kLargeBlocks, buffer);
        if (c.srb_status != SRB_STATUS_SUCCESS) return false;
        if (rig.rw(true, lba, kLargeBlocks, buffer).srb_status != SRB_STATUS_SUCCESS) return false;
    }
    return true;
}

struct Side {
    double seconds = 0;
    uint64_t requests = 0;
    uint64_t spin_ns = 0;  // free-running: spun for spin locks that another processor held
    bool failed = false;
};

// One round: every processor issues its requests through `issue`; returns the wall time of the round and
// adds to `side` the time its processors spun for spin locks.
template <typename Issue>
double run_round(uint32_t processors, Side& side, Issue issue)
{
    const uint64_t spun = sim::spin_wait_ns();
    const auto start = std::chrono::steady_clock::now();
    std::vector<sim::ThreadId> threads;
    for (uint32_t p = 0; p < processors; ++p) {
        sim::ThreadOptions t;
        t.processor = static_cast<int>(p);
        threads.push_back(sim::spawn([&issue, p] { issue(p); }, t));
    }
    for (sim::ThreadId id : threads) sim::join(id);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    side.spin_ns += sim::spin_wait_ns() - spun;
    return seconds;
}

void report(benchmark::State& state, const Side& direct, const Side& tiered)
{
    const double directNs = direct.seconds * kNsPerSecond / double(direct.requests);
    const double tieredNs = tiered.seconds * kNsPerSecond / double(tiered.requests);
    state.counters["direct_ns/req"] = directNs;
    state.counters["tiered_ns/req"] = tieredNs;
    state.counters["added_ns/req"] = tieredNs - directNs;
    state.counters["direct_IOPS"] = double(direct.requests) / direct.seconds;
    state.counters["tiered_IOPS"] = double(tiered.requests) / tiered.seconds;
    state.counters["tiered_spin_ns/req"] = double(tiered.spin_ns) / double(tiered.requests);
    // Tiered over direct IOPS: 1 is a layer that costs nothing.
    state.counters["IOPS_ratio"] = (double(tiered.requests) / tiered.seconds) / (double(direct.requests) / direct.seconds);
}

void BM_TieredVsDirect(benchmark::State& state, Pattern pattern)
{
    const uint32_t processors = static_cast<uint32_t>(state.range(0));
    HostRig rig(kMemberBlocks, kPageBytes, processors, {},
                g_free_running ? sim::Mode::FreeRunning : sim::Mode::Deterministic);
    if (!rig.ready()) {
        state.SkipWithError(("tiered drive not built: " + rig.failure()).c_str());
        return;
    }
    // No debugger takes the drivers' informational lines, as on a machine in service: the simulated
    // debugger's formatting and keeping of a line per command would otherwise be measured with them.
    sim::set_debug_filter_level(DPFLTR_ERROR_LEVEL);
    uint64_t directBase = 0, fastBlocks = 0;
    if (!fast_tier_base(rig, &directBase, &fastBlocks)) {
        state.SkipWithError("fast tier not found");
        return;
    }
    uint64_t window = kWindowBlocks;
    if (fastBlocks < window) window = fastBlocks;
    if (rig.lun()->size < window) window = rig.lun()->size;
    const uint32_t blocks = blocks_of(pattern);
    const bool write = is_write(pattern);
    std::vector<uint8_t*> buffers;
    std::vector<Stream> directStreams, tieredStreams;
    for (uint32_t p = 0; p < processors; ++p) {
        buffers.push_back(rig.buffer(blocks * kBlockBytes));
        directStreams.emplace_back(pattern, p, processors, window);
        tieredStreams.emplace_back(pattern, p, processors, window);
    }
    const uint8_t op = write ? SCSIOP_WRITE : SCSIOP_READ;
    pdisk* member = &rig.root()->pdisks[0];
    qx_wrap_unhide_device(member);
    if (!fill_windows(rig, directBase, window, rig.buffer(kLargeBlocks * kBlockBytes))) {
        qx_wrap_hide_device(member);
        state.SkipWithError("filling the windows failed");
        return;
    }
    Side direct, tiered;
    auto directRound = [&] {
        return run_round(processors, direct, [&](uint32_t p) {
            for (uint32_t i = 0; i < kRequestsPerThread; ++i) {
                const uint64_t lba = directBase + directStreams[p].next();
                auto c = rig.stack().io(op, static_cast<uint32_t>(lba), static_cast<uint16_t>(blocks), buffers[p]);
                if (c.srb_status != SRB_STATUS_SUCCESS) direct.failed = true;
            }
        });
    };
    auto tieredRound = [&] {
        return run_round(processors, tiered, [&](uint32_t p) {
            for (uint32_t i = 0; i < kRequestsPerThread; ++i) {
                auto c = rig.rw(write, tieredStreams[p].next(), blocks, buffers[p]);
                if (c.srb_status != SRB_STATUS_SUCCESS) tiered.failed = true;
            }
        });
    };
    uint64_t rounds = 0;
    for (auto _ : state) {
        // Which side goes first alternates, so that neither always inherits the other's warm caches.
        double directSeconds = 0, tieredSeconds = 0;
        if (rounds++ % 2 == 0) {
            directSeconds = directRound();
            tieredSeconds = tieredRound();
        } else {
            tieredSeconds = tieredRound();
            directSeconds = directRound();
        }
        if (direct.failed || tiered.failed) {
            state.SkipWithError(direct.failed ? "direct request failed" : "tiered request failed");
            break;
        }
        direct.seconds += directSeconds;
        tiered.seconds += tieredSeconds;
        direct.requests += uint64_t(processors) * kRequestsPerThread;
        tiered.requests += uint64_t(processors) * kRequestsPerThread;
        state.SetIterationTime(directSeconds + tieredSeconds);
    }
    qx_wrap_hide_device(member);
    if (direct.requests == 0 || direct.failed || tiered.failed) return;
    state.SetItemsProcessed(int64_t(direct.requests + tiered.requests));
    report(state, direct, tiered);
}

}  // namespace

#define TIERED_CASE(name, pattern) \
    BENCHMARK_CAPTURE(BM_TieredVsDirect, name, pattern)->ArgName("processors")->Arg(1)->Arg(2)->Arg(4) \
        ->Unit(benchmark::kMicrosecond)->UseManualTime()
TIERED_CASE(random_read_4k, RandomRead);
TIERED_CASE(random_write_4k, RandomWrite);
TIERED_CASE(sequential_read_128k, SequentialRead);
TIERED_CASE(sequential_write_128k, SequentialWrite);

namespace {

// Figure to reach: 4 processors deliver at least 3x the IOPS of one through the tiered drive.
constexpr double kScaleTarget = 3.0;
constexpr int kTargetProcessors = 4;
constexpr int kPingPongRounds = 100000;
constexpr double kUsPerSecond = 1e6;
constexpr double kNsPerUs = 1e3;

// How long a cache line that one processor wrote takes to reach another that writes it next: the price of
// every line that processors running the same request path write in common. The median over the pairs of
// processor 0 with the others (a virtual machine's processors need not sit alike).
double line_transfer_ns()
{
    const unsigned processors = std::min(std::thread::hardware_concurrency(), 8u);
    std::vector<double> pairs;
    for (unsigned other = 1; other < processors; ++other) {
        alignas(64) std::atomic<uint32_t> turn{0};
        auto pin = [](unsigned cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
        };
        std::thread echo([&] {
            pin(other);
            for (uint32_t i = 0; i < kPingPongRounds; ++i) {
                while (turn.load(std::memory_order_acquire) != 2 * i + 1) {}
                turn.store(2 * i + 2, std::memory_order_release);
            }
        });
        std::thread ping([&] {
            pin(0);
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < kPingPongRounds; ++i) {
                turn.store(2 * i + 1, std::memory_order_release);
                while (turn.load(std::memory_order_acquire) != 2 * i + 2) {}
            }
            const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            pairs.push_back(ns / (2.0 * kPingPongRounds));  // two transfers a round
        });
        ping.join();
        echo.join();
    }
    if (pairs.empty()) return 0;
    std::sort(pairs.begin(), pairs.end());
    return pairs[pairs.size() / 2];
}

class VerdictReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || !r.counters.count("tiered_IOPS")) continue;
            // BM_TieredVsDirect/<pattern>/processors:<n>/manual_time
            const std::string name = r.benchmark_name();
            const size_t at = name.find("/processors:");
            if (at == std::string::npos) continue;
            const std::string pattern = name.substr(name.find('/') + 1, at - name.find('/') - 1);
            const int processors = std::atoi(name.c_str() + at + 12);
            iops_[pattern][processors] = {double(r.counters.at("tiered_IOPS")), double(r.counters.at("direct_IOPS"))};
            spin_ns_[pattern][processors] = double(r.counters.at("tiered_spin_ns/req"));
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%s machine\n", g_free_running ? "free-running" : "deterministic (processors take turns on one OS thread)");
        for (const auto& [pattern, runs] : iops_) {
            auto one = runs.find(1);
            if (one == runs.end()) continue;
            for (const auto& [processors, iops] : runs) {
                if (processors == 1) continue;
                const double tiered = iops.first / one->second.first, direct = iops.second / one->second.second;
                if (processors == kTargetProcessors)
                    std::printf("verdict: tiered %s %d processors = %.2fx one processor's IOPS (direct %.2fx; target >= %.0fx): %s\n",
                                pattern.c_str(), processors, tiered, direct, kScaleTarget, tiered >= kScaleTarget ? "PASS" : "FAIL");
                else
                    std::printf("verdict: tiered %s %d processors = %.2fx one processor's IOPS (direct %.2fx)\n", pattern.c_str(),
                                processors, tiered, direct);
                // Each submitting thread keeps one request in flight, so a request holds its processor
                // for processors / IOPS: what the ratio loses is time each request takes, not idle time.
                std::printf("  a tiered request holds its processor %.2f us with %d processors, %.2f us with one\n",
                            processors * kUsPerSecond / iops.first, processors, kUsPerSecond / one->second.first);
                // The kernel's spin locks only (the drivers' own and the port's StartIo lock), not the
                // simulator's internal mutexes.
                if (g_free_running)
                    std::printf("  of which it spins for spin locks other processors hold %.2f us, %.2f us with one\n",
                                spin_ns_[pattern][processors] / kNsPerUs, spin_ns_[pattern][1] / kNsPerUs);
            }
        }
        if (g_free_running)
            std::printf("this machine moves a written cache line between two processors in about %.0f ns\n",
                        line_transfer_ns());
    }

private:
    std::map<std::string, std::map<int, std::pair<double, double>>> iops_;  // tiered, direct
    std::map<std::string, std::map<int, double>> spin_ns_;                  // per tiered request
};

}  // namespace

int main(int argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--free_running")
            g_free_running = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    VerdictReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
