// The parser on lines that walk every option but act on nothing (a reset code without an action, a create
// refused after its walk), and the return log's formatted and error appends, which reserve their range by
// compare-and-swap. Ratios between them are what to read; absolute figures depend on the machine.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qx_engine.h"
#include "qx_mgmt.h"
#include "testhost.h"

namespace {

zid* root() {
    static zid* z = th::boot_root();
    return z;
}

void parse_line(benchmark::State& state, const char* line) {
    zid* z = root();
    qx_cmd_params* cp = static_cast<qx_cmd_params*>(z->cmd_params[0]);
    for (auto _ : state) {
        qx_log_ret_clear(z);
        memset(cp, 0, sizeof *cp);
        cp->line_limit = QX_CMD_LINE_LIMIT;
        benchmark::DoNotOptimize(qx_user_command(line, cp, QX_CMD_ORIGIN_PAGE));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ParseResetLine(benchmark::State& state) { parse_line(state, "-r c=300 t=0 s=12 b=FF f"); }
void BM_ParseCreateLine(benchmark::State& state) { parse_line(state, "-c v r=7 d=0,1,2,3 b=1000 s=FFFF"); }

void BM_ReturnLogPrintf(benchmark::State& state) {
    zid* z = root();
    qx_log_ret_clear(z);
    for (auto _ : state) {
        if (qx_log_ret_printf("  vDrive[%d] Size : %lluGiB, %llu Sectors\n", 3, 12ull, 25165824ull) != 0) {
            state.PauseTiming();
            qx_log_ret_clear(z);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReturnLogError(benchmark::State& state) {
    zid* z = root();
    qx_log_ret_clear(z);
    for (auto _ : state) {
        if (qx_log_ret_error(22, 256, "Bad Logsize") != 0) {
            state.PauseTiming();
            qx_log_ret_clear(z);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseResetLine);
BENCHMARK(BM_ParseCreateLine);
BENCHMARK(BM_ReturnLogPrintf);
BENCHMARK(BM_ReturnLogError);

}  // namespace

BENCHMARK_MAIN();
