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
#   sent      a serving machine killed (SIGKILL) while an offline drive's page runs are copied, two clients'
#             copies sent at once and a refused one before: the next start names the line whose outcome the
#             journal lacks as one that may have changed the drive, checks every page outside its pairs as
#             written, names no refused line and no line that never reached the driver, and passes, as does
#             the start after it
#   answered  the same killed once the copy's outcome is recorded: the copy is the operator's change, the
#             pages outside its pairs are checked
set -uo pipefail
. "$(dirname "$0")/lib.sh"
case=$3
# The management lines of a journal sent and not answered (no outcome recorded), each once.
in_flight() {
  awk '$1 == "O" || $1 == "o" || $1 == "n" { k = $1; sub(/^[Oon] [^ ]* [^ ]* /, ""); n[$0] += k == "O" ? 1 : -1 }
       END { for (t in n) if (n[t] > 0) print t }' "$1" 2>/dev/null
}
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
  convert="-s c=50 t=0 s=0\n-s c=121 t=0\n-s c=87 t=0 s=6 f\n"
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
sent | answered)
  serving_with "$4"
  serve first --fresh --ios 200 --no-trace --seed 3
  acts socket "-s c=50 t=0 s=0" "-s c=121 t=0"
  refuses socket "-s c=86 t=0 p=0 e=4 n=8 m=3 s=0" "overlapping runs"
  # The pairs of the second copy are among the first's: whichever runs, the pages outside stay checked.
  copies=("-s c=86 t=0 p=0 e=10 n=8 m=3 s=0" "-s c=86 t=0 p=2 e=12 n=4 m=3 s=0")
  if [ "$case" = answered ]; then
    acts socket "${copies[0]}"
  else
    for c in "${copies[@]}"; do
      # shellcheck disable=SC2086  # the line's words
      "$q" --socket "$socks/mgmt" $c >"$socks/client-${c// /}" 2>&1 &
    done
    # Up to a minute for the clients to reach the machine on a loaded host; the copy then runs for seconds.
    for _ in $(seq 6000); do
      [ -n "$(in_flight "$dir/simmachine.journal")" ] && break
      sleep 0.01
    done
  fi
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  pid=
  wait  # the clients, answered or cut off
  cp "$dir/simmachine.journal" "$socks/journal"
  sent=$(in_flight "$socks/journal")
  ran=$(awk '$1 == "o" { sub(/^o [^ ]* [^ ]* /, ""); print }' "$socks/journal")
  if [ "$case" = sent ]; then
    [ "$(wc -l <<<"$sent")" = 1 ] && [ -n "$sent" ] ||
      { cat "$socks/journal"; fail "not one copy between its journal record and its outcome at the kill"; }
    echo "the kill fell while \"$sent\" was under way"
  else
    [ -z "$sent" ] || { cat "$socks/journal"; fail "the copy's outcome not recorded before the kill"; }
  fi
  for n in 1 2; do
    run --ios 20 --seed $((10 + n)) || fail "start $n after the kill"
    no_fault "start $n after the kill"
    expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
      "start $n after the kill"
    [ $n = 2 ] && { grep -q "the management line \"" "$out" && fail "a line named again a run later"; continue; }
    # What the copies that ran or may have run changed, and nothing else, is left unchecked: the first's pairs
    # hold the second's.
    page=$(sed -n 's/^simmachine: disk 0: .*, pages of \([0-9]*\) blocks.*/\1/p' "$out")
    pairs=8
    grep -qxF -- "${copies[0]}" <<<"$ran"$'\n'"$sent" && pairs=16
    expect_line "^simmachine: tdrive0: $((pairs * page)) of [0-9]* blocks not checked: " "what the copies changed"
    if [ "$case" = sent ]; then
      expect_line "the management line \"$sent\" of run 1 was sent, and the run ended before its outcome was recorded: it may have changed its page map of the drive of serial \"[^\"]*\"; the pages of its pairs are not checked, the others are" \
        "the copy under way not named as one that may have changed the drive"
    fi
    # Each line that ran is named once as the operator's change; a refused one, or one that never reached
    # the driver, is not named.
    [ "$case" = sent ] || [ "$ran" = "${copies[0]}" ] || { cat "$socks/journal"; fail "the copy's outcome is not its own"; }
    for c in "${copies[@]}" "-s c=86 t=0 p=0 e=4 n=8 m=3 s=0"; do
      named=$(grep -c "^simmachine: the management line \"$c\"" "$out")
      if grep -qxF -- "$c" <<<"$ran"; then
        expect_line "the management line \"$c\" of run 1 changed its page map of the drive of serial \"[^\"]*\", as the operator asked: the pages of its pairs are not checked, the others are" \
          "a copy that ran"
      fi
      [ "$named" = "$(grep -cxF -- "$c" <<<"$ran"$'\n'"$sent")" ] || fail "\"$c\" named $named times"
    done
  done
  ;;
*) fail "unknown case $case" ;;
esac
echo "record $case: passed"
