#!/usr/bin/env bash
# What the machine records of the operator's management lines and of its run, one case a call:
#   summary   a drive deleted by a line during the workload: the figures count only requests that completed
#             (the failed ones said apart, in the summary and the JSON)
#   moved     the images folder moved away under a serving machine and made again by another run: the
#             first machine's manifest goes into the folder it locked, never into the new one, and its stop
#             says so; the new folder starts, and so does the moved one
#   removed   the same with the folder removed: said at the stop, and the new folder starts
#   offline   an offline init-mode conversion (half the drive), brought online, then left offline: the
#             conversion keeps every block below the drive's new end, which each next start checks
#   script    the machine's --mgmt-script lines and a socket client's lines at once: each sender gets its
#             own replies (the script holds the channel as a client does), every line is answered right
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
moved | removed)
  serving_with "$4"
  serve first --fresh --size 16 --ios 100 --no-trace
  if [ "$case" = moved ]; then mv "$dir" "$dir.moved"; else rm -rf "$dir"; fi
  run --fresh --size 16 --ios 100 --no-trace || fail "a second machine on the new folder"
  new=$(fingerprint)
  stop_serving first
  in_log first "warning: the images folder $dir was $([ "$case" = moved ] && echo "moved or replaced" || echo removed) while the machine ran" \
    "the stop does not say the folder went"
  unchanged_since "$new" || fail "the first machine wrote into the new folder"
  run --ios 50 --no-trace || fail "the new folder does not start"
  expect_line "all stages passed" "the new folder's start"
  if [ "$case" = moved ]; then
    "$sim" --images "$dir.moved" --processors 2 --ios 50 --no-trace >"$out" 2>&1 || fail "the moved folder does not start"
    rm -rf "$dir.moved"
  fi
  ;;
script)
  serving_with "$4"
  for _ in $(seq 60); do echo "-r c=4 t=0"; done >"$script"
  for _ in $(seq 60); do echo "-r c=5 t=0"; done >"$socks/client"
  # The client starts as the socket opens, before the workload and the script beside it.
  "$sim" --images "$dir" --processors 2 --fresh --ios 6000 --no-trace --mgmt-script "$script" \
    --mgmt-socket "$socks/mgmt" --serve >"$socks/script" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q "^simmachine: management socket: " "$socks/script" && break; sleep 0.05; done
  "$q" --socket "$socks/mgmt" --script "$socks/client" >"$socks/replies" 2>&1 || fail "the client: $(cat "$socks/replies")"
  grep -q "$serving_line" "$socks/script" && fail "the client came after the script: $(cat "$socks/script")"
  [ "$(grep -cx "Reset tDrive\[0\] promote history" "$socks/replies")" = 60 ] || fail "the client's replies: $(cat "$socks/replies")"
  stop_serving script
  in_log script "management: 60 of 60 lines of $script sent" "the script's lines"
  [ "$(grep -c 'management: -r c=4 t=0 -> answered, status 0, 0 errors' "$socks/script")" = 60 ] || fail "the script's replies"
  [ "$(grep -c 'management:   tDrive\[0\] promote queue will be reset at next scan period' "$socks/script")" = 60 ] &&
    ! grep -q "another sender" "$socks/script" || { cat "$socks/script"; fail "the script read a client's reply"; }
  ;;
offline)
  run --fresh --ios 300 --no-trace || fail "the first run"
  convert="-s c=50 t=0 s=0\n-s c=121 t=0\n-s c=87 t=0 s=6\n"
  for online in "-s c=120 t=0" ""; do
    printf -- "$convert$online\n" >"$script"
    "$4" --images "$dir" --script "$script" >"$out" 2>&1 || fail "the conversion ($online)"
    for n in 1 2; do
      run --ios 50 --no-trace || fail "start $n after the conversion (${online:-left offline})"
      expect_line "checked 122880 blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
        "start $n after the conversion (${online:-left offline})"
    done
    printf -- "-s c=121 t=0\n-s c=87 t=0 s=0\n-s c=120 t=0\n" >"$script"
    "$4" --images "$dir" --script "$script" >"$out" 2>&1 || fail "the conversion back"
  done
  ;;
*) fail "unknown case $case" ;;
esac
echo "record $case: passed"
