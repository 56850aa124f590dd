#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the
# benchmarks too, so that they keep compiling; they are not run), runs every test, sweeps the simulated machine over many seeds with a restart check each, runs the concurrency
# tests again under ThreadSanitizer, then builds the libFuzzer targets with clang and runs each for a fixed
# number of inputs.
#
# Each phase says at its start how long it usually takes and at its end how it went and how long it took;
# the last line is one verdict, PASSED with what the run did (phases, tests, seeds, fuzz inputs, all counted
# from the run's own output) or FAILED naming the phase. A test that skips fails the run: CI has every tool.
# PELLMOR_JOBS sets the parallel jobs (default: every processor).
set -euo pipefail
# --help (or -h) anywhere prints the comment above and does nothing else.
for a in "$@"; do
  case $a in --help | -h) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
done
cd "$(dirname "$0")/.."

# The phases, and how long each usually takes (minutes): measured in a whole run of about 17 minutes on the
# 8-core machine with every processor, the compiler cache warm as CI finds it; the build as a fresh clone
# takes it.
phase_names=("install what is missing" "build with AddressSanitizer and UndefinedBehaviorSanitizer"
             "every test" "the simulated machine over many seeds"
             "power cuts over many seeds" "ThreadSanitizer over the concurrency tests"
             "libFuzzer targets" "the co-installer as a Windows DLL")
# The two seed phases: scaled by their processor time against the run above (the first with its fault
# mixes, the second with a faster check).
phase_usual=(0.1 0.8 10.3 1.5 1.0 0.9 2.0 0.1)
# The build on a fresh machine, its compiler cache cold, took 29 minutes under such a load.
phase_cold=("" 29)
# shellcheck source=scripts/phases.sh
source scripts/phases.sh

