// The deterministic scheduler's cost: a switch point (two simulated threads handing an event back and
// forth) and the main job's default workload (simmachine on fresh images, 2 controllers, 20,000 requests),
// each on fibers and on the threads backend (a std::thread per simulated thread passing the baton through
// the OS, as the scheduler worked before fibers). Prints both and their ratio; the workload also against
// the figure recorded on the threads scheduler before fibers.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "simkernel.h"

namespace {

// The default workload's requests per second in real time on the threads scheduler, as recorded before
// fibers (Release build, this machine's kind).
constexpr double kRecordedWorkloadRequestsPerSecond = 6700;
constexpr int64_t kRoundsPerIteration = 1000;

sim::MachineConfig backend(const benchmark::State& state)
{
    sim::MachineConfig c;
    c.fibers = state.range(0) != 0;
    return c;
}

// One handoff: a thread signals the event its partner waits for, then waits for its own; the scheduler
// switches to the partner. Two handoffs per round.
void SwitchPoint(benchmark::State& state)
{
    sim::Machine m(backend(state));
    static KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    for (auto _ : state) {
        sim::spawn([] {
            for (int64_t i = 0; i < kRoundsPerIteration; ++i) {
                KeSetEvent(&a, 0, FALSE);
                KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
            }
        });
        sim::spawn([] {
            for (int64_t i = 0; i < kRoundsPerIteration; ++i) {
                KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
                KeSetEvent(&b, 0, FALSE);
            }
        });
        sim::run_until_idle();
    }
    state.SetItemsProcessed(state.iterations() * kRoundsPerIteration * 2);
}
BENCHMARK(SwitchPoint)->ArgName("fibers")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef SIMMACHINE_PATH
// simmachine's "workload: N requests, ... X s real" line.
bool parse_workload(const std::string& out, double& requests, double& seconds)
{
    size_t at = out.find("workload: ");
    if (at == std::string::npos)
        return false;
    size_t real = out.find(" s real", at);
    size_t comma = out.rfind(", ", real);
    if (real == std::string::npos || comma == std::string::npos || comma < at)
        return false;
    requests = std::strtod(out.c_str() + at + 10, nullptr);
    seconds = std::strtod(out.c_str() + comma + 2, nullptr);
    return requests > 0 && seconds > 0;
}

void DefaultWorkload(benchmark::State& state)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sched_bench." + std::to_string(getpid()));
    std::string cmd = std::string("SIMKERNEL_FIBERS=") + (state.range(0) ? "1" : "0") + " " SIMMACHINE_PATH
                      " --images " + dir.string() + " --fresh 2>&1";
    double requests = 0, seconds = 0, total_requests = 0;
    for (auto _ : state) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int status = p ? pclose(p) : -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !parse_workload(out, requests, seconds)) {
            state.SkipWithError(("simmachine failed:\n" + out).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        total_requests += requests;
    }
    std::filesystem::remove_all(dir);
    state.counters["requests_per_second"] =
        benchmark::Counter(total_requests, benchmark::Counter::kIsRate);
}
BENCHMARK(DefaultWorkload)->ArgName("fibers")->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);
#endif

// Prints each pair (fibers, threads) with the ratio threads / fibers: how many times faster fibers are.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            double rate = 0;
            for (const char* c : {"items_per_second", "requests_per_second"})
                if (r.counters.count(c))
                    rate = r.counters.at(c);
            rates_[r.benchmark_name()] = rate;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        pair("SwitchPoint", "ns per handoff", true);
        pair("DefaultWorkload", "requests/s (real time)", false);
        auto it = rates_.find("DefaultWorkload/fibers:1/iterations:3/manual_time");
        if (it != rates_.end())
            std::printf("DefaultWorkload on fibers: %.0f requests/s, %.2fx the %.0f recorded on the threads "
                        "scheduler before fibers\n",
                        it->second, it->second / kRecordedWorkloadRequestsPerSecond, kRecordedWorkloadRequestsPerSecond);
    }

private:
    void pair(const std::string& name, const char* unit, bool as_ns)
    {
        double fibers = 0, threads = 0;
        for (const auto& [run, rate] : rates_) {
            if (run.rfind(name + "/", 0) != 0)
                continue;
            (run.find("fibers:1") != std::string::npos ? fibers : threads) = rate;
        }
        if (fibers <= 0 || threads <= 0)
            return;
        if (as_ns)
            std::printf("%s: fibers %.0f %s, threads %.0f %s, fibers %.1fx faster\n", name.c_str(), 1e9 / fibers,
                        unit, 1e9 / threads, unit, fibers / threads);
        else
            std::printf("%s: fibers %.0f %s, threads %.0f %s, fibers %.1fx faster\n", name.c_str(), fibers, unit,
                        threads, unit, fibers / threads);
    }

    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
