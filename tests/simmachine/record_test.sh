#!/usr/bin/env bash
# What the machine records of the operator's management lines and of its run, one case a call:
#   summary   a drive deleted by a line during the workload: the figures count only requests that completed
#             (the failed ones said apart, in the summary and the JSON)
set -uo pipefail
. "$(dirname "$0")/lib.sh"
case=$3
rm -rf "$dir" && mkdir -p "$dir"
script=$(mktemp)
trap 'rm -f "$out" "$script"' EXIT

case $case in
summary)
  printf -- '-d t=0\n' >"$script"
  run --fresh --ios 2000 --no-trace --mgmt-script "$script" --json "$dir/run.json" || fail "the run"
  expect_line "requests that failed;" "the failed requests said apart"
  # The workload's bytes are its reads', writes' and unmaps' (at most 64 KiB each).
  jq -e '([.disks[] | .reads.bytes + .writes.bytes] | add) as $moved | ([.disks[].unmaps] | add) as $unmaps
         | .workload.failed > 0 and .workload.bytes >= $moved and .workload.bytes <= $moved + $unmaps * 65536
         and .workload.requests == ([.disks[] | .reads.ops + .writes.ops + .unmaps + .flushes] | add)' \
    "$dir/run.json" >/dev/null || fail "the workload's figures count failed requests: $(jq -c .workload "$dir/run.json")"
  ;;
*) fail "unknown case $case" ;;
esac
echo "record $case: passed"
