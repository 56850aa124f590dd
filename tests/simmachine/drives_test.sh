#!/usr/bin/env bash
# Several tiered drives (--drives N), each over a fast and a slow controller of its own: every start finds
# every drive on the images and checks every block of each with its data, after a clean end (with a fault
# rule on one drive's member and management lines to another beside the workload), a crash in the middle of
# the workload, a power cut, and a drive deleted and made again through qxmgmt on a serving machine, which
# the next start takes as new and the start after checks. A folder started with another N is refused,
# touching nothing. A drive that leaves the host while the machine serves passes the run where a line
# declared that, and fails it, named, where none did. The case (the third argument, one ctest case each):
# restarts, killed, cut, remade, served, standalone (with --standalone's tier device beside the drive).
# Arguments: the machine, a work folder, the case, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
blocks=245760  # of each drive: its 64 MiB fast and its slow vDrive

# Every drive found and every known block of each checked as written: $1 drives, said as $2; $3 the blocks
# the check must read (default: every block of every drive).
all_checked() {
  local i checked verified
  # A machine of one drive names no members on its disk line.
  local over
  for ((i = 0; i < $1; i++)); do
    over=" over nvme$((2 * i))n1 and nvme$((2 * i + 1))n1"
    (($1 == 1)) && over=""
    expect_line "disk $i: tiered drive tdrive$i at .*$over (found on the images)" "$2: tdrive$i not found"
  done
  grep -q "disk $1: " "$out" && fail "$2: a disk more than the $1 drives"
  checked=$(sed -n 's/^simmachine: checked \([0-9]*\) blocks (.* 0 torn across sectors) in .*: all as written$/\1/p' "$out")
  [ -n "$checked" ] || fail "$2: the check did not pass"
  verified=$(sed -n 's/^simmachine: verify: \([0-9]*\) blocks read back and checked in .* real$/\1/p' "$out")
  ((checked >= ${3:-$(($1 * blocks))} && ${verified:-0} >= ${3:-$(($1 * blocks))})) ||
    fail "$2: $checked blocks checked and ${verified:-no} verified, ${3:-$(($1 * blocks))} expected"
}
# Two starts, each checking everything the one before left: $1 drives, said as $2, $3 as all_checked's.
two_starts() {
  run --ios 60 --seed 41 || fail "$2: the first start after it"
  all_checked "$1" "$2, the first start after it" "${3:-}"
  run --ios 60 --seed 42 || fail "$2: the second start after it"
  all_checked "$1" "$2, the second start after it" "${3:-}"
}
rm -rf "$dir"
case $3 in
restarts)
  # A copy of page runs on tdrive1 beside the workload (the copy keeps both pages' data: nothing changes).
  printf -- '-s c=50 t=1 s=0\n-s c=86 t=1 p=0 e=10 n=2 m=2 s=0\n' >"$dir.lines"
  run --fresh --drives 2 --ios 200 --mgmt-script "$dir.lines" || fail "the first run"
  rm -f "$dir.lines"
  for i in 0 1; do
    expect_line "disk $i: tiered drive tdrive$i .* (made now)" "tdrive$i not made"
    expect_line "^simmachine: tdrive$i: reads [1-9]" "no workload on tdrive$i"
    expect_line "tdrive$i's members below the driver .*: tier fast (nvme$((2 * i))n1) .*, tier slow (nvme$((2 * i + 1))n1)" \
      "tdrive$i's members not said"
  done
  expect_line "management: -s c=86 t=1 .* status 0" "the copy on tdrive1"
  # A rule on tdrive1's slow member: its reads fail as injected there, and only there.
  run --ios 100 --seed 40 --faults nvme3n1:read:1024-131071:read-error:2 --json "$dir.json" --plot "$dir.svg" ||
    fail "a start under a rule"
  for series in tdrive0 "tier fast (nvme0n1)" "tier slow (nvme1n1)" tdrive1 "tier fast (nvme2n1)" "tier slow (nvme3n1)"; do
    grep -q "data-kind=\"throughput\" data-series=\"$series\"" "$dir.svg" || fail "the plot draws no $series"
  done
  expect_line "fault rule nvme3n1:read:1024-131071:read-error:2: fired 2 of 2 times on nvme3n1" "the rule on nvme3n1"
  expect_line "tdrive1: below it, on nvme2n1 and nvme3n1: 2 requests failed as injected" "the rule not said of tdrive1"
  grep -q "tdrive0: below it" "$out" && fail "tdrive0 said to meet a rule on tdrive1's member"
  python3 - "$dir.json" <<'EOF' || fail "the JSON's drives and members"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["configuration"]["drives"] == 2, r["configuration"]
assert [d["name"] for d in r["disks"]] == ["tdrive0", "tdrive1"], r["disks"]
assert [(t["drive"], t["member"]) for t in r["tiers"]] == [
    ("tdrive0", "nvme0n1"), ("tdrive0", "nvme1n1"), ("tdrive1", "nvme2n1"), ("tdrive1", "nvme3n1")], r["tiers"]
