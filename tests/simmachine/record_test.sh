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
#   plain     machines of plain disks (--plain-disks, --controllers 3) through a read-only management session
#             and a serving machine's client: their disks stay recorded, and the next start checks them; a
#             manifest that records none of the disks a run wrote fails the start that checks nothing
#   mode      an init-mode conversion that halves the drive, sent by --mgmt-script beside the workload: the
#             run follows the drive's new end (its requests the driver refused past it, while the line was
#             on its way, failed as the operator asked, none the driver's nor a rule's), and the next start
#             checks what lies below it
#   copy      the images folder copied whole (cp -a) after a clean end and after a kill: the copy is the
#             same machine, checked as written; a copy one of whose images differs is refused, changing
#             nothing and offering more than starting afresh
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
plain)
  serving_with "$4"
  for geometry in "--plain-disks" "--controllers 3 --size 16"; do
    rm -rf "$dir"
    # shellcheck disable=SC2086  # the geometry's words
    run --fresh $geometry --ios 200 --no-trace || fail "$geometry: the first run"
    "$4" --images "$dir" -g c=9 >"$socks/session" 2>&1 || { cat "$socks/session"; fail "$geometry: -g c=9"; }
    # shellcheck disable=SC2086
    run $geometry --ios 20 --no-trace --seed 2 || fail "$geometry: the start after a read-only session"
    expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
      "$geometry: the disks after a read-only session"
    # shellcheck disable=SC2086
    serve read $geometry --ios 20 --no-trace --seed 3
    lines "-g c=9"
    stop_serving read
    # shellcheck disable=SC2086
    run $geometry --ios 20 --no-trace --seed 4 || fail "$geometry: the start after a client's line"
    expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
      "$geometry: the disks after a client's line"
  done
  # A manifest that records no disk of images a run wrote through checks nothing: the start fails.
  sed -i '/^disk /,/^end$/{/^end$/!d}' "$dir/simmachine.manifest"
  run --ios 20 --no-trace && fail "a start that checked nothing of what was written passed"
  expect_line "records no disk, though that run wrote through the images: nothing it left could be checked" \
    "the start that checks nothing does not say why"
  ;;
mode)
  run --fresh --ios 200 --no-trace || fail "the first run"
  printf -- '-s c=50 t=0 s=0\n-s c=121 t=0\n-s c=87 t=0 s=6 f\n-s c=120 t=0\n' >"$script"
  run --ios 3000 --no-trace --seed 2 --mgmt-script "$script" || fail "the run whose script halves the drive"
  no_fault "the run whose script halves the drive"
  expect_line "has 122880 blocks, 245760 before the management line \"-s c=120 t=0\": .*; blocks 0-122879 keep what they held and are checked" \
    "the run did not say what the conversion keeps"
  expect_line "tdrive0: the run goes on within the drive's new end" "the run did not follow the drive's new end"
  grep -q "the failures are the driver's" "$out" && fail "failures the operator asked for said as the driver's"
  expect_line "verify: [1-9][0-9]* blocks read back" "the verify pass"
  # Below the new end every block is checked but those the writes failed while the drive was offline left
  # unknown, which are said so, and only so.
  for n in 1 2; do
    run --ios 50 --no-trace --seed $((2 + n)) || fail "start $n after the conversion"
    expect_line "disk 0: tiered drive tdrive0 .*, 122880 blocks of 512 bytes" "start $n: the drive's size"
    expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
      "start $n after the conversion"
    ! grep "blocks not checked" "$out" | grep -v "not checked: .*left unknown by a write or unmap that failed by run [0-9]* or before it: each is checked once written again$" ||
      fail "start $n: blocks not checked for a reason that does not hold"
  done
  # With a rule given, what failed as the operator asked is neither the rule's nor the driver's. Whether
  # the drive's time off the host meets host requests (not while the machine hibernates) depends on the
  # seed: every run must pass, and one at least must meet them.
  met=0
  for seed in 5 6 7 8; do
    run --ios 3000 --no-trace --seed $seed --mgmt-script "$script" --faults nvme0n1:read:0-131071:read-error:1 ||
      fail "seed $seed: the script beside a rule"
    expect_line "tdrive0: below it, on nvme0n1 and nvme1n1: 1 requests failed as injected (.*); the host saw none of its requests fail" \
      "seed $seed: the operator's failures counted as the host's"
    grep -q "failed as the operator asked: " "$out" && met=1 && break
  done
  [ $met = 1 ] || fail "no run's time off the host met a host request"
  ;;
copy)
  trap 'rm -rf "$out" "$script" "$dir.copy"' EXIT
  copy_starts() {
    rm -rf "$dir.copy" && cp -a "$dir" "$dir.copy" || fail "$1: the copy"
    "$sim" --images "$dir.copy" --processors 2 --ios 20 --no-trace >"$out" 2>&1 || fail "$1: the copy does not start"
    expect_line "is a copy of the folder its manifest was written in (its images came with it): the same machine" \
      "$1: the copy not taken as the same machine"
    expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "$1: the copy's check"
  }
  run --fresh --ios 200 --no-trace || fail "the first run"
  copy_starts "after a clean end"
  run --ios 600 --no-trace --seed 2 --crash-after 300
  [ $? = 137 ] || fail "the crash"
  copy_starts "after a kill"
  run --ios 20 --no-trace --seed 3 || fail "the folder copied"
  expect_line "all as written" "the folder copied"
  # A copy whose image differs from what the manifest recorded is no copy of the images.
  rm -rf "$dir.copy" && cp -a "$dir" "$dir.copy"
  printf 'other' | dd of="$dir.copy/nvme0n1.img" bs=1 seek=1000000 conv=notrunc status=none
  copied=$(cd "$dir.copy" && md5sum ./*)
  "$sim" --images "$dir.copy" --processors 2 --ios 20 --no-trace >"$out" 2>&1 && fail "a copy with another image taken"
  expect_line "its contents differ from those the manifest recorded" "the differing image not named"
  expect_line "keep it (move it out of" "the refusal offers no way that keeps the images"
  [ "$copied" = "$(cd "$dir.copy" && md5sum ./*)" ] || fail "the refused copy changed"
  ;;
*) fail "unknown case $case" ;;
esac
echo "record $case: passed"
