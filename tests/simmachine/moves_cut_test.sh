#!/usr/bin/env bash
# Power cuts that land inside page moves. The machine sends itself an operator's management lines beside its
# workload (--mgmt-script; the seed replays them with the rest): copies that keep both pages' data and trade
# their places through a spare slot (86 and 85, copy mode 2), directed exchanges (147). The power fails at a
# seeded instant while they run, the caches dropped or torn, the controllers cut together or apart; the
# restart checks every block the workload wrote. The first seeds are runs whose cut falls between a page's
# copy and its barrier: the machine must do nothing more on its media after the cut, whatever the move that
# was under way goes on to do. PELLMOR_SWEEP=N adds N times as many seeds of every kind.
#   moves_cut_test.sh SIMMACHINE FOLDER
set -u
sim=$1
root=$2
sweep=${PELLMOR_SWEEP:-1}
[[ $sweep =~ ^[0-9]+$ ]] && ((sweep >= 1)) || sweep=1
rm -rf "$root"
mkdir -p "$root"

{ echo "-s c=50 t=0 s=0"; for _ in $(seq 30); do echo "-s c=86 t=0 p=0 e=10 n=8 m=2 s=0"; done; } >"$root/copies.txt"
{
  echo "-s c=50 t=0 s=0"
  for _ in $(seq 8); do
    echo "-s c=85 t=0 p=4 v=0,1 e=6 n=2 m=2 s=0"
    echo "-s c=86 t=0 p=0 e=10 n=8 m=2 s=0"
    echo "-s c=147 t=0 p=0 b=10"  # the copy took page 0 to the slow tier: back to the fast one
  done
} >"$root/mixed.txt"

# SEED MODE SCRIPT [--cut-apart]: one run and its restart; the run's last lines on failure.
one() {
  local seed=$1 mode=$2 script=$3 apart=${4:-}
  local name="seed $seed, $mode${apart:+, apart}, $script" dir="$root/$seed-$mode${apart:+-apart}-$script"
  local out="$dir.log"
  # shellcheck disable=SC2086  # $apart is the option or nothing
  if "$sim" --images "$dir" --fresh --seed "$seed" --ios 400000 --cache 256 --power-cut "$mode" \
       --cut-window-ms 9000 --mgmt-script "$root/$script.txt" $apart >"$out" 2>&1 &&
     grep -q "power cut verdict: every write acknowledged as stable survived" "$out"; then
    rm -rf "$dir" "$out"
    echo "ok: $name"
    return 0
  fi
  echo "FAIL: $name; replay with:"
  echo "  $sim --images DIR --fresh --seed $seed --ios 400000 --cache 256 --power-cut $mode --cut-window-ms 9000" \
       "--mgmt-script $root/$script.txt $apart"
  grep -m 8 "FAULT\|FAILED\|rule violated" "$out"
  return 1
}

runs=(
  "45 drop copies" "82 drop copies" "214 drop copies"
  "220 drop copies --cut-apart" "247 drop copies --cut-apart"
  "3 tear copies" "5 tear mixed --cut-apart" "6 drop mixed"
)
for ((i = 0; i < 8 * (sweep - 1); i++)); do
  seed=$((1000 + i))
  mode=drop
  ((i % 2)) && mode=tear
  script=copies
  ((i / 2 % 2)) && script=mixed
  apart=
  ((i / 4 % 2)) && apart=--cut-apart
  runs+=("$seed $mode $script $apart")
done

export -f one
export sim root
failed=$(printf '%s\n' "${runs[@]}" | xargs -P 2 -I{} bash -c 'one {}' | tee /dev/stderr | grep -c "^FAIL")
echo "moves cut: ${#runs[@]} runs, $failed failed"
((failed == 0)) && rm -rf "$root"
((failed == 0))
