#!/usr/bin/env bash
# A folder starts any number of times, whatever ended its earlier runs: three starts after each ending, each
# but the first (which may find no images yet) checking what the run before it left. The endings (the
# third argument, one ctest case each): a run killed at instants through its life (from before its images
# exist to its shutdown) and one killed while it made its images; a drive whose making failed under a fault
# rule; a run whose writes the host refused (a file size limit).
set -u
. "$(dirname "$0")/lib.sh"
starts() {
  local i
  for i in 1 2 3; do
    run --ios 20 --seed $((30 + i)) || fail "$1: start $i after it"
    [ $i = 1 ] || expect_line "all as written" "$1: start $i checks what the run before it left"
  done
}
rm -rf "$dir"
case $3 in
killed)
  for delay in 0.1 0.5 1.2; do
    rm -rf "$dir"
    "$sim" --images "$dir" --processors 2 --fresh --size 4 --ios 600 >"$out" 2>&1 &
    pid=$!
    sleep "$delay"
    kill -KILL $pid 2>/dev/null
    wait $pid 2>/dev/null
    starts "a run killed after $delay s"
  done
  # Killed while it made the images: its manifest names none yet; the next start makes them anew.
  printf 'simmachine-manifest 3\ngeometry 2 1 4 512 fast,slow\ngeneration 0 made cache 0\nend\n' \
    >"$dir/simmachine.manifest"
  run --ios 20 || fail "the start after a run killed while it made the images"
  expect_line "were being made when the run making them ended (nothing was written on them): made anew" \
    "images being made not said"
  starts "a run killed while it made the images"
  ;;
creation)
  # The first write of the slow member's metadata fails, while the line that initialises both members
  # writes it: that line fails, and the drive is not made.
  run --fresh --ios 100 --seed 422505 --faults nvme1n1:write:131072-4194303:write-fault:1 &&
    fail "the drive was made though its metadata could not be written"
  expect_line "the drive is not made" "the failed making"
  expect_line "management: -i c=1 -> answered, status [1-9][0-9]*, .*: FAILED" "the failed line said as failed, not ok"
  expect_line "management:   Error initializing pDrive\[1\]" "the member that failed not named"
  starts "a failed making of the drive"
  # Plain disks asked of images that hold a tiered drive: said so, with what to do; no --fresh offered.
  run --plain-disks --ios 20 && fail "plain disks on a tiered drive's images passed"
  expect_line "hold a tiered drive .*, whose members are no disks of their own: run without --plain-disks" \
    "plain disks on a tiered drive's images"
  offers_fresh && fail "plain disks on a tiered drive's images offered --fresh"
  ;;
full)
  # Writes past the file size limit fail: the run fails, ending in order, and says why.
  run --fresh --size 16 --ios 20 || fail "the run before the one under a file size limit"
  (ulimit -f 8192 && run --size 16 --ios 400) && fail "writes past the file size limit went unnoticed"
  expect_line "File too large" "the host's reason"
  grep -q "FAULT" "$out" && fail "writes the host refused said as a fault of the driver"
  starts "a run under a file size limit"
  # The run ended in order: the start after it checks what it left, never a run that did not finish.
  rm -rf "$dir"
  run --fresh --size 16 --ios 20 || fail "the run before the one under a file size limit"
  (ulimit -f 8192 && run --size 16 --ios 400)
  run --ios 20 || fail "the start after the run under a file size limit"
  expect_line "stage: check what run 2 left on the images$" "the start after a run that ended in order"
  ;;
*) fail "no such case: $3" ;;
esac
echo "starts ($3): ok"
