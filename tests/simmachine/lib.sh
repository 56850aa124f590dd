# Shared by the simulated machine's test scripts: `sim` and `dir` from the arguments, a log, and helpers.
sim=$1
dir=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL: $*"; cat "$out"; exit 1; }
# Runs the machine on $dir with the rest of the arguments; its output goes to $out, its exit code is kept.
run() { "$sim" --images "$dir" --processors 2 "$@" >"$out" 2>&1; }
expect_line() { grep -q -- "$1" "$out" || fail "no line \"$1\" ($2)"; }
# Whether the output offers --fresh: the option, not a word of the images folder's path.
offers_fresh() { sed "s|$dir||g" "$out" | grep -q -- "--fresh"; }
# The folder's bytes and sizes, to show that a refused run changed nothing. Not the "total" line: it counts
# allocated blocks, which change on their own while the file system writes back an earlier run's data.
fingerprint() { (cd "$dir" && ls -l --time-style=+ . | grep -v '^total ' && md5sum ./*) 2>/dev/null; }
# Whether the folder still has the fingerprint $1; what differs is printed when it does not.
unchanged_since() {
  local now
  now=$(fingerprint)
  [ "$1" = "$now" ] && return 0
  diff <(echo "$1") <(echo "$now")
  return 1
}

# A machine serving its management socket after its workload, for the tests that give it command lines:
# serving_with QXMGMT sets `q` and `socks` (a folder for the socket, the logs and the replies), and ends a
# machine left serving when the test ends. serve NAME OPTIONS... starts it (its log in $socks/NAME, its pid
# in `pid`), lines sends each command line, stop_serving NAME stops it and waits for a clean end.
serving_with() {
  q=$1
  socks=$(mktemp -d)
  trap 'end_serving; rm -rf "$out" "$socks"' EXIT
  . "$(dirname "${BASH_SOURCE[0]}")/../support/serving.sh"
}
serve() {
  local name=$1
  shift
  : >"$socks/$name"  # now, not in the background: the wait must not find an earlier run's line
  "$sim" --images "$dir" --processors 2 --mgmt-socket "$socks/mgmt" --serve "$@" >"$socks/$name" 2>&1 &
  pid=$!
  wait_serving "$socks/$name" "$pid" || { cat "$socks/$name"; fail "the machine does not serve"; }
}
lines() {
  local line
  for line in "$@"; do
    # shellcheck disable=SC2086
    "$q" --socket "$socks/mgmt" $line >>"$socks/replies" 2>&1 || { cat "$socks/replies"; fail "qxmgmt $line"; }
  done
}
stop_serving() {
  "$q" --socket "$socks/mgmt" --stop >/dev/null || fail "stop"
  wait "$pid" || { pid=; cat "$socks/$1"; fail "the serving machine failed"; }
  pid=
}
end_serving() { [ -z "${pid:-}" ] || kill -KILL "$pid" 2>/dev/null; }
in_log() { grep -q -- "$2" "$socks/$1" || { cat "$socks/$1"; fail "$3"; }; }

# What a line leaves of the drives, read through the driver (after serving_with). ask WHERE LINE sends one
# line to the serving machine (WHERE socket) or to a management session booted from the images (images):
# the reply in $socks/reply, qxmgmt's exit status returned.
ask() {
  local to=(--socket "$socks/mgmt")
  [ "$1" = images ] && to=(--images "$dir")
  # shellcheck disable=SC2086
  "$q" "${to[@]}" -- $2 >"$socks/reply" 2>&1
}
# refused WHERE LINE WHAT: the driver refuses the line, with a status of its own (not the client's 200-203)
# and its reason beside the generic error line.
refused() {
  local rc=0
  ask "$1" "$2" || rc=$?
  [ "$rc" -ne 0 ] || { cat "$socks/reply"; fail "$3: \"$2\" was carried out (status 0)"; }
  [ "$rc" -lt 200 ] || { cat "$socks/reply"; fail "$3: \"$2\" did not reach the driver (qxmgmt exit $rc)"; }
  grep -v '^Error \[ *[0-9]*\]' "$socks/reply" | grep -q 'rror' ||
    { cat "$socks/reply"; fail "$3: \"$2\" refused without a reason"; }
}
# row ID: row ID of the table in the last reply (-g c=11 the drives, -g c=12 s=0 the host LUNs) without its
# ID: "OK QuolbexR410KTZ ...", "OK tDrive 0 ...".
row() { awk -v id="$1" '$1 == id && NF > 2 { $1 = ""; print substr($0, 2); exit }' "$socks/reply"; }
# online WHERE T L WHAT: drive T is "OK" and shown on host LUN L.
online() {
  ask "$1" "-g c=11" && [[ "$(row "$2")" == "OK "* ]] || { cat "$socks/reply"; fail "$4: tDrive $2 is not OK"; }
  ask "$1" "-g c=12 s=0" && [[ "$(row "$3")" == "OK tDrive $2 "* ]] ||
    { cat "$socks/reply"; fail "$4: host LUN $3 does not show tDrive $2"; }
}
# no_fault WHAT: the last run called nothing a fault and offered no fresh start.
no_fault() {
  grep -q "FAULT\|FAILED" "$out" && fail "$1: called a fault"
  offers_fresh && fail "$1: --fresh offered"
  return 0
}
# whole SEED WHAT: the next start finds the drive and every block the manifest recorded as written.
whole() {
  run --ios 20 --seed "$1" || fail "$2: the start failed"
  no_fault "$2"
  expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" "$2"
}
# extent IMAGE FIRST_MIB MIB: a digest of MIB MiB of an image of the folder, from FIRST_MIB on.
extent() { dd if="$dir/$1" bs=1M skip="$2" count="$3" status=none | md5sum; }
# shows WHERE DEVICE WHAT: a host LUN shows DEVICE ("vDrive 2") as OK.
shows() {
  ask "$1" "-g c=12 s=0" && grep -q "^ *[0-9][0-9]*  *OK $2 " "$socks/reply" ||
    { cat "$socks/reply"; fail "$3: no host LUN shows $2"; }
}
