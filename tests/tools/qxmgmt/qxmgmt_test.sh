#!/usr/bin/env bash
# qxmgmt end to end: one line, a script and the exit status of an error line (in a script the first that
# failed, named on stderr, however the later lines end), on both carriers, through a running machine's
# socket and through a machine booted from the images.
set -uo pipefail
sim="$1" q="$2" dir="$3"
rm -rf "$dir" && mkdir -p "$dir"
. "$(dirname "$0")/../../support/serving.sh"
fail() { echo "FAILED: $*"; [ -f "$dir/machine.log" ] && tail -n 20 "$dir/machine.log"; exit 1; }

"$sim" --images "$dir/images" --fresh --ios 40 --no-trace >"$dir/first.log" 2>&1 || { cat "$dir/first.log"; fail "first run"; }

cat >"$dir/script" <<'SCRIPT'
# the promote queue now, then a reset without a drive number
-r c=4 t=0 f

-r c=5
SCRIPT
# A failure followed by a success and a failure of its own status: the first failure is the verdict.
printf -- '-r c=5\n-r c=4 t=0 f\n-r c=5 t=9\n-r c=4 t=0\n' >"$dir/later-ok"

# transport carrier | arguments | expected exit status | a line the output must hold | a line stderr must hold
cases=(
  "-h|0|          f - force"
  "-r c=4 t=0|0|tDrive[0] promote queue will be reset at next scan period"
  "-r c=5 t=9|22|Error [  22] Bad Command"
  "--script $dir/script|11|Force reset tDrive[0] promote queue|qxmgmt: 1 of 2 command lines failed; the first: line 4 (status 11): -r c=5"
  "--script $dir/script|11|Error [  11] Bad Command"
  "--script $dir/later-ok|11|tDrive[0] promote queue will be reset at next scan period|qxmgmt: 2 of 4 command lines failed; the first: line 1 (status 11): -r c=5"
)

check() {  # transport-args carrier case
  local how="$1" carrier="$2" c="$3"
  IFS='|' read -r args want line errline <<<"$c"
  # shellcheck disable=SC2086
  out=$("$q" $how --carrier "$carrier" $args 2>"$dir/err")
  rc=$?
  [ "$rc" = "$want" ] || fail "$how $carrier $args: exit $rc, expected $want: $out $(tail -n 5 "$dir/err")"
  grep -qxF -- "$line" <<<"$out" || fail "$how $carrier $args: no line \"$line\" in: $out"
  [ -z "$errline" ] || grep -qxF -- "$errline" "$dir/err" || fail "$how $carrier $args: no line \"$errline\" on stderr: $(cat "$dir/err")"
}

for carrier in wetvly ata; do
  for c in "${cases[@]}"; do check "--images $dir/images" "$carrier" "$c"; done
done

sock="$dir/mgmt.sock"
"$sim" --images "$dir/images" --ios 3000 --no-trace --mgmt-socket "$sock" --serve >"$dir/machine.log" 2>&1 &
pid=$!
# A command while the workload runs (or, on a fast host, just after it: the machine serves on).
for _ in $(seq 300); do grep -q "stage: workload" "$dir/machine.log" && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
check "--socket $sock" ata "-r c=4 t=0|0|tDrive[0] promote queue will be reset at next scan period" || { kill $pid; exit 1; }
wait_serving "$dir/machine.log" $pid || { kill $pid 2>/dev/null; fail "the machine does not serve"; }
for carrier in wetvly ata; do
  for c in "${cases[@]}"; do check "--socket $sock" "$carrier" "$c" || { kill $pid; exit 1; }; done
done
"$q" --socket "$sock" --stop >/dev/null || { kill $pid; fail "stop"; }
wait $pid || fail "the serving machine failed"
grep -q "all stages passed" "$dir/machine.log" || fail "the serving machine did not pass"
[ -e "$sock" ] && fail "the socket is left behind"
# Not reached: no machine on the socket.
"$q" --socket "$sock" -h >/dev/null 2>&1; rc=$?
[ "$rc" = 201 ] || fail "no machine: exit $rc, expected 201"
"$sim" --images "$dir/images" --ios 20 --no-trace >"$dir/last.log" 2>&1 || { cat "$dir/last.log"; fail "the images after management"; }
# A command's status 1 is the command's, not a machine that failed (which would be 201).
"$q" --images "$dir/blank" --fresh -- -d t=0 >"$dir/out" 2>&1; rc=$?
[ "$rc" = 1 ] || fail "a command answered 1 in a booted machine: exit $rc: $(cat "$dir/out")"
grep -qxF "*** cannot delete, no tDrives defined" "$dir/out" || fail "no reply for the delete: $(cat "$dir/out")"
echo "qxmgmt: all cases passed"
