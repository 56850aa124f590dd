#!/usr/bin/env bash
# A management line whose machine is killed (SIGKILL, --crash-in-lines) at any member write the line makes
# is settled one way on every member by the next start: the drive it changes is found whole or is gone (a
# machine left without a drive makes it anew from the devices the delete left), never half made; every
# other drive is found and checked whole; two starts, neither offering a fresh start. A serving machine
# counts each case's writes first; the cuts are drawn from that count: here two, half way and three
# quarters into the line's writes (a member's records written up to their anchor, and the deleted drive's
# first member rewritten), every write with PELLMOR_SWEEP above 1 (and every case on both member kinds). A
# line that writes nothing is refused with its reason, and has no write to cut. KILLED_LINE_CASES (lines of
# "NAME|KIND") runs those alone, at the level asked; KILLED_LINE_CUTS (write numbers, "N" or "N-M", the
# count's numbering) cuts there alone, to replay a cut; KILLED_LINE_LOGS (a folder) keeps every start's
# output, KILLED_LINE_KEEP (a folder) the images each cut left. Arguments: the machine, a work folder, qxmgmt.
set -u
. "$(dirname "$0")/lib.sh"
serving_with "$3"
base="$dir.base"
trap 'end_serving; rm -rf "$out" "$socks" "$base"' EXIT
sweep=$(( ${PELLMOR_SWEEP:-1} > 1 ))

# The metadata records a member that holds a drive keeps: the other drive's member refuses its rewrite
# there once, and the delete is taken back.
with_drive=1048468-1048507
# NAME|DRIVES|MODE|RULE|SET-UP|LINES (";" between lines; the cut walks the writes of the one marked "*"). The
# set-up lines run in a session of their own before the images are kept (MIGRATE: the fast tier's pages
# moved off). The changes of tiers: a tier given up (tiered to single, the fast tier drained first; a copy
# tier to single) and added (single to tiered and to a copy tier, over a tier device made on the free fast
# member, vDrive 1).
off="-s c=50 t=0 s=0;-s c=121 t=0" on="-s c=120 t=0;-s c=50 t=0 s=1"
drained="-s c=50 t=0 s=0;-s c=121 t=0;-s c=87 t=0 s=6 f;-s c=120 t=0;-s c=88 t=0 s=1;-s c=89 t=0 s=1;MIGRATE;-s c=88 t=0 s=0"
cases=(
  "delete|1|tiered|||*-d t=0"
  "delete of the second drive|2|tiered|||*-d t=1"
  "delete taken back|2|tiered|nvme0n1:write:$with_drive:not-ready:1||*-d t=1"
  "init mode|1|tiered|||-s c=121 t=0;*-s c=87 t=0 s=6 f;-s c=120 t=0"
  "expansion|1|tiered|||-s c=50 t=0 s=0;*-s c=152 v=1 s=2000;-s c=50 t=0 s=1"
  "tier given up|1|tiered||$drained|*-s c=92 t=0 m=15"
  "copy tier given up|1|copy-tier|||-s c=50 t=0 s=0;*-s c=92 t=0 m=15;-s c=50 t=0 s=1"
  "copy tier of the second drive given up|2|copy-tier|||-s c=50 t=1 s=0;*-s c=92 t=1 m=15;-s c=50 t=1 s=1"
  "tier added|1|single||-c v r=15 d=0 s=20000|$off;*-s c=92 t=0 m=32 v=1;$on"
  "copy tier added|1|single||-c v r=15 d=0 s=20000|$off;*-s c=92 t=0 m=48 v=1;$on"
)
# Here: a delete of one of two drives, of the one drive on AHCI members, and a copy tier added on AHCI.
ci_cases=("delete of the second drive|nvme" "delete|ahci" "copy tier added|ahci")
if [ -n "${KILLED_LINE_CASES:-}" ]; then
  mapfile -t ci_cases <<<"$KILLED_LINE_CASES"
  sweep=0
  for c in "${ci_cases[@]}"; do
    printf '%s\n' "${cases[@]}" | cut -d'|' -f1 | grep -qxF "${c%|*}" || fail "KILLED_LINE_CASES: no case \"${c%|*}\""
    [[ "${c##*|}" =~ ^(nvme|ahci)$ ]] || fail "KILLED_LINE_CASES: \"$c\" names no member kind (nvme, ahci)"
  done
