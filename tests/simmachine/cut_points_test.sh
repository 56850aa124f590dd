#!/usr/bin/env bash
# Every power cut and crash asked for is tried, or the run fails saying it tried nothing: a point the
# workload does not reach is moved inside it (an instant past its last request falls with that request, a
# point past its time limit at the limit); one that cannot be moved fails the run. Cuts and crashes inside
# the tiered drive's page moves (the scan's exchanges while the machine idles, management copies beside
# the workload), each restarted and checked; a cut stops the media, so that what the driver still does
# after it changes nothing the restart finds. A management copy beside the workload meets its hibernation.
set -u
. "$(dirname "$0")/lib.sh"
script="$dir.lines"
trap 'rm -f "$out" "$script"' EXIT
verdict="power cut verdict: every write acknowledged as stable survived"

# Points past what runs, on plain disks: each case's options, and the line that says where the cut fell.
cases=(
  "--ios 200 --cut-window-ms 600000|its instant lies past the workload's last request: it falls with that request"
  "--ios 100000 --time-limit 20|the workload reached its time limit before the cut's point: it falls there"
)
for c in "${cases[@]}"; do
  IFS='|' read -r opts moved <<<"$c"
  # shellcheck disable=SC2086
  run --fresh --size 4 --seed 3 --power-cut drop $opts || fail "$opts: the run failed"
  expect_line "the power cut's point moved: $moved" "$opts: where the cut fell"
  expect_line "POWER CUT (drop)" "$opts: no cut"
  expect_line "$verdict" "$opts: the verdict"
done
run --fresh --size 4 --seed 3 --ios 100000 --time-limit 20 --crash-after 150000
[ $? = 137 ] || fail "a crash past the time limit did not fall at it"
expect_line "^simmachine: crash after [0-9]* requests (at the workload's time limit, before its point)" "the crash's line"
run --ios 0 || fail "the check after the crash at the time limit"
expect_line "all as written" "the check after the crash at the time limit"
# A cut with no workload to fall in is refused before anything runs.
run --ios 0 --power-cut drop
[ $? = 2 ] || fail "a power cut without a workload was not refused"
expect_line "the workload issues no requests (--ios 0), so the cut would never fall" "the refusal"

# The tiered drive, made with seed 3. Inside the scan's exchanges while the machine idles: the 50th look
# falls in a move whose map and the checksum beside it the driver, going on writing after the cut, left
# apart on the media (the drive was not found again).
run --fresh --seed 3 --ios 300 --size 1536 || fail "the tiered drive made"
run --seed 11 --ios 300 --idle-periods 8 --no-hibernate --power-cut drop --cut-in-moves 50 ||
  fail "a cut inside the scan's exchanges"
expect_line "the power cut falls inside a page move in the idle periods" "where the cut fell"
expect_line "$verdict" "the cut inside the scan's exchanges"

# Where no page moves, a cut asked for inside them falls nowhere.
run --seed 12 --ios 50 --no-hibernate --power-cut drop --cut-in-moves 5
[ $? = 1 ] || fail "a cut inside page moves that never ran passed"
expect_line "the power cut asked for (--power-cut drop) never fell in a page move (the watch found moves running in 0 of its looks, 5 asked): the run tried nothing of it" \
  "the cut that fell nowhere"
run --seed 13 --ios 0 || fail "the check after the cut that fell nowhere"
run --seed 14 --ios 300 --idle-periods 8 --no-hibernate --crash-in-moves 20
[ $? = 137 ] || fail "a crash inside the scan's exchanges did not come"
expect_line "^simmachine: crash inside a page move in the idle periods" "the crash's line"
run --seed 15 --ios 0 || fail "the check after the crash inside the scan's exchanges"
expect_line "all as written" "the check after the crash inside the scan's exchanges"

# Management copies beside the workload, sent by the machine itself, cut inside.
{ echo "-s c=50 t=0 s=0"; for p in 0 2 4; do printf -- "-s c=86 t=0 p=%X e=%X n=2 m=2 s=0\n" $p $((16 + p)); done; } >"$script"
run --seed 16 --ios 3000 --mgmt-script "$script" --power-cut tear --cut-in-moves 3 || fail "a cut inside a copy"
expect_line "management: -s c=50 t=0 s=0 -> answered, status 0, 0 errors" "the script's first line"
expect_line "management: -s c=86 t=0 p=0 e=10 n=2 m=2 s=0 -> " "the first copy"
expect_line "POWER CUT (tear)" "the cut inside the copy"
expect_line "$verdict" "the cut inside the copy"
run --seed 17 --ios 0 || fail "the check after the cut inside a copy"
expect_line "all as written" "the check after the cut inside a copy"
# A copy meeting the hibernation (a drive made with seed 1 on four processors; the copy's command reaches
# the driver while it hibernates): the command waits for the resume, and no member command is sent to a
# controller coming back. It once ran its copy then: a member write went with the controller's old queues,
# the copy timed out after a minute with the host's requests on its pages failing busy, and the block of
# the lost write was left at shutdown.
run --fresh --seed 1 --ios 300 --size 1536 --processors 4 || fail "the drive for the copy beside the hibernation"
printf -- "-s c=50 t=0 s=0\n-s c=86 t=0 p=0 e=16 n=2 m=2 s=0\n" >"$script"
run --seed 12 --processors 3 --ios 3000 --mgmt-script "$script" --cache 256 || fail "a copy beside the hibernation"
expect_line "management: -s c=86 t=0 p=0 e=16 n=2 m=2 s=0 -> answered, status 0, 0 errors" "the copy after the resume"
echo "cut points: ok"
