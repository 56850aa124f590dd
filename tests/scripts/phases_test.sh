# The phases and the verdict of scripts/test.sh (scripts/phases.sh), run over small stand-in phases and
# sample outputs of the tools it reads: the last line is always the verdict, PASSED with the figures the
# outputs give or FAILED naming the phase with a non-zero exit, whatever ends the run.
#   bash phases_test.sh WORKDIR
set -euo pipefail
phases=$(cd "$(dirname "$0")/../../scripts" && pwd)/phases.sh
work=$1
rm -rf "$work"
mkdir -p "$work"
failures=0
bad() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

cat > "$work/ctest.out" <<'OUT'
1400/1401 Test #1399: Carriers/StatusOnTheFrame.DriveStatusIsTheLunsDrive/4-byte object <01-00 00-00> ....   Passed    0.33 sec
1401/1401 Test #1269: qxmgmt_end_to_end ...............................................................   Passed   28.18 sec

100% tests passed, 0 tests failed out of 1401

Label Time Summary:
nbd     =  81.05 sec*proc (8 tests)
qemu    =  19.85 sec*proc (11 tests)
OUT
cat > "$work/ctest_skipped.out" <<'OUT'
1/1 Test #237: KernelFibers.SimulatedThreadsRunOnTheBootingOsThread ...***Skipped   0.03 sec

100% tests passed, 0 tests failed out of 1

The following tests did not run:
	237 - KernelFibers.SimulatedThreadsRunOnTheBootingOsThread (Skipped)
OUT
printf '%s\n' "[==========] 76 tests from 12 test suites ran. (5120 ms total)" "[  PASSED  ] 76 tests." > "$work/gtest.out"
printf '%s\n' "[==========] 1 test from 1 test suite ran. (5 ms total)" "[  PASSED  ] 0 tests." \
              "[  SKIPPED ] 1 test, listed below:" > "$work/gtest_skipped.out"
printf '%s\n' "[==========] 0 tests from 0 test suites ran. (0 ms total)" "[  PASSED  ] 0 tests." > "$work/gtest_none.out"
printf '%s\n' "seed sweep: 128 seeds run, 256 machine runs (fresh + restart check), 128 passed, 0 failed, in 61 s" \
              > "$work/sweep.out"
printf '%s\n' "INFO: Seed: 1" "Done 20000 runs in 3 second(s)" "noise" "Done 1500 runs in 1 second(s)" > "$work/fuzz.out"

# Runs a stand-in test.sh of two phases, the second doing BODY; its output and exit code.
run() {  # NAME BODY
  cat > "$work/$1.sh" <<SH
set -euo pipefail
phase_names=("first phase" "second phase")
phase_usual=(1 2)
phase_cold=("" 30)
source "$phases"
begin_phase
end_phase
begin_phase
$2
end_phase
SH
  set +e
  bash "$work/$1.sh" > "$work/$1.log" 2>&1
  echo $? > "$work/$1.rc"
  set -e
}
expect() {  # NAME RC LAST_LINE_REGEX
  local rc last
  rc=$(cat "$work/$1.rc")
  last=$(tail -n 1 "$work/$1.log")
  [ "$rc" = "$2" ] || bad "$1: exit $rc, expected $2"
  [[ "$last" =~ $3 ]] || bad "$1: last line '$last' does not match '$3'"
}

w=$work
run passed "tests=\$((tests + \$(ctest_total $w/ctest.out) + \$(gtest_total $w/gtest.out)))
seeds=\$((seeds + \$(sweep_seeds $w/sweep.out))); fuzz_inputs=\$(fuzz_runs $w/fuzz.out)
no_skips $w/ctest.out /dev/null"
expect passed 0 '^test\.sh: PASSED: 2 phases, 1477 tests, 128 seeds, 21500 fuzz inputs in [0-9.]+ min$'
grep -q "^test.sh: phase 1/2: first phase (usually about 1 min)$" "$work/passed.log" || bad "passed: no announcement of phase 1"
grep -q "^test.sh: phase 2/2: second phase (usually about 2 min; about 30 min on a fresh machine, the compiler cache cold, under load)$" \
  "$work/passed.log" || bad "passed: phase 2 not announced with both of its figures"
grep -q "^test.sh: phase 1/2: first phase: passed in [0-9.]* min$" "$work/passed.log" || bad "passed: no end line of phase 1"

# Whatever ends the run, the verdict names the phase and the exit code stays non-zero.
run command_fails "false"
expect command_fails 1 '^test\.sh: FAILED: phase 2/2: second phase \(exit 1\) after [0-9.]+ min$'
run exit_code_kept "(exit 3)"
expect exit_code_kept 3 '^test\.sh: FAILED: phase 2/2: second phase \(exit 3\)'
run pipeline_fails "false | cat"
expect pipeline_fails 1 '^test\.sh: FAILED: phase 2/2'
run ends_early "exit 0"
expect ends_early 1 '^test\.sh: FAILED: phase 2/2: second phase'

# Outputs that do not show what the run must have done fail it.
run skipped_ctest "no_skips $w/ctest_skipped.out /dev/null"
expect skipped_ctest 1 '^test\.sh: FAILED: phase 2/2'
grep -q "KernelFibers.SimulatedThreadsRunOnTheBootingOsThread (Skipped)" "$work/skipped_ctest.log" || bad "the skipped test is not named"
run no_summary "n=\$(ctest_total /dev/null)"
expect no_summary 1 '^test\.sh: FAILED: phase 2/2'
run skipped_gtest "n=\$(gtest_total $w/gtest_skipped.out)"
expect skipped_gtest 1 '^test\.sh: FAILED: phase 2/2'
run no_gtest "n=\$(gtest_total $w/gtest_none.out)"
expect no_gtest 1 '^test\.sh: FAILED: phase 2/2'
run no_fuzz_input "n=\$(fuzz_runs $w/sweep.out)"
expect no_fuzz_input 1 '^test\.sh: FAILED: phase 2/2'
run no_sweep "n=\$(sweep_seeds $w/fuzz.out)"
expect no_sweep 1 '^test\.sh: FAILED: phase 2/2'

# The label and slowest-test readers.
run figures "[ \"\$(ctest_label_tests $w/ctest.out qemu)\" = 11 ] && [ \"\$(ctest_label_tests $w/ctest.out none)\" = 0 ]
[ \"\$(ctest_slowest $w/ctest.out)\" = 'qxmgmt_end_to_end (28.18 s)' ]"
expect figures 0 '^test\.sh: PASSED'

if ((failures)); then
  echo "phases: $failures checks failed"
  exit 1
fi
echo "phases: every run ended on its verdict"
