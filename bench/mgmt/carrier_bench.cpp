// Command round trips (a command page written, its reply read back) per second through each management
// carrier, on a machine booted from fresh images with a tiered drive made for the pass-through's LUN.
// The ratio of the two is what to read; absolute figures depend on the machine.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "machine.h"
#include "mgmt_client.h"
#include "qx_engine.h"
#include "virtstor.h"

namespace {

using namespace pellmor::mgmt;

// A one-line reply: the promote queue marked for the next scan pass.
constexpr const char* kLine = "-r c=4 t=0";
const char* const kSetup[] = {"-i c=1", "-c v r=15 d=0 s=20000", "-c v r=15 d=1 s=20000", "-c t m=32 v=0,1"};

int drive_path()
{
    for (uint32_t p = 0; VirtStorDevExt != nullptr && p < VIRTSTOR_MAX_PATHS; p++) {
        const hlun* l = VirtStorDevExt->hostLun[p];
        if (l != nullptr && l->type == QX_LUN_TDISK) return int(p);
    }
    return -1;
}

void round_trips(benchmark::State& state, Transport* transport, ClientOptions options)
{
    Client client(*transport, options);
    for (auto _ : state) {
        Reply r = client.command(kLine);
        if (r.outcome != Outcome::Ok || r.status() != 0) {
            state.SkipWithError("the command did not go through");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps each run's round trips per second for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

simmachine::Options machine_options(const std::string& images)
{
    std::vector<std::string> words = {"carrier_bench", "--images", images, "--fresh", "--no-trace"};
    simmachine::Options o;
    std::string error;
    bool help = false;
    simmachine::parse_options(std::move(words), o, error, help);
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::string folder = (std::filesystem::temp_directory_path() / "pellmor-carrier-bench.XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) return std::perror("mkdtemp"), 1;
    const std::string images = folder + "/images";
    const int rc = simmachine::run_management(machine_options(images), [&](simmachine::ManagementAccess& m) {
        ClientOptions control;
        control.busy_tries = 40;
        Client setup(m.transport, control);
        for (const char* line : kSetup)
            if (setup.command(line).status() != 0) return std::fprintf(stderr, "setup failed: %s\n", line), 1;
        const int path = drive_path();
        if (path < 0) return std::fprintf(stderr, "no drive LUN\n"), 1;
        ClientOptions ata = control;
        ata.carrier = Carrier::PassThrough;
        ata.lun = uint8_t(path);
        benchmark::RegisterBenchmark("BM_RoundTrip/WETVLY", round_trips, &m.transport, control)->UseRealTime();
        benchmark::RegisterBenchmark("BM_RoundTrip/AtaPassThrough", round_trips, &m.transport, ata)->UseRealTime();
        RateReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double w = reporter.rate["BM_RoundTrip/WETVLY/real_time"], a = reporter.rate["BM_RoundTrip/AtaPassThrough/real_time"];
        if (w > 0 && a > 0)
            std::printf("round trips per second: WETVLY %.0f, ATA PASS-THROUGH %.0f; ATA / WETVLY = %.2f\n", w, a, a / w);
        return 0;
    });
    std::filesystem::remove_all(folder);
    benchmark::Shutdown();
    return rc;
}
