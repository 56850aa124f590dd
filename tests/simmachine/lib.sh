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
