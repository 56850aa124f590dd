#!/usr/bin/env bash
# A stand-alone tier device on its own host LUN keeps its identity and its host path through a rescan from
# the members (-s c=97 s=1) and an engine reset (-r c=99) sent while the workload runs, and through the
# next starts: the host reads the same product id and serial, its requests go on, and the next start checks
# every block the run wrote on it. Arguments: the machine, a work folder.
set -u
. "$(dirname "$0")/lib.sh"

# The host's identity of the stand-alone device in the last run's output.
identity() { sed -n 's/^simmachine: disk [0-9]*: stand-alone tier device .* on controller [0-9]* \("[^"]*" "[^"]*"\).*/\1/p' "$out"; }

for line in "-s c=97 s=1" "-r c=99 t=0"; do
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  printf -- '%s\n' "$line" >"$dir.lines"
  run --fresh --standalone --ios 2000 --seed 3 --mgmt-script "$dir.lines" || fail "\"$line\" beside the workload"
  rm -f "$dir.lines"
  no_fault "\"$line\" beside the workload"
  expect_line "management: $line .* status 0" "\"$line\" not carried out"
  devices 1 "\"$line\" beside the workload"
  made=$(identity)
  whole 4 "the first start after \"$line\""
  devices 1 "the first start after \"$line\""
  [ "$(identity)" = "$made" ] || fail "the device shows $(identity) after \"$line\" and a start, was $made"
  whole 5 "the second start after \"$line\""
  devices_checked "the second start after \"$line\""
done
echo "LUN rescan: ok"
