#!/usr/bin/env bash
# Every script's --help prints its help and does nothing else: run from a copy of scripts/ in an empty
# project folder, each exits 0 at once with the head of its comment, and the folder holds nothing new (no
# build, no images); run.sh says how to see the machine's options where it is not built.
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)/scripts" dir="$1"
rm -rf "$dir" && mkdir -p "$dir/project"
cp -r "$src" "$dir/project/scripts"
fail() { echo "FAILED: $*"; exit 1; }
listing() { (cd "$dir/project" && find . | sort); }
before=$(listing)
count=0
for s in "$dir"/project/scripts/*.sh; do
  name=$(basename "$s")
  first=$(sed -n '/^# [A-Z]/{s/^# //p;q}' "$s")
  for arg in --help -h; do
    out=$(cd "$dir/project" && PELLMOR_RELEASE_DIR="$dir/none" timeout 20 bash "scripts/$name" "$arg" 2>&1)
    rc=$?
    [ "$rc" = 0 ] || fail "$name $arg: exit $rc: $out"
    grep -qF -- "$first" <<<"$out" || fail "$name $arg: no line \"$first\" in: $out"
  done
  count=$((count + 1))
done
[ "$(listing)" = "$before" ] || fail "a script's --help made something: $(diff <(echo "$before") <(listing))"
out=$(cd "$dir/project" && PELLMOR_RELEASE_DIR="$dir/none" bash scripts/run.sh --seed 5 --help)
grep -qF "simmachine --help, once built (bash scripts/build_release.sh simmachine)" <<<"$out" || fail "run.sh: $out"
echo "help of $count scripts: all printed, nothing done"
