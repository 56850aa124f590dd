#!/usr/bin/env bash
# One program at a time on an images folder: while a machine serves on it, a second machine (also with
# --fresh) and a management session booted from the images are refused with their exit code for a folder
# in use, naming the holder's pid, saying no failure and not offering --fresh, and nothing in the folder
# changes, even once a file in it is removed; once the holder ends, stopped or killed, the folder is free
# again, and no lock file is left. A management session on a folder that holds no images (a path mistyped) is refused, making
# nothing, unless --fresh asks for new images.
set -uo pipefail
sim="$1" q="$2" dir="$3"
rm -rf "$dir" && mkdir -p "$dir"
img=$dir/images sock=$dir/mgmt.sock
. "$(dirname "$0")/../../support/serving.sh"
fail() { echo "FAILED: $*"; exit 1; }
. "$(dirname "$0")/../../support/folder_state.sh"
holder=
serve() {  # a machine on the folder that serves until told to stop; $holder is its pid
    : >"$dir/holder.log"  # now, not in the background: the wait must not find the last holder's line
    "$sim" --images "$img" --no-trace --ios 20 --mgmt-socket "$sock" --serve >"$dir/holder.log" 2>&1 &
    holder=$!
    wait_serving "$dir/holder.log" "$holder" && return 0
    cat "$dir/holder.log"
    fail "the machine does not serve"
}
trap '[ -n "$holder" ] && kill -KILL "$holder" 2>/dev/null' EXIT

"$sim" --images "$img" --fresh --no-trace --size 4 --ios 20 >"$dir/first.log" 2>&1 || fail "first run"
serve
before=$(folder_state "$img")
# program and options | exit status expected: each program's own for a folder in use
cases=(
  "$sim --ios 10|3"
  "$sim --fresh --ios 10|3"
  "$q -h|202"
  "$q --fresh -h|202"
)
for c in "${cases[@]}"; do
    IFS='|' read -r cmd want <<<"$c"
    read -r -a words <<<"$cmd"
    "${words[0]}" --images "$img" "${words[@]:1}" >"$dir/refused.log" 2>&1
    rc=$?
    [ "$rc" = "$want" ] || { cat "$dir/refused.log"; fail "$cmd beside a serving machine: exit $rc, expected $want"; }
    grep -q "images folder in use by pid $holder" "$dir/refused.log" || { cat "$dir/refused.log"; fail "$cmd: no holder named"; }
    sed "s|$dir||g" "$dir/refused.log" | grep -q -- "--fresh" && fail "$cmd: --fresh offered for a folder in use"
    grep -q "FAILED" "$dir/refused.log" && { cat "$dir/refused.log"; fail "$cmd: a folder in use said as a failure"; }
done
[ "$before" = "$(folder_state "$img")" ] || fail "a refused program changed the folder"
# The folder itself is held: no file removed from it (as an operator clears what looks like a stale lock)
# lets a second machine in.
rm -f "$img/simmachine.lock"
"$sim" --images "$img" --no-trace --ios 10 >"$dir/refused.log" 2>&1
rc=$?
[ "$rc" = 3 ] || { cat "$dir/refused.log"; fail "a second machine ran beside the first once a file was removed (exit $rc)"; }
"$q" --socket "$sock" --stop >/dev/null || fail "stop"
wait "$holder" || { cat "$dir/holder.log"; fail "the serving machine failed"; }
"$q" --images "$img" -h >/dev/null 2>"$dir/free.log" || { cat "$dir/free.log"; fail "the folder is not free after the machine ended"; }

# A holder killed leaves no lock behind.
serve
kill -KILL "$holder"
wait "$holder" 2>/dev/null
holder=
"$sim" --images "$img" --no-trace --ios 10 >"$dir/after-kill.log" 2>&1
grep -q "images folder in use" "$dir/after-kill.log" && fail "a killed machine left its lock"
grep -q "all stages passed" "$dir/after-kill.log" || { tail -n 20 "$dir/after-kill.log"; fail "the run after the kill"; }

mkdir -p "$dir/empty"
for folder in "$dir/mistyped/images" "$dir/empty"; do
    "$q" --images "$folder" -i c=1 >"$dir/out" 2>&1
    rc=$?
    [ "$rc" = 201 ] || { cat "$dir/out"; fail "qxmgmt on $folder, which holds no images: exit $rc, expected 201"; }
    grep -q "give the folder of a machine's images, or --fresh to make new ones there" "$dir/out" ||
        { cat "$dir/out"; fail "the refusal of $folder does not say what to do"; }
done
[ -e "$dir/mistyped" ] && fail "the mistyped folder was made"
[ -z "$(ls -A "$dir/empty")" ] || fail "the empty folder was written in: $(ls -A "$dir/empty")"
# --fresh says what it destroyed and that it made new images.
"$q" --images "$img" --fresh -h >/dev/null 2>"$dir/fresh.log" || { cat "$dir/fresh.log"; fail "qxmgmt --fresh"; }
grep -q "fresh: destroyed the images in $img (nvme0n1.img, nvme1n1.img) and made new ones" "$dir/fresh.log" ||
    { cat "$dir/fresh.log"; fail "qxmgmt --fresh does not say what it destroyed and made"; }
# No program leaves a file of its lock behind, refused or not.
[ -e "$img/simmachine.lock" ] && fail "a lock file was left in the images folder"
echo "images lock: passed"