fi
every=$(( ${PELLMOR_SWEEP:-1} > 1 ))

# The images a case starts from, made once per machine and set-up and copied for each cut.
made_base=""
images_for() {
  local drives=$1 kind=$2 mode=$3 setup=$4 l
  if [ "$made_base" != "$drives $kind $mode $setup" ]; then
    rm -rf "$dir" "$base"
    run --fresh --drives "$drives" --slow-member "$kind" --mode "$mode" --size 1536 --ios 20 --seed 3 ||
      fail "the first run of $drives $mode drives on $kind members"
    if [ -n "$setup" ]; then
      serve "set-up" --ios 20 --seed 7
      IFS=';' read -r -a l <<<"$setup"
      for l in "${l[@]}"; do
        if [ "$l" = MIGRATE ]; then migrate_fast_tier_off; else lines "$l"; fi
      done
      stop_serving "set-up"
    fi
    cp -a --sparse=always "$dir" "$base"
    made_base="$drives $kind $mode $setup"
  fi
  rm -rf "$dir"
  cp -a --sparse=always "$base" "$dir"
}

# sent NAME CRASH RULE LINE...: a machine serving the case's images (crashing at member write CRASH) is
# sent the lines as one script; it is left to end on its own.
sent() {
  local name=$1 crash=$2 rule=$3
  shift 3
  local rules=()
  [ -z "$rule" ] || rules=(--faults "$rule")
  serve "$name" --ios 20 --seed 4 --crash-in-lines "$crash" "${rules[@]}"
  ask socket "$@"
}

# count NAME LINE...: the first and last member write of the marked line, in `first` and `last` (none:
# last below first), and the last of all the lines in `total`, from a machine that runs the lines whole.
count() {
  local name=$1 marked=$2 log
  shift 2
  sent "$name" 1000000000 "$rule" "$@"
  "$q" --socket "$socks/mgmt" --stop >/dev/null || fail "$name: the stop"
  wait "$pid"
  pid=
  log=$socks/$name
  # The crash asked for never comes in a count: the run says so, and nothing else fails it.
  grep -q "FAILED: the crash asked for (--crash-in-lines 1000000000) never came" "$log" || { cat "$log"; fail "$name"; }
  [ "$(grep -c "FAILED" "$log")" = 2 ] || { cat "$log"; fail "$name: the count run failed otherwise"; }
  local range
  range=$(grep -F "management: \"$marked\" made member writes " "$log" | sed 's/.* writes \([0-9]*\)-\([0-9]*\) .*/\1 \2/')
  if [ -z "$range" ]; then
    refusal_of "$marked" "$name: a line that writes nothing"
    first=1 last=0 total=0
    return
  fi
  read -r first last <<<"$range"
  # The writes of every line: a line after the marked one that writes lets a cut fall just after its last.
  total=$(sed -n 's/.*management: ".*" made member writes [0-9]*-\([0-9]*\) .*/\1/p' "$log" | sort -n | tail -n 1)
}

