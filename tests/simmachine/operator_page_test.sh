#!/usr/bin/env bash
# The operator's page run as written: each recipe (an indented block of lines after a `<!-- recipe NAME -->`
# comment in docs/operator.md, `after=OTHER` naming the recipe whose end it starts from) is sent line by line
# to a serving machine whose drive 0 has its slow tier on KIND (nvme: beside a second drive; ahci: the
# driver's own AHCI disk), with a stand-alone tier device on a host LUN of its own. Every line is answered
# 0 without an error, every host LUN shows what it showed before, a drive tiered again promotes at once
# (no restart), and the next two starts find every block as written. A line "..." stands for the operator's
# own lines (none here); a comment's "repeat `A` and `B` until the reply says "X"" is followed as it says;
# "N" is the vDrive the line before made, "M" the stand-alone tier device on its own host LUN. A recipe that
# deletes M (`-d v=M`) leaves the host LUNs but its.
# Arguments: the machine, a work folder, qxmgmt, the page, KIND, and the recipes to run, each on a machine
# of its own after those it starts from (by default the plans at the end).
set -u
. "$(dirname "$0")/lib.sh"
serving_with "$3"
page=$4
kind=$5
shift 5
case $kind in
  nvme) options=(--drives 2 --standalone) ;;
  ahci) options=(--slow-member ahci --standalone) ;;
  *) echo "usage: $0 SIMMACHINE DIR QXMGMT PAGE nvme|ahci [RECIPE...]"; exit 2 ;;
esac
# The recipes that fail today: each fails this test where it passes, so that it leaves this list.
failing_today=()

# recipe_lines NAME: the recipe's lines, each "LINE<TAB>COMMENT" (a comment's wrapped lines joined to it).
recipe_lines() {
  awk -v name="$1" '
    /^<!-- recipe / { on = ($3 == name); next }
    on && /^     / { s = $0; sub(/^ +/, "", s); if (n) comment[n] = comment[n] (comment[n] == "" ? "" : " ") s; next }
    on && /^    [^ ]/ { s = substr($0, 5); i = match(s, /  +/)
                        n++; line[n] = i ? substr(s, 1, i - 1) : s; comment[n] = i ? substr(s, i + RLENGTH) : ""; next }
    on && n { on = 0 }
    END { for (k = 1; k <= n; k++) printf "%s\t%s\n", line[k], comment[k] }' "$page"
}
recipe_after() { sed -n "s/^<!-- recipe $1 after=\([^ ]*\) -->\$/\1/p" "$page"; }
recipes() { sed -n 's/^<!-- recipe \([^ ]*\).*-->$/\1/p' "$page"; }

# said LINE: sends LINE to the serving machine; its reply must be status 0 with no error in it.
said() {
  ask socket "$1" || true
  local r
  r=$(reply "$1")
  [[ "$r" == *$'\n'"status 0, "* ]] && ! grep -v "^status " <<<"$r" | grep -q "rror" ||
    { cat "$socks/reply"; fail "\"$1\" was not carried out"; }
  cat "$socks/reply" >>"$socks/replies"
}
# The host LUNs as the states show them: number, state, what they show.
luns() { ask socket "-g c=12 s=0" || { cat "$socks/reply"; fail "the host LUNs"; }; reply "-g c=12 s=0" | awk '$2 == "OK" { print $1, $2, $3, $4 }'; }

