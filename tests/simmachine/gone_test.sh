#!/usr/bin/env bash
# A drive a client's management command takes away while the machine serves (reset code 99 unloads the
# drives) stays in the manifest: the next start checks every block it held where the drive is there again,
# and never passes a check that read nothing for one that found it all. Arguments: the machine, a work
# folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
q=$3
rm -rf "$dir"
socks=$(mktemp -d)
trap 'rm -rf "$out" "$socks"' EXIT
. "$(dirname "$0")/../support/serving.sh"

set -m  # its own process group, so that a failed test can end it
"$sim" --images "$dir" --processors 2 --fresh --ios 100 --mgmt-socket "$socks/mgmt" --serve >"$out" 2>&1 &
pid=$!
set +m
wait_serving "$out" "$pid" || { kill -KILL "$pid"; fail "the machine does not serve"; }
"$q" --socket "$socks/mgmt" -r c=99 t=0 >"$socks/replies" 2>&1 || { kill -KILL "$pid"; cat "$socks/replies"; fail "reset 99"; }
"$q" --socket "$socks/mgmt" --stop >/dev/null || { kill -KILL "$pid"; fail "stop"; }
wait "$pid" || fail "the serving machine failed"
grep -q "^disk 0 245760 " "$dir/simmachine.manifest" || fail "the drive left the manifest"
run --ios 20 || fail "the start after the reset"
expect_line "checked 245760 blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
  "the drive's data were not checked after the reset"
echo "gone: ok"