# cut NAME DRIVES N RULE KIND MODE SET-UP LINE...: the machine dies at member write N; then two starts.
cut_at() {
  local name=$1 drives=$2 n=$3 rule=$4 kind=$5 mode=$6 setup=$7 seed
  shift 7
  images_for "$drives" "$kind" "$mode" "$setup"
  sent "$name" "$n" "$rule" "$@"
  wait "$pid"
  local status=$?
  pid=
  [ $status = 137 ] || { cat "$socks/$name"; fail "$name: the machine was not killed at write $n (exit $status)"; }
  in_log "$name" "^simmachine: crash at member write $n of the management lines" "$name: no crash at write $n"
  [ -z "${KILLED_LINE_KEEP:-}" ] || cp -a --sparse=always "$dir" "$KILLED_LINE_KEEP/${name//[ \/|:]/_}"
  for seed in 5 6; do
    run --ios 20 --seed "$seed"
    status=$?
    [ -z "${KILLED_LINE_LOGS:-}" ] || cp "$out" "$KILLED_LINE_LOGS/${name//[ \/|:]/_}.start$seed"
    [ $status = 0 ] || fail "$name: start $seed"
    no_fault "$name: start $seed"
    grep -q "cannot be made\|is not on the images" "$out" && fail "$name: start $seed: a drive half made or lost"
    # The drive a delete took is made anew from the devices it left, by the first start.
    if [ "$seed" = 5 ]; then
      if grep -q "left by a drive deleted earlier, becomes a tier of the new drive" "$out"; then
        [[ "$marked" == "-d "* ]] || fail "$name: start $seed: the drive \"$marked\" changes was lost and made anew"
        gone=$((gone + 1))
        echo "$name: gone"
      else
        whole=$((whole + 1))
        echo "$name: whole"
      fi
    fi
    [ "$drives" = 1 ] || expect_line "disk 0: tiered drive tdrive0 .*(found on the images)" "$name: start $seed: the other drive"
    expect_line "disk $((drives - 1)): tiered drive tdrive$((drives - 1)) " "$name: start $seed: the drive"
    # The drive the line was cut in holds nothing the first start knows; the second checks what it wrote.
    [ "$drives$seed" = 15 ] ||
      expect_line "checked [1-9][0-9]* blocks (0 in doubt, 0 torn across sectors) in .*: all as written" \
        "$name: start $seed: the check"
    # Every block of the other drive, at both starts; of the changed one, what the line keeps (a delete's
    # drive: what the first start wrote).
    [ "$drives" = 1 ] || ! grep "^simmachine: tdrive0: .* not checked" "$out" ||
      fail "$name: start $seed: the other drive's blocks left unchecked"
    [[ "$seed" = 5 && "$marked" == "-d "* ]] || ! grep "^simmachine: tdrive$((drives - 1)): \([0-9]*\) of \1 blocks not checked" "$out" ||
      fail "$name: start $seed: nothing of the changed drive checked"
  done
}

# cuts_asked FIRST LAST: the writes KILLED_LINE_CUTS names (each inside the line's FIRST-LAST), in `points`.
cuts_asked() {
  local r a b
  points=""
  for r in ${KILLED_LINE_CUTS//,/ }; do
    [[ "$r" =~ ^([0-9]+)(-([0-9]+))?$ ]] || fail "KILLED_LINE_CUTS: \"$r\" is no write number or range"
    a=${BASH_REMATCH[1]} b=${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}
    ((a >= $1 && b <= $2 && a <= b)) || fail "KILLED_LINE_CUTS: $r is outside the line's writes $1-$2"
    points+=" $(seq -s ' ' "$a" "$b")"
  done
}

for c in "${cases[@]}"; do
  IFS='|' read -r cname drives mode rule setup text <<<"$c"
  IFS=';' read -r -a parts <<<"$text"
  script=() marked=""
  for l in "${parts[@]}"; do
    [ "${l:0:1}" = "*" ] && { l=${l:1}; marked=$l; }
    script+=("$l")
  done
  for kind in nvme ahci; do
    ((sweep)) || printf '%s\n' "${ci_cases[@]}" | grep -qxF "$cname|$kind" || continue
    name="$cname on $kind"
    images_for "$drives" "$kind" "$mode" "$setup"
    count "$name: count" "$marked" "${script[@]}"
    if ((last < first)); then
      echo "$name: \"$marked\" writes nothing: no cut"
      continue
    fi
    # Every write, and the first write after the line's last where a later line writes: the line whole on
    # every member, the machine killed before it recorded the reply.
    points=$(seq "$first" $((total > last ? last + 1 : last)))
    ((every)) || points=$(printf '%s\n' $((first + (last - first) / 2)) $((first + (last - first + 1) * 3 / 4)) | uniq)
    [ -z "${KILLED_LINE_CUTS:-}" ] || cuts_asked "$first" $((total > last ? last + 1 : last))
    whole=0 gone=0
    for n in $points; do
      cut_at "$name: cut at write $n" "$drives" "$n" "$rule" "$kind" "$mode" "$setup" "${script[@]}"
    done
    echo "$name: \"$marked\" writes $first-$last; cut at $(echo $points | wc -w) of them: $whole whole, $gone gone"
  done
done
echo "killed line: ok"
