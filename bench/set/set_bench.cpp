// Set codes that walk every page of a drive of 2^20 pages, timed per command line as the parser runs it:
// the programmable-count reset of the page-count mode code and the page-map duplicate search. Absolute
// figures depend on the machine; the items rate is pages per second.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "qx_vmap.h"
#include "testhost.h"
#include "../mgmt/split_drive.h"

namespace {

constexpr uint32_t kPages = 1u << 20;
constexpr uint32_t kPageSectors = 8;

tdisk* build() {
    tdisk* td = bench_mgmt::build_split_drive(kPages, kPageSectors, 0);
    return td;
}

// `reply` starts the line's answer when the code did its walk (a refusal answers otherwise).
void run_line(benchmark::State& state, const char* line, const char* reply) {
    build();
    zid* z = qx_global_zid;
    qx_cmd_params* cp = static_cast<qx_cmd_params*>(z->cmd_params[0]);
    for (auto _ : state) {
        qx_log_ret_clear(z);
        memset(cp, 0, sizeof *cp);
        cp->line_limit = QX_CMD_LINE_LIMIT;
        if (qx_user_command(line, cp, QX_CMD_ORIGIN_PAGE) < 0) {
            state.SkipWithError(line);
            break;
        }
    }
    if (strncmp(qx_log_ret_text(z), reply, strlen(reply)) != 0) state.SkipWithError(qx_log_ret_text(z));
    state.SetItemsProcessed((int64_t)state.iterations() * kPages);
}

void BM_PageCountModeResetsProgrammableCounts(benchmark::State& state) { run_line(state, "-s c=210 t=0 s=0", "Page count threshold mode value 0\n"); }
BENCHMARK(BM_PageCountModeResetsProgrammableCounts)->Unit(benchmark::kMillisecond);

void BM_DuplicateSearch(benchmark::State& state) { run_line(state, "-s c=91 t=0", "Checking tDrive[0] vmap for duplicates...\n"); }
BENCHMARK(BM_DuplicateSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
