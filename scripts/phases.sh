# The phases of scripts/test.sh and the figures of its verdict. Sourced once `phase_names` and
# `phase_usual` (minutes) are set, and `phase_cold` (minutes, empty where it is no different) for a phase
# that takes far longer on a fresh machine: each phase is announced with the time it usually takes and
# that one (begin_phase) and ended with its result and time (end_phase); at any exit, a failure under
# set -e too, the last line is one verdict: PASSED with what the run did, or FAILED naming the phase. The
# figures come from the tools' own output, read by the parsers below; each fails the run when that output
# is not there.

# Sourced, not run: run (with --help or anything else), it prints the comment above and does nothing else.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  sed -n '1,/^[^#]/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
fi
total=${#phase_names[@]}
phase=0 phases_passed=0 phase_start=$SECONDS run_start=$SECONDS
tests=0 seeds=0 fuzz_inputs=0

minutes() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }
phase_name() { if ((phase > 0)); then echo "${phase_names[phase - 1]}"; else echo "before the first phase"; fi; }
fail() { echo "test.sh: $*" >&2; exit 1; }

begin_phase() {
  phase=$((phase + 1))
  phase_start=$SECONDS
  local cold=${phase_cold[phase - 1]:-}
  echo "test.sh: phase $phase/$total: $(phase_name) (usually about ${phase_usual[phase - 1]} min${cold:+; \
about $cold min on a fresh machine, the compiler cache cold, under load})"
}
end_phase() {  # [what the phase did]
  phases_passed=$((phases_passed + 1))
  echo "test.sh: phase $phase/$total: $(phase_name): passed in $(minutes $((SECONDS - phase_start))) min${1:+: $1}"
}
verdict() {
  local rc=$?
  trap - EXIT
  local took; took=$(minutes $((SECONDS - run_start)))
  if ((rc == 0 && phases_passed == total)); then
    echo "test.sh: PASSED: $phases_passed phases, $tests tests, $seeds seeds, $fuzz_inputs fuzz inputs in $took min"
    exit 0
  fi
  ((rc != 0)) || rc=1  # a run that ends early has not passed
  echo "test.sh: phase $phase/$total: $(phase_name): FAILED after $(minutes $((SECONDS - phase_start))) min"
  echo "test.sh: FAILED: phase $phase/$total: $(phase_name) (exit $rc) after $took min"
  exit "$rc"
}
trap verdict EXIT

# The tests a ctest run ran, from its summary line.
ctest_total() {  # CTEST_OUTPUT
  local n; n=$(sed -n 's/.*tests failed out of \([0-9][0-9]*\).*/\1/p' "$1" | tail -n 1)
  [ -n "$n" ] || fail "ctest printed no summary ($1)"
  echo "$n"
}
# The tests of one label, from ctest's label summary (0 when none ran).
ctest_label_tests() {  # CTEST_OUTPUT LABEL
  local n; n=$(sed -n "s/^$2 *=.*(\([0-9][0-9]*\) tests\{0,1\})\$/\1/p" "$1" | tail -n 1)
  echo "${n:-0}"
}
# The slowest test of a ctest run and its time: where a long sweep wants splitting.
ctest_slowest() {  # CTEST_OUTPUT
  sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .* Passed *\([0-9.]*\) sec$/\2 \1/p' "$1" | sort -rn | head -n 1 |
    awk '{ printf "%s (%s s)", $2, $1 }'
}
# Each failed test's telling lines and the end of its output again, last, where a reader of the run's last
# lines sees them: ctest prints a failed test's output where the test ended, often far above.
ctest_failures_again() {  # LAST_TEST_LOG
  awk 'function show(   i, k) {
         printf "test.sh: the failed test %s said:\n", name
         for (i = 0; i < nhits && i < 15; i++) print "  " hits[i]
         printf "test.sh: the end of its output:\n"
         for (k = (n > 20 ? n - 20 : 0); k < n; k++) print "  " tail[k % 20]
       }
       /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; nhits = 0; inside = 0; next }
       /^Output:$/ { inside = 1; getline; next }
       /^<end of output>$/ { inside = 0; next }
       inside { tail[n++ % 20] = $0; if ($0 ~ /FAIL|Failure|ERROR|[Ee]rror:|Assertion|Sanitizer/) hits[nhits++] = $0 }
       /^Test (Failed|Not Run)/ { show() }' "$1" >&2
}
# A skipped test fails the run, with the tests and the reasons they gave: CI has every tool.
no_skips() {  # CTEST_OUTPUT LAST_TEST_LOG
  if grep -q "(Skipped)" "$1"; then
    grep "(Skipped)" "$1" >&2
    grep -h -A1 -E "QEMU_SKIPPED|SKIPPED:|is not installed|: Skipped$" "$2" | sort -u >&2 || true
    fail "tests skipped: CI has every tool (scripts/setup.sh installs them), so none may skip"
  fi
}
# The tests a gtest binary ran, from its closing line; one that skipped or ran none fails.
gtest_total() {  # GTEST_OUTPUT
  local n; n=$(sed -n 's/^\[==========\] \([0-9][0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$1" | tail -n 1)
  if [ -z "$n" ] || ((n == 0)); then fail "the gtest run ran no test ($1)"; fi
  if grep -q "^\[  SKIPPED \]" "$1"; then fail "the gtest run skipped tests ($1)"; fi
  echo "$n"
}
# The seeds a seed sweep ran, from its summary line.
sweep_seeds() {  # SWEEP_OUTPUT
  local n; n=$(sed -n 's/^seed sweep: \([0-9][0-9]*\) seeds run.*/\1/p' "$1" | tail -n 1)
  [ -n "$n" ] || fail "the seed sweep printed no summary ($1)"
  echo "$n"
}
# The inputs the fuzz targets ran: libFuzzer ends each run with "Done N runs in S second(s)".
fuzz_runs() {  # LOG
  local n; n=$(sed -n 's/^Done \([0-9][0-9]*\) runs in .*/\1/p' "$1" | awk '{ s += $1 } END { print s + 0 }')
  ((n > 0)) || fail "the fuzz targets ran no input ($1)"
  echo "$n"
}
