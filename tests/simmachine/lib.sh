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
