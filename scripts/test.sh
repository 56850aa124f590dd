#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the
# benchmarks too, so that they keep compiling; they are not run), runs every test with the seeded ones
# widened, sweeps the simulated machine over many seeds with a restart check each, runs the concurrency
# tests again under ThreadSanitizer, then builds the libFuzzer targets with clang and runs each for a fixed
# number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Rebuilds of an unchanged source (another clone, another build type of the same flags) come from the cache.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A clone in another folder hits the same entries: paths are hashed relative to the clone.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

cmake -S . -B build/asan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DPELLMOR_SANITIZE=ON -DPELLMOR_BENCH=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# CI explores more than a developer's run: seeded tests take PELLMOR_SWEEP times their seeds and crash states.
PELLMOR_SWEEP=${PELLMOR_SWEEP:-4} ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900
grep -h "explored" build/asan/Testing/Temporary/LastTest.log | sort || true

# The driver on QEMU's NVMe controller must have run, not skipped: CI has QEMU (scripts/setup.sh).
qemu_log=build/asan/qemu_tests.log
ctest --test-dir build/asan -L qemu -V --timeout 900 > "$qemu_log" 2>&1 || { cat "$qemu_log"; exit 1; }
if grep -q QEMU_SKIPPED "$qemu_log" || ! grep -q "tests passed" "$qemu_log"; then
  grep -m1 QEMU_SKIPPED "$qemu_log" || true
  echo "test.sh: the QEMU tests (label qemu) did not run; install qemu-system-x86 (scripts/setup.sh does)" >&2
  exit 1
fi

# The simulated machine over many seeds, each followed by a restart that checks what it left on its images.
if [ -x build/asan/tools/simmachine/simmachine ]; then
  rm -rf build/asan/seed-sweep
  SEED_SWEEP_IOS=${SEED_SWEEP_IOS:-300} bash scripts/seed_sweep.sh build/asan/tools/simmachine/simmachine \
      build/asan/seed-sweep "${SEED_SWEEP_SEEDS:-128}" "$jobs"
  # Power cuts on the tiered drive the management client makes, at a seeded point of each run.
  rm -rf build/asan/cut-sweep
  SEED_SWEEP_POWER_CUT=1 SEED_SWEEP_IOS=${SEED_SWEEP_CUT_IOS:-150} bash scripts/seed_sweep.sh \
      build/asan/tools/simmachine/simmachine build/asan/cut-sweep "${SEED_SWEEP_CUT_SEEDS:-100}" "$jobs"
fi

# ThreadSanitizer over the simulated kernel and the tests that run real concurrency (free-running mode).
cmake -S . -B build/tsan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DPELLMOR_TSAN=ON -DPELLMOR_BENCH=OFF \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build/tsan -j "$jobs" --target platform_kernel_test virtmini_hostsvc_test sim_host_test \
      tier_engine_test tier_exchange_test tier_mgmt_test virtmini_host_test sim_nvme_model_test sim_storage_test
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build/tsan/tests/platform/platform_kernel_test
build/tsan/tests/virtmini/virtmini_hostsvc_test
build/tsan/tests/storport/sim_host_test
build/tsan/tests/tier/engine/core/tier_engine_test --gtest_filter='PropertyTest*:CpuStatTest.*'
build/tsan/tests/tier/engine/exchange/tier_exchange_test --gtest_filter='Exchange.HostThreadsDuringExchanges:Exchange.HostWritersDuringPromoteCycles:FreeRunning/MovesThreads.*'
build/tsan/tests/tier/mgmt/tier_mgmt_test --gtest_filter='RetLogRace.*'
build/tsan/tests/virtmini/host/virtmini_host_test --gtest_filter='HostData.ProcessorsAtOnce*'
build/tsan/tests/sim/sim_nvme_model_test --gtest_filter='QueuePair*'
build/tsan/tests/sim/sim_storage_test --gtest_filter='MemoryStorage.ThreadsAtOnce*'

if [ -n "$(find fuzz -mindepth 2 -name CMakeLists.txt -print -quit)" ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DPELLMOR_FUZZ=ON \
      -DPELLMOR_TESTS=OFF -DPELLMOR_BENCH=OFF -DPELLMOR_TOOLS=OFF
  cmake --build build/fuzz -j "$jobs"
  ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --timeout 900
fi

# The co-installer as a real Windows DLL: cross-built freestanding from our own declarations, then its
# export and import tables checked against the table written from them.
bash scripts/build_dll.sh build/dll
bash tests/coinstaller/check_dll_tables.sh build/dll/ferrimond.dll
