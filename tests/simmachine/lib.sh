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
# A cheaper one where the images are large and sparse: every file's size and time to the nanosecond, and the
# manifest's bytes.
listing() { (cd "$dir" && ls -l --time-style=+%s.%N . | grep -v '^total ' && md5sum simmachine.manifest) 2>/dev/null; }
# Whether the folder still has the fingerprint $1 (taken by $2, fingerprint by default); what differs is
# printed when it does not.
unchanged_since() {
  local now
  now=$(${2:-fingerprint})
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
# Moves every page of tDrive[0] off its fast tier (promotes are off and migration on): a scan at a time,
# until the driver says none is left to move.
migrate_fast_tier_off() {
  local _
  for _ in $(seq 40); do
    lines "-s c=50 t=0 s=1"
    "$q" --socket "$socks/mgmt" -s c=89 t=0 s=2 >"$socks/migrate" 2>&1 || { cat "$socks/migrate"; fail "the migration's state"; }
    grep -q "No pages to migrate" "$socks/migrate" && return 0
  done
  cat "$socks/migrate"
  fail "the fast tier was not migrated off"
}

# What lines leave of the drives, read through the driver (after serving_with). ask WHERE LINE... sends the
# lines as one script to the serving machine (WHERE socket) or to a management session booted from the images
# (images): the replies in $socks/reply, qxmgmt's exit status returned. One script, not a program per line:
# the sanitizer build's qxmgmt takes half a second to start and end.
ask() {
  local to=(--socket "$socks/mgmt")
  [ "$1" = images ] && to=(--images "$dir")
  shift
  printf '%s\n' "$@" >"$socks/script"
  "$q" "${to[@]}" --script "$socks/script" >"$socks/reply" 2>&1
}
# The lines that read the drives' states and the host LUNs, sent after those a check judges.
states=("-g c=11" "-g c=12 s=0")
# acts WHERE LINE...: the driver carries out each line; the states read after them.
acts() {
  ask "$@" "${states[@]}" || { cat "$socks/reply"; fail "qxmgmt ${*:2}"; }
}
# reply LINE: the reply to LINE in the last script, from its "> LINE" to its status line.
reply() {
  awk -v l="> $1" '$0 == l { on = 1; r = "" } on { r = r $0 "\n" } on && /^status -?[0-9]+, / { on = 0; last = r }
    END { printf "%s", last }' "$socks/reply"
}
# row LINE ID: row ID of the table in LINE's reply (-g c=11 the drives, -g c=12 s=0 the host LUNs) without its
# ID: "OK QuolbexR410KTZ ...", "OK tDrive 0 ...".
row() { reply "$1" | awk -v id="$2" '$1 == id && NF > 2 { $1 = ""; print substr($0, 2); exit }'; }
# refusal_of LINE WHAT: in the last script, the driver refused LINE with a status of its own and its reason
# beside the generic error line: a line of the driver's that names the error, not the echo of the line, the
# generic "Error [ N] Bad Command" or the status line's count of errors.
refusal_of() {
  local status
  status=$(reply "$1" | sed -n 's/^status \(-\{0,1\}[0-9]*\), .*/\1/p')
  [ -n "$status" ] || { cat "$socks/reply"; fail "$2: \"$1\" did not reach the driver"; }
  [ "$status" != 0 ] || { cat "$socks/reply"; fail "$2: \"$1\" was carried out (status 0)"; }
  reply "$1" | grep -v -e '^> ' -e '^Error \[ *[0-9]*\] Bad Command' -e '^status -\{0,1\}[0-9]*, ' |
    grep -qiE '(^|[^a-z])error([^s]|$)|^\*\*\* ' ||
    { cat "$socks/reply"; fail "$2: \"$1\" refused without a reason"; }
}
# refuses WHERE LINE WHAT: the driver refuses LINE; the states read after it.
refuses() {
  ask "$1" "$2" "${states[@]}"
  refusal_of "$2" "$3"
}
# online T L WHAT: in the states last read, drive T is "OK" and host LUN L shows it.
online() {
  [[ "$(row "-g c=11" "$1")" == "OK "* ]] || { cat "$socks/reply"; fail "$3: tDrive $1 is not OK"; }
  [[ "$(row "-g c=12 s=0" "$2")" == "OK tDrive $1 "* ]] ||
    { cat "$socks/reply"; fail "$3: host LUN $2 does not show tDrive $1"; }
}
# shows DEVICE WHAT: in the host LUNs last read, one shows DEVICE ("vDrive 2") as OK.
shows() {
  reply "-g c=12 s=0" | grep -q "^ *[0-9][0-9]*  *OK $1 " || { cat "$socks/reply"; fail "$2: no host LUN shows $1"; }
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
# devices N WHAT: the last start found N stand-alone tier devices on host LUNs of their own, each a disk of
# the run as a drive is (written by its workload, checked by the next start).
devices() {
  [ "$(grep -c "^simmachine: disk [0-9]*: stand-alone tier device vdrive[0-9]* at " "$out")" = "$1" ] ||
    fail "$2: not $1 tier devices on their host LUNs found"
}
# devices_checked WHAT: the last start checked the blocks the run before wrote on each tier device on its
# host LUN (those never written it cannot know).
devices_checked() {
  grep -q "^simmachine: vdrive[0-9]*: \([0-9]*\) of \1 blocks not checked" "$out" &&
    fail "$1: a tier device on its host LUN left unchecked"
  return 0
}
# extent IMAGE FIRST_MIB MIB: a digest of MIB MiB of an image of the folder, from FIRST_MIB on.
extent() { dd if="$dir/$1" bs=1M skip="$2" count="$3" status=none | md5sum; }
