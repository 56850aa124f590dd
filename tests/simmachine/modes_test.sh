#!/usr/bin/env bash
# A fresh machine's management client makes its drive in the mode --mode names (single: the slow member's
# vDrive alone; copy-tier), here with the slow member on an AHCI disk and a stand-alone tier device on a host
# LUN of its own, which puts the drive's LUN on a path of the AHCI adapter past its one port: the next start
# finds the drive and the device and checks every block. The JSON names the mode. --mode on kept images would
# name nothing and is refused, changing nothing; the default given explicitly is taken. A power cut on a
# single drive is recovered.
set -u
. "$(dirname "$0")/lib.sh"
json=$(mktemp)
trap 'rm -f "$out" "$json"' EXIT
declare -A line=([single]="-c t m=15 v=[0-9]*" [copy-tier]="-c t m=48 v=[0-9]*,[0-9]*")
for mode in single copy-tier; do
  rm -rf "$dir"
  run --fresh --mode "$mode" --standalone --slow-member ahci --ios 100 --seed 3 --no-hibernate --json "$json" ||
    fail "$mode: the run that makes the drive"
  no_fault "$mode: the first run"
  expect_line "management: ${line[$mode]} -> answered, status 0" "$mode: the drive made in its mode"
  grep -q "\"drive_mode\": \"$mode\"" "$json" || fail "$mode: the JSON does not name the mode"
  python3 - "$json" "$mode" <<'EOF' || fail "$mode: the JSON's drive does not name its own mode"
import json, sys
r, mode = json.load(open(sys.argv[1])), sys.argv[2]
drives = [d for d in r["disks"] if d["name"].startswith("tdrive")]
assert drives and all(d.get("drive_mode") == mode for d in drives), r["disks"]
assert all("drive_mode" not in d for d in r["disks"] if d not in drives), r["disks"]
EOF
  whole 4 "$mode: the next start"
  expect_line "^simmachine: disk [0-9]*: tiered drive tdrive0 .* (found on the images)" "$mode: the drive found again"
  devices 1 "$mode: the next start"
  devices_checked "$mode: the next start"
done

# A power cut on a single drive: the journal records the flushes of the members below a disk alone (the
# fast member holds the records only), and the starts after it read the journal and find every write.
rm -rf "$dir"
run --fresh --mode single --seed 27 --ios 150 --size 1536 --power-cut tear --cache 64 --cut-apart
expect_line "power cut verdict: every write acknowledged as stable survived" "a power cut on a single drive"
whole 28 "the start after a power cut on a single drive"

before=$(listing)
run --mode single --ios 10
[ $? = 2 ] || fail "--mode on kept images taken"
expect_line "--mode single makes the tiered drives of a fresh machine" "the refusal says why"
unchanged_since "$before" listing || fail "the refused run changed the folder"
run --mode tiered --ios 10 --seed 5 || fail "--mode tiered, the default, given on kept images"
no_fault "--mode tiered on kept images"
echo "modes: ok"
