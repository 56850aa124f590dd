#!/usr/bin/env bash
# A drive whose deletion stopped half way (one member's records written, the other's not, as a kill between
# them leaves them) does not stop the folder: each start names it with what stands in the way and the line
# that removed it, offers ways that keep the images, and checks and serves every other drive; a management
# session takes the folder meanwhile, as it does after a run that was killed. On a folder with a stand-alone tier device beside the drive, a deleted
# drive is made again beside the device, which stays a disk of the machine. Arguments: the machine, a work
# folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
q=$3
rm -rf "$dir"
saved=$(mktemp -d)
trap 'rm -rf "$out" "$saved"' EXIT

run --fresh --drives 2 --ios 100 --no-trace || fail "the two drives made"
# The slow member of drive 0 as it was before the deletion, put back after it (the same file, its time kept):
# its records still name the drive, its fast member's no longer do.
cp "$dir/nvme1n1.img" "$saved/nvme1n1.img"
"$q" --images "$dir" -d t=0 >"$saved/delete" 2>&1 || { cat "$saved/delete"; fail "the deletion"; }
touch -r "$dir/nvme1n1.img" "$saved/time"
cp "$saved/nvme1n1.img" "$dir/nvme1n1.img"
touch -r "$saved/time" "$dir/nvme1n1.img"
for n in 1 2; do
  run --ios 40 --no-trace --seed $((10 + n)) --mgmt-socket "$saved/mgmt" --serve &
  pid=$!
  for _ in $(seq 600); do grep -q "stage: serving management requests" "$out" && break; sleep 0.05; done
  "$q" --socket "$saved/mgmt" -g c=11 >"$saved/reply" 2>&1 || { cat "$saved/reply"; fail "start $n: tdrive1 not served"; }
  "$q" --socket "$saved/mgmt" --stop >/dev/null || fail "start $n: the stop"
  wait "$pid" || fail "start $n after the half-made deletion"
  expect_line "warning: the tiered drive on nvme0n1 and nvme1n1 cannot be made: nvme[01]n1 holds vDrive [0-9]*, a tier of tDrive 0; make the drive with qxmgmt --images $dir (-c t m=32 v=FAST,SLOW), delete what is in the way (-d v=N)" \
    "start $n: the half-made drive not named with what stands in the way"
  [ $n = 2 ] || expect_line "the last run's management lines removed a drive: \"-d t=0\"" "start $n: the deleting line not named"
  expect_line "disk 0: tiered drive tdrive1 at .* on controller 2 .*(found on the images)" "start $n: tdrive1 not found"
  expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "start $n: tdrive1 not checked"
  offers_fresh && fail "start $n: --fresh offered"
  "$q" --images "$dir" -g c=10 >"$saved/session" 2>&1 || { cat "$saved/session"; fail "start $n: a session refused the folder"; }
done

# A run killed: a management session takes its folder (to mend what a cut line left), the journal's records
# taken into what the next start checks, which finds every block as written.
rm -rf "$dir"
run --fresh --ios 300 --no-trace --crash-after 150
[ $? = 137 ] || fail "the crash"
"$q" --images "$dir" -g c=11 >"$saved/session" 2>&1 || { cat "$saved/session"; fail "a session refused a killed run's folder"; }
grep -q "did not finish: the [0-9]* records of its journal are taken into what the next start checks" "$saved/session" ||
  { cat "$saved/session"; fail "the session did not take the journal"; }
run --ios 20 --no-trace --seed 30 || fail "the start after the session"
expect_line "checked [1-9][0-9]* blocks (.* 0 torn across sectors) in .*: all as written" "the start after the session"

# --standalone: the drive deleted, its vDrives left beside the device on its host LUN.
rm -rf "$dir"
run --fresh --standalone --ios 100 --no-trace || fail "the drive and the device made"
"$q" --images "$dir" -d t=0 >"$saved/delete" 2>&1 || { cat "$saved/delete"; fail "the standalone deletion"; }
for n in 1 2; do
  run --ios 40 --no-trace --seed $((20 + n)) || fail "start $n after the drive beside the device was deleted"
  devices 1 "start $n after the deletion"
  [ $n = 2 ] || expect_line "vDrive 0 on nvme0n1, left by a drive deleted earlier, becomes a tier of the new drive" \
    "start $n: the drive not made again beside the device"
  expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "start $n: the check"
  devices_checked "start $n"
done
echo "half made: ok"