# The ThreadSanitizer runs, side by side, each into a log of its own; then each log in turn, its tests counted.
# A run that fails fails the phase once every log is shown.
tsan_runs=()
run_gtest() {
  local log
  log=build/tsan/gtest_run.${#tsan_runs[@]}.log
  "$@" >"$log" 2>&1 &
  tsan_runs+=("$! $log")
}
wait_gtests() {
  local run pid log n failed=0
  for run in "${tsan_runs[@]}"; do
    read -r pid log <<<"$run"
    wait "$pid" || failed=1
    cat "$log"
    n=$(gtest_total "$log")
    tests=$((tests + n))
    tsan_tests=$((tsan_tests + n))
  done
  ((failed == 0)) || fail "a ThreadSanitizer run failed (its log is above)"
}

jobs=${PELLMOR_JOBS:-$(nproc)}
# Rebuilds of an unchanged source (another clone, another build type of the same flags) come from the cache.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A clone in another folder hits the same entries: paths are hashed relative to the clone.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

begin_phase
bash scripts/setup.sh
end_phase

begin_phase
cmake -S . -B build/asan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DPELLMOR_SANITIZE=ON -DPELLMOR_BENCH=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build/asan -j "$jobs"
end_phase

begin_phase
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Seeded tests take PELLMOR_SWEEP times their seeds and crash states: 1 here, so that CI stays within its
# time; the seed sweeps below are where it explores further. A longer run sets more.
ctest_log=build/asan/ctest_run.log
# A fresh clone has no record of how long each test takes, so ctest would start the longest ones last and
# wait for them alone; the record of a whole run (its tests of a second or more) is kept beside this script
# and given to it.
costs=build/asan/Testing/Temporary/CTestCostData.txt
[ -f "$costs" ] || { mkdir -p "$(dirname "$costs")" && cp scripts/ctest_costs.txt "$costs"; }
PELLMOR_SWEEP=${PELLMOR_SWEEP:-1} ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900 \
  | tee "$ctest_log" || { ctest_failures_again build/asan/Testing/Temporary/LastTest.log; fail "tests failed"; }
n=$(ctest_total "$ctest_log")
tests=$((tests + n))
grep -h "explored" build/asan/Testing/Temporary/LastTest.log | sort || true
no_skips "$ctest_log" build/asan/Testing/Temporary/LastTest.log
# The driver on QEMU's NVMe controller must have run: CI has QEMU (scripts/setup.sh).
qemu_tests=$(ctest_label_tests "$ctest_log" qemu)
((qemu_tests > 0)) || fail "the QEMU tests (label qemu) did not run; install qemu-system-x86 (scripts/setup.sh does)"
end_phase "$n tests, $qemu_tests of them on QEMU; the slowest $(ctest_slowest "$ctest_log")"

# The simulated machine over many seeds, each followed by a restart that checks what it left on its images.
simmachine=build/asan/tools/simmachine/simmachine
[ -x "$simmachine" ] || fail "$simmachine was not built: the seed sweeps have nothing to run"
sweep() {  # FOLDER SEEDS: a seed sweep, its seeds counted
  local log=$1.log
  rm -rf "$1"
  bash scripts/seed_sweep.sh "$simmachine" "$1" "$2" "$jobs" | tee "$log"
  swept=$(sweep_seeds "$log")
  seeds=$((seeds + swept))
}
begin_phase
SEED_SWEEP_IOS=${SEED_SWEEP_IOS:-300} sweep build/asan/seed-sweep "${SEED_SWEEP_SEEDS:-64}"
plain_swept=$swept
# Fault mixes drawn from the whole fault space of the tiered drives' members and the machine they run on,
# each faulted run restarted without rules (seeds of their own, past the seeds above): 64, and PELLMOR_SWEEP
# times as many in a longer run (16: 1024).
mix_seeds=$((64 * ${PELLMOR_SWEEP:-1}))
SEED_SWEEP_MIXES=1 sweep build/asan/mix-sweep "1001-$((1000 + ${SEED_SWEEP_MIX_SEEDS:-$mix_seeds}))"
end_phase "$plain_swept seeds, $swept fault mixes"
# Power cuts on the tiered drive the management client makes, at a seeded point of each run.
begin_phase
SEED_SWEEP_POWER_CUT=1 SEED_SWEEP_IOS=${SEED_SWEEP_CUT_IOS:-150} sweep build/asan/cut-sweep "${SEED_SWEEP_CUT_SEEDS:-50}"
end_phase "$swept seeds"

# ThreadSanitizer over the simulated kernel and the tests that run real concurrency (free-running mode).
begin_phase
cmake -S . -B build/tsan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DPELLMOR_TSAN=ON -DPELLMOR_BENCH=OFF \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build/tsan -j "$jobs" --target platform_kernel_test virtmini_hostsvc_test sim_host_test \
      tier_engine_test tier_exchange_test tier_mgmt_test virtmini_host_test sim_nvme_model_test sim_storage_test
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
tsan_tests=0
run_gtest build/tsan/tests/platform/platform_kernel_test
run_gtest build/tsan/tests/virtmini/virtmini_hostsvc_test
run_gtest build/tsan/tests/storport/sim_host_test
run_gtest build/tsan/tests/tier/engine/core/tier_engine_test --gtest_filter='PropertyTest*:CpuStatTest.*'
run_gtest build/tsan/tests/tier/engine/exchange/tier_exchange_test --gtest_filter='Exchange.HostThreadsDuringExchanges:Exchange.HostWritersDuringPromoteCycles:FreeRunning/MovesThreads.*'
run_gtest build/tsan/tests/tier/mgmt/tier_mgmt_test --gtest_filter='RetLogRace.*'
run_gtest build/tsan/tests/virtmini/host/virtmini_host_test --gtest_filter='HostData.ProcessorsAtOnce*'
run_gtest build/tsan/tests/sim/sim_nvme_model_test --gtest_filter='QueuePair*'
run_gtest build/tsan/tests/sim/sim_storage_test --gtest_filter='MemoryStorage.ThreadsAtOnce*'
wait_gtests
end_phase "$tsan_tests tests"

begin_phase
[ -n "$(find fuzz -mindepth 2 -name CMakeLists.txt -print -quit)" ] || fail "no libFuzzer target under fuzz/"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DPELLMOR_FUZZ=ON \
    -DPELLMOR_TESTS=OFF -DPELLMOR_BENCH=OFF -DPELLMOR_TOOLS=OFF
cmake --build build/fuzz -j "$jobs"
fuzz_log=build/fuzz/ctest_run.log
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --timeout 900 | tee "$fuzz_log" ||
  { ctest_failures_again build/fuzz/Testing/Temporary/LastTest.log; fail "fuzz targets failed"; }
n=$(ctest_total "$fuzz_log")
tests=$((tests + n))
inputs=$(fuzz_runs build/fuzz/Testing/Temporary/LastTest.log)
fuzz_inputs=$((fuzz_inputs + inputs))
end_phase "$n targets, $inputs inputs"

# The co-installer as a real Windows DLL: cross-built freestanding from our own declarations, then its
# export and import tables checked against the table written from them.
begin_phase
bash scripts/build_dll.sh build/dll
bash tests/coinstaller/check_dll_tables.sh build/dll/ferrimond.dll
end_phase
