#!/usr/bin/env bash
# Every drive and device keeps its number through starts, whatever order devices were made and deleted in:
# on the --standalone machine (tDrive 0 over vDrives 0 and 1, the machine's device vDrive 2 on host LUN 1),
# devices made on pDrive 1 and shown on host LUNs, some deleted. A rescan and a reset on the serving machine,
# a session booted from the images and the next two starts find each vDrive and tDrive under the number it
# had, with its product id, size and role; the host LUNs go in the order of the numbers (drives first), so
# a device keeps its LUN where none before it went, and the host finds each disk at its LUN's path; the
# second start checks every block the first wrote on each.
# Arguments: the machine, a work folder, qxmgmt. PELLMOR_SWEEP>1 walks every order of the steps.
set -u
. "$(dirname "$0")/lib.sh"
serving_with "$3"

# Steps: mkX makes device X (16 MiB on pDrive 1) and shows it on a host LUN; rmX takes X off the host and
# deletes it; D is the machine's own device.
# In CI one order that leaves a hole below a device and keeps the LUNs of those before it.
orders=("mkA mkB mkC rmB")
if [ "${PELLMOR_SWEEP:-1}" -gt 1 ]; then
  orders+=("mkA mkB rmA" "mkA rmA mkB" "mkA mkB rmB" "mkA mkB rmA rmB" "mkA mkB rmB rmA" "rmD mkA mkB" "mkA rmD mkB"
    "mkA mkB rmD" "mkA mkB rmD rmA" "rmD mkA rmA mkB" "mkA mkB mkC rmA rmD" "rmD mkA mkB rmB")
fi

# The drives, devices and host LUNs the last script read: one line each, "v=N ...", "t=N ...", "lun=N ...".
listing() {
  reply "-g c=10" | awk '$1 ~ /^[0-9]+$/ && NF >= 11 { print "v=" $1, "st=" $2, "cfg=" $3, "sectors=" $7, "role=" $NF }'
  reply "-g c=11" | awk '$1 ~ /^[0-9]+$/ && $2 == "OK" { print "t=" $1, "tiers=" $6 $7 }'
  reply "-g c=12 s=0" | awk '$1 ~ /^[0-9]+$/ && $2 == "OK" { print "lun=" $1, $3, $4, $5 }'
}
read_state() {
  ask "$1" "${@:3}" "-g c=10" "-g c=11" "-g c=12 s=0" || { cat "$socks/reply"; fail "reading the state ($2)"; }
  listing
}
# The host LUNs a start gives the drives and devices of listing $1: dense, drives by number, then devices.
dense_luns() {
  echo "$1" | awk '/^lun=/ { k = ($2 == "tDrive" ? 0 : 1); print k, $3, $2, $4 }' | sort -n -k1,1 -k2,2 |
    awk '{ print "lun=" NR - 1, $3, $2, $4 }'
}
# The number a device made by the last script took.
assigned() { reply "$1" | sed -n 's/^Assigned Single-disk vDrive number \([0-9]*\)$/\1/p'; }

declare -A num
step() {
  local x=${1:2}
  case $1 in
    mk?)
      ask socket "-c v r=15 d=1 s=8000" || { cat "$socks/reply"; fail "$order: making $x"; }
      num[$x]=$(assigned "-c v r=15 d=1 s=8000")
      [ -n "${num[$x]}" ] || { cat "$socks/reply"; fail "$order: $x made no vDrive"; }
      ask socket "-s c=150 v=${num[$x]}" || { cat "$socks/reply"; fail "$order: showing $x"; } ;;
    rm?)
      ask socket "-s c=151 v=${num[$x]}" "-d v=${num[$x]}" || { cat "$socks/reply"; fail "$order: deleting $x"; } ;;
  esac
}

# The disks the last start found, as "lun=PATH tDrive|vDrive N PRODUCT", one line each.
found_disks() {
  sed -n 's/^simmachine: disk [0-9]*: \(tiered drive t\|stand-alone tier device v\)drive\([0-9]*\) at \([0-9]*\):1:0 on controller [0-9]* "[^"]*" "\([^" ]*\) *".*/\3 \1 \2 \4/p' "$out" |
    awk '{ print "lun=" $1, ($2 == "tiered" ? "tDrive" : "vDrive"), $(NF - 1), $NF }' | sort
}

for order in "${orders[@]}"; do
  rm -rf "$dir"
  run --fresh --standalone --ios 50 --seed 3 || fail "$order: the first run"
  serve serving --ios 20 --seed 4
  num=([D]=$(read_state socket "$order: the machine's device" | awk '/^lun=/ && $2 == "vDrive" { print $3; exit }'))
  for s in $order; do step "$s"; done
  before=$(read_state socket "$order: on the serving machine")
  want=$(echo "$before" | grep -v '^lun='; dense_luns "$before")
  now=$(read_state socket "$order: a rescan and a reset" "-s c=97 s=1" "-r c=99 t=0")
  [ "$now" = "$want" ] || { diff <(echo "$want") <(echo "$now"); fail "$order: a rescan and a reset"; }
  stop_serving serving
  now=$(read_state images "$order: a session booted from the images")
  [ "$now" = "$want" ] || { diff <(echo "$want") <(echo "$now"); fail "$order: the session booted from the images"; }
  for seed in 5 6; do
    whole "$seed" "$order: start $seed"
    found=$(found_disks)
    expected=$(echo "$want" | grep '^lun=' | sort)
    [ "$found" = "$expected" ] ||
      { diff <(echo "$expected") <(echo "$found"); fail "$order: start $seed found the disks elsewhere"; }
  done
  devices_checked "$order: the second start"
  echo "$order: kept"
done
echo "Numbers kept: ok"
