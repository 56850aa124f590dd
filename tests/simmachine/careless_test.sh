#!/usr/bin/env bash
# Careless command lines end well, the machine's and qxmgmt's (the third argument): a value left out (the
# folder forgotten before the next option) or given empty (--images=, --json=) is a usage error that makes
# nothing, a misspelt option names the one meant, and a geometry option that gives what the images already
# are (a default given explicitly) is the same as leaving it out, while one that gives something else is
# still refused.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir" && mkdir -p "$dir/cwd"

# refused_as_usage RC PROGRAM LINE ARGS...: PROGRAM run from an empty folder exits RC (its usage error), its
# output holds LINE, and the folder stays empty.
refused_as_usage() {
  local want=$1 program=$2 line=$3
  shift 3
  (cd "$dir/cwd" && "$program" "$@") >"$out" 2>&1
  local rc=$?
  [ $rc = "$want" ] || fail "$(basename "$program") $* exited $rc, not $want (usage)"
  expect_line "$line" "$(basename "$program") $*"
  [ -z "$(ls -A "$dir/cwd")" ] || fail "$(basename "$program") $*: made $(ls -A "$dir/cwd")"
}
usage_error() { refused_as_usage 2 "$sim" "$@"; }
usage_error "--images needs a value, and the next word is the option --fresh" --images --fresh --ios 100
usage_error "--images needs a value: --images= gives none" --images= --ios 10
usage_error "--json needs a value: --json= gives none" --images=imgs --json= --ios 10
usage_error "unknown option --sede (did you mean --seed?)" --images=imgs --sede 3

# qxmgmt's own options alike (its usage error: exit 200).
q=$3
qxmgmt_usage() { refused_as_usage 200 "$q" "$@"; }
qxmgmt_usage "--images needs a value, and the next word is the option --fresh" --images --fresh -g c=9
qxmgmt_usage "--images needs a value: --images= gives none" --images= -g c=9
qxmgmt_usage "unknown option --imags (did you mean --images?)" --imags imgs -g c=9

# A machine of plain 16 MiB namespaces; then the geometry it has, given option by option.
run --fresh --size 16 --ios 20 || fail "the first run"
for given in "--slow-member nvme" "--size 16" "--sector 512" "--drives 1" "--controllers 2 --namespaces 1" \
             "--tiers fast,slow"; do
  # shellcheck disable=SC2086
  run $given --ios 20 || fail "$given, the images' own geometry, was refused"
  expect_line "checked [1-9][0-9]* blocks" "$given: the start checks the images"
done
before=$(fingerprint)
run --size 32 --ios 20
[ $? = 1 ] || fail "--size 32 on images of 16 MiB namespaces was taken"
expect_line "the images in $dir were made for" "--size 32: the refusal names the images' geometry"
unchanged_since "$before" || fail "--size 32: the refused run changed the folder"
exit 0
