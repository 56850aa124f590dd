#!/usr/bin/env bash
# nbd_run.sh's options over a stand-in nbdkit that records what it was given: each option read as --opt=VALUE
# is the same as --opt VALUE, and a value left out, empty, given to a flag or an unknown option is a usage
# error (exit 2) naming the option (the nearest known one where misspelt), nothing started.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/nbd_run.sh" dir="$1"
rm -rf "$dir" && mkdir -p "$dir/bin"
fail() { echo "FAILED: $*"; exit 1; }
# The verdict file's path is drawn anew each run: left out.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" | grep -v "^verdict=" >"%s/args"\n' "$dir" >"$dir/bin/nbdkit"
chmod +x "$dir/bin/nbdkit"
: >"$dir/plugin.so"
nbd() { rm -f "$dir/args"; PATH="$dir/bin:$PATH" bash "$script" "$@" >"$dir/out" 2>&1; }

# Every option that takes a value, apart and glued; the stand-in's arguments must be the same.
apart=(--images "$dir/imgs" --disk namespace --size 16 --seed 3 --idle-us 5 --pause-every 7 --pause-ms 9
       --plugin "$dir/plugin.so")
glued=()
for ((i = 0; i < ${#apart[@]}; i += 2)); do glued+=("${apart[i]}=${apart[i + 1]}"); done
nbd "${apart[@]}" --fresh -- true
cp "$dir/args" "$dir/apart" 2>/dev/null || fail "apart: nbdkit not run: $(cat "$dir/out")"
grep -qx "seed=3" "$dir/apart" || fail "apart: no seed=3 in $(cat "$dir/apart")"
nbd "${glued[@]}" --fresh -- true
diff "$dir/apart" "$dir/args" || fail "glued options differ from apart ones: $(cat "$dir/out")"
nbd --images=--odd --plugin="$dir/plugin.so" -- true
grep -qx "images=--odd" "$dir/args" || fail "a glued value that starts with --: $(cat "$dir/out")"

refused() {  # the line stderr must hold, then the arguments
  local line=$1
  shift
  nbd "$@"
  local rc=$?
  [ $rc = 2 ] || fail "$* exited $rc, not 2: $(cat "$dir/out")"
  grep -qF -- "$line" "$dir/out" || fail "$*: no line \"$line\" in: $(cat "$dir/out")"
  [ ! -e "$dir/args" ] || fail "$*: nbdkit was started"
}
for opt in --images --disk --size --seed --idle-us --pause-every --pause-ms --plugin; do
  refused "$opt needs a value" "$opt"
  refused "$opt needs a value: $opt= gives none" "$opt=" -- true
  refused "$opt needs a value, and the next word is the option --fresh" "$opt" --fresh -- true
  refused "unknown option ${opt}s (did you mean $opt?)" "${opt}s" x -- true
done
refused "--fresh takes no value (--fresh=yes)" --fresh=yes -- true
refused "unknown option --tracee=1 (did you mean --trace?)" --tracee=1 -- true
refused "unknown option --sede=3 (did you mean --seed?)" --sede=3 -- true
echo "nbd_run.sh options: glued and apart the same; every missing or wrong one refused"
