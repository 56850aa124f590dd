// Peak memory of what a user does with a machine's images: a management session (`qxmgmt --images DIR
// -g c=11`) and a restart (the run again, which checks what the last one left), on the maker's device (698
// GiB, the README's `--product --ios 2000`) and on the default machine (`--ios 2000`). Each runs in a
// child process of its own, whose peak resident memory the kernel reports when it ends; the child's start
// (a copy of this process) is given beside it. The maker's drive must cost what was written on it, not
// its size: the verdict compares it with the default drive's and with a 256 MiB mark.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "machine.h"
#include "mgmt_client.h"

namespace {

constexpr double kKiBPerMiB = 1024.0;
constexpr double kMarkMiB = 256.0;
// A child that grows past this is stopped (its allocation fails): the figure is then "more than" it.
constexpr rlim_t kChildLimitBytes = rlim_t(8) << 30;
constexpr int kChildOverLimit = 99;

std::string g_root;  // the images folders, removed at the end

simmachine::Options options(const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"peak_memory_bench", "--no-trace"};
    words.insert(words.end(), args.begin(), args.end());
    simmachine::Options o;
    std::string error;
    bool help = false;
    if (!simmachine::parse_options(std::move(words), o, error, help)) {
        std::fprintf(stderr, "peak_memory_bench: %s\n", error.c_str());
        std::exit(2);
    }
    return o;
}

// The resident memory of this process now, in KiB (what a child starts with).
long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

struct ChildRun {
    bool ok = false;
    bool over_limit = false;
    double peak_mib = 0, start_mib = 0, seconds = 0;
};

// Runs `job` in a child whose output goes to /dev/null; its exit code 0 is success.
template <typename Job>
ChildRun in_child(Job job)
{
    ChildRun r;
    r.start_mib = double(resident_kib()) / kKiBPerMiB;
    std::fflush(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
#ifndef __SANITIZE_ADDRESS__  // the sanitizer reserves address space far past any limit
        const rlimit limit{kChildLimitBytes, kChildLimitBytes};
        setrlimit(RLIMIT_AS, &limit);
#endif
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(1);
        try {
            _exit(job());
        } catch (const std::bad_alloc&) {
            _exit(kChildOverLimit);
        }
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_mib = double(usage.ru_maxrss) / kKiBPerMiB;
    r.over_limit = (WIFEXITED(status) && WEXITSTATUS(status) == kChildOverLimit) || WIFSIGNALED(status);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

struct Machine {
    const char* name;
    std::vector<std::string> run;  // the run's options, less the folder
    std::string images;
};

Machine g_machines[] = {
    {"product", {"--product", "--ios", "2000"}, ""},
    {"default", {"--ios", "2000"}, ""},
};

int run_machine(const Machine& m, bool fresh)
{
    std::vector<std::string> args = {"--images", m.images};
    if (fresh) args.push_back("--fresh");
    args.insert(args.end(), m.run.begin(), m.run.end());
    return simmachine::run_machine(options(args));
}

int management_session(const Machine& m)
{
    return simmachine::run_management(options({"--images", m.images}), [](simmachine::ManagementAccess& a) {
        pellmor::mgmt::ClientOptions o;
        o.busy_tries = 40;
        pellmor::mgmt::Client client(a.transport, o);
        const pellmor::mgmt::Reply r = client.command("-g c=11");
        return r.outcome == pellmor::mgmt::Outcome::Ok && r.status() == 0 ? 0 : 1;
    });
}

std::map<std::string, double> g_peak_mib;  // by benchmark: the last run's
std::map<std::string, bool> g_over_limit;

void report(benchmark::State& state, const ChildRun& r, const std::string& key)
{
    state.SetIterationTime(r.seconds);
    state.counters["peak_MiB"] = r.peak_mib;
    state.counters["start_MiB"] = r.start_mib;
    g_peak_mib[key] = r.peak_mib;
    g_over_limit[key] = r.over_limit;
    if (r.over_limit)
        state.SkipWithError(("grew past the child's limit of " + std::to_string(kChildLimitBytes >> 30) + " GiB").c_str());
    else if (!r.ok)
        state.SkipWithError("the child failed");
}

void BM_ManagementSession(benchmark::State& state, const Machine* m)
{
    for (auto _ : state) report(state, in_child([m] { return management_session(*m); }), std::string("session ") + m->name);
}

void BM_Restart(benchmark::State& state, const Machine* m)
{
    for (auto _ : state) report(state, in_child([m] { return run_machine(*m, false); }), std::string("restart ") + m->name);
}

std::string figure(const std::string& key)
{
    char s[96];
    if (g_over_limit[key])
        std::snprintf(s, sizeof s, "more than %llu MiB (stopped at its limit)", (unsigned long long)(kChildLimitBytes >> 20));
    else
        std::snprintf(s, sizeof s, "%.0f MiB", g_peak_mib[key]);
    return s;
}

std::string ratio(const std::string& key, const std::string& against)
{
    char s[32];
    std::snprintf(s, sizeof s, g_over_limit[key] ? ">%.0fx" : "%.2fx",
                  (g_over_limit[key] ? double(kChildLimitBytes >> 20) : g_peak_mib[key]) / g_peak_mib[against]);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/peak-memory-bench.XXXXXX";
    if (!mkdtemp(pattern.data())) return std::perror("mkdtemp"), 1;
    g_root = pattern;
    for (Machine& m : g_machines) {
        m.images = g_root + "/" + m.name;
        const ChildRun made = in_child([&m] { return run_machine(m, true); });
        if (!made.ok) {
            std::fprintf(stderr, "peak_memory_bench: the first run on the %s machine failed\n", m.name);
            std::filesystem::remove_all(g_root);
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("BM_ManagementSession/") + m.name).c_str(), BM_ManagementSession, &m)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_Restart/") + m.name).c_str(), BM_Restart, &m)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_root);
    if (g_peak_mib.size() == 4) {
        const double worst = std::max(g_peak_mib["session product"], g_peak_mib["restart product"]);
        const bool within = worst <= kMarkMiB && !g_over_limit["session product"] && !g_over_limit["restart product"];
        std::printf("VERDICT peak memory: the maker's drive: a management session %s, a restart %s; the default "
                    "drive: %s and %s; the maker's / the default's: %s and %s; %s the %.0f MiB mark\n",
                    figure("session product").c_str(), figure("restart product").c_str(),
                    figure("session default").c_str(), figure("restart default").c_str(),
                    ratio("session product", "session default").c_str(),
                    ratio("restart product", "restart default").c_str(), within ? "within" : "over", kMarkMiB);
    }
    return 0;
}