# follow NAME: sends the recipe's lines; `dropped` names the device on its own LUN the recipe deleted.
follow() {
  local name=$1 line comment made= a b until i
  [ -n "$(recipe_lines "$name")" ] || fail "no recipe \"$name\" in $page"
  while IFS=$'\t' read -r line comment; do
    [ "$line" = "..." ] && continue
    [ -n "$made" ] && line=${line//v=N/v=$made}
    line=${line//v=M/v=$standalone}
    [ "$line" = "-d v=$standalone" ] && dropped="vDrive $standalone"
    said "$line"
    [[ "$line" == "-c v "* ]] && made=$(reply "$line" | sed -n 's/.*vDrive\[\{0,1\} *\([0-9][0-9]*\).*/\1/p' | head -1)
    if [[ "$comment" =~ repeat\ \`([^\`]*)\`\ and\ \`([^\`]*)\`\ until\ the\ reply\ says\ \"([^\"]*)\" ]]; then
      a=${BASH_REMATCH[1]} b=${BASH_REMATCH[2]} until=${BASH_REMATCH[3]}
      for i in $(seq 100); do
        reply "$line" | grep -q "$until" && break
        said "$a"
        said "$b"
        line=$b
      done
      reply "$line" | grep -q "$until" || fail "\"$b\" never said \"$until\""
    fi
  done < <(recipe_lines "$name")
}

# Lines the page's steps are refused with, each answered with its reason and a way that names no line the
# driver answers "no such command"; sent where the recipe left the drive online and tiered, promotes on.
refused_lines=("-s c=92 t=0 m=48" "-s c=92 t=0 m=15" "-s c=92 t=0 m=7" "-s c=88 t=0 s=1" "-s c=88 t=0 s=9"
               "-s c=89 t=0 s=9" "-s c=87 t=0 s=9" "-s c=112 d=1 s=4096" "--attach t=0")
refusals() {
  local line
  ask socket "${refused_lines[@]}"
  for line in "${refused_lines[@]}"; do
    refusal_of "$line" "the page's refusals"
    echo "refused: $line: $(reply "$line" | grep -v '^> \|^status \|^Error \[' | tr '\n' ' ')"
  done
  ! grep -q -- "--attach" <(grep -v "^> " "$socks/reply") || { cat "$socks/reply"; fail "a reply names --attach"; }
}

# promotes_now: a drive the recipe left tiered with promotes on promotes at once, without a restart: pages
# put in its queue of immediate promotes (-s c=142) move while the machine serves, as its move counts say.
promoted_so_far() {
  sed -n 's/.*tier: tdrive0: while serving, at .* virtual: \([0-9]*\) pages promoted.*/\1/p' "$socks/$serving" | tail -1
}
promotes_now() {
  local before now _
  before=$(promoted_so_far)
  said "-s c=142 t=0 p=0 n=8"
  for _ in $(seq 600); do
    now=$(promoted_so_far)
    [ "${now:-0}" -gt "${before:-0}" ] && return 0
    sleep 0.05
  done
  cat "$socks/$serving"
  fail "$1: no page promoted while the machine served after it"
}

# starts_after WHAT: the machine stopped, the next two starts find every block as written and each tier
# device on its host LUN (none once a recipe deleted it).
starts_after() {
  stop_serving "$serving"
  whole 4 "$1: the first start after it"
  devices $kept "$1: the first start after it"
  whole 5 "$1: the second start after it"
  devices $kept "$1: the second start after it"
  devices_checked "$1: the second start after it"
}

# serve_again NAME OPTIONS...: a serving machine (log $socks/NAME), its host LUNs and the tier device on its own.
serve_again() {
  serving=$1
  shift
  serve "$serving" --ios 200 --seed 3 "${options[@]}" "$@"
  before=$(luns)
  standalone=$(awk '$3 == "vDrive" { print $4; exit }' <<<"$before")
  [ -n "$standalone" ] || [ $kept = 0 ] || fail "no stand-alone tier device on a host LUN of its own"
}

# run_plan WORD...: on a fresh machine, the recipes in order ("/": the machine stopped, two starts, and the
# images served again), each checked as it ends (its host LUNs; promotes where it leaves them on), then two
# starts. A recipe's `after=` must come before it in the plan.
run_plan() {
  local name done=() r chain=
  for name in "$@"; do
    [ "$name" = / ] && continue
    r=$(recipe_after "$name")
    [ -z "$r" ] || [[ " ${done[*]} " == *" $r "* ]] || fail "$name follows $r, which the plan does not run before it"
    [ -n "$(recipe_lines "$name")" ] || fail "no recipe \"$name\" in $page"
    done+=("$name")
  done
  rm -rf "$dir"
  : >"$socks/replies"
  kept=1 dropped=
  serve_again first --fresh
  for name in "$@"; do
    if [ "$name" = / ]; then
      starts_after "$chain"
      serve_again again
      continue
    fi
    chain="${chain:+$chain, }$name"
    follow "$name"
    if [ -n "$dropped" ]; then
      before=$(grep -v " OK $dropped\$" <<<"$before")
      kept=0 dropped=
    fi
    [ "$(luns)" = "$before" ] || { echo "$before"; cat "$socks/reply"; fail "$name: the host LUNs changed"; }
    [ "$name" != offline ] || refusals
    [ "$name" != tiered-again ] || promotes_now "$name"
  done
  starts_after "$chain"
}
# plan NAME: the recipes NAME starts after, then NAME.
plan() {
  local r=$1 chain=()
  while [ -n "$r" ]; do chain=("$r" "${chain[@]}"); r=$(recipe_after "$r"); done
  echo "${chain[*]}"
}

# In CI a few plans per kind (each a machine and its starts), between them every recipe: a drive tiered
# again promotes with no restart after its member was freed and came back by a rescan, and on AHCI the starts find the one-tier drive
# left on the AHCI member. PELLMOR_SWEEP>1 runs each recipe on a machine of its own on both.
plans=()
for name in "$@"; do plans+=("$(plan "$name")"); done
if [ ${#plans[@]} = 0 ]; then
  if [ "${PELLMOR_SWEEP:-1}" -gt 1 ]; then
    while read -r name; do plans+=("$(plan "$name")"); done < <(recipes)
  elif [ "$kind" = nvme ]; then
    plans=("offline remove-member member-back tiered-again" "remove-member geometry")
  else
    plans=("map-updates remove-member member-back" "remove-member tiered-again")
  fi
fi
for p in "${plans[@]}"; do
  listed=
  for name in $p; do [[ " ${failing_today[*]} " != *" $name "* ]] || listed=$name; done
  # shellcheck disable=SC2086
  if [ -n "$listed" ]; then
    # A plan that fails ends its serving machine: the subshell's own pid is no one else's to end.
    (trap end_serving EXIT; run_plan $p) >"$socks/failed" 2>&1 &&
      fail "$kind: $p passes: take $listed off the list of those failing"
    echo "$kind: $p: fails as listed: $(grep -m1 '^FAIL' "$socks/failed")"
  else
    run_plan $p
    echo "$kind: $p: ok"
  fi
done
echo "operator page ($kind): ok"
