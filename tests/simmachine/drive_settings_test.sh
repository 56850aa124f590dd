#!/usr/bin/env bash
# One drive's delete or create leaves the other drives' settings as they were: in a folder of three drives,
# each promoting, the delete of one and its making again keep every other drive promoting, on the serving
# machine and after each next start (their records say so too).
# Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
rm -rf "$dir"
serving_with "$3"

# promoting WHAT T...: in the last script's "-g c=1 t=T" replies, each drive T has its promotes on.
promoting() {
  local what=$1 t on
  shift
  for t in "$@"; do
    on=$(reply "-g c=1 t=$t" | grep -o ' on=[0-9]*' | head -1)
    [ "$on" = " on=1" ] || { cat "$socks/reply"; fail "$what: tDrive $t does not promote (${on# })"; }
  done
}
settings() { printf -- '-g c=1 t=%s\n' "$@"; }

serve made --fresh --drives 3 --ios 20 --seed 3
mapfile -t asks < <(settings 0 1 2)
ask socket "${asks[@]}" || { cat "$socks/reply"; fail "the drives' settings"; }
promoting "the drives as made" 0 1 2
mapfile -t asks < <(settings 0 1)
acts socket "-d t=2" "${asks[@]}"
promoting "after \"-d t=2\"" 0 1
stop_serving made

# The next start makes tDrive 2 again over the tier devices its delete left (its own create line): drives 0
# and 1 promote after the delete and that create, and so do all three after another start.
serve deleted --ios 20 --seed 4
in_log deleted "disk 2: tiered drive tdrive2 .* (made now)" "tDrive 2 not made again"
mapfile -t asks < <(settings 0 1 2)
ask socket "${asks[@]}" || { cat "$socks/reply"; fail "the drives' settings"; }
promoting "the next start after \"-d t=2\", which made tDrive 2 again" 0 1 2
stop_serving deleted

serve remade --ios 20 --seed 5
ask socket "${asks[@]}" || { cat "$socks/reply"; fail "the drives' settings"; }
promoting "the next start after tDrive 2 was made again" 0 1 2
stop_serving remade
echo "drive settings: ok"