# Each drive is named by its serial too, which follows the drive, not the driver's numbering of the moment.
serials = {d["name"]: d.get("serial") for d in r["disks"]}
assert all(serials.values()) and len(set(serials.values())) == 2, r["disks"]
assert all(t["drive_serial"] == serials[t["drive"]] for t in r["tiers"]), r["tiers"]
EOF
  grep -q "tdrive1 (serial $(jq -r '.disks[1].serial' "$dir.json")): throughput" "$dir.svg" ||
    fail "the plot does not title tdrive1 with its serial"
  rm -f "$dir.svg"
  rm -f "$dir.json"
  two_starts 2 "a clean end"
  # Another count of drives is another geometry: refused, the folder as it was.
  # (The folder's files and their times: lib.sh's fingerprint would read the four sparse 2 GiB images.)
  before=$(listing)
  run --drives 3 && fail "images of 2 drives started with --drives 3"
  expect_line "were made for 2 tiered drives, each over a fast and a slow controller: 4 controllers, .* (--drives 2 --size 2048 --sector 512, taken when no geometry is given), not 3 tiered drives" \
    "the refusal does not say what the images hold"
  unchanged_since "$before" listing || fail "the refused start changed the images"
  ;;
killed)
  run --fresh --drives 3 --ios 200 --crash-after 300 --seed 43
  expect_line "crash after 300 requests" "no crash"
  run --ios 60 --seed 44 || fail "the start after the crash"
  expect_line "check what run 1 left on the images (it did not finish" "the crash's journal"
  all_checked 3 "the start after the crash"
  two_starts 3 "the crash"
  ;;
cut)
  run --fresh --drives 2 --ios 300 --power-cut drop --seed 45 || fail "the power cut"
  expect_line "POWER CUT (drop)" "no power cut"
  expect_line "checked $((2 * blocks)) blocks (.*) in .*: all as written" "the restart after the cut"
  two_starts 2 "the power cut"
  ;;
remade)
  # tdrive1 deleted and made again through qxmgmt from the vDrives it left: a new drive (another serial),
  # which the next start runs on without checking what it held, and the start after checks.
  serving_with "$4"
  serve made --fresh --drives 2 --ios 60
  lines "-d t=1" "-c t m=32 v=2,3"
  stop_serving made
  in_log made "was removed by the management line \"-d t=1\", as the operator asked" "the deletion"
  in_log made "is not one the session began with" "the drive made through qxmgmt"
  run --ios 60 --seed 46 || fail "the start after the drive was made again"
  expect_line "tdrive1: $blocks of $blocks blocks not checked: the drive was made anew at run 1" "the new drive checked as the old"
  expect_line "checked $blocks blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "tdrive0 not checked"
  expect_line "disk 1: tiered drive tdrive1 .* (found on the images)" "the new drive not used"
  grep -q "(made now)" "$out" && fail "the machine made a drive where the images hold one"
  # What the new drive held before is never known: tdrive0 whole and what the new drive was given since.
  two_starts 2 "a drive made through qxmgmt" $((blocks + 1))
  ;;
served)
  # tdrive1 taken off the host by a line of the host's declared effect while the machine serves: said, the
  # run passes, and the next start finds it back and checks both drives whole.
  serving_with "$4"
  serve off --fresh --drives 2 --ios 60
  lines "-s c=121 t=1"
  stop_serving off
  in_log off "tdrive1 (serial \"[^\"]*\") is off the host after the management line \"-s c=121 t=1\", which declared that" \
    "the declared leave"
  run --ios 60 --seed 47 || fail "the start after a drive was taken off the host"
  all_checked 2 "a drive taken off the host as declared"
  # A second drive whose tier device lies on the first one's member, then the engine restarted: whatever the
  # driver makes of it, the verdict is true. Where the first drive left the host the run fails, naming it;
  # where the creation was refused the run passes, and the next start checks the first drive whole.
  rm -rf "$dir"
  serve second --fresh --ios 60
  for line in "-c v r=15 d=0 b=100000 s=20000" "-c t m=15 v=2" "-r c=99 t=0"; do
    # shellcheck disable=SC2086
    "$q" --socket "$socks/mgmt" $line >>"$socks/replies" 2>&1
  done
  "$q" --socket "$socks/mgmt" --stop >/dev/null || fail "stop"
  wait "$pid"
  passed=$?
  pid=
  if grep -q "FAILED: tdrive0 (serial \"[^\"]*\", $blocks blocks) left the host under the management lines, and none declared that" \
    "$socks/second"; then
    ((passed != 0)) || { cat "$socks/second"; fail "a drive left the host where no line declared it, and the run passed"; }
  else
    ((passed == 0)) || { cat "$socks/second"; fail "the run failed, and its drive is there"; }
    run --ios 60 --seed 48 || fail "the start after the refused creation"
    all_checked 1 "the start after the refused creation"
  fi
  ;;
standalone)
  # A stand-alone tier device in the free space of tdrive0's fast member, on a host LUN of its own: a disk
  # of the machine as a drive is, found and checked whole at the next two starts, the crash's among them.
  run --fresh --standalone --ios 100 --crash-after 120 --seed 49
  expect_line "disk 1: stand-alone tier device vdrive[0-9]* at .* 32768 blocks of 512 bytes, on nvme0n1 (made now)" \
    "no device made"
  for seed in 50 51; do
    run --ios 60 --seed $seed || fail "start $seed after the device was made"
    expect_line "disk 0: tiered drive tdrive0 .* (found on the images)" "start $seed: tdrive0 not found"
    expect_line "disk 1: stand-alone tier device vdrive[0-9]* at .* 32768 blocks of 512 bytes, on nvme0n1 (found on the images)" \
      "start $seed: the device not found"
    expect_line "checked $((blocks + 32768)) blocks (.* 0 torn across sectors) in .*: all as written" "start $seed: not every block checked"
    grep -q "neither uses nor checks" "$out" && fail "start $seed: the device left unchecked"
  done
  ;;
*) fail "no case $3" ;;
esac
echo "drives $3: ok"
